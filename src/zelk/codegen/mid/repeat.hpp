#pragma once

// A graph repeat planned as one loop: the body is planned once as a nested
// region and never unrolled.

#include <cstddef>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <utility>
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

// The body searches of one repeat across the parents of a search step. Parents
// differ mostly in plans of values the body never reads, so the body's search
// is kept per key of what it reads from the parent (the registry's size, which
// fixes the ids it hands out; the body's arguments with their storage groups
// and marks; every value whose origin is a body argument) and replayed on the
// next parent presenting that key. A search whose changes reach other values
// is not kept. Not safe to share between threads.
class RepeatBodyPlans {
  public:
    struct Key {
        std::size_t value_count = 0;
        std::map<ValueId, MidValueId> arguments{};
        // In id order, with their automatic and parameter marks.
        std::vector<MidValue> read{};
        std::vector<bool> automatic{};
        std::vector<bool> parameter{};

        friend bool operator==(const Key&, const Key&) = default;
    };
    // What the search did to the registry past the key, to do it again.
    struct Plan {
        std::expected<std::vector<MidOperation>, LoweringError> operations{};
        std::map<ValueId, MidValueId> values{};
        std::vector<MidValue> appended{};
        std::vector<MidValue> changed{};
        std::set<MidValueId> automatic_added{};
        std::set<MidValueId> automatic_removed{};
        std::set<MidValueId> parameter_added{};
        std::set<MidValueId> parameter_removed{};
    };

    [[nodiscard]] const Plan* find(const Key& key) const;
    void keep(Key key, Plan plan);
    // The searches kept.
    [[nodiscard]] std::size_t size() const { return plans_.size(); }

  private:
    // A step holds few parents and fewer keys: a list is enough.
    std::vector<std::pair<Key, Plan>> plans_{};
};

// A planned repeat, or the conversion of a sequence member or yield that has
// no copy geometry: then this branch cannot hold the repeat and is dropped.
using RepeatOutcome = std::expected<void, ConversionGeometryError>;

// Appends one Repeat operation (preceded by the conversions of the sequence
// members) and maps the repeat's results. Carried values, their yields and the
// results share storage; automatic outer inputs take the layouts the body chose.
// A carried value whose storage `needed_after` (graph values still read once
// the repeat has run, or required outputs) reads, itself or through a view
// made of it before the loop, is copied before the loop, which runs on the
// copy. The rearrangements (the body's too) carry no mappings yet: the enclosing
// search's `prices` (built over `costs`) price the member and yield
// conversions and the body's search. With `bodies`, a body search made for an
// earlier parent with the same key is replayed, unless a receiver listens.
[[nodiscard]] std::expected<RepeatOutcome, LoweringError> lower_repeat(
    const Operation& operation, const Repeat& repeat, std::map<ValueId, MidValueId>& values,
    const ComputeGraph& graph, const config::PipelineConfig& config, const cost::CostModel& costs,
    const SearchPrices& prices, LoweringState& state, std::vector<MidOperation>& operations,
    RepeatBodyPlans* bodies = nullptr, std::span<const ValueId> needed_after = {});

}  // namespace zelk::codegen::mid
