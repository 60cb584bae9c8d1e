#pragma once

// Memory hazards between the transfers of one phase, and the greedy list
// scheduler that hands them out in an order respecting those hazards.

#include <array>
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
// next, and a completion comes no earlier than its transfer's start. Borrows
// the transfers for its lifetime.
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
    // earliest place in the fixed order (pressure, then rank). Without
    // multicasts that start never falls from one hand-out to the next, so the
    // sweep keeps the current start and, at it, hands out the first ready
    // transfer by place whose source sends and destination receives: one that
    // became possible only now, when one of its tile sides freed or its
    // predecessors completed, as any other would have gone out earlier. Each
    // freed side offers its first such transfer, found in its own transfers by
    // place or among the free sides of the other kind, whichever is fewer.
    // A tile side is its sends (the tile) or its receives (tile count + tile).
    using Side = std::uint32_t;
    [[nodiscard]] std::uint32_t side_free_at(Side side,
                                             std::span<const TileAvailability> availability) const;
    // Whether a side is free now; one found busy is followed until it frees.
    [[nodiscard]] bool free_now(Side side, std::span<const TileAvailability> availability);
    [[nodiscard]] std::optional<Side> receive_side(std::size_t index) const;
    struct Placed;
    [[nodiscard]] std::optional<Side> receive_side(const Placed& placed) const;
    [[nodiscard]] bool can_start(const Placed& placed,
                                 std::span<const TileAvailability> availability);
    void prepare_sweep();
    void push_by_sweep(std::size_t index, std::uint32_t earliest_start);
    // Looks at a side again at `free_at`, when it frees.
    void follow(Side side, std::uint32_t free_at);
    void mark_free(Side side);
    void unmark_free(Side side);
    // Offers the first transfer a free side can start now, if any.
    void offer(Side side, std::span<const TileAvailability> availability);
    // The first transfer in a side's list it can start now, searched within
    // `limit` live slots from where its last search at this start stopped;
    // unfinished when none was found within them.
    struct ListSearch {
        std::optional<std::uint32_t> place;
        bool finished = true;
    };
    [[nodiscard]] ListSearch first_in_list(Side side,
                                           std::span<const TileAvailability> availability,
                                           std::size_t limit);
    [[nodiscard]] std::optional<std::uint32_t> first_with_free_partner(
        Side side, std::span<const TileAvailability> availability);
    // The first live slot from `slot` on, shortening the way there.
    [[nodiscard]] std::uint32_t live_slot(std::uint32_t slot);
    void settle(std::span<const TileAvailability> availability);
    [[nodiscard]] std::optional<std::pair<std::size_t, std::uint32_t>> next_by_sweep(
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
    // Per transfer its run of `dependent_list_`, emptied once it completes.
    struct DependentRun {
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };
    std::vector<DependentRun> dependents_;
    std::vector<std::uint32_t> dependent_list_;
    std::vector<std::uint32_t> indegrees_;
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

    // Without multicasts the pressures are fixed: the ready transfers are swept in time.
    bool by_sweep_ = false;
    std::uint32_t tile_count_ = 0;
    // Each transfer's place in the fixed order.
    std::vector<std::uint32_t> place_;
    static constexpr std::uint32_t NONE = 0xffffffff;
    static constexpr std::uint16_t NO_TILE = 0xffff;
    // Waiting for predecessors, for their completions to come, ready, handed out.
    enum class Readiness : std::uint8_t { Waiting, Pending, Armed, Handed };
    // Per place what an offer asks of its transfer, in one record: the
    // transfers are many in a busy phase and each read apart is a cache miss.
    struct Placed {
        std::uint32_t transfer = 0;
        // Its slots in its source's list, its destination's and its pair's.
        std::uint32_t send_slot = NONE;
        std::uint32_t receive_slot = NONE;
        std::uint32_t pair_slot = NONE;
        std::uint16_t source = 0;
        std::uint16_t destination = NO_TILE;  // none for a send without destination
        Readiness readiness = Readiness::Waiting;
    };
    std::vector<Placed> placed_;
    // Places in lists of ascending place, each list closed by a sentinel slot.
    // One list per side, then one per pair of a source and a destination. A
    // slot holds all a list search asks of the transfers it passes (whether
    // armed, in a side's list the tile on the other side, and the place), so
    // a search reads its slots in order and nothing else. A handed
    // transfer's slot no longer needs its place: its `link` leads towards the
    // next live slot instead.
    struct Slot {
        std::uint32_t link = NONE;  // the place, or once handed the way on
        std::uint16_t partner = NO_TILE;
        bool armed = false;
        bool handed = false;
    };
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> side_begin_;  // per side and one past the last
    std::vector<std::uint32_t> pair_begin_;  // per pair and one past the last
    // Per side its partner tiles ascending, each with their pair.
    std::vector<std::uint32_t> partner_begin_;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> partners_;
    // Per side the first live slot its last search met, the slot its last
    // search stopped at, and the start it searched at.
    std::vector<std::uint32_t> first_live_;
    std::vector<std::uint32_t> resume_slot_;
    std::vector<std::uint32_t> resume_now_;
    // Per send side how many of its transfers have no destination.
    std::vector<std::uint32_t> lone_sends_;
    std::uint32_t now_ = 0;
    bool swept_ = false;
    // The place of the transfer handed out last, until its sides are looked at.
    std::optional<std::uint32_t> last_handed_;
    // Transfers ready once their predecessors' completions come: (ready << 32 | place).
    std::vector<std::uint64_t> pending_;
    // Sides that free later: (cycle << 32 | side), live where `event_at_` agrees.
    std::vector<std::uint64_t> events_;
    static constexpr std::uint64_t NO_EVENT = ~std::uint64_t{0};
    std::vector<std::uint64_t> event_at_;
    // The sides known free now, sends then receives, and each side's slot there.
    std::array<std::vector<Side>, 2> free_sides_;
    std::vector<std::uint32_t> free_slot_;
    // Offered transfers: (place << 32 | offering side); a side none for an
    // offer of a transfer's own readiness. Checked again when they come first.
    std::vector<std::uint64_t> offers_;
    static constexpr Side NO_SIDE = NONE;
    std::size_t completed_ = 0;
};

}  // namespace zelk::codegen::exchange
