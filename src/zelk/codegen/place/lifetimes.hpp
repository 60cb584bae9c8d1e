#pragma once

// When each shard is in use, as an inclusive interval of per-tile events.
// Every work item of a tile is one event, numbered from 1 in program order; a
// repeat is walked once as a loop, with one event before and one after its
// body. Event 0 is the time before any work: program inputs, and shards that
// exist but that no work uses.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelk/codegen/low/program.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::place {

struct Lifetime {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    // False until the first touch; `first` and `last` mean nothing before.
    bool seen = false;

    // Extends the interval to include `event`.
    void touch(std::uint32_t event);
    // Extends the interval by `other`; an unseen other changes nothing.
    void include(const Lifetime& other);

    friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

// One lifetime per shard index. Shards that nothing touches and that are not
// Unmaterialized live at event 0; untouched Unmaterialized shards stay unseen.
[[nodiscard]] std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program);

// Touches what `item` uses on `tile` at the current event and advances
// `counter` past it (past the whole body for a repeat). A shard or phase index
// outside its list is a broken invariant of the program.
void touch_work(const low::LowProgram& program, const low::TileWorkRef& item, std::uint16_t tile,
                std::uint32_t& counter, std::vector<Lifetime>& lifetimes);

// Per shard, the position in `program.tiles` of the one work list that walks
// the shard's tile; none when no list or several lists name it, or the shard
// index is outside the list. A walk in parallel with the others writes in
// place only what belongs to the shards it alone walks.
class SoleWalkers {
  public:
    explicit SoleWalkers(const low::LowProgram& program);

    [[nodiscard]] bool walks_alone(std::size_t shard, std::size_t list) const {
        return shard < lists_.size() && lists_[shard] == list;
    }

  private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> lists_;
};

}  // namespace zelk::codegen::place

template <>
struct fmt::formatter<zelk::codegen::place::Lifetime> : zelk::support::PlainFormatter {
    auto format(const zelk::codegen::place::Lifetime& lifetime, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "Lifetime {{ first: {}, last: {}, seen: {} }}",
                              lifetime.first, lifetime.last, lifetime.seen);
    }
};
