#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "zelk/codegen/conversion/copy_geometry.hpp"
#include "zelk/codegen/config.hpp"
#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/mid/lower.hpp"

namespace {

using namespace zelk::codegen;

const TensorShape grid_shape{2944, 4096};

void run(benchmark::State& state, const Layout& from, const Layout& to,
         ConversionStrategy strategy) {
    const auto planned = plan_conversion_mappings(grid_shape, Precision::f16(), from, to, strategy);
    if (!planned) {
        state.SkipWithError("the conversion has no copy geometry");
        return;
    }
    std::size_t copies = 0;
    for (const ConversionMapping& mapping : *planned) copies += mapping.copies.size();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            plan_conversion_mappings(grid_shape, Precision::f16(), from, to, strategy));
    state.counters["mappings"] = static_cast<double>(planned->size());
    state.counters["copies"] = static_cast<double>(copies);
}

// Output blocks regridded from 46 x 32 tiles, columns fastest, to 32 x 46
// tiles, rows fastest: every destination shard gathers pieces of several
// source shards, most of them on other tiles.
void BM_PlanRetileBetweenGrids(benchmark::State& state) {
    const Layout from = Layout::amp_output_grid(64, 1472, 46, 32, GridOrder::ColumnsFast);
    const Layout to = Layout::amp_output_grid(64, 1472, 32, 46, GridOrder::RowsFast);
    run(state, from, to, ConversionStrategy::DirectRetile);
}
BENCHMARK(BM_PlanRetileBetweenGrids)->Unit(benchmark::kMillisecond);

// A row-major 46 x 32 grid brought into Left micro-panels on the same tiles:
// every piece stays on its tile and moves in 16-element runs.
void BM_PlanLogicalConversionOnGrid(benchmark::State& state) {
    const Layout to = Layout::amp_left_result_grid(64, 1472, 46, 32, GridOrder::ColumnsFast);
    Layout from = to;
    from.order = ElementOrder::row_major();
    run(state, from, to, ConversionStrategy::DirectLogical);
}
BENCHMARK(BM_PlanLogicalConversionOnGrid)->Unit(benchmark::kMillisecond);

// The way back, out of Left micro-panels into row-major shards: each piece's
// runs come in the panels' storage order, not in the order of their positions.
void BM_PlanLogicalConversionOutOfPanels(benchmark::State& state) {
    const Layout from = Layout::amp_left_result_grid(64, 1472, 46, 32, GridOrder::ColumnsFast);
    Layout to = from;
    to.order = ElementOrder::row_major();
    run(state, from, to, ConversionStrategy::DirectLogical);
}
BENCHMARK(BM_PlanLogicalConversionOutOfPanels)->Unit(benchmark::kMillisecond);

}  // namespace

// One copy list derived from scratch (no table of kept lists), for pieces
// shaped like those a transformer layer's plan search derives most: single
// rows out of and into matrix-unit panels, transposed blocks into Left
// panels, and a whole Output shard into Left panels.
struct DerivedPiece {
    Precision precision;
    ElementOrder source_order;
    ElementOrder destination_order;
    TensorRegion source_storage;
    TensorRegion destination_storage;
    TensorRegion region;
    bool local;
    bool logical;
};

TensorRegion bounds(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> axes) {
    return *TensorRegion::logical_bounds(axes);
}

const ElementOrder left_order = ElementOrder::amp(AmpOrder::Left);
const ElementOrder transposed_blocks =
    ElementOrder::block_major(BlockMajorOrder::transposed_matrix(128, 16));

const std::vector<DerivedPiece> derived_pieces = {
    // 0: one row of Left panels into a row-major row.
    {Precision::f16(), left_order, ElementOrder::row_major(),
     bounds({{0, 16}, {40, 45}, {256, 320}}), bounds({{3, 4}, {42, 43}, {0, 1024}}),
     bounds({{3, 4}, {42, 43}, {256, 320}}), false, true},
    // 1: one row of Left panels into a row of other Left panels, physically.
    {Precision::f16(), left_order, left_order, bounds({{0, 16}, {72, 81}, {64, 96}}),
     bounds({{5, 6}, {75, 76}, {0, 1024}}), bounds({{5, 6}, {75, 76}, {64, 96}}), false, false},
    // 2: two rows of Left panels, physically.
    {Precision::f32(), left_order, left_order, bounds({{0, 1}, {0, 192}, {0, 96}}),
     bounds({{0, 1}, {10, 12}, {0, 1024}}), bounds({{0, 1}, {10, 12}, {0, 96}}), false, false},
    // 3, 4: three rows of transposed blocks into Left panels, remote and local.
    {Precision::f32(), transposed_blocks, left_order, bounds({{0, 1}, {0, 32}, {0, 128}}),
     bounds({{0, 1}, {5, 8}, {0, 1024}}), bounds({{0, 1}, {5, 8}, {0, 128}}), false, true},
    {Precision::f32(), transposed_blocks, left_order, bounds({{0, 1}, {0, 32}, {0, 128}}),
     bounds({{0, 1}, {5, 8}, {0, 1024}}), bounds({{0, 1}, {5, 8}, {0, 128}}), true, true},
    // 5: a whole transposed-block shard into Left panels.
    {Precision::f32(), transposed_blocks, left_order, bounds({{0, 1}, {0, 16}, {0, 128}}),
     bounds({{0, 1}, {0, 384}, {0, 1024}}), bounds({{0, 1}, {0, 16}, {0, 128}}), false, true},
    // 6: a whole Output shard into Left panels: thousands of copies.
    {Precision::f32(), ElementOrder::amp(AmpOrder::Output), left_order,
     bounds({{0, 16}, {0, 9}, {0, 128}}), bounds({{0, 16}, {0, 48}, {0, 4096}}),
     bounds({{0, 16}, {0, 9}, {0, 128}}), false, true},
    // 7: six rows of transposed blocks into Left panels.
    {Precision::f32(), transposed_blocks, left_order, bounds({{0, 1}, {0, 32}, {0, 128}}),
     bounds({{0, 1}, {10, 16}, {0, 1024}}), bounds({{0, 1}, {10, 16}, {0, 128}}), false, true},
    // 8: one row-major row into a row of Left panels on the same tile.
    {Precision::f32(), ElementOrder::row_major(), left_order, bounds({{3, 4}, {42, 43}, {0, 1024}}),
     bounds({{0, 16}, {40, 48}, {256, 384}}), bounds({{3, 4}, {42, 43}, {256, 384}}), true, true},
    // 9: one row of Output panels into a row of other Output panels, physically.
    {Precision::f32(), ElementOrder::amp(AmpOrder::Output), ElementOrder::amp(AmpOrder::Output),
     bounds({{0, 16}, {0, 48}, {0, 256}}), bounds({{7, 8}, {20, 21}, {0, 4096}}),
     bounds({{7, 8}, {20, 21}, {128, 192}}), false, false},
    // 10: a whole 1,024-column row of Left panels into a row-major row.
    {Precision::f16(), left_order, ElementOrder::row_major(),
     bounds({{0, 16}, {40, 45}, {0, 1024}}), bounds({{3, 4}, {42, 43}, {0, 1024}}),
     bounds({{3, 4}, {42, 43}, {0, 1024}}), false, true},
};

void BM_DeriveCopyList(benchmark::State& state) {
    const DerivedPiece& piece = derived_pieces[static_cast<std::size_t>(state.range(0))];
    CopyWorkspace workspace;
    const auto derive = [&] {
        return workspace_copy_geometries(
            piece.precision, piece.source_order, piece.destination_order, piece.source_storage,
            piece.destination_storage, piece.region, piece.local, piece.logical, workspace);
    };
    const auto derived = derive();
    if (!derived) {
        state.SkipWithError("the piece has no copy geometry");
        return;
    }
    const std::size_t copies = derived->size();
    for (auto _ : state) benchmark::DoNotOptimize(derive());
    state.counters["copies"] = static_cast<double>(copies);
}
BENCHMARK(BM_DeriveCopyList)->DenseRange(0, 10);

namespace {

// A square GEMM of one host input with itself on 57 tiles, planned whole with
// a beam of 1: the search prices conversions of the input between many
// layouts of few, large shards, each a piece of thousands of copies. The
// search ends refusing the graph for memory; the pricing before is the cost.
// Arguments: the input's side, whether it has a leading axis of 1, and the
// configuration (0: reservation 49,152 bytes, streaming when required;
// 1: no reservation, materialized attention, streaming always).
void BM_PlanSquareGemmOfOneInput(benchmark::State& state) {
    const auto side = static_cast<std::uint32_t>(state.range(0));
    const bool batched = state.range(1) != 0;
    const bool streaming = state.range(2) != 0;
    ComputeGraph graph;
    const auto input = graph.host_input(
        "x", batched ? TensorShape{1, side, side} : TensorShape{side, side});
    const auto product = input ? graph.gemm(*input, *input) : input;
    if (!product || !graph.set_outputs({*product})) {
        state.SkipWithError("the graph does not build");
        return;
    }
    constexpr std::uint16_t tiles = 57;
    config::PipelineConfig config =
        config::PipelineConfig(tiles).with_automatic_input(*input, Precision::f16());
    config::PlannerSearchDomain domain;
    if (streaming) domain.attention_strategy = config::AttentionStrategy::Materialized;
    config = std::move(config).with_search_domain(std::move(domain)).with_planning_beam_width(1);
    config.standard_memory_reservation_bytes = streaming ? 0 : 49152;
    config.conversion_streaming = streaming ? config::ConversionStreamingPolicy::Always
                                            : config::ConversionStreamingPolicy::WhenRequired;
    const cost::TavrCostModel model;
    bool planned = false;
    for (auto _ : state) {
        const auto lowered = mid::lower(graph, config, model);
        planned = lowered.has_value();
        benchmark::DoNotOptimize(lowered);
    }
    state.counters["planned"] = planned ? 1 : 0;
}
BENCHMARK(BM_PlanSquareGemmOfOneInput)
    ->Args({384, 1, 0})
    ->Args({768, 1, 0})
    ->Args({512, 0, 1})
    ->Args({1024, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
