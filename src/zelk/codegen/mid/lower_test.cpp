#include "zelk/codegen/mid/lower.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/graph/repeat.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/mid/beam_retention.hpp"
#include "zelk/codegen/mid/test_planner.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::mid {
namespace {

TEST(Lower, ChecksTheTileCountThenTheInputTypes) {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {8, 8}).value();
    const ValueId y = graph.host_input("y", {8, 8}).value();
    const cost::TavrCostModel costs;
    EXPECT_EQ(lower(graph, config::PipelineConfig(0), costs).error(),
              LoweringError(LoweringError::EmptyTileGroup{}));
    EXPECT_EQ(lower(ComputeGraph{}, config::PipelineConfig(0), costs).error(),
              LoweringError(LoweringError::EmptyTileGroup{}));
    const auto partial = config::PipelineConfig(2).with_automatic_input(y, f16);
    EXPECT_EQ(lower(graph, partial, costs).error(),
              LoweringError(LoweringError::MissingInputType{x}));
}

TEST(Lower, RegistersInputsAndMapsOutputsOfAGraphWithoutOperations) {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {8, 8}).value();
    const ValueId w = graph.parameter("w", {8, 8}).value();
    ASSERT_TRUE(graph.set_outputs({w}).has_value());
    const TensorFormat fixed{f32, Layout::row_major(TensorTiling::replicated(2))};
    config::PipelineConfig config = config::PipelineConfig(2).with_automatic_input(x, f16);
    config.automatic_inputs.insert_or_assign(w, f16);  // a fixed format wins
    config.inputs.insert_or_assign(w, fixed);
    const auto planned = lower(graph, config, cost::TavrCostModel{});
    ASSERT_TRUE(planned.has_value()) << support::debug_form(planned.error());
    ASSERT_EQ(planned->inputs.size(), 2u);
    EXPECT_EQ(planned->inputs[0], (MidInput{"x", GraphInputKind::Host, MidValueId(0)}));
    EXPECT_EQ(planned->inputs[1], (MidInput{"w", GraphInputKind::Parameter, MidValueId(1)}));
    EXPECT_EQ(planned->values[0].tensor_type, TensorType({8, 8}, f16, Layout::row_sharded(2)));
    EXPECT_EQ(planned->values[1].tensor_type, TensorType({8, 8}, fixed));
    EXPECT_EQ(planned->outputs, std::vector{MidValueId(1)});
    EXPECT_TRUE(planned->operations.empty());
    EXPECT_EQ(planned->metrics.cost, CostEstimate{});
    // Both inputs are live at the start, the unread one included.
    EXPECT_GT(planned->metrics.memory.total, 0u);
}

ComputeGraph chain() {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {64, 64}).value();
    const ValueId w = graph.parameter("w", {64, 64}).value();
    const ValueId a = graph.gemm(x, w).value();
    const ValueId b = graph.gelu(a).value();
    const ValueId c = graph.add(b, x).value();
    EXPECT_TRUE(graph.set_outputs({c}).has_value());
    return graph;
}

// Every operator kind and a repeat: a GEMM, GELU and residual add; three
// projections split into heads and attended; a loop of a GEMM and an addition.
ComputeGraph every_kind() {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {1, 32, 32}).value();
    const ValueId w = graph.parameter("w", {32, 32}).value();
    const ValueId a = graph.add(graph.gelu(graph.gemm(x, w).value()).value(), x).value();
    std::vector<ValueId> heads;
    for (const char* name : {"wq", "wk", "wv"}) {
        const ValueId weights = graph.parameter(name, {32, 32}).value();
        heads.push_back(graph.split_heads(graph.gemm(a, weights).value(), 2).value());
    }
    const ValueId attended = graph.flash_attention(heads[0], heads[1], heads[2]).value();
    const ValueId y = graph.host_input("y", {8, 8}).value();
    const ValueId wr = graph.parameter("wr", {8, 8}).value();
    const auto body =
        [](RegionBuilder& region,
           const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
        const ValueId h = arguments.carried[0];
        const ValueId product = ZELK_TRY(region.gemm(h, arguments.invariants[0]));
        return std::vector{ZELK_TRY(region.add(h, product))};
    };
    const std::vector<ValueId> looped = graph.repeat(2, {y}, {wr}, {}, body).value();
    EXPECT_TRUE(graph.set_outputs({attended, looped[0]}).has_value());
    return graph;
}

config::PipelineConfig automatic(const ComputeGraph& graph, std::uint16_t tiles) {
    config::PipelineConfig config(tiles);
    for (const GraphInput& input : graph.inputs()) {
        config = std::move(config).with_automatic_input(input.value, f16);
    }
    return config;
}

TEST(LowerFinalists, ReturnsTheBestFirstWithWholeGraphMetrics) {
    const ComputeGraph graph = chain();
    const config::PipelineConfig config = automatic(graph, 4);
    const cost::TavrCostModel costs;
    const auto one = lower_finalists(graph, config, costs, 0);
    ASSERT_TRUE(one.has_value()) << support::debug_form(one.error());
    EXPECT_EQ(one->size(), 1u);
    const auto many = lower_finalists(graph, config, costs, 1000);
    ASSERT_TRUE(many.has_value());
    EXPECT_GE(many->size(), 1u);
    EXPECT_EQ(many->front(), one->front());
    EXPECT_EQ(lower(graph, config, costs), one->front());
    for (const MidGraph& finalist : *many) {
        CostEstimate sum{};
        for (const MidOperation& operation : finalist.operations) {
            sum = sum.sequence(operation.metrics.cost);
        }
        EXPECT_EQ(finalist.metrics.cost, sum);
    }
    EXPECT_TRUE(config.resolved_active_tile_counts.empty());
}

// The road takes on the tile program plan search lowered for its tests: the
// plan is `lower`'s and the program the one tile lowering makes of it, whether
// the tests placed it near the tile's memory (lowered for placement alone, the
// copies of [1200, 64] F16 rows would fold) or not; a refusal is `lower`'s.
TEST(LowerWithProgram, HandsOnThePlanAndTheProgramTileLoweringMakesOfIt) {
    const cost::TavrCostModel costs;
    ComputeGraph near_limit;
    const ValueId x = near_limit.parameter("x", TensorShape{4800, 64}).value();
    const ValueId w = near_limit.parameter("w", TensorShape{64, 64}).value();
    ASSERT_TRUE(near_limit.set_outputs({near_limit.gemm(x, w).value()}).has_value());
    const ComputeGraph linear = chain();
    const ComputeGraph loops = every_kind();
    config::PipelineConfig narrow = automatic(linear, 4);
    narrow =
        std::move(narrow).with_search_domain(narrow.search_domain.with_active_tile_counts({8}));
    const std::vector<std::pair<const ComputeGraph*, config::PipelineConfig>> cases = {
        {&linear, automatic(linear, 4)},
        {&loops, automatic(loops, 4)},
        {&near_limit, config::PipelineConfig(4)
                          .with_input(x, {f16, Layout::row_sharded(4)})
                          .with_automatic_input(w, f16)},
        {&linear, narrow}};
    for (const auto& [graph, config] : cases) {
        const auto planned = lower(*graph, config, costs);
        const auto handed = lower_with_program(*graph, config, costs);
        ASSERT_EQ(handed.has_value(), planned.has_value());
        if (!planned) {
            EXPECT_EQ(handed.error(), planned.error());
            continue;
        }
        EXPECT_EQ(handed->planned, *planned);
        EXPECT_EQ(handed->program, low::lower_to_tiles(*planned, config));
        EXPECT_TRUE(handed->program.has_value());
    }
}

TEST(Lower, DoesNotDependOnTheWorkerCount) {
    const ComputeGraph graph = every_kind();
    // A narrower beam keeps the three searches quick; the parallel work is the same kind.
    const config::PipelineConfig config = automatic(graph, 64).with_planning_beam_width(8);
    std::vector<MidGraph> planned;
    for (const int workers : {1, 2, 8}) {
        tbb::task_arena arena(workers);
        arena.execute([&] {
            auto result = lower(graph, config, cost::TavrCostModel{});
            ASSERT_TRUE(result.has_value()) << support::debug_form(result.error());
            planned.push_back(std::move(*result));
        });
    }
    ASSERT_EQ(planned.size(), 3u);
    EXPECT_EQ(planned[0], planned[1]);
    EXPECT_EQ(planned[0], planned[2]);
}

// One value as query, key and value: head splitting gives it one of the three
// attention layouts, and F16 copies between those element orders have no
// geometry, so the other two are reached at F32 between casts.
TEST(Lower, AttentionOverOneValueConvertsTheSplitThroughF32) {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {1, 64, 64}).value();
    const ValueId w = graph.parameter("w", {64, 64}).value();
    const ValueId heads = graph.split_heads(graph.gemm(x, w).value(), 2).value();
    ASSERT_TRUE(
        graph.set_outputs({graph.flash_attention(heads, heads, heads).value()}).has_value());
    const auto planned = lower(graph, automatic(graph, 8), cost::TavrCostModel{});
    ASSERT_TRUE(planned.has_value()) << support::debug_form(planned.error());
    EXPECT_TRUE(std::ranges::any_of(planned->operations, [&](const MidOperation& operation) {
        return operation.kind.get_if<MidOperationKind::Rearrange>() != nullptr &&
               planned->values.at(operation.inputs.at(0).index()).tensor_type.format.precision ==
                   Precision::f32();
    }));
}

// Narrow tensors on the board, whose flat layouts would make a shard of every
// row: x [24117248, 2] (96 MB) is planned in its row split, one shard a tile;
// x [3014656, 2] fixed in a flat layout, and a sum over x [48234496, 1] whose
// [1] operand takes neither layout, have no plan. Answered without listing a
// row: a few seconds under the sanitizers, where each row listed costs far more.
TEST(Lower, PlansNarrowTensorsOnTheBoardWithoutAShardPerRow) {
    ComputeGraph wide;
    const ValueId x = wide.host_input("x", {24117248, 2}).value();
    ASSERT_TRUE(wide.set_outputs({wide.gelu(x).value()}).has_value());
    const auto planned = lower(wide, automatic(wide, 1472), cost::TavrCostModel{});
    ASSERT_TRUE(planned.has_value()) << support::debug_form(planned.error());
    ASSERT_EQ(planned->operations.size(), 1u);
    const OperatorPlan* gelu = planned->operations.front().operator_plan();
    ASSERT_NE(gelu, nullptr);
    EXPECT_EQ(gelu->requirements.output.format, (TensorFormat{f16, Layout::row_sharded(1472)}));

    ComputeGraph fixed;
    const ValueId y = fixed.host_input("y", {3014656, 2}).value();
    ASSERT_TRUE(fixed.set_outputs({fixed.gelu(y).value()}).has_value());
    EXPECT_EQ(lower(fixed,
                    config::PipelineConfig(1472).with_input(
                        y, TensorFormat{f16, Layout::logical_linear(1472, 2)}),
                    cost::TavrCostModel{})
                  .error(),
              LoweringError(LoweringError::NoCandidate{OperationId(0)}));

    ComputeGraph sum;
    const ValueId z = sum.host_input("z", {48234496, 1}).value();
    const ValueId b = sum.host_input("b", {1}).value();
    ASSERT_TRUE(sum.set_outputs({sum.add(z, b).value()}).has_value());
    EXPECT_EQ(lower(sum, automatic(sum, 1472), cost::TavrCostModel{}).error(),
              LoweringError(LoweringError::NoCandidate{OperationId(0)}));
}

// A width as large as the type allows plans as the widest beam does.
TEST(Lower, PlansAtTheLargestBeamWidthAsAtTheWidest) {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {16, 64}).value();
    const ValueId w = graph.parameter("w", {64, 64}).value();
    const ValueId v = graph.parameter("v", {64, 32}).value();
    const ValueId h = graph.gelu(graph.gemm(x, w).value()).value();
    ASSERT_TRUE(graph.set_outputs({graph.gemm(h, v).value()}).has_value());
    const auto planned = [&](std::uint64_t width) {
        return lower(graph, automatic(graph, 4).with_planning_beam_width(width),
                     cost::TavrCostModel{});
    };
    const auto widest = planned(MAXIMUM_PLANNING_BEAM_WIDTH);
    ASSERT_TRUE(widest.has_value());
    EXPECT_EQ(planned(std::numeric_limits<std::uint64_t>::max()), widest);
}

}  // namespace
}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid {
namespace {

TEST(Lower, LogsItsSpanAndEveryFinalist) {
    const ComputeGraph graph = chain();
    support::log::CaptureReceiver capture;
    {
        const support::log::ScopedReceiver installed(capture);
        ASSERT_TRUE(lower(graph, automatic(graph, 4), cost::TavrCostModel{}).has_value());
    }
    const auto records = capture.records();
    const auto span = std::ranges::find_if(records, [](const auto& record) {
        return record.kind == support::log::RecordKind::SpanEnter &&
               record.message == "zelk_codegen.mid.lower";
    });
    ASSERT_NE(span, records.end());
    EXPECT_EQ(span->field("tile_count"), "4");
    EXPECT_EQ(span->field("operations"), "3");
    std::vector<std::string> finalist_events;
    for (const auto& record : capture.events()) {
        if (record.message.starts_with("retained operator-plan")) {
            finalist_events.push_back(record.message);
            EXPECT_EQ(record.field("finalist"), "0");
        }
    }
    EXPECT_EQ(finalist_events, (std::vector<std::string>{"retained operator-plan finalist",
                                                         "retained operator-plan details"}));
}

}  // namespace
}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid {
namespace {

TEST(Lower, ReportsBadInputAsAnError) {
    const cost::TavrCostModel costs;
    // A fixed format whose tiling names one axis twice cannot hold the input.
    ComputeGraph unresolvable;
    const ValueId x = unresolvable.host_input("x", {4, 8}).value();
    ASSERT_TRUE(unresolvable.set_outputs({unresolvable.gelu(x).value()}).has_value());
    const Layout duplicate_axis = Layout::row_major(
        TensorTiling{1,
                     1,
                     {AxisTiling(TensorAxis::from_start(0), 1, 1, Padding::Reject),
                      AxisTiling(TensorAxis::from_end(2), 1, 1, Padding::Reject)}});
    const auto fixed = config::PipelineConfig(2).with_input(x, {f16, duplicate_axis});
    EXPECT_FALSE(lower(unresolvable, fixed, costs).has_value());

    // No active tile count within the capacity leaves the GEMM without plans.
    const ComputeGraph graph = chain();
    config::PipelineConfig narrow = automatic(graph, 4);
    narrow = std::move(narrow).with_search_domain(
        narrow.search_domain.with_active_tile_counts({8}));
    const auto planned = lower(graph, narrow, costs);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error(), LoweringError(LoweringError::NoCandidate{graph.operations()[0].id}));
}

// A GELU of a [384, 384, 3] F16 parameter, beam width 1: every shard of it
// and of its result is too large for the fixed standard range (162080 bytes),
// so both must lie above the interleaved peak (424880 bytes free). On 5 tiles
// two shards of 177408 fit there; on 4 two of 221184 do not, and plan search
// refuses the plan that placement could not take.
TEST(Lower, RefusesShardsThatFitOnlyAboveTheInterleavedPeakWhenTheyDoNotFitThereTogether) {
    const cost::TavrCostModel costs;
    ComputeGraph graph;
    const ValueId w = graph.parameter("w", {384, 384, 3}).value();
    ASSERT_TRUE(graph.set_outputs({graph.gelu(w).value()}).has_value());
    const auto planned = [&](std::uint16_t tiles) {
        return lower(graph, automatic(graph, tiles).with_planning_beam_width(1), costs);
    };
    const auto five = planned(5);
    ASSERT_TRUE(five.has_value()) << support::debug_form(five.error());
    EXPECT_EQ(five->metrics.memory.upper_only_standard, 2u * 177408);

    const auto four = planned(4);
    ASSERT_FALSE(four.has_value());
    EXPECT_EQ(four.error(), LoweringError(LoweringError::InsufficientMemory{
                                .operation = graph.operations()[0].id,
                                .standard = 2 * 221184,
                                .standard_reservation = 49152,
                                .interleaved = 0,
                                .total = 2 * 221184,
                                .standard_contiguous_overflow = 2 * 221184 - 424880}));
}

// Attention reading x [1, 64, 1018] as its key and value, rearranged from
// the layout x's GELU gave it, on 4 tiles, beam width 1: every key row lies on
// one tile, where tile lowering writes the rearranged key whole and stages
// the value whole (131072 bytes each). Plan search counts both and refuses
// the plan placement could not take.
TEST(Lower, CountsTheKeyAndValueTileLoweringHoldsWholeForAttention) {
    const cost::TavrCostModel costs;
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {1, 64, 1018}).value();
    ASSERT_TRUE(graph.gelu(graph.split_heads(x, 1).value()).has_value());
    const ValueId query = graph.gelu(x).value();
    ASSERT_TRUE(graph.set_outputs({graph.flash_attention(query, x, x).value()}).has_value());
    const auto planned = lower(graph, automatic(graph, 4).with_planning_beam_width(1), costs);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error(),
              LoweringError(LoweringError::InsufficientMemory{.operation = graph.operations()[3].id,
                                                              .standard = 646808,
                                                              .standard_reservation = 49152,
                                                              .interleaved = 32768,
                                                              .total = 679576,
                                                              .standard_contiguous_overflow = 0}));
}

// A GEMM reads two inputs; two more are unread, so no operation's plan was
// tested with them. On 7 tiles the unread [320, 384, 5] F16 input holds 55 of
// its 384 rows on tile 0, 176000 bytes: more than the fixed standard range
// (162080 bytes), so placement can put it only above the interleaved peak the
// GEMM reaches, where it does not fit. The inputs alone would fit.
TEST(Lower, TestsUnreadInputsBesideTheInterleavedPeakOfTheOperations) {
    ComputeGraph graph;
    (void)graph.host_input("x", {1, 125, 384}).value();
    (void)graph.host_input("x", {320, 384, 5}).value();
    const ValueId x = graph.host_input("x", {8, 128, 32}).value();
    const ValueId p = graph.parameter("p", {32, 768}).value();
    ASSERT_TRUE(graph.set_outputs({graph.gemm(x, p).value()}).has_value());
    const auto planned = lower(graph, automatic(graph, 7).with_planning_beam_width(1),
                               cost::TavrCostModel{});
    ASSERT_FALSE(planned.has_value());
    // The figures are the inputs' standard bytes beside the operations' peak.
    EXPECT_EQ(planned.error(),
              LoweringError(LoweringError::InsufficientInputMemory{.standard = 209280,
                                                                   .standard_reservation = 49152,
                                                                   .interleaved = 360448,
                                                                   .total = 569728}));
}

// On 2 tiles an unread [128, 384, 5] input fits beside the interleaved peak
// of the cheapest branches, not beside that of a later one. Asked for eight
// finalists, plan search passes over that branch rather than refusing the
// graph after accepting the first four.
TEST(LowerFinalists, PassesOverABranchWhoseInputsDoNotFitOnceOneIsAccepted) {
    ComputeGraph graph;
    (void)graph.host_input("u", {128, 384, 5}).value();
    const ValueId x = graph.host_input("x", {8, 128, 32}).value();
    const ValueId p = graph.parameter("p", {32, 64}).value();
    ASSERT_TRUE(graph.set_outputs({graph.gemm(x, p).value()}).has_value());
    const config::PipelineConfig config = automatic(graph, 2);
    const cost::TavrCostModel costs;
    const auto finalists = lower_finalists(graph, config, costs, 8);
    ASSERT_TRUE(finalists.has_value()) << support::debug_form(finalists.error());
    EXPECT_EQ(finalists->size(), 8u);
    EXPECT_EQ(lower(graph, config, costs), finalists->front());
}

// On 4 tiles the GEMM keeps 224 rows of the [769, 769] F16 weight on tile 1
// (372736 interleaved bytes) and its result in an interleaved element of its
// own (32768): 405504 bytes, within the interleaved range (424880), but
// placement rounds the peak up to thirteen whole elements (425984), which end
// past it.
TEST(Lower, RefusesAnInterleavedPeakWhoseWholeElementsEndPastTheRange) {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {1, 48, 769}).value();
    const ValueId p = graph.parameter("p", {1, 769, 769}).value();
    ASSERT_TRUE(graph.set_outputs({graph.gemm(x, p).value()}).has_value());
    const auto planned = lower(graph, automatic(graph, 4).with_planning_beam_width(1),
                               cost::TavrCostModel{});
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error(), LoweringError(LoweringError::InsufficientMemory{
                                   .operation = OperationId(0),
                                   .standard = 81920,
                                   .standard_reservation = 49152,
                                   .interleaved = 405504,
                                   .total = 487424,
                                   .standard_contiguous_overflow = 0}));
}

// split_heads(x, 2) of x [1, 208, 208] F32 fixed block-major on tile 0 of 3
// (256 x 256 stored, 262144 bytes). The tile of head 1 (256 x 112 stored,
// 114688 bytes) may receive x whole, which with the head is no more than x's
// shard and a head together, as plan search counts them live. Plan search
// keeps those outputs, in the matrix unit's orders too.
TEST(Lower, KeepsSplitOutputsWhoseLandingTileHoldsNoMoreThanTheLargestShards) {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {1, 208, 208}).value();
    ASSERT_TRUE(graph.set_outputs({graph.split_heads(x, 2).value()}).has_value());
    const auto config = config::PipelineConfig(3).with_input(
        x, {Precision::f32(), Layout::block_major_matrix(64, 1)});
    const auto finalists = lower_finalists(graph, config, cost::TavrCostModel{}, 8);
    ASSERT_TRUE(finalists.has_value()) << support::debug_form(finalists.error());
    std::vector<ElementOrder> orders;
    for (const MidGraph& planned : *finalists)
        orders.push_back(
            planned.values[planned.outputs.front().index()].tensor_type.format.layout.order);
    for (const AmpOrder order : {AmpOrder::TransposedRight, AmpOrder::Left})
        EXPECT_NE(std::ranges::find(orders, ElementOrder::amp(order)), orders.end())
            << name(order);
}

// x [128, 384, 256, 64] F16 added to p [2, 128, 384, 256, 64] F32 (or F16)
// on 4 tiles: the largest shard of the sum holds 0.8 GB or more, and a tile
// has 624 KiB, so the addition has no plan, whether the sum is the output or a
// dead value beside the output q. Plan search refuses it without listing the
// 25 million rows of its flat layouts.
TEST(Lower, RefusesAnAdditionTooLargeForTheTilesWithoutListingItsShards) {
    for (const auto& [sum_is_output, precision] :
         {std::pair{false, f32}, std::pair{true, f32}, std::pair{false, f16},
          std::pair{true, f16}}) {
        SCOPED_TRACE(fmt::format("p {}, {} output", precision, sum_is_output ? "sum" : "q"));
        ComputeGraph graph;
        const ValueId x = graph.host_input("x", {128, 384, 256, 64}).value();
        const ValueId p = graph.parameter("p", {2, 128, 384, 256, 64}).value();
        const ValueId a = graph.add(x, p).value();
        const ValueId q = graph.parameter("q", {4, 384}).value();
        ASSERT_TRUE(graph.set_outputs({sum_is_output ? a : q}).has_value());
        const auto config = config::PipelineConfig(4)
                                .with_automatic_input(x, f16)
                                .with_automatic_input(p, precision)
                                .with_automatic_input(q, f16);
        const auto planned = lower(graph, config, cost::TavrCostModel{});
        ASSERT_FALSE(planned.has_value());
        EXPECT_EQ(planned.error(), LoweringError(LoweringError::NoCandidate{OperationId(0)}));
    }
}

}  // namespace
}  // namespace zelk::codegen::mid
