// The whole road on the board: each stage timed on its own, from inputs built
// once outside the timed loop, and the road end to end, on a few workers and on
// all. A stage error ends the benchmark with the stage and the error's debug
// form (a workload too large for the board says so: `InsufficientMemory`,
// `OutOfMemory`, `ExchangeCodeOverlap`).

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

template <class T, class E>
std::expected<T, StageError> stage(const char* name, std::expected<T, E> result) {
    if (result.has_value()) return std::move(*result);
    return std::unexpected(fmt::format("{}: {}", name, support::debug_form(result.error())));
}

// The inputs of every stage, produced by running the road once.
struct RoadInputs {
    MidGraph planned;
    low::LowProgram program;
    place::Placement placement;
    kernel::KernelBuildPlan kernels;
    std::vector<exchange::PhysicalExchangePhase> phases;
};

std::expected<std::vector<target::TileProgram>, StageError> lower_tile_programs(
    const RoadInputs& road, std::uint16_t tiles) {
    auto lowering = stage("tile programs",
                          tile::TileProgramLowering::create(road.program, road.placement, road.phases,
                                                            road.kernels, exchange_code_base, tiles, false));
    if (!lowering.has_value()) return std::unexpected(lowering.error());
    return stage("tile programs", support::parallel_try_map_range(tiles, [&](std::size_t tile) {
                     return lowering->lower_tile(static_cast<std::uint16_t>(tile));
                 }));
}

std::expected<RoadInputs, StageError> run_road(const Workload& workload) {
    RoadInputs road;
    const cost::TavrCostModel model;
    auto planned = stage("plan search", mid::lower(workload.graph, workload.config, model));
    if (!planned) return std::unexpected(planned.error());
    road.planned = std::move(*planned);
    auto program = stage("tile lowering", low::lower_to_tiles(road.planned, workload.config));
    if (!program) return std::unexpected(program.error());
    road.program = std::move(*program);
    auto placement = stage("placement", place::place(road.program));
    if (!placement) return std::unexpected(placement.error());
    road.placement = std::move(*placement);
    auto kernels = stage("kernel binding", kernel::KernelBuildPlan::from_program(road.program));
    if (!kernels) return std::unexpected(kernels.error());
    road.kernels = std::move(*kernels);
    auto phases = stage("exchange lowering",
                        exchange::lower_exchanges(road.program, road.placement,
                                                  target::HardwareTarget::Tavr.topology()));
    if (!phases) return std::unexpected(phases.error());
    road.phases = std::move(*phases);
    return road;
}

enum class Stage { Plan, Tiles, Place, Kernels, Exchanges, TilePrograms, Road };

constexpr std::array stages = {
    std::pair{Stage::Plan, "plan"},           std::pair{Stage::Tiles, "lower_to_tiles"},
    std::pair{Stage::Place, "place"},         std::pair{Stage::Kernels, "kernels"},
    std::pair{Stage::Exchanges, "exchanges"}, std::pair{Stage::TilePrograms, "tile_programs"},
    std::pair{Stage::Road, "road"}};

// One run of `which` from the prepared inputs.
std::expected<void, StageError> run_stage(Stage which, const Workload& workload,
                                          const RoadInputs& road) {
    const auto discard = [](auto result) -> std::expected<void, StageError> {
        if (!result.has_value()) return std::unexpected(result.error());
        benchmark::DoNotOptimize(result);
        return {};
    };
    switch (which) {
    case Stage::Plan:
        return discard(stage("plan search",
                             mid::lower(workload.graph, workload.config, cost::TavrCostModel{})));
    case Stage::Tiles:
        return discard(stage("tile lowering", low::lower_to_tiles(road.planned, workload.config)));
    case Stage::Place:
        return discard(stage("placement", place::place(road.program)));
    case Stage::Kernels:
        return discard(stage("kernel binding", kernel::KernelBuildPlan::from_program(road.program)));
    case Stage::Exchanges:
        return discard(stage("exchange lowering",
                             exchange::lower_exchanges(road.program, road.placement,
                                                       target::HardwareTarget::Tavr.topology())));
    case Stage::TilePrograms:
        return discard(lower_tile_programs(road, road.program.tile_count));
    case Stage::Road: {
        auto inputs = run_road(workload);
        if (!inputs.has_value()) return std::unexpected(inputs.error());
        return discard(lower_tile_programs(*inputs, inputs->program.tile_count));
    }
    }
    return {};
}

// A workload and its stage inputs, built on first use and shared by the
// benchmarks of its stages.
struct PreparedWorkload {
    std::optional<Workload> workload;
    std::expected<RoadInputs, StageError> road;
};

using WorkloadBuilder = std::function<std::expected<Workload, StageError>()>;

const PreparedWorkload& prepared(const std::string& name, const WorkloadBuilder& build) {
    static std::map<std::string, std::unique_ptr<PreparedWorkload>> cache;
    auto& entry = cache[name];
    if (entry == nullptr) {
        auto workload = build();
        if (!workload.has_value()) {
            entry = std::make_unique<PreparedWorkload>(
                PreparedWorkload{std::nullopt, std::unexpected(workload.error())});
        } else {
            auto road = run_road(*workload);
            entry = std::make_unique<PreparedWorkload>(
                PreparedWorkload{std::move(*workload), std::move(road)});
        }
    }
    return *entry;
}

void time_stage(benchmark::State& state, const std::string& name, const WorkloadBuilder& build,
                Stage which, int workers) {
    tbb::task_arena arena(workers == 0 ? tbb::task_arena::automatic : workers);
    arena.execute([&] {
        const PreparedWorkload& input = prepared(name, build);
        if (!input.road.has_value()) {
            state.SkipWithError(input.road.error().c_str());
            return;
        }
        for (auto _ : state) {
            const auto result = run_stage(which, *input.workload, *input.road);
            if (!result.has_value()) {
                state.SkipWithError(result.error().c_str());
                return;
            }
        }
        state.counters["shards"] = static_cast<double>(input.road->program.shards.size());
        state.counters["phases"] = static_cast<double>(input.road->phases.size());
        state.counters["kernel_runs"] = static_cast<double>(input.road->program.kernel_runs.size());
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
std::expected<Workload, StageError> board_gemm() {
    checks::pipeline::GemmWorkload gemm =
        checks::pipeline::gemm_workload(TensorShape{8u * board_tiles, 64}, 128, board_tiles, true);
    return Workload{std::move(gemm.graph), std::move(gemm.config)};
}

std::expected<Workload, StageError> planned_on_board(
    std::expected<ComputeGraph, GraphError> graph) {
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
    return true;
}();

}  // namespace
