#include <gtest/gtest.h>

#include <string>

#include "checks/table.hpp"

namespace zelk::checks {
namespace {

TEST(CheckTable, IsInAscendingNameOrderWithoutDuplicates) {
    const auto table = check_table();
    for (std::size_t i = 1; i < table.size(); ++i)
        EXPECT_LT(full_name(table[i - 1]), full_name(table[i])) << "entry " << i;
}

TEST(CheckTable, NamesMapToGoogleTestNames) {
    const CheckEntry entry{"memory", "randomized_memory_requests_are_aligned_bounded_and_disjoint",
                           "checks/memory.cpp", nullptr};
    EXPECT_EQ(full_name(entry),
              "memory::tests::randomized_memory_requests_are_aligned_bounded_and_disjoint");
}

}  // namespace
}  // namespace zelk::checks
