#pragma once

// Strong 32-bit identifiers: a number that cannot be mixed up with another kind
// of identifier, ordered and hashed by its number, printed as "Name(7)".

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "zelk/support/debug.hpp"

namespace zelk::support {

template <class Tag>
struct StrongId {
    std::uint32_t value = 0;

    constexpr StrongId() = default;
    constexpr explicit StrongId(std::uint32_t number) : value(number) {}

    [[nodiscard]] static constexpr StrongId from_index(std::uint32_t index) { return StrongId(index); }
    [[nodiscard]] constexpr std::uint32_t index() const { return value; }

    friend constexpr auto operator<=>(StrongId, StrongId) = default;
    friend constexpr bool operator==(StrongId, StrongId) = default;
};

}  // namespace zelk::support

// Tag types name their identifier: struct ValueIdTag { static constexpr std::string_view name = "ValueId"; };
template <class Tag>
struct fmt::formatter<zelk::support::StrongId<Tag>> : zelk::support::PlainFormatter {
    auto format(zelk::support::StrongId<Tag> id, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}({})", Tag::name, id.value);
    }
};

template <class Tag>
struct std::hash<zelk::support::StrongId<Tag>> {
    std::size_t operator()(zelk::support::StrongId<Tag> id) const noexcept {
        return std::hash<std::uint32_t>{}(id.value);
    }
};
