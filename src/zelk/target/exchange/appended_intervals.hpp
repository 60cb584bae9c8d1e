#pragma once

// The cycle intervals of a timeline that only grows, searchable by cycle. A
// tile's sends, receives and rows are placed forward in time, so the appended
// order is nearly always the order of starts: then a binary search on the
// starts and on a running maximum of the ends bounds the intervals a window
// can meet, and a tile with a thousand accesses is not scanned whole at every
// candidate offset. Once an append goes back in time every position is a
// candidate, as without the index, so the answers never depend on the order.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zelk::target::exchange {

class AppendedIntervals {
  public:
    // A half-open run of positions in appended order.
    using Positions = std::pair<std::size_t, std::size_t>;

    void push_back(std::uint32_t start, std::uint32_t end);
    void clear();
    [[nodiscard]] std::size_t size() const { return starts_.size(); }

    // The positions outside which no interval overlaps [start, end).
    [[nodiscard]] Positions overlapping(std::uint32_t start, std::uint32_t end) const;
    // The positions outside which no interval starts in [first, last].
    [[nodiscard]] Positions starting_between(std::uint32_t first, std::uint32_t last) const;

  private:
    std::vector<std::uint32_t> starts_;
    // The largest end up to and including each position.
    std::vector<std::uint32_t> reach_;
    bool in_start_order_ = true;
};

}  // namespace zelk::target::exchange
