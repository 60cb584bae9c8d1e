/*
 * Builds the operation variant, gives access to its operator plan, and renders the planned graph
 * as nested debug text. Formatting starts at any record and descends through its fields; a
 * repeat's body contains operations again, so the formatters call each other recursively until
 * they reach operations without a body. No state is kept between calls: everything goes through
 * the output iterator of the format context.
 */
#include "zelk/codegen/ir.hpp"

#include <fmt/ranges.h>

namespace zelk::codegen {

// The alternatives are taken by value and moved into the variant, so a caller that passes a
// temporary or moves its argument avoids copying a whole plan or repeat body.
MidOperationKind::MidOperationKind(Operator plan) : value(std::move(plan)) {}
MidOperationKind::MidOperationKind(CastPrecision cast) : value(std::move(cast)) {}
MidOperationKind::MidOperationKind(Rearrange rearrange) : value(std::move(rearrange)) {}
MidOperationKind::MidOperationKind(Repeat repeat) : value(std::move(repeat)) {}

// Points into this operation's own variant, so the pointer is valid only while the operation lives
// and its kind is not replaced.
const OperatorPlan* MidOperation::operator_plan() const {
    return kind.get_if<MidOperationKind::Operator>();
}

// Returns a copy, which stays usable after the operation is gone, unlike the pointer it was read
// through.
std::optional<MidOperator> MidOperation::op() const {
    if (const OperatorPlan* plan = operator_plan()) return plan->op;
    return std::nullopt;
}

}  // namespace zelk::codegen

namespace {

namespace codegen = zelk::codegen;
using Context = fmt::format_context;

// An absent value prints as None and a present one is wrapped, so a source with id 1 reads
// Some(OperationId(1)).
template <class T>
Context::iterator write_optional(Context::iterator out, const std::optional<T>& value) {
    if (!value) return fmt::format_to(out, "None");
    return fmt::format_to(out, "Some({})", *value);
}

// Visitor for the kind variant. Every overload has to return the same iterator type, as std::visit
// requires, and doubled braces in the format strings print as single ones.
struct KindDebugForm {
    Context::iterator out;

    auto operator()(const codegen::OperatorPlan& plan) const {
        return fmt::format_to(out, "Operator({})", plan);
    }
    auto operator()(const codegen::MidOperationKind::CastPrecision& cast) const {
        return fmt::format_to(out, "CastPrecision {{ from: {}, to: {} }}", cast.from, cast.to);
    }
    auto operator()(const codegen::MidOperationKind::Rearrange& rearrange) const {
        return fmt::format_to(out, "Rearrange {{ from: {}, to: {} }}", rearrange.from,
                              rearrange.to);
    }
    auto operator()(const codegen::MidRepeat& repeat) const {
        return fmt::format_to(out, "Repeat({})", repeat);
    }
};

}  // namespace

Context::iterator fmt::formatter<codegen::MidValue>::format(const codegen::MidValue& value,
                                                            Context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "MidValue {{ id: {}, tensor_type: {}, origin: {}, storage_group: {} }}",
                          value.id, value.tensor_type, value.origin, value.storage_group);
}

Context::iterator fmt::formatter<codegen::MidInput>::format(const codegen::MidInput& input,
                                                            Context& ctx) const {
    return fmt::format_to(ctx.out(), "MidInput {{ name: {:?}, kind: {}, value: {} }}", input.name,
                          input.kind, input.value);
}

Context::iterator fmt::formatter<codegen::MidRegion>::format(const codegen::MidRegion& region,
                                                             Context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "MidRegion {{ arguments: {}, operations: {}, yields: {}, metrics: {} }}",
                          region.arguments, region.operations, region.yields, region.metrics);
}

Context::iterator fmt::formatter<codegen::MidRepeat>::format(const codegen::MidRepeat& repeat,
                                                             Context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "MidRepeat {{ count: {}, carried_inputs: {}, invariant_inputs: {}, "
                          "iterated_inputs: {}, body: {} }}",
                          repeat.count, repeat.carried_inputs, repeat.invariant_inputs,
                          repeat.iterated_inputs, repeat.body);
}

// This step closes the recursion: a Repeat prints its MidRepeat, that prints its body region, and
// the region prints operations, each of which comes back here for its kind.
Context::iterator fmt::formatter<codegen::MidOperationKind>::format(
    const codegen::MidOperationKind& kind, Context& ctx) const {
    return std::visit(KindDebugForm{ctx.out()}, kind.value);
}

// Written in pieces because the two optional fields go through write_optional. Each piece
// continues from the iterator the previous one returned, and the brace opened by the first piece
// is closed by the last.
Context::iterator fmt::formatter<codegen::MidOperation>::format(
    const codegen::MidOperation& operation, Context& ctx) const {
    auto out = fmt::format_to(ctx.out(), "MidOperation {{ source: ");
    out = write_optional(out, operation.source);
    out = fmt::format_to(out,
                         ", inputs: {}, results: {}, kind: {}, conversion_plan: ", operation.inputs,
                         operation.results, operation.kind);
    out = write_optional(out, operation.conversion_plan);
    return fmt::format_to(out, ", metrics: {} }}", operation.metrics);
}

Context::iterator fmt::formatter<codegen::MidGraph>::format(const codegen::MidGraph& graph,
                                                            Context& ctx) const {
    return fmt::format_to(
        ctx.out(),
        "MidGraph {{ inputs: {}, values: {}, operations: {}, outputs: {}, metrics: {} }}",
        graph.inputs, graph.values, graph.operations, graph.outputs, graph.metrics);
}
