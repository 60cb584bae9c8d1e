/*
 * Splits an attention into tasks, one per result shard, and gives each task the buffers it works
 * in. AttentionBufferShape::from_plan turns the plan's blocking into buffer sizes, and
 * build_attention_tasks uses them to create the shards and to decide how the query will arrive.
 * materialize_attention_queries must run after that, with the same state, to append the fills,
 * exchanges, copies and rearrangements that fill the query buffers. The two agree through
 * task.query, task.query_receive and the state's records of deferred, converted and moved values.
 */
#include "zelk/codegen/low/attention_tasks.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/low/deferred_outputs.hpp"
#include "zelk/codegen/low/dispatch_views.hpp"
#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/codegen/low/word_exchange.hpp"
#include "zelk/codegen/operator/attention_scale.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::low {

namespace {

// Added to the padded key rows to get the columns of the weights buffer: 64 rows give 80, and 192
// give 208.
constexpr std::uint32_t state_extra_columns = 16;

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b
               ? std::numeric_limits<std::uint32_t>::max()
               : a + b;
}

// A shape of rank 0 has no last axis, and its size minus one would wrap. Callers turn the empty
// result into an error.
std::optional<std::uint32_t> last_extent(const TensorShape& shape) {
    if (shape.rank() == 0) return std::nullopt;
    return shape[shape.rank() - 1];
}

ElementOrder amp(AmpOrder order) {
    return ElementOrder::amp(order);
}

// The query shard holding the head and rows of result shard `output`. Only a
// query whose parameter storage was moved needs the search: elsewhere it is
// the one on the result's tile.
std::expected<LowShardId, LowLoweringError> moved_query_source(const LoweringState& state,
                                                               MidValueId query,
                                                               const LowShard& output) {
    const auto shards = ZELK_TRY(state.value_shards(query));
    for (const LowShardId id : shards) {
        // Rows are compared by start and logical end only, so a query shard padded differently
        // from the result still matches. The first match wins, and finding none is an error.
        const TensorRegion& extents = state.shard(id).extents;
        if (extents.size() == 3 && extents[0] == output.extents[0] &&
            extents[1].start == output.extents[1].start &&
            extents[1].logical_end == output.extents[1].logical_end)
            return id;
    }
    return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
}

}  // namespace

AttentionBufferShape AttentionBufferShape::from_plan(const AttentionPlan& plan,
                                                     std::uint32_t key_rows) {
    const std::uint32_t pq = plan.padding.query_dimension;
    const std::uint32_t pv = plan.padding.value_dimension;
    // Flash stages one key block at a time, so the total `key_rows` plays no part. With k = 64 and
    // pv = 64 the scratch has max(64, 64) = 64 columns and the state 64 + 16 = 80.
    if (const auto* flash = plan.blocking.get_if<AttentionBlocking::Flash>()) {
        const std::uint32_t k = flash->key_rows;
        return {flash->query_rows,
                k,
                k,
                k,
                std::max(pv, k),
                saturating_add(k, state_extra_columns),
                pq,
                pv,
                false};
    }
    // std::get throws if the plan holds some other blocking, so these two forms are the only ones
    // accepted.
    const auto& materialized = std::get<AttentionBlocking::Materialized>(plan.blocking.value);
    const std::uint32_t p = materialized.padded_key_rows;
    // Staging takes all keys at once, while panels are still cut every 64 rows. For 150 keys
    // padded to 192 the staging has 150 logical and 192 physical rows, the scratch max(64, 192) =
    // 192 columns and the state 208. The last field lets the weights share the key staging.
    return {materialized.query_rows,
            64,
            key_rows,
            p,
            std::max(pv, p),
            saturating_add(p, state_extra_columns),
            pq,
            pv,
            true};
}

std::expected<void, LowLoweringError> check_attention_options(const LoweringState& state,
                                                              const MidOperation& operation,
                                                              MidValueId query) {
    const OperatorPlan* plan = operation.operator_plan();
    const auto* attention =
        plan == nullptr ? nullptr : plan->op.get_if<MidOperator::FlashAttention>();
    // A missing plan, another operator and a causal attention all end in the same refusal.
    if (attention == nullptr || attention->options.causal)
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    const auto* explicit_scale =
        std::get_if<AttentionScale::ValueBits>(&attention->options.scale.kind);
    // Only a scale given as value bits is checked against the query width; the other kinds pass
    // here.
    if (explicit_scale == nullptr) return {};
    const auto shards = ZELK_TRY(state.value_shards(query));
    // The first shard stands for the whole query: its last extent is taken as the width.
    const auto width = last_extent(state.shard(shards.front()).tensor_type.shape);
    if (!width) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    if (!attention_kernels_compute(attention->options, *width))
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    return {};
}

std::expected<TensorRegion, LowLoweringError> attention_query_region(const AttentionTask& task) {
    // Compares against the maximum minus the length, which cannot wrap, where start + length
    // could. A start at the maximum fails for any length above 0.
    const auto fits = [](std::uint32_t start, std::uint32_t length) {
        return start <= std::numeric_limits<std::uint32_t>::max() - length;
    };
    if (!fits(task.head, 1) || !fits(task.query_row_start, task.query_rows))
        return std::unexpected(LowLoweringError::IdOverflow{});
    // These are coordinates in the whole query, not in the task's buffer. Head 1 with 64 rows from
    // row 64 and width 40 becomes {1, 2}, {64, 128}, {0, 40}.
    auto region = TensorRegion::logical_bounds(
        {{task.head, task.head + 1},
         {task.query_row_start, task.query_row_start + task.query_rows},
         {0, task.query_dimension}});
    if (!region) return std::unexpected(LowLoweringError::IdOverflow{});
    return std::move(*region);
}

// Makes a two-axis f16 shard whose extents start at 0: its coordinates are local, without the head
// or the global row. What lies between the logical and physical ends is padding, so 22 x 8
// elements in a 64 x 16 box leave 42 rows and 8 columns. Logical sizes must not exceed physical
// ones.
std::expected<LowShardId, LowLoweringError> push_attention_buffer(
    LoweringState& state, std::uint16_t tile, std::uint32_t logical_rows,
    std::uint32_t physical_rows, std::uint32_t logical_columns, std::uint32_t physical_columns,
    ElementOrder order) {
    const Layout layout{order, TensorTiling::replicated(1), MemoryClass::Standard};
    return state.push_shard(
        LowShard{{},
                 tile,
                 TensorType({logical_rows, logical_columns}, Precision::f16(), layout),
                 TensorRegion{{0, 0, logical_rows, physical_rows},
                              {1, 0, logical_columns, physical_columns}},
                 ShardDefinition::Staging{}});
}

// Uses the same size for the logical and physical ends, so these buffers have no padding to zero.
// Precision and memory class are the caller's choice.
std::expected<LowShardId, LowLoweringError> push_attention_scratch(
    LoweringState& state, std::uint16_t tile, std::uint32_t rows, std::uint32_t columns,
    Precision precision, ElementOrder order, MemoryClass memory_class) {
    const Layout layout{order, TensorTiling::replicated(1), memory_class};
    return state.push_shard(LowShard{{},
                                     tile,
                                     TensorType({rows, columns}, precision, layout),
                                     TensorRegion{{0, 0, rows, rows}, {1, 0, columns, columns}},
                                     ShardDefinition::Staging{}});
}

// Tasks come out in the order of the result's shards. This only creates shards and chooses the
// route of the query; no exchange, copy or kernel is appended, so a query buffer made here holds
// nothing yet.
std::expected<std::vector<AttentionTask>, LowLoweringError> build_attention_tasks(
    LoweringState& state, MidValueId query, MidValueId result, const AttentionBufferShape& shape) {
    // The staging height becomes the 16-bit row block of the value order, so the cast needs this
    // bound.
    if (shape.physical_staging_rows > std::numeric_limits<std::uint16_t>::max())
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    const auto staging_row_block = static_cast<std::uint16_t>(shape.physical_staging_rows);
    const auto result_ids = ZELK_TRY(state.value_shards(result));
    // The loop adds shards to the state, so it walks its own copy of the ids.
    const std::vector<LowShardId> results(result_ids.begin(), result_ids.end());
    const bool deferred_query = state.has_deferred_value(query);

    std::vector<AttentionTask> tasks;
    tasks.reserve(results.size());
    for (const LowShardId output : results) {
        const LowShard& shard = state.shard(output);
        if (shard.extents.size() != 3)
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        const ShardExtent& heads = shard.extents[0];
        const ShardExtent& rows = shard.extents[1];
        // A task computes one head: a shard holding more would leave the rest unwritten.
        if (heads.logical_end < heads.start || heads.logical_end - heads.start != 1)
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        const auto value_dimension = last_extent(shard.tensor_type.shape);
        if (!value_dimension || rows.physical_end < rows.start)
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        const std::uint32_t query_rows = rows.physical_end - rows.start;
        // A shard may hold fewer rows than the plan's query block, such as 64 of 128, but not
        // more, and an empty one is refused.
        if (query_rows == 0 || query_rows > shape.query_block_rows)
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});

        const std::uint16_t tile = shard.tile;
        LowShardId local;
        if (!deferred_query && state.moved_values.contains(query)) {
            // Parameter storage moved the query off the result's tiles: its
            // block is received into a copy here (materialize_attention_queries).
            local = ZELK_TRY(moved_query_source(state, query, shard));
            // A source already on this tile is used in place. Otherwise the copy keeps its type
            // and extents and changes only tile and definition. materialize_attention_queries
            // relies on the difference: it sends nothing when task.query is the source itself.
            if (state.shard(local).tile != tile) {
                LowShard received = state.shard(local);
                received.tile = tile;
                received.definition = ShardDefinition::ExchangeStaging{};
                local = ZELK_TRY(state.push_shard(std::move(received)));
            }
        } else {
            // For a deferred query this shard only supplies the width; task.query is replaced by a
            // packed buffer below.
            local = ZELK_TRY(state.local_shard(query, tile));
            // A deferred rearrangement has no storage: its block is gathered
            // into a copy here (materialize_attention_queries).
            if (!deferred_query && state.deferred_conversions.contains(query)) {
                LowShard staged = state.shard(local);
                staged.definition = ShardDefinition::ExchangeStaging{};
                local = ZELK_TRY(state.push_shard(std::move(staged)));
            }
        }
        // The width comes from the shard's type, not from the plan's padded value, so that later
        // steps can tell real columns from padding.
        const auto query_dimension = last_extent(state.shard(local).tensor_type.shape);
        if (!query_dimension) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});

        AttentionTask task{.tile = tile,
                           .head = heads.start,
                           .query_row_start = rows.start,
                           .query_rows = query_rows,
                           .query_dimension = *query_dimension,
                           .value_dimension = *value_dimension,
                           .query = local,
                           .query_receive = std::nullopt,
                           .output = output,
                           .scratch = {},
                           .weights = {},
                           .key_staging = {},
                           .value_staging = {}};
        if (deferred_query) {
            // Logical and physical rows are equal, so any padding lies in the columns: a width of
            // 40 padded to 48 leaves 8.
            task.query = ZELK_TRY(
                push_attention_buffer(state, tile, query_rows, query_rows, task.query_dimension,
                                      shape.padded_query_dimension, amp(AmpOrder::Left)));
            const TensorRegion region = ZELK_TRY(attention_query_region(task));
            // The route is settled here because it decides whether another buffer is needed.
            // Physical exchange comes first, then word exchange, and both write straight into
            // task.query.
            const bool physical = deferred_supports_physical_exchange(state, query, task.query);
            const bool word = !physical && ZELK_TRY(deferred_panel_benefits_from_word_exchange(
                                               state, query, region, task.query));
            // Neither route applies, so the query lands in an unpadded row-major buffer and is
            // rearranged into task.query after the phase.
            if (!physical && !word)
                task.query_receive = ZELK_TRY(
                    push_attention_buffer(state, tile, query_rows, query_rows, task.query_dimension,
                                          task.query_dimension, ElementOrder::row_major()));
        }

        // From here each task gets its scratch, key staging, weights and value staging in this
        // order, right after its query buffers. Keeping the order keeps the ids of one task
        // consecutive.
        task.scratch = ZELK_TRY(
            push_attention_scratch(state, tile, query_rows, shape.scratch_columns, Precision::f16(),
                                   amp(AmpOrder::Left), MemoryClass::Interleaved));
        task.key_staging = ZELK_TRY(push_attention_buffer(
            state, tile, shape.logical_staging_rows, shape.physical_staging_rows,
            task.query_dimension, shape.padded_query_dimension, amp(AmpOrder::TransposedRight)));
        // push_attention_buffer marks its shards as plain staging. The key and value staging
        // receive exchanged data, so their definition is changed after creation.
        state.shards[task.key_staging.index()].definition = ShardDefinition::ExchangeStaging{};
        task.weights = ZELK_TRY(push_attention_scratch(state, tile, query_rows, shape.state_columns,
                                                       Precision::f16(), amp(AmpOrder::Left),
                                                       MemoryClass::Standard));
        // Set for the materialized form only, where the weights may take over the storage of the
        // staged keys.
        if (shape.reuse_key_staging_for_state) {
            const auto weights_bytes =
                ZELK_TRY(storage::shard_storage_bytes(state.shard(task.weights)));
            const auto staging_bytes =
                ZELK_TRY(storage::shard_storage_bytes(state.shard(task.key_staging)));
            // Storage is shared only if the weights fit; otherwise both buffers keep their own.
            // Once shared, writing the weights overwrites the keys, so the keys must have been
            // used by then.
            if (weights_bytes <= staging_bytes) state.alias_shard(task.weights, task.key_staging);
        }
        // One row block spans the full physical height, so each group of 16 columns forms a single
        // block. A 64 x 64 buffer has four blocks of 64 x 16.
        task.value_staging = ZELK_TRY(push_attention_buffer(
            state, tile, shape.logical_staging_rows, shape.physical_staging_rows,
            task.value_dimension, shape.padded_value_dimension,
            ElementOrder::block_major(BlockMajorOrder::matrix(staging_row_block, 16))));
        state.shards[task.value_staging.index()].definition = ShardDefinition::ExchangeStaging{};
        tasks.push_back(task);
    }
    return tasks;
}

std::expected<void, LowLoweringError> zero_attention_staging_padding(
    LoweringState& state, std::span<const AttentionTask> tasks, const WorkProvenance& provenance,
    std::span<TileWorkList> tiles) {
    // Must be appended before the work that brings in keys and values, so that the zeros cannot
    // replace data. Buffers without padding get no fill.
    for (const AttentionTask& task : tasks)
        for (const LowShardId staging : {task.key_staging, task.value_staging})
            if (state.shard_has_padding(staging))
                ZELK_TRY(state.append_fill_zero(tiles, staging, provenance));
    return {};
}

std::expected<void, LowLoweringError> materialize_attention_queries(
    LoweringState& state, MidValueId query, std::span<const AttentionTask> tasks,
    const WorkProvenance& provenance, std::span<TileWorkList> tiles) {
    // A query waiting for a conversion is gathered directly into the staged copies, block by
    // block, with one phase for all tasks.
    if (!state.has_deferred_value(query) && state.deferred_conversions.contains(query)) {
        TransferMap transfers;
        TileCopies copies;
        WholeReceipts receipts;
        for (const AttentionTask& task : tasks) {
            // The fill is appended while the transfers are still being collected, so it runs ahead
            // of the phase.
            if (state.shard_has_padding(task.query))
                ZELK_TRY(state.append_fill_zero(tiles, task.query, provenance));
            ZELK_TRY(gather_dispatch_region(state, query, state.shard(task.query).extents,
                                            task.query, transfers, copies, receipts));
        }
        // The phase takes over the transfers of all tasks, and the collected copies run after it.
        ZELK_TRY(state.append_phase(std::move(transfers), provenance, tiles));
        for (const auto& [tile, copy] : copies) ZELK_TRY(state.append_local_copy(tiles, tile, copy));
        return {};
    }
    if (!state.has_deferred_value(query)) {
        // A query that is neither deferred, converted nor moved is already on its task's tile, so
        // there is nothing to append.
        if (!state.moved_values.contains(query)) return {};
        TransferMap transfers;
        for (const AttentionTask& task : tasks) {
            const LowShardId source =
                ZELK_TRY(moved_query_source(state, query, state.shard(task.output)));
            // A task on the source's own tile uses the source as its query and needs no transfer.
            // Other tasks with the same source are collected under one map entry.
            if (source != task.query)
                transfers[state.full_view(source)].push_back(state.full_view(task.query));
        }
        return state.append_phase(std::move(transfers), provenance, tiles);
    }
    // The phase has one order for all its transfers, so physical exchange is used only if every
    // task can take it. One task with a landing buffer turns the whole phase semantic.
    const bool physical = std::all_of(tasks.begin(), tasks.end(), [&](const AttentionTask& task) {
        return !task.query_receive && deferred_supports_physical_exchange(state, query, task.query);
    });
    const ExchangeOrder order = physical ? ExchangeOrder(ExchangeOrder::Physical{})
                                         : ExchangeOrder(ExchangeOrder::Semantic{});
    // Word exchange and micro panels alike write the query's columns only
    // (the buffer has no row padding): its padding is zeroed first.
    for (const AttentionTask& task : tasks)
        if (!task.query_receive && state.shard_has_padding(task.query))
            ZELK_TRY(state.append_fill_zero(tiles, task.query, provenance));

    TransferMap transfers;
    TileCopies copies;
    TileCopies landed;
    // A tile's tasks share what it receives whole.
    WholeReceipts receipts;
    // Transfers and copies of all tasks are collected before anything is appended, which gives a
    // single phase. Each region lands in the row-major buffer if the task has one, else in the
    // packed query buffer.
    for (const AttentionTask& task : tasks) {
        const TensorRegion region = ZELK_TRY(attention_query_region(task));
        ZELK_TRY(gather_deferred_panel(state, query, region,
                                       task.query_receive.value_or(task.query), order, transfers,
                                       copies, landed, receipts));
    }
    // `copies` do not wait for the exchange and go before it; `landed` must follow it, as they
    // depend on what it delivers.
    for (const auto& [tile, copy] : copies) ZELK_TRY(state.append_local_copy(tiles, tile, copy));
    ZELK_TRY(state.append_ordered_phase(std::move(transfers), provenance, order, tiles));
    for (const auto& [tile, copy] : landed) ZELK_TRY(state.append_local_copy(tiles, tile, copy));
    // A physical phase implies that no task has a landing buffer, so there would be nothing to
    // rearrange.
    if (physical) return {};
    const WorkProvenance rearrange{provenance.operation, provenance.value,
                                   WorkReason::OperatorKernel{}};
    // Runs last, when the phase and the landed copies have completed the row-major buffers.
    for (const AttentionTask& task : tasks)
        if (task.query_receive)
            ZELK_TRY(append_attention_rearrange(state, tiles, task.tile, *task.query_receive,
                                                task.query, rearrange));
    return {};
}

// Appends one kernel run that reads all of `source` and writes all of `destination`, taking both
// layouts from the shards themselves. Callers pass two buffers they created on `tile`, with the
// same logical rows and columns but different element orders.
std::expected<void, LowLoweringError> append_attention_rearrange(
    LoweringState& state, std::span<TileWorkList> tiles, std::uint16_t tile, LowShardId source,
    LowShardId destination, WorkProvenance provenance) {
    const TensorFormat& from = state.shard(source).tensor_type.format;
    const TensorFormat& to = state.shard(destination).tensor_type.format;
    // The formats serve twice: their layouts select the rearrangement, and the whole formats state
    // what the operand and the output must satisfy.
    KernelRun run(
        std::move(provenance), TileKernelSpec::Rearrange{from.layout, to.layout},
        {KernelOperand{{state.full_view(source)}}}, state.full_view(destination),
        KernelRequirements::Conversion{OperandRequirement(from, 2), OperandRequirement(to, 2),
                                       MemorySpaceRequirements{}});
    return state.append_kernel(tiles, tile, std::move(run));
}

}  // namespace zelk::codegen::low
