/*
 * Checks where transfers land in a phase and what the schedule records about them. One append is
 * compared with timings taken from a separate builder; the access list and the offset search run
 * on hand-written accesses; a single placement runs against a recorded delivery; and whole
 * scheduling runs are compared with and without encoding checks. Memory elements follow from
 * addresses at 16 KiB each, so the addresses chosen in a test decide whether two accesses meet.
 */
#include "zelk/codegen/exchange/materialize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "zelk/codegen/exchange/test_fixtures.hpp"

namespace zelk::codegen::exchange {
namespace {

using E = ExchangeLoweringError;
using package::ExchangeActivityKind;
using target::MemoryElement;
using target::exchange::PhaseProgramBuilder;
using target::exchange::PhaseTransferTiming;
using testing::transfer;

// Element 24 holds [0x60000, 0x64000), element 25 the next 16 KiB.
constexpr MemoryElement E24{false, 24};

TEST(MaterializedSchedule, RecordsTheSendTheReceiveAndTheNewAvailabilities) {
    const target::Topology topology = target::Topology::kesh();
    const std::vector<PendingTransfer> transfers{transfer(0, 0x60000, {{1, 0x61000}}, 16)};
    const auto bases = incoming_bases(transfers, 2).value();

    // A second builder given the same transfer and the same requested offset 0 supplies the
    // expected timing, so the assertions need no fixed cycle numbers that would change with the
    // topology.
    PhaseProgramBuilder reference(2);
    const auto resolved = transfers[0].physical.resolve(topology, bases[1]).value();
    const PhaseTransferTiming timing =
        reference
            .transfer_timing_at(resolved,
                                reference.earliest_transfer_offset_deferred(resolved, 0).value())
            .value();

    MaterializedSchedule schedule(2, false);
    EXPECT_EQ(schedule.append(topology, transfers, bases, 0, 0), timing.payload_completion());
    // With one destination the completion is the later of two payload ends, the sender's and the
    // receiver's.
    EXPECT_EQ(timing.payload_completion(),
              std::max(timing.payload_end, timing.receiver_payload_ends[0]));
    EXPECT_EQ(schedule.activities[0],
              (std::vector<ExchangeActivity>{{0, ExchangeActivityKind::Send, timing.payload_start,
                                              timing.payload_end, 0x60000, 16}}));
    EXPECT_EQ(schedule.activities[1],
              (std::vector<ExchangeActivity>{{0, ExchangeActivityKind::Receive,
                                              timing.receiver_payload_starts[0],
                                              timing.receiver_payload_ends[0], 0x61000, 16}}));
    EXPECT_EQ(schedule.tile_availability[0].send, timing.payload_end);
    EXPECT_EQ(schedule.tile_availability[1].receive, timing.receiver_payload_ends[0]);
    // The memory access lasts until the sender's horizon, while the activity and the availability
    // above end with the payload. Confusing the two ends would let a later transfer into the
    // element too early, or hold the tile too long.
    EXPECT_EQ(schedule.memory_accesses[0].sends,
              (std::vector<MemoryAccess>{{timing.payload_start, timing.sender_horizon, {E24}}}));
    // 0x61000 / 0x4000 rounds down to 24, the same element number as the source but on tile 1. The
    // access ends at the receiver's horizon.
    EXPECT_EQ(schedule.memory_accesses[1].receives,
              (std::vector<MemoryAccess>{{timing.receiver_payload_starts[0],
                                          timing.receiver_horizons[0],
                                          {{false, 0x61000 / 0x4000}}}}));
    EXPECT_EQ(schedule.scheduled_sends[0], (std::vector<ScheduledSend>{{low::LowShardId(0), 0}}));
}

TEST(MemoryAccessList, KeepsEachAccessWithItsOwnElementsInOnePool) {
    constexpr MemoryElement E25{false, 25};
    MemoryAccessList list;
    list.push_back({0, 10, {E24, E25}});
    // Eight words are 32 bytes, so the access runs from 0x63ff0 to 0x64010 and crosses 0x64000. It
    // must therefore record both elements 24 and 25.
    list.push_back_words(20, 30, 0x63ff0, 8);
    // An access without elements still takes a record, so later records keep their positions.
    list.push_back(40, 50, {});
    EXPECT_EQ(list, MemoryAccessList({{0, 10, {E24, E25}}, {20, 30, {E24, E25}}, {40, 50, {}}}));
    // The same elements and cycles split otherwise between the accesses differ.
    EXPECT_NE(list, MemoryAccessList({{0, 10, {E24}}, {20, 30, {E25, E24, E25}}, {40, 50, {}}}));
    // `near` may also return accesses that do not overlap the cycles, so the test looks the second
    // access up by its start instead of relying on its position or on the size of the result.
    const auto near = list.near(25, 26);
    const auto second = std::find_if(near.begin(), near.end(),
                                     [](const auto& access) { return access.start == 20; });
    ASSERT_NE(second, near.end());
    const auto elements = list.elements(*second);
    EXPECT_EQ(std::vector<MemoryElement>(elements.begin(), elements.end()),
              (std::vector<MemoryElement>{E24, E25}));
}

// The timing already describes the transfer at the candidate offset: the window is [150, 250) in
// phase cycles. To clear an access that ends at 300 it must move by 300 - 150 = 150 cycles, so
// candidate 40 becomes 190.
TEST(MemorySafeTransferOffset, MovesASendOrAReceivePastAConflictingAccessOfItsElement) {
    std::vector<TileMemorySchedule> memory(3);
    // Tile 1 both receives into and sends out of element 24 during [100, 300). Thus the same
    // numbers serve the two directions checked below.
    memory[1].receives.push_back({100, 300, {E24}});
    memory[1].sends.push_back({100, 300, {E24}});
    memory[1].sends.push_back({400, 500, {{false, 26}}});
    const PhaseTransferTiming timing{150, 200, 250, {150}, {200}, {250}, 250};
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> receivers{{150, 250}};
    const auto safe = [&](const PendingTransfer& pending, std::uint32_t candidate) {
        return memory_safe_transfer_offset(memory, pending.physical, pending.source_elements,
                                           timing, receivers, candidate);
    };
    // Sending out of element 24 of tile 1 while [100, 300) delivers into it.
    EXPECT_EQ(safe(transfer(1, 0x60000, {{2, 0x70000}}, 16), 40), 190u);
    // 0x64000 is the first byte of element 25, which has no recorded receive, so the candidate
    // stays although the cycles overlap.
    EXPECT_EQ(safe(transfer(1, 0x64000, {{2, 0x70000}}, 16), 40), 40u);
    // Delivering into element 24 of tile 1 while [100, 300) sends out of it.
    EXPECT_EQ(safe(transfer(2, 0x70000, {{1, 0x60100}}, 16), 40), 190u);
    // Element 26 is busy only from 400 on.
    EXPECT_EQ(safe(transfer(2, 0x70000, {{1, 0x68000}}, 16), 40), 40u);
    // The needed shift of 150 does not fit: 0xffffff80 is only 128 below 2^32. The search must
    // report the overflow instead of wrapping to a small offset.
    EXPECT_EQ(safe(transfer(1, 0x60000, {{2, 0x70000}}, 16), 0xffffff80),
              std::unexpected(E(E::Overflow{})));
}

// The window is again [150, 250). An access of element 24 that ends at 400 moves the transfer by
// 250. In the last case one access ends exactly at 150 and the other starts at 300, so nothing
// overlaps and 40 stays.
TEST(MemorySafeTransferOffset, FindsAConflictBehindLaterAccessesAndInAnyRecordedOrder) {
    const PhaseTransferTiming timing{150, 200, 250, {150}, {200}, {250}, 250};
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> receivers{{150, 250}};
    const PendingTransfer out_of_24 = transfer(1, 0x60000, {{2, 0x70000}}, 16);
    const PendingTransfer into_24 = transfer(2, 0x70000, {{1, 0x60100}}, 16);
    struct Case {
        std::vector<MemoryAccess> accesses;
        std::uint32_t safe;
    };
    // A long access of element 24 recorded before short ones of other
    // elements that end before the window, and the same recorded out of order.
    const std::vector<Case> cases{
        {{{0, 400, {E24}}, {10, 20, {{false, 25}}}, {30, 40, {{false, 26}}}}, 40 + 250},
        {{{30, 40, {{false, 26}}}, {0, 400, {E24}}, {10, 20, {{false, 25}}}}, 40 + 250},
        {{{10, 20, {{false, 25}}}, {0, 150, {E24}}, {300, 310, {E24}}}, 40},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<TileMemorySchedule> memory(3);
        // The same list goes to both sides: a send is checked against the receives and a delivery
        // against the sends, so each case covers both directions.
        memory[1].receives = cases[i].accesses;
        memory[1].sends = cases[i].accesses;
        EXPECT_EQ(memory_safe_transfer_offset(memory, out_of_24.physical,
                                              out_of_24.source_elements, timing, receivers, 40),
                  cases[i].safe)
            << "case " << i;
        EXPECT_EQ(memory_safe_transfer_offset(memory, into_24.physical, into_24.source_elements,
                                              timing, receivers, 40),
                  cases[i].safe)
            << "case " << i;
    }
}

TEST(AppendTransfer, PlacesASendBehindADeliveryIntoItsElementAndRejectsEmptyPayloads) {
    const target::Topology topology = target::Topology::kesh();
    std::vector<TileMemorySchedule> memory(3);
    memory[1].receives.push_back({0, 300, {E24}});
    const auto place = [&](const PendingTransfer& pending) {
        // A new builder for each placement keeps an earlier transfer from delaying the next one,
        // which leaves the recorded delivery as the only difference between the two results.
        PhaseProgramBuilder builder(3);
        const auto resolved = pending.physical.resolve(topology, std::nullopt).value();
        return append_transfer(memory, pending.physical, resolved, pending.source_elements, 0,
                               builder, false);
    };
    const auto moved = place(transfer(1, 0x60000, {{2, 0x70000}}, 16));
    ASSERT_TRUE(moved.has_value()) << support::debug_form(moved.error());
    // Only a lower bound is checked, as the builder may place the payload later than the end of
    // the delivery.
    EXPECT_GE(moved->payload_start, 300u);
    const auto free = place(transfer(1, 0x64000, {{2, 0x70000}}, 16));
    ASSERT_TRUE(free.has_value()) << support::debug_form(free.error());
    EXPECT_LT(free->payload_start, 300u);

    PendingTransfer valid = transfer(1, 0x64000, {{2, 0x70000}}, 16);
    PhaseProgramBuilder builder(3);
    const auto resolved = valid.physical.resolve(topology, std::nullopt).value();
    PendingTransfer empty = valid;
    // The source elements stay filled in here, so the zero word count alone causes the error. The
    // call after it does the opposite, with 16 words and no elements.
    empty.physical.words = 0;
    EXPECT_EQ(
        append_transfer(memory, empty.physical, resolved, empty.source_elements, 0, builder, false),
        std::unexpected(E(E::UnalignedPayload{})));
    EXPECT_EQ(append_transfer(memory, valid.physical, resolved, {}, 0, builder, false),
              std::unexpected(E(E::UnalignedPayload{})));
}

TEST(MaterializeGreedySchedule,
     ReschedulesWithChecksOnlyWhenTheTrialFinishMissesSendpicpAlignment) {
    const target::Topology topology = target::Topology::kesh();
    // Returns the public result next to the two single runs, without and with checks, so that a
    // test can tell which run the public function kept.
    const auto schedule_of = [&](const std::vector<PendingTransfer>& transfers) {
        const auto bases = incoming_bases(transfers, 206).value();
        return std::tuple{materialize_greedy_schedule(topology, transfers, bases, 206),
                          materialize_greedy_schedule_impl(topology, transfers, bases, 206, false),
                          materialize_greedy_schedule_impl(topology, transfers, bases, 206, true)};
    };

    const auto [simple, simple_deferred, simple_checked] =
        schedule_of({transfer(200, 0x60000, {{201, 0x70000}}, 16)});
    ASSERT_TRUE(simple_deferred.has_value());
    EXPECT_TRUE(simple_deferred->builder.finish().has_value());
    EXPECT_FALSE(simple_deferred->validate_encoding);
    // Equality includes the `validate_encoding` flag, so this also shows that the run without
    // checks was returned.
    EXPECT_EQ(simple, simple_deferred);

    // Six tiles sending to one another: placed without checks, tile programs
    // end up unencodable.
    std::vector<PendingTransfer> crossing;
    // One entry per transfer, with the source tile first and its destinations after it; `words`
    // below holds the payload at the same position.
    const std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> routes{
        {204, {200, 202}}, {202, {200, 204, 205}}, {203, {202, 200, 201}}, {204, {202}},
        {203, {202, 200}}, {202, {205}},           {205, {201, 202}},      {203, {202, 201}},
        {204, {205, 203}}, {201, {205}},           {200, {203, 205}}};
    const std::vector<std::uint32_t> words{68, 31, 26, 70, 60, 37, 70, 77, 2, 48, 16};
    // The addresses step by 0x400 bytes, or 256 words, and the largest payload is 77 words, so no
    // two payloads overlap in memory. Sources stay in element 24 and destinations in element 28,
    // so memory conflicts do not affect the placement.
    for (std::uint32_t i = 0; i < routes.size(); ++i) {
        std::vector<target::exchange::TransferEndpoint> destinations;
        for (const std::uint16_t tile : routes[i].second)
            destinations.push_back({tile, 0x70000 + 0x400 * i});
        crossing.push_back(transfer(routes[i].first, 0x60000 + 0x400 * i, destinations, words[i]));
    }
    const auto [rescheduled, deferred, checked] = schedule_of(crossing);
    ASSERT_TRUE(deferred.has_value());
    // Placing the transfers succeeds; the trouble shows only when the whole phase is encoded. That
    // is the condition that sets off the second run.
    EXPECT_EQ(deferred->builder.finish(), std::unexpected(target::exchange::ExchangeError::Schedule{
                                              "SENDPICP instruction alignment"}));
    ASSERT_TRUE(rescheduled.has_value()) << support::debug_form(rescheduled.error());
    EXPECT_TRUE(rescheduled->validate_encoding);
    EXPECT_EQ(rescheduled, checked);
    EXPECT_TRUE(rescheduled->builder.finish().has_value());
}

}  // namespace
}  // namespace zelk::codegen::exchange
