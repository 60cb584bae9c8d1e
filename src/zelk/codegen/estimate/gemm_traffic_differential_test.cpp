// GEMM operand traffic against the tile-by-tile reference it must reproduce,
// on random grids of up to the whole board.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "zelk/codegen/conversion/random_layouts.hpp"
#include "zelk/codegen/estimate/gemm_traffic.hpp"
#include "zelk/codegen/estimate/reference_gemm_traffic.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::estimate {
namespace {

using Random = std::mt19937_64;

// Both bounds are inclusive, so pick(random, 0, 4) has five outcomes. Each call advances the
// shared generator, so adding or reordering draws changes every case that follows in the test.
std::uint32_t pick(Random& random, std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
}

GridOrder random_grid_order(Random& random) {
    return pick(random, 0, 1) == 0 ? GridOrder::ColumnsFast : GridOrder::RowsFast;
}

// Everything but the orientation is fixed. The 64 by 64 block matches the multiples of 64 from
// which the test below builds its extents, and the grid itself reaches the estimate through the
// layouts of the tensors.
OperatorDispatch output_stationary(GemmOrientation orientation) {
    return OperatorDispatch::BlockedGemm{BlockedGemmPlan{
        .kernel = {Precision::f16(), AccumulationPrecision::F16, GemmWeightLoad::Standard},
        .geometry = {.block = {.inner = 64, .output_columns = 64},
                     .orientation = orientation,
                     .result = {.rows = 1, .columns = 1},
                     .order = GridOrder::ColumnsFast,
                     .distribution = GemmDistribution::OutputStationary{}}}};
}

// The layouts an operand of a grid of `tiles` tiles may come in: on the grid,
// on another grid of as many tiles, in row shards, whole on the first half of
// the tiles, or whole on every tile.
Layout random_layout(Random& random, std::uint16_t tiles, std::uint16_t rows, std::uint16_t columns,
                     int role) {
    // `role` matters in case 0 alone, where 0 selects the left operand's grid, 1 the right's and
    // anything else the output's. The other cases give operands and output the same choices, so
    // their cuts often disagree and data has to move.
    switch (pick(random, 0, 4)) {
        case 0:
            return role == 0
                       ? Layout::amp_left_grid(64, tiles, rows, columns, random_grid_order(random))
                   : role == 1 ? Layout::block_major_matrix_grid(64, 64, tiles, rows, columns,
                                                                 random_grid_order(random))
                               : Layout::amp_output_grid(64, tiles, rows, columns,
                                                         random_grid_order(random));
        case 1:
            // Rows and columns change places, which keeps the tile count: a grid of 2 by 3 becomes
            // 3 by 2, still 6 tiles. When the two are equal, just the grid order can differ from
            // an output grid of case 0.
            return Layout::amp_output_grid(64, tiles, columns, rows, random_grid_order(random));
        case 2:
            return Layout::row_sharded(tiles);
        case 3:
            // Held on the first tiles only.
            return Layout::row_major(
                TensorTiling::replicated(static_cast<std::uint16_t>(std::max(1, tiles / 2))));
        default:
            return Layout::row_major(TensorTiling::replicated(tiles));
    }
}

TEST(GemmTrafficDifferential, RandomGridsPriceAsTheTileByTileReference) {
    Random random(11);
    std::size_t priced = 0;
    for (int round = 0; round < 300; ++round) {
        // One round in ten uses the full 46 by 32 grid, 1472 tiles; the others stay at 64 tiles or
        // fewer, which keeps the tile-by-tile reference affordable over 300 rounds.
        const bool board = round % 10 == 0;
        const auto rows = static_cast<std::uint16_t>(board ? 46 : pick(random, 1, 8));
        const auto columns = static_cast<std::uint16_t>(board ? 32 : pick(random, 1, 8));
        const auto tiles = static_cast<std::uint16_t>(rows * columns);
        // Taking off at most 63 leaves the last row block partly filled without losing it: with 3
        // rows, m is 192 or lies in 129 to 191, and still needs 3 blocks of 64.
        const std::uint32_t m = rows * 64 - (pick(random, 0, 1) == 0 ? 0 : pick(random, 1, 63));
        // Columns shrink by a whole block or not at all, so one round in four on average has a
        // grid column more than the data fills. With a single column n can then be 0, which makes
        // the right operand and the output empty.
        const std::uint32_t n =
            columns * 64 - (pick(random, 0, 1) == 0 ? 0 : 64 * pick(random, 0, 1));
        const std::uint32_t k = 64 * pick(random, 1, 4);
        const bool batched = pick(random, 0, 3) == 0;
        // In a batched round the output has a leading axis of 2, while an operand may have 1 there
        // and serve both batch entries. Unbatched shapes ignore `broadcast`.
        const auto shape = [&](std::uint32_t a, std::uint32_t b, bool broadcast) {
            if (!batched) return TensorShape{a, b};
            return TensorShape{broadcast ? 1u : 2u, a, b};
        };
        const std::vector<TensorType> inputs = {
            TensorType(shape(m, k, pick(random, 0, 1) == 0), Precision::f16(),
                       random_layout(random, tiles, rows, columns, 0)),
            TensorType(shape(k, n, pick(random, 0, 1) == 0), Precision::f16(),
                       random_layout(random, tiles, rows, columns, 1))};
        const TensorType output(shape(m, n, false), Precision::f16(),
                                random_layout(random, tiles, rows, columns, 2));
        for (const GemmOrientation orientation :
             {GemmOrientation::Normal, GemmOrientation::Swapped}) {
            const OperatorDispatch dispatch = output_stationary(orientation);
            const auto traffic = gemm_exchange_endpoint_traffic(dispatch, inputs, output);
            ASSERT_EQ(traffic, reference::gemm_exchange_endpoint_traffic(dispatch, inputs, output))
                << support::debug_form(inputs[0]) << " " << support::debug_form(inputs[1]) << " "
                << support::debug_form(output);
            // Asked again at once, as pricing a candidate does, it answers alike.
            ASSERT_EQ(gemm_exchange_endpoint_traffic(dispatch, inputs, output), traffic);
            // Counts comparisons with actual traffic, up to two per round. Absent or empty results
            // still have to match the reference but are left out here.
            priced += traffic.has_value() && !traffic->is_empty();
        }
        // The plan's own per-tile query agrees too.
        const auto plan =
            GemmOperandTrafficPlan::create(inputs[0], output, inputs[0].shape.rank() - 2,
                                           inputs[0].shape.rank() - 1, output.shape.rank() - 2);
        const auto output_plans = tile_axis_plans(output);
        // Without a plan or a resolved output layout there is nothing to query per tile; the
        // whole-dispatch comparison above has already covered the round.
        if (!plan || !output_plans) continue;
        // The bound comes from the output's own layout, which may occupy just half of the grid's
        // tiles. Asking for the range of a tile beyond it would break an invariant of
        // `TileAxisPlan::range`.
        const std::uint16_t output_tiles = output.format.layout.tiling.tile_count;
        // The step is redrawn on each pass, so tile 0 is checked every time and the rest are
        // sampled, roughly 70 of 1472 on a full board.
        for (std::uint32_t tile = 0; tile < output_tiles; tile += pick(random, 1, 40)) {
            const auto t = static_cast<std::uint16_t>(tile);
            EXPECT_EQ(plan->remote_bytes(t, *output_plans),
                      reference::remote_bytes(*plan, t, *output_plans));
        }
    }
    // Two absent or two empty results compare equal, so the test could pass without pricing
    // anything; this demands traffic in more than 150 of the 600 comparisons.
    EXPECT_GT(priced, 150u);
}

// Replica shortfalls against the reference's hashed regions: operands spread
// to more replicas of their own cut, as a parallel-reduction grid asks for
// them, and to any other layout of their shape, linear ownership included.
TEST(GemmTrafficDifferential, ReplicaShortfallsAsTheHashedReference) {
    random_layouts::Random random(29);
    std::size_t estimated = 0;
    for (int round = 0; round < 1500; ++round) {
        const TensorShape shape = random_layouts::random_shape(random);
        const Precision precision =
            random_layouts::pick(random, 0, 1) == 0 ? Precision::f16() : Precision::f32();
        const Layout layout = random_layouts::random_layout(random, shape.rank());
        Layout consumer = random_layouts::random_layout(random, shape.rank());
        // About half the rounds swap the unrelated consumer for the operand's own cut with 0 to 3
        // extra replicas. Tiles per replica stay fixed while the count grows: 12 tiles in 3
        // replicas give 4 each, so 5 replicas take 20 tiles.
        if (random_layouts::pick(random, 0, 1) == 0) {
            consumer = layout;
            const auto required = static_cast<std::uint16_t>(layout.tiling.replicas +
                                                             random_layouts::pick(random, 0, 3));
            const auto spatial = static_cast<std::uint16_t>(
                layout.tiling.tile_count / std::max<std::uint16_t>(layout.tiling.replicas, 1));
            consumer.tiling.tile_count = static_cast<std::uint16_t>(spatial * required);
            consumer.tiling.replicas = required;
        }
        const TensorType operand(shape, precision, layout);
        const auto traffic = replica_shortfall_traffic(operand, consumer);
        ASSERT_EQ(traffic, reference::replica_shortfall_traffic(operand, consumer))
            << support::debug_form(operand) << " -> " << support::debug_form(consumer);
        estimated += traffic.has_value() && !traffic->is_empty();
    }
    EXPECT_GT(estimated, 100u);

    // Board grids of weights spread to more copies.
    const TensorType weights({1024, 1024}, Precision::f16(),
                             Layout::amp_left_parallel_grid(64, 1472, 8, 23, 8));
    // The weights occupy 1472 = 64 * 23 tiles, so each count here asks for more than 23 copies of
    // 64 tiles: 1536, 2048 and 2944 tiles in all.
    for (const std::uint16_t required : {24, 32, 46}) {
        Layout consumer = weights.format.layout;
        consumer.tiling.tile_count = static_cast<std::uint16_t>(64 * required);
        consumer.tiling.replicas = required;
        const auto traffic = replica_shortfall_traffic(weights, consumer);
        // Presence is checked first because the equality below would also hold if both sides were
        // absent.
        ASSERT_TRUE(traffic.has_value());
        ASSERT_EQ(traffic, reference::replica_shortfall_traffic(weights, consumer));
    }
}

}  // namespace
}  // namespace zelk::codegen::estimate
