#include "zelk/codegen/low/lower_to_tiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelk/codegen/low/test_graph.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/log.hpp"
#include "zelk/support/parallel.hpp"

namespace zelk::codegen::low {
namespace {

namespace log = support::log;
using testing::f16;

const Layout rows4 = Layout::row_sharded(4);

// x (host input) -> GELU -> y -> GELU -> z (output), with a bias parameter added.
testing::TestGraph small_graph() {
    testing::TestGraph g;
    const auto x = g.host_input("x", f16({8, 16}, rows4));
    const auto bias = g.parameter("bias", f16({16}, testing::one_tile()));
    const auto y = g.value(f16({8, 16}, rows4));
    const auto z = g.value(f16({8, 16}, rows4));
    g.pointwise({x}, y, g.requirements({x}, y), PointwiseInputMapping::TileLocal, OperationId(0));
    g.pointwise({y, bias}, z, g.requirements({y, bias}, z),
                PointwiseInputMapping::BroadcastToOutput, OperationId(1));
    g.graph.outputs = {z};
    return g;
}

TEST(LowerToTiles, AssemblesTheProgram) {
    const auto g = small_graph();
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    const auto program = lower_to_tiles(g.graph, config::PipelineConfig(4));
    ASSERT_TRUE(program.has_value()) << fmt::format("{}", program.error());
    EXPECT_EQ(program->tile_count, 4u);
    ASSERT_EQ(program->tiles.size(), 4u);
    EXPECT_EQ(program->tiles[3].tile, 3u);
    ASSERT_EQ(program->inputs.size(), 2u);
    EXPECT_EQ(program->inputs[1].name, "bias");
    EXPECT_EQ(program->inputs[1].kind, GraphInputKind::Parameter);
    EXPECT_EQ(program->inputs[0].shards.size(), 4u);
    ASSERT_EQ(program->outputs.size(), 1u);
    EXPECT_EQ(program->outputs[0].value, MidValueId(3));
    EXPECT_EQ(program->values.size(), 4u);
    EXPECT_EQ(program->exchange_phases.size(), 1u);
    EXPECT_EQ(program->kernel_runs.size(), 8u);

    const auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().message, "zelk_codegen.low.lower_to_tiles");
    EXPECT_EQ(records.front().field("profiling"), "Disabled");
    const auto events = capture.events();
    EXPECT_EQ(events.back().message, "built logical tile schedule");
    EXPECT_EQ(events.back().field("shards"), fmt::format("{}", program->shards.size()));
    EXPECT_EQ(events.back().field("exchange_phases"), "1");
}

// Appends an attention over two heads on the four tiles, its operation
// changed by `change` and its result of type `result`.
void add_attention(testing::TestGraph& g, std::function<void(MidOperation&)> change,
                   std::optional<TensorType> result = std::nullopt) {
    const auto q = g.value(f16({2, 128, 40}, Layout::attention_query(2, 2)));
    const auto k = g.value(f16({2, 128, 40}, Layout::attention_key(2, 2)));
    const auto v = g.value(f16({2, 128, 64}, Layout::attention_block_major_key_value(2, 2)));
    const auto out = g.value(result.value_or(f16({2, 128, 64}, Layout::attention_output(2, 2))));
    change(g.attention(q, k, v, out,
                       testing::attention_plan(AttentionBlocking::Flash{64, 64}, 48, 64)));
}

TEST(LowerToTiles, AttentionLowersByItsBlocking) {
    // Four tasks of 64 query rows; 128 keys make two flash blocks.
    const std::vector<std::pair<AttentionBlocking, std::size_t>> cases{
        {AttentionBlocking::Flash{64, 64}, 8}, {AttentionBlocking::Materialized{64, 128}, 4}};
    for (const auto& [blocking, softmaxes] : cases) {
        SCOPED_TRACE(fmt::format("{}", blocking));
        auto g = small_graph();
        add_attention(g, [&](MidOperation& op) {
            std::get<OperatorDispatch::Attention>(
                std::get<MidOperationKind::Operator>(op.kind.value).dispatch.value)
                .plan.blocking = blocking;
        });
        const auto program = lower_to_tiles(g.graph, config::PipelineConfig(4));
        ASSERT_TRUE(program.has_value()) << fmt::format("{}", program.error());
        EXPECT_EQ(std::count_if(
                      program->kernel_runs.begin(), program->kernel_runs.end(),
                      [](const KernelRun& run) {
                          return run.kernel().get_if<TileKernelSpec::AttentionSoftmax>() != nullptr;
                      }),
                  static_cast<std::ptrdiff_t>(softmaxes));
    }
}

TEST(LowerToTiles, BadInputIsAnErrorNeverACrash) {
    struct Case {
        std::string name;
        std::function<void(testing::TestGraph&)> change;
        std::uint16_t tiles = 4;
    };
    const std::vector<Case> cases{
        {"no tiles", [](testing::TestGraph&) {}, 0},
        {"misnumbered value", [](testing::TestGraph& g) { g.graph.values[2].id = MidValueId(9); }},
        {"operation input beyond the values",
         [](testing::TestGraph& g) { g.graph.operations[0].inputs = {MidValueId(40)}; }},
        {"operation result beyond the values",
         [](testing::TestGraph& g) { g.graph.operations[0].results = {MidValueId(40)}; }},
        {"input beyond the values", [](testing::TestGraph& g) { g.graph.inputs[0].value = MidValueId(40); }},
        {"parameter beyond the values",
         [](testing::TestGraph& g) { g.graph.inputs[1].value = MidValueId(40); }},
        {"output beyond the values", [](testing::TestGraph& g) { g.graph.outputs = {MidValueId(40)}; }},
        {"two results",
         [](testing::TestGraph& g) { g.graph.operations[0].results.push_back(MidValueId(3)); }},
        {"unresolvable layout",
         [](testing::TestGraph& g) {
             g.graph.values[2].tensor_type = f16({8, 16}, Layout::row_major(TensorTiling::sharded(
                                                              TensorAxis::from_end(4), 4)));
         }},
        {"too many tiles",
         [](testing::TestGraph& g) { g.graph.values[2].tensor_type = f16({8, 16}, Layout::row_sharded(8)); }},
        {"split heads of a rank-2 source",
         [](testing::TestGraph& g) {
             g.graph.operations[0].kind = OperatorPlan::candidate(
                 MidOperator::SplitHeads{{4}}, OperatorDispatch::SplitHeads{},
                 g.requirements({MidValueId(0)}, MidValueId(2)), std::nullopt);
         }},
        {"split into zero heads",
         [](testing::TestGraph& g) {
             g.graph.values[0].tensor_type = f16({2, 8, 16}, rows4);
             g.graph.operations[0].kind = OperatorPlan::candidate(
                 MidOperator::SplitHeads{{0}}, OperatorDispatch::SplitHeads{},
                 g.requirements({MidValueId(0)}, MidValueId(2)), std::nullopt);
         }},
        {"attention of two inputs",
         [](testing::TestGraph& g) {
             add_attention(g, [](MidOperation& op) { op.inputs.pop_back(); });
         }},
        {"attention result shards of rank 2",
         [](testing::TestGraph& g) {
             add_attention(g, [](MidOperation&) {}, f16({256, 64}, Layout::row_sharded(4)));
         }},
        {"attention result shards of two heads",
         [](testing::TestGraph& g) {
             add_attention(g, [](MidOperation&) {},
                           f16({2, 128, 64}, Layout::attention_output(1, 4)));
         }},
        {"attention with its own scale",
         [](testing::TestGraph& g) {
             add_attention(g, [](MidOperation& op) {
                 std::get<MidOperator::FlashAttention>(
                     std::get<MidOperationKind::Operator>(op.kind.value).op.value)
                     .options.scale = AttentionScale::value(0.25f);
             });
         }},
        {"causal attention",
         [](testing::TestGraph& g) {
             add_attention(g, [](MidOperation& op) {
                 std::get<MidOperator::FlashAttention>(
                     std::get<MidOperationKind::Operator>(op.kind.value).op.value)
                     .options.causal = true;
             });
         }},
        {"dispatch that does not fit",
         [](testing::TestGraph& g) {
             g.graph.values[0].tensor_type = f16({8, 16}, testing::one_tile());
         }},
    };
    for (const std::string& name : {std::string("one input"), std::string("rank-1 operands"),
                                     std::string("block not dividing the inner extent")}) {
        SCOPED_TRACE(name);
        testing::TestGraph g;
        const bool flat = name == "rank-1 operands";
        const std::uint32_t inner = name == "block not dividing the inner extent" ? 96 : 64;
        const auto left = g.value(flat ? f16({inner}, testing::one_tile())
                                       : f16({8, inner}, testing::one_tile()));
        const auto weights = g.value(flat ? f16({inner}, testing::one_tile())
                                          : f16({inner, 64}, testing::one_tile()));
        const auto result = g.value(f16({8, 64}, testing::one_tile()));
        std::vector<MidValueId> inputs{left, weights};
        if (name == "one input") inputs.pop_back();
        const BlockedGemmPlan plan{
            GemmKernelFamily{Precision::f16(), AccumulationPrecision::F32, GemmWeightLoad::Standard},
            GemmGeometry{{64, 64}, GemmOrientation::Normal, {}, GridOrder::ColumnsFast,
                         GemmDistribution::OutputStationary{}}};
        g.operation(OperatorPlan::candidate(MidOperator::Gemm{{}, Precision::f16(),
                                                              AccumulationPrecision::F32},
                                            OperatorDispatch::BlockedGemm{plan},
                                            g.requirements({left, weights}, result), std::nullopt),
                    inputs, {result});
        std::expected<LowProgram, LowLoweringError> program =
            std::unexpected(LowLoweringError::IdOverflow{});
        EXPECT_NO_THROW(program = lower_to_tiles(g.graph, config::PipelineConfig(4)));
        EXPECT_FALSE(program.has_value());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = small_graph();
        c.change(g);
        std::expected<LowProgram, LowLoweringError> program = std::unexpected(LowLoweringError::IdOverflow{});
        EXPECT_NO_THROW(program = lower_to_tiles(g.graph, config::PipelineConfig(c.tiles)));
        EXPECT_FALSE(program.has_value());
    }
    EXPECT_EQ(fmt::format("{}", lower_to_tiles(small_graph().graph, config::PipelineConfig(0)).error()),
              "low-level lowering requires a nonzero tile count");
}

TEST(LowerToTiles, IsDeterministicAcrossCallsAndThreads) {
    const auto g = small_graph();
    const config::PipelineConfig config(4);
    const auto first = lower_to_tiles(g.graph, config);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(lower_to_tiles(g.graph, config), first);
    const auto parallel = support::parallel_map_range(
        4, [&](std::size_t) { return lower_to_tiles(g.graph, config); });
    for (const auto& program : parallel) EXPECT_EQ(program, first);
}

}  // namespace
}  // namespace zelk::codegen::low
