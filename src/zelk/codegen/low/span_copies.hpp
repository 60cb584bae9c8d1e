#pragma once

// Tile-local byte copies between two views: the views' byte spans paired in
// step, and runs of equal, evenly spaced small copies folded into one.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/storage/view_spans.hpp"

namespace zelk::codegen::low {

// Copies gathered for later appending, each with the tile that runs it.
using TileCopies = std::vector<std::pair<std::uint16_t, LocalCopy>>;

// The k-th stored byte of `source` to the k-th stored byte of `destination`;
// views of one order that list their elements apart (at another phase of its
// blocks) are paired element by element instead. The lowering for placement appends one record that stands for the copies:
// all join the same two shards, and placement reads nothing else of a copy.
[[nodiscard]] std::expected<void, LowLoweringError> append_span_copies(
    const LoweringState& state, const ShardView& source, const ShardView& destination,
    std::uint16_t tile, TileCopies& copies);
// Element i of `source` to element i of `destination`, in row-major order;
// one copy in the lowering for placement, as above.
[[nodiscard]] std::expected<void, LowLoweringError> append_logical_span_copies(
    const LoweringState& state, const ShardView& source, const ShardView& destination,
    std::uint16_t tile, TileCopies& copies);
// Pairs two span lists byte for byte; only the views' shards are read.
[[nodiscard]] std::expected<void, LowLoweringError> append_byte_span_copies(
    const ShardView& source, const ShardView& destination, std::uint16_t tile,
    std::span<const storage::ByteSpan> source_spans,
    std::span<const storage::ByteSpan> destination_spans, TileCopies& copies);

// Whether a copy kernel of the device can run `copy`: a contiguous copy of a
// non-zero number of 2-byte units, or a strided one of at least two whole rows
// of 8-byte words adding up to its bytes.
[[nodiscard]] bool local_copy_runs(const LocalCopy& copy);

// Folds runs of neighbouring copies of one size (a multiple of 8) at constant
// strides into one contiguous or strided copy of at most 512 bytes.
[[nodiscard]] std::vector<LocalCopy> coalesce_local_copies(std::vector<LocalCopy> copies);

}  // namespace zelk::codegen::low
