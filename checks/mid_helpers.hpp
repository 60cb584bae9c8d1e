#pragma once

// Functions the planner checks share: draws of precisions, extents and
// formats, a lookup of planned values, one structural assertion over planned
// conversions, and a cost model whose GEMM precision choice is predictable.

#include <cstdint>
#include <span>

#include "checks/random.hpp"
#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"

namespace zelk::checks::mid {

// One boolean draw: true gives F16, false F32.
[[nodiscard]] codegen::Precision precision(Random& random);

// One 32-bit draw in [1, 4].
[[nodiscard]] std::uint32_t small_dimension(Random& random);

// One 32-bit draw in [1, 128].
[[nodiscard]] std::uint32_t dimension(Random& random);

[[nodiscard]] codegen::TensorFormat format(codegen::Precision precision, codegen::Layout layout);

// Three boolean draws: replicated (else rows split) over `tiles`, interleaved
// (else standard) memory, and the precision.
[[nodiscard]] codegen::TensorFormat random_format(Random& random, std::uint16_t tiles);

// The graph's value at `id`; an id past the list fails the check.
[[nodiscard]] const codegen::MidValue& value(const codegen::MidGraph& graph,
                                             codegen::MidValueId id);

// Every single-input, single-result cast among `operations` changes the
// precision alone, and every rearrangement the layout alone. Repeat bodies
// are not entered.
void assert_conversions_are_explicit(const codegen::MidGraph& graph,
                                     std::span<const codegen::MidOperation> operations);

// A GEMM costs 0 when it multiplies in F16 and has an even number of result
// columns, or in F32 and an odd number, else 1; everything else is free.
class ColumnParityCost final : public codegen::cost::CostModel {
  public:
    [[nodiscard]] std::uint64_t operator_cycles(const codegen::MidOperator& op,
                                                const codegen::OperatorDispatch& dispatch,
                                                const codegen::OperatorRequirements& requirements,
                                                std::span<const codegen::TensorType> inputs,
                                                const codegen::TensorType& output) const override;
    [[nodiscard]] std::uint64_t cast_cycles(const codegen::TensorType& input,
                                            codegen::Precision to) const override;
    [[nodiscard]] codegen::CostEstimate rearrangement_cost(
        const codegen::TensorShape& shape, codegen::Precision precision,
        codegen::ConversionStrategy strategy, const codegen::Layout& from,
        const codegen::Layout& to,
        std::span<const codegen::ConversionMapping> mappings) const override;
};

}  // namespace zelk::checks::mid
