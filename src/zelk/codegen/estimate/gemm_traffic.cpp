#include "zelk/codegen/estimate/gemm_traffic.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "zelk/codegen/estimate/region_holders.hpp"
#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/support/checked.hpp"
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
    // Every holder pays for its largest shard, whatever part its consumers lack.
    for (std::uint32_t tile = 0; tile < tiles; ++tile)
        traffic.add_outgoing(static_cast<std::uint16_t>(tile >> 1), bytes, fragments);
}

std::optional<ExchangeEndpointTraffic> replica_shortfall_traffic(const TensorType& operand,
                                                                 const Layout& consumer_layout) {
    const auto sources = layout_extents(operand.shape, operand.format.layout);
    const auto consumers = layout_extents(operand.shape, consumer_layout);
    if (!sources || !consumers) return std::nullopt;
    const RegionHolders holders(*sources);
    const RegionHolders consumer_groups(*consumers);

    ExchangeEndpointTraffic traffic;
    for (const RegionHolders::Group& consumer : consumer_groups.groups()) {
        const RegionHolders::Group* holder = holders.find(*consumer.region);
        if (holder == nullptr) return std::nullopt;
        const std::uint64_t bytes =
            saturating_mul(consumer.region->logical_elements(), operand.format.precision.bytes());
        bool sent = false;
        for (const std::uint16_t tile : consumer.tiles) {
            if (holder->held_by(tile)) continue;
            // Sent once from the first holder's bus, however many tiles lack it.
            if (!sent) traffic.add_outgoing(holder->tiles.front() >> 1, bytes, 1);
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
        const auto shortfall = replica_shortfall_traffic(*operand, consumer);
        if (!shortfall) return ExchangeEndpointTraffic::unestimated();
        traffic.merge(*shortfall);
    }
    return traffic;
}

std::optional<ExchangeEndpointTraffic> gemm_exchange_endpoint_traffic(
    const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
    const TensorType& compute_output) {
    const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (blocked == nullptr) return ExchangeEndpointTraffic{};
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

}  // namespace zelk::codegen::estimate
