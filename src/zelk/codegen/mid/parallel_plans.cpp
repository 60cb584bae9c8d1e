/*
 * Expands a seed GEMM plan into plans that divide the work over rows, columns and the inner
 * dimension and then reduce the partial results. parallel_reduction_variants builds one base plan
 * for each grid and weight memory class, then varies result split, grid order, operand staging and
 * reduction staging on copies. The layout helpers edit the first matching axis tiling in place,
 * and a variant that does not fit is dropped silently. Their order matters: columns are balanced
 * first, rows padded next, and group padding comes last because it overwrites the last axis.
 */
#include "zelk/codegen/mid/parallel_plans.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>

#include "zelk/support/checked.hpp"

namespace zelk::codegen::mid {
namespace {

constexpr std::uint32_t GROUP_COLUMNS = 16;

using support::div_ceil;

// Clamps where a plain cast would wrap: 70000 becomes 65535, not 4464.
std::uint16_t saturate_u16(std::uint64_t value) {
    return static_cast<std::uint16_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint16_t>::max()));
}

std::uint32_t saturate_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// The pointer refers into the layout, so writes through it take effect at once. Null means the
// axis is not tiled, and the callers differ in how they treat that.
AxisTiling* first_tiling(Layout& layout, TensorAxis axis) {
    for (AxisTiling& tiling : layout.tiling.axes)
        if (tiling.axis == axis) return &tiling;
    return nullptr;
}

// 3 becomes 4 and 4 stays 4. The largest 32-bit value is odd, so rounding it would overflow and
// the result is empty.
std::optional<std::uint32_t> round_up_to_even(std::uint32_t value) {
    if (value % 2 == 0) return value;
    return support::checked_add(value, std::uint32_t{1});
}

// Checks before it writes, so false leaves this layout unchanged. The caller must rule out zero
// groups because of the modulo. Four partitions hold two groups, two partitions each; a single
// partition gives 1 % 2 = 1 and is refused.
bool group_last_axis(Layout& layout, const GroupedOutputLayout& grouping) {
    AxisTiling* tiling = first_tiling(layout, TensorAxis::from_end(1));
    if (tiling == nullptr || tiling->partitions % grouping.groups != 0) return false;
    tiling->block_size = grouping.physical_lane_multiple;
    tiling->padding_multiple = grouping.physical_lane_multiple;
    tiling->padding_groups = grouping.groups;
    tiling->shard_padding_multiple = 1;
    tiling->padding = Padding::Zero;
    return true;
}

// The plan must already hold a BlockedGemm dispatch, since std::get throws for any other
// alternative.
BlockedGemmPlan& blocked_plan(OperatorPlan& plan) {
    return std::get<OperatorDispatch::BlockedGemm>(plan.dispatch.value).plan;
}

// What sets the two orientations apart.
struct OrientationRoles {
    std::size_t streamed = 0;
    std::size_t stored = 1;
    TensorAxis column_axis = TensorAxis::from_end(1);
    TensorAxis row_axis = TensorAxis::from_end(2);
    std::uint32_t physical_rows = 0;
    // Views one of the constant arrays below, whose static lifetime keeps the span valid after
    // roles returns.
    std::span<const LocalOperandStaging> staging_options;
};

constexpr std::array<LocalOperandStaging, 1> DIRECT_ONLY = {LocalOperandStaging::Direct};
constexpr std::array<LocalOperandStaging, 2> DIRECT_THEN_MATCH = {LocalOperandStaging::Direct,
                                                                  LocalOperandStaging::MatchRemote};

// Swapping exchanges operands and axes together: input 1 is streamed, input 0 is stored, and the
// rows run along the last axis. These roles must agree with the layouts that grid_variant assigns.
OrientationRoles roles(const ParallelGemmShape& shape) {
    if (shape.orientation == GemmOrientation::Normal)
        return {0,          1, TensorAxis::from_end(1), TensorAxis::from_end(2), shape.normal_rows,
                DIRECT_ONLY};
    return {1,
            0,
            TensorAxis::from_end(2),
            TensorAxis::from_end(1),
            shape.normal_columns,
            DIRECT_THEN_MATCH};
}

Layout result_layout(GemmOrientation orientation, std::uint32_t column_block, std::uint16_t rows,
                     std::uint16_t columns, GridOrder order) {
    const std::uint16_t tiles = saturate_u16(std::uint64_t{rows} * columns);
    return orientation == GemmOrientation::Normal
               ? Layout::amp_left_result_grid(column_block, tiles, rows, columns, order)
               : Layout::amp_transposed_left_result_grid(column_block, tiles, rows, columns, order);
}

// The variant of one grid in one weight memory class, before its result split.
OperatorPlan grid_variant(const OperatorPlan& candidate, const ParallelGemmShape& shape,
                          const GemmGrid& grid, std::uint16_t used_tiles, std::uint32_t inner_block,
                          std::uint16_t inner_block_u16, std::uint32_t output_columns,
                          MemoryClass memory_class) {
    OperatorPlan variant = candidate;
    std::vector<OperandRequirement>& inputs = variant.requirements.inputs;
    if (shape.orientation == GemmOrientation::Normal) {
        inputs[0].format.layout = Layout::amp_left_parallel_grid(
            inner_block_u16, used_tiles, grid.rows, grid.columns, grid.inner);
        Layout& weights = inputs[1].format.layout;
        // Normal asks for one replica of the stored operand, while the swapped branch asks for
        // grid.rows of them.
        weights = Layout::block_major_matrix_storage(inner_block_u16, output_columns, grid.columns,
                                                     grid.inner, 1, memory_class);
        balance_parallel_gemm_columns(weights, TensorAxis::from_end(1));
    } else {
        inputs[1].format.layout = Layout::amp_transposed_left_parallel_grid(
            inner_block_u16, used_tiles, grid.rows, grid.columns, grid.inner);
        inputs[1].materialization = OperandMaterialization::DispatchSlices;
        Layout& stored = inputs[0].format.layout;
        stored = Layout::transposed_block_major_matrix_storage(
            inner_block_u16, output_columns, grid.columns, grid.inner, grid.rows, memory_class);
        balance_parallel_gemm_columns(stored, TensorAxis::from_end(2));
        inputs[0].materialization = OperandMaterialization::Complete;
        // Replaces the candidate's memory space requirements instead of adding to them; the normal
        // branch keeps those of the candidate.
        variant.requirements.memory_space = MemorySpaceRequirements{}.with_distinct_elements(
            {MemoryOperand::Output{}, MemoryOperand::Input{1}});
    }

    BlockedGemmPlan& plan = blocked_plan(variant);
    plan.kernel.weights = memory_class == MemoryClass::Interleaved ? GemmWeightLoad::Interleaved
                                                                   : GemmWeightLoad::Standard;
    // Result, order and staging are starting values that the caller changes on its copies.
    plan.geometry = GemmGeometry{
        .block = {inner_block, output_columns},
        .orientation = shape.orientation,
        .result = {grid.rows, grid.columns},
        .order = GridOrder::ColumnsFast,
        .distribution = GemmDistribution::ParallelReduction{ParallelReductionPlan{
            .compute = grid, .staging = ReductionStaging::Complete}},
    };
    return variant;
}

struct ResultSplit {
    std::uint16_t rows = 1;
    std::uint16_t columns = 1;
};

// The unsplit result comes first. At most one more split follows, which spreads the result over
// all the inner partitions.
std::vector<ResultSplit> result_splits(const ParallelGemmShape& shape, const GemmGrid& grid,
                                       bool distributed_result_is_useful) {
    std::vector<ResultSplit> splits = {{1, 1}};
    if (!distributed_result_is_useful) return splits;
    const std::uint16_t inner = grid.inner;
    const std::uint16_t maximum_rows = std::min(saturate_u16(shape.rows / grid.rows), inner);
    const std::uint16_t maximum_columns =
        std::min(saturate_u16(div_ceil(shape.columns, GROUP_COLUMNS) / grid.columns), inner);
    // Rows take precedence. With 64 rows, grid.rows 2 and inner 2, 64 / 2 = 32 is capped to 2, so
    // {2, 1} is added. With 3 rows and a 1 by 1 grid of inner 4, only 3 would fit; 64 columns make
    // 4 groups of 16, so {1, 4} is added instead.
    if (inner <= maximum_rows)
        splits.push_back({inner, 1});
    else if (inner <= maximum_columns)
        splits.push_back({1, inner});
    return splits;
}

}  // namespace

void balance_parallel_gemm_columns(Layout& layout, TensorAxis axis) {
    AxisTiling* tiling = first_tiling(layout, axis);
    if (tiling == nullptr) return;
    tiling->block_size = GROUP_COLUMNS;
    tiling->padding_multiple = GROUP_COLUMNS;
    tiling->padding = Padding::Zero;
}

bool pad_axis_to_f16_exchange_word(Layout& layout, TensorAxis axis) {
    AxisTiling* tiling = first_tiling(layout, axis);
    if (tiling == nullptr) return true;
    // Both values are computed before either is stored, which keeps the layout unchanged on
    // overflow.
    const std::optional<std::uint32_t> block = round_up_to_even(tiling->block_size);
    const std::optional<std::uint32_t> multiple = round_up_to_even(tiling->padding_multiple);
    if (!block || !multiple) return false;
    tiling->block_size = *block;
    tiling->padding_multiple = *multiple;
    tiling->padding = Padding::Zero;
    return true;
}

bool apply_grouped_output_layout(OperatorPlan& candidate, const GroupedOutputLayout& grouping) {
    OperandRequirement& output = candidate.requirements.output;
    if (output.format.precision != Precision::f16() || grouping.groups == 0 ||
        grouping.physical_lane_multiple == 0)
        return false;
    if (candidate.requirements.inputs.size() < 2) return false;
    // Input 1 is rewritten before the output is checked, so callers should pass a copy they can
    // drop.
    if (!group_last_axis(candidate.requirements.inputs[1].format.layout, grouping)) return false;
    return group_last_axis(output.format.layout, grouping);
}

std::vector<OperatorPlan> parallel_reduction_variants(
    const OperatorPlan& candidate, const ParallelGemmShape& shape,
    const std::vector<ParallelGridCandidate>& grids, const config::PipelineConfig& config,
    bool distributed_result_is_useful) {
    const OrientationRoles role = roles(shape);
    // Rounded up, so 3 rows allow 2 row partitions but not 3.
    const std::uint32_t half_rows = div_ceil(role.physical_rows, 2u);
    std::vector<OperatorPlan> variants;
    for (const ParallelGridCandidate& candidate_grid : grids) {
        const GemmGrid& grid = candidate_grid.grid;
        const std::uint16_t used_tiles =
            saturate_u16(std::uint64_t{grid.rows} * grid.columns * grid.inner);
        // 16 inner groups over 2 partitions give 8 each, a block of 8 * 16 = 128.
        const std::uint32_t inner_block = saturate_u32(
            std::uint64_t{div_ceil<std::uint32_t>(shape.inner_groups, grid.inner)} * GROUP_COLUMNS);
        const std::uint32_t output_columns =
            saturate_u32(std::uint64_t{div_ceil<std::uint32_t>(
                             candidate_grid.physical_column_groups, grid.columns)} *
                         GROUP_COLUMNS);
        // The layout factories get this block as 16 bits. 4096 groups in one partition would need
        // 65536, so the grid is skipped; clamping to 65535 would give a block that is no multiple
        // of 16.
        const auto inner_block_u16 = support::checked_narrow<std::uint16_t>(inner_block);
        if (!inner_block_u16) continue;
        const std::vector<ResultSplit> splits =
            result_splits(shape, grid, distributed_result_is_useful);

        for (const MemoryClass memory_class : config.search_domain.weight_memory_classes) {
            const OperatorPlan variant =
                grid_variant(candidate, shape, grid, used_tiles, inner_block, *inner_block_u16,
                             output_columns, memory_class);
            for (const ResultSplit& split : splits) {
                const std::uint16_t result_rows =
                    saturate_u16(std::uint64_t{grid.rows} * split.rows);
                const std::uint16_t result_columns =
                    saturate_u16(std::uint64_t{grid.columns} * split.columns);
                const bool unsplit = split.rows == 1 && split.columns == 1;
                const std::uint32_t column_block =
                    split.columns <= 1 ? output_columns : GROUP_COLUMNS;
                for (const GridOrder order : {GridOrder::ColumnsFast, GridOrder::RowsFast}) {
                    // With a single row or column both orders number the tiles alike, so RowsFast
                    // would only repeat a plan. Split results use ColumnsFast alone.
                    if (order == GridOrder::RowsFast &&
                        !(unsplit && result_rows != 1 && result_columns != 1))
                        continue;
                    OperatorPlan copy = variant;
                    GemmGeometry& geometry = blocked_plan(copy).geometry;
                    geometry.result = {result_rows, result_columns};
                    geometry.order = order;
                    Layout& output = copy.requirements.output.format.layout;
                    output = result_layout(shape.orientation, column_block, result_rows,
                                           result_columns, order);
                    balance_parallel_gemm_columns(output, role.column_axis);

                    // Rows exchanged as F16 words pair up: at most half the rows per partition.
                    std::uint32_t row_partitions = grid.rows;
                    // Reads the result layout, not the compute grid, so that a split over rows is
                    // counted too.
                    if (const AxisTiling* rows = first_tiling(output, role.row_axis))
                        row_partitions = rows->partitions;
                    if (row_partitions > half_rows) continue;
                    // The streamed input and the result share the rows, so both are rounded; the
                    // stored operand does not carry this dimension.
                    if (!pad_axis_to_f16_exchange_word(
                            copy.requirements.inputs[role.streamed].format.layout, role.row_axis) ||
                        !pad_axis_to_f16_exchange_word(output, role.row_axis))
                        continue;
                    // Must follow the balancing, which in the normal orientation would reset the
                    // grouped block size and padding multiple to 16. A failure may leave copy
                    // partly changed, but copy is then dropped.
                    if (candidate_grid.grouped &&
                        (!shape.grouping || !apply_grouped_output_layout(copy, *shape.grouping)))
                        continue;

                    for (const LocalOperandStaging staging : role.staging_options) {
                        OperatorPlan staged = copy;
                        staged.requirements.inputs[role.stored].local_staging = staging;
                        variants.push_back(staged);
                        // The Complete plan is already stored as its own copy, so staged can now
                        // be altered and moved. Each surviving copy yields two plans in the normal
                        // orientation and four when swapped.
                        auto& distribution = std::get<GemmDistribution::ParallelReduction>(
                            blocked_plan(staged).geometry.distribution.value);
                        distribution.plan.staging = ReductionStaging::Streamed;
                        variants.push_back(std::move(staged));
                    }
                }
            }
        }
    }
    return variants;
}

}  // namespace zelk::codegen::mid
