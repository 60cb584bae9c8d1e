/*
 * Pins the generators of checks/random.hpp to known values and known step counts, so a change in
 * their sequence shows up as a failure here. Expected numbers come from fixed states or from
 * seed_word of a short text. The step tests copy a Random, which leaves the original where it was,
 * advance the copy with raw draws and compare the two states afterwards.
 */
#include "checks/random.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace zelk::checks {
namespace {

// Advances a copy by `steps` raw outputs, to count how many steps a draw took.
std::uint64_t state_after(Random random, int steps) {
    for (int i = 0; i < steps; ++i) random.next_u64();
    return random.state();
}

TEST(Random, RawOutputsFromStateZero) {
    Random random(0);
    EXPECT_EQ(random.next_u64(), 0x9a45cd888d59f0d6ULL);
    EXPECT_EQ(random.next_u64(), 0x01445b6a189663f5ULL);
    EXPECT_EQ(random.next_u64(), 0x1842218b97e7a496ULL);
}

// The first character lands in the highest byte used: "tile" gives 74 69 6c 65. Eight characters,
// as in "lineariz", fill the whole word.
TEST(Random, SeedWordsAreBigEndianInTheLowBytes) {
    EXPECT_EQ(seed_word("tile"), 0x74696c65ULL);
    EXPECT_EQ(seed_word("memory"), 0x6d656d6f7279ULL);
    EXPECT_EQ(seed_word("resolved"), 0x7265736f6c766564ULL);
    EXPECT_EQ(seed_word("lineariz"), 0x6c696e656172697aULL);
}

TEST(Random, BoundedDrawsOfKnownSeeds) {
    Random tile(seed_word("tile"));
    EXPECT_EQ(tile.u32(1, 1472), 584u);
    EXPECT_EQ(tile.u32(1, 1472), 454u);

    Random copy(seed_word("copy"));
    EXPECT_EQ(copy.u32(1, 4096), 464u);
    EXPECT_EQ(copy.u32(1, 4096), 1898u);
    EXPECT_EQ(copy.u32(1, 4096), 527u);

    Random memory(seed_word("memory"));
    EXPECT_EQ(memory.size(1, 24), 16u);
}

TEST(Random, SingleValueRangesStillTakeOneStep) {
    Random random(seed_word("edge"));
    const std::uint64_t expected = state_after(random, 1);
    EXPECT_EQ(random.u32(7, 7), 7u);
    EXPECT_EQ(random.state(), expected);
    EXPECT_EQ(random.size(9, 9), 9u);
    // A state read from one generator starts another at the same point, so this counts one step
    // from where the u32 draw ended.
    EXPECT_EQ(random.state(), state_after(Random(expected), 1));
}

TEST(Random, PowerOfTwoRangesNeverReject) {
    Random random(seed_word("pow2"));
    for (int i = 0; i < 10000; ++i) {
        // Taken before the draw, since u32 moves the state. A range of 8 values divides 2^64
        // evenly, so one raw output suffices.
        const std::uint64_t expected = state_after(random, 1);
        const std::uint32_t value = random.u32(1, 8);
        ASSERT_GE(value, 1u);
        ASSERT_LE(value, 8u);
        ASSERT_EQ(random.state(), expected);
    }
}

TEST(Random, BooleanTakesOneStepAndReadsBitZero) {
    Random random(0);
    Random copy = random;
    const bool expected = (copy.next_u64() & 1) == 0;
    EXPECT_EQ(random.boolean(), expected);
    EXPECT_EQ(random.state(), copy.state());
}

TEST(Random, NarrowAndWideDrawsAgreeOnEqualRanges) {
    Random narrow(seed_word("same"));
    Random wide(seed_word("same"));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(narrow.u16(3, 1000), wide.u32(3, 1000));
    EXPECT_EQ(narrow.state(), wide.state());
}

TEST(Random, WholeTypeRangesReturnTheRawValue) {
    Random random(0);
    // These are the raw outputs of RawOutputsFromStateZero cut to their low bits:
    // 0x9a45cd888d59f0d6 gives 0x8d59f0d6, and 0x01445b6a189663f5 gives 0x63f5.
    EXPECT_EQ(random.u32(0, UINT32_MAX), 0x8d59f0d6u);
    EXPECT_EQ(random.u16(0, UINT16_MAX), 0x63f5u);
    EXPECT_EQ(random.u64(0, UINT64_MAX), 0x1842218b97e7a496ULL);
}

TEST(Random, FloatsLieInTheHalfOpenUnitInterval) {
    Random random(seed_word("float"));
    for (int i = 0; i < 100000; ++i) {
        const float value = random.f32();
        ASSERT_GE(value, 0.0f);
        ASSERT_LT(value, 1.0f);
    }
    // 2^63 - 1 rounds up to 2^63 as a float; scaled it would be exactly 1.0.
    EXPECT_EQ(static_cast<float>(static_cast<std::int64_t>(UINT64_MAX >> 1)) * 0x1p-63f, 1.0f);
}

TEST(Random, FloatMatchesTheSinglePrecisionConversion) {
    Random random(seed_word("float"));
    Random copy = random;
    // Dropping one bit leaves 63, so the signed cast below cannot turn negative.
    const std::uint64_t raw = copy.next_u64() >> 1;
    const float expected = static_cast<float>(static_cast<std::int64_t>(raw)) * 0x1p-63f;
    // The plain conversion can round up to 1.0, which f32 must not return, so the comparison below
    // holds only for a draw that stays under it.
    ASSERT_LT(expected, 1.0f);
    EXPECT_EQ(random.f32(), expected);
}

TEST(Lcg, FirstCaseOfTheAmpMappingCheck) {
    Lcg lcg;
    EXPECT_EQ(lcg.next_mod(19), 5u);
    EXPECT_EQ(lcg.next_masked(4), 4u);
}

}  // namespace
}  // namespace zelk::checks
