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

// Past this many free ranges a best-fit arena indexes its list; below a
// quarter of it the list is plain again.
constexpr std::size_t INDEX_FROM = 128;

// The widest alignment whose padding the size index groups ranges by.
constexpr std::uint32_t LOW_MASK = 0xff;

// Inserts `value` into `set`, in a spare node where there is one; a multiset
// puts an equal value last either way.
template <typename Set>
typename Set::iterator insert_reusing(Set& set, std::vector<typename Set::node_type>& spares,
                                      typename Set::value_type value) {
    if (spares.empty()) return set.insert(value);
    spares.back().value() = value;
    const auto inserted = set.insert(std::move(spares.back()));
    spares.pop_back();
    return inserted;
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
    if (mask > low_mask_ && low_mask_ < LOW_MASK) widen_low_mask(mask);

    if (indexed_) {
        const std::optional<Fit> fit = indexed_best_fit(bytes, mask);
        if (!fit) return std::nullopt;
        if (bytes == 0) merged_ = false;
        erase_indexed(by_start_.find(fit->range));
        if (fit->range.start < fit->start) insert_indexed({fit->range.start, fit->start});
        if (fit->end < fit->range.end) insert_indexed({fit->end, fit->range.end});
        resize_index();
        record(last, {fit->start, fit->end});
        return fit->start;
    }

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
    resize_index();
    record(last, {best->start, best->end});
    return best->start;
}

void Arena::record(std::uint32_t last, AddressRegion region) {
    expiries_.push_back({last, active_.size()});
    std::push_heap(expiries_.begin(), expiries_.end(), std::greater<>{});
    active_.push_back({last, region});
    taken_back_.push_back(false);
    occupied_.push_back(region);
    maximum_ = std::max(maximum_, region.end);
}

void Arena::take_back_before(std::uint32_t first) {
    expired_.clear();
    while (!expiries_.empty()) {
        const auto [last, position] = expiries_.front();
        if (!taken_back_[position] && last >= first) break;
        if (!taken_back_[position]) expired_.push_back(position);
        std::pop_heap(expiries_.begin(), expiries_.end(), std::greater<>{});
        expiries_.pop_back();
    }
    if (expired_.empty()) return;
    // Releases into a merged list give the same list in any order; otherwise
    // they go in the order handed out, as the list's merges depend on it.
    if (!merged_) std::sort(expired_.begin(), expired_.end());
    for (const std::size_t position : expired_) {
        release(active_[position].region);
        taken_back_[position] = true;
        ++taken_back_count_;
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
    if (indexed_) {
        release_indexed(region);
        return;
    }
    // Given ranges that meet stay apart: later stages rely on a region lying
    // inside one of them.
    const auto apart = [&](std::uint32_t meeting) { return given_ranges_meet_at(meeting); };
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
        resize_index();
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
    resize_index();
}

void Arena::insert_free(AddressRegion region) {
    free_.insert(std::upper_bound(free_.begin(), free_.end(), region), region);
}

std::vector<AddressRegion> Arena::free() const {
    if (!indexed_) return free_;
    return {by_start_.begin(), by_start_.end()};
}

bool Arena::given_ranges_meet_at(std::uint32_t address) const {
    return std::binary_search(boundaries_.begin(), boundaries_.end(), address);
}

bool Arena::touch(AddressRegion low, AddressRegion high) const {
    return low.end == high.start && !given_ranges_meet_at(low.end);
}

void Arena::resize_index() {
    if (compact_low_) return;
    if (!indexed_ && free_.size() > INDEX_FROM) index_free();
    if (indexed_ && by_start_.size() < INDEX_FROM / 4) unindex_free();
}

void Arena::index_free() {
    indexed_ = true;
    touching_ = 0;
    for (const AddressRegion& range : free_) insert_indexed(range);
    free_.clear();
}

Arena::SizeKey Arena::size_key(AddressRegion range) const {
    return {range.end - range.start, range.start & low_mask_, range.start, range.end};
}

void Arena::widen_low_mask(std::uint64_t mask) {
    low_mask_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(mask, LOW_MASK));
    if (!indexed_) return;
    by_size_.clear();
    for (const AddressRegion& range : by_start_) by_size_.insert(size_key(range));
}

void Arena::unindex_free() {
    indexed_ = false;
    free_.assign(by_start_.begin(), by_start_.end());
    by_start_.clear();
    by_size_.clear();
    touching_ = 0;
}

Arena::FreeIterator Arena::insert_indexed(AddressRegion range) {
    // A multiset puts an equal range last, where the plain list's upper bound does.
    const FreeIterator inserted = insert_reusing(by_start_, spare_starts_, range);
    const bool has_low = inserted != by_start_.begin();
    const bool has_high = std::next(inserted) != by_start_.end();
    if (has_low && has_high) touching_ -= touch(*std::prev(inserted), *std::next(inserted));
    if (has_low) touching_ += touch(*std::prev(inserted), range);
    if (has_high) touching_ += touch(range, *std::next(inserted));
    insert_reusing(by_size_, spare_sizes_, size_key(range));
    return inserted;
}

void Arena::erase_indexed(FreeIterator range) {
    const bool has_low = range != by_start_.begin();
    const bool has_high = std::next(range) != by_start_.end();
    if (has_low) touching_ -= touch(*std::prev(range), *range);
    if (has_high) touching_ -= touch(*range, *std::next(range));
    if (has_low && has_high) touching_ += touch(*std::prev(range), *std::next(range));
    spare_sizes_.push_back(by_size_.extract(by_size_.find(size_key(*range))));
    spare_starts_.push_back(by_start_.extract(range));
}

void Arena::release_indexed(AddressRegion region) {
    const FreeIterator inserted = insert_indexed(region);
    if (touching_ == 0) {
        resize_index();
        return;
    }
    const bool low = inserted != by_start_.begin() && touch(*std::prev(inserted), region);
    const bool high = std::next(inserted) != by_start_.end() && touch(region, *std::next(inserted));
    if (touching_ == std::size_t{low} + std::size_t{high}) {
        // Only the released region touches its neighbours: they merge with it
        // alone, as a pass over the whole list would merge them.
        AddressRegion merged = region;
        if (high) {
            merged.end = std::next(inserted)->end;
            erase_indexed(std::next(inserted));
        }
        if (low) {
            merged.start = std::prev(inserted)->start;
            erase_indexed(std::prev(inserted));
        }
        erase_indexed(inserted);
        insert_indexed(merged);
        resize_index();
        return;
    }
    // An empty region left neighbours touching elsewhere: one pass over the
    // whole list merges every touching pair.
    std::vector<AddressRegion> ranges(by_start_.begin(), by_start_.end());
    std::size_t kept = 0;
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (touch(ranges[kept], ranges[i])) {
            ranges[kept].end = ranges[i].end;
        } else {
            ranges[++kept] = ranges[i];
        }
    }
    ranges.resize(kept + 1);
    by_start_.clear();
    by_size_.clear();
    free_ = std::move(ranges);
    index_free();
    resize_index();
}

std::optional<Arena::Fit> Arena::indexed_best_fit(std::uint32_t bytes, std::uint64_t mask) const {
    const auto fit_in = [&](AddressRegion range) -> std::optional<Fit> {
        const std::uint64_t start = (std::uint64_t{range.start} + mask) & ~mask;
        const std::uint64_t end = start + bytes;
        if (end > range.end) return std::nullopt;
        return Fit{range, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
    };
    const auto key = [](const Fit& fit) {
        return std::tuple(fit.range.end - fit.end, fit.start, fit.range.start, fit.range.end);
    };
    // Free ranges of one size whose starts share their low bits need the same
    // padding for an alignment no wider than those bits.
    const bool one_padding_per_group = mask <= low_mask_;
    std::optional<Fit> best;
    for (auto it = by_size_.lower_bound({bytes, 0, 0, 0}); it != by_size_.end();) {
        const auto [size, low, start, end] = *it;
        // Padding costs at most `mask` bytes, so no range of this size or
        // larger leaves less than this.
        const std::uint64_t least_leftover =
            size >= std::uint64_t{bytes} + mask ? size - bytes - mask : 0;
        if (best && least_leftover > best->range.end - best->end) break;
        const std::optional<Fit> fit = fit_in({start, end});
        if (fit && (!best || key(*fit) < key(*best))) best = fit;
        // Ranges of one size ascend by start, and one that holds the request
        // ends at or below the next one's start: a later one of the group
        // never starts lower, aligned. The rest of the group is beaten when it
        // pads alike, when this range leaves the least leftover there is, or
        // when none can leave less than the best and all start above it.
        const bool group_done =
            one_padding_per_group || (fit && fit->range.end - fit->end == least_leftover) ||
            (best && least_leftover == best->range.end - best->end && start > best->start);
        it = group_done ? by_size_.lower_bound({size, low + 1, 0, 0}) : std::next(it);
    }
    return best;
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
