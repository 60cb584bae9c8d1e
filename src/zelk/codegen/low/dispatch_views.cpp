#include "zelk/codegen/low/dispatch_views.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zelk/support/expected.hpp"

namespace zelk::codegen::low {

namespace {

std::size_t use_count(MidValueId value, std::span<const MidOperation> operations,
                      std::span<const MidValueId> retained_values) {
    std::size_t count = static_cast<std::size_t>(
        std::count(retained_values.begin(), retained_values.end(), value));
    for (const MidOperation& operation : operations)
        count += static_cast<std::size_t>(
            std::count(operation.inputs.begin(), operation.inputs.end(), value));
    return count;
}

bool has_padding(const ShardView& view) {
    return std::any_of(view.extents.begin(), view.extents.end(), [](const ShardExtent& extent) {
        return extent.logical_end < extent.physical_end;
    });
}

}  // namespace

std::expected<bool, LowLoweringError> defer_conversion(LoweringState& state,
                                                       const MidOperation& operation,
                                                       const MidOperation* next,
                                                       std::span<const MidOperation> operations,
                                                       std::span<const MidValueId> retained_values) {
    if (operation.kind.get_if<MidOperationKind::Rearrange>() == nullptr || next == nullptr)
        return false;
    if (!operation.conversion_plan)
        return std::unexpected(LowLoweringError::MissingConversionPlan{});
    const ConversionPlan& plan = *operation.conversion_plan;
    if (!uses_intersections(plan.strategy)) return false;
    if (plan.output.materialization != OperandMaterialization::DispatchSlices) return false;
    if (operation.inputs.size() != 1 || operation.results.size() != 1) return false;
    const MidValueId result = operation.results.front();
    if (use_count(result, operations, retained_values) != 1) return false;
    const auto position = std::find(next->inputs.begin(), next->inputs.end(), result);
    if (position == next->inputs.end()) return false;
    const OperatorPlan* consumer = next->operator_plan();
    const auto index = static_cast<std::size_t>(position - next->inputs.begin());
    if (consumer == nullptr || index >= consumer->requirements.inputs.size() ||
        consumer->requirements.inputs[index].materialization !=
            OperandMaterialization::DispatchSlices)
        return false;

    const auto shards = ZELK_TRY(state.value_shards(result));
    const std::vector<LowShardId> ids(shards.begin(), shards.end());
    state.deferred_conversions[result] = operation.inputs.front();
    for (const LowShardId id : ids) {
        static_cast<void>(state.shard(id));
        state.shards[id.index()].definition = ShardDefinition::Unmaterialized{};
    }
    return true;
}

std::expected<ShardView, LowLoweringError> dispatch_input_view(
    LoweringState& state, MidValueId value, std::uint16_t tile, std::span<const ViewRange> ranges,
    TransferMap& transfers, TileCopies& local_copies, std::span<TileWorkList> tiles) {
    const LowShardId local = ZELK_TRY(state.local_shard(value, tile));
    const ShardView view = ZELK_TRY(state.narrow_view(local, ranges));
    const auto deferred = state.deferred_conversions.find(value);
    if (deferred == state.deferred_conversions.end()) return view;
    const MidValueId source = deferred->second;

    const LowShardId staging = ZELK_TRY(state.push_shard(LowShard{
        {}, tile, state.shard(local).tensor_type, view.extents, ShardDefinition::ExchangeStaging{}}));
    if (has_padding(view))
        ZELK_TRY(state.append_fill_zero(
            tiles, staging,
            WorkProvenance{std::nullopt, value, WorkReason::LayoutRearrangement{}}));

    const auto pieces = ZELK_TRY(state.intersecting_shards(source, view.extents, tile));
    if (pieces.empty()) return std::unexpected(LowLoweringError::InvalidConversionPlan{});
    for (const ShardIntersection& piece : pieces) {
        const ShardView from{piece.shard, piece.region};
        const ShardView to{staging, piece.region};
        if (state.shard(piece.shard).tile == tile) {
            ZELK_TRY(append_logical_span_copies(state.shards, from, to, tile, local_copies));
        } else {
            transfers[from].push_back(to);
        }
    }
    return state.full_view(staging);
}

}  // namespace zelk::codegen::low
