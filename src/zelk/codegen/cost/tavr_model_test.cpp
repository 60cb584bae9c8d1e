/*
 * Checks the cycle prices of the Tavr model against figures worked out by hand. The helpers build
 * tensors held whole by one tile, so the largest shard is the full tensor and each expected value
 * can be traced from the shape alone. Tests that need an uneven or unresolvable split build their
 * own layout. The first group covers the cast, copy, pack and unpack rates and the occupancy
 * measure. The second covers the matrix-unit kernel, first where it yields a price and then where
 * it yields none. The tests share no state and may run in any order.
 */
#include "zelk/codegen/cost/tavr_model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "zelk/support/invariant.hpp"

namespace zelk::codegen::cost {
namespace {

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

Layout one_tile(ElementOrder order, MemoryClass memory_class = MemoryClass::Standard) {
    return Layout{order, TensorTiling::replicated(1), memory_class};
}

TensorType tensor(TensorShape shape, Precision precision, ElementOrder order,
                  MemoryClass memory_class = MemoryClass::Standard) {
    return TensorType(std::move(shape), precision, one_tile(order, memory_class));
}

// The kernel precision and weight load stay at F16 and Standard in every test. The F32 and F8
// cases change only the precision passed to amp_kernel_cycles, and the interleaved and staged
// cases only the right tensor or the flag, so those arguments alone must move the price.
OperatorDispatch blocked_gemm(std::uint32_t inner, std::uint32_t output_columns) {
    return OperatorDispatch::BlockedGemm{BlockedGemmPlan{
        .kernel = {Precision::f16(), AccumulationPrecision::F32, GemmWeightLoad::Standard},
        .geometry = {.block = {inner, output_columns},
                     .orientation = GemmOrientation::Normal,
                     .result = {1, 1},
                     .order = GridOrder::ColumnsFast,
                     .distribution = GemmDistribution::OutputStationary{}}}};
}

TEST(TavrRates, CastMovesTheLargestShardAndItsElementsAtTheNewWidth) {
    // 2048 F16 elements: (4096 + 2048 x 4) / 8 + 11.
    const TensorType input = tensor({2048}, Precision::f16(), ElementOrder::row_major());
    EXPECT_EQ(TavrCostModel{}.cast_cycles(input, Precision::f32()), 1547u);
    // To F8: (4096 + 2048) / 8 + 11.
    EXPECT_EQ(TavrCostModel{}.cast_cycles(input, Precision::f8f143(-3)), 779u);
}

TEST(TavrRates, CastOfAnUnresolvedLayoutIsPricedFromTheSentinel) {
    // Rows of a rank-1 shape: no such axis. The 2^64 - 1 bytes saturate the
    // moved bytes, which the copy rate then divides.
    const TensorType input(TensorShape{10}, Precision::f16(),
                           Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(2), 2)));
    // The sum stops at 2^64 - 1, and an eighth of that rounded up is exactly 2^61. Rounding down
    // would give 2^61 - 1, so this also pins the rounding direction.
    EXPECT_EQ(TavrCostModel{}.cast_cycles(input, Precision::f32()), (std::uint64_t{1} << 61) + 11);
}

TEST(TavrRates, StandardToInterleavedCopyRoundsUpAtSixBytesPerCycle) {
    // Zero bytes still pay the 11 cycles of the kernel launch.
    EXPECT_EQ(standard_to_interleaved_copy_cycles(0), 11u);
    // 13 / 6 rounds up to 3 cycles, plus 11 for the launch.
    EXPECT_EQ(standard_to_interleaved_copy_cycles(13), 14u);
}

TEST(TavrRates, RowMajorPackRatesFollowTheElementOrder) {
    struct Case {
        ElementOrder order;
        std::uint64_t empty;
        std::uint64_t hundred;
    };
    // The price of zero elements is the fixed part, and the difference between the two figures
    // over 100 is the rate per element: (4496 - 4096) / 100 = 4 for the 64 x 16 matrix blocks, 3
    // for TransposedRight. The same block size transposed falls back to 11 + 10 per element.
    const std::vector<Case> cases = {
        {ElementOrder::row_major(), 0, 0},
        {ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)), 4096, 4496},
        {ElementOrder::block_major(BlockMajorOrder::matrix(32, 16)), 11, 1011},
        {ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)), 11, 1011},
        {ElementOrder::amp(AmpOrder::Left), 11, 411},
        {ElementOrder::amp(AmpOrder::TransposedRight), 11, 311},
        {ElementOrder::amp(AmpOrder::TransposedLeft), 11, 1011},
        {ElementOrder::amp(AmpOrder::Output), 11, 1011},
        {ElementOrder::amp(AmpOrder::TransposedOutput), 11, 1011},
    };
    for (const Case& c : cases) {
        // The shape stays the same while the element count varies, so the price must follow the
        // count passed in and not the tensor's own 1024 elements.
        const TensorType packed = tensor({64, 16}, Precision::f16(), c.order);
        EXPECT_EQ(row_major_pack_cycles(packed, 0), c.empty) << fmt::format("{}", c.order);
        EXPECT_EQ(row_major_pack_cycles(packed, 100), c.hundred) << fmt::format("{}", c.order);
        // Wrapping arithmetic would turn the Left order's price into 7: 4 x (2^64 - 1) wraps to
        // -4, plus 11. Row-major stays free at any count.
        EXPECT_EQ(row_major_pack_cycles(packed, saturated), c.order.is_row_major() ? 0 : saturated);
    }
}

TEST(TavrRates, OnlyTransposedLeftAndOutputShardsAreUnpacked) {
    for (const AmpOrder order :
         {AmpOrder::Left, AmpOrder::TransposedLeft, AmpOrder::TransposedRight, AmpOrder::Output,
          AmpOrder::TransposedOutput}) {
        const bool unpacked = order == AmpOrder::TransposedLeft || order == AmpOrder::Output;
        // 1000 elements at 10 cycles, one launch.
        EXPECT_EQ(amp_unpack_cycles(tensor({10, 100}, Precision::f16(), ElementOrder::amp(order))),
                  unpacked ? 10011u : 0u)
            << fmt::format("{}", order);
    }
    EXPECT_EQ(amp_unpack_cycles(tensor({10, 100}, Precision::f16(), ElementOrder::row_major())),
              0u);
    EXPECT_EQ(amp_unpack_cycles(tensor({64, 16}, Precision::f16(),
                                       ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)))),
              0u);
}

TEST(TavrRates, OccupancyCountsTheLargestAndTheAverageShard) {
    // Ten rows padded to 12 in blocks of 4 over two tiles: 8 rows and 4 rows.
    const TensorType rows(
        TensorShape{10, 3}, Precision::f32(),
        Layout::row_major({2, 1, {AxisTiling(TensorAxis::from_end(2), 2, 4, Padding::Zero)}}));
    EXPECT_EQ(maximum_shard_elements(rows), 24u);
    // The shards hold 8 x 3 = 24 and 4 x 3 = 12 elements, so the average is 18. Padding counts:
    // the 30 logical elements alone would average 15.
    EXPECT_EQ(SpatialOccupancy::for_output(rows),
              (SpatialOccupancy{.average_work = 18, .critical_work = 24}));
    EXPECT_EQ(SpatialOccupancy::for_output(rows).latency_work(), 24u);
}

TEST(TavrRates, LatencyWorkStopsOnAverageAboveCritical) {
    // No tensor produces this pair, since an average cannot exceed the maximum, so it is built by
    // hand.
    const SpatialOccupancy inverted{.average_work = 2, .critical_work = 1};
    EXPECT_THROW((void)inverted.latency_work(), support::InvariantViolation);
}

// A call covers one inner block by one output block. With k = 128 and an inner block of 64 there
// are 2 inner calls, and each repeats its work 64 / 16 = 4 times. The row term is 4 cycles per row
// and 16-column group: 128 x 4 = 512. In the last case 480 / 48 = 10 rows over two groups give 80,
// and a null right tensor is priced at the standard weight rate.
TEST(AmpKernel, PricesCallsOfInnerAndColumnBlocks) {
    const TensorType standard_right =
        tensor({128, 16}, Precision::f16(), ElementOrder::amp(AmpOrder::TransposedRight));
    // rows 128, one column group; per call 294 + 4 x (512 + 266); 2 x 1 calls.
    EXPECT_EQ(amp_kernel_cycles(Precision::f16(), blocked_gemm(64, 16), &standard_right, false,
                                2048, 16, 128),
              6812u);
    // Interleaved or locally staged weights: groups of 940 cycles.
    const TensorType interleaved_right =
        tensor({128, 16}, Precision::f16(), ElementOrder::amp(AmpOrder::TransposedRight),
               MemoryClass::Interleaved);
    // This comes to 6564, which is 2 x 4 x 31 = 248 below the standard price, as only the group
    // cost drops from 266 to 235.
    const std::uint64_t interleaved = 2 * (294 + 4 * (512 + 235));
    EXPECT_EQ(amp_kernel_cycles(Precision::f16(), blocked_gemm(64, 16), &interleaved_right, false,
                                2048, 16, 128),
              interleaved);
    // The staging flag alone earns the faster rate, even though the right tensor is in standard
    // memory.
    EXPECT_EQ(amp_kernel_cycles(Precision::f16(), blocked_gemm(64, 16), &standard_right, true, 2048,
                                16, 128),
              interleaved);
    // F32: four times the rows and double standard groups, whatever the weights.
    const std::uint64_t f32 = 2 * (294 + 4 * (2048 + 532));
    // Both conditions for the faster weight rate hold here, yet F32 keeps the standard cost of 2 x
    // 266 = 532 per group.
    EXPECT_EQ(amp_kernel_cycles(Precision::f32(), blocked_gemm(64, 16), &interleaved_right, true,
                                2048, 16, 128),
              f32);
    // 48 columns per tile in blocks of 32: two column calls of two groups each.
    EXPECT_EQ(
        amp_kernel_cycles(Precision::f16(), blocked_gemm(16, 32), nullptr, false, 480, 48, 16),
        2 * (294 + 1 * (80 + 532)));
}

TEST(AmpKernel, AbsentWhereTheMatrixUnitDoesNotApply) {
    const TensorType right =
        tensor({128, 16}, Precision::f16(), ElementOrder::amp(AmpOrder::TransposedRight));
    struct Case {
        const char* name;
        Precision multiply;
        OperatorDispatch dispatch;
        std::uint64_t columns;
    };
    // Each row breaks one condition of the F16 64 x 16 call priced above, so an absent result has
    // a single cause. The zero blocks need their own rows because 0 is a multiple of 16 and would
    // pass that test.
    const std::vector<Case> cases = {
        {"F8 operands", Precision::f8f143(0), blocked_gemm(64, 16), 16},
        {"inner block not a multiple of 16", Precision::f16(), blocked_gemm(24, 16), 16},
        {"output block not a multiple of 16", Precision::f16(), blocked_gemm(64, 24), 24},
        {"no output columns", Precision::f16(), blocked_gemm(64, 16), 0},
        {"zero inner block", Precision::f16(), blocked_gemm(0, 16), 16},
        {"zero output block", Precision::f16(), blocked_gemm(64, 0), 16},
        {"pointwise", Precision::f16(),
         OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal}, 16},
        {"split heads", Precision::f16(), OperatorDispatch::SplitHeads{}, 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(amp_kernel_cycles(c.multiply, c.dispatch, &right, false, 2048, c.columns, 128),
                  std::nullopt)
            << c.name;
    }
}

}  // namespace
}  // namespace zelk::codegen::cost
