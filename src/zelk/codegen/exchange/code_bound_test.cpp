#include "zelk/codegen/exchange/code_bound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
// row layout shares their programs through setup patches.
ExchangeFixture random_exchanges(std::uint64_t seed) {
    std::mt19937_64 draw(seed);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint32_t>(draw() % n); };
    const auto tiles = static_cast<std::uint16_t>(2 + pick(7));
    ExchangeFixture fixture(tiles);
    std::vector<std::uint32_t> cursor(tiles, target::TAVR_DATA_BASE);
    const auto matrix = [&](std::uint16_t tile, std::uint32_t rows, std::uint32_t columns) {
        const LowShardId id = fixture.shard(tile, rows, columns, cursor[tile]);
        cursor[tile] += (rows * columns + 7) / 8 * 8;
        return id;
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
                const LowShardId landing = matrix(tile, move.rows, move.width);
                exchange.destinations.push_back(fixture.whole(landing));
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
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        const ExchangeFixture fixture = random_exchanges(seed);
        const auto bounds = exchange_code_bounds(fixture.program);
        ASSERT_TRUE(bounds.has_value()) << seed << ": " << support::debug_form(bounds.error());
        const auto phases = lower_exchanges(fixture.program, fixture.placement, kesh_topology());
        ASSERT_TRUE(phases.has_value()) << seed << ": " << support::debug_form(phases.error());
        const std::uint16_t tiles = fixture.program.tile_count;
        const auto laid = tile::exchange_table_bytes(*phases, tiles, tiles);
        ASSERT_TRUE(laid.has_value()) << seed;
        ASSERT_EQ(bounds->size(), laid->size());
        for (std::size_t tile = 0; tile < laid->size(); ++tile) {
            EXPECT_GE((*bounds)[tile], (*laid)[tile]) << "seed " << seed << ", tile " << tile;
            if ((*laid)[tile] > 8 * phases->size()) ++laid_tiles;
        }
    }
    EXPECT_GT(laid_tiles, 400u);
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
