/*
 * Pins the edge behaviour of the checked, saturating and rounding arithmetic, then of error
 * propagation and invariant failure. The arithmetic cases sit at or beside a type's limits, where
 * a wrapped result would differ from a reported one. The propagation cases call functions with one
 * error type from functions with another, so an error must be converted on its way out.
 */
#include "zelk/support/checked.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::support {
namespace {

template <class T>
class CheckedArithmetic : public testing::Test {};
using Widths = testing::Types<std::uint16_t, std::uint32_t, std::uint64_t>;
TYPED_TEST_SUITE(CheckedArithmetic, Widths);

TYPED_TEST(CheckedArithmetic, ReportsOverflowAtTheEdgeOfTheWidth) {
    using T = TypeParam;
    constexpr T max = std::numeric_limits<T>::max();
    EXPECT_EQ(checked_add<T>(max - 1, 1), max);
    EXPECT_EQ(checked_add<T>(max, 1), std::nullopt);
    EXPECT_EQ(checked_sub<T>(1, 1), T{0});
    EXPECT_EQ(checked_sub<T>(0, 1), std::nullopt);
    EXPECT_EQ(checked_mul<T>(max, 1), max);
    // max / 2 + 1 is half the type's range, so doubling lands exactly one past max: 32768 * 2 =
    // 65536 for 16 bits.
    EXPECT_EQ(checked_mul<T>(max / 2 + 1, 2), std::nullopt);
    EXPECT_EQ(checked_mul<T>(max, 0), T{0});
}

TEST(CheckedArithmetic, SixteenBitProductsDoNotPromoteToSignedInt) {
    // 65535 * 65535 overflows int; the checked form reports it instead.
    EXPECT_EQ(checked_mul<std::uint16_t>(65535, 65535), std::nullopt);
    // The product is exactly the 16-bit maximum, so it must still be accepted.
    EXPECT_EQ(checked_mul<std::uint16_t>(255, 257), std::uint16_t{65535});
}

TEST(CheckedArithmetic, NarrowingKeepsOnlyExactValues) {
    EXPECT_EQ(checked_narrow<std::uint32_t>(std::uint64_t{0xffffffff}), 0xffffffffu);
    EXPECT_EQ(checked_narrow<std::uint32_t>(std::uint64_t{0x100000000}), std::nullopt);
    // The source is compared by value, so -1 is rejected rather than becoming 65535.
    EXPECT_EQ(checked_narrow<std::uint16_t>(-1), std::nullopt);
}

TEST(SaturatingArithmetic, StopsAtTheMaximum) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(saturating_add(max - 1, 1), max);
    EXPECT_EQ(saturating_add(max, max), max);
    EXPECT_EQ(saturating_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), max);
    EXPECT_EQ(saturating_mul(3, 4), 12u);
    EXPECT_EQ(saturating_sub(3, 5), 0u);
}

TEST(DivCeil, IsExactNearTheMaximum) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(div_ceil<std::uint64_t>(max, 1), max);
    // max is odd: the quotient 2^63 - 1 leaves remainder 1 and rounds up to 2^63. Adding
    // denominator - 1 before dividing would wrap here.
    EXPECT_EQ(div_ceil<std::uint64_t>(max, 2), std::uint64_t{1} << 63);
    EXPECT_EQ(div_ceil<std::uint32_t>(0, 7), 0u);
    EXPECT_EQ(div_ceil<std::uint32_t>(7, 7), 1u);
    EXPECT_EQ(div_ceil<std::uint32_t>(8, 7), 2u);
}

struct InnerError {
    int code;
};
struct OuterError {
    // The offset makes the conversion visible: inner code 7 arrives as 107.
    OuterError(InnerError inner) : code(inner.code + 100) {}  // NOLINT: implicit by design
    int code;
};

std::expected<int, InnerError> inner(bool fails) {
    if (fails) return std::unexpected(InnerError{7});
    return 5;
}

std::expected<int, OuterError> outer(bool fails) {
    // On error the macro returns from outer here, so the doubling is never reached.
    const int value = ZELK_TRY(inner(fails));
    return value * 2;
}

std::expected<void, InnerError> check(bool fails) {
    if (fails) return std::unexpected(InnerError{1});
    return {};
}

std::expected<int, OuterError> outer_void(bool fails) {
    ZELK_TRY(check(fails));
    return 1;
}

TEST(Try, PropagatesAndConvertsErrors) {
    EXPECT_EQ(outer(false).value(), 10);
    EXPECT_EQ(outer(true).error().code, 107);
    EXPECT_EQ(outer_void(false).value(), 1);
    EXPECT_EQ(outer_void(true).error().code, 101);
}

TEST(Invariant, ThrowsItsMessage) {
    try {
        fail_invariant("resolved axis bounds remain valid");
        FAIL() << "fail_invariant returned";
    } catch (const InvariantViolation& violation) {
        EXPECT_STREQ(violation.what(), "resolved axis bounds remain valid");
    }
}

}  // namespace
}  // namespace zelk::support
