/*
 * Checks the cycle arithmetic of the row builders word by word. Some tests feed hand-picked mux
 * times straight into `multicast_rows`, so that start cycles, count limits and field widths can be
 * hit exactly; others go through `multicast` and `point_to_point` on a topology, so that the route
 * model supplies the timing. Expected rows mix encoder calls with raw hexadecimal words, which
 * also pin the encoders. The error cases depend on the order of the builders' checks, because
 * several inputs break more than one rule.
 */
#include "zelk/target/exchange/rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "zelk/support/log.hpp"
#include "zelk/target/exchange/test_errors.hpp"
#include "zelk/target/exchange/test_printing.hpp"
#include "zelk/target/exchange/timing.hpp"
#include "zelk/target/hardware.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

namespace log = support::log;

constexpr std::uint32_t SYNC = SYNC_SUPERVISOR_INSTRUCTION;
constexpr std::uint32_t RETURN = RETURN_INSTRUCTION;

// The row code keeps its own copies of these two values, so this ties them to the hardware
// description. The receiver rows expected further down spell the idle mux value as the literal
// 0x640.
TEST(Rows, BoundsAgreeWithTheExchangeConstants) {
    const ExchangeConstants& constants = HardwareTarget::Tavr.exchange();
    EXPECT_EQ(MAXIMUM_TRANSFER_WORDS, constants.maximum_transfer_words);
    EXPECT_EQ(NEUTRAL_MUX_VALUE, constants.tile_mux_exchange);
}

TEST(Rows, CountMustLieBetweenOneAnd4148) {
    EXPECT_EQ(validate_count(0).error(), ExchangeError(ExchangeError::Count{0}));
    EXPECT_EQ(validate_count(4149).error(), ExchangeError(ExchangeError::Count{4149}));
    EXPECT_TRUE(validate_count(1).has_value());
    EXPECT_TRUE(validate_count(4148).has_value());

    // Both builders check the count before anything else.
    const Topology kesh = Topology::kesh();
    const std::vector<std::uint16_t> none;
    // The empty receiver list would give `ReceiverSet` and the equal tiles on the next line
    // `DuplicateTile`, so getting `Count` proves the order of the checks.
    EXPECT_EQ(multicast(kesh, 5000, none, 0, 0).error(), ExchangeError(ExchangeError::Count{0}));
    EXPECT_EQ(point_to_point(kesh, 7, 7, 4149).error(), ExchangeError(ExchangeError::Count{4149}));
}

// The earliest mux time is -3, so the start is cycle 3 and the sender waits with a delay of 2. Of
// the 100 words, 64 go into the SEND and 36 into the SENDOFF, encoded as 35. Receiver 0x85
// switches at 3 + 7 = 10, and its row term is 2 x (133 / 64) = 4, which gives a pointer delay of 4
// + 51 = 55.
TEST(Rows, WorkedMulticastExample) {
    const std::vector<MulticastReceiver> receivers{{0x10, -3}, {0x85, 7}};
    const auto plan = multicast_rows(0x45, 3, receivers, 100, 0);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->sender,
              (ExchangeRow{SYNC, 0x40a00002, 0x7fe00003, 0x74600003, RETURN, 0, 0, 0, 0}));
    ASSERT_EQ(plan->receivers.size(), 2u);
    EXPECT_EQ(plan->receivers[1],
              (ExchangeRow{SYNC, 0x64028045, 0x61b94000, 0x640bc640, 0x40a00038, RETURN, 0, 0, 0}));
    // The rows differ only in the receive cycle (0 here) and the row term (R = 0).
    EXPECT_EQ(plan->receivers[0],
              (ExchangeRow{SYNC, delay_xpic(0, 0, 0x45), delay_pic(51, 0, 0x14000), 0x640bc640,
                           0x40a00038, RETURN, 0, 0, 0}));
}

// The counts sit on both sides of each layout change: up to 51 words the mux returns to idle
// before the pointer is written, from 52 on the pointer comes first. For count 1 the pointer delay
// is 51 - 1 + 4 = 54. The largest count gives an idle delay of 4148 - 53 = 4095, the same number
// as the highest receive cycle the builder accepts.
TEST(Rows, ReceiverLayoutFollowsTheCount) {
    // Receiver physical 0x85: row term 4.
    const struct {
        std::uint32_t count;
        std::uint32_t words[3];
    } cases[] = {
        {1, {delay_xpic(0, 0, 0x640), delay_pic(54, 0, 0x14000), delay(5)}},
        {51, {delay_xpic(50, 0, 0x640), delay_pic(4, 0, 0x14000), delay(55)}},
        {52, {delay_pic(54, 0, 0x14000), delay_xpic(0, 0, 0x640), delay(0x38)}},
        {53, {delay_pic(55, 0, 0x14000), delay_xpic(0, 0, 0x640), delay(0x38)}},
        {4148, {delay_pic(55, 0, 0x14000), delay_xpic(4095, 0, 0x640), delay(0x38)}},
    };
    for (const auto& c : cases) {
        const std::vector<MulticastReceiver> receivers{{0x85, 0}};
        const auto plan = multicast_rows(0x45, 1, receivers, c.count, 0);
        ASSERT_TRUE(plan.has_value()) << c.count;
        EXPECT_EQ(plan->receivers[0], (ExchangeRow{SYNC, delay_xpic(0, 0, 0x45), c.words[0],
                                                   c.words[1], c.words[2], RETURN, 0, 0, 0}))
            << c.count;
    }
}

TEST(Rows, SenderRowFollowsStartCycleAndCount) {
    // Builds the SEND word by hand instead of calling the encoder; the low 3 is the send control
    // that the loop passes to `multicast_rows`.
    const auto send = [](std::uint32_t count_minus_one) {
        return 0x78000000u | (count_minus_one << 21) | 3;
    };
    const struct {
        // Mux time of the first receiver only. The second one is fixed at 0, so a positive value
        // here, as in the second case, leaves the earliest at 0 and the start at cycle 0.
        std::int32_t earliest_mux;
        std::uint32_t offset;
        std::uint32_t count;
        // Rows shorter than nine words are zero-filled by aggregate initialisation, which matches
        // the zeros that follow RETURN in a built row.
        ExchangeRow sender;
    } cases[] = {
        // Start 0: the SEND is word 1; up to 5 words a trailing DELAY pads to 5 cycles.
        {0, 0, 5, {SYNC, send(4), delay(0), RETURN}},
        {4, 0, 6, {SYNC, send(5), RETURN}},
        {0, 1, 2, {SYNC, delay(0), send(1), delay(2), RETURN}},
        {-1, 0, 64, {SYNC, delay(0), send(63), RETURN}},
        {-1, 2, 65, {SYNC, delay(2), send(63), send_off(0, 3, 0), RETURN}},
        // SENDOFF count field 4083: low six bits 0x33, high six bits 0x3f.
        {0, 0, 4148, {SYNC, send(63), 0x766fc003, RETURN}},
        {-4000, 95, 1, {SYNC, delay(4094), send(0), RETURN}},
    };
    for (const auto& c : cases) {
        const std::vector<MulticastReceiver> receivers{{0x85, c.earliest_mux}, {0x86, 0}};
        const auto plan = multicast_rows(0x45, 3, receivers, c.count, c.offset);
        ASSERT_TRUE(plan.has_value()) << c.count;
        EXPECT_EQ(plan->sender, c.sender) << c.count;
    }
}

TEST(Rows, StartAndReceiveCyclesAreRangeChecked) {
    // 4000 + 96 = 4096 is the first start refused; offset 95 gives 4095 and passes in the sender
    // row test.
    const std::vector<MulticastReceiver> late{{0x85, -4000}, {0x86, 0}};
    EXPECT_EQ(multicast_rows(0x45, 3, late, 1, 96).error(), schedule("multicast start cycle"));
    // The builder widens mux times to 64 bits before negating, since the negative of this minimum
    // does not fit in 32 bits.
    const std::vector<MulticastReceiver> early{{0x85, std::numeric_limits<std::int32_t>::min()}};
    EXPECT_EQ(multicast_rows(0x45, 3, early, 1, 0).error(), schedule("multicast start cycle"));
    const std::vector<MulticastReceiver> one{{0x85, 0}};
    // Added in 64 bits the offset stays 4294967295 and fails the upper limit; as a signed 32-bit
    // value it would be -1.
    EXPECT_EQ(multicast_rows(0x45, 3, one, 1, std::numeric_limits<std::uint32_t>::max()).error(),
              schedule("multicast start cycle"));

    // The start is 0 here, so 4095 is still accepted and the third receiver's 4096 causes the
    // error. One late receiver fails the whole plan.
    const std::vector<MulticastReceiver> spread{{0x85, 0}, {0x86, 4095}, {0x87, 4096}};
    EXPECT_EQ(multicast_rows(0x45, 3, spread, 1, 0).error(), schedule("multicast receive cycle"));
    // The receiver at -100 moves the start to 100, which pushes the other one to 3996 + 100 =
    // 4096. With 3995, as in `edge`, it lands on 4095 and fits.
    const std::vector<MulticastReceiver> wide{{0x85, -100}, {0x86, 3996}};
    EXPECT_EQ(multicast_rows(0x45, 3, wide, 1, 0).error(), schedule("multicast receive cycle"));
    EXPECT_EQ(multicast_rows(0x45, 3, wide, 1, 1).error(), schedule("multicast receive cycle"));
    const std::vector<MulticastReceiver> edge{{0x85, -100}, {0x86, 3995}};
    EXPECT_TRUE(multicast_rows(0x45, 3, edge, 1, 0).has_value());
}

TEST(Rows, PhysicalIdsBeyondTheRowFieldsAreRejected) {
    // A row term above 76 no longer fits the PIC delay; a sender id above 13 bits
    // no longer fits the mux value.
    const std::vector<MulticastReceiver> far{{39 * 64, 0}};
    // Tile 2496 has row term 2 x 39 = 78, and 78 + 51 = 129 exceeds the 7-bit limit of 127. Tile
    // 2495, used next, has row term 76 and reaches exactly 127.
    EXPECT_EQ(multicast_rows(0x45, 1, far, 1, 0).error(),
              schedule("physical tile beyond row fields"));
    const std::vector<MulticastReceiver> near{{39 * 64 - 1, 0}};
    EXPECT_TRUE(multicast_rows(0x45, 1, near, 1, 0).has_value());
    EXPECT_EQ(multicast_rows(0x2000, 1, near, 1, 0).error(),
              schedule("physical tile beyond row fields"));
}

TEST(Rows, MulticastUsesTheRouteModel) {
    const Topology kesh = Topology::kesh();
    // Logical 0, 1 and 92 are physical 0, 2 and 4; mux times from 0 are -28 to 2.
    const std::vector<std::uint16_t> to_partner{1};
    const auto one = multicast(kesh, 0, to_partner, 3, 0);
    ASSERT_TRUE(one.has_value());
    // A mux time of -28 makes the start 28, hence the delay of 27, and the receiver switches at 28
    // - 28 = 0.
    EXPECT_EQ(one->sender, (ExchangeRow{SYNC, delay(27), 0x78400001, RETURN}));
    EXPECT_EQ(one->receivers[0][1], delay_xpic(0, 0, 0));

    // A single receiver takes its route direction; more take 3.
    const std::vector<std::uint16_t> westward{0};
    // The low three bits of the SEND hold its control. Word 2 is the SEND only when the start is
    // above 0; otherwise no DELAY precedes it and it moves to word 1.
    EXPECT_EQ(multicast(kesh, 92, westward, 3, 0)->sender[2] & 7, 2u);
    const std::vector<std::uint16_t> two{1, 92};
    EXPECT_EQ(multicast(kesh, 0, two, 3, 0)->sender[2] & 7, 3u);
}

TEST(Rows, MulticastRejectsUnusableReceiverSets) {
    const Topology kesh = Topology::kesh();
    // In order: empty, a duplicate that is not adjacent until the list is sorted, the sender
    // itself, and an unknown tile with and without a valid one before it.
    const std::vector<std::vector<std::uint16_t>> sets{{}, {1, 2, 1}, {1, 0}, {1, 1472}, {1472}};
    for (const auto& set : sets)
        EXPECT_EQ(multicast(kesh, 0, set, 3, 0).error(),
                  ExchangeError(ExchangeError::ReceiverSet{}))
            << set.size();
    const std::vector<std::uint16_t> fine{1};
    // An unknown sender is looked up before the receivers are examined and gives `Tile` with its
    // id, whereas an unknown receiver gives `ReceiverSet`.
    EXPECT_EQ(multicast(kesh, 1472, fine, 3, 0).error(), ExchangeError(ExchangeError::Tile{1472}));
}

TEST(Rows, PointToPointReceivesAtCycle112) {
    const Topology kesh = Topology::kesh();
    // Logical 0 -> 1 (physical 0 -> 2): mux time -28, direction 1, row term 0.
    const auto plan = point_to_point(kesh, 0, 1, 100);
    ASSERT_TRUE(plan.has_value());
    // The delay is 112 - 1 + 28 = 139, so the SEND issues at cycle 140 and the receiver switches
    // 28 cycles earlier, at 112.
    EXPECT_EQ(plan->sender,
              (ExchangeRow{SYNC, delay(139), 0x7fe00001, send_off(35, 1, 0), RETURN}));
    ASSERT_EQ(plan->receivers.size(), 1u);
    // Word 0 is the patch index and counts from SYNC, so 1 means the source switch. Its mux value
    // and the receive pointer are both still 0 in the template.
    EXPECT_EQ(plan->receivers[0],
              (ExchangeRow{1, SYNC, delay_xpic(112, 0, 0), delay_pic(51, 0, 0),
                           delay_xpic(47, 0, 0x640), delay(0x38), RETURN, 0, 0}));

    // Logical 780 -> 0 (physical 1440 -> 0): mux time 112, so the SEND issues at cycle 0.
    const auto fastest = point_to_point(kesh, 780, 0, 10);
    ASSERT_TRUE(fastest.has_value());
    // The delay works out as -1, so no DELAY is pushed and word 1 is already the SEND. The mask
    // keeps the top five bits, above the word count field.
    EXPECT_EQ(fastest->sender[1] & 0xf8000000u, 0x78000000u);

    // Physical 2013 -> 2 is beyond the kesh board: mux time 113.
    const Topology wide({2013, 2});
    // One cycle more of mux time gives a delay of -2, meaning a SEND before cycle 0, which the row
    // cannot express.
    EXPECT_EQ(point_to_point(wide, 0, 1, 10).error(), schedule("sender delay"));

    EXPECT_EQ(point_to_point(kesh, 4, 4, 10).error(),
              ExchangeError(ExchangeError::DuplicateTile{}));
    EXPECT_EQ(point_to_point(kesh, 1472, 4, 10).error(), ExchangeError(ExchangeError::Tile{1472}));
    // Unlike `multicast`, this builder reports an unknown receiver as `Tile` with its id.
    EXPECT_EQ(point_to_point(kesh, 4, 1473, 10).error(), ExchangeError(ExchangeError::Tile{1473}));
}

TEST(Rows, FinalizePointReceiverWritesTheSource) {
    const Topology kesh = Topology::kesh();
    // Taking the template from the builder checks that both functions agree on where the patch
    // index and the row begin.
    const ExchangeRow template_row = point_to_point(kesh, 0, 1, 100)->receivers[0];
    const auto row = finalize_point_receiver(template_row, 0x45);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, (ExchangeRow{SYNC, delay_xpic(112, 0, 0x45), delay_pic(51, 0, 0),
                                 delay_xpic(47, 0, 0x640), delay(0x38), RETURN, 0, 0, 0}));

    ExchangeRow last = template_row;
    // Index 7 is the last one that can be patched: template word 8 becomes word 7 once the index
    // is dropped. The middle argument 1 must survive, since only the low 13 bits are replaced.
    last[0] = 7;
    last[8] = delay_xpic(3, 1, 0);
    EXPECT_EQ((*finalize_point_receiver(last, 0x1fff))[7], delay_xpic(3, 1, 0x1fff));

    ExchangeRow beyond = template_row;
    beyond[0] = 8;
    EXPECT_EQ(finalize_point_receiver(beyond, 0x45).error(),
              schedule("point receiver patch index"));
    EXPECT_EQ(finalize_point_receiver(template_row, 0x2000).error(),
              schedule("point receiver patch index"));
}

TEST(Rows, BuildersLogTheAssembledRows) {
    const Topology kesh = Topology::kesh();
    log::CaptureReceiver capture;
    // Declared after `capture`, so it is destroyed first and does not outlive the receiver it
    // refers to.
    const log::ScopedReceiver installed(capture);
    const std::vector<std::uint16_t> receivers{1, 92};
    ASSERT_TRUE(multicast(kesh, 0, receivers, 100, 7).has_value());
    ASSERT_TRUE(point_to_point(kesh, 0, 1, 3).has_value());
    // The event is logged only once a plan is complete, so this failed call adds none and the
    // count below stays at two.
    ASSERT_FALSE(point_to_point(kesh, 0, 0, 3).has_value());

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, "zelk_target::exchange");
    EXPECT_EQ(events[0].message, "assembled multicast exchange");
    EXPECT_EQ(events[0].fields, (std::vector<log::CapturedField>{{"sender_logical", "0"},
                                                                 {"receiver_logical", "[1, 92]"},
                                                                 {"count", "100"},
                                                                 {"schedule_offset", "7"}}));
    EXPECT_EQ(events[1].message, "assembled point-to-point exchange");
    EXPECT_EQ(events[1].fields,
              (std::vector<log::CapturedField>{
                  {"sender_logical", "0"}, {"receiver_logical", "1"}, {"count", "3"}}));
}

}  // namespace
}  // namespace zelk::target::exchange
