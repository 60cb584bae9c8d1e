/*
 * Checks infer_shape where operands are missing or surplus and where the kind is a repeat, then
 * broadcast by itself. Shapes come from small maps written in the tests, so no graph is needed.
 */
#include "zelk/codegen/graph/shape_rules.hpp"

#include <gtest/gtest.h>

#include "zelk/codegen/graph/test_printing.hpp"

namespace zelk::codegen {
namespace {

TEST(InferShape, MissingOperandsAreWrongArityAndExtraOnesAreIgnored) {
    const std::map<ValueId, TensorShape> shapes = {{ValueId(0), {4, 8}}, {ValueId(1), {8, 2}}};
    const GraphError arity = GraphError::invalid_shape("wrong input arity");
    const OperationKind gemm{OperationKind::Gemm{}};
    const std::vector<ValueId> one = {ValueId(0)};
    // Value 5 is listed but has no shape, which gives the same error as a short list.
    const std::vector<ValueId> unknown_second = {ValueId(0), ValueId(5)};
    // Value 7 has no shape in the map, yet the call succeeds because the GEMM rule reads two
    // operands.
    const std::vector<ValueId> three = {ValueId(0), ValueId(1), ValueId(7)};
    EXPECT_EQ(infer_shape(gemm, one, shapes).error(), arity);
    EXPECT_EQ(infer_shape(gemm, unknown_second, shapes).error(), arity);
    EXPECT_EQ(infer_shape(OperationKind{OperationKind::Gelu{}}, {}, shapes).error(), arity);
    EXPECT_EQ(infer_shape(gemm, three, shapes).value(), (TensorShape{4, 2}));
}

TEST(InferShape, RepeatsHaveNoInferredShape) {
    const std::map<ValueId, TensorShape> shapes = {{ValueId(0), {4, 8}}};
    const std::vector<ValueId> operands = {ValueId(0)};
    EXPECT_EQ(infer_shape(OperationKind{Repeat{}}, operands, shapes).error(),
              GraphError::invalid_shape("repeat result shapes are defined by carried values"));
}

TEST(Broadcast, AlignsAtTheInnermostAxisAndTakesTheLargerExtent) {
    const std::vector<std::uint32_t> left = {4, 1, 6};
    const std::vector<std::uint32_t> right = {5, 1};
    EXPECT_EQ(broadcast(left, right).value(), (std::vector<std::uint32_t>{4, 5, 6}));
    EXPECT_EQ(broadcast(right, left).value(), (std::vector<std::uint32_t>{4, 5, 6}));
    EXPECT_EQ(broadcast({}, {}).value(), std::vector<std::uint32_t>{});
    const std::vector<std::uint32_t> zero = {0, 3};
    const std::vector<std::uint32_t> one = {1, 3};
    // The larger extent wins, so 0 against 1 gives 1.
    EXPECT_EQ(broadcast(zero, one).value(), one);
    const std::vector<std::uint32_t> conflict = {2, 3};
    // The equal 3s pass; 0 against 2 fails because neither is 1, and the left extent is named
    // first.
    EXPECT_EQ(broadcast(zero, conflict).error(),
              GraphError::invalid_shape("dimensions 0 and 2 cannot be broadcast"));
}

}  // namespace
}  // namespace zelk::codegen
