#pragma once

// How a check fails. A check is a plain function that passes by returning; any
// failed assertion throws CheckFailure, so a failure deep inside a helper or a
// parallel-map task stops the whole check, never just the enclosing function.
//
//   ZELK_CHECK(direct_cost < standard_cost);          // "assertion failed: direct_cost < standard_cost"
//   ZELK_CHECK_MSG(covered == 1, "case {}, axis {}", index, axis);
//   ZELK_CHECK_EQ(left, right);                       // shows both values
//   ZELK_CHECK_EQ(left, right, "case {}", index);
//   auto layout = ok(Layout::resolve(...));           // an error stops the check with its debug form

#include <fmt/format.h>

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

#include "zelk/support/debug.hpp"

namespace zelk::checks {

class CheckFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message);

template <class Left, class Right>
void check_eq(const Left& left, const Right& right, const char* left_text, const char* right_text,
              const std::string& message = {}) {
    if (left == right) return;
    const std::string text =
        message.empty() ? fmt::format("assertion failed: {} == {}", left_text, right_text) : message;
    fail(fmt::format("{}\n  left: {}\n right: {}", text, support::debug_form(left),
                     support::debug_form(right)));
}

template <class T, class E>
T ok(std::expected<T, E> result) {
    if (!result.has_value()) fail(fmt::format("unexpected error: {}", support::debug_form(result.error())));
    if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

template <class T, class E, class... Args>
T ok(std::expected<T, E> result, fmt::format_string<Args...> context, Args&&... args) {
    if (!result.has_value())
        fail(fmt::format("{}: unexpected error: {}", fmt::format(context, std::forward<Args>(args)...),
                         support::debug_form(result.error())));
    if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

}  // namespace zelk::checks

#define ZELK_CHECK(...)                                                               \
    do {                                                                              \
        if (!(__VA_ARGS__)) ::zelk::checks::fail("assertion failed: " #__VA_ARGS__); \
    } while (false)

#define ZELK_CHECK_MSG(condition, ...)                                               \
    do {                                                                             \
        if (!(condition)) ::zelk::checks::fail(fmt::format(__VA_ARGS__));            \
    } while (false)

#define ZELK_CHECK_EQ(left, right, ...)                                              \
    ::zelk::checks::check_eq((left), (right), #left, #right __VA_OPT__(, fmt::format(__VA_ARGS__)))
