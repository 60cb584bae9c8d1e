#include "zelk/target/exchange/tile_schedule.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "zelk/target/exchange/test_errors.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

// A sender row whose ten payload words start 5 cycles after its offset.
ExchangeRow delayed_sender_row() {
    return {SYNC_SUPERVISOR_INSTRUCTION, delay(4), encode_send(9, 1, 0x40).value(),
            RETURN_INSTRUCTION};
}

ReceiveEvent pointer(std::uint32_t cycles) {
    return {cycles, delay_pic(0, 0, 0x100), ReceiveEventKind::Pointer};
}

TEST(TileProgramSchedule, EarliestSenderOffsetSkipsMessagesAndSendEntries) {
    TileProgramSchedule tile;
    tile.senders = {{delayed_sender_row(), 100, 200}};
    tile.event_cycles = 200;
    // Start 125 would overlap [100, 200): start where it ends, at 200.
    EXPECT_EQ(tile.earliest_sender_offset(delayed_sender_row(), 120), 195u);
    EXPECT_EQ(tile.earliest_sender_offset(delayed_sender_row(), 0), 0u);
    EXPECT_EQ(tile.earliest_sender_offset(delayed_sender_row(), 200), 200u);
    // A control on a send's first two cycles has no word to ride on.
    tile.receive_events = {pointer(201)};
    EXPECT_EQ(tile.earliest_sender_offset(delayed_sender_row(), 120), 197u);
    EXPECT_EQ(tile.earliest_sender_offset(delayed_sender_row(), 0xfffffff1).error(),
              schedule("send offset overflow"));
}

TEST(TileProgramSchedule, AppendSenderAt) {
    TileProgramSchedule tile;
    ASSERT_TRUE(tile.append_sender_at(delayed_sender_row(), 10).has_value());
    EXPECT_EQ(tile.senders, (std::vector<ScheduledSenderRow>{{delayed_sender_row(), 15, 25}}));
    EXPECT_EQ(tile.event_cycles, 25u);

    const TileProgramSchedule before = tile;
    EXPECT_EQ(tile.append_sender_at(delayed_sender_row(), 19).error(),
              schedule("overlapping outgoing messages"));
    EXPECT_EQ(tile, before);
    tile.receive_events = {pointer(36)};
    EXPECT_EQ(tile.append_sender_at(delayed_sender_row(), 30).error(),
              schedule("unencodable initial send control"));
    EXPECT_EQ(tile.append_sender_at(delayed_sender_row(), 31).error(),
              schedule("unencodable initial send control"));
    // Touching the first message is fine.
    tile.receive_events.clear();
    ASSERT_TRUE(tile.append_sender_at(delayed_sender_row(), 20).has_value());
    EXPECT_EQ(tile.event_cycles, 35u);

    const auto program = tile.finish();
    ASSERT_TRUE(program.has_value()) << fmt::format("{}", program.error());
    EXPECT_EQ(plan_event_cycles(*program), 35u);
}

}  // namespace
}  // namespace zelk::target::exchange
