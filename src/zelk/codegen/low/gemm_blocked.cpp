/*
 * Turns a blocked GEMM into exchange phases, local copies and kernel runs on the tiles' work
 * lists. The entry point picks a route: a zero fill for an empty inner extent, a parallel
 * reduction when the distribution is not output-stationary, the streamed form when the weights are
 * split along the inner axis, and the blocked form otherwise. The last two share one class, which
 * walks the inner blocks in order and, within each, the column blocks. It gathers transfers,
 * copies and runs for one inner block, then flushes them in that order. Inner block 0 uses the
 * initialize kernel and later ones accumulate onto the same results, so the order of the flushes
 * matters.
 */
#include "zelk/codegen/low/gemm_blocked.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/low/dispatch_views.hpp"
#include "zelk/codegen/low/gemm_parallel.hpp"
#include "zelk/codegen/low/gemm_streamed.hpp"
#include "zelk/codegen/low/gemm_weights.hpp"
#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::low {

namespace {

// An owned list, so that loops which add shards or work to the state do not depend on the storage
// behind the span.
std::vector<LowShardId> copy_of(std::span<const LowShardId> ids) {
    return {ids.begin(), ids.end()};
}

// The last extent after the layout's padding, not the logical one, because blocks are laid over
// padded extents. The rank must be at least 1 for the index to hold; lower() has checked for 2
// before it calls this.
std::expected<std::uint32_t, LowLoweringError> padded_last_extent(const LowShard& shard) {
    const TensorType& type = shard.tensor_type;
    const auto resolved = ZELK_TRY(type.format.layout.resolve(type.shape));
    return resolved.padded_shape()[type.shape.rank() - 1];
}

// A GEMM over an inner extent of 0 multiplies nothing: its result is an empty
// sum, which the blocks (none) would leave unwritten. Whether it is one is
// read from the left operand's shape, whatever the orientation.
std::expected<bool, LowLoweringError> sums_nothing(const LoweringState& state,
                                                   const MidOperation& operation) {
    const auto left = ZELK_TRY(state.value_shards(operation.inputs[0]));
    // Reads the type of the first shard, so the left value must have at least one.
    const TensorShape& shape = state.shard(left.front()).tensor_type.shape;
    return shape.rank() >= 2 && shape[shape.rank() - 1] == 0;
}

// Zero-fills the result shards where they are, with the provenance an ordinary kernel run of this
// operation would carry. No operand is read or moved.
std::expected<void, LowLoweringError> fill_empty_sum(LoweringState& state,
                                                     const MidOperation& operation,
                                                     std::span<TileWorkList> tiles) {
    const MidValueId result = operation.results[0];
    const auto shards = copy_of(ZELK_TRY(state.value_shards(result)));
    for (const LowShardId shard : shards)
        ZELK_TRY(state.append_fill_zero(
            tiles, shard, {operation.source, result, WorkReason::OperatorKernel{}}));
    return {};
}

// Decides between the blocked and the streamed form. An axis that is tiled into one partition does
// not count as split.
bool splits_inner_axis(const OperandRequirement& weights) {
    for (const AxisTiling& tiling : weights.format.layout.tiling.axes)
        if (tiling.axis == TensorAxis::from_end(2) && tiling.partitions > 1) return true;
    return false;
}

// The work of one output-stationary GEMM, block by block. The streamed form
// takes its staging decision once and keeps one buffer of each kind per
// (tile, column block); the blocked form decides per block and stages
// through a fresh alias of the first buffer.
class OutputStationaryGemm {
  public:
    // State, operation, requirements and work lists are held by reference or span and must outlive
    // the object; the callers build it and call lower() in one expression.
    OutputStationaryGemm(LoweringState& state, const MidOperation& operation, TileKernelSpec initialize,
                         TileKernelSpec accumulate, GemmBlockShape block,
                         const OperatorRequirements& requirements, std::span<TileWorkList> tiles,
                         bool streamed)
        : state_(state), operation_(operation), initialize_(std::move(initialize)),
          accumulate_(std::move(accumulate)), requirements_(requirements), tiles_(tiles),
          block_(block), streamed_(streamed) {}

    // Validates the plan, sizes the per-column-block tables, then emits the work one inner block
    // at a time. With a padded inner extent of 128, 64 padded columns and blocks of 32 by 16,
    // there are 4 flushes, each covering 4 column blocks. The block sizes divide here, so callers
    // must have rejected zero.
    std::expected<void, LowLoweringError> lower() {
        left_ = operation_.inputs[0];
        weight_value_ = operation_.inputs[1];
        result_value_ = operation_.results[0];
        const auto left = copy_of(ZELK_TRY(state_.value_shards(left_)));
        weights_ = copy_of(ZELK_TRY(state_.value_shards(weight_value_)));
        results_ = copy_of(ZELK_TRY(state_.value_shards(result_value_)));
        left_rank_ = state_.shard(left.front()).tensor_type.shape.rank();
        result_rank_ = state_.shard(results_.front()).tensor_type.shape.rank();
        if (left_rank_ < 2 || result_rank_ < 2)
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        const std::uint32_t padded_inner = ZELK_TRY(padded_last_extent(state_.shard(left.front())));
        const std::uint32_t padded_columns =
            ZELK_TRY(padded_last_extent(state_.shard(results_.front())));
        // Blocks must cover the padded extents exactly, as there is no path for a partial one: an
        // extent of 96 with a block of 64 leaves 32 over and is rejected.
        if (padded_inner % block_.inner != 0 || padded_columns % block_.output_columns != 0)
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        column_blocks_ = padded_columns / block_.output_columns;
        block_results_.assign(column_blocks_, std::nullopt);
        weight_boxes_.clear();
        weight_boxes_.reserve(weights_.size());
        for (const LowShardId id : weights_)
            weight_boxes_.push_back(WeightBox::of(id, state_.shard(id)));
        // Mark 0 never matches a block, because weights_for_block raises the counter before it
        // uses it.
        first_weight_on_tile_.assign(state_.tile_count, {0, LowShardId{}});
        // Has to come before the loop: the streamed form reads the decision in each block and when
        // it creates its buffers.
        if (streamed_) ZELK_TRY(decide_streamed_staging());
        exchange_staging_.assign(std::size_t{state_.tile_count} * column_blocks_, std::nullopt);

        // Inner blocks are the outer loop, so staging for one column block can be refilled once
        // the previous inner block's kernels have read it.
        for (std::uint32_t inner = 0; inner < padded_inner; inner += block_.inner) {
            // What belongs to one inner block is reset here. The staging tables are left alone,
            // since later inner blocks reuse the storage they record.
            transfers_.clear();
            copies_.clear();
            runs_.clear();
            left_views_.clear();
            moved_left_received_ = false;
            const AxisSpan inner_block{inner, inner + block_.inner};
            for (std::uint32_t column = 0; column < padded_columns; column += block_.output_columns)
                ZELK_TRY(lower_block(inner_block, {column, column + block_.output_columns}));
            ZELK_TRY(finish_inner_block());
        }
        return {};
    }

  private:
    // What `holds_block` of the weight list reads of one weight shard.
    struct WeightBox {
        LowShardId id;
        std::uint16_t tile = 0;
        // False for a shard with fewer than two extents, which then holds no block at all.
        bool has_block_axes = false;
        ShardExtent row;
        ShardExtent column;

        static WeightBox of(LowShardId id, const LowShard& shard) {
            WeightBox box{id, shard.tile, shard.extents.size() >= 2, {}, {}};
            if (box.has_block_axes) {
                box.row = shard.extents[shard.extents.size() - 2];
                box.column = shard.extents[shard.extents.size() - 1];
            }
            return box;
        }

        // The block must lie wholly within this one shard on both axes; a block that straddles two
        // shards is held by neither. The ends compare with `physical_end` because blocks run over
        // the padded extent.
        [[nodiscard]] bool holds(AxisSpan columns, AxisSpan inner) const {
            return has_block_axes && column.start <= columns.start &&
                   column.physical_end >= columns.end && row.start <= inner.start &&
                   row.physical_end >= inner.end;
        }
    };

    // right_shards_for_block over the weights, read from their boxes; marks
    // the first of them on each tile for `local_weight`.
    std::vector<LowShardId> weights_for_block(AxisSpan columns, AxisSpan inner) {
        // Raising the mark makes the entries of earlier blocks stale in one step, without clearing
        // the table.
        ++weight_mark_;
        std::vector<LowShardId> result;
        for (const WeightBox& box : weight_boxes_) {
            if (!box.holds(columns, inner)) continue;
            // Keeps the order of the weight list; local_weight falls back to the front of this
            // result.
            result.push_back(box.id);
            // A tile beyond the table is left out here and looked up through the state in
            // local_weight.
            if (box.tile < first_weight_on_tile_.size() &&
                first_weight_on_tile_[box.tile].first != weight_mark_)
                first_weight_on_tile_[box.tile] = {weight_mark_, box.id};
        }
        return result;
    }

    // The result shards whose columns hold the block; the same for every inner block.
    const std::vector<LowShardId>& results_for_block(AxisSpan columns) {
        std::optional<std::vector<LowShardId>>& entry =
            block_results_.at(columns.start / block_.output_columns);
        if (entry) return *entry;
        // Filled in even if no shard matches, so an empty answer is remembered too. The returned
        // reference stays good because the outer vector is not resized during the block loop.
        entry.emplace();
        for (const LowShardId id : results_) {
            const TensorRegion& extents = state_.shard(id).extents;
            if (extents.empty()) continue;
            const ShardExtent& last = extents.extents.back();
            if (last.start <= columns.start && last.physical_end >= columns.end)
                entry->push_back(id);
        }
        return *entry;
    }

    // prefer_local_shard(block_weights, tile) for the block last marked.
    LowShardId local_weight(std::span<const LowShardId> block_weights, std::uint16_t tile) const {
        if (tile >= first_weight_on_tile_.size())
            return *state_.prefer_local_shard(block_weights, tile);
        const auto& [mark, id] = first_weight_on_tile_[tile];
        return mark == weight_mark_ ? id : block_weights.front();
    }

    // The metadata every run of one kernel choice shares.
    const std::shared_ptr<const KernelRunMetadata>& run_metadata(bool initial, bool interleaved) {
        // Initialize takes slots 0 and 1, accumulate 2 and 3, the odd one of each pair being for
        // interleaved weights.
        std::shared_ptr<const KernelRunMetadata>& entry =
            run_metadata_[(initial ? 0 : 2) + (interleaved ? 1 : 0)];
        if (entry) return entry;
        // A copy, since the same spec may be needed again for the other weight load.
        TileKernelSpec kernel = initial ? initialize_ : accumulate_;
        if (interleaved) {
            // Dereferenced unchecked, so a plan whose weights get interleaved must carry a Gemm
            // kernel spec.
            auto gemm = *kernel.get_if<TileKernelSpec::Gemm>();
            gemm.weights = GemmWeightLoad::Interleaved;
            kernel = gemm;
        }
        entry = std::make_shared<const KernelRunMetadata>(
            KernelRunMetadata{{operation_.source, result_value_, WorkReason::OperatorKernel{}},
                              std::move(kernel),
                              KernelRequirements::Operator{requirements_}});
        return entry;
    }

    // Queues a kernel run for each result shard that holds the column block, along with the weight
    // movement it needs. The runs reach the work lists in finish_inner_block, after the data they
    // read.
    std::expected<void, LowLoweringError> lower_block(AxisSpan inner, AxisSpan columns) {
        const auto block_weights = weights_for_block(columns, inner);
        // A block that no single weight shard holds fails the lowering instead of leaving a gap in
        // the sum.
        if (block_weights.empty()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        const std::vector<LowShardId>& block_results = results_for_block(columns);
        if (block_results.empty()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        const OperandRequirement& weight_requirement = requirements_.inputs.at(1);
        bool uniform = interleaved_buffers_;
        // Asked for each block, but with the inner range starting at 0 every time, so the block's
        // inner position plays no part.
        if (!streamed_)
            uniform = ZELK_TRY(use_uniform_interleaved_gemm_staging(
                state_, block_results, weights_, columns, {0, block_.inner},
                weight_requirement.allocation.access_tail_bytes));

        for (const LowShardId result : block_results) {
            const std::uint16_t tile = state_.shard(result).tile;
            // The left view depends on the tile and the inner block but not on the columns. It is
            // dispatched once per tile and reused, or each further column block would request the
            // same data again.
            auto left_view = left_views_.find(tile);
            if (left_view == left_views_.end()) {
                const ViewRange range[] = {{left_rank_ - 1, inner.start, inner.end}};
                const ShardView view = ZELK_TRY(
                    dispatch_input_view(state_, left_, tile, range, transfers_, copies_, tiles_));
                left_view = left_views_.emplace(tile, view).first;
                // Remembers that this inner block's phase also carries the left operand, which
                // finish_inner_block needs for the provenance.
                if (state_.moved_values.contains(left_) &&
                    state_.shard(view.shard).definition.get_if<ShardDefinition::ExchangeStaging>())
                    moved_left_received_ = true;
            }
            const LowShardId weight = local_weight(block_weights, tile);
            // Weights may have leading axes; the last two are narrowed. The shard came from
            // WeightBox::holds, so it has at least two and the subtraction cannot wrap.
            const std::size_t rank = state_.shard(weight).extents.size();
            const ViewRange weight_ranges[] = {{rank - 2, inner.start, inner.end},
                                               {rank - 1, columns.start, columns.end}};
            const ShardView weight_view = ZELK_TRY(state_.narrow_view(weight, weight_ranges));
            const ShardView weight_operand =
                ZELK_TRY(weight_operand_view(tile, weight, weight_view, columns, uniform));
            const ViewRange output_range[] = {{result_rank_ - 1, columns.start, columns.end}};
            const ShardView output = ZELK_TRY(state_.narrow_view(result, output_range));

            // Read from the operand actually chosen, not from `uniform`: a view used in place
            // keeps its stored memory class, and an exchange-staged one may too.
            const bool interleaved =
                state_.shard(weight_operand.shard).tensor_type.format.layout.memory_class ==
                MemoryClass::Interleaved;
            // With inner blocks at 0, 32 and 64, the first run initializes the output and the
            // other two accumulate onto it.
            runs_.emplace_back(tile, KernelRun(run_metadata(inner.start == 0, interleaved),
                                               {KernelOperand{{left_view->second}},
                                                KernelOperand{{weight_operand}}},
                                               output));
        }
        return {};
    }

    // Chooses where the kernel reads its weights: a shard on another tile is staged by exchange, a
    // local view in one byte span may be read in place, and other local views are copied into a
    // buffer.
    std::expected<ShardView, LowLoweringError> weight_operand_view(std::uint16_t tile,
                                                                   LowShardId weight,
                                                                   const ShardView& view,
                                                                   AxisSpan columns, bool uniform) {
        const LowShard& stored = state_.shard(weight);
        if (stored.tile != tile) {
            if (streamed_) {
                const LowShardId buffer = ZELK_TRY(streamed_buffer(
                    exchange_buffers_, tile, weight, view, columns, ShardDefinition::ExchangeStaging{}));
                ShardView staged = state_.full_view(buffer);
                // Keyed by the source view, so tiles that need the same weight block become
                // destinations of one transfer.
                transfers_[view].push_back(staged);
                return staged;
            }
            return exchange_staged(tile, stored, view, columns);
        }
        const auto spans = ZELK_TRY(storage::view_byte_spans(stored, view));
        const bool direct_staging =
            requirements_.inputs.at(1).local_staging == LocalOperandStaging::Direct;
        // One span can be read in place unless interleaved buffers are wanted, and Direct staging
        // overrides that wish. A view in several spans is packed into a buffer in either case.
        if (spans.size() == 1 && (!uniform || direct_staging)) return view;
        if (!streamed_) return locally_staged(tile, weight, view, spans, columns, uniform);
        const LowShardId buffer = ZELK_TRY(
            streamed_buffer(local_buffers_, tile, weight, view, columns, ShardDefinition::Staging{}));
        // Queued even when the buffer already exists, since each inner block fills it with
        // different weights.
        ZELK_TRY(copy_spans(tile, weight, buffer, spans));
        return state_.full_view(buffer);
    }

    // The first inner block to stage here creates a LocalCopy shard. Later ones for the same tile
    // and column block add an alias of it with their own extents: if inner block 0 made shard A,
    // the blocks at 32 and 64 each get a new id that shares A's storage.
    std::expected<ShardView, LowLoweringError> locally_staged(
        std::uint16_t tile, LowShardId weight, const ShardView& view,
        const std::vector<storage::ByteSpan>& spans, AxisSpan columns, bool uniform) {
        const auto key = std::pair(tile, columns.start);
        const auto recorded = local_staging_.find(key);
        TensorType type = state_.shard(weight).tensor_type;
        std::optional<ShardDefinition> definition;
        if (recorded != local_staging_.end()) {
            // One storage area per (tile, column block): an alias keeps the
            // first shard's memory class, or placement would reject the group.
            type = state_.shard(recorded->second).tensor_type;
            definition = ShardDefinition::Alias{recorded->second};
        } else {
            if (uniform) type.format.layout.memory_class = MemoryClass::Interleaved;
            definition = ShardDefinition::LocalCopy{weight};
        }
        const LowShardId staged = ZELK_TRY(
            state_.push_shard(LowShard{{}, tile, std::move(type), view.extents, *definition}));
        // Does nothing if the key exists, so aliases refer to the first shard and never to one
        // another.
        local_staging_.emplace(key, staged);
        ZELK_TRY(copy_spans(tile, weight, staged, spans));
        return state_.full_view(staged);
    }

    // The spans packed back to back from offset 0 of `destination`.
    std::expected<void, LowLoweringError> copy_spans(std::uint16_t tile, LowShardId weight,
                                                     LowShardId destination,
                                                     const std::vector<storage::ByteSpan>& spans) {
        std::uint32_t offset = 0;
        for (const storage::ByteSpan& span : spans) {
            // Spans of 32 bytes at offsets 0 and 256 land at 0 and 32 in the destination, closing
            // the gap between them.
            copies_.emplace_back(tile, LocalCopy{weight, span.offset, destination, offset, span.bytes,
                                                 LocalCopyPattern::Contiguous{}});
            // An overflow ends the whole lowering, so the copies queued so far for this inner
            // block are not flushed.
            const auto next = support::checked_add(offset, span.bytes);
            if (!next) return std::unexpected(LowLoweringError::IdOverflow{});
            offset = *next;
        }
        return {};
    }

    // Per (tile, column block), flat for the region's tiles.
    struct BufferMap {
        // Indexed by tile times the number of column blocks plus the column block; `others` takes
        // tiles at or past the state's tile count.
        std::vector<std::optional<LowShardId>> slots;
        std::map<std::pair<std::uint16_t, std::uint32_t>, LowShardId> others;
    };

    // The streamed form's one buffer of a kind per (tile, column block).
    std::expected<LowShardId, LowLoweringError> streamed_buffer(BufferMap& buffers, std::uint16_t tile,
                                                                LowShardId weight, const ShardView& view,
                                                                AxisSpan columns,
                                                                ShardDefinition definition) {
        // Tile 2 with 4 column blocks and a block starting at column 48 of width 16 gives 2 * 4 +
        // 3 = 11. For a tile past the count the index is computed but not used.
        const std::size_t slot =
            std::size_t{tile} * column_blocks_ + columns.start / block_.output_columns;
        const bool flat = tile < state_.tile_count;
        // Sized on first use, so a kind of buffer that is never needed takes no table.
        if (buffers.slots.empty())
            buffers.slots.assign(std::size_t{state_.tile_count} * column_blocks_, {});
        if (flat && buffers.slots[slot]) return *buffers.slots[slot];
        const auto key = std::pair(tile, columns.start);
        if (!flat)
            if (const auto found = buffers.others.find(key); found != buffers.others.end())
                return found->second;
        TensorType type = state_.shard(weight).tensor_type;
        if (interleaved_buffers_) type.format.layout.memory_class = MemoryClass::Interleaved;
        // The shard keeps the extents of the block that first asked for it. Later inner blocks get
        // the same id and refill it, with no alias as in locally_staged.
        const LowShardId buffer =
            ZELK_TRY(state_.push_shard(LowShard{{}, tile, std::move(type), view.extents, definition}));
        if (flat) {
            buffers.slots[slot] = buffer;
        } else {
            buffers.others.emplace(key, buffer);
        }
        return buffer;
    }

    // Interleaved buffers only when every result tile has room for one.
    std::expected<void, LowLoweringError> decide_streamed_staging() {
        const OperandRequirement& weights = requirements_.inputs.at(1);
        // Bytes of one weight block: 32 by 16 elements of f16 make 1024.
        auto bytes = support::checked_mul(block_.inner, block_.output_columns);
        if (bytes)
            bytes = support::checked_mul(
                *bytes, static_cast<std::uint32_t>(weights.format.precision.bytes()));
        interleaved_buffers_ = false;
        // Comes before the precision test, so a size that overflows is an error for other
        // precisions too.
        if (!bytes) return std::unexpected(LowLoweringError::IdOverflow{});
        if (weights.format.precision != Precision::f16()) return {};
        const std::uint32_t access_tail = weights.allocation.access_tail_bytes;
        const auto rooms = interleaved_capacity_by_tile(state_, *bytes, access_tail);
        for (const LowShardId result : results_) {
            const std::uint16_t tile = state_.shard(result).tile;
            // Each entry carries its own success or error, so a failed capacity query matters only
            // if a result lives on that tile.
            const bool room =
                tile < rooms.size()
                    ? ZELK_TRY(rooms[tile])
                    : ZELK_TRY(interleaved_capacity_available(state_, tile, *bytes, access_tail));
            // One result tile without room settles it for all, and the flag stays false.
            if (!room) return {};
        }
        interleaved_buffers_ = true;
        return {};
    }

    // The blocked form's receive buffer, one per tile and column block. Unlike locally_staged it
    // reuses the same shard for later inner blocks, and it keeps the weight's memory class even
    // where interleaved staging was chosen.
    std::expected<ShardView, LowLoweringError> exchange_staged(std::uint16_t tile,
                                                               const LowShard& weight,
                                                               const ShardView& view,
                                                               AxisSpan columns) {
        auto& slot = exchange_staging_.at(std::size_t{tile} * column_blocks_ +
                                          columns.start / block_.output_columns);
        if (!slot) {
            // Copied before push_shard changes the state that `weight` refers into.
            TensorType type = weight.tensor_type;
            slot = ZELK_TRY(state_.push_shard(
                LowShard{{}, tile, std::move(type), view.extents, ShardDefinition::ExchangeStaging{}}));
        }
        const ShardView staged = state_.full_view(*slot);
        // Recorded on reuse as well, because the buffer has to receive this inner block's weights.
        transfers_[view].push_back(staged);
        return staged;
    }

    // Flushes one inner block: the exchange first, then the local copies, then the kernels, which
    // read what the other two deliver. Kernels placed earlier would see the previous inner block's
    // weights in the reused buffers.
    std::expected<void, LowLoweringError> finish_inner_block() {
        // A deferred left operand, or one moved off a result's tile, is
        // received in this phase too.
        const bool received_left =
            state_.deferred_conversions.contains(left_) || moved_left_received_;
        WorkProvenance provenance{operation_.source, weight_value_, WorkReason::OperatorInput{1}};
        // With both operands in the phase no single value describes it, so the value is left
        // empty.
        if (received_left)
            provenance = {operation_.source, std::nullopt, WorkReason::OperatorInputs{}};
        // An empty map adds no phase, so an inner block whose operands are all local has no
        // exchange.
        ZELK_TRY(state_.append_phase(std::move(transfers_), provenance, tiles_));
        // A moved-from map has unspecified contents; clearing gives it a known state.
        transfers_.clear();
        for (const auto& [tile, copy] : copies_) ZELK_TRY(state_.append_local_copy(tiles_, tile, copy));
        // Moves the runs out, leaving spent entries in `runs_` until lower() clears it for the
        // next inner block.
        for (auto& [tile, run] : runs_) ZELK_TRY(state_.append_kernel(tiles_, tile, std::move(run)));
        return {};
    }

    LoweringState& state_;
    const MidOperation& operation_;
    TileKernelSpec initialize_;
    TileKernelSpec accumulate_;
    const OperatorRequirements& requirements_;
    std::span<TileWorkList> tiles_;
    GemmBlockShape block_;
    bool streamed_ = false;
    // Set by decide_streamed_staging; the blocked form replaces it with a choice per block.
    bool interleaved_buffers_ = false;
    // Kept apart from the exchange buffers, since a tile may hold one inner block's weights itself
    // and receive the next one's, and the two kinds of shard have different definitions.
    BufferMap local_buffers_;
    BufferMap exchange_buffers_;

    MidValueId left_;
    MidValueId weight_value_;
    MidValueId result_value_;
    std::vector<LowShardId> weights_;
    std::vector<LowShardId> results_;
    std::size_t left_rank_ = 0;
    std::size_t result_rank_ = 0;
    std::uint32_t column_blocks_ = 0;

    std::vector<WeightBox> weight_boxes_;
    // Per column block, once asked.
    std::vector<std::optional<std::vector<LowShardId>>> block_results_;
    // Per tile: (mark, the first block weight on it) when `mark` is the current block's.
    std::vector<std::pair<std::uint64_t, LowShardId>> first_weight_on_tile_;
    std::uint64_t weight_mark_ = 0;
    // By (accumulating, interleaved weights).
    std::array<std::shared_ptr<const KernelRunMetadata>, 4> run_metadata_;

    // Maps a tile and starting column to the first LocalCopy shard, the one later aliases name.
    // The blocked form alone uses it.
    std::map<std::pair<std::uint16_t, std::uint32_t>, LowShardId> local_staging_;
    std::vector<std::optional<LowShardId>> exchange_staging_;

    // This and the members below hold one inner block's work and are reset at the start of the
    // next.
    TransferMap transfers_;
    TileCopies copies_;
    std::vector<std::pair<std::uint16_t, KernelRun>> runs_;
    std::map<std::uint16_t, ShardView> left_views_;
    bool moved_left_received_ = false;
};

}  // namespace

std::expected<void, LowLoweringError> lower_blocked_gemm(LoweringState& state,
                                                         const MidOperation& operation,
                                                         const BlockedGemmPlan& plan,
                                                         const OperatorRequirements& requirements,
                                                         std::span<TileWorkList> tiles) {
    // Tested ahead of distribution and orientation, as an empty sum is zero under any of them. The
    // arity guard protects the indexing in both helpers; a wrong arity falls through to the checks
    // below.
    if (operation.inputs.size() == 2 && operation.results.size() == 1 &&
        ZELK_TRY(sums_nothing(state, operation)))
        return fill_empty_sum(state, operation, tiles);
    const GemmGeometry& geometry = plan.geometry;
    // Handed over before the orientation check, which therefore binds only output-stationary
    // plans.
    if (geometry.distribution.get_if<GemmDistribution::OutputStationary>() == nullptr)
        return lower_parallel_reduction_gemm(state, operation, plan, requirements, tiles);
    TileKernelSpec initialize = plan.kernel.kernel(GemmKernelMode::Initialize, geometry.block);
    TileKernelSpec accumulate = plan.kernel.kernel(GemmKernelMode::Accumulate, geometry.block);
    if (geometry.orientation != GemmOrientation::Normal)
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    if (operation.inputs.size() != 2) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
    if (requirements.inputs.size() < 2) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    // Relies on the size check just above, as it reads the second requirement. The plan's block
    // sizes are passed on unchecked because the streamed entry point tests them itself.
    if (splits_inner_axis(requirements.inputs[1]))
        return lower_streamed_blocked_gemm(state, operation, std::move(initialize),
                                           std::move(accumulate), geometry.block.inner,
                                           geometry.block.output_columns, requirements, tiles);
    // Zero would be a divisor in lower() and would keep its loops from advancing.
    if (geometry.block.inner == 0 || geometry.block.output_columns == 0)
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    return OutputStationaryGemm(state, operation, std::move(initialize), std::move(accumulate),
                                geometry.block, requirements, tiles, false)
        .lower();
}

// Entry for weights split along the inner axis, where successive inner blocks can come from
// different shards and pass through one reused buffer per tile and column block. It repeats the
// arity and size checks because it can also be called directly, without lower_blocked_gemm.
std::expected<void, LowLoweringError> lower_streamed_blocked_gemm(
    LoweringState& state, const MidOperation& operation, TileKernelSpec initialize,
    TileKernelSpec accumulate, std::uint32_t inner_block, std::uint32_t output_column_block,
    const OperatorRequirements& requirements, std::span<TileWorkList> tiles) {
    if (operation.inputs.size() != 2) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
    if (inner_block == 0 || output_column_block == 0 || requirements.inputs.size() < 2)
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    return OutputStationaryGemm(state, operation, std::move(initialize), std::move(accumulate),
                                {inner_block, output_column_block}, requirements, tiles, true)
        .lower();
}

}  // namespace zelk::codegen::low
