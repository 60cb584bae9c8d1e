/*
 * Derives the result shape of one graph operation from the shapes of its operands, or refuses with
 * an InvalidShape error. infer_shape wraps the operand list and the shape map in a ShapeRule, and
 * std::visit picks the overload for the operation kind. The rules look up operands through fetch,
 * and those for matrices check the last two axes before they broadcast the leading ones. Nothing
 * is kept between calls, and the map is only read.
 */
#include "zelk/codegen/graph/shape_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen {
namespace {

using ShapeMap = std::map<ValueId, TensorShape>;
using Extents = std::span<const std::uint32_t>;

std::unexpected<GraphError> invalid(std::string message) {
    return std::unexpected(GraphError::invalid_shape(std::move(message)));
}

// The pointer refers into `shapes`, so it holds only while that map is unchanged. An operand
// absent from the list and one with no shape give the same error.
std::expected<const TensorShape*, GraphError> fetch(std::span<const ValueId> operands,
                                                    std::size_t index, const ShapeMap& shapes) {
    if (index >= operands.size()) return invalid("wrong input arity");
    const auto found = shapes.find(operands[index]);
    if (found == shapes.end()) return invalid("wrong input arity");
    return &found->second;
}

// All extents but the last two.
Extents batch(const TensorShape& shape) {
    // Needs rank two or more, which the callers check first; with less, the unsigned subtraction
    // would wrap.
    return shape.extents().first(shape.rank() - 2);
}

TensorShape with_matrix(std::vector<std::uint32_t> batch, std::uint32_t rows,
                        std::uint32_t columns) {
    batch.push_back(rows);
    batch.push_back(columns);
    return TensorShape(std::move(batch));
}

// Treats the last two axes as matrices and broadcasts the rest. Left [4, 8] and right [8, 2] give
// m = 4, matching inner extents of 8 and n = 2, so [4, 2]. A transpose option swaps which of the
// two axes is read as the inner one.
std::expected<TensorShape, GraphError> gemm_shape(const GemmOptions& options,
                                                  std::span<const ValueId> operands,
                                                  const ShapeMap& shapes) {
    const TensorShape& left = *ZELK_TRY(fetch(operands, 0, shapes));
    const TensorShape& right = *ZELK_TRY(fetch(operands, 1, shapes));
    const std::size_t rl = left.rank();
    const std::size_t rr = right.rank();
    if (rl < 2 || rr < 2) return invalid("GEMM inputs must have rank at least two");

    const std::uint32_t m = options.transpose_left ? left[rl - 1] : left[rl - 2];
    const std::uint32_t left_inner = options.transpose_left ? left[rl - 2] : left[rl - 1];
    const std::uint32_t right_inner = options.transpose_right ? right[rr - 1] : right[rr - 2];
    const std::uint32_t n = options.transpose_right ? right[rr - 2] : right[rr - 1];
    if (left_inner != right_inner) return invalid("GEMM inner dimensions do not match");

    return with_matrix(ZELK_TRY(broadcast(batch(left), batch(right))), m, n);
}

// Moves the heads into the batch axis: [2, 10, 64] with 8 heads becomes [16, 10, 8]. The zero test
// has to come before the remainder, which would otherwise divide by zero.
std::expected<TensorShape, GraphError> split_heads_shape(const SplitHeadsOptions& options,
                                                         std::span<const ValueId> operands,
                                                         const ShapeMap& shapes) {
    const TensorShape& input = *ZELK_TRY(fetch(operands, 0, shapes));
    if (input.rank() != 3 || options.heads == 0)
        return invalid("split_heads requires nonzero heads and [batch, rows, channels] input");
    if (input[2] % options.heads != 0)
        return invalid("split_heads channels must be divisible by heads");
    const auto streams = support::checked_mul(input[0], options.heads);
    if (!streams) return invalid("split_heads stream count overflow");
    return TensorShape{*streams, input[1], input[2] / options.heads};
}

// The result has the query's rows and the value's columns. Query [2, 10, 64], key [2, 12, 64] and
// value [2, 12, 32] give [2, 10, 32].
std::expected<TensorShape, GraphError> attention_shape(const AttentionOptions& options,
                                                       std::span<const ValueId> operands,
                                                       const ShapeMap& shapes) {
    const TensorShape& query = *ZELK_TRY(fetch(operands, 0, shapes));
    const TensorShape& key = *ZELK_TRY(fetch(operands, 1, shapes));
    const TensorShape& value = *ZELK_TRY(fetch(operands, 2, shapes));
    const std::size_t rq = query.rank();
    const std::size_t rk = key.rank();
    const std::size_t rv = value.rank();
    if (rq < 2 || rk < 2 || rv < 2)
        return invalid("FlashAttention inputs must have rank at least two");
    if (query[rq - 1] != key[rk - 1] || key[rk - 2] != value[rv - 2])
        return invalid("FlashAttention head or sequence dimensions do not match");
    // The negated comparison also refuses NaN, and -0.0 is not above zero.
    if (const auto scale = options.scale.as_value();
        scale && !(std::isfinite(*scale) && *scale > 0.0f))
        return invalid("attention scale must be finite and positive");

    // Key and value are combined first, so a conflict between them is reported before one with the
    // query.
    const auto key_value_batch = ZELK_TRY(broadcast(batch(key), batch(value)));
    return with_matrix(ZELK_TRY(broadcast(batch(query), key_value_batch)), query[rq - 2],
                       value[rv - 1]);
}

// Holds a span and a reference, so it must not outlive the data passed to infer_shape. std::visit
// needs an overload for every kind in the variant, so adding a kind without a rule here fails to
// compile.
struct ShapeRule {
    std::span<const ValueId> operands;
    const ShapeMap& shapes;

    std::expected<TensorShape, GraphError> operator()(const OperationKind::Gemm& kind) const {
        return gemm_shape(kind.options, operands, shapes);
    }
    std::expected<TensorShape, GraphError> operator()(const OperationKind::Gelu&) const {
        return *ZELK_TRY(fetch(operands, 0, shapes));
    }
    // Broadcasts whole shapes, so unlike the matrix rules it accepts any rank.
    std::expected<TensorShape, GraphError> operator()(const OperationKind::Add&) const {
        const TensorShape& left = *ZELK_TRY(fetch(operands, 0, shapes));
        const TensorShape& right = *ZELK_TRY(fetch(operands, 1, shapes));
        return TensorShape(ZELK_TRY(broadcast(left.extents(), right.extents())));
    }
    std::expected<TensorShape, GraphError> operator()(const OperationKind::SplitHeads& kind) const {
        return split_heads_shape(kind.options, operands, shapes);
    }
    std::expected<TensorShape, GraphError> operator()(
        const OperationKind::FlashAttention& kind) const {
        return attention_shape(kind.options, operands, shapes);
    }
    std::expected<TensorShape, GraphError> operator()(const Repeat&) const {
        return invalid("repeat result shapes are defined by carried values");
    }
};

}  // namespace

std::expected<TensorShape, GraphError> infer_shape(const OperationKind& kind,
                                                   std::span<const ValueId> operands,
                                                   const ShapeMap& shapes) {
    return std::visit(ShapeRule{operands, shapes}, kind.value);
}

std::expected<std::vector<std::uint32_t>, GraphError> broadcast(Extents left, Extents right) {
    const std::size_t rank = std::max(left.size(), right.size());
    // An offset counts the leading axes the shorter list lacks. For [4, 1, 6] and [5, 1] the right
    // offset is 1, so axis 0 pairs 4 with an assumed 1, and the result is [4, 5, 6].
    const std::size_t left_offset = rank - left.size();
    const std::size_t right_offset = rank - right.size();
    std::vector<std::uint32_t> result;
    result.reserve(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) {
        const std::uint32_t a = axis < left_offset ? 1 : left[axis - left_offset];
        const std::uint32_t b = axis < right_offset ? 1 : right[axis - right_offset];
        if (a != b && a != 1 && b != 1)
            return invalid(fmt::format("dimensions {} and {} cannot be broadcast", a, b));
        result.push_back(std::max(a, b));
    }
    return result;
}

}  // namespace zelk::codegen
