#include "checks/table.hpp"

#include <vector>

// Each module's checks, declared here so the list below is the one place that
// names them all.

namespace zelk::checks {

namespace graph {
void randomized_attention_preserves_query_and_value_axes();
void randomized_attention_rejects_nonpositive_or_nonfinite_scales();
void randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch();
void randomized_split_heads_preserves_every_projection_element();
}  // namespace graph

std::span<const CheckEntry> check_table() {
    static const std::vector<CheckEntry> entries = {
        {"graph", "randomized_attention_preserves_query_and_value_axes", "checks/graph.cpp",
         graph::randomized_attention_preserves_query_and_value_axes},
        {"graph", "randomized_attention_rejects_nonpositive_or_nonfinite_scales",
         "checks/graph.cpp", graph::randomized_attention_rejects_nonpositive_or_nonfinite_scales},
        {"graph", "randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch",
         "checks/graph.cpp",
         graph::randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch},
        {"graph", "randomized_split_heads_preserves_every_projection_element", "checks/graph.cpp",
         graph::randomized_split_heads_preserves_every_projection_element},
    };
    return entries;
}

}  // namespace zelk::checks
