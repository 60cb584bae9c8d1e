#pragma once

// Filling a destination in logical element order: either every mapping goes
// straight into the destination as runs of whole words contiguous in both
// shards (the destination zero-filled first when padded), or the pieces are
// packed into a row-major buffer that one Rearrange kernel writes out. These
// price the two ways.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/low/view_mapping.hpp"
#include "zelk/codegen/storage/view_spans.hpp"

namespace zelk::codegen::low {

struct LoweringState;

// The fragments of one pair of whole-word span lists of equal totals: each
// ends where a span of either side ends, or after `largest` bytes. Absent when
// a piece comes out empty or not whole words, or the lists do not end together.
[[nodiscard]] std::optional<std::uint64_t> word_fragments(
    std::span<const storage::ByteSpan> source, std::span<const storage::ByteSpan> destination,
    std::uint32_t largest);

// The fragments direct word exchange needs: maximal runs contiguous in both
// shards, cut at the largest transfer. Absent when some mapping is not whole
// words, or its two sides hold different byte counts.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, LowLoweringError>
mapping_word_exchange_fragments(const LoweringState& state, std::span<const ViewMapping> mappings);

// Whether an exchange can move `view` as it is: its bytes are whole words in
// stored and in logical order, as a phase pairs either.
[[nodiscard]] std::expected<bool, LowLoweringError> view_in_whole_words(const LoweringState& state,
                                                                        const ShardView& view);

// Whether direct word exchange into `destination` costs fewer cycles than
// packing (on a tie, packing wins).
[[nodiscard]] std::expected<bool, LowLoweringError> mappings_benefit_from_word_exchange(
    const LoweringState& state, std::span<const ViewMapping> mappings, LowShardId destination);

}  // namespace zelk::codegen::low
