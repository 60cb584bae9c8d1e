#pragma once

// How heavy a layout conversion's exchange is at its busiest points: what the
// busiest sending tile and bus emit, what the busiest receiving shard or tile
// takes in, what stays local, and how many distinct pieces travel. A piece
// multicast to several destinations counts once at its source and once at
// each receiver. All sums saturate at 2^64 - 1.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/estimate/traffic.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::estimate {

struct ConversionTraffic {
    // Bytes of the distinct remote pieces.
    std::uint64_t source_payload_bytes = 0;
    // Per sending tile, then per bus, over its distinct remote pieces.
    std::uint64_t maximum_source_payload_bytes = 0;
    // Number of distinct remote pieces.
    std::uint64_t remote_fragments = 0;
    std::uint64_t maximum_source_fragments = 0;
    std::uint64_t maximum_source_bus_payload_bytes = 0;
    std::uint64_t maximum_source_bus_fragments = 0;
    std::uint64_t maximum_routed_fragments = 0;
    // Per destination (shard, or holder tile of a destination region).
    std::uint64_t maximum_destination_bytes = 0;
    std::uint64_t maximum_remote_destination_bytes = 0;
    std::uint64_t maximum_remote_destination_fragments = 0;
    std::uint64_t maximum_local_bytes = 0;
    std::uint64_t maximum_intersections = 0;
    std::uint64_t maximum_local_intersections = 0;
    // Indexed by bus: the distinct remote pieces each bus sends.
    std::vector<ExchangeEndpointLoad> source_bus_loads;
    // Indexed by destination tile: every remote piece the tile receives.
    std::vector<ExchangeEndpointLoad> remote_destination_loads;

    friend bool operator==(const ConversionTraffic&, const ConversionTraffic&) = default;
};

// What some destination tiles of a conversion receive from other tiles, and
// what the source buses send them, as `planned_conversion_traffic` counts it:
// each figure is at most the conversion's own (its busiest receiver's, its
// busiest source bus's, its largest remote piece's).
struct ReceivedLoad {
    std::uint64_t bytes = 0;
    std::uint64_t fragments = 0;
    // The distinct remote pieces of the busiest source bus.
    std::uint64_t bus_bytes = 0;
    std::uint64_t bus_fragments = 0;
    // Transfer chunks of the largest remote piece.
    std::uint64_t piece_fragments = 0;
    // Whether any piece travels.
    bool remote = false;

    friend bool operator==(const ReceivedLoad&, const ReceivedLoad&) = default;
};

// `ReceivedLoad` of the destination tile `plan_sampled_conversion_pieces`
// plans, or the planning error; far cheaper than planning every tile.
[[nodiscard]] std::expected<ReceivedLoad, ConversionGeometryError> least_received_load(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy);

// The traffic of planned mappings, with fragments counted as the transfer
// chunks each copy row needs. Mappings with equal source shard, region and
// copy list are one piece sent to several destinations.
[[nodiscard]] ConversionTraffic conversion_mapping_traffic(
    std::span<const ConversionMapping> mappings);

// `conversion_mapping_traffic` of the mappings `plan_conversion_mappings`
// plans, or its error, summed as the planner walks the pieces: no mapping is
// kept.
[[nodiscard]] std::expected<ConversionTraffic, ConversionGeometryError> planned_conversion_traffic(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy);

// The traffic of a conversion between two layouts, from their logical shard
// intersections, one fragment per piece; absent when a layout does not resolve.
[[nodiscard]] std::optional<ConversionTraffic> conversion_traffic(const TensorShape& shape,
                                                                  Precision precision,
                                                                  const Layout& from,
                                                                  const Layout& to);

}  // namespace zelk::codegen::estimate

template <>
struct fmt::formatter<zelk::codegen::estimate::ConversionTraffic> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::estimate::ConversionTraffic& traffic,
                                         fmt::format_context& ctx) const;
};
