#pragma once

// What the attention operations of a graph must agree on: the attention
// stage kernels of a program are built once, for one query width and one
// value width, and for the few sizes AttentionStageSizes allows.

#include <expected>
#include <span>
#include <vector>

#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/mid/error.hpp"
#include "zelk/codegen/mid/records.hpp"
#include "zelk/codegen/operator/attention_stage_sizes.hpp"

namespace zelk::codegen::mid {

// Fails with AttentionWidths naming the first attention operation and the
// first that differs from it in query or value width. Only operations whose
// query and value have rank 3 count: the others have no plan (NoCandidate).
[[nodiscard]] std::expected<void, LoweringError> check_attention_widths(const ComputeGraph& graph);

// Adds the sizes the stage kernels of `operation`'s attention plan run at:
// its key blocking, on tasks of the rows its output layout puts on each tile.
// False, adding nothing, for an operation that is no planned attention.
bool add_attention_stage_sizes(AttentionStageSizes& sizes, const MidOperation& operation,
                               std::span<const MidValue> values);

// Whether the attention plans of `operations` (top level; `values` holds their
// values) run their stage kernels at sizes one build serves. Fails with
// AttentionStageSizes at the first operation past a limit.
[[nodiscard]] std::expected<void, LoweringError> check_attention_stage_sizes(
    std::span<const MidOperation> operations, std::span<const MidValue> values);

// Drops, in order, the branches whose attention plans the stage kernels
// cannot serve together. Fails with the first branch's error when it drops
// them all.
[[nodiscard]] std::expected<void, LoweringError> keep_branches_of_buildable_attention(
    std::vector<BeamBranch>& branches);

}  // namespace zelk::codegen::mid
