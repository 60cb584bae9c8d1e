/*
 * Checks both walks over hand-built programs. The normalisation tests compare single words, pairs
 * and whole programs before and after clearing, and the grouping tests check word indices and byte
 * offsets, including the two ways a count can leave 32 bits. The local builders assemble SENDPIC
 * and SENDPICP words from their bit fields, so a test can set a field to any value.
 */
#include "zelk/target/exchange/address_fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zelk/target/exchange/test_errors.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

using Words = std::vector<std::uint32_t>;
using Group = std::vector<SenderAddressInstruction>;

// The count goes in from bit 21 and the select from bit 18, leaving the low 18 bits for the value.
constexpr std::uint32_t sendpic(std::uint32_t count_minus_one, std::uint32_t select,
                                std::uint32_t value) {
    return 0x70100000u | (count_minus_one << 21) | (select << 18) | value;
}

// Builds the first word of a pair only; the caller supplies the second. A `format` of 1 sets bit
// 27 and turns the pointer write into a format write.
constexpr std::uint32_t sendpicp(std::uint32_t count_minus_one, std::uint32_t address,
                                 std::uint32_t send_control, std::uint32_t format = 0) {
    return 0xf0000000u | (format << 27) | (count_minus_one << 21) | (address << 3) | send_control;
}

// Words whose select is not a pointer write appear with equal input and output, so clearing too
// much fails as surely as clearing too little.
TEST(NormalizedExchangeAddressWords, ClearsExactlyTheAddressFields) {
    const struct {
        std::uint32_t word;
        std::uint32_t normalized;
    } single_words[] = {
        {encode_send(5, 3, 0x3ffff).value(), encode_send(5, 3, 0).value()},
        {delay_pic(9, 0, 0x14000), delay_pic(9, 0, 0)},
        {delay_pic(9, 1, 2), delay_pic(9, 1, 2)},
        {sendpic(4, 2, 0x3ffff), sendpic(4, 2, 0)},
        {sendpic(4, 3, 0x1), sendpic(4, 3, 0x1)},
        {sendpic(4, 0, 0x640), sendpic(4, 0, 0x640)},
        {sendpic(4, 1, 0x45), sendpic(4, 1, 0x45)},
        {send_off(100, 3, 0x7ff), send_off(100, 3, 0x7ff)},
        {delay_xpic(3, 1, 0x1fff), delay_xpic(3, 1, 0x1fff)},
        {0x40a00010, 0x40a00010},
        {RETURN_INSTRUCTION, RETURN_INSTRUCTION},
    };
    for (const auto& c : single_words)
        EXPECT_EQ(normalized_exchange_address_words(Words{c.word}), Words{c.normalized})
            << std::hex << c.word;

    const struct {
        Words words;
        Words normalized;
    } pairs[] = {
        // Payload and a pointer write: both fields go.
        {{sendpicp(3, 0x1234, 1), 0xfffc0000u | 0x5678}, {sendpicp(3, 0, 1), 0xfffc0000u}},
        // No payload: the source field stays, the pointer goes.
        {{sendpicp(3, 0x1234, 0), 0x00045678}, {sendpicp(3, 0x1234, 0), 0x00040000}},
        // A format write keeps its value.
        {{sendpicp(3, 0x1234, 5, 1), 0x5678}, {sendpicp(3, 0, 5, 1), 0x5678}},
        // The second word is never read as an instruction of its own.
        {{sendpicp(0, 0, 0, 1), encode_send(0, 1, 0x99).value()},
         {sendpicp(0, 0, 0, 1), encode_send(0, 1, 0x99).value()}},
        // A trailing first word has nothing to clear after it.
        {{sendpicp(3, 0x1234, 1)}, {sendpicp(3, 0, 1)}},
    };
    for (const auto& c : pairs) EXPECT_EQ(normalized_exchange_address_words(c.words), c.normalized);
}

TEST(NormalizedExchangeAddressWords, ProgramsDifferingOnlyInAddressesNormaliseEqual) {
    // The SENDPICP reads from `source + 74` because the SEND has sent 64 words and the SENDPIC 10
    // by then.
    const auto program = [](std::uint32_t source, std::uint32_t destination) {
        return Words{0x40a00009,
                     encode_send(63, 1, source).value(),
                     sendpic(9, 2, destination),
                     sendpicp(63, source + 74, 1),
                     (0x45u << 18) | (destination + 16),
                     delay_pic(3, 0, destination + 32),
                     RETURN_INSTRUCTION};
    };
    // The raw programs must differ first, or the equality below would prove nothing.
    EXPECT_NE(program(0x100, 0x14000), program(0x2000, 0x15000));
    EXPECT_EQ(normalized_exchange_address_words(program(0x100, 0x14000)),
              normalized_exchange_address_words(program(0x2000, 0x15000)));
}

TEST(SenderAddressInstructionGroups, OneGroupPerMessage) {
    // SEND 64, SENDPIC 10, then a SENDPICP: 74 words sent before it.
    const Words words{0x40a00009,
                      encode_send(63, 1, 0x100).value(),
                      sendpic(9, 2, 0),
                      sendpicp(7, 0x100 + 74, 1),
                      0,
                      send_off(99, 1, 0),
                      sendpicp(3, 0, 0),  // no payload: not listed, sends nothing
                      0,
                      sendpicp(0, 0x100 + 182, 1),
                      0,
                      encode_send(0, 2, 0x300).value(),
                      RETURN_INSTRUCTION};
    // The pair at index 3 follows 64 + 10 words, so 74 * 4 = 296 bytes. The pair at index 8
    // follows 8 + 100 more, so 182 * 4 = 728. The SEND at index 10 opens a second group at offset
    // 0.
    EXPECT_EQ(sender_address_instruction_groups(words),
              (std::vector<Group>{{{1, 0}, {3, 296}, {8, 728}}, {{10, 0}}}));

    // Control value 5 has bit 2 set, which makes the items 8 bytes wide: 74 * 8 = 592.
    const Words paired{encode_send(63, 5, 0).value(), sendpic(9, 2, 0), sendpicp(7, 0, 5), 0};
    EXPECT_EQ(sender_address_instruction_groups(paired), (std::vector<Group>{{{0, 0}, {2, 592}}}));
}

TEST(SenderAddressInstructionGroups, ProgramsWithoutMessages) {
    // Without a SEND there is no message to count for, so these words yield no group and no error.
    const Words receives{send_off(3, 1, 0), sendpic(3, 2, 0), sendpicp(3, 0, 0), 0,
                         RETURN_INSTRUCTION};
    EXPECT_EQ(sender_address_instruction_groups(receives), std::vector<Group>{});
    // A pair with payload needs a SEND before it; the one that follows does not help.
    const Words early{sendpicp(3, 0, 1), 0, encode_send(0, 1, 0).value()};
    EXPECT_EQ(sender_address_instruction_groups(early).error(),
              schedule("SENDPICP precedes initial outgoing SEND"));
}

TEST(SenderAddressInstructionGroups, CountsThatLeave32Bits) {
    // 2^20 + 64 SENDOFF words of 4096 send 2^32 + 64 words: the count overflows.
    Words words{encode_send(63, 1, 0).value()};
    // The count reaches 64 + (2^20 - 1) * 4096 = 4294963264, which still fits in 32 bits until it
    // is multiplied by 4.
    words.insert(words.end(), (1u << 20) - 1, send_off(4095, 1, 0));
    words.push_back(sendpicp(0, 0, 1));
    words.push_back(0);
    // 2^32 - 4096 + 64 words sent: fine as words, too many as bytes.
    EXPECT_EQ(sender_address_instruction_groups(words).error(),
              schedule("sender byte offset overflow"));

    // Inserted ahead of the pair's two words, so the addition overflows before the walk reaches
    // the multiplication that failed above.
    words.insert(words.end() - 2, send_off(4095, 1, 0));
    EXPECT_EQ(sender_address_instruction_groups(words).error(),
              schedule("sender word offset overflow"));
}

}  // namespace
}  // namespace zelk::target::exchange
