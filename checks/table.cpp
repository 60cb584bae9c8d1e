#include "checks/table.hpp"

#include <vector>

// The one list of checks. Each module has its own block below (declarations,
// then entries), so additions to different modules never touch the same lines.

namespace zelk::checks {

// cost

// estimate
namespace estimate {
void randomized_average_shard_storage_covers_spatial_work();
void randomized_conversion_traffic_counts_fragmented_multicasts();
void randomized_gemm_endpoint_traffic_tracks_both_exchange_directions();
void randomized_parallel_gemm_traffic_tracks_replica_shortfalls();
}  // namespace estimate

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

// place

// storage

// tile

std::span<const CheckEntry> check_table() {
    static const std::vector<CheckEntry> entries = {
        // cost
        // estimate
        {"estimate", "randomized_average_shard_storage_covers_spatial_work", "checks/estimate.cpp",
         &estimate::randomized_average_shard_storage_covers_spatial_work},
        {"estimate", "randomized_conversion_traffic_counts_fragmented_multicasts",
         "checks/estimate.cpp", &estimate::randomized_conversion_traffic_counts_fragmented_multicasts},
        {"estimate", "randomized_gemm_endpoint_traffic_tracks_both_exchange_directions",
         "checks/estimate.cpp",
         &estimate::randomized_gemm_endpoint_traffic_tracks_both_exchange_directions},
        {"estimate", "randomized_parallel_gemm_traffic_tracks_replica_shortfalls",
         "checks/estimate.cpp", &estimate::randomized_parallel_gemm_traffic_tracks_replica_shortfalls},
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
        // place
        // storage
        // tile
    };
    return entries;
}

}  // namespace zelk::checks
