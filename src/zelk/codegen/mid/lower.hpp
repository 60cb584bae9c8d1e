#pragma once

// The planning entry: from a tensor graph, a configuration and a cost model to
// the planned graph (or its best few alternatives, or the best with its tile
// program).

#include <cstddef>
#include <expected>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/program.hpp"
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

// The best planned graph and its tile program. Plan search lowers its
// finalist to tiles to test it against the tile's memory; the road takes that
// program on rather than lower the plan again. `program` is what
// `low::lower_to_tiles(planned, config)` gives, its refusal included.
struct PlannedProgram {
    MidGraph planned;
    std::expected<low::LowProgram, low::LowLoweringError> program;
};

// As `lower`, handing on the finalist's tile program.
[[nodiscard]] std::expected<PlannedProgram, LoweringError> lower_with_program(
    const ComputeGraph& graph, const config::PipelineConfig& config, const cost::CostModel& costs);

}  // namespace zelk::codegen::mid
