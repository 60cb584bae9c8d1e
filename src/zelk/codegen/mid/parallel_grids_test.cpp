/*
 * Checks parallel-reduction planning stage by stage: which seeds qualify, which grids are
 * generated and how they are scored, how they are pruned, and finally the retained plans with
 * their log records. Small builders supply a one-row seed, matching operands and synthetic
 * candidates, so a test changes just the property it is about. The grid tests run against the
 * memory limits of the Tavr target, and the last test runs the whole path with a captured log.
 */
#include "zelk/codegen/mid/parallel_grids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/mid/gemm_seeds.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::mid {
namespace {

const target::HardwareMemoryConstraints constraints =
    target::HardwareTarget::Tavr.memory_constraints();

// `block` sets the output columns per block, so any value but 64 makes the seed unfit.
GemmGeometry geometry(std::uint16_t rows, std::uint16_t columns, std::uint32_t block = 64) {
    return {.block = {64, block},
            .orientation = GemmOrientation::Normal,
            .result = {rows, columns},
            .order = GridOrder::ColumnsFast,
            .distribution = GemmDistribution::OutputStationary{}};
}

// The seed every qualifying GEMM grows from: one row of `tiles` column tiles,
// resident standard weights.
OperatorPlan row_seed(
    std::uint16_t tiles, Precision precision = f16, std::uint32_t block = 64,
    AmpWeightPlacement weights = AmpWeightPlacement::resident(MemoryClass::Standard)) {
    return amp_grid_gemm_plan({}, precision, 16, geometry(1, tiles, block), weights);
}

// An M x K and a K x N matrix, so `k` is the dimension being split.
std::vector<TensorType> operands(std::uint32_t m, std::uint32_t k, std::uint32_t n) {
    return {TensorType({m, k}, f16, Layout::row_sharded(1)),
            TensorType({k, n}, f16, Layout::row_sharded(1))};
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. If the seed fails to
// qualify, the failure is recorded and an empty list returned, so the caller's loops do not
// dereference an empty optional.
std::vector<ParallelGridCandidate> grids_of(std::uint16_t tiles, std::uint32_t m, std::uint32_t k,
                                            std::uint32_t n,
                                            std::optional<GroupedOutputLayout> grouping = {}) {
    const auto inputs = operands(m, k, n);
    const auto shape =
        parallel_gemm_shape(row_seed(tiles), inputs, GemmOrientation::Normal, grouping);
    EXPECT_TRUE(shape.has_value());
    return shape ? parallel_grid_candidates(*shape, constraints)
                 : std::vector<ParallelGridCandidate>{};
}

// Starts from a seed that passes, then breaks one condition at a time, so each refusal can be
// traced to a single check.
TEST(ParallelGemmShape, OnlyAnOutputStationaryF16SeedOverAllItsTilesQualifies) {
    const auto inputs = operands(64, 256, 64);
    const auto qualifies = [&](const OperatorPlan& seed, std::span<const TensorType> types) {
        return parallel_gemm_shape(seed, types, GemmOrientation::Normal, std::nullopt).has_value();
    };
    EXPECT_TRUE(qualifies(row_seed(4), inputs));
    EXPECT_FALSE(qualifies(row_seed(4, Precision::f32()), inputs));
    EXPECT_FALSE(qualifies(row_seed(4, f16, 128), inputs));
    EXPECT_FALSE(qualifies(
        row_seed(4, f16, 64, AmpWeightPlacement::resident(MemoryClass::Interleaved)), inputs));
    // Four tiles in a 2x2 arrangement split the columns only two ways, so the column partitions do
    // not equal the tile count.
    EXPECT_FALSE(qualifies(amp_grid_gemm_plan({}, f16, 16, geometry(2, 2),
                                              AmpWeightPlacement::resident(MemoryClass::Standard)),
                           inputs));
    OperatorPlan staged = row_seed(4);
    staged.requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
    EXPECT_FALSE(qualifies(staged, inputs));
    // A plan that is already a parallel reduction must not be used as a seed again.
    OperatorPlan parallel = row_seed(4);
    std::get<OperatorDispatch::BlockedGemm>(parallel.dispatch.value).plan.geometry.distribution =
        GemmDistribution::ParallelReduction{};
    EXPECT_FALSE(qualifies(parallel, inputs));
    // A hand-built seed without both input requirements.
    OperatorPlan bare = row_seed(4);
    bare.requirements.inputs.pop_back();
    EXPECT_FALSE(qualifies(bare, inputs));
    EXPECT_FALSE(qualifies(row_seed(4), {inputs.data(), 1}));
    // A rank-one left operand has no second-to-last extent to read as its rows.
    const std::vector<TensorType> vector_input = {TensorType({256}, f16, Layout::row_sharded(1)),
                                                  inputs[1]};
    EXPECT_FALSE(qualifies(row_seed(4), vector_input));
}

TEST(ParallelGridCandidates, WorkedExampleProxy) {
    const auto grids = grids_of(4, 64, 256, 64);
    // Each tile of this grid holds 64 / 2 = 32 rows, all 4 column groups, and 16 / 2 = 8 of the
    // inner groups.
    const auto found = std::find_if(grids.begin(), grids.end(), [](const auto& candidate) {
        return candidate.grid == GemmGrid{2, 1, 2} && !candidate.grouped;
    });
    ASSERT_NE(found, grids.end());
    // A row run costs 32 * 4 + 160 = 288, and 4 * 8 runs make 9216 cycles. Exchange adds 4 * 8 +
    // 32 * 8 + 32 * 4 * 1 = 416, for 9632 in total.
    EXPECT_EQ(found->metrics.cost, (CostEstimate{.cycles = 9632, .exchange_cycles = 416}));
    // With two-byte elements, the left block takes 32 * 8 * 16 * 2 = 8192 bytes, the right 64 *
    // 128 * 2 = 16384 and the partial result 32 * 64 * 2 = 4096. Their sum, 28672, exceeds the
    // four reduction buffers at 16384, so it sets the peak.
    EXPECT_EQ(found->metrics.memory, (MemoryPeaks{.standard = 28672, .total = 28672}));
    EXPECT_EQ(found->physical_column_groups, 4);
}

// Uses extents that are not multiples of 16, so rounding matters: 200 columns make 13 groups and K
// = 300 makes 19.
TEST(ParallelGridCandidates, EveryGridUsesHalfToAllTilesAndCoversTheProduct) {
    for (const std::uint16_t tiles : {2, 6, 16}) {
        const auto grids = grids_of(tiles, 10, 300, 200);
        EXPECT_FALSE(grids.empty()) << tiles;
        for (const ParallelGridCandidate& candidate : grids) {
            const GemmGrid& grid = candidate.grid;
            const std::uint32_t used = std::uint32_t{grid.rows} * grid.columns * grid.inner;
            EXPECT_LE(used, tiles);
            EXPECT_GE(used, (tiles + 1u) / 2);
            // There are only 10 rows, so even with 16 tiles a grid may not split them further.
            EXPECT_LE(grid.rows, 10);
            // The per-partition share is rounded up, so the partitions together must span all 200
            // columns. Four partitions take 4 groups each and span 256.
            EXPECT_GE(grid.columns * 16u * ((13u + grid.columns - 1) / grid.columns), 200u);
        }
    }
    // One tile, or K within one 16-column group: nothing to split.
    EXPECT_TRUE(grids_of(1, 64, 256, 64).empty());
    EXPECT_TRUE(grids_of(8, 64, 16, 64).empty());
}

TEST(ParallelGridCandidates, TheLastInnerPartitionMustGetSomeOfK) {
    // K = 80: five groups. Four partitions of two groups leave the last empty.
    const auto grids = grids_of(8, 64, 80, 64);
    const auto with_inner = [&](std::uint16_t inner) {
        return std::any_of(grids.begin(), grids.end(),
                           [&](const auto& c) { return c.grid.inner == inner; });
    };
    // Three partitions of two groups start the last one at group 4 of 5, so it still gets one
    // group.
    EXPECT_TRUE(with_inner(3));
    EXPECT_FALSE(with_inner(4));
}

// 96 columns in 3 groups are 32 each, or two 16-wide lanes, giving 6 physical groups. With 8 tiles
// and 2 inner partitions up to 4 columns are tried, and 3 is the one that suits the grouping.
TEST(ParallelGridCandidates, GroupedGridsOnlyForColumnPartitionsOfWholeGroups) {
    const GroupedOutputLayout three{.groups = 3, .physical_lane_multiple = 16};
    const auto grouped = grids_of(8, 64, 256, 96, three);
    EXPECT_TRUE(
        std::any_of(grouped.begin(), grouped.end(), [](const auto& c) { return c.grouped; }));
    for (const auto& candidate : grouped) {
        if (candidate.grouped) {
            EXPECT_EQ(candidate.grid.columns % 3, 0);
        }
    }
    // 100 columns do not divide into 3 groups, so the grouping is dropped and only ungrouped grids
    // remain.
    for (const auto& candidate : grids_of(8, 64, 256, 100, three)) EXPECT_FALSE(candidate.grouped);
    // A lane multiple of 0 pads nothing: no grouping.
    for (const auto& candidate : grids_of(8, 64, 256, 96, GroupedOutputLayout{3, 0}))
        EXPECT_FALSE(candidate.grouped);
}

// Cycles and memory share one number, so the candidate with fewer cycles is also better on memory
// and dominance follows from that value alone.
ParallelGridCandidate candidate(GemmGrid grid, std::uint64_t cycles, bool grouped = false) {
    return {
        .metrics = {.cost = {.cycles = cycles}, .memory = {.standard = cycles, .total = cycles}},
        .grid = grid,
        .physical_column_groups = 4,
        .grouped = grouped};
}

// The grid costing 20 comes first and enters the frontier, so it must be evicted when the one
// costing 10 arrives. The two grids at 10 do not dominate each other and both stay, with {1, 2, 2}
// sorted ahead of {2, 1, 2}. The costlier entries at 30 and 40 survive because their inner count
// or grouping differs.
TEST(PruneParallelGrids, ParetoWithinInnerAndGroupingThenSorted) {
    const auto dominated = candidate({1, 1, 2}, 20);
    const auto best = candidate({2, 1, 2}, 10);
    const auto equal = candidate({1, 2, 2}, 10);
    const auto other_inner = candidate({1, 1, 3}, 30);
    const auto other_grouping = candidate({1, 1, 2}, 40, true);
    const auto pruned = prune_parallel_grids({dominated, best, equal, other_inner, other_grouping},
                                             GemmOrientation::Normal, std::nullopt);
    EXPECT_EQ(pruned, (std::vector{equal, best, other_inner, other_grouping}));
}

TEST(PruneParallelGrids, AConstraintKeepsItsGridInItsOrientationOnly) {
    const std::vector grids = {candidate({1, 1, 2}, 20), candidate({2, 1, 2}, 10),
                               candidate({1, 1, 2}, 5, true)};
    GemmPlanConstraint constraint{.source_operation = 0, .geometry = geometry(1, 1)};
    // The constraint is still output-stationary here, so it names no parallel grid and nothing can
    // match.
    EXPECT_TRUE(prune_parallel_grids(grids, GemmOrientation::Normal, constraint).empty());
    constraint.geometry.distribution =
        GemmDistribution::ParallelReduction{ParallelReductionPlan{.compute = {1, 1, 2}}};
    // Both groupings of the named grid stay, in input order: 20 comes before 5, which sorting
    // would have reversed.
    EXPECT_EQ(prune_parallel_grids(grids, GemmOrientation::Normal, constraint),
              (std::vector{grids[0], grids[2]}));
    EXPECT_TRUE(prune_parallel_grids(grids, GemmOrientation::Swapped, constraint).empty());
}

TEST(ParallelReductionPlans, RetainedPerOrientationAndReported) {
    namespace log = support::log;
    const auto inputs = operands(64, 256, 64);
    const OperatorPlan seed = row_seed(4);
    const config::PipelineConfig config(4);
    const cost::TavrCostModel costs;

    // The receiver has to be installed before the first planning call, because the record indices
    // checked below count from that call.
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    const auto normal = parallel_reduction_plans_for_orientation(seed, inputs, {64, 64}, config,
                                                                 costs, GemmOrientation::Normal,
                                                                 true, std::nullopt, std::nullopt);
    const auto swapped = parallel_reduction_plans_for_orientation(seed, inputs, {64, 64}, config,
                                                                  costs, GemmOrientation::Swapped,
                                                                  true, std::nullopt, std::nullopt);
    ASSERT_FALSE(normal.empty());
    ASSERT_FALSE(swapped.empty());
    std::vector<OperatorPlan> both = normal;
    both.insert(both.end(), swapped.begin(), swapped.end());
    // The combined entry point must give the two single-orientation lists joined, Normal first. It
    // logs once per orientation, adding the third and fourth records.
    EXPECT_EQ(parallel_reduction_plans(seed, inputs, {64, 64}, config, costs, true, std::nullopt,
                                       std::nullopt),
              both);

    // A constraint keeps exactly the variants that match it, retention aside.
    GemmPlanConstraint constraint{
        .source_operation = 0,
        .geometry = normal.front().dispatch.get_if<OperatorDispatch::BlockedGemm>()->plan.geometry};
    const auto constrained = parallel_reduction_plans_for_orientation(
        seed, inputs, {64, 64}, config, costs, GemmOrientation::Normal, true, constraint,
        std::nullopt);
    EXPECT_FALSE(constrained.empty());
    // The constraint's geometry is Normal, so the Swapped run loses every grid in pruning. Its
    // seed still qualifies, so it still logs a record.
    EXPECT_TRUE(parallel_reduction_plans_for_orientation(seed, inputs, {64, 64}, config, costs,
                                                         GemmOrientation::Swapped, true, constraint,
                                                         std::nullopt)
                    .empty());

    std::vector<log::CapturedRecord> events;
    for (const log::CapturedRecord& event : capture.events())
        if (event.message == "retained parallel GEMM candidates") events.push_back(event);
    // Two single calls, two from the combined call and two constrained calls make six. Index 4 is
    // therefore the constrained Normal run.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].field("orientation"), "Normal");
    EXPECT_EQ(events[1].field("orientation"), "Swapped");
    EXPECT_EQ(events[0].field("retained_variants"), std::to_string(normal.size()));
    EXPECT_EQ(events[4].field("retained_variants"), std::to_string(constrained.size()));
    for (const log::CapturedRecord& event : events) {
        EXPECT_EQ(event.level, log::Level::Debug);
        EXPECT_EQ(event.target, "zelk_codegen::mid");
        std::vector<std::string> names;
        for (const auto& field : event.fields) names.push_back(field.name);
        // Comparing whole lists fixes the order of the fields as well as their names.
        EXPECT_EQ(names, (std::vector<std::string>{
                             "orientation", "generated_grids", "proxy_frontier_grids",
                             "generated_variants", "generated_grouped_variants",
                             "retained_grouped_variants", "retained_variants"}));
    }
}

}  // namespace
}  // namespace zelk::codegen::mid
