#pragma once

// Memory hazards between the transfers of one phase, and the greedy list
// scheduler that hands them out in an order respecting those hazards.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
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

// Hands out the transfers of one phase, each once, after all of its hazard
// predecessors have completed. Of the ready transfers, the one with the
// earliest start goes first, then busier end points (the word pressure of its
// tiles), more destinations, more items, the lower source tile and the lower
// index. A ready transfer keeps the start and pressure it was last timed with
// until it reaches the front: there it is re-timed, and handed out once its
// start still holds. Availabilities must only grow from one `next` to the
// next. Borrows the transfers for its lifetime.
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
    // A ready transfer's order packed into two words, the greater first: the
    // complement of its start, its pressure, and the complement of its rank
    // among the transfers by the fixed keys (destinations, items, source, index).
    struct ReadyKey {
        std::uint64_t high = 0;
        std::uint64_t low = 0;

        friend bool operator<(const ReadyKey& a, const ReadyKey& b) {
            return a.high != b.high ? a.high < b.high : a.low < b.low;
        }
    };

    [[nodiscard]] ReadyKey key(std::uint32_t rank, std::uint32_t earliest_start) const;
    [[nodiscard]] static std::uint32_t start_of(const ReadyKey& key);
    [[nodiscard]] static std::uint32_t rank_of(const ReadyKey& key);
    [[nodiscard]] std::uint32_t current_start(std::size_t index,
                                              std::span<const TileAvailability> availability) const;
    [[nodiscard]] std::span<const std::uint16_t> destinations_of(std::size_t index) const;
    // The ready transfers of one start, ascending: the front of the queue is
    // the last key of the earliest start's bucket. Sorted when its start
    // comes first; until then keys are only appended.
    struct Bucket {
        std::uint32_t start = 0;
        bool sorted = false;
        std::vector<ReadyKey> keys;
    };

    [[nodiscard]] std::uint32_t bucket_of(std::uint32_t start);
    void insert(const ReadyKey& key);
    [[nodiscard]] Bucket& front_bucket();
    void pop_front();

    // With fixed pressures and growing availabilities, re-timing at the front
    // hands out the ready transfer with the earliest current start, then the
    // earliest place in the fixed order (pressure, then rank): every key only
    // grows, so one still holding at the front is the least of all. Without
    // multicasts a transfer's start is its source's sends, its destination's
    // receives or its predecessors, whichever comes last; each ready transfer
    // waits in the queue of the one it was last found waiting for. A queue's
    // transfers all start no earlier than its tile's availability, so its
    // first by place, if it still waits for that tile, is the least of them:
    // only the first few of a busy tile are ever re-timed, not all of them
    // each time it sends or receives.
    using QueueId = std::uint32_t;
    [[nodiscard]] QueueId source_queue(std::size_t index) const { return sources_[index]; }
    [[nodiscard]] QueueId predecessor_queue() const { return 2 * tile_count_; }

    void push_by_queue(std::size_t index, std::uint32_t earliest_start);
    // The first transfer of a queue as (start << 32 | place), or none when empty.
    [[nodiscard]] std::optional<std::uint64_t> queue_front(
        QueueId queue, std::span<const TileAvailability> availability);
    void pop_queue_front(QueueId queue);
    void enlist_queue(QueueId queue, std::uint64_t bound);
    [[nodiscard]] std::optional<std::pair<std::size_t, std::uint32_t>> next_by_queue(
        std::span<const TileAvailability> availability);

    std::span<const PendingTransfer> transfers_;
    // Per transfer its source, item count and destination tiles, packed: a
    // pushed-back transfer is re-timed many times in a busy phase.
    std::vector<std::uint16_t> sources_;
    std::vector<std::uint32_t> ranks_;
    std::vector<std::uint32_t> transfer_of_rank_;
    std::vector<std::uint32_t> items_;
    std::vector<std::uint32_t> destination_begin_;
    std::vector<std::uint16_t> destination_tiles_;
    std::vector<std::uint64_t> word_pressure_;
    bool dynamic_word_pressure_ = false;
    std::vector<std::vector<std::size_t>> dependents_;
    std::vector<std::size_t> indegrees_;
    std::vector<std::uint32_t> dependency_ready_;
    // The ready transfers by start: a re-timed transfer moves to a later start
    // many times in a busy phase, and an append costs less than a heap's sift.
    // Every key holds its transfer's rank, so the order of hand-outs depends
    // only on the keys, not on how they are kept.
    std::vector<Bucket> buckets_;
    std::vector<std::uint32_t> free_buckets_;
    std::unordered_map<std::uint32_t, std::uint32_t> bucket_of_start_;
    // A min-heap of the starts that have a bucket, each with its bucket.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> starts_;
    static constexpr std::uint32_t NO_BUCKET = 0xffffffff;
    // The bucket a key last went to, while it holds keys.
    std::uint32_t last_bucket_ = NO_BUCKET;

    // Without multicasts the pressures are fixed: ready transfers are kept in
    // queues by what they wait for instead of in buckets.
    bool by_queue_ = false;
    std::uint32_t tile_count_ = 0;
    // Each transfer's place in the fixed order, and the transfer at a place.
    std::vector<std::uint32_t> place_;
    std::vector<std::uint32_t> transfer_at_place_;
    // Per tile its senders' queue, then per tile its receivers' queue: each a
    // min-heap of places.
    std::vector<std::vector<std::uint32_t>> tile_queues_;
    // The transfers waiting for their predecessors: a min-heap of (start << 32 | place).
    std::vector<std::uint64_t> predecessor_queue_;
    static constexpr std::uint64_t UNLISTED = ~std::uint64_t{0};
    // Per queue a key no later than its first transfer's, as listed in
    // `listed_queues_`; UNLISTED when none is listed. A listed key that
    // differs is a stale copy.
    std::vector<std::uint64_t> queue_bound_;
    // A min-heap of (bound, queue).
    std::vector<std::pair<std::uint64_t, QueueId>> listed_queues_;
    std::size_t completed_ = 0;
};

}  // namespace zelk::codegen::exchange
