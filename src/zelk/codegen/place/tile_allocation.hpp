#pragma once

// The placement of one tile, in two passes: interleaved groups pack low into
// the interleaved window, and their end rounded up to a whole interleaved
// element becomes the tile's boundary; standard groups then go by best fit
// into the standard ranges and the space between the boundary and the
// application limit. A tile that fails so has its interleaved groups packed
// again by size. A repeat's iterated blocks are placed as one request.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/place/alias_groups.hpp"
#include "zelk/codegen/place/arena.hpp"
#include "zelk/codegen/place/lifetimes.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/package/package.hpp"

namespace zelk::codegen::place {

// One arena request.
struct AllocationRequest {
    Lifetime lifetime;
    std::uint32_t bytes = 0;
    std::uint32_t alignment = 0;
    // (group root, byte offset): the groups placed at the address plus offset.
    std::vector<std::pair<std::size_t, std::uint32_t>> assignments;

    friend bool operator==(const AllocationRequest&, const AllocationRequest&) = default;
};

struct TilePlacement {
    std::uint16_t tile = 0;
    // Only shards of this tile.
    ShardAddresses addresses;
    // The parts of the standard arena that no allocation ever used.
    std::vector<package::AddressRegion> unused_standard_ranges;

    friend bool operator==(const TilePlacement&, const TilePlacement&) = default;
};

[[nodiscard]] std::expected<TilePlacement, PlacementError> place_tile(
    const low::LowProgram& program, std::uint16_t tile,
    std::span<const package::AddressRegion> standard_ranges, const AliasGroups& groups);

// The order in which requests of one first event reach the arena.
enum class RequestOrder : std::uint8_t {
    // Ascending last event; iterated requests, then plain ones by root.
    ShortestLivedFirst,
    // Descending last event, then descending bytes: the long-lived groups
    // take the low end of a range before short-lived ones can split it.
    LongestLivedFirst,
};

// The tile's requests of `memory_class`: iterated ones first, then plain ones by root.
[[nodiscard]] std::expected<std::vector<AllocationRequest>, PlacementError> tile_requests(
    const low::LowProgram& program, std::uint16_t tile, MemoryClass memory_class,
    const AliasGroups& groups, const std::set<std::size_t>& grouped);

// Addresses for requests, in their order, and the highest end among them.
struct PackedRequests {
    std::vector<std::uint32_t> addresses;
    std::uint32_t end = 0;

    friend bool operator==(const PackedRequests&, const PackedRequests&) = default;
};

// Each request at the lowest address of `range` where it meets no request of
// an overlapping lifetime placed before it, largest first; absent when one
// does not fit. Unlike the arena it sees every lifetime at once.
[[nodiscard]] std::optional<PackedRequests> pack_low_by_size(
    std::span<const AllocationRequest> requests, package::AddressRegion range);

// Places the tile's groups of `memory_class` in `arena` and records their
// members' addresses. `grouped` holds the roots of the tile's iterated groups.
// A request that fits nowhere is logged when `log_failure` holds.
[[nodiscard]] std::expected<void, PlacementError> allocate_tile_class(
    const low::LowProgram& program, std::uint16_t tile, MemoryClass memory_class,
    const AliasGroups& groups, const std::set<std::size_t>& grouped, Arena& arena,
    ShardAddresses& addresses, RequestOrder order = RequestOrder::ShortestLivedFirst,
    bool log_failure = true);

}  // namespace zelk::codegen::place
