#pragma once

// What every attention operation of a graph must share before plan search
// plans any: the attention stage kernels of a program are built once, for
// one query width and one value width.

#include <expected>

#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/mid/error.hpp"

namespace zelk::codegen::mid {

// Fails with AttentionWidths naming the first attention operation and the
// first that differs from it in query or value width. Only operations whose
// query and value have rank 3 count: the others have no plan (NoCandidate).
[[nodiscard]] std::expected<void, LoweringError> check_attention_widths(const ComputeGraph& graph);

}  // namespace zelk::codegen::mid
