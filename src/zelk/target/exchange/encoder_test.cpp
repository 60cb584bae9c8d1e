/*
 * Pins the exact words the encoder emits for small schedules and the phrase it reports for refused
 * ones. The helpers build messages and receive events, build_scheduled_program turns them into a
 * program, and several cases then hand the result to validate_tile_program as a second,
 * independent check. The expected words follow one timing rule: a control for cycle c rides on a
 * word that begins at c - 1. The last tests call sender_payload, resize_send and emit_sender_words
 * directly, to reach limits that are awkward to hit through a whole schedule.
 */
#include "zelk/target/exchange/encoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zelk/target/exchange/parse.hpp"
#include "zelk/target/exchange/test_errors.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t ADDRESS = 0x1234;
constexpr std::uint32_t CONTROL = 1;

// The count field holds one less than the number of words, so 64 words are encoded as 63. An
// operand the encoder refuses makes value() throw and fails the test.
std::uint32_t send_word(std::uint32_t words, std::uint32_t address = ADDRESS,
                        std::uint32_t control = CONTROL) {
    return encode_send(words - 1, control, address).value();
}

// A sender row as the row builders make it: SEND of up to 64 words, the rest in
// one SENDOFF.
ExchangeRow sender_row(std::uint32_t words) {
    // The SENDOFF count is also stored less one: 100 words become a SEND of 64 and a SENDOFF with
    // field 35, which sends the other 36. Slots after RETURN stay zero.
    ExchangeRow row{};
    row[0] = SYNC_SUPERVISOR_INSTRUCTION;
    row[1] = send_word(std::min(words, 64u));
    std::size_t next = 2;
    if (words > 64) row[next++] = send_off(words - 65, CONTROL, 0);
    row[next] = RETURN_INSTRUCTION;
    return row;
}

// The end is exclusive: message(10, 100) sends on cycles 10 to 109 and has end_cycles 110, so
// another message may start at 110.
ScheduledSenderRow message(std::uint32_t start, std::uint32_t words) {
    return {sender_row(words), start, start + words};
}

// The instruction is built with a zero delay because the event carries its own cycle; the encoder
// turns that cycle into the delays and payload counts around the control.
ReceiveEvent pointer(std::uint32_t cycles, std::uint32_t value = 0x100) {
    return {cycles, delay_pic(0, 0, value), ReceiveEventKind::Pointer};
}

ReceiveEvent source(std::uint32_t cycles, std::uint32_t mux = 0x45) {
    return {cycles, delay_xpic(0, 0, mux), ReceiveEventKind::OrdinarySource};
}

// Every program the encoder returns must prove itself against its schedule.
void expect_validates(const std::vector<ScheduledSenderRow>& senders,
                      const std::vector<ReceiveEvent>& events, std::uint32_t horizon,
                      const Words& program) {
    // The horizon goes in as event_cycles, so the program is checked against the same length it
    // was built for.
    TileProgramSchedule tile;
    tile.senders = senders;
    tile.receive_events = events;
    tile.event_cycles = horizon;
    const auto validated = validate_tile_program(0, tile, program);
    EXPECT_TRUE(validated.has_value()) << fmt::format("{}", validated.error());
}

// The cycles add up as 10 idle, 64 in the SEND, 36 in the SENDOFF and 10 idle, which is 120.
// RETURN adds none, and a DELAY field of 9 stands for 10 cycles.
TEST(BuildScheduledProgram, OneMessageBetweenDelays) {
    const std::vector senders{message(10, 100)};
    const auto program = build_scheduled_program(senders, {}, 120);
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(*program, (Words{0x40a00009, send_word(64), send_off(35, CONTROL, 0), 0x40a00009,
                               RETURN_INSTRUCTION}));
    EXPECT_EQ(plan_event_cycles(*program), 120u);
    expect_validates(senders, {}, 120, *program);
}

// Each message starts at cycle 0 and ends at the horizon, so no DELAY appears. 65 words is the
// first size that needs a SENDOFF, with field 0 for its single word; 4148 words leave 4084 for it,
// hence field 4083.
TEST(BuildScheduledProgram, MessageSizesSplitIntoSendAndSendOff) {
    const struct {
        std::uint32_t words;
        Words program;
    } cases[] = {
        {1, {send_word(1), RETURN_INSTRUCTION}},
        {64, {send_word(64), RETURN_INSTRUCTION}},
        {65, {send_word(64), send_off(0, CONTROL, 0), RETURN_INSTRUCTION}},
        {4148, {send_word(64), send_off(4083, CONTROL, 0), RETURN_INSTRUCTION}},
    };
    for (const auto& c : cases) {
        const std::vector senders{message(0, c.words)};
        EXPECT_EQ(build_scheduled_program(senders, {}, c.words), c.program) << c.words;
    }
}

// A zero horizon leaves RETURN alone, while 5 idle cycles take one DELAY with field 4. An event at
// cycle 6 lies beyond a horizon of 5 and is refused rather than stretching the program.
TEST(BuildScheduledProgram, EmptyScheduleIsPaddedToItsHorizon) {
    EXPECT_EQ(build_scheduled_program({}, {}, 0), Words{RETURN_INSTRUCTION});
    EXPECT_EQ(build_scheduled_program({}, {}, 5), (Words{0x40a00004, RETURN_INSTRUCTION}));
    const std::vector events{pointer(6)};
    EXPECT_EQ(build_scheduled_program({}, events, 5).error(), schedule("plan delay order"));
}

TEST(BuildScheduledProgram, ParityRuleShortensTheControlBeforeAPair) {
    // A PIC at 20 rides on a SENDPIC, a PIC and an XPIC at 30 on a SENDPICP that
    // must start at an even word index.
    const std::vector senders{message(10, 200)};
    // The events are out of order on purpose, and the source comes before the pointer it is paired
    // with, so the expected words also show that input order does not matter.
    const std::vector events{source(30), pointer(20, 0x11), pointer(30, 0x22)};
    const auto program = build_scheduled_program(senders, events, 210);
    ASSERT_TRUE(program.has_value()) << fmt::format("{}", program.error());

    // By the time the SENDPICP begins at cycle 29, 9 + 9 + 1 = 19 words have gone, hence ADDRESS +
    // 19. A SENDPIC of 10 words would put the SENDPICP at word index 3, so it gives up one word to
    // a SENDOFF and the pair lands on index 4. The remaining 200 - 19 - 64 = 117 words go in the
    // last SENDOFF.
    const std::vector pair{pointer(30, 0x22), source(30)};
    const auto sendpicp = encode_send_control_pair(63, ADDRESS + 19, CONTROL, pair).value();
    const Words expected{0x40a00009,
                         send_word(9),
                         encode_send_control(8, pointer(20, 0x11)).value(),
                         send_off(0, CONTROL, 0),
                         sendpicp[0],
                         sendpicp[1],
                         send_off(116, CONTROL, 0),
                         RETURN_INSTRUCTION};
    EXPECT_EQ(*program, expected);
    EXPECT_EQ(plan_event_cycles(*program), 210u);
    expect_validates(senders, events, 210, *program);
}

// In the first case the SEND covers cycles 100 to 108, the SENDPIC starts at 109 for the control
// at 110 and sends 64 words, and 27 remain. In the second, one SEND of 9 would leave the SENDPICP
// at index 1, so it is split into 1 + 8. In the third, 64 + 35 words go first and the control at
// 200 rides on the word sent at 199.
TEST(BuildScheduledProgram, ControlsInsideAMessage) {
    const std::vector pair{pointer(10), source(10)};
    const auto sendpicp = encode_send_control_pair(63, ADDRESS + 9, CONTROL, pair).value();
    const struct {
        const char* name;
        std::uint32_t start;
        std::vector<ReceiveEvent> events;
        Words program;
    } cases[] = {
        {"a single control: SEND up to the cycle before it, then a SENDPIC",
         100,
         {pointer(110)},
         {0x40a00063, send_word(9), encode_send_control(63, pointer(110)).value(),
          send_off(26, CONTROL, 0), RETURN_INSTRUCTION}},
        {"a pair that the SEND would leave at an odd index: SEND of 1, SENDOFF "
         "of the rest",
         0,
         pair,
         {send_word(1), send_off(7, CONTROL, 0), sendpicp[0], sendpicp[1], send_off(26, CONTROL, 0),
          RETURN_INSTRUCTION}},
        {"a control on the last cycle rides on the last payload word",
         100,
         {pointer(200)},
         {0x40a00063, send_word(64), send_off(34, CONTROL, 0),
          encode_send_control(0, pointer(200)).value(), RETURN_INSTRUCTION}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector senders{message(c.start, 100)};
        const auto program = build_scheduled_program(senders, c.events, c.start + 100);
        ASSERT_TRUE(program.has_value()) << fmt::format("{}", program.error());
        EXPECT_EQ(*program, c.program);
        expect_validates(senders, c.events, c.start + 100, *program);
    }
}

// The messages are listed latest first, yet the program sends the one at 40 first and the one at
// 50 directly after it, with no DELAY between. Starting the second at 49 overlaps by a single
// cycle and is refused.
TEST(BuildScheduledProgram, MessagesMayTouchButNotOverlap) {
    const std::vector touching{message(50, 10), message(40, 10)};
    const auto program = build_scheduled_program(touching, {}, 60);
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(*program, (Words{0x40a00027, send_word(10), send_word(10), RETURN_INSTRUCTION}));
    expect_validates(touching, {}, 60, *program);

    const std::vector overlapping{message(40, 10), message(49, 10)};
    EXPECT_EQ(build_scheduled_program(overlapping, {}, 60).error(),
              schedule("overlapping outgoing messages"));
}

// A control at cycle 0 has no earlier cycle to ride on, and one at the message's start would need
// a word beginning before its SEND. At start + 1 the control would need the very first payload
// word, leaving the plain SEND before it with none. At start + 2 the position works, but two
// pointers cannot share a cycle.
TEST(BuildScheduledProgram, ControlsThatNoWordCanCarry) {
    const struct {
        std::uint32_t start;
        std::vector<ReceiveEvent> events;
        std::string_view phrase;
    } cases[] = {
        {0, {pointer(0)}, "send control at phase entry"},
        {10, {pointer(10)}, "send control order"},
        {10, {pointer(11)}, "unencodable initial send control"},
        {10, {pointer(12), pointer(12)}, "incompatible simultaneous receive controls"},
    };
    for (const auto& c : cases) {
        const std::vector senders{message(c.start, 20)};
        EXPECT_EQ(build_scheduled_program(senders, c.events, c.start + 20).error(),
                  schedule(c.phrase))
            << c.phrase;
    }
}

// The payload is summed over the SEND and its SENDOFF, 64 + 36 = 100, and the SEND word is
// returned unchanged. A SENDOFF without a SEND, or a second SEND, makes the row unusable.
TEST(SenderPayload, NeedsExactlyOneSend) {
    EXPECT_EQ(sender_payload(sender_row(100)), (SenderPayload{send_word(64), 100}));

    ExchangeRow no_send{SYNC_SUPERVISOR_INSTRUCTION, send_off(3, CONTROL, 0), RETURN_INSTRUCTION};
    EXPECT_EQ(sender_payload(no_send).error(), schedule("sender payload"));
    ExchangeRow two_sends{SYNC_SUPERVISOR_INSTRUCTION, send_word(4), send_word(4),
                          RETURN_INSTRUCTION};
    EXPECT_EQ(sender_payload(two_sends).error(), schedule("multiple initial sends"));
}

// A wide address and a control of 7 must both survive the resize. Sizes 0 and 65 fall just outside
// the field's range, and a word that is not a SEND fails with the same phrase.
TEST(ResizeSend, KeepsEverythingButTheCount) {
    EXPECT_EQ(resize_send(send_word(64, 0x3ffff, 7), 1), send_word(1, 0x3ffff, 7));
    EXPECT_EQ(resize_send(send_word(1), 64), send_word(64));
    for (const std::uint32_t words : {0u, 65u})
        EXPECT_EQ(resize_send(send_word(1), words).error(), schedule("initial send size"));
    EXPECT_EQ(resize_send(send_off(0, 1, 0), 1).error(), schedule("initial send size"));
}

TEST(EmitSenderWords, RefusesWhatNoSplitCanEncode) {
    const struct {
        std::uint32_t count;
        std::optional<std::uint32_t> parity;
        std::string_view phrase;
    } cases[] = {
        // One word after one word leaves an even count, and a single word cannot
        // split.
        {1, 1, "SENDPICP instruction alignment"},
        {0, std::nullopt, "unencodable initial send control"},
        {11, std::nullopt, "sender payload overflow"},
    };
    for (const auto& c : cases) {
        Words words{0x40a00000};
        std::uint32_t cycles = 1;
        // The program already holds one DELAY word of one cycle, and the message has 10 words left
        // with no SEND out yet. A count of 0 would therefore need an empty SEND, and 11 asks for
        // more than remains.
        SenderProgress progress{.remaining = 10, .sent = 0, .started = false};
        EXPECT_EQ(
            emit_sender_words(words, cycles, send_word(10), CONTROL, progress, c.count, c.parity)
                .error(),
            schedule(c.phrase));
    }
}

}  // namespace
}  // namespace zelk::target::exchange
