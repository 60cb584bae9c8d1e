#pragma once

// Materialized attention: every task receives the whole key range of its head
// at once, takes one softmax over all scores, then receives the whole value
// range. The operator moves its keys and its values in one phase each.

#include <cstdint>
#include <expected>
#include <span>

#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/attention_panels.hpp"
#include "zelk/codegen/low/attention_tasks.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen::low {

// Which staged input moves: the keys into `key_staging` from the key panels,
// or the values into `value_staging` from the value panels.
enum class AttentionOperand : std::uint8_t { Key, Value };

[[nodiscard]] std::expected<void, LowLoweringError> lower_materialized_attention(
    LoweringState& state, const MidOperation& operation, const AttentionPlan& plan,
    const OperatorRequirements& requirements, std::span<TileWorkList> tiles);

// Moves `sources` (or, when the inputs are deferred, the `prepared` panels)
// into every task's staging buffer: local pieces by copies, the rest in one
// physical phase.
[[nodiscard]] std::expected<void, LowLoweringError> append_materialized_attention_input(
    LoweringState& state, AttentionOperand operand, std::span<const LowShardId> sources,
    std::span<const PreparedAttentionBlock> prepared, std::span<const AttentionTask> tasks,
    const WorkProvenance& provenance, std::span<TileWorkList> tiles);

}  // namespace zelk::codegen::low
