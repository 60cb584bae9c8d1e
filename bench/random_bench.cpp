/*
 * Times single draws from the checks' random generator, a bounded u32, a bounded size and a float;
 * each benchmark seeds its generator once, before the loop, with the same word, so its runs repeat
 * one sequence.
 */
#include <benchmark/benchmark.h>

#include "checks/random.hpp"

namespace {

using zelk::checks::Random;
using zelk::checks::seed_word;

void BM_BoundedU32(benchmark::State& state) {
    Random random(seed_word("bench"));
    for (auto _ : state) benchmark::DoNotOptimize(random.u32(1, 1472));
}
BENCHMARK(BM_BoundedU32);

void BM_BoundedSize(benchmark::State& state) {
    Random random(seed_word("bench"));
    for (auto _ : state) benchmark::DoNotOptimize(random.size(1, 4095));
}
BENCHMARK(BM_BoundedSize);

void BM_Float(benchmark::State& state) {
    Random random(seed_word("bench"));
    for (auto _ : state) benchmark::DoNotOptimize(random.f32());
}
BENCHMARK(BM_Float);

}  // namespace
