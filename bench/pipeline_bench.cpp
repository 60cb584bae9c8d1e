// The whole road on the board: each stage timed on its own, from inputs built
// once outside the timed loop, and the road end to end, on a few workers and on
// all. A stage error ends the benchmark with the stage and the error's debug
// form (a workload too large for the board says so: `InsufficientMemory`,
// `OutOfMemory`, `ExchangeCodeOverlap`). The road takes on the tile program plan
// search lowers for its tests (`plan_with_program`); `plan` and
// `lower_to_tiles` time the two stages apart.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/workloads.hpp"
#include "checks/pipeline_helpers.hpp"
#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/tile/program_lowering.hpp"
#include "zelk/support/debug.hpp"
#include "zelk/support/parallel.hpp"
#include "zelk/target/hardware.hpp"
#include "zelk/target/program.hpp"

namespace {

using namespace zelk;
using namespace zelk::codegen;

constexpr std::uint16_t board_tiles = 1472;
constexpr std::uint32_t exchange_code_base = 0x4d000;

struct Workload {
    ComputeGraph graph;
    config::PipelineConfig config;
};

// A stage's failure: the stage and the error's debug form.
using StageError = std::string;

template <class T>
using Product = std::expected<T, StageError>;

template <class T, class E>
Product<T> stage(const char* name, std::expected<T, E> result) {
    if (result.has_value()) return std::move(*result);
    return std::unexpected(fmt::format("{}: {}", name, support::debug_form(result.error())));
}

// The first refused product among a stage's inputs, in road order. A refusal
// holds back only the stages that read its product, so one refused stage does
// not hide the figures of those beside it.
template <class... Inputs>
std::optional<StageError> first_refusal(const Inputs&... inputs) {
    std::optional<StageError> refusal;
    (void)((inputs.has_value() || (refusal = inputs.error(), false)) && ...);
    return refusal;
}

Product<MidGraph> plan(const Workload& workload) {
    return stage("plan search", mid::lower(workload.graph, workload.config, cost::TavrCostModel{}));
}

// Plan search with the tile program it lowered for its tests.
Product<mid::PlannedProgram> plan_with_program(const Workload& workload) {
    return stage("plan search",
                 mid::lower_with_program(workload.graph, workload.config, cost::TavrCostModel{}));
}

Product<low::LowProgram> lower_tiles(const Workload& workload, const Product<MidGraph>& planned) {
    if (auto refusal = first_refusal(planned)) return std::unexpected(std::move(*refusal));
    return stage("tile lowering", low::lower_to_tiles(*planned, workload.config));
}

Product<place::Placement> place_shards(const Product<low::LowProgram>& program) {
    if (auto refusal = first_refusal(program)) return std::unexpected(std::move(*refusal));
    return stage("placement", place::place(*program));
}

Product<kernel::KernelBuildPlan> bind_kernels(const Product<low::LowProgram>& program) {
    if (auto refusal = first_refusal(program)) return std::unexpected(std::move(*refusal));
    return stage("kernel binding", kernel::KernelBuildPlan::from_program(*program));
}

using Phases = std::vector<exchange::PhysicalExchangePhase>;

Product<Phases> lower_phases(const Product<low::LowProgram>& program,
                             const Product<place::Placement>& placement) {
    if (auto refusal = first_refusal(program, placement)) return std::unexpected(std::move(*refusal));
    return stage("exchange lowering",
                 exchange::lower_exchanges(*program, *placement,
                                           target::HardwareTarget::Tavr.topology()));
}

// Every stage's product but the tile programs, each a product or the first
// refusal on its way.
struct RoadInputs {
    Product<MidGraph> planned;
    Product<low::LowProgram> program;
    Product<place::Placement> placement;
    Product<kernel::KernelBuildPlan> kernels;
    Product<Phases> phases;
};

Product<std::vector<target::TileProgram>> lower_tile_programs(const RoadInputs& road) {
    if (auto refusal = first_refusal(road.program, road.placement, road.kernels, road.phases))
        return std::unexpected(std::move(*refusal));
    const std::uint16_t tiles = road.program->tile_count;
    auto lowering = stage("tile programs",
                          tile::TileProgramLowering::create(*road.program, *road.placement, *road.phases,
                                                            *road.kernels, exchange_code_base, tiles, false));
    if (!lowering.has_value()) return std::unexpected(lowering.error());
    return stage("tile programs", support::parallel_try_map_range(tiles, [&](std::size_t tile) {
                     return lowering->lower_tile(static_cast<std::uint16_t>(tile));
                 }));
}

// The road takes on the tile program plan search lowered.
RoadInputs run_road(const Workload& workload) {
    RoadInputs road;
    Product<mid::PlannedProgram> planned = plan_with_program(workload);
    if (planned.has_value()) {
        road.planned = std::move(planned->planned);
        road.program = stage("tile lowering", std::move(planned->program));
    } else {
        road.planned = std::unexpected(planned.error());
        road.program = std::unexpected(std::move(planned.error()));
    }
    road.placement = place_shards(road.program);
    road.kernels = bind_kernels(road.program);
    road.phases = lower_phases(road.program, road.placement);
    return road;
}

enum class Stage { Plan, PlanWithProgram, Tiles, Place, Kernels, Exchanges, TilePrograms, Road };

constexpr std::array stages = {std::pair{Stage::Plan, "plan"},
                               std::pair{Stage::PlanWithProgram, "plan_with_program"},
                               std::pair{Stage::Tiles, "lower_to_tiles"},
                               std::pair{Stage::Place, "place"},
                               std::pair{Stage::Kernels, "kernels"},
                               std::pair{Stage::Exchanges, "exchanges"},
                               std::pair{Stage::TilePrograms, "tile_programs"},
                               std::pair{Stage::Road, "road"}};

// One run of `which` from the prepared inputs; a refused input refuses it too.
std::expected<void, StageError> run_stage(Stage which, const Workload& workload,
                                          const RoadInputs& road) {
    const auto discard = [](auto result) -> std::expected<void, StageError> {
        if (!result.has_value()) return std::unexpected(result.error());
        benchmark::DoNotOptimize(result);
        return {};
    };
    switch (which) {
    case Stage::Plan:
        return discard(plan(workload));
    case Stage::PlanWithProgram:
        return discard(plan_with_program(workload));
    case Stage::Tiles:
        return discard(lower_tiles(workload, road.planned));
    case Stage::Place:
        return discard(place_shards(road.program));
    case Stage::Kernels:
        return discard(bind_kernels(road.program));
    case Stage::Exchanges:
        return discard(lower_phases(road.program, road.placement));
    case Stage::TilePrograms:
        return discard(lower_tile_programs(road));
    case Stage::Road:
        // The stages are deterministic: a road the prepared run saw refused
        // is refused again, with no need to wait for it.
        if (auto refusal = first_refusal(road.planned, road.program, road.placement, road.kernels,
                                         road.phases))
            return std::unexpected(std::move(*refusal));
        return discard(lower_tile_programs(run_road(workload)));
    }
    return {};
}

// A workload and its stage inputs, built on first use and shared by the
// benchmarks of its stages.
struct PreparedWorkload {
    Product<Workload> workload;
    RoadInputs road;
};

using WorkloadBuilder = std::function<Product<Workload>()>;

const PreparedWorkload& prepared(const std::string& name, const WorkloadBuilder& build) {
    static std::map<std::string, std::unique_ptr<PreparedWorkload>> cache;
    auto& entry = cache[name];
    if (entry == nullptr) {
        entry = std::make_unique<PreparedWorkload>(PreparedWorkload{build(), {}});
        if (entry->workload.has_value()) entry->road = run_road(*entry->workload);
    }
    return *entry;
}

void time_stage(benchmark::State& state, const std::string& name, const WorkloadBuilder& build,
                Stage which, int workers) {
    tbb::task_arena arena(workers == 0 ? tbb::task_arena::automatic : workers);
    arena.execute([&] {
        const PreparedWorkload& input = prepared(name, build);
        if (!input.workload.has_value()) {
            state.SkipWithError(input.workload.error().c_str());
            return;
        }
        for (auto _ : state) {
            const auto result = run_stage(which, *input.workload, input.road);
            if (!result.has_value()) {
                state.SkipWithError(result.error().c_str());
                return;
            }
        }
        const RoadInputs& road = input.road;
        if (road.program.has_value()) {
            state.counters["shards"] = static_cast<double>(road.program->shards.size());
            state.counters["kernel_runs"] = static_cast<double>(road.program->kernel_runs.size());
        }
        if (road.phases.has_value())
            state.counters["phases"] = static_cast<double>(road.phases->size());
    });
}

// Registers every stage of `name` on each worker count (0: all).
void register_road(const std::string& name, const WorkloadBuilder& build,
                   std::initializer_list<int> workers) {
    for (const auto& [which, stage_name] : stages)
        for (const int count : workers) {
            const std::string label =
                fmt::format("{}/{}/workers:{}", name, stage_name, count == 0 ? "all" : std::to_string(count));
            benchmark::RegisterBenchmark(label.c_str(),
                                         [=](benchmark::State& state) {
                                             time_stage(state, name, build, which, count);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(0.5);
        }
}

// The workload of the tile-program check scaled to the board: eight rows per
// tile times a [64, 128] parameter.
Product<Workload> board_gemm() {
    checks::pipeline::GemmWorkload gemm =
        checks::pipeline::gemm_workload(TensorShape{8u * board_tiles, 64}, 128, board_tiles, true);
    return Workload{std::move(gemm.graph), std::move(gemm.config)};
}

Product<Workload> planned_on_board(std::expected<ComputeGraph, GraphError> graph) {
    if (!graph.has_value()) return std::unexpected(fmt::format("graph: {}", graph.error()));
    config::PipelineConfig config = bench::automatic_f16(*graph, board_tiles);
    return Workload{std::move(*graph), std::move(config)};
}

const bool registered = [] {
    register_road("GemmRoad", board_gemm, {1, 0});
    register_road("TransformerLayer", [] { return planned_on_board(bench::transformer_layer()); },
                  {2, 0});
    // The stack's layers are one repeat: with shared weights no stage may grow with L.
    for (const bool distinct : {false, true})
        for (const std::uint32_t layers : {1u, 6u, 24u})
            register_road(fmt::format("EncoderStack/{}/layers:{}", distinct ? "distinct" : "shared", layers),
                          [=] { return planned_on_board(bench::encoder_stack(layers, distinct)); }, {2, 0});
    // One phase's messages grow with the batch: no stage may grow much faster.
    for (const std::uint32_t batch : {8u, 16u, 32u})
        register_road(fmt::format("SplitHeads/batch:{}", batch),
                      [=] { return planned_on_board(bench::split_heads_batch(batch)); }, {2});
    return true;
}();

}  // namespace
