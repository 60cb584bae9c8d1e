// The exchange-code check plan search makes of a finalist once it is lowered
// to tiles and placed: every exchange cut and counted, each tile's code
// bounded from the program, then from the placed transfers' loads. Inputs
// are built once outside the timed loop; two workers.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bench/workloads.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/exchange/code_bound.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/place.hpp"

namespace {

using namespace zelk;
using namespace zelk::codegen;

constexpr std::uint16_t board_tiles = 1472;

struct Placed {
    low::LowProgram program;
    place::Placement placement;
};

// The split of x [batch, 1472, 1024] into 16 heads, planned, lowered for
// placement and placed; none where a stage refuses it.
const Placed* placed_split(std::uint32_t batch) {
    static std::map<std::uint32_t, std::unique_ptr<Placed>> cache;
    auto& entry = cache[batch];
    if (entry) return entry.get();
    auto graph = bench::split_heads_batch(batch);
    if (!graph) return nullptr;
    const config::PipelineConfig config = bench::automatic_f16(*graph, board_tiles);
    auto planned = mid::lower(*graph, config, cost::TavrCostModel{});
    if (!planned) return nullptr;
    auto program = low::lower_for_placement(*planned, config);
    if (!program) return nullptr;
    auto placement = place::place(*program);
    if (!placement) return nullptr;
    entry = std::make_unique<Placed>(Placed{std::move(*program), std::move(*placement)});
    return entry.get();
}

void BM_ExchangeCodeBoundsSplitHeads(benchmark::State& state) {
    tbb::task_arena arena(2);
    arena.execute([&] {
        const Placed* input = placed_split(static_cast<std::uint32_t>(state.range(0)));
        if (input == nullptr) {
            state.SkipWithError("the split was refused before the check");
            return;
        }
        std::uint64_t highest = 0, highest_placed = 0;
        for (auto _ : state) {
            auto counts = exchange::ExchangeMessageCounts::count(input->program);
            if (!counts) {
                state.SkipWithError("the exchanges could not be cut");
                return;
            }
            const auto bounds = counts->bounds();
            const auto placed =
                counts->placed_bounds(input->placement, exchange::PlacedPhaseLength::Loads);
            highest = std::ranges::max(bounds);
            highest_placed = std::ranges::max(placed);
        }
        state.counters["highest_bound"] = static_cast<double>(highest);
        state.counters["highest_placed_bound"] = static_cast<double>(highest_placed);
    });
}
BENCHMARK(BM_ExchangeCodeBoundsSplitHeads)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
