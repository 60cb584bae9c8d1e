#include "checks/table.hpp"

#include <vector>

// Each module's checks, declared here so the list below is the one place that
// names them all.

namespace zelk::checks {

namespace layout {
void randomized_axis_layout_resolution_matches_materialized_ownership();
void randomized_linear_resolution_covers_each_logical_element_once();
}  // namespace layout

std::span<const CheckEntry> check_table() {
    static const std::vector<CheckEntry> entries = {
        {"layout", "randomized_axis_layout_resolution_matches_materialized_ownership",
         "checks/layout.cpp",
         &layout::randomized_axis_layout_resolution_matches_materialized_ownership},
        {"layout", "randomized_linear_resolution_covers_each_logical_element_once",
         "checks/layout.cpp",
         &layout::randomized_linear_resolution_covers_each_logical_element_once},
    };
    return entries;
}

}  // namespace zelk::checks
