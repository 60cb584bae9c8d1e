/*
 * Checks deferred-output accounting on one small chain that holds a claimed offer, an unclaimed
 * offer and an operation without an offer. One test scores the chain under different sets of
 * future consumers, the other restores costs and looks at which operations changed. Both rely on
 * the order in which the chain is built, as they address operations by index.
 */
#include "zelk/codegen/mid/deferred_accounting.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zelk/codegen/mid/apply_plan.hpp"
#include "zelk/codegen/mid/test_planner.hpp"

namespace zelk::codegen::mid {
namespace {

using testing::FixedPrices;
using testing::pointwise_plan;
using testing::replicated;
using testing::split_offer;

const TensorShape shape{4, 8};
const TensorFormat stored{Precision::f16(), replicated(2)};

// x -> y (offers a view of x) -> z (claims y, offers a view of y) -> w (plain, reads x).
BeamBranch chain() {
    BeamBranch branch;
    // Seeds x in the value map before the first step, because steps 1 and 3 take it as their
    // input.
    branch.values[ValueId(0)] = branch.state.value(ValueId(0), TensorType(shape, stored));
    const auto slices = OperandMaterialization::DispatchSlices;
    // Every step works on the same values, state and operations, so a later step sees the results
    // of earlier ones. A failed step is reported but does not stop the chain from being built.
    const auto step = [&](std::uint32_t id, ValueId input, ValueId result, OperatorPlan plan) {
        const Operation operation{OperationId(id), {input}, {result}, OperationKind::Gelu{}};
        const auto applied = apply_selected_plan(operation, shape, std::move(plan), {true},
                                                 FixedPrices{}, branch.values, branch.state,
                                                 branch.operations);
        EXPECT_TRUE(applied.has_value());
    };
    step(1, ValueId(0), ValueId(1), pointwise_plan(stored, stored, 1, slices, split_offer()));
    step(2, ValueId(1), ValueId(2), pointwise_plan(stored, stored, 1, slices, split_offer()));
    step(3, ValueId(0), ValueId(3), pointwise_plan(stored, stored));
    return branch;
}

TEST(DeferredAccounting, ChargesOnlyOffersThatCanNoLongerBeClaimed) {
    const BeamBranch branch = chain();
    // Only y is claimed, by z. The offer of z stays open because w reads x instead.
    EXPECT_EQ(deferred_claims(branch.operations), std::set<MidValueId>{MidValueId(1)});
    const std::uint64_t unfused =
        branch.operations[1].operator_plan()->deferred_output->unfused_cost.cycles;
    EXPECT_EQ(unfused, 2 * FixedPrices::OPERATOR + FixedPrices::DEFERRED_EXTRA);

    // While z may still be read, only the recorded cycles of w count; with no future consumer
    // left, the unfused cycles of z come on top.
    EXPECT_EQ(deferred_aware_branch_score(branch, {ValueId(2)}), FixedPrices::OPERATOR);
    EXPECT_EQ(deferred_aware_branch_score(branch, {}), FixedPrices::OPERATOR + unfused);
    // The claimed offer of y is never charged, whatever may still read it.
    EXPECT_EQ(deferred_aware_branch_score(branch, {ValueId(1), ValueId(2)}),
              FixedPrices::OPERATOR);
}

TEST(DeferredAccounting, RestoresTheWholeCostOfUnclaimedOffersOnly) {
    BeamBranch branch = chain();
    const std::vector<MidOperation> before = branch.operations;
    restore_unclaimed_deferred_costs(branch.operations);
    EXPECT_EQ(branch.operations[0], before[0]);
    EXPECT_EQ(branch.operations[1].metrics.cost,
              before[1].operator_plan()->deferred_output->unfused_cost);
    EXPECT_EQ(branch.operations[1].metrics.memory, before[1].metrics.memory);
    EXPECT_EQ(branch.operations[2], before[2]);

    // A list holding just w has no offer at all, so the restore must leave it equal.
    std::vector<MidOperation> plain(before.begin() + 2, before.end());
    const std::vector<MidOperation> unchanged = plain;
    restore_unclaimed_deferred_costs(plain);
    EXPECT_EQ(plain, unchanged);
}

}  // namespace
}  // namespace zelk::codegen::mid
