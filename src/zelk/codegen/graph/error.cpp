/*
 * Turns a GraphError into text in two forms. The debug form visits the held alternative and prints
 * its name with its fields; the plain form differs only for an invalid shape, which prints as its
 * message alone. Identifiers inside an error are printed by their own formatters.
 */
#include "zelk/codegen/graph/error.hpp"

#include "zelk/support/strong_id.hpp"

namespace {

using zelk::codegen::GraphError;

// The visitor for the debug form. std::visit needs one return type for the whole set, so each
// overload returns the output iterator as format_to advanced it. A new alternative in GraphError
// needs an overload here, or the visit will not compile.
struct DebugForm {
    fmt::format_context::iterator out;

    auto operator()(const GraphError::EmptyName&) const { return fmt::format_to(out, "EmptyName"); }
    auto operator()(const GraphError::UnknownValue& e) const {
        // The identifier brings its own type name, so value 7 prints as UnknownValue(ValueId(7)).
        return fmt::format_to(out, "UnknownValue({})", e.value);
    }
    auto operator()(const GraphError::UnknownSequence& e) const {
        return fmt::format_to(out, "UnknownSequence({})", e.sequence);
    }
    auto operator()(const GraphError::EmptyRepeat&) const {
        return fmt::format_to(out, "EmptyRepeat");
    }
    auto operator()(const GraphError::ShortSequence& e) const {
        return fmt::format_to(out, "ShortSequence {{ sequence: {}, available: {}, required: {} }}",
                              e.sequence, e.available, e.required);
    }
    auto operator()(const GraphError::YieldArity& e) const {
        // Doubled braces print as single ones: expected 2 and actual 1 give YieldArity { expected:
        // 2, actual: 1 }.
        return fmt::format_to(out, "YieldArity {{ expected: {}, actual: {} }}", e.expected,
                              e.actual);
    }
    auto operator()(const GraphError::InvalidShape& e) const {
        // The debug specifier puts the message in quotes and escapes special characters, which
        // keeps it apart from the surrounding text.
        return fmt::format_to(out, "InvalidShape({:?})", e.message);
    }
    auto operator()(const GraphError::SequenceShape& e) const {
        return fmt::format_to(out, "SequenceShape {{ entry: {} }}", e.entry);
    }
    auto operator()(const GraphError::YieldShape& e) const {
        return fmt::format_to(out, "YieldShape {{ index: {} }}", e.index);
    }
    auto operator()(const GraphError::YieldNotInPlace& e) const {
        return fmt::format_to(out, "YieldNotInPlace {{ index: {} }}", e.index);
    }
    auto operator()(const GraphError::SharedRepeatArgument& e) const {
        return fmt::format_to(out, "SharedRepeatArgument {{ index: {} }}", e.index);
    }
    auto operator()(const GraphError::IteratedTwice& e) const {
        return fmt::format_to(out, "IteratedTwice {{ sequence: {}, position: {} }}", e.sequence,
                              e.position);
    }
};

}  // namespace

fmt::format_context::iterator fmt::formatter<GraphError>::format(const GraphError& error,
                                                                 fmt::format_context& ctx) const {
    // The pointer is null when another alternative is held, so it is tested before use. Any other
    // error falls through and looks the same with or without the debug flag.
    if (const auto* invalid = error.get_if<GraphError::InvalidShape>();
        invalid != nullptr && !debug)
        return fmt::format_to(ctx.out(), "{}", invalid->message);
    return std::visit(DebugForm{ctx.out()}, error.value);
}
