#pragma once

// Cutting the expanded beam back to its width: branches that leave the same
// situation for the rest of the region compete on cost and memory alone, and
// the survivors are chosen for diversity of future formats and memory use.

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/metrics.hpp"
#include "zelk/codegen/mid/gemm_retention.hpp"
#include "zelk/codegen/mid/records.hpp"
#include "zelk/codegen/operator/deferred.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::mid {

// What a branch leaves for later operations of one graph value. Storage groups
// are renumbered by first appearance, so no mid value id enters.
struct FutureValueState {
    ValueId origin;
    TensorType tensor_type;
    bool automatic_input = false;
    bool parameter = false;
    std::uint32_t allocation_copies = 1;
    std::uint32_t storage_class = 0;

    friend auto operator<=>(const FutureValueState&, const FutureValueState&) = default;
    friend bool operator==(const FutureValueState&, const FutureValueState&) = default;
};

// An offer of a deferred output over the value's producer's source input.
struct FutureDeferredState {
    ValueId origin;
    TensorType source_type;
    bool source_automatic_input = false;
    bool source_parameter = false;
    std::uint32_t source_storage_class = 0;
    DeferredTransform transform;
    CostEstimate unfused_cost{};
    bool claimed = false;

    friend auto operator<=>(const FutureDeferredState&, const FutureDeferredState&) = default;
    friend bool operator==(const FutureDeferredState&, const FutureDeferredState&) = default;
};

// Equal for branches that differ only in mid value numbering.
struct FutureBeamState {
    std::vector<FutureValueState> values;       // ascending origin
    std::vector<FutureDeferredState> deferred;  // ascending origin
    // Per required equal-format pair: the pair and whether it already holds.
    std::vector<std::tuple<ValueId, ValueId, bool>> equal_formats_satisfied;

    friend auto operator<=>(const FutureBeamState&, const FutureBeamState&) = default;
    friend bool operator==(const FutureBeamState&, const FutureBeamState&) = default;
};

enum class FutureFormatRole : std::uint8_t { Value, DeferredSource };

// A format as later consumers see it: block sizes, partition, tile and
// replica counts dropped.
struct FutureFormatEntry {
    ValueId origin;
    FutureFormatRole role = FutureFormatRole::Value;
    Precision precision;
    ElementOrderCompatibility order;
    MemoryClass memory_class = MemoryClass::Standard;
    AxisStructure axes;

    friend auto operator<=>(const FutureFormatEntry&, const FutureFormatEntry&) = default;
    friend bool operator==(const FutureFormatEntry&, const FutureFormatEntry&) = default;
};

// A child as retention holds it, in place of the child itself: a search
// expands thousands of children and retains a few, and a plan is far smaller
// than a branch, so the retained ones are rebuilt from their parents.
struct ChildSource {
    std::size_t parent = 0;  // the parent's position in the beam
    // Applied to the parent, it rebuilds the child. It lives in the step's plan
    // cache: filing thousands of children copies no plan.
    const OperatorPlan* plan = nullptr;
    // The child itself, where rebuilding it would repeat a nested search.
    std::optional<BeamBranch> branch;
    MemoryPeaks peak_memory{};  // the child's, as checked
};

struct RankedChild {
    ChildSource source;
    // Cycles: deferred-aware score plus format-equality cost; memory: the child's peaks.
    PlanMetrics<MemoryPeaks> objective;
    std::vector<FutureFormatEntry> compatibility;
    std::size_t order = 0;  // position among the expanded children
};

struct RetainedChildren {
    std::vector<ChildSource> children;  // ascending objective cycles
    std::uint64_t pareto_dominated = 0;
    std::uint64_t equivalent = 0;
    std::uint64_t diversity_representatives = 0;
};

struct RetainedBeam {
    std::vector<BeamBranch> branches;
    std::uint64_t pareto_dominated = 0;
    std::uint64_t equivalent = 0;
    std::uint64_t diversity_representatives = 0;
};

// `future_origins`: the graph values later operations, the region's outputs or
// its constraints may still need.
[[nodiscard]] FutureBeamState future_beam_state(const BeamBranch& branch,
                                                const std::set<ValueId>& future_origins,
                                                const RegionPlanningConstraints& constraints);

// Equal for equal states; reads the fields that tell states apart most often.
[[nodiscard]] std::uint64_t future_beam_state_hash(const FutureBeamState& state);

[[nodiscard]] std::vector<FutureFormatEntry> future_format_compatibility(
    const BeamBranch& branch, const std::set<ValueId>& future_origins);

// Cycles of making the first value of every realized pair look like the second.
[[nodiscard]] std::uint64_t format_equality_cost(const BeamBranch& branch,
                                                 std::span<const std::pair<ValueId, ValueId>> pairs,
                                                 const cost::CostModel& costs);

// The widest beam plan search keeps. Every partial plan kept is expanded by
// every candidate of the next operation, and a beam that cuts nothing keeps
// every Pareto survivor: a few operations on, millions of partial plans,
// more than memory holds.
inline constexpr std::size_t MAXIMUM_PLANNING_BEAM_WIDTH = 1024;

// The width plan search cuts to: the configured one, at least 1 and at most
// MAXIMUM_PLANNING_BEAM_WIDTH.
[[nodiscard]] inline std::size_t planning_beam_width(const config::PipelineConfig& config) {
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(config.planning_beam_width, 1, MAXIMUM_PLANNING_BEAM_WIDTH));
}

// At most `width` (at least 1) of `branches`, in ascending objective cycles.
[[nodiscard]] RetainedBeam retain_pareto_beam(std::vector<BeamBranch> branches,
                                              const std::set<ValueId>& future_origins,
                                              const RegionPlanningConstraints& constraints,
                                              const cost::CostModel& costs, std::size_t width);

// How retention ranks a child, found from the child alone, so that the tasks
// that expand children can rank them and only the filing stays in order.
struct ChildRank {
    FutureBeamState key;
    // Of `key`, so that filing compares whole states only within one hash.
    std::uint64_t key_hash = 0;
    // Deferred-aware score plus format-equality cost.
    std::uint64_t cycles = 0;
    std::vector<FutureFormatEntry> compatibility;
};

// `retain_pareto_beam` fed one child at a time: each child joins the Pareto
// front of its future-state group as it arrives, and only the fronts' sources
// are held, never the children. Groups are independent and each sees its
// members in arrival order, so adding a list in order and retaining gives
// exactly `retain_pareto_beam` of that list.
class ParetoBeam {
  public:
    // The arguments must outlive the beam.
    ParetoBeam(const std::set<ValueId>& future_origins,
               const RegionPlanningConstraints& constraints, const cost::CostModel& costs)
        : future_origins_(future_origins), constraints_(constraints), costs_(costs) {}

    // Ranks `child` (its peaks are `source.peak_memory`), then takes `source`
    // and holds it while the child is on its group's front. Nothing is taken
    // from `source` before the child is ranked.
    void add(const BeamBranch& child, ChildSource&& source);
    // `add` in two steps: `rank` reads only the child and the beam's fixed
    // arguments and may run on any thread; `file` takes ranks in arrival order.
    [[nodiscard]] ChildRank rank(const BeamBranch& child) const;
    void file(ChildRank rank, ChildSource source);
    // Children added so far.
    [[nodiscard]] std::size_t added() const { return added_; }
    [[nodiscard]] RetainedChildren retain(std::size_t width) &&;

  private:
    const std::set<ValueId>& future_origins_;
    const RegionPlanningConstraints& constraints_;
    const cost::CostModel& costs_;
    // A front's state beside its hash, found where the child is ranked.
    struct FrontKey {
        FutureBeamState state;
        std::uint64_t hash = 0;

        friend bool operator==(const FrontKey& left, const FrontKey& right) {
            return left.hash == right.hash && left.state == right.state;
        }
    };
    struct FrontKeyHash {
        std::size_t operator()(const FrontKey& key) const noexcept { return key.hash; }
    };
    // Retention orders survivors by cycles and arrival, never by front.
    std::unordered_map<FrontKey, std::vector<RankedChild>, FrontKeyHash> fronts_;
    std::size_t added_ = 0;
    std::uint64_t pareto_dominated_ = 0;
    std::uint64_t equivalent_ = 0;
};

}  // namespace zelk::codegen::mid

#define ZELK_BEAM_FORMATTER(Type)                                                     \
    template <>                                                                       \
    struct fmt::formatter<zelk::codegen::mid::Type> : zelk::support::PlainFormatter { \
        fmt::format_context::iterator format(const zelk::codegen::mid::Type& value,   \
                                             fmt::format_context& ctx) const;         \
    };

ZELK_BEAM_FORMATTER(FutureValueState)
ZELK_BEAM_FORMATTER(FutureDeferredState)
ZELK_BEAM_FORMATTER(FutureBeamState)

#undef ZELK_BEAM_FORMATTER
