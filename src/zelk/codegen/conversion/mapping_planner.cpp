#include "zelk/codegen/conversion/mapping_planner.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>

#include "zelk/codegen/conversion/copy_geometry.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen {
namespace {

std::unexpected<ConversionGeometryError> unsupported() {
    return std::unexpected<ConversionGeometryError>(ConversionGeometryError::Unsupported{});
}

// How a strategy copies: the element orders handed to the copy geometry, its
// mode, and whether the destination is a row-major staging box of the shard's
// logical size.
struct StrategyCopies {
    ElementOrder source_order;
    ElementOrder destination_order;
    bool logical_order = false;
    bool staged = false;
};

std::expected<StrategyCopies, ConversionGeometryError> strategy_copies(ConversionStrategy strategy,
                                                                       const Layout& from,
                                                                       const Layout& to) {
    switch (strategy) {
        case ConversionStrategy::DirectRetile:
            if (from.order != to.order) return unsupported();
            return StrategyCopies{from.order, to.order, false, false};
        case ConversionStrategy::DirectLogical:
            return StrategyCopies{from.order, to.order, true, false};
        case ConversionStrategy::StageLogicalThenTransform:
            if (!from.order.is_row_major()) return unsupported();
            return StrategyCopies{ElementOrder::row_major(), ElementOrder::row_major(), false,
                                  true};
        case ConversionStrategy::LocalKernel:
            // Planned before any layout is resolved: nothing is copied.
            break;
    }
    return unsupported();
}

// Whether the data boxes of two shards share an element, without building the
// intersection: most shard pairs of a conversion share none.
bool shares_data(const TensorRegion& left, const TensorRegion& right) {
    if (left.size() != right.size()) return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        const ShardExtent& a = left[index];
        const ShardExtent& b = right[index];
        if (a.axis != b.axis ||
            std::max(a.start, b.start) >= std::min(a.logical_end, b.logical_end))
            return false;
    }
    return true;
}

}  // namespace

std::expected<std::vector<ConversionMapping>, ConversionGeometryError> plan_conversion_mappings(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy) {
    if (strategy == ConversionStrategy::LocalKernel) return std::vector<ConversionMapping>{};

    const ResolvedLayout source_layout = ZELK_TRY(from.resolve(shape));
    const ResolvedLayout destination_layout = ZELK_TRY(to.resolve(shape));
    const std::vector<ResolvedShard> sources = source_layout.shard_extents();
    const std::vector<ResolvedShard> destinations = destination_layout.shard_extents();
    // Every piece checks the same requirement, and a conversion without pieces
    // fails alike, so checking it once up front changes no outcome.
    const StrategyCopies copies = ZELK_TRY(strategy_copies(strategy, from, to));

    std::vector<ConversionMapping> mappings;
    // Each distinct piece of one destination shard, with the position of the
    // source shard it comes from; iterated in region order.
    std::map<TensorRegion, std::size_t> pieces;
    CopyWorkspace workspace;
    for (std::size_t j = 0; j < destinations.size(); ++j) {
        const ResolvedShard& destination = destinations[j];
        pieces.clear();
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const ResolvedShard& source = sources[i];
            if (!shares_data(source.extents, destination.extents)) continue;
            auto piece = source.extents.intersection(destination.extents);
            const auto [entry, inserted] = pieces.try_emplace(std::move(*piece), i);
            // A replica on the destination's own tile saves an exchange.
            if (source.tile == destination.tile) entry->second = i;
        }
        if (pieces.empty()) continue;

        const TensorRegion destination_storage =
            copies.staged ? destination.extents.logical() : destination.extents;
        for (const auto& [piece, i] : pieces) {
            const ResolvedShard& source = sources[i];
            std::vector<CopyGeometry> geometries = ZELK_TRY(copy_geometries(
                precision, copies.source_order, copies.destination_order, source.extents,
                destination_storage, piece, source.tile == destination.tile, copies.logical_order));
            const auto source_shard = support::checked_narrow<std::uint32_t>(i);
            const auto destination_shard = support::checked_narrow<std::uint32_t>(j);
            if (!source_shard || !destination_shard)
                return std::unexpected(ConversionGeometryError::Overflow{});
            mappings.push_back({.source_shard = *source_shard,
                                .source_tile = source.tile,
                                .source_storage = source.extents,
                                .destination_shard = *destination_shard,
                                .destination_tile = destination.tile,
                                .destination_storage = destination_storage,
                                .region = piece,
                                .copies = std::move(geometries)});
        }
    }
    if (mappings.empty()) return unsupported();
    return mappings;
}

}  // namespace zelk::codegen
