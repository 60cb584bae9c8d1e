/*
 * Checks the instruction encoders against literal words and the recognisers against words of
 * several kinds. Operands at and just past each field's limit show the two policies apart: SEND
 * reports an error, while the other encoders drop the excess bits.
 */
#include "zelk/target/instruction.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace zelk::target {
namespace {

using exchange::ExchangeError;

TEST(Instruction, SendChecksEveryOperand) {
    // With every operand at its maximum the fields fill all bits below the opcode, so none overlap
    // and no gap is left.
    EXPECT_EQ(encode_send(63, 7, 0x3ffff), 0x7fffffffu);
    // The address moves up three bits, 0x14000 << 3 = 0xa0000, and direction 1 sits beneath it.
    EXPECT_EQ(encode_send(0, 1, 0x14000), 0x780a0001u);
    const ExchangeError operand = ExchangeError::Schedule{"send instruction operand"};
    // One operand at a time is one past its limit, so each bound is shown to reject by itself.
    EXPECT_EQ(encode_send(64, 0, 0).error(), operand);
    EXPECT_EQ(encode_send(0, 8, 0).error(), operand);
    EXPECT_EQ(encode_send(0, 0, 0x40000).error(), operand);
}

TEST(Instruction, OtherEncodersKeepOnlyTheBitsOfEachField) {
    EXPECT_EQ(encode_exchange_delay(0), 0x40a00000u);
    EXPECT_EQ(encode_exchange_delay(0x7ffff), 0x40a7ffffu);
    // 0x80000 is bit 19, just above the cycle field, so it vanishes and leaves a delay field of 0.
    EXPECT_EQ(encode_exchange_delay(0x80000), 0x40a00000u);
    EXPECT_EQ(delay(0x80005), 0x40a00005u);

    EXPECT_EQ(encode_exchange_delay_pic(0x7f, 1, 0x3ffff), 0x63ffffffu);
    EXPECT_EQ(encode_exchange_delay_pic(0x80, 2, 0x40000), 0x60000000u);
    // 3 << 19 is 0x180000 and the format bit adds 0x40000; with the value 0x14000 that makes
    // 0x1d4000 below the opcode.
    EXPECT_EQ(delay_pic(3, 1, 0x14000), 0x601d4000u);

    EXPECT_EQ(encode_exchange_delay_xpic(0xfff, 1, 0x1fff), 0x67ffffffu);
    EXPECT_EQ(encode_exchange_delay_xpic(0x1000, 2, 0x2000), 0x64000000u);
    EXPECT_EQ(delay_xpic(1, 0, 0x640), 0x64004640u);

    // The f7 pattern is missing on purpose: bit 20 stays clear even with all operand bits set,
    // because setting it would turn the word into a SENDPIC.
    EXPECT_EQ(send_off(0xffffffff, 0xffffffff, 0xffffffff), 0x77efffffu);
}

TEST(Instruction, SendOffSplitsTheTwelveBitCount) {
    const std::uint32_t word = send_off(4095, 2, 5);
    EXPECT_EQ((word >> 21) & 63, 63u);
    EXPECT_EQ((word >> 14) & 63, 63u);
    EXPECT_EQ(word & (1u << 20), 0u);
    EXPECT_EQ((word >> 3) & 0x7ff, 5u);
    EXPECT_EQ(word & 7, 2u);
    EXPECT_TRUE(is_send_off(word));
    EXPECT_FALSE(is_send_control(word));
    EXPECT_TRUE(is_payload_send(word));
    // 64 has its low six bits clear and its high part equal to 1, which lands at bit 14 as 0x4000.
    EXPECT_EQ(send_off(64, 0, 0), 0x70004000u);
}

// The rows include the lowest and highest word of several opcode ranges, so a mask that is too
// wide or too narrow shows up. Only a SENDOFF satisfies two recognisers, its own and
// is_payload_send.
TEST(Instruction, RecognisersTellTheWordsApart) {
    const struct {
        std::uint32_t word;
        bool send_off;
        bool send_control;
        bool send_control_pair;
        bool payload_send;
    } cases[] = {
        {SYNC_SUPERVISOR_INSTRUCTION, false, false, false, false},
        {RETURN_INSTRUCTION, false, false, false, false},
        {0x78000000u, false, false, false, true},
        {0x7fffffffu, false, false, false, true},
        {0x70000000u, true, false, false, true},
        {0x70100000u, false, true, false, false},
        {0x77ffffffu, false, true, false, false},
        {0xf0000000u, false, false, true, false},
        {0xffffffffu, false, false, true, false},
        {encode_exchange_delay(7), false, false, false, false},
        {delay_xpic(1, 1, 1), false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_send_off(c.word), c.send_off) << std::hex << c.word;
        EXPECT_EQ(is_send_control(c.word), c.send_control) << std::hex << c.word;
        EXPECT_EQ(is_send_control_pair(c.word), c.send_control_pair) << std::hex << c.word;
        EXPECT_EQ(is_payload_send(c.word), c.payload_send) << std::hex << c.word;
    }
}

}  // namespace
}  // namespace zelk::target
