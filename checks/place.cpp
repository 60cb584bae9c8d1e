#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "checks/check.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/place/arena.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::checks::place {

using codegen::place::Arena;

void randomized_compact_arenas_keep_sequential_phases_below_their_peak_span() {
    Random random(seed_word("compact!"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint32_t resident = random.u32(1, 4096);
        Arena arena({{0, 0x100000}}, true);
        const std::optional<std::uint32_t> resident_start =
            arena.allocate(resident, 4, 0, std::numeric_limits<std::uint32_t>::max());
        ZELK_CHECK_MSG(resident_start.has_value(), "case {}: resident bytes {} do not fit",
                       case_index, resident);
        std::uint32_t bound = resident;

        const std::uint32_t phases = random.u32(2, 16);
        for (std::uint32_t phase = 1; phase <= phases; ++phase) {
            std::uint32_t cursor = resident;
            const std::uint32_t allocations = random.u32(1, 8);
            for (std::uint32_t allocation = 0; allocation < allocations; ++allocation) {
                const std::uint32_t alignment = std::uint32_t{1} << random.u32(2, 10);
                const std::uint32_t bytes = random.u32(1, 16384);
                const std::optional<std::uint32_t> aligned =
                    codegen::place::align_up(cursor, alignment);
                ZELK_CHECK_MSG(aligned.has_value(), "case {}: aligning {} to {} failed", case_index,
                               cursor, alignment);
                const std::optional<std::uint32_t> end = support::checked_add(*aligned, bytes);
                ZELK_CHECK_MSG(end.has_value(), "case {}: cursor overflow", case_index);
                cursor = *end;
                ZELK_CHECK_MSG(arena.allocate(bytes, alignment, phase, phase).has_value(),
                               "case {}: phase {} cannot hold {} bytes at alignment {}", case_index,
                               phase, bytes, alignment);
            }
            bound = std::max(bound, cursor);
        }
        ZELK_CHECK(arena.maximum_cursor() <= bound);
    }
}

}  // namespace zelk::checks::place
