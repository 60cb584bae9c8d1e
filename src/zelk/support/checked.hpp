#pragma once

// Overflow-aware arithmetic for the tile's sizes, offsets, addresses and counts.
//
// Checked operations return std::nullopt instead of wrapping; callers turn that
// into their module's overflow error. The builtins compute the exact result
// before narrowing, so uint16_t operands never promote into signed int overflow.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelk::support {

template <class T>
concept CheckedUnsigned = std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t> ||
                          std::same_as<T, std::uint64_t>;

template <CheckedUnsigned T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) noexcept {
    T result{};
    if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
    return result;
}

template <CheckedUnsigned T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) noexcept {
    T result{};
    if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
    return result;
}

template <CheckedUnsigned T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) noexcept {
    T result{};
    if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
    return result;
}

// Converts between integer types when the value fits the target exactly.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::optional<To> checked_narrow(From value) noexcept {
    if (!std::in_range<To>(value)) return std::nullopt;
    return static_cast<To>(value);
}

// Saturating 64-bit measures: prices, traffic and memory estimates stop at 2^64 - 1.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t result{};
    if (__builtin_add_overflow(a, b, &result)) return std::numeric_limits<std::uint64_t>::max();
    return result;
}

[[nodiscard]] constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t result{};
    if (__builtin_mul_overflow(a, b, &result)) return std::numeric_limits<std::uint64_t>::max();
    return result;
}

// Subtraction floored at zero.
[[nodiscard]] constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept {
    return a > b ? a - b : 0;
}

// Quotient rounded up; exact up to the type's maximum. Division by zero is the
// caller's bug, as with the built-in operator.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T div_ceil(T numerator, T denominator) noexcept {
    return static_cast<T>(numerator / denominator + (numerator % denominator != 0 ? 1 : 0));
}

}  // namespace zelk::support
