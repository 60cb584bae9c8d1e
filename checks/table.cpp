#include "checks/table.hpp"

#include <vector>

// Each module's checks, declared here so the list below is the one place that
// names them all.

namespace zelk::checks {

namespace memory {
void randomized_memory_requests_are_aligned_bounded_and_disjoint();
}  // namespace memory

namespace place {
void randomized_compact_arenas_keep_sequential_phases_below_their_peak_span();
}  // namespace place

std::span<const CheckEntry> check_table() {
    static const std::vector<CheckEntry> entries = {
        {"memory", "randomized_memory_requests_are_aligned_bounded_and_disjoint",
         "checks/memory.cpp",
         &memory::randomized_memory_requests_are_aligned_bounded_and_disjoint},
        {"place", "randomized_compact_arenas_keep_sequential_phases_below_their_peak_span",
         "checks/place.cpp",
         &place::randomized_compact_arenas_keep_sequential_phases_below_their_peak_span},
    };
    return entries;
}

}  // namespace zelk::checks
