/*
 * Checks when two GEMM plans fall into one compatibility class, when a plan satisfies a pinned
 * constraint, and which plans survive retention. The class and pin tests start from one reduction
 * geometry, wrap it in a hand-built plan, and change a field or a few to see whether the answer
 * flips. The retention tests replace the cost model with one that reads a plan's price from its
 * output access tail. Results can then be compared as plain lists of cycles that show both which
 * plans were kept and in what rank.
 */
#include "zelk/codegen/mid/gemm_retention.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/mid/test_planner.hpp"

namespace zelk::codegen::mid {
namespace {

using testing::row_split;

// The list at the end pins the sort order as well as equality: a variant compares by alternative
// first, so row-major sorts before the block-major kinds and the AMP orders come last, ranked
// among themselves by role.
TEST(ElementOrderCompatibility, DropsBlockSizesButKeepsKindsAndRoles) {
    const auto of = [](ElementOrder order) { return element_order_compatibility(order); };
    EXPECT_EQ(of(ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))),
              of(ElementOrder::block_major(BlockMajorOrder::matrix(32, 16))));
    EXPECT_NE(of(ElementOrder::amp(AmpOrder::Left)), of(ElementOrder::amp(AmpOrder::TransposedLeft)));
    const std::vector<ElementOrderCompatibility> ascending = {
        of(ElementOrder::row_major()),
        of(ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))),
        of(ElementOrder::block_major(BlockMajorOrder::transposed_matrix(16, 64))),
        of(ElementOrder::amp(AmpOrder::Left)),
        of(ElementOrder::amp(AmpOrder::TransposedLeft)),
    };
    // Neighbours are compared, so the loop starts at 1; a strict step between each pair orders the
    // whole list.
    for (std::size_t i = 1; i < ascending.size(); ++i) {
        EXPECT_LT(ascending[i - 1], ascending[i]) << i;
    }
}

// A 2 x 2 result grid whose compute grid adds 2 inner partitions, so the reduction has 2 * 2 * 2 =
// 8 compute positions. Tests copy it and edit single fields.
GemmGeometry reduction_geometry() {
    return GemmGeometry{
        .block = {.inner = 64, .output_columns = 64},
        .orientation = GemmOrientation::Normal,
        .result = {.rows = 2, .columns = 2},
        .order = GridOrder::ColumnsFast,
        .distribution = GemmDistribution::ParallelReduction{
            {.compute = {.rows = 2, .columns = 2, .inner = 2},
             .staging = ReductionStaging::Complete}}};
}

// The geometry goes into the dispatch unchanged, while `tiles` shapes just the three layouts, so
// the two can vary independently. Input 1 is the stored operand for a normal orientation, and
// `weights` sets its memory class alone.
OperatorPlan gemm_plan(const GemmGeometry& geometry, Precision precision, std::uint16_t tiles,
                       std::uint16_t row_block = 64,
                       MemoryClass weights = MemoryClass::Standard) {
    Layout stored = Layout::block_major_matrix(row_block, tiles);
    stored.memory_class = weights;
    return OperatorPlan::candidate(
        MidOperator::Gemm{{}, precision, AccumulationPrecision::F32},
        OperatorDispatch::BlockedGemm{
            {GemmKernelFamily{precision, AccumulationPrecision::F32, GemmWeightLoad::Standard},
             geometry}},
        OperatorRequirements{{OperandRequirement({precision, row_split(tiles)}, 8),
                              OperandRequirement({precision, stored}, 8)},
                             OperandRequirement({precision, Layout::amp_output(tiles)}, 8),
                             OutputAliasing::Fresh{},
                             {}},
        std::nullopt);
}

TEST(GemmPlanCompatibility, IgnoresCountsBlocksAndPrecisions) {
    const GemmGeometry geometry = reduction_geometry();
    const GemmPlanCompatibility base = gemm_plan_compatibility(gemm_plan(geometry, f16, 4));
    EXPECT_EQ(base.orientation, GemmOrientation::Normal);
    EXPECT_EQ(base.reduction_staging, ReductionStaging::Complete);
    ASSERT_EQ(base.inputs.size(), 2u);
    // Precision, tile count and row block all change at once (f16 to f32, 4 to 8, 64 to 32), and
    // the class must still be equal.
    EXPECT_EQ(gemm_plan_compatibility(gemm_plan(geometry, f32, 8, 32)), base);

    GemmGeometry swapped = geometry;
    swapped.orientation = GemmOrientation::Swapped;
    EXPECT_NE(gemm_plan_compatibility(gemm_plan(swapped, f16, 4)), base);
    EXPECT_NE(gemm_plan_compatibility(gemm_plan(geometry, f16, 4, 64, MemoryClass::Interleaved)),
              base);
    // With no reduction in the distribution there is no staging to report, so the field must be
    // empty rather than hold a default.
    GemmGeometry stationary = geometry;
    stationary.distribution = GemmDistribution::OutputStationary{};
    EXPECT_EQ(gemm_plan_compatibility(gemm_plan(stationary, f16, 4)).reduction_staging,
              std::nullopt);
}

TEST(GemmPlanMatches, PinsTheGeometryAndTheStoredOperand) {
    const GemmPlanConstraint constraint{.source_operation = 3,
                                        .geometry = reduction_geometry(),
                                        .weight_memory_class = MemoryClass::Standard,
                                        .local_weight_staging = LocalOperandStaging::Direct};
    // The constraint's `source_operation` has no counterpart here: matching gets just the dispatch
    // and the input requirements.
    const auto matches = [&](const OperatorPlan& plan) {
        return gemm_plan_matches(constraint, plan.dispatch, plan.requirements.inputs);
    };
    EXPECT_TRUE(matches(gemm_plan(reduction_geometry(), f16, 4)));

    // Each call edits a fresh copy of the base geometry, so a failed match can be traced to the
    // one field that was changed.
    const auto changed = [](auto change) {
        GemmGeometry geometry = reduction_geometry();
        change(geometry);
        return gemm_plan(geometry, f16, 4);
    };
    // Returns a reference into the variant so that callers edit the geometry in place. `std::get`
    // throws if the geometry holds another distribution.
    const auto reduction = [](GemmGeometry& g) -> ParallelReductionPlan& {
        return std::get<GemmDistribution::ParallelReduction>(g.distribution.value).plan;
    };
    EXPECT_FALSE(matches(changed([](GemmGeometry& g) {
        g.distribution = GemmDistribution::OutputStationary{};
    })));
    EXPECT_FALSE(matches(changed([](GemmGeometry& g) { g.block.inner = 32; })));
    EXPECT_FALSE(matches(changed([](GemmGeometry& g) { g.result.rows = 1; })));
    EXPECT_FALSE(matches(changed([](GemmGeometry& g) { g.order = GridOrder::RowsFast; })));
    EXPECT_FALSE(matches(changed([&](GemmGeometry& g) { reduction(g).compute.inner = 4; })));
    EXPECT_FALSE(matches(
        changed([&](GemmGeometry& g) { reduction(g).staging = ReductionStaging::Streamed; })));

    // From here the geometry equals the pinned one, so a mismatch has to come from the stored
    // operand's memory class or staging, or from its absence.
    EXPECT_FALSE(matches(gemm_plan(reduction_geometry(), f16, 4, 64, MemoryClass::Interleaved)));
    OperatorPlan staged = gemm_plan(reduction_geometry(), f16, 4);
    staged.requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
    EXPECT_FALSE(matches(staged));
    // Dropping input 1 leaves no stored operand to inspect; the answer must be false, without
    // reading past the end of the span.
    OperatorPlan short_list = gemm_plan(reduction_geometry(), f16, 4);
    short_list.requirements.inputs.pop_back();
    EXPECT_FALSE(matches(short_list));

    // Swapped plans store input 0.
    GemmGeometry swapped = reduction_geometry();
    swapped.orientation = GemmOrientation::Swapped;
    GemmPlanConstraint swapped_constraint = constraint;
    swapped_constraint.geometry = swapped;
    OperatorPlan swapped_plan = gemm_plan(swapped, f16, 4);
    EXPECT_TRUE(gemm_plan_matches(swapped_constraint, swapped_plan.dispatch,
                                  swapped_plan.requirements.inputs));
    // The same edit on input 1 broke the normal plan above; for the swapped plan it is input 0
    // that carries the pin.
    swapped_plan.requirements.inputs[0].local_staging = LocalOperandStaging::MatchRemote;
    EXPECT_FALSE(gemm_plan_matches(swapped_constraint, swapped_plan.dispatch,
                                   swapped_plan.requirements.inputs));
}

// Cycles are the output requirement's access tail, so a plan names its price.
class TailPrices : public testing::FixedPrices {
  public:
    // Mutable because pricing is a const operation; it lets a test count the calls made through a
    // const cost model.
    mutable int priced = 0;
    std::uint64_t operator_cycles(const MidOperator&, const OperatorDispatch&,
                                  const OperatorRequirements& requirements,
                                  std::span<const TensorType>, const TensorType&) const override {
        ++priced;
        return requirements.output.allocation.access_tail_bytes;
    }
};

// A plan of class `kind` (0: standard output, 1: interleaved output, 2: one
// more input) costing `cycles`, whose output takes 8192 / tiles bytes per tile.
OperatorPlan priced_plan(int kind, std::uint32_t cycles, std::uint16_t tiles) {
    // A 64 x 64 f16 output is 64 * 64 * 2 = 8192 bytes, so 4 tiles hold 2048 bytes each and 1 tile
    // holds all 8192. More tiles therefore means less memory per tile, the second metric beside
    // cycles.
    Layout layout = row_split(tiles);
    if (kind == 1) layout.memory_class = MemoryClass::Interleaved;
    OperatorPlan plan = testing::pointwise_plan({f16, layout}, {f16, layout}, kind == 2 ? 1 : 0);
    plan.requirements.output = plan.requirements.output.with_access_tail(cycles);
    return plan;
}

// Keeps the order of the plans, so comparing the result checks ranking as well as selection.
std::vector<std::uint32_t> tails(const std::vector<OperatorPlan>& plans) {
    std::vector<std::uint32_t> out;
    for (const OperatorPlan& plan : plans) {
        out.push_back(plan.requirements.output.allocation.access_tail_bytes);
    }
    return out;
}

TEST(RetainPreciseGemmPlans, KeepsTheFrontierOfEachClassAndTheBestOfEveryClass) {
    const TensorShape output{64, 64};
    const auto retain = [&](std::vector<OperatorPlan> plans, std::size_t width) {
        return tails(retain_precise_gemm_plans(std::move(plans), {}, output, TailPrices{}, width));
    };
    using Tails = std::vector<std::uint32_t>;
    EXPECT_EQ(retain({}, 3), Tails{});
    // A later dominating plan evicts the earlier one; order does not matter.
    EXPECT_EQ(retain({priced_plan(0, 10, 2), priced_plan(0, 5, 4)}, 4), Tails{5});
    // The 10-cycle plan loses on both metrics, while the 6-cycle one ties on memory (4 tiles) and
    // loses on cycles alone, which is enough to be dominated.
    EXPECT_EQ(retain({priced_plan(0, 5, 4), priced_plan(0, 10, 2), priced_plan(0, 6, 4)}, 4),
              Tails{5});
    // Equal metrics both stay, in candidate order.
    OperatorPlan twin = priced_plan(0, 5, 4);
    // Alignment affects neither metric, so it serves as a label that tells the two equally priced
    // plans apart.
    twin.requirements.output.allocation.alignment = 16;
    const auto equal = retain_precise_gemm_plans({priced_plan(0, 5, 4), twin}, {}, output,
                                                 TailPrices{}, 4);
    ASSERT_EQ(equal.size(), 2u);
    EXPECT_EQ(equal[0].requirements.output.allocation.alignment, 8u);
    // Classes never eliminate each other; width 1 with three classes keeps them all, ranked.
    EXPECT_EQ(retain({priced_plan(0, 9, 1), priced_plan(1, 1, 4), priced_plan(2, 5, 4)}, 1),
              (Tails{1, 5, 9}));

    // Six frontier plans in two classes: cycles against memory.
    const std::vector<OperatorPlan> six = {priced_plan(0, 3, 4),  priced_plan(0, 2, 2),
                                           priced_plan(0, 1, 1),  priced_plan(1, 12, 4),
                                           priced_plan(1, 11, 2), priced_plan(1, 10, 1)};
    // The best of each class, 1 and 10, is kept first, and the two free places go to the next best
    // overall, 2 and 3. Width 3 leaves one free place, for 2, and width 10 exceeds the six plans,
    // so all return. Compared across classes, 3 cycles on 4 tiles would have eliminated 12 cycles
    // on 4 tiles.
    EXPECT_EQ(retain(six, 4), (Tails{1, 2, 3, 10}));
    EXPECT_EQ(retain(six, 3), (Tails{1, 2, 10}));
    EXPECT_EQ(retain(six, 10), (Tails{1, 2, 3, 10, 11, 12}));

    // Width 2 is smaller than the six candidates, yet each must be priced exactly once: no
    // repeated pricing while comparing or sorting.
    const TailPrices counted;
    (void)retain_precise_gemm_plans(six, {}, output, counted, 2);
    EXPECT_EQ(counted.priced, 6);
}

}  // namespace
}  // namespace zelk::codegen::mid
