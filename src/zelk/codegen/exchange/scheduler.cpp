#include "zelk/codegen/exchange/scheduler.hpp"

#include <algorithm>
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
    for (const PendingTransfer& transfer : transfers) {
        const std::uint64_t items = items_of(transfer);
        expect_tile(transfer.physical.source, tile_count);
        word_pressure_[transfer.physical.source] += items;
        for (const TransferEndpoint& destination : transfer.physical.destinations) {
            expect_tile(destination.tile, tile_count);
            word_pressure_[destination.tile] += items;
        }
        if (transfer.physical.destinations.size() > 1) dynamic_word_pressure_ = true;
    }
    for (const auto& [before, after] : memory_dependencies(transfers, tile_count)) {
        dependents_[before].push_back(after);
        ++indegrees_[after];
    }
    for (std::size_t index = 0; index < transfers.size(); ++index)
        if (indegrees_[index] == 0) push_ready(index, 0);
}

void TransferScheduler::push_ready(std::size_t index, std::uint32_t earliest_start) {
    const PendingTransfer& transfer = transfers_[index];
    std::uint64_t pressure = word_pressure_[transfer.physical.source];
    for (const TransferEndpoint& destination : transfer.physical.destinations)
        pressure = support::saturating_add(pressure, word_pressure_[destination.tile]);
    ready_.push({earliest_start, pressure, transfer.physical.destinations.size(),
                 items_of(transfer), transfer.physical.source, index});
}

std::optional<std::pair<std::size_t, std::uint32_t>> TransferScheduler::next(
    std::span<const TileAvailability> availability) {
    while (!ready_.empty()) {
        const ReadyTransfer entry = ready_.top();
        ready_.pop();
        const auto& physical = transfers_[entry.index].physical;
        std::uint32_t start =
            std::max(dependency_ready_[entry.index], availability[physical.source].send);
        for (const TransferEndpoint& destination : physical.destinations)
            start = std::max(start, availability[destination.tile].receive);
        if (start == entry.earliest_start) return std::pair{entry.index, start};
        push_ready(entry.index, start);
    }
    return std::nullopt;
}

void TransferScheduler::complete(std::size_t index, std::uint32_t completion) {
    ++completed_;
    const PendingTransfer& transfer = transfers_[index];
    if (dynamic_word_pressure_) {
        const std::uint64_t items = items_of(transfer);
        const auto relieve = [&](std::uint16_t tile) {
            word_pressure_[tile] = support::saturating_sub(word_pressure_[tile], items);
        };
        relieve(transfer.physical.source);
        for (const TransferEndpoint& destination : transfer.physical.destinations)
            relieve(destination.tile);
    }
    const std::vector<std::size_t> dependents = std::move(dependents_[index]);
    dependents_[index].clear();
    for (const std::size_t dependent : dependents) {
        dependency_ready_[dependent] = std::max(dependency_ready_[dependent], completion);
        if (--indegrees_[dependent] == 0) push_ready(dependent, dependency_ready_[dependent]);
    }
}

}  // namespace zelk::codegen::exchange
