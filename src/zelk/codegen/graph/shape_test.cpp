/*
 * Checks element counting, ordering, hashing and printing of TensorShape, and the printed form and
 * order of ids.
 */
#include "zelk/codegen/graph/shape.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "zelk/codegen/ids.hpp"

namespace zelk::codegen {
namespace {

TEST(TensorShape, ElementsAreTheSixtyFourBitProduct) {
    EXPECT_EQ(TensorShape{}.elements(), 1u);
    EXPECT_EQ((TensorShape{4, 0, 3}).elements(), 0u);
    // The square of 2^32 - 1 still fits in 64 bits; doubling it does not, so the next count
    // saturates at 2^64 - 1.
    EXPECT_EQ((TensorShape{0xffffffffu, 0xffffffffu}).elements(), 0xfffffffe00000001ULL);
    EXPECT_EQ((TensorShape{0xffffffffu, 0xffffffffu, 2}).elements(), 0xffffffffffffffffULL);
    EXPECT_EQ((TensorShape{0xffffffffu, 0xffffffffu, 2, 0}).elements(), 0u);
}

TEST(TensorShape, OrdersLexicographicallyAndHashesWithEquality) {
    EXPECT_EQ((TensorShape{2, 3}), (TensorShape{2, 3}));
    EXPECT_EQ(std::hash<TensorShape>{}(TensorShape{2, 3}),
              std::hash<TensorShape>{}(TensorShape{2, 3}));
    // [2] sorts before [2, 1] as its prefix; otherwise the first differing extent decides.
    EXPECT_LT(TensorShape{2}, (TensorShape{2, 1}));
    EXPECT_LT((TensorShape{2, 1}), TensorShape{3});
    EXPECT_EQ(fmt::format("{}", TensorShape{2, 3}), "[2, 3]");
}

TEST(Ids, PrintTheirDebugForm) {
    EXPECT_EQ(fmt::format("{}", MidValueId(7)), "MidValueId(7)");
    EXPECT_LT(ValueId(1), ValueId(2));
}

}  // namespace
}  // namespace zelk::codegen
