// Plan search and tile lowering on one graph: what the first stage accepts,
// the second lowers, and a configuration the road cannot use is refused where
// it enters.

#include <gtest/gtest.h>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/graph/repeat.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/mid/lower.hpp"

namespace zelk::codegen::low {
namespace {

// Both stages' results for one graph and one configuration, kept together so that a test can
// compare what was planned with what was lowered.
struct Road {
    MidGraph planned;
    LowProgram program;
};

// Plans and lowers, failing the test (and returning nothing) at the first error.
std::optional<Road> plan_and_lower(const ComputeGraph& graph,
                                   const config::PipelineConfig& config) {
    // The same `config` goes to both stages; the plan is only valid for the tile count it was
    // searched with.
    auto planned = mid::lower(graph, config, cost::TavrCostModel{});
    if (!planned) {
        ADD_FAILURE() << "plan search: " << fmt::format("{:?}", planned.error());
        return std::nullopt;
    }
    auto program = lower_to_tiles(*planned, config);
    if (!program) {
        // `ADD_FAILURE` records the failure but does not leave the function, and the `ASSERT_`
        // macros cannot be used in a function that returns a value. Hence the explicit return, and
        // the `has_value` assertion in the callers.
        ADD_FAILURE() << "tile lowering: " << fmt::format("{:?}", program.error());
        return std::nullopt;
    }
    return Road{std::move(*planned), std::move(*program)};
}

// The first GELU run, or null when there is none. The pointer leads into `program.kernel_runs`, so
// it is valid only while that program lives unchanged.
const KernelRun* gelu_run(const LowProgram& program) {
    for (const KernelRun& run : program.kernel_runs)
        if (run.kernel().get_if<TileKernelSpec::Gelu>() != nullptr) return &run;
    return nullptr;
}

TEST(PlanAgreement, AGeluReadsAParameterWhereItsLayoutPutsIt) {
    // The layout keeps the only non-empty block of each parameter on tile 0;
    // balancing parameter storage would move the second parameter to tile 1,
    // away from the GELU's fresh result, which stays where its layout puts it:
    // the parameter a GELU reads stays too, and is read in place.
    const TensorFormat block{f16, Layout::block_major_matrix(64, 4)};
    // Reading `p0` covers the parameter that balancing would leave on tile 0, and reading `p1` the
    // one it would move. Both parameters are declared and configured either way, so the storage
    // load is the same.
    for (const bool second : {false, true}) {
        ComputeGraph graph;
        const ValueId p0 = graph.parameter("p0", {64, 64}).value();
        const ValueId p1 = graph.parameter("p1", {64, 64}).value();
        ASSERT_TRUE(graph.set_outputs({graph.gelu(second ? p1 : p0).value()}).has_value());
        const auto config = config::PipelineConfig(4).with_input(p0, block).with_input(p1, block);

        const std::optional<Road> road = plan_and_lower(graph, config);
        ASSERT_TRUE(road.has_value()) << second;
        const KernelRun* run = gelu_run(road->program);
        ASSERT_NE(run, nullptr);
        // Views name shards by id, and the id's index is the shard's position in `program.shards`.
        const LowShard& output = road->program.shards.at(run->output.shard.index());
        const LowShard& read = road->program.shards.at(run->inputs.at(0).views.at(0).shard.index());
        EXPECT_EQ(read.tile, output.tile) << second;
        // The tile check alone would also pass for a copy received on the output's tile, since
        // such a copy is placed there. The definition tells them apart: it has to be the
        // parameter's own value, numbered in the order of declaration, and not an exchange
        // staging.
        EXPECT_EQ(read.definition,
                  ShardDefinition(ShardDefinition::Value{MidValueId(second ? 1 : 0)}))
            << second;
        EXPECT_TRUE(road->program.exchange_phases.empty()) << second;
    }
}

TEST(PlanAgreement, ALoopReadsTheFirstCountMembersOfALongerSequence) {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {4, 8}).value();
    std::vector<ValueId> weights;
    for (const char* name : {"w0", "w1", "w2"})
        weights.push_back(graph.parameter(name, {8, 8}).value());
    const ValueSequenceId sequence = graph.value_sequence("weights", weights).value();
    // The count is 2 while the sequence has three members, so `w2` is declared and configured but
    // no iteration reads it.
    const auto results = graph.repeat(
        2, {x}, {}, {sequence},
        [](RegionBuilder& body,
           const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
            // A 4 x 8 value times an 8 x 8 weight is 4 x 8 again, so the product can be carried
            // into the next iteration.
            const auto product = body.gemm(arguments.carried[0], arguments.iterated[0]);
            if (!product) return std::unexpected(product.error());
            return std::vector<ValueId>{*product};
        });
    ASSERT_TRUE(results.has_value());
    ASSERT_TRUE(graph.set_outputs(*results).has_value());
    config::PipelineConfig config(2);
    // `with_automatic_input` hands back the configuration, so the result is assigned to `config`
    // to gather all four inputs.
    for (const ValueId input : {x, weights[0], weights[1], weights[2]})
        config = std::move(config).with_automatic_input(input, f16);

    const std::optional<Road> road = plan_and_lower(graph, config);
    ASSERT_TRUE(road.has_value());
    const MidRepeat* repeat = nullptr;
    for (const MidOperation& operation : road->planned.operations)
        if (const auto* found = operation.kind.get_if<MidRepeat>()) repeat = found;
    ASSERT_NE(repeat, nullptr);
    ASSERT_EQ(repeat->iterated_inputs.size(), 1u);
    // The plan has to drop the third member already, not leave it for tile lowering to ignore.
    EXPECT_EQ(repeat->iterated_inputs[0].size(), 2u);
    // Without this, a program that has no repeat runs would pass the loop below without checking
    // anything.
    ASSERT_FALSE(road->program.repeat_runs.empty());
    for (const RepeatRun& run : road->program.repeat_runs) {
        ASSERT_EQ(run.iterated.size(), 1u);
        EXPECT_EQ(run.iterated[0].inputs.size(), 2u);
    }
}

TEST(PlanAgreement, BadConfigurationsAreRefusedWhereTheyEnterNamingTheSetting) {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {64, 64}).value();
    const ValueId y = graph.host_input("y", {64, 64}).value();
    ASSERT_TRUE(graph.set_outputs({graph.gelu(x).value()}).has_value());
    // Configures one input only. A case that is not about a missing type adds the other input
    // itself; the last two cases leave it out on purpose.
    const auto fixed = [](std::uint16_t tiles, ValueId input, Layout layout) {
        return config::PipelineConfig(tiles).with_input(input, {f16, std::move(layout)});
    };
    // In a rank 2 shape the second axis from the end is axis 0, the same as the first from the
    // start. The clash shows only once a shape is known, so building the layout succeeds and
    // resolving it fails.
    const Layout duplicate_axis = Layout::row_major(
        TensorTiling{4,
                     1,
                     {AxisTiling(TensorAxis::from_start(0), 4, 1, Padding::Reject),
                      AxisTiling(TensorAxis::from_end(2), 1, 1, Padding::Reject)}});
    // Resolved here to obtain the error itself, which the plan search is expected to pass on
    // inside `InputLayout`.
    const auto layout_error = duplicate_axis.resolve({64, 64});
    ASSERT_FALSE(layout_error.has_value());

    // Several cases hold two faults to pin the order of the checks. Zero tiles wins over a layout
    // on 64 tiles, and a tile count above the target wins over inputs without any type. Among
    // inputs the first declared one decides, whichever kind of fault it has.
    const struct {
        const char* name;
        config::PipelineConfig config;
        mid::LoweringError error;
    } cases[] = {
        {"no tiles first", config::PipelineConfig(0).with_input(x, {f16, Layout::row_sharded(64)}),
         mid::LoweringError::EmptyTileGroup{}},
        {"more tiles than the target", config::PipelineConfig(2048),
         mid::LoweringError::TileCountAboveTarget{2048, 1472}},
        {"a layout over more tiles", fixed(4, x, Layout::row_sharded(64)).with_automatic_input(y, f16),
         mid::LoweringError::InputTileCount{x, 64, 4}},
        {"a layout over no tile", fixed(4, x, Layout::row_sharded(0)).with_automatic_input(y, f16),
         mid::LoweringError::InputTileCount{x, 0, 4}},
        {"a layout that does not resolve", fixed(4, x, duplicate_axis).with_automatic_input(y, f16),
         mid::LoweringError::InputLayout{x, layout_error.error()}},
        // Inputs are examined in order: the first input's missing type wins.
        {"missing before bad", fixed(4, y, Layout::row_sharded(64)),
         mid::LoweringError::MissingInputType{x}},
        {"bad before missing", fixed(4, x, Layout::row_sharded(64)),
         mid::LoweringError::InputTileCount{x, 64, 4}},
    };
    for (const auto& c : cases) {
        // Only the plan search is called, so a bad setting has to be caught there and not in tile
        // lowering.
        const auto planned = mid::lower(graph, c.config, cost::TavrCostModel{});
        ASSERT_FALSE(planned.has_value()) << c.name;
        // The whole error is compared, including the input and the tile counts it carries, not
        // just its kind.
        EXPECT_EQ(planned.error(), c.error) << c.name;
    }
    EXPECT_EQ(fmt::format("{}", mid::LoweringError(mid::LoweringError::InputTileCount{x, 64, 4})),
              "fixed format of graph input ValueId(0) spans 64 tiles, but the tile count is 4");
    EXPECT_EQ(fmt::format("{}", mid::LoweringError(mid::LoweringError::TileCountAboveTarget{2048, 1472})),
              "configured tile count 2048 exceeds the target's 1472 tiles");

    // A layout over fewer tiles than configured is placed as declared.
    const auto narrower = fixed(4, x, Layout::row_sharded(2)).with_automatic_input(y, f16);
    // The limit is one-sided: two tiles out of four are accepted, where 64 and 0 were refused
    // above.
    EXPECT_TRUE(plan_and_lower(graph, narrower).has_value());
}

TEST(PlanAgreement, AttentionReadsTheQueryBlockOfEachTaskWhereverParameterStoragePutIt) {
    // `d` loads tile 0 alone, so balancing rotates the query's eight blocks
    // over the nine tiles by one: its block for the result on tile t lies on
    // tile t + 1.
    ComputeGraph graph;
    // No operation reads `d`. It is here for the storage it takes on tile 0, and being declared
    // first it makes `q` the value with id 1.
    const ValueId d = graph.parameter("d", {64, 64}).value();
    const ValueId q = graph.parameter("q", {2, 64, 64}).value();
    const ValueId k = graph.parameter("k", {2, 64, 64}).value();
    const ValueId v = graph.parameter("v", {2, 64, 64}).value();
    ASSERT_TRUE(graph.set_outputs({graph.flash_attention(q, k, v).value()}).has_value());
    const auto config = config::PipelineConfig(9)
                            .with_input(d, {f16, Layout::block_major_matrix(64, 9)})
                            .with_input(q, {f16, Layout::attention_query(2, 4)})
                            .with_input(k, {f16, Layout::attention_key(2, 1)})
                            .with_input(v, {f16, Layout::attention_block_major_key_value(2, 1)});
    const std::optional<Road> road = plan_and_lower(graph, config);
    ASSERT_TRUE(road.has_value());
    const LowProgram& program = road->program;
    ASSERT_GE(program.values.size(), 2u);
    ASSERT_EQ(program.values[1].value, MidValueId(1));
    // Confirms that the rotation took place: the first query block is on tile 1. If it had stayed
    // on tile 0, the checks below would hold without any block having been moved.
    EXPECT_EQ(program.shards.at(program.values[1].shards.at(0).index()).tile, 1u);

    // Each task's result block, by tile, and the query block its kernels read.
    std::map<std::uint16_t, TensorRegion> results;
    // The results are gathered in a pass of their own, so the second pass can look up a tile
    // whatever the order of the runs.
    for (const KernelRun& run : program.kernel_runs) {
        if (run.kernel().get_if<TileKernelSpec::AttentionMerge>() == nullptr) continue;
        const LowShard& output = program.shards.at(run.output.shard.index());
        results[output.tile] = output.extents;
    }
    ASSERT_EQ(results.size(), 8u);
    std::size_t query_reads = 0;
    for (const KernelRun& run : program.kernel_runs) {
        // Runs without inputs or without views are skipped before the first view is indexed.
        if (run.inputs.empty() || run.inputs[0].views.empty()) continue;
        const LowShard& read = program.shards.at(run.inputs[0].views[0].shard.index());
        if (read.tensor_type.shape != TensorShape{2, 64, 64}) continue;
        const std::uint16_t tile = program.shards.at(run.output.shard.index()).tile;
        ++query_reads;
        // Storage is one tile off, so a kernel that reads on its own tile must be reading a block
        // that was brought there.
        EXPECT_EQ(read.tile, tile);
        // Checked before `results[tile]`, which would otherwise insert an empty region whose
        // extents are then indexed.
        ASSERT_TRUE(results.contains(tile));
        EXPECT_EQ(read.extents[0], results[tile][0]) << tile;
        // Start and logical end are compared but not the physical end, so the two blocks must hold
        // the same rows while their padding may differ.
        EXPECT_EQ(read.extents[1].start, results[tile][1].start) << tile;
        EXPECT_EQ(read.extents[1].logical_end, results[tile][1].logical_end) << tile;
    }
    // Also keeps the loop from passing when its filters match no run at all.
    EXPECT_EQ(query_reads, 8u);
}

}  // namespace
}  // namespace zelk::codegen::low
