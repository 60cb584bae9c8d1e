#pragma once

// Workloads the end-to-end checks drive through the whole pipeline.

#include <cstdint>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/low/program.hpp"

namespace zelk::checks::pipeline {

struct GemmWorkload {
    codegen::ComputeGraph graph;
    codegen::config::PipelineConfig config;
};

// Host input "left" of `left_shape` times parameter "right" [64, columns], the
// product the only output; left F16 in the matrix unit's left order (inner
// block 64), right F16 block-major (row block 64), both over `tiles`. With
// `narrow_tiles` the search considers `tiles` active tiles only.
[[nodiscard]] GemmWorkload gemm_workload(codegen::TensorShape left_shape, std::uint32_t columns,
                                         std::uint16_t tiles, bool narrow_tiles);

// Fails the check when some copy, transfer or kernel run of the program reads
// an unmaterialized shard or bytes nothing wrote before it.
void check_sound_reads(const codegen::low::LowProgram& program);

// The kernel runs of every tile's top-level work, tile after tile, each tile's in work order.
[[nodiscard]] std::vector<const codegen::low::KernelRun*> top_level_kernel_runs(
    const codegen::low::LowProgram& program);

}  // namespace zelk::checks::pipeline
