/*
 * Times a log call, then one map over 1472 tile indices done three ways: through the parallel map,
 * in a plain loop, and through the parallel map whose tasks return std::expected. All three call
 * the same work function, so at equal rounds their times differ by what the mapping itself costs
 * or saves.
 */
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "zelk/support/log.hpp"
#include "zelk/support/parallel.hpp"

namespace {

namespace log = zelk::support::log;

// What a diagnostic costs on the road when no receiver is installed.
void BM_LogEventWithoutReceiver(benchmark::State& state) {
    const std::uint16_t tile = 1471;
    const std::vector<std::uint32_t> free{0x586e0, 0x80000};
    for (auto _ : state) {
        log::event(log::Level::Error, "zelk_codegen::place", "tile allocation does not fit",
                   log::field("tile", tile), log::field("free", free));
        // Makes the compiler assume that memory is read and written here, so pending stores cannot
        // be carried across iterations.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LogEventWithoutReceiver);

// Each round needs the value of the one before, so the cost follows the round count; the unsigned
// product wraps by definition.
std::uint64_t work(std::size_t index, std::int64_t rounds) {
    std::uint64_t value = index;
    for (std::int64_t round = 0; round < rounds; ++round) value = value * 6364136223846793005ULL + 1;
    return value;
}

// One task per tile of the board, as placement maps them; the argument is the
// work per task, to show from which size the pool pays for itself.
void BM_ParallelMapRangeOverTiles(benchmark::State& state) {
    const std::int64_t rounds = state.range(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zelk::support::parallel_map_range(
            1472, [&](std::size_t tile) { return work(tile, rounds); }));
    }
}
BENCHMARK(BM_ParallelMapRangeOverTiles)->Arg(10)->Arg(1000)->Arg(100000)->UseRealTime();

void BM_SequentialMapOverTiles(benchmark::State& state) {
    const std::int64_t rounds = state.range(0);
    for (auto _ : state) {
        // Allocated anew in each iteration, so the allocation is part of the measured time.
        std::vector<std::uint64_t> values(1472);
        for (std::size_t tile = 0; tile < values.size(); ++tile) values[tile] = work(tile, rounds);
        benchmark::DoNotOptimize(values);
    }
}
BENCHMARK(BM_SequentialMapOverTiles)->Arg(10)->Arg(1000)->Arg(100000)->UseRealTime();

void BM_ParallelTryMapRangeOverTiles(benchmark::State& state) {
    const std::int64_t rounds = state.range(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zelk::support::parallel_try_map_range(
            1472, [&](std::size_t tile) -> std::expected<std::uint64_t, int> {
                // No task returns an error, so only the success path is timed.
                return work(tile, rounds);
            }));
    }
}
BENCHMARK(BM_ParallelTryMapRangeOverTiles)->Arg(1000)->UseRealTime();

}  // namespace
