#include "checks/estimate_helpers.hpp"

#include <gtest/gtest.h>

#include "checks/check.hpp"

namespace zelk::checks::estimate {
namespace {

using codegen::AxisTiling;
using codegen::Layout;
using codegen::Padding;
using codegen::Precision;
using codegen::TensorAxis;
using codegen::TensorTiling;
using codegen::estimate::ConversionTraffic;

// Rows of a [4, 8] tensor in `partitions` partitions over `tile_count` tiles,
// partition (t / stride) mod partitions.
Layout row_partitions(std::uint16_t tile_count, std::uint16_t partitions, std::uint16_t stride) {
    return Layout::row_major(
        TensorTiling{.tile_count = tile_count,
                     .replicas = static_cast<std::uint16_t>(tile_count / partitions),
                     .axes = {AxisTiling(TensorAxis::from_end(2), partitions, 1, Padding::Reject)
                                  .with_tile_stride(stride)}});
}

TEST(ConversionTrafficReference, ReplicatedSourcesAndMulticastPieces) {
    // Rows 0-1 on tiles 0 and 2, rows 2-3 on tiles 1 and 3; tiles {0, 1, 2}
    // and {3, 4, 5} read them. Tile 2 takes its own replica, not tile 0's; rows
    // 2-3 go from tile 1 to both tiles 4 and 5 as one piece.
    ConversionTraffic expected;
    expected.source_payload_bytes = 64;
    expected.maximum_source_payload_bytes = 32;
    expected.remote_fragments = 2;
    expected.maximum_source_fragments = 1;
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
    expected.remote_destination_loads = {{0, 0}, {32, 1}, {0, 0}, {0, 0}, {32, 1}, {32, 1}};
    EXPECT_EQ(conversion_traffic_reference({4, 8}, Precision::f16(), row_partitions(4, 2, 1),
                                           row_partitions(6, 2, 3)),
              expected);
}

TEST(ConversionTrafficReference, RoutedFragmentsFollowTheElementOrders) {
    // Tile 0 gathers rows 0 (its own) and 1; tile 1 gathers rows 2 and 3 from elsewhere.
    const Layout single_rows = Layout::row_sharded(4);
    const Layout row_pairs = row_partitions(2, 2, 1);
    EXPECT_EQ(conversion_traffic_reference({4, 8}, Precision::f16(), single_rows, row_pairs)
                  .maximum_routed_fragments,
              2u);
    Layout reordered = row_pairs;
    reordered.order = codegen::ElementOrder::amp(codegen::AmpOrder::Output);
    EXPECT_EQ(conversion_traffic_reference({4, 8}, Precision::f16(), single_rows, reordered)
                  .maximum_routed_fragments,
              4u);
}

TEST(ConversionTrafficReference, UnresolvedLayoutStopsTheCheck) {
    EXPECT_THROW((void)conversion_traffic_reference({8}, Precision::f16(), Layout::row_sharded(2),
                                                    Layout::row_sharded(2)),
                 CheckFailure);
}

}  // namespace
}  // namespace zelk::checks::estimate
