/*
 * Converts attention scales to and from their bit pattern, compares repeat bodies, and renders the
 * graph records as single-line debug text. Each formatter writes its own braces and field names
 * and leaves the fields to their own formatters, so printing an Operation passes through
 * OperationKind into Repeat and Region and from there back to the operations of the body. Equality
 * follows the same cycle. The functions keep no state; the formatters only append to the output
 * iterator of the context they are given.
 */
#include "zelk/codegen/graph/operation.hpp"

#include <fmt/ranges.h>

#include <bit>

namespace zelk::codegen {

AttentionScale AttentionScale::value(float scale) {
    // The cast copies the 32 bits unchanged, so the sign of zero and a NaN payload survive; 0.125f
    // is stored as 0x3e000000. No range check happens here.
    return AttentionScale{ValueBits{std::bit_cast<std::uint32_t>(scale)}};
}

std::optional<float> AttentionScale::as_value() const {
    // A default-constructed scale holds the first alternative of the variant,
    // InverseSqrtQueryWidth, and so falls through to nullopt.
    if (const auto* bits = std::get_if<ValueBits>(&kind)) return std::bit_cast<float>(bits->bits);
    return std::nullopt;
}

// Written out, not defaulted: the comparisons of Region, Operation, OperationKind and Repeat
// call each other, and clang 16 crashes defining that cycle when every link is defaulted.
bool operator==(const Region& a, const Region& b) {
    // A field added to Region must be added here by hand, or regions that differ only in it
    // compare equal. Identifiers are compared as they are: two bodies with the same structure but
    // differently numbered values are unequal.
    return a.arguments == b.arguments && a.operations == b.operations && a.yields == b.yields &&
           a.value_shapes == b.value_shapes;
}

std::string_view name(GraphInputKind kind) {
    // Whatever is not Host is named Parameter, so a new enumerator needs its own branch. The view
    // refers to a string literal and stays valid for the whole program.
    return kind == GraphInputKind::Host ? "Host" : "Parameter";
}

}  // namespace zelk::codegen

namespace {

namespace codegen = zelk::codegen;
using Context = fmt::format_context;

// Visitor for the alternatives of OperationKind. An alternative without a matching overload stops
// std::visit from compiling, and the overloads must agree on one return type, here the iterator
// past the written text.
struct KindDebugForm {
    Context::iterator out;

    auto operator()(const codegen::OperationKind::Gemm& kind) const {
        return fmt::format_to(out, "Gemm({})", kind.options);
    }
    auto operator()(const codegen::OperationKind::Gelu&) const {
        return fmt::format_to(out, "Gelu");
    }
    auto operator()(const codegen::OperationKind::Add& kind) const {
        return fmt::format_to(out, "Add({})", kind.options);
    }
    auto operator()(const codegen::OperationKind::SplitHeads& kind) const {
        return fmt::format_to(out, "SplitHeads({})", kind.options);
    }
    auto operator()(const codegen::OperationKind::FlashAttention& kind) const {
        return fmt::format_to(out, "FlashAttention({})", kind.options);
    }
    // The alternative's name wraps the record's own form, giving "Repeat(Repeat { count: ...".
    // This is the step that makes printing recursive, through the operations of the body.
    auto operator()(const codegen::Repeat& repeat) const {
        return fmt::format_to(out, "Repeat({})", repeat);
    }
};

}  // namespace

Context::iterator fmt::formatter<codegen::GraphInputKind>::format(
    const codegen::GraphInputKind& kind, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", codegen::name(kind));
}

Context::iterator fmt::formatter<codegen::GraphInput>::format(const codegen::GraphInput& input,
                                                              Context& ctx) const {
    // The name uses {:?} so that it comes out quoted and escaped; the doubled braces print as
    // single ones.
    return fmt::format_to(ctx.out(), "GraphInput {{ name: {:?}, kind: {}, value: {}, shape: {} }}",
                          input.name, input.kind, input.value, input.shape);
}

Context::iterator fmt::formatter<codegen::ValueSequence>::format(
    const codegen::ValueSequence& sequence, Context& ctx) const {
    return fmt::format_to(ctx.out(), "ValueSequence {{ id: {}, name: {:?}, values: {} }}",
                          sequence.id, sequence.name, sequence.values);
}

Context::iterator fmt::formatter<codegen::GemmOptions>::format(const codegen::GemmOptions& options,
                                                               Context& ctx) const {
    return fmt::format_to(ctx.out(), "GemmOptions {{ transpose_left: {}, transpose_right: {} }}",
                          options.transpose_left, options.transpose_right);
}

Context::iterator fmt::formatter<codegen::BroadcastMode>::format(const codegen::BroadcastMode&,
                                                                 Context& ctx) const {
    // The argument is ignored because the enum has one value; a second mode would also print as
    // Numpy until this line tells them apart.
    return fmt::format_to(ctx.out(), "Numpy");
}

Context::iterator fmt::formatter<codegen::AddOptions>::format(const codegen::AddOptions& options,
                                                              Context& ctx) const {
    return fmt::format_to(ctx.out(), "AddOptions {{ broadcasting: {} }}", options.broadcasting);
}

Context::iterator fmt::formatter<codegen::SplitHeadsOptions>::format(
    const codegen::SplitHeadsOptions& options, Context& ctx) const {
    return fmt::format_to(ctx.out(), "SplitHeadsOptions {{ heads: {} }}", options.heads);
}

Context::iterator fmt::formatter<codegen::AttentionScale>::format(
    const codegen::AttentionScale& scale, Context& ctx) const {
    // Prints the stored integer, not the float, so scales that compare unequal also print
    // differently: 0.0f gives ValueBits(0) and -0.0f gives ValueBits(2147483648).
    if (const auto* bits = std::get_if<codegen::AttentionScale::ValueBits>(&scale.kind))
        return fmt::format_to(ctx.out(), "ValueBits({})", bits->bits);
    return fmt::format_to(ctx.out(), "InverseSqrtQueryWidth");
}

Context::iterator fmt::formatter<codegen::AttentionOptions>::format(
    const codegen::AttentionOptions& options, Context& ctx) const {
    return fmt::format_to(ctx.out(), "AttentionOptions {{ causal: {}, scale: {} }}", options.causal,
                          options.scale);
}

Context::iterator fmt::formatter<codegen::Region>::format(const codegen::Region& region,
                                                          Context& ctx) const {
    // The shapes come from a std::map and are printed in key order, so equal regions give the same
    // text whatever order their values were added in.
    return fmt::format_to(
        ctx.out(), "Region {{ arguments: {}, operations: {}, yields: {}, value_shapes: {} }}",
        region.arguments, region.operations, region.yields, region.value_shapes);
}

Context::iterator fmt::formatter<codegen::Repeat>::format(const codegen::Repeat& repeat,
                                                          Context& ctx) const {
    // carried_inputs and invariant_inputs print as counts, which split the inputs of the enclosing
    // operation, while iterated_inputs prints as a list of sequence identifiers.
    return fmt::format_to(ctx.out(),
                          "Repeat {{ count: {}, carried_inputs: {}, invariant_inputs: {}, "
                          "iterated_inputs: {}, body: {} }}",
                          repeat.count, repeat.carried_inputs, repeat.invariant_inputs,
                          repeat.iterated_inputs, repeat.body);
}

Context::iterator fmt::formatter<codegen::OperationKind>::format(const codegen::OperationKind& kind,
                                                                 Context& ctx) const {
    // The visitor starts at the context's current position and returns the advanced iterator,
    // which fmt needs to continue after this field.
    return std::visit(KindDebugForm{ctx.out()}, kind.value);
}

Context::iterator fmt::formatter<codegen::Operation>::format(const codegen::Operation& operation,
                                                             Context& ctx) const {
    return fmt::format_to(ctx.out(), "Operation {{ id: {}, inputs: {}, results: {}, kind: {} }}",
                          operation.id, operation.inputs, operation.results, operation.kind);
}
