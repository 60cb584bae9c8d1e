/*
 * Checks the plans that seed the planner's choice of a GEMM, from per-precision tables up to whole
 * plan lists. The table tests pin the tails, weight memory classes and column blocks that decide
 * which seeds exist, and the seed tests then rebuild the expected list for a tile count and
 * compare it in order. Single-plan tests pin the layouts and requirements that the two plan
 * builders derive from a geometry. The last test runs the full entry point, where seeds gain
 * variants and several tile counts are merged without duplicates. The helpers at the top hold no
 * changing state, so the tests may run in any order.
 */
#include "zelk/codegen/mid/gemm_seeds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::mid {
namespace {

const Precision f8 = Precision::f8f143(-3);

// Starts from the default search domain and replaces just the GEMM precisions and the weight
// memory classes. An empty precision list is a valid argument and stands for a domain that permits
// no GEMM precision.
config::PlannerSearchDomain domain(std::vector<Precision> precisions,
                                   std::vector<MemoryClass> classes) {
    return config::PlannerSearchDomain{}
        .with_operator_precisions(config::OperatorClass::Gemm, std::move(precisions))
        .with_weight_memory_classes(std::move(classes));
}

// The plan must hold a BlockedGemm dispatch, because the pointer from get_if is dereferenced
// without a check. The result refers into `plan`, so the plan has to outlive it.
const BlockedGemmPlan& blocked(const OperatorPlan& plan) {
    return plan.dispatch.get_if<OperatorDispatch::BlockedGemm>()->plan;
}

// The inner extent of the block stays 64 and the distribution stays OutputStationary. A variant
// that uses parallel reduction therefore never compares equal to a geometry built here.
GemmGeometry grid_geometry(std::uint16_t rows, std::uint16_t columns, std::uint32_t block) {
    return {.block = {64, block},
            .orientation = GemmOrientation::Normal,
            .result = {rows, columns},
            .order = GridOrder::ColumnsFast,
            .distribution = GemmDistribution::OutputStationary{}};
}

TEST(GemmSeedTables, PerMultiplyPrecision) {
    // No tail means no seeds at all for the precision, which the empty-result test below relies on
    // for F8.
    EXPECT_EQ(gemm_left_access_tail(f8), std::nullopt);
    EXPECT_EQ(gemm_left_access_tail(f16), 16u);
    EXPECT_EQ(gemm_left_access_tail(f32), 32u);
    // F8 is refused in both memory classes, F16 accepted in both, and F32 accepted in Standard
    // only.
    for (const MemoryClass memory_class : {MemoryClass::Standard, MemoryClass::Interleaved}) {
        EXPECT_FALSE(gemm_supports_weight_memory(f8, memory_class));
        EXPECT_TRUE(gemm_supports_weight_memory(f16, memory_class));
        EXPECT_EQ(gemm_supports_weight_memory(f32, memory_class),
                  memory_class == MemoryClass::Standard);
    }
    using Blocks = std::vector<std::uint32_t>;
    // Copied into a vector so that the whole sequence, order included, can be compared and printed
    // by one assertion.
    const auto blocks = [](Precision precision) {
        const auto span = amp_output_column_blocks(precision);
        return Blocks(span.begin(), span.end());
    };
    // Braces select the initializer-list constructor, so this is one element of value 64 and not
    // 64 zeros.
    EXPECT_EQ(blocks(f8), Blocks{64});
    // The order matters as well as the values: seeds are generated block by block. The extra
    // parentheses keep the commas from splitting the macro's arguments.
    EXPECT_EQ(blocks(f16), (Blocks{64, 128, 32}));
    EXPECT_EQ(blocks(f32), Blocks{64});
    EXPECT_EQ(gemm_accumulation_precision(f8), AccumulationPrecision::F16);
    EXPECT_EQ(gemm_accumulation_precision(f16), AccumulationPrecision::F16);
    EXPECT_EQ(gemm_accumulation_precision(f32), AccumulationPrecision::F32);
}

// Rebuilds the seed list by hand and compares it index by index, so a change in the order of
// generation fails here just as a missing plan does.
TEST(GemmSeedPlans, FourTilesVisitEveryGridPlacementAndBlockInOrder) {
    const std::vector<OperatorPlan> plans = gemm_seed_plans_for_tile_count(
        {}, 4, domain({f16}, {MemoryClass::Standard, MemoryClass::Interleaved}));
    // The total is 7 seeds for one row, 13 for two rows, 15 for four rows, and 2 plans from
    // amp_gemm_plan at the end.
    ASSERT_EQ(plans.size(), 37u);

    // (rows, inner partitions of the weights, weight class, block, staging) per grid seed.
    struct Seed {
        std::uint16_t rows;
        std::uint16_t inner_partitions;
        MemoryClass memory_class;
        std::uint32_t block;
        LocalOperandStaging staging;
    };
    constexpr auto S = MemoryClass::Standard;
    constexpr auto I = MemoryClass::Interleaved;
    constexpr auto D = LocalOperandStaging::Direct;
    constexpr auto M = LocalOperandStaging::MatchRemote;
    std::vector<Seed> expected;
    // The row counts are the divisors of 4, giving the grids 1x4, 2x2 and 4x1.
    for (const std::uint16_t rows : {1, 2, 4}) {
        // Weights are either left whole (1) or split into as many inner partitions as there are
        // rows. With one row the two coincide, so the value is listed once.
        std::vector<std::uint16_t> shardings = {1};
        if (rows >= 2) shardings.push_back(rows);
        for (const std::uint16_t inner : shardings) {
            // MatchRemote staging is paired with Standard weights only, right after the Direct
            // seed of the same block. Interleaved weights get Direct alone.
            expected.insert(expected.end(), {{rows, inner, S, 64, D},
                                             {rows, inner, S, 64, M},
                                             {rows, inner, S, 128, D},
                                             {rows, inner, S, 128, M},
                                             {rows, inner, I, 64, D},
                                             {rows, inner, I, 128, D}});
            // The 32-column block appears only for interleaved weights that are not split, which
            // makes 7 seeds for inner 1 against 6 for any other sharding.
            if (inner == 1) expected.push_back({rows, 1, I, 32, D});
        }
        // Four rows also allow a split in two that is neither whole nor one partition per row. It
        // comes after the regular shardings and only for interleaved weights with blocks 64 and
        // 128.
        if (rows == 4) expected.insert(expected.end(), {{4, 2, I, 64, D}, {4, 2, I, 128, D}});
    }
    // An ASSERT, since the loop below indexes `plans` by the size of `expected` and the two checks
    // together keep it in range.
    ASSERT_EQ(expected.size(), 35u);
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const Seed& seed = expected[index];
        const auto columns = static_cast<std::uint16_t>(4 / seed.rows);
        OperatorPlan plan = amp_grid_gemm_plan(
            {}, f16, 16, grid_geometry(seed.rows, columns, seed.block),
            AmpWeightPlacement::sharded(seed.inner_partitions, seed.memory_class));
        // amp_grid_gemm_plan takes no staging argument, so the expected value is set on the
        // finished plan.
        plan.requirements.inputs[1].local_staging = seed.staging;
        EXPECT_EQ(plans[index], plan) << "seed " << index;
    }
    // The plans that are not grid seeds close the list, one for block 64 and one for 128.
    EXPECT_EQ(plans[35], amp_gemm_plan({}, f16, 64, 16, 64, 4));
    EXPECT_EQ(plans[36], amp_gemm_plan({}, f16, 64, 16, 128, 4));
}

// Six tiles tell "half the rows" apart from "all the rows" and add an odd row count. Three rows
// cannot be split evenly in two, so only the grid of six rows should carry the extra split.
TEST(GemmSeedPlans, SixTilesSplitInTwoOnlyWithSixRows) {
    const std::vector<OperatorPlan> plans = gemm_seed_plans_for_tile_count(
        {}, 6, domain({f16}, {MemoryClass::Standard, MemoryClass::Interleaved}));
    // Grids of 1, 2, 3 and 6 rows give 7, 13, 13 and 15 seeds, followed by the 2 plans from
    // amp_gemm_plan.
    ASSERT_EQ(plans.size(), 7u + 13u + 13u + 15u + 2u);
    std::vector<std::pair<std::uint16_t, std::uint16_t>> grids;
    int splits = 0;
    for (const OperatorPlan& plan : plans) {
        const GemmResultGrid result = blocked(plan).geometry.result;
        // Only a change of grid is recorded, so a grid visited again later would show up twice and
        // fail the final comparison. The two closing plans have a 6x1 result and merge into the
        // last run.
        if (grids.empty() || grids.back() != std::pair{result.rows, result.columns})
            grids.emplace_back(result.rows, result.columns);
        const GemmBlockShape block = blocked(plan).geometry.block;
        // Recognizes the split by the layout it leads to: 2 inner partitions, each held rows / 2
        // times, so 3 times for six rows. Two rows are excluded because there a split in two is
        // the ordinary one-partition-per-row sharding.
        const bool split = result.rows != 2 && plan.requirements.inputs[1].format.layout ==
                                                   Layout::block_major_matrix_storage(
                                                       64, block.output_columns, result.columns, 2,
                                                       static_cast<std::uint16_t>(result.rows / 2),
                                                       MemoryClass::Interleaved);
        if (split) {
            EXPECT_EQ(result.rows, 6);
            ++splits;
        }
    }
    // One split for each of the blocks 64 and 128.
    EXPECT_EQ(splits, 2);
    EXPECT_EQ(grids, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{
                         {1, 6}, {2, 3}, {3, 2}, {6, 1}}));
}

// Each of the first three calls is empty for a different reason: F32 does not take interleaved
// weights, F8 has no left access tail, and the last domain permits no precision.
TEST(GemmSeedPlans, NothingWithoutATailOrASupportedWeightClass) {
    EXPECT_TRUE(
        gemm_seed_plans_for_tile_count({}, 4, domain({f32}, {MemoryClass::Interleaved})).empty());
    EXPECT_TRUE(
        gemm_seed_plans_for_tile_count({}, 4, domain({f8}, {MemoryClass::Standard})).empty());
    EXPECT_TRUE(gemm_seed_plans_for_tile_count({}, 4, domain({}, {MemoryClass::Standard})).empty());

    // F32 stages nothing remotely: no MatchRemote copies.
    const std::vector<OperatorPlan> f32_plans =
        gemm_seed_plans_for_tile_count({}, 2, domain({f32}, {MemoryClass::Standard}));
    // One row gives 1 seed, two rows give 2 (weights whole or split in two), and amp_gemm_plan
    // adds 1, as F32 has the single block 64.
    ASSERT_EQ(f32_plans.size(), 1u + 2u + 1u);
    for (const OperatorPlan& plan : f32_plans) {
        EXPECT_EQ(plan.requirements.inputs[1].local_staging, LocalOperandStaging::Direct);
        EXPECT_EQ(plan.requirements.inputs[0].allocation.access_tail_bytes, 32u);
    }
}

// Pins a whole plan on a 2x2 grid field by field, then varies precision and weight placement to
// show which fields follow them.
TEST(AmpGridGemmPlan, FieldsFollowPrecisionAndPlacement) {
    const GemmGeometry geometry = grid_geometry(2, 2, 128);
    const OperatorPlan plan = amp_grid_gemm_plan(
        {}, f16, 16, geometry, AmpWeightPlacement::resident(MemoryClass::Standard));
    const MidOperator gemm = MidOperator::Gemm{{}, f16, AccumulationPrecision::F16};
    EXPECT_EQ(plan.op, gemm);
    EXPECT_EQ(
        blocked(plan),
        (BlockedGemmPlan{{f16, AccumulationPrecision::F16, GemmWeightLoad::Standard}, geometry}));
    const auto order = GridOrder::ColumnsFast;
    // Only the left operand has an access tail and is materialized in dispatch slices. Resident
    // weights take the grid layout, whereas sharded ones below take the storage layout.
    EXPECT_EQ(plan.requirements.inputs,
              (std::vector<OperandRequirement>{
                  OperandRequirement({f16, Layout::amp_left_grid(64, 4, 2, 2, order)}, 32)
                      .with_access_tail(16)
                      .with_materialization(OperandMaterialization::DispatchSlices),
                  OperandRequirement(
                      {f16, Layout::block_major_matrix_grid(64, 128, 4, 2, 2, order)}, 32)}));
    EXPECT_EQ(plan.requirements.output,
              OperandRequirement({f16, Layout::amp_left_result_grid(128, 4, 2, 2, order)}, 32));
    EXPECT_EQ(plan.requirements.output_aliasing, OutputAliasing::Fresh{});
    // The output may not share memory elements with the left operand. The weights are not part of
    // the group.
    EXPECT_EQ(plan.requirements.memory_space.distinct_element_groups,
              (std::vector<std::vector<MemoryOperand>>{
                  {MemoryOperand::Output{}, MemoryOperand::Input{0}}}));
    EXPECT_EQ(plan.deferred_inputs.size(), 2u);

    // Interleaved weights are still loaded as standard by the seed's kernel.
    const OperatorPlan interleaved = amp_grid_gemm_plan(
        {}, f32, 32, geometry, AmpWeightPlacement::sharded(2, MemoryClass::Interleaved));
    EXPECT_EQ(blocked(interleaved).kernel.weights, GemmWeightLoad::Standard);
    // Two inner partitions on a grid of two rows leave 2 / 2 = 1 copy of the weights.
    EXPECT_EQ(interleaved.requirements.inputs[1].format.layout,
              Layout::block_major_matrix_storage(64, 128, 2, 2, 1, MemoryClass::Interleaved));
    // The output layout follows the precision: F32 uses the output grid where F16 above uses the
    // left-result grid.
    EXPECT_EQ(interleaved.requirements.output.format.layout,
              Layout::amp_output_grid(128, 4, 2, 2, order));

    // No inner partitions: no copies, so the weights have no tiles.
    const OperatorPlan none = amp_grid_gemm_plan(
        {}, f16, 16, geometry, AmpWeightPlacement::sharded(0, MemoryClass::Standard));
    EXPECT_EQ(none.requirements.inputs[1].format.layout.tiling.tile_count, 0);
    // The shapes themselves agree: (2, 64) by (64, 256) gives (2, 256), and 256 columns are two
    // grid columns of 128.
    const std::vector<TensorType> inputs = {TensorType({2, 64}, f16, Layout::row_sharded(1)),
                                            TensorType({64, 256}, f16, Layout::row_sharded(1))};
    EXPECT_FALSE(none.supports(inputs, {2, 256}));
}

TEST(AmpGemmPlan, TilesWeightsAndOutputInBlocksOf64) {
    const OperatorPlan plan = amp_gemm_plan({}, f32, 64, 32, 128, 3);
    EXPECT_EQ(blocked(plan).geometry.block, (GemmBlockShape{64, 128}));
    EXPECT_EQ(blocked(plan).geometry.result, (GemmResultGrid{3, 1}));
    EXPECT_EQ(plan.requirements.inputs[0].format.layout, Layout::amp_left(64, 3));
    // The weights are tiled by 64 columns even though the kernel's block is 128 wide, so the block
    // width shows in the geometry and not in this layout.
    EXPECT_EQ(plan.requirements.inputs[1].format.layout,
              Layout::block_major_matrix_storage(64, 64, 3, 1, 1, MemoryClass::Standard));
    EXPECT_EQ(plan.requirements.output.format.layout, Layout::amp_output(3));
    EXPECT_EQ(amp_gemm_plan({}, f16, 64, 16, 64, 3).requirements.output.format.layout,
              Layout::amp_left_result(3));
}

// FAIL is reached only when nothing is thrown. Checking the message as well makes sure that this
// precondition was the one violated.
TEST(BlockedGemmDispatch, RequiresAGemmOperator) {
    try {
        (void)blocked_gemm_dispatch(MidOperator::Gelu{}, grid_geometry(1, 1, 64));
        FAIL() << "expected an invariant violation";
    } catch (const support::InvariantViolation& violation) {
        EXPECT_NE(
            std::string(violation.what()).find("blocked GEMM dispatch requires a GEMM operator"),
            std::string::npos);
    }
}

// Runs the full entry point on F16 operands whose 256 output columns fit four blocks of 64, and
// checks support, uniqueness, order and the effect of parameters and options.
TEST(GemmPlans, SeedsThenTheirVariantsOncePerPlanAcrossTileCounts) {
    const std::vector<TensorType> inputs = {TensorType({64, 256}, f16, Layout::row_sharded(1)),
                                            TensorType({256, 256}, f16, Layout::row_sharded(1))};
    const TensorShape output{64, 256};
    const cost::TavrCostModel costs;
    config::PipelineConfig config(4);
    config.resolved_active_tile_counts = {4, 2};
    // Varies the configuration, the parameter flags and the options only, so differences between
    // two results come from those alone.
    const auto plans_for = [&](const config::PipelineConfig& used, std::vector<bool> parameters,
                               GemmOptions options = {}) {
        return gemm_plans(options, inputs, parameters, output, used, costs, true, std::nullopt,
                          std::nullopt);
    };
    const std::vector<OperatorPlan> plans = plans_for(config, {false, true});
    ASSERT_FALSE(plans.empty());
    for (std::size_t index = 0; index < plans.size(); ++index) {
        EXPECT_TRUE(plans[index].supports(inputs, output)) << index;
        // Compares all pairs, because equal plans need not be neighbours: they could come from
        // different tile counts.
        for (std::size_t earlier = 0; earlier < index; ++earlier)
            EXPECT_NE(plans[earlier], plans[index]);
    }

    // The qualifying seed (one row, resident standard weights, 64 columns) is
    // followed by its parallel-reduction variants.
    const OperatorPlan seed = amp_grid_gemm_plan(
        {}, f16, 16, grid_geometry(1, 4, 64), AmpWeightPlacement::resident(MemoryClass::Standard));
    const auto found = std::find(plans.begin(), plans.end(), seed);
    ASSERT_NE(found, plans.end());
    // Must hold before the next plan is dereferenced.
    ASSERT_NE(found + 1, plans.end());
    EXPECT_NE(
        blocked(*(found + 1)).geometry.distribution.get_if<GemmDistribution::ParallelReduction>(),
        nullptr);

    // The weights as a parameter add plans storing them once over the configured tiles.
    const std::vector<OperatorPlan> unstored = plans_for(config, {false, false});
    // With neither operand marked as a parameter, the list is strictly shorter.
    EXPECT_LT(unstored.size(), plans.size());
    EXPECT_TRUE(std::any_of(plans.begin(), plans.end(), [](const OperatorPlan& plan) {
        // The result grid of 2x1 computes on two tiles while the weights lie once across all four
        // configured tiles, so storage is not tied to the tiles that compute.
        const TensorTiling& tiling = plan.requirements.inputs[1].format.layout.tiling;
        return tiling.replicas == 1 && tiling.tile_count == 4 &&
               blocked(plan).geometry.result == GemmResultGrid{2, 1};
    }));

    // A repeated tile count adds nothing; transposed operands have no plan.
    config::PipelineConfig repeated = config;
    repeated.resolved_active_tile_counts = {4, 2, 4};
    // Equality of the lists also shows that the repeated 4 does not reorder them.
    EXPECT_EQ(plans_for(repeated, {false, true}), plans);
    EXPECT_TRUE(plans_for(config, {false, true}, {.transpose_left = true, .transpose_right = false})
                    .empty());
    EXPECT_TRUE(plans_for(config, {false, true}, {.transpose_left = false, .transpose_right = true})
                    .empty());
}

}  // namespace
}  // namespace zelk::codegen::mid
