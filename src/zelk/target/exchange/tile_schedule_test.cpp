/*
 * Checks the timeline's appends and offset searches with small hand-worked cases and with seeded
 * random timelines. The hand-worked cases mostly use one sender row whose message covers [offset +
 * 5, offset + 15), so the expected numbers can be worked out on paper. The random tests compare
 * the lookups and searches by cycle with plain scans over the same entries, which must give the
 * same events, offsets and errors. Their inputs include lists out of time order and, on the
 * receive side, cycles up to UINT32_MAX, where wrapping would show.
 */
#include "zelk/target/exchange/tile_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <span>
#include <tuple>
#include <vector>

#include "zelk/support/expected.hpp"
#include "zelk/target/exchange/row_timing.hpp"
#include "zelk/target/exchange/rows.hpp"
#include "zelk/target/exchange/test_errors.hpp"
#include "zelk/target/exchange/transfers.hpp"
#include "zelk/target/instruction.hpp"
#include "zelk/target/topology.hpp"

namespace zelk::target::exchange {
namespace {

// A sender row whose ten payload words start 5 cycles after its offset.
ExchangeRow delayed_sender_row() {
    // At offset 10 this message covers [15, 25). The literal numbers in the tests below, down to
    // the + 5 and + 15 of the last one, depend on it.
    return {SYNC_SUPERVISOR_INSTRUCTION, delay(4), encode_send(9, 1, 0x40).value(),
            RETURN_INSTRUCTION};
}

ReceiveEvent pointer(std::uint32_t cycles) {
    return {cycles, delay_pic(0, 0, 0x100), ReceiveEventKind::Pointer};
}

TEST(TileProgramSchedule, EarliestSenderOffsetSkipsMessagesAndSendEntries) {
    TileProgramSchedule tile;
    // Built by hand with cycles 100 to 200, longer than the row's own ten words, as the list takes
    // the cycles it is given.
    tile.senders = {{delayed_sender_row(), 100, 200}};
    tile.event_cycles = 200;
    // Start 125 would overlap [100, 200): start where it ends, at 200.
    EXPECT_EQ(tile.earliest_sender_offset(delayed_sender_row(), 120), 195u);
    // Offsets 0 and 200 give [5, 15) and [205, 215), both clear of the message, so the requested
    // offset comes back unchanged.
    EXPECT_EQ(tile.earliest_sender_offset(delayed_sender_row(), 0), 0u);
    EXPECT_EQ(tile.earliest_sender_offset(delayed_sender_row(), 200), 200u);
    // A control on a send's first two cycles has no word to ride on.
    tile.receive_events = {pointer(201)};
    // The message pushes the offset to 195, but starts 200 and 201 each have the control on one of
    // their first two cycles, so the row starts at 202.
    EXPECT_EQ(tile.earliest_sender_offset(delayed_sender_row(), 120), 197u);
    // The end, 15 past the offset, comes to exactly 2^32 here and no longer fits, while the start
    // still does.
    EXPECT_EQ(tile.earliest_sender_offset(delayed_sender_row(), 0xfffffff1).error(),
              schedule("send offset overflow"));
}

TEST(TileProgramSchedule, EarliestSenderOffsetRefusesWhatAppendRefuses) {
    // The payload ends well inside the range; the row's later cycles do not.
    const std::vector<MulticastReceiver> receivers{{0, 14}};
    const auto plan = multicast_rows(0, 1, receivers, 1, 0);
    ASSERT_TRUE(plan.has_value());
    TileProgramSchedule tile;
    const std::uint32_t requested = 0xfffffffa;
    const auto appended = TileProgramSchedule(tile).append_sender_at(plan->sender, requested);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), schedule("sender event horizon overflow"));
    // The tile is still empty, as the append ran on a copy. Nothing pushes the search on, so the
    // requested offset itself must be refused, with the same error.
    const auto earliest = tile.earliest_sender_offset(plan->sender, requested);
    ASSERT_FALSE(earliest.has_value()) << *earliest;
    EXPECT_EQ(earliest.error(), appended.error());
}

TEST(TileProgramSchedule, AppendSenderAt) {
    TileProgramSchedule tile;
    ASSERT_TRUE(tile.append_sender_at(delayed_sender_row(), 10).has_value());
    EXPECT_EQ(tile.senders, (std::vector<ScheduledSenderRow>{{delayed_sender_row(), 15, 25}}));
    EXPECT_EQ(tile.event_cycles, 25u);

    const TileProgramSchedule before = tile;
    // Offset 19 gives [24, 34), which shares just cycle 24 with [15, 25). The refused append must
    // leave nothing behind.
    EXPECT_EQ(tile.append_sender_at(delayed_sender_row(), 19).error(),
              schedule("overlapping outgoing messages"));
    EXPECT_EQ(tile, before);
    tile.receive_events = {pointer(36)};
    // Offset 30 starts at 35 and meets the control on its second cycle; offset 31 starts at 36 and
    // meets it on its first.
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
    // The encoded program lasts as long as the timeline's horizon, the end of [25, 35).
    EXPECT_EQ(plan_event_cycles(*program), 35u);
}

using ListedEvents = std::vector<ReceiveEvent>;

// The events of `events` on `cycles`, in a fixed order for comparison.
ListedEvents on_cycle_by_scan(const ListedEvents& events, std::uint32_t cycles) {
    ListedEvents found;
    std::copy_if(events.begin(), events.end(), std::back_inserter(found),
                 [&](const ReceiveEvent& e) { return e.cycles == cycles; });
    return found;
}

// on_cycle promises no order, so both sides are sorted before they are compared. Instruction and
// kind break ties, since a sort by cycle alone could leave events of one cycle in either order.
ListedEvents sorted_events(std::span<const ReceiveEvent> events) {
    ListedEvents copy(events.begin(), events.end());
    std::sort(copy.begin(), copy.end(), [](const ReceiveEvent& a, const ReceiveEvent& b) {
        return std::tuple(a.cycles, a.instruction, a.kind) <
               std::tuple(b.cycles, b.instruction, b.kind);
    });
    return copy;
}

TEST(ReceiveEventList, FindsTheEventsOfACycleAsAScanDoes) {
    // A fixed seed repeats the same draws on each run, so a reported round and step can be reached
    // again.
    std::mt19937 random(0x11a7);
    const auto draw = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    // Cycles crowd a few values, so events share and touch cycles, up to the largest.
    const auto cycle = [&](std::uint32_t base) {
        // Clamped at the top instead of wrapping, so time does not jump back to 0.
        const std::uint32_t step = draw(0, 3);
        return base > UINT32_MAX - step ? UINT32_MAX : base + step;
    };
    // Few instructions and kinds on crowded cycles make equal events likely, which erase has to
    // handle.
    const auto event = [&](std::uint32_t cycles) {
        return ReceiveEvent{cycles, draw(0, 3), static_cast<ReceiveEventKind>(draw(0, 5))};
    };
    for (int round = 0; round < 40; ++round) {
        // Every fourth round starts 60 below the largest cycle and climbs towards it.
        std::uint32_t time = round % 4 == 0 ? UINT32_MAX - 60 : draw(0, 100);
        ListedEvents expected;
        ReceiveEventList list;
        if (round % 3 == 0) {
            // Assigned whole, in any order.
            for (std::uint32_t n = draw(0, 12); n > 0; --n) expected.push_back(event(cycle(time)));
            list = expected;
        }
        for (int step = 0; step < 150; ++step) {
            const std::uint32_t what = draw(0, 9);
            // Six draws in ten append and three erase. The last one clears, but only after a
            // second draw of one in ten, so lists have time to grow.
            if (what < 6) {
                // A window: mostly forward in time, now and then back.
                if (what == 0 && time >= 6) time -= 6;
                ListedEvents window;
                // Even a forward window can go back by up to 3 cycles, as its events are each
                // drawn 0 to 3 above the same time. It may also be empty.
                for (std::uint32_t n = draw(0, 4); n > 0; --n) window.push_back(event(cycle(time)));
                list.append(window);
                expected.insert(expected.end(), window.begin(), window.end());
                time = cycle(time);
            } else if (what < 9 && !expected.empty()) {
                const std::size_t position = draw(0, static_cast<std::uint32_t>(expected.size() - 1));
                list.erase(position);
                expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(position));
            } else if (what == 9 && draw(0, 9) == 0) {
                list.clear();
                expected.clear();
            }
            ASSERT_EQ(ListedEvents(list.begin(), list.end()), expected);
            // After erasures the list may still keep a sorted copy that the freshly built one has
            // no need of; equality must look past that.
            ASSERT_EQ(list, ReceiveEventList(expected));
            std::vector<std::uint32_t> probes{0, UINT32_MAX, time, time + 1};
            for (int n = 0; n < 8 && !expected.empty(); ++n) {
                const ReceiveEvent& e =
                    expected[draw(0, static_cast<std::uint32_t>(expected.size() - 1))];
                // Adding UINT32_MAX wraps to one less, so an event on 40 is probed at 40, 41 and
                // 39.
                for (const std::uint32_t delta : {0u, 1u, UINT32_MAX})
                    probes.push_back(e.cycles + delta);
            }
            for (const std::uint32_t probe : probes)
                ASSERT_EQ(sorted_events(list.on_cycle(probe)), sorted_events(on_cycle_by_scan(expected, probe)))
                    << "round " << round << " step " << step << " cycle " << probe;
        }
    }
}

// The receiver search as a scan over every placed event and send.
std::expected<std::uint32_t, ExchangeError> earliest_receiver_offset_by_scan(
    const TileProgramSchedule& tile, const ExchangeRow& row, std::uint32_t words,
    std::uint32_t requested) {
    const ReceiveRowTiming timing = ZELK_TRY(receive_row_timing(row, 0));
    // Every receiver row here starts a new stream: the stream bounds are the
    // search's own and are not under test.
    for (std::uint32_t candidate = requested;; ++candidate) {
        const ScheduledReceiverWindow window =
            ZELK_TRY(scheduled_receive_window(timing, candidate, words, tile.receive_stream));
        bool blocked = false;
        for (const ReceiveEvent& fresh : window.events) {
            for (const ScheduledSenderRow& sender : tile.senders)
                blocked |= fresh.cycles == sender.start_cycles ||
                           (sender.start_cycles != UINT32_MAX &&
                            fresh.cycles == sender.start_cycles + 1);
            for (const ReceiveEvent& placed : tile.receive_events)
                blocked |= placed.cycles == fresh.cycles &&
                           !receive_events_can_share_instruction(fresh, placed);
        }
        if (!blocked) return candidate;
        // Tested before the increment, which would otherwise wrap to 0 and go on to offsets below
        // the request.
        if (candidate == UINT32_MAX) return std::unexpected(schedule("receive offset overflow"));
    }
}

TEST(TileProgramSchedule, EarliestReceiverOffsetAgreesWithAScan) {
    std::mt19937 random(0x0ff5e7);
    const auto draw = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    const Topology topology = Topology::kesh();
    std::vector<std::pair<ExchangeRow, std::uint32_t>> rows;
    // The 52-word row differs in its pointer cycle, as earliest_receiver_offset notes, so it is
    // searched beside shorter and longer ones.
    for (const std::uint32_t words : {1u, 16u, 52u, 300u}) {
        PhysicalTransfer transfer{.source = 0,
                                  .source_addresses = {0x10000},
                                  .destinations = {{5, 0x60000}, {9, 0x64000}},
                                  .words = words,
                                  .width = TransferWidth::Word32};
        const auto resolved = transfer.resolve(topology, std::nullopt);
        ASSERT_TRUE(resolved.has_value());
        // Each receiver row is kept with its word count, which the search needs beside the row.
        for (const ExchangeRow& row : resolved->plan.receivers) rows.emplace_back(row, words);
    }
    for (int round = 0; round < 300; ++round) {
        // Requests near the top of the range reach the overflow of the search.
        const std::uint32_t base = round % 10 == 0 ? UINT32_MAX - draw(0, 400) : draw(0, 400);
        const auto near = [&](std::uint32_t spread) {
            const std::uint32_t step = draw(0, spread);
            return base > UINT32_MAX - step ? UINT32_MAX : base + step;
        };
        TileProgramSchedule tile;
        ListedEvents events;
        for (std::uint32_t n = draw(0, 200); n > 0; --n)
            events.push_back({near(600), 0, static_cast<ReceiveEventKind>(draw(0, 5))});
        // Half the tiles hold their events in time order, as placed rows leave them.
        if (round % 2 == 0)
            std::stable_sort(events.begin(), events.end(),
                             [](const auto& a, const auto& b) { return a.cycles < b.cycles; });
        tile.receive_events = events;
        std::vector<std::uint32_t> starts;
        for (std::uint32_t n = draw(0, 6); n > 0; --n) starts.push_back(near(600));
        // Together with the sorting of events above, round modulo 4 runs through the four pairings
        // of sorted and as-drawn events and sends.
        if (round % 4 < 2) std::sort(starts.begin(), starts.end());
        // Empty messages will do: the receiver search looks at a send's start and the cycle after
        // it, not at its end.
        for (const std::uint32_t start : starts)
            tile.senders.push_back({delayed_sender_row(), start, start});
        // The search is const, so each row is tried on the same timeline. Near the top both sides
        // may run out of offsets, and their errors are compared as well.
        for (const auto& [row, words] : rows) {
            const std::uint32_t requested = near(300);
            EXPECT_EQ(tile.earliest_receiver_offset(row, words, requested),
                      earliest_receiver_offset_by_scan(tile, row, words, requested))
                << "round " << round << " requested " << requested;
        }
    }
}

// The sender search as a scan over every placed message and event, for
// offsets far from overflow.
std::expected<std::uint32_t, ExchangeError> earliest_sender_offset_by_scan(
    const TileProgramSchedule& tile, const ExchangeRow& row, std::uint32_t requested) {
    const SenderRowTiming base = ZELK_TRY(sender_row_timing(row, 0));
    for (std::uint32_t offset = requested;;) {
        // The test below keeps its cycles under 1000, so these additions cannot wrap.
        const std::uint32_t start = base.start_cycles + offset;
        const std::uint32_t end = base.end_cycles + offset;
        const auto blocking = std::find_if(
            tile.senders.begin(), tile.senders.end(), [&](const ScheduledSenderRow& placed) {
                return start < placed.end_cycles && placed.start_cycles < end;
            });
        if (blocking != tile.senders.end()) {
            if (blocking->end_cycles < base.start_cycles)
                return std::unexpected(schedule("send offset order"));
            // The same jump as in the search under test. The loop then starts over, because the
            // new place may meet another message.
            offset = blocking->end_cycles - base.start_cycles;
            continue;
        }
        const bool on_entry = std::any_of(tile.receive_events.begin(), tile.receive_events.end(),
                                          [&](const ReceiveEvent& e) {
                                              return e.cycles == start || e.cycles == start + 1;
                                          });
        if (!on_entry) return offset;
        ++offset;
    }
}

// Sends placed one after another, as a busy tile's are, or in any order (even
// overlapping, as only a hand-built timeline holds them): the searches by cycle
// find what a scan of every message finds.
TEST(TileProgramSchedule, SenderSearchesAgreeWithAScanInAnyOrder) {
    std::mt19937 random(0x5e4d);
    const auto draw = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    for (int round = 0; round < 200; ++round) {
        TileProgramSchedule tile;
        std::vector<ScheduledSenderRow> senders;
        std::uint32_t cycle = draw(0, 20);
        for (std::uint32_t n = draw(0, 40); n > 0; --n) {
            // Lengths and gaps may be 0, so the list also holds empty messages and messages that
            // touch.
            const std::uint32_t length = draw(0, 12);
            senders.push_back({delayed_sender_row(), cycle, cycle + length});
            cycle += length + draw(0, 6);
        }
        // A third of the rounds keep their order, a third swap the first and last message, and a
        // third redraw every start, so messages can overlap and go back in time.
        if (round % 3 == 1 && senders.size() > 1) std::swap(senders.front(), senders.back());
        if (round % 3 == 2)
            for (ScheduledSenderRow& sender : senders) {
                sender.start_cycles = draw(0, cycle);
                sender.end_cycles = sender.start_cycles + draw(0, 30);
            }
        tile.senders = senders;
        ListedEvents events;
        for (std::uint32_t n = draw(0, 20); n > 0; --n)
            events.push_back(pointer(draw(0, cycle + 20)));
        tile.receive_events = events;
        for (int probe = 0; probe < 20; ++probe) {
            const std::uint32_t requested = draw(0, cycle + 10);
            EXPECT_EQ(tile.earliest_sender_offset(delayed_sender_row(), requested),
                      earliest_sender_offset_by_scan(tile, delayed_sender_row(), requested))
                << "round " << round << " requested " << requested;
            std::uint32_t horizon = 0;
            const auto planned = tile.plan_sender_at(delayed_sender_row(), requested, horizon);
            const bool overlaps = std::any_of(
                senders.begin(), senders.end(), [&](const ScheduledSenderRow& placed) {
                    return requested + 5 < placed.end_cycles &&
                           placed.start_cycles < requested + 15;
                });
            // plan_sender_at tests overlap before controls, so an overlapping row must report this
            // phrase even when a control would refuse it too. A row refused for a control alone
            // counts as not overlapping here.
            EXPECT_EQ(!planned.has_value() &&
                          planned.error() == schedule("overlapping outgoing messages"),
                      overlaps)
                << "round " << round << " requested " << requested;
        }
    }
}

}  // namespace
}  // namespace zelk::target::exchange
