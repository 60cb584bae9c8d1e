/*
 * Times the planner at three scales: the candidates of a single operation, small graphs written
 * out by hand, and the shared transformer workloads. Graphs and their pipeline configs are built
 * first, outside the timed loop, and a build error skips the benchmark with its message. Lowering
 * then runs once per iteration against a cost model made beforehand. The transformer layer
 * benchmark also plans with 1 and with 8 workers before timing and refuses to go on if the two
 * results differ.
 */
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "bench/workloads.hpp"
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

// Plans the graph once per iteration; a planning error ends the benchmark.
void plan_each_iteration(benchmark::State& state, const ComputeGraph& graph,
                         const config::PipelineConfig& config) {
    const cost::TavrCostModel model;
    for (auto _ : state) {
        const auto planned = mid::lower(graph, config, model);
        if (!planned.has_value()) {
            state.SkipWithError(fmt::format("{}", planned.error()).c_str());
            // SkipWithError does not leave a range-based loop by itself, so the return is what
            // stops the run.
            return;
        }
        benchmark::DoNotOptimize(planned);
    }
}

// The candidates of one board-wide F16 GEMM [384, 1024] x [1024, 4096] whose
// weights are a parameter, as one planning call builds them: a fresh memo
// table per call.
void BM_PlansForBoardWideGemm(benchmark::State& state) {
    constexpr std::uint16_t tiles = 1472;
    const Precision f16 = Precision::f16();
    // The shards cover fewer tiles than the board has: the left operand's 384 rows lie one to a
    // tile on 384 tiles, the weights' 1024 rows on 1024.
    const std::vector<TensorType> inputs = {
        TensorType({384, 1024}, f16, Layout::row_sharded(384)),
        TensorType({1024, 4096}, f16, Layout::row_sharded(1024))};
    const TensorShape output{384, 4096};
    const std::vector<bool> parameters = {false, true};
    const Operation gemm{
        OperationId(0), {ValueId(0), ValueId(1)}, {ValueId(2)}, OperationKind::Gemm{}};

    config::PipelineConfig config(tiles);
    const std::array shapes = {inputs[0].shape, inputs[1].shape, output};
    // The candidates are requested directly, without mid::lower, so the config's active tile
    // counts are filled in here from the board size and the three shapes.
    config.resolved_active_tile_counts = config.search_domain.active_tile_counts(tiles, shapes);

    const cost::TavrCostModel model;
    std::size_t plans = 0;
    for (auto _ : state) {
        // Kept across iterations, the table could answer from earlier work, and the loop would
        // time lookups instead of costing.
        const cost::MemoizedCostModel costs(model, tiles);
        const std::vector<OperatorPlan> candidates = mid::plans_for_operation(
            gemm, inputs, parameters, output, config, costs, true, std::nullopt, {});
        plans = candidates.size();
        benchmark::DoNotOptimize(candidates.data());
    }
    state.counters["plans"] = static_cast<double>(plans);
    // kIsRate divides by the elapsed time, so the value passed is the total over the run: 500
    // plans in each of 10 iterations taking 2 s would show 2500 per second.
    state.counters["plans_per_second"] =
        benchmark::Counter(static_cast<double>(plans) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlansForBoardWideGemm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two GEMMs sharing a left operand [rows, inner] whose inputs are fixed as F16
// rows over the tiles, one with an even and one with an odd number of output
// columns: the F16 candidates of the odd product need F32 rearrangements
// between casts, and both precisions stay in the beam. Arguments: tiles,
// rows per tile, inner, even columns, odd columns.
void BM_LowerFixedFormatGemmPair(benchmark::State& state) {
    const auto tiles = static_cast<std::uint16_t>(state.range(0));
    const auto rows = static_cast<std::uint32_t>(state.range(0) * state.range(1));
    const auto inner = static_cast<std::uint32_t>(state.range(2));
    const auto even_columns = static_cast<std::uint32_t>(state.range(3));
    const auto odd_columns = static_cast<std::uint32_t>(state.range(4));
    ComputeGraph graph;
    // ZELK_TRY leaves the enclosing function with the error, and a benchmark returns void; the
    // lambda supplies a function that can return one.
    const auto built = [&]() -> std::expected<config::PipelineConfig, GraphError> {
        const ValueId left = ZELK_TRY(graph.host_input("left", TensorShape{rows, inner}));
        const ValueId even = ZELK_TRY(graph.parameter("even", TensorShape{inner, even_columns}));
        const ValueId odd = ZELK_TRY(graph.parameter("odd", TensorShape{inner, odd_columns}));
        const ValueId even_product = ZELK_TRY(graph.gemm(left, even));
        const ValueId odd_product = ZELK_TRY(graph.gemm(left, odd));
        ZELK_TRY(graph.set_outputs({even_product, odd_product}));
        // One format serves the three inputs, sharding by row over the full tile count. In the
        // first argument set the parameters have 17 rows for 16 tiles, so they do not divide
        // evenly.
        const TensorFormat format{Precision::f16(), Layout::row_sharded(tiles)};
        return config::PipelineConfig(tiles)
            .with_input(left, format)
            .with_input(even, format)
            .with_input(odd, format);
    }();
    if (!built.has_value()) {
        state.SkipWithError(fmt::format("{}", built.error()).c_str());
        return;
    }
    plan_each_iteration(state, graph, *built);
}
// The first set multiplies a [32, 17] operand into 8 and 7 columns, the second a [256, 64] operand
// into 32 and 31.
BENCHMARK(BM_LowerFixedFormatGemmPair)
    ->Args({16, 2, 17, 8, 7})
    ->Args({64, 4, 64, 32, 31})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace {

using namespace zelk::codegen;

using zelk::bench::automatic_f16;
using zelk::bench::encoder_stack;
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
        // execute returns after the call has finished, so the plans are pushed one after the other
        // and plans[0] is the single-worker one.
        arena.execute([&] { plans.push_back(mid::lower(*graph, config, model)); });
    }
    if (!plans[0].has_value()) {
        state.SkipWithError(fmt::format("{}", plans[0].error()).c_str());
        return;
    }
    // Compares the complete results. An error under 8 workers alone is caught here too, as a value
    // and an error are unequal.
    if (plans[0] != plans[1]) {
        state.SkipWithError("plans differ between 1 and 8 workers");
        return;
    }
    // Runs outside both arenas, at the concurrency of the calling thread.
    for (auto _ : state) {
        auto planned = mid::lower(*graph, config, model);
        benchmark::DoNotOptimize(planned);
    }
}
BENCHMARK(BM_LowerTransformerLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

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
        // Running out of memory is an accepted outcome and is still timed; a different error ends
        // the benchmark.
        if (!planned && result.error().get_if<mid::LoweringError::InsufficientMemory>() == nullptr) {
            state.SkipWithError(fmt::format("{}", result.error()).c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    // The label tells runs that found a plan, such as "shared", from those that did not, such as
    // "distinct, insufficient memory".
    state.SetLabel(fmt::format("{}{}", distinct ? "distinct" : "shared",
                               planned ? "" : ", insufficient memory"));
}
BENCHMARK(BM_LowerEncoderStack)
    ->ArgsProduct({{1, 6, 24}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace {

using namespace zelk::codegen;

// A graph whose largest value is 24 x 24 on 16 tiles, with a repeat of four
// iterations that yields nothing beside three small operations: its plan
// search should take as long as the graph is small.
void BM_LowerTinyRepeat(benchmark::State& state) {
    ComputeGraph graph;
    const auto built = [&]() -> std::expected<config::PipelineConfig, GraphError> {
        const ValueId v0 = ZELK_TRY(graph.parameter("v0", {12, 8}));
        const ValueId v1 = ZELK_TRY(graph.parameter("v1", {8, 8}));
        // Neither this product nor the second gelu below has a reader, and v3 is the one graph
        // output.
        ZELK_TRY(graph.gemm(v0, v1));
        const ValueId v3 = ZELK_TRY(graph.gelu(v1));
        ZELK_TRY(graph.gelu(v3));
        const ValueId v5 = ZELK_TRY(graph.parameter("v5", {24, 24}));
        // One precision per sequence member, so the body's iterated input changes precision
        // between some iterations.
        const std::array precisions = {Precision::f8f143(0), Precision::f16(), Precision::f16(),
                                       Precision::f8f143(-3)};
        std::vector<ValueId> members;
        for (std::size_t i = 0; i < precisions.size(); ++i)
            members.push_back(ZELK_TRY(graph.parameter(fmt::format("s{}", i), {24, 24})));
        const ValueSequenceId sequence = ZELK_TRY(graph.value_sequence("s", members));
        const auto body = [](RegionBuilder& region, const RepeatArguments& arguments)
            -> std::expected<std::vector<ValueId>, GraphError> {
            // The positions follow the lists passed to repeat: iterated[0] is the current member
            // of the sequence, invariants[0] is v5.
            const ValueId it = arguments.iterated[0];
            const ValueId inv = arguments.invariants[0];
            ZELK_TRY(region.gemm(it, inv));
            ZELK_TRY(region.add(inv, it));
            ZELK_TRY(region.gemm(it, it));
            return std::vector<ValueId>{};
        };
        // The count of four equals the number of sequence members, one for each iteration.
        ZELK_TRY(graph.repeat(4, {}, {v5}, {sequence}, body));
        ZELK_TRY(graph.set_outputs({v3}));
        config::PipelineConfig config(16);
        config.search_domain.attention_strategy = config::AttentionStrategy::Flash;
        config.conversion_streaming = config::ConversionStreamingPolicy::Never;
        config.diagnostic_checkpoints = true;
        // v0 gets a fixed layout although its 12 rows are fewer than the 16 tiles; the others are
        // given a precision without a layout.
        config = std::move(config)
                     .with_input(v0, TensorFormat{Precision::f16(), Layout::row_sharded(16)})
                     .with_automatic_input(v1, Precision::f16())
                     .with_automatic_input(v5, Precision::f16());
        for (std::size_t i = 0; i < members.size(); ++i)
            config = std::move(config).with_automatic_input(members[i], precisions[i]);
        return config;
    }();
    if (!built.has_value()) {
        state.SkipWithError(fmt::format("{}", built.error()).c_str());
        return;
    }
    plan_each_iteration(state, graph, *built);
}
BENCHMARK(BM_LowerTinyRepeat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
