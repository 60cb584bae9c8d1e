/*
 * Checks the phase builder with small hand-made phases and with random ones. Transfers are
 * resolved against one shared topology, placed on a builder, and the resulting offsets, errors and
 * timelines are compared. Several tests write tile_states directly to set up a state that ordinary
 * appends would not easily reach. Where both search strengths matter, the same case runs with and
 * without trial encodings. The random test at the end ties the steps together, from resolving
 * through to validated programs.
 */
#include "zelk/target/exchange/phase_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "zelk/target/exchange/parse.hpp"
#include "zelk/target/exchange/row_timing.hpp"
#include "zelk/target/instruction.hpp"
#include "zelk/target/topology.hpp"

namespace zelk::target::exchange {
namespace {

using Destinations = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

// Must match the text the offset search compares against, because that is the one error it answers
// with a retry.
const ExchangeError ALIGNMENT = ExchangeError::Schedule{"SENDPICP instruction alignment"};

// Built on first use and then shared by the tests in this program.
const Topology& kesh() {
    static const Topology topology = Topology::kesh();
    return topology;
}

// Hands a resolving failure back to the caller, which the random test needs in order to skip such
// transfers. Destinations are pairs of tile number and address.
std::expected<ResolvedTransfer, ExchangeError> try_resolve(
    std::uint16_t source, const Destinations& destinations, std::uint32_t words,
    TransferWidth width = TransferWidth::Word32) {
    PhysicalTransfer transfer{
        .source = source,
        .source_addresses = {0x10000},
        .destinations = {},
        .words = words,
        .width = width,
    };
    for (const auto& [tile, address] : destinations)
        transfer.destinations.push_back({tile, address});
    return transfer.resolve(kesh(), std::nullopt);
}

// For transfers that are expected to resolve. ADD_FAILURE does not stop the test, so an empty
// transfer is returned to let it run on to its end.
ResolvedTransfer resolve(std::uint16_t source, const Destinations& destinations,
                         std::uint32_t words, TransferWidth width = TransferWidth::Word32) {
    auto resolved = try_resolve(source, destinations, words, width);
    if (!resolved.has_value()) ADD_FAILURE() << fmt::format("{}", resolved.error());
    return resolved.value_or(ResolvedTransfer{});
}

TEST(PhaseProgramBuilder, WithoutTiles) {
    const PhaseProgramBuilder builder(0);
    EXPECT_EQ(builder.event_cycles(), 0u);
    EXPECT_EQ(builder.finish(), PhasePrograms{});

    // The builder above is const and appending is not, hence the copy.
    PhaseProgramBuilder copy = builder;
    const ResolvedTransfer transfer = resolve(3, {{4, 0x60000}}, 16);
    // Source 3 and receiver 4 are both unknown here. Expecting 3 pins down that the source is
    // looked up first.
    const ExchangeError unknown = ExchangeError::Tile{3};
    EXPECT_EQ(copy.append_transfer_at(transfer, 0).error(), unknown);
    EXPECT_EQ(copy.transfer_timing_at(transfer, 0).error(), unknown);
    EXPECT_EQ(copy.earliest_transfer_offset(transfer, 0).error(), unknown);
    EXPECT_EQ(copy.transfer_is_encodable_at(transfer, 0).error(), unknown);
}

TEST(PhaseProgramBuilder, UnknownReceiverLeavesTheBuilderUnchanged) {
    PhaseProgramBuilder builder(4);
    // Tiles 0 to 3 exist, so the source and the first receiver are fine and the failure comes from
    // the second receiver, after part of the work is done.
    const ResolvedTransfer transfer = resolve(0, {{2, 0x60000}, {6, 0x60000}}, 16);
    EXPECT_EQ(builder.append_transfer_at(transfer, 0).error(),
              ExchangeError{ExchangeError::Tile{6}});
    EXPECT_EQ(builder, PhaseProgramBuilder(4));
}

TEST(PhaseProgramBuilder, AppendIsAllOrNothing) {
    PhaseProgramBuilder builder(8);
    const ResolvedTransfer transfer = resolve(0, {{1, 0x60000}, {5, 0x70000}}, 100);
    const auto timing = builder.append_transfer_at(transfer, 0);
    ASSERT_TRUE(timing.has_value()) << fmt::format("{}", timing.error());
    // Timing does not check whether the sender is free, so asking again after the append gives the
    // same answer.
    EXPECT_EQ(timing, builder.transfer_timing_at(transfer, 0).value_or(PhaseTransferTiming{}));
    // A Word32 transfer sends one word per cycle here: 100 words take 100 cycles.
    EXPECT_EQ(timing->payload_end - timing->payload_start, 100u);
    EXPECT_EQ(timing->receiver_payload_ends.size(), 2u);
    // This is the only transfer placed, so its horizon is the horizon of the phase.
    EXPECT_EQ(builder.event_cycles(), timing->horizon);

    const PhaseProgramBuilder after_first = builder;
    // The sender and the receivers are all busy at offset 0. The sender is planned first, so its
    // error is the one reported.
    EXPECT_EQ(builder.append_transfer_at(transfer, 0).error(),
              ExchangeError{ExchangeError::Schedule{"overlapping outgoing messages"}});
    EXPECT_EQ(builder, after_first);
    // A free sender and a free first receiver, but a busy second one: nothing is placed.
    const ResolvedTransfer late = resolve(2, {{3, 0x60000}, {1, 0x61000}}, 100);
    EXPECT_EQ(builder.append_transfer_at(late, 0).error(),
              ExchangeError{ExchangeError::Schedule{"overlapping receive streams"}});
    EXPECT_EQ(builder, after_first);
}

TEST(PhaseProgramBuilder, PairedSendWaitsForItsPartner) {
    const std::uint16_t partner = kesh().paired_logical(0).value();
    const std::uint16_t receiver_partner = kesh().paired_logical(4).value();
    // A paired transfer names both tiles of the receiving pair, and resolving it reserves the
    // sender's partner.
    const ResolvedTransfer transfer =
        resolve(0, {{4, 0x60000}, {receiver_partner, 0x60000}}, 256, TransferWidth::Paired64);
    ASSERT_EQ(transfer.reserved_source, partner);

    PhaseProgramBuilder builder(8);
    // Only the horizon is set, without any events, so nothing but the wait for the partner can
    // push the offset to 500.
    builder.tile_states[partner].event_cycles = 500;
    for (const bool validate : {false, true}) {
        const auto offset = builder.earliest_transfer_offset_impl(transfer, 0, validate);
        ASSERT_TRUE(offset.has_value()) << fmt::format("{}", offset.error());
        // A lower bound rather than an exact value, because the other constraints may ask for a
        // later offset.
        EXPECT_GE(*offset, 500u);
    }
    const auto offset = builder.earliest_transfer_offset(transfer, 0).value();
    const auto timing = builder.append_transfer_at(transfer, offset);
    ASSERT_TRUE(timing.has_value()) << fmt::format("{}", timing.error());
    EXPECT_GE(builder.tile_states[partner].event_cycles, timing->sender_horizon);
    // The partner is kept busy through its horizon alone and gains no send or receive of its own.
    EXPECT_TRUE(builder.tile_states[partner].senders.empty());
    EXPECT_TRUE(builder.tile_states[partner].receive_events.empty());
}

TEST(PhaseProgramBuilder, BackToBackStreamReplacesTheTeardown) {
    PhaseProgramBuilder builder(8);
    const ResolvedTransfer first = resolve(0, {{2, 0x60000}}, 100);
    ASSERT_TRUE(builder.append_transfer_at(first, 0).has_value());
    const ReceiveStream stream = builder.tile_states[2].receive_stream.value();
    // 100 words of 4 bytes are 400 bytes, so the stream expects its next word at 0x60000 + 400.
    EXPECT_EQ(stream.next_address, 0x60000u + 400u);

    // Continues right behind the first stream's data: no new pointer needed.
    const ResolvedTransfer second = resolve(1, {{2, 0x60000 + 400}}, 100);
    const auto offset = builder.earliest_transfer_offset(second, 0);
    ASSERT_TRUE(offset.has_value()) << fmt::format("{}", offset.error());
    // Appends to the tile's schedule directly rather than through the builder, because this call
    // returns the window whose source_start is checked next. Sender tile 1 therefore stays empty.
    const auto window =
        builder.tile_states[2].append_receiver_at(second.plan.receivers[0], *offset, second.words);
    ASSERT_TRUE(window.has_value()) << fmt::format("{}", window.error());
    // The second stream takes over on the very cycle the first one ends, with no gap.
    EXPECT_EQ(window->source_start, stream.source_end_cycles);

    const auto& events = builder.tile_states[2].receive_events;
    // Counts the events on the cycle of the switch. Two would mean that the first stream's
    // teardown was kept beside the second stream's source selection.
    const auto at_switch = std::count_if(events.begin(), events.end(), [&](const ReceiveEvent& e) {
        return e.cycles == stream.source_end_cycles;
    });
    EXPECT_EQ(at_switch, 1);
    // The single pointer write is the first stream's; the second carries on at the address already
    // reached.
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(),
                      [](const ReceiveEvent& e) { return e.kind == ReceiveEventKind::Pointer; }),
        1);
    // Both streams together have moved 2 * 400 = 800 bytes.
    EXPECT_EQ(builder.tile_states[2].receive_stream->next_address, 0x60000u + 800u);
}

TEST(PhaseProgramBuilder, ContinuingStreamStillWaitsForThePreviousPayload) {
    // A 52-word row writes its pointer one cycle closer to its source than a
    // 100-word row: back to back, its payload would start before the previous
    // payload has ended.
    PhaseProgramBuilder builder(8);
    ASSERT_TRUE(builder.append_transfer_at(resolve(0, {{2, 0x60000}}, 100), 0).has_value());
    const ReceiveStream stream = builder.tile_states[2].receive_stream.value();
    const ResolvedTransfer second = resolve(1, {{2, 0x60000 + 400}}, 52);
    for (const bool validate : {false, true}) {
        const auto offset = builder.earliest_transfer_offset_impl(second, 0, validate);
        ASSERT_TRUE(offset.has_value()) << fmt::format("{}", offset.error());
        const auto timing = builder.transfer_timing_at(second, *offset).value();
        // Equality shows that the search waits for the previous payload and not a cycle longer.
        EXPECT_EQ(timing.receiver_payload_starts[0], stream.pointer_end_cycles);
        // The append goes to a copy so that the second round starts from the same timelines.
        PhaseProgramBuilder copy = builder;
        EXPECT_TRUE(copy.append_transfer_at(second, *offset).has_value());
    }
}

TEST(PhaseProgramBuilder, ReceiveStreamsDoNotOverlap) {
    PhaseProgramBuilder builder(8);
    ASSERT_TRUE(builder.append_transfer_at(resolve(0, {{2, 0x60000}}, 100), 0).has_value());
    // 0x70000 does not continue the first stream, which ends at 0x60000 + 400. Sender 1 is idle,
    // so the receiver is the sole cause of the conflict.
    const ResolvedTransfer other = resolve(1, {{2, 0x70000}}, 100);
    EXPECT_EQ(builder.append_transfer_at(other, 0).error(),
              ExchangeError{ExchangeError::Schedule{"overlapping receive streams"}});
    const auto offset = builder.earliest_transfer_offset(other, 0);
    ASSERT_TRUE(offset.has_value());
    EXPECT_TRUE(builder.append_transfer_at(other, *offset).has_value());
    EXPECT_TRUE(builder.finish().has_value());
}

class TrialEncoding : public ::testing::Test {
  protected:
    // A transfer whose receiver, at every offset, gets its pointer write and its
    // mux teardown on the same cycle: one SENDPICP at an even word index.
    void SetUp() override {
        const std::uint16_t physical = kesh().physical(RECEIVER).value();
        // The division drops the remainder. A physical number of 200, for example, would give 2 *
        // (200 / 64) = 6 and a transfer of 58 words.
        const std::uint32_t row_term = 2u * (physical / 64u);
        // Ensures the physical number is at least 64, so that the term really contributes to the
        // word count.
        ASSERT_GE(row_term, 2u);
        transfer = resolve(0, {{RECEIVER, 0x60000}}, 52 + row_term);
        const ReceiveRowTiming timing = receive_row_timing(transfer.plan.receivers[0], 0).value();
        // Proves the premise of these tests: the pointer write falls exactly one transfer length
        // after the source selection, where the teardown also sits.
        ASSERT_EQ(timing.pointer_cycles, *timing.source_cycles + transfer.words);
        pair_cycle = *timing.pointer_cycles;
    }

    // The tests below build RECEIVER + 1 tiles, which makes this the last valid tile number.
    static constexpr std::uint16_t RECEIVER = 200;
    ResolvedTransfer transfer;
    // The shared cycle at offset 0. At offset n it lies n cycles later.
    std::uint32_t pair_cycle = 0;
};

TEST_F(TrialEncoding, RetriesOneCycleLaterOnlyForAlignment) {
    // A format write two cycles before the pair leaves one cycle for padding
    // behind two words: the SENDPICP cannot reach an even index at offset 0.
    PhaseProgramBuilder builder(RECEIVER + 1);
    builder.tile_states[RECEIVER].receive_events = {
        {pair_cycle - 2, delay_pic(0, 1, 1), ReceiveEventKind::Format}};
    // One past the format write: the write is at pair_cycle - 2, so the horizon is pair_cycle - 1.
    builder.tile_states[RECEIVER].event_cycles = pair_cycle - 1;

    // The timelines alone have room at offset 0, so the search without trial encodings stops
    // there.
    EXPECT_EQ(builder.earliest_transfer_offset_deferred(transfer, 0), 0u);
    EXPECT_EQ(builder.transfer_is_encodable_at(transfer, 0).error(), ALIGNMENT);
    // One cycle later there are two free cycles between the format write and the pair instead of
    // one, enough to reach an even index.
    EXPECT_EQ(builder.earliest_transfer_offset(transfer, 0), 1u);
    EXPECT_TRUE(builder.transfer_is_encodable_at(transfer, 1).has_value());

    // The deferred schedule fails only when the phase is finished.
    PhaseProgramBuilder deferred = builder;
    // Appending checks the timelines and not the encoding, so this succeeds even though the
    // program cannot be encoded.
    ASSERT_TRUE(deferred.append_transfer_at(transfer, 0).has_value());
    EXPECT_EQ(deferred.finish().error(), ALIGNMENT);
    ASSERT_TRUE(builder.append_transfer_at(transfer, 1).has_value());
    EXPECT_TRUE(builder.finish().has_value());
}

TEST_F(TrialEncoding, ReturnsEveryOtherEncodingError) {
    // A control at cycle 0 can never be encoded: nothing may issue before it.
    PhaseProgramBuilder builder(RECEIVER + 1);
    builder.tile_states[RECEIVER].receive_events = {
        {0, delay_pic(0, 1, 1), ReceiveEventKind::Format}};
    // The horizon lies one past the control at cycle 0, as it would after a real append.
    builder.tile_states[RECEIVER].event_cycles = 1;

    EXPECT_EQ(builder.earliest_transfer_offset_deferred(transfer, 0), 0u);
    // The control at cycle 0 is there whatever offset is tried, so retrying would only walk
    // towards the offset overflow. The error has to come back at once.
    EXPECT_EQ(builder.earliest_transfer_offset(transfer, 0).error(),
              ExchangeError{ExchangeError::Schedule{"receive control issue interval"}});
}

TEST(PhaseTransferTiming, PayloadCompletionIsTheLatestEnd) {
    PhaseTransferTiming timing;
    timing.payload_end = 50;
    // Without receivers the sender's own end counts.
    EXPECT_EQ(timing.payload_completion(), 50u);
    // The largest value sits in the middle, so taking the first or the last entry would not pass.
    timing.receiver_payload_ends = {40, 90, 70};
    EXPECT_EQ(timing.payload_completion(), 90u);
}

// Random phases over the kesh tiles: whatever the builder accepts finishes, and
// every finished program proves itself against its tile's schedule.
TEST(PhaseProgramBuilder, RandomPhasesRoundTrip) {
    // A fixed seed repeats the same sequence on each run, so a failing phase can be reproduced.
    std::mt19937 random(0x5eed);
    const auto draw = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    for (int phase = 0; phase < 12; ++phase) {
        // Even phases search with trial encodings and must finish. Odd ones search without them
        // and may fail on alignment.
        const bool validate = phase % 2 == 0;
        // Sixty transfers on 16 tiles crowd the timelines and force waiting; the later six phases
        // spread them over the full tile count.
        const std::uint16_t tiles = phase < 6 ? 16 : KESH_TILE_COUNT;
        PhaseProgramBuilder builder(tiles);
        std::vector<std::uint32_t> next_address(tiles, 0x60000);
        for (int n = 0; n < 60; ++n) {
            const auto source = static_cast<std::uint16_t>(draw(0, tiles - 1));
            Destinations destinations;
            const std::uint32_t receivers = draw(1, 3);
            const bool paired = draw(0, 3) == 0;
            // Paired counts are even and run from 128 to 600 words; the others from 1 to 300.
            const std::uint32_t words = paired ? 2 * draw(64, 300) : draw(1, 300);
            // A paired pass adds two destinations, so a draw of 3 receivers ends up with 4.
            while (destinations.size() < receivers) {
                auto tile = static_cast<std::uint16_t>(draw(0, tiles - 1));
                // Clearing the lowest bit turns tile 7 into 6, the first of its pair.
                if (paired) tile &= ~1u;  // logical pairs are 2k and 2k + 1
                // A paired send also occupies the sender's partner: with source 5, the pair
                // starting at tile 4 is refused. Duplicates are refused too, which keeps the tiles
                // of a transfer distinct.
                const bool taken = tile == source || (paired && tile == (source & ~1u)) ||
                                   std::any_of(destinations.begin(), destinations.end(),
                                               [&](const auto& d) { return d.first == tile; });
                if (taken) continue;
                // Half of the receives continue the tile's previous stream.
                if (draw(0, 1) == 0) next_address[tile] += 0x400;
                destinations.push_back({tile, next_address[tile]});
                if (paired) destinations.push_back({static_cast<std::uint16_t>(tile + 1), 0x60000});
                // Four bytes per word: 100 words move the next address on by 400.
                next_address[tile] += words * 4;
            }
            const auto resolved =
                try_resolve(source, destinations, words,
                            paired ? TransferWidth::Paired64 : TransferWidth::Word32);
            // Some paired counts put two controls of a receiver row on one cycle.
            if (!resolved.has_value()) continue;
            const ResolvedTransfer& transfer = *resolved;

            const auto offset =
                builder.earliest_transfer_offset_impl(transfer, draw(0, 200), validate);
            ASSERT_TRUE(offset.has_value()) << fmt::format("{}", offset.error());
            // An offset from either kind of search must be accepted by the append, since both
            // respect the timelines.
            const auto appended = builder.append_transfer_at(transfer, *offset);
            ASSERT_TRUE(appended.has_value())
                << fmt::format("{} at {}: {}", n, *offset, appended.error());
        }

        for (std::size_t tile = 0; tile < tiles; ++tile) {
            const TileProgramSchedule& schedule = builder.tile_states[tile];
            const auto program = schedule.finish();
            // A failure is allowed only in phases searched without trial encodings, and then only
            // for alignment.
            if (!program.has_value()) {
                EXPECT_FALSE(validate) << fmt::format("{}", program.error());
                EXPECT_EQ(program.error(), ALIGNMENT);
                continue;
            }
            const auto proved = validate_tile_program(tile, schedule, *program);
            EXPECT_TRUE(proved.has_value()) << tile << ": " << fmt::format("{}", proved.error());
        }

        const auto finished = builder.finish();
        // One tile that does not encode fails the whole phase, so there is nothing further to
        // compare.
        if (!finished.has_value()) {
            EXPECT_FALSE(validate);
            continue;
        }
        EXPECT_EQ(finished->event_cycles, builder.event_cycles());
        for (std::size_t tile = 0; tile < tiles; ++tile) {
            const std::uint32_t cycles = builder.tile_states[tile].event_cycles;
            EXPECT_EQ(finished->tile_event_cycles[tile], cycles);
            // A tile has a program exactly when its horizon is not 0. ASSERT stops here on a
            // mismatch, before the missing program would be dereferenced.
            ASSERT_EQ(finished->programs[tile].has_value(), cycles != 0);
            if (cycles != 0) {
                // The cycle count worked out from the encoded words must agree with the timeline
                // they came from.
                EXPECT_EQ(plan_event_cycles(*finished->programs[tile]), cycles);
            }
        }
    }
}

}  // namespace
}  // namespace zelk::target::exchange
