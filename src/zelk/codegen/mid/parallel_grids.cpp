/*
 * Turns an output-stationary GEMM plan into plans that also split the inner dimension K over tiles
 * and sum the partial results. For each orientation, control runs from qualifying the seed into a
 * set of measures, through enumerating grids and scoring them with integer arithmetic, to pruning
 * them. Only the surviving grids are expanded into full plans, which are then filtered by a
 * constraint or by the cost model. Nothing is kept between calls; each stage hands its result to
 * the next, and a seed that does not qualify ends the chain with an empty list.
 */
#include "zelk/codegen/mid/parallel_grids.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>

#include "zelk/codegen/mid/beam_retention.hpp"
#include "zelk/codegen/mid/gemm_retention.hpp"
#include "zelk/codegen/mid/parallel_plans.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::mid {
namespace {

namespace log = support::log;

// Output columns and K are both counted in groups of this width, so an operand block measured in
// groups on both sides needs the factor twice to become elements.
constexpr std::uint32_t GROUP_COLUMNS = 16;
constexpr std::uint32_t SEED_OUTPUT_COLUMNS = 64;
// A run over the local rows costs 4 cycles per row plus a fixed 160: 32 rows cost 288, a single
// row 164. Grids that cut the rows very thin therefore score poorly.
constexpr std::uint64_t ROW_RUN_ELEMENT_CYCLES = 4;
constexpr std::uint64_t ROW_RUN_OVERHEAD_CYCLES = 160;
// The reduction step is charged this many buffers, each the size of one tile's partial result.
constexpr std::uint64_t REDUCTION_BUFFERS = 4;

using support::div_ceil;
using support::saturating_add;
using support::saturating_mul;

// Clamps where a bare cast would wrap: 70000 becomes 65535, not 4464.
std::uint16_t saturate_u16(std::uint64_t value) {
    return static_cast<std::uint16_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint16_t>::max()));
}

std::uint32_t saturate_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Partitions of the first tiling of `axis`, absent when none names it.
std::optional<std::uint16_t> axis_partitions(const Layout& layout, TensorAxis axis) {
    for (const AxisTiling& tiling : layout.tiling.axes)
        if (tiling.axis == axis) return tiling.partitions;
    return std::nullopt;
}

// The shape needs a rank of at least one, or the index wraps around; the caller checks for rank
// two first.
std::uint32_t last_extent(const TensorShape& shape) {
    return shape[shape.rank() - 1];
}

// An overflowing product sticks at the maximum, so an enormous size cannot wrap to a small one and
// slip under a memory limit. An empty list gives 1.
std::uint64_t saturating_product(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t product = 1;
    for (const std::uint64_t factor : factors) product = saturating_mul(product, factor);
    return product;
}

// Column groups after padding every output group separately to whole lanes. With 120 columns in 3
// groups and a lane multiple of 16, each group has 40 columns, pads to 3 lanes, and the result is
// 9, where ungrouped packing needs 8.
std::optional<std::uint16_t> grouped_column_groups(
    std::uint32_t columns, std::uint16_t column_groups,
    const std::optional<GroupedOutputLayout>& grouping) {
    if (!grouping) return std::nullopt;
    const std::uint32_t groups = grouping->groups;
    // A zero lane multiple pads to nothing: no grouping.
    if (groups == 0 || columns % groups != 0 || grouping->physical_lane_multiple == 0)
        return std::nullopt;
    const std::uint32_t padded = saturate_u32(
        saturating_mul(div_ceil(columns / groups, grouping->physical_lane_multiple), groups));
    // A count clamped to the 32-bit maximum also fails this narrowing, so overflow ends as no
    // grouping. A count below the ungrouped one is refused too: 96 columns in 3 groups with a
    // multiple of 32 give 3, fewer than the 6 groups the columns occupy.
    const auto narrow = support::checked_narrow<std::uint16_t>(padded);
    if (!narrow || *narrow < column_groups) return std::nullopt;
    return narrow;
}

// The proxy of one grid, or nothing when it does not fit the memory.
std::optional<PlanMetrics<MemoryPeaks>> proxy_metrics(
    const ParallelGemmShape& shape, std::uint64_t inner_partitions, std::uint64_t local_rows,
    std::uint64_t local_columns, std::uint64_t local_inner,
    const target::HardwareMemoryConstraints& constraints) {
    // Units differ among the arguments: local_rows counts single rows, while local_columns and
    // local_inner count 16-wide groups. Leading dimensions multiply the rows in each run.
    const std::uint64_t outer = shape.outer_rows;
    const std::uint64_t row_run = saturating_add(
        saturating_product({outer, local_rows, ROW_RUN_ELEMENT_CYCLES}), ROW_RUN_OVERHEAD_CYCLES);
    // One row run is charged for each pair of a local column group and a local inner group.
    const std::uint64_t compute = saturating_product({local_columns, local_inner, row_run});
    // The three terms scale with the stored operand, the streamed operand and the partial results
    // passed between inner partitions. The last uses inner_partitions - 1, so the count must be at
    // least 1; enumeration starts at 2.
    const std::uint64_t communication =
        saturating_add(saturating_add(saturating_mul(local_columns, local_inner),
                                      saturating_mul(local_rows, local_inner)),
                       saturating_product({local_rows, local_columns, inner_partitions - 1}));
    const std::uint64_t left_bytes =
        saturating_product({outer, local_rows, local_inner, GROUP_COLUMNS, shape.streamed_bytes});
    const std::uint64_t right_bytes = saturating_product(
        {local_columns, GROUP_COLUMNS, local_inner, GROUP_COLUMNS, shape.stored_bytes});
    const std::uint64_t partial_bytes =
        saturating_product({outer, local_rows, local_columns, GROUP_COLUMNS, shape.output_bytes});
    const std::uint64_t convolution_bytes =
        saturating_add(saturating_add(left_bytes, right_bytes), partial_bytes);
    // Convolution and reduction are treated as separate phases, so the peak is the larger of the
    // two and not their sum. Reduction wins once three partial results outweigh both operands
    // together.
    const std::uint64_t temporary_bytes =
        std::max(convolution_bytes, saturating_mul(partial_bytes, REDUCTION_BUFFERS));

    if (temporary_bytes > constraints.total_bytes) return std::nullopt;
    // The stored operand and the partial result must also fit the interleaved limit together, even
    // when the total limit is met.
    if (saturating_add(right_bytes, partial_bytes) > constraints.interleaved_bytes)
        return std::nullopt;
    return PlanMetrics<MemoryPeaks>{
        .cost = {.cycles = saturating_add(compute, communication),
                 .exchange_cycles = communication},
        .memory = {.standard = temporary_bytes, .total = temporary_bytes},
    };
}

// Plans whose output tiling pads some axis per group.
std::size_t grouped_count(const std::vector<OperatorPlan>& plans) {
    return static_cast<std::size_t>(
        std::count_if(plans.begin(), plans.end(), [](const OperatorPlan& plan) {
            const auto& axes = plan.requirements.output.format.layout.tiling.axes;
            return std::any_of(axes.begin(), axes.end(),
                               [](const AxisTiling& axis) { return axis.padding_groups > 1; });
        }));
}

// Grids with different inner partitions or grouping are never compared, so a cheap grid of one
// kind cannot remove the other kinds before the precise cost model sees them.
bool dominates(const ParallelGridCandidate& a, const ParallelGridCandidate& b) {
    return a.grid.inner == b.grid.inner && a.grouped == b.grouped && a.metrics.dominates(b.metrics);
}

}  // namespace

// Refusals come before the measurements, and their order matters: the operand count and ranks are
// checked before any extent is indexed, and the requirement count before the weights are read.
std::optional<ParallelGemmShape> parallel_gemm_shape(
    const OperatorPlan& candidate, std::span<const TensorType> inputs, GemmOrientation orientation,
    const std::optional<GroupedOutputLayout>& grouped_output) {
    const auto* gemm = candidate.dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (gemm == nullptr) return std::nullopt;
    const GemmGeometry& geometry = gemm->plan.geometry;
    if (geometry.distribution.get_if<GemmDistribution::OutputStationary>() == nullptr)
        return std::nullopt;
    const auto* op = candidate.op.get_if<MidOperator::Gemm>();
    if (op == nullptr || op->multiply != Precision::f16()) return std::nullopt;
    if (geometry.block.output_columns != SEED_OUTPUT_COLUMNS) return std::nullopt;
    if (inputs.size() != 2 || inputs[0].shape.rank() < 2 || inputs[1].shape.rank() < 2)
        return std::nullopt;
    // A hand-built seed may lack requirements; it does not qualify.
    const std::vector<OperandRequirement>& requirements = candidate.requirements.inputs;
    if (requirements.size() < 2) return std::nullopt;

    ParallelGemmShape shape;
    shape.orientation = orientation;
    const TensorShape& left = inputs[0].shape;
    // Input 0 ends in (M, K) and input 1 in N, whichever the orientation. Only the rows and
    // columns below swap roles.
    shape.inner = last_extent(left);
    shape.normal_columns = last_extent(inputs[1].shape);
    shape.normal_rows = left[left.rank() - 2];
    const bool normal = orientation == GemmOrientation::Normal;
    shape.rows = normal ? shape.normal_rows : shape.normal_columns;
    shape.columns = normal ? shape.normal_columns : shape.normal_rows;

    // Grid dimensions are 16-bit, so a seed with more than 65535 groups along either dimension is
    // refused instead of truncated.
    const auto column_groups =
        support::checked_narrow<std::uint16_t>(div_ceil(shape.columns, GROUP_COLUMNS));
    const auto inner_groups =
        support::checked_narrow<std::uint16_t>(div_ceil(shape.inner, GROUP_COLUMNS));
    if (!column_groups || !inner_groups) return std::nullopt;
    shape.column_groups = *column_groups;
    shape.inner_groups = *inner_groups;

    const Layout& output = candidate.requirements.output.format.layout;
    shape.tile_count = output.tiling.tile_count;
    // A missing axis compares unequal to the count and is refused as well. A 2x2 seed fails here:
    // its columns are split two ways over four tiles.
    if (axis_partitions(output, TensorAxis::from_end(1)) != shape.tile_count) return std::nullopt;
    // The weights are input 1 in both orientations, although Swapped streams them and stores input
    // 0.
    const OperandRequirement& weights = requirements[1];
    if (weights.format.layout.memory_class != MemoryClass::Standard ||
        weights.local_staging != LocalOperandStaging::Direct)
        return std::nullopt;

    shape.grouping = grouped_output;
    shape.grouped_column_groups =
        grouped_column_groups(shape.columns, shape.column_groups, grouped_output);
    // Writing the bound as axis + 2 avoids an unsigned subtraction. A left shape of {3, 5, 64,
    // 256} gives 15; rank two keeps the default of 1.
    for (std::size_t axis = 0; axis + 2 < left.rank(); ++axis)
        shape.outer_rows = saturating_mul(shape.outer_rows, left[axis]);
    shape.streamed_bytes = requirements[normal ? 0 : 1].format.precision.bytes();
    shape.stored_bytes = requirements[normal ? 1 : 0].format.precision.bytes();
    shape.output_bytes = candidate.requirements.output.format.precision.bytes();
    return shape;
}

// Tries each inner and column split and gives the rows whatever tiles remain, so a pair of splits
// yields at most one ungrouped and one grouped grid.
std::vector<ParallelGridCandidate> parallel_grid_candidates(
    const ParallelGemmShape& shape, const target::HardwareMemoryConstraints& constraints) {
    const std::uint32_t tiles = shape.tile_count;
    // Rounded up, so 7 tiles demand at least 4 in use.
    const std::uint32_t minimum_tiles = div_ceil(tiles, 2u);
    const std::uint32_t row_limit = saturate_u16(shape.rows);
    const std::uint32_t inner_groups = shape.inner_groups;

    std::vector<ParallelGridCandidate> grids;
    const std::uint32_t inner_limit = std::min(inner_groups, tiles);
    // Starts at 2 because one inner partition leaves nothing to reduce. With one tile, or K within
    // a single group, the loop does not run.
    for (std::uint32_t inner = 2; inner <= inner_limit; ++inner) {
        // The padded count is never below the plain one, so this bound covers both kinds of grid.
        // Capping at tiles / inner leaves at least one tile for the rows.
        const std::uint32_t maximum_columns = std::min<std::uint32_t>(
            shape.grouped_column_groups.value_or(shape.column_groups), tiles / inner);
        for (std::uint32_t columns = 1; columns <= maximum_columns; ++columns) {
            const auto offer = [&](bool grouped, std::uint32_t physical_column_groups) {
                // Both divisions round down, so the grid never exceeds the tiles. With 8 tiles,
                // inner 3 and 1 column, rows is 2 and 6 tiles are used.
                const std::uint32_t rows = std::min(tiles / inner / columns, row_limit);
                const std::uint32_t used = saturate_u16(std::uint64_t{rows} * columns * inner);
                // This must precede the divisions below: a result without rows gives rows = 0 and
                // used = 0, and leaves here before dividing by zero.
                if (used < minimum_tiles) return;
                const std::uint32_t local_rows = div_ceil(shape.rows, rows);
                const std::uint32_t local_columns = div_ceil(physical_column_groups, columns);
                // Rounding up can starve the tail: 5 groups over 4 partitions give 2 each, and the
                // first three already cover 6.
                const std::uint32_t local_inner = div_ceil(inner_groups, inner);
                // The last inner partition would get none of K.
                if (saturate_u32(std::uint64_t{inner - 1} * local_inner) >= inner_groups) return;
                const auto metrics = proxy_metrics(shape, inner, local_rows, local_columns,
                                                   local_inner, constraints);
                if (!metrics) return;
                grids.push_back(
                    {*metrics,
                     GemmGrid{static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(columns),
                              static_cast<std::uint16_t>(inner)},
                     static_cast<std::uint16_t>(physical_column_groups), grouped});
            };
            // The loop may run up to the padded count, so the ungrouped form needs its own limit,
            // or some column partitions would have no real columns.
            if (columns <= shape.column_groups) offer(false, shape.column_groups);
            // A present padded count implies a nonzero group count, which keeps the modulo valid.
            // Every output group then receives the same whole number of column partitions.
            if (shape.grouping && shape.grouped_column_groups &&
                columns % shape.grouping->groups == 0)
                offer(true, *shape.grouped_column_groups);
        }
    }
    return grids;
}

std::vector<ParallelGridCandidate> prune_parallel_grids(
    std::vector<ParallelGridCandidate> grids, GemmOrientation orientation,
    const std::optional<GemmPlanConstraint>& constraint) {
    // A constraint bypasses scoring: matching grids keep their generation order even when
    // dominated, and both grouped and ungrouped forms stay. A constraint with another distribution
    // or orientation matches nothing.
    if (constraint) {
        const auto* parallel =
            constraint->geometry.distribution.get_if<GemmDistribution::ParallelReduction>();
        if (parallel == nullptr || constraint->geometry.orientation != orientation) return {};
        std::erase_if(grids, [&](const ParallelGridCandidate& grid) {
            return grid.grid != parallel->plan.compute;
        });
        return grids;
    }

    std::vector<ParallelGridCandidate> frontier;
    for (ParallelGridCandidate& grid : grids) {
        const bool dominated = std::any_of(frontier.begin(), frontier.end(),
                                           [&](const auto& kept) { return dominates(kept, grid); });
        if (dominated) continue;
        // A newcomer evicts the entries it beats, so a poor grid generated early does not survive
        // a better one found later.
        std::erase_if(frontier, [&](const auto& kept) { return dominates(grid, kept); });
        frontier.push_back(std::move(grid));
    }
    // Grid and grouping come last in the key, which gives grids of equal cost a fixed order.
    std::stable_sort(frontier.begin(), frontier.end(), [](const auto& a, const auto& b) {
        return std::tuple(a.metrics.cost.cycles, a.metrics.cost.exchange_cycles,
                          a.metrics.memory.total, a.grid, a.grouped) <
               std::tuple(b.metrics.cost.cycles, b.metrics.cost.exchange_cycles,
                          b.metrics.memory.total, b.grid, b.grouped);
    });
    return frontier;
}

std::vector<OperatorPlan> parallel_reduction_plans_for_orientation(
    const OperatorPlan& candidate, std::span<const TensorType> inputs, const TensorShape& output,
    const config::PipelineConfig& config, const cost::CostModel& costs, GemmOrientation orientation,
    bool distributed_result_is_useful, const std::optional<GemmPlanConstraint>& constraint,
    const std::optional<GroupedOutputLayout>& grouped_output) {
    const std::optional<ParallelGemmShape> shape =
        parallel_gemm_shape(candidate, inputs, orientation, grouped_output);
    if (!shape) return {};
    std::vector<ParallelGridCandidate> grids =
        parallel_grid_candidates(*shape, config.target.memory_constraints());
    // Counted before the vector is moved into pruning, since the log below reports both sizes.
    const std::size_t generated_grids = grids.size();
    grids = prune_parallel_grids(std::move(grids), orientation, constraint);
    const std::size_t proxy_frontier_grids = grids.size();

    std::vector<OperatorPlan> variants =
        parallel_reduction_variants(candidate, *shape, grids, config, distributed_result_is_useful);
    const std::size_t generated_variants = variants.size();
    const std::size_t generated_grouped_variants = grouped_count(variants);

    std::vector<OperatorPlan> retained;
    if (constraint) {
        for (OperatorPlan& variant : variants) {
            // Pruning compared only the orientation and the compute grid; this tests the finished
            // variant's whole dispatch and input requirements. The beam is skipped, so a matching
            // plan cannot be lost to a cheaper one.
            if (gemm_plan_matches(*constraint, variant.dispatch, variant.requirements.inputs))
                retained.push_back(std::move(variant));
        }
    } else {
        retained = retain_precise_gemm_plans(std::move(variants), inputs, output, costs,
                                             planning_beam_width(config));
    }

    // Reached even when nothing was retained, but not when the seed failed to qualify. The last
    // count walks the plans, so it is made only if the record will be emitted.
    if (log::enabled(log::Level::Debug, "zelk_codegen::mid")) {
        const std::size_t retained_grouped_variants = grouped_count(retained);
        const std::size_t retained_variants = retained.size();
        log::event(log::Level::Debug, "zelk_codegen::mid", "retained parallel GEMM candidates",
                   log::field("orientation", orientation),
                   log::field("generated_grids", generated_grids),
                   log::field("proxy_frontier_grids", proxy_frontier_grids),
                   log::field("generated_variants", generated_variants),
                   log::field("generated_grouped_variants", generated_grouped_variants),
                   log::field("retained_grouped_variants", retained_grouped_variants),
                   log::field("retained_variants", retained_variants));
    }
    return retained;
}

// Retention runs separately for each orientation, so plans of one never compete with plans of the
// other here. Under a constraint, the orientation it does not name has all its grids pruned.
std::vector<OperatorPlan> parallel_reduction_plans(
    const OperatorPlan& candidate, std::span<const TensorType> inputs, const TensorShape& output,
    const config::PipelineConfig& config, const cost::CostModel& costs,
    bool distributed_result_is_useful, const std::optional<GemmPlanConstraint>& constraint,
    const std::optional<GroupedOutputLayout>& grouped_output) {
    std::vector<OperatorPlan> plans = parallel_reduction_plans_for_orientation(
        candidate, inputs, output, config, costs, GemmOrientation::Normal,
        distributed_result_is_useful, constraint, grouped_output);
    std::vector<OperatorPlan> swapped = parallel_reduction_plans_for_orientation(
        candidate, inputs, output, config, costs, GemmOrientation::Swapped,
        distributed_result_is_useful, constraint, grouped_output);
    plans.insert(plans.end(), std::make_move_iterator(swapped.begin()),
                 std::make_move_iterator(swapped.end()));
    return plans;
}

}  // namespace zelk::codegen::mid

fmt::format_context::iterator fmt::formatter<zelk::codegen::mid::ParallelGridCandidate>::format(
    const zelk::codegen::mid::ParallelGridCandidate& value, fmt::format_context& ctx) const {
    // Doubled braces print as literal ones.
    return fmt::format_to(
        ctx.out(),
        "ParallelGridCandidate {{ metrics: {}, grid: {}, physical_column_groups: {}, "
        "grouped: {} }}",
        value.metrics, value.grid, value.physical_column_groups, value.grouped);
}
