#pragma once

// One expansion of a partial plan by one candidate plan of the next operation.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/graph/operation.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/mid/lowering_state.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen::mid {

// Appends the conversions of the operation's inputs (in input order) and then
// the operator itself, planned by `plan` and priced by `costs`, and maps the
// operation's first result to its new value. An input read slice by slice
// (`single_use_inputs` true, one flag per input) may claim its producer's
// deferred output; a plan that offers one records no cycles of its own and
// parks its full cost in the offer. A conversion without copy geometry fails;
// the branch is then half changed and must be dropped. With `prices`,
// rearrangements are priced by the cache and carry no mappings yet. Without
// `log_costs`, the trace of the plan's costs is left out (a search rebuilding
// a child it has already costed).
[[nodiscard]] std::expected<void, ConversionGeometryError> apply_selected_plan(
    const Operation& operation, const TensorShape& output_shape, OperatorPlan plan,
    const std::vector<bool>& single_use_inputs, const cost::CostModel& costs,
    std::map<ValueId, MidValueId>& values, LoweringState& state,
    std::vector<MidOperation>& operations, const RearrangementPriceCache* prices = nullptr,
    bool log_costs = true);

// Takes back what `apply_selected_plan` does to a branch, whether it applied
// or failed: recorded before the call, `restore` leaves the map, the registry
// and the operations as they were. A search expands every candidate on one
// working copy of its parent instead of copying the parent for each.
class AppliedPlanUndo {
  public:
    AppliedPlanUndo(const Operation& operation, const std::map<ValueId, MidValueId>& values,
                    const LoweringState& state, const std::vector<MidOperation>& operations);

    void restore(std::map<ValueId, MidValueId>& values, LoweringState& state,
                 std::vector<MidOperation>& operations) const;

  private:
    std::size_t operations_ = 0;
    std::size_t values_ = 0;
    std::optional<ValueId> result_;
    std::optional<MidValueId> previous_;
    // Inputs still automatic, which a conversion may fix, with their layouts.
    std::vector<std::pair<MidValueId, Layout>> automatic_;
};

}  // namespace zelk::codegen::mid
