/*
 * Lowers an attention whose plan asks for the whole padded key range at once.
 * lower_materialized_attention validates the operator, builds one set of buffers per task, and
 * then appends work in a fixed order: padding fills, keys, scores and softmax, values, product and
 * merge. append_materialized_attention_input does both moves, and append_scores and append_output
 * add the kernels on either side of the second move. The two halves share each task's scratch and
 * weights, so the value half must follow the score half.
 */
#include "zelk/codegen/low/attention_materialized.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/low/dispatch_views.hpp"
#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::low {

namespace {

// Padded key rows must be a multiple of this: 192 passes, 150 does not.
constexpr std::uint32_t panel_rows = 64;

// Wraps the operator's requirements in the form a KernelRun takes; the four kernels of a task all
// carry the same ones.
KernelRequirements operator_requirements(const OperatorRequirements& requirements) {
    return KernelRequirements::Operator{requirements};
}

// Appends the query-key product and the softmax for one task. The keys must already be in
// `key_staging`, as the first kernel reads all of it, padding rows included.
std::expected<void, LowLoweringError> append_scores(
    LoweringState& state, const AttentionPlan& plan, const OperatorRequirements& requirements,
    const WorkProvenance& provenance, const AttentionTask& task, std::uint32_t key_rows,
    std::uint32_t padded_key_rows, std::span<TileWorkList> tiles) {
    // Scratch is shared with append_output, which needs a different width, so each user cuts its
    // own view. With 150 keys padded to 192, the scores take 192 columns.
    const std::array columns{ViewRange{1, 0, padded_key_rows}};
    const ShardView scores = ZELK_TRY(state.narrow_view(task.scratch, columns));
    ZELK_TRY(state.append_kernel(tiles, task.tile,
                                 KernelRun(provenance, plan.query_key_kernel(),
                                           {KernelOperand{{state.full_view(task.query)}},
                                            KernelOperand{{state.full_view(task.key_staging)}}},
                                           scores, operator_requirements(requirements))));
    // Softmax gets both counts, for instance 150 real keys out of 192 columns, since the scores
    // also have columns for the padding rows.
    return state.append_kernel(
        tiles, task.tile,
        KernelRun(provenance,
                  TileKernelSpec::AttentionSoftmax{task.query_dimension, key_rows, padded_key_rows},
                  {KernelOperand{{scores}}}, state.full_view(task.weights),
                  operator_requirements(requirements)));
}

// Appends the probability-value product and the merge for one task. It needs the weights from
// append_scores and the values in `value_staging`.
std::expected<void, LowLoweringError> append_output(LoweringState& state, const AttentionPlan& plan,
                                                    const OperatorRequirements& requirements,
                                                    const WorkProvenance& provenance,
                                                    const AttentionTask& task,
                                                    std::uint32_t padded_key_rows,
                                                    std::span<TileWorkList> tiles) {
    const std::uint32_t padded_value = plan.padding.value_dimension;
    const std::array key_columns{ViewRange{1, 0, padded_key_rows}};
    const std::array value_columns{ViewRange{1, 0, padded_value}};
    // The columns of this view pair with the rows of `value_staging`, so both use the padded key
    // count.
    const ShardView probabilities = ZELK_TRY(state.narrow_view(task.weights, key_columns));
    // Overwrites the scores in scratch, which are no longer needed once softmax has written the
    // weights.
    const ShardView product = ZELK_TRY(state.narrow_view(task.scratch, value_columns));
    ZELK_TRY(state.append_kernel(tiles, task.tile,
                                 KernelRun(provenance, plan.probability_value_kernel(),
                                           {KernelOperand{{probabilities}},
                                            KernelOperand{{state.full_view(task.value_staging)}}},
                                           product, operator_requirements(requirements))));
    // Both flags are true because the single block is the first and the last. Merge takes the full
    // weights view, not the narrowed `probabilities`.
    return state.append_kernel(
        tiles, task.tile,
        KernelRun(provenance,
                  TileKernelSpec::AttentionMerge{task.value_dimension, padded_value,
                                                 padded_key_rows, true, true},
                  {KernelOperand{{product}}, KernelOperand{{state.full_view(task.weights)}}},
                  state.full_view(task.output), operator_requirements(requirements)));
}

}  // namespace

std::expected<void, LowLoweringError> lower_materialized_attention(
    LoweringState& state, const MidOperation& operation, const AttentionPlan& plan,
    const OperatorRequirements& requirements, std::span<TileWorkList> tiles) {
    // Null when the plan carries another kind of blocking, such as flash.
    const auto* materialized = plan.blocking.get_if<AttentionBlocking::Materialized>();
    if (materialized == nullptr) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    if (operation.inputs.size() != 3)
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
    const MidValueId query = operation.inputs[0];
    const MidValueId key = operation.inputs[1];
    const MidValueId value = operation.inputs[2];
    const MidValueId result = operation.results[0];
    const std::uint32_t padded_key_rows = materialized->padded_key_rows;
    // Later steps branch on the key's flag alone; the pairing check below is what lets it speak
    // for the value as well.
    const bool deferred = state.has_deferred_value(key);
    if (materialized->query_rows == 0 || padded_key_rows == 0 ||
        padded_key_rows % panel_rows != 0 ||
        !attention_views_pair(deferred, state.has_deferred_value(value)))
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    const auto key_ids = ZELK_TRY(state.value_shards(key));
    const auto value_ids = ZELK_TRY(state.value_shards(value));
    // Own copies, because the branch without deferred inputs replaces both lists with staged
    // shards.
    std::vector<LowShardId> keys(key_ids.begin(), key_ids.end());
    std::vector<LowShardId> values(value_ids.begin(), value_ids.end());
    if (keys.size() != values.size())
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    const TensorShape& key_shape = state.shard(keys.front()).tensor_type.shape;
    if (key_shape.rank() < 2) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    const std::uint32_t key_rows = key_shape[1];
    // 150 keys do not fit 128 padded rows; in 192 they leave 42 rows of padding.
    if (key_rows == 0 || key_rows > padded_key_rows)
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    // Stays ahead of build_attention_tasks, so that an operator with unsupported options is
    // refused before any buffer shard exists.
    ZELK_TRY(check_attention_options(state, operation, query));
    const AttentionBufferShape shape = AttentionBufferShape::from_plan(plan, key_rows);
    const auto tasks = ZELK_TRY(build_attention_tasks(state, query, result, shape));
    if (tasks.empty()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});

    // Fills, copies and phases are charged to the key, including those that move values; the four
    // kernels are charged to the result.
    const WorkProvenance inputs{operation.source, key, WorkReason::OperatorInputs{}};
    const WorkProvenance kernels{operation.source, result, WorkReason::OperatorKernel{}};
    ZELK_TRY(materialize_attention_queries(state, query, tasks, inputs, tiles));
    // Must come before the kernels, which read the staging buffers in full: with 150 keys in 192
    // rows, nothing else supplies rows beyond the stored key blocks.
    ZELK_TRY(zero_attention_staging_padding(state, tasks, inputs, tiles));
    // Left empty when the inputs are not deferred, which is how
    // append_materialized_attention_input knows to read the shards instead.
    std::vector<PreparedAttentionBlock> prepared;
    if (deferred) {
        prepared = ZELK_TRY(
            prepare_attention_blocks(state, key, value, tasks, key_rows, shape, inputs, tiles));
    } else {
        // A deferred rearrangement of the key or value is read like any
        // operand's: its shards are staged from its source first.
        keys = ZELK_TRY(materialize_dispatch_shards(state, key, keys, inputs, tiles));
        values = ZELK_TRY(materialize_dispatch_shards(state, value, values, inputs, tiles));
    }

    // The keys move for all tasks in one call, so the loop over tasks starts only after their
    // shared phase has been appended.
    ZELK_TRY(append_materialized_attention_input(state, AttentionOperand::Key, keys, prepared,
                                                 tasks, inputs, tiles));
    for (const AttentionTask& task : tasks)
        ZELK_TRY(append_scores(state, plan, requirements, kernels, task, key_rows, padded_key_rows,
                               tiles));
    // Moved only after every task's scores and softmax are appended, which gives each tile the
    // same sequence around the second phase.
    ZELK_TRY(append_materialized_attention_input(state, AttentionOperand::Value, values, prepared,
                                                 tasks, inputs, tiles));
    for (const AttentionTask& task : tasks)
        ZELK_TRY(append_output(state, plan, requirements, kernels, task, padded_key_rows, tiles));
    return {};
}

// Copies are appended as they are found, while remote pieces gather in `transfers` until the end.
// On a tile that needs both, the copies therefore precede the exchange.
std::expected<void, LowLoweringError> append_materialized_attention_input(
    LoweringState& state, AttentionOperand operand, std::span<const LowShardId> sources,
    std::span<const PreparedAttentionBlock> prepared, std::span<const AttentionTask> tasks,
    const WorkProvenance& provenance, std::span<TileWorkList> tiles) {
    const bool keys = operand == AttentionOperand::Key;
    TransferMap transfers;
    if (prepared.empty()) {
        for (const AttentionTask& task : tasks) {
            const LowShardId staging = keys ? task.key_staging : task.value_staging;
            for (const LowShardId source : sources) {
                const LowShard& shard = state.shard(source);
                // Axis 0 of a shard is the head, so a task takes only the shards that start at its
                // own.
                if (shard.extents.size() < 2 || shard.extents[0].start != task.head) continue;
                const ShardExtent& rows = shard.extents[1];
                // Staging rows are numbered like the rows of the whole key range, so no offset is
                // needed. The range runs to the physical end: a last block with 150 as logical end
                // and 192 as physical end fills rows 128..192.
                const std::array range{ViewRange{0, rows.start, rows.physical_end}};
                const ShardView to = ZELK_TRY(state.narrow_view(staging, range));
                const ShardView from = state.full_view(source);
                if (shard.tile != task.tile) {
                    // Keyed by source view, so a shard wanted by several tasks becomes one
                    // transfer with several destinations. Tile 4's block, for example, goes to
                    // tasks 0 and 2 together.
                    transfers[from].push_back(to);
                    continue;
                }
                TileCopies copies;
                ZELK_TRY(append_span_copies(state, from, to, task.tile, copies));
                for (const auto& [tile, copy] : copies)
                    ZELK_TRY(state.append_local_copy(tiles, tile, copy));
            }
        }
    } else {
        // Prepared panels add to the same map, so they too leave in the single phase below.
        for (const PreparedAttentionBlock& block : prepared)
            ZELK_TRY(append_prepared_panel_broadcasts(state,
                                                      keys ? block.key_panels : block.value_panels,
                                                      block.row_start, transfers, tiles));
    }
    return state.append_physical_phase(std::move(transfers), provenance, tiles);
}

}  // namespace zelk::codegen::low
