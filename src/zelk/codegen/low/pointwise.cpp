#include "zelk/codegen/low/pointwise.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelk/codegen/layout/broadcast.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/hash.hpp"

namespace zelk::codegen::low {

namespace {

bool stores_nothing(const LowShard& shard) {
    return std::any_of(shard.extents.begin(), shard.extents.end(), [](const ShardExtent& extent) {
        return extent.start == extent.physical_end;
    });
}

// Extents [start, logical_end) of one source axis.
using AxisRange = std::pair<std::uint32_t, std::uint32_t>;

// The shards of one pointwise input, indexed so that an output shard finds its
// source among the shards that could serve it: the first in the value's order
// that a scan of every shard would find.
class InputShards {
  public:
    static std::expected<InputShards, LowLoweringError> create(const LoweringState& state,
                                                               MidValueId input,
                                                               PointwiseInputMapping mapping) {
        InputShards index;
        index.moved_ = state.moved_values.contains(input);
        index.mapping_ = mapping;
        const auto shards = ZELK_TRY(state.value_shards(input));
        index.shards_.assign(shards.begin(), shards.end());
        if (mapping == PointwiseInputMapping::TileLocal) {
            for (const LowShardId id : shards) {
                const LowShard& shard = state.shard(id);
                auto& entry = index.by_extents_.try_emplace(shard.extents, id).first->second;
                entry.by_tile.try_emplace(shard.tile, id);
            }
        } else {
            index.index_broadcast_sources(state);
        }
        return index;
    }

    std::expected<ShardView, LowLoweringError> source_view(const LoweringState& state,
                                                           const LowShard& output) const {
        if (mapping_ == PointwiseInputMapping::TileLocal) return local_view(state, output);
        const std::optional<LowShardId> source =
            indexed_ ? first_broadcast_source(output) : first_broadcast_source_scanned(state, output);
        if (source) {
            if (auto view = broadcast_view(state, *source, output.id)) return std::move(*view);
        }
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    }

  private:
    struct RangesHash {
        std::size_t operator()(const std::vector<AxisRange>& ranges) const {
            std::uint64_t hash = support::hash_seed;
            for (const auto& [start, end] : ranges)
                hash = support::hash_combine(hash, (std::uint64_t{start} << 32) | end);
            return static_cast<std::size_t>(hash);
        }
    };

    struct ExtentsEntry {
        LowShardId first;
        std::map<std::uint16_t, LowShardId> by_tile;
    };

    // The source ranges on one axis, ascending, and the longest of them.
    struct AxisRanges {
        std::vector<AxisRange> ranges;
        std::uint32_t longest = 0;
    };

    std::expected<ShardView, LowLoweringError> local_view(const LoweringState& state,
                                                          const LowShard& output) const {
        const auto entry = by_extents_.find(output.extents);
        if (entry != by_extents_.end()) {
            const auto local = entry->second.by_tile.find(output.tile);
            if (local != entry->second.by_tile.end()) return state.full_view(local->second);
            // Plan search cannot know the rotation that balances parameter
            // storage, so a tile-local plan may read a parameter this state
            // moved to another tile: its equal shard is brought over like a
            // remote broadcast piece.
            if (moved_) return state.full_view(entry->second.first);
        }
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    }

    // Every shard of one rank and shape, whose broadcast axes hold all of their
    // single element, is indexed by its ranges on the other axes; any other
    // value is scanned shard by shard.
    void index_broadcast_sources(const LoweringState& state) {
        const LowShard& first = state.shard(shards_.front());
        rank_ = first.extents.size();
        const TensorShape& shape = first.tensor_type.shape;
        for (std::size_t axis = 0; axis < rank_; ++axis) {
            if (axis >= shape.rank() || shape[axis] != 1) spread_axes_.push_back(axis);
        }
        axes_.resize(spread_axes_.size());
        for (std::size_t position = 0; position < shards_.size(); ++position) {
            const LowShard& shard = state.shard(shards_[position]);
            if (shard.extents.size() != rank_ || shard.tensor_type.shape != shape) return;
            bool holds_broadcast_axes = true;
            for (std::size_t axis = 0; axis < rank_ && axis < shape.rank(); ++axis) {
                if (shape[axis] == 1 &&
                    (shard.extents[axis].start != 0 || shard.extents[axis].logical_end == 0))
                    holds_broadcast_axes = false;
            }
            if (!holds_broadcast_axes) continue;
            std::vector<AxisRange> key;
            key.reserve(spread_axes_.size());
            for (std::size_t i = 0; i < spread_axes_.size(); ++i) {
                const ShardExtent& extent = shard.extents[spread_axes_[i]];
                key.emplace_back(extent.start, extent.logical_end);
                axes_[i].ranges.emplace_back(extent.start, extent.logical_end);
                if (extent.logical_end > extent.start)
                    axes_[i].longest = std::max(axes_[i].longest, extent.logical_end - extent.start);
            }
            positions_.try_emplace(std::move(key), position);
            ++candidates_;
        }
        for (AxisRanges& axis : axes_) {
            std::sort(axis.ranges.begin(), axis.ranges.end());
            axis.ranges.erase(std::unique(axis.ranges.begin(), axis.ranges.end()),
                              axis.ranges.end());
        }
        indexed_ = true;
    }

    // The ranges on one axis that contain [start, end).
    static std::vector<AxisRange> containing(const AxisRanges& axis, std::uint32_t start,
                                             std::uint32_t end) {
        std::vector<AxisRange> result;
        // Ranges starting after `start` cannot contain it; walking down from
        // there, a range starting more than the longest range before `end`
        // cannot reach it.
        auto range = std::upper_bound(axis.ranges.begin(), axis.ranges.end(),
                                      AxisRange{start, std::numeric_limits<std::uint32_t>::max()});
        while (range != axis.ranges.begin()) {
            --range;
            if (static_cast<std::uint64_t>(range->first) + axis.longest < end) break;
            if (range->second >= end) result.push_back(*range);
        }
        return result;
    }

    std::optional<LowShardId> first_broadcast_source(const LowShard& output) const {
        if (rank_ > output.extents.size() || candidates_ == 0) return std::nullopt;
        const std::size_t offset = output.extents.size() - rank_;
        std::vector<std::vector<AxisRange>> choices;
        choices.reserve(axes_.size());
        std::size_t combinations = 1;
        for (std::size_t i = 0; i < axes_.size(); ++i) {
            const ShardExtent& wanted = output.extents[offset + spread_axes_[i]];
            choices.push_back(containing(axes_[i], wanted.start, wanted.logical_end));
            combinations *= choices.back().size();
            if (combinations == 0) return std::nullopt;
            // Nested ranges on many axes: looking each combination up would
            // cost more than trying every candidate.
            if (combinations > candidates_) return first_broadcast_source_listed(output);
        }
        std::optional<std::size_t> best;
        std::vector<AxisRange> key(axes_.size());
        std::vector<std::size_t> pick(axes_.size(), 0);
        while (true) {
            for (std::size_t i = 0; i < axes_.size(); ++i) key[i] = choices[i][pick[i]];
            const auto found = positions_.find(key);
            if (found != positions_.end() && (!best || found->second < *best)) best = found->second;
            std::size_t i = 0;
            for (; i < pick.size(); ++i) {
                if (++pick[i] < choices[i].size()) break;
                pick[i] = 0;
            }
            if (i == pick.size()) break;
        }
        if (!best) return std::nullopt;
        return shards_[*best];
    }

    // The indexed candidates tried in the value's order.
    std::optional<LowShardId> first_broadcast_source_listed(const LowShard& output) const {
        std::optional<std::size_t> best;
        const std::size_t offset = output.extents.size() - rank_;
        for (const auto& [key, position] : positions_) {
            bool contains = true;
            for (std::size_t i = 0; i < key.size() && contains; ++i) {
                const ShardExtent& wanted = output.extents[offset + spread_axes_[i]];
                contains = key[i].first <= wanted.start && wanted.logical_end <= key[i].second;
            }
            if (contains && (!best || position < *best)) best = position;
        }
        if (!best) return std::nullopt;
        return shards_[*best];
    }

    std::optional<LowShardId> first_broadcast_source_scanned(const LoweringState& state,
                                                             const LowShard& output) const {
        for (const LowShardId id : shards_)
            if (broadcast_view(state, id, output.id)) return id;
        return std::nullopt;
    }

    PointwiseInputMapping mapping_ = PointwiseInputMapping::TileLocal;
    bool moved_ = false;
    std::vector<LowShardId> shards_;
    // Tile-local reads: per extents, the first shard and the first on each tile.
    std::map<TensorRegion, ExtentsEntry> by_extents_;
    // Broadcast reads, when `indexed_`: the source rank, the axes that are not
    // broadcast, their ranges, and per tuple of ranges the first position in
    // `shards_` holding it.
    bool indexed_ = false;
    std::size_t rank_ = 0;
    std::vector<std::size_t> spread_axes_;
    std::vector<AxisRanges> axes_;
    std::unordered_map<std::vector<AxisRange>, std::size_t, RangesHash> positions_;
    std::size_t candidates_ = 0;
};

// Copies received on result tiles, by what they hold and their tile.
using Stagings = std::map<std::pair<ShardView, std::uint16_t>, LowShardId>;

// `view` of a shard on another tile, as read from a copy received on `tile`:
// each tile receives it once, as a phase names a receiver once per source
// (an input read twice, or by two results on one tile).
std::expected<ShardView, LowLoweringError> staged_view(LoweringState& state, const ShardView& view,
                                                       std::uint16_t tile, Stagings& stagings,
                                                       TransferMap& transfers) {
    auto staged = stagings.find({view, tile});
    if (staged == stagings.end()) {
        LowShard copy{{}, tile, state.shard(view.shard).tensor_type, view.extents,
                      ShardDefinition::ExchangeStaging{}};
        const LowShardId id = ZELK_TRY(state.push_shard(std::move(copy)));
        transfers[view].push_back(state.full_view(id));
        staged = stagings.emplace(std::pair(view, tile), id).first;
    }
    return state.full_view(staged->second);
}

// A source that holds the output's own box in the output's order, padding
// included, is read with its padding where its data alone is not one run: the
// kernel then reads it as it writes the output.
ShardView whole_when_fragmented(const LoweringState& state, ShardView view,
                                const LowShard& output) {
    const LowShard& held = state.shard(view.shard);
    if (held.extents != output.extents || view.extents != held.extents.logical() ||
        held.tensor_type.format.layout.order != output.tensor_type.format.layout.order)
        return view;
    // A view the layout cannot lay out as spans (part of a block) is left as it is.
    const auto spans = storage::view_byte_spans(held, view);
    if (!spans || spans->size() == 1) return view;
    return state.full_view(view.shard);
}

}  // namespace

std::optional<ShardView> broadcast_view(const LoweringState& state, LowShardId source,
                                        LowShardId output) {
    return broadcast_view_for_extents(state, source, output, state.shard(output).extents);
}

std::optional<ShardView> broadcast_view_for_extents(const LoweringState& state, LowShardId source,
                                                    LowShardId output,
                                                    const TensorRegion& output_extents) {
    const LowShard& from = state.shard(source);
    const std::size_t output_rank = state.shard(output).extents.size();
    if (from.extents.size() > output_rank || output_extents.size() < output_rank)
        return std::nullopt;
    auto piece = broadcast_source_piece(from.tensor_type.shape, from.extents,
                                        std::span(output_extents.extents).first(output_rank));
    if (!piece) return std::nullopt;
    return ShardView{source, std::move(*piece)};
}

std::expected<void, LowLoweringError> lower_pointwise(LoweringState& state,
                                                      const MidOperation& operation,
                                                      TileKernelSpec kernel,
                                                      PointwiseInputMapping input_mapping,
                                                      const OperatorRequirements& requirements,
                                                      std::span<TileWorkList> tiles) {
    if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
    const MidValueId result = operation.results.front();
    const auto output_ids = ZELK_TRY(state.value_shards(result));
    const std::vector<LowShardId> outputs(output_ids.begin(), output_ids.end());
    // One record for every run: tile lowering would share equal ones anyway.
    const auto metadata = std::make_shared<const KernelRunMetadata>(KernelRunMetadata{
        WorkProvenance{operation.source, result, WorkReason::OperatorKernel{}}, std::move(kernel),
        KernelRequirements::Operator{requirements}});

    TransferMap transfers;
    Stagings stagings;
    std::vector<std::pair<std::uint16_t, KernelRun>> runs;
    std::vector<std::optional<InputShards>> inputs(operation.inputs.size());
    for (const LowShardId output : outputs) {
        if (stores_nothing(state.shard(output))) continue;
        const std::uint16_t tile = state.shard(output).tile;
        std::vector<ShardView> sources;
        sources.reserve(operation.inputs.size());
        for (std::size_t i = 0; i < operation.inputs.size(); ++i) {
            // Built at first use, so a value without shards fails where a scan
            // would; an input read twice shares its first reading's index.
            const std::size_t first = static_cast<std::size_t>(
                std::find(operation.inputs.begin(), operation.inputs.end(), operation.inputs[i]) -
                operation.inputs.begin());
            if (!inputs[first])
                inputs[first] = ZELK_TRY(InputShards::create(state, operation.inputs[i], input_mapping));
            sources.push_back(whole_when_fragmented(
                state, ZELK_TRY(inputs[first]->source_view(state, state.shard(output))),
                state.shard(output)));
        }

        // A broadcast source's view is already narrowed to the output's extents.
        std::vector<KernelOperand> operands;
        operands.reserve(sources.size());
        for (ShardView& operand : sources) {
            if (state.shard(operand.shard).tile != tile)
                operand = ZELK_TRY(staged_view(state, operand, tile, stagings, transfers));
            operands.push_back(KernelOperand{{std::move(operand)}});
        }
        runs.emplace_back(tile, KernelRun(metadata, std::move(operands),
                                          ShardView{output, state.shard(output).extents}));
    }
    if (runs.empty()) return {};
    ZELK_TRY(state.append_phase(
        std::move(transfers),
        WorkProvenance{operation.source, std::nullopt, WorkReason::OperatorInputs{}}, tiles));
    for (auto& [tile, run] : runs) ZELK_TRY(state.append_kernel(tiles, tile, std::move(run)));
    return {};
}

}  // namespace zelk::codegen::low
