#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "zelk/codegen/ids.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen {

// Why a graph builder call was refused. Only InvalidShape carries a message;
// the other variants are reported by name and fields.
struct GraphError {
    struct EmptyName {
        friend bool operator==(const EmptyName&, const EmptyName&) = default;
    };
    struct UnknownValue {
        ValueId value;
        friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
    };
    struct UnknownSequence {
        ValueSequenceId sequence;
        friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
    };
    struct EmptyRepeat {
        friend bool operator==(const EmptyRepeat&, const EmptyRepeat&) = default;
    };
    struct ShortSequence {
        ValueSequenceId sequence;
        std::uint64_t available = 0;
        std::uint32_t required = 0;
        friend bool operator==(const ShortSequence&, const ShortSequence&) = default;
    };
    struct YieldArity {
        std::uint64_t expected = 0;
        std::uint64_t actual = 0;
        friend bool operator==(const YieldArity&, const YieldArity&) = default;
    };
    struct InvalidShape {
        std::string message;
        friend bool operator==(const InvalidShape&, const InvalidShape&) = default;
    };
    struct SequenceShape {
        std::uint64_t entry = 0;
        friend bool operator==(const SequenceShape&, const SequenceShape&) = default;
    };
    struct YieldShape {
        std::uint64_t index = 0;
        friend bool operator==(const YieldShape&, const YieldShape&) = default;
    };
    // A yield that cannot be written where its carried value lives: another
    // argument of the body, or the value an earlier yield already gives.
    struct YieldNotInPlace {
        std::uint64_t index = 0;
        friend bool operator==(const YieldNotInPlace&, const YieldNotInPlace&) = default;
    };
    // A repeat argument (counted over carried values, invariants, then
    // iterated sequences) bound to an outside value an earlier argument is
    // already bound to: each argument lives in its value's storage.
    struct SharedRepeatArgument {
        std::uint64_t index = 0;
        friend bool operator==(const SharedRepeatArgument&, const SharedRepeatArgument&) = default;
    };
    // The member at `position` of an iterated sequence is a value that this
    // sequence or an earlier repeat already iterates: each iterated member
    // takes one place in its sequence's contiguous block.
    struct IteratedTwice {
        ValueSequenceId sequence;
        std::uint64_t position = 0;
        friend bool operator==(const IteratedTwice&, const IteratedTwice&) = default;
    };

    using Variant =
        std::variant<EmptyName, UnknownValue, UnknownSequence, EmptyRepeat, ShortSequence,
                     YieldArity, InvalidShape, SequenceShape, YieldShape, YieldNotInPlace,
                     SharedRepeatArgument, IteratedTwice>;

    Variant value;

    // Built implicitly from any one of its variants.
    GraphError(EmptyName variant) : value(variant) {}                // NOLINT: implicit by design
    GraphError(UnknownValue variant) : value(variant) {}             // NOLINT: implicit by design
    GraphError(UnknownSequence variant) : value(variant) {}          // NOLINT: implicit by design
    GraphError(EmptyRepeat variant) : value(variant) {}              // NOLINT: implicit by design
    GraphError(ShortSequence variant) : value(variant) {}            // NOLINT: implicit by design
    GraphError(YieldArity variant) : value(variant) {}               // NOLINT: implicit by design
    GraphError(InvalidShape variant) : value(std::move(variant)) {}  // NOLINT: implicit by design
    GraphError(SequenceShape variant) : value(variant) {}            // NOLINT: implicit by design
    GraphError(YieldShape variant) : value(variant) {}               // NOLINT: implicit by design
    GraphError(YieldNotInPlace variant) : value(variant) {}          // NOLINT: implicit by design
    GraphError(SharedRepeatArgument variant) : value(variant) {}     // NOLINT: implicit by design
    GraphError(IteratedTwice variant) : value(variant) {}            // NOLINT: implicit by design

    [[nodiscard]] static GraphError invalid_shape(std::string message) {
        return InvalidShape{std::move(message)};
    }

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const GraphError&, const GraphError&) = default;
};

}  // namespace zelk::codegen

// "{}" prints the InvalidShape message and the debug form of every other
// variant; "{:?}" always prints the debug form.
template <>
struct fmt::formatter<zelk::codegen::GraphError> : zelk::support::DebugAwareFormatter {
    fmt::format_context::iterator format(const zelk::codegen::GraphError& error,
                                         fmt::format_context& ctx) const;
};
