/*
 * Decides whether data can cross between tiles as runs of whole four-byte words, and arranges a
 * detour where it cannot. Views are turned into lists of byte spans, `word_fragments` walks two
 * lists side by side, and spans and answers are kept in the state's `word_memo` where a view has
 * an entry there. `receive_whole_source` builds on those tests: it either leaves the piece to its
 * caller or adds a staging shard with its transfer and points the caller at the piece inside that
 * copy. `mappings_benefit_from_word_exchange` turns fragment counts into cycles and weighs them
 * against packing.
 */
#include "zelk/codegen/low/word_exchange.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/log.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::low {
namespace {

namespace log = support::log;
using storage::ByteSpan;

// Divided into the storage bytes of a padded destination and rounded up, so 100 bytes cost 3
// cycles, on top of one kernel launch.
constexpr std::uint64_t zero_fill_bytes_per_cycle = 48;
// Span lists a transfer's whole-word test walks rather than asks the memo.
constexpr std::size_t short_walk_spans = 64;

// Offset and length both count: 4 bytes at offset 2 fail by the offset, 6 bytes at offset 4 by the
// length. An empty list passes.
bool word_aligned(const std::vector<ByteSpan>& spans) {
    return std::ranges::all_of(
        spans, [](const ByteSpan& span) { return span.offset % 4 == 0 && span.bytes % 4 == 0; });
}

std::expected<std::uint32_t, LowLoweringError> largest_transfer_bytes() {
    // The hardware limit is given in words while spans are in bytes. The checked product reports
    // an overflow as an error, where a wrapped one would pass for a small limit and cut transfers
    // into too many fragments.
    const auto largest = support::checked_mul(
        target::HardwareTarget::Tavr.exchange().maximum_transfer_words, std::uint32_t{4});
    if (!largest) return std::unexpected(LowLoweringError::IdOverflow{});
    return *largest;
}

// The bytes of `view` in the order a phase pairs them: logical or stored.
std::expected<std::vector<ByteSpan>, LowLoweringError> paired_spans(const LowShard& shard,
                                                                    const ShardView& view,
                                                                    bool logical) {
    if (logical) return ZELK_TRY(storage::logical_view_byte_spans(shard, view));
    return ZELK_TRY(storage::view_byte_spans(shard, view));
}

// `paired_spans` with whether they are whole words, kept in `entry`, or in
// `scratch` without one.
std::expected<const WordMemo::Spans*, LowLoweringError> spans_of(
    const LowShard& shard, const ShardView& view, WordMemo::View* entry, bool logical,
    std::optional<WordMemo::Spans>& scratch) {
    // A reference, so filling it below fills the memo entry itself and the next call with that
    // entry finds the spans ready. The pointer returned leads into the entry or into `scratch`, so
    // a caller has to keep `scratch` alive for as long as it reads the spans.
    std::optional<WordMemo::Spans>& kept =
        entry == nullptr ? scratch : (logical ? entry->logical : entry->stored);
    if (!kept) {
        std::vector<ByteSpan> spans = ZELK_TRY(paired_spans(shard, view, logical));
        // Tested before the list is moved away on the next line.
        const bool whole_words = word_aligned(spans);
        kept = WordMemo::Spans{std::move(spans), whole_words};
    }
    return &*kept;
}

// `stored_in_one_order` with the views' memo entries at hand: kept for the
// two kinds of view, where the shards' orders alone do not answer (two
// orders, or one row-major order).
std::expected<bool, LowLoweringError> stored_in_one_order(const LoweringState& state,
                                                          const ShardView& source,
                                                          WordMemo::View* source_entry,
                                                          const ShardView& destination,
                                                          WordMemo::View* destination_entry) {
    const ElementOrder& from = state.shard(source.shard).tensor_type.format.layout.order;
    const ElementOrder& to = state.shard(destination.shard).tensor_type.format.layout.order;
    const bool kept = from == to && !from.is_row_major() && source_entry != nullptr &&
                      destination_entry != nullptr;
    std::optional<bool>* answer =
        kept ? &state.word_memo.one_order(source_entry->id, destination_entry->id) : nullptr;
    if (answer != nullptr && answer->has_value()) return **answer;
    // A failure leaves the function here with nothing stored, so the memo holds answers and not
    // errors.
    const bool one_order = ZELK_TRY(storage::stored_in_one_order(
        state.shard(source.shard), source, state.shard(destination.shard), destination));
    if (answer != nullptr) *answer = one_order;
    return one_order;
}

// Adds 32-bit span lengths in 64 bits, so that a long list does not wrap and two different totals
// do not come out equal.
std::uint64_t total_bytes(const std::vector<ByteSpan>& spans) {
    std::uint64_t total = 0;
    for (const ByteSpan& span : spans) total += span.bytes;
    return total;
}

// Whether `box` holds every element of `held` that carries data.
bool covers_data(const TensorRegion& box, const TensorRegion& held) {
    // Axes are matched by their number and not by their place in the list, and an axis missing
    // from `box` counts as not covered. Ends are compared by `logical_end`: a shard holding 0..10
    // padded to 16 is covered by a box of 0..10.
    return std::ranges::all_of(held.extents, [&](const ShardExtent& extent) {
        const auto same = std::ranges::find(box.extents, extent.axis, &ShardExtent::axis);
        return same != box.extents.end() && same->start <= extent.start &&
               same->logical_end >= extent.logical_end;
    });
}

// The box of `piece` with its last axis widened by less than a word at
// either end, inside the shard's data, whose bytes a row-major shard sends in
// whole words and a copy of that box alone receives in whole words: the
// narrowest such box. Absent when there is none, or it is the whole shard.
std::expected<std::optional<TensorRegion>, LowLoweringError> word_box(const LoweringState& state,
                                                                      const ShardView& piece) {
    const LowShard& shard = state.shard(piece.shard);
    const std::uint64_t element_bytes = shard.tensor_type.format.precision.bytes();
    // Besides the order, this guards the steps below: a width of zero would divide by zero in
    // `reach`, and an empty box would leave `row` pointing at no extent.
    if (!shard.tensor_type.format.layout.order.is_row_major() || element_bytes == 0 ||
        piece.extents.extents.empty() || shard.extents.extents.empty())
        return std::optional<TensorRegion>{};
    TensorRegion box = piece.extents;
    // The copy is to hold data and no padding, so each extent ends physically where it ends
    // logically.
    for (ShardExtent& extent : box.extents) extent.physical_end = extent.logical_end;
    // The last axis is the one with the highest number, wherever it stands in the list. `row`
    // points into `box`, so writing through it changes the candidate box.
    const auto row = std::ranges::max_element(box.extents, {}, &ShardExtent::axis);
    const auto held = std::ranges::find(shard.extents.extents, row->axis, &ShardExtent::axis);
    if (held == shard.extents.extents.end()) return std::optional<TensorRegion>{};
    // The most elements that could be missing to a word boundary at one end: 3 for one-byte
    // elements, 1 for two-byte ones. From four bytes up it is 0, and the piece's own box is the
    // one candidate.
    const std::uint32_t reach =
        element_bytes >= 4 ? 0 : static_cast<std::uint32_t>(4 / element_bytes) - 1;
    const std::uint32_t start = row->start;
    const std::uint32_t end = row->logical_end;
    const std::uint32_t largest = ZELK_TRY(largest_transfer_bytes());
    // Candidates come in order of total widening, so the first that passes is the narrowest. Take
    // a single row of one-byte elements 0..16 and the piece 5..7: 5..7, 5..8 and 4..7 fail, then
    // of the boxes wider by two 5..9 fails on its offset and 4..8 passes.
    for (std::uint32_t widened = 0; widened <= 2 * reach; ++widened) {
        for (std::uint32_t before = 0; before <= std::min(widened, reach); ++before) {
            const std::uint32_t after = widened - before;
            // Skips boxes that leave the shard's data. The left end is tested by adding to
            // `held->start`, so nothing is subtracted until `start - before` is known not to fall
            // below zero.
            if (after > reach || start < held->start + before || end + after > held->logical_end)
                continue;
            // Both ends are set from the saved `start` and `end`, so one try does not build on the
            // widening of the one before.
            row->start = start - before;
            row->logical_end = row->physical_end = end + after;
            // Such a box saves nothing over the whole shard. Returning none lets the caller fall
            // back to the whole extents.
            if (covers_data(box, shard.extents)) return std::optional<TensorRegion>{};
            // The receiving shard consists of the box alone, so its offsets differ from the
            // sender's: the box 4..8 of a one-byte row leaves from offset 4 and lands at offset 0.
            // Each side therefore needs its own span list and its own alignment test.
            LowShard received = shard;
            received.extents = box;
            const auto sent = ZELK_TRY(storage::view_byte_spans(shard, ShardView{shard.id, box}));
            const auto landed =
                ZELK_TRY(storage::view_byte_spans(received, ShardView{shard.id, box}));
            if (word_aligned(sent) && word_aligned(landed) &&
                word_fragments(sent, landed, largest))
                return std::optional<TensorRegion>(box);
        }
    }
    return std::optional<TensorRegion>{};
}

// `transfer_in_whole_words` with the views' memo entries at hand.
std::expected<bool, LowLoweringError> transfer_in_whole_words(const LoweringState& state,
                                                              const ShardView& source,
                                                              WordMemo::View* source_entry,
                                                              const ShardView& destination,
                                                              WordMemo::View* destination_entry,
                                                              const ExchangeOrder& order) {
    const LowShard& from = state.shard(source.shard);
    const LowShard& to = state.shard(destination.shard);
    // The phase pairs elements by coordinates where the views' stored orders
    // differ.
    const bool logical = order.get_if<ExchangeOrder::Semantic>() != nullptr &&
                         !ZELK_TRY(stored_in_one_order(state, source, source_entry, destination,
                                                       destination_entry));
    // Kept in the views' entries: a pair answered before had both spanned.
    std::optional<WordMemo::Spans> source_scratch;
    // Each side has its own scratch because `spans_of` returns whatever a filled one holds: with
    // one shared, the destination would be given the source's spans.
    std::optional<WordMemo::Spans> destination_scratch;
    const WordMemo::Spans& source_spans =
        *ZELK_TRY(spans_of(from, source, source_entry, logical, source_scratch));
    const WordMemo::Spans& destination_spans =
        *ZELK_TRY(spans_of(to, destination, destination_entry, logical, destination_scratch));
    // `word_fragments` looks at lengths and not at offsets, so misaligned spans have to be turned
    // away before it is asked.
    if (!source_spans.whole_words || !destination_spans.whole_words) return false;
    const std::uint32_t largest = ZELK_TRY(largest_transfer_bytes());
    // Held back as a lambda so that an answer found in the pair table spares the walk.
    const auto walked = [&] {
        return word_fragments(source_spans.spans, destination_spans.spans, largest).has_value();
    };
    // A short walk costs less than a look in the pair table, whose slots miss
    // where pairs seldom recur (a split of a large batch meets each once).
    if (source_entry == nullptr || destination_entry == nullptr ||
        source_spans.spans.size() + destination_spans.spans.size() <= short_walk_spans)
        return walked();
    // `logical` belongs to the key, since the same two views can be paired by coordinates under
    // one exchange order and by stored bytes under another, with different answers.
    std::optional<bool>& answer =
        state.word_memo.transfer(source_entry->id, destination_entry->id, logical);
    if (!answer) answer = walked();
    return *answer;
}

}  // namespace

// A null result is an ordinary outcome: the functions taking an entry then compute into scratch
// storage and remember nothing.
WordMemo::View* memo_entry(const LoweringState& state, const ShardView& view) {
    const LowShard& shard = state.shard(view.shard);
    if (shard.id != view.shard) return nullptr;
    return state.word_memo.view(shard, view.extents);
}

MappingEntries mapping_entries(const LoweringState& state, const ViewMapping& mapping) {
    return {memo_entry(state, mapping.source), memo_entry(state, mapping.destination)};
}

std::expected<const WordMemo::Spans*, LowLoweringError> kept_view_spans(
    const LoweringState& state, const ShardView& view, bool logical,
    std::optional<WordMemo::Spans>& scratch) {
    return kept_view_spans(state, view, memo_entry(state, view), logical, scratch);
}

std::expected<const WordMemo::Spans*, LowLoweringError> kept_view_spans(
    const LoweringState& state, const ShardView& view, WordMemo::View* entry, bool logical,
    std::optional<WordMemo::Spans>& scratch) {
    return spans_of(state.shard(view.shard), view, entry, logical, scratch);
}

std::expected<bool, LowLoweringError> stored_in_one_order(const LoweringState& state,
                                                          const ShardView& source,
                                                          const ShardView& destination) {
    return stored_in_one_order(state, source, memo_entry(state, source), destination,
                               memo_entry(state, destination));
}

// Takes the largest chunk that stays within the current span on both sides and within `largest`,
// then moves both sides on by it. Source spans of 8 and 8 bytes against destination spans of 4 and
// 12 give chunks of 4, 4 and 8, so 3 fragments; with `largest` at 4 they give 4.
std::optional<std::uint64_t> word_fragments(std::span<const ByteSpan> source,
                                            std::span<const ByteSpan> destination,
                                            std::uint32_t largest) {
    std::uint64_t fragments = 0;
    std::size_t s = 0;
    std::size_t d = 0;
    std::uint32_t source_offset = 0;
    std::uint32_t destination_offset = 0;
    while (s < source.size() && d < destination.size()) {
        const std::uint32_t chunk = std::min(
            {source[s].bytes - source_offset, destination[d].bytes - destination_offset, largest});
        // Spans of 6 and 8 bytes stop here with a chunk of 6. A chunk of zero has to stop too:
        // with `largest` at zero neither offset would move and the loop would not end.
        if (chunk == 0 || chunk % 4 != 0) return std::nullopt;
        fragments = support::saturating_add(fragments, 1);
        source_offset += chunk;
        destination_offset += chunk;
        // The two sides are advanced independently, and both move on in one pass when their spans
        // end together.
        if (source_offset == source[s].bytes) {
            ++s;
            source_offset = 0;
        }
        if (destination_offset == destination[d].bytes) {
            ++d;
            destination_offset = 0;
        }
    }
    // One list ran out before the other, so the totals differ. Two empty lists do end together and
    // give 0 fragments, which is an answer and not an absence.
    if (s != source.size() || d != destination.size()) return std::nullopt;
    return fragments;
}

std::expected<std::optional<std::uint64_t>, LowLoweringError> mapping_word_exchange_fragments(
    const LoweringState& state, std::span<const ViewMapping> mappings,
    std::span<const MappingEntries> entries) {
    // Entries are matched to mappings by position, so a list of another length would pair views
    // with the wrong spans or be read past its end. An empty list means that the entries are
    // looked up here.
    if (!entries.empty() && entries.size() != mappings.size())
        support::fail_invariant("memo entries are given for every mapping or for none");
    const std::uint32_t largest = ZELK_TRY(largest_transfer_bytes());

    std::uint64_t fragments = 0;
    for (std::size_t at = 0; at < mappings.size(); ++at) {
        const ViewMapping& mapping = mappings[at];
        const LowShard& source = state.shard(mapping.source.shard);
        const LowShard& destination = state.shard(mapping.destination.shard);
        const MappingEntries known = entries.empty() ? mapping_entries(state, mapping) : entries[at];
        // Declared inside the loop so that each mapping starts with empty scratch; a filled one
        // would carry the spans of the previous mapping over to this one.
        std::optional<WordMemo::Spans> source_scratch;
        std::optional<WordMemo::Spans> destination_scratch;
        // `true` asks for logical order on both sides: a mapping moves element for element, so the
        // two lists have to run through the elements in the same sequence even where the shards
        // store them differently.
        const WordMemo::Spans& source_kept = *ZELK_TRY(
            kept_view_spans(state, mapping.source, known.source, true, source_scratch));
        const WordMemo::Spans& destination_kept = *ZELK_TRY(kept_view_spans(
            state, mapping.destination, known.destination, true, destination_scratch));
        const std::vector<ByteSpan>& source_spans = source_kept.spans;
        const std::vector<ByteSpan>& destination_spans = destination_kept.spans;
        const bool aligned = source_kept.whole_words && destination_kept.whole_words;
        const std::uint64_t source_bytes = total_bytes(source_spans);
        const std::uint64_t destination_bytes = total_bytes(destination_spans);
        // One mapping that fails makes the whole result absent, since the count is of use only
        // when the destination can be filled entirely this way. The byte totals are compared here
        // so that the trace can show why.
        if (!aligned || source_bytes != destination_bytes) {
            log::event(log::Level::Trace, "zelk_codegen::low",
                       "deferred logical fragment cannot be exchanged directly",
                       log::field("source", mapping.source),
                       log::field("destination", mapping.destination),
                       log::field("source_order", source.tensor_type.format.layout.order),
                       log::field("destination_order", destination.tensor_type.format.layout.order),
                       log::field("source_spans", source_spans),
                       log::field("destination_spans", destination_spans),
                       log::field("aligned", aligned), log::field("source_bytes", source_bytes),
                       log::field("destination_bytes", destination_bytes));
            return std::optional<std::uint64_t>{};
        }
        const auto walked = word_fragments(source_spans, destination_spans, largest);
        // Aligned spans with equal totals can still fail the walk, for instance on a span of zero
        // bytes.
        if (!walked) return std::optional<std::uint64_t>{};
        fragments = support::saturating_add(fragments, *walked);
    }
    return std::optional<std::uint64_t>(fragments);
}

std::expected<bool, LowLoweringError> view_in_whole_words(const LoweringState& state,
                                                          const ShardView& view) {
    return view_in_whole_words(state, view, memo_entry(state, view));
}

std::expected<bool, LowLoweringError> view_in_whole_words(const LoweringState& state,
                                                          const ShardView& view,
                                                          WordMemo::View* entry) {
    const LowShard& shard = state.shard(view.shard);
    if (entry != nullptr && entry->whole_words) return *entry->whole_words;
    // One scratch for each order, because the second `spans_of` call would otherwise get back the
    // stored spans as if they were the logical ones.
    std::optional<WordMemo::Spans> stored;
    std::optional<WordMemo::Spans> logical;
    bool whole = ZELK_TRY(spans_of(shard, view, entry, false, stored))->whole_words;
    // The logical spans are built only once the stored ones have passed. A transposed shard of
    // two-byte elements can pass as stored and fail here, where its logical runs may be single
    // elements of two bytes.
    if (whole) whole = ZELK_TRY(spans_of(shard, view, entry, true, logical))->whole_words;
    if (entry != nullptr) entry->whole_words = whole;
    return whole;
}

std::expected<bool, LowLoweringError> transfer_in_whole_words(const LoweringState& state,
                                                              const ShardView& source,
                                                              const ShardView& destination,
                                                              const ExchangeOrder& order) {
    return transfer_in_whole_words(state, source, memo_entry(state, source), destination,
                                   memo_entry(state, destination), order);
}

std::expected<bool, LowLoweringError> piece_scatters_in_exchange(const LoweringState& state,
                                                                 const ShardView& source,
                                                                 const ShardView& destination,
                                                                 const ExchangeOrder& order) {
    const LowShard& from = state.shard(source.shard);
    const LowShard& to = state.shard(destination.shard);
    // A row-major source sends its logical runs as stored; a phase pairing
    // stored bytes follows the stored runs.
    if (order.get_if<ExchangeOrder::Semantic>() == nullptr ||
        from.tensor_type.format.layout.order.is_row_major() ||
        ZELK_TRY(stored_in_one_order(state, source, destination)))
        return false;
    const std::uint32_t largest = ZELK_TRY(largest_transfer_bytes());
    const std::vector<ByteSpan> source_spans =
        ZELK_TRY(storage::logical_view_byte_spans(from, source));
    const std::vector<ByteSpan> destination_spans =
        ZELK_TRY(storage::logical_view_byte_spans(to, destination));
    // Without whole words the piece cannot be sent in logical order at all, so there is no price
    // to compare.
    if (!word_aligned(source_spans) || !word_aligned(destination_spans)) return false;
    const auto piece = word_fragments(source_spans, destination_spans, largest);
    const auto stored = ZELK_TRY(storage::view_byte_spans(from, state.full_view(source.shard)));
    // The copy keeps the shard's order, so both sides have the same spans, and pairing the list
    // with itself counts them with the cuts at `largest`: one span of 4096 bytes under a limit of
    // 1024 makes 4 messages.
    const auto whole = word_fragments(stored, stored, largest);
    if (!piece || !whole || !word_aligned(stored)) return false;

    const target::HardwareCosts& costs = target::HardwareTarget::Tavr.costs();
    // Each message has a fixed price and the bytes are charged at the exchange rate, rounded up. A
    // piece of 32 single-word runs pays 32 messages and 128 bytes; a shard sent as one run of 1024
    // bytes pays 1 message and 1024 bytes. The copy wins when the 31 messages saved outweigh the
    // 896 bytes added.
    const auto cycles = [&](std::uint64_t messages, std::uint64_t bytes) {
        return support::saturating_add(
            support::saturating_mul(messages, costs.logical_fragment_cycles),
            support::div_ceil(bytes, costs.exchange_bytes_per_cycle));
    };
    return cycles(*whole, total_bytes(stored)) < cycles(*piece, total_bytes(source_spans));
}

namespace {

// `listed` and `list` have one overload for each container, which lets the template below serve
// both. The lookup goes through `find`, as `operator[]` would leave an empty list behind for a
// source that sends nothing.
const std::vector<ShardView>* listed(TransferMap& transfers, const ShardView& source) {
    const auto found = transfers.find(source);
    return found == transfers.end() ? nullptr : &found->second;
}

const std::vector<ShardView>* listed(SourceTransfers& transfers, const ShardView& source) {
    return transfers.find(source);
}

void list(TransferMap& transfers, const ShardView& source, ShardView destination) {
    transfers[source].push_back(std::move(destination));
}

void list(SourceTransfers& transfers, const ShardView& source, ShardView destination) {
    // `try_emplace` leaves a list that is already there untouched, so the destination joins the
    // earlier ones.
    transfers.try_emplace(source).first->push_back(std::move(destination));
}

// Settles the cheap outcomes first. A piece that can be paired in whole words is left to the
// caller, and so is one whose shard cannot be sent as stored. Otherwise a copy on the
// destination's tile is looked up or created, and the piece is returned as a view of it. `state`,
// `transfers` and `receipts` change only when a copy is created.
template <class Transfers>
std::expected<std::optional<ShardView>, LowLoweringError> receive_whole_source_in(
    LoweringState& state, const ShardView& source, const ShardView& destination,
    bool piece_travels, const ExchangeOrder& order, Transfers& transfers,
    WholeReceipts& receipts, const KnownPiece& known) {
    const std::uint16_t tile = state.shard(destination.shard).tile;
    // A semantic transfer reaches each tile once: a piece already sent to
    // another destination there comes out of a whole copy too.
    const std::vector<ShardView>* sent =
        known.destinations ? *known.destinations : listed(transfers, source);
    const MappingEntries entries =
        known.memo ? *known.memo
                   : MappingEntries{memo_entry(state, source), memo_entry(state, destination)};
    const bool sent_here =
        order.get_if<ExchangeOrder::Semantic>() != nullptr && sent != nullptr &&
        std::ranges::any_of(*sent, [&](const ShardView& view) {
            // The destination itself is left out, so asking again about a transfer that is already
            // listed does not count as a second one to the tile.
            return view != destination && state.shard(view.shard).tile == tile;
        });
    // Run on demand, as it may span both views, and the flags tested before it often settle the
    // matter by short circuit.
    const auto piece_in_whole_words = [&] {
        return transfer_in_whole_words(state, source, entries.source, destination,
                                       entries.destination, order);
    };
    // With `sent_here` set even a piece in whole words goes on to the copy, because sending it
    // again would reach the tile twice.
    if (piece_travels && !sent_here && ZELK_TRY(piece_in_whole_words()))
        return std::optional<ShardView>{};
    const ShardView whole = state.full_view(source.shard);
    WordMemo::View* whole_entry = memo_entry(state, whole);
    // A shard whose logical rows end inside words sends its pieces as they
    // are where the phase can pair them.
    const bool whole_words = ZELK_TRY(view_in_whole_words(state, whole, whole_entry));
    if (!piece_travels && !whole_words && !sent_here && ZELK_TRY(piece_in_whole_words()))
        return std::optional<ShardView>{};
    // The copy keeps the shard's order, so the phase moves its stored bytes.
    if (!whole_words) {
        // `whole_words` is also false when just the logical order fails, which does not matter to
        // a copy moved as stored. The stored spans are therefore asked about alone, and their
        // failure leaves the piece to the caller.
        std::optional<WordMemo::Spans> scratch;
        if (!ZELK_TRY(spans_of(state.shard(source.shard), whole, whole_entry, false, scratch))
                 ->whole_words)
            return std::optional<ShardView>{};
    }

    // A whole copy already on the tile serves every piece of its shard.
    auto receipt = receipts.find({source.shard, tile, whole.extents});
    // A whole copy is preferred to a new narrower one because it costs no further transfer.
    // `word_box` gives none for a shard that is not row-major, and the box is then the whole
    // shard.
    if (receipt == receipts.end()) {
        TensorRegion box = ZELK_TRY(word_box(state, source)).value_or(whole.extents);
        // Different pieces can widen to one box: in a row of one-byte elements starting at 0, both
        // 5..7 and 4..6 become 4..8. The second finds the copy made for the first.
        receipt = receipts.find({source.shard, tile, box});
        // A box some piece already travels as, as it is, to this tile cannot
        // cross to it again in the same transfer: the whole shard does.
        if (const auto* travelling = listed(transfers, ShardView{source.shard, box});
            receipt == receipts.end() && box != whole.extents && travelling != nullptr &&
            std::ranges::any_of(*travelling, [&](const ShardView& view) {
                return state.shard(view.shard).tile == tile;
            })) {
            box = whole.extents;
            receipt = receipts.find({source.shard, tile, box});
        }
        if (receipt == receipts.end()) {
            // Starts from a copy of the source shard to keep its type and element order, then
            // changes the tile and narrows the extents to the box.
            LowShard received = state.shard(source.shard);
            received.tile = tile;
            received.extents = box;
            received.definition = ShardDefinition::ExchangeStaging{};
            // The shard is created first because the transfer needs its id. If this fails, neither
            // a transfer nor a receipt has been added.
            const LowShardId id = ZELK_TRY(state.push_shard(std::move(received)));
            list(transfers, ShardView{source.shard, box}, state.full_view(id));
            // Recorded along with the transfer, so that later pieces cut from this box find the
            // copy and list no second transfer.
            receipt = receipts.emplace(std::tuple{source.shard, tile, box}, id).first;
        }
    }
    // The piece keeps its own extents, since the copy's box is given in the same coordinates: 5..7
    // is still 5..7 in a copy holding 4..8.
    return std::optional<ShardView>(ShardView{receipt->second, source.extents});
}

}  // namespace

std::expected<std::optional<ShardView>, LowLoweringError> receive_whole_source(
    LoweringState& state, const ShardView& source, const ShardView& destination,
    bool piece_travels, const ExchangeOrder& order, TransferMap& transfers,
    WholeReceipts& receipts, const KnownPiece& known) {
    return receive_whole_source_in(state, source, destination, piece_travels, order, transfers,
                                   receipts, known);
}

std::expected<std::optional<ShardView>, LowLoweringError> receive_whole_source(
    LoweringState& state, const ShardView& source, const ShardView& destination,
    bool piece_travels, const ExchangeOrder& order, SourceTransfers& transfers,
    WholeReceipts& receipts, const KnownPiece& known) {
    return receive_whole_source_in(state, source, destination, piece_travels, order, transfers,
                                   receipts, known);
}

std::expected<bool, LowLoweringError> mappings_benefit_from_word_exchange(
    const LoweringState& state, std::span<const ViewMapping> mappings, LowShardId destination,
    std::span<const MappingEntries> entries) {
    // No fragment count means that the direct way is closed, and the answer is packing without any
    // pricing.
    const auto fragments = ZELK_TRY(mapping_word_exchange_fragments(state, mappings, entries));
    if (!fragments) return false;

    const LowShard& shard = state.shard(destination);
    const std::uint64_t bytes = ZELK_TRY(storage::shard_storage_bytes(shard));
    // At least 1, so that a precision reporting zero bytes does not divide by zero below.
    const std::uint64_t element_bytes =
        std::max<std::uint64_t>(shard.tensor_type.format.precision.bytes(), 1);
    // The element count comes from the storage size, rounded up, and not from the mappings:
    // packing is priced for the destination as a whole, however little the mappings fill.
    const std::uint64_t packed_cycles =
        cost::row_major_pack_cycles(shard.tensor_type, support::div_ceil(bytes, element_bytes));

    const target::HardwareCosts& costs = target::HardwareTarget::Tavr.costs();
    // Charged to the direct way alone, and only for a padded destination. At 4800 bytes it comes
    // to 100 cycles plus the launch.
    const std::uint64_t zero_fill_cycles =
        state.shard_has_padding(destination)
            ? support::saturating_add(costs.kernel_launch_cycles,
                                      support::div_ceil(bytes, zero_fill_bytes_per_cycle))
            : 0;
    // Saturating steps keep a huge fragment count expensive; a wrapped product could look cheap
    // and win the comparison.
    const std::uint64_t fragment_cycles = support::saturating_add(
        support::saturating_mul(*fragments, costs.logical_fragment_cycles), zero_fill_cycles);
    const bool direct = fragment_cycles < packed_cycles;
    log::event(log::Level::Trace, "zelk_codegen::low",
               "selected logical conversion materialization",
               log::field("destination", destination.index()), log::field("fragments", *fragments),
               log::field("fragment_cycles", fragment_cycles),
               log::field("packed_cycles", packed_cycles), log::field("direct", direct));
    return direct;
}

}  // namespace zelk::codegen::low
