/*
 * Tests the top-level building calls of ComputeGraph through its public interface: identifier
 * numbering, recorded operations, inferred shapes, refusals and output replacement. Shape rules
 * are driven by tables whose rows name an operation, which `build` turns into calls on fresh
 * inputs, while `value_of` unwraps results that should succeed. Refusals are checked by their
 * exact error, and by comparing snapshots taken before and after. Sequences and repeats are not
 * built here.
 */
#include "zelk/codegen/graph/compute_graph.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zelk/codegen/graph/test_printing.hpp"

namespace zelk::codegen {
namespace {

template <class T>
T value_of(std::expected<T, GraphError> result) {
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(result.has_value()) << fmt::format("{:?}", result.error());
    return *std::move(result);
}

GraphError invalid_shape(std::string message) {
    return GraphError::invalid_shape(std::move(message));
}

// Everything a caller can observe of a graph, to show a refused call changed nothing.
struct Snapshot {
    std::vector<GraphInput> inputs;
    std::vector<ValueSequence> sequences;
    std::vector<Operation> operations;
    std::vector<ValueId> outputs;
    std::map<ValueId, TensorShape> shapes;

    // Copies the lists and the map, so later changes to the graph do not reach the snapshot. The
    // identifier counters have no accessor and are missing here; a test must show them unchanged
    // by making another value and looking at its identifier.
    explicit Snapshot(const ComputeGraph& graph)
        : inputs(graph.inputs()),
          sequences(graph.sequences()),
          operations(graph.operations()),
          outputs(graph.outputs()),
          shapes(graph.value_shapes()) {}

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

TEST(ComputeGraph, NewGraphIsEmpty) {
    const ComputeGraph graph;
    EXPECT_TRUE(graph.inputs().empty());
    EXPECT_TRUE(graph.sequences().empty());
    EXPECT_TRUE(graph.operations().empty());
    EXPECT_TRUE(graph.outputs().empty());
    EXPECT_TRUE(graph.value_shapes().empty());
    // Identifier 0 is the first one a graph hands out, so this also shows that a lookup before any
    // creation gives null.
    EXPECT_EQ(graph.value_shape(ValueId(0)), nullptr);
}

// Values and operations count separately. The two inputs take values 0 and 1 without using an
// operation identifier, so the product is value 2 but comes from operation 0.
TEST(ComputeGraph, IdentifiersAreDenseWithTheOperationTakenFirst) {
    ComputeGraph graph;
    const ValueId x = value_of(graph.host_input("x", {4, 8}));
    const ValueId w = value_of(graph.parameter("w", {8, 16}));
    const ValueId product = value_of(graph.gemm(x, w));
    const ValueId activated = value_of(graph.gelu(product));

    EXPECT_EQ(x, ValueId(0));
    EXPECT_EQ(w, ValueId(1));
    EXPECT_EQ(product, ValueId(2));
    EXPECT_EQ(activated, ValueId(3));
    ASSERT_EQ(graph.operations().size(), 2u);
    EXPECT_EQ(graph.operations()[0],
              (Operation{OperationId(0), {x, w}, {product}, OperationKind{OperationKind::Gemm{}}}));
    EXPECT_EQ(
        graph.operations()[1],
        (Operation{OperationId(1), {product}, {activated}, OperationKind{OperationKind::Gelu{}}}));
    EXPECT_EQ(graph.inputs(),
              (std::vector<GraphInput>{{"x", GraphInputKind::Host, x, {4, 8}},
                                       {"w", GraphInputKind::Parameter, w, {8, 16}}}));
    // The product of {4, 8} and {8, 16} is {4, 16}, and gelu keeps that shape.
    EXPECT_EQ(*graph.value_shape(activated), (TensorShape{4, 16}));
}

TEST(ComputeGraph, OperationsRecordTheirOptionsAndOperandOrder) {
    ComputeGraph graph;
    const ValueId q = value_of(graph.host_input("q", {2, 8}));
    const ValueId k = value_of(graph.host_input("k", {3, 8}));
    const ValueId v = value_of(graph.host_input("v", {3, 8}));
    const AttentionOptions options{true, AttentionScale::value(0.5f)};
    const ValueId attention = value_of(graph.flash_attention_with_options(q, k, v, options));
    // The extra input `p` takes a value identifier between two operations but adds no entry to
    // `operations()`, which is why three are expected below. Its 6 channels divide evenly by 3
    // heads.
    const ValueId heads =
        value_of(graph.split_heads(value_of(graph.host_input("p", {1, 2, 6})), 3));
    // The operands are given in the reverse of their creation order, so a list sorted by
    // identifier would fail the check below.
    const ValueId sum = value_of(graph.add(v, k));

    const auto& operations = graph.operations();
    ASSERT_EQ(operations.size(), 3u);
    EXPECT_EQ(operations[0].inputs, (std::vector<ValueId>{q, k, v}));
    EXPECT_EQ(operations[0].results, std::vector<ValueId>{attention});
    EXPECT_EQ(operations[0].kind, OperationKind{OperationKind::FlashAttention{options}});
    EXPECT_EQ(operations[1].kind, OperationKind{OperationKind::SplitHeads{SplitHeadsOptions{3}}});
    EXPECT_EQ(operations[1].results, std::vector<ValueId>{heads});
    EXPECT_EQ(operations[2].inputs, (std::vector<ValueId>{v, k}));
    EXPECT_EQ(operations[2].kind, OperationKind{OperationKind::Add{}});
    EXPECT_EQ(operations[2].results, std::vector<ValueId>{sum});
}

// Only the empty name is refused. A single space is kept as it is and may be used twice, and the
// first accepted input still gets identifier 0 after two refusals.
TEST(ComputeGraph, InputNamesMustNotBeEmptyAndAFailureConsumesNoIdentifier) {
    ComputeGraph graph;
    EXPECT_EQ(graph.host_input("", {1}).error(), GraphError{GraphError::EmptyName{}});
    EXPECT_EQ(graph.parameter("", {1}).error(), GraphError{GraphError::EmptyName{}});
    EXPECT_TRUE(graph.inputs().empty());
    EXPECT_EQ(value_of(graph.host_input(" ", {1})), ValueId(0));
    EXPECT_EQ(value_of(graph.host_input(" ", {2})), ValueId(1));
    EXPECT_EQ(graph.inputs()[1].name, " ");
}

// An empty shape is a scalar and an extent of 0 is a valid size, so value_shape must return a real
// shape for both, not null.
TEST(ComputeGraph, InputsAcceptRankZeroAndZeroExtents) {
    ComputeGraph graph;
    const ValueId scalar = value_of(graph.host_input("s", {}));
    const ValueId empty = value_of(graph.parameter("e", {0, 5}));
    EXPECT_EQ(*graph.value_shape(scalar), TensorShape{});
    EXPECT_EQ(*graph.value_shape(empty), (TensorShape{0, 5}));
}

// One row of the inference table. `what` must be a name that `build` knows, and `operands` must
// hold as many shapes as that operation reads.
struct ShapeCase {
    const char* what;
    std::vector<TensorShape> operands;
    TensorShape expected;
};

// Builds the operation named by `what` on fresh inputs of the given shapes.
std::expected<ValueId, GraphError> build(ComputeGraph& graph, const std::string& what,
                                         const std::vector<TensorShape>& operands) {
    std::vector<ValueId> ids;
    // Each operand becomes its own input, even when two shapes are equal, so operand i has value
    // identifier i in a new graph. These inputs must succeed; only the operation after them may be
    // refused.
    for (const TensorShape& shape : operands)
        ids.push_back(value_of(graph.host_input("operand", shape)));
    if (what == "gemm") return graph.gemm(ids[0], ids[1]);
    if (what == "gemm transposed")
        return graph.gemm_with_options(
            ids[0], ids[1], GemmOptions{.transpose_left = true, .transpose_right = true});
    if (what == "gemm transposed left")
        return graph.gemm_with_options(ids[0], ids[1], GemmOptions{.transpose_left = true});
    if (what == "add") return graph.add(ids[0], ids[1]);
    if (what == "gelu") return graph.gelu(ids[0]);
    // The head count follows the 12 characters of "split_heads ", so "split_heads 3" gives 3.
    if (what.starts_with("split_heads "))
        return graph.split_heads(ids[0], std::stoul(what.substr(12)));
    if (what == "flash_attention") return graph.flash_attention(ids[0], ids[1], ids[2]);
    // A misspelt row must fail its test. The error returned after it only satisfies the return
    // type and says nothing about the graph.
    ADD_FAILURE() << "unknown operation " << what;
    return std::unexpected(GraphError::EmptyName{});
}

// Leading axes are batches and broadcast from the right: for {3, 1, 4, 8} and {5, 8, 16} the
// batches {3, 1} and {5} give {3, 5}, and the matrices give {4, 16}. An extent of 0 against 1 is
// expected to give 1. Splitting {2, 7, 12} into 3 heads multiplies the batch to 6 and divides the
// channels to 4. Attention takes its rows from the query, 10, and its columns from the value, 32.
TEST(ComputeGraph, InfersResultShapes) {
    const std::vector<ShapeCase> cases = {
        {"gemm", {{4, 8}, {8, 16}}, {4, 16}},
        {"gemm transposed", {{8, 4}, {16, 8}}, {4, 16}},
        {"gemm transposed left", {{8, 4}, {8, 16}}, {4, 16}},
        {"gemm", {{3, 1, 4, 8}, {5, 8, 16}}, {3, 5, 4, 16}},
        {"gemm", {{0, 8}, {8, 0}}, {0, 0}},
        {"add", {{4, 1, 6}, {5, 1}}, {4, 5, 6}},
        {"add", {{2, 3}, {}}, {2, 3}},
        {"add", {{0}, {1}}, {1}},
        {"gelu", {{7, 0, 2}}, {7, 0, 2}},
        {"split_heads 3", {{2, 7, 12}}, {6, 7, 4}},
        {"split_heads 1", {{2, 7, 12}}, {2, 7, 12}},
        {"split_heads 4", {{2, 7, 0}}, {8, 7, 0}},
        {"flash_attention", {{2, 10, 64}, {1, 20, 64}, {20, 32}}, {2, 10, 32}},
        {"flash_attention", {{10, 64}, {20, 64}, {20, 32}}, {10, 32}},
    };
    for (const ShapeCase& c : cases) {
        // A new graph for each row keeps the operand identifiers and shapes of one case out of the
        // next.
        ComputeGraph graph;
        const ValueId result = value_of(build(graph, c.what, c.operands));
        // Asserted rather than expected because the next check dereferences the pointer.
        ASSERT_NE(graph.value_shape(result), nullptr) << c.what;
        EXPECT_EQ(*graph.value_shape(result), c.expected)
            << c.what << " " << fmt::format("{}", c.operands);
    }
}

// Each row pins the exact message, and with it which check comes first. "gemm transposed" on {4,
// 8} and {16, 8} compares 4 with 8 once both are turned, although the untransposed last axes
// agree. 12 channels do not divide by 5 heads. A batch of 0x80000000 with 2 heads needs 2^32
// streams, one more than 32 bits can hold, while its 2 channels do divide evenly.
TEST(ComputeGraph, RefusesOperandShapesWithTheirMessages) {
    const std::vector<std::tuple<const char*, std::vector<TensorShape>, const char*>> cases = {
        {"gemm", {{8}, {8, 16}}, "GEMM inputs must have rank at least two"},
        {"gemm", {{4, 8}, {16}}, "GEMM inputs must have rank at least two"},
        {"gemm", {{4, 8}, {9, 16}}, "GEMM inner dimensions do not match"},
        {"gemm transposed", {{4, 8}, {16, 8}}, "GEMM inner dimensions do not match"},
        {"gemm", {{2, 4, 8}, {3, 8, 16}}, "dimensions 2 and 3 cannot be broadcast"},
        {"add", {{2, 3}, {4, 3}}, "dimensions 2 and 4 cannot be broadcast"},
        // The outermost conflicting axis is reported, left extent first.
        {"add", {{5, 2, 3}, {6, 4, 3}}, "dimensions 5 and 6 cannot be broadcast"},
        {"add", {{7, 1}, {3, 2}}, "dimensions 7 and 3 cannot be broadcast"},
        {"split_heads 0",
         {{2, 7, 12}},
         "split_heads requires nonzero heads and [batch, rows, channels] input"},
        {"split_heads 3",
         {{7, 12}},
         "split_heads requires nonzero heads and [batch, rows, channels] input"},
        {"split_heads 5", {{2, 7, 12}}, "split_heads channels must be divisible by heads"},
        {"split_heads 2", {{0x80000000u, 1, 2}}, "split_heads stream count overflow"},
        {"flash_attention",
         {{10, 64}, {20}, {20, 32}},
         "FlashAttention inputs must have rank at least two"},
        {"flash_attention",
         {{10, 64}, {20, 32}, {20, 32}},
         "FlashAttention head or sequence dimensions do not match"},
        {"flash_attention",
         {{10, 64}, {20, 64}, {21, 32}},
         "FlashAttention head or sequence dimensions do not match"},
        // Key and value batches broadcast first, then the query batch with their result.
        {"flash_attention",
         {{5, 10, 64}, {2, 20, 64}, {3, 20, 32}},
         "dimensions 2 and 3 cannot be broadcast"},
        {"flash_attention",
         {{5, 10, 64}, {2, 20, 64}, {20, 32}},
         "dimensions 5 and 2 cannot be broadcast"},
    };
    for (const auto& [what, operands, message] : cases) {
        ComputeGraph graph;
        // Only the operation can be the source of the error, as `build` has already unwrapped its
        // inputs.
        const auto result = build(graph, what, operands);
        ASSERT_FALSE(result.has_value()) << what;
        EXPECT_EQ(result.error(), invalid_shape(message))
            << what << " " << fmt::format("{}", operands);
        // Without the debug flag an invalid shape prints as its bare message, with no type name or
        // quotes around it.
        EXPECT_EQ(fmt::format("{}", result.error()), message);
    }
}

// The limits are tested from both sides: zero of either sign, negatives, infinities and NaN are
// refused, while the smallest subnormal and the largest finite float are accepted. There is thus
// no lower threshold other than zero.
TEST(ComputeGraph, RefusesExplicitScalesThatAreNotFiniteAndPositive) {
    const float refused[] = {0.0f,
                             -0.0f,
                             -1.0f,
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(),
                             std::bit_cast<float>(0xffc00000u)};
    for (float scale : refused) {
        ComputeGraph graph;
        // Using one value as query, key and value makes all the dimensions agree, so the scale
        // alone decides the outcome.
        const ValueId x = value_of(graph.host_input("x", {4, 8}));
        EXPECT_EQ(graph.flash_attention_with_options(x, x, x, {false, AttentionScale::value(scale)})
                      .error(),
                  invalid_shape("attention scale must be finite and positive"))
            << scale;
    }
    const float accepted[] = {std::numeric_limits<float>::denorm_min(), 0.01f, 1.0f,
                              std::numeric_limits<float>::max()};
    for (float scale : accepted) {
        ComputeGraph graph;
        const ValueId x = value_of(graph.host_input("x", {4, 8}));
        EXPECT_TRUE(
            graph.flash_attention_with_options(x, x, x, {true, AttentionScale::value(scale)})
                .has_value())
            << scale;
    }
}

// Both errors are present at once: the query has 8 columns against 9 for the key, and the scale is
// zero. The dimension error must win, so callers get a stable answer.
TEST(ComputeGraph, ReportsDimensionsBeforeABadScale) {
    ComputeGraph graph;
    const ValueId q = value_of(graph.host_input("q", {4, 8}));
    const ValueId k = value_of(graph.host_input("k", {4, 9}));
    EXPECT_EQ(
        graph.flash_attention_with_options(q, k, k, {false, AttentionScale::value(0.0f)}).error(),
        invalid_shape("FlashAttention head or sequence dimensions do not match"));
}

// Only value 0 exists, so 7 and 9 are unknown. Several calls would also break a shape rule, such
// as gemm on a rank-one vector or a split into 0 heads, yet the unknown operand is reported. When
// two are unknown, the first in operand order, 7, is named.
TEST(ComputeGraph, ReportsTheFirstUnknownOperandBeforeAnyShapeError) {
    ComputeGraph graph;
    const ValueId vector = value_of(graph.host_input("v", {8}));
    const ValueId unknown(7);
    const ValueId other_unknown(9);
    const GraphError expected = GraphError::UnknownValue{unknown};
    EXPECT_EQ(graph.gemm(vector, unknown).error(), expected);
    EXPECT_EQ(graph.gemm(unknown, other_unknown).error(), expected);
    EXPECT_EQ(graph.gelu(unknown).error(), expected);
    EXPECT_EQ(graph.add(vector, unknown).error(), expected);
    EXPECT_EQ(graph.split_heads(unknown, 0).error(), expected);
    EXPECT_EQ(graph
                  .flash_attention_with_options(vector, unknown, other_unknown,
                                                {false, AttentionScale::value(-1.0f)})
                  .error(),
              expected);
    EXPECT_EQ(fmt::format("{}", expected), "UnknownValue(ValueId(7))");
}

TEST(ComputeGraph, RefusedCallsChangeNothingAndConsumeNoIdentifier) {
    ComputeGraph graph;
    const ValueId a = value_of(graph.host_input("a", {4, 8}));
    const ValueId b = value_of(graph.host_input("b", {9, 8}));
    ASSERT_TRUE(graph.set_outputs({a}).has_value());
    // Taken after outputs have been set, so that an output list wrongly cleared or replaced by a
    // refused call would show.
    const Snapshot before(graph);

    EXPECT_FALSE(graph.host_input("", {1}).has_value());
    // The left operand has 8 columns and the right one 9 rows, so both identifiers are known and
    // the refusal comes from shape inference.
    EXPECT_FALSE(graph.gemm(a, b).has_value());
    EXPECT_FALSE(graph.add(a, ValueId(40)).has_value());
    // Two heads would divide the 8 channels; it is the missing batch axis that makes this fail.
    EXPECT_FALSE(graph.split_heads(a, 2).has_value());
    // The first entry is valid, so storing entries while checking them would leave `b` behind in
    // the outputs.
    EXPECT_FALSE(graph.set_outputs({b, ValueId(40)}).has_value());
    EXPECT_EQ(Snapshot(graph), before);

    // The snapshot cannot see the counters, so this does: two inputs took values 0 and 1, and the
    // next value is 2 with operation 0 only if no refused call used up an identifier.
    EXPECT_EQ(value_of(graph.gelu(a)), ValueId(2));
    EXPECT_EQ(graph.operations().back().id, OperationId(0));
}

TEST(ComputeGraph, SetOutputsReplacesTheWholeList) {
    ComputeGraph graph;
    const ValueId a = value_of(graph.host_input("a", {1}));
    const ValueId b = value_of(graph.host_input("b", {1}));
    // An output may be listed twice, and the order is kept.
    ASSERT_TRUE(graph.set_outputs({a, b, a}).has_value());
    EXPECT_EQ(graph.outputs(), (std::vector<ValueId>{a, b, a}));
    ASSERT_TRUE(graph.set_outputs({b}).has_value());
    EXPECT_EQ(graph.outputs(), std::vector<ValueId>{b});
    // Of the two unknown values the earlier one, 5, is reported, and the list set before stays in
    // place.
    EXPECT_EQ(graph.set_outputs({a, ValueId(5), ValueId(6)}).error(),
              GraphError{GraphError::UnknownValue{ValueId(5)}});
    EXPECT_EQ(graph.outputs(), std::vector<ValueId>{b});
    // An empty list is accepted and clears the outputs.
    ASSERT_TRUE(graph.set_outputs({}).has_value());
    EXPECT_TRUE(graph.outputs().empty());
}

}  // namespace
}  // namespace zelk::codegen
