/*
 * Rejects graphs in which a result with elements would have to come from an operand without any.
 * The walk visits operations in order and descends into repeat bodies, stopping at the first
 * error. Values without a known shape are passed over here, not reported.
 */
#include "zelk/codegen/mid/empty_operands.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "zelk/support/expected.hpp"

namespace zelk::codegen::mid {

namespace {

using Shapes = std::map<ValueId, TensorShape>;

// One extent of 0 is enough. A shape of rank 0 has no extents to match, so it counts as having
// elements.
bool has_no_elements(const TensorShape& shape) {
    return std::ranges::find(shape.extents(), 0u) != shape.extents().end();
}

const TensorShape* shape_of(const Shapes& shapes, ValueId value) {
    const auto found = shapes.find(value);
    return found == shapes.end() ? nullptr : &found->second;
}

// The GEMM's inner extent is 0: every result element sums no products.
bool sums_nothing(const OperationKind::Gemm& gemm, const Operation& operation,
                  const Shapes& shapes) {
    const TensorShape* left =
        operation.inputs.empty() ? nullptr : shape_of(shapes, operation.inputs[0]);
    // The rank check also keeps `rank() - 2` below from wrapping around.
    if (left == nullptr || left->rank() < 2) return false;
    // For a left operand of shape {0, 8}, the inner extent is 0 when transposed and 8 when not, so
    // only the transposed GEMM sums nothing.
    const std::size_t inner = gemm.options.transpose_left ? left->rank() - 2 : left->rank() - 1;
    return (*left)[inner] == 0;
}

std::expected<void, LoweringError> check_region(const std::vector<Operation>& operations,
                                                const Shapes& shapes) {
    for (const Operation& operation : operations) {
        if (const auto* repeat = operation.kind.get_if<OperationKind::Repeat>()) {
            // A body is checked against its own shape map, not the enclosing region's.
            ZELK_TRY(check_region(repeat->body.operations, repeat->body.value_shapes));
            continue;
        }
        if (operation.results.empty()) continue;
        const TensorShape* result = shape_of(shapes, operation.results.front());
        // An empty result needs no operand element, so empty operands are fine there.
        if (result == nullptr || has_no_elements(*result)) continue;
        if (const auto* gemm = operation.kind.get_if<OperationKind::Gemm>())
            if (sums_nothing(*gemm, operation, shapes)) continue;
        for (std::size_t i = 0; i < operation.inputs.size(); ++i) {
            const TensorShape* operand = shape_of(shapes, operation.inputs[i]);
            if (operand != nullptr && has_no_elements(*operand))
                return std::unexpected(
                    LoweringError::EmptyOperand{operation.id, i, operation.inputs[i]});
        }
    }
    return {};
}

}  // namespace

std::expected<void, LoweringError> check_empty_operands(const ComputeGraph& graph) {
    return check_region(graph.operations(), graph.value_shapes());
}

}  // namespace zelk::codegen::mid
