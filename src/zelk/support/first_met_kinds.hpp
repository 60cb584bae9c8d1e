#pragma once

// Numbers items by kind, as first met: an item is of the kind of the first
// item before it alike, or the first of a kind of its own. `alike` must be an
// equivalence under which alike items have equal hashes; an item without a
// hash is a kind of its own.
//
// Items are grouped by hash alone first, and each is then checked against the
// first of its hash in parallel: alike items share a hash, so a hash whose
// items all pass is one kind. Only the items of a hash that two kinds share
// are compared as they are met, with every first of that hash before them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/support/parallel.hpp"

namespace zelk::support {

namespace detail {

// An open-addressed table of items by hash, at most half full. It grows with
// what it holds: items are many, their hashes mostly few.
class FirstsByHash {
  public:
    static constexpr std::size_t EMPTY = std::numeric_limits<std::size_t>::max();

    // The first item held under `hash` that `matches`, or EMPTY; `add` then
    // holds `item` under it.
    template <class Matches>
    std::size_t find(std::uint64_t hash, const Matches& matches) const {
        for (std::size_t slot = start(hash); slots_[slot].second != EMPTY; slot = next(slot))
            if (slots_[slot].first == hash && matches(slots_[slot].second))
                return slots_[slot].second;
        return EMPTY;
    }

    void add(std::uint64_t hash, std::size_t item) {
        if (2 * (held_ + 1) > slots_.size()) {
            std::vector<std::pair<std::uint64_t, std::size_t>> held(2 * slots_.size(), {0, EMPTY});
            std::swap(held, slots_);
            for (const auto& [held_hash, held_item] : held)
                if (held_item != EMPTY) place(held_hash, held_item);
        }
        place(hash, item);
        ++held_;
    }

  private:
    void place(std::uint64_t hash, std::size_t item) {
        std::size_t slot = start(hash);
        while (slots_[slot].second != EMPTY) slot = next(slot);
        slots_[slot] = {hash, item};
    }
    [[nodiscard]] std::size_t start(std::uint64_t hash) const {
        return static_cast<std::size_t>(hash) & (slots_.size() - 1);
    }
    [[nodiscard]] std::size_t next(std::size_t slot) const {
        return (slot + 1) & (slots_.size() - 1);
    }

    std::vector<std::pair<std::uint64_t, std::size_t>> slots_ =
        std::vector<std::pair<std::uint64_t, std::size_t>>(16, {0, EMPTY});
    std::size_t held_ = 0;
};

}  // namespace detail

template <class Alike>
[[nodiscard]] std::vector<std::size_t> first_met_kinds(
    std::span<const std::optional<std::uint64_t>> hashes, const Alike& alike) {
    constexpr std::size_t EMPTY = detail::FirstsByHash::EMPTY;
    const std::size_t count = hashes.size();
    // The first item of each hash.
    std::vector<std::size_t> first(count, EMPTY);
    {
        detail::FirstsByHash firsts;
        for (std::size_t item = 0; item < count; ++item) {
            if (!hashes[item]) continue;
            first[item] = firsts.find(*hashes[item], [](std::size_t) { return true; });
            if (first[item] == EMPTY) {
                first[item] = item;
                firsts.add(*hashes[item], item);
            }
        }
    }
    const std::vector<std::uint8_t> passed = parallel_map_range(count, [&](std::size_t item) {
        return std::uint8_t{first[item] == EMPTY || first[item] == item ||
                            alike(first[item], item)};
    });
    // Hashes two kinds share, by their first item.
    std::vector<bool> shared(count, false);
    bool any_shared = false;
    for (std::size_t item = 0; item < count; ++item)
        if (passed[item] == 0) shared[first[item]] = any_shared = true;

    std::vector<std::size_t> kinds(count);
    std::size_t next_kind = 0;
    detail::FirstsByHash shared_firsts;
    for (std::size_t item = 0; item < count; ++item) {
        if (first[item] == EMPTY) {
            kinds[item] = next_kind++;
        } else if (!shared[first[item]]) {
            kinds[item] = first[item] == item ? next_kind++ : kinds[first[item]];
        } else {
            const std::size_t found = shared_firsts.find(
                *hashes[item], [&](std::size_t held) { return alike(held, item); });
            if (found != EMPTY) {
                kinds[item] = kinds[found];
            } else {
                kinds[item] = next_kind++;
                shared_firsts.add(*hashes[item], item);
            }
        }
    }
    return kinds;
}

}  // namespace zelk::support
