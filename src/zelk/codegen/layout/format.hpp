#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/axis.hpp"
#include "zelk/codegen/layout/layout_error.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen {

// Class of tile memory holding a tensor's shards: standard memory elements, or
// interleaved memory from address 0x80000.
enum class MemoryClass : std::uint8_t { Standard, Interleaved };

[[nodiscard]] constexpr std::string_view name(MemoryClass memory_class) {
    return memory_class == MemoryClass::Standard ? "Standard" : "Interleaved";
}

// What resolution does with an extent that is not a multiple of the unit it
// must have: fail, or pad with zero elements.
enum class Padding : std::uint8_t { Reject, Zero };

// Operand role in the tile's matrix unit whose native element order a shard uses.
enum class AmpOrder : std::uint8_t {
    Left,
    TransposedLeft,
    TransposedRight,
    Output,
    TransposedOutput
};

// Traversal order of the micro-panels of a 16-bit operand.
enum class F16MicroPanelOrder : std::uint8_t { RowsThenColumns, ColumnsThenRows };

// Numbering of the tiles of a GEMM result grid: along the result columns first,
// or along the rows first.
enum class GridOrder : std::uint8_t { ColumnsFast, RowsFast };

[[nodiscard]] constexpr std::string_view name(Padding padding) {
    return padding == Padding::Reject ? "Reject" : "Zero";
}
[[nodiscard]] constexpr std::string_view name(AmpOrder order) {
    switch (order) {
        case AmpOrder::Left:
            return "Left";
        case AmpOrder::TransposedLeft:
            return "TransposedLeft";
        case AmpOrder::TransposedRight:
            return "TransposedRight";
        case AmpOrder::Output:
            return "Output";
        case AmpOrder::TransposedOutput:
            return "TransposedOutput";
    }
    return "Left";
}
[[nodiscard]] constexpr std::string_view name(F16MicroPanelOrder order) {
    return order == F16MicroPanelOrder::RowsThenColumns ? "RowsThenColumns" : "ColumnsThenRows";
}
[[nodiscard]] constexpr std::string_view name(GridOrder order) {
    return order == GridOrder::ColumnsFast ? "ColumnsFast" : "RowsFast";
}

// A matrix stored as blocks of row_block x column_block elements, or the same
// blocking of the transposed matrix. Both kinds carry the same fields.
struct BlockMajorOrder {
    enum class Kind : std::uint8_t { Matrix, TransposedMatrix };

    Kind kind = Kind::Matrix;
    std::uint16_t row_block = 0;
    std::uint16_t column_block = 0;

    [[nodiscard]] static constexpr BlockMajorOrder matrix(std::uint16_t row_block,
                                                          std::uint16_t column_block) {
        return {Kind::Matrix, row_block, column_block};
    }
    [[nodiscard]] static constexpr BlockMajorOrder transposed_matrix(std::uint16_t row_block,
                                                                     std::uint16_t column_block) {
        return {Kind::TransposedMatrix, row_block, column_block};
    }

    friend constexpr auto operator<=>(const BlockMajorOrder&, const BlockMajorOrder&) = default;
    friend constexpr bool operator==(const BlockMajorOrder&, const BlockMajorOrder&) = default;
};

// Physical order of the elements inside one shard; RowMajor < BlockMajor < Amp.
struct ElementOrder {
    struct RowMajor {
        friend constexpr auto operator<=>(const RowMajor&, const RowMajor&) = default;
        friend constexpr bool operator==(const RowMajor&, const RowMajor&) = default;
    };

    std::variant<RowMajor, BlockMajorOrder, AmpOrder> value;

    [[nodiscard]] static constexpr ElementOrder row_major() { return {RowMajor{}}; }
    [[nodiscard]] static constexpr ElementOrder block_major(BlockMajorOrder order) {
        return {order};
    }
    [[nodiscard]] static constexpr ElementOrder amp(AmpOrder order) { return {order}; }

    [[nodiscard]] constexpr bool is_row_major() const {
        return std::holds_alternative<RowMajor>(value);
    }
    [[nodiscard]] constexpr std::optional<BlockMajorOrder> block_major_order() const {
        if (const auto* order = std::get_if<BlockMajorOrder>(&value)) return *order;
        return std::nullopt;
    }
    [[nodiscard]] constexpr std::optional<AmpOrder> amp_order() const {
        if (const auto* order = std::get_if<AmpOrder>(&value)) return *order;
        return std::nullopt;
    }

    // The questions plan search and pricing ask of an order (a fixed table).
    [[nodiscard]] bool requires_direct_population() const;
    [[nodiscard]] bool supports_row_major_population() const;
    [[nodiscard]] std::optional<F16MicroPanelOrder> f16_micro_panel_order() const;
    // Column grain, in elements, that a linear ownership must keep so that the
    // order survives it; absent when no grain keeps it.
    [[nodiscard]] std::optional<std::uint32_t> retained_linear_column_grain(
        Precision precision) const;

    [[nodiscard]] std::uint64_t hash() const;

    friend constexpr auto operator<=>(const ElementOrder&, const ElementOrder&) = default;
    friend constexpr bool operator==(const ElementOrder&, const ElementOrder&) = default;
};

// How one axis is cut into partitions: split into `padding_groups` equal groups,
// each padded to `padding_multiple` and dealt in blocks of `block_size` to its
// partitions; a partition's stored width is rounded to `shard_padding_multiple`.
// Nothing is checked here: `Layout::resolve` rejects what does not fit.
struct AxisTiling {
    TensorAxis axis;
    std::uint16_t partitions;
    std::uint16_t padding_groups;
    std::uint32_t block_size;
    std::uint32_t padding_multiple;
    std::uint32_t shard_padding_multiple;
    Padding padding;
    // Distance in tile numbers between consecutive partitions; derived when absent.
    std::optional<std::uint16_t> tile_stride;

    // One padding group, padding multiple = block size, no shard padding, derived stride.
    AxisTiling(TensorAxis axis, std::uint16_t partitions, std::uint32_t block_size, Padding padding)
        : axis(axis),
          partitions(partitions),
          padding_groups(1),
          block_size(block_size),
          padding_multiple(block_size),
          shard_padding_multiple(1),
          padding(padding) {}

    [[nodiscard]] AxisTiling with_tile_stride(std::uint16_t stride) const {
        AxisTiling tiling = *this;
        tiling.tile_stride = stride;
        return tiling;
    }
    [[nodiscard]] AxisTiling with_padding_groups(std::uint16_t groups) const {
        AxisTiling tiling = *this;
        tiling.padding_groups = groups;
        return tiling;
    }
    [[nodiscard]] AxisTiling with_shard_padding_multiple(std::uint32_t multiple) const {
        AxisTiling tiling = *this;
        tiling.shard_padding_multiple = multiple;
        return tiling;
    }

    [[nodiscard]] std::uint64_t hash() const;

    friend auto operator<=>(const AxisTiling&, const AxisTiling&) = default;
    friend bool operator==(const AxisTiling&, const AxisTiling&) = default;
};

// How a tensor spreads over `tile_count` tiles, each distinct shard held by
// `replicas` tiles. Axes no entry names are not cut.
struct TensorTiling {
    std::uint16_t tile_count = 0;
    std::uint16_t replicas = 0;
    std::vector<AxisTiling> axes;

    // Whole grains of `grain` consecutive row-major elements over the tiles.
    [[nodiscard]] static TensorTiling linear(std::uint16_t tile_count, std::uint32_t grain);
    // Every tile holds the whole tensor.
    [[nodiscard]] static TensorTiling replicated(std::uint16_t tile_count);
    // One axis over the tiles in blocks of 1.
    [[nodiscard]] static TensorTiling sharded(TensorAxis axis, std::uint16_t tile_count);

    // The grain of a tiling whose only entry is Linear.
    [[nodiscard]] std::optional<std::uint32_t> linear_grain() const;

    // The effective tile stride of every entry, in entry order: explicit, or the
    // running product of `replicas` and the partitions of the entries before it.
    [[nodiscard]] std::expected<std::vector<std::uint32_t>, LayoutError> axis_strides() const;

    [[nodiscard]] std::uint64_t hash() const;

    friend auto operator<=>(const TensorTiling&, const TensorTiling&) = default;
    friend bool operator==(const TensorTiling&, const TensorTiling&) = default;
};

class ResolvedLayout;  // resolve.hpp

// Element order, tiling and memory class of a tensor; a description that
// `resolve` checks against a concrete shape.
struct Layout {
    ElementOrder order;
    TensorTiling tiling;
    MemoryClass memory_class = MemoryClass::Standard;

    // Row-major order in standard memory over the given tiling.
    [[nodiscard]] static Layout row_major(TensorTiling tiling);

    // The named layouts of the operators (presets.cpp). Each is a pure function
    // of its arguments that checks nothing; `resolve` decides whether it fits.
    // Unsigned 16-bit arguments that multiply into a tile count saturate, or
    // give 0 for the block-major storage layouts, and resolution rejects that.
    //
    // A GEMM grid of R row and C column partitions over R x C tiles puts grid
    // position (i, j) on tile i x C + j (ColumnsFast) or j x R + i (RowsFast),
    // and the left operand's rows, the weights' columns and the output block of
    // that position meet there.

    // Row-major in standard memory, linear ownership in grains of `grain` elements.
    [[nodiscard]] static Layout logical_linear(std::uint16_t tile_count, std::uint32_t grain);
    // The order and memory class of `layout` with linear ownership.
    [[nodiscard]] static Layout with_retained_order_linear_ownership(const Layout& layout,
                                                                     std::uint16_t tile_count,
                                                                     std::uint32_t grain);
    // Rows (the second-last axis) over the tiles, one partition each.
    [[nodiscard]] static Layout row_sharded(std::uint16_t tile_count);

    // Query rows over `query_partitions` tiles per head, heads over the rest.
    [[nodiscard]] static TensorTiling attention_tiling(std::uint16_t heads,
                                                       std::uint16_t query_partitions);
    [[nodiscard]] static Layout attention_query(std::uint16_t heads,
                                                std::uint16_t query_partitions);
    [[nodiscard]] static Layout attention_key(std::uint16_t heads, std::uint16_t key_partitions);
    [[nodiscard]] static Layout attention_block_major_key_value(std::uint16_t heads,
                                                                std::uint16_t key_partitions);
    [[nodiscard]] static Layout attention_output(std::uint16_t heads,
                                                 std::uint16_t query_partitions);

    [[nodiscard]] static Layout amp_left(std::uint16_t inner, std::uint16_t tile_count);
    [[nodiscard]] static Layout block_major_matrix(std::uint16_t row_block,
                                                   std::uint16_t tile_count);
    [[nodiscard]] static Layout amp_output(std::uint16_t tile_count);
    [[nodiscard]] static Layout amp_left_result(std::uint16_t tile_count);

    // amp_left itself for one column partition and one row per tile.
    [[nodiscard]] static Layout amp_left_grid(std::uint16_t inner, std::uint16_t tile_count,
                                              std::uint16_t row_partitions,
                                              std::uint16_t column_partitions,
                                              GridOrder grid_order);
    // Replicas fastest, then inner partitions, then rows.
    [[nodiscard]] static Layout amp_left_parallel_grid(std::uint16_t inner,
                                                       std::uint16_t tile_count,
                                                       std::uint16_t row_partitions,
                                                       std::uint16_t column_partitions,
                                                       std::uint16_t inner_partitions);
    [[nodiscard]] static Layout amp_transposed_left_parallel_grid(std::uint16_t inner,
                                                                  std::uint16_t tile_count,
                                                                  std::uint16_t row_partitions,
                                                                  std::uint16_t column_partitions,
                                                                  std::uint16_t inner_partitions);
    [[nodiscard]] static Layout block_major_matrix_grid(
        std::uint16_t inner, std::uint32_t output_column_block, std::uint16_t tile_count,
        std::uint16_t row_partitions, std::uint16_t column_partitions, GridOrder grid_order);
    // Columns fastest, then copies, then inner partitions.
    [[nodiscard]] static Layout block_major_matrix_storage(std::uint16_t inner_block,
                                                           std::uint32_t output_column_block,
                                                           std::uint16_t column_partitions,
                                                           std::uint16_t inner_partitions,
                                                           std::uint16_t copies,
                                                           MemoryClass memory_class);
    [[nodiscard]] static Layout transposed_block_major_matrix_storage(
        std::uint16_t inner_block, std::uint32_t output_column_block,
        std::uint16_t column_partitions, std::uint16_t inner_partitions, std::uint16_t copies,
        MemoryClass memory_class);
    // amp_output itself for blocks of 64, one column partition and one row per tile.
    [[nodiscard]] static Layout amp_output_grid(std::uint32_t output_column_block,
                                                std::uint16_t tile_count,
                                                std::uint16_t row_partitions,
                                                std::uint16_t column_partitions,
                                                GridOrder grid_order);
    [[nodiscard]] static Layout amp_left_result_grid(std::uint32_t output_column_block,
                                                     std::uint16_t tile_count,
                                                     std::uint16_t row_partitions,
                                                     std::uint16_t column_partitions,
                                                     GridOrder grid_order);
    // Never shortened to a plain layout.
    [[nodiscard]] static Layout amp_transposed_output_grid(std::uint32_t output_column_block,
                                                           std::uint16_t tile_count,
                                                           std::uint16_t row_partitions,
                                                           std::uint16_t column_partitions,
                                                           GridOrder grid_order);
    [[nodiscard]] static Layout amp_transposed_left_result_grid(std::uint32_t output_column_block,
                                                                std::uint16_t tile_count,
                                                                std::uint16_t row_partitions,
                                                                std::uint16_t column_partitions,
                                                                GridOrder grid_order);
    // amp_output itself for one column replica and one row per tile.
    [[nodiscard]] static Layout amp_output_replicated_grid(std::uint16_t tile_count,
                                                           std::uint16_t row_partitions,
                                                           std::uint16_t column_replicas);

    // Defined in resolve.cpp; include resolve.hpp to call it.
    [[nodiscard]] std::expected<ResolvedLayout, LayoutError> resolve(
        const TensorShape& shape) const;

    [[nodiscard]] std::uint64_t hash() const;

    friend auto operator<=>(const Layout&, const Layout&) = default;
    friend bool operator==(const Layout&, const Layout&) = default;
};

// Folds into `hash`, one multiply per word, the fields that set apart the
// layouts one search meets: for tables whose equality compares every field,
// where mixing every field cost more than the lookups. Mix the result once
// (`support::hash_combine`) before taking slots from it.
[[nodiscard]] std::uint64_t fold_search_fields(std::uint64_t hash, const Layout& layout) noexcept;

// Folds every field of `layout` into `hash`, one multiply and shift per word,
// where `fold_search_fields` folds a few: `Layout::hash` mixes it once, and a
// key holding several layouts may fold them all and mix once.
[[nodiscard]] std::uint64_t fold_layout(std::uint64_t hash, const Layout& layout) noexcept;

struct TensorFormat {
    Precision precision;
    Layout layout;

    // Whether a value in this format can be exchanged into `destination` as
    // 16-bit micro-panels: both F16 with the same micro-panel order.
    [[nodiscard]] bool supports_f16_micro_panel_exchange(const TensorFormat& destination) const;

    friend auto operator<=>(const TensorFormat&, const TensorFormat&) = default;
    friend bool operator==(const TensorFormat&, const TensorFormat&) = default;
};

struct TensorType {
    TensorShape shape;
    TensorFormat format;

    TensorType(TensorShape shape, Precision precision, Layout layout)
        : shape(std::move(shape)), format{precision, std::move(layout)} {}
    TensorType(TensorShape shape, TensorFormat format)
        : shape(std::move(shape)), format(std::move(format)) {}

    friend auto operator<=>(const TensorType&, const TensorType&) = default;
    friend bool operator==(const TensorType&, const TensorType&) = default;
};

}  // namespace zelk::codegen

template <>
struct fmt::formatter<zelk::codegen::MemoryClass> : zelk::support::PlainFormatter {
    auto format(zelk::codegen::MemoryClass memory_class, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::codegen::name(memory_class));
    }
};

template <>
struct fmt::formatter<zelk::codegen::Padding> : zelk::support::PlainFormatter {
    auto format(zelk::codegen::Padding padding, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::codegen::name(padding));
    }
};

template <>
struct fmt::formatter<zelk::codegen::AmpOrder> : zelk::support::PlainFormatter {
    auto format(zelk::codegen::AmpOrder order, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::codegen::name(order));
    }
};

template <>
struct fmt::formatter<zelk::codegen::GridOrder> : zelk::support::PlainFormatter {
    auto format(zelk::codegen::GridOrder order, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::codegen::name(order));
    }
};

template <>
struct fmt::formatter<zelk::codegen::F16MicroPanelOrder> : zelk::support::PlainFormatter {
    auto format(zelk::codegen::F16MicroPanelOrder order, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::codegen::name(order));
    }
};

// Debug forms.
template <>
struct fmt::formatter<zelk::codegen::BlockMajorOrder> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::BlockMajorOrder& value,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::codegen::ElementOrder> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::ElementOrder& value,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::codegen::AxisTiling> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::AxisTiling& value,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::codegen::TensorTiling> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::TensorTiling& value,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::codegen::Layout> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::Layout& value,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::codegen::TensorFormat> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::TensorFormat& value,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::codegen::TensorType> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::TensorType& value,
                                         fmt::format_context& ctx) const;
};

template <>
struct std::hash<zelk::codegen::Layout> {
    std::size_t operator()(const zelk::codegen::Layout& layout) const noexcept {
        return static_cast<std::size_t>(layout.hash());
    }
};
