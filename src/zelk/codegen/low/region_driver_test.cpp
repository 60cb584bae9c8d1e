#include "zelk/codegen/low/region_driver.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zelk/codegen/low/test_graph.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {
namespace {

namespace log = support::log;
using testing::f16;

const Layout rows4 = Layout::row_sharded(4);

struct Driver {
    MidValueId value(Precision precision = Precision::f16()) {
        return graph.value(TensorType({8, 16}, precision, rows4));
    }
    MidOperation& gelu(MidValueId from, MidValueId to, std::optional<OperationId> source) {
        return graph.pointwise({from}, to, graph.requirements({from}, to),
                               PointwiseInputMapping::TileLocal, source);
    }
    MidOperation& cast(MidValueId from, MidValueId to, std::optional<OperationId> source) {
        MidOperation& operation = graph.operation(
            MidOperationKind::CastPrecision{Precision::f16(), Precision::f32()}, {from}, {to}, source);
        operation.conversion_plan =
            ConversionPlan{TileKernelSpec::Cast{Precision::f16(), Precision::f32()},
                           graph.requirement(from), graph.requirement(to),
                           ConversionStrategy::LocalKernel, {}};
        return operation;
    }
    std::expected<std::vector<TileWorkList>, LowLoweringError> lower(bool checkpoints,
                                                                     std::vector<MidValueId> kept = {}) {
        auto created = LoweringState::create(graph.graph, 4);
        EXPECT_TRUE(created.has_value());
        state = std::move(*created);
        return lower_region(state, graph.graph.operations, kept, checkpoints);
    }

    testing::TestGraph graph;
    LoweringState state;
};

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
            return TileWork::kernel(KernelRunId(operation * 4 + tile));
        };
        EXPECT_EQ((*tiles)[tile].work,
                  (std::vector{kernel(0), TileWork::checkpoint(OperationId(7), 0), kernel(1),
                               kernel(2), TileWork::checkpoint(OperationId(8), 1), kernel(3),
                               TileWork::checkpoint(OperationId(9), 0), kernel(4)}));
    }
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1].message, "lowered mid operation to tile work");
    EXPECT_EQ(events[1].field("operation"), "1");
    EXPECT_EQ(events[1].field("source"), "Some(7)");
    EXPECT_EQ(events[4].field("source"), "None");
    EXPECT_EQ(events[4].field("shards"), fmt::format("{}", d.state.shards.size()));

    const auto plain = d.lower(false);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ((*plain)[0].work.size(), 5u);
}

TEST(LowRegionDriver, DeferredRearrangementsProduceNoWork) {
    Driver d;
    const Layout columns = Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(1), 4));
    const auto a = d.value();
    const auto r = d.graph.derived(a, f16({8, 16}, columns));
    const auto out = d.graph.value(f16({8, 16}, columns));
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
    EXPECT_EQ((*tiles)[0].work,
              (std::vector{TileWork::kernel(KernelRunId(0)), TileWork::checkpoint(OperationId(3), 0)}));
    EXPECT_TRUE(d.state.phases.empty());
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "deferred low-level conversion");
}

TEST(LowRegionDriver, FailuresAreLoggedOnceAndReturnedUnchanged) {
    Driver d;
    const auto a = d.value();
    const auto b = d.value();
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
    deferral.graph.operation(MidOperationKind::Rearrange{rows4, rows4}, {x}, {y});
    deferral.gelu(y, z, OperationId(1));
    log::CaptureReceiver quiet;
    const log::ScopedReceiver quiet_installed(quiet);
    EXPECT_EQ(deferral.lower(false).error(), LowLoweringError::MissingConversionPlan{});
    EXPECT_TRUE(quiet.events().empty());
}

TEST(LowRegionDriver, OperatorDispatch) {
    Driver d;
    const auto a = d.value();
    const auto b = d.value();
    MidOperation& cast = d.cast(a, b, OperationId(1));
    auto tiles = testing::work_lists(4);
    const auto missing = lower_operator(d.state, cast, tiles);
    EXPECT_EQ(fmt::format("{}", missing.error()),
              "operator operation is missing its selected whole-device plan");

    // Head splitting is lowered by its own lowering, not yet wired here.
    MidOperation split = cast;
    split.kind = OperatorPlan::candidate(MidOperator::SplitHeads{}, OperatorDispatch::SplitHeads{},
                                         d.graph.requirements({a}, b), std::nullopt);
    EXPECT_EQ(lower_operator(d.state, split, tiles).error(), LowLoweringError::InvalidOperatorPlan{});
}

}  // namespace
}  // namespace zelk::codegen::low
