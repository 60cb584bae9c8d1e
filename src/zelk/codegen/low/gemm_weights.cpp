#include "zelk/codegen/low/gemm_weights.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::low {

namespace {

bool holds_block(const LowShard& shard, AxisSpan columns, AxisSpan inner) {
    const std::size_t rank = shard.extents.size();
    if (rank < 2) return false;
    const ShardExtent& column = shard.extents[rank - 1];
    const ShardExtent& row = shard.extents[rank - 2];
    return column.start <= columns.start && column.physical_end >= columns.end &&
           row.start <= inner.start && row.physical_end >= inner.end;
}

// Shards that own interleaved storage of their own on the tile.
bool occupies_interleaved(const LowShard& shard, std::uint16_t tile) {
    if (shard.tile != tile ||
        shard.tensor_type.format.layout.memory_class != MemoryClass::Interleaved)
        return false;
    const ShardDefinition& definition = shard.definition;
    return definition.get_if<ShardDefinition::Value>() != nullptr ||
           definition.get_if<ShardDefinition::LocalCopy>() != nullptr ||
           definition.get_if<ShardDefinition::Staging>() != nullptr ||
           definition.get_if<ShardDefinition::Unmaterialized>() != nullptr;
}

}  // namespace

std::uint32_t interleaved_staging_capacity() {
    return static_cast<std::uint32_t>(
        target::HardwareTarget::Tavr.memory_constraints().interleaved_bytes);
}

std::vector<LowShardId> right_shards_for_block(const LoweringState& state,
                                               std::span<const LowShardId> right_shards,
                                               AxisSpan columns, AxisSpan inner) {
    std::vector<LowShardId> result;
    for (const LowShardId id : right_shards)
        if (holds_block(state.shard(id), columns, inner)) result.push_back(id);
    return result;
}

std::optional<LowShardId> right_shard_for_block(const LoweringState& state,
                                                std::span<const LowShardId> right_shards,
                                                std::uint16_t tile, AxisSpan columns,
                                                AxisSpan inner) {
    std::optional<LowShardId> first;
    for (const LowShardId id : right_shards) {
        const LowShard& shard = state.shard(id);
        if (!holds_block(shard, columns, inner)) continue;
        if (shard.tile == tile) return id;
        if (!first) first = id;
    }
    return first;
}

std::expected<bool, LowLoweringError> use_uniform_interleaved_gemm_staging(
    const LoweringState& state, std::span<const LowShardId> output_shards,
    std::span<const LowShardId> right_shards, AxisSpan columns, AxisSpan inner,
    std::uint32_t access_tail) {
    struct Request {
        std::uint16_t tile;
        std::uint32_t bytes;
    };
    std::vector<Request> requests;
    for (const LowShardId output : output_shards) {
        const std::uint16_t tile = state.shard(output).tile;
        const auto candidate = right_shard_for_block(state, right_shards, tile, columns, inner);
        if (!candidate) return false;
        const LowShard& weights = state.shard(*candidate);
        if (weights.tile != tile || weights.tensor_type.format.precision != Precision::f16())
            return false;
        const std::size_t rank = weights.extents.size();
        const ViewRange ranges[] = {{rank - 2, inner.start, inner.end},
                                    {rank - 1, columns.start, columns.end}};
        const ShardView view = ZELK_TRY(state.narrow_view(*candidate, ranges));
        const auto spans = ZELK_TRY(storage::view_byte_spans(weights, view));
        if (spans.size() <= 1) return false;
        std::uint32_t bytes = 0;
        for (const storage::ByteSpan& span : spans) {
            const auto sum = support::checked_add(bytes, span.bytes);
            if (!sum) return std::unexpected(LowLoweringError::IdOverflow{});
            bytes = *sum;
        }
        requests.push_back({tile, bytes});
    }
    for (const Request& request : requests)
        if (!ZELK_TRY(interleaved_capacity_available(state, request.tile, request.bytes, access_tail)))
            return false;
    return true;
}

std::expected<bool, LowLoweringError> interleaved_capacity_available(const LoweringState& state,
                                                                     std::uint16_t tile,
                                                                     std::uint32_t bytes,
                                                                     std::uint32_t access_tail) {
    std::uint32_t total = 0;
    for (const LowShard& shard : state.shards) {
        if (!occupies_interleaved(shard, tile)) continue;
        const std::uint32_t stored = ZELK_TRY(storage::shard_storage_bytes(shard));
        auto sum = support::checked_add(total, stored);
        if (sum) sum = support::checked_add(*sum, access_tail);
        if (!sum) return std::unexpected(LowLoweringError::IdOverflow{});
        total = *sum;
    }
    auto requested = support::checked_add(total, bytes);
    if (requested) requested = support::checked_add(*requested, access_tail);
    return requested && *requested <= interleaved_staging_capacity();
}

std::vector<std::expected<bool, LowLoweringError>> interleaved_capacity_by_tile(
    const LoweringState& state, std::uint32_t bytes, std::uint32_t access_tail) {
    // Each tile's sum runs over its shards in list order and stops at its
    // first error, as the one-tile question does.
    std::vector<std::uint32_t> totals(state.tile_count, 0);
    std::vector<std::optional<LowLoweringError>> errors(state.tile_count);
    for (const LowShard& shard : state.shards) {
        const std::uint16_t tile = shard.tile;
        if (tile >= totals.size() || errors[tile] || !occupies_interleaved(shard, tile)) continue;
        const auto stored = storage::shard_storage_bytes(shard);
        if (!stored) {
            errors[tile] = LowLoweringError(stored.error());
            continue;
        }
        auto sum = support::checked_add(totals[tile], *stored);
        if (sum) sum = support::checked_add(*sum, access_tail);
        if (!sum) {
            errors[tile] = LowLoweringError::IdOverflow{};
            continue;
        }
        totals[tile] = *sum;
    }
    std::vector<std::expected<bool, LowLoweringError>> result;
    result.reserve(totals.size());
    for (std::size_t tile = 0; tile < totals.size(); ++tile) {
        if (errors[tile]) {
            result.emplace_back(std::unexpected(*errors[tile]));
            continue;
        }
        auto requested = support::checked_add(totals[tile], bytes);
        if (requested) requested = support::checked_add(*requested, access_tail);
        result.emplace_back(requested && *requested <= interleaved_staging_capacity());
    }
    return result;
}

}  // namespace zelk::codegen::low
