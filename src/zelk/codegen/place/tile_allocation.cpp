/*
 * Gives addresses to the alias groups of one tile, in two memory classes that share a window:
 * interleaved groups are packed low, and standard groups use their fixed ranges plus whatever lies
 * above the interleaved peak. Groups first become allocation requests, with the blocks of an
 * iterated group merged into one; the requests are then sorted, given an address and written out
 * to the members of each group. The interleaved class must be placed first, since its end sets
 * where the standard class may begin. When memory runs out, other orders are tried on fresh state,
 * and a failed attempt's addresses are dropped with it.
 */
#include "zelk/codegen/place/tile_allocation.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/log.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::place {

using low::LowProgram;
using package::AddressRegion;

namespace {

namespace log = support::log;

// A plain group is never placed below word alignment.
constexpr std::uint32_t MINIMUM_GROUP_ALIGNMENT = 4;

// Never returns an empty list, which is why callers may take `front()` of the result unchecked. An
// index that is not a root stops with an invariant failure, since it means the groups themselves
// are inconsistent.
const std::vector<std::size_t>& members_of(const AliasGroups& groups, std::size_t root) {
    if (root >= groups.members.size() || groups.members[root].empty())
        support::fail_invariant(fmt::format("no alias group has root {}", root));
    return groups.members[root];
}

// The requirements list may be shorter than the list of groups; a root beyond its end gets the
// default requirements.
AllocationRequirements requirements_of(const AliasGroups& groups, std::size_t root) {
    return root < groups.root_requirements.size() ? groups.root_requirements[root]
                                                  : AllocationRequirements{};
}

// A root beyond the end of the lifetime list gets a default lifetime, just as with the
// requirements.
Lifetime lifetime_of(const AliasGroups& groups, std::size_t root) {
    return root < groups.root_lifetimes.size() ? groups.root_lifetimes[root] : Lifetime{};
}

// Maps a shard to the group that owns its storage. Shards that alias each other share a root, so
// two different shards can give the same result here.
std::size_t root_of(const AliasGroups& groups, low::LowShardId shard) {
    if (shard.index() >= groups.root_of_member.size())
        support::fail_invariant(fmt::format("a repeat names {} outside the shard list", shard));
    return groups.root_of_member[shard.index()];
}

// One request for the blocks of an iterated group, `stride` bytes apart; absent
// when the group belongs to the other memory class.
std::expected<std::optional<AllocationRequest>, PlacementError> iterated_request(
    const LowProgram& program, const IteratedGroup& group, MemoryClass memory_class,
    const AliasGroups& groups) {
    // The class of the whole block follows its first input.
    if (shard_memory_class(program, group.shards.front().index()) != memory_class)
        return std::nullopt;

    // Kept in the order of the group's shards, because the position in this list decides each
    // block's offset further down.
    std::vector<std::size_t> roots;
    roots.reserve(group.shards.size());
    for (const low::LowShardId shard : group.shards) roots.push_back(root_of(groups, shard));

    AllocationRequest request;
    std::uint32_t largest_alignment = 1;
    for (const std::size_t root : roots) {
        const std::vector<std::size_t>& members = members_of(groups, root);
        const AllocationRequirements requirements = requirements_of(groups, root);
        largest_alignment =
            std::max(largest_alignment, allocation_alignment(program, members, requirements));
    }
    // The whole block gets a single start address, so it carries one alignment: the larger of the
    // group's own and the strictest among its members.
    request.alignment = std::max(group.alignment, largest_alignment);

    for (const std::size_t root : roots) {
        const std::uint32_t bytes = ZELK_TRY(
            allocation_bytes(program, members_of(groups, root), requirements_of(groups, root)));
        // Blocks start exactly one stride apart, so a larger member would run into the next block.
        // A member of exactly `stride` bytes still fits.
        if (bytes > group.stride) return std::unexpected(PlacementError::IteratedStride{});
    }
    // The request spans a full stride for each block, even where the member is smaller: three
    // blocks at a stride of 64 take 192 bytes. Both the count and the product are checked, so a
    // huge group reports an overflow instead of wrapping to a small size.
    const std::optional<std::uint32_t> count = support::checked_narrow<std::uint32_t>(roots.size());
    const std::optional<std::uint32_t> bytes =
        count ? support::checked_mul(group.stride, *count) : std::nullopt;
    if (!bytes) return std::unexpected(PlacementError::Overflow{});
    request.bytes = *bytes;

    // An unseen lifetime stays first 0, last 0.
    for (const std::size_t root : roots) request.lifetime.include(lifetime_of(groups, root));

    // With a stride of 64 the offsets are 0, 64 and 128. Each is below the total already checked
    // above, so the multiplication cannot overflow at this point.
    for (std::uint32_t position = 0; position < roots.size(); ++position) {
        const std::optional<std::uint32_t> offset = support::checked_mul(group.stride, position);
        if (!offset) return std::unexpected(PlacementError::Overflow{});
        request.assignments.emplace_back(roots[position], *offset);
    }
    return request;
}

void log_unplaced(std::uint16_t tile, MemoryClass memory_class, const AllocationRequest& request,
                  const Arena& arena, const LowProgram& program, const AliasGroups& groups) {
    // Leaves before any lookup when the level is off, so the shard and arena queries cost nothing
    // then.
    if (!log::enabled(log::Level::Error, "zelk_codegen::place")) return;
    // A request for an iterated group has several roots; the first one stands for all of them in
    // the log, and its first member supplies the tensor type.
    const std::size_t root = request.assignments.front().first;
    const TensorType& tensor_type =
        program.shards.at(members_of(groups, root).front()).tensor_type;
    log::event(log::Level::Error, "zelk_codegen::place", "tile allocation does not fit",
               log::field("tile", tile), log::field("class", memory_class),
               log::field("bytes", request.bytes), log::field("alignment", request.alignment),
               log::field("first", request.lifetime.first),
               log::field("last", request.lifetime.last), log::field("free", arena.free()),
               log::field("active", arena.active()), log::field("tensor_type", tensor_type));
}

}  // namespace

// Collects what one tile needs in one memory class, without placing anything. The result order
// matters: the sorts that follow are stable, and the size-based packer returns addresses by
// position in this list.
std::expected<std::vector<AllocationRequest>, PlacementError> tile_requests(
    const LowProgram& program, std::uint16_t tile, MemoryClass memory_class,
    const AliasGroups& groups, const std::set<std::size_t>& grouped) {
    std::vector<AllocationRequest> requests;
    for (const IteratedGroup& group : groups.iterated) {
        if (group.tile != tile) continue;
        // An empty optional is not an error; it means the block belongs to the other class and is
        // picked up when that class is requested.
        std::optional<AllocationRequest> request =
            ZELK_TRY(iterated_request(program, group, memory_class, groups));
        if (request) requests.push_back(std::move(*request));
    }

    // A tile beyond the end of the list has no plain groups and contributes only its iterated
    // ones.
    if (tile < groups.roots_by_tile.size()) {
        for (const std::size_t root : groups.roots_by_tile[tile]) {
            const std::vector<std::size_t>& members = members_of(groups, root);
            const Lifetime lifetime = lifetime_of(groups, root);
            // A group that no event touched needs no storage.
            if (shard_memory_class(program, members.front()) != memory_class ||
                grouped.contains(root) || !lifetime.seen)
                continue;
            // Sizes are worked out only for groups that passed the filter. Roots in `grouped` are
            // skipped there because an iterated request already holds their storage, and a second
            // request would give them a second address.
            const AllocationRequirements requirements = requirements_of(groups, root);
            const std::uint32_t bytes = ZELK_TRY(allocation_bytes(program, members, requirements));
            // A required alignment of 1 becomes 4, while 16 stays 16.
            const std::uint32_t alignment = std::max(
                allocation_alignment(program, members, requirements), MINIMUM_GROUP_ALIGNMENT);
            // A plain group is its own block, so its single root sits at offset 0.
            requests.push_back({lifetime, bytes, alignment, {{root, 0}}});
        }
    }
    return requests;
}

namespace {

// Turns the address of one request into addresses for the members of its groups: a block placed at
// 4096 with offsets 0 and 64 gives its roots 4096 and 4160. An error can leave earlier roots
// already written, so the caller must discard `addresses` on failure.
std::expected<void, PlacementError> assign_request(const AliasGroups& groups,
                                                   const AllocationRequest& request,
                                                   std::uint32_t address,
                                                   ShardAddresses& addresses) {
    for (const auto& [root, offset] : request.assignments) {
        const std::optional<std::uint32_t> member_address = support::checked_add(address, offset);
        if (!member_address) return std::unexpected(PlacementError::Overflow{});
        ZELK_TRY(assign_members(addresses, members_of(groups, root), *member_address));
    }
    return {};
}

}  // namespace

// Places the requests of one class one by one and stops at the first that does not fit. By then
// both `arena` and `addresses` hold the earlier requests, so a new attempt needs a new arena and
// an unmodified copy of the addresses.
std::expected<void, PlacementError> allocate_tile_class(const LowProgram& program,
                                                        std::uint16_t tile,
                                                        MemoryClass memory_class,
                                                        const AliasGroups& groups,
                                                        const std::set<std::size_t>& grouped,
                                                        Arena& arena, ShardAddresses& addresses,
                                                        RequestOrder order, bool log_failure) {
    std::vector<AllocationRequest> requests =
        ZELK_TRY(tile_requests(program, tile, memory_class, groups, grouped));

    // Equal keys keep their order: iterated requests first, then plain ones by root.
    if (order == RequestOrder::ShortestLivedFirst) {
        // Sorts by first event, then by last. Lifetimes 0 to 9, 0 to 2 and 1 to 3 are placed as 0
        // to 2, 0 to 9, 1 to 3. Both orders lead with the first event, so the arena sees requests
        // by ascending start.
        std::stable_sort(requests.begin(), requests.end(),
                         [](const AllocationRequest& a, const AllocationRequest& b) {
                             return std::pair(a.lifetime.first, a.lifetime.last) <
                                    std::pair(b.lifetime.first, b.lifetime.last);
                         });
    } else {
        // The last event and the size are swapped between the two sides, which makes them descend
        // while the first event still ascends. Of two groups starting at event 3, the one ending
        // at 9 goes before the one ending at 5, and equal lifetimes put the larger group first.
        std::stable_sort(requests.begin(), requests.end(),
                         [](const AllocationRequest& a, const AllocationRequest& b) {
                             return std::tuple(a.lifetime.first, b.lifetime.last, b.bytes) <
                                    std::tuple(b.lifetime.first, a.lifetime.last, a.bytes);
                         });
    }

    for (const AllocationRequest& request : requests) {
        const std::optional<std::uint32_t> address = arena.allocate(
            request.bytes, request.alignment, request.lifetime.first, request.lifetime.last);
        if (!address) {
            if (log_failure) log_unplaced(tile, memory_class, request, arena, program, groups);
            return std::unexpected(PlacementError::OutOfMemory{tile, memory_class, request.bytes});
        }
        ZELK_TRY(assign_request(groups, request, *address, addresses));
    }
    return {};
}

// Places all requests with their whole lifetimes known, giving each the lowest aligned gap not
// used by an already placed request that is live at the same time. The returned addresses are
// parallel to `requests`, not to the sorted order. It yields nothing if one request does not fit
// or has an alignment that is not a power of two; with no requests, the end is the start of the
// range.
std::optional<PackedRequests> pack_low_by_size(std::span<const AllocationRequest> requests,
                                               package::AddressRegion range) {
    std::vector<std::size_t> order(requests.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Largest first, then longest-lived: a small group that dies early then
    // fills a gap among the large ones instead of leaving a hole beneath them.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const AllocationRequest& left = requests[a];
        const AllocationRequest& right = requests[b];
        // Left and right are swapped so that both keys sort in descending order.
        return std::pair(right.bytes, right.lifetime.last - right.lifetime.first) <
               std::pair(left.bytes, left.lifetime.last - left.lifetime.first);
    });

    PackedRequests packed{std::vector<std::uint32_t>(requests.size()), range.start};
    std::vector<std::size_t> placed;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
    for (const std::size_t index : order) {
        const AllocationRequest& request = requests[index];
        taken.clear();
        for (const std::size_t other : placed) {
            const Lifetime& lifetime = requests[other].lifetime;
            // Both ends of a lifetime are inclusive: 2 to 5 and 5 to 8 meet at event 5 and must
            // not share bytes, while 2 to 4 and 5 to 8 may.
            if (lifetime.first <= request.lifetime.last && request.lifetime.first <= lifetime.last)
                taken.emplace_back(packed.addresses[other],
                                   std::uint64_t{packed.addresses[other]} + requests[other].bytes);
        }
        std::sort(taken.begin(), taken.end());
        // The mask is only valid for a power of two: 16 & 15 is 0 and passes, but 12 & 11 is 8 and
        // is refused. An alignment of 0 gives a mask of 0, so nothing is rounded.
        const std::uint64_t mask = request.alignment == 0 ? 0 : request.alignment - 1;
        if ((request.alignment & mask) != 0) return std::nullopt;
        // Sums are kept in 64 bits, so an address near the top of the 32-bit space cannot wrap and
        // look as if it fits.
        std::uint64_t start = (std::uint64_t{range.start} + mask) & ~mask;
        // Walks the occupied spans by ascending start and stops at the first gap that is wide
        // enough. With 0 to 64 and 128 to 192 taken, 48 bytes aligned to 32 land at 64, while 96
        // bytes move on to 192.
        for (const auto& [taken_start, taken_end] : taken) {
            if (start + request.bytes <= taken_start) break;
            // Taken spans may overlap one another, since their owners need not be live together. A
            // span that starts later can thus end earlier, and the maximum keeps `start` from
            // moving back into one already passed.
            start = std::max(start, (taken_end + mask) & ~mask);
        }
        // Checked before the casts below narrow the address. A request ending exactly at the end
        // of the range is accepted.
        if (start + request.bytes > range.end) return std::nullopt;
        packed.addresses[index] = static_cast<std::uint32_t>(start);
        packed.end = std::max(packed.end, static_cast<std::uint32_t>(start + request.bytes));
        placed.push_back(index);
    }
    return packed;
}

namespace {

// The standard groups of a tile whose interleaved groups end at
// `interleaved_end`, placed into `placement`.
std::expected<TilePlacement, PlacementError> place_above_interleaved(
    const LowProgram& program, std::uint16_t tile,
    std::span<const AddressRegion> standard_ranges, const AliasGroups& groups,
    const std::set<std::size_t>& grouped, const TilePlacement& placement,
    std::uint32_t interleaved_end, bool log_failure) {
    // Rounded to a whole element, so a peak above the last whole element fails
    // even when every interleaved group fitted below the limit.
    const std::optional<std::uint32_t> boundary =
        align_up(interleaved_end, target::TAVR_INTERLEAVED_ELEMENT_BYTES);
    if (!boundary) return std::unexpected(PlacementError::Overflow{});
    // A boundary equal to the limit passes and leaves the standard class only its fixed ranges.
    // The size in the error is the rounded extent from the interleaved base, not that of a single
    // request.
    if (*boundary > target::TAVR_APPLICATION_MEMORY_LIMIT)
        return std::unexpected(PlacementError::OutOfMemory{
            tile, MemoryClass::Interleaved, *boundary - target::TAVR_INTERLEAVED_MEMORY_BASE});

    // The fixed ranges keep their order, and the space above the boundary is added as one more
    // range.
    std::vector<AddressRegion> ranges(standard_ranges.begin(), standard_ranges.end());
    ranges.push_back({*boundary, target::TAVR_APPLICATION_MEMORY_LIMIT});
    const auto place_standard =
        [&](RequestOrder order, bool log) -> std::expected<TilePlacement, PlacementError> {
        // Each attempt starts from a copy that holds only the interleaved addresses, and from an
        // empty arena, so nothing of a failed order leaks into the next.
        TilePlacement attempt = placement;
        Arena standard(ranges, false);
        ZELK_TRY(allocate_tile_class(program, tile, MemoryClass::Standard, groups, grouped,
                                     standard, attempt.addresses, order, log));
        attempt.unused_standard_ranges = standard.unused_ranges();
        return attempt;
    };
    // Runs silently, because a failure here may still be cured by the other order and should not
    // show up as an error in the log.
    std::expected<TilePlacement, PlacementError> placed =
        place_standard(RequestOrder::ShortestLivedFirst, false);
    // Only running out of memory is worth a second order; success and other errors return at once.
    if (placed || placed.error().get_if<PlacementError::OutOfMemory>() == nullptr) return placed;
    // Best fit can split the fixed range around a short-lived group so that a
    // long-lived one no longer fits there; a tile that fails so is tried once
    // more with long-lived groups first. A tile that places keeps its layout,
    // and one that fails both ways reports, and logs, the first failure.
    if (auto retried = place_standard(RequestOrder::LongestLivedFirst, false)) return retried;
    if (!log_failure) return placed;
    // Repeats the first order just to log its failure, from the same inputs as before.
    return place_standard(RequestOrder::ShortestLivedFirst, true);
}

// The tile in event order: interleaved groups low as they arrive, then the
// standard groups above their boundary.
std::expected<TilePlacement, PlacementError> place_in_event_order(
    const LowProgram& program, std::uint16_t tile,
    std::span<const AddressRegion> standard_ranges, const AliasGroups& groups,
    const std::set<std::size_t>& grouped, bool log_failure,
    std::optional<std::uint32_t>& interleaved_end) {
    TilePlacement placement{tile, {}, {}};
    Arena interleaved({{target::TAVR_INTERLEAVED_MEMORY_BASE, target::TAVR_APPLICATION_MEMORY_LIMIT}},
                      true);
    ZELK_TRY(allocate_tile_class(program, tile, MemoryClass::Interleaved, groups, grouped,
                                 interleaved, placement.addresses,
                                 RequestOrder::ShortestLivedFirst, log_failure));
    // Set only once all interleaved groups have addresses. If that step fails, the value the
    // caller passed in stays as it was, which on the first call means empty.
    interleaved_end = interleaved.maximum_cursor();
    return place_above_interleaved(program, tile, standard_ranges, groups, grouped, placement,
                                   interleaved.maximum_cursor(), log_failure);
}

// The tile with its interleaved groups packed by size over their whole
// lifetimes; fails unless that lowers the boundary `interleaved_end` gave.
std::expected<TilePlacement, PlacementError> place_packed_by_size(
    const LowProgram& program, std::uint16_t tile,
    std::span<const AddressRegion> standard_ranges, const AliasGroups& groups,
    const std::set<std::size_t>& grouped, std::optional<std::uint32_t> interleaved_end) {
    const std::vector<AllocationRequest> requests =
        ZELK_TRY(tile_requests(program, tile, MemoryClass::Interleaved, groups, grouped));
    const std::optional<PackedRequests> packed = pack_low_by_size(
        requests, {target::TAVR_INTERLEAVED_MEMORY_BASE, target::TAVR_APPLICATION_MEMORY_LIMIT});
    const auto boundary = [](std::uint32_t end) {
        return align_up(end, target::TAVR_INTERLEAVED_ELEMENT_BYTES);
    };
    // Boundaries are compared after rounding, because a lower peak within the same element gives
    // the standard groups no extra room. Without an earlier boundary, the interleaved groups did
    // not fit at all, and packing that fits is worth trying. The error's size of 0 carries no
    // meaning, as `place_tile` drops this error.
    if (!packed || (interleaved_end && boundary(packed->end) >= boundary(*interleaved_end)))
        return std::unexpected(PlacementError::OutOfMemory{tile, MemoryClass::Interleaved, 0});
    TilePlacement placement{tile, {}, {}};
    // Index `i` pairs each request with its address, because the packer keeps the input positions.
    for (std::size_t i = 0; i < requests.size(); ++i)
        ZELK_TRY(assign_request(groups, requests[i], packed->addresses[i], placement.addresses));
    // Passes no logging, since the caller reports the event-order failure if this one fails too.
    return place_above_interleaved(program, tile, standard_ranges, groups, grouped, placement,
                                   packed->end, false);
}

}  // namespace

// Entry point for one tile: it gathers the roots owned by iterated groups, tries event order
// silently, then packing by size, and finally repeats event order with logging. The result holds
// the addresses of both classes and the standard ranges left unused.
std::expected<TilePlacement, PlacementError> place_tile(
    const LowProgram& program, std::uint16_t tile, std::span<const AddressRegion> standard_ranges,
    const AliasGroups& groups) {
    std::set<std::size_t> grouped;
    for (const IteratedGroup& group : groups.iterated) {
        if (group.tile != tile) continue;
        for (const low::LowShardId shard : group.shards) {
            // An iterated group fixes the position of each of its roots, so a root named twice, in
            // one group or across two on this tile, would need two addresses. Two different shards
            // trigger this as well if they alias to the same root.
            if (!grouped.insert(root_of(groups, shard)).second)
                return std::unexpected(PlacementError::IteratedOverlap{});
        }
    }

    // Carries the interleaved peak from the first attempt to the second, which uses it to tell
    // whether packing by size gains anything.
    std::optional<std::uint32_t> interleaved_end;
    std::expected<TilePlacement, PlacementError> placed = place_in_event_order(
        program, tile, standard_ranges, groups, grouped, false, interleaved_end);
    if (placed || placed.error().get_if<PlacementError::OutOfMemory>() == nullptr) return placed;
    // Packing in event order leaves holes where an early group dies beneath a
    // later one, and can lift the boundary past the most interleaved bytes
    // ever live at once, which is all plan search counts. A tile that fails so
    // is packed again by size; one that places keeps its layout, and one that
    // fails both ways reports, and logs, the event-order failure.
    if (auto repacked = place_packed_by_size(program, tile, standard_ranges, groups, grouped,
                                             interleaved_end))
        return repacked;
    return place_in_event_order(program, tile, standard_ranges, groups, grouped, true,
                                interleaved_end);
}

}  // namespace zelk::codegen::place
