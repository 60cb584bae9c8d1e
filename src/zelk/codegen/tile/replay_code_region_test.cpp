// Head splits whose exchange programs outgrow the region below the data:
// every plan that plan search accepts must hold each tile's exchange code
// clear of the shards placed on that tile, and replay clean.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelk/codegen/exchange/code_bound.hpp"
#include "zelk/codegen/tile/exchange_rows.hpp"
#include "zelk/codegen/tile/test_replay.hpp"

namespace zelk::codegen::tile::replay {
namespace {

// split_heads(x, heads) of a fixed F16 x, then gemm(·, w) when there is a w.
struct HeadSplit {
    std::string layout_name;
    TensorShape input;
    Layout layout;
    std::uint16_t tiles = 0;
    std::uint32_t heads = 0;
    std::optional<TensorShape> weights;
    std::uint64_t beam = 64;
};

Workload head_split(const HeadSplit& c) {
    Workload w{fmt::format("{} {} on {} tiles, {} heads, w {}, beam {}", c.input, c.layout_name, c.tiles,
                           c.heads, c.weights ? fmt::format("{}", *c.weights) : "none", c.beam),
               {},
               config::PipelineConfig(c.tiles)};
    const ValueId x = w.graph.parameter("x", c.input).value();
    config::PipelineConfig config = config::PipelineConfig(c.tiles)
                                        .with_planning_beam_width(c.beam)
                                        .with_input(x, f16_format(c.layout));
    ValueId result = w.graph.split_heads(x, c.heads).value();
    if (c.weights) {
        const ValueId weights = w.graph.parameter("w", *c.weights).value();
        config = std::move(config).with_automatic_input(weights, Precision::f16());
        result = w.graph.gemm(result, weights).value();
    }
    w.graph.set_outputs({result}).value();
    w.config = std::move(config);
    return w;
}

// One tile's code ran past the region below the data (67,524 bytes on tile 0
// of the first), and the region of every tile was taken as long as the
// longest: tiles with data above the region were refused. Phases repeating
// a program with half its words addresses also shared it at a cost larger
// than two copies (the fourth: 48,388 bytes on a tile with data at the
// region's end, 43,020 in copies).
TEST(ReplayCodeRegion, HeadSplitsHoldEachTilesExchangeCodeBelowItsShards) {
    const std::vector<HeadSplit> cases{
        {"row_sharded(1)", TensorShape{1, 528, 256}, Layout::row_sharded(1), 5, 2,
         TensorShape{128, 112}},
        {"row_sharded(3)", TensorShape{1, 480, 576}, Layout::row_sharded(3), 8, 4,
         TensorShape{144, 96}},
        {"amp_output(2)", TensorShape{1, 336, 512}, Layout::amp_output(2), 8, 4,
         TensorShape{128, 56}},
        {"logical_linear(3, 8)", TensorShape{1, 336, 512}, Layout::logical_linear(3, 8), 4, 4,
         TensorShape{128, 40}, 4},
        {"amp_left_result(1)", TensorShape{1, 560, 240}, Layout::amp_left_result(1), 4, 2,
         std::nullopt},
    };
    for (const HeadSplit& c : cases) {
        const Workload w = head_split(c);
        const auto road = run_road(w.graph, w.config);
        if (!road) {
            EXPECT_EQ(road.error().stage, "plan") << w.name << ": " << road.error().error;
            continue;
        }
        const Report report = replay(*road);
        EXPECT_TRUE(report.clean()) << w.name << ": " << faults_of(report);
        EXPECT_GT(report.checked_output_elements, 0u) << w.name;
    }
}

// Every finalist of plan search's best `count` replays clean or stops by
// design at kernel binding; plan search may refuse the graph. Each road's
// exchange code must lie within the bound plan search counted for it.
void expect_every_finalist_replays(const Workload& w, std::size_t count = 8) {
    auto finalists = mid::lower_finalists(w.graph, w.config, cost::TavrCostModel{}, count);
    if (!finalists) return;
    for (std::size_t i = 0; i < finalists->size(); ++i) {
        const auto road = run_planned_road(std::move((*finalists)[i]), w.config);
        if (!road) {
            EXPECT_TRUE(road.error().by_design())
                << w.name << ", finalist " << i << " stops at " << road.error().stage << ": "
                << road.error().error;
            continue;
        }
        const Report report = replay(*road);
        EXPECT_TRUE(report.clean()) << w.name << ", finalist " << i << ": " << faults_of(report);
        const auto bounds = exchange::exchange_code_bounds(road->program);
        const auto laid =
            exchange_table_bytes(road->phases, road->program.tile_count, road->program.tile_count);
        ASSERT_TRUE(bounds && laid) << w.name;
        for (std::size_t tile = 0; tile < laid->size(); ++tile)
            EXPECT_GE((*bounds)[tile], (*laid)[tile]) << w.name << ", tile " << tile;
    }
}

// Plan search counted a split's micro-panel exchange in whole transfers
// (3,028 bytes on every tile of the first) where tile lowering sends a
// message per panel piece, or per row of a piece narrower than its panels:
// its second and third finalists laid 50,408 and 57,048 bytes of code on
// tiles with result shards at the data base.
TEST(ReplayCodeRegion, PanelSplitFinalistsHoldTheirCode) {
    const std::vector<HeadSplit> cases{
        {"amp_left_result(1)", TensorShape{1, 560, 240}, Layout::amp_left_result(1), 4, 2,
         std::nullopt},
        {"amp_left_result(1)", TensorShape{1, 200, 240}, Layout::amp_left_result(1), 4, 2,
         std::nullopt},
        {"amp_left_result(1)", TensorShape{1, 96, 256}, Layout::amp_left_result(1), 4, 4,
         std::nullopt},
    };
    for (const HeadSplit& c : cases) expect_every_finalist_replays(head_split(c), 4);
}

// Exchanges of many messages other than panel splits: a row-major split read
// by a GEMM laid 15,841 words on tile 1 in one phase, past the data base at
// 362,208; a GEMM reading a split through its deferred view laid two phases
// of 6,769 words. Plan search counted neither.
TEST(ReplayCodeRegion, SplitsReadByGemmsHoldTheirCodeInEveryFinalist) {
    const std::vector<HeadSplit> cases{
        {"row_sharded(2)", TensorShape{1, 480, 384}, Layout::row_sharded(2), 8, 8,
         TensorShape{48, 64}},
        {"row_sharded(2)", TensorShape{1, 480, 384}, Layout::row_sharded(2), 12, 4,
         TensorShape{96, 96}},
        {"amp_output(2)", TensorShape{1, 528, 256}, Layout::amp_output(2), 5, 2,
         TensorShape{128, 112}, 4},
    };
    for (const HeadSplit& c : cases) expect_every_finalist_replays(head_split(c));
}

// Two splits of one source: each alone replays clean, together they laid
// 6,273 + 7,745 words on tile 0.
TEST(ReplayCodeRegion, TwoSplitsOfOneSourceHoldTheirCodeTogether) {
    Workload w{"x [1, 1568, 24] amp_left_result(1) split into 3 and 2 heads on 4 tiles",
               {},
               config::PipelineConfig(4)};
    const ValueId x = w.graph.parameter("x", TensorShape{1, 1568, 24}).value();
    w.graph.set_outputs({w.graph.split_heads(x, 3).value(), w.graph.split_heads(x, 2).value()})
        .value();
    w.config = config::PipelineConfig(4).with_planning_beam_width(8).with_input(
        x, f16_format(Layout::amp_left_result(1)));
    expect_every_finalist_replays(w);
}

}  // namespace
}  // namespace zelk::codegen::tile::replay
