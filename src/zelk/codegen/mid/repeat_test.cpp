/*
 * Plans small graphs that hold one repeat and checks the loop operation that comes out. Graph
 * inputs are registered in a LoweringState as row-sharded values, mostly marked automatic, and the
 * planner turns that state into a branch of operations. `plan` does this through the whole region
 * search and keeps the first branch, so its tests look at the operations, value map and state of
 * that branch together. The replay test calls `lower_repeat` directly instead, because it has to
 * choose the parent states and pass the store of body searches itself. The last test also builds
 * its own state, to fix one sequence member in a layout that cannot be converted.
 */
#include "zelk/codegen/mid/repeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/graph/repeat.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/mid/beam_search.hpp"
#include "zelk/codegen/mid/test_planner.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::mid {
namespace {

namespace log = support::log;

// Divides the 16 rows used by most tensors here evenly, four to a tile.
constexpr std::uint16_t tiles = 4;

// The ids are only meaningful together with `graph`, which handed them out. `weights` stays empty
// when the loop is built without a sequence.
struct Loop {
    ComputeGraph graph;
    std::vector<ValueId> carried;
    ValueId invariant;
    std::vector<ValueId> weights;
};

// carried h0, h1 and invariant v, all [16, 16]; one sequence of `count`
// weights; the body yields (h0 . w) + v and h1 + v.
Loop loop(std::uint32_t count, bool with_sequence = true) {
    Loop built;
    ComputeGraph& graph = built.graph;
    built.carried = {graph.host_input("h0", {16, 16}).value(),
                     graph.host_input("h1", {16, 16}).value()};
    built.invariant = graph.host_input("v", {16, 16}).value();
    std::vector<ValueSequenceId> sequences;
    // One weight is made per iteration, so the sequence has exactly as many members as the loop
    // has runs. Without a sequence no parameters are created, which lets a test ask for 1000 runs
    // cheaply.
    if (with_sequence) {
        for (std::uint32_t i = 0; i < count; ++i) {
            built.weights.push_back(graph.parameter(fmt::format("w{}", i), {16, 16}).value());
        }
        sequences.push_back(graph.value_sequence("w", built.weights).value());
    }
    // The groups are passed as carried, invariants, sequences, and the tests index the planned
    // body's arguments in that order: 0 and 1 are h0 and h1, 2 is v, 3 is the weight of the
    // current run.
    const auto results = graph.repeat(
        count, built.carried, {built.invariant}, sequences,
        [with_sequence](RegionBuilder& body, const RepeatArguments& arguments)
            -> std::expected<std::vector<ValueId>, GraphError> {
            const ValueId v = arguments.invariants[0];
            ValueId first = arguments.carried[0];
            // [16, 16] times [16, 16] stays [16, 16], so the yield keeps the shape of the carried
            // value it replaces on the next run.
            if (with_sequence) first = ZELK_TRY(body.gemm(first, arguments.iterated[0]));
            return std::vector{ZELK_TRY(body.add(first, v)),
                               ZELK_TRY(body.add(arguments.carried[1], v))};
        });
    // EXPECT rather than ASSERT, because a fatal assertion returns void and this function returns
    // a Loop. The empty fallback on the next line keeps a failed repeat from being dereferenced.
    EXPECT_TRUE(results.has_value());
    EXPECT_TRUE(graph.set_outputs(results.value_or(std::vector<ValueId>{})).has_value());
    return built;
}

// `repeat` points at an element of `branch.operations`. Moving a Planned keeps that pointer valid,
// since the vector's buffer moves along; a copy would still point into the original. `inputs`
// holds the ids given out before planning, so a test can compare them with what the plan ended up
// using.
struct Planned {
    BeamBranch branch;
    const MidOperation* repeat = nullptr;
    std::map<ValueId, MidValueId> inputs;
};

// Runs the full region search with all graph inputs automatic and returns its first branch.
// `repeat` is left null when planning fails or the branch has no repeat, so callers assert on it
// before reading further.
Planned plan(const ComputeGraph& graph) {
    config::PipelineConfig config(tiles);
    for (const GraphInput& input : graph.inputs()) {
        config = std::move(config).with_automatic_input(input.value, f16);
    }
    // The candidate tile counts are resolved from the shapes of all graph values, not just the
    // inputs, and have to be in the config before the search starts.
    std::vector<TensorShape> shapes;
    for (const auto& [value, shape] : graph.value_shapes()) shapes.push_back(shape);
    config.resolved_active_tile_counts = config.search_domain.active_tile_counts(tiles, shapes);
    Planned planned;
    LoweringState state;
    for (const GraphInput& input : graph.inputs()) {
        // Row sharding is only the starting layout: the automatic mark below lets the planner
        // replace it with the one a consumer chooses.
        const MidValueId id =
            state.value(input.value, TensorType(input.shape, f16, Layout::row_sharded(tiles)));
        planned.inputs[input.value] = id;
        state.automatic_inputs.insert(id);
        if (input.kind == GraphInputKind::Parameter) state.parameter_values.insert(id);
    }
    const cost::TavrCostModel costs;
    auto frontier = plan_region_frontier(graph.operations(), graph.outputs(), planned.inputs,
                                         graph.value_shapes(), graph, config, costs, state, {});
    EXPECT_TRUE(frontier.has_value()) << support::debug_form(frontier.error());
    // The expectation above does not stop the function, so return before the missing frontier is
    // read.
    if (!frontier.has_value()) return planned;
    // The branch is moved into its final place before the loop below takes a pointer to one of its
    // operations.
    planned.branch = std::move(frontier->front());
    for (const MidOperation& operation : planned.branch.operations) {
        if (operation.kind.get_if<MidOperationKind::Repeat>() != nullptr) {
            // `repeat` is still null at the first match, so a second repeat in the same branch
            // fails here.
            EXPECT_EQ(planned.repeat, nullptr);
            planned.repeat = &operation;
        }
    }
    return planned;
}

TEST(LowerRepeat, PlansTheBodyOnceAndConvertsSequencesBeforeTheLoop) {
    const Loop built = loop(3);
    const Planned planned = plan(built.graph);
    ASSERT_NE(planned.repeat, nullptr);
    const MidOperation& operation = *planned.repeat;
    const MidRepeat& repeat = *operation.kind.get_if<MidOperationKind::Repeat>();
    const LoweringState& state = planned.branch.state;

    // Two carried values and one invariant make three inputs; the sequence is kept apart in
    // `iterated_inputs`, one list of three members. The body has an argument for each of the four:
    // two carried, one invariant, one iterated.
    EXPECT_EQ(operation.inputs.size(), 3u);
    EXPECT_EQ(operation.results.size(), 2u);
    EXPECT_EQ(repeat.body.arguments.size(), 4u);
    EXPECT_EQ(repeat.body.yields.size(), 2u);
    ASSERT_EQ(repeat.iterated_inputs.size(), 1u);
    ASSERT_EQ(repeat.iterated_inputs[0].size(), 3u);
    EXPECT_EQ(repeat.count, 3u);

    // Members share the first member's group and arrive in the argument's format.
    const TensorFormat argument = state.get(repeat.body.arguments[3]).tensor_type.format;
    // Read from the state after planning, so this is the group w0 ended up in, not the one it was
    // registered with.
    const MidValueId group = state.get(planned.inputs.at(built.weights[0])).storage_group;
    for (std::size_t i = 0; i < 3; ++i) {
        const MidValue& member = state.get(repeat.iterated_inputs[0][i]);
        EXPECT_EQ(member.tensor_type.format, argument);
        EXPECT_EQ(member.storage_group, group);
        // The weights as registered before the loop must be in the group too, not just the members
        // the loop reads, which may be converted values with other ids.
        EXPECT_EQ(state.get(planned.inputs.at(built.weights[i])).storage_group, group);
    }

    // Carried: yield and result in the outer format and group.
    for (std::size_t k = 0; k < 2; ++k) {
        // Carried values come first in the inputs, so the same index k picks the input, its yield
        // and its result.
        const MidValue& outer = state.get(operation.inputs[k]);
        EXPECT_EQ(state.get(repeat.body.yields[k]).tensor_type.format, outer.tensor_type.format);
        const MidValue& result = state.get(operation.results[k]);
        EXPECT_EQ(result.storage_group, outer.storage_group);
        EXPECT_EQ(result.tensor_type, outer.tensor_type);
        // Later readers find the loop's result through this map, so the graph output has to lead
        // to the repeat's own result id.
        EXPECT_EQ(planned.branch.values.at(built.graph.outputs()[k]), result.id);
        // Input, yield and result must agree on one format, so the layout can no longer be left
        // open once the loop is planned.
        EXPECT_FALSE(state.automatic_inputs.contains(outer.id));
    }
    // The automatic invariant took its argument's layout and is fixed now.
    const MidValue& invariant = state.get(operation.inputs[2]);
    EXPECT_EQ(invariant.tensor_type.format.layout,
              state.get(repeat.body.arguments[2]).tensor_type.format.layout);
    EXPECT_FALSE(state.automatic_inputs.contains(invariant.id));

    // Cost and memory: one body run scaled; live = peak = the body's tensor usage.
    EXPECT_EQ(operation.metrics.cost, repeat.body.metrics.cost.repeated(3));
    const MemoryUsage usage = repeat.body.metrics.memory.conservative_tensor_usage();
    EXPECT_EQ(operation.metrics.memory.live, usage);
    EXPECT_EQ(operation.metrics.memory.peak, usage);
}

// A carried value still needed once its loop has run is copied before the
// loop, which runs on the copy; one that nothing needs is carried as it is.
TEST(LowerRepeat, CopiesCarriedValuesStillNeededAfterTheLoop) {
    // What still wants h once the loop has run: nothing, the graph's outputs, or a gemm placed
    // after the repeat.
    enum class After { Nothing, Output, Gemm };
    for (const After after : {After::Nothing, After::Output, After::Gemm}) {
        ComputeGraph graph;
        const ValueId h = graph.host_input("h", {16, 16}).value();
        const ValueId w = graph.parameter("w", {16, 16}).value();
        const auto body = [](RegionBuilder& region, const RepeatArguments& arguments)
            -> std::expected<std::vector<ValueId>, GraphError> {
            return std::vector{ZELK_TRY(region.gemm(arguments.carried[0], arguments.invariants[0]))};
        };
        // The repeat's result is the first output in all three cases; the extra reader of h is
        // only appended after it.
        std::vector<ValueId> outputs = graph.repeat(2, {h}, {w}, {}, body).value();
        if (after == After::Output) outputs.push_back(h);
        if (after == After::Gemm) outputs.push_back(graph.gemm(h, w).value());
        ASSERT_TRUE(graph.set_outputs(outputs).has_value());

        const Planned planned = plan(graph);
        ASSERT_NE(planned.repeat, nullptr);
        // The id h was registered with before planning. If the loop's first input has the same id,
        // no copy was made.
        const MidValueId outer = planned.inputs.at(h);
        const MidValueId carried = planned.repeat->inputs[0];
        if (after == After::Nothing) {
            EXPECT_EQ(carried, outer);
            continue;
        }
        const std::vector<MidOperation>& operations = planned.branch.operations;
        // The copy is found by what it produces: the operation whose single result is the value
        // the loop carries.
        const auto copy = std::ranges::find_if(operations, [&](const MidOperation& operation) {
            return operation.results == std::vector{carried};
        });
        ASSERT_NE(copy, operations.end());
        // `repeat` is a pointer into the same vector, so its distance from the start gives its
        // position, and the copy must come earlier.
        EXPECT_LT(copy, operations.begin() + (planned.repeat - operations.data()));
        EXPECT_EQ(copy->inputs, std::vector{outer});
        EXPECT_NE(copy->kind.get_if<MidOperationKind::Rearrange>(), nullptr);
        const LoweringState& state = planned.branch.state;
        // The rearrangement changes neither shape, precision nor layout; it exists only to give
        // the loop storage of its own.
        EXPECT_EQ(state.get(carried).tensor_type, state.get(outer).tensor_type);
        // The graph value h must not lead to the copy, or readers after the loop would see what
        // the loop wrote over it.
        EXPECT_NE(planned.branch.values.at(h), carried);
    }
}

// A loop overwrites what reads through to its carried value: a split of its
// heads made before the loop and read after it may be such a view, so the
// loop runs on a copy. What the split or a GELU made before the loop and
// read there, or a GELU read after it, leave the carried value alone.
TEST(LowerRepeat, CopiesCarriedValuesReadThroughAViewAfterTheLoop) {
    enum class Made { SplitReadAfter, SplitReadBefore, GeluReadAfter };
    for (const Made made : {Made::SplitReadAfter, Made::SplitReadBefore, Made::GeluReadAfter}) {
        ComputeGraph graph;
        const ValueId h = graph.host_input("h", {1, 16, 32}).value();
        const ValueId w = graph.parameter("w", {32, 32}).value();
        // Splitting 32 columns into 2 heads leaves 16 columns each, so the split is multiplied by
        // this 16 x 16 weight. A GELU keeps all 32 columns and uses `w` instead.
        const ValueId w2 = graph.parameter("w2", {16, 16}).value();
        // Made before the loop: the split's heads, or the GELU.
        const ValueId view =
            made == Made::GeluReadAfter ? graph.gelu(h).value() : graph.split_heads(h, 2).value();
        std::optional<ValueId> before;
        // Added to the graph ahead of the repeat, so the view is read before the loop. Only the
        // product is needed afterwards, not the view.
        if (made == Made::SplitReadBefore) before = graph.gemm(view, w2).value();
        const auto body = [](RegionBuilder& region, const RepeatArguments& arguments)
            -> std::expected<std::vector<ValueId>, GraphError> {
            return std::vector{ZELK_TRY(region.gemm(arguments.carried[0], arguments.invariants[0]))};
        };
        std::vector<ValueId> outputs = graph.repeat(2, {h}, {w}, {}, body).value();
        if (made == Made::SplitReadAfter) outputs.push_back(graph.gemm(view, w2).value());
        if (made == Made::SplitReadBefore) outputs.push_back(*before);
        if (made == Made::GeluReadAfter) outputs.push_back(graph.gemm(view, w).value());
        ASSERT_TRUE(graph.set_outputs(outputs).has_value());

        const Planned planned = plan(graph);
        ASSERT_NE(planned.repeat, nullptr);
        const MidValueId outer = planned.inputs.at(h);
        const MidValueId carried = planned.repeat->inputs[0];
        // In the other two cases the loop must run on h itself, which shows that a copy is not
        // made merely because something was derived from h.
        if (made != Made::SplitReadAfter) {
            EXPECT_EQ(carried, outer);
            continue;
        }
        const std::vector<MidOperation>& operations = planned.branch.operations;
        const auto copy = std::ranges::find_if(operations, [&](const MidOperation& operation) {
            return operation.results == std::vector{carried};
        });
        ASSERT_NE(copy, operations.end());
        EXPECT_LT(copy, operations.begin() + (planned.repeat - operations.data()));
        EXPECT_EQ(copy->inputs, std::vector{outer});
    }
}

// Parents that differ only in values the body never reads share one body
// search, replayed to the plan each parent's own search finds; a parent
// presenting another key searches for itself.
TEST(LowerRepeat, ReplaysABodySearchForParentsPresentingItsKey) {
    const Loop built = loop(3);
    const ComputeGraph& graph = built.graph;
    config::PipelineConfig config(tiles);
    std::vector<TensorShape> shapes;
    for (const auto& [value, shape] : graph.value_shapes()) shapes.push_back(shape);
    config.resolved_active_tile_counts = config.search_domain.active_tile_counts(tiles, shapes);
    LoweringState initial;
    std::map<ValueId, MidValueId> inputs;
    for (const GraphInput& input : graph.inputs()) {
        const MidValueId id =
            initial.value(input.value, TensorType(input.shape, f16, Layout::row_sharded(tiles)));
        inputs[input.value] = id;
        initial.automatic_inputs.insert(id);
        if (input.kind == GraphInputKind::Parameter) initial.parameter_values.insert(id);
    }
    // A value outside the loop, planned differently by two parents.
    const MidValueId other =
        initial.value(built.carried[0], TensorType({16, 16}, f16, Layout::row_sharded(tiles)));
    LoweringState elsewhere = initial;
    // Two shards instead of four, in a value outside the key: this parent should replay the search
    // made for `initial`.
    elsewhere.values[other.index()].tensor_type.format.layout = Layout::row_sharded(2);
    // The invariant fixed: its argument is no longer automatic.
    LoweringState fixed = initial;
    // The body's arguments carry their automatic marks in the key, so removing this one forces a
    // separate search.
    fixed.automatic_inputs.erase(inputs.at(built.invariant));

    const Operation& operation = graph.operations().front();
    const Repeat& repeat = *operation.kind.get_if<OperationKind::Repeat>();
    const cost::TavrCostModel costs;
    const RearrangementPriceCache prices(costs);
    const OperatorPriceCache operator_prices(costs);
    const SearchPrices search_prices{.rearrangements = &prices, .operators = &operator_prices};
    RepeatBodyPlans bodies;
    // The first parent searches, the second replays, the third has a new key and searches, and the
    // fourth replays the first search although another has been kept since.
    for (const LoweringState& parent : {initial, elsewhere, fixed, initial}) {
        std::map<ValueId, MidValueId> own_values = inputs;
        LoweringState own_state = parent;
        std::vector<MidOperation> own_operations;
        // Called without a store, so this is the parent's own search and serves as the reference
        // for the shared one.
        const auto own = lower_repeat(operation, repeat, own_values, graph, config, costs,
                                      search_prices, own_state, own_operations);
        std::map<ValueId, MidValueId> values = inputs;
        LoweringState state = parent;
        std::vector<MidOperation> operations;
        const auto shared = lower_repeat(operation, repeat, values, graph, config, costs,
                                         search_prices, state, operations, &bodies);
        // Both layers are checked: the outer one holds a lowering error, the inner one a
        // conversion that has no geometry.
        ASSERT_TRUE(own.has_value() && own->has_value());
        EXPECT_EQ(shared, own);
        EXPECT_EQ(values, own_values);
        // A replay has to leave the registry exactly as a search would, including the ids it hands
        // out, since the operations refer to them.
        EXPECT_EQ(state, own_state);
        EXPECT_EQ(operations, own_operations);
        ASSERT_FALSE(operations.empty());
    }
    // Four parents present two keys: one shared by `initial`, `elsewhere` and the repeated
    // `initial`, the other from `fixed`.
    EXPECT_EQ(bodies.size(), 2u);
}

// Cycles add up over the 1000 runs, but the transfer chunks are a maximum per tile, which
// repeating the same exchange does not raise.
TEST(LowerRepeat, ScalesTheBodyCostWithoutSequences) {
    const Planned planned = plan(loop(1000, false).graph);
    ASSERT_NE(planned.repeat, nullptr);
    const MidRepeat& repeat = *planned.repeat->kind.get_if<MidOperationKind::Repeat>();
    EXPECT_TRUE(repeat.iterated_inputs.empty());
    const CostEstimate& body = repeat.body.metrics.cost;
    EXPECT_EQ(planned.repeat->metrics.cost.cycles, body.cycles * 1000);
    EXPECT_EQ(planned.repeat->metrics.cost.exchange_footprint.maximum_transfer_chunks_per_tile,
              body.exchange_footprint.maximum_transfer_chunks_per_tile);
}

}  // namespace
}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid {
namespace {

// With a member that has no conversion into the argument's format, the only way to plan the repeat
// is dropped and the whole search ends without a candidate.
TEST(LowerRepeat, DropsABranchWhoseMembersCannotBeConverted) {
    ComputeGraph graph;
    const ValueId h = graph.host_input("h", {2, 8}).value();
    const ValueId w0 = graph.parameter("w0", {2, 8}).value();
    const ValueId w1 = graph.parameter("w1", {2, 8}).value();
    const ValueSequenceId sequence = graph.value_sequence("w", {w0, w1}).value();
    const auto results = graph.repeat(
        2, {h}, {}, {sequence},
        [](RegionBuilder& body, const RepeatArguments& arguments)
            -> std::expected<std::vector<ValueId>, GraphError> {
            return std::vector{ZELK_TRY(body.add(arguments.carried[0], arguments.iterated[0]))};
        });
    ASSERT_TRUE(results.has_value());
    ASSERT_TRUE(graph.set_outputs(*results).has_value());

    config::PipelineConfig config(3);
    std::vector<TensorShape> shapes;
    for (const auto& [value, shape] : graph.value_shapes()) shapes.push_back(shape);
    config.resolved_active_tile_counts = config.search_domain.active_tile_counts(3, shapes);
    // h may take any layout; w0 is fixed and sets the argument's format, into
    // which w1, stored in a layout nothing converts out of, cannot be brought.
    LoweringState state;
    std::map<ValueId, MidValueId> values;
    values[h] = state.value(h, TensorType({2, 8}, f16, Layout::row_sharded(3)));
    state.automatic_inputs.insert(values[h]);
    values[w0] = state.value(w0, TensorType({2, 8}, f16, Layout::row_sharded(3)));
    // Neither weight is marked automatic, so the planner cannot avoid the conversion by choosing
    // another layout for w1.
    values[w1] = state.value(w1, TensorType({2, 8}, f16, testing::unblockable(3)));
    // Installed before planning so that the drop is recorded. `capture` is declared first and
    // therefore outlives the scoped receiver that refers to it.
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    const auto frontier =
        plan_region_frontier(graph.operations(), graph.outputs(), values, graph.value_shapes(),
                             graph, config, cost::TavrCostModel{}, state, {});
    ASSERT_FALSE(frontier.has_value());
    // The repeat is the graph's only operation, so the error must name its id.
    EXPECT_EQ(frontier.error(), LoweringError(LoweringError::NoCandidate{graph.operations()[0].id}));
    const auto events = capture.events();
    // The error only says that no candidate was left; the logged message shows that the conversion
    // was the reason.
    EXPECT_TRUE(std::ranges::any_of(events, [](const auto& event) {
        return event.message == "dropped planning candidate with unplannable conversion";
    }));
}

}  // namespace
}  // namespace zelk::codegen::mid
