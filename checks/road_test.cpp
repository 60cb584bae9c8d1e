/*
 * Takes tensor graphs through code generation and checks that the results don't depend on how many
 * TBB workers computed them. One test carries a GEMM workload from planning through the low
 * program, placement, kernels and exchange phases to the tile programs, and compares each of those
 * stages. The other stops at the low program for five small graphs and also looks for reads of
 * bytes that nothing wrote. The graph builders return a graph together with the config that refers
 * to its values, and the tests run the same workload inside task arenas of different sizes.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "checks/check.hpp"
#include "checks/pipeline_helpers.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/low/validate_reads.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/tile/program_lowering.hpp"
#include "zelk/target/hardware.hpp"
#include "zelk/target/program.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::checks {
namespace {

using namespace codegen;

// Every stage's result of one run down the road.
struct Road {
    // Kept apart by stage so that a mismatch can be traced: later stages take earlier ones as
    // input, so the first one that differs is where to look.
    MidGraph planned;
    low::LowProgram program;
    place::Placement placement;
    kernel::KernelBuildPlan kernels;
    std::vector<exchange::PhysicalExchangePhase> phases;
    std::vector<target::TileProgram> tile_programs;

    friend bool operator==(const Road&, const Road&) = default;
};

// The order is fixed by the data: placement and kernels are derived from the low program, phases
// need the placement, and the tile lowering needs all four.
Road run_road(const pipeline::GemmWorkload& workload, std::uint16_t tiles) {
    Road road;
    road.planned = ok(mid::lower(workload.graph, workload.config, cost::TavrCostModel{}));
    road.program = ok(low::lower_to_tiles(road.planned, workload.config));
    pipeline::check_sound_reads(road.program);
    road.placement = ok(place::place(road.program));
    road.kernels = ok(kernel::KernelBuildPlan::from_program(road.program));
    road.phases = ok(exchange::lower_exchanges(road.program, road.placement,
                                               target::HardwareTarget::Tavr.topology()));
    // Built once from the whole program, then asked for one tile at a time.
    const tile::TileProgramLowering lowering = ok(tile::TileProgramLowering::create(
        road.program, road.placement, road.phases, road.kernels, 0x4d000, tiles, false));
    // Goes up in tile order, so `tile_programs[i]` belongs to tile i.
    for (std::uint16_t tile = 0; tile < tiles; ++tile)
        road.tile_programs.push_back(ok(lowering.lower_tile(tile)));
    return road;
}

// The stages map over tiles and candidates in parallel; none may let the
// worker count show in its result.
TEST(Road, GemmRoadIsIndependentOfTheWorkerCount) {
    constexpr std::uint16_t tiles = 64;
    // The first dimension grows with the tile count: 8 * 64 = 512, or eight for each tile.
    const pipeline::GemmWorkload workload =
        pipeline::gemm_workload(TensorShape{8 * tiles, 64}, 128, tiles, false);

    Road serial;
    // `execute` returns only when the work is done, so writing to the local by reference is
    // enough. An arena of one slot leaves the calling thread to do the parallel work alone.
    tbb::task_arena(1).execute([&] { serial = run_road(workload, tiles); });
    Road parallel;
    // Four is an upper bound on the threads that join in, not a promise that four will.
    tbb::task_arena(4).execute([&] { parallel = run_road(workload, tiles); });

    // Two empty results would compare equal, so the size and the non-empty tile list are checked
    // before the comparisons count for anything.
    ASSERT_EQ(serial.tile_programs.size(), std::size_t{tiles});
    EXPECT_FALSE(serial.program.tiles.empty());
    EXPECT_TRUE(serial.planned == parallel.planned);
    EXPECT_TRUE(serial.program == parallel.program);
    EXPECT_TRUE(serial.placement == parallel.placement);
    EXPECT_TRUE(serial.kernels == parallel.kernels);
    EXPECT_TRUE(serial.phases == parallel.phases);
    EXPECT_TRUE(serial.tile_programs == parallel.tile_programs);
}

TensorFormat f16_format(Layout layout) { return {Precision::f16(), std::move(layout)}; }

Layout linear(std::uint16_t tiles, std::uint32_t grain) {
    return Layout::row_major(TensorTiling::linear(tiles, grain));
}

// Split heads into a GEMM: the GEMM reads the split (or its rearrangement)
// through the view of the projection the split leaves unmaterialized.
pipeline::GemmWorkload split_heads_gemm() {
    // Shapes must chain: x has 16 columns for the 16 rows of w, the projection has 64 columns, and
    // with a single head those 64 meet the 64 rows of w2.
    ComputeGraph graph;
    const ValueId x = ok(graph.host_input("x", TensorShape{1, 16, 16}));
    const ValueId w = ok(graph.parameter("w", TensorShape{16, 64}));
    const ValueId w2 = ok(graph.parameter("w2", TensorShape{64, 16}));
    const ValueId split = ok(graph.split_heads(ok(graph.gemm(x, w)), 1));
    ok(graph.set_outputs({ok(graph.gemm(split, w2))}));
    // The config names inputs by the ids the graph handed out, so the graph is built first and the
    // two are returned as a pair.
    config::PipelineConfig config = config::PipelineConfig(2)
                                        .with_automatic_input(x, Precision::f16())
                                        .with_automatic_input(w, Precision::f16())
                                        .with_automatic_input(w2, Precision::f16());
    return {std::move(graph), std::move(config)};
}

// Here the split follows an elementwise GELU instead of a projection. With 80 rows on 100 tiles, a
// division by whole rows would leave at least 20 tiles without one, while the weights are
// replicated.
pipeline::GemmWorkload gelu_split_heads_gemm() {
    constexpr std::uint16_t tiles = 100;
    ComputeGraph graph;
    const ValueId x = ok(graph.host_input("x", TensorShape{1, 80, 16}));
    const ValueId w = ok(graph.parameter("w", TensorShape{16, 32}));
    const ValueId split = ok(graph.split_heads(ok(graph.gelu(x)), 1));
    ok(graph.set_outputs({ok(graph.gemm(split, w))}));
    config::PipelineConfig config =
        config::PipelineConfig(tiles)
            .with_automatic_input(x, Precision::f16())
            .with_input(w, f16_format(Layout::row_major(TensorTiling::replicated(tiles))));
    return {std::move(graph), std::move(config)};
}

// Attention whose key or value arrives through a rearrangement read slice by slice.
pipeline::GemmWorkload rearranged_attention(std::uint32_t rows, bool linear_key) {
    constexpr std::uint16_t tiles = 4;
    ComputeGraph graph;
    const TensorShape shape{1, rows, 16};
    const ValueId q = ok(graph.host_input("q", shape));
    const ValueId k = ok(graph.host_input("k", shape));
    const ValueId v = ok(graph.host_input("v", shape));
    ok(graph.set_outputs({ok(graph.flash_attention(q, k, v))}));
    const TensorFormat rows_format = f16_format(Layout::row_sharded(tiles));
    const TensorFormat linear_format = f16_format(linear(tiles, 4));
    // Exactly one of key and value gets the linear format. With `linear_key` true it is k, and v
    // stays row sharded like q; with false the two swap.
    config::PipelineConfig config = config::PipelineConfig(tiles)
                                        .with_input(q, rows_format)
                                        .with_input(k, linear_key ? linear_format : rows_format)
                                        .with_input(v, linear_key ? rows_format : linear_format);
    return {std::move(graph), std::move(config)};
}

// Projections split into one head each: 85 keys staged in 128 padded rows.
pipeline::GemmWorkload projected_attention() {
    constexpr std::uint16_t tiles = 4;
    ComputeGraph graph;
    const ValueId x = ok(graph.host_input("x", TensorShape{1, 85, 64}));
    config::PipelineConfig config(tiles);
    config = std::move(config).with_automatic_input(x, Precision::f16());
    // Filled in the order wq, wk, wv. The calls below pick heads by position, so reordering the
    // names would change which projection becomes which attention input.
    std::vector<ValueId> heads;
    for (const char* name : {"wq", "wk", "wv"}) {
        const ValueId weights = ok(graph.parameter(name, TensorShape{64, 64}));
        config = std::move(config).with_automatic_input(weights, Precision::f16());
        heads.push_back(ok(graph.split_heads(ok(graph.gemm(x, weights)), 1)));
    }
    ok(graph.set_outputs({ok(graph.flash_attention(heads[0], heads[1], heads[2]))}));
    return {std::move(graph), std::move(config)};
}

// Roads where a consumer reads a deferred value: each read must find what
// was really written, the same on one worker and on eight.
TEST(Road, DeferredReadsFindWrittenBytes) {
    // The name goes into the failure trace. Building the vector from a braced list copies each
    // pair, so a workload must be copyable.
    const std::vector<std::pair<std::string, pipeline::GemmWorkload>> workloads = {
        {"split heads into a GEMM", split_heads_gemm()},
        {"GELU, split heads into a GEMM on 100 tiles", gelu_split_heads_gemm()},
        {"attention with a linear value", rearranged_attention(64, false)},
        {"attention with a linear key", rearranged_attention(192, true)},
        {"projections into attention", projected_attention()},
    };
    for (const auto& [name, workload] : workloads) {
        SCOPED_TRACE(name);
        low::LowProgram serial;
        tbb::task_arena(1).execute([&] {
            serial = ok(low::lower_to_tiles(
                ok(mid::lower(workload.graph, workload.config, cost::TavrCostModel{})),
                workload.config));
        });
        low::LowProgram parallel;
        tbb::task_arena(8).execute([&] {
            parallel = ok(low::lower_to_tiles(
                ok(mid::lower(workload.graph, workload.config, cost::TavrCostModel{})),
                workload.config));
        });
        // Checking the serial program is enough, because the next expectation requires the
        // parallel one to equal it. The streamed text is built only on failure, when `fault` holds
        // a value.
        const auto fault = low::find_unwritten_read(serial);
        EXPECT_FALSE(fault.has_value()) << support::debug_form(fault.value_or(low::UnwrittenRead{}));
        EXPECT_TRUE(serial == parallel);
    }
}

}  // namespace
}  // namespace zelk::checks
