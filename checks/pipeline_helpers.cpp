/*
 * Builds a one-GEMM graph with a matching configuration, and reads back the lowered program that
 * such a workload leads to. The configuration names inputs by the ids the graph handed out, so the
 * two belong together and are returned as a pair. The program helpers fail on an unsound read and
 * collect the kernel runs for closer inspection.
 */
#include "checks/pipeline_helpers.hpp"

#include <utility>

#include "checks/check.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/low/validate_reads.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::checks::pipeline {

using codegen::Layout;
using codegen::Precision;
using codegen::TensorFormat;

GemmWorkload gemm_workload(codegen::TensorShape left_shape, std::uint32_t columns,
                           std::uint16_t tiles, bool narrow_tiles) {
    codegen::ComputeGraph graph;
    const codegen::ValueId left = ok(graph.host_input("left", std::move(left_shape)));
    // The parameter has 64 rows, so the last extent of left_shape has to be 64 for the product to
    // exist.
    const codegen::ValueId right = ok(graph.parameter("right", codegen::TensorShape{64, columns}));
    const codegen::ValueId product = ok(graph.gemm(left, right));
    ok(graph.set_outputs({product}));

    codegen::config::PipelineConfig config(tiles);
    if (narrow_tiles)
        config = std::move(config).with_search_domain(
            codegen::config::PlannerSearchDomain{}.with_active_tile_counts({tiles}));
    config = std::move(config)
                 .with_input(left, TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)})
                 .with_input(right,
                             TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
    return GemmWorkload{std::move(graph), std::move(config)};
}

void check_sound_reads(const codegen::low::LowProgram& program) {
    // An empty result is the passing case.
    const auto fault = codegen::low::find_unwritten_read(program);
    ZELK_CHECK_MSG(!fault, "the program reads what nothing wrote: {}", support::debug_form(*fault));
}

std::vector<const codegen::low::KernelRun*> top_level_kernel_runs(
    const codegen::low::LowProgram& program) {
    // The result holds pointers, not copies, so the program must stay alive and unchanged while
    // they are used. Work items of other kinds are skipped.
    std::vector<const codegen::low::KernelRun*> runs;
    for (const codegen::low::TileWorkList& list : program.tiles)
        for (const codegen::low::TileWorkRef item : program.work(list))
            if (const auto* kernel = item.get_if<codegen::low::TileWorkRef::Kernel>())
                runs.push_back(&kernel->run);
    return runs;
}

}  // namespace zelk::checks::pipeline
