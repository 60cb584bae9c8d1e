/*
 * Compares the index with plain scans over random timelines, the backward search with
 * `std::lower_bound`, and a small fixed timeline with positions worked out by hand. The random
 * checks ask only that no matching interval is left out, since the index may return extra
 * positions; the fixed case pins the exact bounds.
 */
#include "zelk/target/exchange/appended_intervals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace zelk::target::exchange {
namespace {

using Interval = std::pair<std::uint32_t, std::uint32_t>;

// Every interval the predicate picks lies inside the returned positions.
template <class Picks>
void expect_covers(const std::vector<Interval>& intervals, AppendedIntervals::Positions positions,
                   Picks picks, const char* what) {
    // The bounds are checked before the scan; a failed ASSERT leaves this helper but not the
    // calling test.
    const auto [first, last] = positions;
    ASSERT_LE(first, last);
    ASSERT_LE(last, intervals.size());
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        if (!picks(intervals[i])) continue;
        EXPECT_TRUE(first <= i && i < last) << what << ": position " << i;
    }
}

TEST(AppendedIntervals, BoundsTheOverlapsAndStartsAScanFinds) {
    // A fixed seed keeps a failing round reproducible.
    std::mt19937 random(0xa99e);
    const auto draw = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<Interval> intervals;
        AppendedIntervals index;
        std::uint32_t start = draw(0, 10);
        for (std::uint32_t n = draw(0, 30); n > 0; --n) {
            // Starts mostly in order, with long and empty intervals; one round
            // in four goes back in time once.
            const std::uint32_t end = start + (draw(0, 4) == 0 ? draw(0, 60) : draw(0, 8));
            intervals.emplace_back(start, end);
            index.push_back(start, end);
            // `n` counts down, so the halved start applies to the last two intervals of the round.
            // Rounds that draw fewer than three intervals stay in order.
            start = round % 4 == 3 && n == 3 ? start / 2 : start + draw(0, 6);
        }
        ASSERT_EQ(index.size(), intervals.size());
        for (int probe = 0; probe < 30; ++probe) {
            // Windows can begin up to 10 cycles past the final start and can be empty, which
            // exercises the early answer and the zero-length case.
            const std::uint32_t from = draw(0, start + 10);
            const std::uint32_t to = from + draw(0, 12);
            expect_covers(
                intervals, index.overlapping(from, to),
                [&](const Interval& i) { return i.first < to && from < i.second; }, "overlap");
            expect_covers(
                intervals, index.starting_between(from, to),
                [&](const Interval& i) { return from <= i.first && i.first <= to; }, "start");
        }
    }
}

TEST(AppendedIntervals, SearchesFromTheBackWhereABinarySearchLands) {
    std::mt19937 random(0xbac4);
    const auto draw = [&](std::uint32_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(0, bound)(random);
    };
    for (int round = 0; round < 400; ++round) {
        // Sizes start at zero, so the empty span is covered, and one round in eight may hold up to
        // 300 values so that the doubling step runs further.
        std::vector<std::uint32_t> values(draw(round % 8 == 0 ? 300 : 20));
        for (std::uint32_t& value : values) value = draw(40);
        std::sort(values.begin(), values.end());
        // Values stop at 40 but the bound goes to 45, so sometimes the predicate holds nowhere and
        // the answer is the size.
        const std::uint32_t bound = draw(45);
        const auto past = [&](std::uint32_t value) { return value >= bound; };
        EXPECT_EQ(first_past_from_back(std::span<const std::uint32_t>(values), past),
                  static_cast<std::size_t>(std::lower_bound(values.begin(), values.end(), bound) -
                                           values.begin()))
            << "round " << round << " bound " << bound;
    }
}

TEST(AppendedIntervals, NarrowsInOrderAndFallsBackToEveryPositionOutOfOrder) {
    AppendedIntervals index;
    for (const auto& [start, end] : std::vector<Interval>{{0, 10}, {10, 40}, {20, 25}, {50, 60}})
        index.push_back(start, end);
    // [10, 40) reaches past 30; [50, 60) starts after it.
    EXPECT_EQ(index.overlapping(30, 35), (AppendedIntervals::Positions{1, 3}));
    // Ends are exclusive, so a window starting at 60 misses [50, 60).
    EXPECT_EQ(index.overlapping(60, 70), (AppendedIntervals::Positions{4, 4}));
    EXPECT_EQ(index.overlapping(0, 0), (AppendedIntervals::Positions{0, 0}));
    // Both limits are inclusive, so the starts at 10 and 20 count.
    EXPECT_EQ(index.starting_between(10, 20), (AppendedIntervals::Positions{1, 3}));
    // Start 5 lies behind 50, so from here both queries return all five positions.
    index.push_back(5, 6);
    EXPECT_EQ(index.overlapping(60, 70), (AppendedIntervals::Positions{0, 5}));
    EXPECT_EQ(index.starting_between(10, 20), (AppendedIntervals::Positions{0, 5}));
    // Clearing must also restore the in-order state, or the next query would return {0, 1}.
    index.clear();
    index.push_back(100, 200);
    EXPECT_EQ(index.overlapping(0, 50), (AppendedIntervals::Positions{0, 0}));
}

}  // namespace
}  // namespace zelk::target::exchange
