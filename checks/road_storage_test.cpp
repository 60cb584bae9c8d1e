#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "checks/check.hpp"
#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"

namespace zelk::checks {
namespace {

using namespace codegen;

low::LowProgram lower(const ComputeGraph& graph, const config::PipelineConfig& config) {
    const MidGraph planned = ok(mid::lower(graph, config, cost::TavrCostModel{}));
    return ok(low::lower_to_tiles(planned, config));
}

TensorFormat linear_f16(std::uint16_t tiles, std::uint32_t grain) {
    return {Precision::f16(), Layout::row_major(TensorTiling::linear(tiles, grain))};
}

std::vector<const low::RepeatRun*> top_level_repeats(const low::LowProgram& program,
                                                     std::uint16_t tile) {
    std::vector<const low::RepeatRun*> runs;
    for (const low::TileWorkList& list : program.tiles) {
        if (list.tile != tile) continue;
        for (const low::TileWorkRef item : program.work(list))
            if (const auto* repeat = item.get_if<low::TileWorkRef::Repeat>())
                runs.push_back(&repeat->run);
    }
    return runs;
}

// A linear layout gives a tile several output shards; each must keep its
// bytes to the end of the program, apart from the others.
TEST(RoadStorage, LiveOutputShardsOfOneTileNeverShareBytes) {
    ComputeGraph graph;
    const ValueId x = ok(graph.host_input("x", TensorShape{8, 16}));
    const ValueId y = ok(graph.gelu(x));
    ok(graph.set_outputs({y}));
    const config::PipelineConfig config =
        config::PipelineConfig(2).with_input(x, linear_f16(2, 4));

    const low::LowProgram program = lower(graph, config);
    const place::Placement placement = ok(place::place(program));

    std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> ranges;
    std::size_t output_shards = 0;
    for (const low::LowValue& output : program.outputs) {
        for (const low::LowShardId id : output.shards) {
            const low::LowShard& shard = program.shards.at(id.index());
            const std::uint32_t address = placement.shard_addresses.at(id);
            const std::uint32_t bytes = ok(storage::shard_storage_bytes(shard));
            ranges[shard.tile].emplace_back(address, address + bytes);
            ++output_shards;
        }
    }
    ASSERT_GT(output_shards, std::size_t{2}) << "the layout should give a tile several shards";
    for (auto& [tile, list] : ranges) {
        std::sort(list.begin(), list.end());
        for (std::size_t i = 1; i < list.size(); ++i)
            EXPECT_LE(list[i - 1].second, list[i].first)
                << "tile " << tile << ": output bytes [" << list[i - 1].first << ", "
                << list[i - 1].second << ") and [" << list[i].first << ", " << list[i].second
                << ") overlap";
    }
}

// A loop value with several shards on a tile: every one of them is carried,
// so the body's writes reach each result shard.
TEST(RoadStorage, RepeatLinksEveryShardOfTheLoopValueOnATile) {
    ComputeGraph graph;
    const ValueId h = ok(graph.host_input("h", TensorShape{8, 64}));
    const ValueId w = ok(graph.parameter("w", TensorShape{64, 64}));
    const std::vector<ValueId> results = ok(graph.repeat(
        2, {h}, {w}, {},
        [](RegionBuilder& body, const RepeatArguments& arguments)
            -> std::expected<std::vector<ValueId>, GraphError> {
            const auto product = body.gemm(arguments.carried.at(0), arguments.invariants.at(0));
            if (!product.has_value()) return std::unexpected(product.error());
            return std::vector<ValueId>{*product};
        }));
    ok(graph.set_outputs({results.at(0)}));
    const config::PipelineConfig config = config::PipelineConfig(2)
                                              .with_input(h, linear_f16(2, 4))
                                              .with_automatic_input(w, Precision::f16());

    const low::LowProgram program = lower(graph, config);
    ASSERT_EQ(program.outputs.size(), std::size_t{1});
    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
        SCOPED_TRACE(fmt::format("tile {}", tile));
        const std::vector<const low::RepeatRun*> repeats = top_level_repeats(program, tile);
        ASSERT_EQ(repeats.size(), std::size_t{1});
        std::set<low::LowShardId> arguments;
        std::set<low::LowShardId> results;
        for (const low::RepeatCarried& carried : repeats[0]->carried) {
            arguments.insert(carried.argument);
            results.insert(carried.result);
            EXPECT_EQ(program.shards.at(carried.argument.index()).extents,
                      program.shards.at(carried.result.index()).extents);
        }
        std::set<low::LowShardId> outputs;
        for (const low::LowShardId id : program.outputs[0].shards)
            if (program.shards.at(id.index()).tile == tile) outputs.insert(id);
        EXPECT_GT(outputs.size(), std::size_t{1}) << "the layout should give a tile several shards";
        EXPECT_EQ(results, outputs);
        EXPECT_EQ(arguments.size(), repeats[0]->carried.size());
    }
}

}  // namespace
}  // namespace zelk::checks
