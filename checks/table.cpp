#include "checks/table.hpp"

#include <vector>

// Each module's checks, declared here so the list below is the one place that
// names them all.

namespace zelk::checks {

namespace layout {
void randomized_axis_layout_resolution_matches_materialized_ownership();
void randomized_linear_resolution_covers_each_logical_element_once();
}  // namespace layout

namespace mid {
void randomized_active_tile_candidates_bound_idle_capacity();
void randomized_axis_tiling_applies_or_rejects_padding();
void randomized_memory_peaks_reserve_disjoint_class_arenas();
void randomized_shape_aware_tile_candidates_follow_graph_extents();
}  // namespace mid

std::span<const CheckEntry> check_table() {
    static const std::vector<CheckEntry> entries = {
        {"layout", "randomized_axis_layout_resolution_matches_materialized_ownership",
         "checks/layout.cpp",
         &layout::randomized_axis_layout_resolution_matches_materialized_ownership},
        {"layout", "randomized_linear_resolution_covers_each_logical_element_once",
         "checks/layout.cpp",
         &layout::randomized_linear_resolution_covers_each_logical_element_once},
        {"mid", "randomized_active_tile_candidates_bound_idle_capacity", "checks/mid.cpp",
         &mid::randomized_active_tile_candidates_bound_idle_capacity},
        {"mid", "randomized_axis_tiling_applies_or_rejects_padding", "checks/mid.cpp",
         &mid::randomized_axis_tiling_applies_or_rejects_padding},
        {"mid", "randomized_memory_peaks_reserve_disjoint_class_arenas", "checks/mid.cpp",
         &mid::randomized_memory_peaks_reserve_disjoint_class_arenas},
        {"mid", "randomized_shape_aware_tile_candidates_follow_graph_extents", "checks/mid.cpp",
         &mid::randomized_shape_aware_tile_candidates_follow_graph_extents},
    };
    return entries;
}

}  // namespace zelk::checks
