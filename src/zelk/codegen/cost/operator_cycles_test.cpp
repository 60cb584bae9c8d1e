#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::cost {
namespace {

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t capacity_penalty = (std::uint64_t{1} << 61) - 1;

Layout one_tile(MemoryClass memory_class = MemoryClass::Standard) {
    return Layout{ElementOrder::row_major(), TensorTiling::replicated(1), memory_class};
}

OperatorRequirements requirements_for(std::span<const TensorType> inputs,
                                      const TensorType& output) {
    OperatorRequirements requirements{.inputs = {},
                                      .output = OperandRequirement(output.format, 8),
                                      .output_aliasing = OutputAliasing::Fresh{},
                                      .memory_space = {}};
    for (const TensorType& input : inputs) requirements.inputs.emplace_back(input.format, 8);
    return requirements;
}

OperatorDispatch blocked_gemm(GemmBlockShape block, GemmResultGrid result,
                              GemmDistribution distribution) {
    return OperatorDispatch::BlockedGemm{BlockedGemmPlan{
        .kernel = {Precision::f16(), AccumulationPrecision::F32, GemmWeightLoad::Standard},
        .geometry = {.block = block,
                     .orientation = GemmOrientation::Normal,
                     .result = result,
                     .order = GridOrder::ColumnsFast,
                     .distribution = distribution}}};
}

OperatorDispatch output_stationary(GemmBlockShape block) {
    return blocked_gemm(block, {1, 1}, GemmDistribution::OutputStationary{});
}

MidOperator gemm(Precision multiply) {
    return MidOperator::Gemm{GemmOptions{}, multiply, AccumulationPrecision::F32};
}

const OperatorDispatch pointwise =
    OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal};

// A [64, 256] x [256, 64] product on one tile.
struct OneTileGemm {
    Precision precision;
    MemoryClass weights = MemoryClass::Standard;

    [[nodiscard]] std::vector<TensorType> inputs() const {
        return {TensorType(TensorShape{64, 256}, precision, one_tile()),
                TensorType(TensorShape{256, 64}, precision, one_tile(weights))};
    }
    [[nodiscard]] TensorType output() const {
        return TensorType(TensorShape{64, 64}, Precision::f32(), Layout::amp_output(1));
    }
    [[nodiscard]] std::uint64_t price(const OperatorDispatch& dispatch) const {
        const auto operands = inputs();
        const TensorType result = output();
        return TavrCostModel{}.operator_cycles(
            gemm(precision), dispatch, requirements_for(operands, result), operands, result);
    }
};

TEST(PointwiseCycles, FollowTheLargestOutputShard) {
    const TavrCostModel model;
    // 15 rows padded to 20 over two tiles: 1000 elements on each.
    const TensorType output(
        TensorShape{15, 100}, Precision::f16(),
        Layout::row_major({2, 1, {AxisTiling(TensorAxis::from_end(2), 2, 10, Padding::Zero)}}));
    const std::vector<TensorType> inputs = {output};
    const OperatorRequirements requirements = requirements_for(inputs, output);
    EXPECT_EQ(model.operator_cycles(MidOperator::Gelu{}, pointwise, requirements, inputs, output),
              10011u);
    EXPECT_EQ(model.operator_cycles(MidOperator::Add{AddOptions{}}, pointwise, requirements, inputs,
                                    output),
              74u);
}

TEST(SplitHeadsCycles, ExchangePanelsOrUnpackAndMaterialize) {
    const TavrCostModel model;
    const MidOperator split = MidOperator::SplitHeads{SplitHeadsOptions{2}};
    const OperatorDispatch dispatch = OperatorDispatch::SplitHeads{};
    const TensorType output(TensorShape{2, 8, 24}, Precision::f16(), Layout::attention_query(2, 1));
    const auto price = [&](const TensorType& source) {
        const std::vector<TensorType> inputs = {source};
        return model.operator_cycles(split, dispatch, requirements_for(inputs, output), inputs,
                                     output);
    };
    const auto source = [](Precision precision, AmpOrder order) {
        return TensorType(
            TensorShape{1, 8, 48}, precision,
            Layout{ElementOrder::amp(order), TensorTiling::replicated(1), MemoryClass::Standard});
    };
    // Same panel order: the transition (768 bytes out) and the panel exchange.
    EXPECT_EQ(price(source(Precision::f16(), AmpOrder::Left)), 192u + 600 + 3228);
    // An F32 Output source: unpacked, then packed into Left order (cheaper
    // than 16 words of 160 cycles), after the transition of 1536 bytes.
    EXPECT_EQ(price(source(Precision::f32(), AmpOrder::Output)), 3851u + 1035 + 384 + 600);
}

TEST(AttentionCycles, WithoutAnAttentionDispatchPricesTheArithmeticAlone) {
    const TavrCostModel model;
    const std::vector<TensorType> inputs = {
        TensorType(TensorShape{2, 100, 64}, Precision::f16(), one_tile()),
        TensorType(TensorShape{2, 200, 64}, Precision::f16(), one_tile()),
        TensorType(TensorShape{2, 200, 32}, Precision::f16(), one_tile())};
    const TensorType output(TensorShape{2, 100, 32}, Precision::f16(), one_tile());
    const MidOperator attention =
        MidOperator::FlashAttention{AttentionOptions{}, AccumulationPrecision::F32};
    // 200 query rows x 200 keys x (64 + 32) flops at 4 per 6 cycles, one launch.
    EXPECT_EQ(model.operator_cycles(attention, pointwise, requirements_for(inputs, output), inputs,
                                    output),
              2560000u + 11);
    EXPECT_EQ(model.operator_exchange_cycles(attention, pointwise, requirements_for(inputs, output),
                                             inputs, output),
              0u);
}

TEST(AttentionCycles, FlashBlocksLaunchFourKernelsEach) {
    const TavrCostModel model;
    const std::vector<TensorType> inputs = {
        TensorType(TensorShape{1, 100, 64}, Precision::f16(), one_tile()),
        TensorType(TensorShape{1, 1000, 64}, Precision::f16(), one_tile()),
        TensorType(TensorShape{1, 1000, 64}, Precision::f16(), one_tile())};
    const TensorType output(TensorShape{1, 100, 64}, Precision::f16(), one_tile());
    const MidOperator attention =
        MidOperator::FlashAttention{AttentionOptions{}, AccumulationPrecision::F32};
    const auto dispatch = [](std::uint32_t key_rows) {
        return OperatorDispatch::Attention{AttentionPlan{
            .kernel = {Precision::f16(), AccumulationPrecision::F32, GemmWeightLoad::Standard},
            .blocking = AttentionBlocking::Flash{50, key_rows},
            .padding = {64, 64}}};
    };
    const OperatorRequirements requirements = requirements_for(inputs, output);
    // 100 x 1000 x 128 flops twice at 128 per cycle; 8 blocks; the exchange of
    // 64 panels in 10 phases.
    EXPECT_EQ(model.operator_cycles(attention, dispatch(128), requirements, inputs, output),
              200000u + 8 * 44 + 65536 + 6000);
    // A hand-built plan with no keys per block cannot be priced.
    EXPECT_EQ(model.operator_cycles(attention, dispatch(0), requirements, inputs, output),
              saturated);
}

TEST(GemmCycles, EightBitOperandsTakeTheArithmeticPath) {
    // 4096 outputs x 2 x 256 at 256 flops per cycle, above the weight feed of
    // 16384 bytes at 8 per cycle; 4 inner block calls.
    EXPECT_EQ(OneTileGemm{Precision::f8f143(0)}.price(output_stationary({64, 64})), 8192u + 44);
}

TEST(GemmCycles, InterleavedWeightsArePricedBelowStandardWeights) {
    const OneTileGemm standard{Precision::f16(), MemoryClass::Standard};
    const OneTileGemm interleaved{Precision::f16(), MemoryClass::Interleaved};
    // Four matrix-unit calls over 64 output rows: 294 + 4 x (1024 + groups).
    // Standard weights are staged through the panel buffer and repacked there.
    EXPECT_EQ(standard.price(output_stationary({64, 64})),
              4u * (294 + 4 * (1024 + 1063)) + 32768 * 2 / 8);
    EXPECT_EQ(interleaved.price(output_stationary({64, 64})), 4u * (294 + 4 * (1024 + 940)));
}

TEST(GemmCycles, ZeroPlanQuantitiesPriceThePlanAsImpossible) {
    const OneTileGemm f16{Precision::f16()};
    EXPECT_EQ(f16.price(output_stationary({0, 64})), saturated);
    EXPECT_EQ(f16.price(output_stationary({64, 0})), saturated);
    const ParallelReductionPlan no_inner{{1, 1, 0}, ReductionStaging::Complete};
    EXPECT_EQ(
        f16.price(blocked_gemm({64, 64}, {1, 1}, GemmDistribution::ParallelReduction{no_inner})),
        saturated);
}

TEST(GemmCycles, AGemmWithoutItsLeftInputIsABrokenInvariant) {
    const OneTileGemm f16{Precision::f16()};
    const std::vector<TensorType> inputs = {f16.inputs()[0]};
    const TensorType output = f16.output();
    EXPECT_THROW(
        (void)TavrCostModel{}.operator_cycles(gemm(Precision::f16()), output_stationary({64, 64}),
                                              requirements_for({}, output), {}, output),
        support::InvariantViolation);
    // Swapped, the left operand is input 1.
    const OperatorDispatch swapped = OperatorDispatch::BlockedGemm{BlockedGemmPlan{
        .kernel = {Precision::f16(), AccumulationPrecision::F32, GemmWeightLoad::Standard},
        .geometry = {.block = {64, 64},
                     .orientation = GemmOrientation::Swapped,
                     .result = {1, 1},
                     .order = GridOrder::ColumnsFast,
                     .distribution = GemmDistribution::OutputStationary{}}}};
    EXPECT_THROW(
        (void)TavrCostModel{}.operator_cycles(gemm(Precision::f16()), swapped,
                                              requirements_for(inputs, output), inputs, output),
        support::InvariantViolation);
}

TEST(GemmCycles, MemoryThatDoesNotFitAddsThePenalty) {
    const TavrCostModel model;
    // 8 MiB operands: live when read whole, a slice buffer when streamed.
    const std::vector<TensorType> inputs = {
        TensorType(TensorShape{64, 65536}, Precision::f16(), one_tile()),
        TensorType(TensorShape{65536, 64}, Precision::f16(), one_tile(MemoryClass::Interleaved))};
    const TensorType output(TensorShape{64, 64}, Precision::f32(), Layout::amp_output(1));
    OperatorRequirements streamed = requirements_for(inputs, output);
    for (OperandRequirement& requirement : streamed.inputs)
        requirement = requirement.with_materialization(OperandMaterialization::DispatchSlices);
    OperatorRequirements whole = streamed;
    whole.inputs[0] = whole.inputs[0].with_materialization(OperandMaterialization::Complete);

    const OperatorDispatch dispatch = output_stationary({64, 64});
    const std::uint64_t fits =
        model.operator_cycles(gemm(Precision::f16()), dispatch, streamed, inputs, output);
    ASSERT_LT(fits, capacity_penalty);
    EXPECT_EQ(model.operator_cycles(gemm(Precision::f16()), dispatch, whole, inputs, output),
              fits + capacity_penalty);

    // An output whose layout does not resolve saturates the whole price.
    const TensorType unresolved(TensorShape{64}, Precision::f32(), Layout::amp_output(1));
    EXPECT_EQ(model.operator_cycles(gemm(Precision::f16()), dispatch, streamed, inputs, unresolved),
              saturated);
}

TEST(GemmCycles, ParallelReductionPricesPartialsAndOutputWhereEachBelongs) {
    // [64, 256] x [256, 64] on one tile, the inner axis in 4 partitions; the
    // partials (one 8 KiB Output shard) are reduced into a result of four
    // column shards of 2 KiB.
    const std::vector<TensorType> inputs = {
        TensorType(TensorShape{64, 256}, Precision::f16(), one_tile()),
        TensorType(TensorShape{256, 64}, Precision::f16(), one_tile())};
    const TensorType output(TensorShape{64, 64}, Precision::f16(),
                            Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(1), 4)));
    const ParallelReductionPlan plan{{1, 1, 4}, ReductionStaging::Complete};
    const OperatorDispatch dispatch =
        blocked_gemm({64, 64}, {1, 4}, GemmDistribution::ParallelReduction{plan});

    // The weights a tile consumes (64 columns of the partials x k 64, 8 KiB)
    // are staged through the panel buffer, since the partials' columns exceed
    // 16, and their local part copied into interleaved memory like the rest.
    OperatorRequirements requirements = requirements_for(inputs, output);
    requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;

    // Kernel, from the partials: 64 rows x 64 columns, k 64, staged groups.
    const std::uint64_t kernel = 294 + 4 * (1024 + 940);
    const std::uint64_t packing = 8192 * 2 / 8;
    const std::uint64_t local_staging = 1366 + 11;
    // Three partials of a 2 KiB result shard arrive in one round.
    const std::uint64_t exchange = 6144 / 4 + 600;
    const std::uint64_t reduction = (3 + 1) * 2048 + 11;
    const std::uint64_t result_copy = 342 + 11;
    EXPECT_EQ(TavrCostModel{}.operator_cycles(gemm(Precision::f16()), dispatch, requirements,
                                              inputs, output),
              kernel + packing + local_staging + exchange + reduction + result_copy);
}

}  // namespace
}  // namespace zelk::codegen::cost
