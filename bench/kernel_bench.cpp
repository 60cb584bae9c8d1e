/*
 * Times the planning of kernel builds for a synthetic program, and the turning of its kernel runs
 * into steps. A list of run shapes is stamped onto every tile with shards and made-up addresses,
 * and the one resulting workload is shared by both benchmarks. The first rebuilds the plan on each
 * iteration inside a task arena; the second builds it once up front and times only the pass over
 * the runs. Both count kernel runs as items, so their rates can be compared.
 */
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/kernel/calls.hpp"
#include "zelk/codegen/kernel/test_runs.hpp"
#include "zelk/target/topology.hpp"

namespace {

namespace kernel = zelk::codegen::kernel;
namespace low = zelk::codegen::low;
using namespace zelk::codegen;
using namespace zelk::codegen::kernel::testing;

// A run shape and the sizes of the shards its views cover, inputs then output.
struct Template {
    low::KernelRun run;
    // kesh_workload indexes this by input position and takes the last entry as the output, so the
    // order must match the run's inputs.
    std::vector<std::vector<std::uint32_t>> shards;
};

// The GEMMs must come first, five row counts times two modes, because kesh_workload picks by
// position and expects ten of them; the six other shapes follow. The shards set in these runs are
// overwritten for each tile.
std::vector<Template> templates() {
    const Precision f16 = Precision::f16();
    const Precision f32 = Precision::f32();
    std::vector<Template> result;
    for (const std::uint32_t rows : {16u, 32u, 48u, 64u, 96u}) {
        for (const GemmKernelMode mode : {GemmKernelMode::Initialize, GemmKernelMode::Accumulate}) {
            low::KernelRun gemm_call = gemm_run(gemm(f16, GemmWeightLoad::Standard, 64, 32, mode), rows);
            // For 48 rows this is a 48 x 64 left operand times 64 x 32 weights, giving a 48 x 32
            // output.
            result.push_back({std::move(gemm_call), {{rows, 64}, {64, 32}, {rows, 32}}});
        }
    }
    result.push_back({run(TileKernelSpec::Gelu{},
                          operator_requirements({requirement(f16)}, requirement(f16)),
                          {box(0, {64, 32})}, box(1, {64, 32})),
                      {{64, 32}, {64, 32}}});
    const ElementOrder row_major = ElementOrder::row_major();
    result.push_back({run(TileKernelSpec::Rearrange{one_tile(row_major),
                                                    one_tile(ElementOrder::amp(AmpOrder::Left))},
                          conversion_requirements(requirement(f16), requirement(f16)),
                          {box(0, {64, 64})}, box(1, {64, 64})),
                      {{64, 64}, {64, 64}}});
    result.push_back(
        {run(TileKernelSpec::Rearrange{
                 one_tile(row_major),
                 one_tile(ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)))},
             conversion_requirements(requirement(f16), requirement(f16)), {box(0, {64, 48})},
             box(1, {64, 48})),
         {{64, 48}, {64, 48}}});
    result.push_back({run(TileKernelSpec::AttentionSoftmax{64, 256, 256},
                          operator_requirements({requirement(f32)}, requirement(f16)),
                          {box(0, {64, 256})}, box(1, {64, 256})),
                      {{64, 256}, {64, 256}}});
    for (const bool initial : {true, false}) {
        result.push_back(
            {run(TileKernelSpec::AttentionMerge{64, 64, 256, initial, false},
                 operator_requirements({requirement(f32), requirement(f32)}, requirement(f32)),
                 {box(0, {64, 64}), box(1, {64, 64})}, box(2, {64, 64})),
             {{64, 64}, {64, 64}, {64, 64}}});
    }
    return result;
}

struct Workload {
    low::LowProgram program;
    std::map<low::LowShardId, std::uint32_t> addresses;
    // Kernel runs over all tiles, the item count of one benchmark iteration.
    std::uint64_t runs = 0;
};

// Every kesh tile runs the same mix: mostly GEMMs over a handful of row
// counts, then GELUs, rearrangements and one attention's stages. Each tile
// has its own shards; copies of a template share its metadata, as runs
// interned by tile lowering do.
Workload kesh_workload(std::uint32_t runs_per_tile) {
    const std::vector<Template> shapes = templates();
    const std::uint16_t tiles = zelk::target::KESH_TILE_COUNT;
    Workload workload;
    low::LowProgram& program = workload.program;
    program.tile_count = tiles;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
        program.tiles.push_back({tile, {}});
        // Keyed by sizes alone, so operands of equal size on one tile share a shard: GEMM weights
        // and the GELU's input, both 64 x 32, resolve to the same one. The map starts empty for
        // each tile, so no shard is shared between tiles.
        std::map<std::vector<std::uint32_t>, low::LowShardId> tile_shards;
        const auto shard_of = [&](const std::vector<std::uint32_t>& sizes) {
            // The candidate id is the current length of program.shards and the push below uses it,
            // so a shard's id equals its index there. For sizes already seen, the map keeps its
            // entry and the candidate is dropped.
            const auto [found, added] = tile_shards.try_emplace(
                sizes, low::LowShardId::from_index(static_cast<std::uint32_t>(program.shards.size())));
            if (added) {
                TensorRegion extents;
                for (std::uint16_t axis = 0; axis < sizes.size(); ++axis)
                    extents.extents.push_back({axis, 0, sizes[axis], sizes[axis]});
                program.shards.push_back(
                    {found->second, tile,
                     TensorType(TensorShape(sizes), Precision::f16(), one_tile(ElementOrder::row_major())),
                     std::move(extents), low::ShardDefinition::Staging{}});
                // The map already holds the new entry, hence the minus one: a tile's first shard
                // gets 0x60000, its third 0x62000. Addresses repeat from tile to tile; the shard
                // ids keep them apart.
                const auto local = static_cast<std::uint32_t>(tile_shards.size() - 1);
                workload.addresses.emplace(found->second, 0x60000 + 0x1000 * local);
            }
            return found->second;
        };
        for (std::uint32_t position = 0; position < runs_per_tile; ++position) {
            // Two thirds GEMMs; the rest cycles through the other kinds.
            const std::size_t gemms = 10;
            // Positions 0 and 1 take GEMMs 0 and 1, position 2 takes 10 + 0, the GELU, and
            // position 5 takes 10 + 1, the first rearrangement. Position 20 gives 20 / 3 % 6 = 0
            // and starts the six others again.
            const std::size_t index = position % 3 != 2 ? position % gemms
                                                        : gemms + position / 3 % (shapes.size() - gemms);
            const Template& shape = shapes[index];
            low::KernelRun copy = shape.run;
            for (std::size_t input = 0; input < copy.inputs.size(); ++input)
                copy.inputs[input].views.front().shard = shard_of(shape.shards[input]);
            copy.output.shard = shard_of(shape.shards.back());
            append_run(program, program.tiles.back(), std::move(copy));
        }
    }
    workload.runs = program.kernel_runs.size();
    return workload;
}

const Workload& workload() {
    // Built on the first call, which the benchmarks make before their timed loops, so construction
    // is not measured. Each tile's 300 runs are 200 GEMMs and 100 others.
    static const Workload instance = kesh_workload(300);
    return instance;
}

void BM_KernelBuildPlanFromProgram(benchmark::State& state) {
    const Workload& load = workload();
    const auto threads = static_cast<int>(state.range(0));
    tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : threads);
    for (auto _ : state) {
        // Parallel work started in here is limited to the arena's slots, which is how the argument
        // sets the worker count; 0 lets TBB choose.
        arena.execute([&] {
            auto plan = kernel::KernelBuildPlan::from_program(load.program);
            if (!plan) state.SkipWithError("the synthetic program does not plan");
            benchmark::DoNotOptimize(plan);
        });
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * load.runs));
}
// 1 worker, then every worker.
BENCHMARK(BM_KernelBuildPlanFromProgram)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// One iteration visits every run in program order, and the first run that fails ends the benchmark
// with an error.
void BM_MaterializeEveryKernelRun(benchmark::State& state) {
    const Workload& load = workload();
    const auto plan = kernel::KernelBuildPlan::from_program(load.program);
    if (!plan) {
        state.SkipWithError("the synthetic program does not plan");
        return;
    }
    const std::map<low::LowShardId, zelk::target::TileAddress> no_overrides;
    for (auto _ : state) {
        for (const low::KernelRun& kernel_run : load.program.kernel_runs) {
            auto step = kernel::materialize_kernel_run(kernel_run, load.program.shards,
                                                       load.addresses, *plan, no_overrides);
            if (!step) {
                state.SkipWithError("a run does not materialise");
                return;
            }
            benchmark::DoNotOptimize(step);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * load.runs));
}
BENCHMARK(BM_MaterializeEveryKernelRun)->Unit(benchmark::kMillisecond);

}  // namespace
