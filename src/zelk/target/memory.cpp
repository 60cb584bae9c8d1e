/*
 * Splits a byte range into the memory elements it touches. memory_elements_for_words sets the
 * range, and each next() reports the element under the cursor, then moves the cursor to that
 * element's end or the range's end, whichever comes first.
 */
#include "zelk/target/memory.hpp"

#include <algorithm>
#include <limits>

#include "zelk/target/hardware.hpp"

namespace zelk::target {
namespace {

constexpr std::uint64_t address_limit = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturate(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min(value, address_limit));
}

}  // namespace

std::optional<MemoryElement> MemoryElements::next() {
    if (cursor >= end) return std::nullopt;
    const bool interleaved = cursor >= TAVR_INTERLEAVED_MEMORY_BASE;
    const std::uint32_t base = interleaved ? TAVR_INTERLEAVED_MEMORY_BASE : 0;
    const std::uint32_t element_bytes =
        interleaved ? TAVR_INTERLEAVED_ELEMENT_BYTES : TAVR_STANDARD_ELEMENT_BYTES;
    const std::uint32_t index = (cursor - base) / element_bytes;
    // Computed in 64 bits because the topmost element ends at 2^32, which would wrap to 0 in 32
    // bits and restart the walk.
    const std::uint64_t element_end = base + (std::uint64_t{index} + 1) * element_bytes;
    cursor = std::min(saturate(element_end), end);
    return MemoryElement{.interleaved = interleaved, .index = index};
}

MemoryElements memory_elements_for_words(std::uint32_t address, std::uint32_t words) {
    // Clamped before the address is added, so both steps stay within 32-bit results.
    const std::uint32_t bytes = saturate(std::uint64_t{words} * 4);
    return MemoryElements{.cursor = address, .end = saturate(std::uint64_t{address} + bytes)};
}

}  // namespace zelk::target
