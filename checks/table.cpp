#include "checks/table.hpp"

#include <vector>

// The one list of checks. Each module has its own block below (declarations,
// then entries), so additions to different modules never touch the same lines.

namespace zelk::checks {

// cost

// estimate

// exchange

// graph
namespace graph {
void randomized_attention_preserves_query_and_value_axes();
void randomized_attention_rejects_nonpositive_or_nonfinite_scales();
void randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch();
void randomized_split_heads_preserves_every_projection_element();
}  // namespace graph

// kernel

// layout
namespace layout {
void randomized_axis_layout_resolution_matches_materialized_ownership();
void randomized_linear_resolution_covers_each_logical_element_once();
}  // namespace layout

// low

// memory

// mid
namespace mid {
void randomized_active_tile_candidates_bound_idle_capacity();
void randomized_axis_tiling_applies_or_rejects_padding();
void randomized_memory_peaks_reserve_disjoint_class_arenas();
void randomized_shape_aware_tile_candidates_follow_graph_extents();
}  // namespace mid

// place

// storage

// tile

std::span<const CheckEntry> check_table() {
    static const std::vector<CheckEntry> entries = {
        // cost
        // estimate
        // exchange
        // graph
        {"graph", "randomized_attention_preserves_query_and_value_axes", "checks/graph.cpp",
         graph::randomized_attention_preserves_query_and_value_axes},
        {"graph", "randomized_attention_rejects_nonpositive_or_nonfinite_scales",
         "checks/graph.cpp", graph::randomized_attention_rejects_nonpositive_or_nonfinite_scales},
        {"graph", "randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch",
         "checks/graph.cpp",
         graph::randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch},
        {"graph", "randomized_split_heads_preserves_every_projection_element", "checks/graph.cpp",
         graph::randomized_split_heads_preserves_every_projection_element},
        // kernel
        // layout
        {"layout", "randomized_axis_layout_resolution_matches_materialized_ownership",
         "checks/layout.cpp",
         &layout::randomized_axis_layout_resolution_matches_materialized_ownership},
        {"layout", "randomized_linear_resolution_covers_each_logical_element_once",
         "checks/layout.cpp",
         &layout::randomized_linear_resolution_covers_each_logical_element_once},
        // low
        // memory
        // mid
        {"mid", "randomized_active_tile_candidates_bound_idle_capacity", "checks/mid.cpp",
         &mid::randomized_active_tile_candidates_bound_idle_capacity},
        {"mid", "randomized_axis_tiling_applies_or_rejects_padding", "checks/mid.cpp",
         &mid::randomized_axis_tiling_applies_or_rejects_padding},
        {"mid", "randomized_memory_peaks_reserve_disjoint_class_arenas", "checks/mid.cpp",
         &mid::randomized_memory_peaks_reserve_disjoint_class_arenas},
        {"mid", "randomized_shape_aware_tile_candidates_follow_graph_extents", "checks/mid.cpp",
         &mid::randomized_shape_aware_tile_candidates_follow_graph_extents},
        // place
        // storage
        // tile
    };
    return entries;
}

}  // namespace zelk::checks
