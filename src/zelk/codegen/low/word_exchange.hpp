#pragma once

// Filling a destination in logical element order: either every mapping goes
// straight into the destination as runs of whole words contiguous in both
// shards (the destination zero-filled first when padded), or the pieces are
// packed into a row-major buffer that one Rearrange kernel writes out. These
// price the two ways.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/low/source_transfers.hpp"
#include "zelk/codegen/low/view_mapping.hpp"
#include "zelk/codegen/storage/view_spans.hpp"

namespace zelk::codegen::low {

// The fragments of one pair of whole-word span lists of equal totals: each
// ends where a span of either side ends, or after `largest` bytes. Absent when
// a piece comes out empty or not whole words, or the lists do not end together.
[[nodiscard]] std::optional<std::uint64_t> word_fragments(
    std::span<const storage::ByteSpan> source, std::span<const storage::ByteSpan> destination,
    std::uint32_t largest);

// The memo entries (`memo_entry`) of a mapping's two views. A caller testing
// a mapping several times looks them up once: in a split of a large batch the
// lookups were a third of tile lowering.
struct MappingEntries {
    WordMemo::View* source = nullptr;
    WordMemo::View* destination = nullptr;

    friend bool operator==(const MappingEntries&, const MappingEntries&) = default;
};

[[nodiscard]] MappingEntries mapping_entries(const LoweringState& state, const ViewMapping& mapping);

// The fragments direct word exchange needs: maximal runs contiguous in both
// shards, cut at the largest transfer. Absent when some mapping is not whole
// words, or its two sides hold different byte counts. `entries`, where given,
// are the mappings' own, in order.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, LowLoweringError>
mapping_word_exchange_fragments(const LoweringState& state, std::span<const ViewMapping> mappings,
                                std::span<const MappingEntries> entries = {});

// Whether an exchange can move `view` as it is: its bytes are whole words in
// stored and in logical order, as a phase pairs either. This and the tests
// below keep their answers in the state's `word_memo`.
[[nodiscard]] std::expected<bool, LowLoweringError> view_in_whole_words(const LoweringState& state,
                                                                        const ShardView& view);
// As above, with the view's memo entry at hand.
[[nodiscard]] std::expected<bool, LowLoweringError> view_in_whole_words(const LoweringState& state,
                                                                        const ShardView& view,
                                                                        WordMemo::View* entry);

// The state's memo entry of `view`; none for a view naming another shard than
// the one at its id, whose spans fail (WrongShard) where the memo would answer.
[[nodiscard]] WordMemo::View* memo_entry(const LoweringState& state, const ShardView& view);

// The bytes of `view` in the view's own row-major element order
// (`logical`) or as stored: spanned once per kind of view and kept in the
// state's `word_memo`, or in `scratch` for a view the memo does not keep.
[[nodiscard]] std::expected<const WordMemo::Spans*, LowLoweringError> kept_view_spans(
    const LoweringState& state, const ShardView& view, bool logical,
    std::optional<WordMemo::Spans>& scratch);
// As above, with the view's memo entry at hand.
[[nodiscard]] std::expected<const WordMemo::Spans*, LowLoweringError> kept_view_spans(
    const LoweringState& state, const ShardView& view, WordMemo::View* entry, bool logical,
    std::optional<WordMemo::Spans>& scratch);

// Whether `source` and `destination` list their elements in one stored order
// (`storage::stored_in_one_order`), kept in the state's `word_memo`.
[[nodiscard]] std::expected<bool, LowLoweringError> stored_in_one_order(
    const LoweringState& state, const ShardView& source, const ShardView& destination);

// Whether one transfer in `order` moves `source` into `destination`: their
// bytes, paired as the phase pairs them, are whole words.
[[nodiscard]] std::expected<bool, LowLoweringError> transfer_in_whole_words(
    const LoweringState& state, const ShardView& source, const ShardView& destination,
    const ExchangeOrder& order);

// Whether a remote piece paired with `destination` in logical order is better
// received in a whole copy of its shard, in the shard's order, and copied out
// on its tile: its source is not row-major, so its logical runs can be single
// elements, each a message of its own in the exchange code (which plan search
// counts by payload), and the copy costs fewer cycles at the model's price per
// message (`logical_fragment_cycles`) and per byte.
[[nodiscard]] std::expected<bool, LowLoweringError> piece_scatters_in_exchange(
    const LoweringState& state, const ShardView& source, const ShardView& destination,
    const ExchangeOrder& order);

// Copies received of source shards, by (source shard, receiving tile, box of
// the shard received): a box crosses to a tile once however many pieces are
// cut out of it there.
using WholeReceipts = std::map<std::tuple<LowShardId, std::uint16_t, TensorRegion>, LowShardId>;

// What a caller of `receive_whole_source` has found already: the
// destinations `transfers` lists for the piece's source (null for none), and
// the memo entries of its two views.
struct KnownPiece {
    std::optional<const std::vector<ShardView>*> destinations{};
    std::optional<MappingEntries> memo{};
};

// Where the tile of `destination` reads `source`, a piece on another tile.
// Exchange moves whole words only: a piece that starts or ends inside a word
// is cut out of a copy received on that tile (the copy's transfer joins
// `transfers` the first time), and the result is the piece in that copy, for
// the caller to copy out after the phase. The copy is of the piece's box
// widened to whole words along its rows where the shard's order allows, else
// of the whole shard. `piece_travels` is the caller's own test of the piece;
// it is moved as it is only when the phase can also pair it in whole words.
// Absent when the piece travels as it is, or its shard cannot travel either:
// the caller then adds its transfer.
[[nodiscard]] std::expected<std::optional<ShardView>, LowLoweringError> receive_whole_source(
    LoweringState& state, const ShardView& source, const ShardView& destination,
    bool piece_travels, const ExchangeOrder& order, TransferMap& transfers,
    WholeReceipts& receipts, const KnownPiece& known = {});
// The same, listing into a phase's transfers kept per source shard.
[[nodiscard]] std::expected<std::optional<ShardView>, LowLoweringError> receive_whole_source(
    LoweringState& state, const ShardView& source, const ShardView& destination,
    bool piece_travels, const ExchangeOrder& order, SourceTransfers& transfers,
    WholeReceipts& receipts, const KnownPiece& known = {});

// Whether direct word exchange into `destination` costs fewer cycles than
// packing (on a tie, packing wins). `entries` as for
// `mapping_word_exchange_fragments`.
[[nodiscard]] std::expected<bool, LowLoweringError> mappings_benefit_from_word_exchange(
    const LoweringState& state, std::span<const ViewMapping> mappings, LowShardId destination,
    std::span<const MappingEntries> entries = {});

}  // namespace zelk::codegen::low
