#include "zelk/codegen/exchange/scheduler.hpp"

#include <algorithm>
#include <string>

#include "zelk/support/checked.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::exchange {

namespace {

using target::exchange::TransferEndpoint;

// Children per node of the ready heap: shallower than a binary heap, and a
// node's children share a cache line or two.
constexpr std::size_t HEAP_ARITY = 4;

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

}  // namespace

bool operator<(const ReadyTransfer& a, const ReadyTransfer& b) {
    if (a.earliest_start != b.earliest_start) return a.earliest_start > b.earliest_start;
    if (a.endpoint_pressure != b.endpoint_pressure)
        return a.endpoint_pressure < b.endpoint_pressure;
    if (a.fanout != b.fanout) return a.fanout < b.fanout;
    if (a.words != b.words) return a.words < b.words;
    if (a.source != b.source) return a.source > b.source;
    return a.index > b.index;
}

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
    for (const auto& [before, after] : memory_dependencies(transfers, tile_count)) {
        dependents_[before].push_back(after);
        ++indegrees_[after];
    }
    for (std::size_t index = 0; index < transfers.size(); ++index)
        if (indegrees_[index] == 0) push_ready(index, 0);
}

std::span<const std::uint16_t> TransferScheduler::destinations_of(std::size_t index) const {
    return std::span<const std::uint16_t>(destination_tiles_)
        .subspan(destination_begin_[index], destination_begin_[index + 1] - destination_begin_[index]);
}

ReadyTransfer TransferScheduler::entry(std::size_t index, std::uint32_t earliest_start) const {
    const std::span<const std::uint16_t> destinations = destinations_of(index);
    std::uint64_t pressure = word_pressure_[sources_[index]];
    for (const std::uint16_t tile : destinations)
        pressure = support::saturating_add(pressure, word_pressure_[tile]);
    return {earliest_start, pressure, destinations.size(), items_[index], sources_[index], index};
}

std::uint32_t TransferScheduler::current_start(
    std::size_t index, std::span<const TileAvailability> availability) const {
    std::uint32_t start = std::max(dependency_ready_[index], availability[sources_[index]].send);
    for (const std::uint16_t tile : destinations_of(index))
        start = std::max(start, availability[tile].receive);
    return start;
}

void TransferScheduler::sift_up(std::size_t position) {
    const ReadyTransfer moving = ready_[position];
    while (position > 0) {
        const std::size_t parent = (position - 1) / HEAP_ARITY;
        if (!(ready_[parent] < moving)) break;
        ready_[position] = ready_[parent];
        position = parent;
    }
    ready_[position] = moving;
}

void TransferScheduler::sift_down(std::size_t position) {
    const ReadyTransfer moving = ready_[position];
    const std::size_t size = ready_.size();
    while (true) {
        const std::size_t first = position * HEAP_ARITY + 1;
        if (first >= size) break;
        const std::size_t last = std::min(first + HEAP_ARITY, size);
        std::size_t best = first;
        for (std::size_t child = first + 1; child < last; ++child)
            if (ready_[best] < ready_[child]) best = child;
        if (!(moving < ready_[best])) break;
        ready_[position] = ready_[best];
        position = best;
    }
    ready_[position] = moving;
}

void TransferScheduler::push_ready(std::size_t index, std::uint32_t earliest_start) {
    ready_.push_back(entry(index, earliest_start));
    sift_up(ready_.size() - 1);
}

std::optional<std::pair<std::size_t, std::uint32_t>> TransferScheduler::next(
    std::span<const TileAvailability> availability) {
    while (!ready_.empty()) {
        ReadyTransfer& top = ready_.front();
        const std::uint32_t start = current_start(top.index, availability);
        if (start == top.earliest_start) {
            const std::size_t index = top.index;
            top = ready_.back();
            ready_.pop_back();
            if (!ready_.empty()) sift_down(0);
            return std::pair{index, start};
        }
        // Re-timed in place: the same keys as popping it and pushing it again.
        top = entry(top.index, start);
        sift_down(0);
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
