/*
 * Exercises the region beam search at three depths. The helper functions are called on hand-built
 * operations, branches and plans; `plan_region_frontier` is called through `Context`, which
 * registers a graph's inputs and holds the maps the search reads; and graphs with repeats go
 * through `lower` and `lower_finalists`. Several tests judge the search by its log events, and
 * installing a capture receiver also makes the search a traced one. Where traced and untraced
 * results are compared, the receiver's scope therefore decides which kind of run each call is.
 */
#include "zelk/codegen/mid/beam_search.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "zelk/codegen/cost/memoized.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/estimate/region_peaks.hpp"
#include "zelk/codegen/graph/repeat.hpp"
#include "zelk/codegen/mid/apply_plan.hpp"
#include "zelk/codegen/mid/candidates.hpp"
#include "zelk/codegen/mid/deferred_accounting.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/mid/test_planner.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::mid {
namespace {

using testing::FixedPrices;
using testing::pointwise_plan;
using testing::replicated;

// The one small shape used by the helper tests. With F16 elements it takes 4 * 8 * 2 = 64 bytes,
// and no assertion depends on that figure.
const TensorShape shape{4, 8};
const TensorFormat stored{Precision::f16(), replicated(2)};
const target::HardwareMemoryConstraints memory = target::HardwareTarget::Tavr.memory_constraints();

// Unwraps a result where the test has no use for the error. EXPECT records the failure but does
// not stop, so on an error the following `value()` throws `std::bad_expected_access` and the test
// ends there.
template <class T, class E>
T ok(std::expected<T, E> result) {
    EXPECT_TRUE(result.has_value());
    return std::move(result).value();
}

// The repeat's own input list holds h but not w0 or w1, which it names through a sequence id. The
// graph is needed to turn that id into values, and they come after the direct inputs in sequence
// order.
TEST(OperationGraphInputs, ListsIteratedSequencesAfterTheInputs) {
    ComputeGraph graph;
    const ValueId h = ok(graph.host_input("h", {4, 4}));
    const ValueId w0 = ok(graph.parameter("w0", {4, 4}));
    const ValueId w1 = ok(graph.parameter("w1", {4, 4}));
    const ValueSequenceId weights = ok(graph.value_sequence("w", {w0, w1}));
    (void)ok(graph.repeat(2, {h}, {}, {weights},
                          [](RegionBuilder& body, const RepeatArguments& arguments)
                              -> std::expected<std::vector<ValueId>, GraphError> {
                              return std::vector{ZELK_TRY(
                                  body.gemm(arguments.carried[0], arguments.iterated[0]))};
                          }));
    // The repeat was added last, so `back()` is the repeat. The reference points into the graph,
    // which must not gain operations while it is in use.
    const Operation& repeat = graph.operations().back();
    EXPECT_EQ(operation_graph_inputs(repeat, graph), (std::vector{h, w0, w1}));
    // A value read twice is listed twice: the result follows input positions and does not remove
    // duplicates. Neither this operation nor its result id belongs to `graph`, which is fine
    // because an operation without sequences needs nothing looked up there.
    const Operation gelu{OperationId(9), {h, h}, {ValueId(20)}, OperationKind::Gelu{}};
    EXPECT_EQ(operation_graph_inputs(gelu, graph), (std::vector{h, h}));
}

TEST(BeamMemoryPeak, HoldsOnlyWhatLaterOperationsOrTheCallerNeed) {
    // x -> y -> z, with z required.
    const std::vector<Operation> source = {
        Operation{OperationId(1), {ValueId(0)}, {ValueId(1)}, OperationKind::Gelu{}},
        Operation{OperationId(2), {ValueId(1)}, {ValueId(2)}, OperationKind::Gelu{}},
    };
    // Empty on purpose: neither operation is a repeat, so no sequence has to be resolved through
    // the graph.
    const ComputeGraph graph;
    BeamBranch branch;
    // The first value registered in a fresh state gets index 0, which `initial` below relies on.
    // Each applied plan then adds one result, so y becomes MidValueId(1) and z MidValueId(2). The
    // plans take and give the `stored` format, so no converted copy shifts the numbering.
    branch.values[ValueId(0)] = branch.state.value(ValueId(0), TensorType(shape, stored));
    const std::vector<MidValueId> initial = {MidValueId(0)};
    const std::vector<ValueId> required = {ValueId(2)};
    // Extends the branch in place: its map, registry and operation list all grow. Operations must
    // be applied in source order, because the second looks up the value the first one put into
    // `branch.values`. A failing ASSERT leaves just this lambda, not the test.
    const auto apply = [&](const Operation& operation) {
        ASSERT_TRUE(apply_selected_plan(operation, shape, pointwise_plan(stored, stored), {true},
                                        FixedPrices{}, branch.values, branch.state,
                                        branch.operations)
                        .has_value());
    };
    // Computes the reference peak straight from the estimator. `outputs` are the values held to
    // the end of the region, so each check below states which values `beam_memory_peak` should
    // have chosen to keep live.
    const auto expected = [&](std::vector<MidValueId> outputs,
                              const estimate::AllocationMultiplicity& multiplicity) {
        return estimate::region_peak_memory_with_multiplicity(
            initial, branch.operations, outputs, branch.state.values, multiplicity, memory);
    };

    // The peak is checked between the two applications because the answer depends on the position.
    // After operation 0, y must be held although the caller never asked for it.
    apply(source[0]);
    // y is still read by the second operation.
    EXPECT_EQ(beam_memory_peak(branch, initial, source, 0, required, graph, {}, memory),
              expected({MidValueId(1)}, {}));
    // With operation 1 planned nothing later reads y, so z alone is held to the end, as a required
    // output.
    apply(source[1]);
    EXPECT_EQ(beam_memory_peak(branch, initial, source, 1, required, graph, {}, memory),
              expected({MidValueId(2)}, {}));
    // Copies of y count for every value realizing it.
    EXPECT_EQ(beam_memory_peak(branch, initial, source, 1, required, graph, {{ValueId(1), 3}},
                               memory),
              expected({MidValueId(2)}, {{MidValueId(1), 3}}));
}

// The planned operation is a GELU with id 3, and a pin on id 3 still matches. The check compares
// the source operation id and looks at neither the kind of operation nor the pinned geometry.
TEST(BranchContainsGemmConstraint, MatchesOperationSources) {
    config::PipelineConfig config(4);
    BeamBranch branch;
    branch.values[ValueId(0)] = branch.state.value(ValueId(0), TensorType(shape, stored));
    ASSERT_TRUE(apply_selected_plan(
                    Operation{OperationId(3), {ValueId(0)}, {ValueId(1)}, OperationKind::Gelu{}},
                    shape, pointwise_plan(stored, stored), {true}, FixedPrices{}, branch.values,
                    branch.state, branch.operations)
                    .has_value());
    EXPECT_FALSE(branch_contains_gemm_constraint(branch, config));
    // Builds a pin that differs from another just in its operation id. The geometry and staging
    // are arbitrary valid choices that fill the structure.
    const auto pin = [](std::uint32_t operation) {
        return GemmPlanConstraint{.source_operation = operation,
                                  .geometry = {.block = {},
                                               .orientation = GemmOrientation::Normal,
                                               .result = {},
                                               .order = GridOrder::ColumnsFast,
                                               .distribution = GemmDistribution::OutputStationary{}},
                                  .weight_memory_class = MemoryClass::Standard,
                                  .local_weight_staging = LocalOperandStaging::Direct};
    };
    config.search_domain.gemm_plan_constraints.push_back(pin(2));
    EXPECT_FALSE(branch_contains_gemm_constraint(branch, config));
    // The pin on operation 2 stays in the list, so this also shows that one matching pin among
    // several is enough.
    config.search_domain.gemm_plan_constraints.push_back(pin(3));
    EXPECT_TRUE(branch_contains_gemm_constraint(branch, config));
}

// The defaulted comparison goes through the members in declaration order: shapes, parameter flags,
// then formats. `formatted` sorts before `parameter` although it has more formats, since false <
// true is decided one member earlier. Reordering the members of `PlanCacheKey` would change this
// order.
TEST(PlanCacheKey, OrdersFieldByField) {
    const PlanCacheKey small{{shape}, {false}, {}};
    const PlanCacheKey parameter{{shape}, {true}, {}};
    const PlanCacheKey formatted{{shape}, {false}, {{0, stored}}};
    EXPECT_LT(small, parameter);
    EXPECT_LT(small, formatted);
    EXPECT_LT(formatted, parameter);
}

}  // namespace
}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid {
namespace {

// Checks each way an input can reach a required order, with a refused counterpart for two of them.
// Row-major to transposed fails, yet passes once the input is automatic; row-major reaches the AMP
// order, but the matrix order does not.
TEST(AdmitsCurrentOrders, FollowsHowEachRequiredOrderCanBeReached) {
    const ElementOrder row_major = ElementOrder::row_major();
    const ElementOrder matrix = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
    const ElementOrder transposed =
        ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16));
    const ElementOrder right = ElementOrder::amp(AmpOrder::TransposedRight);
    // One conversion from `current` to `required`. `automatic` tells whether the planner may still
    // choose the input's layout, and `admitted` is the expected answer.
    struct Case {
        ElementOrder current;
        ElementOrder required;
        bool automatic;
        bool admitted;
    };
    // Transposed to matrix is admitted although the orders differ, because the matrix order needs
    // no direct population. The two pairs that start and end in the same order pass for that
    // reason alone, even where the order could not be reached from a different one.
    const std::vector<Case> cases = {
        {row_major, transposed, true, true},  {transposed, matrix, false, true},
        {row_major, right, false, true},      {matrix, right, false, false},
        {right, right, false, true},          {row_major, transposed, false, false},
        {transposed, transposed, false, true},
    };
    for (const Case& c : cases) {
        // Both layouts start from the same replicated placement, so the element order is the one
        // thing in which they differ.
        Layout current = replicated(2);
        current.order = c.current;
        Layout required = replicated(2);
        required.order = c.required;
        // A fresh state for each case keeps an automatic mark from leaking into the next one. The
        // mark belongs to the value in the state and not to its type, so the types alone would not
        // tell the first and sixth cases apart.
        LoweringState state;
        const MidValueId value = state.value(ValueId(0), TensorType(shape, Precision::f16(), current));
        if (c.automatic) state.automatic_inputs.insert(value);
        const OperatorPlan plan = pointwise_plan({Precision::f16(), required}, stored);
        const std::vector<TensorType> types = {state.get(value).tensor_type};
        EXPECT_EQ(admits_current_orders(state, std::vector{value}, types, plan), c.admitted)
            << fmt::format("{} -> {}", c.current, c.required);
    }
}

// The order of the returned plans matters as well as their number: under WhenRequired the copy
// that reads its inputs whole comes first.
TEST(StreamingCandidates, ReadsInputsWholeUnlessStreamingIsAllowed) {
    using Policy = config::ConversionStreamingPolicy;
    // Two inputs are requested because the next step changes the second one.
    const OperatorPlan whole = pointwise_plan(stored, stored, 2);
    OperatorPlan streamed = whole;
    // Slicing one input is enough to make the two plans differ. The first input stays whole, so
    // Never has to rewrite just this requirement to arrive at `whole`.
    streamed.requirements.inputs[1].materialization = OperandMaterialization::DispatchSlices;
    using Plans = std::vector<OperatorPlan>;
    EXPECT_EQ(streaming_candidates(streamed, Policy::Never), Plans{whole});
    EXPECT_EQ(streaming_candidates(streamed, Policy::WhenRequired), (Plans{whole, streamed}));
    EXPECT_EQ(streaming_candidates(streamed, Policy::Always), Plans{streamed});
    // Nothing is streamed here, so the whole copy equals the plan and is returned once. A
    // duplicate would make the search expand the same candidate twice.
    EXPECT_EQ(streaming_candidates(whole, Policy::WhenRequired), Plans{whole});
}

}  // namespace
}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid {
namespace {

// The question is always about r, the first result of `source[0]`. Its answer depends on who reads
// r, how many reads the region has and whether the caller needs it.
TEST(DistributedResultIsUseful, AsksTheOnlyConsumerOrTheCaller) {
    const config::PipelineConfig config(4);
    const ValueId x(0), w(1), r(2), out(3);
    const Operation product{OperationId(1), {x, w}, {r}, OperationKind::Gemm{}};
    // A GELU takes its input in any layout, so a distributed r can be consumed as it is. The GEMM
    // below asks for a layout of its own, which makes it the refused counterpart.
    const Operation gelu{OperationId(2), {r}, {out}, OperationKind::Gelu{}};
    const Operation gemm{OperationId(2), {r, w}, {out}, OperationKind::Gemm{}};
    // The loop has x as its direct input and iterates a sequence. The function receives no graph,
    // so it cannot list the sequence's values; the one read counted for r is not found among the
    // inputs and the answer is false.
    Repeat repeat;
    repeat.iterated_inputs = {ValueSequenceId(0)};
    const Operation loop{OperationId(2), {x}, {out}, std::move(repeat)};
    using Uses = std::map<ValueId, std::size_t>;
    // `uses` is written by hand rather than counted from `source`, so each case must state a count
    // that suits its operations.
    struct Case {
        std::vector<Operation> source;
        std::vector<ValueId> required;
        Uses uses;
        bool useful;
    };
    // Cases 0 and 1 differ in the number of readers: one GELU makes spreading useful, two do not.
    // Cases 2 and 3 share the GEMM reader, and being a required output turns the answer to true
    // whatever the reader wants. In the last case nobody reads r.
    const std::vector<Case> cases = {
        {{product, gelu}, {}, {{r, 1}}, true},
        {{product, gelu, gelu}, {}, {{r, 2}}, false},
        {{product, gemm}, {}, {{r, 1}}, false},
        {{product, gemm}, {r}, {{r, 2}}, true},
        {{product, loop}, {}, {{r, 1}}, false},
        {{product}, {}, {}, false},
    };
    // The index is printed on failure because the cases carry no names.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(distributed_result_is_useful(cases[i].source, 0, cases[i].required, cases[i].uses,
                                               config),
                  cases[i].useful)
            << "case " << i;
    }
}

}  // namespace
}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid {
namespace {

namespace log = support::log;

// A graph with every input automatic in F16, registered row-sharded over the
// tiles like the planning entry does, and the shapes the search reads.
struct Context {
    config::PipelineConfig config;
    // Maps a graph value to the value that currently realizes it in `state`. Each id stored here
    // must come from that same state, so tests that change one of the two must keep them in step.
    std::map<ValueId, MidValueId> values;
    LoweringState state;
    std::map<ValueId, TensorShape> shapes;

    // Fills the configuration first and registers the inputs second. The graph is read here but
    // not kept, so the same graph has to be passed to `plan` again.
    Context(const ComputeGraph& graph, std::uint16_t tiles) : config(tiles) {
        for (const GraphInput& input : graph.inputs()) {
            // The configuration is moved into the call and replaced by the returned one, so the
            // settings for earlier inputs are carried along.
            config = std::move(config).with_automatic_input(input.value, Precision::f16());
        }
        // Collects the shapes of all graph values, results included and not just inputs, because
        // the tile counts below are chosen from them.
        std::vector<TensorShape> all;
        for (const auto& [value, value_shape] : graph.value_shapes()) all.push_back(value_shape);
        // The tests call the region search directly, so the tile counts are resolved here from the
        // configured tile count and the shapes.
        config.resolved_active_tile_counts =
            config.search_domain.active_tile_counts(tiles, all);
        for (const GraphInput& input : graph.inputs()) {
            // Inputs are registered in graph order, so the first gets MidValueId(0) and the second
            // MidValueId(1). Some tests name these ids directly and would break if anything else
            // were registered earlier.
            const MidValueId id = state.value(
                input.value, TensorType(input.shape, Precision::f16(), Layout::row_sharded(tiles)));
            values[input.value] = id;
            state.automatic_inputs.insert(id);
            // Host inputs and parameters get the same type and layout, so this mark is what tells
            // them apart in the state.
            if (input.kind == GraphInputKind::Parameter) state.parameter_values.insert(id);
        }
        shapes = graph.value_shapes();
    }

    // Const, so one context can serve several searches and each starts from the same state. Tests
    // that need a variation copy the context and change the copy.
    std::expected<std::vector<BeamBranch>, LoweringError> plan(const ComputeGraph& graph,
                                                               const cost::CostModel& costs,
                                                               RegionPlanningConstraints constraints = {}) const {
        return plan_region_frontier(graph.operations(), graph.outputs(), values, shapes, graph,
                                    config, costs, state, constraints);
    }
};

// x [64, 64] -> gelu -> add(., x) -> gelu, the last result the output.
ComputeGraph pointwise_chain() {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {64, 64}).value();
    const ValueId a = graph.gelu(x).value();
    // x is read here and again by the add, so it must stay live across the first operation. That
    // makes copies of x weigh on the peaks of more than one step.
    const ValueId b = graph.add(a, x).value();
    const ValueId c = graph.gelu(b).value();
    // EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(graph.set_outputs({c}).has_value());
    return graph;
}

// With no operation to expand, the starting branch is returned as it is: one branch with the
// caller's map and state, no operations and empty peaks. This is the base of the rule that a
// successful frontier is never empty.
TEST(PlanRegionFrontier, AnEmptyRegionReturnsTheCallersContext) {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {4, 8}).value();
    Context context(graph, 2);
    const auto frontier = context.plan(graph, testing::FixedPrices{});
    ASSERT_TRUE(frontier.has_value());
    ASSERT_EQ(frontier->size(), 1u);
    EXPECT_EQ(frontier->front(), (BeamBranch{context.values, context.state, {}, {}}));
    EXPECT_EQ(frontier->front().values.at(x), MidValueId(0));
}

// Checks the invariants of a successful search: at least one branch, no more than the beam width,
// each branch complete, and the best first.
TEST(PlanRegionFrontier, PlansEveryOperationAndRanksTheFinalBeam) {
    const ComputeGraph graph = pointwise_chain();
    Context context(graph, 4);
    const cost::TavrCostModel costs;
    const auto frontier = context.plan(graph, costs);
    ASSERT_TRUE(frontier.has_value()) << support::debug_form(frontier.error());
    ASSERT_FALSE(frontier->empty());
    EXPECT_LE(frontier->size(), context.config.planning_beam_width);
    std::uint64_t previous = 0;
    for (const BeamBranch& branch : *frontier) {
        // A branch may also hold operations without an operator plan, such as rearrangements, so
        // its list can be longer than the graph. Counting just those with a plan must give 3:
        // GELU, add, GELU.
        std::size_t operators = 0;
        for (const MidOperation& operation : branch.operations) {
            if (operation.operator_plan() != nullptr) ++operators;
        }
        EXPECT_EQ(operators, 3u);
        EXPECT_TRUE(branch.values.contains(graph.outputs().front()));
        // Scores may be equal but must not fall from one branch to the next, which is what best
        // first means here. `previous` starts at 0, the lowest unsigned value, so the first branch
        // passes.
        const std::uint64_t score = deferred_aware_branch_score(branch, {});
        EXPECT_GE(score, previous);
        previous = score;
    }

    // Width 0 behaves as width 1.
    Context narrow = context;
    narrow.config.planning_beam_width = 0;
    Context one = context;
    one.config.planning_beam_width = 1;
    const auto zero_width = narrow.plan(graph, costs);
    ASSERT_TRUE(zero_width.has_value());
    EXPECT_EQ(zero_width->size(), 1u);
    // Compares the full results, so the two widths must agree on the map, state, operations and
    // peaks and not just on the number of branches.
    EXPECT_EQ(zero_width, one.plan(graph, costs));
}

// Parallel expansion may finish children in any order, yet the ranking and the choice between
// equal children must not show it. Whole frontiers are compared, so a mere swap of two branches
// would fail.
TEST(PlanRegionFrontier, DoesNotDependOnTheWorkerCount) {
    const ComputeGraph graph = pointwise_chain();
    const Context context(graph, 8);
    const cost::TavrCostModel inner;
    std::vector<std::vector<BeamBranch>> results;
    for (const int workers : {1, 2, 8}) {
        // The arena limits how many threads take part in parallel work started inside `execute`.
        tbb::task_arena arena(workers);
        arena.execute([&] {
            // A new price cache for each run, so a later worker count cannot profit from prices an
            // earlier one stored. `inner` is shared and must outlive the wrappers.
            const cost::MemoizedCostModel costs(inner, context.config.tile_count);
            auto frontier = context.plan(graph, costs);
            ASSERT_TRUE(frontier.has_value());
            results.push_back(std::move(*frontier));
        });
    }
    // An ASSERT that fails inside the lambda returns from the lambda alone. This count catches a
    // run that left no result before the vector is indexed.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

// Three products share the batched x [2, 16, 16] and differ in their weights: a real batch of 2,
// leading dimensions of 1, and none. Each search gets a single operation, so its error can be
// traced to that product.
TEST(PlanRegionFrontier, ReportsMissingValuesBatchedWeightsAndMissingShapes) {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {2, 16, 16}).value();
    const ValueId batched = graph.parameter("batched", {2, 16, 16}).value();
    const ValueId single = graph.parameter("single", {1, 1, 16, 16}).value();
    const ValueId flat = graph.parameter("flat", {16, 16}).value();
    const ValueId y = graph.gemm(x, batched).value();
    const ValueId z = graph.gemm(x, single).value();
    const ValueId w = graph.gemm(x, flat).value();
    Context context(graph, 4);
    const testing::FixedPrices costs;
    const std::span<const Operation> ops = graph.operations();
    // Takes the context as a parameter so that the damaged copies below go through the same call.
    // No output is required, so an operation can be searched apart from the rest of the graph.
    const auto search = [&](std::span<const Operation> source, const Context& c) {
        return plan_region_frontier(source, {}, c.values, c.shapes, graph, c.config, costs,
                                    c.state, {});
    };
    EXPECT_EQ(search(ops.subspan(0, 1), context).error(),
              LoweringError(LoweringError::UnsupportedGemmBatching{ops[0].id}));
    // These two need not plan, but if they fail it must be for another reason. Weights [1, 1, 16,
    // 16] hold one matrix, just like [16, 16], and so do not count as batched.
    for (const std::size_t i : {1, 2}) {
        const auto planned = search(ops.subspan(i, 1), context);
        if (!planned.has_value()) {
            EXPECT_EQ(planned.error().get_if<LoweringError::UnsupportedGemmBatching>(), nullptr);
        }
    }
    // Removes x from the map while the state still holds its value. The search finds operands
    // through the map, so it reports the graph value it could not resolve.
    Context unmapped = context;
    unmapped.values.erase(x);
    EXPECT_EQ(search(ops.subspan(2, 1), unmapped).error(),
              LoweringError(LoweringError::UnknownValue{x}));
    // Here w is the product's result, not a weight. Its shape is taken from the shape map, and a
    // missing entry is reported as an error naming the result.
    Context shapeless = context;
    shapeless.shapes.erase(w);
    EXPECT_EQ(search(ops.subspan(2, 1), shapeless).error(),
              LoweringError(LoweringError::MissingShape{w}));
    (void)y;
    (void)z;
}

// Tracing names every child left out, so a traced search prices them all;
// an untraced one leaves unpriced those out of memory at any price, and
// generates its plan sets ahead of the parents, and keeps the same branches.
TEST(PlanRegionFrontier, ChildrenSetAsideUnpricedChangeNoBranch) {
    const ComputeGraph graph = pointwise_chain();
    const Context context(graph, 4);
    // Raises the memory pressure step by step. As registered, x takes 64 * 64 * 2 / 4 = 2048 bytes
    // on a tile, so 40 copies claim 81920 bytes and 150 claim 307200, and more children can be
    // ruled out by memory alone.
    for (const std::uint32_t copies : {1u, 40u, 150u}) {
        SCOPED_TRACE(copies);
        RegionPlanningConstraints constraints;
        constraints.allocation_copies = {{graph.inputs().front().value, copies}};
        // Must run before the receiver is installed, since the receiver makes later searches
        // traced ones. Swapping the two would compare two traced runs and test nothing.
        const auto untraced = context.plan(graph, cost::TavrCostModel{}, constraints);
        log::CaptureReceiver capture;
        // Stays installed until the end of this iteration, so the next untraced run starts without
        // a receiver.
        const log::ScopedReceiver installed(capture);
        const auto traced = context.plan(graph, cost::TavrCostModel{}, constraints);
        ASSERT_TRUE(traced.has_value()) << support::debug_form(traced.error());
        ASSERT_TRUE(untraced.has_value()) << support::debug_form(untraced.error());
        EXPECT_EQ(*untraced, *traced);
    }
}

TEST(PlanRegionFrontier, ReportsTheSmallestRejectedPeak) {
    const ComputeGraph graph = pointwise_chain();
    const Context context(graph, 4);
    // A thousand copies of x fit no tile, though every operator alone does.
    RegionPlanningConstraints constraints;
    // At 2048 bytes on a tile for x as registered, a thousand copies claim 2048000 bytes.
    constraints.allocation_copies = {{graph.inputs().front().value, 1000}};
    // Untraced, the search sets unpriced children aside and, none fitting,
    // expands them again for the error.
    const auto untraced = context.plan(graph, cost::TavrCostModel{}, constraints);
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    const auto frontier = context.plan(graph, cost::TavrCostModel{}, constraints);
    ASSERT_FALSE(frontier.has_value());
    ASSERT_FALSE(untraced.has_value());
    // The untraced search reaches its error by a second expansion, so equality shows that this
    // detour picks the same smallest attempt.
    EXPECT_EQ(untraced.error(), frontier.error());
    const auto* error = frontier.error().get_if<LoweringError::InsufficientMemory>();
    ASSERT_NE(error, nullptr) << support::debug_form(frontier.error());
    // x is live from the start, so its copies already burden the first operation. The search stops
    // there and never reaches the add.
    EXPECT_EQ(error->operation, graph.operations().front().id);
    EXPECT_EQ(error->standard_reservation, context.config.standard_memory_reservation_bytes);
    // Gathers the total of each rejected child from the log. The error must carry the smallest of
    // them, which tells the user how near the closest plan came to fitting.
    std::vector<std::uint64_t> totals;
    for (const auto& event : capture.events()) {
        if (event.message == "rejected planning branch for memory") {
            totals.push_back(std::stoull(*event.field("total")));
        }
    }
    // `min_element` on an empty range returns the end iterator, so this check must come before the
    // dereference.
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(error->total, *std::ranges::min_element(totals));
}

}  // namespace
}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid {
namespace {

TEST(PlanRegionFrontier, DropsCandidatesWhoseConversionsCannotBePlanned) {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {2, 8}).value();
    const ValueId w = graph.parameter("w", {8, 8}).value();
    ASSERT_TRUE(graph.set_outputs({graph.gemm(x, w).value()}).has_value());
    Context context(graph, 3);
    // x is stored in a layout nothing converts out of.
    context.config.search_domain = context.config.search_domain.with_operator_precisions(
        config::OperatorClass::Gemm, {Precision::f16()});
    // An automatic input may take any layout the planner likes, which would hide the stored one.
    // Erasing the mark forces each candidate to convert x from the layout set next.
    context.state.automatic_inputs.erase(context.values.at(x));
    // Writes to the registered value itself, because the search reads the current format of x from
    // the state and not from the graph.
    context.state.values[context.values.at(x).index()].tensor_type.format.layout = testing::unblockable(3);
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    const auto frontier = context.plan(graph, cost::TavrCostModel{});
    ASSERT_FALSE(frontier.has_value());
    // Losing each candidate to a conversion ends in NoCandidate for the operation, not in a memory
    // error or in the conversion's own error.
    EXPECT_EQ(frontier.error(), LoweringError(LoweringError::NoCandidate{graph.operations()[0].id}));
    const auto events = capture.events();
    // Confirms the path to the error: candidates were generated and then dropped, rather than
    // never generated.
    EXPECT_TRUE(std::ranges::any_of(events, [](const auto& event) {
        return event.message == "dropped planning candidate with unplannable conversion";
    }));
}

}  // namespace
}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid {
namespace {

// Kept children are built a second time after the ranking. The test makes sure this second pass
// logs no costs again, by comparing the number of cost events with the number of children
// expanded.
TEST(PlanRegionFrontier, TracesEachChildsCostsOnceThoughRetainedChildrenAreRebuilt) {
    const ComputeGraph graph = pointwise_chain();
    Context context(graph, 4);
    context.config.planning_beam_width = 3;
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    const auto frontier = context.plan(graph, cost::TavrCostModel{});
    ASSERT_TRUE(frontier.has_value());
    std::uint64_t costed = 0;
    std::uint64_t expanded = 0;
    std::uint64_t retained = 0;
    for (const auto& event : capture.events()) {
        if (event.message == "costed operator plan") ++costed;
        // The counters read below belong to this message alone, and dereferencing a field an event
        // does not have must be avoided.
        if (event.message != "retained planning beam") continue;
        expanded += std::stoull(*event.field("expanded"));
        retained += std::stoull(*event.field("retained"));
    }
    // More children kept than there are operations means that at least one step kept several.
    // Without that the equality below would say little about rebuilding.
    EXPECT_GT(retained, graph.operations().size());
    EXPECT_EQ(costed, expanded);
}

TEST(PlanRegionFrontier, SharesCandidateListsBetweenBranchesWithOneKey) {
    // The GEMM takes its left input in no planner-chosen layout, so every
    // branch reaching it asks with the same key.
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {64, 64}).value();
    const ValueId w = graph.parameter("w", {64, 64}).value();
    ASSERT_TRUE(graph.set_outputs({graph.gemm(graph.gelu(x).value(), w).value()}).has_value());
    Context context(graph, 4);
    context.config.planning_beam_width = 4;
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    ASSERT_TRUE(context.plan(graph, cost::TavrCostModel{}).has_value());
    std::vector<log::CapturedRecord> beams;
    for (const auto& event : capture.events()) {
        if (event.message == "retained planning beam") beams.push_back(event);
    }
    // One event for each operation, in planning order: the GELU first, then the GEMM. The indices
    // below depend on it.
    ASSERT_EQ(beams.size(), 2u);
    // The branches the GELU step keeps are the parents of the GEMM step, so this is how often the
    // GEMM asks for its candidates.
    const std::uint64_t branches = std::stoull(*beams[0].field("retained"));
    EXPECT_GT(branches, 1u);
    EXPECT_EQ(*beams[1].field("generated_plan_sets"), "1");
    // The first parent generates the list and the others find it. With 4 parents that is 1
    // generated set and 3 hits; with a single parent the hit count would be 0 and prove nothing,
    // hence the check above.
    EXPECT_EQ(std::stoull(*beams[1].field("plan_cache_hits")), branches - 1);
}

TEST(PlanRegionFrontier, LeavesUnreadContextValuesOutOfThePeaks) {
    const ComputeGraph graph = pointwise_chain();
    const Context context(graph, 4);
    Context wider = context;
    // Adds a value no operation reads. A full copy takes 4096 * 64 * 4 = 1048576 bytes, large
    // enough to show in the peaks if the search counted it as live.
    wider.values[ValueId(1000)] =
        wider.state.value(ValueId(1000), TensorType({4096, 64}, Precision::f32(), replicated(4)));
    const auto plain = context.plan(graph, cost::TavrCostModel{});
    const auto with_unread = wider.plan(graph, cost::TavrCostModel{});
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(with_unread.has_value());
    // Just the peaks are compared. The branches themselves differ, since the wider one carries the
    // extra value in its map and state.
    EXPECT_EQ(plain->front().peak_memory, with_unread->front().peak_memory);
}

}  // namespace
}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid {
namespace {

TEST(PlanRegionFrontier, KeepsAConstrainedGemmPastTheMemoryEstimate) {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", {64, 256}).value();
    const ValueId w = graph.parameter("w", {256, 64}).value();
    ASSERT_TRUE(graph.set_outputs({graph.gemm(x, w).value()}).has_value());
    Context context(graph, 8);
    const Operation& gemm = graph.operations().front();
    const cost::TavrCostModel costs;

    // Pin the GEMM to one of its parallel-reduction plans.
    const std::vector<TensorType> types = {context.state.get(MidValueId(0)).tensor_type,
                                           context.state.get(MidValueId(1)).tensor_type};
    // Generates candidates from the same types and configuration the search will start from, so
    // the pin is taken from a plan that can really be produced. A made-up geometry might match
    // none.
    const std::vector<OperatorPlan> plans =
        plans_for_operation(gemm, types, {false, true}, context.shapes.at(gemm.results[0]),
                            context.config, costs, true, std::nullopt, {});
    // The dispatch has to be checked first, because the distribution is read from the blocked GEMM
    // inside it. Candidates of other kinds are passed over.
    const auto pinned = std::ranges::find_if(plans, [](const OperatorPlan& plan) {
        const auto* blocked = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
        return blocked != nullptr &&
               blocked->plan.geometry.distribution.get_if<GemmDistribution::ParallelReduction>() !=
                   nullptr;
    });
    ASSERT_NE(pinned, plans.end());
    // Refers into `plans` through the iterator, so that vector must stay unchanged until the
    // constraint has been built.
    const GemmGeometry& geometry =
        pinned->dispatch.get_if<OperatorDispatch::BlockedGemm>()->plan.geometry;
    // The weight is the second operand in the normal orientation and the first when the operands
    // are swapped. The pin's memory class and staging describe the weight, so reading the wrong
    // position would pin the other operand's settings.
    const OperandRequirement& stored =
        pinned->requirements.inputs[geometry.orientation == GemmOrientation::Normal ? 1 : 0];
    context.config.search_domain = context.config.search_domain.with_gemm_plan_constraint(
        GemmPlanConstraint{.source_operation = gemm.id.index(),
                           .geometry = geometry,
                           .weight_memory_class = stored.format.layout.memory_class,
                           .local_weight_staging = stored.local_staging});

    // A thousand copies of x fit no tile: only the pin keeps the branch.
    RegionPlanningConstraints constraints;
    // x alone would claim 64 * 256 * 2 / 8 = 4096 bytes on a tile as registered, so a thousand
    // copies claim 4096000 bytes.
    constraints.allocation_copies = {{x, 1000}};
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    const auto frontier = context.plan(graph, costs, constraints);
    ASSERT_TRUE(frontier.has_value()) << support::debug_form(frontier.error());
    // The kept branch must really be over the limit. If it fitted, it would have been retained in
    // the ordinary way and the exemption would go untested.
    EXPECT_FALSE(frontier->front().peak_memory.fits_with_budget(
        context.config.target.memory_constraints(),
        context.config.standard_memory_reservation_bytes, context.config.tile_memory_budget_bytes));
    EXPECT_TRUE(std::ranges::any_of(capture.events(), [](const auto& event) {
        return event.message == "retained constrained GEMM past conservative memory estimate";
    }));
    (void)w;
}

}  // namespace
}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid {
namespace {

// x [n, n] times w, GELU, then a repeat carrying h -> h * wr + h twice over
// an invariant wr, whose result is the output.
ComputeGraph through_repeat(std::uint32_t n) {
    ComputeGraph graph;
    const ValueId x = ok(graph.host_input("x", {n, n}));
    const ValueId w = ok(graph.parameter("w", {n, n}));
    const ValueId wr = ok(graph.parameter("wr", {n, n}));
    // The GELU result becomes the loop's starting value, so the layouts chosen for the first two
    // operations decide what each parent hands to the repeat.
    const ValueId g = ok(graph.gelu(ok(graph.gemm(x, w))));
    const auto body =
        [](RegionBuilder& region,
           const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
        const ValueId h = arguments.carried[0];
        const ValueId product = ZELK_TRY(region.gemm(h, arguments.invariants[0]));
        return std::vector{ZELK_TRY(region.add(product, h))};
    };
    // The arguments after the count are the carried values, the invariants and the iterated
    // sequences. One value is carried, so the repeat has one result and `front()` is that result.
    const ValueId looped = ok(graph.repeat(2, {g}, {wr}, {}, body)).front();
    EXPECT_TRUE(graph.set_outputs({looped}).has_value());
    return graph;
}

// Used with `lower`, which is given the graph and configuration alone, so no values or state are
// registered here as `Context` does.
config::PipelineConfig automatic_f16(const ComputeGraph& graph, std::uint16_t tiles,
                                     std::uint64_t width) {
    config::PipelineConfig config(tiles);
    for (const GraphInput& input : graph.inputs()) {
        config = std::move(config).with_automatic_input(input.value, Precision::f16());
    }
    return std::move(config).with_planning_beam_width(width);
}

std::uint64_t cycles_of(const MidGraph& planned) { return planned.metrics.cost.cycles; }

// A repeat's children compete like any other: each by its own cycles and the
// state it leaves, never by memory alone. Here the eight children leave
// distinct futures, so all survive a beam of eight; every input is automatic
// at F16, and the plan chosen is the cheapest finalist.
TEST(PlanRegionFrontier, RanksRepeatChildrenByTheirOwnCyclesAndFuture) {
    const ComputeGraph graph = through_repeat(64);
    const config::PipelineConfig config = automatic_f16(graph, 16, 8);
    const cost::TavrCostModel costs;
    // Log fields hold text, so the operation index is turned into a string once for the comparison
    // below.
    const std::string repeat = std::to_string(graph.operations().back().id.index());
    log::CaptureReceiver capture(log::Level::Debug);
    // Declared outside the block because the results are needed after the receiver is gone. The
    // later call to `lower` then runs untraced and is compared with a traced result.
    std::expected<std::vector<MidGraph>, LoweringError> finalists;
    {
        const log::ScopedReceiver installed(capture);
        finalists = lower_finalists(graph, config, costs, 8);
    }
    ASSERT_TRUE(finalists.has_value()) << support::debug_form(finalists.error());
    std::vector<log::CapturedRecord> steps;
    for (const log::CapturedRecord& event : capture.events()) {
        // Operations before the repeat and those in its body log the same message, so the events
        // are filtered by the repeat's own id.
        if (event.message == "retained planning beam" && event.field("operation") == repeat) {
            steps.push_back(event);
        }
    }
    ASSERT_EQ(steps.size(), 1u);
    // The four numbers fit together: 8 children expanded, none merged as equivalent, none
    // dominated, so 8 remain and the beam of 8 is just wide enough.
    EXPECT_EQ(steps[0].field("expanded"), "8");
    EXPECT_EQ(steps[0].field("retained"), "8");
    EXPECT_EQ(steps[0].field("equivalent"), "0");
    EXPECT_EQ(steps[0].field("pareto_dominated"), "0");

    const auto planned = lower(graph, config, costs);
    ASSERT_TRUE(planned.has_value());
    // `lower` must return the first finalist, and the loop below shows that none of the others is
    // cheaper.
    EXPECT_EQ(*planned, finalists->front());
    for (const MidGraph& finalist : *finalists) {
        EXPECT_LE(cycles_of(*planned), cycles_of(finalist));
    }
}

}  // namespace
}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid {
namespace {

enum class BeforeLoop { Gemm, GemmGelu, SplitHeads };

// x, then `before` (a GEMM by w0 [width, width], that GEMM and a GELU, or a
// split of x [1, rows, width] into four heads), then a repeat carrying the
// result through a GEMM by the invariant wr (plus the carried value with
// `add`). Every input is automatic at F16 unless x is fixed in row shards.
struct LoopCase {
    // Appears in failure messages alone. The pointer is not owned, and the cases here use string
    // literals.
    const char* name;
    std::uint16_t tiles = 0;
    std::uint32_t rows = 0;
    std::uint32_t width = 0;
    BeforeLoop before = BeforeLoop::Gemm;
    std::uint32_t count = 0;
    bool add = false;
    // Fixes the format of x, so the planner must work from row shards instead of choosing a
    // layout.
    bool fixed_x = false;
};

ComputeGraph loop_graph(const LoopCase& loop) {
    ComputeGraph graph;
    ValueId carried;
    // The size of the square matrix the loop multiplies by, which must match the last dimension of
    // the carried value. Splitting into four heads divides it: a width of 1024 gives 256, so wr is
    // [256, 256].
    std::uint32_t inner = loop.width;
    if (loop.before == BeforeLoop::SplitHeads) {
        carried = ok(graph.split_heads(ok(graph.host_input("x", {1, loop.rows, loop.width})), 4));
        inner = loop.width / 4;
    } else {
        const ValueId x = ok(graph.host_input("x", {loop.rows, loop.width}));
        carried = ok(graph.gemm(x, ok(graph.parameter("w0", {loop.width, loop.width}))));
        if (loop.before == BeforeLoop::GemmGelu) carried = ok(graph.gelu(carried));
    }
    const ValueId wr = ok(graph.parameter("wr", {inner, inner}));
    // Copied into a local so the body captures a plain bool and not a reference to `loop`.
    const bool add = loop.add;
    const auto body =
        [add](RegionBuilder& region,
              const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
        const ValueId h = arguments.carried[0];
        const ValueId product = ZELK_TRY(region.gemm(h, arguments.invariants[0]));
        // Without the add the product itself is carried on. It has the shape of h because wr is
        // square, as the next iteration requires.
        if (!add) return std::vector{product};
        return std::vector{ZELK_TRY(region.add(product, h))};
    };
    EXPECT_TRUE(graph.set_outputs(ok(graph.repeat(loop.count, {carried}, {wr}, {}, body)))
                    .has_value());
    return graph;
}

config::PipelineConfig loop_config(const ComputeGraph& graph, const LoopCase& loop,
                                   std::uint64_t width) {
    config::PipelineConfig config = automatic_f16(graph, loop.tiles, width);
    if (!loop.fixed_x) return config;
    // x is the first input of both graph forms, since `loop_graph` creates it before any
    // parameter. This setting is applied after the automatic one for the same value.
    return std::move(config).with_input(graph.inputs().front().value,
                                        {Precision::f16(), Layout::row_sharded(loop.tiles)});
}

// Plans `loop` at every width, at width 8 alike on 1 and 8 workers (asked at
// one width: under the sanitizers every search here takes seconds).
void expect_planned_at(const LoopCase& loop, std::span<const std::uint64_t> widths) {
    // Built once and shared by all runs, so differences can come just from the width or the worker
    // count.
    const ComputeGraph graph = loop_graph(loop);
    for (const std::uint64_t width : widths) {
        const config::PipelineConfig config = loop_config(graph, loop, width);
        std::vector<MidGraph> planned;
        // Width 8 gives two runs to compare. At any other width there is one run, so `front()` and
        // `back()` are the same plan and the final comparison holds trivially; those widths check
        // that planning succeeds.
        const std::vector<int> worker_counts = width == 8 ? std::vector{1, 8} : std::vector{8};
        for (const int workers : worker_counts) {
            tbb::task_arena arena(workers);
            arena.execute([&] {
                auto result = lower(graph, config, cost::TavrCostModel{});
                ASSERT_TRUE(result.has_value()) << loop.name << ", width " << width << ": "
                                                << support::debug_form(result.error());
                planned.push_back(std::move(*result));
            });
        }
        // A failed ASSERT in the lambda does not end this function, so the size is checked before
        // `front()` and `back()` are used.
        ASSERT_EQ(planned.size(), worker_counts.size());
        EXPECT_EQ(planned.front(), planned.back()) << loop.name << ", width " << width;
    }
}

// Each parent plans the repeat's body anew: a body that finds no plan for one
// parent drops that parent, so a wider beam, holding more parents, still plans
// what a narrower one plans, and alike on any worker count. Every width but 1
// asked of a graph is one where a parent's failed body once refused it.
TEST(PlanRegionFrontier, ARepeatBodyWithoutPlanDropsOnlyItsParent) {
    // The numbers are tiles, rows, width: 16 tiles and x [64, 256], with the loop run twice.
    expect_planned_at({"gemm, gemm loop", 16, 64, 256, BeforeLoop::Gemm, 2, false, false},
                      std::vector<std::uint64_t>{1, 2, 8, 64});
    // On 64 tiles, x [1, 256, 1024] is split into four heads of width 256. The loop runs once and
    // the graph has no GEMM ahead of it.
    expect_planned_at(
        {"split heads, gemm loop", 64, 256, 1024, BeforeLoop::SplitHeads, 1, false, false},
        std::vector<std::uint64_t>{1, 8, 64});
}

// Small repeat graphs on 16 tiles, each once refused at width 4 or 64 (or
// both) when one parent's body failed, though a narrower beam planned it.
TEST(PlanRegionFrontier, PlansSmallRepeatGraphsAtWiderBeams) {
    const std::vector<LoopCase> loops = {
        {"x [64, 256], gemm, gemm+add loop", 16, 64, 256, BeforeLoop::Gemm, 2, true, false},
        {"fixed x [256, 256], gemm, gemm+add loop", 16, 256, 256, BeforeLoop::Gemm, 2, true, true},
        {"x [1024, 64], gemm, gelu, gemm loop", 16, 1024, 64, BeforeLoop::GemmGelu, 2, false,
         false},
    };
    // Each graph is planned at width 1 as well, so a failure at 4 or 64 alone points to the wider
    // beam and not to the graph.
    for (const LoopCase& loop : loops) {
        expect_planned_at(loop, std::vector<std::uint64_t>{1, 4, 64});
    }
}

// When no parent's body plans, the search reports the attempt that came
// closest: the smallest peak any parent's body search rejected, not the first
// parent's. Here x [64, 64] is fixed and the budget leaves every body's GEMM
// short; the body is that GEMM alone, so its rejections are every attempt.
// Traced, each parent searches its body; untraced, a body's search may be
// replayed on parents presenting the same key: the error is the same.
TEST(PlanRegionFrontier, WhenEveryRepeatBodyFailsReportsTheClosestAttempt) {
    const LoopCase loop{"fixed x, gemm loop", 16, 64, 64, BeforeLoop::Gemm, 2, false, true};
    const ComputeGraph graph = loop_graph(loop);
    const auto* repeat = graph.operations().back().kind.get_if<OperationKind::Repeat>();
    ASSERT_NE(repeat, nullptr);
    // The comparison below reads the rejections of one operation. With a second operation in the
    // body, some attempts would be logged under another id and missed.
    ASSERT_EQ(repeat->body.operations.size(), 1u);
    // The body's GEMM has its own id, different from that of the repeat around it. Both the log
    // filter and the expected error use it.
    const OperationId body_gemm = repeat->body.operations.front().id;
    const std::string body_id = std::to_string(body_gemm.index());

    std::vector<std::uint64_t> closest;
    for (const std::uint64_t width : {1, 8}) {
        SCOPED_TRACE(width);
        config::PipelineConfig config = loop_config(graph, loop, width);
        // Set on the configuration directly, so it limits the operations before the loop as well.
        // They must still fit, or the error would name one of them instead of the body's GEMM.
        config.tile_memory_budget_bytes = 102'000;

        log::CaptureReceiver capture;
        // Lives outside the block so that the receiver is removed before the untraced runs further
        // down compare against it.
        std::expected<MidGraph, LoweringError> traced;
        {
            const log::ScopedReceiver installed(capture);
            traced = lower(graph, config, cost::TavrCostModel{});
        }
        ASSERT_FALSE(traced.has_value());
        std::optional<LoweringError::InsufficientMemory> expected;
        for (const log::CapturedRecord& event : capture.events()) {
            // Skips events of the operations before the loop and of the repeat itself, which carry
            // other ids.
            if (event.field("operation") != body_id) continue;
            ASSERT_NE(event.message, "retained planning beam") << "a body planned";
            if (event.message != "rejected planning branch for memory") continue;
            // Rebuilds the error that this rejection would give. The reservation is not read from
            // the event but taken from the configuration, which is the same for each attempt.
            const LoweringError::InsufficientMemory attempt{
                .operation = body_gemm,
                .standard = std::stoull(*event.field("standard")),
                .standard_reservation = config.standard_memory_reservation_bytes,
                .interleaved = std::stoull(*event.field("interleaved")),
                .total = std::stoull(*event.field("total")),
                .standard_contiguous_overflow = std::stoull(*event.field("contiguous_overflow"))};
            // Tuples compare from left to right, so the total decides first, then the interleaved
            // and the standard figure. A total of 100 with 40 interleaved thus beats a total of
            // 100 with 50.
            const auto figures = [](const LoweringError::InsufficientMemory& error) {
                return std::tuple(error.total, error.interleaved, error.standard);
            };
            if (!expected.has_value() || figures(attempt) < figures(*expected)) expected = attempt;
        }
        // Without a single rejection there would be nothing to compare, and dereferencing the
        // empty optional below would be undefined.
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(traced.error(), LoweringError(*expected));
        closest.push_back(expected->total);

        // The untraced search may reuse one body search for several parents, so it is run on 1 and
        // on 8 workers to show that neither reuse nor timing changes the reported attempt.
        for (const int workers : {1, 8}) {
            tbb::task_arena arena(workers);
            arena.execute([&] {
                const auto untraced = lower(graph, config, cost::TavrCostModel{});
                ASSERT_FALSE(untraced.has_value());
                EXPECT_EQ(untraced.error(), traced.error()) << workers << " workers";
            });
        }
    }
    // The wider beam holds a parent whose body came closer than the one parent
    // of width 1.
    ASSERT_EQ(closest.size(), 2u);
    // A strict decrease is needed. With equal totals, reporting the first parent's failure would
    // pass as well, and the test could not tell it from the closest one.
    EXPECT_LT(closest[1], closest[0]);
}

}  // namespace
}  // namespace zelk::codegen::mid
