#pragma once

// A graph repeat planned as one loop: the body is planned once as a nested
// region and never unrolled.

#include <expected>
#include <map>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/graph/operation.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/mid/apply_plan.hpp"
#include "zelk/codegen/mid/error.hpp"
#include "zelk/codegen/mid/lowering_state.hpp"

namespace zelk::codegen::mid {

// A planned repeat, or the conversion of a sequence member or yield that has
// no copy geometry: then this branch cannot hold the repeat and is dropped.
using RepeatOutcome = std::expected<void, ConversionGeometryError>;

// Appends one Repeat operation (preceded by the conversions of the sequence
// members) and maps the repeat's results. Carried values, their yields and the
// results share storage; automatic outer inputs take the layouts the body chose.
// The rearrangements (the body's too) carry no mappings yet: the enclosing
// search's `prices` (built over `costs`) price the member and yield
// conversions and the body's search.
[[nodiscard]] std::expected<RepeatOutcome, LoweringError> lower_repeat(
    const Operation& operation, const Repeat& repeat, std::map<ValueId, MidValueId>& values,
    const ComputeGraph& graph, const config::PipelineConfig& config, const cost::CostModel& costs,
    const SearchPrices& prices, LoweringState& state, std::vector<MidOperation>& operations);

}  // namespace zelk::codegen::mid
