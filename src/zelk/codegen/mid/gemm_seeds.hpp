#pragma once

// Output-stationary GEMM plans for the matrix unit: one per result grid,
// precision, weight placement and output-column block, and the plain
// one-column plans. Every other GEMM plan grows from one of these seeds.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/graph/operation.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::mid {

// How a seed stores its weights: split over `inner_partitions` tiles along K
// (1: every tile of a grid column holds all of K), in this memory class.
struct AmpWeightPlacement {
    std::uint16_t inner_partitions = 1;
    MemoryClass memory_class = MemoryClass::Standard;

    [[nodiscard]] static constexpr AmpWeightPlacement resident(MemoryClass memory_class) {
        return {1, memory_class};
    }
    [[nodiscard]] static constexpr AmpWeightPlacement sharded(std::uint16_t inner_partitions,
                                                              MemoryClass memory_class) {
        return {inner_partitions, memory_class};
    }

    friend bool operator==(const AmpWeightPlacement&, const AmpWeightPlacement&) = default;
};

// What the matrix-unit kernels support per multiply precision.
// Bytes the kernel may read past the left operand; absent: no matrix-unit plan.
[[nodiscard]] std::optional<std::uint32_t> gemm_left_access_tail(Precision precision);
[[nodiscard]] bool gemm_supports_weight_memory(Precision precision, MemoryClass memory_class);
// Output columns of one kernel call, in the order seeds try them.
[[nodiscard]] std::span<const std::uint32_t> amp_output_column_blocks(Precision precision);
[[nodiscard]] AccumulationPrecision gemm_accumulation_precision(Precision precision);

// The BlockedGemm dispatch of a GEMM operator, loading its weights as
// standard. Any other operator is a broken invariant.
[[nodiscard]] OperatorDispatch blocked_gemm_dispatch(const MidOperator& op,
                                                     const GemmGeometry& geometry);

// The output-stationary plan over the geometry's R x C result grid: the left
// operand streamed per grid row, the weights replicated over the rows (resident
// standard placement) or stored over the column and inner partitions, the
// output in the matrix unit's result order.
[[nodiscard]] OperatorPlan amp_grid_gemm_plan(const GemmOptions& options, Precision precision,
                                              std::uint32_t left_tail, const GemmGeometry& geometry,
                                              AmpWeightPlacement weights);

// The one-column plan over `tile_count` row tiles. Weights and output are tiled
// in 64-column blocks whatever `output_columns` (one kernel call) is.
[[nodiscard]] OperatorPlan amp_gemm_plan(const GemmOptions& options, Precision precision,
                                         std::uint16_t inner, std::uint32_t left_tail,
                                         std::uint32_t output_columns, std::uint16_t tile_count);

// Every seed plan for `tile_count` tiles that the domain's GEMM precisions and
// weight memory classes permit, in generation order, without repeats.
[[nodiscard]] std::vector<OperatorPlan> gemm_seed_plans_for_tile_count(
    const GemmOptions& options, std::uint16_t tile_count,
    const config::PlannerSearchDomain& domain);

}  // namespace zelk::codegen::mid

template <>
struct fmt::formatter<zelk::codegen::mid::AmpWeightPlacement> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::mid::AmpWeightPlacement& value,
                                         fmt::format_context& ctx) const;
};
