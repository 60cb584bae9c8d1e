/*
 * Pins exact cycles, error phrases and debug text for sender and receiver rows, using rows
 * assembled by hand as well as rows from multicast_rows and paired_receiver_row. Most receiver
 * tests decode a row at offset 0 and pass the result on to scheduled_receive_window, as the window
 * function expects. The tests share worked_row, whose controls act at cycles 11, 67 and 115 with
 * the horizon at 172, and many expected numbers follow from these four.
 */
#include "zelk/target/exchange/row_timing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "zelk/target/exchange/paired_rows.hpp"
#include "zelk/target/exchange/test_errors.hpp"
#include "zelk/target/exchange/test_printing.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

using Kind = ReceiveEventKind;

constexpr std::uint32_t SYNC = SYNC_SUPERVISOR_INSTRUCTION;
constexpr std::uint32_t RETURN = RETURN_INSTRUCTION;
constexpr std::uint32_t MAX = std::numeric_limits<std::uint32_t>::max();

// The worked multicast receiver row: receive cycle 10, sender 0x45, R = 4, 100 words.
constexpr ExchangeRow worked_row{SYNC,   0x64028045, 0x61b94000, 0x640bc640, 0x40a00038,
                                 RETURN, 0,          0,          0};

TEST(RowTiming, SenderPayloadAndHorizon) {
    // In the first case delay(2) takes 3 cycles, 0x7fe00003 takes 64 and send_off(35, 3, 0) takes
    // 36, so the payload runs from 3 to 103. In the second the payload ends at 2, and delay(3)
    // adds 4 more cycles to the horizon only.
    const struct {
        ExchangeRow row;
        std::uint32_t offset;
        SenderRowTiming timing;
    } cases[] = {
        {{SYNC, delay(2), 0x7fe00003, send_off(35, 3, 0), RETURN}, 0, {3, 103, 103}},
        {{SYNC, 0x78200003, delay(3), RETURN}, 0, {0, 2, 6}},
        {{SYNC, delay(2), 0x7fe00003, send_off(35, 3, 0), RETURN}, 20, {23, 123, 123}},
        {{SYNC, delay(1), send_off(9, 3, 0), delay(0), RETURN}, 0, {2, 12, 13}},
        // A SENDPICP's second word is no SEND of its own; the pair itself is no
        // payload word.
        {{SYNC, 0xf0200000, 0x7fe00000, 0x78000001, RETURN}, 0, {2, 3, 3}},
    };
    for (const auto& c : cases) {
        // Word 1 is streamed out to tell the cases apart when one fails.
        EXPECT_EQ(sender_row_timing(c.row, c.offset), c.timing) << c.row[1];
        EXPECT_EQ(scheduled_sender_timing(c.row, c.offset),
                  (ScheduledSenderTiming{c.timing.start_cycles, c.timing.end_cycles,
                                         c.timing.horizon_cycles}));
    }

    EXPECT_EQ(sender_row_timing({delay(2), 0x7fe00003, RETURN}, 0).error(),
              schedule("sender row entry"));
    EXPECT_EQ(sender_row_timing({SYNC, 0x7fe00003}, 0).error(), schedule("sender row return"));
    EXPECT_EQ(sender_row_timing({SYNC, delay(3), RETURN}, 0).error(), schedule("sender payload"));
    // The send word takes 64 cycles: from MAX - 63 the counter would pass the maximum by one, from
    // MAX - 64 it lands exactly on it.
    EXPECT_EQ(sender_row_timing({SYNC, 0x7fe00003, RETURN}, MAX - 63).error(),
              schedule("sender event horizon overflow"));
    EXPECT_TRUE(sender_row_timing({SYNC, 0x7fe00003, RETURN}, MAX - 64).has_value());
}

// The four instructions after SYNC advance by 11, 56, 48 and 57 cycles, which gives the three
// events and the horizon. The pointer operand 0x14000 counts words, hence the byte address
// 0x50000.
TEST(RowTiming, WorkedReceiverRow) {
    const auto timing = receive_row_timing(worked_row, 0);
    ASSERT_TRUE(timing.has_value());
    EXPECT_EQ(*timing, (ReceiveRowTiming{
                           .mode = ReceiveMode::Ordinary,
                           .events = {{11, 0x64028045, Kind::OrdinarySource},
                                      {67, 0x61b94000, Kind::Pointer},
                                      {115, 0x640bc640, Kind::OrdinaryNeutral}},
                           .neutral_cycles = 115,
                           .source_cycles = 11,
                           .format_start_cycles = std::nullopt,
                           .format_end_cycles = std::nullopt,
                           .pointer_cycles = 67,
                           .horizon_cycles = 172,
                           .pointer_address = 0x50000,
                       }));
    // Shifting a decoded row must give the same result, events included, as decoding it at that
    // offset.
    EXPECT_EQ(receive_row_timing_from_base(*timing, 20), receive_row_timing(worked_row, 20));
    // The last event, at 115, would still fit at this offset; the horizon of 172 is what
    // overflows.
    EXPECT_EQ(receive_row_timing_from_base(*timing, MAX - 171).error(),
              schedule("receive offset overflow"));

    // The payload, 87 to 187, ends after the source, so the tail is added to 187 and the horizon
    // is 192.
    const auto window = scheduled_receive_window(*timing, 20, 100, std::nullopt);
    ASSERT_TRUE(window.has_value());
    // Tail 172 - max(111, 167) = 5; the teardown moves from 135 to the source end.
    EXPECT_EQ(*window,
              (ScheduledReceiverWindow{.events = {{31, 0x64028045, Kind::OrdinarySource},
                                                  {87, 0x61b94000, Kind::Pointer},
                                                  {131, 0x640bc640, Kind::OrdinaryNeutral}},
                                       .source_start = 31,
                                       .source_end = 131,
                                       .payload_start = 87,
                                       .payload_end = 187,
                                       .horizon = 192,
                                       .pointer_address = 0x50000}));
}

// The timing of every multicast receiver row matches the row's own account:
// the source switch one cycle after the receive cycle, the idle value at
// s + count (up to 51), s + R + 52 (52) or s + R + count, the pointer at
// s + R + 52 (s + R + 51 for 52).
TEST(RowTiming, MulticastReceiverRowsKeepTheirPromises) {
    for (const std::uint16_t physical : {0x05, 0x85, 0x585}) {
        // Integer division drops the low six bits, so the three ids give r = 0, 4 and 44.
        const std::uint32_t r = 2 * (physical / 64);
        // The counts crowd around 51 and 52, where the formulas change: with r = 44 the teardown
        // jumps from 62 at 51 words to 107 at 52.
        for (const std::uint32_t count : {1u, 2u, 50u, 51u, 52u, 53u, 54u, 100u, 4148u}) {
            const std::vector<MulticastReceiver> receivers{{0x1, -3}, {physical, 7}};
            const auto plan = multicast_rows(0x45, 3, receivers, count, 0);
            ASSERT_TRUE(plan.has_value());
            const auto timing = receive_row_timing(plan->receivers[1], 0);
            ASSERT_TRUE(timing.has_value()) << count;
            // The source switch stays at 11 for every id and count here, so only the teardown and
            // the pointer vary.
            const std::uint32_t s = 11;
            EXPECT_EQ(timing->source_cycles, s);
            EXPECT_EQ(timing->neutral_cycles, count <= 51   ? s + count
                                              : count == 52 ? s + r + 52
                                                            : s + r + count)
                << count;
            // At 52 words the teardown itself takes cycle s + r + 52, and the pointer is expected
            // one cycle before it.
            EXPECT_EQ(timing->pointer_cycles, count == 52 ? s + r + 51 : s + r + 52) << count;
        }
    }
}

TEST(RowTiming, SendControlPairsTakeEffectOneCycleAfterTheyBegin) {
    // SENDPICP of 4 cycles from cycle 2: its XPIC (pair 1, mux 0x85) and its PIC
    // (format bit 1, value 2) take effect at 3, XPIC first.
    const ExchangeRow row{SYNC,
                          delay(1),
                          0xf8600000,
                          (1u << 31) | (0x85u << 18) | 2,
                          delay_pic(3, 0, 7),
                          delay_pic(3, 1, 0),
                          delay_xpic(0, 1, 0x640),
                          RETURN};
    const auto timing = receive_row_timing(row, 0);
    ASSERT_TRUE(timing.has_value());
    // The pair begins at 2 and lasts until 6; the two PICs with delay 3 then act at 10 and 14, and
    // the XPIC with delay 0 at 15. The first two entries share a cycle, so the comparison also
    // fixes their order.
    EXPECT_EQ(timing->events, (std::vector<ReceiveEvent>{
                                  {3, delay_xpic(0, 1, 0x85), Kind::PairedSource},
                                  {3, delay_pic(0, 1, 2), Kind::Format},
                                  {10, delay_pic(3, 0, 7), Kind::Pointer},
                                  {14, delay_pic(3, 1, 0), Kind::Format},
                                  {15, delay_xpic(0, 1, 0x640), Kind::PairedNeutral},
                              }));
    EXPECT_EQ(timing->mode, ReceiveMode::Paired64);
    // The operand 7 counts words of 4 bytes.
    EXPECT_EQ(timing->pointer_address, 28u);
    EXPECT_EQ(timing->horizon_cycles, 15u);
}

TEST(RowTiming, ReceiveRowFailures) {
    // Each of these words has delay 3 and so takes 4 cycles.
    const std::uint32_t source = delay_xpic(3, 0, 0x45);
    const std::uint32_t neutral = delay_xpic(3, 0, 0x640);
    const std::uint32_t pointer = delay_pic(3, 0, 0x14000);
    // At MAX - 10 the source acts at MAX - 6 and the pointer at MAX - 2, so the teardown
    // overflows. At MAX the SENDPICP fails already on the cycle where its controls would act. The
    // last three rows repeat nothing and get past the fold, then fail because their mode lacks a
    // control: the teardown, both format writes, or the format end.
    const struct {
        ExchangeRow row;
        std::uint32_t offset;
        std::string_view phrase;
    } cases[] = {
        {{delay(1), source, RETURN}, 0, "receive row entry"},
        {{SYNC, source, pointer, neutral}, 0, "receive row return"},
        {{SYNC, source, pointer, neutral, RETURN}, MAX - 10, "receive event horizon overflow"},
        {{SYNC, 0xf0000000, 0, RETURN}, MAX, "receive event horizon overflow"},
        {{SYNC, source, source, pointer, neutral, RETURN}, 0, "multiple receive sources"},
        {{SYNC, source, neutral, pointer, neutral, RETURN}, 0, "multiple receive teardowns"},
        {{SYNC, source, pointer, pointer, neutral, RETURN}, 0, "multiple receive pointers"},
        {{SYNC, delay_pic(3, 1, 1), delay_pic(3, 1, 2), RETURN},
         0,
         "multiple paired format starts"},
        {{SYNC, delay_pic(3, 1, 0), delay_pic(3, 1, 0), RETURN}, 0, "multiple paired format ends"},
        {{SYNC, delay_pic(3, 1, 3), RETURN}, 0, "paired receive format value"},
        {{SYNC, source, pointer, RETURN}, 0, "incomplete ordinary receive mux"},
        {{SYNC, delay_xpic(3, 1, 0x45), pointer, delay_xpic(3, 1, 0x640), RETURN},
         0,
         "incomplete paired receive format"},
        {{SYNC, delay_pic(3, 1, 1), pointer, RETURN}, 0, "incomplete paired receive format"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(receive_row_timing(c.row, c.offset).error(), schedule(c.phrase)) << c.phrase;
}

TEST(RowTiming, PairedLateTileWindowSpansTheFormatWrites) {
    // Kesh logical 90 is the late member of its pair from sender 0: format start
    // at 52, pointer at 54, format end at 116, horizon 123.
    const auto row = paired_receiver_row(Topology::kesh(), 0, 90, 64, -25);
    ASSERT_TRUE(row.has_value());
    // This row has no mux switches at all, so the format start alone must mark it as paired and
    // the format writes alone bound its source interval.
    const auto timing = receive_row_timing(*row, 0);
    ASSERT_TRUE(timing.has_value());
    EXPECT_EQ(timing->mode, ReceiveMode::Paired64);
    EXPECT_EQ(timing->source_cycles, std::nullopt);
    EXPECT_EQ(timing->neutral_cycles, std::nullopt);
    EXPECT_EQ(timing->format_start_cycles, 52u);
    EXPECT_EQ(timing->pointer_cycles, 54u);
    EXPECT_EQ(timing->format_end_cycles, 116u);
    EXPECT_EQ(timing->horizon_cycles, 123u);

    // The stream is ordinary and the row is paired, so the window must not treat the row as its
    // continuation.
    const ReceiveStream ordinary{ReceiveMode::Ordinary, 0, 0, 0};
    const auto window = scheduled_receive_window(*timing, 10, 64, ordinary);
    ASSERT_TRUE(window.has_value());
    // The source bounds are the format writes at 52 and 116 moved by 10; the payload bounds come
    // from the pointer at 54 and the 64 items.
    EXPECT_EQ(window->source_start, 62u);
    EXPECT_EQ(window->source_end, 126u);
    EXPECT_EQ(window->payload_start, 64u);
    EXPECT_EQ(window->payload_end, 128u);
    // Tail 123 - max(116, 118) = 5.
    EXPECT_EQ(window->horizon, 133u);
    EXPECT_EQ(window->events.size(), 3u);  // a paired row keeps its pointer write

    // The early member: its paired teardown is not moved to the source end.
    const auto early =
        receive_row_timing(*paired_receiver_row(Topology::kesh(), 0, 91, 64, -25), 0);
    ASSERT_TRUE(early.has_value());
    // Only 10 items are asked for, which would end an ordinary source 10 cycles after its start.
    // The paired source still ends at 116, later than the teardown at 65, and the teardown keeps
    // its own cycle.
    const auto early_window = scheduled_receive_window(*early, 0, 10, std::nullopt);
    ASSERT_TRUE(early_window.has_value());
    EXPECT_EQ(early_window->source_start, 1u);
    EXPECT_EQ(early_window->source_end, 116u);
    EXPECT_EQ(early_window->events[3],
              (ReceiveEvent{65, delay_xpic(10, 1, 0x640), Kind::PairedNeutral}));
}

TEST(RowTiming, AnOrdinaryStreamContinuesAtItsNextAddress) {
    const ReceiveRowTiming base = *receive_row_timing(worked_row, 0);
    // The row's pointer address is 0x50000. Only an ordinary stream ending exactly there lets the
    // row drop its pointer write; a gap of 4 bytes, an unknown end or a paired stream keeps it.
    const struct {
        std::optional<ReceiveStream> previous;
        bool keeps_pointer;
    } cases[] = {
        {std::nullopt, true},
        {ReceiveStream{ReceiveMode::Ordinary, 20, 30, 0x50000}, false},
        {ReceiveStream{ReceiveMode::Ordinary, 20, 30, 0x50004}, true},
        {ReceiveStream{ReceiveMode::Ordinary, 20, 30, std::nullopt}, true},
        {ReceiveStream{ReceiveMode::Paired64, 20, 30, 0x50000}, true},
    };
    for (const auto& c : cases) {
        const auto window = scheduled_receive_window(base, 0, 100, c.previous);
        ASSERT_TRUE(window.has_value());
        const bool has_pointer =
            std::any_of(window->events.begin(), window->events.end(),
                        [](const ReceiveEvent& e) { return e.kind == Kind::Pointer; });
        EXPECT_EQ(has_pointer, c.keeps_pointer);
        // The payload interval stays where the row put it either way.
        EXPECT_EQ(window->payload_start, 67u);
    }
}

TEST(RowTiming, WindowTailAndFailures) {
    const ReceiveRowTiming base = *receive_row_timing(worked_row, 0);
    // More words than the row was built for: the payload outlasts the row, tail 0.
    const auto long_window = scheduled_receive_window(base, 0, 200, std::nullopt);
    ASSERT_TRUE(long_window.has_value());
    // The pointer at 67 plus 200 words, which lies past the row's own horizon of 172.
    EXPECT_EQ(long_window->horizon, 267u);
    // Fewer: the teardown moves before the pointer write.
    const auto short_window = scheduled_receive_window(base, 0, 10, std::nullopt);
    ASSERT_TRUE(short_window.has_value());
    EXPECT_EQ(short_window->events[1], (ReceiveEvent{21, 0x640bc640, Kind::OrdinaryNeutral}));
    // The payload now ends at 77, leaving a tail of 95, so the horizon stays where the row put it.
    EXPECT_EQ(short_window->horizon, 172u);

    // The teardown at 115 no longer fits at this offset, so the shift fails before an interval is
    // computed.
    EXPECT_EQ(scheduled_receive_window(base, MAX - 100, 1, std::nullopt).error(),
              schedule("receive offset overflow"));
    // The source at 11 overflows by one with MAX - 10 words. With one word fewer it ends exactly
    // at MAX, and the pointer at 67 is the one that overflows.
    EXPECT_EQ(scheduled_receive_window(base, 0, MAX - 10, std::nullopt).error(),
              schedule("receive source timing overflow"));
    EXPECT_EQ(scheduled_receive_window(base, 0, MAX - 11, std::nullopt).error(),
              schedule("receive payload timing overflow"));
    // Nothing received: the teardown lands on the source switch, two XPICs on one cycle.
    const auto clash = scheduled_receive_window(base, 0, 0, std::nullopt);
    EXPECT_EQ(clash.error(), schedule("incompatible simultaneous receive controls"));

    // The field is cleared by hand because receive_row_timing would reject an ordinary row without
    // a source.
    ReceiveRowTiming no_source = base;
    no_source.source_cycles.reset();
    EXPECT_EQ(scheduled_receive_window(no_source, 0, 1, std::nullopt).error(),
              schedule("receive source timing"));
    ReceiveRowTiming no_pointer = base;
    no_pointer.pointer_cycles.reset();
    EXPECT_EQ(scheduled_receive_window(no_pointer, 0, 1, std::nullopt).error(),
              schedule("receive pointer event"));
    // The base has no format cycles, so the changed mode alone makes the start missing; setting
    // the start then lets the check go on to the end.
    ReceiveRowTiming paired = base;
    paired.mode = ReceiveMode::Paired64;
    EXPECT_EQ(scheduled_receive_window(paired, 0, 1, std::nullopt).error(),
              schedule("paired receive format start"));
    paired.format_start_cycles = 3;
    EXPECT_EQ(scheduled_receive_window(paired, 0, 1, std::nullopt).error(),
              schedule("paired receive format end"));
}

TEST(RowTiming, DebugForms) {
    // Instruction words print in decimal: 0x60000000 is 1610612736.
    EXPECT_EQ(fmt::format("{}", ReceiveEvent{3, 0x60000000, Kind::Pointer}),
              "ReceiveEvent { cycles: 3, instruction: 1610612736, kind: Pointer }");
    EXPECT_EQ(fmt::format("{}", ReceiveStream{ReceiveMode::Paired64, 4, 5, std::nullopt}),
              "ReceiveStream { mode: Paired64, source_end_cycles: 4, pointer_end_cycles: 5, "
              "next_address: None }");
    EXPECT_EQ(fmt::format("{}", SenderRowTiming{3, 103, 103}),
              "SenderRowTiming { start_cycles: 3, end_cycles: 103, horizon_cycles: 103 }");
}

}  // namespace
}  // namespace zelk::target::exchange
