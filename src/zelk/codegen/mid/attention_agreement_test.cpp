/*
 * Tests that plan search and kernel binding agree on which attention operations can share stage
 * kernels. The helpers build small graphs of one to three attention operations, and lower() plans
 * them for a given number of tiles. The plan must then either fail with an exact LoweringError or
 * go on through tile lowering to a kernel build plan. One test also gathers the stage sizes twice,
 * from the plan and from the kernels collected on each tile, and requires both results to be
 * equal. The operation ids in the expected errors follow the order in which the helpers add
 * operations to the graph.
 */
#include "zelk/codegen/mid/attention_agreement.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/kernel/collection.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/mid/lower.hpp"

namespace zelk::codegen::mid {
namespace {

// with_automatic_input hands back a configuration, which is assigned over the old one so that the
// settings add up over the inputs.
config::PipelineConfig automatic_f16(const ComputeGraph& graph, std::uint16_t tiles) {
    config::PipelineConfig config(tiles);
    for (const GraphInput& input : graph.inputs())
        config = config.with_automatic_input(input.value, f16);
    return config;
}

// A dead attention over a split host input beside a live one over the input
// itself, as a transformer's unused projection leaves it.
ComputeGraph dead_split_beside_live(std::uint32_t dead_value_width) {
    // Splitting into one head leaves the width at 512, so only the value width can differ between
    // the two attentions. The split is operation 0, the dead attention 1 and the live one 2.
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {1, 16, 512}).value();
    const ValueId split = graph.split_heads(x, 1).value();
    const ValueId key = graph.parameter("k", {1, 1, 512}).value();
    const ValueId value = graph.parameter("v", {1, 1, dead_value_width}).value();
    // The result is left out of the outputs, which is what makes this attention dead.
    EXPECT_TRUE(graph.flash_attention(split, key, value).has_value());
    EXPECT_TRUE(graph.set_outputs({graph.flash_attention(x, x, x).value()}).has_value());
    return graph;
}

// Two attention operations reading one query, each with its own key and value.
ComputeGraph two_over_one_query(std::uint32_t first_value_width, std::uint32_t second_value_width) {
    // Parameters take no operation id, so the two attentions are operations 0 and 1. The first one
    // is dead, as only the second result is an output.
    ComputeGraph graph;
    const ValueId query = graph.parameter("w", {2, 2, 2}).value();
    const ValueId k1 = graph.parameter("k1", {2, 1, 2}).value();
    const ValueId v1 = graph.parameter("v1", {2, 1, first_value_width}).value();
    const ValueId k2 = graph.parameter("k2", {2, 1, 2}).value();
    const ValueId v2 = graph.parameter("v2", {2, 1, second_value_width}).value();
    EXPECT_TRUE(graph.flash_attention(query, k1, v1).has_value());
    EXPECT_TRUE(graph.set_outputs({graph.flash_attention(query, k2, v2).value()}).has_value());
    return graph;
}

// Two live attention operations that differ only in query width.
ComputeGraph query_widths_differ() {
    // Both attentions read the same value, so the value width is 64 twice while the query widths
    // are 32 and 64.
    ComputeGraph graph;
    const ValueId narrow = graph.host_input("narrow", {1, 16, 32}).value();
    const ValueId wide = graph.host_input("wide", {1, 16, 64}).value();
    const ValueId value = graph.parameter("v", {1, 16, 64}).value();
    const ValueId a = graph.flash_attention(narrow, narrow, value).value();
    const ValueId b = graph.flash_attention(wide, wide, value).value();
    EXPECT_TRUE(graph.set_outputs({a, b}).has_value());
    return graph;
}

// The expected fields are the two operation ids, then the two query widths, then the two value
// widths, each pair with the earlier operation first. For the first case that reads as query
// widths 512 and 512, value widths 12 and 512.
TEST(AttentionWidths, PlanSearchRefusesAttentionOperationsTheStageKernelsCannotServeTogether) {
    const struct {
        const char* name;
        std::function<ComputeGraph()> graph;
        LoweringError::AttentionWidths expected;
    } cases[] = {
        {"a dead attention's value is narrower",
         [] { return dead_split_beside_live(12); },
         {OperationId(1), OperationId(2), 512, 512, 12, 512}},
        {"value widths differ over one query",
         [] { return two_over_one_query(384, 1); },
         {OperationId(0), OperationId(1), 2, 2, 384, 1}},
        {"query widths differ",
         query_widths_differ,
         {OperationId(0), OperationId(1), 32, 64, 64, 64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ComputeGraph graph = c.graph();
        const auto planned = lower(graph, automatic_f16(graph, 4), cost::TavrCostModel{});
        // This has to be an ASSERT: reading error() of an expected that holds a value is undefined
        // behaviour.
        ASSERT_FALSE(planned.has_value());
        EXPECT_EQ(planned.error(), LoweringError(c.expected))
            << fmt::format("{:?}", planned.error());
    }
    // The text is built from the expected record, so it checks the formatter apart from planning.
    EXPECT_EQ(fmt::format("{}", LoweringError(cases[0].expected)),
              "attention operations OperationId(1) and OperationId(2) differ in query width "
              "(512 and 512) or value width (12 and 512); the attention kernels of a graph take "
              "one of each");
}

// The counterpart of the refusals above: once the widths match, the same graph shapes must pass
// planning, tile lowering and kernel binding. A dead attention must not get in the way at any of
// these stages.
TEST(AttentionWidths, AttentionOperationsOfOneConfigurationGoThroughKernelBinding) {
    for (const auto& graph : {dead_split_beside_live(512), two_over_one_query(2, 2)}) {
        const config::PipelineConfig config = automatic_f16(graph, 4);
        const auto planned = lower(graph, config, cost::TavrCostModel{});
        ASSERT_TRUE(planned.has_value()) << fmt::format("{:?}", planned.error());
        const auto program = low::lower_to_tiles(*planned, config);
        ASSERT_TRUE(program.has_value()) << fmt::format("{:?}", program.error());
        const auto kernels = kernel::KernelBuildPlan::from_program(*program);
        EXPECT_TRUE(kernels.has_value()) << fmt::format("{:?}", kernels.error());
    }
}

// A query of `query_rows` rows attending over parameters of `key_rows` rows.
struct AttentionShape {
    std::uint32_t query_rows = 0;
    std::uint32_t key_rows = 0;
};

// One attention operation per shape, all of one query and value width and
// `heads` heads, each result a graph output.
ComputeGraph attentions(std::vector<AttentionShape> shapes, std::uint32_t heads = 1) {
    // The head count is the leading extent of each shape and the width is 32 throughout, so the
    // graphs pass the width check and only row counts can lead to a refusal.
    ComputeGraph graph;
    std::vector<ValueId> outputs;
    for (std::size_t index = 0; index < shapes.size(); ++index) {
        // The index keeps the names apart: q0, k0 and v0 for the first shape, q1, k1 and v1 for
        // the next.
        const std::string n = std::to_string(index);
        const ValueId query =
            graph.host_input("q" + n, {heads, shapes[index].query_rows, 32}).value();
        const ValueId key = graph.parameter("k" + n, {heads, shapes[index].key_rows, 32}).value();
        const ValueId value = graph.parameter("v" + n, {heads, shapes[index].key_rows, 32}).value();
        outputs.push_back(graph.flash_attention(query, key, value).value());
    }
    EXPECT_TRUE(graph.set_outputs(outputs).has_value());
    return graph;
}

// A key and value split into two heads out of parameters, which tile lowering
// may read through views of the split.
ComputeGraph split_into_attention(std::uint32_t key_rows) {
    ComputeGraph graph;
    // A parameter of width 64 split into two heads becomes {2, key_rows, 32}, which fits the
    // query's two heads and width of 32.
    const ValueId query = graph.host_input("q", {2, 10, 32}).value();
    const ValueId key =
        graph.split_heads(graph.parameter("k", {1, key_rows, 64}).value(), 2).value();
    const ValueId value =
        graph.split_heads(graph.parameter("v", {1, key_rows, 64}).value(), 2).value();
    EXPECT_TRUE(graph.set_outputs({graph.flash_attention(query, key, value).value()}).has_value());
    return graph;
}

// Search judges a plan by sizes it predicts, while kernel binding works with the sizes found in
// the tile programs. If the two drifted apart, search could accept a plan whose kernels cannot be
// built together or refuse one whose kernels can. Each case therefore compares the two sets of
// sizes and then builds the kernels.
TEST(AttentionStageSizes, PlanSearchCountsTheSizesKernelBindingCollects) {
    using Strategy = config::AttentionStrategy;
    const struct {
        const char* name;
        std::function<ComputeGraph()> graph;
        std::uint16_t tiles;
        Strategy strategy;
    } cases[] = {
        {"flash, a block and a remainder",
         [] {
             // The 70 keys are read as a block of 64 and a remainder of 6, and the 10 query rows
             // fall on 4 tiles as 3, 3, 2 and 2.
             return attentions({{10, 70}});
         },
         4, Strategy::Flash},
        {"materialized",
         [] {
             // The same shape as before, but here the 70 keys are padded to a block width of 128.
             return attentions({{10, 70}});
         },
         4, Strategy::Materialized},
        {"flash, whole blocks only",
         [] {
             // 128 keys are exactly two blocks of 64, so no remainder adds a second key width. The
             // 16 query rows do not divide evenly over 7 tiles.
             return attentions({{16, 128}});
         },
         7, Strategy::Flash},
        {"fewer query rows than tiles",
         [] {
             return attentions({{5, 10}});
         },
         4, Strategy::Flash},
        {"two heads",
         [] {
             // 130 keys are two blocks of 64 and a remainder of 2.
             return attentions({{10, 130}}, 2);
         },
         12, Strategy::Flash},
        {"two attentions sharing a remainder",
         [] {
             // The first attention reads 64 and 6 keys, the second 6. Together that is two key
             // widths, just within the limit; a second attention over 10 keys would bring a third.
             return attentions({{8, 70}, {8, 6}});
         },
         4, Strategy::Flash},
        {"key and value read through a split", [] { return split_into_attention(70); }, 4,
         Strategy::Flash},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ComputeGraph graph = c.graph();
        config::PipelineConfig config = automatic_f16(graph, c.tiles);
        // Fixing the strategy makes sure the case tests the blocking it is named after and not
        // whichever one the search finds cheaper.
        config.search_domain.attention_strategy = c.strategy;
        const auto planned = lower(graph, config, cost::TavrCostModel{});
        ASSERT_TRUE(planned.has_value()) << fmt::format("{:?}", planned.error());
        AttentionStageSizes asked;
        // The returned flag is ignored because operations other than planned attentions add
        // nothing.
        for (const MidOperation& operation : planned->operations)
            add_attention_stage_sizes(asked, operation, planned->values);

        const auto program = low::lower_to_tiles(*planned, config);
        ASSERT_TRUE(program.has_value()) << fmt::format("{:?}", program.error());
        // Sizes are pooled over all tiles, since the prediction also covers the whole program and
        // a single tile may see only some of the row counts.
        AttentionStageSizes collected;
        for (const low::TileWorkList& tile : program->tiles) {
            kernel::KernelCollection collection;
            const auto collecting = kernel::collect_kernels(*program, tile, collection);
            ASSERT_TRUE(collecting.has_value()) << fmt::format("{:?}", collecting.error());
            for (const kernel::AttentionStage& stage : collection.attention_stages)
                collected.add_stage(stage.kernel, stage.rows);
        }
        // Two empty collections would also compare equal, so this keeps the next check from
        // passing on nothing.
        EXPECT_FALSE(collected.query_rows.empty());
        EXPECT_EQ(asked, collected);
        const auto kernels = kernel::KernelBuildPlan::from_program(*program);
        EXPECT_TRUE(kernels.has_value()) << fmt::format("{:?}", kernels.error());
    }
}

// The expected fields are the first attention, the one that crossed a limit, and the query rows,
// key widths and key block widths gathered up to and including it. In the third case the second
// attention repeats the sizes of the first, so the failure names operation 2: keys of 70 and 130
// rows pad to blocks of 128 and 192, where one block width is allowed.
TEST(AttentionStageSizes, PlanSearchRefusesPlansTheStageKernelsCannotServeTogether) {
    const struct {
        const char* name;
        ComputeGraph graph;
        LoweringError::AttentionStageSizes expected;
    } cases[] = {
        // 16 rows on 4 tiles are 4 a tile, 10 rows 3, 3, 2 and 2.
        {"queries of 16 and 10 rows",
         attentions({{16, 8}, {10, 8}}),
         {OperationId(0), OperationId(1), {2, 3, 4}, {8}, {64}}},
        // Flash blocking reads 64, 6 and 10 keys; materialized pads 70 and 10 keys to blocks
        // of 128 and 64. Either way one size too many.
        {"keys of 70 and 10 rows",
         attentions({{8, 70}, {8, 10}}),
         {OperationId(0), OperationId(1), {2}, {10, 70}, {64, 128}}},
        {"the third of three attentions",
         attentions({{8, 70}, {8, 70}, {8, 130}}),
         {OperationId(0), OperationId(2), {2}, {70, 130}, {128, 192}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto planned = lower(c.graph, automatic_f16(c.graph, 4), cost::TavrCostModel{});
        ASSERT_FALSE(planned.has_value());
        EXPECT_EQ(planned.error(), LoweringError(c.expected))
            << fmt::format("{:?}", planned.error());
    }
    // The lists show which limit was crossed: 2, 3 and 4 are three query row counts where two are
    // allowed, while the key sizes fit.
    EXPECT_EQ(fmt::format("{}", LoweringError(cases[0].expected)),
              "attention operations OperationId(0) to OperationId(1) run their stage kernels on "
              "query rows per tile [2, 3, 4], key widths [8] and key block widths [64]; the "
              "attention kernels of a graph take at most two query row counts, two key widths "
              "and one key block width");
}

}  // namespace
}  // namespace zelk::codegen::mid
