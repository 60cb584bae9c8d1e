/*
 * Times memory placement over one synthetic program made for the kesh topology. The program is
 * built through TestProgram on first use and then kept, so both benchmarks read the same constant
 * instance and its construction stays outside their timed loops. One benchmark runs the full
 * placement inside a task arena of the requested width; the other runs just the alias grouping.
 * Both count shards as items, so their rates can be set side by side.
 */
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "checks/random.hpp"
#include "zelk/codegen/place/alias_groups.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/place/test_program.hpp"
#include "zelk/support/parallel.hpp"
#include "zelk/target/topology.hpp"

namespace {

namespace low = zelk::codegen::low;
namespace place = zelk::codegen::place;
using zelk::checks::Random;
using zelk::checks::seed_word;
using zelk::codegen::MemoryClass;
using zelk::codegen::MemoryOperand;
using zelk::codegen::MemorySpaceRequirements;
using low::LowShardId;
using place::testing::TestProgram;

// The repeat goes in at position 40 of each tile's work, so this count must not fall below 40.
constexpr std::uint32_t KERNELS_PER_TILE = 224;

// Copies of one run share its metadata, as runs interned by tile lowering do;
// only the views change.
low::TileWork kernel_copy(TestProgram& t, const low::KernelRun& shape,
                          const std::vector<LowShardId>& inputs, LowShardId output) {
    low::KernelRun run = shape;
    run.inputs.clear();
    for (const LowShardId input : inputs) run.inputs.push_back({{t.view(input)}});
    run.output = t.view(output);
    t.program.kernel_runs.push_back(std::move(run));
    // The id is the run's position in the list, so it is taken after the push: the first run gets
    // 1 - 1 = 0.
    return low::TileWork::kernel(
        low::KernelRunId(static_cast<std::uint32_t>(t.program.kernel_runs.size() - 1)));
}

// Every kesh tile: a chain of kernels, each writing a fresh shard and reading
// recent ones, over both memory classes with some aliases and distinct-element
// outputs, and one repeat with a carried value and an iterated argument.
low::LowProgram kesh_program() {
    const std::uint16_t tiles = zelk::target::KESH_TILE_COUNT;
    TestProgram t(tiles);
    const low::KernelRun plain_shape(
        {std::nullopt, std::nullopt, low::WorkReason::OperatorKernel{}},
        zelk::codegen::TileKernelSpec::FillZero{}, {}, {},
        TestProgram::operator_requirements({TestProgram::requirement(8), TestProgram::requirement(4)},
                                           TestProgram::requirement(16, 8)));
    const low::KernelRun distinct_shape(
        {std::nullopt, std::nullopt, low::WorkReason::OperatorKernel{}},
        zelk::codegen::TileKernelSpec::FillZero{}, {}, {},
        TestProgram::operator_requirements(
            {TestProgram::requirement(8), TestProgram::requirement(4)}, TestProgram::requirement(16),
            MemorySpaceRequirements{}.with_distinct_elements({MemoryOperand::Output{}})));

    // A fixed seed gives the same program in each process, so timings of two builds compare like
    // with like.
    Random random(seed_word("placebn"));
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
        std::vector<low::TileWork> work;
        std::vector<LowShardId> written;
        for (std::uint32_t i = 0; i < KERNELS_PER_TILE; ++i) {
            const MemoryClass memory_class =
                random.u32(0, 6) == 0 ? MemoryClass::Interleaved : MemoryClass::Standard;
            const LowShardId output = t.shard(tile, 0x40 * random.u32(1, 64), memory_class);
            std::vector<LowShardId> inputs;
            // Kernels 0 and 1 read nothing, because two earlier shards exist only from kernel 2
            // on.
            if (written.size() >= 2) {
                inputs.push_back(written[written.size() - 1]);
                // The distance back is capped by the list length to keep the index from wrapping
                // below zero: with two entries it must be 1, which picks index 0.
                inputs.push_back(written[written.size() - 1 - random.size(1, std::min<std::size_t>(
                                                                                written.size() - 1, 24))]);
            }
            const bool distinct = memory_class == MemoryClass::Standard && i % 24 == 5;
            work.push_back(kernel_copy(t, distinct ? distinct_shape : plain_shape, inputs, output));
            written.push_back(output);
            // Hits i = 3, 19 and so on up to 211, which makes 14 aliases per tile. At 0x20 an
            // alias is shorter than the smallest output of 0x40, and as the newest entry it
            // becomes the next kernel's first input.
            if (i % 16 == 3) {
                // An alias read a little later.
                const LowShardId alias = t.shard(tile, 0x20, memory_class,
                                                 low::ShardDefinition::Alias{output});
                written.push_back(alias);
            }
        }
        // The body reads the argument and writes the yielded shard, and the tile's last kernel
        // reads the result. The four carry one value, hence the equal sizes.
        const LowShardId initial = t.shard(tile, 0x200);
        const LowShardId argument = t.shard(tile, 0x200);
        const LowShardId yielded = t.shard(tile, 0x200);
        const LowShardId result = t.shard(tile, 0x200);
        std::vector<LowShardId> blocks;
        for (int block = 0; block < 6; ++block) blocks.push_back(t.shard(tile, 0x180));
        const LowShardId block_argument = t.shard(tile, 0x180);
        low::TileWorkList body{tile,
                               {kernel_copy(t, plain_shape, {argument, block_argument}, yielded)}};
        // Placed mid-list so that lifetimes cross the repeat: kernel 40 after it reads the output
        // of kernel 39 before it.
        work.insert(work.begin() + 40,
                    t.repeat({{std::nullopt, std::nullopt, low::WorkReason::Repeat{}},
                              6,
                              {{initial, argument, yielded, result}},
                              {},
                              {{blocks, block_argument, 0x200, 0x40}},
                              std::move(body)}));
        // Writes kernel 0's shard again and reads the repeat's result, which keeps both in use up
        // to the end of the tile's work.
        work.push_back(kernel_copy(t, plain_shape, {result, written.back()}, written.front()));
        t.on(tile, std::move(work));
    }
    // A member of a local is not moved implicitly on return, so without the move the whole program
    // would be copied.
    return std::move(t.program);
}

const low::LowProgram& program() {
    static const low::LowProgram instance = kesh_program();
    return instance;
}

void BM_PlaceKeshTiles(benchmark::State& state) {
    const low::LowProgram& load = program();
    tbb::task_arena arena(static_cast<int>(state.range(0)) == 0
                              ? tbb::task_arena::automatic
                              : static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Parallel loops started inside execute stay in this arena, which is what bounds the
        // workers.
        arena.execute([&] {
            auto placement = place::place(load);
            if (!placement) state.SkipWithError("the synthetic program does not place");
            benchmark::DoNotOptimize(placement);
        });
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * load.shards.size()));
}
// 1 worker, then every worker.
BENCHMARK(BM_PlaceKeshTiles)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part before the per-tile map: groups, requirements and lifetimes.
void BM_PlaceSharedSteps(benchmark::State& state) {
    const low::LowProgram& load = program();
    for (auto _ : state) {
        auto groups = place::build_alias_groups(load);
        if (!groups) state.SkipWithError("the synthetic program has bad links");
        benchmark::DoNotOptimize(groups);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * load.shards.size()));
}
BENCHMARK(BM_PlaceSharedSteps)->Unit(benchmark::kMillisecond);

}  // namespace
