#pragma once

// Why tile-program lowering failed: the error of the exchange-row layout, the
// local-copy steps and the stage itself. Kept apart from the stage so those
// steps below it can return it.

#include <fmt/format.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "zelk/codegen/exchange/error.hpp"
#include "zelk/codegen/kernel/calls.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/package/package.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::tile {

// It has no message text of its own: it prints as its variant name with its
// wrapped error, tile or fields.
struct TileLoweringError {
    // A kernel run cannot be materialized.
    struct Kernel {
        kernel::KernelMaterializationError error;
        friend bool operator==(const Kernel&, const Kernel&) = default;
    };
    // Room for an exchange-lowering diagnostic; nothing raises it.
    struct ExchangeDiagnostic {
        exchange::ExchangeLoweringError error;
        friend bool operator==(const ExchangeDiagnostic&, const ExchangeDiagnostic&) = default;
    };
    // An exchange item names a phase without a lowered phase or a laid-out row.
    struct UnknownExchange {
        friend bool operator==(const UnknownExchange&, const UnknownExchange&) = default;
    };
    // A phase lacks the tile's program or active entry.
    struct MissingExchangeRow {
        std::uint16_t tile = 0;
        friend bool operator==(const MissingExchangeRow&, const MissingExchangeRow&) = default;
    };
    // A repeat inside a repeat body.
    struct NestedRepeat {
        friend bool operator==(const NestedRepeat&, const NestedRepeat&) = default;
    };
    // Address or size arithmetic left 32 bits, or a count or index its type.
    struct Overflow {
        friend bool operator==(const Overflow&, const Overflow&) = default;
    };
    // Iterated shards not placed as a regular sequence, or a body patch with
    // another number of values than the repeat count.
    struct InvalidRepeat {
        friend bool operator==(const InvalidRepeat&, const InvalidRepeat&) = default;
    };
    // Fewer execution tiles than scheduled ones, or a tile beyond the execution tiles.
    struct MissingExecutionTiles {
        std::uint16_t scheduled = 0;
        std::uint16_t execution = 0;
        friend bool operator==(const MissingExecutionTiles&,
                               const MissingExecutionTiles&) = default;
    };
    // The exchange code region [start, end) would reach into interleaved memory.
    struct ExchangeCodeMemory {
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        std::uint32_t limit = 0;
        friend bool operator==(const ExchangeCodeMemory&, const ExchangeCodeMemory&) = default;
    };
    // The exchange code region [start, end) would overwrite the storage
    // [data_start, data_end) of placed shard `shard` on `tile`.
    struct ExchangeCodeOverlap {
        std::uint16_t tile = 0;
        low::LowShardId shard;
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        std::uint32_t data_start = 0;
        std::uint32_t data_end = 0;
        friend bool operator==(const ExchangeCodeOverlap&, const ExchangeCodeOverlap&) = default;
    };
    // An active exchange program row shares a memory element with data the
    // phase sends or receives on the tile.
    struct ExchangeRowDataConflict {
        std::uint16_t tile = 0;
        low::ExchangePhaseId phase;
        std::uint32_t row_address = 0;
        std::uint32_t transfer = 0;
        package::ExchangeActivityKind kind = package::ExchangeActivityKind::Send;
        std::uint32_t data_address = 0;
        friend bool operator==(const ExchangeRowDataConflict&,
                               const ExchangeRowDataConflict&) = default;
    };
    // A local copy whose end points cannot be resolved or that no copy kernel performs.
    struct InvalidLocalCopy {
        std::uint16_t tile = 0;
        low::LowShardId source_shard;
        std::uint32_t source_offset = 0;
        low::LowShardId destination_shard;
        std::uint32_t destination_offset = 0;
        std::uint32_t bytes = 0;
        friend bool operator==(const InvalidLocalCopy&, const InvalidLocalCopy&) = default;
    };

    // More execution tiles than the target has.
    struct TileCountAboveTarget {
        std::uint16_t tile_count = 0;
        std::uint16_t target_tiles = 0;
        friend bool operator==(const TileCountAboveTarget&, const TileCountAboveTarget&) = default;
    };

    using Variant =
        std::variant<Kernel, ExchangeDiagnostic, UnknownExchange, MissingExchangeRow, NestedRepeat,
                     Overflow, InvalidRepeat, MissingExecutionTiles, ExchangeCodeMemory,
                     ExchangeCodeOverlap, ExchangeRowDataConflict, InvalidLocalCopy,
                     TileCountAboveTarget>;

    Variant value;

    // Implicit from each variant, so `std::unexpected(TileLoweringError::Overflow{})` converts.
    template <class V>
    requires std::is_constructible_v<Variant, V> TileLoweringError(V variant)
        : value(std::move(variant)) {}  // NOLINT: implicit by design
    // A kernel error converts unchanged into Kernel, so ZELK_TRY passes it on.
    TileLoweringError(kernel::KernelMaterializationError error)  // NOLINT: implicit by design
        : value(Kernel{std::move(error)}) {}

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const TileLoweringError&, const TileLoweringError&) = default;
};

}  // namespace zelk::codegen::tile

// Both "{}" and "{:?}" print the debug form.
template <>
struct fmt::formatter<zelk::codegen::tile::TileLoweringError> : zelk::support::DebugAwareFormatter {
    fmt::format_context::iterator format(const zelk::codegen::tile::TileLoweringError& error,
                                         fmt::format_context& ctx) const;
};
