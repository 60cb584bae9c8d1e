#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/support/expected.hpp"

namespace {

using namespace zelk::codegen;

// x [1200 x 1472, 64] fixed F16 rows over the board, a parameter, times w
// [64, 64] automatic F16: each tile's shard of x leaves so little of its
// memory free that plan search lays out every finalist's tile program.
struct NearLimitGemm {
    ComputeGraph graph;
    config::PipelineConfig config{1472};
};

std::expected<NearLimitGemm, GraphError> near_limit_gemm() {
    constexpr std::uint16_t tiles = 1472;
    NearLimitGemm g;
    const ValueId x = ZELK_TRY(g.graph.parameter("x", TensorShape{1200U * tiles, 64}));
    const ValueId w = ZELK_TRY(g.graph.parameter("w", TensorShape{64, 64}));
    ZELK_TRY(g.graph.set_outputs({ZELK_TRY(g.graph.gemm(x, w))}));
    g.config = config::PipelineConfig(tiles)
                   .with_input(x, {Precision::f16(), Layout::row_sharded(tiles)})
                   .with_automatic_input(w, Precision::f16());
    return g;
}

// Plan search for the best `range(0)` finalists of the near-limit GEMM.
void BM_LowerNearLimitGemm(benchmark::State& state) {
    const auto finalist_count = static_cast<std::size_t>(state.range(0));
    const auto g = near_limit_gemm();
    if (!g.has_value()) {
        state.SkipWithError(fmt::format("{}", g.error()).c_str());
        return;
    }
    const cost::TavrCostModel model;
    std::size_t finalists = 0;
    for (auto _ : state) {
        const auto planned = mid::lower_finalists(g->graph, g->config, model, finalist_count);
        if (!planned.has_value()) {
            state.SkipWithError(fmt::format("{}", planned.error()).c_str());
            return;
        }
        finalists = planned->size();
        benchmark::DoNotOptimize(planned);
    }
    state.counters["finalists"] = static_cast<double>(finalists);
}
BENCHMARK(BM_LowerNearLimitGemm)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

