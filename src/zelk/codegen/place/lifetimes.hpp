#pragma once

// When each shard is in use, as an inclusive interval of per-tile events.
// Every work item of a tile is one event, numbered from 1 in program order; a
// repeat is walked once as a loop, with one event before and one after its
// body. Event 0 is the time before any work: program inputs, and shards that
// exist but that no work uses.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// Per tile, the position of the one work list of `program.tiles` that walks
// it; none when no list or several lists name the tile. A walk in parallel
// with the others writes in place only what belongs to shards of such a tile.
[[nodiscard]] std::vector<std::optional<std::size_t>> sole_lists_by_tile(
    const low::LowProgram& program);
// Whether `shard` lies on a tile that list `list` alone walks; false for an
// index outside the shard list.
[[nodiscard]] bool walked_only_by(std::span<const std::optional<std::size_t>> sole,
                                  const low::LowProgram& program, std::size_t shard,
                                  std::size_t list);

}  // namespace zelk::codegen::place

template <>
struct fmt::formatter<zelk::codegen::place::Lifetime> : zelk::support::PlainFormatter {
    auto format(const zelk::codegen::place::Lifetime& lifetime, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "Lifetime {{ first: {}, last: {}, seen: {} }}",
                              lifetime.first, lifetime.last, lifetime.seen);
    }
};
