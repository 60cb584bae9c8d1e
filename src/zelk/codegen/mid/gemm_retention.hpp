#pragma once

// When two GEMM plans are interchangeable for the rest of the graph, whether a
// plan meets a configured pin, and the retention of the most precise GEMM plans
// of each such class.

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <variant>
#include <vector>

#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/axis.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/codegen/operator/requirements.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::mid {

// An element order with its block sizes dropped.
struct ElementOrderCompatibility {
    struct RowMajor {
        friend auto operator<=>(const RowMajor&, const RowMajor&) = default;
        friend bool operator==(const RowMajor&, const RowMajor&) = default;
    };
    struct BlockMajorMatrix {
        friend auto operator<=>(const BlockMajorMatrix&, const BlockMajorMatrix&) = default;
        friend bool operator==(const BlockMajorMatrix&, const BlockMajorMatrix&) = default;
    };
    struct BlockMajorTransposedMatrix {
        friend auto operator<=>(const BlockMajorTransposedMatrix&,
                                const BlockMajorTransposedMatrix&) = default;
        friend bool operator==(const BlockMajorTransposedMatrix&,
                               const BlockMajorTransposedMatrix&) = default;
    };

    std::variant<RowMajor, BlockMajorMatrix, BlockMajorTransposedMatrix, AmpOrder> value;

    friend auto operator<=>(const ElementOrderCompatibility&,
                            const ElementOrderCompatibility&) = default;
    friend bool operator==(const ElementOrderCompatibility&,
                           const ElementOrderCompatibility&) = default;
};

// How an output's axes are tiled, without partition counts and block sizes:
// per tiled axis in stored order (axis, padding groups, shard padding multiple).
using AxisStructure = std::vector<std::tuple<TensorAxis, std::uint16_t, std::uint32_t>>;

// The class of a GEMM plan: what the rest of the graph sees of it. Partition
// counts, block sizes, precisions, tile and replica counts are left out.
struct GemmPlanCompatibility {
    std::optional<GemmOrientation> orientation;             // blocked GEMMs only
    std::optional<ReductionStaging> reduction_staging;      // parallel reductions only
    // Per input requirement: order class, memory class, local staging.
    std::vector<std::tuple<ElementOrderCompatibility, MemoryClass, LocalOperandStaging>> inputs;
    std::tuple<ElementOrderCompatibility, MemoryClass, AxisStructure> output;

    friend auto operator<=>(const GemmPlanCompatibility&, const GemmPlanCompatibility&) = default;
    friend bool operator==(const GemmPlanCompatibility&, const GemmPlanCompatibility&) = default;
};

[[nodiscard]] ElementOrderCompatibility element_order_compatibility(const ElementOrder& order);

// Per tiled axis of `tiling`, in stored order: (axis, padding groups, shard padding multiple).
[[nodiscard]] AxisStructure axis_structure(const TensorTiling& tiling);

[[nodiscard]] GemmPlanCompatibility gemm_plan_compatibility(const OperatorPlan& candidate);

// Whether a plan is the parallel-reduction plan `constraint` pins: its exact
// geometry, and its stored operand (input 1, input 0 when swapped) in the
// pinned memory class and local staging.
[[nodiscard]] bool gemm_plan_matches(const GemmPlanConstraint& constraint,
                                     const OperatorDispatch& dispatch,
                                     std::span<const OperandRequirement> inputs);

// Prices every candidate once (`inputs`: the operation's input types in graph
// order), keeps the Pareto front within each compatibility class, and returns
// the best plan of every class plus the best of the rest up to `width` (more
// when the classes alone exceed it), in ranked order.
[[nodiscard]] std::vector<OperatorPlan> retain_precise_gemm_plans(
    std::vector<OperatorPlan> candidates, std::span<const TensorType> inputs,
    const TensorShape& output, const cost::CostModel& costs, std::size_t width);

}  // namespace zelk::codegen::mid

template <>
struct fmt::formatter<zelk::codegen::mid::ElementOrderCompatibility>
    : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::mid::ElementOrderCompatibility& value,
                                         fmt::format_context& ctx) const;
};
