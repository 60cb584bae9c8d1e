/*
 * Turns pairs of source and destination views into work for the tiles. Mappings are handled one
 * destination shard at a time: a group either writes its destination directly or fills a staging
 * shard that is then rearranged or copied into it. Copies, transfers and kernel runs from all
 * groups gather in shared collections, and finish appends these around a single exchange phase.
 * Zero fills are the exception, since they go into the work lists while a group is lowered and so
 * precede everything collected.
 */
#include "zelk/codegen/low/mapped_views.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/low/conversions.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/codegen/low/word_exchange.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::low {
namespace {

// Some destination view of the group is not whole words in logical order.
// Every view's spans are computed: a view outside its shard is an error even
// once the answer is known.
std::expected<bool, LowLoweringError> destination_unaligned(
    const LoweringState& state, std::span<const ViewMapping> group,
    std::span<const MappingEntries> entries) {
    bool unaligned = false;
    for (std::size_t at = 0; at < group.size(); ++at) {
        std::optional<WordMemo::Spans> scratch;
        // The returned pointer is used up within this statement, so it never outlives scratch,
        // which is renewed for each view. The memo at the same index must belong to this mapping.
        const bool whole_words =
            ZELK_TRY(kept_view_spans(state, group[at].destination, entries[at].destination, true,
                                     scratch))
                ->whole_words;
        unaligned = unaligned || !whole_words;
    }
    return unaligned;
}

// The reference points into the shard, so it must not be kept beyond the shard's own storage.
const ElementOrder& order_of(const LowShard& shard) {
    return shard.tensor_type.format.layout.order;
}

// Changes its own copy and leaves the logical range alone: an extent from 0 with logical end 13
// and physical end 16 comes back with both ends at 13.
ShardView without_padding(ShardView view) {
    for (ShardExtent& extent : view.extents) extent.physical_end = extent.logical_end;
    return view;
}

}  // namespace

// Mappings are taken by value because they are sorted here and lower_group then rewrites them and
// moves views out. An empty list forms no group, but finish still runs.
std::expected<void, LowLoweringError> lower_mapped_views(LoweringState& state,
                                                         std::vector<ViewMapping> mappings,
                                                         bool logical_order,
                                                         const ExchangeOrder& exchange_order,
                                                         const WorkProvenance& provenance,
                                                         std::span<TileWorkList> tiles) {
    // Grouped by destination shard, ascending, each group in the order given;
    // most producers list them so already.
    const auto destination_of = [](const ViewMapping& mapping) { return mapping.destination.shard; };
    // Stability keeps the given order inside a group: destinations 5, 2, 5 become 2, 5, 5 with the
    // two mappings into 5 still in sequence.
    if (!std::ranges::is_sorted(mappings, {}, destination_of))
        std::ranges::stable_sort(mappings, {}, destination_of);

    MappedViews lowering(state, logical_order, exchange_order, provenance);
    for (auto first = mappings.begin(); first != mappings.end();) {
        const LowShardId destination = first->destination.shard;
        // After the sort, equal destinations are adjacent, so each shard gets exactly one group.
        // Splitting a staged destination over two groups would write its whole view twice, the
        // second time from a staging shard that lacks the first group's data.
        const auto last = std::find_if(first, mappings.end(), [&](const ViewMapping& mapping) {
            return mapping.destination.shard != destination;
        });
        ZELK_TRY(lowering.lower_group(std::span<ViewMapping>(first, last), tiles));
        first = last;
    }
    return std::move(lowering).finish(tiles);
}

// The state is held by reference and has to outlive this object; the exchange order and provenance
// are copied.
MappedViews::MappedViews(LoweringState& state, bool logical_order,
                         const ExchangeOrder& exchange_order, const WorkProvenance& provenance)
    : state_(state),
      logical_order_(logical_order),
      exchange_order_(exchange_order),
      provenance_(provenance) {}

// The destination is read from the first mapping, so the whole group has to share it. The mappings
// are modified in place and partly moved from, so the caller cannot reuse them.
std::expected<void, LowLoweringError> MappedViews::lower_group(std::span<ViewMapping> group,
                                                               std::span<TileWorkList> tiles) {
    if (group.empty()) return {};
    LoweringState& state = state_;
    const LowShardId destination = group.front().destination.shard;
    entries_.clear();
    // entries_[i] belongs to group[i] throughout this call; the vector is a member so that its
    // capacity carries over to the next group.
    for (const ViewMapping& mapping : group) entries_.push_back(mapping_entries(state, mapping));
    const bool unaligned = ZELK_TRY(destination_unaligned(state, group, entries_));
    // One source in another element order, or one destination view that is not whole words,
    // decides for the entire group. Without logical_order_ this is false, so such groups are never
    // staged.
    const bool requires_materialization =
        logical_order_ && (unaligned || std::ranges::any_of(group, [&](const ViewMapping& m) {
                               return order_of(state.shard(m.source.shard)) !=
                                      order_of(state.shard(destination));
                           }));
    // Evaluated only when the data cannot simply be written as it is. A true answer keeps the
    // group on the direct path in spite of differing orders.
    const bool direct_logical =
        requires_materialization &&
        ZELK_TRY(mappings_benefit_from_word_exchange(state, group, destination, entries_));
    const bool stage_destination = requires_materialization && !direct_logical;

    // The views map only where the data lies, and the destination's padding
    // is read as zeros; its mappings are all in this group.
    if (state.shard_has_padding(destination))
        ZELK_TRY(state.append_fill_zero(tiles, destination, provenance_));
    std::optional<LowShardId> staging;
    if (stage_destination) staging = ZELK_TRY(push_conversion_staging(state, destination));

    for (std::size_t at = 0; at < group.size(); ++at) {
        ViewMapping& mapping = group[at];
        if (at + 1 < group.size()) transfers_.prefetch(group[at + 1].source);
        if (staging) {
            // The views keep their index ranges and only the shard is replaced, so the staging
            // shard is addressed with the destination's coordinates.
            mapping.source = without_padding(std::move(mapping.source));
            mapping.destination = without_padding(std::move(mapping.destination));
            mapping.destination.shard = *staging;
            // The earlier entry was made for the untrimmed views and the old shard; the checks
            // below need one that matches the redirected mapping.
            entries_[at] = mapping_entries(state, mapping);
        }
        const std::uint16_t source_tile = state.shard(mapping.source.shard).tile;
        const std::uint16_t destination_tile = state.shard(mapping.destination.shard).tile;
        // For a piece that stays on its tile: into staging it is copied ahead of the phase, into a
        // final destination after it.
        TileCopies* copy_list = staging ? &before_exchange_ : &after_exchange_;
        if (source_tile != destination_tile) {
            // A piece can be sent as it stands only if its source is whole words and the exchange
            // order does not scatter it.
            const bool travels =
                ZELK_TRY(view_in_whole_words(state, mapping.source, entries_[at].source)) &&
                !ZELK_TRY(piece_scatters_in_exchange(state, mapping.source, mapping.destination,
                                                     exchange_order_));
            // The piece's entry is found once: an empty one reads as none to
            // `receive_whole_source`, and is dropped again if the piece does
            // not travel as it is.
            const auto [destinations, added] = transfers_.try_emplace(mapping.source);
            const auto cut = receive_whole_source(
                state, mapping.source, mapping.destination, travels, exchange_order_, transfers_,
                receipts_, {.destinations = destinations, .memo = entries_[at]});
            // Success without a view means the piece travels itself. Its destination joins the
            // list kept for this source, so two mappings with the same source view share one
            // transfer.
            if (cut && !*cut) {
                destinations->push_back(std::move(mapping.destination));
                continue;
            }
            // A copy received may have joined the shard's run since.
            if (added) transfers_.erase_if_empty(mapping.source);
            if (!cut) return std::unexpected(cut.error());
            // The phase fills the received copy, so the piece can be cut from it only afterwards,
            // even when it is bound for staging.
            mapping.source = **cut;
            copy_list = &after_exchange_;
        }
        TileCopies& copies = *copy_list;
        if (logical_order_)
            ZELK_TRY(append_logical_span_copies(state, mapping.source, mapping.destination,
                                                destination_tile, copies));
        else
            ZELK_TRY(append_span_copies(state, mapping.source, mapping.destination,
                                        destination_tile, copies));
    }

    if (!staging) return {};
    // Looked up after the loop because both staging and received copies add shards to the state.
    const LowShard& packed = state.shard(*staging);
    const LowShard& target = state.shard(destination);
    // Orders the rearranging kernel cannot write are filled by logical copies.
    if (order_of(packed).is_row_major() &&
        rearranges_staged_rows(packed.tensor_type.format.precision, order_of(target))) {
        const TensorFormat& from = packed.tensor_type.format;
        const TensorFormat& to = target.tensor_type.format;
        // The kernel reads all of staging, so it waits in its own list, which finish appends after
        // every copy.
        after_exchange_kernels_.emplace_back(
            target.tile,
            KernelRun(provenance_, TileKernelSpec::Rearrange{from.layout, to.layout},
                      {KernelOperand{{state.full_view(*staging)}}}, state.full_view(destination),
                      KernelRequirements::Conversion{
                          .input = OperandRequirement(from, 2),
                          .output = OperandRequirement(to, 2),
                          .memory_space = MemorySpaceRequirements{}.with_distinct_elements(
                              {MemoryOperand::Input{0}, MemoryOperand::Output{}})}));
        return {};
    }
    // These copies join the list behind any pieces cut into staging by the loop above, so staging
    // is complete when they read it.
    return append_logical_span_copies(state, state.full_view(*staging),
                                      state.logical_view(destination), target.tile,
                                      after_exchange_);
}

// Moves the collected work out, which is why it can be called only on an expiring object. The
// order is what the data needs: staging is filled before, during and just after the phase, and the
// rearrangements that read it come last.
std::expected<void, LowLoweringError> MappedViews::finish(std::span<TileWorkList> tiles) && {
    for (auto& [tile, copy] : before_exchange_)
        ZELK_TRY(state_.append_local_copy(tiles, tile, std::move(copy)));
    ZELK_TRY(state_.append_exchange_phase(transfers_.take_exchanges(exchange_order_), provenance_,
                                          tiles));
    for (auto& [tile, copy] : after_exchange_)
        ZELK_TRY(state_.append_local_copy(tiles, tile, std::move(copy)));
    for (auto& [tile, run] : after_exchange_kernels_)
        ZELK_TRY(state_.append_kernel(tiles, tile, std::move(run)));
    return {};
}

}  // namespace zelk::codegen::low
