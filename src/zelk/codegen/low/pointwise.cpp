#include "zelk/codegen/low/pointwise.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/support/expected.hpp"

namespace zelk::codegen::low {

namespace {

bool stores_nothing(const LowShard& shard) {
    return std::any_of(shard.extents.begin(), shard.extents.end(), [](const ShardExtent& extent) {
        return extent.start == extent.physical_end;
    });
}

std::expected<ShardView, LowLoweringError> source_view(const LoweringState& state, MidValueId input,
                                                       const LowShard& output,
                                                       PointwiseInputMapping mapping) {
    const auto shards = ZELK_TRY(state.value_shards(input));
    for (const LowShardId id : shards) {
        if (mapping == PointwiseInputMapping::TileLocal) {
            const LowShard& candidate = state.shard(id);
            if (candidate.tile == output.tile && candidate.extents == output.extents)
                return state.full_view(id);
        } else if (auto view = broadcast_view(state, id, output.id)) {
            return std::move(*view);
        }
    }
    // Plan search cannot know the rotation that balances parameter storage, so
    // a tile-local plan may read a parameter this state moved to another tile:
    // its equal shard is brought over like a remote broadcast piece.
    if (mapping == PointwiseInputMapping::TileLocal && state.moved_values.contains(input)) {
        for (const LowShardId id : shards) {
            if (state.shard(id).extents == output.extents) return state.full_view(id);
        }
    }
    return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
}

}  // namespace

std::optional<ShardView> broadcast_view(const LoweringState& state, LowShardId source,
                                        LowShardId output) {
    return broadcast_view_for_extents(state, source, output, state.shard(output).extents);
}

std::optional<ShardView> broadcast_view_for_extents(const LoweringState& state, LowShardId source,
                                                    LowShardId output,
                                                    const TensorRegion& output_extents) {
    const LowShard& from = state.shard(source);
    const std::size_t source_rank = from.extents.size();
    const std::size_t output_rank = state.shard(output).extents.size();
    if (source_rank > output_rank || output_extents.size() < output_rank) return std::nullopt;
    const std::size_t offset = output_rank - source_rank;
    const TensorShape& shape = from.tensor_type.shape;
    ShardView view{source, from.extents};
    for (std::size_t axis = 0; axis < source_rank; ++axis) {
        ShardExtent& extent = view.extents[axis];
        if (axis < shape.rank() && shape[axis] == 1) {
            if (extent.start != 0 || extent.logical_end == 0) return std::nullopt;
            extent.logical_end = 1;
            extent.physical_end = 1;
            continue;
        }
        const ShardExtent& wanted = output_extents[offset + axis];
        if (extent.start > wanted.start || wanted.logical_end > extent.logical_end)
            return std::nullopt;
        extent.start = wanted.start;
        extent.logical_end = wanted.logical_end;
        extent.physical_end = wanted.logical_end;
    }
    return view;
}

std::expected<void, LowLoweringError> lower_pointwise(LoweringState& state,
                                                      const MidOperation& operation,
                                                      TileKernelSpec kernel,
                                                      PointwiseInputMapping input_mapping,
                                                      const OperatorRequirements& requirements,
                                                      std::span<TileWorkList> tiles) {
    if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
    const MidValueId result = operation.results.front();
    const auto output_ids = ZELK_TRY(state.value_shards(result));
    const std::vector<LowShardId> outputs(output_ids.begin(), output_ids.end());
    const WorkProvenance kernel_provenance{operation.source, result, WorkReason::OperatorKernel{}};

    TransferMap transfers;
    std::vector<std::pair<std::uint16_t, KernelRun>> runs;
    for (const LowShardId output : outputs) {
        if (stores_nothing(state.shard(output))) continue;
        const std::uint16_t tile = state.shard(output).tile;
        std::vector<ShardView> sources;
        sources.reserve(operation.inputs.size());
        for (const MidValueId input : operation.inputs)
            sources.push_back(ZELK_TRY(source_view(state, input, state.shard(output), input_mapping)));

        const TensorRegion region = state.shard(output).extents;
        std::vector<KernelOperand> operands;
        operands.reserve(sources.size());
        for (const ShardView& source : sources) {
            ShardView operand = source;
            if (input_mapping == PointwiseInputMapping::BroadcastToOutput) {
                auto narrowed = broadcast_view_for_extents(state, source.shard, output, region);
                if (!narrowed) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
                operand = std::move(*narrowed);
            }
            if (state.shard(operand.shard).tile != tile) {
                const LowShardId staging = ZELK_TRY(state.push_shard(
                    LowShard{{}, tile, state.shard(operand.shard).tensor_type, operand.extents,
                             ShardDefinition::ExchangeStaging{}}));
                transfers[operand].push_back(state.full_view(staging));
                operand = state.full_view(staging);
            }
            operands.push_back(KernelOperand{{std::move(operand)}});
        }
        runs.emplace_back(tile, KernelRun(kernel_provenance, kernel, std::move(operands),
                                          ShardView{output, region},
                                          KernelRequirements::Operator{requirements}));
    }
    if (runs.empty()) return {};
    ZELK_TRY(state.append_phase(
        std::move(transfers),
        WorkProvenance{operation.source, std::nullopt, WorkReason::OperatorInputs{}}, tiles));
    for (auto& [tile, run] : runs) ZELK_TRY(state.append_kernel(tiles, tile, std::move(run)));
    return {};
}

}  // namespace zelk::codegen::low
