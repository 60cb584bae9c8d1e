#include "zelk/codegen/mid/pointwise_plans.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zelk/codegen/layout/test_precisions.hpp"

namespace zelk::codegen::mid {
namespace {

config::PipelineConfig with_active_counts(std::vector<std::uint16_t> counts) {
    config::PipelineConfig config(4);
    config.resolved_active_tile_counts = std::move(counts);
    return config;
}

TensorType row_major(TensorShape shape, Precision precision = f16) {
    return TensorType(std::move(shape), precision, Layout::row_sharded(1));
}

std::vector<Layout> layouts(const std::vector<TensorFormat>& formats) {
    std::vector<Layout> result;
    for (const TensorFormat& format : formats) {
        EXPECT_EQ(format.precision, f16);
        result.push_back(format.layout);
    }
    return result;
}

TEST(PointwiseFlatFormats, KeepsTheTileCountsWithFewestMidRowStarts) {
    const auto config = with_active_counts({4, 2, 1});
    // 30 elements are no whole number of 8-byte grains.
    EXPECT_TRUE(pointwise_flat_formats(row_major({3, 10}), {3, 10}, config).empty());
    // Every split of [4, 8] starts on rows, so 4 tiles beat 2 and 1.
    EXPECT_EQ(layouts(pointwise_flat_formats(row_major({4, 8}), {4, 8}, config)),
              std::vector<Layout>{Layout::logical_linear(4, 4)});
    // [2, 6]: 4 tiles start two shards mid-row, 2 tiles one, 1 tile none.
    EXPECT_EQ(layouts(pointwise_flat_formats(row_major({2, 6}), {2, 6}, config)),
              (std::vector<Layout>{Layout::logical_linear(1, 4), Layout::logical_linear(2, 4),
                                   Layout::logical_linear(4, 4)}));
}

TEST(PointwiseFlatFormats, MatrixUnitOrderKeepsItsOrderUnderLinearOwnership) {
    const auto config = with_active_counts({4, 2, 1});
    const TensorType input({4, 32}, f16, Layout::amp_left(16, 4));
    EXPECT_EQ(layouts(pointwise_flat_formats(input, {4, 32}, config)),
              (std::vector<Layout>{
                  Layout::logical_linear(4, 4),
                  Layout::with_retained_order_linear_ownership(input.format.layout, 4, 16)}));
}

TEST(PointwiseFlatFormats, ZeroRowLengthAndZeroTileCountDoNotDivide) {
    const auto config = with_active_counts({0, 2});
    EXPECT_EQ(layouts(pointwise_flat_formats(row_major({4, 0}), {4, 0}, config)),
              std::vector<Layout>{Layout::logical_linear(2, 4)});
    EXPECT_TRUE(pointwise_flat_formats(row_major({4, 8}), {}, config).empty());
}

TEST(PointwisePlans, AddPlansFromTheFullShapeInputInOneFormat) {
    auto config = with_active_counts({4});
    const std::vector<TensorType> inputs = {row_major({4, 8}), row_major({1, 8})};
    const std::vector<OperatorPlan> plans =
        pointwise_plans(MidOperator::Add{}, config::OperatorClass::Add, inputs, {4, 8}, config);
    ASSERT_EQ(plans.size(), 2u);  // logical_linear(4, 4), then the input's own format
    EXPECT_EQ(plans[0].requirements.output.format.layout, Layout::logical_linear(4, 4));
    EXPECT_EQ(plans[1].requirements.output.format, inputs[0].format);
    for (const OperatorPlan& plan : plans) {
        EXPECT_EQ(plan.dispatch,
                  (OperatorDispatch::Pointwise{TileKernelSpec::Add{},
                                               PointwiseInputMapping::BroadcastToOutput}));
        EXPECT_EQ(plan.requirements.output_aliasing, OutputAliasing::MayAliasInputs{{0}});
        ASSERT_EQ(plan.requirements.inputs.size(), 2u);
        for (const OperandRequirement& input : plan.requirements.inputs)
            EXPECT_EQ(input, OperandRequirement(plan.requirements.output.format, 8));
        EXPECT_EQ(plan.requirements.output.allocation.alignment, 8u);
        EXPECT_EQ(plan.deferred_inputs.size(), 2u);
        EXPECT_FALSE(plan.deferred_output);
    }

    config.conversion_streaming = config::ConversionStreamingPolicy::Always;
    const std::vector<TensorType> both = {row_major({4, 8}), row_major({4, 8}, Precision::f32())};
    const std::vector<OperatorPlan> own =
        pointwise_plans(MidOperator::Add{}, config::OperatorClass::Add, both, {4, 8}, config);
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].requirements.output.format, both[0].format);
    EXPECT_EQ(own[1].requirements.output.format, both[1].format);
    EXPECT_EQ(own[1].requirements.output_aliasing, (OutputAliasing::MayAliasInputs{{0, 1}}));
}

// The flat [4, 8] F16 result holds 16 bytes on each of 4 tiles, the
// input's own format 64 on one: a plan is made only where its result with the
// reservation stays within the budget, as `plan_fits_operator_memory` asks.
TEST(PointwisePlans, MakesNoPlanWhoseResultAloneExceedsTheTile) {
    auto config = with_active_counts({4});
    const std::vector<TensorType> inputs = {row_major({4, 8}), row_major({1, 8})};
    const auto results = [&] {
        std::vector<Layout> layouts;
        for (const OperatorPlan& plan : pointwise_plans(
                 MidOperator::Add{}, config::OperatorClass::Add, inputs, {4, 8}, config))
            layouts.push_back(plan.requirements.output.format.layout);
        return layouts;
    };
    config.standard_memory_reservation_bytes = config.tile_memory_budget_bytes - 64;
    EXPECT_EQ(results(),
              (std::vector<Layout>{Layout::logical_linear(4, 4), Layout::row_sharded(1)}));
    config.standard_memory_reservation_bytes += 1;
    EXPECT_EQ(results(), std::vector<Layout>{Layout::logical_linear(4, 4)});
    config.standard_memory_reservation_bytes = config.tile_memory_budget_bytes - 16;
    EXPECT_EQ(results(), std::vector<Layout>{Layout::logical_linear(4, 4)});
    config.standard_memory_reservation_bytes += 1;
    EXPECT_TRUE(results().empty());

    // A [2, 128, 384, 256, 64] F32 sum holds 1.6 GB or more on a tile of at
    // most 4: no plan, and its broadcast operand's reads are never asked for.
    const std::vector<TensorType> huge = {
        TensorType({128, 384, 256, 64}, f16, Layout::row_sharded(4)),
        TensorType({2, 128, 384, 256, 64}, Precision::f32(), Layout::row_sharded(4))};
    EXPECT_TRUE(pointwise_plans(MidOperator::Add{}, config::OperatorClass::Add, huge,
                                {2, 128, 384, 256, 64}, with_active_counts({4, 2, 1}))
                    .empty());
}

// Linear ownership makes a shard of every row a tile's grains meet: over rows
// of 2 elements, one per row. A format cutting a tile into more than 256 rows
// is not made, counted before any shard is listed; a row split serves.
TEST(PointwisePlans, MakesNoPlanCuttingATileIntoMoreRowsThanItHolds) {
    const auto config = with_active_counts({4});
    const auto results = [&](const TensorType& input) {
        std::vector<Layout> layouts;
        for (const OperatorPlan& plan :
             pointwise_plans(MidOperator::Gelu{}, config::OperatorClass::Gelu,
                             std::vector{input}, input.shape, config))
            layouts.push_back(plan.requirements.output.format.layout);
        return layouts;
    };
    // [1024, 2] over 4 tiles: 256 rows a tile. [1032, 2]: 258.
    EXPECT_EQ(results(row_major({1024, 2})),
              (std::vector<Layout>{Layout::logical_linear(4, 4), Layout::row_sharded(1)}));
    EXPECT_EQ(results(row_major({1032, 2})), std::vector<Layout>{Layout::row_sharded(1)});
    // An input already cut so gets no plan in its own format either.
    EXPECT_TRUE(results(TensorType({1032, 2}, f16, Layout::logical_linear(4, 4))).empty());
    EXPECT_EQ(results(TensorType({1024, 2}, f16, Layout::logical_linear(4, 4))),
              std::vector<Layout>{Layout::logical_linear(4, 4)});
    // Long rows: a tile meets 16 of them.
    EXPECT_EQ(results(row_major({64, 4096})),
              (std::vector<Layout>{Layout::logical_linear(4, 4), Layout::row_sharded(1)}));
    // x [24117248, 2] on the board: its row split only, asked at once.
    const TensorType board({24117248, 2}, f16, Layout::row_sharded(1472));
    EXPECT_EQ(pointwise_plans(MidOperator::Gelu{}, config::OperatorClass::Gelu,
                              std::vector{board}, board.shape, with_active_counts({1472, 1024}))
                  .size(),
              1u);
}

TEST(PointwisePlans, GeluReadsInputZeroInAPermittedPrecisionOnly) {
    const auto config = with_active_counts({4});
    const std::vector<TensorType> inputs = {row_major({4, 8})};
    const std::vector<OperatorPlan> plans =
        pointwise_plans(MidOperator::Gelu{}, config::OperatorClass::Gelu, inputs, {4, 8}, config);
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0].dispatch, (OperatorDispatch::Pointwise{TileKernelSpec::Gelu{},
                                                              PointwiseInputMapping::TileLocal}));
    EXPECT_TRUE(
        pointwise_plans(MidOperator::Gelu{}, config::OperatorClass::Gelu, inputs, {8, 4}, config)
            .empty());

    auto f32_only = config;
    f32_only.search_domain = config.search_domain.with_operator_precisions(
        config::OperatorClass::Gelu, {Precision::f32()});
    EXPECT_TRUE(
        pointwise_plans(MidOperator::Gelu{}, config::OperatorClass::Gelu, inputs, {4, 8}, f32_only)
            .empty());
    EXPECT_TRUE(pointwise_plans(MidOperator::SplitHeads{}, config::OperatorClass::Gelu, inputs,
                                {4, 8}, config)
                    .empty());
}

}  // namespace
}  // namespace zelk::codegen::mid
