/*
 * Lowers attention that walks the key and value in blocks of 64 rows, so that a task needs staging
 * for one block at a time. `lower_blocked_attention` checks the plan, builds the tasks and places
 * their queries once, then loops over the blocks. For each block it gathers the transfers of all
 * tasks into one phase, then appends four kernels per task through `append_block_kernels`. Keys
 * and values come either from prepared panels, when they are deferred, or from existing shards
 * through `resident_block_reads`. Staging, scratch and output buffers are reused from block to
 * block, so the order in which work is appended matters.
 */
#include "zelk/codegen/low/attention_flash.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/low/attention_panels.hpp"
#include "zelk/codegen/low/attention_tasks.hpp"
#include "zelk/codegen/low/dispatch_views.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::low {

namespace {

// Both the key rows per block and the column count of the score views; a plan with another
// `key_rows` is refused.
constexpr std::uint32_t block_rows = 64;

// The shards one task's kernels read for one block, and the key rows that exist.
struct BlockReads {
    LowShardId key;
    LowShardId value;
    std::uint32_t valid_rows = 0;
};

std::optional<LowShardId> block_source(const LoweringState& state,
                                       std::span<const LowShardId> shards, std::uint32_t head,
                                       std::uint32_t start) {
    for (const LowShardId id : shards) {
        const TensorRegion& extents = state.shard(id).extents;
        // Both starts must match exactly. A shard that merely covers `start`, having begun at an
        // earlier row, is not found, and the caller turns that into an error.
        if (extents.size() >= 2 && extents[0].start == head && extents[1].start == start) return id;
    }
    return std::nullopt;
}

// The block of `task` read in place when it lies on the task's tile, else
// received into the staging buffers; one transfer feeds every task that needs
// a source.
std::expected<BlockReads, LowLoweringError> resident_block_reads(
    const LoweringState& state, const AttentionTask& task, std::span<const LowShardId> keys,
    std::span<const LowShardId> values, std::uint32_t start, std::uint32_t total_rows,
    TransferMap& transfers) {
    const auto key = block_source(state, keys, task.head, start);
    const auto value = block_source(state, values, task.head, start);
    if (!key || !value) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    // The softmax counts the block's rows from the key shard: a shard shorter
    // than the block, or a value shard of other rows, would drop keys unseen.
    const ShardExtent& key_rows = state.shard(*key).extents[1];
    // The comparison guards an unsigned subtraction: a shard ending at or before `start` counts as
    // 0 rows instead of wrapping to a huge number.
    const std::uint32_t valid_rows =
        key_rows.logical_end > start ? key_rows.logical_end - start : 0;
    // With 150 rows in total, the block at 128 must have exactly min(64, 22) = 22 valid rows, and
    // the value shard must end at the same row, 150.
    if (valid_rows != std::min(block_rows, total_rows - start) ||
        state.shard(*value).extents[1].logical_end != key_rows.logical_end)
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});

    // Decided separately for key and value, so one may be read in place while the other is staged.
    // The transfer is only recorded here; the caller appends it once every task has been asked.
    const auto read = [&](LowShardId source, LowShardId staging) {
        if (state.shard(source).tile == task.tile) return source;
        transfers[state.full_view(source)].push_back(state.full_view(staging));
        return staging;
    };
    const LowShardId key_read = read(*key, task.key_staging);
    const LowShardId value_read = read(*value, task.value_staging);
    return BlockReads{key_read, value_read, valid_rows};
}

// Appends one block's work for one task: query by key into the scores, softmax into the weights,
// weights by value into the product, then the merge into the output. Scores and product are both
// views of `task.scratch` starting at column 0, so the product overwrites the scores. The softmax
// must therefore come before the multiplication, and the merge before the next block's scores.
std::expected<void, LowLoweringError> append_block_kernels(
    LoweringState& state, const AttentionPlan& plan, const OperatorRequirements& requirements,
    const WorkProvenance& provenance, const AttentionTask& task, const BlockReads& reads,
    bool initial, bool final_block, std::span<TileWorkList> tiles) {
    const std::uint32_t padded_value = plan.padding.value_dimension;
    const auto operator_requirements = [&] { return KernelRequirements::Operator{requirements}; };
    const std::array score_columns{ViewRange{1, 0, block_rows}};
    const std::array product_columns{ViewRange{1, 0, padded_value}};
    const ShardView scores = ZELK_TRY(state.narrow_view(task.scratch, score_columns));
    const ShardView probabilities = ZELK_TRY(state.narrow_view(task.weights, score_columns));
    const ShardView product = ZELK_TRY(state.narrow_view(task.scratch, product_columns));
    // The softmax writes and the merge reads the weights in full, while the multiplication takes
    // only the first 64 columns. Columns beyond those pass from softmax to merge without entering
    // the product.
    const ShardView weights = state.full_view(task.weights);

    ZELK_TRY(state.append_kernel(tiles, task.tile,
                                 KernelRun(provenance, plan.query_key_kernel(),
                                           {KernelOperand{{state.full_view(task.query)}},
                                            KernelOperand{{state.full_view(reads.key)}}},
                                           scores, operator_requirements())));
    // Takes both the valid and the full row count, since the last block may be short: 22 valid of
    // 64 when 150 rows are split.
    ZELK_TRY(state.append_kernel(
        tiles, task.tile,
        KernelRun(
            provenance,
            TileKernelSpec::AttentionSoftmax{task.query_dimension, reads.valid_rows, block_rows},
            {KernelOperand{{scores}}}, weights, operator_requirements())));
    ZELK_TRY(state.append_kernel(
        tiles, task.tile,
        KernelRun(provenance, plan.probability_value_kernel(),
                  {KernelOperand{{probabilities}}, KernelOperand{{state.full_view(reads.value)}}},
                  product, operator_requirements())));
    // Each block's merge writes the same output shard, and the two flags mark the first and last
    // block. With a single block both are true.
    return state.append_kernel(
        tiles, task.tile,
        KernelRun(provenance,
                  TileKernelSpec::AttentionMerge{task.value_dimension, padded_value, block_rows,
                                                 initial, final_block},
                  {KernelOperand{{product}}, KernelOperand{{weights}}},
                  state.full_view(task.output), operator_requirements()));
}

}  // namespace

// Expects exactly three inputs, in the order query, key, value, and one result. The checks on the
// plan and operands come before any work is appended to `tiles`.
std::expected<void, LowLoweringError> lower_blocked_attention(
    LoweringState& state, const MidOperation& operation, const AttentionPlan& plan,
    const OperatorRequirements& requirements, std::span<TileWorkList> tiles) {
    const auto* flash = plan.blocking.get_if<AttentionBlocking::Flash>();
    if (flash == nullptr) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    if (operation.inputs.size() != 3)
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
    if (flash->key_rows != block_rows || flash->query_rows == 0)
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    const MidValueId query = operation.inputs[0];
    const MidValueId key = operation.inputs[1];
    const MidValueId value = operation.inputs[2];
    const MidValueId result = operation.results[0];
    const auto key_ids = ZELK_TRY(state.value_shards(key));
    const auto value_ids = ZELK_TRY(state.value_shards(value));
    // Own copies, because the path for resident operands replaces both lists with staged shards
    // below.
    std::vector<LowShardId> keys(key_ids.begin(), key_ids.end());
    std::vector<LowShardId> values(value_ids.begin(), value_ids.end());
    if (keys.size() != values.size())
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    // One flag selects the path for key and value together, so the pair is checked before it is
    // relied on.
    const bool deferred = state.has_deferred_value(key);
    if (!attention_views_pair(deferred, state.has_deferred_value(value)))
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    ZELK_TRY(check_attention_options(state, operation, query));

    const TensorShape& key_shape = state.shard(keys.front()).tensor_type.shape;
    if (key_shape.rank() < 2) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    const std::uint32_t total_rows = key_shape[1];
    const AttentionBufferShape shape = AttentionBufferShape::from_plan(plan, total_rows);
    const auto tasks = ZELK_TRY(build_attention_tasks(state, query, result, shape));
    // Rounds up without first adding 63, which could wrap near the 32-bit limit: 150 rows give 2 +
    // 1 = 3 blocks, 128 rows give 2.
    const std::uint32_t blocks = total_rows / block_rows + (total_rows % block_rows != 0 ? 1 : 0);
    // With no blocks the loop below would append no kernel, and the result would never be written.
    if (blocks == 0) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});

    const WorkProvenance inputs{operation.source, key, WorkReason::OperatorInputs{}};
    const WorkProvenance kernels{operation.source, result, WorkReason::OperatorKernel{}};
    // Done once, ahead of the loop, because every block reads the same `task.query`.
    ZELK_TRY(materialize_attention_queries(state, query, tasks, inputs, tiles));
    std::vector<PreparedAttentionBlock> prepared;
    if (deferred) {
        // Whole source blocks fill the staging otherwise; panels leave columns
        // that are all padding unwritten.
        ZELK_TRY(zero_attention_staging_padding(state, tasks, inputs, tiles));
        prepared = ZELK_TRY(
            prepare_attention_blocks(state, key, value, tasks, total_rows, shape, inputs, tiles));
    } else {
        // A deferred rearrangement of the key or value is read like any
        // operand's: its shards are staged from its source first.
        keys = ZELK_TRY(materialize_dispatch_shards(state, key, keys, inputs, tiles));
        values = ZELK_TRY(materialize_dispatch_shards(state, value, values, inputs, tiles));
    }

    for (std::uint32_t block = 0; block < blocks; ++block) {
        const std::uint32_t start = block * block_rows;
        // A fresh map per block: the staging buffers hold one block at a time, so the transfers of
        // the next block must not join this phase.
        TransferMap transfers;
        std::vector<BlockReads> reads;
        reads.reserve(tasks.size());
        if (deferred) {
            // The blocks are counted here from the row total, while the panels come from the
            // preparation step; a shorter list is an error rather than a read past its end.
            if (block >= prepared.size())
                return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
            const PreparedAttentionBlock& panels = prepared[block];
            ZELK_TRY(
                append_prepared_panel_broadcasts(state, panels.key_panels, 0, transfers, tiles));
            ZELK_TRY(
                append_prepared_panel_broadcasts(state, panels.value_panels, 0, transfers, tiles));
            // Panels are sent to staging for every task, so unlike the resident path no task reads
            // a source in place.
            for (const AttentionTask& task : tasks)
                reads.push_back({task.key_staging, task.value_staging, panels.valid_rows});
        } else {
            for (const AttentionTask& task : tasks)
                reads.push_back(ZELK_TRY(
                    resident_block_reads(state, task, keys, values, start, total_rows, transfers)));
        }
        // The phase goes in ahead of the block's kernels, which read what it delivers, and after
        // those of the previous block, whose staging it overwrites.
        ZELK_TRY(state.append_phase(std::move(transfers), inputs, tiles));
        // `reads` was filled in task order, so one index pairs each task with its own shards.
        for (std::size_t index = 0; index < tasks.size(); ++index)
            ZELK_TRY(append_block_kernels(state, plan, requirements, kernels, tasks[index],
                                          reads[index], block == 0, block + 1 == blocks, tiles));
    }
    return {};
}

}  // namespace zelk::codegen::low
