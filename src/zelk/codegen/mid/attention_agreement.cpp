#include "zelk/codegen/mid/attention_agreement.hpp"

#include <optional>

namespace zelk::codegen::mid {

namespace {

struct AttentionOperationWidths {
    OperationId operation;
    std::uint32_t query_width = 0;
    std::uint32_t value_width = 0;
};

std::optional<AttentionOperationWidths> attention_widths(const ComputeGraph& graph,
                                                         const Operation& operation) {
    if (operation.kind.get_if<OperationKind::FlashAttention>() == nullptr ||
        operation.inputs.size() != 3)
        return std::nullopt;
    const TensorShape* query = graph.value_shape(operation.inputs[0]);
    const TensorShape* value = graph.value_shape(operation.inputs[2]);
    if (query == nullptr || value == nullptr || query->rank() != 3 || value->rank() != 3)
        return std::nullopt;
    return AttentionOperationWidths{operation.id, (*query)[2], (*value)[2]};
}

}  // namespace

std::expected<void, LoweringError> check_attention_widths(const ComputeGraph& graph) {
    // A repeat body holds no attention, so the top level is the whole graph.
    // Dead operations count: tile lowering lowers them too.
    std::optional<AttentionOperationWidths> first;
    for (const Operation& operation : graph.operations()) {
        const std::optional<AttentionOperationWidths> widths = attention_widths(graph, operation);
        if (!widths) continue;
        if (!first) {
            first = widths;
            continue;
        }
        if (widths->query_width != first->query_width || widths->value_width != first->value_width)
            return std::unexpected(
                LoweringError::AttentionWidths{.first = first->operation,
                                               .operation = widths->operation,
                                               .first_query_width = first->query_width,
                                               .query_width = widths->query_width,
                                               .first_value_width = first->value_width,
                                               .value_width = widths->value_width});
    }
    return {};
}

}  // namespace zelk::codegen::mid
