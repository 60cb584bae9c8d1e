/*
 * Hands out address ranges of a tile's memory from a list of free ranges. `allocate` walks that
 * list for the first range that fits a request's bounds, alignments and guard, then has `reserve`
 * cut the block out and record it. `reserve` can also be called directly to claim a fixed range.
 * Both work on the same free list and allocation records, and no method here gives a range back.
 * The formatters at the end print errors and allocations for messages.
 */
#include "zelk/codegen/memory.hpp"

#include <algorithm>
#include <cstddef>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::memory {

using package::AddressRegion;

namespace {

bool is_power_of_two(std::uint32_t value) {
    // Subtracting one flips the lowest set bit and the bits below it: 8 & 7 is 0, while 12 & 11 is
    // 8. Zero would pass that test and is excluded first.
    return value != 0 && (value & (value - 1)) == 0;
}

}  // namespace

TileMemoryMap::TileMemoryMap() : free_{TILE_MEMORY_WINDOW} {}

// The range is half-open and must lie within a single free range. One that touches taken memory or
// leaves the window is reported as `Overlap`.
std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::reserve(std::string_view name,
                                                                          AddressRegion range) {
    if (range.start >= range.end)
        return std::unexpected(MemoryLayoutError::Invalid{std::string(name)});
    const auto holder =
        std::find_if(free_.begin(), free_.end(), [&](const AddressRegion& free_range) {
            return free_range.start <= range.start && range.end <= free_range.end;
        });
    if (holder == free_.end())
        return std::unexpected(
            MemoryLayoutError::Overlap{std::string(name), range.start, range.end});

    // Copied because the erase invalidates `holder`, and both ends are still needed for the
    // leftovers.
    const AddressRegion split = *holder;
    free_.erase(holder);
    // Empty leftovers are not kept. Reserving 20 to 40 out of 0 to 100 leaves 0 to 20 and 40 to
    // 100.
    if (split.start < range.start) free_.push_back({split.start, range.start});
    if (range.end < split.end) free_.push_back({range.end, split.end});
    // Leftovers were added at the back, so the list is put in order again for the walk in
    // `allocate`.
    std::sort(free_.begin(), free_.end());

    allocations_.push_back({std::string(name), range, range});
    return allocations_.back();
}

std::expected<MemoryAllocation, MemoryLayoutError> TileMemoryMap::allocate(
    const MemoryRequest& request) {
    // Zero is no power of two, so a request without alignment needs must pass 1.
    const bool valid = request.bytes != 0 && is_power_of_two(request.alignment) &&
                       is_power_of_two(request.end_alignment) &&
                       request.bounds.start < request.bounds.end;
    if (!valid) return std::unexpected(MemoryLayoutError::Invalid{std::string(request.name)});

    // The walk stops at the one reservation that changes the list.
    for (std::size_t i = 0; i < free_.size(); ++i) {
        const AddressRegion free_range = free_[i];
        const std::uint32_t lower = std::max(free_range.start, request.bounds.start);
        const std::uint32_t start = ZELK_TRY(align_up(lower, request.alignment, request.name));
        const std::optional<std::uint32_t> end = support::checked_add(start, request.bytes);
        // An end past 32 bits cannot fit here, so the next free range is tried.
        if (!end) continue;
        const std::optional<std::uint32_t> guarded =
            support::checked_add(*end, request.guard_after);
        if (!guarded) continue;
        // For a lower bound of 10, alignment 8, 20 bytes, a guard of 4 and end alignment 16, the
        // block starts at 16, ends at 36, is guarded to 40 and reserved to 48.
        const std::uint32_t reserved_end =
            ZELK_TRY(align_up(*guarded, request.end_alignment, request.name));
        if (std::min(free_range.end, request.bounds.end) < reserved_end) continue;

        ZELK_TRY(reserve(request.name, {start, reserved_end}));
        if (allocations_.empty()) support::fail_invariant("reserve records allocation");
        MemoryAllocation& record = allocations_.back();
        // `reserve` recorded the whole block as `range`. It is cut back to the requested bytes,
        // while `reserved` keeps the guard and the end padding.
        record.range = {start, *end};
        return record;
    }
    // This is also the answer when free memory remains but no single range fits within the bounds.
    return std::unexpected(
        MemoryLayoutError::OutOfMemory{std::string(request.name), request.bytes});
}

std::expected<std::uint32_t, MemoryLayoutError> align_up(std::uint32_t value,
                                                         std::uint32_t alignment,
                                                         std::string_view name) {
    if (!is_power_of_two(alignment))
        return std::unexpected(MemoryLayoutError::Invalid{std::string(name)});
    // Adding alignment - 1 and clearing the low bits rounds up: 13 with alignment 8 gives 20, then
    // 16. An aligned value stays unchanged, and a sum that overflows is an error.
    const std::optional<std::uint32_t> sum = support::checked_add(value, alignment - 1);
    if (!sum) return std::unexpected(MemoryLayoutError::Invalid{std::string(name)});
    return *sum & ~(alignment - 1);
}

}  // namespace zelk::codegen::memory

namespace {

using zelk::codegen::memory::MemoryLayoutError;

// One overload per error alternative, so `std::visit` fails to compile if an alternative has none.
struct DebugWriter {
    fmt::format_context::iterator out;

    auto operator()(const MemoryLayoutError::Invalid& v) const {
        return fmt::format_to(out, "Invalid({:?})", v.name);
    }
    auto operator()(const MemoryLayoutError::Overlap& v) const {
        return fmt::format_to(out, "Overlap {{ name: {:?}, start: {}, end: {} }}", v.name, v.start,
                              v.end);
    }
    auto operator()(const MemoryLayoutError::OutOfMemory& v) const {
        return fmt::format_to(out, "OutOfMemory {{ name: {:?}, bytes: {} }}", v.name, v.bytes);
    }
};

}  // namespace

fmt::format_context::iterator fmt::formatter<zelk::codegen::memory::MemoryLayoutError>::format(
    const zelk::codegen::memory::MemoryLayoutError& error, fmt::format_context& ctx) const {
    // Both "{}" and "{:?}" print the debug form: the error has no text of its own.
    return std::visit(DebugWriter{ctx.out()}, error.value);
}

fmt::format_context::iterator fmt::formatter<zelk::codegen::memory::MemoryAllocation>::format(
    const zelk::codegen::memory::MemoryAllocation& allocation, fmt::format_context& ctx) const {
    // Both ranges are printed because they differ when a guard or end alignment made the reserved
    // block larger.
    return fmt::format_to(ctx.out(), "MemoryAllocation {{ name: {:?}, range: {}, reserved: {} }}",
                          allocation.name, allocation.range, allocation.reserved);
}
