#pragma once

// Placement: a byte address in its own tile's memory for every shard that must
// exist there. Shards that share storage form one alias group and get one
// address; groups whose lifetimes never overlap may share bytes.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/storage/error.hpp"
#include "zelk/package/package.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::place {

// Why placement failed; it has no message text of its own and prints as its
// variant name and fields.
struct PlacementError {
    // A shard's storage size cannot be computed.
    struct Storage {
        storage::StorageError error;
        friend bool operator==(const Storage&, const Storage&) = default;
    };
    // An alias or repeat link names a shard outside the program's shard list.
    struct InvalidAlias {
        std::uint32_t index = 0;
        friend bool operator==(const InvalidAlias&, const InvalidAlias&) = default;
    };
    // Linked shards on different tiles, or one group mixing tiles or memory classes.
    struct IncompatibleAlias {
        friend bool operator==(const IncompatibleAlias&, const IncompatibleAlias&) = default;
    };
    // One alias group occurs twice among the iterated groups of a tile.
    struct IteratedOverlap {
        friend bool operator==(const IteratedOverlap&, const IteratedOverlap&) = default;
    };
    // An empty iterated input list, or an input group larger than the stride.
    struct IteratedStride {
        friend bool operator==(const IteratedStride&, const IteratedStride&) = default;
    };
    // Invalid standard ranges (tile 0, Standard, 0 bytes), a request that fits
    // nowhere, or an interleaved boundary above the application limit.
    struct OutOfMemory {
        std::uint16_t tile = 0;
        MemoryClass memory_class = MemoryClass::Standard;
        std::uint32_t bytes = 0;
        friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
    };
    // A size, address, offset or shard index overflowed 32 bits, or a value was
    // rounded to an alignment that is not a power of two.
    struct Overflow {
        friend bool operator==(const Overflow&, const Overflow&) = default;
    };
    // A repeat whose body reaches that same repeat again (the first such by
    // ascending id): its nesting never ends, so no walk could place it.
    struct CyclicRepeat {
        low::RepeatRunId repeat;
        friend bool operator==(const CyclicRepeat&, const CyclicRepeat&) = default;
    };

    // The program's tile count is larger than the target has tiles.
    struct TileCountAboveTarget {
        std::uint16_t tile_count = 0;
        std::uint16_t target_tiles = 0;
        friend bool operator==(const TileCountAboveTarget&, const TileCountAboveTarget&) = default;
    };

    using Variant = std::variant<Storage, InvalidAlias, IncompatibleAlias, IteratedOverlap,
                                 IteratedStride, OutOfMemory, Overflow, CyclicRepeat,
                                 TileCountAboveTarget>;

    Variant value;

    // Implicit from each variant, so `std::unexpected(PlacementError::Overflow{})` converts.
    template <class V>
    requires std::is_constructible_v<Variant, V> PlacementError(V variant)
        : value(std::move(variant)) {}  // NOLINT: implicit by design
    // A storage error converts unchanged into Storage, so ZELK_TRY passes it on.
    PlacementError(storage::StorageError error)  // NOLINT: implicit by design
        : value(Storage{std::move(error)}) {}

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const PlacementError&, const PlacementError&) = default;
};

using ShardAddresses = std::map<low::LowShardId, std::uint32_t>;

struct Placement {
    // Every member of an alias group maps to the group's address.
    ShardAddresses shard_addresses;
    // Entry t: the parts of tile t's standard arena (the standard ranges, then
    // the space above its interleaved boundary) that no allocation ever used.
    std::vector<std::vector<package::AddressRegion>> tile_auxiliary_ranges;

    friend bool operator==(const Placement&, const Placement&) = default;
};

// Places every shard with standard data allowed in [TAVR_DATA_BASE,
// TAVR_INTERLEAVED_MEMORY_BASE) and above the tile's interleaved boundary.
[[nodiscard]] std::expected<Placement, PlacementError> place(const low::LowProgram& program);

// As `place`, with standard data below the interleaved memory restricted to
// `standard_ranges`: non-empty, each non-empty and inside [TAVR_DATA_BASE,
// TAVR_INTERLEAVED_MEMORY_BASE), ascending and disjoint (touching is fine).
[[nodiscard]] std::expected<Placement, PlacementError> place_with_standard_ranges(
    const low::LowProgram& program, std::span<const package::AddressRegion> standard_ranges);

// Maps every member (a shard index) to `address`, replacing earlier entries.
[[nodiscard]] std::expected<void, PlacementError> assign_members(
    ShardAddresses& addresses, std::span<const std::size_t> members, std::uint32_t address);

}  // namespace zelk::codegen::place

// Both "{}" and "{:?}" print the debug form.
template <>
struct fmt::formatter<zelk::codegen::place::PlacementError> : zelk::support::DebugAwareFormatter {
    fmt::format_context::iterator format(const zelk::codegen::place::PlacementError& error,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::codegen::place::Placement> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::place::Placement& placement,
                                         fmt::format_context& ctx) const;
};
