#include "zelk/target/exchange/paired_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "zelk/target/exchange/test_errors.hpp"
#include "zelk/target/exchange/test_printing.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

constexpr std::uint32_t SYNC = SYNC_SUPERVISOR_INSTRUCTION;
constexpr std::uint32_t RETURN = RETURN_INSTRUCTION;

// Kesh logical tiles: 0 is physical 0 (partner 1, physical 2); 90 and 91 are
// physical 1 and 3, a pair whose member 91 the sender reaches first (mux times
// -26 and -25, so both switch at the later one); 2/3 and 4/5 are physical 64/66
// and 128/130.
const Topology kesh = Topology::kesh();

TEST(PairedRows, ItemCountIsAtLeast64) {
    const std::vector<std::uint16_t> pair{90, 91};
    EXPECT_EQ(paired_multicast(kesh, 0, pair, 63).error(), ExchangeError(ExchangeError::Count{63}));
    EXPECT_EQ(paired_multicast(kesh, 0, pair, 4149).error(),
              ExchangeError(ExchangeError::Count{4149}));

    const auto plan = paired_multicast(kesh, 0, pair, 64);
    ASSERT_TRUE(plan.has_value());
    // One pair: direction (1) | 4; 64 items fit one SEND.
    EXPECT_EQ(plan->sender, (ExchangeRow{SYNC, delay(25), 0x7fe00005, RETURN}));
}

TEST(PairedRows, EarlyTileDrivesTheMuxAndBothWriteTheFormat) {
    const std::vector<std::uint16_t> pair{90, 91};
    const auto plan = paired_multicast(kesh, 0, pair, 64);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->receivers.size(), 2u);
    // s = max(1 - (-25), 0) + (-25) = 1 and f = s + 51 + R = 52: format start at 52,
    // pointer at 54, format end at 116, horizon 123; the early tile switches the
    // paired mux to sender 0 xor 2 at cycle 1 and back at 65.
    EXPECT_EQ(plan->receivers[0], (ExchangeRow{SYNC, delay_pic(51, 1, 1), delay_pic(1, 0, 0),
                                               delay_pic(61, 1, 0), delay(6), RETURN}));
    EXPECT_EQ(plan->receivers[1],
              (ExchangeRow{SYNC, delay_xpic(0, 1, 2), delay_pic(50, 1, 1), delay_pic(1, 0, 0),
                           delay_xpic(10, 1, 0x640), delay_pic(50, 1, 0), delay(6), RETURN}));
}

TEST(PairedRows, SeveralPairsSendWithControl7) {
    const std::vector<std::uint16_t> pairs{2, 3, 5, 4};
    const auto plan = paired_multicast(kesh, 0, pairs, 100);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->sender[2] & 7, 7u);
    EXPECT_EQ(plan->sender[3], send_off(35, 7, 0));
    ASSERT_EQ(plan->receivers.size(), 4u);
    for (std::size_t i = 0; i < pairs.size(); ++i)
        EXPECT_EQ(plan->receivers[i], paired_receiver_row(kesh, 0, pairs[i], 100, -32)) << i;
}

TEST(PairedRows, ReceiversMustBeCompletePairs) {
    const std::vector<std::vector<std::uint16_t>> sets{
        {}, {90}, {90, 91, 2}, {90, 90}, {0, 91}, {1, 90, 91, 2}, {2, 4}, {90, 91, 2, 1472},
    };
    for (const auto& set : sets)
        EXPECT_EQ(paired_multicast(kesh, 0, set, 64).error(),
                  ExchangeError(ExchangeError::ReceiverSet{}))
            << set.size();

    const std::vector<std::uint16_t> pair{2, 3};
    EXPECT_EQ(paired_multicast(kesh, 1472, pair, 64).error(),
              ExchangeError(ExchangeError::Tile{1472}));
    // A sender without a partner in the table.
    const Topology lonely({0, 64, 66});
    const std::vector<std::uint16_t> far{1, 2};
    EXPECT_EQ(paired_multicast(lonely, 0, far, 64).error(), ExchangeError(ExchangeError::Tile{0}));
}

TEST(PairedRows, ReceiverRowFailures) {
    // Logical 14 is physical 448 (R = 14), the member of its pair the sender
    // reaches first: its neutral XPIC at s + count meets the format start at
    // s + 65 or the pointer at s + 67.
    EXPECT_EQ(paired_receiver_row(kesh, 0, 14, 65, -42).error(),
              schedule("paired receive coincident controls"));
    EXPECT_EQ(paired_receiver_row(kesh, 0, 14, 67, -42).error(),
              schedule("paired receive coincident controls"));
    EXPECT_TRUE(paired_receiver_row(kesh, 0, 14, 66, -42).has_value());
    EXPECT_TRUE(paired_receiver_row(kesh, 0, 15, 65, -42).has_value());

    // A receiver switching before the phase begins.
    EXPECT_EQ(paired_receiver_row(kesh, 0, 91, 64, 100).error(), schedule("paired source timing"));
    // A source switch this late needs two filler DELAYs: ten words.
    EXPECT_TRUE(paired_receiver_row(kesh, 0, 91, 64, -0x80000).has_value());
    EXPECT_EQ(paired_receiver_row(kesh, 0, 91, 64, -0x82000).error(),
              schedule("paired receive row capacity"));
    const auto far = paired_receiver_row(kesh, 0, 91, 64, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(far.error(), schedule("paired receive row capacity"));

    EXPECT_EQ(paired_receiver_row(kesh, 1472, 91, 64, 0).error(),
              ExchangeError(ExchangeError::Tile{1472}));
    EXPECT_EQ(paired_receiver_row(kesh, 0, 1473, 64, 0).error(),
              ExchangeError(ExchangeError::Tile{1473}));
    const Topology wide({0x2000, 0, 2});
    EXPECT_EQ(paired_receiver_row(wide, 0, 1, 64, -100).error(),
              schedule("physical tile beyond row fields"));
}

TEST(PairedRows, SetSenderControlRewritesPayloadSends) {
    ExchangeRow row{SYNC, delay(3), 0x7fe00003, send_off(35, 3, 0), RETURN};
    ASSERT_TRUE(set_sender_control(row, 6).has_value());
    EXPECT_EQ(row, (ExchangeRow{SYNC, delay(3), 0x7fe00006, send_off(35, 6, 0), RETURN}));

    // A zero-payload SENDPICP stays; its second word is never taken for a SEND.
    ExchangeRow pairs{SYNC, 0xf0000000, 0x7fe00000, 0xf0000001, 0x7fe00000, RETURN};
    ASSERT_TRUE(set_sender_control(pairs, 7).has_value());
    EXPECT_EQ(pairs, (ExchangeRow{SYNC, 0xf0000000, 0x7fe00000, 0xf0000007, 0x7fe00000, RETURN}));

    ExchangeRow idle{SYNC, 0xf0000004, 0x7fe00000, delay(3), RETURN};
    EXPECT_EQ(set_sender_control(idle, 5).error(), schedule("sender payload"));
    EXPECT_EQ(set_sender_control(row, 0).error(), schedule("send control"));
    EXPECT_EQ(set_sender_control(row, 8).error(), schedule("send control"));
}

}  // namespace
}  // namespace zelk::target::exchange
