/*
 * Plans the work that brings deferred keys and values into packed panels and copies those panels
 * on to the tasks' staging buffers. prepare_attention_blocks walks the key blocks and asks
 * prepare_distributed_attention_panels for the keys and then the values of each, passing the same
 * transfer maps, late copies and receipts so that one exchange phase can serve them all. Work is
 * appended in the order it must run: zero fills and early copies, the phase, late copies, then
 * rearrangements. append_prepared_panel_broadcasts takes the finished panels afterwards.
 */
#include "zelk/codegen/low/attention_panels.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/low/deferred_outputs.hpp"
#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::low {

namespace {

constexpr std::uint32_t panel_columns = 16;
constexpr std::uint32_t packed_rows = 64;

// Rounds up without forming a + b - 1, which could wrap: 150 rows in blocks of 64 give 2 + 1 = 3.
// `b` must not be zero.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

// Clamps to the 32-bit maximum where the sum would wrap. The subtraction in the test cannot wrap
// itself.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b
               ? std::numeric_limits<std::uint32_t>::max()
               : a + b;
}

// The product of two 32-bit numbers fits in 64 bits, so it is formed there and clamped afterwards.
std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t product = std::uint64_t{a} * b;
    return product > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(product);
}

}  // namespace

std::expected<std::vector<PreparedAttentionBlock>, LowLoweringError> prepare_attention_blocks(
    LoweringState& state, MidValueId key, MidValueId value, std::span<const AttentionTask> tasks,
    std::uint32_t key_rows, const AttentionBufferShape& shape, const WorkProvenance& provenance,
    std::span<TileWorkList> tiles) {
    const std::uint32_t panel_rows = shape.panel_rows;
    // panel_rows is a divisor below and tasks.front() supplies the widths, so neither zero rows
    // nor an empty task list can go on.
    if (panel_rows == 0 || tasks.empty())
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    const std::uint32_t blocks = ceil_div(key_rows, panel_rows);
    PanelDestinations key_destinations;
    PanelDestinations value_destinations;
    // Both lists of a head are filled in task order, so an index means the same task in each and
    // one rotation can run across keys and values.
    for (const AttentionTask& task : tasks) {
        key_destinations[task.head].push_back(task.key_staging);
        value_destinations[task.head].push_back(task.value_staging);
    }
    const std::uint32_t key_panels = ceil_div(shape.padded_query_dimension, panel_columns);
    const std::uint32_t value_panels = ceil_div(shape.padded_value_dimension, panel_columns);

    TransferMap semantic;
    TransferMap physical;
    TileCopies landed;
    // Keys and values split from one value share what a tile receives whole.
    WholeReceipts receipts;
    std::vector<PreparedAttentionBlock> prepared;
    prepared.reserve(blocks);
    for (std::uint32_t block = 0; block < blocks; ++block) {
        // Cannot wrap, because the start of a block is below key_rows. For 150 rows in blocks of
        // 64 the starts are 0, 64 and 128, and the last block keeps min(22, 64) = 22 rows.
        const std::uint32_t row_start = panel_rows * block;
        const std::uint32_t valid_rows = std::min(key_rows - row_start, panel_rows);
        // Each block moves the rotation on by all its key and value panels. With 3 and 4 of them
        // block 1 starts at 7, which is task 1 of a head with two tasks. Clamping can only make
        // the spread less even, since the offset is reduced modulo the task count before use.
        const std::uint32_t owner_offset =
            saturating_mul(block, saturating_add(key_panels, value_panels));
        auto keys = ZELK_TRY(prepare_distributed_attention_panels(
            state, key, key_destinations, row_start, valid_rows, tasks.front().query_dimension,
            shape.padded_query_dimension, ElementOrder::amp(AmpOrder::TransposedRight),
            owner_offset, semantic, physical, landed, receipts, provenance, tiles));
        // The row block of the value order is passed as 16 bits, so the cast below needs this
        // bound.
        if (panel_rows > std::numeric_limits<std::uint16_t>::max())
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        const auto row_block = static_cast<std::uint16_t>(panel_rows);
        // Value panels go on in the rotation where the block's key panels stopped.
        auto values = ZELK_TRY(prepare_distributed_attention_panels(
            state, value, value_destinations, row_start, valid_rows, tasks.front().value_dimension,
            shape.padded_value_dimension,
            ElementOrder::block_major(BlockMajorOrder::matrix(row_block, panel_columns)),
            saturating_add(owner_offset, key_panels), semantic, physical, landed, receipts,
            provenance, tiles));
        prepared.push_back({row_start, valid_rows, std::move(keys), std::move(values)});
    }
    // The fills and early copies of every block already stand in the work lists, so they run
    // before this phase. The landed copies must follow it.
    ZELK_TRY(state.append_mixed_phase(std::move(semantic), std::move(physical), provenance, tiles));
    for (const auto& [tile, copy] : landed) ZELK_TRY(state.append_local_copy(tiles, tile, copy));

    // Rearrangements are recorded as kernel work, while the fills and copies keep the caller's
    // provenance.
    const WorkProvenance kernel{provenance.operation, provenance.value,
                                WorkReason::OperatorKernel{}};
    // These read the row-major landing places, which are complete only after the phase and the
    // landed copies. A panel that arrived packed has no row_major and needs nothing more.
    for (const PreparedAttentionBlock& block : prepared)
        for (const auto* panels : {&block.key_panels, &block.value_panels})
            for (const PreparedDistributedPanel& panel : *panels)
                if (panel.row_major)
                    ZELK_TRY(append_attention_rearrange(state, tiles, panel.tile, *panel.row_major,
                                                        panel.packed, kernel));
    return prepared;
}

std::expected<std::vector<PreparedDistributedPanel>, LowLoweringError>
prepare_distributed_attention_panels(LoweringState& state, MidValueId value,
                                     const PanelDestinations& destinations,
                                     std::uint32_t block_start, std::uint32_t valid_rows,
                                     std::uint32_t logical_columns, std::uint32_t physical_columns,
                                     ElementOrder order, std::uint32_t owner_offset,
                                     TransferMap& semantic_gathers, TransferMap& physical_gathers,
                                     TileCopies& after_gathers, WholeReceipts& receipts,
                                     const WorkProvenance& provenance,
                                     std::span<TileWorkList> tiles) {
    const std::uint32_t panels = ceil_div(physical_columns, panel_columns);
    if (panels == 0 || valid_rows == 0)
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    std::vector<PreparedDistributedPanel> prepared;
    for (const auto& [head, staging] : destinations) {
        if (staging.empty()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        for (std::uint32_t panel = 0; panel < panels; ++panel) {
            const std::uint32_t column = panel_columns * panel;
            // The comparison keeps the subtraction from wrapping past the logical width. Width 40
            // padded to 64 gives 16, 16, 8 and 0 columns.
            const std::uint32_t columns =
                std::min(logical_columns > column ? logical_columns - column : 0, panel_columns);
            // Columns that are all padding are never read.
            if (columns == 0) continue;
            // `panel` counts skipped panels too, which keeps it in step with the caller's offsets,
            // computed from padded widths. The modulo keeps the index inside the non-empty list.
            const LowShardId owner = staging[saturating_add(owner_offset, panel) % staging.size()];
            const std::uint16_t tile = state.shard(owner).tile;
            // The box has 64 rows even for a short block: 22 valid rows leave 42 rows of padding.
            const LowShardId packed = ZELK_TRY(push_attention_buffer(
                state, tile, valid_rows, packed_rows, columns, panel_columns, order));
            // Guards head + 1 and block_start + valid_rows. The column end needs no guard because
            // it never passes logical_columns.
            if (head == std::numeric_limits<std::uint32_t>::max() ||
                block_start > std::numeric_limits<std::uint32_t>::max() - valid_rows)
                return std::unexpected(LowLoweringError::IdOverflow{});
            auto region = TensorRegion::logical_bounds({{head, head + 1},
                                                        {block_start, block_start + valid_rows},
                                                        {column, column + columns}});
            if (!region) return std::unexpected(LowLoweringError::IdOverflow{});

            // Word exchange is considered only when physical exchange is not possible. If neither
            // applies, the panel lands row-major and is rearranged after the phase.
            const bool physical = deferred_supports_physical_exchange(state, value, packed);
            const bool word = !physical && ZELK_TRY(deferred_panel_benefits_from_word_exchange(
                                               state, value, *region, packed));
            // Panels arriving in the packed order write the data only, and
            // the broadcasts carry the whole packed box: its padding is zeroed.
            if ((physical || word) && state.shard_has_padding(packed))
                ZELK_TRY(state.append_fill_zero(tiles, packed, provenance));
            std::optional<LowShardId> row_major;
            if (!physical && !word)
                row_major =
                    ZELK_TRY(push_attention_buffer(state, tile, valid_rows, valid_rows, columns,
                                                   columns, ElementOrder::row_major()));
            TileCopies copies;
            ZELK_TRY(gather_deferred_panel(state, value, *region, row_major.value_or(packed),
                                           physical ? ExchangeOrder(ExchangeOrder::Physical{})
                                                    : ExchangeOrder(ExchangeOrder::Semantic{}),
                                           physical ? physical_gathers : semantic_gathers, copies,
                                           after_gathers, receipts));
            // These copies are appended ahead of the caller's phase; those in `after_gathers` have
            // to wait for it and are left to the caller.
            for (const auto& [copy_tile, copy] : copies)
                ZELK_TRY(state.append_local_copy(tiles, copy_tile, copy));
            // `staging` still includes the owner's own buffer, which the broadcast fills by local
            // copies.
            prepared.push_back({panel, row_major, packed, tile, staging});
        }
    }
    return prepared;
}

std::expected<void, LowLoweringError> append_prepared_panel_broadcasts(
    LoweringState& state, std::span<const PreparedDistributedPanel> panels,
    std::uint32_t destination_row_start, TransferMap& broadcasts, std::span<TileWorkList> tiles) {
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    for (const PreparedDistributedPanel& panel : panels) {
        // The full view takes in the padding, so a panel with 22 valid rows still writes 64 rows
        // of each destination.
        const ShardView source = state.full_view(panel.packed);
        const ShardExtent& source_rows = source.extents[0];
        const std::uint32_t rows = source_rows.physical_end - source_rows.start;
        // Checks both ends before they are formed: the last row, and 16 * panel + 16 for the
        // columns.
        if (destination_row_start > max - rows ||
            panel.panel > (max - panel_columns) / panel_columns)
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        const std::uint32_t column = panel_columns * panel.panel;
        const std::array ranges{ViewRange{0, destination_row_start, destination_row_start + rows},
                                ViewRange{1, column, column + panel_columns}};
        for (const LowShardId destination : panel.destinations) {
            // Refuses a range outside the buffer: 64 rows starting at row 64 do not fit a staging
            // buffer of 64 rows.
            const ShardView to = ZELK_TRY(state.narrow_view(destination, ranges));
            if (state.shard(destination).tile != panel.tile) {
                // Remote destinations gather under one source view, so the panel appears once in
                // the map however many tasks need it.
                broadcasts[source].push_back(to);
                continue;
            }
            TileCopies copies;
            ZELK_TRY(append_span_copies(state, source, to, panel.tile, copies));
            for (const auto& [tile, copy] : copies)
                ZELK_TRY(state.append_local_copy(tiles, tile, copy));
        }
    }
    return {};
}

}  // namespace zelk::codegen::low
