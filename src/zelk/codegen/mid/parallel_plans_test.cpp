/*
 * Checks the layout edits and the plan expansion on small grids whose numbers can be worked out by
 * hand. The axis and grouping tests call the helpers directly and also confirm that refused edits
 * leave the data as it was. The variant tests build a seed and its shape with setup, pass
 * hand-made grids to parallel_reduction_variants, and compare the order, geometry, layouts and
 * staging of the returned plans. No grid search runs here, so each test decides exactly which
 * grids are expanded.
 */
#include "zelk/codegen/mid/parallel_plans.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/mid/gemm_seeds.hpp"

namespace zelk::codegen::mid {
namespace {

// The result grid is one row by `tiles` columns, so the last axis has as many partitions as there
// are tiles. The grouping tests depend on that.
OperatorPlan row_seed(std::uint16_t tiles) {
    return amp_grid_gemm_plan({}, f16, 16,
                              {.block = {64, 64},
                               .orientation = GemmOrientation::Normal,
                               .result = {1, tiles},
                               .order = GridOrder::ColumnsFast,
                               .distribution = GemmDistribution::OutputStationary{}},
                              AmpWeightPlacement::resident(MemoryClass::Standard));
}

struct Setup {
    OperatorPlan seed;
    ParallelGemmShape shape;
};

// Multiplies an m by k matrix by a k by n matrix. If no shape can be derived, the expectation
// fails but the test goes on with a default shape, so later failures may only be a consequence of
// the first.
Setup setup(std::uint16_t tiles, std::uint32_t m, std::uint32_t k, std::uint32_t n,
            GemmOrientation orientation, std::optional<GroupedOutputLayout> grouping = {}) {
    const std::vector<TensorType> inputs = {TensorType({m, k}, f16, Layout::row_sharded(1)),
                                            TensorType({k, n}, f16, Layout::row_sharded(1))};
    OperatorPlan seed = row_seed(tiles);
    const auto shape = parallel_gemm_shape(seed, inputs, orientation, grouping);
    EXPECT_TRUE(shape.has_value());
    return {std::move(seed), shape.value_or(ParallelGemmShape{})};
}

// The metrics stay empty because the expansion does not read them. column_groups counts groups of
// 16 columns, so 4 stands for 64 columns.
ParallelGridCandidate grid(std::uint16_t rows, std::uint16_t columns, std::uint16_t inner,
                           std::uint16_t column_groups, bool grouped = false) {
    return {.metrics = {},
            .grid = {rows, columns, inner},
            .physical_column_groups = column_groups,
            .grouped = grouped};
}

// Expects a plan with a BlockedGemm dispatch, as the pointer from get_if is used directly.
const BlockedGemmPlan& blocked(const OperatorPlan& plan) {
    return plan.dispatch.get_if<OperatorDispatch::BlockedGemm>()->plan;
}

// The first tiling of `axis`, const or not as the layout is.
template <class LayoutType>
auto& tiling_of(LayoutType& layout, TensorAxis axis) {
    for (auto& tiling : layout.tiling.axes)
        if (tiling.axis == axis) return tiling;
    // Throwing makes a missing tiling fail the test at once, where the code under test would
    // quietly accept it.
    throw std::logic_error("axis not tiled");
}

ReductionStaging staging(const OperatorPlan& plan) {
    return blocked(plan)
        .geometry.distribution.get_if<GemmDistribution::ParallelReduction>()
        ->plan.staging;
}

TEST(AxisUpdates, BalanceAndPadTheFirstTilingOfTheAxis) {
    Layout layout = Layout::amp_left_parallel_grid(64, 4, 2, 1, 2);
    const Layout original = layout;
    // The layout has no tiling for this axis. Balancing does nothing, and padding reports success
    // because there is nothing to round.
    balance_parallel_gemm_columns(layout, TensorAxis::from_start(9));
    EXPECT_TRUE(pad_axis_to_f16_exchange_word(layout, TensorAxis::from_start(9)));
    EXPECT_EQ(layout, original);

    // This refers into layout, so the effect of each later call can be read through it.
    AxisTiling& rows = tiling_of(layout, TensorAxis::from_end(2));
    rows.block_size = 1;
    rows.padding_multiple = 3;
    rows.padding = Padding::Reject;
    // Odd values go up by one: 1 becomes 2 and 3 becomes 4. The second call finds both even and
    // must leave them alone, so padding twice is the same as padding once.
    EXPECT_TRUE(pad_axis_to_f16_exchange_word(layout, TensorAxis::from_end(2)));
    EXPECT_EQ(std::tuple(rows.block_size, rows.padding_multiple, rows.padding),
              std::tuple(2u, 4u, Padding::Zero));
    EXPECT_TRUE(pad_axis_to_f16_exchange_word(layout, TensorAxis::from_end(2)));
    EXPECT_EQ(std::tuple(rows.block_size, rows.padding_multiple), std::tuple(2u, 4u));

    // The maximum is odd, so rounding it up would overflow. Comparing the whole layout shows that
    // no other field was written before the refusal.
    rows.block_size = std::numeric_limits<std::uint32_t>::max();
    const Layout before = layout;
    EXPECT_FALSE(pad_axis_to_f16_exchange_word(layout, TensorAxis::from_end(2)));
    EXPECT_EQ(layout, before);

    // Balancing sets its values without reading the old ones, so even the maximum block size is
    // replaced by 16.
    balance_parallel_gemm_columns(layout, TensorAxis::from_end(2));
    EXPECT_EQ(std::tuple(rows.block_size, rows.padding_multiple), std::tuple(16u, 16u));
}

TEST(ApplyGroupedOutputLayout, PadsEveryGroupOfInputOneAndTheOutput) {
    const GroupedOutputLayout two{.groups = 2, .physical_lane_multiple = 16};
    OperatorPlan plan = row_seed(4);
    // Four column partitions divide evenly into two groups, so both layouts are accepted.
    ASSERT_TRUE(apply_grouped_output_layout(plan, two));
    for (const Layout* layout :
         {&plan.requirements.inputs[1].format.layout, &plan.requirements.output.format.layout}) {
        const AxisTiling& columns = tiling_of(*layout, TensorAxis::from_end(1));
        EXPECT_EQ(std::tuple(columns.block_size, columns.padding_multiple, columns.padding_groups,
                             columns.shard_padding_multiple, columns.padding),
                  std::tuple(16u, 16u, std::uint16_t{2}, 1u, Padding::Zero));
    }

    OperatorPlan three = row_seed(4);
    // 4 % 3 leaves 1. Input 1 is checked first and refused, so here the plan stays equal to a
    // fresh seed.
    EXPECT_FALSE(apply_grouped_output_layout(three, {3, 16}));  // 4 partitions
    EXPECT_EQ(three, row_seed(4));
    OperatorPlan untouched = row_seed(4);
    // Zero groups must be refused before the partition count is taken modulo the groups.
    EXPECT_FALSE(apply_grouped_output_layout(untouched, {0, 16}));
    EXPECT_FALSE(apply_grouped_output_layout(untouched, {2, 0}));
    untouched.requirements.output.format.precision = Precision::f32();
    EXPECT_FALSE(apply_grouped_output_layout(untouched, two));
}

TEST(ParallelReductionVariants, NormalOrdersClassesThenReductionStaging) {
    const auto [seed, shape] = setup(4, 64, 256, 64, GemmOrientation::Normal);
    const config::PipelineConfig config(4);
    // Two memory classes, one split, one order and one operand staging, each with two reduction
    // stagings, give four plans. RowsFast is absent because the grid has only one column.
    const auto variants =
        parallel_reduction_variants(seed, shape, {grid(2, 1, 2, 4)}, config, false);
    ASSERT_EQ(variants.size(), 4u);
    const std::vector<std::pair<GemmWeightLoad, ReductionStaging>> expected = {
        {GemmWeightLoad::Standard, ReductionStaging::Complete},
        {GemmWeightLoad::Standard, ReductionStaging::Streamed},
        {GemmWeightLoad::Interleaved, ReductionStaging::Complete},
        {GemmWeightLoad::Interleaved, ReductionStaging::Streamed}};
    for (std::size_t index = 0; index < variants.size(); ++index) {
        const OperatorPlan& plan = variants[index];
        EXPECT_EQ(std::pair(blocked(plan).kernel.weights, staging(plan)), expected[index]);
        const GemmGeometry& geometry = blocked(plan).geometry;
        // The inner size 256 makes 16 groups of 16; halved over inner 2 that is 8 * 16 = 128. The
        // 4 column groups stay in one partition, 4 * 16 = 64.
        EXPECT_EQ(geometry.block, (GemmBlockShape{128, 64}));
        EXPECT_EQ(geometry.result, (GemmResultGrid{2, 1}));
        const std::vector<OperandRequirement>& inputs = plan.requirements.inputs;
        EXPECT_EQ(inputs[1].local_staging, LocalOperandStaging::Direct);
        EXPECT_EQ(inputs[1].format.layout.tiling.replicas, 1);
        EXPECT_EQ(inputs[1].format.layout.memory_class,
                  index < 2 ? MemoryClass::Standard : MemoryClass::Interleaved);
        EXPECT_EQ(inputs[0].materialization, OperandMaterialization::DispatchSlices);
        // The normal orientation must pass the seed's memory space requirements through untouched.
        EXPECT_EQ(plan.requirements.memory_space, seed.requirements.memory_space);
    }
}

TEST(ParallelReductionVariants, SwappedStoresInputZeroAndStreamsInputOne) {
    const auto [seed, shape] = setup(4, 64, 256, 64, GemmOrientation::Swapped);
    config::PipelineConfig config(4);
    config.search_domain = config.search_domain.with_weight_memory_classes({MemoryClass::Standard});
    // With one memory class left, the four plans come from two operand stagings times two
    // reduction stagings. The operand staging is the outer loop, so it changes more slowly.
    const auto variants =
        parallel_reduction_variants(seed, shape, {grid(2, 1, 2, 4)}, config, false);
    ASSERT_EQ(variants.size(), 4u);
    const std::vector<std::pair<LocalOperandStaging, ReductionStaging>> expected = {
        {LocalOperandStaging::Direct, ReductionStaging::Complete},
        {LocalOperandStaging::Direct, ReductionStaging::Streamed},
        {LocalOperandStaging::MatchRemote, ReductionStaging::Complete},
        {LocalOperandStaging::MatchRemote, ReductionStaging::Streamed}};
    for (std::size_t index = 0; index < variants.size(); ++index) {
        const OperatorPlan& plan = variants[index];
        const std::vector<OperandRequirement>& inputs = plan.requirements.inputs;
        EXPECT_EQ(std::pair(inputs[0].local_staging, staging(plan)), expected[index]);
        EXPECT_EQ(blocked(plan).geometry.orientation, GemmOrientation::Swapped);
        EXPECT_EQ(inputs[0].materialization, OperandMaterialization::Complete);
        EXPECT_EQ(inputs[0].format.layout.tiling.replicas, 2);  // r copies
        EXPECT_EQ(inputs[0].format.layout.order,
                  ElementOrder::block_major(BlockMajorOrder::transposed_matrix(128, 16)));
        EXPECT_EQ(inputs[1].materialization, OperandMaterialization::DispatchSlices);
        // The swapped orientation sets this requirement itself, in place of what the seed had.
        EXPECT_EQ(plan.requirements.memory_space.distinct_element_groups,
                  (std::vector<std::vector<MemoryOperand>>{
                      {MemoryOperand::Output{}, MemoryOperand::Input{1}}}));
    }
}

TEST(ParallelReductionVariants, ResultSplitsAndRowsFast) {
    const auto [seed, shape] = setup(8, 64, 256, 64, GemmOrientation::Normal);
    config::PipelineConfig config(8);
    config.search_domain = config.search_domain.with_weight_memory_classes({MemoryClass::Standard});
    const auto results = [&](const ParallelGridCandidate& candidate, bool useful) {
        std::vector<std::pair<GemmResultGrid, GridOrder>> seen;
        for (const OperatorPlan& plan :
             parallel_reduction_variants(seed, shape, {candidate}, config, useful)) {
            const GemmGeometry& geometry = blocked(plan).geometry;
            const std::pair entry{geometry.result, geometry.order};
            // Plans that differ only in staging share result and order, so neighbours are merged.
            // Only adjacent repeats disappear; a geometry that came back later would still show up
            // and fail the comparison.
            if (seen.empty() || seen.back() != entry) seen.push_back(entry);
        }
        return seen;
    };
    using Seen = std::vector<std::pair<GemmResultGrid, GridOrder>>;
    constexpr auto CF = GridOrder::ColumnsFast;
    constexpr auto RF = GridOrder::RowsFast;
    // Both grid dimensions exceed one and the result is not split, so the two orders are different
    // plans.
    EXPECT_EQ(results(grid(2, 2, 2, 4), false), (Seen{{{2, 2}, CF}, {{2, 2}, RF}}));
    // i <= rows / r: the result rows spread over the inner partitions too.
    EXPECT_EQ(results(grid(2, 2, 2, 4), true), (Seen{{{2, 2}, CF}, {{2, 2}, RF}, {{4, 2}, CF}}));
    // 64 rows over 4 leave 16 for each row partition, enough for inner 2, so the rows grow to 4 *
    // 2 = 8. With a single column RowsFast never appears.
    EXPECT_EQ(results(grid(4, 1, 2, 4), true), (Seen{{{4, 1}, CF}, {{8, 1}, CF}}));

    // Three rows: the split over rows does not fit, the split over columns
    // does, with 16-column result blocks; result rows beyond half of M drop.
    const auto [narrow_seed, narrow] = setup(8, 3, 256, 64, GemmOrientation::Normal);
    // Half of 3 rows, rounded up, is 2. The grids with 1 and 2 rows therefore survive, each
    // unsplit and with 4 result columns, while the grid with 3 rows adds nothing to the expected
    // list.
    const auto narrow_variants = parallel_reduction_variants(
        narrow_seed, narrow, {grid(1, 1, 4, 4), grid(2, 1, 4, 4), grid(3, 1, 2, 4)}, config, true);
    Seen seen;
    for (const OperatorPlan& plan : narrow_variants) {
        const GemmGeometry& geometry = blocked(plan).geometry;
        if (seen.empty() || seen.back().first != geometry.result)
            seen.push_back({geometry.result, geometry.order});
        const Layout& output = plan.requirements.output.format.layout;
        // The 64 columns of the single compute partition are divided among 4 inner partitions, 16
        // columns each.
        if (geometry.result.columns == 4) {
            EXPECT_EQ(tiling_of(output, TensorAxis::from_end(1)).partitions, 4);
            EXPECT_EQ(tiling_of(output, TensorAxis::from_end(1)).block_size, 16u);
        }
        // Rows must be even on both the streamed input and the result, since both are padded to
        // the exchange word.
        const Layout& left = plan.requirements.inputs[0].format.layout;
        EXPECT_EQ(tiling_of(left, TensorAxis::from_end(2)).block_size % 2, 0u);
        EXPECT_EQ(tiling_of(output, TensorAxis::from_end(2)).block_size % 2, 0u);
    }
    EXPECT_EQ(seen, (Seen{{{1, 1}, CF}, {{1, 4}, CF}, {{2, 1}, CF}, {{2, 4}, CF}}));
}

TEST(ParallelReductionVariants, GroupedGridsNeedTheGroupsToFit) {
    const GroupedOutputLayout two{.groups = 2, .physical_lane_multiple = 16};
    const auto [seed, shape] = setup(4, 64, 256, 64, GemmOrientation::Normal, two);
    const config::PipelineConfig config(4);
    // Two column partitions hold one group each. The last argument of grid turns the grouping on
    // for this candidate; the grouping in the shape alone would not.
    const auto variants =
        parallel_reduction_variants(seed, shape, {grid(1, 2, 2, 4, true)}, config, false);
    // Without this check an empty result would let the loop below pass without testing anything.
    ASSERT_FALSE(variants.empty());
    for (const OperatorPlan& plan : variants)
        EXPECT_EQ(tiling_of(plan.requirements.output.format.layout, TensorAxis::from_end(1))
                      .padding_groups,
                  2);
    // One column partition cannot hold two groups.
    EXPECT_TRUE(
        parallel_reduction_variants(seed, shape, {grid(2, 1, 2, 4, true)}, config, false).empty());
}

}  // namespace
}  // namespace zelk::codegen::mid
