#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string_view>

#include "zelk/support/debug.hpp"

namespace zelk::package {

// A byte range [start, end) of tile memory. Built unchecked: an end below the
// start is an empty region.
struct AddressRegion {
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    [[nodiscard]] constexpr std::uint32_t size() const { return end < start ? 0 : end - start; }
    [[nodiscard]] constexpr bool is_empty() const { return start >= end; }

    friend auto operator<=>(const AddressRegion&, const AddressRegion&) = default;
    friend bool operator==(const AddressRegion&, const AddressRegion&) = default;
};

// What a tile does in one exchange activity of a phase.
enum class ExchangeActivityKind : std::uint8_t { Send, Receive, PartnerBusy };

[[nodiscard]] std::string_view name(ExchangeActivityKind kind);

}  // namespace zelk::package

template <>
struct fmt::formatter<zelk::package::AddressRegion> : zelk::support::PlainFormatter {
    auto format(const zelk::package::AddressRegion& region, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "AddressRegion {{ start: {}, end: {} }}", region.start,
                              region.end);
    }
};

template <>
struct fmt::formatter<zelk::package::ExchangeActivityKind> : zelk::support::PlainFormatter {
    auto format(zelk::package::ExchangeActivityKind kind, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::package::name(kind));
    }
};
