#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "zelk/codegen/tile/exchange_rows.hpp"
#include "zelk/codegen/tile/test_replay.hpp"

namespace zelk::codegen::tile::replay {
namespace {

// w [1, 128] loads tile 0 first, so balancing parameter memory would rotate
// p's 4-byte shards one tile on, away from the GELU's result shards.
struct GeluBesideParameter {
    ComputeGraph graph;
    config::PipelineConfig config{5};
};

GeluBesideParameter gelu_beside_parameter() {
    GeluBesideParameter w;
    const ValueId weights = w.graph.parameter("w", TensorShape{1, 128}).value();
    const ValueId p = w.graph.parameter("p", TensorShape{63, 192, 2}).value();
    w.graph.set_outputs({w.graph.gelu(p).value()}).value();
    w.config = config::PipelineConfig(5)
                   .with_automatic_input(weights, Precision::f16())
                   .with_automatic_input(p, Precision::f16());
    return w;
}

// A GELU runs where its input's shards lie: it exchanges none of them, and
// its exchange code fits its region.
TEST(ReplayExchange, PointwiseReadsOfAParameterStayOnTheirTiles) {
    const GeluBesideParameter w = gelu_beside_parameter();
    const auto road = run_road(w.graph, w.config);
    ASSERT_TRUE(road) << road.error().stage << ": " << road.error().error;
    std::size_t transfers = 0;
    for (const low::ExchangePhase& phase : road->program.exchange_phases)
        transfers += phase.transfers.size();
    EXPECT_EQ(transfers, 0u);
    const Report report = replay(*road);
    EXPECT_TRUE(report.clean()) << report.fault_count << " faults:\n"
                                << fmt::format("{}", fmt::join(report.faults, "\n"));
    EXPECT_GT(report.checked_output_elements, 0u);
}

// split_heads(x, 1) of a fixed F32 block-major x [1, rows, columns] on
// `input_tiles` of `tiles` tiles: the result, in the matrix unit's
// transposed-right order, stores the elements in another order, so the split
// is a logical exchange.
Workload split_of_block_major(std::uint32_t rows, std::uint32_t columns, std::uint16_t row_block,
                              std::uint16_t input_tiles, std::uint16_t tiles) {
    Workload w{fmt::format("split heads of F32 [1, {}, {}] in blocks of {} rows on {} of {} tiles",
                           rows, columns, row_block, input_tiles, tiles),
               {},
               config::PipelineConfig(tiles)};
    const ValueId x = w.graph.host_input("x", TensorShape{1, rows, columns}).value();
    w.graph.set_outputs({w.graph.split_heads(x, 1).value()}).value();
    w.config = config::PipelineConfig(tiles).with_input(
        x, {Precision::f32(), Layout::block_major_matrix(row_block, input_tiles)});
    return w;
}

// Sent element by element, the split took one message per 4-byte element and
// its exchange code outgrew its region.
TEST(ReplayExchange, LogicalSplitOfBlockMajorRowsFitsItsExchangeCode) {
    for (const auto& [tiles, row_block, input_tiles] :
         std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>>{
             {4, 256, 2}, {2, 256, 2}, {8, 256, 2}, {4, 64, 4}, {8, 32, 8}, {4, 128, 1}}) {
        const Workload w = split_of_block_major(256, 32, row_block, input_tiles, tiles);
        const auto road = run_road(w.graph, w.config);
        if (!road) {
            ADD_FAILURE() << w.name << " stops at " << road.error().stage << ": "
                          << road.error().error;
            continue;
        }
        // Plan search counts the payload in whole transfers.
        EXPECT_LE(compact_exchange_table_bytes(road->phases, tiles, tiles).value(),
                  road->planned.metrics.cost.exchange_footprint.estimated_row_bytes())
            << w.name;
        const Report report = replay(*road);
        EXPECT_TRUE(report.clean()) << w.name << ": " << faults_of(report);
        EXPECT_GT(report.checked_output_elements, 0u) << w.name;
    }
}

// A result tile receives its remote pieces in whole copies of the input's
// shards, and those are in plan search's memory estimate: the road is laid out as planned or refused by plan search, never
// by placement. An operation whose own memory leaves no plan is NoCandidate.
TEST(ReplayWholeShards, WholeSourceShardsAPlanLandsFitTheTile) {
    for (const auto& [rows, columns, row_block, input_tiles, tiles] :
         std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint16_t, std::uint16_t,
                                std::uint16_t>>{{512, 256, 64, 4, 8},
                                                {64, 2304, 64, 36, 64},
                                                {224, 2048, 256, 20, 64},
                                                {96, 2688, 32, 26, 32},
                                                {512, 448, 32, 7, 64},
                                                {640, 256, 64, 4, 32},
                                                {32, 2624, 256, 22, 32}}) {
        const Workload w = split_of_block_major(rows, columns, row_block, input_tiles, tiles);
        const auto road = run_road(w.graph, w.config);
        if (!road) {
            EXPECT_TRUE(road.error().stage == "plan" || road.error().by_design())
                << w.name << " stops at " << road.error().stage << ": " << road.error().error;
            continue;
        }
        const Report report = replay(*road);
        EXPECT_TRUE(report.clean()) << w.name << ": " << faults_of(report);
    }
}

}  // namespace
}  // namespace zelk::codegen::tile::replay
