#pragma once

// Parameter weights stored once, independently of the compute grid that reads them.

#include <cstddef>
#include <span>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen::mid {

// The candidate with input `input_index` re-planned as one copy of block-major
// storage over the (column, inner) partitions of the configured tile count that
// put the fewest blocks on any tile (then use the most tiles, then the fewest
// column and inner partitions). Empty, or exactly one plan: nothing unless the
// candidate is a BlockedGemm with output-column blocks of at least 64 whose
// requirement for that input is block-major Matrix with a row block, and the
// input is a matrix.
[[nodiscard]] std::vector<OperatorPlan> independent_parameter_storage(
    const OperatorPlan& candidate, std::span<const TensorType> inputs, std::size_t input_index,
    const config::PipelineConfig& config);

}  // namespace zelk::codegen::mid
