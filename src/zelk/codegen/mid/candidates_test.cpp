#include "zelk/codegen/mid/candidates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/estimate/operator_memory.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/mid/pointwise_plans.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::mid {
namespace {

constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

TensorType tensor(TensorShape shape, Precision precision = f16) {
    return TensorType(std::move(shape), precision, Layout::row_sharded(1));
}

std::vector<Layout> output_layouts(const std::vector<OperatorPlan>& plans) {
    std::vector<Layout> layouts;
    for (const OperatorPlan& plan : plans)
        layouts.push_back(plan.requirements.output.format.layout);
    return layouts;
}

TEST(SplitHeadsPlans, OnePlanPerLayoutThatTheTilesAllow) {
    const config::PipelineConfig config(8);
    const SplitHeadsOptions options{.heads = 2};
    const std::vector inputs = {tensor({1, 64})};
    const auto plans = split_heads_plans(options, inputs, {2, 1, 32}, config, {});
    EXPECT_EQ(output_layouts(plans),
              (std::vector{Layout::attention_query(2, 1), Layout::attention_key(2, 1),
                           Layout::attention_block_major_key_value(2, 1)}));
    ASSERT_FALSE(plans.empty());
    const OperatorPlan& plan = plans.front();
    EXPECT_EQ(plan.op, MidOperator(MidOperator::SplitHeads{options}));
    EXPECT_EQ(plan.dispatch, OperatorDispatch(OperatorDispatch::SplitHeads{}));
    EXPECT_EQ(plan.requirements.inputs, std::vector{OperandRequirement(inputs[0].format, 8)});
    EXPECT_EQ(plan.requirements.output.format.precision, f16);
    EXPECT_EQ(plan.requirements.output_aliasing, OutputAliasing::Fresh{});
    EXPECT_EQ(plan.deferred_output,
              (DeferredOutputPlan{.source_input = 0,
                                  .transform = DeferredTransform::SplitLastAxisIntoLeading{2},
                                  .unfused_cost = {}}));

    // Consumers' layouts replace the defaults, repeats dropped; the tiles then need not allow them.
    const std::vector consumers = {Layout::attention_key(16, 1), Layout::attention_key(16, 1)};
    EXPECT_EQ(output_layouts(split_heads_plans(options, inputs, {16, 1, 4}, config, consumers)),
              std::vector{Layout::attention_key(16, 1)});
    EXPECT_TRUE(split_heads_plans(options, inputs, {16, 1, 4}, config, {}).empty());
}

TEST(SplitHeadsPlans, NothingForUnsplittableShapes) {
    const config::PipelineConfig config(8);
    const std::vector one = {tensor({1, 64})};
    const std::vector two = {tensor({1, 64}), tensor({1, 64})};
    for (const TensorShape& output :
         {TensorShape{0, 4, 4}, TensorShape{70000, 4, 4}, TensorShape{2, 70000, 4},
          TensorShape{2, 0, 4}, TensorShape{2, 4}}) {
        EXPECT_TRUE(split_heads_plans({2}, one, output, config, {}).empty())
            << fmt::format("{}", output);
    }
    EXPECT_TRUE(split_heads_plans({2}, two, {2, 4, 4}, config, {}).empty());
}

// Head splitting reads its input by each element's place in its order; a
// fixed layout whose blocks do not divide its shards gives no element a place.
TEST(SplitHeadsPlans, NothingForInputsWhoseShardsTheirOrderCannotHold) {
    const config::PipelineConfig config(8);
    struct Case {
        std::string name;
        TensorType input;
        std::uint32_t heads;
        bool planned;
    };
    const std::vector<Case> cases = {
        // Inner padding to 8 leaves half a 16-element F16 micro-panel row; F32's hold 8.
        {"amp left f16", TensorType({1, 1, 8}, f16, Layout::amp_left(8, 2)), 4, false},
        {"amp left f32", TensorType({1, 1, 8}, f32, Layout::amp_left(8, 2)), 4, true},
        // Row blocks of 12 split the F16 micro-panels of 16 rows.
        {"block major rows of 12", TensorType({1, 12, 16}, f16, Layout::block_major_matrix(12, 8)),
         4, false},
        {"block major rows of 16", TensorType({1, 16, 16}, f16, Layout::block_major_matrix(16, 8)),
         4, true},
        // The split unpacks a matrix-unit Output order to row-major first, at F16 only.
        {"amp output f16", TensorType({1, 1, 320}, f16, Layout::amp_output(8)), 1, true},
        {"amp output f32", TensorType({1, 1, 320}, f32, Layout::amp_output(8)), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector inputs = {c.input};
        const TensorShape output{c.heads, c.input.shape[1], c.input.shape[2] / c.heads};
        EXPECT_EQ(split_heads_plans({c.heads}, inputs, output, config, {}).empty(), !c.planned);
    }

    // Nor an output layout the input's precision cannot hold: F8 micro-panels
    // are 32 elements wide, and the query and key keep 48 features (padded to
    // 16); the key-value blocks of 64 rows hold them, but no copy kernel
    // writes them one byte at a time.
    const std::vector f8 = {TensorType({1, 64, 96}, Precision::f8f143(-4), Layout::row_sharded(1))};
    EXPECT_EQ(output_layouts(split_heads_plans({2}, f8, {2, 64, 48}, config, {})),
              std::vector<Layout>{});
}

// Exchange moves whole words: a piece of a shard that starts or ends inside a
// word travels inside a whole copy of its shard, which must then be whole
// words; a piece read on its own tile travels not at all.
TEST(SplitHeadsPlans, OnlyLayoutsWhosePiecesTheExchangeMoves) {
    const auto linear = [](Precision precision, std::uint16_t tiles) {
        return TensorType({1, 64, 96}, precision,
                          Layout::row_major(TensorTiling::linear(tiles, 1)));
    };
    const std::vector all_three = {Layout::attention_query(6, 2), Layout::attention_key(6, 1),
                                 Layout::attention_block_major_key_value(6, 1)};
    struct Case {
        std::string name;
        TensorType input;
        std::uint32_t heads;
        std::vector<Layout> layouts;
        std::uint16_t tiles = 14;
    };
    const Precision f8 = Precision::f8f143(-4);
    const std::vector<Case> cases = {
        // 6144 elements over 14 tiles: rows cut at odd columns, into pieces
        // other tiles read.
        {"f16 over 14 tiles", linear(f16, 14), 6, {}},
        {"f32 over 14 tiles", linear(f32, 14), 6, all_three},
        // Four whole rows a tile.
        {"f16 over 16 tiles", linear(f16, 16), 6, all_three},
        // Rows of 5: the query keeps each on its tile, the key gathers them on one.
        {"f16 rows of 5", TensorType({1, 7, 5}, f16, Layout::row_sharded(7)), 1,
         {Layout::attention_query(1, 7)}},
        // One-byte elements: the key-value blocks keep each element of a row
        // alone, a one-byte copy no kernel runs, on the reading tile or out
        // of a received shard; the query and key keep runs of 32.
        {"f8 in grains of 64 over 44 tiles",
         TensorType({1, 64, 96}, f8, Layout::row_major(TensorTiling::linear(44, 64))), 2, {}, 44},
        {"f8 on one tile", TensorType({1, 64, 128}, f8, Layout::row_sharded(1)), 2,
         {Layout::attention_query(2, 2), Layout::attention_key(2, 1)}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const config::PipelineConfig config(c.tiles);
        const std::vector inputs = {c.input};
        const TensorShape output{c.heads, c.input.shape[1], c.input.shape[2] / c.heads};
        EXPECT_EQ(output_layouts(split_heads_plans({c.heads}, inputs, output, config, {})),
                  c.layouts);
    }
}

TEST(AttentionPlans, FlashThenMaterializedWithPaddedWidths) {
    const config::PipelineConfig config(4);
    const std::vector inputs = {tensor({2, 10, 20}), tensor({2, 65, 20}), tensor({2, 65, 40})};
    const auto plans = attention_plans({}, inputs, config);
    ASSERT_TRUE(plans.has_value());
    ASSERT_EQ(plans->size(), 2u);  // h x kp = 2 x 2 = T
    const auto attention = [](const OperatorPlan& plan) {
        return plan.dispatch.get_if<OperatorDispatch::Attention>()->plan;
    };
    const AttentionPlan flash = attention((*plans)[0]);
    const AttentionPlan materialized = attention((*plans)[1]);
    EXPECT_EQ(flash.blocking, AttentionBlocking(AttentionBlocking::Flash{5, 64}));
    EXPECT_EQ(materialized.blocking, AttentionBlocking(AttentionBlocking::Materialized{5, 128}));
    EXPECT_EQ(flash.padding, (AttentionPadding{32, 48}));
    EXPECT_EQ(flash.kernel,
              (GemmKernelFamily{f16, AccumulationPrecision::F32, GemmWeightLoad::Standard}));
    const OperatorRequirements& requirements = (*plans)[0].requirements;
    EXPECT_EQ(requirements.inputs[0],
              OperandRequirement({f16, Layout::attention_query(2, 2)}, 8)
                  .with_materialization(OperandMaterialization::DispatchSlices));
    EXPECT_EQ(requirements.inputs[2].format.layout, Layout::attention_block_major_key_value(2, 2));
    EXPECT_EQ(requirements.output,
              OperandRequirement({Precision::f32(), Layout::attention_output(2, 2)}, 8));

    auto flash_only = config;
    flash_only.search_domain.attention_strategy = config::AttentionStrategy::Flash;
    EXPECT_EQ(attention_plans({}, inputs, flash_only)->size(), 1u);
    auto materialized_only = config;
    materialized_only.search_domain.attention_strategy = config::AttentionStrategy::Materialized;
    const auto only = attention_plans({}, inputs, materialized_only);
    ASSERT_EQ(only->size(), 1u);
    EXPECT_EQ(attention(only->front()).blocking, materialized.blocking);
}

TEST(AttentionPlans, NoPlanOrNoPlanAtAll) {
    const config::PipelineConfig config(4);
    const std::vector inputs = {tensor({2, 10, 20}), tensor({2, 64, 20}), tensor({2, 64, 40})};
    const auto none = [&](const AttentionOptions& options, std::vector<TensorType> types,
                          const config::PipelineConfig& used) {
        const auto plans = attention_plans(options, types, used);
        return plans.has_value() && plans->empty();
    };
    EXPECT_TRUE(none({.causal = true, .scale = {}}, inputs, config));
    // The kernels scale by 1/sqrt(20), to the bit; any other explicit scale has no plan.
    const float implied = 1.0f / std::sqrt(20.0f);
    EXPECT_FALSE(none({.causal = false, .scale = AttentionScale::value(implied)}, inputs, config));
    EXPECT_TRUE(none({.causal = false, .scale = AttentionScale::value(std::nextafter(implied, 1.0f))},
                     inputs, config));
    EXPECT_TRUE(none({.causal = false, .scale = AttentionScale::value(0.125f)}, inputs, config));
    EXPECT_TRUE(none({}, inputs,
                     config.with_search_domain(config.search_domain.with_operator_precisions(
                         config::OperatorClass::Attention, {Precision::f32()}))));
    EXPECT_TRUE(none({}, {inputs[0], inputs[1], tensor({64, 40})}, config));
    EXPECT_TRUE(none({}, {inputs[0], inputs[1], tensor({3, 64, 40})}, config));
    EXPECT_TRUE(none({}, {inputs[0], inputs[1]}, config));
    // Widths that would wrap when padded to 16 lanes.
    EXPECT_TRUE(none({}, {tensor({2, 10, u32_max}), inputs[1], inputs[2]}, config));
    EXPECT_TRUE(none({}, {inputs[0], inputs[1], tensor({2, 64, u32_max - 3})}, config));

    // No key rows, or more key partitions than tiles: the operation gets nothing.
    EXPECT_FALSE(attention_plans({}, std::vector{inputs[0], tensor({2, 0, 20}), inputs[2]}, config)
                     .has_value());
    EXPECT_FALSE(
        attention_plans({}, std::vector{inputs[0], tensor({2, 129, 20}), inputs[2]}, config)
            .has_value());
}

TEST(PlanFitsOperatorMemory, PeakPlusReservationWithinTheBudget) {
    const std::vector inputs = {tensor({64, 64})};
    const config::PipelineConfig base(4);
    const std::vector<OperatorPlan> plans =
        pointwise_plans(MidOperator::Gelu{}, config::OperatorClass::Gelu, inputs, {64, 64}, base);
    ASSERT_FALSE(plans.empty());
    const OperatorPlan& plan = plans.back();
    const TensorType typed({64, 64}, plan.requirements.output.format);
    const MemoryUsage peak = estimate::operator_memory_estimate(plan.dispatch, plan.requirements,
                                                                std::vector{typed}, typed)
                                 .peak;
    ASSERT_GT(peak.total(), 0u);

    config::PipelineConfig config = base;
    // With the default reservation, the default budget leaves 537,808 bytes.
    EXPECT_EQ(config.tile_memory_budget_bytes - config.standard_memory_reservation_bytes, 537808u);
    config.standard_memory_reservation_bytes = config.tile_memory_budget_bytes - peak.total();
    EXPECT_TRUE(plan_fits_operator_memory(plan, inputs, {64, 64}, config));
    config.standard_memory_reservation_bytes += 1;
    EXPECT_FALSE(plan_fits_operator_memory(plan, inputs, {64, 64}, config));
    config.standard_memory_reservation_bytes = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(plan_fits_operator_memory(plan, inputs, {64, 64}, config));
}

Operation operation(std::uint32_t id, std::size_t inputs, OperationKind kind) {
    std::vector<ValueId> values;
    for (std::size_t index = 0; index < inputs; ++index)
        values.push_back(ValueId(static_cast<std::uint32_t>(index)));
    return Operation{OperationId(id), std::move(values), {ValueId(99)}, std::move(kind)};
}

TEST(PlansForOperation, EveryKindPassesSupportAndMemory) {
    const cost::TavrCostModel costs;
    config::PipelineConfig config(4);
    config.resolved_active_tile_counts = {4};
    const auto plans = [&](const Operation& op, const std::vector<TensorType>& inputs,
                           const TensorShape& output) {
        return plans_for_operation(op, inputs, std::vector<bool>(inputs.size(), false), output,
                                   config, costs, true, std::nullopt, {});
    };
    const std::vector gelu_inputs = {tensor({4, 64})};
    const auto gelu = plans(operation(0, 1, OperationKind::Gelu{}), gelu_inputs, {4, 64});
    EXPECT_EQ(gelu, pointwise_plans(MidOperator::Gelu{}, config::OperatorClass::Gelu, gelu_inputs,
                                    {4, 64}, config));

    const std::vector gemm_inputs = {tensor({64, 256}), tensor({256, 64})};
    const auto gemm = plans(operation(1, 2, OperationKind::Gemm{}), gemm_inputs, {64, 64});
    EXPECT_FALSE(gemm.empty());
    for (const OperatorPlan& plan : gemm)
        EXPECT_TRUE(plan_fits_operator_memory(plan, gemm_inputs, {64, 64}, config));

    // Split heads: the key layouts of 64 rows over one partition each do
    // not fit the [1, 4] input, so `supports` keeps fewer than were built.
    const std::vector split_inputs = {tensor({4, 64})};
    const auto built = split_heads_plans({2}, split_inputs, {2, 4, 32}, config, {});
    const auto split =
        plans(operation(2, 1, OperationKind::SplitHeads{{2}}), split_inputs, {2, 4, 32});
    for (const OperatorPlan& plan : split) {
        EXPECT_NE(std::find(built.begin(), built.end(), plan), built.end());
        EXPECT_TRUE(plan.supports(split_inputs, {2, 4, 32}));
    }
    EXPECT_TRUE(plans(operation(3, 2, OperationKind::Repeat{}), gemm_inputs, {64, 64}).empty());
}

TEST(PlansForOperation, AConstraintFiltersEveryKindAndIsReported) {
    namespace log = support::log;
    const cost::TavrCostModel costs;
    config::PipelineConfig config(4);
    config.resolved_active_tile_counts = {4};
    const GemmPlanConstraint constraint{
        .source_operation = 7,
        .geometry = {.block = {128, 64},
                     .orientation = GemmOrientation::Normal,
                     .result = {2, 1},
                     .order = GridOrder::ColumnsFast,
                     .distribution = GemmDistribution::ParallelReduction{
                         ParallelReductionPlan{.compute = {2, 1, 2}}}}};
    config.search_domain = config.search_domain.with_gemm_plan_constraint(constraint);

    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    const std::vector gelu_inputs = {tensor({4, 64})};
    EXPECT_TRUE(plans_for_operation(operation(7, 1, OperationKind::Gelu{}), gelu_inputs, {false},
                                    {4, 64}, config, costs, true, std::nullopt, {})
                    .empty());
    const std::vector gemm_inputs = {tensor({64, 256}), tensor({256, 64})};
    const auto gemm =
        plans_for_operation(operation(7, 2, OperationKind::Gemm{}), gemm_inputs, {false, false},
                            {64, 64}, config, costs, true, std::nullopt, {});
    ASSERT_FALSE(gemm.empty());
    for (const OperatorPlan& plan : gemm)
        EXPECT_EQ(plan.dispatch.get_if<OperatorDispatch::BlockedGemm>()->plan.geometry,
                  constraint.geometry);
    // Too many key partitions end the call before the filters: no report.
    const std::vector attention_inputs = {tensor({2, 10, 20}), tensor({2, 129, 20}),
                                          tensor({2, 129, 20})};
    EXPECT_TRUE(plans_for_operation(operation(7, 3, OperationKind::FlashAttention{}),
                                    attention_inputs, {false, false, false}, {2, 10, 20}, config,
                                    costs, true, std::nullopt, {})
                    .empty());

    const auto events = capture.events();
    std::vector<log::CapturedRecord> reports;
    for (const auto& event : events)
        if (event.message == "applied GEMM plan constraint") reports.push_back(event);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].level, log::Level::Info);
    EXPECT_EQ(reports[0].field("source_operation"), "7");
    EXPECT_EQ(reports[0].field("matching_plans"), "0");
    EXPECT_EQ(reports[0].field("constraint"), fmt::format("{}", constraint));
    EXPECT_EQ(reports[1].field("matching_plans"), std::to_string(gemm.size()));
}

}  // namespace
}  // namespace zelk::codegen::mid
