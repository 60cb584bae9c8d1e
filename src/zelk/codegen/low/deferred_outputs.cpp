/*
 * Avoids writing out an operator's result when its one consumer can read it as a view of the
 * operator's input. Deferring records the shards that hold the data together with the transform,
 * and marks the result's own shards as unmaterialized. A consumer later maps the region it needs
 * back through that record and gathers the pieces by local copies and exchange transfers. The
 * record and a cached box index live in the lowering state under the root value, so the producer
 * has to be deferred before anything is gathered from it. Two queries tell a consumer which form
 * of exchange suits its destination.
 */
#include "zelk/codegen/low/deferred_outputs.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "zelk/codegen/low/dispatch_views.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/micro_panels.hpp"
#include "zelk/codegen/low/shard_index.hpp"
#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/codegen/low/unpack.hpp"
#include "zelk/codegen/low/word_exchange.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {
namespace {

namespace log = support::log;

std::unexpected<LowLoweringError> invalid_plan() {
    return std::unexpected<LowLoweringError>(LowLoweringError::InvalidOperatorPlan{});
}

// Reads of `value` in the region: as an input of each operation, and once
// more for each listing among the retained values.
std::uint64_t use_count(MidValueId value, std::span<const MidOperation> operations,
                        std::span<const MidValueId> retained_values) {
    // Counts every read and not every reader: an operation that takes the value twice adds 2, and
    // a retained value read by one operation also comes to 2. Either case rules out deferral,
    // which needs exactly 1.
    std::uint64_t uses = static_cast<std::uint64_t>(std::ranges::count(retained_values, value));
    for (const MidOperation& operation : operations)
        uses += static_cast<std::uint64_t>(std::ranges::count(operation.inputs, value));
    return uses;
}

// Whether some operation's plan reads `result` through the same view of `source`.
bool claimed(MidValueId result, MidValueId source, const DeferredTransform& transform,
             std::span<const MidOperation> operations) {
    // The transform has to match as well as the two values, because the record keeps the
    // producer's transform and the consumer's data will be located through it.
    return std::ranges::any_of(operations, [&](const MidOperation& operation) {
        const OperatorPlan* plan = operation.operator_plan();
        if (plan == nullptr) return false;
        return std::ranges::any_of(plan->deferred_inputs, [&](const auto& input) {
            return input && input->producer == result && input->source == source &&
                   input->transform == transform;
        });
    });
}

// Whether the one reader of `result` reads it as the view: the claiming
// consumer itself, or a rearrangement deferred into it. A rearrangement
// lowered on its own would copy from shards that hold nothing.
std::expected<bool, LowLoweringError> read_as_view(MidValueId result,
                                                   std::span<const MidOperation> operations,
                                                   std::span<const MidValueId> retained_values) {
    const auto reader = std::ranges::find_if(operations, [&](const MidOperation& operation) {
        return std::ranges::find(operation.inputs, result) != operation.inputs.end();
    });
    // No operation reads the result, so it can only be wanted as a retained value, and that needs
    // real contents.
    if (reader == operations.end()) return false;
    // A reader that is not a rearrangement is accepted here without looking at its plan, so this
    // answer counts only together with claimed().
    if (reader->kind.get_if<MidOperationKind::Rearrange>() == nullptr) return true;
    // The operation that follows is passed along, or null when the rearrangement is the last one,
    // because the answer depends on what comes next.
    const auto after = std::next(reader);
    return conversion_deferrable(*reader, after == operations.end() ? nullptr : &*after,
                                 operations, retained_values);
}

// std::get throws for any other alternative, so the transform must be a split of the last axis.
std::uint32_t split_parts(const DeferredTransform& transform) {
    return std::get<DeferredTransform::SplitLastAxisIntoLeading>(transform.value).parts;
}

}  // namespace

// Returns true once the result is recorded as a view, and its producer then has nothing to write.
// On false no record is made and the result's shards keep their definition, so the operation must
// be lowered the ordinary way. An error means that the plan does not fit the source or that a
// lookup failed.
std::expected<bool, LowLoweringError> defer_fused_output(
    LoweringState& state, const MidOperation& operation, std::span<const MidOperation> operations,
    std::span<const MidValueId> retained_values, std::span<TileWorkList> tiles) {
    const OperatorPlan* plan = operation.operator_plan();
    if (plan == nullptr || !plan->deferred_output) return false;
    const DeferredOutputPlan output = *plan->deferred_output;
    if (operation.results.size() != 1) return false;
    if (output.source_input >= operation.inputs.size()) return false;
    const MidValueId result = operation.results.front();
    const MidValueId source = operation.inputs[output.source_input];

    const std::uint64_t uses = use_count(result, operations, retained_values);
    const bool is_claimed = claimed(result, source, output.transform, operations) &&
                            ZELK_TRY(read_as_view(result, operations, retained_values));
    // A second read would find shards that hold nothing, so a single unclaimed or extra use is
    // enough to keep the result materialized.
    if (uses != 1 || !is_claimed) {
        log::event(log::Level::Debug, "zelk_codegen::low",
                   "cannot defer fused output because its consumer contract is not exclusive",
                   log::field("source", operation.source), log::field("result", result),
                   log::field("uses", uses), log::field("claimed", is_claimed));
        return false;
    }

    const auto listed = ZELK_TRY(state.value_shards(source));
    // Copied because the state is changed further down and the record needs a list of its own.
    const std::vector<LowShardId> sources(listed.begin(), listed.end());
    const LowShard& first_source = state.shard(sources.front());
    // The split reads the source's columns at axis 2; a source of lower rank
    // does not fit the plan.
    const auto source_extents = first_source.tensor_type.shape.extents();
    if (source_extents.size() < 3) return invalid_plan();
    const std::uint32_t parts = split_parts(output.transform);
    // Zero is tested first to keep the remainder defined. The columns must divide evenly: 128
    // columns in 2 parts give 64 each, while 3 parts would leave 2 over, and the result is then
    // written normally.
    if (parts == 0 || source_extents[2] % parts != 0) return false;

    // Held by value, so nothing below depends on a reference into the state once unpacking has
    // begun to change it.
    const TensorFormat source_format = first_source.tensor_type.format;
    const LowShardId first_result = ZELK_TRY(state.value_shards(result)).front();
    const TensorFormat result_format = state.shard(first_result).tensor_type.format;
    // When the two formats allow micro panels to be exchanged directly, the source shards are
    // recorded in their packed form and the unpacking below is skipped.
    const bool direct_panel_exchange =
        source_format.supports_f16_micro_panel_exchange(result_format);
    log::event(log::Level::Debug, "zelk_codegen::low", "selected deferred-output storage",
               log::field("source", operation.source),
               log::field("source_order", source_format.layout.order),
               log::field("result_order", result_format.layout.order),
               log::field("direct_panel_exchange", direct_panel_exchange));

    std::vector<LowShardId> recorded = sources;
    const auto amp = source_format.layout.order.amp_order();
    // These two packed orders are unpacked to row-major when no direct exchange is possible, and
    // the record then points at the unpacked shards. Sources in any other order are recorded as
    // they are.
    if (!direct_panel_exchange && (amp == AmpOrder::TransposedLeft || amp == AmpOrder::Output)) {
        const WorkProvenance provenance{
            .operation = operation.source, .value = result, .reason = WorkReason::OperatorKernel{}};
        auto unpacked = ZELK_TRY(unpack_amp_to_row_major(state, source, provenance, tiles));
        // Leaves before the record is made, so the result is still an ordinary value.
        if (!unpacked) return false;
        recorded = std::move(*unpacked);
    }

    state.deferred_values.insert_or_assign(
        result, DeferredValue{.transform = output.transform, .shards = std::move(recorded)});
    // The cached index was built over the shards of an earlier record. Keeping it would make later
    // lookups search boxes that no longer match the recorded list.
    state.deferred_shard_indices.erase(result);
    const auto result_shards = ZELK_TRY(state.value_shards(result));
    // Only the definition changes. The shards keep their extents and tensor type, which later
    // lookups still use for the shape of the value.
    for (const LowShardId id : result_shards)
        state.shards.at(id.index()).definition = ShardDefinition::Unmaterialized{};
    return true;
}

// Translates a region of the deferred value into pairs of views, each reading part of a recorded
// shard and writing part of `destination`. The target region goes through the transform to a
// region of the source, which is then cut along the recorded shards. Anything that cannot be
// resolved or does not add up is an invalid plan.
std::expected<std::vector<ViewMapping>, LowLoweringError> deferred_panel_mappings(
    const LoweringState& state, MidValueId value, const TensorRegion& logical_target,
    LowShardId destination) {
    // The record is stored under the root, which may differ from `value`, for example when a
    // rearrangement was deferred on top of it. The shape used below is still that of `value`
    // itself.
    const auto root = state.deferred_root(value);
    if (!root) return invalid_plan();
    const auto record = state.deferred_values.find(*root);
    if (record == state.deferred_values.end() || record->second.shards.empty())
        return invalid_plan();
    const std::vector<LowShardId>& sources = record->second.shards;

    const LowShardId first_value_shard = ZELK_TRY(state.value_shards(value)).front();
    const auto slice = record->second.transform.map_slice(
        state.shard(sources.front()).tensor_type.shape,
        state.shard(first_value_shard).tensor_type.shape, logical_target);
    if (!slice) return invalid_plan();
    const TensorRegion& region = slice->source;

    std::vector<ViewMapping> mappings;
    std::uint64_t covered = 0;
    // The index is kept per root, so gathering many panels from one value does not rebuild it each
    // time.
    const ShardBoxIndex& index = kept_index(state.deferred_shard_indices, *root, state, sources);
    for (const ShardIntersection& piece : state.intersecting_shard_set(
             index.meeting(state, region), region, state.shard(destination).tile)) {
        TensorRegion gathered;
        for (std::size_t d = 0; d < slice->destination_source_axes.size(); ++d) {
            // Axis d of the destination takes its range from axis a of the source, shifted so that
            // the region starts at 0. With a region starting at column 64, a piece covering 80 to
            // 96 lands at 16 to 32. Both ends are equal because a gathered piece carries no
            // padding.
            const std::uint64_t a = slice->destination_source_axes[d];
            if (a >= piece.region.size() || a >= region.size()) return invalid_plan();
            const auto axis = support::checked_narrow<std::uint16_t>(d);
            if (!axis) return std::unexpected(LowLoweringError::IdOverflow{});
            const ShardExtent& held = piece.region[a];
            const std::uint32_t origin = region[a].start;
            gathered.extents.push_back(ShardExtent{
                *axis, held.start - origin, held.logical_end - origin, held.logical_end - origin});
        }
        if (piece.region.size() < 3) return invalid_plan();
        // Adds up rows times columns over the pieces. The arithmetic saturates, so an oversized
        // product cannot wrap around to a matching total.
        covered = support::saturating_add(
            covered, support::saturating_mul(piece.region[1].logical_end - piece.region[1].start,
                                             piece.region[2].logical_end - piece.region[2].start));
        mappings.push_back(ViewMapping{.source = ShardView{piece.shard, piece.region},
                                       .destination = ShardView{destination, std::move(gathered)}});
    }
    // Two pieces of 8 by 32 fill a target of 8 by 64, since 256 + 256 = 512. A smaller sum means
    // part of the panel has no source, and a larger one means that pieces overlap.
    if (covered != logical_target.logical_elements()) return invalid_plan();
    return mappings;
}

// Adds to the caller's lists and schedules nothing itself. Pieces already on the destination's
// tile become local copies, and the others become transfers, some followed by a copy after the
// exchange.
std::expected<void, LowLoweringError> gather_deferred_panel(
    LoweringState& state, MidValueId value, const TensorRegion& region, LowShardId destination,
    const ExchangeOrder& order, TransferMap& transfers, TileCopies& local_copies,
    TileCopies& after_exchange, WholeReceipts& receipts) {
    const std::uint16_t tile = state.shard(destination).tile;
    const bool physical = order.get_if<ExchangeOrder::Physical>() != nullptr;
    for (ViewMapping& mapping :
         ZELK_TRY(deferred_panel_mappings(state, value, region, destination))) {
        std::vector<ViewMapping> pieces;
        // A physical order moves packed micro panels, so each mapping is first cut along panel
        // borders. A mapping that cannot be cut that way is an error here, not a reason to fall
        // back to the logical form.
        if (physical) {
            auto panels = ZELK_TRY(f16_micro_panel_mappings(state, std::span(&mapping, 1)));
            if (!panels) return invalid_plan();
            pieces = std::move(*panels);
        } else {
            pieces.push_back(std::move(mapping));
        }
        for (ViewMapping& piece : pieces) {
            if (state.shard(piece.source.shard).tile != tile) {
                // Micro panels travel as they are.
                if (!physical) {
                    const MappingEntries entries = mapping_entries(state, piece);
                    // A view can be sent directly only if it falls on whole words at both ends;
                    // the destination is not examined once the source has failed.
                    const bool travels =
                        ZELK_TRY(view_in_whole_words(state, piece.source, entries.source)) &&
                        ZELK_TRY(view_in_whole_words(state, piece.destination,
                                                     entries.destination));
                    const auto cut = ZELK_TRY(receive_whole_source(
                        state, piece.source, piece.destination, travels, order, transfers,
                        receipts, {.memo = entries}));
                    // The whole source is received instead and the wanted part is cut out of it on
                    // this tile. That copy belongs in the later list because its bytes arrive with
                    // the exchange.
                    if (cut) {
                        ZELK_TRY(append_logical_span_copies(state, *cut, piece.destination,
                                                            tile, after_exchange));
                        continue;
                    }
                }
                // Transfers are keyed by source view, so panels that need the same data share one
                // entry with several destinations.
                transfers[piece.source].push_back(std::move(piece.destination));
                continue;
            }
            // Micro panels are copied by their stored spans, and logical pieces by their elements,
            // since the two sides may then differ in order.
            if (physical)
                ZELK_TRY(append_span_copies(state, piece.source, piece.destination, tile,
                                            local_copies));
            else
                ZELK_TRY(append_logical_span_copies(state, piece.source, piece.destination,
                                                    tile, local_copies));
        }
    }
    return {};
}

// Answers false, not an error, when the value has no usable record, so it can be asked about any
// value.
bool deferred_supports_physical_exchange(const LoweringState& state, MidValueId value,
                                         LowShardId destination) {
    const auto root = state.deferred_root(value);
    if (!root) return false;
    const auto record = state.deferred_values.find(*root);
    if (record == state.deferred_values.end() || record->second.shards.empty()) return false;
    const auto shards = state.value_shards(value);
    if (!shards) return false;
    const auto extents = state.shard(shards->front()).tensor_type.shape.extents();
    // The value's last axis must be even: 64 columns qualify and 63 do not.
    if (extents.empty() || extents.back() % 2 != 0) return false;
    // The format tested is that of the recorded shards, which are the row-major ones if the source
    // was unpacked when it was deferred.
    return state.shard(record->second.shards.front())
        .tensor_type.format.supports_f16_micro_panel_exchange(
            state.shard(destination).tensor_type.format);
}

// Resolves the same mappings that gathering would use, so a region that cannot be gathered fails
// here with the same error, and no copies or transfers are added.
std::expected<bool, LowLoweringError> deferred_panel_benefits_from_word_exchange(
    const LoweringState& state, MidValueId value, const TensorRegion& region,
    LowShardId destination) {
    const auto mappings = ZELK_TRY(deferred_panel_mappings(state, value, region, destination));
    return mappings_benefit_from_word_exchange(state, mappings, destination);
}

}  // namespace zelk::codegen::low
