#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "bench/transformer_layer.hpp"
#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/memoized.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/graph/repeat.hpp"
#include "zelk/codegen/mid/candidates.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/support/expected.hpp"

namespace {

using namespace zelk::codegen;

// The candidates of one board-wide F16 GEMM [384, 1024] x [1024, 4096] whose
// weights are a parameter, as one planning call builds them: a fresh memo
// table per call.
void BM_PlansForBoardWideGemm(benchmark::State& state) {
    constexpr std::uint16_t tiles = 1472;
    const Precision f16 = Precision::f16();
    const std::vector<TensorType> inputs = {
        TensorType({384, 1024}, f16, Layout::row_sharded(384)),
        TensorType({1024, 4096}, f16, Layout::row_sharded(1024))};
    const TensorShape output{384, 4096};
    const std::vector<bool> parameters = {false, true};
    const Operation gemm{
        OperationId(0), {ValueId(0), ValueId(1)}, {ValueId(2)}, OperationKind::Gemm{}};

    config::PipelineConfig config(tiles);
    const std::array shapes = {inputs[0].shape, inputs[1].shape, output};
    config.resolved_active_tile_counts = config.search_domain.active_tile_counts(tiles, shapes);

    const cost::TavrCostModel model;
    std::size_t plans = 0;
    for (auto _ : state) {
        const cost::MemoizedCostModel costs(model, tiles);
        const std::vector<OperatorPlan> candidates = mid::plans_for_operation(
            gemm, inputs, parameters, output, config, costs, true, std::nullopt, {});
        plans = candidates.size();
        benchmark::DoNotOptimize(candidates.data());
    }
    state.counters["plans"] = static_cast<double>(plans);
    state.counters["plans_per_second"] =
        benchmark::Counter(static_cast<double>(plans) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlansForBoardWideGemm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

using namespace zelk::codegen;

using zelk::bench::automatic_f16;
using zelk::bench::transformer_layer;

void BM_LowerTransformerLayer(benchmark::State& state) {
    const auto graph = transformer_layer();
    if (!graph.has_value()) {
        state.SkipWithError(fmt::format("{}", graph.error()).c_str());
        return;
    }
    const config::PipelineConfig config = automatic_f16(*graph, 1472);
    const cost::TavrCostModel model;
    std::vector<std::expected<MidGraph, mid::LoweringError>> plans;
    for (const int workers : {1, 8}) {
        tbb::task_arena arena(workers);
        arena.execute([&] { plans.push_back(mid::lower(*graph, config, model)); });
    }
    if (!plans[0].has_value()) {
        state.SkipWithError(fmt::format("{}", plans[0].error()).c_str());
        return;
    }
    if (plans[0] != plans[1]) {
        state.SkipWithError("plans differ between 1 and 8 workers");
        return;
    }
    for (auto _ : state) {
        auto planned = mid::lower(*graph, config, model);
        benchmark::DoNotOptimize(planned);
    }
}
BENCHMARK(BM_LowerTransformerLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

// h [384, 1024] carried through one repeat of L layers. A body holds only
// GEMMs and additions, so attention is stood in for by (q + k) + v. The six
// weights are invariants (shared) or six sequences of L parameters (distinct).
std::expected<ComputeGraph, GraphError> encoder_stack(std::uint32_t layers, bool distinct) {
    ComputeGraph graph;
    const ValueId h = ZELK_TRY(graph.host_input("h", {384, 1024}));
    constexpr std::array<std::array<std::uint32_t, 2>, 6> shapes = {
        {{1024, 1024}, {1024, 1024}, {1024, 1024}, {1024, 1024}, {1024, 4096}, {4096, 1024}}};
    std::vector<ValueId> invariants;
    std::vector<ValueSequenceId> sequences;
    for (std::size_t w = 0; w < shapes.size(); ++w) {
        const TensorShape shape{shapes[w][0], shapes[w][1]};
        if (!distinct) {
            invariants.push_back(ZELK_TRY(graph.parameter(fmt::format("w{}", w), shape)));
            continue;
        }
        std::vector<ValueId> members;
        for (std::uint32_t layer = 0; layer < layers; ++layer) {
            members.push_back(ZELK_TRY(graph.parameter(fmt::format("w{}.{}", w, layer), shape)));
        }
        sequences.push_back(ZELK_TRY(graph.value_sequence(fmt::format("w{}", w), members)));
    }
    const auto body = [distinct](RegionBuilder& region, const RepeatArguments& arguments)
        -> std::expected<std::vector<ValueId>, GraphError> {
        const std::vector<ValueId>& w = distinct ? arguments.iterated : arguments.invariants;
        const ValueId x = arguments.carried[0];
        const ValueId q = ZELK_TRY(region.gemm(x, w[0]));
        const ValueId k = ZELK_TRY(region.gemm(x, w[1]));
        const ValueId v = ZELK_TRY(region.gemm(x, w[2]));
        const ValueId m = ZELK_TRY(region.add(ZELK_TRY(region.add(q, k)), v));
        const ValueId h1 = ZELK_TRY(region.add(x, ZELK_TRY(region.gemm(m, w[3]))));
        const ValueId ff = ZELK_TRY(region.gemm(ZELK_TRY(region.gemm(h1, w[4])), w[5]));
        return std::vector{ZELK_TRY(region.add(h1, ff))};
    };
    const std::vector<ValueId> results =
        ZELK_TRY(graph.repeat(layers, {h}, invariants, sequences, body));
    ZELK_TRY(graph.set_outputs(results));
    return graph;
}

void BM_LowerEncoderStack(benchmark::State& state) {
    const auto layers = static_cast<std::uint32_t>(state.range(0));
    const bool distinct = state.range(1) != 0;
    const auto graph = encoder_stack(layers, distinct);
    if (!graph.has_value()) {
        state.SkipWithError(fmt::format("{}", graph.error()).c_str());
        return;
    }
    const config::PipelineConfig config = automatic_f16(*graph, 1472);
    const cost::TavrCostModel model;
    bool planned = true;
    for (auto _ : state) {
        const auto result = mid::lower(*graph, config, model);
        planned = result.has_value();
        if (!planned && result.error().get_if<mid::LoweringError::InsufficientMemory>() == nullptr) {
            state.SkipWithError(fmt::format("{}", result.error()).c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(fmt::format("{}{}", distinct ? "distinct" : "shared",
                               planned ? "" : ", insufficient memory"));
}
BENCHMARK(BM_LowerEncoderStack)
    ->ArgsProduct({{1, 6, 24}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
