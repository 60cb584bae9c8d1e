#pragma once

// The interval arena of one tile and memory class. Every request lives for an
// inclusive interval of events and requests arrive in ascending order of their
// first event, so a region is taken back lazily: by the first request that
// starts after the region's last event.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "zelk/package/package.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::place {

// `value` rounded up to `alignment`, where 0 counts as 1. Absent when the
// alignment is not a power of two or the rounding overflows 32 bits; placement
// reports both as its overflow error.
[[nodiscard]] constexpr std::optional<std::uint32_t> align_up(std::uint32_t value,
                                                              std::uint32_t alignment) noexcept {
    if (alignment == 0) alignment = 1;
    if ((alignment & (alignment - 1)) != 0) return std::nullopt;
    const std::optional<std::uint32_t> sum = support::checked_add(value, alignment - 1);
    if (!sum) return std::nullopt;
    return *sum & ~(alignment - 1);
}

// A region handed out and not yet taken back, with the last event it lives for.
struct ActiveRegion {
    std::uint32_t last = 0;
    package::AddressRegion region;

    friend bool operator==(const ActiveRegion&, const ActiveRegion&) = default;
};

class Arena {
  public:
    // `ranges` must be non-empty, ascending and pairwise disjoint (they may
    // touch). `compact_low` packs at the lowest address; otherwise the arena
    // picks the best fit.
    Arena(std::vector<package::AddressRegion> ranges, bool compact_low);

    // Start of a new region of `bytes` at `alignment` living from event
    // `first` to `last`, or absent when no free range holds it. Regions whose
    // last event lies before `first` are taken back first, whether or not the
    // request then fits; nothing else changes on failure.
    [[nodiscard]] std::optional<std::uint32_t> allocate(std::uint32_t bytes,
                                                        std::uint32_t alignment,
                                                        std::uint32_t first, std::uint32_t last);

    // Returns `region` to the free list; free ranges that touch exactly merge,
    // except where two of the given ranges meet: no region ever spans two of them.
    void release(package::AddressRegion region);

    // The parts of `ranges` that no region ever handed out has covered, in
    // range order and ascending within each range.
    [[nodiscard]] std::vector<package::AddressRegion> unused_ranges() const;

    // The highest end of any region ever handed out; the first range's start
    // before any.
    [[nodiscard]] std::uint32_t maximum_cursor() const { return maximum_; }

    [[nodiscard]] const std::vector<package::AddressRegion>& ranges() const { return ranges_; }
    // Ascending by start, then end.
    [[nodiscard]] std::vector<package::AddressRegion> free() const;
    // In the order handed out.
    [[nodiscard]] std::vector<ActiveRegion> active() const;
    // Every region ever handed out, in order.
    [[nodiscard]] const std::vector<package::AddressRegion>& occupied() const { return occupied_; }
    [[nodiscard]] bool compact_low() const { return compact_low_; }

  private:
    using FreeIterator = std::multiset<package::AddressRegion>::iterator;
    // (size, the start's bits under `low_mask_`, start, end) of a free range.
    using SizeKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
    struct Fit {
        package::AddressRegion range;
        std::uint32_t start = 0;
        std::uint32_t end = 0;
    };

    void take_back_before(std::uint32_t first);
    // Keeps a region just handed out.
    void record(std::uint32_t last, package::AddressRegion region);
    // Drops the regions taken back from `active_`, renumbering the heap.
    void compact_active();
    void insert_free(package::AddressRegion region);
    [[nodiscard]] bool given_ranges_meet_at(std::uint32_t address) const;
    // Whether `low` and `high`, next to each other in the free list, would merge.
    [[nodiscard]] bool touch(package::AddressRegion low, package::AddressRegion high) const;

    // The long free list of a best-fit arena.
    void index_free();
    void unindex_free();
    void resize_index();
    [[nodiscard]] SizeKey size_key(package::AddressRegion range) const;
    // Groups the size index by the low bits an alignment of `mask` + 1 pads by.
    void widen_low_mask(std::uint64_t mask);
    [[nodiscard]] std::optional<Fit> indexed_best_fit(std::uint32_t bytes, std::uint64_t mask) const;
    FreeIterator insert_indexed(package::AddressRegion range);
    void erase_indexed(FreeIterator range);
    void release_indexed(package::AddressRegion region);

    std::vector<package::AddressRegion> ranges_;
    // Ascending addresses at which one given range ends and the next begins.
    std::vector<std::uint32_t> boundaries_;
    // The free list while short, or always in a compact-low arena: walked whole.
    std::vector<package::AddressRegion> free_;
    // A long free list of a best-fit arena, by start (empty ranges may repeat)
    // and by size, with the number of neighbours in it that touch where given
    // ranges do not meet: while that is 0, a release merges locally.
    bool indexed_ = false;
    std::multiset<package::AddressRegion> by_start_;
    std::multiset<SizeKey> by_size_;
    // Nodes of ranges taken out of the index, reused by the next insertions:
    // a split or merge then costs no allocation.
    std::vector<std::multiset<package::AddressRegion>::node_type> spare_starts_;
    std::vector<std::multiset<SizeKey>::node_type> spare_sizes_;
    std::size_t touching_ = 0;
    // The widest alignment requested so far, less one and at most 0xff: the
    // fewer bits the index groups by, the fewer groups of one size a request
    // visits, and every padding so far is still alike within a group.
    std::uint32_t low_mask_ = 0;
    std::vector<std::size_t> expired_;
    // Every region handed out since the last compaction, in order, with
    // whether it was taken back since.
    std::vector<ActiveRegion> active_;
    std::vector<bool> taken_back_;
    std::size_t taken_back_count_ = 0;
    // (last event, position in `active_`), smallest first: the walk to take
    // regions back starts only once the earliest has ended.
    std::vector<std::pair<std::uint32_t, std::size_t>> expiries_;
    std::vector<package::AddressRegion> occupied_;
    std::uint32_t maximum_ = 0;
    bool compact_low_ = false;
    // Whether no two free ranges touch but where given ranges meet, and none
    // is empty: lost for good once an empty region is handed out.
    bool merged_ = true;
};

}  // namespace zelk::codegen::place

template <>
struct fmt::formatter<zelk::codegen::place::ActiveRegion> : zelk::support::PlainFormatter {
    auto format(const zelk::codegen::place::ActiveRegion& active, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "ActiveRegion {{ last: {}, region: {} }}", active.last,
                              active.region);
    }
};
