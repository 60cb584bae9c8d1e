/*
 * Checks three properties of the planned graph records: only operator operations expose a plan,
 * copying a graph copies nested repeat bodies, and the debug text names fields and nested
 * operations. Small builders make the operations, and the tests wrap them in a repeat of fixed
 * shape whose value ids run from 0 to 8. Ids 2 and 3 are body arguments, 4 is the yield, 5 to 7
 * are the iterated values, and 0 and 8 are the outer input and result.
 */
#include "zelk/codegen/ir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::codegen {
namespace {

TensorFormat row_major(Precision precision, std::uint16_t tiles) {
    return TensorFormat{precision, Layout::row_major(TensorTiling::replicated(tiles))};
}

TensorType tensor(Precision precision) {
    return TensorType(TensorShape{4, 8}, row_major(precision, 2));
}

// Input and output share one f16 row-major format over 2 tiles, so the plan describes a tile-local
// pointwise operation with no layout change.
OperatorPlan gelu_plan() {
    const TensorFormat format = row_major(Precision::f16(), 2);
    return OperatorPlan::candidate(
        MidOperator::Gelu{},
        OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal},
        OperatorRequirements{{OperandRequirement(format, 8)},
                             OperandRequirement(format, 8),
                             OutputAliasing::Fresh{},
                             {}},
        std::nullopt);
}

// Leaves conversion_plan empty for every kind, casts and rearrangements included, which is enough
// for tests that look only at the kind, the ids and the text.
MidOperation operation(MidOperationKind kind, std::vector<MidValueId> inputs,
                       std::vector<MidValueId> results) {
    return MidOperation{.source = OperationId(1),
                        .inputs = std::move(inputs),
                        .results = std::move(results),
                        .kind = std::move(kind),
                        .conversion_plan = std::nullopt,
                        .metrics = {}};
}

// The counts have to agree with the lists: 1 carried plus 0 invariant plus 1 iterated sequence
// gives the two body arguments, the single carried value gives one yield, and the sequence lists 3
// values for a count of 3.
MidRepeat repeat_of(MidOperation body_operation) {
    const auto id = [](std::uint32_t index) { return MidValueId::from_index(index); };
    MidRepeat repeat{.count = 3,
                     .carried_inputs = 1,
                     .invariant_inputs = 0,
                     .iterated_inputs = {{id(5), id(6), id(7)}},
                     .body = {}};
    repeat.body.arguments = {id(2), id(3)};
    repeat.body.operations.push_back(std::move(body_operation));
    repeat.body.yields = {id(4)};
    return repeat;
}

TEST(MidOperation, OnlyOperatorsHaveAPlanAndAnOperator) {
    const auto id = [](std::uint32_t index) { return MidValueId::from_index(index); };
    const OperatorPlan plan = gelu_plan();
    // The plan converts implicitly to a MidOperationKind and is copied, so the comparison below is
    // between two separate objects.
    const MidOperation gelu = operation(plan, {id(0)}, {id(1)});
    ASSERT_NE(gelu.operator_plan(), nullptr);
    EXPECT_EQ(*gelu.operator_plan(), plan);
    EXPECT_EQ(gelu.op(), std::optional<MidOperator>(MidOperator::Gelu{}));

    const Layout from = Layout::row_major(TensorTiling::replicated(2));
    const Layout to = Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(2), 2));
    const std::vector<MidOperation> others = {
        operation(MidOperationKind::CastPrecision{Precision::f32(), Precision::f16()}, {id(0)},
                  {id(1)}),
        operation(MidOperationKind::Rearrange{from, to}, {id(0)}, {id(1)}),
        operation(repeat_of(gelu), {id(0)}, {id(8)}),
    };
    // The streamed text is built only when a check fails, and then names the kind that broke the
    // rule.
    for (const MidOperation& other : others) {
        EXPECT_EQ(other.operator_plan(), nullptr) << fmt::format("{}", other.kind);
        EXPECT_FALSE(other.op().has_value()) << fmt::format("{}", other.kind);
    }
}

TEST(MidGraph, CopiesNestedRepeatBodiesDeeply) {
    const auto id = [](std::uint32_t index) { return MidValueId::from_index(index); };
    MidGraph graph;
    graph.inputs.push_back(MidInput{"x", GraphInputKind::Host, id(0)});
    // Registers ids 0 to 8 at their own positions, which covers every id the repeat and its body
    // refer to.
    for (std::uint32_t index = 0; index < 9; ++index)
        graph.values.push_back(
            MidValue{id(index), tensor(Precision::f16()), ValueId(index), id(index)});
    graph.operations.push_back(
        operation(repeat_of(operation(gelu_plan(), {id(2)}, {id(4)})), {id(0)}, {id(8)}));
    graph.outputs = {id(8)};

    MidGraph copy = graph;
    // get_if hands out const pointers only, so the copy is changed through std::get on the variant
    // itself.
    auto& copied_repeat = std::get<MidRepeat>(copy.operations[0].kind.value);
    copied_repeat.body.operations[0].results = {id(3)};
    copied_repeat.iterated_inputs[0].push_back(id(1));

    // Had the copy shared storage with the original, the body result would now be id 3 and the
    // sequence would hold 4 values.
    const auto& repeat = *graph.operations[0].kind.get_if<MidOperationKind::Repeat>();
    EXPECT_EQ(repeat.body.operations[0].results, std::vector{id(4)});
    EXPECT_EQ(repeat.iterated_inputs[0].size(), 3u);
    ASSERT_NE(repeat.body.operations[0].operator_plan(), nullptr);
}

TEST(MidGraph, DebugFormsNameFieldsAndNestedOperations) {
    const auto id = [](std::uint32_t index) { return MidValueId::from_index(index); };
    const MidOperation outer = operation(
        repeat_of(operation(MidOperationKind::CastPrecision{Precision::f32(), Precision::f16()},
                            {id(2)}, {id(4)})),
        {id(0)}, {id(8)});
    const std::string text = fmt::format("{}", outer);
    // Searching for fragments keeps the test independent of how the metrics and the remaining
    // fields print.
    EXPECT_NE(text.find("MidOperation { source: Some(OperationId(1)), inputs: [MidValueId(0)]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Repeat(MidRepeat { count: 3, carried_inputs: 1"), std::string::npos)
        << text;
    EXPECT_NE(text.find("CastPrecision { from: F32, to: F16 }"), std::string::npos) << text;
    EXPECT_NE(text.find("conversion_plan: None"), std::string::npos) << text;

    // A record this small is compared whole, which also pins the quotes that the {:?} specifier
    // puts around the name.
    EXPECT_EQ(fmt::format("{}", MidInput{"w", GraphInputKind::Parameter, id(3)}),
              "MidInput { name: \"w\", kind: Parameter, value: MidValueId(3) }");
}

}  // namespace
}  // namespace zelk::codegen
