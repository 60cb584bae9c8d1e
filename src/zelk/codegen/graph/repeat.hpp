#pragma once

// Building the body of a repeat.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <vector>

#include "zelk/codegen/graph/error.hpp"
#include "zelk/codegen/graph/operation.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen {

// The argument identifiers a repeat body receives, split by role.
struct RepeatArguments {
    std::vector<ValueId> carried;
    std::vector<ValueId> invariants;
    std::vector<ValueId> iterated;

    friend bool operator==(const RepeatArguments&, const RepeatArguments&) = default;
};

// The builder a repeat body is filled through. Its operands are values of the
// body only (its arguments and the results of its own operations); a graph
// value the body needs comes in as an invariant. Identifiers come from the
// graph's counters, so they never collide with the graph's own. A body holds
// only GEMMs and additions.
class RegionBuilder {
  public:
    RegionBuilder(const RegionBuilder&) = delete;
    RegionBuilder& operator=(const RegionBuilder&) = delete;

    [[nodiscard]] std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
    [[nodiscard]] std::expected<ValueId, GraphError> gemm_with_options(ValueId left, ValueId right,
                                                                       GemmOptions options);
    [[nodiscard]] std::expected<ValueId, GraphError> add(ValueId left, ValueId right);

  private:
    friend class ComputeGraph;

    RegionBuilder(std::vector<ValueId> arguments, std::vector<TensorShape> argument_shapes,
                  std::uint32_t& next_operation, std::uint32_t& next_value);

    [[nodiscard]] std::expected<ValueId, GraphError> inferred_result(OperationKind kind,
                                                                     std::vector<ValueId> inputs);
    [[nodiscard]] const TensorShape* value_shape(ValueId value) const;
    // Closes the body; UnknownValue of the first yield that is not a body value.
    [[nodiscard]] std::expected<Region, GraphError> finish(std::vector<ValueId> yields) &&;

    std::vector<ValueId> arguments_;
    std::vector<Operation> operations_;
    std::map<ValueId, TensorShape> shapes_;
    std::uint32_t& next_operation_;
    std::uint32_t& next_value_;
};

// Fills one repeat body and returns its yields, one per carried value in
// carried order. It is called once, with the builder to fill and the body's
// arguments; its error ends the repeat unchanged. It must build only through
// the builder: it must not call the ComputeGraph that runs it, nor keep the
// builder beyond the call.
using RepeatBody = std::function<std::expected<std::vector<ValueId>, GraphError>(
    RegionBuilder&, const RepeatArguments&)>;

}  // namespace zelk::codegen

template <>
struct fmt::formatter<zelk::codegen::RepeatArguments> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::RepeatArguments& arguments,
                                         fmt::format_context& ctx) const;
};
