#include "zelk/codegen/exchange/code_bound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/exchange/test_fixtures.hpp"
#include "zelk/codegen/tile/exchange_rows.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::exchange {
namespace {

using low::LowShardId;
using testing::ExchangeFixture;

const target::Topology& kesh_topology() {
    static const target::Topology topology = target::Topology::kesh();
    return topology;
}

// Random exchanges between F8 matrices of whole-word rows: boxes narrower
// than their shards send a message per row, some to several tiles, some out
// of a repeat argument; later phases often move other shards alike, so the
// row layout shares their programs through setup patches. Odd seeds land the
// messages in memory elements apart from those sent out of.
ExchangeFixture random_exchanges(std::uint64_t seed) {
    std::mt19937_64 draw(seed);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint32_t>(draw() % n); };
    const auto tiles = static_cast<std::uint16_t>(2 + pick(7));
    ExchangeFixture fixture(tiles);
    std::vector<std::uint32_t> cursor(tiles, target::TAVR_DATA_BASE);
    std::vector<std::uint32_t> landing_cursor(tiles, 0x6c000);
    const auto place = [&](std::vector<std::uint32_t>& cursors, std::uint16_t tile,
                           std::uint32_t rows, std::uint32_t columns) {
        const LowShardId id = fixture.shard(tile, rows, columns, cursors[tile]);
        cursors[tile] += (rows * columns + 7) / 8 * 8;
        return id;
    };
    const auto matrix = [&](std::uint16_t tile, std::uint32_t rows, std::uint32_t columns) {
        return place(cursor, tile, rows, columns);
    };
    const auto landing = [&](std::uint16_t tile, std::uint32_t rows, std::uint32_t columns) {
        return place(seed % 2 == 1 ? landing_cursor : cursor, tile, rows, columns);
    };
    struct Move {
        std::uint16_t source = 0;
        std::vector<std::uint16_t> destinations;
        std::uint32_t rows = 0, columns = 0, width = 0, start = 0;
    };
    std::vector<low::RepeatRun> repeats;
    std::vector<Move> previous;
    const std::uint32_t phases = 1 + pick(4);
    for (std::uint32_t phase = 0; phase < phases; ++phase) {
        std::vector<Move> moves = previous;
        if (moves.empty() || pick(3) == 0) {
            moves.clear();
            for (std::uint32_t n = 1 + pick(5); n > 0; --n) {
                Move move;
                move.source = static_cast<std::uint16_t>(pick(tiles));
                for (std::uint32_t d = 1 + pick(3); d > 0; --d) {
                    const auto tile = static_cast<std::uint16_t>(pick(tiles));
                    if (tile != move.source &&
                        std::find(move.destinations.begin(), move.destinations.end(), tile) ==
                            move.destinations.end())
                        move.destinations.push_back(tile);
                }
                if (move.destinations.empty()) continue;
                move.rows = 1 + pick(48);
                move.columns = 4 * (1 + pick(24));
                move.width = 4 * (1 + pick(move.columns / 4));
                move.start = 4 * pick((move.columns - move.width) / 4 + 1);
                moves.push_back(move);
            }
        }
        std::vector<low::LogicalExchange> transfers;
        for (const Move& move : moves) {
            const LowShardId source = matrix(move.source, move.rows, move.columns);
            const low::ShardView read =
                ExchangeFixture::box(source, 0, move.rows, move.start, move.start + move.width);
            low::LogicalExchange exchange{read, {}, low::ExchangeOrder::Physical{}};
            for (const std::uint16_t tile : move.destinations) {
                exchange.destinations.push_back(
                    fixture.whole(landing(tile, move.rows, move.width)));
            }
            if (pick(4) == 0) {
                // The source is a repeat argument, its first input where it lies.
                std::vector<LowShardId> inputs{
                    fixture.shard(move.source, move.rows, move.columns,
                                  fixture.placement.shard_addresses.at(source))};
                for (std::uint32_t i = 1 + pick(3); i > 0; --i)
                    inputs.push_back(matrix(move.source, move.rows, move.columns));
                repeats.push_back({{std::nullopt, std::nullopt, low::WorkReason::Repeat{}},
                                   static_cast<std::uint32_t>(inputs.size()),
                                   {},
                                   {},
                                   {{std::move(inputs), source, 0, 4}},
                                   {0, {}}});
            }
            transfers.push_back(std::move(exchange));
        }
        fixture.phase(std::move(transfers));
        previous = std::move(moves);
    }
    fixture.program.repeat_runs = std::move(repeats);
    return fixture;
}

TEST(ExchangeCodeBounds, HoldTheRowsLaidOnEveryTileOfRandomExchanges) {
    std::size_t laid_tiles = 0;
    std::size_t timed_phases = 0;
    std::size_t loads_timed_phases = 0;
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        const ExchangeFixture fixture = random_exchanges(seed);
        const auto bounds = exchange_code_bounds(fixture.program);
        ASSERT_TRUE(bounds.has_value()) << seed << ": " << support::debug_form(bounds.error());
        const auto placed = placed_exchange_code_bounds(fixture.program, fixture.placement);
        ASSERT_TRUE(placed.has_value()) << seed;
        const auto phases = lower_exchanges(fixture.program, fixture.placement, kesh_topology());
        ASSERT_TRUE(phases.has_value()) << seed << ": " << support::debug_form(phases.error());
        const std::uint16_t tiles = fixture.program.tile_count;
        const auto laid = tile::exchange_table_bytes(*phases, tiles, tiles);
        ASSERT_TRUE(laid.has_value()) << seed;
        ASSERT_EQ(bounds->size(), laid->size());
        ASSERT_EQ(placed->size(), laid->size());
        for (std::size_t tile = 0; tile < laid->size(); ++tile) {
            EXPECT_GE((*bounds)[tile], (*placed)[tile]) << "seed " << seed << ", tile " << tile;
            EXPECT_GE((*placed)[tile], (*laid)[tile]) << "seed " << seed << ", tile " << tile;
            if ((*laid)[tile] > 8 * phases->size()) ++laid_tiles;
        }
        const auto counts = ExchangeMessageCounts::count(fixture.program);
        ASSERT_TRUE(counts.has_value()) << seed;
        for (std::size_t phase = 0; phase < phases->size(); ++phase) {
            if (const auto loads = counts->load_phase_cycles(fixture.placement, phase)) {
                EXPECT_GE(*loads, (*phases)[phase].event_cycles)
                    << "seed " << seed << ", phase " << phase;
                ++loads_timed_phases;
            }
            const auto cycles = greedy_phase_cycles(fixture.program, fixture.placement, phase);
            if (!cycles) continue;
            EXPECT_GE(*cycles, (*phases)[phase].event_cycles)
                << "seed " << seed << ", phase " << phase;
            ++timed_phases;
        }
    }
    EXPECT_GT(laid_tiles, 400u);
    EXPECT_GT(timed_phases, 100u);
    EXPECT_GT(loads_timed_phases, 50u) << loads_timed_phases;
}

// A ring of tiles each sending many rows to the next: summed over the phase,
// the messages' payloads and overheads need many delay words, while each tile
// sends and receives a few tiles' worth. Two exchanges write the same bytes of
// one tile, so one waits for the other. Where each tile also receives into the
// memory element it sends out of, the schedule may shift a message behind
// another tile's: those messages may wait for one another's.
TEST(ExchangeCodeBounds, PlacedTransfersBoundTheGreedyPhaseByEachTilesLoad) {
    constexpr std::uint16_t TILES = 32;
    const auto ring = [](bool shared_elements) {
        ExchangeFixture fixture(TILES);
        std::vector<low::LogicalExchange> exchanges;
        for (std::uint16_t tile = 0; tile < TILES; ++tile) {
            const LowShardId source = fixture.shard(tile, 96, 64, 0x60000);
            const LowShardId landing =
                fixture.shard((tile + 1) % TILES, 96, 16, shared_elements ? 0x61800 : 0x70000);
            exchanges.push_back({ExchangeFixture::box(source, 0, 96, 0, 16),
                                 {fixture.whole(landing)},
                                 low::ExchangeOrder::Physical{}});
        }
        exchanges.push_back(exchanges.front());
        fixture.phase(std::move(exchanges));
        return fixture;
    };
    for (const bool shared_elements : {false, true}) {
        const ExchangeFixture fixture = ring(shared_elements);
        const auto cycles = greedy_phase_cycles(fixture.program, fixture.placement, 0);
        ASSERT_TRUE(cycles.has_value());
        const auto phases = lower_exchanges(fixture.program, fixture.placement, kesh_topology());
        ASSERT_TRUE(phases.has_value());
        EXPECT_GE(*cycles, phases->front().event_cycles) << shared_elements;
        const auto loose = exchange_code_bounds(fixture.program);
        const auto placed = placed_exchange_code_bounds(fixture.program, fixture.placement);
        ASSERT_TRUE(loose.has_value());
        ASSERT_TRUE(placed.has_value());
        const auto laid = tile::exchange_table_bytes(*phases, TILES, TILES);
        ASSERT_TRUE(laid.has_value());
        for (std::size_t tile = 0; tile < TILES; ++tile) {
            EXPECT_LE((*placed)[tile], (*loose)[tile]) << tile;
            EXPECT_GE((*placed)[tile], (*laid)[tile]) << tile;
        }
        if (shared_elements) continue;
        // The repeated exchange waits for the first: twice the loads of tiles
        // 0 and 1, each 2 x 96 messages, where the sum is 33 x 96 (26 million
        // cycles).
        EXPECT_LE(*cycles, 13'000'000u);
        for (std::size_t tile = 0; tile < TILES; ++tile)
            EXPECT_LT((*placed)[tile], (*loose)[tile]) << tile;
    }
    const ExchangeFixture one_phase = ring(false);
    EXPECT_EQ(greedy_phase_cycles(one_phase.program, one_phase.placement, 1), std::nullopt);
}

// The ring again, its phase bounded from its tiles' loads without preparing a
// transfer: where its views lie apart that takes as long as the greedy bound.
// Where a second exchange writes the bytes of the first, or a tile receives
// into the memory element it sends out of, transfers may wait on others: the
// loads alone would bound the phase short of the greedy bound.
TEST(ExchangeCodeBounds, LoadsBoundAPhaseOnlyWhereItsViewsLieApart) {
    constexpr std::uint16_t TILES = 32;
    struct Case {
        const char* name;
        bool written_twice;
        bool shared_elements;
    };
    for (const Case& c : {Case{"apart", false, false}, Case{"written twice", true, false},
                          Case{"shared elements", false, true}}) {
        ExchangeFixture fixture(TILES);
        std::vector<low::LogicalExchange> exchanges;
        for (std::uint16_t tile = 0; tile < TILES; ++tile) {
            const LowShardId source = fixture.shard(tile, 96, 64, 0x60000);
            const LowShardId landing =
                fixture.shard((tile + 1) % TILES, 96, 16, c.shared_elements ? 0x61800 : 0x70000);
            exchanges.push_back({ExchangeFixture::box(source, 0, 96, 0, 16),
                                 {fixture.whole(landing)},
                                 low::ExchangeOrder::Physical{}});
        }
        if (c.written_twice) exchanges.push_back(exchanges.front());
        fixture.phase(std::move(exchanges));
        const auto counts = ExchangeMessageCounts::count(fixture.program);
        ASSERT_TRUE(counts.has_value()) << c.name;
        const std::vector<std::uint64_t> loose = counts->bounds();
        const std::vector<std::uint64_t> loads =
            counts->placed_bounds(fixture.placement, PlacedPhaseLength::Loads);
        const std::vector<std::uint64_t> greedy =
            counts->placed_bounds(fixture.placement, PlacedPhaseLength::Greedy);
        EXPECT_EQ(placed_exchange_code_bounds(fixture.program, fixture.placement), greedy)
            << c.name;
        const auto phases = lower_exchanges(fixture.program, fixture.placement, kesh_topology());
        ASSERT_TRUE(phases.has_value()) << c.name;
        const auto cycles = counts->load_phase_cycles(fixture.placement, 0);
        const bool apart = !c.written_twice && !c.shared_elements;
        ASSERT_EQ(cycles.has_value(), apart) << c.name;
        if (apart) {
            EXPECT_EQ(cycles, greedy_phase_cycles(fixture.program, fixture.placement, 0));
            EXPECT_GE(*cycles, phases->front().event_cycles);
        }
        const auto laid = tile::exchange_table_bytes(*phases, TILES, TILES);
        ASSERT_TRUE(laid.has_value()) << c.name;
        for (std::size_t tile = 0; tile < TILES; ++tile) {
            EXPECT_GE(loads[tile], greedy[tile]) << c.name << ", tile " << tile;
            EXPECT_GE(greedy[tile], (*laid)[tile]) << c.name << ", tile " << tile;
            EXPECT_LE(loads[tile], loose[tile]) << c.name << ", tile " << tile;
            if (!apart) continue;
            EXPECT_EQ(loads[tile], greedy[tile]) << tile;
            EXPECT_LT(loads[tile], loose[tile]) << tile;
        }
    }
}

// A phase of many exchanges, more than one walk of a phase's spans takes, and
// of more kinds than one block cuts: 8 tiles each send 2,200 one-word rows,
// each to the first word of its own landing, of one of 1,100 widths, on the
// tile 8 further on. No transfer waits on another, so each sender and
// receiver is busy for its 2,200 messages (a word and two overheads each),
// and the loads give the greedy bound: 2 x 2,200 x 16,385 + 8,192 cycles.
TEST(ExchangeCodeBounds, LoadsBoundAPhaseOfManyKindsAsTheGreedyScheduleDoes) {
    constexpr std::uint16_t SENDERS = 8;
    constexpr std::uint32_t ROWS = 2200;
    ExchangeFixture fixture(2 * SENDERS);
    std::vector<low::LogicalExchange> exchanges;
    for (std::uint16_t tile = 0; tile < SENDERS; ++tile) {
        const LowShardId source = fixture.shard(tile, ROWS, 4, target::TAVR_DATA_BASE);
        for (std::uint32_t row = 0; row < ROWS; ++row) {
            const LowShardId landing =
                fixture.shard(tile + SENDERS, 1, 4 * (1 + row % 1100), 0x60000 + 8 * row);
            exchanges.push_back({ExchangeFixture::box(source, row, row + 1, 0, 4),
                                 {ExchangeFixture::box(landing, 0, 1, 0, 4)},
                                 low::ExchangeOrder::Physical{}});
        }
    }
    fixture.phase(std::move(exchanges));
    const auto counts = ExchangeMessageCounts::count(fixture.program);
    ASSERT_TRUE(counts.has_value());
    const auto cycles = counts->load_phase_cycles(fixture.placement, 0);
    EXPECT_EQ(cycles, std::optional<std::uint64_t>(2 * ROWS * 16'385 + 8'192));
    EXPECT_EQ(cycles, greedy_phase_cycles(fixture.program, fixture.placement, 0));
    const std::vector<std::uint64_t> loose = counts->bounds();
    const std::vector<std::uint64_t> loads =
        counts->placed_bounds(fixture.placement, PlacedPhaseLength::Loads);
    EXPECT_EQ(loads, counts->placed_bounds(fixture.placement, PlacedPhaseLength::Greedy));
    EXPECT_EQ(loose, exchange_code_bounds(fixture.program));
    for (std::size_t tile = 0; tile < 2 * SENDERS; ++tile) {
        // A delay word per 2^19 cycles: 276 of the payloads and overheads
        // summed, 138 of the loads.
        EXPECT_EQ(loose[tile] - loads[tile], 4u * (276 - 138)) << tile;
    }
    // A phase the program lacks moves nothing.
    EXPECT_EQ(counts->load_phase_cycles(fixture.placement, 1), std::optional<std::uint64_t>(8'192));
}

// One shape of box moved to every place of its shards: each row of a matrix
// on tile 0 lands in its own row of a matrix on tile 1. The exchanges are one
// kind, cut once, yet each one's spans lie at its own rows: the writes stay
// apart, so the loads bound the phase as the greedy schedule does.
TEST(ExchangeCodeBounds, BoxesMovedInTheirShardsAreSpannedWhereTheyLie) {
    constexpr std::uint32_t ROWS = 64;
    ExchangeFixture fixture(2);
    const LowShardId source = fixture.shard(0, ROWS, 8, target::TAVR_DATA_BASE);
    const LowShardId landing = fixture.shard(1, ROWS, 8, 0x60000);
    std::vector<low::LogicalExchange> exchanges;
    for (std::uint32_t row = 0; row < ROWS; ++row)
        exchanges.push_back({ExchangeFixture::box(source, row, row + 1, 4, 8),
                             {ExchangeFixture::box(landing, row, row + 1, 0, 4)},
                             low::ExchangeOrder::Physical{}});
    fixture.phase(std::move(exchanges));
    const auto counts = ExchangeMessageCounts::count(fixture.program);
    ASSERT_TRUE(counts.has_value());
    const auto loads = counts->load_phase_cycles(fixture.placement, 0);
    ASSERT_TRUE(loads.has_value());
    EXPECT_EQ(loads, greedy_phase_cycles(fixture.program, fixture.placement, 0));
}

// Boxes of one shape are one kind only where their places are word-aligned: a
// box two bytes on from an aligned one is cut on its own, and its unaligned
// payload fails the count.
TEST(ExchangeCodeBounds, AnUnalignedBoxIsCutApartFromAlignedBoxesOfItsShape) {
    ExchangeFixture fixture(2);
    const LowShardId source = fixture.shard(0, 2, 8, target::TAVR_DATA_BASE);
    const LowShardId first = fixture.shard(1, 1, 4, 0x60000);
    const LowShardId second = fixture.shard(1, 1, 4, 0x60008);
    fixture.phase({{ExchangeFixture::box(source, 0, 1, 0, 4),
                    {fixture.whole(first)},
                    low::ExchangeOrder::Physical{}},
                   {ExchangeFixture::box(source, 1, 2, 2, 6),
                    {fixture.whole(second)},
                    low::ExchangeOrder::Physical{}}});
    const auto counts = ExchangeMessageCounts::count(fixture.program);
    ASSERT_FALSE(counts.has_value());
    EXPECT_EQ(counts.error(), ExchangeLoweringError(ExchangeLoweringError::UnalignedPayload{}));
}

TEST(ExchangeCodeBounds, CountEveryMessageOfAManyRowExchange) {
    // 256 rows of 4 bytes out of a 64-byte-wide matrix: a message per row,
    // sent by tile 0 and received by tiles 1 and 2.
    ExchangeFixture fixture(3);
    const LowShardId source = fixture.shard(0, 256, 64, 0x60000);
    const LowShardId first = fixture.shard(1, 256, 4, 0x60000);
    const LowShardId second = fixture.shard(2, 256, 4, 0x60000);
    fixture.phase({{ExchangeFixture::box(source, 0, 256, 8, 12),
                    {fixture.whole(first), fixture.whole(second)},
                    low::ExchangeOrder::Physical{}}});
    const auto bounds = exchange_code_bounds(fixture.program);
    ASSERT_TRUE(bounds.has_value());
    const auto phases = lower_exchanges(fixture.program, fixture.placement, kesh_topology());
    ASSERT_TRUE(phases.has_value());
    const auto laid = tile::exchange_table_bytes(*phases, 3, 3);
    ASSERT_TRUE(laid.has_value());
    for (std::size_t tile = 0; tile < 3; ++tile) {
        EXPECT_GE((*bounds)[tile], (*laid)[tile]) << tile;
        // The rows of 256 messages: at least a word each.
        EXPECT_GE((*laid)[tile], 4u * 256u) << tile;
    }
    // An idle program: the RETURN row and its alignment.
    ExchangeFixture idle(2);
    idle.phase({});
    EXPECT_EQ(exchange_code_bounds(idle.program), (std::vector<std::uint64_t>{8, 8}));
}

}  // namespace
}  // namespace zelk::codegen::exchange
