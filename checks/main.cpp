/*
 * Hands the check table to the runner, whose result becomes the exit status.
 */
#include "checks/runner.hpp"
#include "checks/table.hpp"

int main(int argc, char** argv) {
    return zelk::checks::run_checks(argc, argv, zelk::checks::check_table());
}
