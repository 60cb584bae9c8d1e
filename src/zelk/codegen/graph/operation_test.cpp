/*
 * Pins down the equality and printed text of attention scales, attention options and graph errors.
 * The expected strings are exact, so a renamed field or changed spacing in a formatter fails here.
 */
#include "zelk/codegen/graph/operation.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "zelk/codegen/graph/error.hpp"
#include "zelk/codegen/graph/test_printing.hpp"

namespace zelk::codegen {
namespace {

TEST(AttentionScale, KeepsTheExplicitScaleAsItsBits) {
    EXPECT_EQ(AttentionScale::value(0.125f).as_value(), 0.125f);
    EXPECT_EQ(AttentionScale{}.as_value(), std::nullopt);
    // The two zeros are equal as floats but differ in the sign bit, so this fails if the
    // comparison goes back to float values.
    EXPECT_NE(AttentionScale::value(0.0f), AttentionScale::value(-0.0f));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN never equals itself as a float; equal bits make the scales equal, and a different
    // payload on the next line makes them unequal.
    EXPECT_EQ(AttentionScale::value(nan), AttentionScale::value(nan));
    EXPECT_NE(AttentionScale::value(nan), AttentionScale::value(std::bit_cast<float>(0x7fc00001u)));
    // Zero bits are still an explicit scale: the variant compares which alternative it holds
    // first.
    EXPECT_NE(AttentionScale{}, AttentionScale::value(0.0f));
    // 1.0f has the bit pattern 0x3f800000, which is 1065353216 in decimal.
    EXPECT_EQ(fmt::format("{}", AttentionScale::value(1.0f)), "ValueBits(1065353216)");
}

TEST(AttentionOptions, DefaultIsNotCausalWithTheInverseSqrtScale) {
    const AttentionOptions defaults;
    EXPECT_EQ(defaults,
              (AttentionOptions{false, AttentionScale{AttentionScale::InverseSqrtQueryWidth{}}}));
    EXPECT_EQ(fmt::format("{}", defaults),
              "AttentionOptions { causal: false, scale: InverseSqrtQueryWidth }");
}

TEST(GraphError, PrintsTheShapeMessageAndDebugFormsOfTheRest) {
    const GraphError shape = GraphError::invalid_shape("GEMM inner dimensions do not match");
    EXPECT_EQ(fmt::format("{}", shape), "GEMM inner dimensions do not match");
    EXPECT_EQ(fmt::format("{:?}", shape), "InvalidShape(\"GEMM inner dimensions do not match\")");
    const GraphError short_sequence = GraphError::ShortSequence{ValueSequenceId(2), 0, 1};
    EXPECT_EQ(fmt::format("{}", short_sequence),
              "ShortSequence { sequence: ValueSequenceId(2), available: 0, required: 1 }");
    // A variant without fields prints as its bare name, with no braces.
    EXPECT_EQ(fmt::format("{:?}", GraphError{GraphError::EmptyRepeat{}}), "EmptyRepeat");
    EXPECT_EQ(fmt::format("{}", GraphError{GraphError::YieldArity{1, 0}}),
              "YieldArity { expected: 1, actual: 0 }");
    EXPECT_EQ(fmt::format("{}", GraphError{GraphError::SharedRepeatArgument{2}}),
              "SharedRepeatArgument { index: 2 }");
}

}  // namespace
}  // namespace zelk::codegen
