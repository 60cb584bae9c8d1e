/*
 * Gives the conversion records their hash and their printed forms. The hash folds a copy's fields
 * into one 64-bit number, which the std::hash specialization returns as size_t. The formatters
 * nest: a mapping prints its copies through the copy formatter, and an error hands a wrapped
 * layout or storage error to that error's own formatter. The planning tests show these texts when
 * two plans differ.
 */
#include "zelk/codegen/conversion/records.hpp"

#include <fmt/ranges.h>

#include "zelk/support/hash.hpp"

namespace zelk::codegen {

// Chains the fields one after another, each result feeding the next. It covers exactly the fields
// that operator== compares, so equal geometries hash alike; folding in anything equality ignores
// would break hash containers.
std::uint64_t CopyGeometry::hash() const {
    std::uint64_t hash = support::hash_combine(support::hash_seed, source_offset);
    hash = support::hash_combine(hash, destination_offset);
    hash = support::hash_combine(hash, contiguous_axes.first);
    hash = support::hash_combine(hash, contiguous_axes.second);
    // Absent and present are told apart before the number.
    hash = support::hash_combine(hash, repeated_axis.has_value() ? 1 : 0);
    // An absent axis contributes 0 then 0, while axis 0 contributes 1 then 0.
    hash = support::hash_combine(hash, repeated_axis.value_or(0));
    hash = support::hash_combine(hash, rows);
    hash = support::hash_combine(hash, row_bytes);
    hash = support::hash_combine(hash, source_stride);
    return support::hash_combine(hash, destination_stride);
}

}  // namespace zelk::codegen

namespace zc = zelk::codegen;

fmt::format_context::iterator fmt::formatter<zc::CopyGeometry>::format(
    const zc::CopyGeometry& geometry, fmt::format_context& ctx) const {
    auto out = fmt::format_to(ctx.out(),
                              "CopyGeometry {{ source_offset: {}, destination_offset: {}, "
                              "contiguous_axes: ({}, {}), repeated_axis: ",
                              geometry.source_offset, geometry.destination_offset,
                              geometry.contiguous_axes.first, geometry.contiguous_axes.second);
    // Each format_to returns the position after its text, so out must be carried from call to call
    // to keep the pieces in order.
    out = geometry.repeated_axis ? fmt::format_to(out, "Some({})", *geometry.repeated_axis)
                                 : fmt::format_to(out, "None");
    return fmt::format_to(
        out, ", rows: {}, row_bytes: {}, source_stride: {}, destination_stride: {} }}",
        geometry.rows, geometry.row_bytes, geometry.source_stride, geometry.destination_stride);
}

fmt::format_context::iterator fmt::formatter<zc::ConversionMapping>::format(
    const zc::ConversionMapping& mapping, fmt::format_context& ctx) const {
    // Doubled braces print as single ones. The join formats each copy in list order, and an empty
    // list prints as [].
    return fmt::format_to(ctx.out(),
                          "ConversionMapping {{ source_shard: {}, source_tile: {}, "
                          "source_storage: {}, destination_shard: {}, destination_tile: {}, "
                          "destination_storage: {}, region: {}, copies: [{}] }}",
                          mapping.source_shard, mapping.source_tile, mapping.source_storage,
                          mapping.destination_shard, mapping.destination_tile,
                          mapping.destination_storage, mapping.region,
                          fmt::join(mapping.copies, ", "));
}

fmt::format_context::iterator fmt::formatter<zc::ConversionGeometryError>::format(
    const zc::ConversionGeometryError& error, fmt::format_context& ctx) const {
    auto out = ctx.out();
    // get_if yields null unless the variant holds that type, so the checks fall through in turn.
    if (const auto* layout = std::get_if<zc::LayoutError>(&error.value))
        return debug ? fmt::format_to(out, "Layout({:?})", *layout)
                     : fmt::format_to(out, "{}", *layout);
    if (const auto* storage = std::get_if<zc::storage::StorageError>(&error.value))
        return debug ? fmt::format_to(out, "Storage({:?})", *storage)
                     : fmt::format_to(out, "{}", *storage);
    if (std::holds_alternative<zc::ConversionGeometryError::Unsupported>(error.value))
        return fmt::format_to(
            out, "{}", debug ? "Unsupported" : "layout conversion has no regular block geometry");
    // Reached by elimination, with Overflow the one alternative left. A new alternative in the
    // variant needs its own branch above, or it would print as an overflow.
    return fmt::format_to(out, "{}", debug ? "Overflow" : "layout conversion geometry overflowed");
}
