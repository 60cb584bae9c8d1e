/*
 * Answers questions about element orders, builds the basic tilings, and hashes and prints layout
 * descriptions. Hashing has two routes: the small types chain `hash_combine` field by field, while
 * a whole Layout is packed into 64-bit words by `fold_layout` and mixed once at the end.
 * `fold_search_fields` is the cheaper fold that skips some fields, so equal results there do not
 * mean equal layouts. A field added to one of these types has to be added to its hash, its fold
 * and its printed form by hand.
 */
#include "zelk/codegen/layout/format.hpp"

#include <fmt/ranges.h>

#include "zelk/support/hash.hpp"

namespace zelk::codegen {
namespace {

using support::hash_combine;

std::uint64_t hash_block_major(const BlockMajorOrder& order, std::uint64_t hash) {
    hash = hash_combine(hash, static_cast<std::uint64_t>(order.kind));
    hash = hash_combine(hash, order.row_block);
    return hash_combine(hash, order.column_block);
}

}  // namespace

// Not the opposite of `supports_row_major_population`: Amp(TransposedRight) answers true to both,
// and Amp(Output) false to both.
bool ElementOrder::requires_direct_population() const {
    if (const auto block = block_major_order())
        return block->kind == BlockMajorOrder::Kind::TransposedMatrix;
    // For row-major the optional is empty and compares unequal to the enumerator, so the answer is
    // false.
    return amp_order() == AmpOrder::TransposedRight;
}

bool ElementOrder::supports_row_major_population() const {
    if (is_row_major()) return true;
    if (const auto block = block_major_order()) return block->kind == BlockMajorOrder::Kind::Matrix;
    // The dereference relies on the two returns above: with row-major and block-major gone,
    // AmpOrder is the only alternative left in the variant. A fourth alternative would need its
    // own branch before this line.
    const AmpOrder amp = *amp_order();
    return amp == AmpOrder::Left || amp == AmpOrder::TransposedRight;
}

// Maps block-major and amp orders onto one pair of traversals so that they can be compared: a
// block-major Matrix and Amp(TransposedLeft) both give ColumnsThenRows. Row-major and the two
// output orders have none.
std::optional<F16MicroPanelOrder> ElementOrder::f16_micro_panel_order() const {
    if (const auto block = block_major_order()) {
        return block->kind == BlockMajorOrder::Kind::Matrix ? F16MicroPanelOrder::ColumnsThenRows
                                                            : F16MicroPanelOrder::RowsThenColumns;
    }
    const auto amp = amp_order();
    if (!amp) return std::nullopt;
    switch (*amp) {
        case AmpOrder::Left:
        case AmpOrder::TransposedRight:
            return F16MicroPanelOrder::RowsThenColumns;
        case AmpOrder::TransposedLeft:
            return F16MicroPanelOrder::ColumnsThenRows;
        case AmpOrder::Output:
        case AmpOrder::TransposedOutput:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> ElementOrder::retained_linear_column_grain(Precision precision) const {
    if (is_row_major()) return 1;
    const auto amp = amp_order();
    // The grain spans 32 bytes whatever the precision: 16 elements of two bytes, or 8 of four. The
    // Output grain below is a fixed element count instead.
    if (amp == AmpOrder::Left) return static_cast<std::uint32_t>(32 / precision.bytes());
    if (amp == AmpOrder::Output) return 16;
    return std::nullopt;
}

std::uint64_t ElementOrder::hash() const {
    // The variant index goes in first, so orders of different alternatives start from different
    // input; row-major has no further fields and stops there.
    std::uint64_t hash = hash_combine(support::hash_seed, value.index());
    if (const auto block = block_major_order()) return hash_block_major(*block, hash);
    if (const auto amp = amp_order()) return hash_combine(hash, static_cast<std::uint64_t>(*amp));
    return hash;
}

std::uint64_t AxisTiling::hash() const {
    std::uint64_t hash = hash_combine(axis.hash(), partitions);
    hash = hash_combine(hash, padding_groups);
    hash = hash_combine(hash, block_size);
    hash = hash_combine(hash, padding_multiple);
    hash = hash_combine(hash, shard_padding_multiple);
    hash = hash_combine(hash, static_cast<std::uint64_t>(padding));
    // Presence is mixed apart from the value, because an absent stride and an explicit stride of 0
    // both contribute 0 on the next line.
    hash = hash_combine(hash, tile_stride.has_value());
    return hash_combine(hash, tile_stride.value_or(0));
}

// linear(4, 8) makes one Linear entry with 4 partitions, block size 8 and padding multiple 8.
// Under Padding::Reject an element count that is not a multiple of 8 is refused at resolution, not
// padded.
TensorTiling TensorTiling::linear(std::uint16_t tile_count, std::uint32_t grain) {
    return {tile_count, 1, {AxisTiling(TensorAxis::linear(), tile_count, grain, Padding::Reject)}};
}

// Replicas equal to the tile count with no axis entries means there is a single distinct shard,
// the uncut tensor.
TensorTiling TensorTiling::replicated(std::uint16_t tile_count) {
    return {tile_count, tile_count, {}};
}

TensorTiling TensorTiling::sharded(TensorAxis axis, std::uint16_t tile_count) {
    return {tile_count, 1, {AxisTiling(axis, tile_count, 1, Padding::Reject)}};
}

std::optional<std::uint32_t> TensorTiling::linear_grain() const {
    // The size test must come first, since `front()` on an empty vector, as in a replicated
    // tiling, is undefined.
    if (axes.size() != 1 || axes.front().axis != TensorAxis::linear()) return std::nullopt;
    return axes.front().block_size;
}

std::uint64_t TensorTiling::hash() const {
    std::uint64_t hash = hash_combine(support::hash_seed, tile_count);
    hash = hash_combine(hash, replicas);
    // The entry count goes in before the entries, which are then mixed in order, matching an
    // equality that also compares them in order.
    hash = hash_combine(hash, axes.size());
    for (const AxisTiling& axis : axes) hash = hash_combine(hash, axis.hash());
    return hash;
}

Layout Layout::row_major(TensorTiling tiling) {
    return {ElementOrder::row_major(), std::move(tiling), MemoryClass::Standard};
}

std::uint64_t Layout::hash() const {
    return hash_combine(support::hash_seed, fold_layout(support::hash_seed, *this));
}

std::uint64_t fold_layout(std::uint64_t hash, const Layout& layout) noexcept {
    // The shift carries a difference in a word's high bits down to the next.
    const auto add = [&hash](std::uint64_t word) {
        // The multiplier is odd, so for a given incoming hash both steps are reversible and two
        // different words cannot give the same result. Collisions can arise only across several
        // words.
        hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
        hash ^= hash >> 32;
    };
    const TensorTiling& tiling = layout.tiling;
    // Each field has its own bit range, so none overlaps another. A row-major layout in standard
    // memory over 4 tiles, with 1 replica and 1 entry, packs to 0x400010001. The mask keeps an
    // oversized entry count out of the replicas field.
    add(std::uint64_t{layout.order.value.index()} << 56 |
        std::uint64_t{static_cast<std::uint8_t>(layout.memory_class)} << 48 |
        std::uint64_t{tiling.tile_count} << 32 | std::uint64_t{tiling.replicas} << 16 |
        (tiling.axes.size() & 0xffff));
    // Row-major adds no word here; the variant index in the first word already tells the three
    // cases apart.
    if (const auto block = layout.order.block_major_order()) {
        add(std::uint64_t{static_cast<std::uint8_t>(block->kind)} << 32 |
            std::uint64_t{block->row_block} << 16 | block->column_block);
    } else if (const auto amp = layout.order.amp_order()) {
        add(static_cast<std::uint8_t>(*amp));
    }
    for (const AxisTiling& axis : tiling.axes) {
        add(std::uint64_t{static_cast<std::uint8_t>(axis.axis.kind())} << 48 |
            std::uint64_t{axis.axis.index()} << 32 | std::uint64_t{axis.partitions} << 16 |
            axis.padding_groups);
        add(std::uint64_t{axis.block_size} << 32 | axis.padding_multiple);
        // The presence bit at position 16 sits just above the 16-bit stride, so an absent stride
        // and an explicit 0 give different words.
        add(std::uint64_t{axis.shard_padding_multiple} << 32 |
            std::uint64_t{static_cast<std::uint8_t>(axis.padding)} << 24 |
            std::uint64_t{axis.tile_stride.has_value()} << 16 | axis.tile_stride.value_or(0));
    }
    return hash;
}

// Leaves out the axis kind, the block dimensions or amp role of the order, and the padding
// settings other than the group count. FromStart(1) and FromEnd(1) with otherwise equal entries
// therefore fold alike, and the table's equality must separate them.
std::uint64_t fold_search_fields(std::uint64_t hash, const Layout& layout) noexcept {
    // Without the shift used in `fold_layout`, a multiply carries differences upward only: two
    // block sizes, held in the high 32 bits, leave the low 32 bits of that step unchanged. Hence
    // the final mix before slots are taken.
    const auto add = [&hash](std::uint64_t word) { hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL; };
    add(std::uint64_t{layout.order.value.index()} << 48 |
        std::uint64_t{static_cast<std::uint8_t>(layout.memory_class)} << 32 |
        std::uint64_t{layout.tiling.tile_count} << 16 | layout.tiling.replicas);
    for (const AxisTiling& axis : layout.tiling.axes) {
        // An absent stride folds like an explicit 0xffff, which costs a collision at most.
        add(std::uint64_t{axis.axis.index()} << 32 | std::uint64_t{axis.partitions} << 16 |
            axis.tile_stride.value_or(0xffff));
        add(std::uint64_t{axis.block_size} << 32 | axis.padding_groups);
    }
    return hash;
}

bool TensorFormat::supports_f16_micro_panel_exchange(const TensorFormat& destination) const {
    if (precision != Precision::f16() || destination.precision != Precision::f16()) return false;
    const auto order = layout.order.f16_micro_panel_order();
    // The presence test matters because two empty optionals compare equal, which would let two
    // row-major formats through.
    return order.has_value() && order == destination.layout.order.f16_micro_panel_order();
}

}  // namespace zelk::codegen

namespace zc = zelk::codegen;

fmt::format_context::iterator fmt::formatter<zc::BlockMajorOrder>::format(
    const zc::BlockMajorOrder& order, fmt::format_context& ctx) const {
    const char* kind =
        order.kind == zc::BlockMajorOrder::Kind::Matrix ? "Matrix" : "TransposedMatrix";
    return fmt::format_to(ctx.out(), "{} {{ row_block: {}, column_block: {} }}", kind,
                          order.row_block, order.column_block);
}

fmt::format_context::iterator fmt::formatter<zc::ElementOrder>::format(
    const zc::ElementOrder& order, fmt::format_context& ctx) const {
    if (const auto block = order.block_major_order())
        return fmt::format_to(ctx.out(), "BlockMajor({})", *block);
    if (const auto amp = order.amp_order()) return fmt::format_to(ctx.out(), "Amp({})", *amp);
    return fmt::format_to(ctx.out(), "RowMajor");
}

fmt::format_context::iterator fmt::formatter<zc::AxisTiling>::format(
    const zc::AxisTiling& tiling, fmt::format_context& ctx) const {
    // The text is left open after "tile_stride: " and the returned iterator is carried on, so the
    // optional can be written as "Some(4) }" or "None }".
    auto out = fmt::format_to(
        ctx.out(),
        "AxisTiling {{ axis: {}, partitions: {}, padding_groups: {}, block_size: {}, "
        "padding_multiple: {}, shard_padding_multiple: {}, padding: {}, tile_stride: ",
        tiling.axis, tiling.partitions, tiling.padding_groups, tiling.block_size,
        tiling.padding_multiple, tiling.shard_padding_multiple, tiling.padding);
    if (tiling.tile_stride) return fmt::format_to(out, "Some({}) }}", *tiling.tile_stride);
    return fmt::format_to(out, "None }}");
}

fmt::format_context::iterator fmt::formatter<zc::TensorTiling>::format(
    const zc::TensorTiling& tiling, fmt::format_context& ctx) const {
    // Entries print through the AxisTiling formatter; a replicated tiling shows "axes: []".
    return fmt::format_to(ctx.out(), "TensorTiling {{ tile_count: {}, replicas: {}, axes: [{}] }}",
                          tiling.tile_count, tiling.replicas, fmt::join(tiling.axes, ", "));
}

fmt::format_context::iterator fmt::formatter<zc::Layout>::format(const zc::Layout& layout,
                                                                 fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Layout {{ order: {}, tiling: {}, memory_class: {} }}",
                          layout.order, layout.tiling, layout.memory_class);
}

fmt::format_context::iterator fmt::formatter<zc::TensorFormat>::format(
    const zc::TensorFormat& format, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "TensorFormat {{ precision: {}, layout: {} }}",
                          format.precision, format.layout);
}

fmt::format_context::iterator fmt::formatter<zc::TensorType>::format(
    const zc::TensorType& type, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "TensorType {{ shape: {}, format: {} }}", type.shape,
                          type.format);
}
