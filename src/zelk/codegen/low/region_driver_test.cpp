/*
 * Runs the region driver on small hand-built graphs over four tiles and checks the work lists, the
 * log events and the errors. The `Driver` fixture adds values and operations to a test graph, then
 * lowers the whole graph as one region and keeps the resulting state for inspection. Kernel run
 * ids serve as evidence throughout: they are handed out in order, so an operation that produced no
 * kernel leaves no gap in them. Captured log messages show which path an operation took.
 */
#include "zelk/codegen/low/region_driver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelk/codegen/low/test_graph.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {
namespace {

namespace log = support::log;
using testing::f16;

// Matches the four tiles that `lower` asks for, which is why each operator below makes one kernel
// run per tile.
const Layout rows4 = Layout::row_sharded(4);

// Operations are lowered in the order they are added. The builders return a reference so that a
// test can change the operation, which the tests do before adding another one.
struct Driver {
    MidValueId value(Precision precision = Precision::f16()) {
        return graph.value(TensorType({8, 16}, precision, rows4));
    }
    MidOperation& gelu(MidValueId from, MidValueId to, std::optional<OperationId> source) {
        return graph.pointwise({from}, to, graph.requirements({from}, to),
                               PointwiseInputMapping::TileLocal, source);
    }
    // The kind and the kernel name f16 to f32 whatever precisions the two values have. The plan is
    // set as a separate step, and a test can reset it to get a cast without one.
    MidOperation& cast(MidValueId from, MidValueId to, std::optional<OperationId> source) {
        MidOperation& operation = graph.operation(
            MidOperationKind::CastPrecision{Precision::f16(), Precision::f32()}, {from}, {to}, source);
        operation.conversion_plan =
            ConversionPlan{TileKernelSpec::Cast{Precision::f16(), Precision::f32()},
                           graph.requirement(from), graph.requirement(to),
                           ConversionStrategy::LocalKernel, {}};
        return operation;
    }
    // Starts from a fresh state on every call, so kernel run ids begin at 0 again and `state`
    // describes the latest call.
    std::expected<std::vector<TileWorkList>, LowLoweringError> lower(bool checkpoints,
                                                                     std::vector<MidValueId> kept = {}) {
        auto created = LoweringState::create(graph.graph, 4);
        // An ASSERT macro returns without a value and would not compile in this function, hence
        // the softer check.
        EXPECT_TRUE(created.has_value());
        state = std::move(*created);
        return lower_region(state, graph.graph.operations, kept, checkpoints);
    }

    testing::TestGraph graph;
    LoweringState state;
};

// Checkpoints are switched on here, yet no operation means no checkpoint, and the lists still
// exist for all four tiles.
TEST(LowRegionDriver, EmptyRegionGivesEmptyListsPerTile) {
    Driver d;
    const auto tiles = d.lower(true);
    ASSERT_TRUE(tiles.has_value());
    ASSERT_EQ(tiles->size(), 4u);
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        EXPECT_EQ((*tiles)[tile].tile, tile);
        EXPECT_TRUE((*tiles)[tile].work.empty());
    }
}

TEST(LowRegionDriver, CheckpointsFollowSourcedOperatorsAndAlternate) {
    Driver d;
    const auto x = d.value();
    const auto a = d.value();
    const auto wide = d.value(Precision::f32());
    const auto b = d.value();
    const auto c = d.value();
    const auto e = d.value();
    d.gelu(x, a, OperationId(7));
    // The cast has the same source as the operator before it, so a missing checkpoint after it
    // must come from its kind and not from its source.
    d.cast(a, wide, OperationId(7));
    d.gelu(a, b, OperationId(8));
    d.gelu(b, c, OperationId(9));
    d.gelu(c, e, std::nullopt);

    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    const auto tiles = d.lower(true);
    ASSERT_TRUE(tiles.has_value());
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        const auto kernel = [&](std::uint32_t operation) {
            // Each operation adds four runs in tile order, so operation 3 on tile 2 has run 3 * 4
            // + 2 = 14.
            return TileWork::kernel(KernelRunId(operation * 4 + tile));
        };
        // Five operations give three checkpoints: the cast gets none because of its kind, and the
        // last operator none because it has no source. The breakpoints run 0, 1, 0 across the gap
        // left by the cast.
        EXPECT_EQ((*tiles)[tile].work,
                  (std::vector{kernel(0), TileWork::checkpoint(OperationId(7), 0), kernel(1),
                               kernel(2), TileWork::checkpoint(OperationId(8), 1), kernel(3),
                               TileWork::checkpoint(OperationId(9), 0), kernel(4)}));
    }
    // Read before the second lowering below, whose events would go to the same receiver.
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1].message, "lowered mid operation to tile work");
    // This field is the position in the region, while `source` is the id the operation came from;
    // for the cast they are 1 and 7.
    EXPECT_EQ(events[1].field("operation"), "1");
    EXPECT_EQ(events[1].field("source"), "Some(7)");
    EXPECT_EQ(events[4].field("source"), "None");
    // Nothing is lowered after the last event, so its running total equals the final count.
    EXPECT_EQ(events[4].field("shards"), fmt::format("{}", d.state.shards.size()));

    const auto plain = d.lower(false);
    ASSERT_TRUE(plain.has_value());
    // The eight entries from before, less the three checkpoints.
    EXPECT_EQ((*plain)[0].work.size(), 5u);
}

// A rearrangement from rows to columns is followed by the operator that reads its result, and the
// work should show the operator alone.
TEST(LowRegionDriver, DeferredRearrangementsProduceNoWork) {
    Driver d;
    const Layout columns = Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(1), 4));
    const auto a = d.value();
    const auto r = d.graph.derived(a, f16({8, 16}, columns));
    const auto out = d.graph.value(f16({8, 16}, columns));
    // The plan marks its output as dispatch slices, and the consumer below marks its input the
    // same way, so both sides agree on how `r` is supplied.
    d.graph.operation(MidOperationKind::Rearrange{rows4, columns}, {a}, {r}, OperationId(3))
        .conversion_plan = ConversionPlan{
        TileKernelSpec::Rearrange{rows4, columns}, d.graph.requirement(a),
        d.graph.requirement(r).with_materialization(OperandMaterialization::DispatchSlices),
        ConversionStrategy::DirectRetile, {}};
    OperatorRequirements consumer = d.graph.requirements({r}, out);
    consumer.inputs[0] = consumer.inputs[0].with_materialization(OperandMaterialization::DispatchSlices);
    d.graph.pointwise({r}, out, consumer, PointwiseInputMapping::TileLocal, OperationId(3));

    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    const auto tiles = d.lower(true);
    ASSERT_TRUE(tiles.has_value());
    // Run 0 belongs to the consumer, so the rearrangement made no kernel. It has the same source
    // but took no checkpoint either, which leaves breakpoint 0 for the consumer.
    EXPECT_EQ((*tiles)[0].work,
              (std::vector{TileWork::kernel(KernelRunId(0)), TileWork::checkpoint(OperationId(3), 0)}));
    // No data is exchanged in a phase of its own, although the layouts are split along different
    // axes.
    EXPECT_TRUE(d.state.phases.empty());
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "deferred low-level conversion");
}

TEST(LowRegionDriver, FailuresAreLoggedOnceAndReturnedUnchanged) {
    Driver d;
    const auto a = d.value();
    const auto b = d.value();
    // The cast is complete except for its plan, so the missing plan is the error to expect.
    d.cast(a, b, OperationId(2)).conversion_plan.reset();
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    const auto failed = d.lower(false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), LowLoweringError::MissingConversionPlan{});
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].message, "failed to lower mid operation to tile work");
    EXPECT_EQ(events[0].field("inputs"), "[MidValueId(0)]");
    EXPECT_EQ(events[0].field("error"), "MissingConversionPlan");

    // A deferral check that fails logs nothing.
    Driver deferral;
    const auto x = deferral.value();
    const auto y = deferral.value();
    const auto z = deferral.value();
    // This rearrangement has no plan either and gives the same error as the cast above. Only the
    // empty log shows that it failed in the deferral check and not in the lowering.
    deferral.graph.operation(MidOperationKind::Rearrange{rows4, rows4}, {x}, {y});
    deferral.gelu(y, z, OperationId(1));
    log::CaptureReceiver quiet;
    const log::ScopedReceiver quiet_installed(quiet);
    EXPECT_EQ(deferral.lower(false).error(), LowLoweringError::MissingConversionPlan{});
    EXPECT_TRUE(quiet.events().empty());
}

// Calls `lower_operator` directly with a state that was never created from the graph, so the state
// knows none of the graph's values.
TEST(LowRegionDriver, OperatorDispatch) {
    Driver d;
    const auto a = d.value();
    const auto b = d.value();
    MidOperation& cast = d.cast(a, b, OperationId(1));
    auto tiles = testing::work_lists(4);
    // A cast has no operator plan, which makes it a handy operation for the missing-plan error.
    const auto missing = lower_operator(d.state, cast, tiles);
    EXPECT_EQ(fmt::format("{}", missing.error()),
              "operator operation is missing its selected whole-device plan");

    // Head splitting reaches its own lowering, which looks its input up first.
    MidOperation split = cast;
    split.kind = OperatorPlan::candidate(MidOperator::SplitHeads{{4}}, OperatorDispatch::SplitHeads{},
                                         d.graph.requirements({a}, b), std::nullopt);
    // An unknown value is an error of the lowering itself; a dispatch that found no match would
    // give an invalid plan instead.
    EXPECT_EQ(lower_operator(d.state, split, tiles).error(), LowLoweringError::UnknownValue{a});
}

TEST(LowRegionDriver, DeferredSplitHeadsTakeNoCheckpoint) {
    // x -> GELU -> s -> split heads -> y -> GELU -> z, the second GELU claiming y.
    Driver d;
    // Splitting the last axis into 4 turns 64 into 16, and the leading axis grows from 2 to 8.
    // That takes {2, 8, 64} to {8, 8, 16}, the shapes of `s` and `y`.
    const DeferredTransform split4 = DeferredTransform::SplitLastAxisIntoLeading{4};
    const auto x = d.graph.value(f16({2, 8, 64}, rows4));
    const auto s = d.graph.value(f16({2, 8, 64}, rows4));
    const auto y = d.graph.value(f16({8, 8, 16}, rows4));
    const auto z = d.graph.value(f16({8, 8, 16}, rows4));
    d.gelu(x, s, OperationId(7));
    d.graph.operation(OperatorPlan::candidate(MidOperator::SplitHeads{{4}},
                                              OperatorDispatch::SplitHeads{},
                                              d.graph.requirements({s}, y),
                                              DeferredOutputPlan{0, split4, {}}),
                      {s}, {y}, OperationId(8));
    MidOperation& consumer = d.gelu(y, z, OperationId(9));
    // The plan is copied, extended and stored back. Its deferred input names `y`, the value `s` it
    // is derived from, and the same split that the producer defers.
    OperatorPlan plan = *consumer.operator_plan();
    plan.deferred_inputs = {DeferredInputPlan{y, s, split4}};
    consumer.kind = plan;

    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    const auto tiles = d.lower(true);
    ASSERT_TRUE(tiles.has_value()) << fmt::format("{}", tiles.error());
    // On tile 2 the two operators have runs 2 and 6, so the split between them made no kernel. It
    // took no checkpoint either, so operation 9 follows 7 with breakpoint 1.
    EXPECT_EQ((*tiles)[2].work,
              (std::vector{TileWork::kernel(KernelRunId(2)), TileWork::checkpoint(OperationId(7), 0),
                           TileWork::kernel(KernelRunId(6)), TileWork::checkpoint(OperationId(9), 1)}));
    // The state remembers `y` as deferred, since no work in the lists produces it.
    EXPECT_EQ(d.state.deferred_values.count(y), 1u);
    std::vector<std::string> messages;
    // Other levels are filtered out so that the check covers just the driver's progress messages.
    for (const auto& event : capture.events())
        if (event.level == log::Level::Info) messages.push_back(event.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"lowered mid operation to tile work",
                                                  "deferred fused-operator materialization",
                                                  "lowered mid operation to tile work"}));
}

}  // namespace
}  // namespace zelk::codegen::low
