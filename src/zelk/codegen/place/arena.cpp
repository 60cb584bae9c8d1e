#include "zelk/codegen/place/arena.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "zelk/support/invariant.hpp"

namespace zelk::codegen::place {

using package::AddressRegion;

namespace {

struct Candidate {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t leftover = 0;
};

// Ties fall to the earlier free range: the caller only replaces its best on a
// strictly smaller key.
bool better(const Candidate& candidate, const Candidate& best, bool compact_low) {
    if (compact_low)
        return std::pair(candidate.start, candidate.leftover) <
               std::pair(best.start, best.leftover);
    return std::pair(candidate.leftover, candidate.start) < std::pair(best.leftover, best.start);
}

}  // namespace

Arena::Arena(std::vector<AddressRegion> ranges, bool compact_low)
    : ranges_(std::move(ranges)), compact_low_(compact_low) {
    if (ranges_.empty()) support::fail_invariant("an arena needs at least one address range");
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
        const bool inverted = ranges_[i].end < ranges_[i].start;
        const bool overlaps_previous = i > 0 && ranges_[i].start < ranges_[i - 1].end;
        if (inverted || overlaps_previous)
            support::fail_invariant(fmt::format(
                "arena ranges must be ascending and disjoint, not {}", fmt::join(ranges_, ", ")));
        if (i > 0 && ranges_[i].start == ranges_[i - 1].end) boundaries_.push_back(ranges_[i].start);
    }
    free_ = ranges_;
    maximum_ = ranges_.front().start;
}

std::optional<std::uint32_t> Arena::allocate(std::uint32_t bytes, std::uint32_t alignment,
                                             std::uint32_t first, std::uint32_t last) {
    take_back_before(first);

    // A non-power-of-two alignment makes every range unusable.
    if (!align_up(0, alignment)) return std::nullopt;
    const std::uint64_t mask = alignment == 0 ? 0 : alignment - 1;

    std::optional<Candidate> best;
    std::size_t best_index = 0;
    for (std::size_t i = 0; i < free_.size(); ++i) {
        const AddressRegion range = free_[i];
        // Free ranges ascend by start and aligning never lowers a start, so no
        // later range can beat a compact-low candidate that starts below it.
        if (compact_low_ && best && range.start > best->start) break;
        // In 64 bits, a start or end beyond 32 bits simply lies past the range.
        const std::uint64_t start = (std::uint64_t{range.start} + mask) & ~mask;
        const std::uint64_t end = start + bytes;
        if (end > range.end) continue;
        const Candidate candidate{static_cast<std::uint32_t>(start),
                                  static_cast<std::uint32_t>(end),
                                  static_cast<std::uint32_t>(range.end - end)};
        if (!best || better(candidate, *best, compact_low_)) {
            best = candidate;
            best_index = i;
        }
    }
    if (!best) return std::nullopt;

    const AddressRegion chosen = free_[best_index];
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best_index));
    if (chosen.start < best->start) insert_free({chosen.start, best->start});
    if (best->end < chosen.end) insert_free({best->end, chosen.end});

    const AddressRegion region{best->start, best->end};
    active_.push_back({last, region});
    earliest_last_ = std::min(earliest_last_, last);
    occupied_.push_back(region);
    maximum_ = std::max(maximum_, best->end);
    return best->start;
}

void Arena::take_back_before(std::uint32_t first) {
    if (first <= earliest_last_) return;
    std::uint32_t earliest = std::numeric_limits<std::uint32_t>::max();
    std::size_t kept = 0;
    for (const ActiveRegion& active : active_) {
        if (active.last < first) {
            release(active.region);
            continue;
        }
        earliest = std::min(earliest, active.last);
        active_[kept++] = active;
    }
    active_.resize(kept);
    earliest_last_ = earliest;
}

void Arena::release(AddressRegion region) {
    insert_free(region);
    // One pass over the whole list. Given ranges that meet stay apart: later
    // stages rely on a region lying inside one of them.
    std::size_t kept = 0;
    for (std::size_t i = 1; i < free_.size(); ++i) {
        const std::uint32_t meeting = free_[kept].end;
        if (free_[i].start == meeting &&
            !std::binary_search(boundaries_.begin(), boundaries_.end(), meeting)) {
            free_[kept].end = free_[i].end;
        } else {
            free_[++kept] = free_[i];
        }
    }
    free_.resize(kept + 1);
}

void Arena::insert_free(AddressRegion region) {
    free_.insert(std::upper_bound(free_.begin(), free_.end(), region), region);
}

std::vector<AddressRegion> Arena::unused_ranges() const {
    std::vector<AddressRegion> used = occupied_;
    std::sort(used.begin(), used.end());
    std::size_t kept = 0;
    for (std::size_t i = 1; i < used.size(); ++i) {
        if (used[i].start <= used[kept].end) {
            used[kept].end = std::max(used[kept].end, used[i].end);
        } else {
            used[++kept] = used[i];
        }
    }
    if (!used.empty()) used.resize(kept + 1);

    std::vector<AddressRegion> unused;
    for (const AddressRegion& range : ranges_) {
        std::uint32_t cursor = range.start;
        for (const AddressRegion& region : used) {
            if (cursor >= region.end || region.start >= range.end) continue;
            if (cursor < region.start)
                unused.push_back({cursor, std::min(region.start, range.end)});
            cursor = std::max(cursor, region.end);
            if (cursor >= range.end) break;
        }
        if (cursor < range.end) unused.push_back({cursor, range.end});
    }
    return unused;
}

}  // namespace zelk::codegen::place
