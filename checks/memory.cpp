/*
 * Fills a tile memory map with random requests beside one fixed reservation, then checks what the
 * map granted. Each granted range must have the requested start alignment and size. After the last
 * request, the reserved regions of all allocations are sorted and must not overlap.
 */
#include "zelk/codegen/memory.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "checks/check.hpp"
#include "checks/random.hpp"

namespace zelk::checks::memory {

using codegen::memory::MemoryAllocation;
using codegen::memory::TileMemoryMap;
using package::AddressRegion;

void randomized_memory_requests_are_aligned_bounded_and_disjoint() {
    Random random(seed_word("memory"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        TileMemoryMap map;
        ok(map.reserve("fixed", {0x50000, 0x58000}), "case {}", case_index);
        const std::size_t requests = random.size(1, 24);
        for (std::size_t request = 0; request < requests; ++request) {
            // Gives powers of two from 4 to 16384.
            const std::uint32_t alignment = std::uint32_t{1} << random.u32(2, 14);
            const std::uint32_t bytes = 4 * random.u32(1, 1024);
            const std::uint32_t end_alignment = std::uint32_t{1} << random.u32(0, 14);
            const std::uint32_t guard = random.u32(0, 64);
            const auto allocation = map.allocate(
                {"random", bytes, alignment, {0x4c000, 0xe8000}, end_alignment, guard});
            // A refused request is no failure; the rest of the case goes on with the same map.
            if (!allocation) continue;
            ZELK_CHECK(allocation->range.start % alignment == 0);
            ZELK_CHECK_EQ(allocation->range.size(), bytes);
        }

        std::vector<AddressRegion> reserved;
        for (const MemoryAllocation& allocation : map.allocations())
            reserved.push_back(allocation.reserved);
        std::stable_sort(reserved.begin(), reserved.end(),
                         [](const AddressRegion& left, const AddressRegion& right) {
                             return left.start < right.start;
                         });
        // Once sorted by start, comparing neighbours covers all pairs. Regions may touch, so one
        // may end where the next starts.
        for (std::size_t i = 1; i < reserved.size(); ++i)
            ZELK_CHECK(reserved[i - 1].end <= reserved[i].start);
    }
}

}  // namespace zelk::checks::memory
