#include "zelk/codegen/low/lower_to_tiles.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "zelk/codegen/low/allocation_requirements.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/region_driver.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {

namespace {

namespace log = support::log;

std::expected<std::vector<LowShardId>, LowLoweringError> shards_of(const LoweringState& state,
                                                                   MidValueId value) {
    const auto shards = ZELK_TRY(state.value_shards(value));
    return std::vector<LowShardId>(shards.begin(), shards.end());
}

std::expected<LowProgram, LowLoweringError> lower(const MidGraph& graph,
                                                  const config::PipelineConfig& config,
                                                  bool placement_only) {
    if (config.tile_count == 0) return std::unexpected(LowLoweringError::EmptyTileGroup{});
    // Plan search refuses such a count; a plan lowered under another
    // configuration than its own must be refused here as well.
    const std::size_t target_tiles = config.target.topology().logical_to_physical().size();
    if (config.tile_count > target_tiles)
        return std::unexpected(LowLoweringError::TileCountAboveTarget{
            config.tile_count, static_cast<std::uint16_t>(target_tiles)});
    auto state = ZELK_TRY(LoweringState::create(graph, config.tile_count));
    state.placement_only = placement_only;
    auto tiles = ZELK_TRY(
        lower_region(state, graph.operations, graph.outputs, config.diagnostic_checkpoints));

    std::vector<LowInput> inputs;
    inputs.reserve(graph.inputs.size());
    for (const MidInput& input : graph.inputs)
        inputs.push_back({input.name, input.kind, input.value, ZELK_TRY(shards_of(state, input.value))});
    std::vector<LowValue> outputs;
    outputs.reserve(graph.outputs.size());
    for (const MidValueId output : graph.outputs)
        outputs.push_back({output, ZELK_TRY(shards_of(state, output))});
    std::vector<LowValue> values;
    for (const MidValue& value : graph.values) {
        const auto& shards = state.canonical[value.id.index()];
        if (!shards.empty()) values.push_back({value.id, shards});
    }

    log::event(log::Level::Info, "zelk_codegen::low", "built logical tile schedule",
               log::field("shards", state.shards.size()),
               log::field("exchange_phases", state.phases.size()));
    LowProgram program{config.tile_count,
                      std::move(state.shards),
                      std::move(state.phases),
                      std::move(inputs),
                      std::move(tiles),
                      std::move(state.kernel_runs),
                      std::move(state.local_copies),
                      std::move(state.repeat_runs),
                      std::move(values),
                      std::move(outputs)};
    ZELK_TRY(widen_iterated_strides(program));
    return program;
}

}  // namespace

std::expected<LowProgram, LowLoweringError> lower_to_tiles(const MidGraph& graph,
                                                           const config::PipelineConfig& config) {
    const log::Span span(log::Level::Info, "zelk_codegen::low", "zelk_codegen.low.lower_to_tiles",
                         log::field("tile_count", config.tile_count),
                         log::field("operations", graph.operations.size()),
                         log::field("profiling", config.profiling));
    return lower(graph, config, false);
}

std::expected<LowProgram, LowLoweringError> lower_for_placement(
    const MidGraph& graph, const config::PipelineConfig& config) {
    return lower(graph, config, true);
}

std::expected<std::vector<ResolvedShard>, LowLoweringError> shard_extents(
    const TensorType& tensor_type) {
    const auto resolved = ZELK_TRY(tensor_type.format.layout.resolve(tensor_type.shape));
    return resolved.shard_extents();
}

}  // namespace zelk::codegen::low
