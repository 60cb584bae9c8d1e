/*
 * Lowers the operator that splits the columns of a rank-3 tensor into heads, giving each pair of
 * batch and head its own index on axis 0 of the result. An output region of one such index is
 * traced back to its source columns, intersected with the source shards, and turned into pairs of
 * views. Where the formats allow it, those pairs are exchanged as stored micro-panels. Otherwise
 * they are exchanged in logical order, after unpacking certain AMP orders to row-major, one output
 * shard at a time if the shards ascend and all together if not.
 */
#include "zelk/codegen/low/split_heads.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/mapped_views.hpp"
#include "zelk/codegen/low/micro_panels.hpp"
#include "zelk/codegen/low/shard_index.hpp"
#include "zelk/codegen/low/unpack.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {
namespace {

std::unexpected<LowLoweringError> invalid_plan() {
    return std::unexpected<LowLoweringError>(LowLoweringError::InvalidOperatorPlan{});
}

namespace log = support::log;

// Sets the physical end to the logical end; padding is added later only where a whole head moves.
ShardExtent unpadded(std::uint16_t axis, std::uint32_t start, std::uint32_t end) {
    return {axis, start, end, end};
}

// Gives the log fields below an absent value for an operation without a source.
std::optional<std::uint32_t> source_index(const MidOperation& operation) {
    if (!operation.source) return std::nullopt;
    return operation.source->index();
}

std::uint32_t saturating_difference(std::uint32_t end, std::uint32_t start) {
    return end > start ? end - start : 0;
}

// Valid layouts keep padded ends within 32 bits.
std::uint32_t padded_end(std::uint32_t end, std::uint32_t padding) {
    const auto padded = support::checked_add(end, padding);
    if (!padded) support::fail_invariant("split-head padding overflows 32 bits");
    return *padded;
}

}  // namespace

std::expected<SplitHeadSource, LowLoweringError> split_head_source_extents(
    const TensorRegion& output, std::uint32_t heads, std::uint32_t head_width) {
    // Also guards the division and remainder by `heads` below.
    if (output.size() != 3 || heads == 0) return invalid_plan();
    const ShardExtent& streams = output[0];
    // The region has to cover exactly one index of axis 0. The first test keeps the unsigned
    // subtraction from wrapping on a reversed extent.
    if (streams.logical_end < streams.start || streams.logical_end - streams.start != 1)
        return invalid_plan();
    // Columns past the head width would reach into the next head of the source.
    if (output[2].logical_end > head_width) return invalid_plan();

    // Axis 0 of the output counts heads within a batch first. With 4 heads of width 16, index 6 is
    // batch 1, head 2, so the column base is 32 and output columns 0..16 come from source columns
    // 32..48.
    const std::uint32_t batch = streams.start / heads;
    const auto column_base = support::checked_mul(streams.start % heads, head_width);
    if (!column_base) return std::unexpected(LowLoweringError::IdOverflow{});
    const auto column_start = support::checked_add(output[2].start, *column_base);
    const auto column_end = support::checked_add(output[2].logical_end, *column_base);
    if (!column_start || !column_end) return std::unexpected(LowLoweringError::IdOverflow{});

    // The base is returned along with the region so that the caller can turn source columns back
    // into output columns.
    return SplitHeadSource{
        .region = TensorRegion{unpadded(0, batch, batch + 1),
                               unpadded(1, output[1].start, output[1].logical_end),
                               unpadded(2, *column_start, *column_end)},
        .column_base = *column_base};
}

namespace {

// Appends the mappings into the output shard `output_id`; `sources` is built
// at first use, where a scan would first read the source shards.
std::expected<void, LowLoweringError> append_output_mappings(
    const LoweringState& state, std::span<const LowShardId> source_shards,
    std::optional<ShardBoxIndex>& sources, LowShardId output_id, std::uint32_t heads,
    std::uint32_t head_width, std::vector<ViewMapping>& mappings) {
    const LowShard& output = state.shard(output_id);
    if (output.extents.size() != 3) return invalid_plan();
    const ShardExtent& output_columns = output.extents[2];
    const std::uint32_t destination_padding =
        saturating_difference(output_columns.physical_end, output_columns.logical_end);
    // Padding indexes of axis 0 hold no head.
    for (std::uint32_t stream = output.extents[0].start; stream < output.extents[0].logical_end;
         ++stream) {
        // The other axes keep the output shard's extents, so what is traced back is just the part
        // this shard holds.
        TensorRegion stream_extents = output.extents;
        stream_extents[0] = unpadded(stream_extents[0].axis, stream, stream + 1);
        const SplitHeadSource source =
            ZELK_TRY(split_head_source_extents(stream_extents, heads, head_width));
        const std::uint32_t offset = source.column_base;
        // Comes after the extents have been checked, so an invalid plan is reported before the
        // source shards are read. The caller's optional keeps the index for later streams and
        // output shards.
        if (!sources) sources.emplace(state, source_shards);
        for (ShardIntersection& piece : state.intersecting_shard_set(
                 sources->meeting(state, source.region), source.region, output.tile)) {
            // A reference into the piece: widening it below widens the source view as well.
            ShardExtent& columns = piece.region[2];
            // Undoes the column shift. The source region starts at or after the base, so the
            // subtraction stays non-negative; a piece of columns 32..48 with base 32 lands on
            // 0..16.
            ShardExtent output_view_columns =
                unpadded(2, columns.start - offset, columns.logical_end - offset);
            // A shard holding exactly this head carries the padding its
            // columns share with the output's.
            const ShardExtent& held = state.shard(piece.shard).extents[2];
            // Summed in 64 bits so that the end of the head cannot wrap and match by accident.
            const std::uint64_t head_end = std::uint64_t{offset} + head_width;
            // Both the piece and the shard holding it must span the head exactly; a shard with
            // several heads has its padding after the last one, not after this head.
            const bool complete_head = columns.start == offset &&
                                       columns.logical_end == head_end &&
                                       held.start == offset && held.logical_end == head_end;
            if (complete_head) {
                // Both views have to grow by the same amount, so the smaller padding decides. With
                // 4 padding columns in the source shard and 2 in the output, each view gets 2.
                const std::uint32_t padding =
                    std::min(saturating_difference(held.physical_end, columns.logical_end),
                             destination_padding);
                columns.physical_end = padded_end(columns.physical_end, padding);
                output_view_columns.physical_end =
                    padded_end(output_view_columns.physical_end, padding);
            }
            // Axis 1 is the same on both sides of a split, so the piece's extent is reused. It is
            // copied here before the piece's region is moved into the mapping.
            TensorRegion output_view{stream_extents[0], piece.region[1], output_view_columns};
            mappings.push_back(
                ViewMapping{.source = ShardView{piece.shard, std::move(piece.region)},
                            .destination = ShardView{output_id, std::move(output_view)}});
        }
    }
    return {};
}

// The errors `append_output_mappings` would meet on any of `output_shards`,
// the first one's: found before any shard's mappings are lowered, as when
// every mapping was made first.
std::expected<void, LowLoweringError> check_output_shards(const LoweringState& state,
                                                          std::span<const LowShardId> output_shards,
                                                          std::uint32_t heads,
                                                          std::uint32_t head_width) {
    // Walks the same shards and streams with the same tests as `append_output_mappings`. A test
    // added only there would be met after earlier output shards had already been lowered.
    for (const LowShardId output_id : output_shards) {
        const LowShard& output = state.shard(output_id);
        if (output.extents.size() != 3) return invalid_plan();
        TensorRegion stream_extents = output.extents;
        for (std::uint32_t stream = output.extents[0].start;
             stream < output.extents[0].logical_end; ++stream) {
            stream_extents[0] = unpadded(stream_extents[0].axis, stream, stream + 1);
            ZELK_TRY(split_head_source_extents(stream_extents, heads, head_width));
        }
    }
    return {};
}

// Lowers the split in logical order one output shard at a time, where the
// shards come in ascending order, as `lower_mapped_views` would group them:
// a split of a large batch maps close to a million pieces, which need not be
// held all at once.
std::expected<bool, LowLoweringError> lower_logical_split_by_output(
    LoweringState& state, std::span<const LowShardId> source_shards,
    std::span<const LowShardId> output_shards, std::uint32_t heads, std::uint32_t head_width,
    const WorkProvenance& provenance, std::span<TileWorkList> tiles) {
    // Finds equal neighbours as well as descending ones, so a list such as 3, 5, 5 is turned down
    // too. Returning false here leaves `state` and `tiles` untouched, and the caller can take the
    // other path.
    if (std::ranges::adjacent_find(output_shards, std::greater_equal{}) != output_shards.end())
        return false;
    ZELK_TRY(check_output_shards(state, output_shards, heads, head_width));
    // The logical flag, exchange order and provenance match the ones `lower_split_heads` passes to
    // `lower_mapped_views`, so both paths ask for the same kind of exchange.
    MappedViews lowering(state, true, ExchangeOrder::Semantic{}, provenance);
    std::optional<ShardBoxIndex> sources;
    // Cleared and refilled per output shard, which bounds the mappings held to those of one shard
    // while reusing the storage.
    std::vector<ViewMapping> group;
    for (const LowShardId output_id : output_shards) {
        group.clear();
        ZELK_TRY(append_output_mappings(state, source_shards, sources, output_id, heads,
                                        head_width, group));
        ZELK_TRY(lowering.lower_group(group, tiles));
    }
    // Called once after the last group; it takes `lowering` as an rvalue, so no group can follow.
    ZELK_TRY(std::move(lowering).finish(tiles));
    return true;
}

}  // namespace

std::expected<std::vector<ViewMapping>, LowLoweringError> split_head_mappings(
    const LoweringState& state, std::span<const LowShardId> source_shards,
    std::span<const LowShardId> output_shards, std::uint32_t heads, std::uint32_t head_width) {
    // One index serves all output shards, built when the first stream needs it.
    std::optional<ShardBoxIndex> sources;
    std::vector<ViewMapping> mappings;
    for (const LowShardId output_id : output_shards)
        ZELK_TRY(append_output_mappings(state, source_shards, sources, output_id, heads,
                                        head_width, mappings));
    return mappings;
}

std::expected<void, LowLoweringError> lower_split_heads(LoweringState& state,
                                                        const MidOperation& operation,
                                                        const MidOperator& op,
                                                        std::span<TileWorkList> tiles) {
    const auto* split = op.get_if<MidOperator::SplitHeads>();
    if (split == nullptr || operation.inputs.size() != 1) return invalid_plan();
    if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
    const MidValueId input = operation.inputs.front();
    const MidValueId result = operation.results.front();
    const std::uint32_t heads = split->options.heads;

    // The type is read from the first shard of the value and copied, so it does not depend on the
    // shard list later.
    const TensorType input_type =
        state.shard(ZELK_TRY(state.value_shards(input)).front()).tensor_type;
    if (input_type.shape.rank() != 3 || heads == 0) return invalid_plan();
    const std::uint32_t columns = input_type.shape[2];
    const std::uint32_t head_width = columns / heads;
    // Fewer columns than heads gives a width of 0, and a remainder shows in the product: 10
    // columns over 4 heads give width 2, and 2 * 4 is 8, not 10.
    if (head_width == 0 || head_width * heads != columns) return invalid_plan();

    const auto output_listed = ZELK_TRY(state.value_shards(result));
    // The ids are copied into vectors of their own, as the input's are below, so that the lists do
    // not depend on what later steps do to `state`.
    const std::vector<LowShardId> output_shards(output_listed.begin(), output_listed.end());
    const TensorType output_type = state.shard(output_shards.front()).tensor_type;
    const auto input_listed = ZELK_TRY(state.value_shards(input));
    const std::vector<LowShardId> input_shards(input_listed.begin(), input_listed.end());

    const bool direct_panel_exchange =
        input_type.format.supports_f16_micro_panel_exchange(output_type.format);
    log::event(log::Level::Debug, "zelk_codegen::low", "selected split-head exchange strategy",
               log::field("source", source_index(operation)),
               log::field("source_order", input_type.format.layout.order),
               log::field("destination_order", output_type.format.layout.order),
               log::field("direct_panel_exchange", direct_panel_exchange));

    const WorkProvenance provenance{
        .operation = operation.source, .value = result, .reason = WorkReason::OperatorInputs{}};
    if (direct_panel_exchange) {
        const auto mappings =
            ZELK_TRY(split_head_mappings(state, input_shards, output_shards, heads, head_width));
        // Matching formats are not enough: the mappings themselves may have no panel form. An
        // empty result falls through to the logical path, with nothing lowered yet.
        auto panels = ZELK_TRY(f16_micro_panel_mappings(state, mappings));
        if (panels) {
            log::event(log::Level::Info, "zelk_codegen::low",
                       "lowering split transform as physical micro-panel exchange",
                       log::field("source", source_index(operation)),
                       log::field("mappings", panels->size()));
            // Passes false for logical order, since the panels are exchanged as they are stored.
            return lower_mapped_views(state, std::move(*panels), false, ExchangeOrder::Physical{},
                                      provenance, tiles);
        }
    }

    std::vector<LowShardId> sources = input_shards;
    const auto amp = input_type.format.layout.order.amp_order();
    if (amp == AmpOrder::TransposedLeft || amp == AmpOrder::Output) {
        // The unpacking is recorded as kernel work of the same operation, while the exchange after
        // it keeps the reason of gathering inputs.
        WorkProvenance unpacking = provenance;
        unpacking.reason = WorkReason::OperatorKernel{};
        auto unpacked = ZELK_TRY(unpack_amp_to_row_major(state, input, unpacking, tiles));
        if (!unpacked) return invalid_plan();
        // From here on the mappings are made against the unpacked shards instead of the input's
        // own.
        sources = std::move(*unpacked);
    }
    if (ZELK_TRY(lower_logical_split_by_output(state, sources, output_shards, heads, head_width,
                                               provenance, tiles)))
        return {};
    // Reached when the output shards are not strictly ascending; the mappings of all of them are
    // then held at once and grouped by `lower_mapped_views`.
    auto mappings = ZELK_TRY(split_head_mappings(state, sources, output_shards, heads, head_width));
    return lower_mapped_views(state, std::move(mappings), true, ExchangeOrder::Semantic{},
                              provenance, tiles);
}

}  // namespace zelk::codegen::low
