#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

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

}  // namespace
}  // namespace zelk::codegen::tile::replay
