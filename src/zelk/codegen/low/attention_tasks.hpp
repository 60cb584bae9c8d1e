#pragma once

// Attention is cut into tasks, one per shard of its result, each computed
// entirely on that shard's tile in buffers of its own: the query in the
// matrix unit's order, scores, probabilities with running state, and the key
// and value rows the task needs.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen::low {

// The per-task buffer geometry of one attention plan.
struct AttentionBufferShape {
    std::uint32_t query_block_rows = 0;
    // Rows of one key/value block or panel.
    std::uint32_t panel_rows = 0;
    std::uint32_t logical_staging_rows = 0;
    // Row padding included.
    std::uint32_t physical_staging_rows = 0;
    std::uint32_t scratch_columns = 0;
    // Probabilities followed by 16 columns of running state.
    std::uint32_t state_columns = 0;
    std::uint32_t padded_query_dimension = 0;
    std::uint32_t padded_value_dimension = 0;
    // `weights` may share the key staging's storage.
    bool reuse_key_staging_for_state = false;

    // `key_rows` is the key value's row count; flash blocking ignores it.
    [[nodiscard]] static AttentionBufferShape from_plan(const AttentionPlan& plan,
                                                        std::uint32_t key_rows);

    friend bool operator==(const AttentionBufferShape&, const AttentionBufferShape&) = default;
};

// The rows of one head held by one result shard, and the buffers that compute them.
struct AttentionTask {
    std::uint16_t tile = 0;
    std::uint32_t head = 0;
    std::uint32_t query_row_start = 0;
    // Row padding included.
    std::uint32_t query_rows = 0;
    std::uint32_t query_dimension = 0;
    std::uint32_t value_dimension = 0;
    // What the query-key product reads.
    LowShardId query;
    // Row-major landing place of a deferred query that must be rearranged.
    std::optional<LowShardId> query_receive;
    LowShardId output;
    // Scores, later the probability-value product.
    LowShardId scratch;
    LowShardId weights;
    LowShardId key_staging;
    LowShardId value_staging;

    friend bool operator==(const AttentionTask&, const AttentionTask&) = default;
};

// One task per result shard, in the result's shard order, with its buffers.
[[nodiscard]] std::expected<std::vector<AttentionTask>, LowLoweringError> build_attention_tasks(
    LoweringState& state, MidValueId query, MidValueId result, const AttentionBufferShape& shape);

// A replicated F16 standard-memory staging matrix on `tile`.
[[nodiscard]] std::expected<LowShardId, LowLoweringError> push_attention_buffer(
    LoweringState& state, std::uint16_t tile, std::uint32_t logical_rows,
    std::uint32_t physical_rows, std::uint32_t logical_columns, std::uint32_t physical_columns,
    ElementOrder order);
// The same, unpadded, in the given precision and memory class.
[[nodiscard]] std::expected<LowShardId, LowLoweringError> push_attention_scratch(
    LoweringState& state, std::uint16_t tile, std::uint32_t rows, std::uint32_t columns,
    Precision precision, ElementOrder order, MemoryClass memory_class);

// Zeroes the key and value staging of every task whose stored box has
// padding: the kernels read the whole box, and the copies into it write the
// key rows and the panels that hold data only.
[[nodiscard]] std::expected<void, LowLoweringError> zero_attention_staging_padding(
    LoweringState& state, std::span<const AttentionTask> tasks, const WorkProvenance& provenance,
    std::span<TileWorkList> tiles);

// Fills the query buffers of the tasks from a deferred query, or from a query
// whose parameter storage was moved, before any key or value moves; a query
// already in place needs nothing.
[[nodiscard]] std::expected<void, LowLoweringError> materialize_attention_queries(
    LoweringState& state, MidValueId query, std::span<const AttentionTask> tasks,
    const WorkProvenance& provenance, std::span<TileWorkList> tiles);

// Reorders `source` into `destination` on `tile`.
[[nodiscard]] std::expected<void, LowLoweringError> append_attention_rearrange(
    LoweringState& state, std::span<TileWorkList> tiles, std::uint16_t tile, LowShardId source,
    LowShardId destination, WorkProvenance provenance);

// Whether the stage kernels compute what the attention operator of
// `operation` asks: they scale by 1/sqrt(query width) and cannot mask.
[[nodiscard]] std::expected<void, LowLoweringError> check_attention_options(
    const LoweringState& state, const MidOperation& operation, MidValueId query);

// The region of the query a task reads: its head, its rows, every column.
[[nodiscard]] std::expected<TensorRegion, LowLoweringError> attention_query_region(
    const AttentionTask& task);

}  // namespace zelk::codegen::low
