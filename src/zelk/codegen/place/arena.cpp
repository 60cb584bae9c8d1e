#include "zelk/codegen/place/arena.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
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
    merged_ = std::none_of(ranges_.begin(), ranges_.end(),
                           [](const AddressRegion& range) { return range.start == range.end; });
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
        // An exact fit leaves nothing over, and every later range of a merged
        // list starts past it: none can beat it.
        if (!compact_low_ && merged_ && best->leftover == 0) break;
    }
    if (!best) return std::nullopt;

    // An empty region splits its free range into two that touch.
    if (bytes == 0) merged_ = false;
    const AddressRegion chosen = free_[best_index];
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best_index));
    if (chosen.start < best->start) insert_free({chosen.start, best->start});
    if (best->end < chosen.end) insert_free({best->end, chosen.end});

    const AddressRegion region{best->start, best->end};
    expiries_.push_back({last, active_.size()});
    std::push_heap(expiries_.begin(), expiries_.end(), std::greater<>{});
    active_.push_back({last, region});
    taken_back_.push_back(false);
    occupied_.push_back(region);
    maximum_ = std::max(maximum_, best->end);
    return best->start;
}

void Arena::take_back_before(std::uint32_t first) {
    const auto expired = [&] {
        while (!expiries_.empty() && taken_back_[expiries_.front().second]) {
            std::pop_heap(expiries_.begin(), expiries_.end(), std::greater<>{});
            expiries_.pop_back();
        }
        return !expiries_.empty() && expiries_.front().first < first;
    };
    if (!expired()) return;
    const auto take_back = [&](std::size_t position) {
        release(active_[position].region);
        taken_back_[position] = true;
        ++taken_back_count_;
    };
    if (merged_) {
        // Releases into a merged list give the same list in any order: the
        // expired regions come off the heap.
        while (expired()) {
            const std::size_t position = expiries_.front().second;
            std::pop_heap(expiries_.begin(), expiries_.end(), std::greater<>{});
            expiries_.pop_back();
            take_back(position);
        }
    } else {
        // Otherwise in the order handed out, as the list's merges depend on it.
        for (std::size_t position = 0; position < active_.size(); ++position)
            if (!taken_back_[position] && active_[position].last < first) take_back(position);
    }
    if (taken_back_count_ * 2 > active_.size()) compact_active();
}

void Arena::compact_active() {
    std::size_t kept = 0;
    for (std::size_t position = 0; position < active_.size(); ++position) {
        if (taken_back_[position]) continue;
        active_[kept++] = active_[position];
    }
    active_.resize(kept);
    taken_back_.assign(kept, false);
    taken_back_count_ = 0;
    expiries_.clear();
    for (std::size_t position = 0; position < kept; ++position)
        expiries_.emplace_back(active_[position].last, position);
    std::make_heap(expiries_.begin(), expiries_.end(), std::greater<>{});
}

std::vector<ActiveRegion> Arena::active() const {
    std::vector<ActiveRegion> live;
    for (std::size_t position = 0; position < active_.size(); ++position)
        if (!taken_back_[position]) live.push_back(active_[position]);
    return live;
}

void Arena::release(AddressRegion region) {
    // Given ranges that meet stay apart: later stages rely on a region lying
    // inside one of them.
    const auto apart = [&](std::uint32_t meeting) {
        return std::binary_search(boundaries_.begin(), boundaries_.end(), meeting);
    };
    if (merged_) {
        // No two free ranges touch, so the region can only join its neighbours.
        auto next = free_.insert(std::upper_bound(free_.begin(), free_.end(), region), region);
        if (std::next(next) != free_.end() && next->end == std::next(next)->start &&
            !apart(next->end)) {
            next->end = std::next(next)->end;
            free_.erase(std::next(next));
        }
        if (next != free_.begin() && std::prev(next)->end == next->start && !apart(next->start)) {
            std::prev(next)->end = next->end;
            free_.erase(next);
        }
        return;
    }
    insert_free(region);
    // One pass over the whole list, which an empty region may have left with
    // ranges that touch or lie inside others.
    std::size_t kept = 0;
    for (std::size_t i = 1; i < free_.size(); ++i) {
        const std::uint32_t meeting = free_[kept].end;
        if (free_[i].start == meeting && !apart(meeting)) {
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
