#include "zelk/target/exchange/appended_intervals.hpp"

#include <algorithm>
#include <iterator>

namespace zelk::target::exchange {

void AppendedIntervals::push_back(std::uint32_t start, std::uint32_t end) {
    if (!starts_.empty() && start < starts_.back()) in_start_order_ = false;
    starts_.push_back(start);
    reach_.push_back(reach_.empty() ? end : std::max(reach_.back(), end));
}

void AppendedIntervals::clear() {
    starts_.clear();
    reach_.clear();
    in_start_order_ = true;
}

AppendedIntervals::Positions AppendedIntervals::overlapping(std::uint32_t start,
                                                            std::uint32_t end) const {
    if (!in_start_order_) return {0, size()};
    // Nothing up to a position whose reach is at most `start` ends after it,
    // and nothing from a start at or after `end` on begins before it.
    const auto first = std::upper_bound(reach_.begin(), reach_.end(), start);
    const auto last = std::lower_bound(starts_.begin(), starts_.end(), end);
    const auto from = static_cast<std::size_t>(std::distance(reach_.begin(), first));
    const auto to = static_cast<std::size_t>(std::distance(starts_.begin(), last));
    return {from, std::max(from, to)};
}

AppendedIntervals::Positions AppendedIntervals::starting_between(std::uint32_t first,
                                                                 std::uint32_t last) const {
    if (!in_start_order_) return {0, size()};
    const auto from = std::lower_bound(starts_.begin(), starts_.end(), first);
    const auto to = std::upper_bound(from, starts_.end(), last);
    return {static_cast<std::size_t>(std::distance(starts_.begin(), from)),
            static_cast<std::size_t>(std::distance(starts_.begin(), to))};
}

}  // namespace zelk::target::exchange
