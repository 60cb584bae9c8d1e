// A check executable with deliberately failing checks, run by the harness tests
// to show that failures anywhere in a check are reported and the others still
// run, and how the runner selects, lists and reports checks.

#include <atomic>
#include <vector>

#include "checks/check.hpp"
#include "checks/runner.hpp"
#include "checks/table.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/parallel.hpp"

namespace {
namespace harness {

void passes() {
    ZELK_CHECK_EQ(2 + 2, 4);
}

void nested_helper(int depth, int case_index) {
    if (depth > 0) return nested_helper(depth - 1, case_index);
    ZELK_CHECK_MSG(case_index != 3, "case {}", case_index);
}

// Checks run concurrently, so the count is atomic.
std::atomic<int> cases_after_failure = 0;

void fails_in_nested_helper() {
    for (int case_index = 0; case_index < 8; ++case_index) {
        nested_helper(3, case_index);
        if (case_index >= 3) ++cases_after_failure;
    }
}

void later_cases_never_ran() {
    ZELK_CHECK_EQ(cases_after_failure.load(), 0);
}

void fails_on_plain_assertion() {
    const int direct_cost = 7;
    const int standard_cost = 5;
    ZELK_CHECK(direct_cost < standard_cost);
}

void fails_in_parallel_task() {
    const auto tiles = zelk::support::parallel_map_range(64, [](std::size_t tile) {
        ZELK_CHECK_MSG(tile != 37, "case {}", tile);
        return tile;
    });
    ZELK_CHECK_EQ(tiles.size(), 64u);
}

void fails_on_invariant() {
    zelk::support::fail_invariant("one result was requested");
}

}  // namespace harness

namespace other {

void passes_first() {
    ZELK_CHECK_EQ(3 * 3, 9);
}

void passes_second() {
    ZELK_CHECK(sizeof(int) >= 2);
}

}  // namespace other

const std::vector<zelk::checks::CheckEntry> entries = {
    ZELK_CHECK_ENTRY(harness, fails_in_nested_helper, "checks/failing_fixture.cpp"),
    ZELK_CHECK_ENTRY(harness, fails_in_parallel_task, "checks/failing_fixture.cpp"),
    ZELK_CHECK_ENTRY(harness, fails_on_invariant, "checks/failing_fixture.cpp"),
    ZELK_CHECK_ENTRY(harness, fails_on_plain_assertion, "checks/failing_fixture.cpp"),
    ZELK_CHECK_ENTRY(harness, later_cases_never_ran, "checks/failing_fixture.cpp"),
    ZELK_CHECK_ENTRY(harness, passes, "checks/failing_fixture.cpp"),
    ZELK_CHECK_ENTRY(other, passes_first, "checks/failing_fixture.cpp"),
    ZELK_CHECK_ENTRY(other, passes_second, "checks/failing_fixture.cpp"),
};

}  // namespace

int main(int argc, char** argv) {
    return zelk::checks::run_checks(argc, argv, entries);
}
