/*
 * Checks the order in which a phase's transfers are handed out, first on small phases that can be
 * traced by hand, then on random ones against a plain reference scheduler. A driver asks for the
 * next transfer, marks its tiles busy in an availability vector and reports the completion, which
 * releases the transfers that waited for its memory. The random tests run both schedulers in
 * lockstep over one vector, so the first index or start time that differs fails with its seed and
 * step. Availabilities there only grow, since a phase without multicasts refuses one that falls.
 */
#include "zelk/codegen/exchange/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/exchange/test_fixtures.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::exchange {
namespace {

using testing::transfer;
using Handed = std::optional<std::pair<std::size_t, std::uint32_t>>;

TEST(MemoryDependencies, OrdersOverlappingAccessesOfATileUnlessBothRead) {
    struct Case {
        const char* name;
        std::vector<PendingTransfer> transfers;
        HazardEdges edges;
    };
    // Sixteen words are 64 bytes. In the first case the write covers bytes 0 to 64 of tile 3 and
    // the read bytes 32 to 96, so the second transfer must wait. With two readers and two writers,
    // the last writer depends on the writer before it alone: {0, 3} and {1, 3} already follow from
    // the other edges.
    const Case cases[] = {
        {"read after write",
         {transfer(0, 0x100, {{3, 0}}, 16), transfer(3, 32, {{1, 0x1000}}, 16)},
         {{0, 1}}},
        {"read and read", {transfer(3, 0, {{1, 0}}, 16), transfer(3, 32, {{2, 0}}, 16)}, {}},
        {"write after read",
         {transfer(3, 0, {{1, 0}}, 16), transfer(0, 0x100, {{3, 0}}, 16)},
         {{0, 1}}},
        {"readers, then two writers",
         {transfer(3, 0, {{1, 0}}, 16), transfer(3, 0, {{2, 0}}, 16),
          transfer(0, 0x100, {{3, 0}}, 16), transfer(0, 0x200, {{3, 0}}, 16)},
         {{0, 2}, {1, 2}, {2, 3}}},
        {"disjoint bytes", {transfer(0, 0, {{3, 0}}, 16), transfer(1, 0, {{3, 64}}, 16)}, {}},
        {"like bytes of two tiles",
         {transfer(0, 0, {{1, 0}}, 16), transfer(2, 0, {{3, 0x40}}, 16)},
         {}},
    };
    for (const Case& c : cases) EXPECT_EQ(memory_dependencies(c.transfers, 4), c.edges) << c.name;
}

TEST(TransferScheduler, AnEmptyPhaseIsCompleteAtOnce) {
    EXPECT_TRUE(memory_dependencies({}, 4).empty());
    TransferScheduler scheduler({}, 4);
    const std::vector<TileAvailability> availability(4);
    // Nothing is ready, so no transfer comes back, and the phase is complete without a single call
    // of complete().
    EXPECT_EQ(scheduler.next(availability), Handed{});
    EXPECT_TRUE(scheduler.is_complete());
}

TEST(TransferScheduler, BreaksTiesByTheLowerSourceTileThenTheLowerIndex) {
    const std::vector<TileAvailability> availability(4);
    // Each tile carries 16 words, so both transfers have a pressure of 32, one destination and a
    // start of 0. The source tile decides: tile 1 goes before tile 2 although its transfer is
    // listed second.
    const std::vector<PendingTransfer> sources{transfer(2, 0, {{0, 0}}, 16),
                                               transfer(1, 0, {{3, 0}}, 16)};
    TransferScheduler by_source(sources, 4);
    EXPECT_EQ(by_source.next(availability), Handed({1, 0}));
    // Nothing was completed in between. The two share no memory, so the other one was ready from
    // the start.
    EXPECT_EQ(by_source.next(availability), Handed({0, 0}));

    // Tile 1 sends 32 words in all and each receiver takes 16, so both pressures are 48 and the
    // index decides. Reading the same bytes puts no edge between them.
    const std::vector<PendingTransfer> indexes{transfer(1, 0, {{3, 0}}, 16),
                                               transfer(1, 0, {{2, 0}}, 16)};
    TransferScheduler by_index(indexes, 4);
    EXPECT_EQ(by_index.next(availability), Handed({0, 0}));
}

TEST(TransferScheduler, PushesBackATransferWhoseTilesAreBusyAndHandsOutAnEarlierOne) {
    // 1 reads what 0 writes on tile 1; 3 reads what 2 writes on tile 4.
    const std::vector<PendingTransfer> transfers{
        transfer(0, 0, {{1, 0}}, 16), transfer(1, 0, {{2, 0}}, 16), transfer(3, 0, {{4, 0}}, 16),
        transfer(4, 0, {{5, 0}}, 16)};
    // The pressure is 48 for each transfer (16 on its outer tile, 32 on the one it shares), so
    // only start times and source tiles order them.
    TransferScheduler scheduler(transfers, 6);
    std::vector<TileAvailability> availability(6);
    EXPECT_EQ(scheduler.next(availability), Handed({0, 0}));
    // Frees transfer 1, but not before 500. Transfer 2 can still start at 0 and overtakes it.
    scheduler.complete(0, 500);
    EXPECT_EQ(scheduler.next(availability), Handed({2, 0}));
    scheduler.complete(2, 600);
    // Transfer 1 moves from 500 to max(500, 700) = 700, which puts it behind transfer 3, held to
    // 600 by the completion of 2.
    availability[2].receive = 700;
    EXPECT_EQ(scheduler.next(availability), Handed({3, 600}));
    scheduler.complete(3, 650);
    EXPECT_EQ(scheduler.next(availability), Handed({1, 700}));
    scheduler.complete(1, 800);
    EXPECT_EQ(scheduler.next(availability), Handed{});
    EXPECT_TRUE(scheduler.is_complete());
}

// Without multicasts the scheduler sweeps in time: a tile's availability that
// falls behind the sweep could hand out in another order, so it is refused.
TEST(TransferScheduler, RefusesAnAvailabilityThatFalls) {
    // Transfers 0 and 1 share source tile 0, so 1 is still queued while that tile's send time
    // moves; 2 has two tiles to itself.
    const std::vector<PendingTransfer> transfers{transfer(0, 0, {{1, 0}}, 16),
                                                 transfer(0, 64, {{2, 0}}, 16),
                                                 transfer(3, 0, {{4, 0}}, 16)};
    TransferScheduler scheduler(transfers, 5);
    std::vector<TileAvailability> availability(5);
    EXPECT_EQ(scheduler.next(availability), Handed({0, 0}));
    availability[0].send = 500;
    availability[1].receive = 500;
    scheduler.complete(0, 500);
    EXPECT_EQ(scheduler.next(availability), Handed({2, 0}));
    availability[3].send = 600;
    availability[4].receive = 600;
    // The previous call saw 500 for this tile, and transfer 1 still waits for it. Going back to
    // 100 is what the next call must refuse.
    availability[0].send = 100;
    scheduler.complete(2, 600);
    EXPECT_THROW((void)scheduler.next(availability), support::InvariantViolation);
}

TEST(TransferScheduler, WordPressureFallsOnlyOnceSomeTransferMulticasts) {
    const std::vector<TileAvailability> availability(3);
    const std::vector<PendingTransfer> unicasts{transfer(0, 0, {{1, 0}}, 16),
                                                transfer(0, 64, {{1, 64}}, 8)};
    TransferScheduler fixed(unicasts, 3);
    EXPECT_FALSE(fixed.dynamic_word_pressure());
    // Both transfers have a pressure of 48, so the one with more words goes first. Tiles 0 and 1
    // keep their 16 + 8 = 24 words after it completes.
    fixed.complete(fixed.next(availability)->first, 10);
    EXPECT_EQ(
        std::vector<std::uint64_t>(fixed.word_pressure().begin(), fixed.word_pressure().end()),
        (std::vector<std::uint64_t>{24, 24, 0}));

    // One transfer with two destinations makes the whole phase dynamic. The tiles begin at 24, 24
    // and 16 words, and completing transfer 0 takes 16 off each of them.
    const std::vector<PendingTransfer> multicast{transfer(0, 0, {{1, 0}, {2, 0}}, 16),
                                                 transfer(0, 64, {{1, 64}}, 8)};
    TransferScheduler falling(multicast, 3);
    EXPECT_TRUE(falling.dynamic_word_pressure());
    EXPECT_EQ(falling.next(availability), Handed({0, 0}));
    falling.complete(0, 10);
    EXPECT_EQ(
        std::vector<std::uint64_t>(falling.word_pressure().begin(), falling.word_pressure().end()),
        (std::vector<std::uint64_t>{8, 8, 0}));
}

// The scheduler as first written: a list of ready transfers searched for the
// best key, a stale best re-timed with the current start and pressure.
class ListScheduler {
  public:
    // Sums the words of all transfers before the first entry is made, because entry() copies the
    // pressure as it stands at that moment.
    ListScheduler(std::span<const PendingTransfer> transfers, std::uint16_t tile_count)
        : transfers_(transfers),
          pressure_(tile_count, 0),
          dependents_(transfers.size()),
          indegrees_(transfers.size(), 0),
          ready_at_(transfers.size(), 0) {
        for (const PendingTransfer& transfer : transfers) {
            for (const std::uint16_t tile : transfer.tiles()) pressure_[tile] += transfer.physical.words;
            dynamic_ = dynamic_ || transfer.physical.destinations.size() > 1;
        }
        // A transfer enters the ready list when its count of incoming edges reaches 0, so every
        // edge must be counted before the list is first filled.
        for (const auto& [before, after] : memory_dependencies(transfers, tile_count)) {
            dependents_[before].push_back(after);
            ++indegrees_[after];
        }
        for (std::size_t index = 0; index < transfers.size(); ++index)
            if (indegrees_[index] == 0) ready_.push_back(entry(index, 0));
    }

    // Picks the best entry by its recorded start and checks that start against the current
    // availability. While availabilities only grow, a recorded start is never too late, so the
    // first one confirmed is the earliest. An entry is re-timed at most once in a call, so the
    // loop ends.
    Handed next(std::span<const TileAvailability> availability) {
        while (!ready_.empty()) {
            const auto best = std::max_element(ready_.begin(), ready_.end(), lower);
            const PendingTransfer& transfer = transfers_[best->index];
            std::uint32_t start =
                std::max(ready_at_[best->index], availability[transfer.physical.source].send);
            for (const auto& destination : transfer.physical.destinations)
                start = std::max(start, availability[destination.tile].receive);
            // A confirmed entry goes out with the pressure it was recorded with, even if that has
            // fallen since; only a changed start makes the entry anew.
            if (start == best->start) {
                const std::size_t index = best->index;
                ready_.erase(best);
                return std::pair{index, start};
            }
            *best = entry(best->index, start);
        }
        // Either the phase is over or the remaining transfers wait for a complete() call; the
        // result does not tell which.
        return std::nullopt;
    }

    // Must be called once for each transfer handed out, as a second call would take the unsigned
    // counts below zero. The pressure falls first, so that dependents entering the list record the
    // lowered value.
    void complete(std::size_t index, std::uint32_t completion) {
        if (dynamic_)
            for (const std::uint16_t tile : transfers_[index].tiles())
                pressure_[tile] -= transfers_[index].physical.words;
        for (const std::size_t dependent : dependents_[index]) {
            // The latest predecessor counts: completions at 500 and 600 give 600.
            ready_at_[dependent] = std::max(ready_at_[dependent], completion);
            if (--indegrees_[dependent] == 0)
                ready_.push_back(entry(dependent, ready_at_[dependent]));
        }
    }

  private:
    // The sort key of a ready transfer as it was when recorded; start and pressure may be out of
    // date by the time it is compared.
    struct Entry {
        std::uint32_t start;
        std::uint64_t pressure;
        std::size_t fanout;
        std::uint32_t words;
        std::uint16_t source;
        std::size_t index;
    };

    // Whether `a` goes after `b`.
    static bool lower(const Entry& a, const Entry& b) {
        // The earliest start wins, then the higher pressure, more destinations and more words,
        // then the lower source tile and index. Indexes differ, so two entries never tie and their
        // position in the list has no effect.
        if (a.start != b.start) return a.start > b.start;
        if (a.pressure != b.pressure) return a.pressure < b.pressure;
        if (a.fanout != b.fanout) return a.fanout < b.fanout;
        if (a.words != b.words) return a.words < b.words;
        if (a.source != b.source) return a.source > b.source;
        return a.index > b.index;
    }

    // The sum runs over tiles(), so a transfer that sends to its own tile counts that tile twice.
    Entry entry(std::size_t index, std::uint32_t start) const {
        const PendingTransfer& transfer = transfers_[index];
        std::uint64_t pressure = 0;
        for (const std::uint16_t tile : transfer.tiles()) pressure += pressure_[tile];
        return {start, pressure, transfer.physical.destinations.size(), transfer.physical.words,
                transfer.physical.source, index};
    }

    // A view only: the caller's transfers must outlive the scheduler.
    std::span<const PendingTransfer> transfers_;
    // Words per tile, sent and received together; they fall on completion only when `dynamic_` is
    // set.
    std::vector<std::uint64_t> pressure_;
    bool dynamic_ = false;
    std::vector<std::vector<std::size_t>> dependents_;
    std::vector<std::size_t> indegrees_;
    // The latest completion among the predecessors, a lower bound for the start whatever the tiles
    // allow.
    std::vector<std::uint32_t> ready_at_;
    std::vector<Entry> ready_;
};

// Hands out a phase with both schedulers, each transfer's tiles busy until a
// drawn end or, sometimes, staying; with `stray`, other tiles grow busy too.
void expect_list_order(std::span<const PendingTransfer> transfers, std::uint16_t tiles,
                       std::mt19937& random, bool stray, std::uint32_t seed) {
    const auto draw = [&](std::uint32_t bound) {
        return static_cast<std::uint32_t>(random() % bound);
    };
    TransferScheduler scheduler(transfers, tiles);
    ListScheduler list(transfers, tiles);
    std::vector<TileAvailability> availability(tiles);
    std::size_t handed = 0;
    while (true) {
        const Handed next = scheduler.next(availability);
        // Both see the same availability. A failed assertion leaves this helper at once, before
        // the two can drift further apart.
        ASSERT_EQ(next, list.next(availability)) << "seed " << seed << " step " << handed;
        if (!next) break;
        ++handed;
        const auto& physical = transfers[next->first].physical;
        // At least one past the start, so `end` is never 0 and can serve as a bound for draw().
        const std::uint32_t end = next->second + 1 + draw(30);
        // One time in eight the tile gets a time drawn below `end`. The maximum keeps it from
        // falling, which a phase without multicasts would refuse.
        const auto move = [&](std::uint32_t& at) {
            at = std::max(at, draw(8) == 0 ? draw(end) : end);
        };
        move(availability[physical.source].send);
        for (const auto& destination : physical.destinations)
            move(availability[destination.tile].receive);
        if (stray && draw(4) == 0) {
            TileAvailability& busy = availability[draw(tiles)];
            (draw(2) == 0 ? busy.send : busy.receive) += draw(60);
        }
        scheduler.complete(next->first, end);
        list.complete(next->first, end);
    }
    // Catches the case where both schedulers stop early together, which the comparison of each
    // step would let pass.
    EXPECT_EQ(handed, transfers.size()) << "seed " << seed;
    EXPECT_TRUE(scheduler.is_complete());
}

// Random phases on six tiles, some multicast, some overlapping in memory, some
// with many transfers a source, with availabilities that mostly grow to the
// end of the transfer handed out and sometimes stay.
TEST(TransferScheduler, HandsOutWhatTheListSchedulerHandsOut) {
    constexpr std::uint16_t tiles = 6;
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        // The same generator draws the phase and then its completions, so the seed in a failure
        // message is enough to repeat the run.
        std::mt19937 random(seed);
        const auto draw = [&](std::uint32_t bound) {
            return static_cast<std::uint32_t>(random() % bound);
        };
        std::vector<PendingTransfer> transfers;
        const std::uint32_t count = 1 + draw(seed % 3 == 0 ? 300 : 40);
        const bool multicast = seed % 2 == 0;
        for (std::uint32_t t = 0; t < count; ++t) {
            const auto source = static_cast<std::uint16_t>(draw(tiles));
            std::vector<target::exchange::TransferEndpoint> destinations;
            const std::uint32_t fanout = multicast ? 1 + draw(3) : 1;
            // Distinct tiles, none of them the source: source 4 with three destinations reaches
            // tiles 5, 0 and 1.
            for (std::uint32_t d = 0; d < fanout; ++d)
                destinations.push_back({static_cast<std::uint16_t>((source + 1 + d) % tiles),
                                        0x100 * draw(8)});
            // At most 16 words, or 64 bytes, at multiples of 0x100: two accesses of a tile overlap
            // only when they drew the same address.
            transfers.push_back(transfer(source, 0x100 * draw(8), std::move(destinations),
                                         4 * (1 + draw(4))));
        }
        expect_list_order(transfers, tiles, random, false, seed);
    }
}

// Unicast phases over more tiles, with dense peers, some transfers without a
// destination, and tiles that grow busy apart from the transfer handed out.
TEST(TransferScheduler, HandsOutWhatTheListSchedulerHandsOutOverManyPeers) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        const auto draw = [&](std::uint32_t bound) {
            return static_cast<std::uint32_t>(random() % bound);
        };
        const auto tiles = static_cast<std::uint16_t>(2 + draw(30));
        const bool lone = seed % 4 == 0;
        std::vector<PendingTransfer> transfers;
        const std::uint32_t count = 1 + draw(seed % 5 == 0 ? 2000 : 400);
        for (std::uint32_t t = 0; t < count; ++t) {
            const auto source = static_cast<std::uint16_t>(draw(tiles));
            std::vector<target::exchange::TransferEndpoint> destinations;
            // In every fourth seed about one transfer in six has no destination, so its source
            // tile alone decides its start. A destination drawn here may also be the source
            // itself.
            if (!lone || draw(6) != 0)
                destinations.push_back({static_cast<std::uint16_t>(draw(tiles)), 0x100 * draw(64)});
            transfers.push_back(transfer(source, 0x100 * draw(64), std::move(destinations),
                                         4 * (1 + draw(4))));
        }
        // With at most one destination each, the pressure must stay fixed; otherwise the phase
        // would not test the sweep in time.
        ASSERT_FALSE(TransferScheduler(transfers, tiles).dynamic_word_pressure());
        expect_list_order(transfers, tiles, random, seed % 3 == 0, seed);
    }
}

}  // namespace
}  // namespace zelk::codegen::exchange
