/*
 * Hands out the transfers of a phase one at a time, by earliest start, then by the load on their
 * tiles, then by a fixed rank. The constructor derives ordering edges from overlapping memory
 * accesses, and a transfer becomes ready once its predecessors are complete. The caller takes a
 * transfer from `next`, places it, and reports its end through `complete`, which releases the
 * dependents; the availabilities it passes in may only grow. If a transfer has several
 * destinations, ready transfers wait in buckets by start and are re-timed when taken. Otherwise
 * the order among them is fixed and a sweep over time finds the first that can start.
 */
#include "zelk/codegen/exchange/scheduler.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "zelk/support/checked.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::exchange {

namespace {

using target::exchange::TransferEndpoint;

// Falls back to the word count when the transfer gives no item count, so a load is always
// available for ranking.
std::uint32_t items_of(const PendingTransfer& transfer) {
    return transfer.physical.item_count().value_or(transfer.physical.words);
}

// Tiles index arrays of `tile_count` entries, so this must run before such an access. With a count
// of 2, tiles 0 and 1 pass and tile 2 fails.
void expect_tile(std::uint16_t tile, std::uint16_t tile_count) {
    if (tile >= tile_count)
        support::fail_invariant("transfer tile " + std::to_string(tile) +
                                " is beyond the tile count " + std::to_string(tile_count));
}

// Finds the position of a value that must be present. The list must be sorted, and a missing value
// breaks an invariant instead of giving the next larger boundary.
std::size_t boundary(std::span<const std::uint64_t> boundaries, std::uint64_t value,
                     const char* message) {
    const auto found = std::lower_bound(boundaries.begin(), boundaries.end(), value);
    if (found == boundaries.end() || *found != value) support::fail_invariant(message);
    return static_cast<std::size_t>(found - boundaries.begin());
}

// What one tile's sweep works in, kept from tile to tile: a busy phase has
// millions of accesses, and lists made afresh for each tile cost it more in
// fresh pages than the sweep itself.
struct SweepBuffers {
    std::vector<std::uint64_t> boundaries;
    // Never shrinks, so it may hold more entries than the current tile uses. Only the first
    // `boundaries.size() - 1` belong to that tile.
    std::vector<AccessFrontier> intervals;
};

// Cuts the tile's memory at the accesses' ends and tracks, for each piece, the last writer and the
// readers since. Example: transfer 0 writes [0, 64) and transfer 1 reads [32, 96). The boundaries
// are 0, 32, 64, 96, and the piece [32, 64) gives the edge 0 to 1. Accesses must come in transfer
// order, so edges lead from a lower index to a higher one and cannot form a cycle.
void sweep_tile(std::span<const TransferAccess> accesses, HazardEdges& edges,
                SweepBuffers& buffers) {
    std::vector<std::uint64_t>& boundaries = buffers.boundaries;
    boundaries.clear();
    for (const TransferAccess& access : accesses) {
        boundaries.push_back(access.start);
        boundaries.push_back(access.end);
    }
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    // No accesses, or only empty ones at a single address, leave no piece between two boundaries.
    // The subtraction below also relies on this return.
    if (boundaries.size() < 2) return;

    std::vector<AccessFrontier>& intervals = buffers.intervals;
    // Growing only keeps the capacity of the `reads` lists from earlier tiles. The loop below
    // therefore has to clear the entries it will use.
    if (intervals.size() < boundaries.size() - 1) intervals.resize(boundaries.size() - 1);
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        intervals[i].last_write.reset();
        intervals[i].reads.clear();
    }
    for (const TransferAccess& access : accesses) {
        const std::size_t first = boundary(boundaries, access.start, "access start is a boundary");
        const std::size_t last = boundary(boundaries, access.end, "access end is a boundary");
        for (std::size_t i = first; i < last; ++i) {
            AccessFrontier& frontier = intervals[i];
            // Reads and writes alike must wait for the last write. A transfer that meets its own
            // write gets no edge, as it would then wait for itself.
            if (frontier.last_write && *frontier.last_write != access.transfer)
                edges.emplace(*frontier.last_write, access.transfer);
            // A write waits for the readers since the last write and then replaces them. Later
            // accesses need an edge from this write only, since the order before it already
            // follows through it.
            if (access.write) {
                for (const std::size_t reader : frontier.reads)
                    if (reader != access.transfer) edges.emplace(reader, access.transfer);
                frontier.reads.clear();
                frontier.last_write = access.transfer;
            } else if (frontier.reads.empty() || frontier.reads.back() != access.transfer) {
                // Looking at the last reader is enough to avoid duplicates, because the accesses
                // of one transfer are adjacent in the list.
                frontier.reads.push_back(access.transfer);
            }
        }
    }
}

// Comparing packed values compares `high` first and `low` on a tie: (2, 7) comes before (3, 0).
// The heaps below use this to order by cycle or place and keep the side or place with it.
constexpr std::uint64_t packed(std::uint32_t high, std::uint32_t low) {
    return (std::uint64_t{high} << 32) | low;
}

constexpr std::uint32_t high_of(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }

constexpr std::uint32_t low_of(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

template <class T>
T pop_least(std::vector<T>& heap) {
    // `std::greater` makes the standard heap keep its least element in front, and `pop_heap` moves
    // that element to the back. The heap must not be empty.
    std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
    const T least = heap.back();
    heap.pop_back();
    return least;
}

template <class T>
void push_least(std::vector<T>& heap, T value) {
    heap.push_back(value);
    std::push_heap(heap.begin(), heap.end(), std::greater<>{});
}

}  // namespace

// Two transfers depend on each other when they touch the same bytes of a tile and at least one
// writes them. The list order decides which goes first.
HazardEdges memory_dependencies(std::span<const PendingTransfer> transfers,
                                std::uint16_t tile_count) {
    // Every tile's accesses in one array, each tile's in transfer order:
    // counted first, so that no list grows.
    std::vector<std::size_t> begins(std::size_t{tile_count} + 1, 0);
    for (const PendingTransfer& transfer : transfers) {
        const auto& physical = transfer.physical;
        expect_tile(physical.source, tile_count);
        // Counts go one entry beyond the tile, so that the running sum turns them into start
        // positions: counts of 2, 0 and 3 give 0, 2, 2, 5, and tile 2 owns positions 2 to 4.
        begins[physical.source + 1] += physical.source_addresses.size();
        for (const TransferEndpoint& destination : physical.destinations) {
            expect_tile(destination.tile, tile_count);
            ++begins[destination.tile + 1];
        }
    }
    std::partial_sum(begins.begin(), begins.end(), begins.begin());
    std::vector<TransferAccess> accesses(begins.back());
    // The next unfilled position of each tile. It advances while `begins` stays as it is for the
    // slicing below.
    std::vector<std::size_t> filled(begins.begin(), begins.end() - 1);
    for (std::size_t index = 0; index < transfers.size(); ++index) {
        const auto& physical = transfers[index].physical;
        // In 64 bits, neither the byte count nor an end address near the top of the 32-bit range
        // can wrap.
        const std::uint64_t bytes = std::uint64_t{physical.words} * 4;
        // Each source address is read for the full payload length. A transfer's reads go in before
        // its writes, which keeps its reads of a piece adjacent for the sweep.
        for (const std::uint32_t address : physical.source_addresses)
            accesses[filled[physical.source]++] = {index, address, address + bytes, false};
        for (const TransferEndpoint& destination : physical.destinations)
            accesses[filled[destination.tile]++] = {index, destination.address,
                                                    destination.address + bytes, true};
    }
    HazardEdges edges;
    SweepBuffers buffers;
    for (std::size_t tile = 0; tile < tile_count; ++tile)
        sweep_tile(std::span(accesses).subspan(begins[tile], begins[tile + 1] - begins[tile]),
                   edges, buffers);
    return edges;
}

TransferScheduler::TransferScheduler(std::span<const PendingTransfer> transfers,
                                     std::uint16_t tile_count)
    : transfers_(transfers),
      word_pressure_(tile_count, 0),
      dependents_(transfers.size()),
      indegrees_(transfers.size(), 0),
      dependency_ready_(transfers.size(), 0) {
    sources_.reserve(transfers.size());
    items_.reserve(transfers.size());
    destination_begin_.reserve(transfers.size() + 1);
    // The destinations of transfer i lie between entries i and i + 1. Two transfers with 1 and 3
    // destinations give 0, 1, 4.
    destination_begin_.push_back(0);
    for (const PendingTransfer& transfer : transfers) {
        const std::uint64_t items = items_of(transfer);
        expect_tile(transfer.physical.source, tile_count);
        word_pressure_[transfer.physical.source] += items;
        for (const TransferEndpoint& destination : transfer.physical.destinations) {
            expect_tile(destination.tile, tile_count);
            word_pressure_[destination.tile] += items;
            destination_tiles_.push_back(destination.tile);
        }
        // With several destinations anywhere, `complete` lowers the pressure as transfers finish,
        // so the order among ready ones can change. The sweep needs a fixed order and is then not
        // used.
        if (transfer.physical.destinations.size() > 1) dynamic_word_pressure_ = true;
        sources_.push_back(transfer.physical.source);
        items_.push_back(items_of(transfer));
        const auto end = support::checked_narrow<std::uint32_t>(destination_tiles_.size());
        if (!end) support::fail_invariant("a phase names fewer than 2^32 destinations");
        destination_begin_.push_back(*end);
    }
    const auto count = support::checked_narrow<std::uint32_t>(transfers.size());
    if (!count) support::fail_invariant("a phase has fewer than 2^32 transfers");
    transfer_of_rank_.resize(transfers.size());
    for (std::uint32_t index = 0; index < *count; ++index) transfer_of_rank_[index] = index;
    // Rank breaks ties between keys of equal start and pressure: more destinations first, then
    // more items, then the lower source tile, then the lower index. The index makes the order
    // total, so results do not depend on the sort.
    std::sort(transfer_of_rank_.begin(), transfer_of_rank_.end(),
              [&](std::uint32_t a, std::uint32_t b) {
                  const std::size_t a_fanout = destination_begin_[a + 1] - destination_begin_[a];
                  const std::size_t b_fanout = destination_begin_[b + 1] - destination_begin_[b];
                  if (a_fanout != b_fanout) return a_fanout > b_fanout;
                  if (items_[a] != items_[b]) return items_[a] > items_[b];
                  if (sources_[a] != sources_[b]) return sources_[a] < sources_[b];
                  return a < b;
              });
    ranks_.resize(transfers.size());
    for (std::uint32_t rank = 0; rank < *count; ++rank) ranks_[transfer_of_rank_[rank]] = rank;
    // The edges come by predecessor: each one's dependents are one run of the list.
    const HazardEdges edges = memory_dependencies(transfers, tile_count);
    if (!support::checked_narrow<std::uint32_t>(edges.size()))
        support::fail_invariant("a phase has fewer than 2^32 hazards");
    dependent_list_.reserve(edges.size());
    for (const auto& [before, after] : edges) {
        DependentRun& run = dependents_[before];
        // Only the first edge of a predecessor sets the start of its run. The run is contiguous
        // only because edges of one predecessor come together.
        if (run.count == 0) run.first = static_cast<std::uint32_t>(dependent_list_.size());
        ++run.count;
        dependent_list_.push_back(static_cast<std::uint32_t>(after));
        ++indegrees_[after];
    }
    by_sweep_ = !dynamic_word_pressure_;
    if (by_sweep_) {
        tile_count_ = tile_count;
        prepare_sweep();
    }
    // Comes last because pushing needs the ranks and, for the sweep, the places. A transfer
    // without predecessors may start from cycle 0.
    for (std::size_t index = 0; index < transfers.size(); ++index)
        if (indegrees_[index] == 0) push_ready(index, 0);
}

std::span<const std::uint16_t> TransferScheduler::destinations_of(std::size_t index) const {
    return std::span<const std::uint16_t>(destination_tiles_)
        .subspan(destination_begin_[index], destination_begin_[index + 1] - destination_begin_[index]);
}

// Start and rank are complemented so that the greatest key is the best one: start 5 gives
// 0xfffffffa, more than the 0xfffffff9 of start 6. The 64-bit pressure lies between them, split
// over both words. It is the pressure at the time of the call and does not follow later changes.
TransferScheduler::ReadyKey TransferScheduler::key(std::uint32_t rank,
                                                  std::uint32_t earliest_start) const {
    const std::uint32_t index = transfer_of_rank_[rank];
    std::uint64_t pressure = word_pressure_[sources_[index]];
    for (const std::uint16_t tile : destinations_of(index))
        pressure = support::saturating_add(pressure, word_pressure_[tile]);
    return {(std::uint64_t{~earliest_start} << 32) | (pressure >> 32),
            (pressure << 32) | std::uint64_t{~rank}};
}

std::uint32_t TransferScheduler::start_of(const ReadyKey& key) {
    return ~static_cast<std::uint32_t>(key.high >> 32);
}

std::uint32_t TransferScheduler::rank_of(const ReadyKey& key) {
    return ~static_cast<std::uint32_t>(key.low);
}

// The latest of three limits: the predecessors' end, the source's send side and the receive sides
// of the destinations. Ready at 10, send free at 40 and receive free at 25 give 40.
std::uint32_t TransferScheduler::current_start(
    std::size_t index, std::span<const TileAvailability> availability) const {
    std::uint32_t start = std::max(dependency_ready_[index], availability[sources_[index]].send);
    for (const std::uint16_t tile : destinations_of(index))
        start = std::max(start, availability[tile].receive);
    return start;
}

std::uint32_t TransferScheduler::bucket_of(std::uint32_t start) {
    // Transfers re-timed one after the other often wait for the same tile.
    if (last_bucket_ < buckets_.size() && buckets_[last_bucket_].start == start)
        return last_bucket_;
    // The 0 is a placeholder, replaced below when the start is new. A start enters the heap only
    // then, so a live start has one bucket and one heap entry.
    const auto [found, created] = bucket_of_start_.try_emplace(start, 0);
    if (created) {
        // Slots of emptied buckets are used again before the list grows. Growing may move the
        // buckets, so no reference to one may be kept across this call.
        if (free_buckets_.empty()) {
            const auto slot = support::checked_narrow<std::uint32_t>(buckets_.size());
            if (!slot) support::fail_invariant("a phase has fewer than 2^32 ready starts");
            buckets_.emplace_back();
            free_buckets_.push_back(*slot);
        }
        found->second = free_buckets_.back();
        free_buckets_.pop_back();
        buckets_[found->second].start = start;
        starts_.emplace_back(start, found->second);
        std::push_heap(starts_.begin(), starts_.end(), std::greater<>{});
    }
    last_bucket_ = found->second;
    return last_bucket_;
}

// A bucket collects keys unsorted until it first comes to the front. After that a new key must go
// to its sorted position, since `pop_front` takes the last one as the best.
void TransferScheduler::insert(const ReadyKey& key) {
    Bucket& bucket = buckets_[bucket_of(start_of(key))];
    if (bucket.sorted)
        bucket.keys.insert(std::lower_bound(bucket.keys.begin(), bucket.keys.end(), key), key);
    else
        bucket.keys.push_back(key);
}

// Sorts the earliest bucket on first use, in ascending order, so the best key sits at the back and
// is cheap to remove. There must be at least one live start.
TransferScheduler::Bucket& TransferScheduler::front_bucket() {
    Bucket& bucket = buckets_[starts_.front().second];
    if (!bucket.sorted) {
        std::sort(bucket.keys.begin(), bucket.keys.end());
        bucket.sorted = true;
    }
    return bucket;
}

// Removes the key that `front_bucket` showed last, so that call must come first, with no insertion
// in between.
void TransferScheduler::pop_front() {
    const auto [start, slot] = starts_.front();
    Bucket& bucket = buckets_[slot];
    bucket.keys.pop_back();
    if (!bucket.keys.empty()) return;
    bucket.sorted = false;
    free_buckets_.push_back(slot);
    bucket_of_start_.erase(start);
    // The freed bucket keeps its old `start`. Without this reset, a request for the same cycle
    // would match it and add keys to a bucket that is no longer in the heap.
    if (last_bucket_ == slot) last_bucket_ = NO_BUCKET;
    std::pop_heap(starts_.begin(), starts_.end(), std::greater<>{});
    starts_.pop_back();
}

void TransferScheduler::push_ready(std::size_t index, std::uint32_t earliest_start) {
    if (by_sweep_) return push_by_sweep(index, earliest_start);
    insert(key(ranks_[index], earliest_start));
}

// Gives the transfers a fixed order, their places, and lays out lists of them in one slot array:
// by sending side, by receiving side and by source-destination pair. Side t stands for the sending
// of tile t, and side `tile_count_` + t for its receiving. Needs the final word pressures and
// ranks, and at most one destination per transfer.
void TransferScheduler::prepare_sweep() {
    const std::size_t count = transfers_.size();
    // The fixed order is the keys' order at any one start.
    std::vector<std::pair<ReadyKey, std::uint32_t>> ordered;
    ordered.reserve(count);
    for (std::uint32_t rank = 0; rank < count; ++rank) ordered.emplace_back(key(rank, 0), rank);
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return b.first < a.first; });
    place_.resize(count);
    std::vector<std::uint32_t> transfer_at_place(count);
    placed_.resize(count);
    for (std::uint32_t place = 0; place < count; ++place) {
        const std::uint32_t index = transfer_of_rank_[ordered[place].second];
        place_[index] = place;
        transfer_at_place[place] = index;
        const auto destinations = destinations_of(index);
        placed_[place].transfer = index;
        placed_[place].source = sources_[index];
        if (!destinations.empty()) placed_[place].destination = destinations.front();
    }

    // Each transfer has a slot in its source's list and in its destination's
    // and its pair's, if any; each list is closed by a sentinel slot.
    const Side sides = 2 * tile_count_;
    // A transfer takes up to three slots, and there are at most as many pairs as transfers, each
    // with a sentinel. That gives four per transfer plus one sentinel per side. `NONE` must stay
    // free to mark a missing slot.
    if (4 * std::uint64_t{count} + sides >= NONE)
        support::fail_invariant("a phase's transfer lists have fewer than 2^32 slots");
    std::vector<std::uint32_t> side_sizes(sides, 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> paired;  // (source, destination), place
    lone_sends_.assign(tile_count_, 0);
    for (std::uint32_t place = 0; place < count; ++place) {
        const std::size_t index = transfer_at_place[place];
        ++side_sizes[sources_[index]];
        if (const auto receives = receive_side(index)) {
            ++side_sizes[*receives];
            // Packs the pair into one number that sorts by source, then destination. With 4 tiles,
            // source 2 and destination 3 give 11, and 11 / 4 and 11 % 4 lead back to them.
            paired.emplace_back(sources_[index] * tile_count_ + (*receives - tile_count_), place);
        } else {
            ++lone_sends_[sources_[index]];
        }
    }
    std::sort(paired.begin(), paired.end());
    std::vector<std::uint32_t> pair_sizes;
    for (std::size_t at = 0; at < paired.size(); ++at) {
        if (at == 0 || paired[at].first != paired[at - 1].first) pair_sizes.push_back(0);
        ++pair_sizes.back();
    }
    // The extra slot per side is its sentinel. Sizes 2 and 0 give the starts 0, 3 and 4: slots 0
    // and 1 hold transfers, 2 closes the first list, and 3 is the empty second one.
    side_begin_.assign(std::size_t{sides} + 1, 0);
    for (Side side = 0; side < sides; ++side)
        side_begin_[side + 1] = side_begin_[side] + side_sizes[side] + 1;
    // The pair lists follow the side lists in the same array, so a slot number identifies an entry
    // whichever kind of list it is in.
    pair_begin_.assign(pair_sizes.size() + 1, side_begin_.back());
    for (std::size_t pair = 0; pair < pair_sizes.size(); ++pair)
        pair_begin_[pair + 1] = pair_begin_[pair] + pair_sizes[pair] + 1;
    const std::uint32_t slots = pair_begin_.back();
    slots_.assign(slots, Slot{});

    std::vector<std::uint32_t> filled(side_begin_.begin(), side_begin_.end() - 1);
    // Going through the places in ascending order fills each list in that order, so the first
    // usable entry of a list is also its best one.
    for (std::uint32_t place = 0; place < count; ++place) {
        Placed& placed = placed_[place];
        placed.send_slot = filled[placed.source]++;
        // While a transfer waits, `link` holds its place. Once it is handed out, the same field
        // leads to the next slot, so check `handed` before reading it as a place.
        slots_[placed.send_slot].link = place;
        if (const auto receives = receive_side(placed)) {
            placed.receive_slot = filled[*receives]++;
            slots_[placed.receive_slot].link = place;
            slots_[placed.send_slot].partner = placed.destination;
            slots_[placed.receive_slot].partner = placed.source;
        }
    }
    // Pairs come by source, then destination: each side's partners ascend.
    std::vector<std::vector<std::pair<std::uint16_t, std::uint32_t>>> partners(sides);
    std::uint32_t pair = 0;
    std::size_t pair_first = 0;
    for (std::size_t at = 0; at < paired.size(); ++at) {
        const auto [code, place] = paired[at];
        if (at > 0 && code != paired[at - 1].first) {
            ++pair;
            pair_first = at;
        }
        // The first entry of a pair makes the two sides known to each other, so a pair is listed
        // once per side however many transfers it has.
        if (at == pair_first) {
            const auto source = static_cast<std::uint16_t>(code / tile_count_);
            const auto destination = static_cast<std::uint16_t>(code % tile_count_);
            partners[source].emplace_back(destination, pair);
            partners[tile_count_ + destination].emplace_back(source, pair);
        }
        const std::uint32_t slot = pair_begin_[pair] + static_cast<std::uint32_t>(at - pair_first);
        placed_[place].pair_slot = slot;
        slots_[slot].link = place;
    }
    partner_begin_.assign(std::size_t{sides} + 1, 0);
    for (Side side = 0; side < sides; ++side) {
        partner_begin_[side + 1] =
            partner_begin_[side] + static_cast<std::uint32_t>(partners[side].size());
        partners_.insert(partners_.end(), partners[side].begin(), partners[side].end());
    }
    event_at_.assign(sides, NO_EVENT);
    free_slot_.assign(sides, NONE);
    // The searches start at the beginning of the lists and only move forward from there.
    first_live_.assign(side_begin_.begin(), side_begin_.end() - 1);
    resume_slot_.assign(side_begin_.begin(), side_begin_.end() - 1);
    resume_now_.assign(sides, 0);
}

std::uint32_t TransferScheduler::side_free_at(
    Side side, std::span<const TileAvailability> availability) const {
    return side < tile_count_ ? availability[side].send : availability[side - tile_count_].receive;
}

std::optional<TransferScheduler::Side> TransferScheduler::receive_side(std::size_t index) const {
    const auto destinations = destinations_of(index);
    if (destinations.empty()) return std::nullopt;
    return tile_count_ + Side{destinations.front()};
}

// Also has an effect: a busy side gets an event for the cycle it frees and leaves the free list.
// Callers rely on that to be told later, so this is more than a query.
bool TransferScheduler::free_now(Side side, std::span<const TileAvailability> availability) {
    const std::uint32_t free_at = side_free_at(side, availability);
    if (free_at <= now_) return true;
    // A side found busy is followed until it frees, however it grew.
    if (event_at_[side] != free_at) follow(side, free_at);
    return false;
}

std::optional<TransferScheduler::Side> TransferScheduler::receive_side(const Placed& placed) const {
    if (placed.destination == NO_TILE) return std::nullopt;
    return tile_count_ + Side{placed.destination};
}

bool TransferScheduler::can_start(const Placed& placed,
                                  std::span<const TileAvailability> availability) {
    // Both sides are asked even if the first is busy, so that each busy one is followed. Stopping
    // early could leave a side without an event.
    const bool sends = free_now(placed.source, availability);
    const auto receives = receive_side(placed);
    return (!receives || free_now(*receives, availability)) && sends;
}

// Sentinels are never handed out, so the walk ends inside the list. With slots 4, 5 and 6 handed
// and 7 live, a search from 4 first links 4 to 6 and then reaches 7; the next search skips 5.
std::uint32_t TransferScheduler::live_slot(std::uint32_t slot) {
    // A handed transfer's slot leads to the next; each search shortens the way it took.
    while (slots_[slot].handed) {
        const std::uint32_t next = slots_[slot].link;
        if (slots_[next].handed) slots_[slot].link = slots_[next].link;
        slot = slots_[slot].link;
    }
    return slot;
}

// An older event of the side stays in the heap. It is recognized as stale later because its cycle
// no longer equals `event_at_`.
void TransferScheduler::follow(Side side, std::uint32_t free_at) {
    unmark_free(side);
    event_at_[side] = free_at;
    push_least(events_, packed(free_at, side));
}

void TransferScheduler::mark_free(Side side) {
    if (free_slot_[side] != NONE) return;
    auto& free = free_sides_[side < tile_count_ ? 0 : 1];
    free_slot_[side] = static_cast<std::uint32_t>(free.size());
    free.push_back(side);
}

// Moves the last entry into the gap: taking 5 from {5, 8, 9} leaves {9, 8}. The side's own slot is
// reset last, because it may itself be that last entry.
void TransferScheduler::unmark_free(Side side) {
    const std::uint32_t slot = free_slot_[side];
    if (slot == NONE) return;
    auto& free = free_sides_[side < tile_count_ ? 0 : 1];
    free[slot] = free.back();
    free_slot_[free[slot]] = slot;
    free.pop_back();
    free_slot_[side] = NONE;
}

// Finds the lowest place in the side's list that is armed and has a free partner. The side itself
// must be free. If `finished` is false, the limit stopped the search and nothing is known about
// the rest; if it is true without a place, the side can start nothing now.
TransferScheduler::ListSearch TransferScheduler::first_in_list(
    Side side, std::span<const TileAvailability> availability, std::size_t limit) {
    const Side partner_sides = side < tile_count_ ? tile_count_ : 0;
    const std::uint32_t end = side_begin_[side + 1] - 1;
    // A transfer passed at this start stays out of reach at it: a busy
    // partner only grows busier, and one armed since was offered for its own
    // readiness if it could start then, or else never can at this start.
    // Handed transfers never come back, so a new start's search begins at
    // the first live slot the last one met.
    std::uint32_t& resume = resume_slot_[side];
    if (resume_now_[side] != now_) {
        resume_now_[side] = now_;
        resume = first_live_[side] = live_slot(first_live_[side]);
    }
    std::size_t searched = 0;
    // `resume` refers to the stored position, so a later search at the same cycle continues here
    // instead of walking the list again.
    for (resume = live_slot(resume); resume != end; resume = live_slot(resume + 1)) {
        if (searched++ == limit) return {std::nullopt, false};
        const Slot& slot = slots_[resume];
        if (!slot.armed) continue;
        if (slot.partner == NO_TILE) return {slot.link, true};
        // As `free_now`, inline: nearly every entry passed waits for a busy partner.
        const Side partner = partner_sides + slot.partner;
        const std::uint32_t free_at = side_free_at(partner, availability);
        if (free_at <= now_) return {slot.link, true};
        if (event_at_[partner] != free_at) follow(partner, free_at);
    }
    return {std::nullopt, true};
}

// Asks the free sides opposite instead of walking the side's own list. For each one that shares a
// pair with this side it takes the first armed transfer, and it keeps the lowest place found.
std::optional<std::uint32_t> TransferScheduler::first_with_free_partner(
    Side side, std::span<const TileAvailability> availability) {
    const bool sends = side < tile_count_;
    const auto partners = std::span(partners_).subspan(
        partner_begin_[side], partner_begin_[side + 1] - partner_begin_[side]);
    std::vector<Side>& free = free_sides_[sends ? 1 : 0];
    std::optional<std::uint32_t> first;
    for (std::size_t at = 0; at < free.size();) {
        const Side other = free[at];
        // A partner that grew busy leaves the free list: the next takes its slot.
        if (!free_now(other, availability)) continue;
        ++at;
        const auto tile = static_cast<std::uint16_t>(sends ? other - tile_count_ : other);
        const auto found = std::lower_bound(
            partners.begin(), partners.end(), tile,
            [](const std::pair<std::uint16_t, std::uint32_t>& partner, std::uint16_t wanted) {
                return partner.first < wanted;
            });
        if (found == partners.end() || found->first != tile) continue;
        const std::uint32_t end = pair_begin_[found->second + 1] - 1;
        for (std::uint32_t slot = live_slot(pair_begin_[found->second]); slot != end;
             slot = live_slot(slot + 1)) {
            const std::uint32_t place = slots_[slot].link;
            // Places ascend within a pair's list, so nothing further on can beat the one already
            // found.
            if (first && place >= *first) break;
            if (!slots_[slot].armed) continue;
            first = place;
            break;
        }
    }
    return first;
}

// Puts the side's best startable transfer among the offers. The list walk may look at as many
// entries as there are free partners; beyond that, asking the partners is the shorter way. Without
// a result the side stays in the free list, where a partner's search can find it.
void TransferScheduler::offer(Side side, std::span<const TileAvailability> availability) {
    const bool sends = side < tile_count_;
    // Searching the free partners would miss the transfers without a destination.
    const bool lone = sends && lone_sends_[side] > 0;
    const std::size_t partners = free_sides_[sends ? 1 : 0].size();
    const ListSearch search =
        first_in_list(side, availability, lone ? std::numeric_limits<std::size_t>::max() : partners);
    const std::optional<std::uint32_t> first =
        search.finished ? search.place : first_with_free_partner(side, availability);
    if (first) push_least(offers_, packed(*first, side));
}

// Brings the state up to `now_`: sides that have become free make their offers, then transfers
// whose predecessors are done become armed and offer themselves if they can start.
void TransferScheduler::settle(std::span<const TileAvailability> availability) {
    while (!events_.empty() && high_of(events_.front()) <= now_) {
        const std::uint64_t event = pop_least(events_);
        const Side side = low_of(event);
        const std::uint32_t at = high_of(event);
        if (event_at_[side] != at) continue;
        event_at_[side] = NO_EVENT;
        // The availability may have grown since the event was set. The side is then followed again
        // to the later cycle instead of being treated as free.
        const std::uint32_t free_at = side_free_at(side, availability);
        if (free_at < at) support::fail_invariant("a tile's availability only grows in a phase");
        if (free_at > now_) {
            follow(side, free_at);
            continue;
        }
        mark_free(side);
        offer(side, availability);
    }
    while (!pending_.empty() && high_of(pending_.front()) <= now_) {
        const std::uint32_t place = low_of(pop_least(pending_));
        Placed& placed = placed_[place];
        placed.readiness = Readiness::Armed;
        for (const std::uint32_t slot : {placed.send_slot, placed.receive_slot, placed.pair_slot})
            if (slot != NONE) slots_[slot].armed = true;
        // If a side is busy, the check has set its event, and the transfer is found through that
        // side once it frees.
        if (can_start(placed, availability)) push_least(offers_, packed(place, NO_SIDE));
    }
}

// Waits in the heap until the sweep reaches `earliest_start`, and only then is marked as armed in
// its lists.
void TransferScheduler::push_by_sweep(std::size_t index, std::uint32_t earliest_start) {
    placed_[place_[index]].readiness = Readiness::Pending;
    push_least(pending_, packed(earliest_start, place_[index]));
}

std::optional<std::pair<std::size_t, std::uint32_t>> TransferScheduler::next_by_sweep(
    std::span<const TileAvailability> availability) {
    // Deferred to the first call because the availabilities arrive only here. A side whose list
    // has just its sentinel needs no event.
    if (!swept_) {
        swept_ = true;
        for (Side side = 0; side < 2 * tile_count_; ++side)
            if (side_begin_[side + 1] - side_begin_[side] > 1)
                follow(side, side_free_at(side, availability));
    }
    // The caller has placed the last transfer since, so its sides have new availabilities. A side
    // that is busy now is followed, and one still free at this cycle offers its next transfer.
    if (last_handed_) {
        const Placed& handed = placed_[*std::exchange(last_handed_, std::nullopt)];
        std::array<std::optional<Side>, 2> sides{Side{handed.source}, receive_side(handed)};
        for (const std::optional<Side> side : sides) {
            if (!side || !free_now(*side, availability)) continue;
            mark_free(*side);
            offer(*side, availability);
        }
    }
    while (true) {
        settle(availability);
        while (!offers_.empty()) {
            // Offers are ordered by place, so the best transfer comes first whichever side named
            // it. Offers left from earlier calls may no longer hold, hence the second check below.
            const std::uint64_t offered = pop_least(offers_);
            const std::uint32_t place = high_of(offered);
            Placed& placed = placed_[place];
            const Side side = low_of(offered);
            if (placed.readiness == Readiness::Armed && can_start(placed, availability)) {
                std::uint32_t start = side_free_at(placed.source, availability);
                if (const auto receives = receive_side(placed))
                    start = std::max(start, side_free_at(*receives, availability));
                // An armed transfer's predecessors completed by now: they
                // decide its start only where its sides were free before.
                if (start < now_) start = std::max(start, dependency_ready_[placed.transfer]);
                if (start != now_)
                    support::fail_invariant(
                        "a phase's transfers start no earlier than the one handed out before");
                placed.readiness = Readiness::Handed;
                // Marks the slots as handed and links each to its neighbour. Searches in all the
                // transfer's lists then skip it, not only in the one it was found through.
                for (const std::uint32_t slot :
                     {placed.send_slot, placed.receive_slot, placed.pair_slot})
                    if (slot != NONE) slots_[slot] = {slot + 1, NO_TILE, false, true};
                last_handed_ = place;
                return std::pair{std::size_t{placed.transfer}, now_};
            }
            // The offer went stale: its side offers what it can start now instead.
            if (side != NO_SIDE && free_now(side, availability)) offer(side, availability);
        }
        // Stale events must go first, or the sweep would stop at a cycle at which nothing happens.
        while (!events_.empty() && event_at_[low_of(events_.front())] != high_of(events_.front()))
            (void)pop_least(events_);
        std::optional<std::uint32_t> next;
        if (!events_.empty()) next = high_of(events_.front());
        if (!pending_.empty())
            next = std::min(next.value_or(high_of(pending_.front())), high_of(pending_.front()));
        if (!next) return std::nullopt;
        // Jumps to the nearest event or readiness: with an event at 120 and a transfer ready at
        // 90, the next cycle is 90. Both are later than the old `now_`, because `settle` took
        // everything due before.
        now_ = *next;
    }
}

// A stored start may be too early, as tiles have grown busier since, but never too late. The best
// key is therefore re-timed: stored for 0 with its source now free at 64, it goes back in at 64.
// One whose start still holds is the earliest. Returns nothing when no transfer is ready.
std::optional<std::pair<std::size_t, std::uint32_t>> TransferScheduler::next(
    std::span<const TileAvailability> availability) {
    if (by_sweep_) return next_by_sweep(availability);
    while (!starts_.empty()) {
        const ReadyKey top = front_bucket().keys.back();
        const std::uint32_t rank = rank_of(top);
        const std::size_t index = transfer_of_rank_[rank];
        const std::uint32_t start = current_start(index, availability);
        pop_front();
        if (start == start_of(top)) return std::pair{index, start};
        insert(key(rank, start));
    }
    return std::nullopt;
}

// Call once per transfer handed out, before asking for transfers that depend on it. `completion`
// is the cycle from which its dependents may start.
void TransferScheduler::complete(std::size_t index, std::uint32_t completion) {
    ++completed_;
    // With single destinations the pressure stays as counted, since the places were derived from
    // it once.
    if (dynamic_word_pressure_) {
        const std::uint64_t items = items_[index];
        const auto relieve = [&](std::uint16_t tile) {
            word_pressure_[tile] = support::saturating_sub(word_pressure_[tile], items);
        };
        relieve(sources_[index]);
        for (const std::uint16_t tile : destinations_of(index)) relieve(tile);
    }
    // Emptying the run as it is taken means the dependents are released once.
    const DependentRun run = std::exchange(dependents_[index], DependentRun{});
    for (const std::uint32_t dependent :
         std::span(dependent_list_).subspan(run.first, run.count)) {
        // The latest predecessor decides: completions at 120 and 90 make the dependent ready at
        // 120, in whichever order they are reported.
        dependency_ready_[dependent] = std::max(dependency_ready_[dependent], completion);
        if (--indegrees_[dependent] == 0) push_ready(dependent, dependency_ready_[dependent]);
    }
}

}  // namespace zelk::codegen::exchange
