/*
 * Pins down how precisions order, compare, hash, measure and print.
 */
#include "zelk/codegen/layout/precision.hpp"

#include <gtest/gtest.h>

namespace zelk::codegen {
namespace {

TEST(Precision, OrdersByKindThenSignedExponent) {
    EXPECT_LT(Precision::f8f143(-1), Precision::f8f143(0));
    EXPECT_LT(Precision::f8f143(0), Precision::f8f143(127));
    // Kind outranks exponent: the largest int8_t exponent still sorts below F16, whose stored
    // exponent is 0.
    EXPECT_LT(Precision::f8f143(127), Precision::f16());
    EXPECT_LT(Precision::f16(), Precision::f32());
}

TEST(Precision, ExponentTakesPartInEqualityAndHashButNotSize) {
    const Precision plain = Precision::f8f143(0);
    const Precision scaled = Precision::f8f143(3);
    EXPECT_NE(plain, scaled);
    // Checks these two values; unequal precisions are not promised distinct hashes in general.
    EXPECT_NE(plain.hash(), scaled.hash());
    // Equal values must hash alike, or unordered containers would lose them.
    EXPECT_EQ(plain.hash(), Precision::f8f143(0).hash());
    EXPECT_EQ(plain.bytes(), 1u);
    EXPECT_EQ(scaled.bytes(), 1u);
    EXPECT_EQ(Precision::f16().bytes(), 2u);
    EXPECT_EQ(Precision::f32().bytes(), 4u);
}

TEST(Precision, PrintsVariantAndExponent) {
    EXPECT_EQ(fmt::format("{}", Precision::f8f143(-2)), "F8F143 { scale_exponent: -2 }");
    EXPECT_EQ(fmt::format("{}", Precision::f16()), "F16");
    EXPECT_EQ(fmt::format("{}", AccumulationPrecision::F32), "F32");
}

}  // namespace
}  // namespace zelk::codegen
