/*
 * Builds two GEMM operator dispatches and recomputes by plain pairwise comparison what converting
 * a tensor from one layout to another costs in bytes and fragments. The traffic calculation
 * resolves both layouts to tile regions, intersects each destination with each source, and picks
 * one source tile per distinct region. Maxima seen from the destinations are taken during that
 * pass, while the pieces that cross tiles collect in one set. Source totals come from that set
 * afterwards, first by tile and then by pair of tiles, so it must be complete before they are
 * summed. Sums and products of traffic are checked, and an overflow ends the calculation.
 */
#include "checks/estimate_helpers.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "checks/check.hpp"
#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::checks::estimate {
namespace {

using codegen::GemmDistribution;
using codegen::OperatorDispatch;
using codegen::TensorRegion;
using codegen::estimate::ConversionTraffic;
using codegen::estimate::TileRegion;

// Ends the check instead of wrapping, since a wrapped total would look like a small, plausible
// one. The value is read only after the empty result has been ruled out.
std::uint64_t checked_sum(std::uint64_t sum, std::uint64_t value) {
    const auto next = support::checked_add(sum, value);
    if (!next) fail("conversion traffic reference overflowed");
    return *next;
}

std::uint64_t checked_product(std::uint64_t product, std::uint64_t value) {
    const auto next = support::checked_mul(product, value);
    if (!next) fail("conversion traffic reference overflowed");
    return *next;
}

// Bytes of the logical box of a piece.
std::uint64_t region_bytes(const TensorRegion& region, codegen::Precision precision) {
    // Starts at 1 as the neutral factor, so a 2 x 8 region in F16 gives 1 * 2 * 8 * 2 = 32 bytes.
    // An axis whose start equals its end makes the whole product 0.
    std::uint64_t elements = 1;
    for (const codegen::ShardExtent& extent : region) {
        // Must precede the subtraction, which is unsigned and would wrap to a huge extent.
        if (extent.logical_end < extent.start)
            fail("conversion traffic reference region is inverted");
        elements = checked_product(elements, extent.logical_end - extent.start);
    }
    return checked_product(elements, precision.bytes());
}

std::vector<TileRegion> extents(const codegen::TensorShape& shape, const codegen::Layout& layout) {
    auto list = codegen::estimate::layout_extents(shape, layout);
    if (!list) fail(fmt::format("layout {} does not resolve against {}", layout, shape));
    // The explicit move is needed because the vector lives inside the optional, and returning it
    // plainly would copy it.
    return std::move(*list);
}

// Holds the settings both dispatch builders share, so that the two differ only in result grid and
// distribution.
OperatorDispatch blocked_gemm(codegen::GemmResultGrid result, GemmDistribution distribution) {
    return OperatorDispatch::BlockedGemm{codegen::BlockedGemmPlan{
        .kernel = {codegen::Precision::f16(), codegen::AccumulationPrecision::F16,
                   codegen::GemmWeightLoad::Standard},
        .geometry = {.block = {.inner = 64, .output_columns = 64},
                     .orientation = codegen::GemmOrientation::Normal,
                     .result = result,
                     .order = codegen::GridOrder::ColumnsFast,
                     .distribution = std::move(distribution)}}};
}

// Running totals for one source tile or one source bus. The zero defaults matter because the maps
// below create an entry on first access and add to it at once.
struct Totals {
    std::uint64_t bytes = 0;
    std::uint64_t fragments = 0;
};

}  // namespace

OperatorDispatch output_stationary_dispatch() {
    return blocked_gemm({.rows = 1, .columns = 1}, GemmDistribution::OutputStationary{});
}

OperatorDispatch parallel_reduction_dispatch(std::uint16_t row_partitions,
                                             std::uint16_t column_partitions,
                                             std::uint16_t inner_partitions) {
    // Rows and columns go into both the result grid and the compute grid, and only the compute
    // grid has the inner count. Arguments 2, 3 and 4 give a 2 x 3 result grid and 2 * 3 * 4 = 24
    // compute cells.
    return blocked_gemm(
        {.rows = row_partitions, .columns = column_partitions},
        GemmDistribution::ParallelReduction{{.compute = {.rows = row_partitions,
                                                         .columns = column_partitions,
                                                         .inner = inner_partitions},
                                             .staging = codegen::ReductionStaging::Streamed}});
}

ConversionTraffic conversion_traffic_reference(const codegen::TensorShape& shape,
                                               codegen::Precision precision,
                                               const codegen::Layout& from,
                                               const codegen::Layout& to) {
    const std::vector<TileRegion> sources = extents(shape, from);
    const std::vector<TileRegion> destinations = extents(shape, to);
    // Keyed by source tile and region, so a piece that several destinations read from the same
    // tile is stored, and later counted, once.
    std::set<std::pair<std::uint16_t, TensorRegion>> remote;
    ConversionTraffic traffic;

    for (const TileRegion& destination : destinations) {
        // Per intersection region the selected source: one on the destination
        // tile if any, otherwise the first in list order.
        std::map<TensorRegion, std::uint16_t> intersections;
        for (const TileRegion& source : sources) {
            std::optional<TensorRegion> region = source.region.intersection(destination.region);
            if (!region) continue;
            // Replicas of a source yield equal regions, and try_emplace keeps the first tile seen
            // for them. The next line replaces it when a later replica sits on the destination
            // tile, so that data counts as local.
            const auto entry = intersections.try_emplace(std::move(*region), source.tile).first;
            if (source.tile == destination.tile) entry->second = source.tile;
        }

        std::uint64_t destination_bytes = 0;
        std::uint64_t local_bytes = 0;
        std::uint64_t local_intersections = 0;
        std::uint64_t remote_intersections = 0;
        for (const auto& [region, source_tile] : intersections) {
            const std::uint64_t bytes = region_bytes(region, precision);
            destination_bytes = checked_sum(destination_bytes, bytes);
            if (source_tile == destination.tile) {
                local_bytes = checked_sum(local_bytes, bytes);
                local_intersections = checked_sum(local_intersections, 1);
            } else {
                remote.insert({source_tile, region});
                remote_intersections = checked_sum(remote_intersections, 1);
            }
        }

        // Local bytes are part of the destination bytes, so the difference is exactly what the
        // remote regions add up to.
        const std::uint64_t remote_bytes = support::saturating_sub(destination_bytes, local_bytes);
        traffic.maximum_destination_bytes =
            std::max(traffic.maximum_destination_bytes, destination_bytes);
        traffic.maximum_remote_destination_bytes =
            std::max(traffic.maximum_remote_destination_bytes, remote_bytes);
        traffic.maximum_remote_destination_fragments =
            std::max(traffic.maximum_remote_destination_fragments, remote_intersections);
        // Passed on for destinations without remote data too, with a load of zero bytes and zero
        // fragments.
        codegen::estimate::add_endpoint_load(traffic.remote_destination_loads, destination.tile,
                                             remote_bytes, remote_intersections);
        traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, local_bytes);
        traffic.maximum_intersections =
            std::max<std::uint64_t>(traffic.maximum_intersections, intersections.size());
        traffic.maximum_local_intersections =
            std::max(traffic.maximum_local_intersections, local_intersections);
    }

    traffic.remote_fragments = remote.size();
    // With equal element orders this is the largest intersection count, local pieces included.
    // Otherwise it is a byte difference divided by 4 and rounded up: maxima of 32 destination
    // bytes and 16 local bytes give 4. The two maxima are taken separately and may belong to
    // different tiles.
    traffic.maximum_routed_fragments =
        from.order == to.order ? traffic.maximum_intersections
                               : support::div_ceil<std::uint64_t>(
                                     support::saturating_sub(traffic.maximum_destination_bytes,
                                                             traffic.maximum_local_bytes),
                                     4);
    for (const auto& [source_tile, region] : remote)
        traffic.source_payload_bytes =
            checked_sum(traffic.source_payload_bytes, region_bytes(region, precision));

    // Groups the deduplicated pieces by sending tile, so a piece with many readers loads its
    // sender once.
    std::map<std::uint16_t, Totals> source_roles;
    for (const auto& [source_tile, region] : remote) {
        Totals& totals = source_roles[source_tile];
        totals.bytes = checked_sum(totals.bytes, region_bytes(region, precision));
        totals.fragments = checked_sum(totals.fragments, 1);
    }
    for (const auto& [source_tile, totals] : source_roles) {
        traffic.maximum_source_payload_bytes =
            std::max(traffic.maximum_source_payload_bytes, totals.bytes);
        traffic.maximum_source_fragments =
            std::max(traffic.maximum_source_fragments, totals.fragments);
    }

    std::map<std::uint16_t, Totals> source_buses;
    for (const auto& [source_tile, region] : remote) {
        // Integer division puts tiles 0 and 1 on bus 0, and 2 and 3 on bus 1. If tiles 0 and 1
        // each send one piece of 32 bytes, bus 0 carries 64 bytes in 2 fragments.
        Totals& totals = source_buses[static_cast<std::uint16_t>(source_tile / 2)];
        totals.bytes = checked_sum(totals.bytes, region_bytes(region, precision));
        totals.fragments = checked_sum(totals.fragments, 1);
    }
    for (const auto& [bus, totals] : source_buses) {
        traffic.maximum_source_bus_payload_bytes =
            std::max(traffic.maximum_source_bus_payload_bytes, totals.bytes);
        traffic.maximum_source_bus_fragments =
            std::max(traffic.maximum_source_bus_fragments, totals.fragments);
        codegen::estimate::add_endpoint_load(traffic.source_bus_loads, bus, totals.bytes,
                                             totals.fragments);
    }
    return traffic;
}

}  // namespace zelk::checks::estimate
