/*
 * Checks the timing functions against hand-worked words, cycle counts and error phrases. Most
 * tests walk a table whose rows sit at a limit or one step past it, with failures compared by the
 * exact phrase they report. Small helpers build events with a zero delay field, since encoding is
 * expected to fill that in. The later tests chain the functions: receive events are encoded into
 * words, and plan_event_cycles then has to read the same horizon back from them.
 */
#include "zelk/target/exchange/timing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelk/target/exchange/test_errors.hpp"
#include "zelk/target/exchange/test_printing.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

using Kind = ReceiveEventKind;

// The delay is left at 0 here, so a nonzero delay in an expected word was put there by the
// encoder.
ReceiveEvent pointer(std::uint32_t cycles, std::uint32_t value = 0x14000) {
    return {cycles, delay_pic(0, 0, value), Kind::Pointer};
}
ReceiveEvent source(std::uint32_t cycles, std::uint32_t mux = 0x45) {
    return {cycles, delay_xpic(0, 0, mux), Kind::OrdinarySource};
}

// A SENDPICP first word with count field `count_minus_one`.
constexpr std::uint32_t pair_word(std::uint32_t count_minus_one) {
    // Format bit, source address and send control stay 0, which is what append_receive_events
    // produces for a pair with a Pointer event.
    return 0xf0000000u | (count_minus_one << 21);
}

// Covers the largest field of several classes and the words that take no time. The SENDPICP row
// also sets the format bit and a send control, to show that neither leaks into the count: a field
// of 5 still gives 6 cycles.
TEST(Timing, InstructionAdvanceByWordClass) {
    const struct {
        std::uint32_t word;
        std::uint32_t advance;
    } cases[] = {
        {0x40a7ffff, 0x80000},
        {delay(0), 1},
        {SYNC_SUPERVISOR_INSTRUCTION, 0},
        {RETURN_INSTRUCTION, 0},
        {0, 0},
        {send_off(4095, 0, 0), 4096},
        {send_off(64, 3, 0), 65},
        {0x63ffffff, 128},
        {0x67ffffff, 4096},
        {0x7fffffff, 64},
        {pair_word(5) | 0x08000001, 6},
        {0x71194000, 9},
    };
    // Streaming the word into the message names the failing row, as the loop's line number is the
    // same for each.
    for (const auto& c : cases) EXPECT_EQ(instruction_advance(c.word), c.advance) << c.word;
    EXPECT_EQ(maximum_timed_instruction_advance(0x60000000), 128u);
    EXPECT_EQ(maximum_timed_instruction_advance(0x64000000), 4096u);
    // A DELAY can be retimed too, but this lookup is limited to receive controls and returns
    // nothing for it.
    EXPECT_EQ(maximum_timed_instruction_advance(delay(3)), std::nullopt);
}

// Each PIC and XPIC word carries a delay of 3, which must not affect the kind; a DELAY word has no
// kind at all.
TEST(Timing, EventKindFollowsTheWord) {
    EXPECT_EQ(receive_event_kind(delay_pic(3, 0, 0x14000)), Kind::Pointer);
    EXPECT_EQ(receive_event_kind(delay_pic(3, 1, 0)), Kind::Format);
    EXPECT_EQ(receive_event_kind(delay_xpic(3, 0, 0x640)), Kind::OrdinaryNeutral);
    EXPECT_EQ(receive_event_kind(delay_xpic(3, 1, 0x640)), Kind::PairedNeutral);
    EXPECT_EQ(receive_event_kind(delay_xpic(3, 0, 0x45)), Kind::OrdinarySource);
    EXPECT_EQ(receive_event_kind(delay_xpic(3, 1, 0x45)), Kind::PairedSource);
    EXPECT_EQ(receive_event_kind(delay(3)), std::nullopt);
}

// For each word class that can be retimed, one row uses the longest advance and the next goes one
// past it. Values such as 0x3ffff and 0x1fff fill the neighbouring bits, so a delay that spilled
// over, or a mask that was too wide, would change the result. A SENDPICP reports a different
// phrase from the other sends.
TEST(Timing, SetInstructionAdvanceRewritesOnlyTheDelayField) {
    const struct {
        std::uint32_t word;
        std::uint32_t advance;
        std::optional<std::uint32_t> result;
        std::string_view phrase;
    } cases[] = {
        {delay(5), 0, std::nullopt, "zero event advance"},
        {delay(5), 0x80000, 0x40a7ffff, ""},
        {delay(5), 0x80001, std::nullopt, "delay advance overflow"},
        {delay_pic(5, 1, 0x3ffff), 128, delay_pic(127, 1, 0x3ffff), ""},
        {delay_pic(5, 1, 0x3ffff), 129, std::nullopt, "PIC delay advance overflow"},
        {delay_xpic(5, 1, 0x1fff), 4096, delay_xpic(4095, 1, 0x1fff), ""},
        {delay_xpic(5, 1, 0x1fff), 4097, std::nullopt, "XPIC delay advance overflow"},
        {0x7fe00003, 3, std::nullopt, "scheduled offset truncates a send"},
        {send_off(35, 3, 0), 3, std::nullopt, "scheduled offset truncates a send"},
        {0x71194000, 3, std::nullopt, "scheduled offset truncates a send"},
        {pair_word(3), 3, std::nullopt, "first scheduled event is not a delay"},
        {SYNC_SUPERVISOR_INSTRUCTION, 3, std::nullopt, "first scheduled event is not a delay"},
    };
    for (const auto& c : cases) {
        // Works on a copy because the call rewrites its argument and the table is const.
        std::uint32_t word = c.word;
        const auto result = set_instruction_advance(word, c.advance);
        // A row without a result expects failure, and its phrase says which one.
        if (c.result) {
            ASSERT_TRUE(result.has_value()) << c.word << " " << c.advance;
            EXPECT_EQ(word, *c.result);
        } else {
            EXPECT_EQ(result.error(), schedule(c.phrase)) << c.word << " " << c.advance;
        }
    }
}

// The calls share one vector and one counter, so each starts where the last one stopped.
TEST(Timing, PlainDelayCoversTheGapWithTheFewestWords) {
    std::vector<std::uint32_t> words;
    std::uint32_t cycles = 7;
    ASSERT_TRUE(append_plain_delay(words, cycles, 7).has_value());
    EXPECT_TRUE(words.empty());
    // 0x80001 cycles is one more than a DELAY can cover, so a full word is followed by a word of
    // one cycle.
    ASSERT_TRUE(append_plain_delay(words, cycles, 7 + 0x80001).has_value());
    EXPECT_EQ(words, (std::vector<std::uint32_t>{0x40a7ffff, 0x40a00000}));
    EXPECT_EQ(cycles, 7u + 0x80001);
    // The counter is now past 7, and padding cannot go back.
    EXPECT_EQ(append_plain_delay(words, cycles, 7).error(), schedule("plan delay order"));
}

TEST(Timing, AlignedDelayReachesTheRequestedParity) {
    // With an empty list and parity 0, a gap of 1 fails because two words need two cycles, while a
    // gap of 0x80000 fits one word but is split into 0x7ffff and 1. In the last row, one word
    // before plus the three needed for 0x100001 cycles is already even, so none is added.
    const struct {
        std::size_t words_before;
        std::uint32_t gap;
        std::uint32_t parity;
        std::optional<std::vector<std::uint32_t>> pushed;  // none: alignment fails
    } cases[] = {
        {0, 0, 0, std::vector<std::uint32_t>{}},
        {1, 0, 0, std::nullopt},
        {0, 1, 0, std::nullopt},
        {1, 1, 0, std::vector<std::uint32_t>{delay(0)}},
        {0, 1, 1, std::vector<std::uint32_t>{delay(0)}},
        {0, 2, 0, std::vector<std::uint32_t>{delay(0), delay(0)}},
        {0, 0x80001, 0, std::vector<std::uint32_t>{0x40a7ffff, delay(0)}},
        {0, 0x80000, 0, std::vector<std::uint32_t>{delay(0x7fffe), delay(0)}},
        {1, 0x100001, 0, std::vector<std::uint32_t>{0x40a7ffff, 0x40a7ffff, delay(0)}},
    };
    for (const auto& c : cases) {
        // The filler's content does not matter; the function looks at the size alone.
        std::vector<std::uint32_t> words(c.words_before, RETURN_INSTRUCTION);
        std::uint32_t cycles = 10;
        const auto result = append_plain_delay_aligned(words, cycles, 10 + c.gap, c.parity);
        if (!c.pushed) {
            EXPECT_EQ(result.error(), schedule("SENDPICP instruction alignment")) << c.gap;
            continue;
        }
        ASSERT_TRUE(result.has_value()) << c.gap;
        // Skips the filler, leaving just the words the call pushed.
        EXPECT_EQ(std::vector<std::uint32_t>(words.begin() + c.words_before, words.end()),
                  *c.pushed)
            << c.gap;
        EXPECT_EQ(cycles, 10 + c.gap);
        EXPECT_EQ(words.size() % 2, c.parity);
    }
    // A target behind the counter is reported as an order error, even though the parity is right.
    std::vector<std::uint32_t> words;
    std::uint32_t cycles = 10;
    EXPECT_EQ(append_plain_delay_aligned(words, cycles, 9, 0).error(),
              schedule("plan delay order"));
}

TEST(Timing, SimultaneousEventsMustFitOneSendControlPair) {
    EXPECT_TRUE(receive_events_can_share_instruction(pointer(5), source(5)));
    EXPECT_TRUE(receive_events_can_share_instruction(source(5), pointer(5)));
    EXPECT_FALSE(receive_events_can_share_instruction(source(5), source(5, 0x640)));
    EXPECT_FALSE(receive_events_can_share_instruction(source(5), pointer(6)));

    // Cycle 3 holds an XPIC and a PIC, while cycles 1 and 4 hold single events, so runs of one and
    // two are both accepted.
    const std::vector<ReceiveEvent> fine{source(1), pointer(3), source(3), pointer(4)};
    EXPECT_TRUE(validate_receive_events(fine).has_value());
    const ExchangeError incompatible = schedule("incompatible simultaneous receive controls");
    // The clash is in the second run, so validation has to go on past the first.
    const std::vector<ReceiveEvent> two_xpics{pointer(1), source(3), source(3, 0x640)};
    EXPECT_EQ(validate_receive_events(two_xpics).error(), incompatible);
    // A fitting pair is present on cycle 3, but the third event still makes the run invalid.
    const std::vector<ReceiveEvent> three{source(3), pointer(3), pointer(3, 4)};
    EXPECT_EQ(validate_receive_events(three).error(), incompatible);
}

TEST(Timing, SendControlWords) {
    // 0x70100000, plus 8 << 21, plus select 2 << 18 for a pointer, plus the value 0x14000, gives
    // 0x71194000. The cycle 9 does not appear in the word.
    EXPECT_EQ(encode_send_control(8, pointer(9)), 0x71194000u);
    EXPECT_EQ(encode_send_control(0, {9, delay_pic(4, 1, 2), Kind::Format}), 0x701c0002u);
    EXPECT_EQ(encode_send_control(63, {9, delay_xpic(4, 1, 0x85), Kind::PairedSource}),
              0x77f40085u);
    EXPECT_EQ(encode_send_control(64, pointer(9)).error(), schedule("SENDPIC count"));

    // The XPIC comes first to show that order is free. The PIC has a delay of 2, which must
    // vanish, and a format bit, which must turn the leading 0xf0 into 0xf8.
    const std::vector<ReceiveEvent> both{source(9, 0x1085),
                                         {9, delay_pic(2, 1, 0x3abcd), Kind::Format}};
    const auto words = encode_send_control_pair(3, 0x3ffff, 5, both);
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ((*words)[0], 0xf8000000u | (3u << 21) | (0x3ffffu << 3) | 5);
    EXPECT_EQ((*words)[1], (0x1085u << 18) | 0x3abcd);

    // The first three rows each push one operand just past its field. The next two give the wrong
    // number of events, and the last three give two events that lack a kind or a common cycle.
    const struct {
        std::uint32_t count_minus_one, address, control;
        std::vector<ReceiveEvent> events;
        std::string_view phrase;
    } failures[] = {
        {64, 0, 0, both, "SENDPICP operand"},
        {0, 0x40000, 0, both, "SENDPICP operand"},
        {0, 0, 8, both, "SENDPICP operand"},
        {0, 0, 0, {pointer(9)}, "SENDPICP operand"},
        {0, 0, 0, {pointer(9), source(9), pointer(9)}, "SENDPICP operand"},
        {0, 0, 0, {source(9), source(9)}, "SENDPICP PIC control"},
        {0, 0, 0, {pointer(9), pointer(9)}, "SENDPICP XPIC control"},
        {0, 0, 0, {pointer(9), source(10)}, "SENDPICP event time"},
    };
    for (const auto& f : failures)
        EXPECT_EQ(
            encode_send_control_pair(f.count_minus_one, f.address, f.control, f.events).error(),
            schedule(f.phrase))
            << f.phrase;
}

// The pointer on cycle 200 shows the three parts of a single event: pad to 200 - 128 = 72, a PIC
// covering the longest advance of 128, then 10 cycles up to the horizon of 210. In the last row
// the pair begins at cycle 0, so no DELAY comes before it.
TEST(Timing, ReceiveEventsBecomeTimedWordsAndPairs) {
    const struct {
        std::vector<ReceiveEvent> events;
        std::uint32_t horizon;
        std::vector<std::uint32_t> words;
    } cases[] = {
        // Beyond the longest timed advance a DELAY comes first.
        {{source(5000)}, 5000, {delay(903), delay_xpic(4095, 0, 0x45)}},
        {{pointer(200)}, 210, {delay(71), delay_pic(127, 0, 0x14000), delay(9)}},
        // A PIC and an XPIC on one cycle ride a SENDPICP that begins a cycle earlier
        // and runs on to the cycle before the next event, at most 64 cycles.
        {{pointer(10), source(10), source(100, 0x640)},
         120,
         {delay(8), pair_word(63), (0x45u << 18) | 0x14000, delay_xpic(26, 0, 0x640), delay(19)}},
        {{source(10), pointer(10)}, 30, {delay(8), pair_word(20), (0x45u << 18) | 0x14000}},
        {{pointer(1), source(1)}, 1, {pair_word(0), (0x45u << 18) | 0x14000}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> words;
        std::uint32_t cycles = 0;
        ASSERT_TRUE(append_receive_events(words, cycles, c.events, c.horizon, false).has_value())
            << c.horizon;
        EXPECT_EQ(words, c.words) << c.horizon;
        EXPECT_EQ(cycles, c.horizon);
        // Reading the words back gives the horizon because each row starts at cycle 0.
        EXPECT_EQ(plan_event_cycles(words), c.horizon);
    }
}

TEST(Timing, AlignedControlPairsStartAtAnEvenWordIndex) {
    // The word already present makes the next index 1. The 9 cycles before the pair fit one DELAY,
    // which brings the pair to index 2, and the horizon of 12 leaves it 3 cycles.
    std::vector<std::uint32_t> words{RETURN_INSTRUCTION};
    std::uint32_t cycles = 0;
    const std::vector<ReceiveEvent> events{pointer(10), source(10)};
    ASSERT_TRUE(append_receive_events(words, cycles, events, 12, true).has_value());
    EXPECT_EQ(words, (std::vector<std::uint32_t>{RETURN_INSTRUCTION, delay(8), pair_word(2),
                                                 (0x45u << 18) | 0x14000}));

    // A pair on cycle 1 must begin at cycle 0, so there is no cycle for a DELAY that would move it
    // off index 1.
    std::vector<std::uint32_t> odd{RETURN_INSTRUCTION};
    cycles = 0;
    const std::vector<ReceiveEvent> at_one{pointer(1), source(1)};
    EXPECT_EQ(append_receive_events(odd, cycles, at_one, 12, true).error(),
              schedule("SENDPICP instruction alignment"));
}

// The start column places the counter before, on or after the event. For a pair on cycle 10 the
// counter reaches 9 first, so a horizon of 5 lies behind it and a horizon of 9 leaves the pair no
// cycles. The row with delay(3) claims to be a Pointer, and is refused because the limit is looked
// up from the word.
TEST(Timing, ReceiveEventFailures) {
    const struct {
        std::uint32_t start;
        std::vector<ReceiveEvent> events;
        std::uint32_t horizon;
        std::string_view phrase;
    } cases[] = {
        {0, {pointer(0), source(0)}, 5, "receive control at phase entry"},
        {0, {pointer(10), source(10)}, 5, "receive control order"},
        {0, {pointer(10), source(10)}, 9, "empty SENDPICP interval"},
        {12, {pointer(10), source(10)}, 20, "plan delay order"},
        {12, {pointer(10)}, 20, "receive event order"},
        {10, {pointer(10)}, 20, "receive control issue interval"},
        {0, {{10, delay(3), Kind::Pointer}}, 20, "receive timed event"},
        {0, {pointer(10)}, 9, "plan delay order"},
        {0,
         {pointer(10), source(10), pointer(10, 7)},
         20,
         "incompatible simultaneous receive controls"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> words;
        std::uint32_t cycles = c.start;
        EXPECT_EQ(append_receive_events(words, cycles, c.events, c.horizon, false).error(),
                  schedule(c.phrase))
            << c.phrase;
    }
}

TEST(Timing, PlanEventCyclesStepsOverTheSecondPairWord) {
    // The second word looks like a 64-cycle SEND but belongs to the SENDPICP.
    const std::vector<std::uint32_t> program{delay(9), pair_word(3), 0x7fe00000,
                                             RETURN_INSTRUCTION};
    // 10 cycles of DELAY plus 4 of SENDPICP; counting the second word as a SEND would add 64 more.
    EXPECT_EQ(plan_event_cycles(program), 14u);
    // The row ends between the two pair words, and the total stays the same because the first word
    // carries the whole count.
    const std::vector<std::uint32_t> truncated{delay(9), pair_word(3)};
    EXPECT_EQ(plan_event_cycles(truncated), 14u);
    EXPECT_EQ(plan_event_cycles(std::vector<std::uint32_t>{}), 0u);

    // 8191 full delays come to 2^32 - 2^19 cycles, which still fits 32 bits. One more makes
    // exactly 2^32 and must be reported instead of wrapping to 0.
    const std::vector<std::uint32_t> longest(8191, 0x40a7ffff);
    EXPECT_EQ(plan_event_cycles(longest), 8191u * 0x80000);
    const std::vector<std::uint32_t> beyond(8192, 0x40a7ffff);
    EXPECT_EQ(plan_event_cycles(beyond).error(), schedule("plan event horizon overflow"));
}

}  // namespace
}  // namespace zelk::target::exchange
