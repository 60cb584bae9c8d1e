/*
 * Pins down the strategy table, the split between copying and kernel conversions, and the
 * storage-sharing rule. The strategy tests build layouts from shared order constants and vary one
 * aspect at a time: order and precision in the table, tiling and memory class in the retile test.
 * The sharing test keeps requirements and inputs in parallel lists, so that one index selects one
 * situation.
 */
#include "zelk/codegen/operator/conversion_plan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

namespace zelk::codegen {
namespace {

// Holds tiling and memory class fixed, so that two layouts built here differ in nothing but their
// order.
Layout with_order(ElementOrder order) {
    return {order, TensorTiling::replicated(1), MemoryClass::Standard};
}

const ElementOrder row_major = ElementOrder::row_major();
const ElementOrder amp_left = ElementOrder::amp(AmpOrder::Left);
const ElementOrder amp_output = ElementOrder::amp(AmpOrder::Output);
const ElementOrder amp_transposed_right = ElementOrder::amp(AmpOrder::TransposedRight);
const ElementOrder amp_transposed_left = ElementOrder::amp(AmpOrder::TransposedLeft);
const ElementOrder matrix_16 = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
const ElementOrder matrix_32 = ElementOrder::block_major(BlockMajorOrder::matrix(64, 32));
const ElementOrder transposed_16 =
    ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16));
// Differs from transposed_16 in both block arguments. The pair therefore shows that a shared kind
// is enough for direct copies, whatever the block sizes.
const ElementOrder transposed_32 =
    ElementOrder::block_major(BlockMajorOrder::transposed_matrix(16, 32));

// The F16 and F8 rows cover the direct row-major pairs in both directions, the pairs that must be
// staged, and block-major pairs of equal and unequal kind. The F32 rows then repeat kinds of pairs
// that are staged at F16 and expect direct copies, which ties the difference to the precision.
TEST(LayoutConversionStrategy, FollowsTheElementOrders) {
    using enum ConversionStrategy;
    struct Case {
        Precision precision;
        ElementOrder from;
        ElementOrder to;
        ConversionStrategy strategy;
    };
    const std::vector<Case> cases = {
        {Precision::f16(), row_major, amp_left, DirectLogical},
        {Precision::f16(), row_major, amp_output, DirectLogical},
        {Precision::f8f143(2), amp_left, row_major, DirectLogical},
        {Precision::f16(), amp_output, row_major, DirectLogical},
        {Precision::f16(), row_major, amp_transposed_right, StageLogicalThenTransform},
        {Precision::f16(), amp_transposed_left, row_major, StageLogicalThenTransform},
        {Precision::f16(), amp_transposed_right, amp_left, StageLogicalThenTransform},
        {Precision::f16(), amp_left, amp_output, StageLogicalThenTransform},
        {Precision::f16(), matrix_16, matrix_32, DirectLogical},
        {Precision::f8f143(0), transposed_16, transposed_32, DirectLogical},
        {Precision::f16(), matrix_16, transposed_16, StageLogicalThenTransform},
        {Precision::f16(), row_major, matrix_16, StageLogicalThenTransform},
        // Any two different orders at F32.
        {Precision::f32(), row_major, amp_transposed_right, DirectLogical},
        {Precision::f32(), amp_transposed_right, amp_left, DirectLogical},
        {Precision::f32(), matrix_16, transposed_16, DirectLogical},
        {Precision::f32(), amp_output, ElementOrder::amp(AmpOrder::TransposedOutput),
         DirectLogical},
    };
    for (const Case& c : cases) {
        // All rows share this one assertion, so the message carries the precision and both orders
        // to tell which row failed. EXPECT_EQ lets the loop go on to the remaining rows.
        EXPECT_EQ(layout_conversion_strategy(c.precision, with_order(c.from), with_order(c.to)),
                  c.strategy)
            << fmt::format("{} from {} to {}", c.precision, c.from, c.to);
    }
}

TEST(LayoutConversionStrategy, SameOrderRetilesWhateverTheTilingAndMemoryClass) {
    // The two sides differ in their layout arguments and, after the assignment below, in memory
    // class, while the AMP Left order stays the same.
    const Layout from = Layout::amp_left(16, 4);
    Layout to = Layout::amp_left(32, 8);
    to.memory_class = MemoryClass::Interleaved;
    // F32 is in the list because it would otherwise answer DirectLogical: the equal-order test has
    // to win over the precision test.
    for (const Precision precision : {Precision::f8f143(-1), Precision::f16(), Precision::f32()}) {
        EXPECT_EQ(layout_conversion_strategy(precision, from, to),
                  ConversionStrategy::DirectRetile);
        // Sharded rows against a replicated tensor: the tilings have nothing in common, but both
        // orders are row-major.
        EXPECT_EQ(layout_conversion_strategy(precision, Layout::row_sharded(2),
                                             Layout::row_major(TensorTiling::replicated(3))),
                  ConversionStrategy::DirectRetile);
    }
    // Block sizes are part of the order: a change of blocks is no retile.
    EXPECT_EQ(
        layout_conversion_strategy(Precision::f32(), with_order(matrix_16), with_order(matrix_32)),
        ConversionStrategy::DirectLogical);
}

// Names each enumerator in turn, because uses_intersections is written as "not LocalKernel" and
// would count a new kernel-only strategy as one that copies.
TEST(ConversionStrategy, OnlyTheLocalKernelWorksShardByShard) {
    EXPECT_FALSE(uses_intersections(ConversionStrategy::LocalKernel));
    EXPECT_TRUE(uses_intersections(ConversionStrategy::DirectRetile));
    EXPECT_TRUE(uses_intersections(ConversionStrategy::DirectLogical));
    EXPECT_TRUE(uses_intersections(ConversionStrategy::StageLogicalThenTransform));
}

// Entry 0 of both lists is the matching baseline. Entry 1 changes the precision, entry 2 the shape
// and entry 3 only the second argument of the requirement, so each later expectation has one
// cause.
TEST(AliasCompatible, NeedsTheOutputShapeAndFormatAtAnInputInRange) {
    const TensorFormat format{Precision::f16(), Layout::row_sharded(4)};
    const TensorShape shape{64, 32};
    const std::vector<OperandRequirement> requirements = {
        OperandRequirement(format, 8),
        OperandRequirement({Precision::f32(), format.layout}, 8),
        OperandRequirement(format, 8),
        OperandRequirement(format, 32),
    };
    const std::vector<TensorType> inputs = {
        TensorType(shape, format),
        TensorType(shape, format),
        TensorType({1, 32}, format),
        TensorType(shape, format),
    };
    // The 8 here against the 32 of requirement 3 is the difference that must not prevent sharing.
    const OperandRequirement output(format, 8);

    EXPECT_TRUE(alias_compatible(0, requirements, inputs, output, shape));
    // Same shape and layout at another precision.
    EXPECT_FALSE(alias_compatible(1, requirements, inputs, output, shape));
    // A broadcast input.
    EXPECT_FALSE(alias_compatible(2, requirements, inputs, output, shape));
    // Only the format counts, not the allocation.
    EXPECT_TRUE(alias_compatible(3, requirements, inputs, output, shape));
    // Index 4 is one past the end of both four-entry lists.
    EXPECT_FALSE(alias_compatible(4, requirements, inputs, output, shape));
    // Index 3 passed above with full lists. Cutting one list to three entries at a time shows that
    // each length is checked on its own.
    EXPECT_FALSE(alias_compatible(3, std::span(requirements).first(3), inputs, output, shape));
    EXPECT_FALSE(alias_compatible(3, requirements, std::span(inputs).first(3), output, shape));
}

}  // namespace
}  // namespace zelk::codegen
