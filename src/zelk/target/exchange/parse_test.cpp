/*
 * Checks the decoder word by word, then the stamping of whole programs, then validation against
 * hand-built schedules. Programs are mixed from raw words and the encoder helpers, with cycle
 * totals small enough to add up by hand. Most validation cases keep the total length equal to the
 * schedule's, since a different length would be reported before the check they aim at. The last
 * test captures the log event of a control mismatch and checks its fields.
 */
#include "zelk/target/exchange/parse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zelk/support/log.hpp"
#include "zelk/target/exchange/test_errors.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

using Words = std::vector<std::uint32_t>;
using Send = PlanOperation::Send;
using Control = PlanOperation::IncomingControl;
constexpr auto Pic = IncomingControlStream::Pic;
constexpr auto Xpic = IncomingControlStream::Xpic;

// Each case pairs the words with the full decoded result, cycles and consumed words included.
// Several use the largest count, such as 127 for 128 cycles, to show that the encoded field is one
// less than the length.
TEST(DecodeOperation, EveryWordClass) {
    const struct {
        Words words;
        DecodedOperation decoded;
    } cases[] = {
        {{RETURN_INSTRUCTION}, {PlanOperation::Return{}, 0, 1}},
        {{0x40a00000}, {PlanOperation::Delay{}, 1, 1}},
        {{0x40a7ffff}, {PlanOperation::Delay{}, 524288, 1}},
        {{SYNC_SUPERVISOR_INSTRUCTION}, {PlanOperation::Sync{3}, 0, 1}},
        {{0}, {PlanOperation::Unknown{0}, 0, 1}},
        {{0x40a80000}, {PlanOperation::Unknown{0x40a80000}, 0, 1}},
        {{delay_pic(0, 1, 0x3ffff)}, {Control{{Pic, 0x7ffff}}, 1, 1}},
        {{delay_pic(127, 0, 5)}, {Control{{Pic, 5}}, 128, 1}},
        {{delay_xpic(4095, 1, 0x640)}, {Control{{Xpic, 0x2640}}, 4096, 1}},
        {{encode_send(63, 5, 0x3ffff).value()},
         {Send{SendEncoding::Explicit, 64, 0x3ffff, 5, {}}, 64, 1}},
        {{send_off(4095, 2, 0x7ff)}, {Send{SendEncoding::Offset, 4096, 0x7ff, 2, {}}, 4096, 1}},
        // SENDPIC select 0/1 writes the mux (pair bit from select), 2/3 the
        // pointer or format.
        {{0x70100000u | (9u << 21) | (1u << 18) | 0x645},
         {Send{SendEncoding::Pic, 10, 0x645, std::nullopt, {{Xpic, 0x2645}}}, 10, 1}},
        {{0x70100000u | (3u << 18) | 0x2abcd},
         {Send{SendEncoding::Pic, 1, 0x2abcd, std::nullopt, {{Pic, 0x6abcd}}}, 1, 1}},
        // SENDPICP: the second word holds the XPIC field above the PIC value.
        {{0xf8000000u | (7u << 21) | (0x100u << 3) | 3, (0x2045u << 18) | 0x1234},
         {Send{SendEncoding::PicPair, 8, 0x100, 3, {{Xpic, 0x2045}, {Pic, 0x41234}}}, 8, 2}},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_operation(c.words, 0);
        ASSERT_TRUE(decoded.has_value()) << std::hex << c.words[0];
        EXPECT_EQ(*decoded, c.decoded) << fmt::format("{:#x}: {}", c.words[0], decoded->operation);
    }
}

// Decodes at offset 1, the last word of the row, so the pair's payload would lie past the end.
TEST(DecodeOperation, SendPicPairNeedsItsSecondWord) {
    const Words words{0x40a00000, 0xf0000000};
    EXPECT_EQ(decode_operation(words, 1).error(), schedule("truncated SENDPICP payload"));
}

TEST(DiagnosePlanProgram, StampsOffsetsCyclesAndAddresses) {
    // An empty program is valid and yields zeros, even with a base address given.
    const auto empty = diagnose_plan_program({}, 0x1000);
    EXPECT_EQ(empty, (PlanProgramDiagnostic{{}, 0, 0}));

    // Five words make four instructions, because the third word is the payload of the pair before
    // it. They last 5, 2, 3 and 0 cycles, so the pointer write runs from 7 to 10.
    const Words words{0x40a00004, 0xf0200000, 0x00000001, delay_pic(2, 0, 0), RETURN_INSTRUCTION};
    const auto diagnostic = diagnose_plan_program(words, 0x1000);
    ASSERT_TRUE(diagnostic.has_value());
    EXPECT_EQ(diagnostic->row_words, 5u);
    EXPECT_EQ(diagnostic->event_cycles, 5u + 2u + 3u);
    ASSERT_EQ(diagnostic->instructions.size(), 4u);
    const auto& pic = diagnostic->instructions[2];
    EXPECT_EQ(pic.word_offset, 3u);
    // Word offset 3 is 12 bytes past the base.
    EXPECT_EQ(pic.address, 0x100cu);
    EXPECT_EQ(pic.start_cycle, 7u);
    EXPECT_EQ(pic.end_cycle, 10u);
    EXPECT_EQ(diagnostic->instructions[3].word_offset, 4u);

    EXPECT_FALSE(diagnose_plan_program(words, std::nullopt)->instructions[2].address.has_value());
    EXPECT_EQ(diagnose_plan_program(words, 0xfffffffc).error(),
              schedule("diagnostic row address overflow"));
    // A single word at the top of the address range is accepted, as only the address of each first
    // word is computed and not the one after the row.
    EXPECT_EQ(diagnose_plan_program(Words{0x40a7ffff}, 0xfffffffc)->instructions[0].address,
              0xfffffffcu);

    // Each delay lasts 524288 = 2^19 cycles, so 8192 of them already reach 2^32, one more than a
    // 32-bit cycle can hold.
    Words long_program(8193, 0x40a7ffff);
    EXPECT_EQ(diagnose_plan_program(long_program, std::nullopt).error(),
              schedule("diagnostic event horizon overflow"));
}

// Holds the schedule that a test fills in before calling `validate`. GoogleTest builds a new
// fixture for each test, so fields set in one do not reach another.
class ValidateTileProgram : public ::testing::Test {
  protected:
    // Passes `words - 1` because the count field stores one less than the length. Validation reads
    // only the start and end cycles of a sender, so the row contents do not affect these results.
    static ExchangeRow sender_row(std::uint32_t words) {
        return {SYNC_SUPERVISOR_INSTRUCTION, encode_send(words - 1, 1, 0x40).value(),
                RETURN_INSTRUCTION};
    }

    std::expected<PlanProgramDiagnostic, ExchangeError> validate(const Words& words) const {
        return validate_tile_program(0, tile, words);
    }

    TileProgramSchedule tile;
};

TEST_F(ValidateTileProgram, ChecksRunInOrder) {
    // Two cycles long and holding an unknown word: the length is reported first.
    tile.event_cycles = 1;
    const Words unknown{0x40a00001, 0x12345678, RETURN_INSTRUCTION};
    EXPECT_EQ(validate(unknown).error(), schedule("encoded tile horizon mismatch"));
    tile.event_cycles = 2;
    EXPECT_EQ(validate(unknown).error(), schedule("unknown encoded exchange instruction"));

    // A pointer write one cycle late, and a send nobody scheduled.
    tile.receive_events = {{5, delay_pic(0, 0, 0x100), ReceiveEventKind::Pointer}};
    tile.event_cycles = 8;
    // The delay of 6 cycles puts the write at 6 instead of 5, and the two-cycle send fills the
    // total up to 8, so the horizon check passes.
    const Words late{delay_pic(5, 0, 0x100), send_off(1, 1, 0), RETURN_INSTRUCTION};
    EXPECT_EQ(validate(late).error(), schedule("encoded incoming-control mismatch"));
    // Now the write lands on 5 as scheduled, which lets the check go on to the send over 5 to 8
    // that has no sender.
    const Words stray{delay_pic(4, 0, 0x100), encode_send(2, 1, 0).value(), RETURN_INSTRUCTION};
    EXPECT_EQ(validate(stray).error(), schedule("unexpected encoded outgoing interval"));

    tile.senders = {{sender_row(3), 5, 8}};
    EXPECT_TRUE(validate(stray).has_value());
    // The window 4 to 7 has the right length but starts a cycle early, so the send does not begin
    // with it.
    tile.senders = {{sender_row(3), 4, 7}};
    EXPECT_EQ(validate(stray).error(), schedule("encoded sender interval mismatch"));
}

TEST_F(ValidateTileProgram, SenderWindowsMustBeCoveredWithoutGaps) {
    tile.senders = {{sender_row(8), 0, 8}};
    tile.event_cycles = 9;
    // Two sends of different encodings cover 0 to 4 and 4 to 8 and count as one message. The
    // one-cycle delay brings the total to 9.
    const Words abutting{encode_send(3, 1, 0x40).value(), send_off(3, 1, 0), 0x40a00000,
                         RETURN_INSTRUCTION};
    EXPECT_TRUE(validate(abutting).has_value());
    // The same words with the delay in the middle: the second send now starts at 5, not at 4 where
    // the first ended.
    const Words gap{encode_send(3, 1, 0x40).value(), 0x40a00000, send_off(3, 1, 0),
                    RETURN_INSTRUCTION};
    EXPECT_EQ(validate(gap).error(), schedule("encoded sender interval mismatch"));
    // Stops at 4 of the 8 scheduled cycles, and a five-cycle delay keeps the total at 9.
    const Words short_send{encode_send(3, 1, 0x40).value(), 0x40a00004, RETURN_INSTRUCTION};
    EXPECT_EQ(validate(short_send).error(), schedule("encoded sender interval mismatch"));
}

TEST_F(ValidateTileProgram, PairedControlsMatchASendPicPairInAnyOrder) {
    // A zero-payload SENDPICP beginning at cycle 3 writes both controls at 4 and
    // is no outgoing message.
    const ReceiveEvent xpic{4, delay_xpic(0, 0, 0x45), ReceiveEventKind::OrdinarySource};
    const ReceiveEvent pic{4, delay_pic(0, 0, 0x100), ReceiveEventKind::Pointer};
    const Words words{0x40a00002, 0xf0000000u | (1u << 21), (0x45u << 18) | 0x100,
                      RETURN_INSTRUCTION};
    tile.event_cycles = 5;
    // Trying both orders shows that the schedule need not list writes of the same cycle in the
    // order the decoder yields them.
    for (const auto& events : {std::vector{xpic, pic}, std::vector{pic, xpic}}) {
        tile.receive_events = events;
        EXPECT_TRUE(validate(words).has_value());
    }
}

TEST_F(ValidateTileProgram, LogsTheFirstControlMismatch) {
    tile.event_cycles = 8;
    tile.receive_events = {{5, delay_pic(0, 0, 0x100), ReceiveEventKind::Pointer}};
    // Six cycles of delayed write and two of plain delay match the horizon of 8, so the late write
    // is the first thing to fail.
    const Words late{delay_pic(5, 0, 0x100), 0x40a00001, RETURN_INSTRUCTION};

    support::log::CaptureReceiver capture;
    // Declared after `capture`, so it is destroyed first and the receiver outlives its
    // installation.
    support::log::ScopedReceiver installed(capture);
    ASSERT_FALSE(validate_tile_program(17, tile, late).has_value());
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    EXPECT_EQ(event.level, support::log::Level::Debug);
    EXPECT_EQ(event.target, "zelk_target::exchange::parse");
    EXPECT_EQ(event.message, "encoded incoming controls differ from the phase schedule");
    std::vector<std::string> names;
    for (const auto& field : event.fields) names.push_back(field.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"tile", "first_mismatch", "actual_len", "expected_len",
                                        "actual", "expected", "actual_window", "expected_window"}));
    EXPECT_EQ(event.field("tile"), "17");
    EXPECT_EQ(event.field("first_mismatch"), "0");
    // The cycles differ, 6 against the scheduled 5, while the value 256 (0x100) is the same on
    // both sides.
    EXPECT_EQ(event.field("actual"), "Some((6, IncomingControl { stream: Pic, value: 256 }))");
    EXPECT_EQ(event.field("expected_window"), "[(5, IncomingControl { stream: Pic, value: 256 })]");
}

}  // namespace
}  // namespace zelk::target::exchange
