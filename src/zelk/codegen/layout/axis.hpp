#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <string_view>

#include "zelk/support/debug.hpp"

namespace zelk::codegen {

struct LayoutError;  // layout_error.hpp; include it (or format.hpp) to call `resolve`

// Selects a tensor axis independently of the rank: counted from the outermost
// axis (FromStart, 0 first) or from the innermost (FromEnd, 1 is the last axis),
// or the whole tensor flattened in row-major order (Linear, index always 0).
class TensorAxis {
  public:
    enum class Kind : std::uint8_t { FromStart, FromEnd, Linear };

    [[nodiscard]] static constexpr TensorAxis from_start(std::uint16_t index) {
        return TensorAxis(Kind::FromStart, index);
    }
    [[nodiscard]] static constexpr TensorAxis from_end(std::uint16_t index) {
        return TensorAxis(Kind::FromEnd, index);
    }
    [[nodiscard]] static constexpr TensorAxis linear() { return TensorAxis(Kind::Linear, 0); }

    [[nodiscard]] constexpr Kind kind() const { return kind_; }
    [[nodiscard]] constexpr std::uint16_t index() const { return index_; }

    // The axis index (0 for the outermost) in a tensor of the given rank, or
    // AxisOutOfRange; Linear never names a single axis.
    [[nodiscard]] std::expected<std::uint64_t, LayoutError> resolve(std::uint64_t rank) const;

    [[nodiscard]] std::uint64_t hash() const;

    friend constexpr auto operator<=>(const TensorAxis&, const TensorAxis&) = default;
    friend constexpr bool operator==(const TensorAxis&, const TensorAxis&) = default;

  private:
    constexpr TensorAxis(Kind kind, std::uint16_t index) : kind_(kind), index_(index) {}

    Kind kind_;
    std::uint16_t index_;
};

}  // namespace zelk::codegen

// "FromStart(4)", "FromEnd(3)" or "Linear": also the form error messages use.
template <>
struct fmt::formatter<zelk::codegen::TensorAxis> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::TensorAxis& axis,
                                         fmt::format_context& ctx) const;
};
