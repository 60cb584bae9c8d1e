#pragma once

// The tensor graph a caller builds for the code generator, with its validating
// builder. Every building call either extends the graph and returns the new
// identifier, or returns a GraphError and leaves the graph as it was (a repeat
// that fails in or after its body keeps the identifiers it took).

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "zelk/codegen/graph/error.hpp"
#include "zelk/codegen/graph/operation.hpp"
#include "zelk/codegen/graph/repeat.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/ids.hpp"

namespace zelk::codegen {

// Value and operation identifiers are dense and increase in creation order;
// repeat bodies take theirs from the same counters, so the top-level lists have
// gaps and an OperationId is not a position in `operations()`. A sequence's
// identifier is its position in `sequences()`.
//
// Building needs exclusive access; a finished graph may be read from several
// threads at once.
class ComputeGraph {
  public:
    ComputeGraph() = default;

    [[nodiscard]] const std::vector<GraphInput>& inputs() const { return inputs_; }
    [[nodiscard]] const std::vector<ValueSequence>& sequences() const { return sequences_; }
    // The top-level operations; those of repeat bodies live in their regions.
    [[nodiscard]] const std::vector<Operation>& operations() const { return operations_; }
    [[nodiscard]] const std::vector<ValueId>& outputs() const { return outputs_; }
    // The shape of a top-level value; null for an identifier the graph never
    // handed out and for a value of a repeat body.
    [[nodiscard]] const TensorShape* value_shape(ValueId value) const;
    // Every top-level value (graph inputs and top-level results) with its shape.
    [[nodiscard]] const std::map<ValueId, TensorShape>& value_shapes() const { return shapes_; }

    // Names are kept as given (not trimmed, not unique) but must not be empty;
    // any shape is accepted.
    [[nodiscard]] std::expected<ValueId, GraphError> host_input(std::string name,
                                                                TensorShape shape);
    [[nodiscard]] std::expected<ValueId, GraphError> parameter(std::string name, TensorShape shape);

    // Operands must be top-level values of this graph.
    [[nodiscard]] std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
    [[nodiscard]] std::expected<ValueId, GraphError> gemm_with_options(ValueId left, ValueId right,
                                                                       GemmOptions options);
    [[nodiscard]] std::expected<ValueId, GraphError> gelu(ValueId input);
    [[nodiscard]] std::expected<ValueId, GraphError> add(ValueId left, ValueId right);
    [[nodiscard]] std::expected<ValueId, GraphError> split_heads(ValueId input,
                                                                 std::uint32_t heads);
    [[nodiscard]] std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key,
                                                                     ValueId value);
    [[nodiscard]] std::expected<ValueId, GraphError> flash_attention_with_options(
        ValueId query, ValueId key, ValueId value, AttentionOptions options);

    // Replaces the outputs as a whole; on failure the previous ones stay.
    [[nodiscard]] std::expected<void, GraphError> set_outputs(std::vector<ValueId> outputs);

    // Registers a named list of top-level values, all of the first one's shape.
    [[nodiscard]] std::expected<ValueSequenceId, GraphError> value_sequence(
        std::string name, std::vector<ValueId> values);

    // Appends a loop of `count` iterations whose body `body` builds (see
    // RepeatBody: it must not call this graph). Carried values are the loop
    // state, invariants are read by every iteration, and iteration i sees value
    // i of each iterated sequence. Returns one result per carried value.
    [[nodiscard]] std::expected<std::vector<ValueId>, GraphError> repeat(
        std::uint32_t count, std::vector<ValueId> carried, std::vector<ValueId> invariants,
        std::vector<ValueSequenceId> iterated, const RepeatBody& body);

  private:
    std::expected<ValueId, GraphError> input(std::string name, GraphInputKind kind,
                                             TensorShape shape);
    std::expected<ValueId, GraphError> inferred_result(OperationKind kind,
                                                       std::vector<ValueId> inputs);
    std::expected<std::vector<ValueId>, GraphError> operation(
        OperationKind kind, std::vector<ValueId> inputs, std::vector<TensorShape> result_shapes);

    std::vector<GraphInput> inputs_;
    std::vector<ValueSequence> sequences_;
    std::vector<Operation> operations_;
    std::vector<ValueId> outputs_;
    // The top-level values are exactly its keys.
    std::map<ValueId, TensorShape> shapes_;
    std::uint32_t next_operation_ = 0;
    std::uint32_t next_value_ = 0;
};

}  // namespace zelk::codegen
