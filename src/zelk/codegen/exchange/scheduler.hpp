#pragma once

// Memory hazards between the transfers of one phase, and the greedy list
// scheduler that hands them out in an order respecting those hazards.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/exchange/transfers.hpp"

namespace zelk::codegen::exchange {

// One byte range one transfer reads (its source) or writes (a destination) on one tile.
struct TransferAccess {
    std::size_t transfer = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive
    bool write = false;

    friend bool operator==(const TransferAccess&, const TransferAccess&) = default;
};

// Who last wrote an elementary byte interval, and who read it since.
struct AccessFrontier {
    std::optional<std::size_t> last_write;
    std::vector<std::size_t> reads;

    friend bool operator==(const AccessFrontier&, const AccessFrontier&) = default;
};

// When a tile can next start a send, and next take delivery, in a phase.
struct TileAvailability {
    std::uint32_t send = 0;
    std::uint32_t receive = 0;

    friend bool operator==(const TileAvailability&, const TileAvailability&) = default;
};

// (before, after) pairs of transfer indexes; every edge runs from a lower index to a higher one.
using HazardEdges = std::set<std::pair<std::size_t, std::size_t>>;

// Read-after-write, write-after-write and write-after-read on overlapping bytes
// of one tile, in list order. Every tile a transfer names must lie below `tile_count`.
[[nodiscard]] HazardEdges memory_dependencies(std::span<const PendingTransfer> transfers,
                                              std::uint16_t tile_count);

// A heap entry; the greatest is handed out first.
struct ReadyTransfer {
    std::uint32_t earliest_start = 0;
    std::uint64_t endpoint_pressure = 0;
    std::size_t fanout = 0;
    std::uint32_t words = 0;
    std::uint16_t source = 0;
    std::size_t index = 0;

    // Earlier start first, then busier end points, more destinations, more
    // items, the lower source tile and the lower index.
    friend bool operator<(const ReadyTransfer& a, const ReadyTransfer& b);
    friend bool operator==(const ReadyTransfer&, const ReadyTransfer&) = default;
};

// Hands out the transfers of one phase, each once, after all of its hazard
// predecessors have completed. Borrows the transfers for its lifetime.
class TransferScheduler {
  public:
    TransferScheduler(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

    void push_ready(std::size_t index, std::uint32_t earliest_start);

    // The next transfer and its start cycle, or none when no transfer is ready.
    [[nodiscard]] std::optional<std::pair<std::size_t, std::uint32_t>> next(
        std::span<const TileAvailability> availability);

    void complete(std::size_t index, std::uint32_t completion);

    [[nodiscard]] bool is_complete() const { return completed_ == transfers_.size(); }

    [[nodiscard]] std::span<const std::uint64_t> word_pressure() const { return word_pressure_; }
    [[nodiscard]] bool dynamic_word_pressure() const { return dynamic_word_pressure_; }

  private:
    [[nodiscard]] ReadyTransfer entry(std::size_t index, std::uint32_t earliest_start) const;
    [[nodiscard]] std::uint32_t current_start(std::size_t index,
                                              std::span<const TileAvailability> availability) const;
    [[nodiscard]] std::span<const std::uint16_t> destinations_of(std::size_t index) const;
    void sift_up(std::size_t position);
    void sift_down(std::size_t position);

    std::span<const PendingTransfer> transfers_;
    // Per transfer its source, item count and destination tiles, packed: a
    // pushed-back transfer is re-timed many times in a busy phase.
    std::vector<std::uint16_t> sources_;
    std::vector<std::uint32_t> items_;
    std::vector<std::uint32_t> destination_begin_;
    std::vector<std::uint16_t> destination_tiles_;
    std::vector<std::uint64_t> word_pressure_;
    bool dynamic_word_pressure_ = false;
    std::vector<std::vector<std::size_t>> dependents_;
    std::vector<std::size_t> indegrees_;
    std::vector<std::uint32_t> dependency_ready_;
    // A max-heap of ReadyTransfer (4-ary). Every key holds its index, so the
    // order of hand-outs depends only on the keys, not on the heap's layout.
    std::vector<ReadyTransfer> ready_;
    std::size_t completed_ = 0;
};

}  // namespace zelk::codegen::exchange
