#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <variant>

#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/layout/layout_error.hpp"
#include "zelk/codegen/storage/error.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::low {

// Why tile lowering produced no program.
struct LowLoweringError {
    struct EmptyTileGroup {
        friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
    };
    struct TileCountMismatch {
        MidValueId value;
        std::uint16_t declared = 0;
        std::uint16_t scheduled = 0;
        friend bool operator==(const TileCountMismatch&, const TileCountMismatch&) = default;
    };
    struct UnknownValue {
        MidValueId value;
        friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
    };
    struct ResultArity {
        friend bool operator==(const ResultArity&, const ResultArity&) = default;
    };
    struct MissingOperatorPlan {
        friend bool operator==(const MissingOperatorPlan&, const MissingOperatorPlan&) = default;
    };
    struct InvalidOperatorPlan {
        friend bool operator==(const InvalidOperatorPlan&, const InvalidOperatorPlan&) = default;
    };
    struct MissingConversionPlan {
        friend bool operator==(const MissingConversionPlan&,
                               const MissingConversionPlan&) = default;
    };
    struct InvalidConversionPlan {
        friend bool operator==(const InvalidConversionPlan&,
                               const InvalidConversionPlan&) = default;
    };
    struct InvalidRepeat {
        friend bool operator==(const InvalidRepeat&, const InvalidRepeat&) = default;
    };
    // `carried` is the index of the carried value.
    struct RepeatRequiresInPlace {
        std::uint64_t carried = 0;
        friend bool operator==(const RepeatRequiresInPlace&,
                               const RepeatRequiresInPlace&) = default;
    };
    // `iterated` is the index of the iterated input.
    struct InvalidIteratedBlocks {
        std::uint64_t iterated = 0;
        friend bool operator==(const InvalidIteratedBlocks&,
                               const InvalidIteratedBlocks&) = default;
    };
    // The configured tile count is larger than the target has tiles.
    struct TileCountAboveTarget {
        std::uint16_t tile_count = 0;
        std::uint16_t target_tiles = 0;
        friend bool operator==(const TileCountAboveTarget&, const TileCountAboveTarget&) = default;
    };
    // A list outgrew 32-bit ids, or a repeat stride or interleaved capacity 32 bits.
    struct IdOverflow {
        friend bool operator==(const IdOverflow&, const IdOverflow&) = default;
    };

    using Variant =
        std::variant<EmptyTileGroup, TileCountMismatch, UnknownValue, ResultArity,
                     MissingOperatorPlan, InvalidOperatorPlan, MissingConversionPlan,
                     InvalidConversionPlan, InvalidRepeat, RepeatRequiresInPlace,
                     InvalidIteratedBlocks, TileCountAboveTarget, IdOverflow, LayoutError,
                     storage::StorageError>;

    Variant value;

    // Implicit from each variant and from the wrapped errors, so `ZELK_TRY`
    // passes layout and storage errors on unchanged.
    LowLoweringError(EmptyTileGroup v) : value(v) {}          // NOLINT: implicit by design
    LowLoweringError(TileCountMismatch v) : value(v) {}       // NOLINT: implicit by design
    LowLoweringError(UnknownValue v) : value(v) {}            // NOLINT: implicit by design
    LowLoweringError(ResultArity v) : value(v) {}             // NOLINT: implicit by design
    LowLoweringError(MissingOperatorPlan v) : value(v) {}     // NOLINT: implicit by design
    LowLoweringError(InvalidOperatorPlan v) : value(v) {}     // NOLINT: implicit by design
    LowLoweringError(MissingConversionPlan v) : value(v) {}   // NOLINT: implicit by design
    LowLoweringError(InvalidConversionPlan v) : value(v) {}   // NOLINT: implicit by design
    LowLoweringError(InvalidRepeat v) : value(v) {}           // NOLINT: implicit by design
    LowLoweringError(RepeatRequiresInPlace v) : value(v) {}   // NOLINT: implicit by design
    LowLoweringError(InvalidIteratedBlocks v) : value(v) {}   // NOLINT: implicit by design
    LowLoweringError(TileCountAboveTarget v) : value(v) {}    // NOLINT: implicit by design
    LowLoweringError(IdOverflow v) : value(v) {}              // NOLINT: implicit by design
    LowLoweringError(LayoutError v) : value(std::move(v)) {}  // NOLINT: implicit by design
    LowLoweringError(storage::StorageError v) : value(v) {}   // NOLINT: implicit by design

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const LowLoweringError&, const LowLoweringError&) = default;
};

}  // namespace zelk::codegen::low

// "{}" is the message, "{:?}" the debug form.
template <>
struct fmt::formatter<zelk::codegen::low::LowLoweringError> : zelk::support::DebugAwareFormatter {
    fmt::format_context::iterator format(const zelk::codegen::low::LowLoweringError& error,
                                         fmt::format_context& ctx) const;
};
