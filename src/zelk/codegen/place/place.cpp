/*
 * Turns per-tile placement into one result for the whole program: the alias groups are built once,
 * the tiles are placed in parallel against those shared groups, and the per-tile maps are merged
 * into a single sorted map. The checks on the tile count and the standard ranges run before the
 * groups are built, so their errors win over a bad alias. An error from the groups or from a tile
 * ends the call, and no partial placement is returned. The formatters at the end print errors and
 * placements in a debug form.
 */
#include "zelk/codegen/place/place.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

#include "zelk/codegen/place/alias_groups.hpp"
#include "zelk/codegen/place/tile_allocation.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/parallel.hpp"
#include "zelk/target/hardware.hpp"
#include "zelk/target/topology.hpp"

namespace zelk::codegen::place {

using package::AddressRegion;

namespace {

// Tests each range on its own and then against the one before it, which is enough to prove the
// whole list ascending and disjoint.
bool valid_standard_ranges(std::span<const AddressRegion> ranges) {
    if (ranges.empty()) return false;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const AddressRegion range = ranges[i];
        // Ends are exclusive, so a range may stop exactly at the interleaved base but not one byte
        // later.
        if (range.start < target::TAVR_DATA_BASE ||
            range.end > target::TAVR_INTERLEAVED_MEMORY_BASE || range.start >= range.end)
            return false;
        // Touching ranges pass: for [0x58800, 0x60000) and [0x60000, 0x70000) the test is 0x60000
        // > 0x60000, which is false. A second start of 0x5ffff would overlap by one byte and fail.
        if (i > 0 && ranges[i - 1].end > range.start) return false;
    }
    return true;
}

}  // namespace

std::expected<Placement, PlacementError> place(const low::LowProgram& program) {
    const std::array<AddressRegion, 1> standard{
        AddressRegion{target::TAVR_DATA_BASE, target::TAVR_INTERLEAVED_MEMORY_BASE}};
    return place_with_standard_ranges(program, standard);
}

std::expected<Placement, PlacementError> place_with_standard_ranges(
    const low::LowProgram& program, std::span<const AddressRegion> standard_ranges) {
    if (program.tile_count > target::KESH_TILE_COUNT)
        return std::unexpected(
            PlacementError::TileCountAboveTarget{program.tile_count, target::KESH_TILE_COUNT});
    if (!valid_standard_ranges(standard_ranges))
        return std::unexpected(PlacementError::OutOfMemory{0, MemoryClass::Standard, 0});

    const AliasGroups groups = ZELK_TRY(build_alias_groups(program));

    // Every task reads the shared groups and builds its own arenas and map.
    std::vector<TilePlacement> tiles =
        ZELK_TRY(support::parallel_try_map_range(program.tile_count, [&](std::size_t tile) {
            return place_tile(program, static_cast<std::uint16_t>(tile), standard_ranges, groups);
        }));

    // The tiles' entries in key order, the first tile's on equal keys as one
    // merge after another keeps it; appending at the end of the map costs no search.
    std::vector<std::pair<low::LowShardId, ShardAddresses::node_type>> entries;
    // An upper bound on the merged size, since equal keys from different tiles are counted
    // separately. Reserving it keeps the vector from moving its node handles while it fills.
    std::size_t count = 0;
    for (const TilePlacement& tile : tiles) count += tile.addresses.size();
    entries.reserve(count);
    Placement placement;
    // Sized up front because the loop below writes each entry by the tile's own number.
    placement.tile_auxiliary_ranges.resize(program.tile_count);
    for (TilePlacement& tile : tiles) {
        while (!tile.addresses.empty()) {
            // Extracting unlinks the node without copying its contents, so the same node can later
            // be linked into the merged map.
            ShardAddresses::node_type node = tile.addresses.extract(tile.addresses.begin());
            // Copied before the node is moved, because a node handle that has been moved from is
            // empty and its key may not be read.
            const low::LowShardId key = node.key();
            entries.emplace_back(key, std::move(node));
        }
        placement.tile_auxiliary_ranges[tile.tile] = std::move(tile.unused_standard_ranges);
    }
    // Equal keys must keep the order of the loop above, which a plain sort would not promise.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, node] : entries) {
        // Equal keys are neighbours after the sort, so comparing with the last inserted key finds
        // each duplicate. A skipped node stays in `entries` and is freed with it.
        if (!placement.shard_addresses.empty() && std::prev(placement.shard_addresses.end())->first == key)
            continue;
        placement.shard_addresses.insert(placement.shard_addresses.end(), std::move(node));
    }
    return placement;
}

// Members are written one at a time. If an index above 0xffffffff gives Overflow, the members
// before it already have the new address, so the map is not unchanged after an error.
std::expected<void, PlacementError> assign_members(ShardAddresses& addresses,
                                                   std::span<const std::size_t> members,
                                                   std::uint32_t address) {
    for (const std::size_t member : members) {
        const std::optional<std::uint32_t> index = support::checked_narrow<std::uint32_t>(member);
        if (!index) return std::unexpected(PlacementError::Overflow{});
        addresses.insert_or_assign(low::LowShardId::from_index(*index), address);
    }
    return {};
}

}  // namespace zelk::codegen::place

namespace {

using zelk::codegen::place::PlacementError;

// Merges the call operators of several lambdas into one object, so that `std::visit` picks the
// lambda by the alternative held. An alternative without a matching lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Every branch returns the output iterator, as `std::visit` needs one common return type.
fmt::format_context::iterator fmt::formatter<PlacementError>::format(
    const PlacementError& error, fmt::format_context& ctx) const {
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const PlacementError::Storage& e) {
                return fmt::format_to(out, "Storage({:?})", e.error);
            },
            [&](const PlacementError::InvalidAlias& e) {
                return fmt::format_to(out, "InvalidAlias({})", e.index);
            },
            [&](const PlacementError::IncompatibleAlias&) {
                return fmt::format_to(out, "IncompatibleAlias");
            },
            [&](const PlacementError::IteratedOverlap&) {
                return fmt::format_to(out, "IteratedOverlap");
            },
            [&](const PlacementError::IteratedStride&) {
                return fmt::format_to(out, "IteratedStride");
            },
            [&](const PlacementError::OutOfMemory& e) {
                return fmt::format_to(out, "OutOfMemory {{ tile: {}, class: {}, bytes: {} }}",
                                      e.tile, e.memory_class, e.bytes);
            },
            [&](const PlacementError::Overflow&) { return fmt::format_to(out, "Overflow"); },
            [&](const PlacementError::CyclicRepeat& e) {
                return fmt::format_to(out, "CyclicRepeat {{ repeat: {} }}", e.repeat);
            },
            [&](const PlacementError::TileCountAboveTarget& e) {
                return fmt::format_to(out, "TileCountAboveTarget {{ tile_count: {}, target_tiles: {} }}",
                                      e.tile_count, e.target_tiles);
            },
        },
        error.value);
}

fmt::format_context::iterator fmt::formatter<zelk::codegen::place::Placement>::format(
    const zelk::codegen::place::Placement& placement, fmt::format_context& ctx) const {
    auto out = fmt::format_to(ctx.out(), "Placement {{ shard_addresses: {{");
    bool first = true;
    for (const auto& [shard, address] : placement.shard_addresses) {
        out = fmt::format_to(out, "{}{}: {:#x}", first ? "" : ", ", shard, address);
        first = false;
    }
    out = fmt::format_to(out, "}}, tile_auxiliary_ranges: [");
    // A tile without unused ranges still prints as `[]`, so the position in the list remains the
    // tile number.
    for (std::size_t tile = 0; tile < placement.tile_auxiliary_ranges.size(); ++tile)
        out = fmt::format_to(out, "{}[{}]", tile == 0 ? "" : ", ",
                             fmt::join(placement.tile_auxiliary_ranges[tile], ", "));
    return fmt::format_to(out, "] }}");
}
