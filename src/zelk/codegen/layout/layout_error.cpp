/*
 * Turns a layout error into text in one of two styles: a sentence for people, or a compact form
 * with the case name and its fields. The formatter at the end picks the style from its `debug`
 * flag and hands over to one of two writers. Each writer visits the variant in `error.value`,
 * writes the text for the active case straight into the format context's output, and returns the
 * advanced iterator. The two writers list the same cases, so a new error case needs a branch in
 * both.
 */
#include "zelk/codegen/layout/layout_error.hpp"

#include <type_traits>

namespace {

using zelk::codegen::LayoutError;

// Merges several lambdas into one visitor by inheriting from them all. The using-declaration
// brings their call operators into one overload set; without it, a call would be ambiguous between
// the bases.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Deduces the base list from the constructor arguments, so the lambdas' unnamed types need not be
// spelled out. C++17 needs this guide for an aggregate; C++20 can deduce it alone.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// There is no catch-all branch, so a variant case without a handler fails to compile instead of
// printing nothing. `std::visit` also needs the same return type from each branch, which is why
// they all return the result of `fmt::format_to`.
auto write_message(const LayoutError& error, fmt::format_context& ctx) {
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const LayoutError::EmptyTileGroup&) {
                return fmt::format_to(out, "layout has an empty tile group");
            },
            [&](const LayoutError::EmptyAxisTiling&) {
                return fmt::format_to(out,
                                      "axis tiling must have nonzero partitions and block size");
            },
            [&](const LayoutError::TileCountOverflow&) {
                return fmt::format_to(out, "tile count calculation overflowed");
            },
            [&](const LayoutError::AxisOutOfRange& e) {
                // Axis 3 with rank 2 reads "axis 3 is outside rank 2".
                return fmt::format_to(out, "axis {} is outside rank {}", e.axis, e.rank);
            },
            [&](const LayoutError::RankTooLarge& e) {
                return fmt::format_to(
                    out, "tensor rank {} cannot be represented by shard axis identifiers", e.rank);
            },
            [&](const LayoutError::DuplicateAxis& e) {
                return fmt::format_to(out, "axis {} is tiled more than once", e.axis);
            },
            [&](const LayoutError::IndivisibleAxis& e) {
                return fmt::format_to(out, "axis {} extent {} is not divisible by block size {}",
                                      e.axis, e.extent, e.block_size);
            },
            [&](const LayoutError::IndivisibleShard& e) {
                // This case is reported by extent and block size alone, so unlike the axis case
                // above, the text names no axis.
                return fmt::format_to(out, "shard extent {} is not divisible by block size {}",
                                      e.extent, e.block_size);
            },
            [&](const LayoutError::InvalidPaddingGroups& e) {
                // The arguments follow the sentence, extent first, while the debug form prints
                // groups, partitions, then extent. Placeholders are filled by position, so a
                // swapped pair could still compile and print misleading numbers.
                return fmt::format_to(
                    out,
                    "axis extent {} cannot be divided into {} padding groups and {} partitions",
                    e.extent, e.groups, e.partitions);
            },
            [&](const LayoutError::ExtentOverflow& e) {
                return fmt::format_to(out, "padded extent for axis {} overflowed", e.axis);
            },
            [&](const LayoutError::TileCountMismatch& e) {
                // Declared comes before implied: 8 and 4 read "layout declares 8 tiles but its
                // tiling implies 4".
                return fmt::format_to(out, "layout declares {} tiles but its tiling implies {}",
                                      e.declared, e.implied);
            },
            [&](const LayoutError::InvalidTileMapping&) {
                return fmt::format_to(
                    out, "tile strides do not form the declared partition and replica mapping");
            },
        },
        error.value);
}

// Punctuation follows the number of values printed: a bare name for none, parentheses for one, and
// named fields in braces for two or more. Keep to this pattern when adding a case.
auto write_debug(const LayoutError& error, fmt::format_context& ctx) {
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const LayoutError::EmptyTileGroup&) {
                return fmt::format_to(out, "EmptyTileGroup");
            },
            [&](const LayoutError::EmptyAxisTiling&) {
                return fmt::format_to(out, "EmptyAxisTiling");
            },
            [&](const LayoutError::TileCountOverflow&) {
                return fmt::format_to(out, "TileCountOverflow");
            },
            [&](const LayoutError::AxisOutOfRange& e) {
                // Doubled braces print as single literal ones, so axis 3 and rank 2 give
                // "AxisOutOfRange { axis: 3, rank: 2 }".
                return fmt::format_to(out, "AxisOutOfRange {{ axis: {}, rank: {} }}", e.axis,
                                      e.rank);
            },
            [&](const LayoutError::RankTooLarge& e) {
                return fmt::format_to(out, "RankTooLarge({})", e.rank);
            },
            [&](const LayoutError::DuplicateAxis& e) {
                return fmt::format_to(out, "DuplicateAxis({})", e.axis);
            },
            [&](const LayoutError::IndivisibleAxis& e) {
                return fmt::format_to(out,
                                      "IndivisibleAxis {{ axis: {}, extent: {}, block_size: {} }}",
                                      e.axis, e.extent, e.block_size);
            },
            [&](const LayoutError::IndivisibleShard& e) {
                return fmt::format_to(out, "IndivisibleShard {{ extent: {}, block_size: {} }}",
                                      e.extent, e.block_size);
            },
            [&](const LayoutError::InvalidPaddingGroups& e) {
                return fmt::format_to(
                    out, "InvalidPaddingGroups {{ groups: {}, partitions: {}, extent: {} }}",
                    e.groups, e.partitions, e.extent);
            },
            [&](const LayoutError::ExtentOverflow& e) {
                // The single value is the axis, not the extent that overflowed.
                return fmt::format_to(out, "ExtentOverflow({})", e.axis);
            },
            [&](const LayoutError::TileCountMismatch& e) {
                return fmt::format_to(out, "TileCountMismatch {{ declared: {}, implied: {} }}",
                                      e.declared, e.implied);
            },
            [&](const LayoutError::InvalidTileMapping&) {
                return fmt::format_to(out, "InvalidTileMapping");
            },
        },
        error.value);
}

}  // namespace

fmt::format_context::iterator fmt::formatter<zelk::codegen::LayoutError>::format(
    const zelk::codegen::LayoutError& error, fmt::format_context& ctx) const {
    // Both writers have deduced return types, so their definitions must stay above this call. The
    // returned iterator marks the end of the written text, and fmt carries on from there with the
    // rest of the format string.
    return debug ? write_debug(error, ctx) : write_message(error, ctx);
}
