/*
 * Runs exchange lowering over small hand-built and random programs and compares the results with
 * exact values. Each test places shards on the tiles of an ExchangeFixture, adds phases of sends
 * and passes the fixture to lowered(), which lowers it against one shared topology. The tests pin
 * the shape of the per-tile lists, the words patched per repeat iteration, which of several
 * failures is returned, and that the worker count and an installed log receiver leave the result
 * unchanged. Shards must be created before the sends that name them, and phases are numbered in
 * the order they are added.
 */
#include "zelk/codegen/exchange/lower_exchanges.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zelk/codegen/exchange/test_fixtures.hpp"
#include "zelk/support/log.hpp"
#include "zelk/target/exchange/address_fields.hpp"
#include "zelk/target/exchange/transfers.hpp"

namespace zelk::codegen::exchange {
namespace {

using E = ExchangeLoweringError;
using low::LowShardId;
using testing::ExchangeFixture;
namespace log = support::log;

// Built on the first call and handed out by reference afterwards, so all lowerings in these tests
// share one target.
const target::Topology& kesh() {
    static const target::Topology topology = target::Topology::kesh();
    return topology;
}

std::expected<std::vector<PhysicalExchangePhase>, E> lowered(const ExchangeFixture& fixture) {
    return lower_exchanges(fixture.program, fixture.placement, kesh());
}

low::RepeatRun iterating(std::vector<LowShardId> inputs, LowShardId argument) {
    // Read before `inputs` is moved into the result below. The run has one iteration per input, so
    // three inputs give a count of 3.
    const auto count = static_cast<std::uint32_t>(inputs.size());
    return {{std::nullopt, std::nullopt, low::WorkReason::Repeat{}},
            count,
            {},
            {},
            {{std::move(inputs), argument, 0x100, 4}},
            {0, {}}};
}

TEST(LowerExchanges, GivesEveryTileOfEveryPhaseAnEntryAndIdleTilesTheReturnWordAlone) {
    ExchangeFixture fixture(4);
    // A program without phases lowers to an empty list, not to an error.
    EXPECT_EQ(lowered(fixture), std::vector<PhysicalExchangePhase>{});

    const LowShardId a = fixture.bytes(0, 64, 0x60000);
    const LowShardId b = fixture.bytes(1, 64, 0x61000);
    const LowShardId c = fixture.bytes(2, 64, 0x62000);
    const LowShardId d = fixture.bytes(0, 64, 0x63000);
    const auto first = fixture.phase({fixture.send(a, {b})});
    // One send with two receivers: tile 2 sends, while tiles 0 and 1 take the same payload at
    // 0x63000 and 0x61000.
    const auto second = fixture.phase({fixture.send(c, {d, b})});
    const auto phases = lowered(fixture);
    ASSERT_TRUE(phases.has_value()) << support::debug_form(phases.error());
    ASSERT_EQ(phases->size(), 2u);
    EXPECT_EQ((*phases)[0].id, first);
    EXPECT_EQ((*phases)[1].id, second);
    for (const PhysicalExchangePhase& phase : *phases) {
        EXPECT_EQ(phase.active.size(), 4u);
        EXPECT_EQ(phase.programs.size(), 4u);
        EXPECT_EQ(phase.incoming_bases.size(), 4u);
        EXPECT_EQ(phase.activities.size(), 4u);
        EXPECT_EQ(phase.repeat_patches.size(), 4u);
        // No shard lies on tile 3, so it is idle in both phases and still has an entry in each
        // per-tile list.
        EXPECT_FALSE(phase.active[3]);
        EXPECT_EQ(phase.programs[3], std::vector<std::uint32_t>{0x43a00000});
        EXPECT_EQ(phase.incoming_bases[3], 0u);
        EXPECT_TRUE(phase.activities[3].empty());
        EXPECT_TRUE(phase.repeat_patches[3].empty());
        // The phase length has to cover the last activity of whichever tile finishes latest.
        for (const auto& activities : phase.activities)
            for (const ExchangeActivity& activity : activities)
                EXPECT_LE(activity.end_cycle, phase.event_cycles);
    }
    // Tile 1 receives once in the first phase: straight at its base.
    EXPECT_EQ((*phases)[0].incoming_bases, (std::vector<std::uint32_t>{0, 0x61000, 0, 0}));
    EXPECT_EQ((*phases)[0].active, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ((*phases)[1].active, (std::vector<bool>{true, true, true, false}));
    // Tiles 0 and 1 do receive in this phase, yet their bases are 0. A zero base therefore does
    // not show that a tile is idle; `active` does.
    EXPECT_EQ((*phases)[1].incoming_bases, (std::vector<std::uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(inactive_exchange_program(), std::vector<std::uint32_t>{0x43a00000});
}

// Sets up two failures at once, so that the error returned tells which check ran first.
TEST(LowerExchanges, RepeatArgumentsMustListTheSameInputsBeforeAnyPhaseIsLowered) {
    ExchangeFixture fixture(2);
    const LowShardId first = fixture.bytes(0, 64, 0x60000);
    const LowShardId second = fixture.bytes(0, 64, 0x60100);
    const LowShardId argument = fixture.bytes(0, 64, 0x60000);
    const LowShardId unplaced = fixture.bytes(1, 64, std::nullopt);
    // This phase cannot be lowered, since its destination has no address. Any error other than
    // UnplacedShard must come from a check made before the phases.
    fixture.phase({fixture.send(first, {unplaced})});
    fixture.program.repeat_runs = {iterating({first, second}, argument),
                                   iterating({first, second}, argument)};
    // Two runs that list the same inputs in the same order for one argument are accepted, so
    // lowering goes on to the phase and fails there.
    EXPECT_EQ(lowered(fixture), std::unexpected(E(E::UnplacedShard{})));
    // The same two inputs in reverse order count as different rows. The error changes although the
    // unplaced shard is still there, which shows that the repeat check precedes the phases.
    fixture.program.repeat_runs.push_back(iterating({second, first}, argument));
    EXPECT_EQ(lowered(fixture), std::unexpected(E(E::IncompatibleRepeatRows{})));
}

TEST(LowerExchanges, LogsTheTransferWhosePreparationFailsAndReturnsTheLowestFailure) {
    ExchangeFixture fixture(3);
    const LowShardId a = fixture.bytes(0, 64, 0x60000);
    const LowShardId b = fixture.bytes(1, 64, 0x61000);
    const LowShardId unplaced = fixture.bytes(2, 64, std::nullopt);
    const LowShardId alias = fixture.bytes(2, 64, 0x62000, low::ShardDefinition::Alias{b});
    // A phase that lowers without error comes first, so the failing one has index 1 and the logged
    // phase number is not simply zero.
    fixture.phase({fixture.send(a, {b})});
    // The unplaced destination stands between two valid sends, which makes the expected transfer
    // index 1.
    fixture.phase({fixture.send(a, {b}), fixture.send(a, {unplaced}), fixture.send(b, {a})});
    {
        log::CaptureReceiver capture;
        // Declared after `capture`, so it is destroyed first and never outlives the receiver it
        // refers to.
        const log::ScopedReceiver installed(capture);
        EXPECT_EQ(lowered(fixture), std::unexpected(E(E::UnplacedShard{})));
        // The encoder reports at lower levels; errors come from preparation alone.
        std::vector<log::CapturedRecord> events;
        for (const log::CapturedRecord& event : capture.events())
            if (event.level == log::Level::Error) events.push_back(event);
        ASSERT_EQ(events.size(), 1u);
        const log::CapturedRecord& event = events.front();
        EXPECT_EQ(event.target, "zelk_codegen::exchange");
        EXPECT_EQ(event.message, "failed to prepare logical exchange transfer");
        std::vector<std::string> names;
        for (const log::CapturedField& field : event.fields) names.push_back(field.name);
        // The names are compared as a list, so the order of the fields matters as well as their
        // presence.
        EXPECT_EQ(names, (std::vector<std::string>{"phase", "transfer", "provenance", "source",
                                                   "destinations", "error"}));
        EXPECT_EQ(event.field("phase"), "1");
        EXPECT_EQ(event.field("transfer"), "1");
        EXPECT_EQ(event.field("error"), "UnplacedShard");
    }
    // Transfers 0 and 3 now send to the alias while transfer 1 still fails as unplaced. The result
    // is the error of transfer 0, the lowest index, whichever preparation ends first.
    fixture.program.exchange_phases[1].transfers.push_back(fixture.send(a, {alias}));
    fixture.program.exchange_phases[1].transfers[0] = fixture.send(a, {alias});
    EXPECT_EQ(lowered(fixture), std::unexpected(E(E::InvalidDestination{})));
}

TEST(LowerExchanges, SendsOfARepeatArgumentCarryOneValuePerIterationForEveryAddressWord) {
    ExchangeFixture fixture(2);
    // The inputs lie 0x100 apart, and the argument below shares the address of the first one. That
    // is why the first patch value has to equal the word already in the program.
    const std::vector<LowShardId> inputs{fixture.bytes(0, 256, 0x60000),
                                         fixture.bytes(0, 256, 0x60100),
                                         fixture.bytes(0, 256, 0x60200)};
    const LowShardId argument = fixture.bytes(0, 256, 0x60000);
    const LowShardId other = fixture.bytes(0, 256, 0x64000);
    const LowShardId b = fixture.bytes(1, 512, 0x61000);
    fixture.program.repeat_runs = {iterating(inputs, argument)};
    // The send starts 64 bytes into the argument, so its address is 0x60040 in the first
    // iteration, then 0x60140 and 0x60240. The second send reads a shard that no repeat run
    // iterates and must get no patches.
    fixture.phase({{ExchangeFixture::range(argument, 64, 128),
                    {ExchangeFixture::range(b, 0, 64)},
                    low::ExchangeOrder::Physical{}},
                   {ExchangeFixture::range(other, 0, 64),
                    {ExchangeFixture::range(b, 64, 128)},
                    low::ExchangeOrder::Physical{}}});
    const auto phases = lowered(fixture);
    ASSERT_TRUE(phases.has_value()) << support::debug_form(phases.error());
    const PhysicalExchangePhase& phase = phases->front();
    // Tile 1 only receives, and patches belong to sends.
    EXPECT_TRUE(phase.repeat_patches[1].empty());

    const auto& program = phase.programs[0];
    const auto groups = target::exchange::sender_address_instruction_groups(program).value();
    // One group of address words per send of tile 0; the scheduler may have placed the two sends
    // in either order.
    ASSERT_EQ(groups.size(), 2u);
    // The argument's message is the one sent from the first input's address.
    const std::size_t message = phase.activities[0][0].address == 0x60040 ? 0 : 1;
    const auto& patches = phase.repeat_patches[0];
    ASSERT_EQ(patches.size(), groups[message].size());
    for (std::size_t i = 0; i < patches.size(); ++i) {
        const auto& word = groups[message][i];
        EXPECT_EQ(patches[i].word_offset, word.word_index);
        ASSERT_EQ(patches[i].values.size(), 3u);
        for (std::uint32_t iteration = 0; iteration < 3; ++iteration) {
            // Starts from the program's own word, because the patch rewrites the address within
            // the instruction and the other bits have to survive.
            std::uint32_t expected = program[word.word_index];
            ASSERT_TRUE(target::exchange::patch_sender_instruction(
                expected, 0x60040 + iteration * 0x100 + word.byte_offset));
            EXPECT_EQ(patches[i].values[iteration], expected) << iteration;
        }
        EXPECT_EQ(patches[i].values[0], program[word.word_index]);
        // Guards against a patch that repeats the first word: with inputs 0x100 apart, the second
        // iteration must differ.
        EXPECT_NE(patches[i].values[1], patches[i].values[0]);
    }

    // A program whose messages do not pair with the scheduled sends.
    EXPECT_EQ(tile_repeat_patches(program, {}, {}, fixture.placement),
              std::unexpected(E(E::IncompatibleRepeatRows{})));
}

// Random phases of whole-shard sends among eight tiles.
ExchangeFixture random_program(std::uint32_t seed) {
    // The raw generator output is reduced with a modulo, so a seed gives the same program on each
    // run and a failing seed can be replayed.
    std::mt19937 random(seed);
    ExchangeFixture fixture(8);
    std::vector<LowShardId> shards;
    // Six shards on each of the eight tiles: shard 17 goes to tile 1 at 0x62000. Sizes run from 64
    // to 512 bytes, below the 0x1000 spacing, so shards of one tile do not overlap.
    for (std::uint32_t i = 0; i < 48; ++i)
        shards.push_back(fixture.bytes(static_cast<std::uint16_t>(i % 8), 64 * (1 + random() % 8),
                                       0x60000 + 0x1000 * (i / 8)));
    for (int phase = 0; phase < 3; ++phase) {
        std::vector<low::LogicalExchange> transfers;
        for (int t = 0; t < 12; ++t) {
            const LowShardId source = shards[random() % shards.size()];
            const LowShardId destination = shards[random() % shards.size()];
            // A tile cannot send to itself in a phase; lowering would fail with DuplicateTile.
            // Skipping such pairs leaves a phase with at most twelve transfers.
            if (fixture.program.shards[source.index()].tile ==
                fixture.program.shards[destination.index()].tile)
                continue;
            // Both ranges must fit their shards, so a 512-byte source and a 64-byte destination
            // exchange 64 bytes.
            const std::uint32_t bytes = std::min(
                fixture.program.shards[source.index()].extents.extents[0].physical_end,
                fixture.program.shards[destination.index()].extents.extents[0].physical_end);
            transfers.push_back({ExchangeFixture::range(source, 0, bytes),
                                 {ExchangeFixture::range(destination, 0, bytes)},
                                 low::ExchangeOrder::Physical{}});
        }
        fixture.phase(std::move(transfers));
    }
    return fixture;
}

// Phases run side by side without a log receiver and in turn with one: both
// give what one worker gives.
TEST(LowerExchanges, GivesTheSamePhasesOnOneWorkerAndOnMany) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        const ExchangeFixture fixture = random_program(seed);
        std::optional<std::expected<std::vector<PhysicalExchangePhase>, E>> one;
        // An arena of one thread gives the reference result. execute() returns after the lambda
        // has run, so `one` is filled here.
        tbb::task_arena(1).execute([&] { one = lowered(fixture); });
        // The reference must be a success; otherwise equal errors would let the comparisons below
        // pass without comparing a phase.
        ASSERT_TRUE(one->has_value()) << support::debug_form(one->error());
        for (const int workers : {2, 8}) {
            for (const bool logged : {false, true}) {
                log::CaptureReceiver capture(log::Level::Error);
                std::optional<log::ScopedReceiver> installed;
                // Installed for the logged rounds alone, so both ways of running the phases are
                // compared with the reference.
                if (logged) installed.emplace(capture);
                std::optional<std::expected<std::vector<PhysicalExchangePhase>, E>> many;
                tbb::task_arena(workers).execute([&] { many = lowered(fixture); });
                EXPECT_EQ(*one, *many) << seed << " " << workers << " " << logged;
            }
        }
    }
}

TEST(LowerExchanges, ReturnsTheFirstFailingPhaseOnAnyWorkerCount) {
    ExchangeFixture fixture(3);
    const LowShardId a = fixture.bytes(0, 64, 0x60000);
    const LowShardId b = fixture.bytes(1, 64, 0x61000);
    const LowShardId unplaced = fixture.bytes(2, 64, std::nullopt);
    const LowShardId alias = fixture.bytes(2, 64, 0x62000, low::ShardDefinition::Alias{b});
    // A phase that fails only when scheduled, before one that fails to prepare.
    ExchangeFixture scheduling = fixture;
    scheduling.phase({scheduling.send(a, {b})});
    // Sending a shard to its own tile gets through preparation and is rejected as DuplicateTile
    // when the transfer is scheduled.
    scheduling.phase({scheduling.send(a, {a})});
    // Would win with UnplacedShard if all phases were prepared before the first was scheduled.
    scheduling.phase({scheduling.send(a, {unplaced})});
    fixture.phase({fixture.send(a, {b})});
    fixture.phase({fixture.send(a, {b}), fixture.send(a, {unplaced})});
    // Fails as InvalidDestination, unlike phase 1, so the returned error shows which phase it came
    // from.
    fixture.phase({fixture.send(a, {alias})});
    const E duplicate = E::Exchange{target::exchange::ExchangeError::DuplicateTile{}};
    for (const int workers : {1, 2, 8}) {
        std::optional<std::expected<std::vector<PhysicalExchangePhase>, E>> result;
        tbb::task_arena(workers).execute([&] { result = lowered(fixture); });
        EXPECT_EQ(*result, std::unexpected(E(E::UnplacedShard{}))) << workers;
        tbb::task_arena(workers).execute([&] { result = lowered(scheduling); });
        EXPECT_EQ(*result, std::unexpected(duplicate)) << workers;
    }
}

TEST(LowerExchanges, ReturnsAnErrorForBadInputNeverACrash) {
    ExchangeFixture fixture(2);
    const LowShardId a = fixture.bytes(0, 64, 0x60000);
    const LowShardId b = fixture.bytes(1, 64, 0x61000);
    // Tile 5 does not exist in a program of two tiles. The cases below use this shard as a
    // destination and as a source, which give different errors.
    const LowShardId beyond = fixture.bytes(5, 64, 0x62000);
    const LowShardId unplaced = fixture.bytes(1, 64, std::nullopt);
    // Rows of 4 bytes at stride 0: each lies inside both 64-byte shards, but
    // together they move more than either holds.
    const auto repeated_word = [&](std::uint32_t rows) {
        // Sixteen rows of 4 bytes would fill the 64-byte shards exactly. Seventeen make 68 bytes,
        // and 0xffffffff rows make a byte count that does not fit 32 bits.
        const CopyGeometry geometry{0, 0, {0, 1}, 0, rows, 4, 0, 0};
        return low::LogicalExchange{fixture.whole(a), {fixture.whole(b)},
                                    low::ExchangeOrder::Planned{geometry}};
    };
    struct Case {
        low::LogicalExchange exchange;
        E error;
    };
    const Case cases[] = {
        {repeated_word(17), E::UnalignedPayload{}},
        {repeated_word(0xffffffff), E::UnalignedPayload{}},
        {fixture.send(a, {unplaced}), E::UnplacedShard{}},
        {fixture.send(a, {beyond}), E::InvalidDestination{}},
        {fixture.send(beyond, {a}), E::UnplacedShard{}},
        {{ExchangeFixture::range(a, 2, 10),
          {ExchangeFixture::range(b, 0, 8)},
          low::ExchangeOrder::Physical{}},
         E::UnalignedPayload{}},
        {fixture.send(a, {a}), E::Exchange{target::exchange::ExchangeError::DuplicateTile{}}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each case gets its own copy. Phases added to one fixture would pile up, and the first
        // failing phase would hide the later cases.
        ExchangeFixture bad = fixture;
        bad.phase({cases[i].exchange});
        EXPECT_EQ(lowered(bad), std::unexpected(cases[i].error)) << "case " << i;
    }
}

}  // namespace
}  // namespace zelk::codegen::exchange
