#include <gtest/gtest.h>

#include "checks/table.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    zelk::checks::register_checks(zelk::checks::check_table());
    return RUN_ALL_TESTS();
}
