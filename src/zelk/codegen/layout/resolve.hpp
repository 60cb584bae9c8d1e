#pragma once

// A layout resolved against one shape, and the per-tile shards it yields.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/layout_error.hpp"
#include "zelk/codegen/layout/region.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen {

// One partition of an axis: data in [start, logical_end) in logical tensor
// coordinates, stored width physical_end - start.
struct AxisBounds {
    std::uint32_t start = 0;
    std::uint32_t logical_end = 0;
    std::uint32_t physical_end = 0;

    friend bool operator==(const AxisBounds&, const AxisBounds&) = default;
};

// The stored range [start, end) of one axis on one tile.
struct AxisRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    friend bool operator==(const AxisRange&, const AxisRange&) = default;
};

// How the blocks of one padding group are dealt: `base_blocks` to every
// partition of the group, one more to the first `remainder`.
struct PartitionGeometry {
    std::uint32_t partitions_per_group = 0;
    std::uint32_t blocks_per_group = 0;
    std::uint32_t base_blocks = 0;
    std::uint32_t remainder = 0;

    friend bool operator==(const PartitionGeometry&, const PartitionGeometry&) = default;
};

// Bounds of partition `coordinate` of an axis with the given padded and logical
// extents; `axis` only labels the errors.
[[nodiscard]] std::expected<AxisBounds, LayoutError> resolve_axis_bounds(
    const AxisTiling& tiling, std::uint32_t padded_extent, std::uint32_t logical_extent,
    std::uint32_t coordinate, std::uint64_t axis);

// Whether tile t holding partition (t / stride) mod partitions of every entry
// puts every combination of partitions on exactly `replicas` of the tiles.
[[nodiscard]] std::expected<void, LayoutError> validate_tile_mapping(
    std::span<const AxisTiling> axes, std::uint16_t replicas,
    std::span<const std::uint32_t> strides, std::uint16_t tile_count);

// Whether the strides of the entries with more than one partition form one
// mixed-radix chain starting at a divisor of `replicas`.
[[nodiscard]] bool has_regular_tile_mapping(std::span<const AxisTiling> axes,
                                            std::uint16_t replicas,
                                            std::span<const std::uint32_t> strides);

// A tiled axis of a resolved layout. Its width functions assume the geometry
// that resolution has checked, so only `Layout::resolve` builds one.
class ResolvedAxis {
  public:
    [[nodiscard]] std::uint64_t index() const { return index_; }
    [[nodiscard]] const AxisTiling& tiling() const { return tiling_; }
    [[nodiscard]] std::uint32_t tile_stride() const { return tile_stride_; }

    // Partition of this axis that a tile holds.
    [[nodiscard]] std::uint32_t partition_of(std::uint16_t tile) const {
        return (tile / tile_stride_) % tiling_.partitions;
    }

    [[nodiscard]] std::expected<AxisBounds, LayoutError> bounds(const TensorShape& shape,
                                                                const TensorShape& padded_shape,
                                                                std::uint32_t coordinate) const;

    [[nodiscard]] PartitionGeometry partition_geometry(const TensorShape& padded_shape) const;
    // `blocks` blocks rounded up to the shard padding multiple, saturating at 2^32 - 1.
    [[nodiscard]] std::uint32_t padded_block_width(std::uint64_t blocks) const;
    // Stored width of the widest partition.
    [[nodiscard]] std::uint32_t maximum_physical_extent(const TensorShape& padded_shape) const;
    // Stored widths summed over all partitions, saturating at 2^64 - 1.
    [[nodiscard]] std::uint64_t total_physical_extent(const TensorShape& padded_shape) const;

  private:
    friend struct Layout;

    ResolvedAxis(std::uint64_t index, AxisTiling tiling, std::uint32_t tile_stride)
        : index_(index), tiling_(std::move(tiling)), tile_stride_(tile_stride) {}

    std::uint32_t padded_extent(const TensorShape& padded_shape) const;

    std::uint64_t index_;
    AxisTiling tiling_;
    std::uint32_t tile_stride_;
};

struct ResolvedOwnership {
    // The tensor, flattened row-major, owned in whole grains.
    struct Linear {
        std::uint32_t grain;
        friend bool operator==(const Linear&, const Linear&) = default;
    };
    // Every tile owns one partition of each tiled axis.
    struct Axes {
        friend bool operator==(const Axes&, const Axes&) = default;
    };

    std::variant<Linear, Axes> value;

    friend bool operator==(const ResolvedOwnership&, const ResolvedOwnership&) = default;
};

// The box of the tensor that one tile stores.
struct ResolvedShard {
    std::uint16_t tile = 0;
    TensorRegion extents;

    friend bool operator==(const ResolvedShard&, const ResolvedShard&) = default;
};

// The row pieces that linear ownership cuts one tile's grains into, by their
// element counts, in order: `first`, then `whole_rows` pieces of a whole row
// of the last axis, then `last` unless it is 0 (the grains end in the row of
// the first piece). Counts alone: a huge tensor has millions of pieces.
struct LinearRowPieces {
    std::uint64_t first = 0;
    std::uint64_t whole_rows = 0;
    std::uint64_t last = 0;

    friend bool operator==(const LinearRowPieces&, const LinearRowPieces&) = default;
};

// A layout that `Layout::resolve` accepted for a shape. Every query answers
// without error; a failure inside one is a broken invariant.
class ResolvedLayout {
  public:
    [[nodiscard]] const TensorShape& shape() const { return shape_; }
    [[nodiscard]] const TensorShape& padded_shape() const { return padded_shape_; }
    [[nodiscard]] std::uint16_t tile_count() const { return tile_count_; }
    [[nodiscard]] std::uint16_t replicas() const { return replicas_; }
    [[nodiscard]] std::span<const ResolvedAxis> axes() const { return axes_; }
    [[nodiscard]] const ResolvedOwnership& ownership() const { return ownership_; }

    // The first tiled axis with that tensor-axis index; null when not tiled.
    [[nodiscard]] const ResolvedAxis* axis(std::uint64_t index) const;
    [[nodiscard]] std::optional<AxisBounds> axis_bounds(std::uint64_t axis,
                                                        std::uint32_t coordinate) const;

    // One shard per tile in tile order (axis ownership), or the row pieces of
    // every tile's grains (linear ownership); cross-checked against tile_elements.
    [[nodiscard]] std::vector<ResolvedShard> shard_extents() const;
    [[nodiscard]] std::vector<ResolvedShard> linear_shard_extents(std::uint32_t grain) const;
    // The pieces `linear_shard_extents` gives one tile, counted without listing
    // them; absent for axis ownership or a tile outside the group.
    [[nodiscard]] std::optional<LinearRowPieces> linear_row_pieces(std::uint16_t tile) const;

    // Elements one tile stores, padding included; absent for a tile outside the group.
    [[nodiscard]] std::optional<std::uint64_t> tile_elements(std::uint16_t tile) const;
    [[nodiscard]] std::uint64_t total_elements() const;
    [[nodiscard]] std::uint64_t maximum_tile_elements() const;
    [[nodiscard]] bool has_empty_shards() const;
    [[nodiscard]] std::optional<std::uint32_t> maximum_axis_extent(std::uint64_t axis) const;
    [[nodiscard]] std::optional<AxisRange> tile_axis_range(std::uint16_t tile,
                                                           std::uint64_t axis) const;

  private:
    friend struct Layout;

    ResolvedLayout(TensorShape shape, TensorShape padded_shape, std::uint16_t tile_count,
                   std::uint16_t replicas, std::vector<ResolvedAxis> axes,
                   ResolvedOwnership ownership)
        : shape_(std::move(shape)),
          padded_shape_(std::move(padded_shape)),
          tile_count_(tile_count),
          replicas_(replicas),
          axes_(std::move(axes)),
          ownership_(ownership) {}

    // Bounds of every partition of every tiled axis, in the order of `axes_`.
    using PartitionTable = std::vector<std::vector<AxisBounds>>;

    [[nodiscard]] AxisBounds partition_bounds(const ResolvedAxis& axis,
                                              std::uint32_t partition) const;
    [[nodiscard]] PartitionTable partition_table() const;
    [[nodiscard]] std::vector<ResolvedShard> axis_shard_extents(const PartitionTable& table) const;
    // `bounds_of(position, partition)` gives the bounds of a partition of axes_[position].
    template <class BoundsOf>
    [[nodiscard]] std::optional<std::uint64_t> axis_tile_elements(std::uint16_t tile,
                                                                  BoundsOf bounds_of) const;
    void cross_check(std::span<const ResolvedShard> shards, const PartitionTable& table) const;

    TensorShape shape_;
    TensorShape padded_shape_;
    std::uint16_t tile_count_;
    std::uint16_t replicas_;
    std::vector<ResolvedAxis> axes_;
    ResolvedOwnership ownership_;
};

}  // namespace zelk::codegen

template <>
struct fmt::formatter<zelk::codegen::AxisBounds> : zelk::support::PlainFormatter {
    auto format(const zelk::codegen::AxisBounds& bounds, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(),
                              "AxisBounds {{ start: {}, logical_end: {}, physical_end: {} }}",
                              bounds.start, bounds.logical_end, bounds.physical_end);
    }
};

template <>
struct fmt::formatter<zelk::codegen::AxisRange> : zelk::support::PlainFormatter {
    auto format(const zelk::codegen::AxisRange& range, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}..{}", range.start, range.end);
    }
};

template <>
struct fmt::formatter<zelk::codegen::LinearRowPieces> : zelk::support::PlainFormatter {
    auto format(const zelk::codegen::LinearRowPieces& pieces, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(),
                              "LinearRowPieces {{ first: {}, whole_rows: {}, last: {} }}",
                              pieces.first, pieces.whole_rows, pieces.last);
    }
};

template <>
struct fmt::formatter<zelk::codegen::ResolvedShard> : zelk::support::PlainFormatter {
    auto format(const zelk::codegen::ResolvedShard& shard, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "ResolvedShard {{ tile: {}, extents: {} }}", shard.tile,
                              shard.extents);
    }
};
