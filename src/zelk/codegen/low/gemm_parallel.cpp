// Partial products of a parallel-reduction GEMM. Every copy of a left region
// serves one column partition; its tile multiplies its inner share by the
// partition's weights, panel by panel, and writes a partial product in place
// into a matching result shard or into a staging shard of its own.

#include "zelk/codegen/low/gemm_parallel.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/low/dispatch_views.hpp"
#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {

namespace {

namespace log = support::log;

constexpr std::string_view log_target = "zelk_codegen::low";
// Used when the weights are not stored in block-major order and so have no row block of their own.
constexpr std::uint32_t default_panel_rows = 64;

std::unexpected<LowLoweringError> invalid_plan() {
    return std::unexpected(LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
}

// For sums that become loop bounds and view ends: a wrapped sum would send a loop back to the
// start of the axis, so overflow is an error here.
std::expected<std::uint32_t, LowLoweringError> checked_sum(std::uint32_t a, std::uint32_t b) {
    const auto sum = support::checked_add(a, b);
    if (!sum) return std::unexpected(LowLoweringError::IdOverflow{});
    return *sum;
}

// For bounds that are compared or clamped right afterwards. Sticking at the maximum keeps such a
// comparison right, where a wrapped small number would pass it.
std::uint32_t saturating_sum(std::uint32_t a, std::uint32_t b) {
    return support::checked_add(a, b).value_or(std::numeric_limits<std::uint32_t>::max());
}

std::uint32_t saturating_product(std::uint32_t a, std::uint32_t b) {
    return support::checked_mul(a, b).value_or(std::numeric_limits<std::uint32_t>::max());
}

// The product of two 16-bit numbers always fits in 32 bits, so only the cast back needs the limit:
// 300 x 300 = 90000 becomes 65535.
std::uint16_t saturating_product(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::uint16_t>(
        std::min<std::uint32_t>(std::uint32_t{a} * b, std::numeric_limits<std::uint16_t>::max()));
}

// One column partition's range on the output column axis.
struct ColumnBounds {
    // Half-open, with start <= logical_end <= end; columns from logical_end to end are padding.
    // With 100 real columns padded to 128, a second partition of 64 is start 64, logical_end 100,
    // end 128.
    std::uint32_t start = 0;
    std::uint32_t logical_end = 0;
    std::uint32_t end = 0;
};

// One panel of weight rows for one inner block.
struct Panel {
    // A position on the inner axis; the panel reaches panel_rows_ further.
    std::uint32_t start = 0;
    ShardView source;
    // The panel's place in the staging shard; absent when read in place.
    std::optional<ShardView> staged;
};

// Extent positions of the operands' matrix axes.
struct AxisRoles {
    // Positions differ per operand, because the ranks may differ and the orientation swaps the
    // last two axes.
    std::size_t left_rows = 0;
    std::size_t left_inner = 0;
    std::size_t right_inner = 0;
    std::size_t right_columns = 0;
    std::size_t output_rows = 0;
    std::size_t output_columns = 0;
};

// The caller has to make sure that each rank is at least 2, since the unsigned subtractions would
// wrap otherwise. With ranks 3, 2 and 3, Normal gives left rows 1, left inner 2, right inner 0,
// right columns 1 and output axes 1 and 2.
AxisRoles axis_roles(GemmOrientation orientation, std::size_t left_rank, std::size_t right_rank,
                     std::size_t output_rank) {
    if (orientation == GemmOrientation::Normal)
        return {left_rank - 2, left_rank - 1, right_rank - 2, right_rank - 1, output_rank - 2,
                output_rank - 1};
    return {left_rank - 1, left_rank - 2, right_rank - 1, right_rank - 2, output_rank - 1,
            output_rank - 2};
}

// A layout may name its axes from the end, so each is resolved against the rank before comparing.
// The result is null for an axis without tiling and otherwise points into the layout, so it is
// valid only as long as that layout stays where it is.
const AxisTiling* tiling_of_axis(const Layout& layout, std::size_t rank, std::size_t axis) {
    for (const AxisTiling& tiling : layout.tiling.axes) {
        const auto resolved = tiling.axis.resolve(rank);
        if (resolved && *resolved == axis) return &tiling;
    }
    return nullptr;
}

// A panel matches one row block of the stored weights where the order has such blocks, so that a
// panel never needs half a block.
std::uint32_t panel_rows_of(const OperandRequirement& right) {
    if (const auto order = right.format.layout.order.block_major_order()) return order->row_block;
    return default_panel_rows;
}

// Padding counts as well: a range whose padded end sticks out is not contained, even if its real
// elements are.
bool contains(const ShardExtent& outer, const ShardExtent& inner) {
    return outer.start <= inner.start && outer.logical_end >= inner.logical_end &&
           outer.physical_end >= inner.physical_end;
}

// An object serves one lowering: lower() fills the fields step by step, and the later steps rely
// on the earlier ones. Shards are pushed into the state as they are needed, while the transfers,
// copies and runs of the partial products are collected here until emit() puts them in order.
class ParallelReductionGemm {
  public:
    ParallelReductionGemm(LoweringState& state, const MidOperation& operation,
                          const BlockedGemmPlan& plan, const ParallelReductionPlan& parallel,
                          const OperatorRequirements& requirements, std::span<TileWorkList> tiles)
        : state_(state), operation_(operation), plan_(plan), parallel_(parallel),
          requirements_(requirements), tiles_(tiles), kernel_requirements_(requirements) {}

    // Checks the plan, works out columns and layouts, queues the partial products partition by
    // partition, emits them and hands the partials to the packed reduction.
    std::expected<void, LowLoweringError> lower() {
        const GemmBlockShape block = plan_.geometry.block;
        initialize_ = plan_.kernel.kernel(GemmKernelMode::Initialize, block);
        accumulate_ = plan_.kernel.kernel(GemmKernelMode::Accumulate, block);
        const GemmGrid grid = parallel_.compute;
        const GemmResultGrid result = plan_.geometry.result;
        // How many result partitions each compute partition is split into. These divisions come
        // before the checks, hence the guard against zero; a result grid coarser than the compute
        // grid gives 0 and is refused below.
        result_row_partitions_ = grid.rows == 0 ? 0 : result.rows / grid.rows;
        result_column_partitions_ = grid.columns == 0 ? 0 : result.columns / grid.columns;

        if (operation_.inputs.size() != 2) return invalid_plan();
        if (operation_.results.size() != 1)
            return std::unexpected(LowLoweringError::ResultArity{});
        // With fewer than two inner shares there would be nothing to reduce. There must also be at
        // least as many shares as result pieces per partition: a 2 x 2 split needs inner >= 4, so
        // 3 is refused.
        if (block.inner == 0 || block.output_columns == 0 || grid.rows == 0 || grid.columns == 0 ||
            grid.inner < 2 || result_row_partitions_ == 0 || result_column_partitions_ == 0 ||
            grid.inner < saturating_product(result_row_partitions_, result_column_partitions_))
            return invalid_plan();
        // take_operands() indexes and may swap the first two requirements.
        if (requirements_.inputs.size() < 2) return invalid_plan();

        // The order is fixed: the axis roles from here are needed for the column bounds, and the
        // column tiling found there is needed for the partial layout.
        ZELK_TRY(take_operands());
        ZELK_TRY(make_column_bounds());
        partial_layout();
        ZELK_TRY(form_replica_groups());
        for (std::uint16_t partition = 0; partition < grid.columns; ++partition)
            ZELK_TRY(compute_partition(partition));
        ZELK_TRY(emit());

        log::event(log::Level::Debug, log_target, "prepared parallel GEMM partials",
                   log::field("partial_groups", partials_.size()),
                   log::field("output_shards", output_.size()),
                   log::field("result_row_partitions", result_row_partitions_),
                   log::field("result_column_partitions", result_column_partitions_));

        // The reduction comes after emit(), so its work follows the runs that write the partials.
        // It gets the caller's requirements in operand order, not the reordered copy the kernels
        // use.
        const PackedReduction reduction{operation_.source, result_value_, grid.inner,
                                        parallel_.staging};
        return lower_packed_reduction(state_, reduction, partials_, output_, requirements_, tiles_);
    }

  private:
    // After this the rest of the class can speak of left and right without asking for the
    // orientation, except where axes or input numbers are involved.
    std::expected<void, LowLoweringError> take_operands() {
        const bool swapped = plan_.geometry.orientation == GemmOrientation::Swapped;
        const std::size_t left_input = swapped ? 1 : 0;
        left_value_ = operation_.inputs[left_input];
        right_value_ = operation_.inputs[1 - left_input];
        result_value_ = operation_.results[0];
        // Kernel runs pass the left operand first, so their requirements are put in the same
        // order. Only the copy is swapped.
        if (swapped) std::swap(kernel_requirements_.inputs[0], kernel_requirements_.inputs[1]);
        const OperandRequirement& left_requirement = kernel_requirements_.inputs[0];
        const OperandRequirement& right_requirement = kernel_requirements_.inputs[1];
        // With dispatch slices the left operand may end up in another shard than its own;
        // otherwise resident_left() insists on the shard itself.
        dispatch_slices_ = left_requirement.materialization == OperandMaterialization::DispatchSlices;
        // MatchRemote makes local weights go through the staging shard as well, so that local and
        // remote panels end up in one buffer.
        stage_local_ = right_requirement.local_staging == LocalOperandStaging::MatchRemote;
        panel_rows_ = panel_rows_of(right_requirement);
        // With zero rows per panel the panel loop in compute_left_shard() would never advance.
        if (panel_rows_ == 0) return invalid_plan();

        const auto left = ZELK_TRY(state_.value_shards(left_value_));

        // The ids are kept in vectors of our own, because later loops over them push new shards
        // into the state.
        left_.assign(left.begin(), left.end());
        const auto right = ZELK_TRY(state_.value_shards(right_value_));
        right_.assign(right.begin(), right.end());
        const auto output = ZELK_TRY(state_.value_shards(result_value_));
        output_.assign(output.begin(), output.end());

        // The ranks come from the first shard of each value; compute_partition() holds each left
        // shard against this one.
        const std::size_t left_rank = state_.shard(left_.front()).extents.size();
        const std::size_t right_rank = state_.shard(right_.front()).extents.size();
        const std::size_t output_rank = state_.shard(output_.front()).tensor_type.shape.rank();
        // A right rank below 2 would index its matrix axes out of range.
        if (left_rank < 2 || output_rank < 2 || right_rank < 2) return invalid_plan();
        left_rank_ = left_rank;
        roles_ = axis_roles(plan_.geometry.orientation, left_rank, right_rank, output_rank);
        return {};
    }

    // Splits the padded output columns among the compute partitions in whole column blocks, then
    // lets the weights' own split take over where the two disagree.
    std::expected<void, LowLoweringError> make_column_bounds() {
        const TensorType& output_type = state_.shard(output_.front()).tensor_type;
        const std::size_t rank = output_type.shape.rank();
        const std::uint32_t logical_columns = output_type.shape[roles_.output_columns];
        const auto resolved = ZELK_TRY(output_type.format.layout.resolve(output_type.shape));
        const std::uint32_t physical_columns = resolved.padded_shape()[roles_.output_columns];

        const AxisTiling* column_tiling =
            tiling_of_axis(output_type.format.layout, rank, roles_.output_columns);
        // The block size is the unit of the split below, so an untiled column axis is refused, and
        // a zero block size would divide by zero.
        if (column_tiling == nullptr || column_tiling->block_size == 0) return invalid_plan();
        // A copy: the tiling lives in a shard, and pushing shards may move them.
        column_tiling_ = *column_tiling;
        grain_ = column_tiling_->block_size;
        if (physical_columns % grain_ != 0) return invalid_plan();
        const std::uint32_t blocks = physical_columns / grain_;
        const std::uint16_t partitions = parallel_.compute.columns;
        // Each partition needs at least one block, as an empty one would have no columns to
        // compute.
        if (blocks < partitions) return invalid_plan();
        // The remainder is spread over the first partitions. With 10 blocks over 4 partitions,
        // short_blocks is 2 and long_partitions 2, so the partitions take 3, 3, 2 and 2 blocks.
        const std::uint32_t short_blocks = blocks / partitions;
        const std::uint32_t long_partitions = blocks % partitions;

        for (std::uint16_t p = 0; p < partitions; ++p) {
            // If the result is split into just as many partitions, its own bounds are taken, so
            // that a partial can match a result shard exactly.
            if (column_tiling_->partitions == partitions) {
                const auto bounds = resolved.axis_bounds(roles_.output_columns, p);
                if (!bounds) return invalid_plan();
                columns_.push_back({bounds->start, bounds->logical_end, bounds->physical_end});
                continue;
            }
            // The blocks before partition p: p short shares plus one extra for each long partition
            // before it. In the example p = 3 gives 3 x 2 + min(3, 2) = 8, and with a grain of 16
            // it starts at column 128.
            const std::uint32_t first = saturating_sum(saturating_product(std::uint32_t{p}, short_blocks),
                                                       std::min<std::uint32_t>(p, long_partitions));
            const std::uint32_t count = p < long_partitions ? short_blocks + 1 : short_blocks;
            const std::uint32_t start = saturating_product(first, grain_);
            const std::uint32_t end = saturating_product(saturating_sum(first, count), grain_);
            // The outer max covers a partition that is all padding: with 100 real columns, [112,
            // 128) gets logical_end 112 rather than 100, which would lie before its start.
            columns_.push_back({start, std::max(std::min(end, logical_columns), start), end});
        }
        return follow_weight_columns(logical_columns, physical_columns);
    }

    // One shard has to hold the full range, padding included. A range spread over two shards
    // doesn't count, because a panel is read from a single source shard.
    bool weights_hold_columns(const ColumnBounds& columns) const {
        return std::any_of(right_.begin(), right_.end(), [&](LowShardId id) {
            const LowShard& shard = state_.shard(id);
            if (roles_.right_columns >= shard.extents.size()) return false;
            const ShardExtent& extent = shard.extents[roles_.right_columns];
            return extent.start <= columns.start && extent.physical_end >= columns.end;
        });
    }

    // Weights stored in column blocks of their own (parameter storage
    // balances them by the output column block) may split the columns
    // otherwise than the result: each partition then takes its weights'
    // columns, cut at the result's padded end.
    std::expected<void, LowLoweringError> follow_weight_columns(std::uint32_t logical_columns,
                                                                std::uint32_t physical_columns) {
        // The result's split is kept when some weight shard holds each of its ranges.
        if (std::all_of(columns_.begin(), columns_.end(),
                        [this](const ColumnBounds& bounds) { return weights_hold_columns(bounds); }))
            return {};
        const TensorType& weights = state_.shard(right_.front()).tensor_type;
        const AxisTiling* tiling = tiling_of_axis(weights.format.layout, weights.shape.rank(),
                                                  roles_.right_columns);
        // Without a matching number of weight partitions there is nothing to follow. The bounds
        // stay as they are, and the search for source shards decides later whether they can be
        // served.
        if (tiling == nullptr || tiling->partitions != parallel_.compute.columns) return {};
        const auto resolved = ZELK_TRY(weights.format.layout.resolve(weights.shape));
        std::vector<ColumnBounds> followed;
        for (std::uint16_t p = 0; p < parallel_.compute.columns; ++p) {
            const auto bounds = resolved.axis_bounds(roles_.right_columns, p);
            if (!bounds) return invalid_plan();
            // Weights may be padded further than the result. A weight range [64, 128) with a
            // result padded to 96 is cut to [64, 96); if nothing is left after the cut, the plan
            // is refused.
            const std::uint32_t end = std::min(bounds->physical_end, physical_columns);
            if (end <= bounds->start) return invalid_plan();
            followed.push_back({bounds->start,
                                std::max(std::min(end, logical_columns), bounds->start), end});
        }
        columns_ = std::move(followed);
        return {};
    }

    // Builds the type that partial products are stored in: the output's shape and precision on the
    // compute grid, with an element order chosen so that a partial can go straight into a result
    // shard where possible.
    void partial_layout() {
        const TensorType& output_type = state_.shard(output_.front()).tensor_type;
        const Layout& output_layout = output_type.format.layout;
        const GemmGrid grid = parallel_.compute;
        const std::uint32_t column_block = plan_.geometry.block.output_columns;
        // The inner count is left out on purpose: tiles that differ only in their inner share
        // produce the same region, which the reduction then adds up.
        const std::uint16_t partial_tiles = saturating_product(grid.rows, grid.columns);
        const auto amp = output_layout.order.amp_order();
        // The left-result variants are taken when the result is stored in that order.
        // partial_view() compares the orders, so a different choice here would send such partials
        // to staging shards.
        Layout layout =
            plan_.geometry.orientation == GemmOrientation::Normal
                ? (amp == AmpOrder::Left
                       ? Layout::amp_left_result_grid(column_block, partial_tiles, grid.rows,
                                                      grid.columns, GridOrder::ColumnsFast)
                       : Layout::amp_output_grid(column_block, partial_tiles, grid.rows,
                                                 grid.columns, GridOrder::ColumnsFast))
                : (amp == AmpOrder::TransposedLeft
                       ? Layout::amp_transposed_left_result_grid(column_block, partial_tiles,
                                                                 grid.rows, grid.columns,
                                                                 GridOrder::ColumnsFast)
                       : Layout::amp_transposed_output_grid(column_block, partial_tiles, grid.rows,
                                                            grid.columns, GridOrder::ColumnsFast));
        const std::size_t rank = output_type.shape.rank();
        for (AxisTiling& tiling : layout.tiling.axes) {
            const auto resolved = tiling.axis.resolve(rank);
            if (!resolved || *resolved != roles_.output_columns) continue;
            // The columns are cut as the result cuts them if the partition counts agree. Otherwise
            // the result's block size also becomes the padding unit, which keeps the partial's
            // bounds on whole blocks.
            if (column_tiling_->partitions == grid.columns) {
                tiling.block_size = column_tiling_->block_size;
                tiling.padding_multiple = column_tiling_->padding_multiple;
                tiling.shard_padding_multiple = column_tiling_->shard_padding_multiple;
            } else {
                tiling.block_size = grain_;
                tiling.padding_multiple = grain_;
            }
            break;
        }
        partial_type_.emplace(output_type.shape, output_type.format.precision, std::move(layout));
    }

    // Left shards covering the same padded region are copies of each other, and each copy serves
    // another column partition. Sorted by tile, the position in the group is the partition: copies
    // on tiles 3 and 7 serve partitions 0 and 1.
    std::expected<void, LowLoweringError> form_replica_groups() {
        std::map<TensorRegion, std::vector<LowShardId>> groups;
        for (const LowShardId id : left_) groups[state_.shard(id).extents.physical()].push_back(id);
        for (auto& [region, group] : groups) {
            std::stable_sort(group.begin(), group.end(), [this](LowShardId a, LowShardId b) {
                return state_.shard(a).tile < state_.shard(b).tile;
            });
            // Too few copies would leave a column partition without a tile, and too many would
            // have no partition to serve.
            if (group.size() != parallel_.compute.columns) return invalid_plan();
            for (std::size_t index = 0; index < group.size(); ++index)
                replica_[group[index]] = static_cast<std::uint16_t>(index);
        }
        return {};
    }

    // Returns where the full left shard can be read on its tile, queueing any transfers or copies
    // this takes. The result is remembered, because compute_partition() asks for each left shard
    // once per partition and the data should move only once.
    std::expected<ShardView, LowLoweringError> resident_left(LowShardId id) {
        if (const auto found = resident_.find(id); found != resident_.end()) return found->second;
        const LowShard& shard = state_.shard(id);
        const std::uint16_t tile = shard.tile;
        std::vector<ViewRange> ranges;
        // The ranges run to the physical end, so padding is part of the view and whole inner
        // blocks can be read from it.
        for (std::size_t index = 0; index < shard.extents.size(); ++index)
            ranges.push_back({index, shard.extents[index].start, shard.extents[index].physical_end});
        auto view = ZELK_TRY(dispatch_shard_view(state_, left_value_, id, tile, ranges, transfers_,
                                                 copies_, tiles_));
        // Without dispatch slices the operand has to be in place already, so a view into another
        // shard means that the plan doesn't fit.
        if (!dispatch_slices_ && view.shard != id) return invalid_plan();
        return resident_.emplace(id, std::move(view)).first->second;
    }

    // Goes through all left shards but computes only those whose copy number is this partition.
    std::expected<void, LowLoweringError> compute_partition(std::uint16_t partition) {
        const ColumnBounds columns = columns_[partition];
        const std::uint32_t width = columns.end - columns.start;
        // The width was subtracted before this test and may have wrapped, so the order of the ends
        // is checked first. The width must also fit the plan's output block and be a multiple of
        // 16: 48 passes for a block of 64, while 40 and 80 do not.
        if (columns.end < columns.start || width == 0 ||
            width > plan_.geometry.block.output_columns || width % 16 != 0)
            return invalid_plan();
        for (const LowShardId left : left_) {
            if (state_.shard(left).extents.size() != left_rank_) return invalid_plan();
            // The view and the extent are copies, so they stay valid while compute_left_shard()
            // pushes shards.
            const ShardView resident = ZELK_TRY(resident_left(left));
            const ShardExtent inner = state_.shard(left).extents[roles_.left_inner];
            // The inner share has to be made of whole blocks: the loop in compute_left_shard()
            // steps by a full block and relies on landing exactly on the physical end.
            if (inner.physical_end < inner.start ||
                (inner.physical_end - inner.start) % plan_.geometry.block.inner != 0)
                return invalid_plan();
            // This comes after the checks, so the first partition already looks at each left
            // shard, including those that serve other partitions.
            if (replica_.at(left) != partition) continue;
            ZELK_TRY(compute_left_shard(left, resident, inner, columns, width));
        }
        return {};
    }

    // The region a partial covers: rows from the left shard, columns from the partition. The left
    // shard's inner range doesn't appear in it, which is why different inner shares arrive at the
    // same region.
    std::expected<TensorRegion, LowLoweringError> partial_extents(const LowShard& left,
                                                                  const ColumnBounds& columns) {
        // The partial type is the same for all partials, so its layout is resolved once and kept.
        if (!resolved_partial_)
            resolved_partial_.emplace(ZELK_TRY(partial_type_->format.layout.resolve(partial_type_->shape)));
        const TensorShape& shape = partial_type_->shape;
        const TensorShape& padded = resolved_partial_->padded_shape();
        std::vector<ShardExtent> extents;
        // Each axis starts out at its full length, and the axes that are really split are narrowed
        // below.
        for (std::size_t axis = 0; axis < shape.rank(); ++axis)
            extents.push_back({static_cast<std::uint16_t>(axis), 0, shape[axis], padded[axis]});
        // An extent carries its axis number. Taken from the left operand, it has to be renumbered,
        // since the ranks may differ.
        const auto numbered = [](ShardExtent extent, std::size_t axis) {
            extent.axis = static_cast<std::uint16_t>(axis);
            return extent;
        };
        if (plan_.geometry.orientation == GemmOrientation::Normal) {
            // Batch axes align from the end; those the left operand lacks
            // come from the weights, whose batch extents are all 1.
            if (left.extents.size() > shape.rank()) return invalid_plan();
            // With an output of rank 4 and a left operand of rank 3, missing is 1: output axis 1
            // takes left axis 0, and output axis 0 keeps its full length.
            const std::size_t missing = shape.rank() - left.extents.size();
            for (std::size_t axis = missing; axis + 2 < shape.rank(); ++axis)
                extents[axis] = numbered(left.extents[axis - missing], axis);
        }
        extents[roles_.output_rows] = numbered(left.extents[roles_.left_rows], roles_.output_rows);
        extents[roles_.output_columns] = {static_cast<std::uint16_t>(roles_.output_columns),
                                          columns.start, columns.logical_end, columns.end};
        return TensorRegion(std::move(extents));
    }

    // The result shard on the tile that can take the partial in place, else
    // a staging shard of the partial's own.
    std::expected<ShardView, LowLoweringError> partial_view(std::uint16_t tile,
                                                            const TensorRegion& extents) {
        const Layout& layout = partial_type_->format.layout;
        for (const LowShardId id : output_) {
            const LowShard& shard = state_.shard(id);
            const Layout& stored = shard.tensor_type.format.layout;
            // The kernel writes in the partial's order and memory class, so a result shard that
            // differs in either can't be written directly.
            if (shard.tile != tile || stored.order != layout.order ||
                stored.memory_class != layout.memory_class ||
                shard.extents.size() != extents.size())
                continue;
            bool holds = true;
            for (std::size_t index = 0; index < extents.size() && holds; ++index)
                holds = contains(shard.extents[index], extents[index]);
            // The view has the partial's extents, not the shard's, because the result shard may be
            // larger.
            if (holds) return ShardView{id, extents};
        }
        const auto staging = ZELK_TRY(state_.push_shard(LowShard{
            .id = {},
            .tile = tile,
            .tensor_type = *partial_type_,
            .extents = extents,
            .definition = ShardDefinition::Staging{},
        }));
        return state_.full_view(staging);
    }

    // Takes the first shard that the search yields, or nothing if no shard holds the block. Both
    // the choice of staging and each single panel use it, so the same question gets the same
    // shard.
    std::optional<LowShardId> first_source(const ColumnBounds& columns, std::uint32_t start,
                                           std::uint32_t end) const {
        for (const LowShardId id :
             matrix_shards_for_block(state_, right_, roles_.right_columns, roles_.right_inner,
                                     columns.start, columns.end, start, end))
            return id;
        return std::nullopt;
    }

    std::expected<ShardView, LowLoweringError> weight_block(LowShardId shard, std::uint32_t start,
                                                            std::uint32_t end,
                                                            const ColumnBounds& columns) const {
        const ViewRange ranges[] = {{roles_.right_inner, start, end},
                                    {roles_.right_columns, columns.start, columns.end}};
        return state_.narrow_view(shard, ranges);
    }

    // Narrows from the shard that backs the resident view, which with dispatch slices may not be
    // the left shard itself.
    std::expected<ShardView, LowLoweringError> left_block(const ShardView& resident,
                                                          std::uint32_t start, std::uint32_t end) {
        const ViewRange range[] = {{roles_.left_inner, start, end}};
        return state_.narrow_view(resident.shard, range);
    }

    // The weights' staging shard on the tile, made on first use.
    std::expected<LowShardId, LowLoweringError> weight_staging(std::uint16_t tile, LowShardId source,
                                                               const ShardExtent& inner) {
        // Weights from different first sources get separate buffers, as the buffer copies the
        // source's type and its extents outside the inner axis.
        const auto key = std::pair(tile, source);
        if (const auto found = staging_.find(key); found != staging_.end()) return found->second;
        const LowShard& from = state_.shard(source);
        // The buffer has the source's columns but the left shard's inner range, so it can collect
        // rows from several shards: a source with rows [0, 64) and an inner share [0, 256) give a
        // buffer with rows [0, 256).
        TensorRegion extents = from.extents;
        ShardExtent& rows = extents[roles_.right_inner];
        rows.start = inner.start;
        rows.logical_end = inner.logical_end;
        rows.physical_end = inner.physical_end;
        const auto id = ZELK_TRY(state_.push_shard(LowShard{
            .id = {},
            .tile = tile,
            .tensor_type = from.tensor_type,
            .extents = std::move(extents),
            .definition = ShardDefinition::ExchangeStaging{},
        }));
        staging_.emplace(key, id);
        return id;
    }

    // Queues the work that turns one left shard into its partial product. The inner share is cut
    // into blocks and each block into panels; each panel finds its own source and is read in
    // place, copied or sent to the staging shard, and then the runs for the block are queued.
    std::expected<void, LowLoweringError> compute_left_shard(LowShardId left,
                                                             const ShardView& resident,
                                                             const ShardExtent& inner,
                                                             const ColumnBounds& columns,
                                                             std::uint32_t width) {
        const LowShard& shard = state_.shard(left);
        // The tile is copied out and the extents are computed before partial_view(), which may
        // push a shard and thereby move the one that `shard` refers to.
        const std::uint16_t tile = shard.tile;
        const TensorRegion extents = ZELK_TRY(partial_extents(shard, columns));
        const ShardView output = ZELK_TRY(partial_view(tile, extents));
        // Grouped by region: the tiles holding the other inner shares of the same rows and columns
        // add their partials under the same key, and the reduction sums each group.
        partials_[extents.physical()].emplace_back(tile, output);

        // Only the first panel is looked up here, to decide about staging. The sum may saturate
        // near the end of the range, and the minimum then still gives the physical end.
        const auto first = first_source(
            columns, inner.start,
            std::min(saturating_sum(inner.start, panel_rows_), inner.physical_end));
        if (!first) return invalid_plan();
        const ShardExtent& first_rows = state_.shard(*first).extents[roles_.right_inner];
        const bool local_first = state_.shard(*first).tile == tile;
        const bool covers_inner =
            first_rows.start <= inner.start && first_rows.physical_end >= inner.physical_end;
        // Staged to match remote weights, a shard of the tile's own holding
        // exactly these rows would be copied whole into a staging of its own
        // type and box: the weights are read in place, run for run as staged.
        const bool in_place = stage_local_ && local_first && first_rows.start == inner.start &&
                              first_rows.logical_end == inner.logical_end &&
                              first_rows.physical_end == inner.physical_end;
        // Stays empty only when the tile's own shard covers the full inner share and MatchRemote
        // isn't asked for. In place, it names the weight shard itself, so the code below can treat
        // both cases alike.
        std::optional<LowShardId> staging;
        if (in_place)
            staging = *first;
        else if (!local_first || !covers_inner || stage_local_)
            staging = ZELK_TRY(weight_staging(tile, *first, inner));

        const std::uint32_t block = plan_.geometry.block.inner;
        // Only the first run may initialize the output; the later ones add to it, so a second
        // Initialize would throw away the earlier blocks.
        bool first_block = true;
        for (std::uint32_t s = inner.start; s < inner.physical_end;) {
            const std::uint32_t e = ZELK_TRY(checked_sum(s, block));
            std::vector<Panel> panels;
            // Panels are looked up one by one, so a block may draw on several shards. A block of
            // 128 with 64-row panels has the panels [s, s + 64) and [s + 64, s + 128).
            for (std::uint32_t t = s; t < e;) {
                const std::uint32_t panel_end = ZELK_TRY(checked_sum(t, panel_rows_));
                const auto source = first_source(columns, t, panel_end);
                if (!source) return invalid_plan();
                Panel panel{t, ZELK_TRY(weight_block(*source, t, panel_end, columns)), std::nullopt};
                if (state_.shard(*source).tile != tile || stage_local_) {
                    // Reached without a buffer when the first shard was local and covering but
                    // this panel's source is on another tile.
                    if (!staging) return invalid_plan();
                    panel.staged = ZELK_TRY(weight_block(*staging, t, panel_end, columns));
                    if (in_place) {
                        // The block is already where the run reads it.
                    } else if (state_.shard(*source).tile == tile) {
                        ZELK_TRY(append_logical_span_copies(state_, panel.source,
                                                            *panel.staged, tile, copies_));
                    } else {
                        // Keyed by the source view, so tiles that need the same panel become
                        // destinations of one transfer.
                        transfers_[panel.source].push_back(*panel.staged);
                    }
                }
                panels.push_back(std::move(panel));
                t = panel_end;
            }

            // A panel without a staged view is read straight from its source shard.
            const bool any_direct = std::any_of(panels.begin(), panels.end(),
                                                [](const Panel& panel) { return !panel.staged; });
            // A run takes its weights as one view, and panels lying in different shards can't form
            // one. If any panel is read directly, each panel gets its own smaller run: a block of
            // 128 with 64-row panels becomes two runs with an inner block of 64.
            if (panels.size() >= 2 && any_direct) {
                for (std::size_t j = 0; j < panels.size(); ++j) {
                    const Panel& panel = panels[j];
                    const std::uint32_t end = ZELK_TRY(checked_sum(panel.start, panel_rows_));
                    // Just the first panel of the first block initializes the output.
                    ZELK_TRY(push_run(tile, first_block && j == 0, panel_rows_, width,
                                      ZELK_TRY(left_block(resident, panel.start, end)),
                                      panel.staged ? *panel.staged : panel.source, output));
                }
            } else {
                ShardView weights;
                if (panels.size() == 1 && !panels.front().staged) {
                    weights = panels.front().source;
                } else {
                    if (!staging) return invalid_plan();
                    // All panels are staged here, so the buffer holds the full range [s, e) and
                    // one run can read it.
                    weights = ZELK_TRY(weight_block(*staging, s, e, columns));
                }
                ZELK_TRY(push_run(tile, first_block, block, width, ZELK_TRY(left_block(resident, s, e)),
                                  std::move(weights), output));
            }
            first_block = false;
            s = e;
        }
        return {};
    }

    // Adjusts the plan's kernel to this run and queues it. It is not appended yet, since the
    // transfers and copies it depends on have to come first in the work list.
    std::expected<void, LowLoweringError> push_run(std::uint16_t tile, bool initialize,
                                                   std::uint32_t inner_block,
                                                   std::uint32_t output_columns, ShardView left,
                                                   ShardView weights, const ShardView& output) {
        TileKernelSpec kernel = initialize ? initialize_ : accumulate_;
        auto* gemm = std::get_if<TileKernelSpec::Gemm>(&kernel.value);
        // The kernel is only known to be a GEMM by this check; the fields start out as FillZero.
        if (gemm == nullptr) return invalid_plan();
        // The plan's block is an upper limit: runs over a single panel or a narrow partition have
        // to state their real size.
        gemm->inner_block = inner_block;
        gemm->output_columns = output_columns;
        // The load has to match the memory the weights are actually read from, which may be a
        // staging shard or the weight shard itself.
        gemm->weights = state_.shard(weights.shard).tensor_type.format.layout.memory_class ==
                                MemoryClass::Standard
                            ? GemmWeightLoad::Standard
                            : GemmWeightLoad::Interleaved;
        runs_.emplace_back(
            tile, KernelRun({operation_.source, result_value_, WorkReason::OperatorKernel{}},
                            std::move(kernel),
                            {KernelOperand{{std::move(left)}}, KernelOperand{{std::move(weights)}}},
                            output, KernelRequirements::Operator{kernel_requirements_}));
        return {};
    }

    // The order matters: the exchange and the local copies fill the buffers that the runs read.
    // All transfers share one phase, whatever partition they were queued for.
    std::expected<void, LowLoweringError> emit() {
        // Provenance uses the operation's own numbering, in which the weights are input 0 when the
        // operands are swapped.
        const std::uint16_t weight_input =
            plan_.geometry.orientation == GemmOrientation::Normal ? 1 : 0;
        ZELK_TRY(state_.append_phase(
            std::move(transfers_),
            {operation_.source, right_value_, WorkReason::OperatorInput{weight_input}}, tiles_));
        for (auto& [tile, copy] : copies_)
            ZELK_TRY(state_.append_local_copy(tiles_, tile, std::move(copy)));
        for (auto& [tile, run] : runs_) ZELK_TRY(state_.append_kernel(tiles_, tile, std::move(run)));
        return {};
    }

    LoweringState& state_;
    const MidOperation& operation_;
    const BlockedGemmPlan& plan_;
    const ParallelReductionPlan& parallel_;
    const OperatorRequirements& requirements_;
    std::span<TileWorkList> tiles_;

    // Placeholders until lower() asks the plan for the real kernels.
    TileKernelSpec initialize_ = TileKernelSpec::FillZero{};
    TileKernelSpec accumulate_ = TileKernelSpec::FillZero{};
    std::uint16_t result_row_partitions_ = 0;
    std::uint16_t result_column_partitions_ = 0;

    MidValueId left_value_;
    MidValueId right_value_;
    MidValueId result_value_;
    // Left operand first, unlike requirements_, which keeps the operation's order.
    OperatorRequirements kernel_requirements_;
    bool dispatch_slices_ = false;
    bool stage_local_ = false;
    std::uint32_t panel_rows_ = default_panel_rows;
    std::vector<LowShardId> left_;
    std::vector<LowShardId> right_;
    std::vector<LowShardId> output_;
    std::size_t left_rank_ = 0;
    AxisRoles roles_;

    std::optional<AxisTiling> column_tiling_;
    std::uint32_t grain_ = 0;
    std::vector<ColumnBounds> columns_;
    std::optional<TensorType> partial_type_;
    std::optional<ResolvedLayout> resolved_partial_;

    // Filled by form_replica_groups() for each left shard, so the lookup in compute_partition()
    // finds an entry.
    std::map<LowShardId, std::uint16_t> replica_;
    std::map<LowShardId, ShardView> resident_;
    std::map<std::pair<std::uint16_t, LowShardId>, LowShardId> staging_;
    // Queued work of all partitions, moved into the state by emit().
    TransferMap transfers_;
    TileCopies copies_;
    std::vector<std::pair<std::uint16_t, KernelRun>> runs_;
    PartialGroups partials_;
};

}  // namespace

// True if the shard holds the full rectangle of columns and inner rows. The physical ends are
// compared, so padding counts as held, and a shard without one of the axes holds nothing.
bool holds_matrix_block(const LowShard& shard, std::size_t column_axis, std::size_t inner_axis,
                        std::uint32_t column_start, std::uint32_t column_end,
                        std::uint32_t inner_start, std::uint32_t inner_end) {
    if (column_axis >= shard.extents.size() || inner_axis >= shard.extents.size()) return false;
    const ShardExtent& columns = shard.extents[column_axis];
    const ShardExtent& rows = shard.extents[inner_axis];
    return columns.start <= column_start && columns.physical_end >= column_end &&
           rows.start <= inner_start && rows.physical_end >= inner_end;
}

std::expected<void, LowLoweringError> lower_parallel_reduction_gemm(
    LoweringState& state, const MidOperation& operation, const BlockedGemmPlan& plan,
    const OperatorRequirements& requirements, std::span<TileWorkList> tiles) {
    // Other distributions are refused here, so the class can rely on having a reduction plan.
    const auto* parallel =
        plan.geometry.distribution.get_if<GemmDistribution::ParallelReduction>();
    if (parallel == nullptr) return invalid_plan();
    return ParallelReductionGemm(state, operation, plan, parallel->plan, requirements, tiles)
        .lower();
}

}  // namespace zelk::codegen::low
