#include "zelk/codegen/estimate/gemm_traffic.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/hash.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::estimate {
namespace {

using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;

std::uint64_t width(AxisRange range) {
    return range.end > range.start ? range.end - range.start : 0;
}

std::uint64_t overlap(AxisRange a, AxisRange b) {
    const std::uint32_t start = std::max(a.start, b.start);
    const std::uint32_t end = std::min(a.end, b.end);
    return end > start ? end - start : 0;
}

const TileAxisPlan& axis_plan(std::span<const TileAxisPlan> plans, std::uint64_t axis) {
    if (axis >= plans.size()) support::fail_invariant("axis plan was resolved for this tile");
    return plans[axis];
}

// The ranges of the partitions of `axis` and the tile stride between them:
// each partition's bounds are resolved once, not once per tile and query. An
// axis that is not tiled is one partition over every tile.
std::pair<std::shared_ptr<const std::vector<AxisRange>>, std::uint32_t> partition_ranges(
    const ResolvedLayout& layout, std::uint64_t axis) {
    auto ranges = std::make_shared<std::vector<AxisRange>>();
    const ResolvedAxis* tiled = layout.axis(axis);
    if (tiled == nullptr) {
        ranges->push_back(AxisRange{0, layout.padded_shape()[axis]});
        return {std::move(ranges), 1};
    }
    ranges->reserve(tiled->tiling().partitions);
    for (std::uint32_t partition = 0; partition < tiled->tiling().partitions; ++partition) {
        const auto bounds = tiled->bounds(layout.shape(), layout.padded_shape(), partition);
        if (!bounds) support::fail_invariant("resolved axis bounds remain valid");
        ranges->push_back(AxisRange{bounds->start, bounds->physical_end});
    }
    return {std::move(ranges), tiled->tile_stride()};
}

// Walks the partitions of one axis plan tile by tile, without dividing.
class PartitionCursor {
  public:
    explicit PartitionCursor(const TileAxisPlan& plan) {
        if (!plan.partition_ranges || plan.partition_ranges->empty() || plan.partition_stride == 0)
            support::fail_invariant("axis plan has its partition ranges");
        ranges_ = plan.partition_ranges->data();
        count_ = plan.partition_ranges->size();
        stride_ = plan.partition_stride;
    }

    [[nodiscard]] AxisRange range() const { return ranges_[partition_]; }
    // Tiles after which the cursor is back where it started.
    [[nodiscard]] std::uint64_t period() const { return std::uint64_t{stride_} * count_; }

    // Tiles from the current one to the next that holds another partition.
    [[nodiscard]] std::uint64_t remaining() const {
        return count_ > 1 ? stride_ - within_ : std::numeric_limits<std::uint64_t>::max();
    }

    // Moves on by `tiles`, at most `remaining()`.
    void advance(std::uint64_t tiles) {
        if (count_ <= 1) return;
        within_ += static_cast<std::uint32_t>(tiles);
        if (within_ < stride_) return;
        within_ = 0;
        if (++partition_ == count_) partition_ = 0;
    }

  private:
    const AxisRange* ranges_ = nullptr;
    std::size_t count_ = 0;
    std::uint32_t stride_ = 0;
    std::uint32_t within_ = 0;
    std::size_t partition_ = 0;
};

// What one operand's tiles need and hold, per axis, walked tile by tile in
// order through the partitions of the operand's and the output's plans: the
// per-tile work of `remote_bytes` without its per-call lookups.
class OperandTileTraffic {
  public:
    OperandTileTraffic(const GemmOperandTrafficPlan& plan,
                       std::span<const TileAxisPlan> output_plans)
        : holders_(plan.operand->format.layout.tiling.tile_count),
          element_bytes_(plan.operand->format.precision.bytes()) {
        const TensorShape& shape = plan.operand->shape;
        axes_.reserve(shape.rank());
        for (std::uint64_t axis = 0; axis < shape.rank(); ++axis) {
            const std::uint32_t extent = shape[axis];
            const TileAxisPlan* need = nullptr;
            if (axis == plan.operand_spatial_axis) {
                need = &axis_plan(output_plans, plan.output_spatial_axis);
            } else if (axis != plan.operand_inner_axis && extent != 1) {
                need = &axis_plan(output_plans, axis + plan.rank_offset);
            }
            const PartitionCursor held(axis_plan(plan.operand_plans, axis));
            axes_.push_back({extent, need != nullptr, need ? PartitionCursor(*need) : held, held});
        }
    }

    // The bytes every tile needs and does not hold, for `tiles` tiles from 0.
    // A tile's bytes change only where one of the cursors moves on, and the
    // cursors all return to their start after the least common multiple of
    // their periods: the bytes repeat from there.
    void remote_bytes(std::span<std::uint64_t> bytes) {
        std::uint64_t period = 1;
        for (const Axis& axis : axes_) {
            if (axis.needs_part) period = std::lcm(period, axis.need.period());
            period = std::lcm(period, axis.held.period());
            if (period >= bytes.size()) break;
        }
        // The holders' boundary breaks the repetition unless every tile holds.
        if (holders_ < bytes.size()) period = bytes.size();
        const std::size_t computed = std::min<std::uint64_t>(period, bytes.size());
        std::size_t tile = 0;
        while (tile < computed) {
            // The tiles up to the next change of partition or of holding.
            std::uint64_t run = computed - tile;
            if (tile < holders_) run = std::min<std::uint64_t>(run, holders_ - tile);
            for (const Axis& axis : axes_) {
                if (axis.needs_part) run = std::min(run, axis.need.remaining());
                run = std::min(run, axis.held.remaining());
            }
            const std::uint64_t value = current(tile < holders_);
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(tile), run, value);
            for (Axis& axis : axes_) {
                if (axis.needs_part) axis.need.advance(run);
                axis.held.advance(run);
            }
            tile += run;
        }
        for (; tile < bytes.size(); ++tile) bytes[tile] = bytes[tile - computed];
    }

  private:
    // The bytes of the tile at the cursors; a tile beyond the operand's
    // layout holds nothing of it.
    [[nodiscard]] std::uint64_t current(bool holder) const {
        std::uint64_t needed = 1;
        std::uint64_t held = 1;
        for (const Axis& axis : axes_) {
            const AxisRange need = axis.needs_part ? clipped_range(axis.need.range(), axis.extent)
                                                   : AxisRange{.start = 0, .end = axis.extent};
            needed = saturating_mul(needed, width(need));
            const std::uint64_t common =
                holder ? overlap(need, clipped_range(axis.held.range(), axis.extent)) : 0;
            held = saturating_mul(held, common);
        }
        return saturating_mul(saturating_sub(needed, held), element_bytes_);
    }

    struct Axis {
        std::uint32_t extent = 0;
        // Whether the tile needs only its output block's part, not the whole axis.
        bool needs_part = false;
        PartitionCursor need;
        PartitionCursor held;
    };

    std::uint16_t holders_;
    std::uint64_t element_bytes_;
    std::vector<Axis> axes_;
};

// The logical box of every shard of a resolved layout, as (start, logical
// end) per tensor axis, with its tile, in shard order: what `layout_extents`
// gives, without a region per shard.
class ShardBoxes {
  public:
    explicit ShardBoxes(const ResolvedLayout& layout) : rank_(layout.shape().rank()) {
        if (std::holds_alternative<ResolvedOwnership::Linear>(layout.ownership().value)) {
            for (const ResolvedShard& shard : layout.shard_extents()) {
                if (shard.extents.size() != rank_)
                    support::fail_invariant("a shard has one extent per tensor axis");
                tiles_.push_back(shard.tile);
                for (const ShardExtent& extent : shard.extents) {
                    bounds_.push_back(extent.start);
                    bounds_.push_back(extent.logical_end);
                }
            }
            return;
        }
        // One shard per tile: the whole tensor cut along each tiled axis to the
        // tile's partition, the entries applied in order.
        const std::span<const ResolvedAxis> axes = layout.axes();
        std::vector<std::vector<std::uint32_t>> partitions(axes.size());
        for (std::size_t entry = 0; entry < axes.size(); ++entry) {
            const ResolvedAxis& axis = axes[entry];
            if (axis.index() >= rank_) support::fail_invariant("a tiled axis is a tensor axis");
            for (std::uint32_t partition = 0; partition < axis.tiling().partitions; ++partition) {
                const auto bounds = axis.bounds(layout.shape(), layout.padded_shape(), partition);
                if (!bounds) support::fail_invariant("resolved axis bounds remain valid");
                partitions[entry].push_back(bounds->start);
                partitions[entry].push_back(bounds->logical_end);
            }
        }
        std::vector<std::uint32_t> whole(2 * rank_, 0);
        for (std::size_t axis = 0; axis < rank_; ++axis) whole[2 * axis + 1] = layout.shape()[axis];
        tiles_.reserve(layout.tile_count());
        bounds_.reserve(std::size_t{layout.tile_count()} * 2 * rank_);
        for (std::uint32_t tile = 0; tile < layout.tile_count(); ++tile) {
            tiles_.push_back(static_cast<std::uint16_t>(tile));
            const std::size_t first = bounds_.size();
            bounds_.insert(bounds_.end(), whole.begin(), whole.end());
            for (std::size_t entry = 0; entry < axes.size(); ++entry) {
                const std::uint32_t partition =
                    axes[entry].partition_of(static_cast<std::uint16_t>(tile));
                const std::size_t at = first + 2 * axes[entry].index();
                bounds_[at] = partitions[entry][2 * partition];
                bounds_[at + 1] = partitions[entry][2 * partition + 1];
            }
        }
    }

    [[nodiscard]] std::size_t size() const { return tiles_.size(); }
    [[nodiscard]] std::size_t rank() const { return rank_; }
    [[nodiscard]] std::uint16_t tile(std::size_t shard) const { return tiles_[shard]; }
    [[nodiscard]] std::span<const std::uint32_t> box(std::size_t shard) const {
        return std::span(bounds_).subspan(2 * rank_ * shard, 2 * rank_);
    }

  private:
    std::size_t rank_ = 0;
    std::vector<std::uint16_t> tiles_;
    std::vector<std::uint32_t> bounds_;
};

std::uint64_t box_hash(std::span<const std::uint32_t> box) {
    std::uint64_t hash = 0;
    for (const std::uint32_t word : box) hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
    return support::hash_combine(support::hash_seed, hash);
}

// Elements of a box, saturating.
std::uint64_t box_elements(std::span<const std::uint32_t> box) {
    std::uint64_t count = 1;
    for (std::size_t axis = 0; 2 * axis < box.size(); ++axis) {
        const std::uint32_t start = box[2 * axis];
        const std::uint32_t end = box[2 * axis + 1];
        count = saturating_mul(count, end > start ? end - start : 0);
    }
    return count;
}

// The distinct boxes of a shard list in order of first appearance, each with
// the tiles that hold it in shard order.
class BoxGroups {
  public:
    explicit BoxGroups(ShardBoxes shards) : shards_(std::move(shards)) {
        std::size_t slots = 16;
        while (slots < 2 * shards_.size()) slots *= 2;
        slots_.assign(slots, 0);
        std::vector<std::size_t> group_of(shards_.size());
        for (std::size_t shard = 0; shard < shards_.size(); ++shard) {
            const std::span<const std::uint32_t> box = shards_.box(shard);
            std::size_t& slot = slot_of(box);
            if (slot == 0) {
                first_shards_.push_back(shard);
                slot = first_shards_.size();
            }
            group_of[shard] = slot - 1;
        }
        // The tiles of each group together, in shard order.
        starts_.assign(first_shards_.size() + 1, 0);
        for (const std::size_t group : group_of) ++starts_[group + 1];
        for (std::size_t group = 0; group < first_shards_.size(); ++group)
            starts_[group + 1] += starts_[group];
        tiles_.resize(shards_.size());
        std::vector<std::size_t> filled(starts_.begin(), starts_.end() - 1);
        for (std::size_t shard = 0; shard < shards_.size(); ++shard)
            tiles_[filled[group_of[shard]]++] = shards_.tile(shard);
    }

    [[nodiscard]] std::size_t size() const { return first_shards_.size(); }
    [[nodiscard]] std::span<const std::uint32_t> box(std::size_t group) const {
        return shards_.box(first_shards_[group]);
    }
    [[nodiscard]] std::span<const std::uint16_t> tiles(std::size_t group) const {
        return std::span(tiles_).subspan(starts_[group], starts_[group + 1] - starts_[group]);
    }
    // The group of exactly `box`.
    [[nodiscard]] std::optional<std::size_t> find(std::span<const std::uint32_t> box) const {
        if (box.size() != 2 * shards_.rank()) return std::nullopt;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = box_hash(box) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
            const std::size_t group = slots_[slot] - 1;
            if (std::ranges::equal(this->box(group), box)) return group;
        }
        return std::nullopt;
    }

  private:
    // The slot holding `box`'s group plus 1, or the free slot where it goes.
    std::size_t& slot_of(std::span<const std::uint32_t> box) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = box_hash(box) & mask;
        while (slots_[slot] != 0 && !std::ranges::equal(this->box(slots_[slot] - 1), box))
            slot = (slot + 1) & mask;
        return slots_[slot];
    }

    ShardBoxes shards_;
    std::vector<std::size_t> slots_;
    std::vector<std::size_t> first_shards_;
    std::vector<std::size_t> starts_;
    std::vector<std::uint16_t> tiles_;
};

// The shortfalls one thread worked out last. Plan search prices a GEMM plan's
// exchange several times over (for its cycles, its transitions and its
// footprint) with the same operands, and many plans share an operand's
// layout, while a board-wide shortfall takes a hundred microseconds.
class RecentShortfalls {
  public:
    const std::optional<ExchangeEndpointTraffic>& get(const TensorType& operand,
                                                      const Layout& consumer) {
        for (const std::optional<Entry>& entry : entries_) {
            if (entry && entry->consumer == consumer && entry->operand == operand)
                return entry->traffic;
        }
        std::optional<Entry>& entry = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        entry.emplace(Entry{.operand = operand,
                            .consumer = consumer,
                            .traffic = replica_shortfall_traffic(operand, consumer)});
        return entry->traffic;
    }

  private:
    struct Entry {
        TensorType operand;
        Layout consumer;
        std::optional<ExchangeEndpointTraffic> traffic;
    };

    std::array<std::optional<Entry>, 4> entries_;
    std::size_t next_ = 0;
};

std::optional<std::vector<TileAxisPlan>> resolve_tile_axis_plans(const TensorType& tensor);

// The axis plans of the last few tensors a thread resolved: the candidates of
// one GEMM share their operands' layouts, and many share the output's.
class RecentAxisPlans {
  public:
    const std::optional<std::vector<TileAxisPlan>>& get(const TensorType& tensor) {
        for (const std::optional<Entry>& entry : entries_) {
            if (entry && entry->shape == tensor.shape && entry->layout == tensor.format.layout)
                return entry->plans;
        }
        std::optional<Entry>& entry = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        entry.emplace(Entry{.shape = tensor.shape,
                            .layout = tensor.format.layout,
                            .plans = resolve_tile_axis_plans(tensor)});
        return entry->plans;
    }

  private:
    struct Entry {
        TensorShape shape;
        Layout layout;
        std::optional<std::vector<TileAxisPlan>> plans;
    };

    std::array<std::optional<Entry>, 8> entries_;
    std::size_t next_ = 0;
};

std::optional<std::vector<TileAxisPlan>> resolve_tile_axis_plans(const TensorType& tensor) {
    auto resolved = tensor.format.layout.resolve(tensor.shape);
    if (!resolved) return std::nullopt;
    const auto layout = std::make_shared<const ResolvedLayout>(std::move(*resolved));
    std::vector<TileAxisPlan> plans;
    plans.reserve(tensor.shape.rank());
    for (std::uint64_t axis = 0; axis < tensor.shape.rank(); ++axis) {
        if (!layout->maximum_axis_extent(axis)) return std::nullopt;
        auto [ranges, stride] = partition_ranges(*layout, axis);
        plans.push_back(TileAxisPlan{.layout = layout,
                                     .axis = axis,
                                     .partition_ranges = std::move(ranges),
                                     .partition_stride = stride});
    }
    return plans;
}

}  // namespace

AxisRange clipped_range(AxisRange range, std::uint32_t extent) {
    return AxisRange{.start = std::min(range.start, extent), .end = std::min(range.end, extent)};
}

AxisRange TileAxisPlan::range(std::uint16_t tile) const {
    if (partition_ranges && !partition_ranges->empty() && partition_stride != 0 &&
        tile < layout->tile_count())
        return (*partition_ranges)[(tile / partition_stride) % partition_ranges->size()];
    const auto range = layout->tile_axis_range(tile, axis);
    if (!range) support::fail_invariant("axis plan was resolved for this tile");
    return *range;
}

std::optional<std::vector<TileAxisPlan>> tile_axis_plans(const TensorType& tensor) {
    // Plans share their resolution read-only, so a kept one serves again.
    thread_local RecentAxisPlans recent;
    return recent.get(tensor);
}

std::optional<GemmOperandTrafficPlan> GemmOperandTrafficPlan::create(
    const TensorType& operand, const TensorType& output, std::uint64_t operand_spatial_axis,
    std::uint64_t operand_inner_axis, std::uint64_t output_spatial_axis) {
    if (operand.shape.rank() > output.shape.rank()) return std::nullopt;
    auto plans = tile_axis_plans(operand);
    if (!plans) return std::nullopt;
    return GemmOperandTrafficPlan{
        .operand = &operand,
        .operand_plans = std::move(*plans),
        .operand_spatial_axis = operand_spatial_axis,
        .operand_inner_axis = operand_inner_axis,
        .output_spatial_axis = output_spatial_axis,
        .rank_offset = output.shape.rank() - operand.shape.rank(),
    };
}

std::optional<std::uint64_t> GemmOperandTrafficPlan::remote_bytes(
    std::uint16_t tile, std::span<const TileAxisPlan> output_plans) const {
    const TensorShape& shape = operand->shape;
    // A tile beyond the operand's layout holds nothing of it.
    const bool holder = tile < operand->format.layout.tiling.tile_count;
    std::uint64_t needed = 1;
    std::uint64_t held = 1;
    for (std::uint64_t axis = 0; axis < shape.rank(); ++axis) {
        const std::uint32_t extent = shape[axis];
        AxisRange need{.start = 0, .end = extent};
        if (axis == operand_spatial_axis) {
            need = clipped_range(axis_plan(output_plans, output_spatial_axis).range(tile), extent);
        } else if (axis != operand_inner_axis && extent != 1) {
            // A broadcast axis (extent 1) is needed whole, like the inner axis.
            const auto output_axis = support::checked_add(axis, rank_offset);
            if (!output_axis) return std::nullopt;
            need = clipped_range(axis_plan(output_plans, *output_axis).range(tile), extent);
        }
        needed = saturating_mul(needed, width(need));
        const std::uint64_t common =
            holder
                ? overlap(need, clipped_range(axis_plan(operand_plans, axis).range(tile), extent))
                : 0;
        held = saturating_mul(held, common);
    }
    // Both blocks are boxes, so the difference is the needed elements the tile lacks.
    return saturating_mul(saturating_sub(needed, held), operand->format.precision.bytes());
}

void add_operand_outgoing_bus_work(ExchangeEndpointTraffic& traffic, const TensorType& operand,
                                   bool remote) {
    if (!remote) return;
    const std::uint64_t bytes = maximum_shard_bytes(operand);
    const std::uint64_t fragments = support::div_ceil(bytes, transfer_chunk_bytes());
    const std::uint16_t tiles = operand.format.layout.tiling.tile_count;
    if (tiles == 0 || (bytes == 0 && fragments == 0)) return;
    // Every holder pays for its largest shard, whatever part its consumers lack:
    // each bus once per holder tile on it.
    std::vector<ExchangeEndpointLoad>& buses = traffic.outgoing_buses;
    const std::size_t loaded = (std::size_t{tiles} + 1) / 2;
    if (buses.size() < loaded) buses.resize(loaded);
    for (std::uint32_t tile = 0; tile < tiles; ++tile) buses[tile >> 1].add(bytes, fragments);
}

std::optional<ExchangeEndpointTraffic> replica_shortfall_traffic(const TensorType& operand,
                                                                 const Layout& consumer_layout) {
    const auto source_layout = operand.format.layout.resolve(operand.shape);
    const auto destination_layout = consumer_layout.resolve(operand.shape);
    if (!source_layout || !destination_layout) return std::nullopt;
    const BoxGroups holders{ShardBoxes(*source_layout)};
    const BoxGroups consumers{ShardBoxes(*destination_layout)};

    ExchangeEndpointTraffic traffic;
    // The holder group each tile was last marked with, plus 1.
    std::vector<std::size_t> marks(source_layout->tile_count(), 0);
    for (std::size_t group = 0; group < consumers.size(); ++group) {
        const std::span<const std::uint32_t> box = consumers.box(group);
        const std::optional<std::size_t> holder = holders.find(box);
        if (!holder) return std::nullopt;
        const std::span<const std::uint16_t> holder_tiles = holders.tiles(*holder);
        // Consumer boxes differ, so each holder group is marked at most once.
        for (const std::uint16_t tile : holder_tiles) marks[tile] = *holder + 1;
        const std::uint64_t bytes =
            saturating_mul(box_elements(box), operand.format.precision.bytes());
        bool sent = false;
        for (const std::uint16_t tile : consumers.tiles(group)) {
            if (tile < marks.size() && marks[tile] == *holder + 1) continue;
            // Sent once from the first holder's bus, however many tiles lack it.
            if (!sent) traffic.add_outgoing(holder_tiles.front() >> 1, bytes, 1);
            sent = true;
            traffic.add_incoming(tile, bytes, 1);
        }
    }
    return traffic;
}

ExchangeEndpointTraffic parallel_gemm_operand_traffic(const TensorType& left,
                                                      std::uint16_t left_required_replicas,
                                                      const TensorType& right,
                                                      std::uint16_t right_required_replicas) {
    ExchangeEndpointTraffic traffic;
    const std::pair<const TensorType*, std::uint16_t> operands[] = {
        {&left, left_required_replicas}, {&right, right_required_replicas}};
    for (const auto& [operand, required] : operands) {
        const TensorTiling& tiling = operand->format.layout.tiling;
        if (tiling.replicas >= required) continue;
        const auto spatial_tiles = static_cast<std::uint16_t>(
            tiling.tile_count / std::max<std::uint16_t>(tiling.replicas, 1));
        const auto target_tiles = support::checked_mul<std::uint16_t>(spatial_tiles, required);
        if (!target_tiles) return ExchangeEndpointTraffic::unestimated();
        Layout consumer = operand->format.layout;
        consumer.tiling.tile_count = *target_tiles;
        consumer.tiling.replicas = required;
        thread_local RecentShortfalls recent;
        const auto& shortfall = recent.get(*operand, consumer);
        if (!shortfall) return ExchangeEndpointTraffic::unestimated();
        traffic.merge(*shortfall);
    }
    return traffic;
}

namespace {

std::optional<ExchangeEndpointTraffic> blocked_gemm_endpoint_traffic(
    const OperatorDispatch::BlockedGemm* blocked, std::span<const TensorType> inputs,
    const TensorType& compute_output) {
    if (inputs.size() != 2) return std::nullopt;
    const GemmGeometry& geometry = blocked->plan.geometry;
    const bool swapped = geometry.orientation == GemmOrientation::Swapped;

    if (const auto* parallel =
            geometry.distribution.get_if<GemmDistribution::ParallelReduction>()) {
        const GemmGrid& grid = parallel->plan.compute;
        return parallel_gemm_operand_traffic(swapped ? inputs[1] : inputs[0], grid.columns,
                                             swapped ? inputs[0] : inputs[1], grid.rows);
    }

    const std::uint64_t left_rank = inputs[0].shape.rank();
    const std::uint64_t right_rank = inputs[1].shape.rank();
    const std::uint64_t output_rank = compute_output.shape.rank();
    if (left_rank < 2 || right_rank < 2 || output_rank < 2) return std::nullopt;
    // Both orientations read the same axes of each input; the orientation only
    // orders the visits, which changes nothing.
    const auto left = GemmOperandTrafficPlan::create(inputs[0], compute_output, left_rank - 2,
                                                     left_rank - 1, output_rank - 2);
    const auto right = GemmOperandTrafficPlan::create(inputs[1], compute_output, right_rank - 1,
                                                      right_rank - 2, output_rank - 1);
    const auto output_plans = tile_axis_plans(compute_output);
    if (!left || !right || !output_plans) return std::nullopt;
    const GemmOperandTrafficPlan& first = swapped ? *right : *left;
    const GemmOperandTrafficPlan& second = swapped ? *left : *right;

    const std::uint64_t chunk_bytes = transfer_chunk_bytes();
    ExchangeEndpointTraffic traffic;
    bool first_remote = false;
    bool second_remote = false;
    const std::uint16_t tiles = compute_output.format.layout.tiling.tile_count;
    // Every plan here comes from `tile_axis_plans` and covers the output's tiles.
    OperandTileTraffic first_tiles(first, *output_plans);
    OperandTileTraffic second_tiles(second, *output_plans);
    std::vector<std::uint64_t> first_bytes(tiles, 0);
    std::vector<std::uint64_t> second_bytes(tiles, 0);
    first_tiles.remote_bytes(first_bytes);
    second_tiles.remote_bytes(second_bytes);
    for (std::uint32_t index = 0; index < tiles; ++index) {
        first_remote = first_remote || first_bytes[index] != 0;
        second_remote = second_remote || second_bytes[index] != 0;
        const std::uint64_t bytes = saturating_add(first_bytes[index], second_bytes[index]);
        if (bytes == 0) continue;
        // Most tiles' bytes fit one chunk: spare them the division.
        const std::uint64_t chunks =
            bytes <= chunk_bytes ? 1 : support::div_ceil(bytes, chunk_bytes);
        traffic.add_incoming(static_cast<std::uint16_t>(index), bytes, chunks);
    }
    add_operand_outgoing_bus_work(traffic, *first.operand, first_remote);
    add_operand_outgoing_bus_work(traffic, *second.operand, second_remote);
    return traffic;
}

// The traffic of the GEMM a thread asked about last, with its maxima. Pricing
// one candidate asks for it up to three times running (cycles, exchange
// cycles, footprint), and working it out resolves every operand layout.
struct LatestGemmTraffic {
    std::optional<OperatorDispatch::BlockedGemm> gemm;
    std::vector<TensorType> inputs;
    std::optional<TensorType> output;
    std::optional<ExchangeEndpointTraffic> traffic;
    std::optional<ExchangeEndpointMaxima> maxima;

    [[nodiscard]] bool holds(const OperatorDispatch::BlockedGemm& other,
                             std::span<const TensorType> other_inputs,
                             const TensorType& other_output) const {
        return gemm.has_value() && output == other_output &&
               std::ranges::equal(inputs, other_inputs) && *gemm == other;
    }
};

LatestGemmTraffic& thread_latest() {
    thread_local LatestGemmTraffic latest;
    return latest;
}

// The latest traffic of this thread, made the blocked GEMM's first.
const LatestGemmTraffic& latest_gemm_traffic(const OperatorDispatch::BlockedGemm& blocked,
                                             std::span<const TensorType> inputs,
                                             const TensorType& compute_output) {
    LatestGemmTraffic& latest = thread_latest();
    if (!latest.holds(blocked, inputs, compute_output)) {
        // Cleared first: a throw leaves no stale entry behind.
        latest.gemm.reset();
        latest.traffic = blocked_gemm_endpoint_traffic(&blocked, inputs, compute_output);
        latest.maxima.reset();
        if (latest.traffic) latest.maxima = latest.traffic->maxima();
        latest.inputs.assign(inputs.begin(), inputs.end());
        latest.output = compute_output;
        latest.gemm = blocked;
    }
    return latest;
}

// The maxima of the blocked GEMMs the process has priced, shared by its
// threads and keyed by everything they depend on: a search prices every
// candidate GEMM where it generates plans and again where it applies the ones
// it keeps, mostly on another thread or after other GEMMs, and the traffic
// behind the maxima is the costliest part of pricing a GEMM. A shard past its
// capacity is emptied, which only costs recomputing what it held.
class SharedGemmMaxima {
  public:
    using Maxima = std::optional<ExchangeEndpointMaxima>;

    // Absent when not held.
    [[nodiscard]] std::optional<Maxima> find(std::uint64_t hash,
                                             const OperatorDispatch::BlockedGemm& gemm,
                                             std::span<const TensorType> inputs,
                                             const TensorType& output) {
        Shard& shard = shard_of(hash);
        const std::shared_lock lock(shard.mutex);
        const Entry* entry = shard.find(hash, gemm, inputs, output);
        if (entry == nullptr) return std::nullopt;
        return entry->maxima;
    }

    void insert(std::uint64_t hash, const OperatorDispatch::BlockedGemm& gemm,
                std::span<const TensorType> inputs, const TensorType& output, const Maxima& maxima) {
        Shard& shard = shard_of(hash);
        const std::lock_guard lock(shard.mutex);
        if (shard.find(hash, gemm, inputs, output) != nullptr) return;
        if (shard.count == shard_capacity) {
            shard.entries.clear();
            shard.count = 0;
        }
        shard.entries[hash].push_back(
            Entry{gemm, std::vector<TensorType>(inputs.begin(), inputs.end()), output, maxima});
        ++shard.count;
    }

    void clear() {
        for (Shard& shard : shards_) {
            const std::lock_guard lock(shard.mutex);
            // Swapped, not cleared: clearing keeps the bucket array.
            decltype(shard.entries)().swap(shard.entries);
            shard.count = 0;
        }
    }

  private:
    struct Entry {
        OperatorDispatch::BlockedGemm gemm;
        std::vector<TensorType> inputs;
        TensorType output;
        Maxima maxima;
    };
    struct alignas(64) Shard {
        std::shared_mutex mutex;
        // By hash: only looked up, never walked.
        std::unordered_map<std::uint64_t, std::vector<Entry>> entries;
        std::size_t count = 0;

        [[nodiscard]] const Entry* find(std::uint64_t hash,
                                        const OperatorDispatch::BlockedGemm& gemm,
                                        std::span<const TensorType> inputs,
                                        const TensorType& output) const {
            const auto held = entries.find(hash);
            if (held == entries.end()) return nullptr;
            for (const Entry& entry : held->second) {
                if (entry.output == output && std::ranges::equal(entry.inputs, inputs) &&
                    entry.gemm == gemm) {
                    return &entry;
                }
            }
            return nullptr;
        }
    };
    static constexpr std::size_t shard_bits = 4;
    static constexpr std::size_t shard_capacity = std::size_t{1} << 11;

    Shard& shard_of(std::uint64_t hash) { return shards_[hash >> (64 - shard_bits)]; }

    std::array<Shard, std::size_t{1} << shard_bits> shards_;
};

SharedGemmMaxima& shared_gemm_maxima() {
    static SharedGemmMaxima shared;
    return shared;
}

std::uint64_t gemm_key_hash(const OperatorDispatch::BlockedGemm& gemm,
                            std::span<const TensorType> inputs, const TensorType& output) {
    using support::hash_combine;
    const auto type_hash = [](std::uint64_t hash, const TensorType& type) {
        hash = hash_combine(hash, type.shape.hash());
        hash = hash_combine(hash, type.format.precision.hash());
        return hash_combine(hash, type.format.layout.hash());
    };
    const GemmGeometry& geometry = gemm.plan.geometry;
    std::uint64_t hash = hash_combine(support::hash_seed, inputs.size());
    for (const TensorType& input : inputs) hash = type_hash(hash, input);
    hash = type_hash(hash, output);
    hash = hash_combine(hash, std::uint64_t{geometry.block.inner} << 32 |
                                  geometry.block.output_columns);
    hash = hash_combine(hash, std::uint64_t{geometry.result.rows} << 32 | geometry.result.columns);
    return hash_combine(hash, std::uint64_t{static_cast<std::uint8_t>(geometry.orientation)} << 16 |
                                  std::uint64_t{static_cast<std::uint8_t>(geometry.order)} << 8 |
                                  geometry.distribution.value.index());
}

}  // namespace

std::optional<ExchangeEndpointTraffic> gemm_exchange_endpoint_traffic(
    const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
    const TensorType& compute_output) {
    const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (blocked == nullptr) return ExchangeEndpointTraffic{};
    return latest_gemm_traffic(*blocked, inputs, compute_output).traffic;
}

std::optional<ExchangeEndpointMaxima> gemm_exchange_endpoint_maxima(
    const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
    const TensorType& compute_output) {
    const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (blocked == nullptr) return ExchangeEndpointMaxima{};
    if (const LatestGemmTraffic& latest = thread_latest();
        latest.holds(*blocked, inputs, compute_output)) {
        return latest.maxima;
    }
    SharedGemmMaxima& shared = shared_gemm_maxima();
    const std::uint64_t hash = gemm_key_hash(*blocked, inputs, compute_output);
    if (auto held = shared.find(hash, *blocked, inputs, compute_output)) return *held;
    const std::optional<ExchangeEndpointMaxima> maxima =
        latest_gemm_traffic(*blocked, inputs, compute_output).maxima;
    shared.insert(hash, *blocked, inputs, compute_output, maxima);
    return maxima;
}

void release_shared_gemm_maxima() { shared_gemm_maxima().clear(); }

}  // namespace zelk::codegen::estimate
