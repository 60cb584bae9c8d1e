/*
 * Exercises the deferral of rearrangements and the views later taken of their results. A small
 * fixture builds an f16 tensor spread by rows, a rearrangement of it into columns and one operator
 * reading that result, then runs `defer_conversion` over the pair. The first test breaks one
 * deferral condition at a time and expects a plain refusal. The others call `dispatch_input_view`
 * on the resulting state, since what that call returns depends on whether the value was recorded
 * as deferred: an in-place view, or a staging shard filled through the caller's transfers and
 * copies.
 */
#include "zelk/codegen/low/dispatch_views.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zelk/codegen/low/test_graph.hpp"

namespace zelk::codegen::low {
namespace {

using testing::f16;

// Over four tiles an 8 by 64 tensor gives each tile two full rows here and sixteen full columns in
// `columns4`, so every column slice needs data from all four row shards.
const Layout rows4 = Layout::row_sharded(4);
const Layout columns4 = Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(1), 4));

// A rearrangement of `a` into `r`, read slice by slice by the GELU after it.
struct Region {
    // Builds the one graph that qualifies for deferral, so that a test case can spoil a single
    // condition and know the refusal comes from it.
    Region() {
        a = graph.value(f16({8, 64}, rows4));
        r = graph.derived(a, f16({8, 64}, columns4));
        out = graph.value(f16({8, 64}, columns4));
        // Slice-wise reading has to be declared at both ends: here on the conversion plan's
        // output, and below on the consumer's input.
        OperandRequirement output = graph.requirement(r).with_materialization(
            OperandMaterialization::DispatchSlices);
        graph.operation(MidOperationKind::Rearrange{rows4, columns4}, {a}, {r})
            .conversion_plan = ConversionPlan{TileKernelSpec::Rearrange{rows4, columns4},
                                              graph.requirement(a), output,
                                              ConversionStrategy::DirectRetile, {}};
        OperatorRequirements consumer = graph.requirements({r}, out);
        consumer.inputs[0] = consumer.inputs[0].with_materialization(
            OperandMaterialization::DispatchSlices);
        graph.pointwise({r}, out, consumer);
    }

    // Lowers the graph as it stands when called, so changes to it must be made first. The state is
    // replaced by a fresh one for four tiles, and `next` is null once the graph holds a single
    // operation.
    std::expected<bool, LowLoweringError> defer(std::vector<MidValueId> retained = {}) {
        auto created = LoweringState::create(graph.graph, 4);
        EXPECT_TRUE(created.has_value());
        state = std::move(*created);
        const auto& operations = graph.graph.operations;
        const MidOperation* next = operations.size() > 1 ? &operations[1] : nullptr;
        return defer_conversion(state, operations[0], next, operations, retained);
    }

    // Finds the rearrangement by its position at the front; an operation inserted by a test has to
    // go after it.
    MidOperation& rearrange() { return graph.graph.operations[0]; }
    MidOperation& consumer() { return graph.graph.operations.back(); }

    testing::TestGraph graph;
    MidValueId a;
    MidValueId r;
    MidValueId out;
    LoweringState state;
};

// A failed condition is reported as false rather than as an error, and nothing may be recorded in
// `deferred_conversions`.
TEST(LowDeferConversion, DeclinesAtTheFirstFailingCondition) {
    struct Case {
        std::string name;
        std::function<void(Region&)> change;
        // Used as a flag: the loop checks only whether it is empty, so the value of the element
        // inside plays no part.
        std::vector<bool> retain_result;
    };
    const std::vector<Case> cases{
        {"a cast", [](Region& g) { g.rearrange().kind = MidOperationKind::CastPrecision{
                                       Precision::f16(), Precision::f32()}; }, {}},
        {"no next operation", [](Region& g) { g.graph.graph.operations.pop_back(); }, {}},
        {"local kernel",
         [](Region& g) { g.rearrange().conversion_plan->strategy = ConversionStrategy::LocalKernel; },
         {}},
        {"complete output",
         [](Region& g) {
             // The consumer still asks for slices, which shows that the producer's side is checked
             // as well.
             g.rearrange().conversion_plan->output.materialization = OperandMaterialization::Complete;
         },
         {}},
        {"two inputs", [](Region& g) { g.rearrange().inputs.push_back(g.a); }, {}},
        {"retained", [](Region&) {}, {true}},
        {"read twice",
         [](Region& g) {
             // The same operation now lists `r` as two inputs. It is still the sole reader, so
             // uses have to be counted per input, not per operation.
             g.consumer().inputs.push_back(g.r);
         },
         {}},
        {"consumer not next",
         [](Region& g) {
             // A copy of the consumer is placed between the two and rewired to `a`. `r` keeps
             // exactly one use, but its reader is now the third operation, so adjacency alone
             // causes the refusal.
             g.graph.graph.operations.insert(g.graph.graph.operations.begin() + 1,
                                             g.graph.graph.operations.back());
             g.graph.graph.operations[1].inputs = {g.a};
         },
         {}},
        {"next not the consumer",
         [](Region& g) { g.consumer().inputs = {g.a}; },
         {}},
        {"complete consumer input",
         [](Region& g) {
             // Rebuilds the plan from the plain requirements, without the `DispatchSlices`
             // override that the constructor applies to the first input.
             g.consumer().kind = OperatorPlan::candidate(
                 MidOperator::Gelu{},
                 OperatorDispatch::Pointwise{TileKernelSpec::Gelu{},
                                             PointwiseInputMapping::BroadcastToOutput},
                 g.graph.requirements({g.r}, g.out), std::nullopt);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Region region;
        c.change(region);
        std::vector<MidValueId> retained;
        if (!c.retain_result.empty()) retained.push_back(region.r);
        const auto deferred = region.defer(retained);
        ASSERT_TRUE(deferred.has_value());
        EXPECT_FALSE(*deferred);
        EXPECT_TRUE(region.state.deferred_conversions.empty());
    }

    // A rearrangement without a plan is malformed input, not a case to decline, so it gives an
    // error instead of false.
    Region no_plan;
    no_plan.rearrange().conversion_plan.reset();
    EXPECT_EQ(no_plan.defer().error(), LowLoweringError::MissingConversionPlan{});

    // The unchanged fixture does defer, which proves that each refusal above came from its own
    // change. The map leads from the result to the source it is to be gathered from.
    Region deferred;
    ASSERT_TRUE(*deferred.defer());
    EXPECT_EQ(deferred.state.deferred_conversions.at(deferred.r), deferred.a);
    const auto results = deferred.state.value_shards(deferred.r);
    for (const LowShardId id : *results)
        EXPECT_EQ(deferred.state.shard(id).definition,
                  ShardDefinition(ShardDefinition::Unmaterialized{}));
}

TEST(LowDispatchInputView, NonDeferredValuesAreNarrowedInPlace) {
    Region region;
    // Retaining `r` makes deferral decline, which leaves a fully set up state in which `r` is an
    // ordinary value.
    ASSERT_TRUE(region.defer({region.r}).has_value());
    auto tiles = testing::work_lists(4);
    TransferMap transfers;
    TileCopies copies;
    // A range is an axis, a start and an end: rows 2 up to 6 of the eight that tile 1 holds for
    // its columns.
    const std::vector<ViewRange> ranges{{0, 2, 6}};
    const std::size_t shards = region.state.shards.size();
    const auto view =
        dispatch_input_view(region.state, region.r, 1, ranges, transfers, copies, tiles);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(*view, *region.state.narrow_view(*region.state.local_shard(region.r, 1), ranges));
    // An unchanged shard count shows that no staging was created for the view.
    EXPECT_EQ(region.state.shards.size(), shards);
    EXPECT_TRUE(transfers.empty());
    EXPECT_TRUE(copies.empty());
}

TEST(LowDispatchInputView, DeferredValuesGatherFreshStagingPerCall) {
    Region region;
    ASSERT_TRUE(*region.defer());
    auto tiles = testing::work_lists(4);
    TransferMap transfers;
    TileCopies copies;
    // No ranges means the whole shard: tile 0 gets rows 0 to 8 of columns 0 to 16.
    const auto first = dispatch_input_view(region.state, region.r, 0, {}, transfers, copies, tiles);
    ASSERT_TRUE(first.has_value());
    const LowShard& staging = region.state.shard(first->shard);
    EXPECT_EQ(staging.definition, ShardDefinition(ShardDefinition::ExchangeStaging{}));
    EXPECT_EQ(staging.tile, 0u);
    EXPECT_EQ(staging.extents, (TensorRegion{{0, 0, 8, 8}, {1, 0, 16, 16}}));
    // Rows 0-1 lie on tile 0; the other three row pairs come from tiles 1-3.
    EXPECT_EQ(transfers.size(), 3u);
    ASSERT_FALSE(copies.empty());
    EXPECT_EQ(copies[0].first, 0u);
    // The call only collects transfers and copies; scheduling them is left to the caller, so the
    // work lists stay empty when there is no padding to clear.
    EXPECT_TRUE(std::all_of(tiles.begin(), tiles.end(),
                            [](const TileWorkList& list) { return list.work.empty(); }));

    // The same value, tile and ranges again still give a different shard, so staging is not shared
    // between calls.
    const auto second = dispatch_input_view(region.state, region.r, 0, {}, transfers, copies, tiles);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->shard, first->shard);
}

TEST(LowDispatchInputView, PaddedStagingIsZeroedBeforeItIsFilled) {
    // 60 columns in blocks of 16: tile 3 stores columns 48-60 and padding to 64.
    const Layout padded = Layout::row_major(TensorTiling{
        4, 1, {AxisTiling(TensorAxis::from_end(1), 4, 16, Padding::Zero)}});
    testing::TestGraph graph;
    const auto a = graph.value(f16({8, 60}, rows4));
    const auto r = graph.derived(a, f16({8, 60}, padded));
    auto state = *LoweringState::create(graph.graph, 4);
    // Records the deferral by hand, because this graph has no operations for `defer_conversion` to
    // look at.
    state.deferred_conversions[r] = a;
    auto tiles = testing::work_lists(4);
    TransferMap transfers;
    TileCopies copies;

    const auto view = dispatch_input_view(state, r, 3, {}, transfers, copies, tiles);
    ASSERT_TRUE(view.has_value());
    // The fill goes straight into the tile's work list, unlike the transfers and copies. It
    // therefore precedes whatever the caller schedules for them; in the other order it would wipe
    // the gathered columns.
    ASSERT_EQ(tiles[3].work, (std::vector{TileWork::kernel(KernelRunId(0))}));
    const KernelRun& fill = state.kernel_runs[0];
    EXPECT_EQ(fill.kernel(), TileKernelSpec(TileKernelSpec::FillZero{}));
    // The fill covers the whole view, columns 48 to 64, not just the padding from 60 on; the
    // gathered data then overwrites 48 to 60.
    EXPECT_EQ(fill.output, *view);
    EXPECT_EQ(fill.provenance(),
              (WorkProvenance{std::nullopt, r, WorkReason::LayoutRearrangement{}}));

    // Unpadded slices get no fill; a slice of padding alone meets no source shard.
    ASSERT_TRUE(dispatch_input_view(state, r, 0, {}, transfers, copies, tiles).has_value());
    EXPECT_EQ(state.kernel_runs.size(), 1u);
    // Columns 60 to 64 lie past the 60 real ones, so there is nothing to gather and the call fails
    // instead of returning a zeroed staging.
    const std::vector<ViewRange> padding_only{{1, 60, 64}};
    EXPECT_EQ(dispatch_input_view(state, r, 3, padding_only, transfers, copies, tiles).error(),
              LowLoweringError::InvalidConversionPlan{});
}

}  // namespace
}  // namespace zelk::codegen::low
