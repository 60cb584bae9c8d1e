#include "zelk/codegen/mid/placement_check.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/lifetimes.hpp"
#include "zelk/codegen/place/place.hpp"

namespace zelk::codegen::mid {
namespace {

// The lowering for placement gives every shard the lifetime and the address
// the road's lowering gives it, with fewer work items where a tile copies row
// by row between two shards: fixed F16 rows of [rows, 64] times an automatic
// [64, columns], each finalist near the tile's memory.
TEST(PlacementCheck, LoweringForPlacementPlacesAsTheRoadsLowering) {
    struct Case {
        std::uint32_t rows_per_tile;
        std::uint32_t columns;
        std::uint16_t tiles;
    };
    bool folded = false;
    for (const Case c : {Case{1200, 64, 4}, Case{600, 128, 3}}) {
        ComputeGraph graph;
        const ValueId x = graph.parameter("x", TensorShape{c.rows_per_tile * c.tiles, 64}).value();
        const ValueId w = graph.parameter("w", TensorShape{64, c.columns}).value();
        graph.set_outputs({graph.gemm(x, w).value()}).value();
        const config::PipelineConfig config =
            config::PipelineConfig(c.tiles)
                .with_input(x, {Precision::f16(), Layout::row_sharded(c.tiles)})
                .with_automatic_input(w, Precision::f16());
        const auto finalists = lower_finalists(graph, config, cost::TavrCostModel{}, 8);
        ASSERT_TRUE(finalists.has_value()) << c.rows_per_tile << " rows";
        for (const MidGraph& planned : *finalists) {
            const auto road = low::lower_to_tiles(planned, config);
            const auto placement = low::lower_for_placement(planned, config);
            ASSERT_TRUE(road.has_value());
            ASSERT_TRUE(placement.has_value());
            EXPECT_EQ(placement->shards, road->shards);
            ASSERT_EQ(placement->tiles.size(), road->tiles.size());
            for (std::size_t t = 0; t < road->tiles.size(); ++t)
                EXPECT_LE(placement->tiles[t].work.size(), road->tiles[t].work.size());
            EXPECT_EQ(place::collect_lifetimes(*placement), place::collect_lifetimes(*road))
                << c.rows_per_tile << " rows";
            EXPECT_EQ(place::place(*placement), place::place(*road)) << c.rows_per_tile << " rows";
            folded = folded || placement->local_copies.size() < road->local_copies.size();
            for (std::size_t t = 0; t < road->tiles.size(); ++t)
                folded = folded || placement->tiles[t].work.size() < road->tiles[t].work.size();
        }
    }
    EXPECT_TRUE(folded);
}

}  // namespace
}  // namespace zelk::codegen::mid
