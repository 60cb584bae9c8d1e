/*
 * Exercises the tile memory map through fixed reservations, first-fit allocations and rounding,
 * checking the returned ranges and errors along with the free list and the record of allocations.
 * Nearly all tests build a fresh map over the full window, so the expected addresses follow from
 * the order of calls within one test. Refused calls are followed by checks that both lists are
 * unchanged. The closing tests cover the rounding helper and the printed form of errors.
 */
#include "zelk/codegen/memory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zelk::codegen::memory {
namespace {

using package::AddressRegion;
using Regions = std::vector<AddressRegion>;

// The defaults switch off guard bytes and end rounding, so the reserved region equals the payload
// unless a test asks for more.
MemoryRequest request(std::uint32_t bytes, std::uint32_t alignment,
                      AddressRegion bounds = TILE_MEMORY_WINDOW, std::uint32_t end_alignment = 1,
                      std::uint32_t guard_after = 0) {
    // The values fill the aggregate by position and must keep the field order of `MemoryRequest`.
    // The name is a view of a string literal, so it stays valid after the return.
    return {"random", bytes, alignment, bounds, end_alignment, guard_after};
}

TEST(TileMemoryMap, ReservationSplitsTheWindowAndRejectsEmptyOrOverlappingRanges) {
    TileMemoryMap map;
    EXPECT_EQ(map.free(), (Regions{TILE_MEMORY_WINDOW}));
    const MemoryAllocation fixed{"fixed", {0x50000, 0x58000}, {0x50000, 0x58000}};
    // Comparing an `expected` with a plain value is true only when it holds a value, so success is
    // checked here too.
    EXPECT_EQ(map.reserve("fixed", {0x50000, 0x58000}), fixed);
    const Regions split = {{0x4c000, 0x50000}, {0x58000, 0xe8000}};
    EXPECT_EQ(map.free(), split);

    EXPECT_EQ(map.reserve("empty", {0x4c000, 0x4c000}).error(),
              MemoryLayoutError::Invalid{"empty"});
    EXPECT_EQ(map.reserve("inverted", {0x4d000, 0x4c000}).error(),
              MemoryLayoutError::Invalid{"inverted"});
    // Starts in the free range below the block and ends inside the block, so no single free range
    // contains it.
    EXPECT_EQ(map.reserve("across", {0x4f000, 0x51000}).error(),
              (MemoryLayoutError::Overlap{"across", 0x4f000, 0x51000}));
    // Both ends are free, but the taken block lies between them. Checking the ends alone would
    // accept this range.
    EXPECT_EQ(map.reserve("two free ranges", {0x4f000, 0x59000}).error(),
              (MemoryLayoutError::Overlap{"two free ranges", 0x4f000, 0x59000}));
    EXPECT_EQ(map.reserve("outside", {0xe7000, 0xe9000}).error(),
              (MemoryLayoutError::Overlap{"outside", 0xe7000, 0xe9000}));
    EXPECT_EQ(map.free(), split);
    EXPECT_EQ(map.allocations(), std::vector{fixed});
}

TEST(TileMemoryMap, AllocationReservesGuardAndEndRounding) {
    TileMemoryMap map;
    // The payload ends at 0x4c010, three guard bytes bring it to 0x4c013, and rounding to 0x10
    // gives a reserved end of 0x4c020.
    const auto allocation = map.allocate(request(0x10, 4, TILE_MEMORY_WINDOW, 0x10, 3));
    ASSERT_TRUE(allocation.has_value());
    EXPECT_EQ(*allocation, (MemoryAllocation{"random", {0x4c000, 0x4c010}, {0x4c000, 0x4c020}}));
    EXPECT_EQ(map.allocations(), std::vector{*allocation});
    EXPECT_EQ(map.free(), (Regions{{0x4c020, 0xe8000}}));
}

TEST(TileMemoryMap, FirstFitLeavesAlignmentGapsFreeForLaterRequests) {
    TileMemoryMap map;
    EXPECT_EQ(map.allocate(request(4, 4))->range, (AddressRegion{0x4c000, 0x4c004}));
    EXPECT_EQ(map.allocate(request(4, 0x1000))->range, (AddressRegion{0x4d000, 0x4d004}));
    EXPECT_EQ(map.free(), (Regions{{0x4c004, 0x4d000}, {0x4d004, 0xe8000}}));
    // The gap skipped to reach 0x4d000 is still the lowest free range, so this request lands
    // before the previous one in memory.
    EXPECT_EQ(map.allocate(request(4, 4))->range, (AddressRegion{0x4c004, 0x4c008}));
}

TEST(TileMemoryMap, BoundsClipFreeRangesAtBothEnds) {
    TileMemoryMap map;
    const AddressRegion bounds{0x60000, 0x60100};
    EXPECT_EQ(map.allocate(request(0x100, 4, bounds))->reserved, bounds);
    EXPECT_EQ(map.allocate(request(4, 4, bounds)).error(),
              (MemoryLayoutError::OutOfMemory{"random", 4}));

    // Reserving one byte past the range below the fixed block: the next range takes it.
    TileMemoryMap fixed;
    ASSERT_TRUE(fixed.reserve("fixed", {0x50000, 0x58000}).has_value());
    // The range below the block has 0x4000 bytes, while payload and guard need 0x3ff0 + 0x11 =
    // 0x4001.
    EXPECT_EQ(fixed.allocate(request(0x3ff0, 4, TILE_MEMORY_WINDOW, 1, 0x11))->range.start,
              0x58000u);
    // The payload alone would fill the bounds exactly, so the guard byte is what fails. The error
    // reports the payload size without the guard.
    EXPECT_EQ(fixed.allocate(request(0x4000, 4, {0x4c000, 0x50000}, 1, 1)).error(),
              (MemoryLayoutError::OutOfMemory{"random", 0x4000}));
}

TEST(TileMemoryMap, MalformedRequestsAreInvalidAndLeaveTheMapUnchanged) {
    const MemoryRequest malformed[] = {
        request(0, 4),
        request(4, 0),
        request(4, 12),
        request(4, 4, TILE_MEMORY_WINDOW, 0),
        request(4, 4, TILE_MEMORY_WINDOW, 6),
        request(4, 4, {0x60000, 0x60000}),
        // Aligning the start overflows 32 bits.
        request(4, 0x1000, {0xfffff001, 0xffffffff}),
        // Aligning the reserved end overflows 32 bits.
        request(4, 4, {0xfffffff0, 0xffffffff}, 0x100),
    };
    // A new map per case keeps one request from affecting the next. The reservation gives both
    // lists content, so a change to either would show.
    for (const MemoryRequest& bad : malformed) {
        TileMemoryMap map;
        ASSERT_TRUE(map.reserve("fixed", {0x50000, 0x58000}).has_value());
        const TileMemoryMap before = map;
        EXPECT_EQ(map.allocate(bad).error(), MemoryLayoutError::Invalid{"random"})
            << bad.bytes << " at " << bad.alignment << " ending at " << bad.end_alignment;
        EXPECT_EQ(map.free(), before.free());
        EXPECT_EQ(map.allocations(), before.allocations());
    }
    // An alignment of 1 is a valid power of two, and the size need not be a multiple of anything.
    TileMemoryMap map;
    EXPECT_EQ(map.allocate(request(3, 1))->range, (AddressRegion{0x4c000, 0x4c003}));
}

TEST(MemoryAlignUp, ReportsTheNameOnOverflowOrANonPowerOfTwo) {
    EXPECT_EQ(align_up(0x4c001, 0x1000, "x"), 0x4d000u);
    EXPECT_EQ(align_up(0x4c000, 0x1000, "x"), 0x4c000u);
    // Already a multiple of 4, so it is returned even this close to the limit. The next value up
    // would have to round to 2^32, which does not fit.
    EXPECT_EQ(align_up(0xfffffffc, 4, "x"), 0xfffffffcu);
    EXPECT_EQ(align_up(0xfffffffd, 4, "x").error(), MemoryLayoutError::Invalid{"x"});
    EXPECT_EQ(align_up(8, 0, "zero").error(), MemoryLayoutError::Invalid{"zero"});
    EXPECT_EQ(align_up(8, 12, "twelve").error(), MemoryLayoutError::Invalid{"twelve"});
}

TEST(MemoryLayoutError, PrintsItsVariantAndFields) {
    // A variant with one field prints in tuple form and those with several print with field names;
    // the `:?` specifier is accepted as well.
    EXPECT_EQ(fmt::format("{}", MemoryLayoutError{MemoryLayoutError::Invalid{"a"}}),
              "Invalid(\"a\")");
    EXPECT_EQ(fmt::format("{:?}", MemoryLayoutError{MemoryLayoutError::Overlap{"fixed", 1, 2}}),
              "Overlap { name: \"fixed\", start: 1, end: 2 }");
    EXPECT_EQ(fmt::format("{}", MemoryLayoutError{MemoryLayoutError::OutOfMemory{"b", 4}}),
              "OutOfMemory { name: \"b\", bytes: 4 }");
}

}  // namespace
}  // namespace zelk::codegen::memory
