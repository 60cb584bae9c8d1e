#pragma once

// The cycle intervals of a timeline that only grows, searchable by cycle. A
// tile's sends, receives and rows are placed forward in time, so the appended
// order is nearly always the order of starts: then a binary search on the
// starts and on a running maximum of the ends bounds the intervals a window
// can meet, and a tile with a thousand accesses is not scanned whole at every
// candidate offset. Once an append goes back in time every position is a
// candidate, as without the index, so the answers never depend on the order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zelk::target::exchange {

// The first position of `values` at which `past` holds, where it fails before
// that position and holds from it on. Searched from the back in doubling
// steps: a timeline that grows forward is asked mostly about its last cycles,
// which this finds in a few steps over memory just written.
template <class T, class Past>
[[nodiscard]] std::size_t first_past_from_back(std::span<const T> values, Past past) {
    std::size_t high = values.size();  // `past` holds from here on
    for (std::size_t step = 1; high > 0; step *= 2) {
        const std::size_t probe = high > step ? high - step : 0;
        if (!past(values[probe])) {
            const auto found =
                std::partition_point(values.begin() + probe + 1, values.begin() + high,
                                     [&](const T& value) { return !past(value); });
            return static_cast<std::size_t>(found - values.begin());
        }
        high = probe;
    }
    return 0;
}

class AppendedIntervals {
  public:
    // A half-open run of positions in appended order.
    using Positions = std::pair<std::size_t, std::size_t>;

    void push_back(std::uint32_t start, std::uint32_t end);
    void reserve(std::size_t intervals) { appended_.reserve(intervals); }
    void clear();
    [[nodiscard]] std::size_t size() const { return appended_.size(); }

    // The positions outside which no interval overlaps [start, end).
    [[nodiscard]] Positions overlapping(std::uint32_t start, std::uint32_t end) const;
    // The positions outside which no interval starts in [first, last].
    [[nodiscard]] Positions starting_between(std::uint32_t first, std::uint32_t last) const;

  private:
    // Side by side: a search near the back reads both from one cache line.
    struct Appended {
        std::uint32_t start = 0;
        // The largest end up to and including this position.
        std::uint32_t reach = 0;
    };
    std::vector<Appended> appended_;
    // The last reach, beside the vector: a window past every end is
    // answered without reading the intervals of a busy tile's list.
    std::uint32_t reach_ = 0;
    bool in_start_order_ = true;
};

}  // namespace zelk::target::exchange
