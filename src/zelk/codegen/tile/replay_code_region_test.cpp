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

#include "zelk/codegen/cost/exchange_costs.hpp"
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

// Plan search counted a split's micro-panel exchange in whole transfers
// (3,028 bytes on every tile of the first) where tile lowering sends a
// message per panel piece, or per row of a piece narrower than its panels:
// its second and third finalists laid 50,408 and 57,048 bytes of code on
// tiles with result shards at the data base. Every finalist must now hold
// its code, and the count bound what the road lays on each tile.
TEST(ReplayCodeRegion, PanelSplitFinalistsHoldTheCodeTheirCountBounds) {
    const std::vector<HeadSplit> cases{
        {"amp_left_result(1)", TensorShape{1, 560, 240}, Layout::amp_left_result(1), 4, 2,
         std::nullopt},
        {"amp_left_result(1)", TensorShape{1, 200, 240}, Layout::amp_left_result(1), 4, 2,
         std::nullopt},
        {"amp_left_result(1)", TensorShape{1, 96, 256}, Layout::amp_left_result(1), 4, 4,
         std::nullopt},
    };
    std::size_t panel_splits = 0;
    for (const HeadSplit& c : cases) {
        const Workload w = head_split(c);
        const auto finalists = mid::lower_finalists(w.graph, w.config, cost::TavrCostModel{}, 4);
        ASSERT_TRUE(finalists.has_value())
            << w.name << ": " << support::debug_form(finalists.error());
        for (const MidGraph& planned : *finalists) {
            const auto road = run_planned_road(planned, w.config);
            ASSERT_TRUE(road.has_value())
                << w.name << ": " << road.error().stage << " " << road.error().error;
            const auto laid = exchange_table_bytes(road->phases, road->program.tile_count,
                                                   road->program.tile_count);
            ASSERT_TRUE(laid.has_value()) << w.name;
            for (const MidOperation& operation : planned.operations) {
                const OperatorPlan* plan = operation.operator_plan();
                if (plan == nullptr ||
                    plan->dispatch.get_if<OperatorDispatch::SplitHeads>() == nullptr)
                    continue;
                const auto counted = cost::split_heads_panel_code_bytes(
                    planned.values[operation.inputs[0].index()].tensor_type,
                    planned.values[operation.results[0].index()].tensor_type);
                if (!counted) continue;
                ++panel_splits;
                ASSERT_EQ(counted->size(), laid->size()) << w.name;
                for (std::size_t tile = 0; tile < laid->size(); ++tile)
                    EXPECT_GE((*counted)[tile], (*laid)[tile]) << w.name << ", tile " << tile;
            }
        }
    }
    EXPECT_GT(panel_splits, 0u);
}

}  // namespace
}  // namespace zelk::codegen::tile::replay
