/*
 * Turns pairs of tensor views into lists of byte copies that one tile runs between two shards.
 * Both views are first resolved to byte spans, either in stored order or in row-major element
 * order; the two span lists are then walked in step, cut at every span boundary of either side,
 * and evenly spaced neighbours are folded into strided or contiguous copies. In the lowering for
 * placement the same walk merely counts the copies, memoized per pair of view kinds, and a single
 * record carries the count. A failed pairing leaves the caller's list as it was.
 */
#include "zelk/codegen/low/span_copies.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/low/word_exchange.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::low {

namespace {

// Bounds the total of a folded run, not a single row: a lone copy above it passes through
// unchanged.
constexpr std::uint32_t largest_coalesced_bytes = 512;

const LowShard& shard_of(std::span<const LowShard> shards, const ShardView& view) {
    if (view.shard.index() >= shards.size())
        support::fail_invariant(fmt::format("{} names no shard of the tile lowering", view.shard));
    return shards[view.shard.index()];
}

// Leaves the offsets out, since `fold_runs` compares those against the strides of the run.
bool same_run(const LocalCopy& a, const LocalCopy& b) {
    return a.source == b.source && a.destination == b.destination && a.bytes == b.bytes;
}

// Hands `emit`, in order, the copies with each run of neighbouring copies of
// one size (a multiple of 8) at constant strides folded into one copy of at
// most 512 bytes.
template <class Emit>
void fold_runs(std::span<const LocalCopy> copies, const Emit& emit) {
    std::size_t i = 0;
    while (i < copies.size()) {
        const LocalCopy& first = copies[i];
        // Zero is a multiple of 8, so empty copies need their own test to stay out of a run.
        if (i + 1 == copies.size() || !same_run(first, copies[i + 1]) || first.bytes == 0 ||
            first.bytes % 8 != 0) {
            emit(first);
            ++i;
            continue;
        }
        const LocalCopy& second = copies[i + 1];
        // The first two copies set the strides. Offsets are unsigned, so a step backwards would
        // wrap to a huge stride; 0 stands for "does not ascend" instead.
        const std::uint32_t s =
            second.source_offset > first.source_offset ? second.source_offset - first.source_offset : 0;
        const std::uint32_t d = second.destination_offset > first.destination_offset
                                    ? second.destination_offset - first.destination_offset
                                    : 0;
        // Advances by one copy only, so the second copy can still start a run of its own.
        if (s == 0 || d == 0) {
            emit(first);
            ++i;
            continue;
        }
        std::size_t j = i + 2;
        // The greater-than tests come before the subtractions so that a descending offset ends the
        // run rather than wrapping into a stride that might match.
        while (j < copies.size() && same_run(first, copies[j]) &&
               copies[j].source_offset > copies[j - 1].source_offset &&
               copies[j].source_offset - copies[j - 1].source_offset == s &&
               copies[j].destination_offset > copies[j - 1].destination_offset &&
               copies[j].destination_offset - copies[j - 1].destination_offset == d)
            ++j;
        const std::uint64_t rows = j - i;
        // A product that saturates is still far above the limit, so it takes the unfolded branch,
        // and the narrowing cast below sees at most 512.
        const std::uint64_t total = std::min<std::uint64_t>(
            support::saturating_mul(first.bytes, rows), std::numeric_limits<std::uint32_t>::max());
        if (total > largest_coalesced_bytes) {
            // A run over the limit is not cut into chunks; it stays as it came. With 8-byte
            // copies, 64 of them fold into 512 bytes, while 65 (520 bytes) remain 65 copies.
            for (std::size_t k = i; k < j; ++k) emit(copies[k]);
        } else {
            LocalCopy folded = first;
            folded.bytes = static_cast<std::uint32_t>(total);
            // Strides equal to the row size on both sides mean the rows touch, so the copy stays
            // contiguous. Rows of 16 bytes from 0, 32, 64 to 0, 16, 32 instead become Strided{3,
            // 16, 32, 16} with 48 bytes in total.
            if (s != first.bytes || d != first.bytes)
                folded.pattern = LocalCopyPattern::Strided{static_cast<std::uint32_t>(rows),
                                                           first.bytes, s, d};
            emit(folded);
        }
        i = j;
    }
}

// Pairs two span lists byte for byte, handing `piece` each contiguous copy
// between the two views; InvalidConversionPlan if one list outlasts the other.
template <class Piece>
std::expected<void, LowLoweringError> pair_spans(
    const ShardView& source, const ShardView& destination,
    std::span<const storage::ByteSpan> source_spans,
    std::span<const storage::ByteSpan> destination_spans, const Piece& piece) {
    // `si` and `di` are the current spans, `so` and `d_used` the bytes already taken from them.
    std::size_t si = 0;
    std::size_t di = 0;
    std::uint32_t so = 0;
    std::uint32_t d_used = 0;
    while (si < source_spans.size() && di < destination_spans.size()) {
        const storage::ByteSpan& from = source_spans[si];
        const storage::ByteSpan& to = destination_spans[di];
        // Taking the smaller remainder uses up at least one of the two spans per round, so the
        // loop ends even with empty spans, which yield a piece of zero bytes. Spans {0, 16}, {32,
        // 16} against {0, 32} give 16 bytes from 0 to 0, then 16 from 32 to 16.
        const std::uint32_t n = std::min(from.bytes - so, to.bytes - d_used);
        piece(LocalCopy{source.shard, from.offset + so, destination.shard, to.offset + d_used, n,
                        LocalCopyPattern::Contiguous{}});
        so += n;
        d_used += n;
        if (so == from.bytes) {
            ++si;
            so = 0;
        }
        if (d_used == to.bytes) {
            ++di;
            d_used = 0;
        }
    }
    // The mismatch shows only after pieces have been handed out, so callers gather them aside and
    // use them once this succeeds. An empty span left at the end counts as a mismatch too.
    if (si != source_spans.size() || di != destination_spans.size())
        return std::unexpected(LowLoweringError::InvalidConversionPlan{});
    return {};
}

// The copies `append_byte_span_copies` makes of two span lists: the first
// one's offsets and bytes, and how many there are (none of an empty pair).
std::expected<WordMemo::Copies, LowLoweringError> count_copies(
    const ShardView& source, const ShardView& destination,
    std::span<const storage::ByteSpan> source_spans,
    std::span<const storage::ByteSpan> destination_spans) {
    std::vector<LocalCopy> pieces;
    ZELK_TRY(pair_spans(source, destination, source_spans, destination_spans,
                        [&](const LocalCopy& piece) { pieces.push_back(piece); }));
    WordMemo::Copies copies;
    if (pieces.empty()) return copies;
    // Offsets and bytes come from the first piece before folding, whereas the count is taken after
    // it.
    copies.source_offset = pieces.front().source_offset;
    copies.destination_offset = pieces.front().destination_offset;
    copies.bytes = pieces.front().bytes;
    fold_runs(pieces, [&](const LocalCopy&) { ++copies.count; });
    return copies;
}

// The copies between two views in the lowering for placement, which reads of
// a copy only the shards it joins: one record stands for those the road's
// lowering makes. Tiles copy alike, so each kind of pair is counted once.
std::expected<void, LowLoweringError> append_placement_copy(const LoweringState& state,
                                                            const ShardView& source,
                                                            const ShardView& destination,
                                                            std::uint16_t tile, bool logical,
                                                            TileCopies& copies) {
    const WordMemo::View* source_entry = memo_entry(state, source);
    const WordMemo::View* destination_entry = memo_entry(state, destination);
    std::optional<WordMemo::Copies> scratch;
    // Bound by reference, so filling `counted` below also fills the memo's slot for this pair and
    // pairing mode. The slot has to stay in place during the `kept_view_spans` calls. If either
    // view has no memo entry, the result goes to `scratch` and is counted anew next time.
    std::optional<WordMemo::Copies>& counted =
        source_entry != nullptr && destination_entry != nullptr
            ? state.word_memo.copies(source_entry->id, destination_entry->id, logical)
            : scratch;
    if (!counted) {
        std::optional<WordMemo::Spans> source_scratch;
        std::optional<WordMemo::Spans> destination_scratch;
        const WordMemo::Spans* source_spans =
            ZELK_TRY(kept_view_spans(state, source, logical, source_scratch));
        const WordMemo::Spans* destination_spans =
            ZELK_TRY(kept_view_spans(state, destination, logical, destination_scratch));
        counted = ZELK_TRY(count_copies(source, destination, source_spans->spans,
                                        destination_spans->spans));
    }
    // An empty pair leaves no record, so placement sees no link between the two shards from it.
    if (counted->count == 0) return {};
    copies.emplace_back(tile, LocalCopy{source.shard, counted->source_offset, destination.shard,
                                        counted->destination_offset, counted->bytes,
                                        LocalCopyPattern::Contiguous{}, counted->count});
    return {};
}

// The copies between two views paired span by span, in the views' own
// row-major element order (`logical`) or as stored.
std::expected<void, LowLoweringError> append_view_copies(const LoweringState& state,
                                                         const ShardView& source,
                                                         const ShardView& destination,
                                                         std::uint16_t tile, bool logical,
                                                         TileCopies& copies) {
    // Called for their bounds check alone, so that a view naming an unknown shard fails here
    // before its spans are looked up.
    static_cast<void>(shard_of(state.shards, source));
    static_cast<void>(shard_of(state.shards, destination));
    if (state.placement_only)
        return append_placement_copy(state, source, destination, tile, logical, copies);
    std::optional<WordMemo::Spans> source_scratch;
    std::optional<WordMemo::Spans> destination_scratch;
    const WordMemo::Spans* source_spans =
        ZELK_TRY(kept_view_spans(state, source, logical, source_scratch));
    const WordMemo::Spans* destination_spans =
        ZELK_TRY(kept_view_spans(state, destination, logical, destination_scratch));
    return append_byte_span_copies(source, destination, tile, source_spans->spans,
                                   destination_spans->spans, copies);
}

}  // namespace

std::expected<void, LowLoweringError> append_span_copies(const LoweringState& state,
                                                         const ShardView& source,
                                                         const ShardView& destination,
                                                         std::uint16_t tile, TileCopies& copies) {
    // Views of one order pair their stored bytes only where they list their
    // elements alike; at another phase of its blocks they pair by coordinates.
    const TensorFormat& from = shard_of(state.shards, source).tensor_type.format;
    const TensorFormat& to = shard_of(state.shards, destination).tensor_type.format;
    // The order comparison runs first, so `stored_in_one_order` is asked only about two views of
    // one order other than row-major. Views of differing orders and row-major pairs go by stored
    // bytes.
    const bool logical = from.layout.order == to.layout.order &&
                         !from.layout.order.is_row_major() &&
                         !ZELK_TRY(stored_in_one_order(state, source, destination));
    return append_view_copies(state, source, destination, tile, logical, copies);
}

std::expected<void, LowLoweringError> append_logical_span_copies(const LoweringState& state,
                                                                 const ShardView& source,
                                                                 const ShardView& destination,
                                                                 std::uint16_t tile,
                                                                 TileCopies& copies) {
    // Pairs by coordinates whatever the orders of the two shards, without the check
    // `append_span_copies` makes.
    return append_view_copies(state, source, destination, tile, true, copies);
}

std::expected<void, LowLoweringError> append_byte_span_copies(
    const ShardView& source, const ShardView& destination, std::uint16_t tile,
    std::span<const storage::ByteSpan> source_spans,
    std::span<const storage::ByteSpan> destination_spans, TileCopies& copies) {
    // Gathered apart from `copies`, because `pair_spans` may fail after emitting some pieces.
    std::vector<LocalCopy> pieces;
    ZELK_TRY(pair_spans(source, destination, source_spans, destination_spans,
                        [&](const LocalCopy& piece) { pieces.push_back(piece); }));
    for (const LocalCopy& copy : coalesce_local_copies(std::move(pieces)))
        copies.emplace_back(tile, copy);
    return {};
}

bool local_copy_runs(const LocalCopy& copy) {
    if (const auto* strided = copy.pattern.get_if<LocalCopyPattern::Strided>()) {
        // A product beyond 32 bits never equals the byte count.
        return strided->rows >= 2 && strided->row_bytes != 0 && strided->row_bytes % 8 == 0 &&
               support::checked_mul(strided->rows, strided->row_bytes) == copy.bytes;
    }
    return copy.bytes != 0 && copy.bytes % 2 == 0;
}

std::vector<LocalCopy> coalesce_local_copies(std::vector<LocalCopy> copies) {
    std::vector<LocalCopy> result;
    // Folding never yields more copies than it is given, so this capacity suffices.
    result.reserve(copies.size());
    fold_runs(copies, [&](const LocalCopy& copy) { result.push_back(copy); });
    return result;
}

}  // namespace zelk::codegen::low
