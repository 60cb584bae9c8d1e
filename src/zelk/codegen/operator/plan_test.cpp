/*
 * Checks the operator plan records on their own, with hand-built values and no plan search. Small
 * builders supply an F16 kernel family, uniform operand requirements and an expected GEMM kernel,
 * and the tests compare whole records through their defaulted equality, so a wrong field anywhere
 * in a nested variant fails. The cases cover derived values (tile counts, attention kernels, empty
 * shard policy), the defaults of a fresh plan, ordering and printed text. Static assertions fix at
 * compile time which records have an ordering.
 */
#include "zelk/codegen/operator/plan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <compare>
#include <optional>
#include <vector>

namespace zelk::codegen {
namespace {

// gemm_kernel below spells out the same precisions and weight load by hand, so a change here must
// be repeated there or the attention kernel expectations fail.
const GemmKernelFamily f16_family{Precision::f16(), AccumulationPrecision::F32,
                                  GemmWeightLoad::Standard};

TensorFormat f16_row_major() {
    return {Precision::f16(), Layout::row_major(TensorTiling::replicated(1))};
}

// One requirement serves for the inputs and the output alike, so only the input count varies
// between calls.
OperatorRequirements requirements(std::size_t inputs) {
    const OperandRequirement operand(f16_row_major(), 8);
    return {
        std::vector<OperandRequirement>(inputs, operand), operand, {OutputAliasing::Fresh{}}, {}};
}

// The mode is fixed to Initialize, so a match also shows that an attention product overwrites its
// output block rather than adding into it.
TileKernelSpec gemm_kernel(std::uint32_t inner_block, std::uint32_t output_columns) {
    return {TileKernelSpec::Gemm{Precision::f16(), AccumulationPrecision::F32,
                                 GemmKernelMode::Initialize, GemmWeightLoad::Standard, inner_block,
                                 output_columns}};
}

TEST(GemmResultGrid, TileCountSaturates) {
    struct Case {
        GemmResultGrid grid;
        std::uint16_t tiles;
    };
    // 255 x 257 is exactly 65535 and still fits, while 256 x 256 is 65536, which would wrap to 0
    // in 16 bits without saturation.
    const std::vector<Case> cases = {
        {{300, 300}, 65535}, {{0, 5}, 0}, {{4, 2}, 8}, {{255, 257}, 65535}, {{256, 256}, 65535},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.grid.tile_count(), c.tiles) << fmt::format("{}", c.grid);
}

TEST(OperatorPlan, CandidateReadsNoInputThroughADeferredView) {
    const MidOperator gelu{MidOperator::Gelu{}};
    const OperatorDispatch dispatch{
        OperatorDispatch::Pointwise{{TileKernelSpec::Gelu{}}, PointwiseInputMapping::TileLocal}};
    // A head split on a three-input Gelu is no meaningful plan; it serves here because candidate
    // stores its arguments unchecked.
    const DeferredOutputPlan deferred{0, {DeferredTransform::SplitLastAxisIntoLeading{2}}, {}};

    const OperatorPlan plan = OperatorPlan::candidate(gelu, dispatch, requirements(3), deferred);
    EXPECT_EQ(plan.op, gelu);
    EXPECT_EQ(plan.dispatch, dispatch);
    EXPECT_EQ(plan.requirements, requirements(3));
    EXPECT_EQ(plan.deferred_output, deferred);
    // Three empty optionals: the vector is sized from the requirements' inputs, which keeps it
    // parallel to them.
    EXPECT_EQ(plan.deferred_inputs, (std::vector<std::optional<DeferredInputPlan>>(3)));

    OperatorPlan claimed = plan;
    claimed.deferred_inputs[1] =
        DeferredInputPlan{MidValueId::from_index(4), MidValueId::from_index(1), deferred.transform};
    EXPECT_NE(claimed, plan);
}

TEST(AttentionPlan, MatrixProductKernelsFollowTheBlocking) {
    const AttentionPadding padding{.query_dimension = 64, .value_dimension = 80};
    // The padded key rows, 192, are the columns of the first product and the inner extent of the
    // second. The 32 query rows appear in neither kernel.
    const AttentionPlan materialized{
        f16_family, {AttentionBlocking::Materialized{32, 192}}, padding};
    EXPECT_EQ(materialized.query_key_kernel(), gemm_kernel(64, 192));
    EXPECT_EQ(materialized.probability_value_kernel(), gemm_kernel(192, 80));

    const AttentionPlan flash{f16_family, {AttentionBlocking::Flash{32, 64}}, padding};
    EXPECT_EQ(flash.query_key_kernel(), gemm_kernel(64, 64));
    EXPECT_EQ(flash.probability_value_kernel(), gemm_kernel(64, 80));

    // Precision, accumulation, weight load and mode all differ from the values used above, so a
    // kernel that ignored one of them would not match.
    const GemmKernelFamily interleaved{Precision::f8f143(-3), AccumulationPrecision::F16,
                                       GemmWeightLoad::Interleaved};
    EXPECT_EQ(interleaved.kernel(GemmKernelMode::Accumulate, {16, 32}),
              (TileKernelSpec{TileKernelSpec::Gemm{
                  Precision::f8f143(-3), AccumulationPrecision::F16, GemmKernelMode::Accumulate,
                  GemmWeightLoad::Interleaved, 16, 32}}));
}

TEST(OperatorDispatch, OnlyPointwiseSkipsEmptyOutputShards) {
    const GemmGeometry geometry{{64, 64},
                                GemmOrientation::Normal,
                                {2, 2},
                                GridOrder::ColumnsFast,
                                {GemmDistribution::OutputStationary{}}};
    const AttentionPlan attention{f16_family, {AttentionBlocking::Flash{32, 64}}, {64, 64}};
    struct Case {
        OperatorDispatch dispatch;
        EmptyOutputShardPolicy policy;
    };
    // The GEMM kernel under Pointwise still gives Skip, which shows that the policy follows the
    // dispatch and not the kernel it runs.
    const std::vector<Case> cases = {
        {{OperatorDispatch::Pointwise{{TileKernelSpec::FillZero{}}}}, EmptyOutputShardPolicy::Skip},
        {{OperatorDispatch::Pointwise{gemm_kernel(64, 64)}}, EmptyOutputShardPolicy::Skip},
        {{OperatorDispatch::BlockedGemm{{f16_family, geometry}}}, EmptyOutputShardPolicy::Reject},
        {{OperatorDispatch::Attention{attention}}, EmptyOutputShardPolicy::Reject},
        {{OperatorDispatch::SplitHeads{}}, EmptyOutputShardPolicy::Reject},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.dispatch.empty_output_shard_policy(), c.policy)
            << fmt::format("{}", c.dispatch);
}

// Planning keys ordered maps and sorts on these records only; the other plan
// records compare for equality alone.
static_assert(std::three_way_comparable<GemmGrid> && std::three_way_comparable<DeferredTransform> &&
              std::three_way_comparable<GemmKernelMode> &&
              std::three_way_comparable<LocalOperandStaging> &&
              std::three_way_comparable<MidValueId>);
static_assert(!std::three_way_comparable<GemmGeometry> &&
              !std::three_way_comparable<GemmResultGrid> &&
              !std::three_way_comparable<TileKernelSpec> &&
              !std::three_way_comparable<OperatorRequirements> &&
              !std::three_way_comparable<OperatorPlan>);

// The defaulted comparison goes by member declaration order, so reordering the fields changes the
// sort. In the first pair rows tie at 1 and columns 2 < 3 decide, whatever inner holds.
TEST(GemmGrid, OrdersLexicographically) {
    EXPECT_LT((GemmGrid{1, 2, 3}), (GemmGrid{1, 3, 0}));
    EXPECT_LT((GemmGrid{1, 3, 0}), (GemmGrid{2, 0, 0}));
}

TEST(TileKernelSpec, PrintsVariantAndFields) {
    EXPECT_EQ(fmt::format("{}", gemm_kernel(64, 192)),
              "Gemm { multiply: F16, accumulate: F32, mode: Initialize, weights: Standard, "
              "inner_block: 64, output_columns: 192 }");
    // The nested kernel prints as its alternative's name and fields, without the TileKernelSpec
    // wrapper.
    EXPECT_EQ(fmt::format("{}", OperatorDispatch{OperatorDispatch::Pointwise{
                                    {TileKernelSpec::ReductionSum{3}},
                                    PointwiseInputMapping::BroadcastToOutput}}),
              "Pointwise { kernel: ReductionSum { partials: 3 }, input_mapping: "
              "BroadcastToOutput }");
}

}  // namespace
}  // namespace zelk::codegen
