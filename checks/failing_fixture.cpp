// A check executable with deliberately failing checks, run by the harness tests
// to show that failures anywhere in a check are reported and the others still run.

#include <gtest/gtest.h>

#include <vector>

#include "checks/check.hpp"
#include "checks/table.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/parallel.hpp"

namespace {

void passes() { ZELK_CHECK_EQ(2 + 2, 4); }

void nested_helper(int depth, int case_index) {
    if (depth > 0) return nested_helper(depth - 1, case_index);
    ZELK_CHECK_MSG(case_index != 3, "case {}", case_index);
}

int cases_after_failure = 0;

void fails_in_nested_helper() {
    for (int case_index = 0; case_index < 8; ++case_index) {
        nested_helper(3, case_index);
        if (case_index >= 3) ++cases_after_failure;
    }
}

void later_cases_never_ran() { ZELK_CHECK_EQ(cases_after_failure, 0); }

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

void fails_on_invariant() { zelk::support::fail_invariant("one result was requested"); }

const std::vector<zelk::checks::CheckEntry> entries = {
    {"harness", "fails_in_nested_helper", __FILE__, &fails_in_nested_helper},
    {"harness", "fails_in_parallel_task", __FILE__, &fails_in_parallel_task},
    {"harness", "fails_on_invariant", __FILE__, &fails_on_invariant},
    {"harness", "fails_on_plain_assertion", __FILE__, &fails_on_plain_assertion},
    {"harness", "later_cases_never_ran", __FILE__, &later_cases_never_ran},
    {"harness", "passes", __FILE__, &passes},
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    zelk::checks::register_checks(entries);
    return RUN_ALL_TESTS();
}
