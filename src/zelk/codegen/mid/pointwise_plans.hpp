#pragma once

// Plans of the element-wise operators (Gelu, Add): every operand in one
// format, either an input's own format or a flat linear ownership.

#include <span>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen::mid {

// For every input of the output's shape whose precision the class permits
// (Gelu: input 0 only), a plan per candidate format: the flat formats (unless
// conversions always stream), then the input's own format. No repeats, and
// none whose result's largest shard with the standard reservation exceeds the
// tile (`plan_fits_operator_memory` would refuse it) or whose linear ownership
// cuts a tile of the result into more than 256 row pieces; empty for an
// operator other than Gelu or Add.
[[nodiscard]] std::vector<OperatorPlan> pointwise_plans(const MidOperator& op,
                                                        config::OperatorClass operator_class,
                                                        std::span<const TensorType> inputs,
                                                        const TensorShape& output,
                                                        const config::PipelineConfig& config);

// Linear ownership of the flattened tensor in 8-byte grains for the resolved
// active tile counts that no larger count beats on shards starting mid-row,
// in increasing tile count; each followed by the input's own order with
// linear ownership when that order survives it.
[[nodiscard]] std::vector<TensorFormat> pointwise_flat_formats(
    const TensorType& input, const TensorShape& output, const config::PipelineConfig& config);

}  // namespace zelk::codegen::mid
