/*
 * Exercises how an expanded beam is cut back to its width, from the state two branches are
 * compared by to the survivors that remain. Small branches are built by hand with fixed prices, so
 * costs and peaks are known exactly and survivors can be named. The first tests check the inputs
 * of ranking: future state, format entries and format-equality cost. The later ones run whole
 * lists through `retain_pareto_beam`, or feed `ParetoBeam` child by child and then consume it with
 * `retain`.
 */
#include "zelk/codegen/mid/beam_retention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/mid/apply_plan.hpp"
#include "zelk/codegen/mid/test_planner.hpp"

namespace zelk::codegen::mid {
namespace {

using testing::FixedPrices;
using testing::pointwise_plan;
using testing::replicated;
using testing::row_split;
using testing::split_offer;

// One shape serves every tensor here, so tensor types differ only in precision and layout.
const TensorShape shape{4, 8};
const TensorFormat stored{f16, replicated(2)};

// x (ValueId 0) and, from op 1, y (ValueId 1) offering a view of x; `shifted`
// registers an unrelated value first, so every id is one higher.
BeamBranch offering_branch(bool shifted) {
    BeamBranch branch;
    // Origin 7 is registered in the state but never entered in `branch.values`, so it shifts the
    // numbering without being realized.
    if (shifted) (void)branch.state.value(ValueId(7), TensorType(shape, stored));
    branch.values[ValueId(0)] = branch.state.value(ValueId(0), TensorType(shape, stored));
    const Operation operation{OperationId(1), {ValueId(0)}, {ValueId(1)}, OperationKind::Gelu{}};
    const auto applied = apply_selected_plan(
        operation, shape,
        pointwise_plan(stored, stored, 1, OperandMaterialization::Complete, split_offer()), {true},
        FixedPrices{}, branch.values, branch.state, branch.operations);
    // The ASSERT macros need a function returning void, so a failed plan is only recorded here and
    // the branch is still returned.
    EXPECT_TRUE(applied.has_value());
    return branch;
}

TEST(FutureBeamState, IgnoresValueNumberingAndNumbersStorageInScanOrder) {
    const std::set<ValueId> origins = {ValueId(0), ValueId(1), ValueId(9)};
    // Scanning gives x class 0 and y class 1; the deferred source is x again, so it reuses class 0
    // instead of opening a third.
    const FutureBeamState state = future_beam_state(offering_branch(false), origins, {});
    EXPECT_EQ(state, future_beam_state(offering_branch(true), origins, {}));
    // The unrealized origin 9 contributes nothing.
    ASSERT_EQ(state.values.size(), 2u);
    EXPECT_EQ(state.values[1].storage_class, 1u);
    // Asserted rather than expected, because the lines below index the first element.
    ASSERT_EQ(state.deferred.size(), 1u);
    EXPECT_EQ(state.deferred[0].origin, ValueId(1));
    EXPECT_EQ(state.deferred[0].source_type, TensorType(shape, stored));
    EXPECT_EQ(state.deferred[0].source_storage_class, 0u);
    EXPECT_FALSE(state.deferred[0].claimed);
    EXPECT_EQ(state.deferred[0].unfused_cost.cycles, FixedPrices::OPERATOR);

    // With only y ahead, x is first seen as the view's source.
    const FutureBeamState later = future_beam_state(offering_branch(false), {ValueId(1)}, {});
    // Values are numbered before deferred sources: y takes class 0, and x, no longer among the
    // origins, gets class 1 when the offer is reached.
    EXPECT_EQ(later.values[0].storage_class, 0u);
    EXPECT_EQ(later.deferred[0].source_storage_class, 1u);

    // Sharing storage changes the state.
    BeamBranch shared = offering_branch(false);
    // Puts y in x's storage group, so y's class drops from 1 to 0 while types and offers stay as
    // they were.
    shared.state.values[1].storage_group = MidValueId(0);
    EXPECT_NE(future_beam_state(shared, origins, {}), state);
}

TEST(FutureFormatCompatibility, DropsSplitCountsAndListsViewSources) {
    BeamBranch coarse = offering_branch(false);
    BeamBranch fine = offering_branch(false);
    // Both layouts split rows and differ only in the count, 2 against 4, which a format entry does
    // not carry; the full tensor types still differ.
    coarse.state.values[1].tensor_type.format.layout = row_split(2);
    fine.state.values[1].tensor_type.format.layout = row_split(4);
    const std::set<ValueId> origins = {ValueId(1), ValueId(9)};
    const auto entries = future_format_compatibility(coarse, origins);
    EXPECT_EQ(entries, future_format_compatibility(fine, origins));
    // Origin 9 is unrealized and adds nothing; y alone yields two entries, its own format and that
    // of the source it offers a view of.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].role, FutureFormatRole::Value);
    EXPECT_EQ(entries[1].role, FutureFormatRole::DeferredSource);
    // The source entry describes x, which is still replicated, and not the row split just given to
    // y.
    EXPECT_EQ(entries[1].axes, axis_structure(replicated(2).tiling));
}

TEST(FormatEqualityCost, PricesMakingTheFirstValueLookLikeTheSecond) {
    BeamBranch branch;
    branch.values[ValueId(0)] = branch.state.value(ValueId(0), TensorType(shape, f32, replicated(2)));
    branch.values[ValueId(1)] = branch.state.value(ValueId(1), TensorType(shape, f16, row_split(2)));
    branch.values[ValueId(2)] = branch.state.value(ValueId(2), TensorType(shape, f16, row_split(2)));
    using Pairs = std::vector<std::pair<ValueId, ValueId>>;
    const FixedPrices costs;
    // Value 0 differs from value 1 in both precision and layout, so the cast and the rearrangement
    // are added together.
    EXPECT_EQ(format_equality_cost(branch, Pairs{{ValueId(0), ValueId(1)}}, costs),
              FixedPrices::CAST + FixedPrices::REARRANGEMENT.cycles);
    EXPECT_EQ(format_equality_cost(branch, Pairs{{ValueId(1), ValueId(2)}}, costs), 0u);
    // Origin 5 has no value in the branch, and a pair with an unrealized side costs nothing yet.
    EXPECT_EQ(format_equality_cost(branch, Pairs{{ValueId(0), ValueId(5)}}, costs), 0u);

    RegionPlanningConstraints constraints;
    constraints.required_equal_formats = {{ValueId(1), ValueId(2)}, {ValueId(1), ValueId(5)}};
    // Pairs are reported even with no future origins, and an unrealized one is listed as false
    // rather than left out.
    EXPECT_EQ(future_beam_state(branch, {}, constraints).equal_formats_satisfied,
              (std::vector<std::tuple<ValueId, ValueId, bool>>{{ValueId(1), ValueId(2), true},
                                                              {ValueId(1), ValueId(5), false}}));
}

// A branch realizing origin 0 in `precision`, whose one operation costs
// `cycles`, with standard and total peaks `standard`. `tag` rides in the
// operation's source so results can be told apart.
BeamBranch ranked(Precision precision, std::uint64_t cycles, std::uint64_t standard,
                  std::uint64_t tag, MemoryClass memory_class = MemoryClass::Standard) {
    BeamBranch branch;
    Layout layout = replicated(2);
    layout.memory_class = memory_class;
    branch.values[ValueId(0)] = branch.state.value(ValueId(0), TensorType(shape, precision, layout));
    // The cast is only a carrier for the tag and the cycles; its precisions stay fixed whatever
    // `precision` the value has.
    MidOperation operation{.source = OperationId(static_cast<std::uint32_t>(tag)),
                           .inputs = {},
                           .results = {},
                           .kind = MidOperationKind::CastPrecision{f32, f16},
                           .conversion_plan = std::nullopt,
                           .metrics = {}};
    operation.metrics.cost.cycles = cycles;
    branch.operations.push_back(std::move(operation));
    branch.peak_memory = {.standard = standard, .total = standard};
    return branch;
}

std::vector<std::uint64_t> tags(const RetainedBeam& retained) {
    std::vector<std::uint64_t> out;
    for (const BeamBranch& branch : retained.branches) {
        // Relies on each branch holding the single tagged operation that `ranked` adds; `at`
        // throws on a branch without one.
        out.push_back(branch.operations.at(0).source->index());
    }
    return out;
}

TEST(RetainParetoBeam, KeepsEachGroupsFrontier) {
    const std::set<ValueId> origins = {ValueId(0)};
    const FixedPrices costs;
    using Tags = std::vector<std::uint64_t>;
    // Same state: the second, equal one is equivalent. Another state: kept.
    const RetainedBeam equal = retain_pareto_beam(
        {ranked(f16, 5, 100, 0), ranked(f16, 5, 100, 0), ranked(f32, 5, 100, 0)}, origins, {},
        costs, 8);
    // The f32 branch ties on cycles and memory but has another future state, so it is never
    // compared with the f16 pair.
    EXPECT_EQ(equal.branches.size(), 2u);
    EXPECT_EQ(equal.equivalent, 1u);
    EXPECT_EQ(equal.pareto_dominated, 0u);

    // The last one dominates both kept ones and joins the end of its group.
    const RetainedBeam dominated = retain_pareto_beam(
        {ranked(f16, 5, 200, 0), ranked(f16, 6, 100, 1), ranked(f16, 9, 300, 2),
         ranked(f16, 4, 100, 3)},
        origins, {}, costs, 8);
    EXPECT_EQ(tags(dominated), (Tags{3}));
    // Tag 2 (9 cycles, 300) falls to tag 0 (5, 200) on arrival. Tag 3 (4, 100) then removes tag 0
    // and tag 1 (6, 100); equal memory with fewer cycles is enough to dominate. That makes three.
    EXPECT_EQ(dominated.pareto_dominated, 3u);
    EXPECT_EQ(dominated.diversity_representatives, 0u);
}

TEST(RetainParetoBeam, ChoosesForDiversityWhenOverTheWidth) {
    const std::set<ValueId> origins = {ValueId(0)};
    const FixedPrices costs;
    using Tags = std::vector<std::uint64_t>;
    std::vector<BeamBranch> trade_offs;
    // Cycles fall from 5 to 1 while memory rises from 100 to 500, so no branch dominates another
    // and all five reach the width cut.
    for (std::uint64_t i = 0; i < 5; ++i) trade_offs.push_back(ranked(f16, 5 - i, 100 * (i + 1), i));
    // Survivors by cycles: tags 4, 3, 2, 1, 0; tag 0 has the least memory.
    const RetainedBeam all = retain_pareto_beam(trade_offs, origins, {}, costs, 5);
    EXPECT_EQ(tags(all), (Tags{4, 3, 2, 1, 0}));
    // Five survivors fit a width of 5, so no choice for diversity is made and none is counted.
    EXPECT_EQ(all.diversity_representatives, 0u);

    const RetainedBeam one = retain_pareto_beam(trade_offs, origins, {}, costs, 1);
    EXPECT_EQ(tags(one), (Tags{4}));
    // Even a single slot goes to a representative, the cheapest branch of the only format vector.
    EXPECT_EQ(one.diversity_representatives, 1u);

    // Index 0 for the one vector, then the least standard memory, then fill.
    const RetainedBeam three = retain_pareto_beam(trade_offs, origins, {}, costs, 3);
    EXPECT_EQ(tags(three), (Tags{4, 3, 0}));
    // Tags 4 and 0 are the representatives; tag 3 merely fills the last slot as the cheapest one
    // left and is not counted. The result is still listed by cycles, not by order of choice.
    EXPECT_EQ(three.diversity_representatives, 2u);

    // A second future format earns its place before cheaper branches.
    trade_offs.push_back(ranked(f16, 9, 900, 5, MemoryClass::Interleaved));
    const RetainedBeam diverse = retain_pareto_beam(trade_offs, origins, {}, costs, 2);
    // Tag 5 is worst in both cycles and memory, yet its memory class puts it in its own group, so
    // nothing dominates it. Format vectors are served before least memory, so with two slots tag 0
    // is dropped.
    EXPECT_EQ(tags(diverse), (Tags{4, 5}));
    EXPECT_EQ(diverse.diversity_representatives, 2u);
}

TEST(PlanningBeamWidth, UsesTheConfiguredWidthWithinOneAndTheMaximum) {
    config::PipelineConfig config(1);
    for (const auto& [configured, used] :
         {std::pair<std::uint64_t, std::size_t>{0, 1}, {1, 1}, {64, 64}, {1024, 1024},
          {1025, 1024}, {std::numeric_limits<std::uint64_t>::max(), 1024}}) {
        // A width of 0 is raised to 1. Clamping happens in 64 bits before the conversion to
        // `std::size_t`, so the largest value becomes 1024 and cannot wrap.
        config.planning_beam_width = configured;
        EXPECT_EQ(planning_beam_width(config), used) << configured;
    }
}

TEST(ParetoBeam, RanksAChildHeldInItsSourceBeforeTakingTheSource) {
    const std::set<ValueId> origins = {ValueId(0)};
    const FixedPrices costs;
    // The beam keeps references to its arguments, so they are named locals that outlive it; a
    // temporary would dangle after construction.
    const RegionPlanningConstraints constraints;
    ParetoBeam beam(origins, constraints, costs);
    const MemoryPeaks peaks{.standard = 100, .total = 100};
    // A repeat child lives in its source and is ranked from there.
    const BeamBranch held = ranked(f16, 5, 100, 7);
    ChildSource holding{.parent = 3, .plan = nullptr, .branch = held, .peak_memory = peaks};
    const BeamBranch& child = *holding.branch;
    // `child` points into the source being handed over. The move only casts to an rvalue
    // reference, so the branch stays intact until `add` has ranked it; taking the source first
    // would rank a moved-from branch.
    beam.add(child, std::move(holding));
    // Same future state and memory, dearer: dominated by the held child.
    beam.add(ranked(f16, 6, 100, 8), ChildSource{.parent = 1,
                                                 .plan = nullptr,
                                                 .branch = std::nullopt,
                                                 .peak_memory = peaks});
    // Another future state, cheaper, rebuilt from parent 2.
    beam.add(ranked(f32, 4, 300, 9), ChildSource{.parent = 2,
                                                 .plan = nullptr,
                                                 .branch = std::nullopt,
                                                 .peak_memory = {.standard = 50, .total = 50}});
    EXPECT_EQ(beam.added(), 3u);
    // `retain` is callable only on an rvalue and uses the beam up, so `added` is read beforehand.
    const RetainedChildren retained = std::move(beam).retain(8);
    EXPECT_EQ(retained.pareto_dominated, 1u);
    EXPECT_EQ(retained.equivalent, 0u);
    // Ascending cycles: 4 (parent 2), then the held child's 5.
    ASSERT_EQ(retained.children.size(), 2u);
    EXPECT_EQ(retained.children[0].parent, 2u);
    EXPECT_FALSE(retained.children[0].branch.has_value());
    // The child's own branch says 300; the 50 shows that memory is taken from the source's peaks.
    EXPECT_EQ(retained.children[0].peak_memory.standard, 50u);
    EXPECT_EQ(retained.children[1].parent, 3u);
    EXPECT_EQ(retained.children[1].branch, held);
}

}  // namespace
}  // namespace zelk::codegen::mid
