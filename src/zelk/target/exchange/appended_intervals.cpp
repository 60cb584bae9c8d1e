/*
 * Keeps each interval as its start and the largest end so far. While starts arrive in order both
 * columns are non-decreasing, so two searches from the back bound a query; after an append that
 * goes back in time, queries return every position until `clear`.
 */
#include "zelk/target/exchange/appended_intervals.hpp"

#include <algorithm>

namespace zelk::target::exchange {

void AppendedIntervals::push_back(std::uint32_t start, std::uint32_t end) {
    if (appended_.empty()) {
        appended_.push_back({start, end});
        reach_ = end;
        return;
    }
    if (start < appended_.back().start) in_start_order_ = false;
    reach_ = std::max(reach_, end);
    // The interval's own end is not kept: [20, 25) after [10, 40) is stored with reach 40.
    appended_.push_back({start, reach_});
}

void AppendedIntervals::clear() {
    appended_.clear();
    reach_ = 0;
    in_start_order_ = true;
}

AppendedIntervals::Positions AppendedIntervals::overlapping(std::uint32_t start,
                                                            std::uint32_t end) const {
    if (!in_start_order_) return {0, size()};
    if (reach_ <= start) return {size(), size()};
    // Nothing up to a position whose reach is at most `start` ends after it,
    // and nothing from a start at or after `end` on begins before it.
    const std::span<const Appended> appended(appended_);
    const std::size_t from =
        first_past_from_back(appended, [&](const Appended& at) { return at.reach > start; });
    const std::size_t to =
        first_past_from_back(appended, [&](const Appended& at) { return at.start >= end; });
    // An empty interval at an empty window can put `to` first: for [5, 5) and [6, 9) with window
    // [5, 5), `from` is 1 and `to` is 0.
    return {from, std::max(from, to)};
}

AppendedIntervals::Positions AppendedIntervals::starting_between(std::uint32_t first,
                                                                 std::uint32_t last) const {
    if (!in_start_order_) return {0, size()};
    const std::span<const Appended> appended(appended_);
    const std::size_t from =
        first_past_from_back(appended, [&](const Appended& at) { return at.start >= first; });
    const std::size_t to =
        from + first_past_from_back(appended.subspan(from),
                                    [&](const Appended& at) { return at.start > last; });
    return {from, to};
}

}  // namespace zelk::target::exchange
