#pragma once

// Text forms of records and errors.
//
// Every record and error has a {fmt} formatter. Errors with a message print it
// with "{}" and their debug form (variant name and fields) with "{:?}"; records
// and text-less errors print their debug form either way. `debug_form` picks the
// debug form of anything formattable, which is what check failures show.

#include <fmt/format.h>

#include <string>
#include <type_traits>

namespace zelk::support {

// Base of a formatter that accepts "{}" and "{:?}"; `debug` tells which was asked.
struct DebugAwareFormatter {
    bool debug = false;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format specifier");
        return it;
    }
};

// Base of a formatter that takes no format specifier.
struct PlainFormatter {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format specifier");
        return it;
    }
};

template <class T>
[[nodiscard]] std::string debug_form(const T& value) {
    if constexpr (std::is_base_of_v<DebugAwareFormatter, fmt::formatter<T>>) {
        return fmt::format("{:?}", value);
    } else if constexpr (fmt::is_formattable<T>::value) {
        return fmt::format("{}", value);
    } else {
        return "<unprintable value>";
    }
}

}  // namespace zelk::support
