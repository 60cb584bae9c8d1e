#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <optional>

#include "zelk/support/debug.hpp"

namespace zelk::target {

// One memory element (bank) of a tile. Every standard element orders before
// every interleaved one; transfers touching the same element conflict.
struct MemoryElement {
    bool interleaved = false;
    std::uint32_t index = 0;  // number within its memory class

    friend auto operator<=>(const MemoryElement&, const MemoryElement&) = default;
    friend bool operator==(const MemoryElement&, const MemoryElement&) = default;
};

// The elements that the bytes [cursor, end) touch, in ascending address order,
// each once. The cursor saturates at 2^32 - 1, so every iteration ends.
struct MemoryElements {
    std::uint32_t cursor = 0;
    std::uint32_t end = 0;

    [[nodiscard]] std::optional<MemoryElement> next();
};

// The elements touched by `words` 32-bit words from `address`; the range end
// saturates at 2^32 - 1.
[[nodiscard]] MemoryElements memory_elements_for_words(std::uint32_t address, std::uint32_t words);

}  // namespace zelk::target

template <>
struct fmt::formatter<zelk::target::MemoryElement> : zelk::support::PlainFormatter {
    auto format(const zelk::target::MemoryElement& element, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "MemoryElement {{ interleaved: {}, index: {} }}",
                              element.interleaved, element.index);
    }
};
