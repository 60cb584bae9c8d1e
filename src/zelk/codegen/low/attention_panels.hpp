#pragma once

// Deferred keys and values sit on no tile in the order the attention kernels
// read. They are gathered once, per key block and head, into packed panels 16
// columns wide spread over the tasks of the head, and broadcast from there to
// every task's staging buffer when the lowering needs the block.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/low/attention_tasks.hpp"
#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/codegen/low/word_exchange.hpp"

namespace zelk::codegen::low {

// One packed panel of one key block and head: columns [16 panel, 16 panel + 16).
struct PreparedDistributedPanel {
    std::uint32_t panel = 0;
    // Row-major landing place, rearranged into `packed`, when the panel
    // cannot arrive in the packed order.
    std::optional<LowShardId> row_major;
    // 64 x 16 stored elements in the kernels' order.
    LowShardId packed;
    std::uint16_t tile = 0;
    // The staging buffers of every task of the head, in task order.
    std::vector<LowShardId> destinations;

    friend bool operator==(const PreparedDistributedPanel&,
                           const PreparedDistributedPanel&) = default;
};

struct PreparedAttentionBlock {
    std::uint32_t row_start = 0;
    // Key rows of the block that exist.
    std::uint32_t valid_rows = 0;
    // Heads ascending, then panels ascending.
    std::vector<PreparedDistributedPanel> key_panels;
    std::vector<PreparedDistributedPanel> value_panels;

    friend bool operator==(const PreparedAttentionBlock&, const PreparedAttentionBlock&) = default;
};

// Per head, the staging buffers of its tasks in task order.
using PanelDestinations = std::map<std::uint32_t, std::vector<LowShardId>>;

// Gathers the key and value of every key block into packed panels, all in one
// exchange phase, each panel on one of the tiles that need it.
[[nodiscard]] std::expected<std::vector<PreparedAttentionBlock>, LowLoweringError>
prepare_attention_blocks(LoweringState& state, MidValueId key, MidValueId value,
                         std::span<const AttentionTask> tasks, std::uint32_t key_rows,
                         const AttentionBufferShape& shape, const WorkProvenance& provenance,
                         std::span<TileWorkList> tiles);

// The panels of one key block of `value` for every head of `destinations`.
// Gather transfers go to one of the two maps, and local copies that must
// follow the gathers to `after_gathers`; all other work is appended. Source
// shards received whole for the semantic gathers are shared through
// `receipts` by every gather of their phase.
[[nodiscard]] std::expected<std::vector<PreparedDistributedPanel>, LowLoweringError>
prepare_distributed_attention_panels(LoweringState& state, MidValueId value,
                                     const PanelDestinations& destinations,
                                     std::uint32_t block_start, std::uint32_t valid_rows,
                                     std::uint32_t logical_columns, std::uint32_t physical_columns,
                                     ElementOrder order, std::uint32_t owner_offset,
                                     TransferMap& semantic_gathers, TransferMap& physical_gathers,
                                     TileCopies& after_gathers, WholeReceipts& receipts,
                                     const WorkProvenance& provenance,
                                     std::span<TileWorkList> tiles);

// Copies every panel into the rows from `destination_row_start` of its
// destinations: by local copies on the panel's tile, else as a transfer added
// to `broadcasts`.
[[nodiscard]] std::expected<void, LowLoweringError> append_prepared_panel_broadcasts(
    LoweringState& state, std::span<const PreparedDistributedPanel> panels,
    std::uint32_t destination_row_start, TransferMap& broadcasts, std::span<TileWorkList> tiles);

}  // namespace zelk::codegen::low
