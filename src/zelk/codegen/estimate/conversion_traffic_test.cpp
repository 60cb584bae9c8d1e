/*
 * Pins conversion traffic figures to hand-computed values and then checks the cheaper calculations
 * against the fuller ones. Small helpers build mappings whose bytes and piece identity are easy to
 * follow, and the first tests feed them to `conversion_mapping_traffic`. The next group derives
 * traffic from pairs of layouts, where replication and element order decide what travels. Later
 * tests plan larger conversions twice, once into a mapping list and once straight into sums, and
 * require equal results. The last test holds the sampled load of one destination tile under the
 * figures of the whole planning.
 */
#include "zelk/codegen/estimate/conversion_traffic.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/conversion/random_layouts.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::estimate {
namespace {

using Loads = std::vector<ExchangeEndpointLoad>;

// Rows are packed, with strides equal to the row length, so a copy carries rows * row_bytes bytes.
// A repeated axis is named only when there is more than one row. The destination offset matters to
// piece identity: two copies differing only there are different pieces.
CopyGeometry copy(std::uint32_t rows, std::uint32_t row_bytes,
                  std::uint32_t destination_offset = 0) {
    return CopyGeometry{.source_offset = 0,
                        .destination_offset = destination_offset,
                        .contiguous_axes = {1, 2},
                        .repeated_axis = rows > 1 ? std::optional<std::uint16_t>(0) : std::nullopt,
                        .rows = rows,
                        .row_bytes = row_bytes,
                        .source_stride = row_bytes,
                        .destination_stride = row_bytes};
}

// Axis 0 runs from `start` to `end` and axis 1 from 0 to 8. The region serves to tell pieces
// apart, not to size them: rows(0, 2) goes with 300 bytes in one test and 64 in another, and the
// sums follow the copies.
TensorRegion rows(std::uint32_t start, std::uint32_t end) {
    return TensorRegion{{0, start, end, end}, {1, 0, 8, 8}};
}

// One region fills both storage fields and the logical region, so the pieces in these tests differ
// by source shard, region and copies alone.
ConversionMapping mapping(std::uint32_t source_shard, std::uint16_t source_tile,
                          std::uint32_t destination_shard, std::uint16_t destination_tile,
                          TensorRegion region, std::vector<CopyGeometry> copies) {
    return ConversionMapping{.source_shard = source_shard,
                             .source_tile = source_tile,
                             .source_storage = region,
                             .destination_shard = destination_shard,
                             .destination_tile = destination_tile,
                             .destination_storage = region,
                             .region = region,
                             .copies = std::move(copies)};
}

// An empty list also leaves both load vectors empty, not filled with zero entries.
TEST(ConversionMappingTraffic, NoMappingsIsAllZero) {
    EXPECT_EQ(conversion_mapping_traffic({}), ConversionTraffic{});
}

TEST(ConversionMappingTraffic, LocalMappingStaysOnItsTile) {
    const std::vector<ConversionMapping> mappings = {
        mapping(0, 3, 0, 3, rows(0, 2), {copy(1, 100), copy(1, 100), copy(1, 100)})};
    ConversionTraffic expected;
    expected.maximum_destination_bytes = 300;
    expected.maximum_local_bytes = 300;
    expected.maximum_intersections = 1;
    // The two counts use different units: one mapping is one intersection, while its three copies
    // of one chunk each make three local ones.
    expected.maximum_local_intersections = 3;
    EXPECT_EQ(conversion_mapping_traffic(mappings), expected);
}

TEST(ConversionMappingTraffic, FragmentsAreTransferChunksPerRow) {
    // 20,000-byte rows need two chunks each; a row of exactly one chunk needs one.
    const std::vector<ConversionMapping> mappings = {
        mapping(0, 0, 0, 1, rows(0, 2), {copy(2, 20000), copy(1, 16592)})};
    const ConversionTraffic traffic = conversion_mapping_traffic(mappings);
    // Two rows of 20,000 bytes at two chunks each give 4, and the 16,592-byte row adds 1. The
    // bytes are 2 * 20,000 + 16,592 = 56,592.
    EXPECT_EQ(traffic.maximum_routed_fragments, 5u);
    // The vector reaches up to the highest receiving tile, so tile 0, which receives nothing,
    // keeps a zero entry ahead of tile 1.
    EXPECT_EQ(traffic.remote_destination_loads, (Loads{{0, 0}, {56592, 5}}));
    EXPECT_EQ(traffic.source_bus_loads, (Loads{{56592, 5}}));
}

TEST(ConversionMappingTraffic, MulticastPiecesCountOnceAtTheSource) {
    const std::vector<ConversionMapping> mappings = {
        // One piece from tile 4 to tiles 1 and 3.
        mapping(0, 4, 0, 1, rows(0, 2), {copy(1, 64)}),
        mapping(0, 4, 1, 3, rows(0, 2), {copy(1, 64)}),
        // The same data at another destination offset: a piece of its own.
        mapping(0, 4, 2, 2, rows(0, 2), {copy(1, 64, 64)}),
        mapping(1, 5, 1, 3, rows(2, 4), {copy(1, 32)}),
        mapping(2, 6, 0, 1, rows(4, 6), {copy(2, 16)}),
    };
    ConversionTraffic expected;
    // Five mappings make four pieces: the multicast 64 bytes once, the 64 bytes at the other
    // offset, 32 bytes from tile 5, and two rows of 16 from tile 6.
    expected.source_payload_bytes = 64 + 64 + 32 + 32;
    expected.maximum_source_payload_bytes = 128;  // tile 4
    expected.remote_fragments = 4;
    expected.maximum_source_fragments = 2;
    expected.maximum_source_bus_payload_bytes = 160;  // tiles 4 and 5 share bus 2
    expected.maximum_source_bus_fragments = 3;
    // The largest single piece sets this figure: the one with two 16-byte rows takes two chunks.
    expected.maximum_routed_fragments = 2;
    // Shard 0 takes 64 + 32 bytes and shard 1 takes 64 + 32, so the multicast piece counts in full
    // at both; shard 2 takes only 64.
    expected.maximum_destination_bytes = 96;
    expected.maximum_remote_destination_bytes = 96;
    // Shard 0 receives one chunk from tile 4 and two from tile 6. Shard 1 matches it in bytes but
    // receives only two chunks.
    expected.maximum_remote_destination_fragments = 3;
    expected.maximum_intersections = 2;
    // Two neighbouring tiles share a bus, so tiles 4 and 5 add up on bus 2 and tile 6 is alone on
    // bus 3. Buses 0 and 1 send nothing but keep their places.
    expected.source_bus_loads = {{0, 0}, {0, 0}, {160, 3}, {32, 2}};
    expected.remote_destination_loads = {{0, 0}, {96, 3}, {64, 1}, {96, 2}};
    EXPECT_EQ(conversion_mapping_traffic(mappings), expected);

    // The endpoint view takes the two load vectors over unchanged, indexed by bus and by tile.
    EXPECT_EQ(ExchangeEndpointTraffic::from_conversion(expected),
              (ExchangeEndpointTraffic{.outgoing_buses = expected.source_bus_loads,
                                       .incoming_tiles = expected.remote_destination_loads}));
}

// [4, 8]: rows in `partitions` partitions over `tile_count` tiles, partition t mod partitions.
Layout interleaved_rows(std::uint16_t tile_count, std::uint16_t partitions) {
    // `tile_count` must be a multiple of `partitions`, because the division giving the replica
    // count truncates. With 4 tiles and 2 partitions, stride 1 puts partition 0 on tiles 0 and 2.
    return Layout::row_major(
        TensorTiling{.tile_count = tile_count,
                     .replicas = static_cast<std::uint16_t>(tile_count / partitions),
                     .axes = {AxisTiling(TensorAxis::from_end(2), partitions, 1, Padding::Reject)
                                  .with_tile_stride(1)}});
}

TEST(ConversionTraffic, IdenticalLayoutsStayLocal) {
    const ConversionTraffic traffic = *conversion_traffic(
        {8, 8}, Precision::f16(), Layout::row_sharded(4), Layout::row_sharded(4));
    ConversionTraffic expected;
    // Traffic taken from layouts counts a routed fragment even when the piece stays local, unlike
    // the mapping sums above, which leave this at zero for a local mapping.
    expected.maximum_routed_fragments = 1;
    // Each tile holds 2 of the 8 rows, and 2 rows * 8 columns * 2 bytes make 32.
    expected.maximum_destination_bytes = 32;
    expected.maximum_local_bytes = 32;
    expected.maximum_intersections = 1;
    expected.maximum_local_intersections = 1;
    EXPECT_EQ(traffic, expected);
}

TEST(ConversionTraffic, ReplicatedRegionsAreSentOnceByTheirLowestHolder) {
    // Rows 0-1 on tiles 0 and 2, rows 2-3 on tiles 1 and 3, read by tiles
    // {0, 1, 2} and {3, 4, 5}: tiles 4 and 5 both receive rows 2-3 from tile 1.
    const Layout row_triples = Layout::row_major(
        TensorTiling{.tile_count = 6,
                     .replicas = 3,
                     .axes = {AxisTiling(TensorAxis::from_end(2), 2, 1, Padding::Reject)}});
    const auto traffic =
        conversion_traffic({4, 8}, Precision::f16(), interleaved_rows(4, 2), row_triples);
    ASSERT_TRUE(traffic.has_value());
    ConversionTraffic expected;
    // A pair of rows is 2 * 8 * 2 = 32 bytes. Rows 0-1 travel from tile 0 to tile 1, and rows 2-3
    // from tile 1 to tiles 4 and 5, so two distinct pieces leave.
    expected.source_payload_bytes = 64;
    expected.maximum_source_payload_bytes = 32;
    expected.remote_fragments = 2;
    expected.maximum_source_fragments = 1;
    // Tiles 0 and 1 send one piece each and share bus 0, so the bus carries twice what either tile
    // does.
    expected.maximum_source_bus_payload_bytes = 64;
    expected.maximum_source_bus_fragments = 2;
    expected.maximum_routed_fragments = 1;
    expected.maximum_destination_bytes = 32;
    expected.maximum_remote_destination_bytes = 32;
    expected.maximum_remote_destination_fragments = 1;
    expected.maximum_local_bytes = 32;
    expected.maximum_intersections = 1;
    expected.maximum_local_intersections = 1;
    expected.source_bus_loads = {{64, 2}};
    // Tiles 0, 2 and 3 already hold the rows they need. Tiles 4 and 5 are each charged the full 32
    // bytes, though the source sends that piece once.
    expected.remote_destination_loads = {{0, 0}, {32, 1}, {0, 0}, {0, 0}, {32, 1}, {32, 1}};
    EXPECT_EQ(*traffic, expected);
}

TEST(ConversionTraffic, RoutedFragmentsFollowTheElementOrders) {
    // Tile 0 gathers rows 0 and 1; row 1 comes from tile 1.
    const Layout single_rows = Layout::row_sharded(4);
    const Layout row_pairs = interleaved_rows(2, 2);
    // With equal element orders the count follows the source shards a destination meets: row 0
    // from its own tile and row 1 from tile 1.
    EXPECT_EQ(conversion_traffic({4, 8}, Precision::f16(), single_rows, row_pairs)
                  ->maximum_routed_fragments,
              2u);

    // Only the element order changes, so the same rows still move and the difference in the count
    // comes from how finely they are split.
    Layout reordered = row_pairs;
    reordered.order = ElementOrder::amp(AmpOrder::Output);
    // (32 destination bytes - 16 local bytes) / 4.
    EXPECT_EQ(conversion_traffic({4, 8}, Precision::f16(), single_rows, reordered)
                  ->maximum_routed_fragments,
              4u);
}

TEST(ConversionTraffic, UnresolvedLayoutIsAbsent) {
    // The shape has a single axis, for which row sharding does not resolve. The result is then
    // empty, which callers can tell apart from a conversion that moves nothing.
    EXPECT_FALSE(
        conversion_traffic({8}, Precision::f16(), Layout::row_sharded(4), Layout::row_sharded(4))
            .has_value());
}

// Conversions whose distinct remote pieces outgrow the table's first size many
// times over, one whose replicated destinations meet pieces again after other
// regions (transposed panels into Left panels held by 16 replicas), and one
// whose regions have more axes than a queued piece holds: summed while
// planning, each equals the traffic of its planned mappings.
TEST(PlannedConversionTraffic, LargeReplicatedAndHighRankConversionsSumAsTheirMappings) {
    const auto sharded = [](std::uint16_t axis, std::uint16_t tiles) {
        return Layout::row_major(TensorTiling::sharded(TensorAxis::from_start(axis), tiles));
    };
    // Blocks of one element divide any extent, so padding is rejected there; larger blocks may
    // leave a partial last block and are zero-padded.
    const auto tiled = [](std::uint16_t axis, std::uint16_t partitions, std::uint32_t block,
                          std::uint16_t stride) {
        return AxisTiling(TensorAxis::from_end(axis), partitions, block,
                          block == 1 ? Padding::Reject : Padding::Zero)
            .with_tile_stride(stride);
    };
    // 24 row partitions by 60 column partitions make the 1440 tiles. The 24 blocks of 16 rows
    // cover the 384 rows exactly, and the column stride of 24 steps over one full set of row
    // partitions.
    const Layout panels{ElementOrder::amp(AmpOrder::TransposedLeft),
                        TensorTiling{1440, 1, {tiled(2, 24, 16, 1), tiled(1, 60, 2, 24)}},
                        MemoryClass::Interleaved};
    // 16 row partitions of 24 rows are held by 16 replicas each, and the stride of 16 places the
    // replicas of a partition on consecutive tiles.
    const Layout replicated_left{
        ElementOrder::amp(AmpOrder::Left),
        TensorTiling{
            256,
            16,
            {tiled(2, 16, 1, 16), AxisTiling(TensorAxis::from_end(1), 1, 64, Padding::Zero)}},
        MemoryClass::Standard};
    struct Case {
        TensorShape shape;
        Layout from;
        Layout to;
        ConversionStrategy strategy = ConversionStrategy::DirectRetile;
        std::size_t minimum_mappings = 0;
    };
    // In the first case 512 single rows cross 48 single columns, so 24,576 shard pairs meet in one
    // element each; the floor of 24,064 allows for 512 fewer. The last case crosses 2 shards with
    // 3 on a five-axis shape.
    const std::vector<Case> cases = {
        {TensorShape{512, 48}, sharded(0, 512), sharded(1, 48), ConversionStrategy::DirectRetile,
         512 * 47},
        {TensorShape{384, 1024}, panels, replicated_left, ConversionStrategy::DirectLogical, 30000},
        {TensorShape{2, 2, 3, 4, 8}, sharded(0, 2), sharded(2, 3), ConversionStrategy::DirectRetile,
         4},
    };
    for (const Case& c : cases) {
        const Precision precision = Precision::f32();
        const auto mappings =
            plan_conversion_mappings(c.shape, precision, c.from, c.to, c.strategy);
        ASSERT_TRUE(mappings.has_value()) << support::debug_form(c.to);
        // The floor keeps a case from shrinking unnoticed to a size that no longer tests what it
        // is here for.
        EXPECT_GE(mappings->size(), c.minimum_mappings) << support::debug_form(c.to);
        const auto traffic =
            planned_conversion_traffic(c.shape, precision, c.from, c.to, c.strategy);
        ASSERT_TRUE(traffic.has_value()) << support::debug_form(c.to);
        EXPECT_EQ(*traffic, conversion_mapping_traffic(*mappings)) << support::debug_form(c.to);
    }
}

// Local copies that tile programs move row by row, as 4-byte units into
// Output panels, are priced whole: the traffic counts them as their mappings
// list them, local pieces beside remote ones included.
TEST(PlannedConversionTraffic, LocalRowsMovedOneByOneSumAsTheirMappings) {
    const auto rows = [](ElementOrder order, std::uint16_t tiles) {
        return Layout{order, TensorTiling::sharded(TensorAxis::from_end(2), tiles),
                      MemoryClass::Standard};
    };
    const ElementOrder row_major = ElementOrder::row_major();
    const ElementOrder output = ElementOrder::amp(AmpOrder::Output);
    struct Case {
        Precision precision;
        Layout from;
        Layout to;
    };
    // With 4 tiles on both sides the row ranges coincide, so the order alone changes. Going to 3
    // or 2 tiles shifts the ranges, which puts remote pieces beside the local ones.
    const std::vector<Case> cases = {
        {Precision::f16(), rows(row_major, 4), rows(output, 4)},
        {Precision::f16(), rows(row_major, 4), rows(output, 3)},
        {Precision::f16(), rows(output, 4), rows(row_major, 2)},
        {Precision::f32(), rows(row_major, 4), rows(output, 4)},
    };
    const TensorShape shape{96, 96};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} from {} to {}", c.precision, c.from, c.to));
        const auto mappings = plan_conversion_mappings(shape, c.precision, c.from, c.to,
                                                       ConversionStrategy::DirectLogical);
        ASSERT_TRUE(mappings.has_value());
        const auto traffic = planned_conversion_traffic(shape, c.precision, c.from, c.to,
                                                        ConversionStrategy::DirectLogical);
        ASSERT_TRUE(traffic.has_value());
        EXPECT_EQ(*traffic, conversion_mapping_traffic(*mappings));
    }
    // The first case's local pieces are single rows of 4 bytes.
    const auto traffic = planned_conversion_traffic(shape, Precision::f16(), cases[0].from,
                                                    cases[0].to, ConversionStrategy::DirectLogical);
    ASSERT_TRUE(traffic.has_value());
    // A tile holds 96 / 4 = 24 rows of 96 two-byte elements. At two elements per 4-byte unit that
    // makes 1152 local pieces.
    EXPECT_EQ(traffic->maximum_local_intersections, 24u * 96 / 2);
}

// Each figure of the sampled load against the same figure of the whole
// planning: the footprint bound takes their maximum, which would hide one
// figure overshooting while another is loose. Returns whether the whole
// planning succeeds.
bool expect_within_whole_traffic(const TensorShape& shape, Precision precision, const Layout& from,
                                 const Layout& to, ConversionStrategy strategy,
                                 std::size_t& sampled_remote) {
    const auto received = least_received_load(shape, precision, from, to, strategy);
    const auto whole = planned_conversion_traffic(shape, precision, from, to, strategy);
    SCOPED_TRACE(fmt::format("{} {} from {} to {}", shape, precision, from, to));
    if (!received.has_value()) {
        // The sample covers part of what the whole planning covers, so an error in the sample must
        // show up there too.
        EXPECT_FALSE(whole.has_value());
        return false;
    }
    // The reverse is allowed: the sampled tile may plan while another tile does not. There is then
    // nothing to compare against.
    if (!whole.has_value()) return false;
    ExchangeEndpointLoad busiest_receiver;
    // Bytes and fragments are maximised separately, so the two may come from different tiles.
    for (const ExchangeEndpointLoad& tile : whole->remote_destination_loads) {
        busiest_receiver.bytes = std::max(busiest_receiver.bytes, tile.bytes);
        busiest_receiver.fragments = std::max(busiest_receiver.fragments, tile.fragments);
    }
    EXPECT_LE(received->bytes, busiest_receiver.bytes);
    EXPECT_LE(received->fragments, busiest_receiver.fragments);
    EXPECT_LE(received->bus_bytes, whole->maximum_source_bus_payload_bytes);
    EXPECT_LE(received->bus_fragments, whole->maximum_source_bus_fragments);
    // The planned traffic routes its largest distinct remote piece whole.
    EXPECT_LE(received->piece_fragments, whole->maximum_routed_fragments);
    if (received->remote) {
        // If the sample sees a piece travel, the whole planning must count at least one distinct
        // remote piece. The counter lets the caller check that such samples are common enough.
        EXPECT_NE(whole->remote_fragments, 0u);
        ++sampled_remote;
    }
    return true;
}

TEST(LeastReceivedLoad, NoFigureExceedsTheWholePlanning) {
    random_layouts::Random random(77);
    std::size_t sampled_remote = 0;
    for (int round = 0; round < 3000; ++round) {
        const auto [shape, precision, from, to] =
            random_layouts::random_conversion(random, {Precision::f16(), Precision::f32()});
        expect_within_whole_traffic(shape, precision, from, to,
                                    layout_conversion_strategy(precision, from, to),
                                    sampled_remote);
        // Stopping at the first failing draw keeps one defect from being reported thousands of
        // times.
        if (HasFailure()) return;
    }
    // Replicated sources whose first holders send to many destination
    // replicas, and a source bus meeting more than a thirty-second of the
    // destinations, as a board layer converts them.
    const TensorShape board_shape{1, 96, 256};
    // `tiles` must equal replicas * rows * columns, as in 15 * 6 * 4 = 360. Six blocks of 16 rows
    // and four of 64 columns then cover the 96 by 256 matrix exactly.
    const auto replicated_panels = [](std::uint16_t tiles, std::uint16_t replicas,
                                      std::uint16_t rows, std::uint16_t columns) {
        return Layout{ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)),
                      TensorTiling{tiles,
                                   replicas,
                                   {AxisTiling(TensorAxis::from_end(2), rows, 16, Padding::Zero)
                                        .with_tile_stride(1),
                                    AxisTiling(TensorAxis::from_end(1), columns, 64,
                                               Padding::Zero)}},
                      MemoryClass::Interleaved};
    };
    // The row partitions are tiles / replicas, so 384 / 4 and 192 / 2 both give 96, one row per
    // partition. A stride equal to the replica count puts the holders of a row on consecutive
    // tiles.
    const auto row_replicas = [](std::uint16_t tiles, std::uint16_t replicas) {
        return Layout{ElementOrder::amp(AmpOrder::Left),
                      TensorTiling{tiles,
                                   replicas,
                                   {AxisTiling(TensorAxis::from_end(2),
                                               static_cast<std::uint16_t>(tiles / replicas), 1,
                                               Padding::Reject)
                                        .with_tile_stride(replicas),
                                    AxisTiling(TensorAxis::from_end(1), 1, 64, Padding::Zero)}},
                      MemoryClass::Standard};
    };
    const std::vector<std::pair<Layout, Layout>> pairs = {
        {replicated_panels(360, 15, 6, 4), row_replicas(384, 4)},
        {replicated_panels(360, 15, 6, 4), row_replicas(192, 2)},
        {row_replicas(384, 4), replicated_panels(360, 15, 6, 4)},
        {Layout::row_sharded(24), Layout::logical_linear(256, 32)},
        {Layout::amp_output_grid(64, 96, 8, 12, GridOrder::ColumnsFast), Layout::row_sharded(96)},
    };
    for (const auto& [from, to] : pairs) {
        // A narrow panel transposed into single rows has no copy geometry: its
        // wide route plans.
        bool planned = false;
        for (const Precision precision : {Precision::f16(), Precision::f32()}) {
            // The call stands left of `||` so that it runs for both precisions; with `planned`
            // first, a success at f16 would skip the f32 checks.
            planned = expect_within_whole_traffic(board_shape, precision, from, to,
                                                  layout_conversion_strategy(precision, from, to),
                                                  sampled_remote) ||
                      planned;
            if (HasFailure()) return;
        }
        EXPECT_TRUE(planned) << support::debug_form(from) << " -> " << support::debug_form(to);
    }
    // The fixed pairs can add at most 10 to this count, so at least 191 of the remote samples must
    // come from the random draws.
    EXPECT_GT(sampled_remote, 200u);
}

}  // namespace
}  // namespace zelk::codegen::estimate
