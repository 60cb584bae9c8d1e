#include "zelk/target/exchange/appended_intervals.hpp"

#include <algorithm>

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
    const std::size_t from = first_past_from_back(
        std::span<const std::uint32_t>(reach_), [&](std::uint32_t reach) { return reach > start; });
    const std::size_t to = first_past_from_back(std::span<const std::uint32_t>(starts_),
                                                [&](std::uint32_t at) { return at >= end; });
    return {from, std::max(from, to)};
}

AppendedIntervals::Positions AppendedIntervals::starting_between(std::uint32_t first,
                                                                 std::uint32_t last) const {
    if (!in_start_order_) return {0, size()};
    const std::span<const std::uint32_t> starts(starts_);
    const std::size_t from =
        first_past_from_back(starts, [&](std::uint32_t at) { return at >= first; });
    const std::size_t to = from + first_past_from_back(starts.subspan(from),
                                                       [&](std::uint32_t at) { return at > last; });
    return {from, to};
}

}  // namespace zelk::target::exchange
