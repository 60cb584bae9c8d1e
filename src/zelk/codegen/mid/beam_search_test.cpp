#include "zelk/codegen/mid/beam_search.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zelk/codegen/estimate/region_peaks.hpp"
#include "zelk/codegen/graph/repeat.hpp"
#include "zelk/codegen/mid/apply_plan.hpp"
#include "zelk/codegen/mid/test_planner.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::mid {
namespace {

using testing::FixedPrices;
using testing::pointwise_plan;
using testing::replicated;

const TensorShape shape{4, 8};
const TensorFormat stored{Precision::f16(), replicated(2)};
const target::HardwareMemoryConstraints memory = target::HardwareTarget::Tavr.memory_constraints();

template <class T, class E>
T ok(std::expected<T, E> result) {
    EXPECT_TRUE(result.has_value());
    return std::move(result).value();
}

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
    const Operation& repeat = graph.operations().back();
    EXPECT_EQ(operation_graph_inputs(repeat, graph), (std::vector{h, w0, w1}));
    const Operation gelu{OperationId(9), {h, h}, {ValueId(20)}, OperationKind::Gelu{}};
    EXPECT_EQ(operation_graph_inputs(gelu, graph), (std::vector{h, h}));
}

TEST(BeamMemoryPeak, HoldsOnlyWhatLaterOperationsOrTheCallerNeed) {
    // x -> y -> z, with z required.
    const std::vector<Operation> source = {
        Operation{OperationId(1), {ValueId(0)}, {ValueId(1)}, OperationKind::Gelu{}},
        Operation{OperationId(2), {ValueId(1)}, {ValueId(2)}, OperationKind::Gelu{}},
    };
    const ComputeGraph graph;
    BeamBranch branch;
    branch.values[ValueId(0)] = branch.state.value(ValueId(0), TensorType(shape, stored));
    const std::vector<MidValueId> initial = {MidValueId(0)};
    const std::vector<ValueId> required = {ValueId(2)};
    const auto apply = [&](const Operation& operation) {
        ASSERT_TRUE(apply_selected_plan(operation, shape, pointwise_plan(stored, stored), {true},
                                        FixedPrices{}, branch.values, branch.state,
                                        branch.operations)
                        .has_value());
    };
    const auto expected = [&](std::vector<MidValueId> outputs,
                              const estimate::AllocationMultiplicity& multiplicity) {
        return estimate::region_peak_memory_with_multiplicity(
            initial, branch.operations, outputs, branch.state.values, multiplicity, memory);
    };

    apply(source[0]);
    // y is still read by the second operation.
    EXPECT_EQ(beam_memory_peak(branch, initial, source, 0, required, graph, {}, memory),
              expected({MidValueId(1)}, {}));
    apply(source[1]);
    EXPECT_EQ(beam_memory_peak(branch, initial, source, 1, required, graph, {}, memory),
              expected({MidValueId(2)}, {}));
    // Copies of y count for every value realizing it.
    EXPECT_EQ(beam_memory_peak(branch, initial, source, 1, required, graph, {{ValueId(1), 3}},
                               memory),
              expected({MidValueId(2)}, {{MidValueId(1), 3}}));
}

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
    config.search_domain.gemm_plan_constraints.push_back(pin(3));
    EXPECT_TRUE(branch_contains_gemm_constraint(branch, config));
}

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

TEST(AdmitsCurrentOrders, FollowsHowEachRequiredOrderCanBeReached) {
    const ElementOrder row_major = ElementOrder::row_major();
    const ElementOrder matrix = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
    const ElementOrder transposed =
        ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16));
    const ElementOrder right = ElementOrder::amp(AmpOrder::TransposedRight);
    struct Case {
        ElementOrder current;
        ElementOrder required;
        bool automatic;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {row_major, transposed, true, true},  {transposed, matrix, false, true},
        {row_major, right, false, true},      {matrix, right, false, false},
        {right, right, false, true},          {row_major, transposed, false, false},
        {transposed, transposed, false, true},
    };
    for (const Case& c : cases) {
        Layout current = replicated(2);
        current.order = c.current;
        Layout required = replicated(2);
        required.order = c.required;
        LoweringState state;
        const MidValueId value = state.value(ValueId(0), TensorType(shape, Precision::f16(), current));
        if (c.automatic) state.automatic_inputs.insert(value);
        const OperatorPlan plan = pointwise_plan({Precision::f16(), required}, stored);
        const std::vector<TensorType> types = {state.get(value).tensor_type};
        EXPECT_EQ(admits_current_orders(state, std::vector{value}, types, plan), c.admitted)
            << fmt::format("{} -> {}", c.current, c.required);
    }
}

TEST(StreamingCandidates, ReadsInputsWholeUnlessStreamingIsAllowed) {
    using Policy = config::ConversionStreamingPolicy;
    const OperatorPlan whole = pointwise_plan(stored, stored, 2);
    OperatorPlan streamed = whole;
    streamed.requirements.inputs[1].materialization = OperandMaterialization::DispatchSlices;
    using Plans = std::vector<OperatorPlan>;
    EXPECT_EQ(streaming_candidates(streamed, Policy::Never), Plans{whole});
    EXPECT_EQ(streaming_candidates(streamed, Policy::WhenRequired), (Plans{whole, streamed}));
    EXPECT_EQ(streaming_candidates(streamed, Policy::Always), Plans{streamed});
    EXPECT_EQ(streaming_candidates(whole, Policy::WhenRequired), Plans{whole});
}

}  // namespace
}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid {
namespace {

TEST(DistributedResultIsUseful, AsksTheOnlyConsumerOrTheCaller) {
    const config::PipelineConfig config(4);
    const ValueId x(0), w(1), r(2), out(3);
    const Operation product{OperationId(1), {x, w}, {r}, OperationKind::Gemm{}};
    const Operation gelu{OperationId(2), {r}, {out}, OperationKind::Gelu{}};
    const Operation gemm{OperationId(2), {r, w}, {out}, OperationKind::Gemm{}};
    Repeat repeat;
    repeat.iterated_inputs = {ValueSequenceId(0)};
    const Operation loop{OperationId(2), {x}, {out}, std::move(repeat)};
    using Uses = std::map<ValueId, std::size_t>;
    struct Case {
        std::vector<Operation> source;
        std::vector<ValueId> required;
        Uses uses;
        bool useful;
    };
    const std::vector<Case> cases = {
        {{product, gelu}, {}, {{r, 1}}, true},
        {{product, gelu, gelu}, {}, {{r, 2}}, false},
        {{product, gemm}, {}, {{r, 1}}, false},
        {{product, gemm}, {r}, {{r, 2}}, true},
        {{product, loop}, {}, {{r, 1}}, false},
        {{product}, {}, {}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(distributed_result_is_useful(cases[i].source, 0, cases[i].required, cases[i].uses,
                                               config),
                  cases[i].useful)
            << "case " << i;
    }
}

}  // namespace
}  // namespace zelk::codegen::mid
