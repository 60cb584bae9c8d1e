#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "zelk/support/debug.hpp"

namespace zelk::codegen {

// Element precision of a tensor. An F8F143 precision carries the power-of-two
// scale exponent of its elements; the exponent stays 0 for the other kinds so
// that equality, ordering and hashing can go field by field.
class Precision {
  public:
    enum class Kind : std::uint8_t { F8F143, F16, F32 };

    [[nodiscard]] static constexpr Precision f8f143(std::int8_t scale_exponent) {
        return Precision(Kind::F8F143, scale_exponent);
    }
    [[nodiscard]] static constexpr Precision f16() { return Precision(Kind::F16, 0); }
    [[nodiscard]] static constexpr Precision f32() { return Precision(Kind::F32, 0); }

    [[nodiscard]] constexpr Kind kind() const { return kind_; }
    // 0 unless the kind is F8F143.
    [[nodiscard]] constexpr std::int8_t scale_exponent() const { return scale_exponent_; }

    // Size of one element: 1, 2 or 4 bytes.
    [[nodiscard]] constexpr std::uint64_t bytes() const {
        switch (kind_) {
            case Kind::F8F143:
                return 1;
            case Kind::F16:
                return 2;
            case Kind::F32:
                return 4;
        }
        return 4;
    }

    [[nodiscard]] std::uint64_t hash() const;

    // Kind first, then the exponent as a signed number.
    friend constexpr auto operator<=>(const Precision&, const Precision&) = default;
    friend constexpr bool operator==(const Precision&, const Precision&) = default;

  private:
    constexpr Precision(Kind kind, std::int8_t scale_exponent)
        : kind_(kind), scale_exponent_(scale_exponent) {}

    Kind kind_;
    std::int8_t scale_exponent_;
};

// Precision in which a matrix-unit kernel accumulates its sums.
enum class AccumulationPrecision : std::uint8_t { F16, F32 };

[[nodiscard]] constexpr std::string_view name(Precision::Kind kind) {
    switch (kind) {
        case Precision::Kind::F8F143:
            return "F8F143";
        case Precision::Kind::F16:
            return "F16";
        case Precision::Kind::F32:
            return "F32";
    }
    return "F32";
}

[[nodiscard]] constexpr std::string_view name(AccumulationPrecision precision) {
    return precision == AccumulationPrecision::F16 ? "F16" : "F32";
}

}  // namespace zelk::codegen

template <>
struct fmt::formatter<zelk::codegen::Precision> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::Precision& precision,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::codegen::AccumulationPrecision> : zelk::support::PlainFormatter {
    auto format(zelk::codegen::AccumulationPrecision precision, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::codegen::name(precision));
    }
};

template <>
struct std::hash<zelk::codegen::Precision> {
    std::size_t operator()(const zelk::codegen::Precision& precision) const noexcept {
        return static_cast<std::size_t>(precision.hash());
    }
};
