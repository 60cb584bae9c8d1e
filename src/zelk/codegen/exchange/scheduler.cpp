#include "zelk/codegen/exchange/scheduler.hpp"

#include <algorithm>
#include <functional>
#include <string>

#include "zelk/support/checked.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::exchange {

namespace {

using target::exchange::TransferEndpoint;

std::uint32_t items_of(const PendingTransfer& transfer) {
    return transfer.physical.item_count().value_or(transfer.physical.words);
}

void expect_tile(std::uint16_t tile, std::uint16_t tile_count) {
    if (tile >= tile_count)
        support::fail_invariant("transfer tile " + std::to_string(tile) +
                                " is beyond the tile count " + std::to_string(tile_count));
}

std::size_t boundary(std::span<const std::uint64_t> boundaries, std::uint64_t value,
                     const char* message) {
    const auto found = std::lower_bound(boundaries.begin(), boundaries.end(), value);
    if (found == boundaries.end() || *found != value) support::fail_invariant(message);
    return static_cast<std::size_t>(found - boundaries.begin());
}

void sweep_tile(std::span<const TransferAccess> accesses, HazardEdges& edges) {
    std::vector<std::uint64_t> boundaries;
    boundaries.reserve(accesses.size() * 2);
    for (const TransferAccess& access : accesses) {
        boundaries.push_back(access.start);
        boundaries.push_back(access.end);
    }
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    if (boundaries.size() < 2) return;

    std::vector<AccessFrontier> intervals(boundaries.size() - 1);
    for (const TransferAccess& access : accesses) {
        const std::size_t first = boundary(boundaries, access.start, "access start is a boundary");
        const std::size_t last = boundary(boundaries, access.end, "access end is a boundary");
        for (std::size_t i = first; i < last; ++i) {
            AccessFrontier& frontier = intervals[i];
            if (frontier.last_write && *frontier.last_write != access.transfer)
                edges.emplace(*frontier.last_write, access.transfer);
            if (access.write) {
                for (const std::size_t reader : frontier.reads)
                    if (reader != access.transfer) edges.emplace(reader, access.transfer);
                frontier.reads.clear();
                frontier.last_write = access.transfer;
            } else if (frontier.reads.empty() || frontier.reads.back() != access.transfer) {
                frontier.reads.push_back(access.transfer);
            }
        }
    }
}

constexpr std::uint64_t keyed(std::uint32_t start, std::uint32_t place) {
    return (std::uint64_t{start} << 32) | place;
}

constexpr std::uint32_t start_in(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }

constexpr std::uint32_t place_in(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

template <class T>
T pop_least(std::vector<T>& heap) {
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

HazardEdges memory_dependencies(std::span<const PendingTransfer> transfers,
                                std::uint16_t tile_count) {
    std::vector<std::vector<TransferAccess>> accesses(tile_count);
    for (std::size_t index = 0; index < transfers.size(); ++index) {
        const auto& physical = transfers[index].physical;
        const std::uint64_t bytes = std::uint64_t{physical.words} * 4;
        expect_tile(physical.source, tile_count);
        for (const std::uint32_t address : physical.source_addresses)
            accesses[physical.source].push_back({index, address, address + bytes, false});
        for (const TransferEndpoint& destination : physical.destinations) {
            expect_tile(destination.tile, tile_count);
            accesses[destination.tile].push_back(
                {index, destination.address, destination.address + bytes, true});
        }
    }
    HazardEdges edges;
    for (const auto& tile_accesses : accesses) sweep_tile(tile_accesses, edges);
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
    for (const auto& [before, after] : memory_dependencies(transfers, tile_count)) {
        dependents_[before].push_back(after);
        ++indegrees_[after];
    }
    by_queue_ = !dynamic_word_pressure_;
    if (by_queue_) {
        // The fixed order is the keys' order at any one start.
        std::vector<std::pair<ReadyKey, std::uint32_t>> ordered;
        ordered.reserve(transfers.size());
        for (std::uint32_t rank = 0; rank < *count; ++rank) ordered.emplace_back(key(rank, 0), rank);
        std::sort(ordered.begin(), ordered.end(),
                  [](const auto& a, const auto& b) { return b.first < a.first; });
        place_.resize(transfers.size());
        transfer_at_place_.resize(transfers.size());
        for (std::uint32_t place = 0; place < *count; ++place) {
            const std::uint32_t index = transfer_of_rank_[ordered[place].second];
            place_[index] = place;
            transfer_at_place_[place] = index;
        }
        tile_count_ = tile_count;
        tile_queues_.resize(2 * std::size_t{tile_count});
        queue_bound_.assign(2 * std::size_t{tile_count} + 1, UNLISTED);
    }
    for (std::size_t index = 0; index < transfers.size(); ++index)
        if (indegrees_[index] == 0) push_ready(index, 0);
}

std::span<const std::uint16_t> TransferScheduler::destinations_of(std::size_t index) const {
    return std::span<const std::uint16_t>(destination_tiles_)
        .subspan(destination_begin_[index], destination_begin_[index + 1] - destination_begin_[index]);
}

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
    const auto [found, created] = bucket_of_start_.try_emplace(start, 0);
    if (created) {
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

void TransferScheduler::insert(const ReadyKey& key) {
    Bucket& bucket = buckets_[bucket_of(start_of(key))];
    if (bucket.sorted)
        bucket.keys.insert(std::lower_bound(bucket.keys.begin(), bucket.keys.end(), key), key);
    else
        bucket.keys.push_back(key);
}

TransferScheduler::Bucket& TransferScheduler::front_bucket() {
    Bucket& bucket = buckets_[starts_.front().second];
    if (!bucket.sorted) {
        std::sort(bucket.keys.begin(), bucket.keys.end());
        bucket.sorted = true;
    }
    return bucket;
}

void TransferScheduler::pop_front() {
    const auto [start, slot] = starts_.front();
    Bucket& bucket = buckets_[slot];
    bucket.keys.pop_back();
    if (!bucket.keys.empty()) return;
    bucket.sorted = false;
    free_buckets_.push_back(slot);
    bucket_of_start_.erase(start);
    if (last_bucket_ == slot) last_bucket_ = NO_BUCKET;
    std::pop_heap(starts_.begin(), starts_.end(), std::greater<>{});
    starts_.pop_back();
}

void TransferScheduler::push_ready(std::size_t index, std::uint32_t earliest_start) {
    if (by_queue_) return push_by_queue(index, earliest_start);
    insert(key(ranks_[index], earliest_start));
}

void TransferScheduler::push_by_queue(std::size_t index, std::uint32_t earliest_start) {
    const std::uint64_t entry = keyed(earliest_start, place_[index]);
    push_least(predecessor_queue_, entry);
    enlist_queue(predecessor_queue(), entry);
}

std::optional<std::uint64_t> TransferScheduler::queue_front(
    QueueId queue, std::span<const TileAvailability> availability) {
    const bool predecessors = queue == predecessor_queue();
    while (true) {
        std::uint32_t place = 0;
        if (predecessors) {
            if (predecessor_queue_.empty()) return std::nullopt;
            place = place_in(predecessor_queue_.front());
        } else {
            if (tile_queues_[queue].empty()) return std::nullopt;
            place = tile_queues_[queue].front();
        }
        const std::size_t index = transfer_at_place_[place];
        const std::uint32_t send = availability[sources_[index]].send;
        const auto destinations = destinations_of(index);
        const std::uint32_t receive =
            destinations.empty() ? 0 : availability[destinations.front()].receive;
        const std::uint32_t ready = dependency_ready_[index];
        const std::uint32_t start = std::max({send, receive, ready});
        const std::uint32_t waits_for =
            predecessors ? start_in(predecessor_queue_.front())
            : queue < tile_count_ ? send
                                  : receive;
        if (start == waits_for) return keyed(start, place);
        pop_queue_front(queue);
        QueueId target = predecessor_queue();
        if (start == send)
            target = source_queue(index);
        else if (start == receive)
            target = tile_count_ + QueueId{destinations.front()};
        if (target == predecessor_queue())
            push_least(predecessor_queue_, keyed(start, place));
        else
            push_least(tile_queues_[target], place);
        enlist_queue(target, keyed(start, place));
    }
}

void TransferScheduler::pop_queue_front(QueueId queue) {
    if (queue == predecessor_queue())
        (void)pop_least(predecessor_queue_);
    else
        (void)pop_least(tile_queues_[queue]);
}

void TransferScheduler::enlist_queue(QueueId queue, std::uint64_t bound) {
    if (bound >= queue_bound_[queue]) return;
    queue_bound_[queue] = bound;
    push_least(listed_queues_, std::pair{bound, queue});
}

std::optional<std::pair<std::size_t, std::uint32_t>> TransferScheduler::next_by_queue(
    std::span<const TileAvailability> availability) {
    while (!listed_queues_.empty()) {
        const auto [bound, queue] = pop_least(listed_queues_);
        if (queue_bound_[queue] != bound) continue;
        queue_bound_[queue] = UNLISTED;
        const std::optional<std::uint64_t> front = queue_front(queue, availability);
        if (!front) continue;
        if (*front != bound) {
            enlist_queue(queue, *front);
            continue;
        }
        pop_queue_front(queue);
        if (const auto following = queue_front(queue, availability)) enlist_queue(queue, *following);
        return std::pair{std::size_t{transfer_at_place_[place_in(*front)]}, start_in(*front)};
    }
    return std::nullopt;
}

std::optional<std::pair<std::size_t, std::uint32_t>> TransferScheduler::next(
    std::span<const TileAvailability> availability) {
    if (by_queue_) return next_by_queue(availability);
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

void TransferScheduler::complete(std::size_t index, std::uint32_t completion) {
    ++completed_;
    if (dynamic_word_pressure_) {
        const std::uint64_t items = items_[index];
        const auto relieve = [&](std::uint16_t tile) {
            word_pressure_[tile] = support::saturating_sub(word_pressure_[tile], items);
        };
        relieve(sources_[index]);
        for (const std::uint16_t tile : destinations_of(index)) relieve(tile);
    }
    const std::vector<std::size_t> dependents = std::move(dependents_[index]);
    dependents_[index].clear();
    for (const std::size_t dependent : dependents) {
        dependency_ready_[dependent] = std::max(dependency_ready_[dependent], completion);
        if (--indegrees_[dependent] == 0) push_ready(dependent, dependency_ready_[dependent]);
    }
}

}  // namespace zelk::codegen::exchange
