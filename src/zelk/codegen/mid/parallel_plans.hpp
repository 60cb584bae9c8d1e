#pragma once

// Building the parallel-reduction plans of the grids that survived the proxy:
// operand and result layouts of the three-axis grid, weight memory class,
// result split, grid order, exchange-word padding, grouped output columns,
// stored-operand staging and reduction staging.

#include <cstdint>
#include <optional>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/mid/layout_hints.hpp"
#include "zelk/codegen/mid/parallel_grids.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen::mid {

// On the first tiling of `axis`: blocks and padding multiple of 16, zero padding.
void balance_parallel_gemm_columns(Layout& layout, TensorAxis axis);

// On the first tiling of `axis`: block size and padding multiple rounded up to
// even, zero padding. False, and nothing changed, when rounding would overflow.
[[nodiscard]] bool pad_axis_to_f16_exchange_word(Layout& layout, TensorAxis axis);

// Pads every group of the last axis of input 1 and of the F16 output
// separately. False when the output is not F16, the grouping is empty, or
// either last axis is not tiled in a multiple of `groups` partitions; input 1
// may then already have changed.
[[nodiscard]] bool apply_grouped_output_layout(OperatorPlan& candidate,
                                               const GroupedOutputLayout& grouping);

// Every variant of every grid, in the order grid, weight memory class, result
// split and grid order, stored-operand staging, Complete before Streamed.
[[nodiscard]] std::vector<OperatorPlan> parallel_reduction_variants(
    const OperatorPlan& candidate, const ParallelGemmShape& shape,
    const std::vector<ParallelGridCandidate>& grids, const config::PipelineConfig& config,
    bool distributed_result_is_useful);

}  // namespace zelk::codegen::mid
