#pragma once

// Why exchange lowering failed. Kept apart from the stage entry so the
// preparation and scheduling steps below it can return it.

#include <fmt/format.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "zelk/codegen/storage/error.hpp"
#include "zelk/support/debug.hpp"
#include "zelk/target/exchange/error.hpp"

namespace zelk::codegen::exchange {

// It has no message text of its own: it prints as its variant name, with the
// wrapped error's debug form in parentheses.
struct ExchangeLoweringError {
    // The exchange encoder refused a transfer, a phase or a send word.
    struct Exchange {
        target::exchange::ExchangeError error;
        friend bool operator==(const Exchange&, const Exchange&) = default;
    };
    // A shard's byte spans or storage size cannot be computed.
    struct Storage {
        storage::StorageError error;
        friend bool operator==(const Storage&, const Storage&) = default;
    };
    // A source, destination or repeat input shard has no address.
    struct UnplacedShard {
        friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
    };
    // A read-only alias as destination, or a destination tile beyond the tile count.
    struct InvalidDestination {
        friend bool operator==(const InvalidDestination&, const InvalidDestination&) = default;
    };
    // An empty or misaligned span, row or chunk, a planned row leaving its
    // shard, planned rows of more bytes than a shard holds, or a transfer
    // without words.
    struct UnalignedPayload {
        friend bool operator==(const UnalignedPayload&, const UnalignedPayload&) = default;
    };
    // No destinations, or destinations that do not carry exactly the source bytes.
    struct SizeMismatch {
        friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
    };
    // A 32-bit address, offset, byte count or index overflowed.
    struct Overflow {
        friend bool operator==(const Overflow&, const Overflow&) = default;
    };
    // The per-iteration rows of a repeat argument disagree.
    struct IncompatibleRepeatRows {
        friend bool operator==(const IncompatibleRepeatRows&,
                               const IncompatibleRepeatRows&) = default;
    };

    // The program's tile count is larger than the topology has tiles.
    struct TileCountAboveTarget {
        std::uint16_t tile_count = 0;
        std::uint16_t target_tiles = 0;
        friend bool operator==(const TileCountAboveTarget&, const TileCountAboveTarget&) = default;
    };

    using Variant = std::variant<Exchange, Storage, UnplacedShard, InvalidDestination,
                                 UnalignedPayload, SizeMismatch, Overflow, IncompatibleRepeatRows,
                                 TileCountAboveTarget>;

    Variant value;

    // Implicit from each variant, so `std::unexpected(ExchangeLoweringError::Overflow{})` converts.
    template <class V>
    requires std::is_constructible_v<Variant, V> ExchangeLoweringError(V variant)
        : value(std::move(variant)) {}  // NOLINT: implicit by design
    // The wrapped errors convert unchanged, so ZELK_TRY passes them on.
    ExchangeLoweringError(target::exchange::ExchangeError error)  // NOLINT: implicit by design
        : value(Exchange{error}) {}
    ExchangeLoweringError(storage::StorageError error)  // NOLINT: implicit by design
        : value(Storage{error}) {}

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const ExchangeLoweringError&, const ExchangeLoweringError&) = default;
};

}  // namespace zelk::codegen::exchange

// Both "{}" and "{:?}" print the debug form.
template <>
struct fmt::formatter<zelk::codegen::exchange::ExchangeLoweringError>
    : zelk::support::DebugAwareFormatter {
    fmt::format_context::iterator format(
        const zelk::codegen::exchange::ExchangeLoweringError& error,
        fmt::format_context& ctx) const;
};
