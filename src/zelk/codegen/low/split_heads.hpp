#pragma once

// Head splitting: a rank-3 value X [b, r, h x w] read as Y [b x h, r, w],
// Y[i, row, col] = X[i / h, row, (i mod h) x w + col]. Nothing is computed;
// every element is copied.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/layout/region.hpp"
#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/low/view_mapping.hpp"

namespace zelk::codegen::low {

struct LoweringState;

// Where one output rectangle of a single output index lies in the source.
struct SplitHeadSource {
    TensorRegion region;
    // The first source column of the output index's head.
    std::uint32_t column_base = 0;

    friend bool operator==(const SplitHeadSource&, const SplitHeadSource&) = default;
};

// The source rectangle of `output`, which must have three axes, cover one
// index of axis 0 and no column past `head_width`.
[[nodiscard]] std::expected<SplitHeadSource, LowLoweringError> split_head_source_extents(
    const TensorRegion& output, std::uint32_t heads, std::uint32_t head_width);

// One mapping per output shard, per logical index of its axis 0, per piece of
// the source holding that index's head (a replica on the output's tile
// preferred). Where a source shard holds exactly the head, both views carry
// the column padding both shards store.
[[nodiscard]] std::expected<std::vector<ViewMapping>, LowLoweringError> split_head_mappings(
    const LoweringState& state, std::span<const LowShardId> source_shards,
    std::span<const LowShardId> output_shards, std::uint32_t heads, std::uint32_t head_width);

// Copies every element of the split: as raw micro panels when both formats
// store the same panels and every piece is whole words, else in logical order,
// matrix-unit TransposedLeft or Output inputs unpacked to row-major first.
[[nodiscard]] std::expected<void, LowLoweringError> lower_split_heads(
    LoweringState& state, const MidOperation& operation, const MidOperator& op,
    std::span<TileWorkList> tiles);

}  // namespace zelk::codegen::low
