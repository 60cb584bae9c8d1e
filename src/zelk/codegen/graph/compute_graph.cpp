/*
 * Implements the top-level building calls as thin wrappers that pack operands and options into an
 * OperationKind and pass them, with the graph's own lists, shape map and counters, to the shared
 * steps in `building`. Graph inputs take a shorter path: a name check, one value identifier, then
 * an entry in both the shape map and the input list. An operand must therefore have been returned
 * by an earlier call before a later one can use it.
 */
#include "zelk/codegen/graph/compute_graph.hpp"

#include <utility>

#include "zelk/codegen/graph/building.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen {

const TensorShape* ComputeGraph::value_shape(ValueId value) const {
    // The result points into the map. Inserting into a std::map does not move its elements, so
    // adding values leaves the pointer valid, but it must not outlive the graph.
    const auto found = shapes_.find(value);
    return found == shapes_.end() ? nullptr : &found->second;
}

std::expected<ValueId, GraphError> ComputeGraph::host_input(std::string name, TensorShape shape) {
    return input(std::move(name), GraphInputKind::Host, std::move(shape));
}

std::expected<ValueId, GraphError> ComputeGraph::parameter(std::string name, TensorShape shape) {
    return input(std::move(name), GraphInputKind::Parameter, std::move(shape));
}

std::expected<ValueId, GraphError> ComputeGraph::gemm(ValueId left, ValueId right) {
    return gemm_with_options(left, right, GemmOptions{});
}

std::expected<ValueId, GraphError> ComputeGraph::gemm_with_options(ValueId left, ValueId right,
                                                                   GemmOptions options) {
    return inferred_result(OperationKind{OperationKind::Gemm{options}}, {left, right});
}

std::expected<ValueId, GraphError> ComputeGraph::gelu(ValueId input) {
    return inferred_result(OperationKind{OperationKind::Gelu{}}, {input});
}

std::expected<ValueId, GraphError> ComputeGraph::add(ValueId left, ValueId right) {
    return inferred_result(OperationKind{OperationKind::Add{}}, {left, right});
}

std::expected<ValueId, GraphError> ComputeGraph::split_heads(ValueId input, std::uint32_t heads) {
    // The head count is stored unchecked here; shape inference refuses zero, or a count that does
    // not divide the channels, before anything is appended.
    return inferred_result(OperationKind{OperationKind::SplitHeads{SplitHeadsOptions{heads}}},
                           {input});
}

std::expected<ValueId, GraphError> ComputeGraph::flash_attention(ValueId query, ValueId key,
                                                                 ValueId value) {
    return flash_attention_with_options(query, key, value, AttentionOptions{});
}

std::expected<ValueId, GraphError> ComputeGraph::flash_attention_with_options(
    ValueId query, ValueId key, ValueId value, AttentionOptions options) {
    return inferred_result(OperationKind{OperationKind::FlashAttention{options}},
                           {query, key, value});
}

std::expected<void, GraphError> ComputeGraph::set_outputs(std::vector<ValueId> outputs) {
    // Checked before the assignment so that a failure keeps the old list. An empty list passes,
    // and so does one that names a value twice.
    ZELK_TRY(building::validate_inputs(shapes_, outputs));
    outputs_ = std::move(outputs);
    return {};
}

std::expected<ValueId, GraphError> ComputeGraph::input(std::string name, GraphInputKind kind,
                                                       TensorShape shape) {
    // The name is checked before an identifier is taken; the other way round, a refused name would
    // leave a gap in the numbering.
    name = ZELK_TRY(building::nonempty(std::move(name)));
    const ValueId value = building::allocate_values(next_value_, 1).front();
    // The shape is copied into the map first because the next line moves it into the input record.
    // Both hold their own copy.
    shapes_.emplace(value, shape);
    inputs_.push_back(GraphInput{std::move(name), kind, value, std::move(shape)});
    return value;
}

std::expected<ValueId, GraphError> ComputeGraph::inferred_result(OperationKind kind,
                                                                 std::vector<ValueId> inputs) {
    return building::inferred_result(operations_, shapes_, next_operation_, next_value_,
                                     std::move(kind), std::move(inputs));
}

// Unlike `inferred_result`, this takes the result shapes from its caller, so it can append an
// operation with several results or none. Only the operands are checked, not whether the shapes
// suit the kind.
std::expected<std::vector<ValueId>, GraphError> ComputeGraph::operation(
    OperationKind kind, std::vector<ValueId> inputs, std::vector<TensorShape> result_shapes) {
    return building::append_operation(operations_, shapes_, next_operation_, next_value_,
                                      std::move(kind), std::move(inputs), std::move(result_shapes));
}

}  // namespace zelk::codegen
