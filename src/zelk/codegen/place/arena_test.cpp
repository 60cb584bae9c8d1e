/*
 * Checks the arena in two ways: fixed layouts with addresses worked out by hand, then long random
 * runs. The fixed cases allocate, release or let regions expire, and read back the free list, the
 * live regions, the peak and the unused ranges. The random run feeds one request stream to `Arena`
 * and to `ReferenceArena`, a plain model that rescans and re-sorts everything, and compares their
 * state after each request. A last random test needs no model: it checks that a placed region lies
 * inside one given range. Event numbers passed as `first` must not decrease within one arena.
 */
#include "zelk/codegen/place/arena.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "zelk/support/invariant.hpp"

namespace zelk::codegen::place {
namespace {

using package::AddressRegion;
using Regions = std::vector<AddressRegion>;

// A region is taken back once its last event is below a request's first event, and no event number
// exceeds this one, so such a region never expires.
constexpr std::uint32_t forever = std::numeric_limits<std::uint32_t>::max();

TEST(PlaceAlignUp, TreatsZeroAsOneAndRejectsOtherNonPowersOfTwo) {
    struct Case {
        std::uint32_t value;
        std::uint32_t alignment;
        std::optional<std::uint32_t> expected;
    };
    // The last rows sit at the 32-bit limit: 0xfffffffc + 3 is 0xffffffff, which still fits and
    // masks back to 0xfffffffc, while 0xfffffffd + 3 overflows and gives no value.
    const Case cases[] = {
        {0, 0, 0},
        {5, 0, 5},
        {5, 1, 5},
        {5, 4, 8},
        {8, 4, 8},
        {0x104, 0x100, 0x200},
        {5, 12, std::nullopt},
        {0, 3, std::nullopt},
        {0xfffffffc, 4, 0xfffffffc},
        {0xfffffffd, 4, std::nullopt},
        {1, 0x80000000, 0x80000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(align_up(c.value, c.alignment), c.expected) << c.value << " to " << c.alignment;
}

TEST(Arena, CompactLowTakesTheLowestStartAndBestFitTheSmallestLeftover) {
    const Regions ranges = {{0x100, 0x1000}, {0x2000, 0x2080}};
    Arena compact(ranges, true);
    Arena best_fit(ranges, false);
    EXPECT_EQ(compact.allocate(0x80, 4, 1, 1), 0x100u);
    // Best fit compares what remains above the region: 0x1000 - 0x180 = 0xe80 in the first range
    // against 0 in the second.
    EXPECT_EQ(best_fit.allocate(0x80, 4, 1, 1), 0x2000u);

    // Both ranges would be filled exactly, so the lower start decides.
    Arena equal_leftovers({{0x100, 0x180}, {0x300, 0x380}}, false);
    EXPECT_EQ(equal_leftovers.allocate(0x80, 4, 1, 1), 0x100u);
}

TEST(Arena, LeftoverIgnoresTheAlignmentGap) {
    // The first range leaves 0x80 bytes; the second 0x70, after a gap of 0x70.
    Arena arena({{0x200, 0x290}, {0x310, 0x400}}, false);
    // Had the gap counted as waste, the second range would cost 0x70 + 0x70 = 0xe0 and the first
    // would win at 0x200.
    EXPECT_EQ(arena.allocate(0x10, 0x80, 1, 1), 0x380u);
}

TEST(Arena, AlignedRequestSplitsItsFreeRangeAroundTheRegion) {
    Arena arena({{0x104, 0x300}}, false);
    // 0x104 rounds up to 0x200, so the padding below and the rest above both return to the free
    // list as separate ranges.
    EXPECT_EQ(arena.allocate(0x80, 0x100, 1, 1), 0x200u);
    EXPECT_EQ(arena.free(), (Regions{{0x104, 0x200}, {0x280, 0x300}}));
    EXPECT_EQ(arena.active(), (std::vector<ActiveRegion>{{1, {0x200, 0x280}}}));
    EXPECT_EQ(arena.maximum_cursor(), 0x280u);
}

TEST(Arena, AlignmentZeroIsOneAndANonPowerOfTwoNeverFits) {
    Arena arena({{0x101, 0x1000}}, true);
    EXPECT_EQ(arena.allocate(4, 0, 1, 1), 0x101u);
    // The alignment is rejected before the free list is searched, so the list below shows the
    // first request's split alone.
    EXPECT_EQ(arena.allocate(4, 12, 1, 1), std::nullopt);
    EXPECT_EQ(arena.free(), (Regions{{0x105, 0x1000}}));
}

TEST(Arena, TakesBackARegionOnlyAfterItsLastEvent) {
    Arena arena({{0, 0x100}}, true);
    ASSERT_EQ(arena.allocate(0x100, 4, 1, 5), 0u);
    // The last event is inclusive: a region living to 5 still blocks a request that starts at 5,
    // and is free for one that starts at 6.
    EXPECT_EQ(arena.allocate(4, 4, 5, 5), std::nullopt);
    EXPECT_EQ(arena.allocate(4, 4, 6, 6), 0u);
}

TEST(Arena, FailedRequestChangesNothingButTheRegionsItTookBack) {
    Arena arena({{0, 0x100}}, true);
    ASSERT_EQ(arena.allocate(0x40, 4, 1, 2), 0u);
    ASSERT_EQ(arena.allocate(0x40, 4, 1, 9), 0x40u);
    ASSERT_EQ(arena.allocate(0x40, 4, 2, 4), 0x80u);

    // Event 3 ends just the region whose last event is 2. That leaves two separate holes of 0x40,
    // so 0x100 bytes do not fit, yet the returned hole stays in the free list.
    EXPECT_EQ(arena.allocate(0x100, 4, 3, 3), std::nullopt);
    EXPECT_EQ(arena.active(), (std::vector<ActiveRegion>{{9, {0x40, 0x80}}, {4, {0x80, 0xc0}}}));
    EXPECT_EQ(arena.free(), (Regions{{0, 0x40}, {0xc0, 0x100}}));
    EXPECT_EQ(arena.occupied(), (Regions{{0, 0x40}, {0x40, 0x80}, {0x80, 0xc0}}));
    EXPECT_EQ(arena.maximum_cursor(), 0xc0u);

    // Later requests still see the remaining regions die in turn.
    EXPECT_EQ(arena.allocate(0x80, 4, 5, 5), 0x80u);
    // By event 10 the regions with last events 9 and 5 are over too, and their releases merge the
    // list back into the single range 0 to 0x100.
    EXPECT_EQ(arena.allocate(0x100, 4, 10, 10), 0u);
}

TEST(Arena, ReleaseMergesOnlyExactlyTouchingRanges) {
    Arena touching({{0x100, 0x300}}, true);
    // Calling `release` directly does not remove the region from the live ones, so a later request
    // could return it a second time; here no request follows the release.
    ASSERT_EQ(touching.allocate(0x100, 4, 1, forever), 0x100u);
    touching.release({0x100, 0x200});
    EXPECT_EQ(touching.free(), (Regions{{0x100, 0x300}}));

    Arena apart({{0x100, 0x300}}, true);
    // The region ends at 0x201 but is released only up to 0x200. The one byte still missing keeps
    // the neighbours from touching.
    ASSERT_EQ(apart.allocate(0x101, 4, 1, forever), 0x100u);
    apart.release({0x100, 0x200});
    EXPECT_EQ(apart.free(), (Regions{{0x100, 0x200}, {0x201, 0x300}}));

    // Given ranges that meet stay apart, releases included; inside one of
    // them touching free ranges still merge.
    Arena given({{0, 0x100}, {0x100, 0x200}, {0x300, 0x380}}, false);
    // The third range is filled exactly and so drops out of the free list until the release puts
    // it back.
    ASSERT_EQ(given.allocate(0x80, 4, 1, 1), 0x300u);
    EXPECT_EQ(given.free(), (Regions{{0, 0x100}, {0x100, 0x200}}));
    given.release({0x300, 0x380});
    EXPECT_EQ(given.free(), (Regions{{0, 0x100}, {0x100, 0x200}, {0x300, 0x380}}));

    // Both regions come from the lower range. Their releases merge at 0x80, inside it, but not at
    // 0x100, where the given ranges meet.
    Arena split({{0, 0x100}, {0x100, 0x200}}, true);
    ASSERT_EQ(split.allocate(0x80, 4, 1, forever), 0u);
    ASSERT_EQ(split.allocate(0x80, 4, 1, forever), 0x80u);
    split.release({0, 0x80});
    split.release({0x80, 0x100});
    EXPECT_EQ(split.free(), (Regions{{0, 0x100}, {0x100, 0x200}}));
}

TEST(Arena, NoRequestIsPlacedAcrossTheMeetingPointOfTwoGivenRanges) {
    // The standard ranges of a tile without interleaved data: once a region
    // is taken back, a request too large for the lower range goes above it.
    Arena arena({{0x586e0, 0x80000}, {0x80000, 0xe7bb0}}, false);
    ASSERT_EQ(arena.allocate(0x10, 4, 1, 1), 0x586e0u);
    // The lower range holds 0x80000 - 0x586e0 = 0x27920 bytes, too few for 0x30000. The next
    // request exceeds the upper range's 0x67bb0 as well, though both ranges together would hold
    // it.
    EXPECT_EQ(arena.allocate(0x30000, 4, 2, 2), 0x80000u);
    EXPECT_EQ(arena.allocate(0x68000, 4, 3, 3), std::nullopt);
}

TEST(Arena, FreshArenaHasItsFirstStartAsPeakAndEverythingUnused) {
    const Arena arena({{0x80000, 0xe7bb0}}, true);
    EXPECT_EQ(arena.maximum_cursor(), 0x80000u);
    EXPECT_EQ(arena.unused_ranges(), (Regions{{0x80000, 0xe7bb0}}));
}

TEST(Arena, UnusedRangesAreTheComplementOfEverythingEverHandedOut) {
    Arena arena({{0, 0x1000}}, true);
    ASSERT_EQ(arena.allocate(0x80, 4, 1, 1), 0u);
    ASSERT_EQ(arena.allocate(0x100, 4, 1, 3), 0x80u);
    // The first region is free again, but its 0x80 bytes are too few. The next hole starts at
    // 0x180 and aligns to 0x200, so 0x180 to 0x200 is padding that no region covers.
    ASSERT_EQ(arena.allocate(0x100, 0x100, 2, 2), 0x200u);
    // Overlaps both earlier regions once they are dead.
    ASSERT_EQ(arena.allocate(0x100, 0x40, 4, 4), 0u);
    EXPECT_EQ(arena.unused_ranges(), (Regions{{0x180, 0x200}, {0x300, 0x1000}}));
    // The peak stays at 0x300 although the latest region ends at 0x100.
    EXPECT_EQ(arena.maximum_cursor(), 0x300u);

    Arena two({{0, 0x80}, {0x100, 0x200}}, false);
    ASSERT_EQ(two.allocate(0x90, 4, 1, 1), 0x100u);
    EXPECT_EQ(two.unused_ranges(), (Regions{{0, 0x80}, {0x190, 0x200}}));
}

TEST(Arena, ZeroByteRequestNeedsOnlyItsAlignedStartInsideARange) {
    Arena arena({{0x100, 0x200}}, true);
    // An empty region may sit on the range's exclusive end, since start and end are both 0x200 and
    // do not pass it. The free range keeps its full length.
    EXPECT_EQ(arena.allocate(0, 0x200, 1, 1), 0x200u);
    EXPECT_EQ(arena.free(), (Regions{{0x100, 0x200}}));
    EXPECT_EQ(arena.occupied(), (Regions{{0x200, 0x200}}));
    EXPECT_EQ(arena.maximum_cursor(), 0x200u);
    EXPECT_EQ(arena.allocate(0, 0x400, 1, 1), std::nullopt);
}

TEST(Arena, RejectsRangesThatAreMissingOrOverlap) {
    EXPECT_THROW(Arena({}, true), support::InvariantViolation);
    EXPECT_THROW(Arena({{0, 0x100}, {0x80, 0x200}}, true), support::InvariantViolation);
    // Descending ranges fail the same check as overlapping ones: the second start, 0, is below the
    // previous end, 0x200.
    EXPECT_THROW(Arena({{0x100, 0x200}, {0, 0x80}}, true), support::InvariantViolation);
}

// The arena exactly as the model states it, without its shortcuts: a full
// walk of the live regions, every candidate compared, the free list sorted.
class ReferenceArena {
  public:
    ReferenceArena(Regions ranges, bool compact_low)
        : ranges_(ranges), free_(ranges), maximum_(ranges.front().start), compact_low_(compact_low) {}

    std::optional<std::uint32_t> allocate(std::uint32_t bytes, std::uint32_t alignment,
                                          std::uint32_t first, std::uint32_t last) {
        std::vector<ActiveRegion> kept;
        // Expired regions go back in the order handed out, with a merge after each. Once empty
        // ranges exist the resulting list depends on that order, so `Arena` must release in the
        // same one.
        for (const ActiveRegion& active : active_) {
            if (active.last < first) {
                release(active.region);
            } else {
                kept.push_back(active);
            }
        }
        active_ = kept;
        // The index comes last in the key, so equal fits go to the earlier free range.
        std::optional<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> best;
        std::uint32_t best_start = 0;
        for (std::size_t i = 0; i < free_.size(); ++i) {
            const std::optional<std::uint32_t> start = align_up(free_[i].start, alignment);
            if (!start) continue;
            // The sum is taken in 64 bits, so a large request cannot wrap round and seem to fit.
            const std::uint64_t end = std::uint64_t{*start} + bytes;
            if (end > free_[i].end) continue;
            const std::uint64_t leftover = free_[i].end - end;
            const auto key = compact_low_ ? std::tuple(std::uint64_t{*start}, leftover, i)
                                          : std::tuple(leftover, std::uint64_t{*start}, i);
            if (!best || key < *best) {
                best = key;
                best_start = *start;
            }
        }
        if (!best) return std::nullopt;
        const AddressRegion chosen = free_[std::get<2>(*best)];
        const std::uint32_t end = best_start + bytes;
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(std::get<2>(*best)));
        // An empty region inside a range leaves two pieces that touch. They stay separate until
        // some release merges the list.
        if (chosen.start < best_start) free_.push_back({chosen.start, best_start});
        if (end < chosen.end) free_.push_back({end, chosen.end});
        std::sort(free_.begin(), free_.end());
        active_.push_back({last, {best_start, end}});
        maximum_ = std::max(maximum_, end);
        return best_start;
    }

    // Free ranges never merge where two given ranges meet.
    bool given_meet_at(std::uint32_t address) const {
        for (std::size_t i = 1; i < ranges_.size(); ++i) {
            if (ranges_[i - 1].end == address && ranges_[i].start == address) return true;
        }
        return false;
    }

    // Each release makes one pass over neighbours. An empty range at 0x10 followed by 0x10 to 0x20
    // becomes one range unless given ranges meet at 0x10; a range starting inside the previous one
    // stays a separate entry.
    void release(AddressRegion region) {
        free_.push_back(region);
        std::sort(free_.begin(), free_.end());
        Regions merged;
        for (const AddressRegion& range : free_) {
            if (!merged.empty() && range.start == merged.back().end && !given_meet_at(range.start)) {
                merged.back().end = range.end;
            } else {
                merged.push_back(range);
            }
        }
        free_ = merged;
    }

    Regions ranges_;
    Regions free_;
    std::vector<ActiveRegion> active_;
    std::uint32_t maximum_;
    bool compact_low_;
};

TEST(Arena, MatchesTheReferenceOnRandomLifetimes) {
    std::mt19937 engine(7);
    const auto draw = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(engine);
    };
    // The growing alignments have their own engine, so drawing them does not advance `engine`.
    std::mt19937 widening_engine(13);
    // The longest free list of a best-fit arena, without and with empty
    // requests: the rounds reach lists long enough to be indexed.
    std::size_t longest_plain = 0;
    std::size_t longest_with_empties = 0;
    for (int round = 0; round < 400; ++round) {
        const bool compact_low = round % 2 == 0;
        // Empty requests leave empty free ranges that may lie inside others;
        // most rounds have none, so long runs keep the usual list. Some
        // fragmenting best-fit rounds have them on a long free list.
        const bool empty_requests = round % 4 == 3 || round % 8 == 5;
        // The first eight rounds use this fixed layout, with two ranges that meet at 0x2000 and a
        // third after a gap.
        Regions ranges = {{0x40, 0x2000}, {0x2000, 0x3000}, {0x3100, 0x8000}};
        if (round >= 8) {
            // Ranges that touch, lie apart, or are empty.
            ranges.clear();
            std::uint32_t start = draw(0, 0x100);
            for (std::uint32_t i = draw(1, 4); i > 0; --i) {
                const std::uint32_t end = start + (draw(0, 9) == 0 ? 0 : draw(0x10, 0x3000));
                ranges.push_back({start, end});
                start = end + (draw(0, 1) == 0 ? 0 : draw(1, 0x200));
            }
        }
        Arena arena(ranges, compact_low);
        ReferenceArena reference(ranges, compact_low);
        std::uint32_t first = 0;
        // Tiny regions of which a third live for ever leave hundreds of holes.
        const bool fragmenting = round % 4 == 1;
        // Some of them widen their alignment as they go, from 1 to 256 bytes,
        // so that it grows while the free list is long.
        const bool widening = round % 16 == 1 || round % 16 == 13;
        for (int request = 0; request < (fragmenting ? 900 : 300); ++request) {
            // Steps of 0 put several requests on one event; the value never falls, as the arena's
            // lazy taking back requires.
            first += draw(0, 2);
            const std::uint32_t last =
                draw(0, fragmenting ? 2 : 9) == 0 || (widening && request % 2 == 0)
                    ? forever
                    : first + draw(0, 12);
            const std::uint32_t bytes = empty_requests && draw(0, 7) == 0 ? 0
                                        : fragmenting || draw(0, 1) == 0 ? draw(1, 0x40)
                                                                         : draw(1, 0x900);
            // One draw in sixteen is 12, which both sides must refuse after taking back expired
            // regions. The others reach 512, wider than the low bits the size index groups by, so
            // ranges of one group may pad differently.
            std::uint32_t alignment = draw(0, 15) == 0 ? 12 : 1u << draw(0, 9);
            // The exponent's upper bound rises by one every 112 requests: 0 for requests 0 to 111,
            // and 8, or 256 bytes, from request 896.
            if (widening)
                alignment =
                    1u << std::uniform_int_distribution<int>(0, request / 112)(widening_engine);
            const auto expected = reference.allocate(bytes, alignment, first, last);
            // A mismatch ends the test at once, because the two states would differ from then on
            // and later comparisons would mean nothing.
            ASSERT_EQ(arena.allocate(bytes, alignment, first, last), expected)
                << "round " << round << ", request " << request;
            ASSERT_EQ(arena.free(), reference.free_)
                << "round " << round << ", request " << request;
            ASSERT_EQ(arena.active(), reference.active_)
                << "round " << round << ", request " << request;
            ASSERT_EQ(arena.maximum_cursor(), reference.maximum_);
            if (!compact_low) {
                std::size_t& longest = empty_requests ? longest_with_empties : longest_plain;
                longest = std::max(longest, reference.free_.size());
            }
        }
    }
    // An arena indexes its free list above 128 ranges, so passing 200 shows that the runs reached
    // the indexed code, both without and with empty requests.
    EXPECT_GT(longest_plain, 200u);
    EXPECT_GT(longest_with_empties, 200u);
}

TEST(Arena, RandomRequestsNeverSpanTwoGivenRanges) {
    std::mt19937 engine(11);
    const auto draw = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(engine);
    };
    for (int round = 0; round < 3000; ++round) {
        Regions ranges;
        std::uint32_t start = 0x100;
        const std::uint32_t count = draw(2, 3);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Every range begins where the last one ended, and sizes run from 4 to 0x800 bytes.
            // Requests of up to 0x600 bytes therefore often exceed a single range, where a merge
            // across a meeting point would show.
            const std::uint32_t end = start + 4 * draw(1, 0x200);
            ranges.push_back({start, end});
            start = end;
        }
        Arena arena(ranges, round % 2 == 0);
        std::uint32_t first = 0;
        for (int request = 0; request < 40; ++request) {
            first += draw(0, 2);
            const std::uint32_t bytes = 4 * draw(1, 0x180);
            const auto placed = arena.allocate(bytes, 1u << draw(0, 4), first, first + draw(0, 6));
            // A refused request is a valid outcome here; only the position of a placed one is
            // checked.
            if (!placed) continue;
            ASSERT_TRUE(std::ranges::any_of(ranges, [&](const AddressRegion& range) {
                return range.start <= *placed && *placed + bytes <= range.end;
            })) << "round " << round << ", request " << request << ": " << std::hex << *placed
                << " + " << bytes;
        }
    }
}

}  // namespace
}  // namespace zelk::codegen::place
