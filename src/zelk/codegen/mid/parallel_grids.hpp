#pragma once

// Parallel-reduction variants of an output-stationary GEMM seed: the inner
// dimension is split over tiles too, and the partial results are summed. Grids
// are scored by a closed-form proxy and Pareto-pruned before any plan is built.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/metrics.hpp"
#include "zelk/codegen/mid/layout_hints.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/support/debug.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::mid {

// One grid under proxy evaluation.
struct ParallelGridCandidate {
    PlanMetrics<MemoryPeaks> metrics;
    GemmGrid grid;
    // 16-column groups the output columns spread over: padded per group when grouped.
    std::uint16_t physical_column_groups = 0;
    bool grouped = false;

    friend bool operator==(const ParallelGridCandidate&, const ParallelGridCandidate&) = default;
};

// The measures of a seed that qualifies for parallel reduction in one
// orientation. `rows` and `columns` are the result's as the kernel sees it:
// (M, N) when Normal, (N, M) when Swapped.
struct ParallelGemmShape {
    GemmOrientation orientation = GemmOrientation::Normal;
    std::uint32_t inner = 0;
    std::uint32_t normal_rows = 0;
    std::uint32_t normal_columns = 0;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    // The seed output tiling's tile count.
    std::uint16_t tile_count = 0;
    std::uint16_t column_groups = 0;
    std::uint16_t inner_groups = 0;
    std::optional<GroupedOutputLayout> grouping;
    std::optional<std::uint16_t> grouped_column_groups;
    // Product of input 0's extents before its last two.
    std::uint64_t outer_rows = 1;
    // Element bytes of the streamed operand, the stored operand and the output.
    std::uint64_t streamed_bytes = 0;
    std::uint64_t stored_bytes = 0;
    std::uint64_t output_bytes = 0;

    friend bool operator==(const ParallelGemmShape&, const ParallelGemmShape&) = default;
};

// The seed's measures when it is an output-stationary F16 BlockedGemm with
// 64-column blocks spreading its output columns over all its tiles, with two
// matrix inputs (each with a requirement) and standard, directly staged weights.
[[nodiscard]] std::optional<ParallelGemmShape> parallel_gemm_shape(
    const OperatorPlan& candidate, std::span<const TensorType> inputs, GemmOrientation orientation,
    const std::optional<GroupedOutputLayout>& grouped_output);

// Every grid that uses at least half the tiles, gives each inner partition
// some of K and fits the memory, with its proxy metrics, in generation order.
[[nodiscard]] std::vector<ParallelGridCandidate> parallel_grid_candidates(
    const ParallelGemmShape& shape, const target::HardwareMemoryConstraints& constraints);

// Under a constraint, the grids equal to its compute grid in its orientation.
// Otherwise the Pareto frontier among grids of equal inner partitions and
// grouping, ordered by (cycles, exchange cycles, total, grid, ungrouped first).
[[nodiscard]] std::vector<ParallelGridCandidate> prune_parallel_grids(
    std::vector<ParallelGridCandidate> grids, GemmOrientation orientation,
    const std::optional<GemmPlanConstraint>& constraint);

// The retained parallel-reduction plans of one orientation; empty when the
// seed does not qualify.
[[nodiscard]] std::vector<OperatorPlan> parallel_reduction_plans_for_orientation(
    const OperatorPlan& candidate, std::span<const TensorType> inputs, const TensorShape& output,
    const config::PipelineConfig& config, const cost::CostModel& costs, GemmOrientation orientation,
    bool distributed_result_is_useful, const std::optional<GemmPlanConstraint>& constraint,
    const std::optional<GroupedOutputLayout>& grouped_output);

// The Normal plans, then the Swapped ones.
[[nodiscard]] std::vector<OperatorPlan> parallel_reduction_plans(
    const OperatorPlan& candidate, std::span<const TensorType> inputs, const TensorShape& output,
    const config::PipelineConfig& config, const cost::CostModel& costs,
    bool distributed_result_is_useful, const std::optional<GemmPlanConstraint>& constraint,
    const std::optional<GroupedOutputLayout>& grouped_output);

}  // namespace zelk::codegen::mid

template <>
struct fmt::formatter<zelk::codegen::mid::ParallelGridCandidate> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::mid::ParallelGridCandidate& value,
                                         fmt::format_context& ctx) const;
};
