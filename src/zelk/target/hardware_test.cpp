/*
 * Pins the Tavr target's memory figures, cost table, exchange table, topology and printed name to
 * literal values. The two tables are checked for identity as well as content: repeated calls must
 * hand out the same object by const reference.
 */
#include "zelk/target/hardware.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace zelk::target {
namespace {

TEST(HardwareTarget, MemoryConstraintsFollowTheMemoryMap) {
    // As a constexpr variable this also makes the build fail if memory_constraints() stops being a
    // constant expression.
    constexpr HardwareMemoryConstraints constraints = HardwareTarget::Tavr.memory_constraints();
    // The sizes are differences of the map's bounds: 0x80000 - 0x586e0 = 162080, and 0xe7bb0 -
    // 0x80000 = 424880 for the interleaved part.
    EXPECT_EQ(constraints.standard_fixed_bytes, 162080u);
    EXPECT_EQ(constraints.interleaved_bytes, 424880u);
    EXPECT_EQ(constraints.interleaved_element_bytes, 32768u);
    EXPECT_EQ(constraints.total_bytes, 586960u);
    EXPECT_EQ(constraints.total_bytes,
              constraints.standard_fixed_bytes + constraints.interleaved_bytes);
    EXPECT_EQ(constraints.default_standard_reservation_bytes, 49152u);
    EXPECT_EQ(TAVR_DATA_BASE, 0x586e0u);
    EXPECT_EQ(TAVR_INTERLEAVED_MEMORY_BASE, 0x80000u);
    EXPECT_EQ(TAVR_APPLICATION_MEMORY_LIMIT, 0xe7bb0u);
}

TEST(HardwareTarget, CostTableIsOneImmutableObject) {
    const HardwareCosts& costs = HardwareTarget::Tavr.costs();
    // A second, separately built target must return the same address, so the table cannot belong
    // to one target object.
    EXPECT_EQ(&costs, &HardwareTarget{}.costs());
    const HardwareCosts expected{4,   8,  16,  8,    1,  288, 600, 11,   160,
                                 294, 16, 940, 1063, 10, 4,   3,   4096, 4};
    EXPECT_EQ(costs, expected);
    // Aggregate initialization zero-fills fields left out of a list, so the size check makes a new
    // cost field break the build until the expected values are revisited.
    static_assert(sizeof(HardwareCosts) == 18 * sizeof(std::uint64_t));
    static_assert(std::is_same_v<decltype(HardwareTarget::Tavr.costs()), const HardwareCosts&>);
}

TEST(HardwareTarget, ExchangeTableIsOneImmutableObject) {
    const exchange::ExchangeConstants& constants = HardwareTarget::Tavr.exchange();
    EXPECT_EQ(&constants, &HardwareTarget::Tavr.exchange());
    static_assert(std::is_same_v<decltype(HardwareTarget::Tavr.exchange()),
                                 const exchange::ExchangeConstants&>);
    // Declaration order, every field including those the generator never reads.
    const exchange::ExchangeConstants expected{
        9,  4148, 0x50000, 0x8000, 60,   1024, 256,  4096, 0x4000, 0x600,      0x640,
        24, 0xa0, 0xa1,    0xa3,   0xa4, 0xa6, 0xa7, 1,    18,     0x0c000000, 73};
    EXPECT_EQ(constants, expected);
}

TEST(HardwareTarget, TopologyIsTheKeshBoard) {
    EXPECT_EQ(HardwareTarget::Tavr.topology(), Topology::kesh());
    EXPECT_EQ(fmt::format("{}", HardwareTarget::Tavr), "Tavr");
}

}  // namespace
}  // namespace zelk::target
