#pragma once

// The planning entry: from a tensor graph, a configuration and a cost model to
// the planned graph (or its best few alternatives).

#include <cstddef>
#include <expected>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/mid/error.hpp"

namespace zelk::codegen::mid {

// The best planned graph.
[[nodiscard]] std::expected<MidGraph, LoweringError> lower(const ComputeGraph& graph,
                                                           const config::PipelineConfig& config,
                                                           const cost::CostModel& costs);

// The best max(finalist_count, 1) planned graphs, best first; fewer when fewer
// partial plans survive the search. A retained plan that tile lowering or
// placement would refuse for memory or loop storage gives way to the next;
// the first such refusal is the error when no plan is left. One whose inputs
// do not fit, or leave an automatic input without a layout, refuses the graph
// unless a plan was already accepted; then it only gives way.
[[nodiscard]] std::expected<std::vector<MidGraph>, LoweringError> lower_finalists(
    const ComputeGraph& graph, const config::PipelineConfig& config, const cost::CostModel& costs,
    std::size_t finalist_count);

}  // namespace zelk::codegen::mid
