/*
 * Represents one failed layout check as a single value that can be compared and printed. The error
 * wraps a variant whose alternatives carry the numbers that clashed, or nothing where the kind of
 * failure says enough. Equality is defaulted from the alternatives up to the wrapper, so two
 * errors match when they hold the same alternative with equal fields. That lets a test compare a
 * whole error in one step, numbers included.
 */
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <variant>

#include "zelk/codegen/layout/axis.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen {

// Why a layout does not fit a shape. Axis numbers are resolved tensor-axis
// indexes (0 for the outermost), except the selector of AxisOutOfRange.
struct LayoutError {
    // A tile count of 0 resolves to this. The storage presets use that to report a product that
    // does not fit 16 bits.
    struct EmptyTileGroup {
        friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
    };
    struct EmptyAxisTiling {
        friend bool operator==(const EmptyAxisTiling&, const EmptyAxisTiling&) = default;
    };
    struct TileCountOverflow {
        friend bool operator==(const TileCountOverflow&, const TileCountOverflow&) = default;
    };
    struct AxisOutOfRange {
        TensorAxis axis;
        std::uint64_t rank;
        friend bool operator==(const AxisOutOfRange&, const AxisOutOfRange&) = default;
    };
    struct RankTooLarge {
        std::uint64_t rank;
        friend bool operator==(const RankTooLarge&, const RankTooLarge&) = default;
    };
    struct DuplicateAxis {
        std::uint64_t axis;
        friend bool operator==(const DuplicateAxis&, const DuplicateAxis&) = default;
    };
    struct IndivisibleAxis {
        std::uint64_t axis;
        std::uint32_t extent;
        std::uint32_t block_size;
        friend bool operator==(const IndivisibleAxis&, const IndivisibleAxis&) = default;
    };
    struct IndivisibleShard {
        std::uint32_t extent;
        std::uint32_t block_size;
        friend bool operator==(const IndivisibleShard&, const IndivisibleShard&) = default;
    };
    struct InvalidPaddingGroups {
        std::uint16_t groups;
        std::uint16_t partitions;
        std::uint32_t extent;
        friend bool operator==(const InvalidPaddingGroups&, const InvalidPaddingGroups&) = default;
    };
    struct ExtentOverflow {
        std::uint64_t axis;
        friend bool operator==(const ExtentOverflow&, const ExtentOverflow&) = default;
    };
    struct TileCountMismatch {
        std::uint16_t declared;
        // Wider than the declared count so that it can hold a product beyond 16 bits: 300 x 300
        // partitions imply 90000 against a declared 65535.
        std::uint32_t implied;
        friend bool operator==(const TileCountMismatch&, const TileCountMismatch&) = default;
    };
    struct InvalidTileMapping {
        friend bool operator==(const InvalidTileMapping&, const InvalidTileMapping&) = default;
    };

    using Variant =
        std::variant<EmptyTileGroup, EmptyAxisTiling, TileCountOverflow, AxisOutOfRange,
                     RankTooLarge, DuplicateAxis, IndivisibleAxis, IndivisibleShard,
                     InvalidPaddingGroups, ExtentOverflow, TileCountMismatch, InvalidTileMapping>;

    // A LayoutError built with no argument holds EmptyTileGroup, the first alternative, so
    // reordering the variant changes that default.
    Variant value;

    // Relies on the variant's own comparison, which needs == on its alternatives; a new
    // alternative must define it too.
    friend bool operator==(const LayoutError&, const LayoutError&) = default;
};

}  // namespace zelk::codegen

// "{}" is the message, "{:?}" the debug form.
template <>
struct fmt::formatter<zelk::codegen::LayoutError> : zelk::support::DebugAwareFormatter {
    fmt::format_context::iterator format(const zelk::codegen::LayoutError& error,
                                         fmt::format_context& ctx) const;
};
