#pragma once

// Weight blocks of output-stationary GEMMs: which weight shards hold a block
// of inner rows by output columns, and whether a tile's interleaved memory
// has room to stage one.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"

namespace zelk::codegen::low {

// A half-open range of one axis.
struct AxisSpan {
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    friend bool operator==(const AxisSpan&, const AxisSpan&) = default;
};

// Interleaved bytes one tile can hold: [0x80000, 0xe7bb0).
[[nodiscard]] std::uint32_t interleaved_staging_capacity();

// The shards of `right_shards`, in list order, whose stored box (padding
// included) holds the block; tiles are not consulted.
[[nodiscard]] std::vector<LowShardId> right_shards_for_block(const LoweringState& state,
                                                             std::span<const LowShardId> right_shards,
                                                             AxisSpan columns, AxisSpan inner);
// The first of those on `tile`, else the first.
[[nodiscard]] std::optional<LowShardId> right_shard_for_block(
    const LoweringState& state, std::span<const LowShardId> right_shards, std::uint16_t tile,
    AxisSpan columns, AxisSpan inner);

// Whether every result tile stages this weight block into interleaved
// memory: its block is local, F16, in several spans, and fits the tile.
[[nodiscard]] std::expected<bool, LowLoweringError> use_uniform_interleaved_gemm_staging(
    const LoweringState& state, std::span<const LowShardId> output_shards,
    std::span<const LowShardId> right_shards, AxisSpan columns, AxisSpan inner,
    std::uint32_t access_tail);

// Whether `bytes` plus one access tail fit beside the tile's interleaved
// shards, each counted with one access tail.
[[nodiscard]] std::expected<bool, LowLoweringError> interleaved_capacity_available(
    const LoweringState& state, std::uint16_t tile, std::uint32_t bytes, std::uint32_t access_tail);
// The same question for every tile below the state's tile count at once, in
// one pass over the shards: entry t answers for tile t.
[[nodiscard]] std::vector<std::expected<bool, LowLoweringError>> interleaved_capacity_by_tile(
    const LoweringState& state, std::uint32_t bytes, std::uint32_t access_tail);

}  // namespace zelk::codegen::low
