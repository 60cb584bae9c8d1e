/*
 * Pins the kesh numbering and the mux timing formulas to known numbers. The table tests check that
 * the mapping covers each physical tile once and that failed lookups name the logical tile at
 * fault. The geometry tests mostly pass physical numbers directly, mixing small cases with a sweep
 * over the whole board. Successful lookups are compared with plain values, which an expected
 * holding an error never equals.
 */
#include "zelk/target/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zelk/target/hardware.hpp"

namespace zelk::target {
namespace {

using exchange::ExchangeError;

TEST(Topology, KeshIsAPermutationOfThePhysicalTiles) {
    const Topology topology = HardwareTarget::Tavr.topology();
    ASSERT_EQ(topology.logical_to_physical().size(), KESH_TILE_COUNT);
    std::vector<std::uint16_t> sorted(topology.logical_to_physical().begin(),
                                      topology.logical_to_physical().end());
    std::sort(sorted.begin(), sorted.end());
    // Once sorted, 1472 entries match 0..1471 only if no physical number is missing or repeated.
    for (std::uint16_t p = 0; p < KESH_TILE_COUNT; ++p) ASSERT_EQ(sorted[p], p);
}

TEST(Topology, KeshRunsOfPairsWalkTheRowsAlternately) {
    // The cases sit at the ends of runs. Logical 46 opens run 1 in row 22, and 1470 belongs to the
    // last pair, 735 = 31 * 23 + 22, which the odd run 31 brings back to row 0.
    const struct {
        std::uint16_t logical;
        std::uint16_t physical;
    } cases[] = {{0, 0}, {1, 2}, {2, 64}, {3, 66}, {46, 1409}, {47, 1411}, {1470, 61}, {1471, 63}};
    const Topology topology = Topology::kesh();
    for (const auto& c : cases) {
        EXPECT_EQ(kesh_logical_to_physical(c.logical), c.physical) << c.logical;
        EXPECT_EQ(topology.physical(c.logical), c.physical) << c.logical;
    }
}

TEST(Topology, UnknownLogicalTilesFail) {
    const Topology topology = Topology::kesh();
    EXPECT_EQ(topology.physical(1472).error(), ExchangeError(ExchangeError::Tile{1472}));
    EXPECT_EQ(topology.paired_logical(1472).error(), ExchangeError(ExchangeError::Tile{1472}));
    EXPECT_EQ(topology.paired_receiver_is_early(1472, 0).error(),
              ExchangeError(ExchangeError::Tile{1472}));
    EXPECT_EQ(topology.paired_receiver_is_early(0, 1473).error(),
              ExchangeError(ExchangeError::Tile{1473}));
    // The receiver is looked up first.
    EXPECT_EQ(topology.paired_receiver_is_early(1500, 1473).error(),
              ExchangeError(ExchangeError::Tile{1500}));
}

TEST(Topology, PairedLogicalFindsThePartnerInTheTable) {
    const Topology kesh = Topology::kesh();
    EXPECT_EQ(kesh.paired_logical(0), 1);
    EXPECT_EQ(kesh.paired_logical(1), 0);
    for (std::uint16_t logical = 0; logical < KESH_TILE_COUNT; ++logical)
        ASSERT_EQ(kesh.paired_logical(logical), logical ^ 1) << logical;

    // A table whose tile has no partner, and one where the partner sits elsewhere.
    const Topology partial({5, 0, 7});
    // Logical 1 is physical 0, whose partner 2 is not in the table. The error carries the logical
    // number asked for, not the partner.
    EXPECT_EQ(partial.paired_logical(1).error(), ExchangeError(ExchangeError::Tile{1}));
    // Physical 5 ^ 2 is 7, which sits at index 2.
    EXPECT_EQ(partial.paired_logical(0), 2);
}

TEST(Topology, RouteDisplacementAndDirection) {
    EXPECT_EQ(route_displacement(0, 2), 2);
    EXPECT_EQ(route_displacement(0, 4), 7);
    // Swapping the ends does not just flip the sign: the destination term is added both ways, so 6
    // + 1 = 7 becomes -6 + 1 = -5.
    EXPECT_EQ(route_displacement(4, 0), -5);
    EXPECT_EQ(direction(0, 4), 1u);
    EXPECT_EQ(direction(4, 0), 2u);
    // The mirrored half: column 8 folds onto column 7.
    EXPECT_EQ(route_displacement(0, 8 << 2), 6 * 7 + 5);
}

TEST(Topology, TimeToMux) {
    // The column terms give 3, the slot 1 and the displacement 2, less the constant 34.
    EXPECT_EQ(time_to_mux(0, 2), -28);
    EXPECT_EQ(time_to_mux(0, 1), -25);
    EXPECT_EQ(time_to_mux(0, 64), -31);
    EXPECT_EQ(paired_time_to_mux(0, 0), std::max(time_to_mux(0, 0), time_to_mux(0, 2)));
    EXPECT_EQ(paired_time_to_mux(0, 0), paired_time_to_mux(0, 2));
}

TEST(Topology, TimeToMuxStaysWithinItsRangeOverTheBoard) {
    // Starting both bounds at 0 hides nothing, because the expected extremes lie on either side of
    // it.
    std::int32_t lowest = 0;
    std::int32_t highest = 0;
    for (std::uint32_t s = 0; s < KESH_TILE_COUNT; ++s) {
        for (std::uint32_t d = 0; d < KESH_TILE_COUNT; ++d) {
            const std::int32_t t = time_to_mux(s, d);
            lowest = std::min(lowest, t);
            highest = std::max(highest, t);
        }
    }
    EXPECT_EQ(lowest, -78);
    EXPECT_EQ(highest, 112);
}

TEST(Topology, PairedReceiverIsEarlyTellsWhichPairMemberTheDataReachesFirst) {
    const Topology topology = Topology::kesh();
    // From physical 0 the receiving pair (64, 66) switches at -31 and -30.
    EXPECT_EQ(time_to_mux(0, 66), -30);
    // Logical 2 and 3 are physical 64 and 66, so -31 against -30 makes tile 2 the early one.
    EXPECT_EQ(topology.paired_receiver_is_early(2, 0), true);
    EXPECT_EQ(topology.paired_receiver_is_early(3, 0), false);
}

}  // namespace
}  // namespace zelk::target
