#pragma once

// A first-fit allocator of named regions in one tile's memory window. Fixed
// ranges are reserved by name first; requests then take the lowest free
// address that satisfies their alignment and bounds, followed by guard bytes
// and rounded up at the end. Regions are never freed.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/package/package.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::memory {

// The part of a tile's memory the map hands out.
inline constexpr package::AddressRegion TILE_MEMORY_WINDOW{0x4c000, 0xe8000};

// Why a reservation or an allocation was refused; it has no message text of
// its own and prints as its variant name and fields.
struct MemoryLayoutError {
    // A malformed request, or aligning it overflows 32 bits.
    struct Invalid {
        std::string name;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    // A fixed range that does not lie inside one free range.
    struct Overlap {
        std::string name;
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        friend bool operator==(const Overlap&, const Overlap&) = default;
    };
    // No free range can hold the request.
    struct OutOfMemory {
        std::string name;
        std::uint32_t bytes = 0;
        friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
    };

    using Variant = std::variant<Invalid, Overlap, OutOfMemory>;

    Variant value;

    // Implicit from each variant, so `std::unexpected(MemoryLayoutError::Invalid{name})` converts.
    template <class V>
    requires std::is_constructible_v<Variant, V> MemoryLayoutError(V variant)
        : value(std::move(variant)) {}  // NOLINT: implicit by design

    friend bool operator==(const MemoryLayoutError&, const MemoryLayoutError&) = default;
};

struct MemoryRequest {
    // Only read during the call; the map records a copy.
    std::string_view name;
    // Payload size; not 0.
    std::uint32_t bytes = 0;
    // Of the payload start; a power of two.
    std::uint32_t alignment = 0;
    // The whole reserved region lies inside; not empty.
    package::AddressRegion bounds;
    // The reserved region's end (payload plus guard) is rounded up to it; a power of two.
    std::uint32_t end_alignment = 0;
    // Bytes kept free after the payload.
    std::uint32_t guard_after = 0;
};

struct MemoryAllocation {
    std::string name;
    // The payload.
    package::AddressRegion range;
    // Everything taken from the free list: the payload, its guard and the end
    // rounding. Equal to `range` for a fixed reservation.
    package::AddressRegion reserved;

    friend bool operator==(const MemoryAllocation&, const MemoryAllocation&) = default;
};

class TileMemoryMap {
  public:
    // The whole window free, nothing recorded.
    TileMemoryMap();

    // Takes `range` out of the free list; it must lie inside one free range.
    std::expected<MemoryAllocation, MemoryLayoutError> reserve(std::string_view name,
                                                               package::AddressRegion range);

    // First fit by address. A failed call leaves the map unchanged.
    std::expected<MemoryAllocation, MemoryLayoutError> allocate(const MemoryRequest& request);

    // Ascending by start, pairwise disjoint.
    [[nodiscard]] const std::vector<package::AddressRegion>& free() const { return free_; }
    // Every reservation and allocation, in the order made.
    [[nodiscard]] const std::vector<MemoryAllocation>& allocations() const { return allocations_; }

  private:
    std::vector<package::AddressRegion> free_;
    std::vector<MemoryAllocation> allocations_;
};

// `value` rounded up to `alignment`; `Invalid` with `name` when the alignment is
// not a power of two or the rounding overflows 32 bits.
std::expected<std::uint32_t, MemoryLayoutError> align_up(std::uint32_t value,
                                                         std::uint32_t alignment,
                                                         std::string_view name);

}  // namespace zelk::codegen::memory

template <>
struct fmt::formatter<zelk::codegen::memory::MemoryLayoutError>
    : zelk::support::DebugAwareFormatter {
    fmt::format_context::iterator format(const zelk::codegen::memory::MemoryLayoutError& error,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::codegen::memory::MemoryAllocation> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::memory::MemoryAllocation& allocation,
                                         fmt::format_context& ctx) const;
};
