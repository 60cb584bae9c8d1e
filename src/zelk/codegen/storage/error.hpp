#pragma once

#include <fmt/format.h>

#include <variant>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::storage {

// Why the storage mapping of a shard or a view failed. Kept apart from the maps
// that raise it because the conversion records and the tile program wrap it.
struct StorageError {
    struct WrongShard {
        friend bool operator==(const WrongShard&, const WrongShard&) = default;
    };
    struct InvalidView {
        friend bool operator==(const InvalidView&, const InvalidView&) = default;
    };
    struct MatrixRank {
        friend bool operator==(const MatrixRank&, const MatrixRank&) = default;
    };
    // Raised with Left or Output only: the transposed roles name their base role.
    struct AmpBlock {
        AmpOrder role = AmpOrder::Left;
        friend bool operator==(const AmpBlock&, const AmpBlock&) = default;
    };
    // Raised with a Matrix order only: TransposedMatrix names its untransposed twin.
    struct BlockMajorBlock {
        BlockMajorOrder order;
        friend bool operator==(const BlockMajorBlock&, const BlockMajorBlock&) = default;
    };
    struct Overflow {
        friend bool operator==(const Overflow&, const Overflow&) = default;
    };

    using Variant =
        std::variant<WrongShard, InvalidView, MatrixRank, AmpBlock, BlockMajorBlock, Overflow>;

    Variant value;

    // Implicit from each variant, so `std::unexpected(StorageError::Overflow{})` converts.
    constexpr StorageError(WrongShard v) : value(v) {}       // NOLINT: implicit by design
    constexpr StorageError(InvalidView v) : value(v) {}      // NOLINT: implicit by design
    constexpr StorageError(MatrixRank v) : value(v) {}       // NOLINT: implicit by design
    constexpr StorageError(AmpBlock v) : value(v) {}         // NOLINT: implicit by design
    constexpr StorageError(BlockMajorBlock v) : value(v) {}  // NOLINT: implicit by design
    constexpr StorageError(Overflow v) : value(v) {}         // NOLINT: implicit by design

    friend bool operator==(const StorageError&, const StorageError&) = default;
};

}  // namespace zelk::codegen::storage

// "{}" is the message, "{:?}" the debug form.
template <>
struct fmt::formatter<zelk::codegen::storage::StorageError> : zelk::support::DebugAwareFormatter {
    fmt::format_context::iterator format(const zelk::codegen::storage::StorageError& error,
                                         fmt::format_context& ctx) const;
};
