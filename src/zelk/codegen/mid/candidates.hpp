#pragma once

// The candidate plans of one graph operation: the planner's single source of
// operator plans. Head splitting and attention are built here; GEMMs and the
// element-wise operators come from their generators; every kind then passes
// the same filters.

#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/graph/operation.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/mid/layout_hints.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen::mid {

// One plan per output layout: the consumers' layouts when given, else the
// query, key and key-value layouts the configured tile count allows, each
// only where every element of the output has a place in its order at the
// input's precision. Empty unless there is one input, stored so that every
// element has a place in its order (a fixed layout may not be), and the
// output is [h, R, D] with 16-bit h > 0 and R.
[[nodiscard]] std::vector<OperatorPlan> split_heads_plans(
    const SplitHeadsOptions& options, std::span<const TensorType> inputs, const TensorShape& output,
    const config::PipelineConfig& config, std::span<const Layout> direct_consumer_layouts);

// The Flash and Materialized plans the strategy asks for; empty when the
// operands or options admit none. Absent when the heads' key partitions
// exceed the tiles: the operation then gets no plan at all.
[[nodiscard]] std::optional<std::vector<OperatorPlan>> attention_plans(
    const AttentionOptions& options, std::span<const TensorType> inputs,
    const config::PipelineConfig& config);

// Whether the operator, its operands in the formats the plan requires, fits
// one tile's memory under the configured reservation and budget.
[[nodiscard]] bool plan_fits_operator_memory(const OperatorPlan& plan,
                                             std::span<const TensorType> inputs,
                                             const TensorShape& output,
                                             const config::PipelineConfig& config);

// The plans the search may choose for `operation` with its inputs in their
// current types: built by kind, then kept when they support the inputs and
// fit one tile, then, under a GEMM plan constraint for the operation, when
// they match it. `costs`, `distributed_result_is_useful` and `grouped_output`
// serve GEMMs only; `direct_consumer_layouts` serves head splitting only.
[[nodiscard]] std::vector<OperatorPlan> plans_for_operation(
    const Operation& operation, std::span<const TensorType> inputs,
    const std::vector<bool>& parameter_inputs, const TensorShape& output,
    const config::PipelineConfig& config, const cost::CostModel& costs,
    bool distributed_result_is_useful, const std::optional<GroupedOutputLayout>& grouped_output,
    std::span<const Layout> direct_consumer_layouts);

}  // namespace zelk::codegen::mid
