#include "zelk/codegen/conversion/mapping_planner.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zelk/codegen/conversion/copy_geometry.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/hash.hpp"

namespace zelk::codegen {
namespace {

std::unexpected<ConversionGeometryError> unsupported() {
    return std::unexpected<ConversionGeometryError>(ConversionGeometryError::Unsupported{});
}

// How a strategy copies: the element orders handed to the copy geometry, its
// mode, and whether the destination is a row-major staging box of the shard's
// logical size.
struct StrategyCopies {
    ElementOrder source_order;
    ElementOrder destination_order;
    bool logical_order = false;
    bool staged = false;
};

std::expected<StrategyCopies, ConversionGeometryError> strategy_copies(ConversionStrategy strategy,
                                                                       const Layout& from,
                                                                       const Layout& to) {
    switch (strategy) {
        case ConversionStrategy::DirectRetile:
            if (from.order != to.order) return unsupported();
            return StrategyCopies{from.order, to.order, false, false};
        case ConversionStrategy::DirectLogical:
            return StrategyCopies{from.order, to.order, true, false};
        case ConversionStrategy::StageLogicalThenTransform:
            if (!from.order.is_row_major()) return unsupported();
            return StrategyCopies{ElementOrder::row_major(), ElementOrder::row_major(), false,
                                  true};
        case ConversionStrategy::LocalKernel:
            // Planned before any layout is resolved: nothing is copied.
            break;
    }
    return unsupported();
}

// Whether the data boxes of two shards share an element, without building the
// intersection: most shard pairs of a conversion share none.
bool shares_data(std::span<const ShardExtent> left, std::span<const ShardExtent> right) {
    if (left.size() != right.size()) return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        const ShardExtent& a = left[index];
        const ShardExtent& b = right[index];
        if (a.axis != b.axis ||
            std::max(a.start, b.start) >= std::min(a.logical_end, b.logical_end))
            return false;
    }
    return true;
}

// The extents and tiles of a layout's shards, each kind in one buffer: the
// planning reads them for every piece, and the shards' own lists lie apart.
class ShardTable {
  public:
    explicit ShardTable(std::span<const ResolvedShard> shards) {
        starts_.reserve(shards.size() + 1);
        starts_.push_back(0);
        tiles_.reserve(shards.size());
        for (const ResolvedShard& shard : shards) {
            extents_.insert(extents_.end(), shard.extents.begin(), shard.extents.end());
            starts_.push_back(extents_.size());
            tiles_.push_back(shard.tile);
        }
    }

    [[nodiscard]] std::span<const ShardExtent> extents(std::size_t shard) const {
        return std::span(extents_).subspan(starts_[shard], starts_[shard + 1] - starts_[shard]);
    }
    [[nodiscard]] std::uint16_t tile(std::size_t shard) const { return tiles_[shard]; }

  private:
    std::vector<ShardExtent> extents_;
    std::vector<std::size_t> starts_;
    std::vector<std::uint16_t> tiles_;
};

// The source boxes that may share data with a destination shard, found by
// their data intervals along up to two axes instead of by scanning every
// shard. A box is the shards with one data box (replicas, mostly): they share
// every intersection, so a destination meets each box once. The axes are those
// whose distinct non-empty intervals are the most, among those whose intervals
// never overlap; without one, every box is a candidate. A box empty along an
// indexed axis shares nothing.
class SourceIndex {
  public:
    explicit SourceIndex(std::span<const ResolvedShard> sources) {
        number_boxes(sources);
        if (sources.empty()) return;
        const std::size_t rank = sources.front().extents.size();
        for (const ResolvedShard& source : sources) {
            if (source.extents.size() != rank) return;
        }
        for (std::size_t axis = 0; axis < rank; ++axis) {
            Axis candidate{axis, disjoint_intervals(sources, axis)};
            if (candidate.intervals.size() < 2) continue;
            if (axes_.size() < 2) {
                axes_.push_back(std::move(candidate));
            } else if (candidate.intervals.size() > axes_.back().intervals.size()) {
                axes_.back() = std::move(candidate);
            }
            if (axes_.size() == 2 && axes_[0].intervals.size() < axes_[1].intervals.size())
                std::swap(axes_[0], axes_[1]);
        }
        // A table of every pair of intervals stays within a bound.
        if (axes_.size() == 2 &&
            axes_[0].intervals.size() * axes_[1].intervals.size() > 4 * sources.size() + 1024)
            axes_.pop_back();
        if (axes_.empty()) return;
        std::size_t buckets = 1;
        for (const Axis& axis : axes_) buckets *= axis.intervals.size();
        // Each box's bucket, then the buckets' members back to back.
        constexpr std::size_t none = ~std::size_t{0};
        const std::size_t boxes = box_count();
        std::vector<std::size_t> bucket_of(boxes, none);
        bucket_starts_.assign(buckets + 1, 0);
        for (std::size_t box = 0; box < boxes; ++box) {
            const TensorRegion& extents = sources[box_shards(box).front()].extents;
            std::size_t bucket = 0;
            bool empty = false;
            for (const Axis& axis : axes_) {
                const ShardExtent& extent = extents[axis.axis];
                empty = empty || extent.start >= extent.logical_end;
                if (empty) break;
                const auto found = std::lower_bound(axis.intervals.begin(), axis.intervals.end(),
                                                    Interval{extent.start, extent.logical_end});
                bucket = bucket * axis.intervals.size() +
                         static_cast<std::size_t>(found - axis.intervals.begin());
            }
            if (empty) continue;
            bucket_of[box] = bucket;
            ++bucket_starts_[bucket + 1];
        }
        for (std::size_t bucket = 0; bucket < buckets; ++bucket)
            bucket_starts_[bucket + 1] += bucket_starts_[bucket];
        members_.resize(bucket_starts_[buckets]);
        std::vector<std::size_t> next(bucket_starts_.begin(), bucket_starts_.end() - 1);
        for (std::size_t box = 0; box < boxes; ++box) {
            if (bucket_of[box] != none) members_[next[bucket_of[box]]++] = box;
        }
    }

    [[nodiscard]] std::size_t box_count() const { return box_starts_.size() - 1; }

    // The shards of `box`, ascending; boxes are numbered in order of their first shard.
    [[nodiscard]] std::span<const std::size_t> box_shards(std::size_t box) const {
        return std::span(box_shards_).subspan(box_starts_[box],
                                              box_starts_[box + 1] - box_starts_[box]);
    }

    // The candidate boxes for `destination`, ascending.
    void candidates(const TensorRegion& destination, std::vector<std::size_t>& out) const {
        out.clear();
        bool indexed = !axes_.empty();
        for (const Axis& axis : axes_) indexed = indexed && axis.axis < destination.size();
        if (!indexed) {
            for (std::size_t box = 0; box < box_count(); ++box) out.push_back(box);
            return;
        }
        // The overlapping intervals of each axis: disjoint sorted intervals
        // have sorted ends too.
        std::size_t first[2] = {0, 0};
        std::size_t last[2] = {0, 0};
        for (std::size_t k = 0; k < axes_.size(); ++k) {
            const ShardExtent& extent = destination[axes_[k].axis];
            const std::vector<Interval>& intervals = axes_[k].intervals;
            const auto begin = std::upper_bound(
                intervals.begin(), intervals.end(), extent.start,
                [](std::uint32_t start, const Interval& entry) { return start < entry.end; });
            auto end = begin;
            while (end != intervals.end() && end->start < extent.logical_end) ++end;
            first[k] = static_cast<std::size_t>(begin - intervals.begin());
            last[k] = static_cast<std::size_t>(end - intervals.begin());
        }
        const std::size_t inner = axes_.size() == 2 ? axes_[1].intervals.size() : 1;
        if (axes_.size() == 1) {
            first[1] = 0;
            last[1] = 1;
        }
        std::size_t filled = 0;
        for (std::size_t i = first[0]; i < last[0]; ++i) {
            for (std::size_t j = first[1]; j < last[1]; ++j) {
                const std::size_t bucket = i * inner + j;
                const std::size_t first_member = bucket_starts_[bucket];
                const std::span<const std::size_t> members = std::span(members_).subspan(
                    first_member, bucket_starts_[bucket + 1] - first_member);
                if (members.empty()) continue;
                out.insert(out.end(), members.begin(), members.end());
                ++filled;
            }
        }
        if (filled > 1) std::sort(out.begin(), out.end());
    }

  private:
    struct Interval {
        std::uint32_t start = 0;
        std::uint32_t end = 0;

        friend auto operator<=>(const Interval&, const Interval&) = default;
        friend bool operator==(const Interval&, const Interval&) = default;
    };

    struct Axis {
        std::size_t axis = 0;
        std::vector<Interval> intervals;
    };

    // Groups the shards by data box: the axes, starts and logical ends, all
    // that an intersection reads of a source.
    void number_boxes(std::span<const ResolvedShard> sources) {
        const auto box_less = [&](std::size_t left, std::size_t right) {
            const TensorRegion& a = sources[left].extents;
            const TensorRegion& b = sources[right].extents;
            if (a.size() != b.size()) return a.size() < b.size();
            for (std::size_t axis = 0; axis < a.size(); ++axis) {
                const auto key = [](const ShardExtent& extent) {
                    return std::tuple(extent.axis, extent.start, extent.logical_end);
                };
                if (key(a[axis]) != key(b[axis])) return key(a[axis]) < key(b[axis]);
            }
            return left < right;
        };
        const auto same_box = [&](std::size_t left, std::size_t right) {
            const TensorRegion& a = sources[left].extents;
            const TensorRegion& b = sources[right].extents;
            return std::ranges::equal(a.extents, b.extents,
                                      [](const ShardExtent& x, const ShardExtent& y) {
                                          return x.axis == y.axis && x.start == y.start &&
                                                 x.logical_end == y.logical_end;
                                      });
        };
        std::vector<std::size_t> order(sources.size());
        for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
        std::sort(order.begin(), order.end(), box_less);
        // Each run of one box holds its shards ascending; the runs are
        // numbered in order of their first shard.
        std::vector<std::pair<std::size_t, std::size_t>> runs;  // first shard, start in `order`
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k == 0 || !same_box(order[k - 1], order[k])) runs.emplace_back(order[k], k);
        }
        std::vector<std::size_t> run_ends(runs.size());
        for (std::size_t r = 0; r < runs.size(); ++r)
            run_ends[r] = r + 1 < runs.size() ? runs[r + 1].second : order.size();
        std::vector<std::size_t> by_first(runs.size());
        for (std::size_t r = 0; r < runs.size(); ++r) by_first[r] = r;
        std::sort(by_first.begin(), by_first.end(), [&](std::size_t left, std::size_t right) {
            return runs[left].first < runs[right].first;
        });
        box_starts_.assign(1, 0);
        box_shards_.reserve(sources.size());
        for (const std::size_t r : by_first) {
            box_shards_.insert(box_shards_.end(), order.begin() + runs[r].second,
                               order.begin() + run_ends[r]);
            box_starts_.push_back(box_shards_.size());
        }
    }

    // The distinct non-empty data intervals of the sources along `axis`,
    // sorted; none when two of them overlap.
    static std::vector<Interval> disjoint_intervals(std::span<const ResolvedShard> sources,
                                                    std::size_t axis) {
        std::vector<Interval> intervals;
        for (const ResolvedShard& source : sources) {
            const ShardExtent& extent = source.extents[axis];
            if (extent.start < extent.logical_end)
                intervals.push_back({extent.start, extent.logical_end});
        }
        std::sort(intervals.begin(), intervals.end());
        intervals.erase(std::unique(intervals.begin(), intervals.end()), intervals.end());
        for (std::size_t index = 1; index < intervals.size(); ++index) {
            if (intervals[index - 1].end > intervals[index].start) return {};
        }
        return intervals;
    }

    // Box b holds `box_shards_[box_starts_[b] .. box_starts_[b + 1])`.
    std::vector<std::size_t> box_starts_ = std::vector<std::size_t>(1, 0);
    std::vector<std::size_t> box_shards_;
    std::vector<Axis> axes_;
    // The boxes of each interval (pair), ascending: bucket b holds
    // `members_[bucket_starts_[b] .. bucket_starts_[b + 1])`.
    std::vector<std::size_t> bucket_starts_;
    std::vector<std::size_t> members_;
};

// A planning's number of a copy list, and the copies it makes (`PlannedPiece::copy_count`).
struct PlannedList {
    std::size_t number = 0;
    std::size_t copies = 0;
};

// The copy lists of the pieces of a thread's plannings, each distinct list
// kept once. A piece's copies depend only on where it lies within its two
// storages, not on where they lie in the tensor: offsets come from coordinates
// relative to the storage starts, and absolute coordinates are only compared
// with one another. Board conversions repeat a few such placements over
// thousands of pieces, and the conversions a search prices repeat them across
// one another, so each placement is planned once while the table stays within
// its bound. A placement's key holds all its copies depend on besides: the
// precision, both element orders, the copy mode and how local rows are listed
// (as a context number), the rank and the locality. Each planning numbers the
// lists it uses from 0.
class CopyLists {
  public:
    // Ready for a planning; the table is emptied first when it has grown past
    // its bound, never during one.
    void reset(Precision precision, const StrategyCopies& copies, std::size_t rank,
               LocalRows local_rows) {
        if (placement_entries_.size() > placement_limit || list_copies_.size() > copy_limit)
            clear();
        precision_ = precision;
        copies_ = copies;
        rank_ = rank;
        workspace_.local_rows = local_rows;
        const Context context{precision, copies.source_order, copies.destination_order,
                              copies.logical_order, local_rows};
        auto known = std::find(contexts_.begin(), contexts_.end(), context);
        if (known == contexts_.end()) {
            if (contexts_.size() == context_limit) clear();
            contexts_.push_back(context);
            known = contexts_.end() - 1;
        }
        context_ = static_cast<std::uint32_t>(known - contexts_.begin());
        used_.clear();
        ++planning_;
        recent_keys_.clear();
        recent_lists_.clear();
        recent_slots_.assign(64, 0);
    }

    // The number of the copies that move `region` between the two storages,
    // and how many they make. `source_extents` and `destination_extents` hold
    // the storages' extents.
    std::expected<PlannedList, ConversionGeometryError> plan(
        const TensorRegion& source_storage, std::span<const ShardExtent> source_extents,
        const TensorRegion& destination_storage, std::span<const ShardExtent> destination_extents,
        const TensorRegion& region, bool local) {
        if (!placement(source_extents, destination_extents, region, local)) {
            const std::span<const CopyGeometry> made = ZELK_TRY(workspace_copy_geometries(
                precision_, copies_.source_order, copies_.destination_order, source_storage,
                destination_storage, region, local, copies_.logical_order, workspace_));
            return PlannedList{use(intern(made)), copy_count(made, local)};
        }
        piece_ = {&source_storage, &destination_storage, &region, local};
        const std::uint64_t hash = key_hash(key_);
        // The placements of this planning first, in a table small enough to stay close.
        const std::size_t recent_mask = recent_slots_.size() - 1;
        std::size_t recent_slot = hash & recent_mask;
        for (; recent_slots_[recent_slot] != 0; recent_slot = (recent_slot + 1) & recent_mask) {
            const std::size_t entry = recent_slots_[recent_slot] - 1;
            if (std::equal(key_.begin(), key_.end(), recent_keys_.begin() + entry * key_.size()))
                return recent_lists_[entry];
        }
        const PlannedList list = ZELK_TRY(kept_list(hash));
        recent_keys_.insert(recent_keys_.end(), key_.begin(), key_.end());
        recent_lists_.push_back(list);
        recent_slots_[recent_slot] = static_cast<std::uint32_t>(recent_lists_.size());
        if (2 * recent_lists_.size() > recent_slots_.size()) {
            const std::size_t width = key_.size();
            rehash(recent_slots_, recent_lists_.size(), [&](std::size_t entry) {
                return key_hash(std::span(recent_keys_).subspan(entry * width, width));
            });
        }
        return list;
    }

    // The copies of the planning's list `number`; valid until the next `plan`.
    [[nodiscard]] std::span<const CopyGeometry> copies(std::size_t number) const {
        const std::uint32_t list = used_[number];
        return std::span(list_copies_).subspan(list_starts_[list],
                                               list_starts_[list + 1] - list_starts_[list]);
    }

  private:
    // The planning's number of the list of the placement in `key_` (whose
    // hash is `hash`), planned when no planning kept it.
    std::expected<PlannedList, ConversionGeometryError> kept_list(std::uint64_t hash) {
        const std::size_t mask = placement_slots_.size() - 1;
        std::size_t slot = hash & mask;
        for (; placement_slots_[slot] != 0; slot = (slot + 1) & mask) {
            const PlacementEntry& entry = placement_entries_[placement_slots_[slot] - 1];
            if (entry.hash == hash &&
                std::equal(key_.begin(), key_.end(), placement_keys_.begin() + entry.first,
                           placement_keys_.begin() + entry.first + entry.width))
                return PlannedList{use(entry.list), entry.copies};
        }
        // Only a planned placement is kept: the first failure ends the planning.
        const std::span<const CopyGeometry> made = ZELK_TRY(workspace_copy_geometries(
            precision_, copies_.source_order, copies_.destination_order, *piece_.source_storage,
            *piece_.destination_storage, *piece_.region, piece_.local, copies_.logical_order,
            workspace_));
        const std::uint32_t list = intern(made);
        const std::size_t copies = copy_count(made, piece_.local);
        placement_entries_.push_back({.hash = hash,
                                      .first = placement_keys_.size(),
                                      .width = static_cast<std::uint32_t>(key_.size()),
                                      .list = list,
                                      .copies = copies});
        placement_keys_.insert(placement_keys_.end(), key_.begin(), key_.end());
        placement_slots_[slot] = static_cast<std::uint32_t>(placement_entries_.size());
        if (2 * placement_entries_.size() > placement_slots_.size()) {
            rehash(placement_slots_, placement_entries_.size(),
                   [&](std::size_t entry) { return placement_entries_[entry].hash; });
        }
        return PlannedList{use(list), copies};
    }

    // The copies a list of this planning's mode makes.
    [[nodiscard]] std::size_t copy_count(std::span<const CopyGeometry> made, bool local) const {
        return workspace_.local_rows == LocalRows::Whole ? split_copy_count(made, local)
                                                         : made.size();
    }

    // The placements kept between plannings, the copies of their lists, and
    // the distinct contexts.
    static constexpr std::size_t placement_limit = std::size_t{1} << 17;
    static constexpr std::size_t copy_limit = std::size_t{1} << 18;
    static constexpr std::size_t context_limit = 64;
    static constexpr std::size_t rank_limit = 1024;

    struct Context {
        Precision precision;
        ElementOrder source_order;
        ElementOrder destination_order;
        bool logical_order = false;
        LocalRows local_rows = LocalRows::Split;

        friend bool operator==(const Context&, const Context&) = default;
    };

    // The piece whose placement `key_` holds.
    struct PieceStorages {
        const TensorRegion* source_storage = nullptr;
        const TensorRegion* destination_storage = nullptr;
        const TensorRegion* region = nullptr;
        bool local = false;
    };

    struct PlacementEntry {
        std::uint64_t hash = 0;
        std::size_t first = 0;
        std::uint32_t width = 0;
        std::uint32_t list = 0;
        std::size_t copies = 0;
    };

    void clear() {
        contexts_.clear();
        placement_entries_.clear();
        placement_keys_.clear();
        placement_slots_.assign(1024, 0);
        list_copies_.clear();
        list_starts_.assign(1, 0);
        list_hashes_.clear();
        list_planning_.clear();
        list_number_.clear();
        list_slots_.assign(1024, 0);
    }

    // The planning's number of kept list `list`, numbered on first use.
    std::size_t use(std::uint32_t list) {
        if (list_planning_[list] != planning_) {
            list_planning_[list] = planning_;
            list_number_[list] = static_cast<std::uint32_t>(used_.size());
            used_.push_back(list);
        }
        return list_number_[list];
    }

    // Fills `key_` with where `region` lies in both storages; false when that
    // alone may not decide the copies: a piece that is empty, not inside both
    // storages' data, whose extents are not in axis order, or whose
    // coordinates come near 2^32, where advancing them overflows.
    bool placement(std::span<const ShardExtent> source_storage,
                   std::span<const ShardExtent> destination_storage, const TensorRegion& region,
                   bool local) {
        if (rank_ > rank_limit || region.size() != rank_ || source_storage.size() != rank_ ||
            destination_storage.size() != rank_)
            return false;
        constexpr std::uint32_t coordinate_limit = std::uint32_t{1} << 31;
        key_.clear();
        key_.push_back(context_ << 12 | static_cast<std::uint32_t>(rank_) << 1 | (local ? 1 : 0));
        for (std::size_t axis = 0; axis < rank_; ++axis) {
            const ShardExtent& piece = region[axis];
            if (piece.axis != axis || piece.start >= piece.logical_end) return false;
            key_.push_back(piece.logical_end - piece.start);
            for (const std::span<const ShardExtent> storage :
                 {source_storage, destination_storage}) {
                const ShardExtent& held = storage[axis];
                if (held.axis != piece.axis || held.start > piece.start ||
                    piece.logical_end > held.logical_end || held.logical_end > held.physical_end ||
                    held.physical_end > coordinate_limit)
                    return false;
                key_.push_back(piece.start - held.start);
                key_.push_back(held.physical_end - held.start);
            }
        }
        return true;
    }

    // The kept list equal to `copies`, which is kept when new.
    std::uint32_t intern(std::span<const CopyGeometry> copies) {
        const std::uint64_t hash = list_hash(copies);
        const std::size_t mask = list_slots_.size() - 1;
        std::size_t slot = hash & mask;
        for (; list_slots_[slot] != 0; slot = (slot + 1) & mask) {
            const std::uint32_t list = list_slots_[slot] - 1;
            if (list_hashes_[list] == hash &&
                std::ranges::equal(std::span(list_copies_).subspan(
                                       list_starts_[list], list_starts_[list + 1] - list_starts_[list]),
                                   copies))
                return list;
        }
        list_copies_.insert(list_copies_.end(), copies.begin(), copies.end());
        list_starts_.push_back(list_copies_.size());
        list_hashes_.push_back(hash);
        list_planning_.push_back(0);
        list_number_.push_back(0);
        const std::size_t lists = list_hashes_.size();
        list_slots_[slot] = static_cast<std::uint32_t>(lists);
        if (2 * lists > list_slots_.size())
            rehash(list_slots_, lists, [&](std::size_t list) { return list_hashes_[list]; });
        return static_cast<std::uint32_t>(lists - 1);
    }

    // One multiply per word, mixed once at the end.
    static std::uint64_t key_hash(std::span<const std::uint32_t> key) {
        std::uint64_t hash = 0;
        for (const std::uint32_t word : key) hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
        return support::hash_combine(support::hash_seed, hash);
    }

    // The fields that tell copies apart, one multiply per word, mixed once at the end.
    static std::uint64_t list_hash(std::span<const CopyGeometry> copies) {
        std::uint64_t hash = copies.size();
        for (const CopyGeometry& copy : copies) {
            for (const std::uint64_t word :
                 {std::uint64_t{copy.source_offset} << 32 | copy.destination_offset,
                  std::uint64_t{copy.rows} << 32 | copy.row_bytes,
                  std::uint64_t{copy.source_stride} << 32 | copy.destination_stride,
                  std::uint64_t{copy.repeated_axis.value_or(0xffff)}})
                hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
        }
        return support::hash_combine(support::hash_seed, hash);
    }

    // Doubles an open-addressed table of `entries` (numbered from 1 in the slots).
    template <class HashOf>
    static void rehash(std::vector<std::uint32_t>& slots, std::size_t entries, HashOf hash_of) {
        slots.assign(2 * slots.size(), 0);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t entry = 0; entry < entries; ++entry) {
            std::size_t slot = hash_of(entry) & mask;
            while (slots[slot] != 0) slot = (slot + 1) & mask;
            slots[slot] = static_cast<std::uint32_t>(entry + 1);
        }
    }

    Precision precision_ = Precision::f16();
    StrategyCopies copies_{};
    std::size_t rank_ = 0;
    std::uint32_t context_ = 0;
    std::vector<Context> contexts_;
    CopyWorkspace workspace_;
    std::vector<std::uint32_t> key_;
    PieceStorages piece_;
    // This planning's placements: their keys back to back, and their lists.
    std::vector<std::uint32_t> recent_keys_;
    std::vector<PlannedList> recent_lists_;
    std::vector<std::uint32_t> recent_slots_ = std::vector<std::uint32_t>(64, 0);
    // Kept placements: their keys back to back, and their lists.
    std::vector<PlacementEntry> placement_entries_;
    std::vector<std::uint32_t> placement_keys_;
    std::vector<std::uint32_t> placement_slots_ = std::vector<std::uint32_t>(1024, 0);
    // Kept lists back to back: list k is `list_copies_[list_starts_[k] .. list_starts_[k + 1])`;
    // the planning that used it last, and its number there.
    std::vector<CopyGeometry> list_copies_;
    std::vector<std::size_t> list_starts_ = std::vector<std::size_t>(1, 0);
    std::vector<std::uint64_t> list_hashes_;
    std::vector<std::uint64_t> list_planning_;
    std::vector<std::uint32_t> list_number_;
    std::vector<std::uint32_t> list_slots_ = std::vector<std::uint32_t>(1024, 0);
    // This planning's number, and the kept lists it used, by their numbers.
    std::uint64_t planning_ = 0;
    std::vector<std::uint32_t> used_;
};

// The distinct pieces of a destination shard in region order, each with the
// source shards that hold it in candidate order. They depend only on the
// shard's extents, so replicas that follow each other reuse them; the buffers
// serve every destination.
class DestinationPieces {
  public:
    struct Piece {
        TensorRegion region;
        // Into the holders' list.
        std::size_t first_holder = 0;
        std::size_t holders = 0;
        // The copy list last planned for it, from that source shard and locality.
        std::optional<std::size_t> planned_source;
        bool planned_local = false;
        PlannedList planned_list;
    };

    // Forgets the pieces collected last, keeping the buffers.
    void reset() { collected_ = false; }

    // Collects the pieces of `destination` unless they are those collected
    // last; true when they are.
    bool collect(std::span<const ShardExtent> destination, const ShardTable& sources,
                 const SourceIndex& index) {
        if (collected_ && std::ranges::equal(destination, extents_.extents)) return true;
        collected_ = true;
        extents_.extents.assign(destination.begin(), destination.end());
        index.candidates(extents_, candidates_);
        found_.clear();
        std::size_t used = 0;
        for (const std::size_t box : candidates_) {
            const std::span<const ShardExtent> source =
                sources.extents(index.box_shards(box).front());
            if (!shares_data(source, destination)) continue;
            if (used == regions_.size()) regions_.emplace_back();
            // The intersection, built in place over a kept buffer.
            TensorRegion& region = regions_[used];
            region.extents.resize(source.size());
            for (std::size_t axis = 0; axis < source.size(); ++axis) {
                const ShardExtent& a = source[axis];
                const ShardExtent& b = destination[axis];
                const std::uint32_t end = std::min(a.logical_end, b.logical_end);
                region[axis] = {a.axis, std::max(a.start, b.start), end, end};
            }
            found_.push_back({used++, box});
        }
        const auto region_order = [&](const Found& left, const Found& right) {
            return regions_[left.region] < regions_[right.region];
        };
        // Sources in shard order mostly meet a destination in region order already.
        if (!std::is_sorted(found_.begin(), found_.end(), region_order))
            std::stable_sort(found_.begin(), found_.end(), region_order);
        pieces_count_ = 0;
        holders_.clear();
        for (std::size_t k = 0; k < found_.size(); ++k) {
            const TensorRegion& region = regions_[found_[k].region];
            const bool joins = k > 0 && regions_[found_[k - 1].region] == region;
            if (!joins) {
                if (pieces_count_ == pieces_.size()) pieces_.emplace_back();
                Piece& piece = pieces_[pieces_count_++];
                piece.region = region;
                piece.first_holder = holders_.size();
                piece.holders = 0;
                piece.planned_source.reset();
            }
            const std::span<const std::size_t> shards = index.box_shards(found_[k].box);
            holders_.insert(holders_.end(), shards.begin(), shards.end());
            Piece& piece = pieces_[pieces_count_ - 1];
            piece.holders += shards.size();
            // Boxes meeting in one region hold it in shard order.
            if (joins)
                std::sort(holders_.begin() + static_cast<std::ptrdiff_t>(piece.first_holder),
                          holders_.end());
        }
        holder_tiles_known_ = false;
        all_first_remote_ = false;
        return false;
    }

    // Whether a source shard of some piece lies on `tile`.
    [[nodiscard]] bool held_on(std::uint16_t tile, const ShardTable& sources) {
        if (!holder_tiles_known_) {
            holder_tiles_.clear();
            for (const std::size_t holder : holders_) holder_tiles_.push_back(sources.tile(holder));
            std::sort(holder_tiles_.begin(), holder_tiles_.end());
            holder_tiles_.erase(std::unique(holder_tiles_.begin(), holder_tiles_.end()),
                                holder_tiles_.end());
            holder_tiles_known_ = true;
        }
        return std::binary_search(holder_tiles_.begin(), holder_tiles_.end(), tile);
    }

    // Whether the destination handed over last took every piece from its
    // first holder, none of them local.
    [[nodiscard]] bool all_first_remote() const { return all_first_remote_; }
    void set_all_first_remote(bool value) { all_first_remote_ = value; }

    [[nodiscard]] std::span<Piece> pieces() { return std::span(pieces_).first(pieces_count_); }

    [[nodiscard]] std::size_t first_holder(const Piece& piece) const {
        return holders_[piece.first_holder];
    }

    // The first holder of `piece`, or the last on `tile`: a replica on the
    // destination's own tile saves an exchange.
    [[nodiscard]] std::size_t source(const ShardTable& sources, const Piece& piece,
                                     std::uint16_t tile) const {
        const auto holders = std::span(holders_).subspan(piece.first_holder, piece.holders);
        std::size_t chosen = holders.front();
        for (const std::size_t holder : holders) {
            if (sources.tile(holder) == tile) chosen = holder;
        }
        return chosen;
    }

  private:
    struct Found {
        std::size_t region = 0;
        std::size_t box = 0;
    };

    bool collected_ = false;
    TensorRegion extents_;
    std::vector<std::size_t> candidates_;
    std::vector<TensorRegion> regions_;
    std::vector<Found> found_;
    std::vector<Piece> pieces_;
    std::size_t pieces_count_ = 0;
    std::vector<std::size_t> holders_;
    // The tiles of every holder, sorted and distinct, found when first asked.
    std::vector<std::uint16_t> holder_tiles_;
    bool holder_tiles_known_ = false;
    bool all_first_remote_ = false;
};

// Keeps every piece as a mapping.
class MappingSink final : public PlannedPieceSink {
  public:
    void piece(const PlannedPiece& piece) override {
        mappings.push_back({.source_shard = piece.source_shard,
                            .source_tile = piece.source_tile,
                            .source_storage = *piece.source_storage,
                            .destination_shard = piece.destination_shard,
                            .destination_tile = piece.destination_tile,
                            .destination_storage = *piece.destination_storage,
                            .region = *piece.region,
                            .copies = {piece.copies.begin(), piece.copies.end()}});
    }

    std::vector<ConversionMapping> mappings;
};

// The first of `shards` with the most elements; `shards` is not empty.
std::size_t first_largest_shard(std::span<const ResolvedShard> shards) {
    std::size_t largest = 0;
    std::uint64_t most = 0;
    for (std::size_t j = 0; j < shards.size(); ++j) {
        const std::uint64_t elements = shards[j].extents.logical_elements();
        if (elements > most) {
            most = elements;
            largest = j;
        }
    }
    return largest;
}

// The shards whose tile, divided by `tiles_per_group`, matches that of the
// first shard with the most elements, ascending.
std::vector<std::size_t> shards_beside_largest(std::span<const ResolvedShard> shards,
                                               const ShardTable& table,
                                               unsigned tiles_per_group) {
    if (shards.empty()) return {};
    const unsigned group = table.tile(first_largest_shard(shards)) / tiles_per_group;
    std::vector<std::size_t> sampled;
    for (std::size_t j = 0; j < shards.size(); ++j) {
        if (table.tile(j) / tiles_per_group == group) sampled.push_back(j);
    }
    return sampled;
}

// The destination shards on the tile of the first shard with the most
// elements, ascending: a sample whose planning costs little beside the whole,
// and whose tile is often as busy as any. More tiles made the bound tighter
// but cost more to plan than the search saved with it.
std::vector<std::size_t> sampled_destinations(std::span<const ResolvedShard> shards,
                                              const ShardTable& table) {
    return shards_beside_largest(shards, table, 1);
}

// The shards on the source bus (two tiles) of the first shard with the most
// elements, ascending: the bus that sends most, often, and whose pieces the
// destination sample above mostly misses.
std::vector<std::size_t> sampled_source_shards(std::span<const ResolvedShard> shards,
                                               const ShardTable& table) {
    return shards_beside_largest(shards, table, 2);
}

// The shards of a layout over a shape, with their flat table and their index
// as the sources of a conversion. Read-only once made, so threads share them.
class ResolvedShards {
  public:
    explicit ResolvedShards(std::vector<ResolvedShard> shards)
        : shards_(std::move(shards)),
          table_(shards_),
          index_(shards_),
          sampled_(sampled_destinations(shards_, table_)),
          sampled_sources_(sampled_source_shards(shards_, table_)) {
        number_boxes();
    }

    [[nodiscard]] const std::vector<ResolvedShard>& shards() const { return shards_; }
    [[nodiscard]] const ShardTable& table() const { return table_; }
    [[nodiscard]] const SourceIndex& source_index() const { return index_; }
    // `sampled_destinations` of the shards, as the destinations of a conversion.
    [[nodiscard]] std::span<const std::size_t> sampled() const { return sampled_; }
    // `sampled_source_shards` of the shards, as the sources of a conversion.
    [[nodiscard]] std::span<const std::size_t> sampled_sources() const { return sampled_sources_; }

    // The number of each shard's data box, equal exactly for equal boxes,
    // when distinct boxes never share an element; empty otherwise.
    [[nodiscard]] std::span<const std::uint32_t> boxes() const { return boxes_; }
    [[nodiscard]] std::size_t box_count() const { return box_count_; }

  private:
    // Along every axis the distinct data intervals of the shards either
    // match or do not meet, so two distinct boxes are apart along one axis.
    void number_boxes() {
        if (shards_.empty()) return;
        const std::size_t rank = shards_.front().extents.size();
        for (const ResolvedShard& shard : shards_) {
            if (shard.extents.size() != rank) return;
        }
        using Interval = std::pair<std::uint32_t, std::uint32_t>;
        std::vector<Interval> intervals;
        for (std::size_t axis = 0; axis < rank; ++axis) {
            intervals.clear();
            for (const ResolvedShard& shard : shards_) {
                const ShardExtent& extent = shard.extents[axis];
                if (extent.start < extent.logical_end)
                    intervals.emplace_back(extent.start, extent.logical_end);
            }
            std::sort(intervals.begin(), intervals.end());
            intervals.erase(std::unique(intervals.begin(), intervals.end()), intervals.end());
            for (std::size_t k = 1; k < intervals.size(); ++k) {
                if (intervals[k - 1].second > intervals[k].first) return;
            }
        }
        // Shards in order of their boxes, then numbered box by box.
        const auto box_less = [&](std::size_t left, std::size_t right) {
            const TensorRegion& a = shards_[left].extents;
            const TensorRegion& b = shards_[right].extents;
            for (std::size_t axis = 0; axis < rank; ++axis) {
                if (a[axis].start != b[axis].start) return a[axis].start < b[axis].start;
                if (a[axis].logical_end != b[axis].logical_end)
                    return a[axis].logical_end < b[axis].logical_end;
            }
            return false;
        };
        std::vector<std::size_t> order(shards_.size());
        for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
        std::sort(order.begin(), order.end(), box_less);
        boxes_.assign(shards_.size(), 0);
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k > 0 && box_less(order[k - 1], order[k])) ++box_count_;
            boxes_[order[k]] = static_cast<std::uint32_t>(box_count_);
        }
        ++box_count_;
    }

    std::vector<ResolvedShard> shards_;
    ShardTable table_;
    SourceIndex index_;
    std::vector<std::size_t> sampled_;
    std::vector<std::size_t> sampled_sources_;
    std::vector<std::uint32_t> boxes_;
    std::size_t box_count_ = 0;
};

// Which remote pieces of a planning were handed over before, when the
// destination boxes never share an element: a remote piece comes from the
// first holder of its region, and its region lies in one box only, at one
// position among that box's pieces, so the piece is its box, its position and
// its copy list. Each box's pieces get slots on first sight, holding the
// first list met there; further lists at one slot, rare, wait in a set.
class RemotePiecesSeen {
  public:
    void reset(std::size_t boxes) {
        firsts_.assign(boxes, none);
        lists_.clear();
        more_.clear();
    }

    // The first slot of `box`, which has `pieces` pieces.
    std::size_t slots(std::uint32_t box, std::size_t pieces) {
        if (firsts_[box] == none) {
            firsts_[box] = lists_.size();
            lists_.resize(lists_.size() + pieces, 0);
        }
        return firsts_[box];
    }

    // Whether `list` is new at `slot`, keeping it.
    bool first(std::size_t slot, std::size_t list) {
        const std::size_t held = lists_[slot];
        if (held == 0) {
            lists_[slot] = list + 1;
            return true;
        }
        if (held == list + 1) return false;
        return more_.insert({slot, list}).second;
    }

  private:
    static constexpr std::size_t none = ~std::size_t{0};

    struct SlotList {
        std::size_t slot = 0;
        std::size_t list = 0;

        friend bool operator==(const SlotList&, const SlotList&) = default;
    };
    struct SlotListHash {
        std::size_t operator()(const SlotList& entry) const noexcept {
            return static_cast<std::size_t>(support::hash_combine(
                support::hash_combine(support::hash_seed, entry.slot), entry.list));
        }
    };

    std::vector<std::size_t> firsts_;
    // 1 + the first list met at each slot; 0 when none was.
    std::vector<std::size_t> lists_;
    std::unordered_set<SlotList, SlotListHash> more_;
};

// The shards of the (shape, layout) pairs resolved last, shared by every
// thread: a search converts each value between a few hundred layouts, tens of
// thousands of times, and resolving a board layout allocates every shard's
// extents. Within bounds on the pairs and shards held, the pair asked least
// recently goes first, but the two asked last stay: a planning's source and
// destination, which alone can pass the bound, would otherwise evict each other
// and be resolved again at every planning. A planning keeps the shards it holds
// alive.
class SharedResolutions {
  public:
    std::expected<std::shared_ptr<const ResolvedShards>, ConversionGeometryError> shards(
        const TensorShape& shape, const Layout& layout) {
        const std::uint64_t hash = support::hash_combine(shape.hash(), layout.hash());
        if (auto known = find(hash, shape, layout)) return known;
        // Resolved outside the lock: two threads may resolve one pair at once,
        // and the first kept serves both afterwards.
        const ResolvedLayout resolved = ZELK_TRY(layout.resolve(shape));
        auto made = std::make_shared<const ResolvedShards>(resolved.shard_extents());
        const std::lock_guard lock(mutex_);
        if (auto known = find_locked(hash, shape, layout)) return known;
        held_ += made->shards().size();
        entries_.push_back({hash, shape, layout, made});
        by_hash_.emplace(hash, std::prev(entries_.end()));
        while ((held_ > shard_limit || entries_.size() > entry_limit) && entries_.size() > 2) {
            const Entry& oldest = entries_.front();
            held_ -= oldest.shards->shards().size();
            auto [first, last] = by_hash_.equal_range(oldest.hash);
            while (first->second != entries_.begin()) ++first;
            by_hash_.erase(first);
            entries_.pop_front();
        }
        return made;
    }

    // Plannings under way keep the shards they hold.
    void clear() {
        const std::lock_guard lock(mutex_);
        std::list<Entry>().swap(entries_);
        std::unordered_multimap<std::uint64_t, std::list<Entry>::iterator>().swap(by_hash_);
        held_ = 0;
    }

    // Whether the pair is kept, so that it resolves.
    bool kept(const TensorShape& shape, const Layout& layout) {
        return find(support::hash_combine(shape.hash(), layout.hash()), shape, layout) != nullptr;
    }

  private:
    static constexpr std::size_t shard_limit = std::size_t{1} << 18;
    static constexpr std::size_t entry_limit = 1024;

    struct Entry {
        std::uint64_t hash = 0;
        TensorShape shape;
        Layout layout;
        std::shared_ptr<const ResolvedShards> shards;
    };

    std::shared_ptr<const ResolvedShards> find(std::uint64_t hash, const TensorShape& shape,
                                               const Layout& layout) {
        const std::lock_guard lock(mutex_);
        return find_locked(hash, shape, layout);
    }

    // A pair found becomes the one asked last.
    std::shared_ptr<const ResolvedShards> find_locked(std::uint64_t hash, const TensorShape& shape,
                                                      const Layout& layout) {
        const auto [first, last] = by_hash_.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            const auto entry = it->second;
            if (entry->shape != shape || entry->layout != layout) continue;
            entries_.splice(entries_.end(), entries_, entry);
            return entry->shards;
        }
        return nullptr;
    }

    std::mutex mutex_;
    // Asked least recently first; a list keeps its entries in place as they move.
    std::list<Entry> entries_;
    std::unordered_multimap<std::uint64_t, std::list<Entry>::iterator> by_hash_;
    std::size_t held_ = 0;
};

SharedResolutions& shared_resolutions() {
    static SharedResolutions resolutions;
    return resolutions;
}

// The error resolving `layout` over `shape` gives, without listing the shards.
std::expected<void, ConversionGeometryError> check_resolves(const TensorShape& shape,
                                                            const Layout& layout) {
    if (!shared_resolutions().kept(shape, layout)) ZELK_TRY(layout.resolve(shape));
    return {};
}

// The buffers of one planning, kept by each thread for its next planning.
struct PlanningBuffers {
    CopyLists lists;
    DestinationPieces pieces;
    RemotePiecesSeen seen;
    TensorRegion staged_storage;
    std::vector<std::size_t> sampled;
    std::vector<std::size_t> boxes;
    bool busy = false;
};

// The destinations of a sampled planning, ascending: those of the destination
// sample, and those that meet a shard of the source sample. When the source
// sample meets more than a thirty-second of the destinations, each counted
// once per shard it meets, the first part stands alone: a wider sample cost
// the search more than it saved.
void sampled_order(const ResolvedShards& sources, const ResolvedShards& destinations,
                   PlanningBuffers& buffers) {
    std::vector<std::size_t>& order = buffers.sampled;
    order.assign(destinations.sampled().begin(), destinations.sampled().end());
    const std::size_t limit = destinations.shards().size() / 32;
    const SourceIndex& index = destinations.source_index();
    for (const std::size_t source : sources.sampled_sources()) {
        const std::span<const ShardExtent> extents = sources.table().extents(source);
        index.candidates(sources.shards()[source].extents, buffers.boxes);
        for (const std::size_t box : buffers.boxes) {
            const std::span<const std::size_t> shards = index.box_shards(box);
            if (!shares_data(destinations.table().extents(shards.front()), extents)) continue;
            order.insert(order.end(), shards.begin(), shards.end());
        }
        if (order.size() > limit + destinations.sampled().size()) {
            order.assign(destinations.sampled().begin(), destinations.sampled().end());
            return;
        }
    }
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
}

// `plan_conversion_pieces`, or with `sampled` the pieces of the destinations
// `sampled_order` lists alone.
std::expected<void, ConversionGeometryError> plan_pieces(const TensorShape& shape,
                                                         Precision precision, const Layout& from,
                                                         const Layout& to,
                                                         ConversionStrategy strategy,
                                                         PlannedPieceSink& sink, bool sampled) {
    if (strategy == ConversionStrategy::LocalKernel) return {};

    // Every piece checks the same requirement, and a conversion without pieces
    // fails alike, so checking it once up front changes no outcome. A layout
    // that does not resolve fails first, though; a strategy that fails needs
    // no shards listed to tell.
    const auto strategy_copied = strategy_copies(strategy, from, to);
    if (!strategy_copied) {
        ZELK_TRY(check_resolves(shape, from));
        ZELK_TRY(check_resolves(shape, to));
        return std::unexpected(strategy_copied.error());
    }
    const StrategyCopies& copies = *strategy_copied;
    const auto source_shards = ZELK_TRY(shared_resolutions().shards(shape, from));
    const auto destination_shards = ZELK_TRY(shared_resolutions().shards(shape, to));
    const std::vector<ResolvedShard>& sources = source_shards->shards();
    const std::vector<ResolvedShard>& destinations = destination_shards->shards();
    const ShardTable& source_table = source_shards->table();
    const ShardTable& destination_table = destination_shards->table();
    const SourceIndex& index = source_shards->source_index();

    // A sink that plans a conversion of its own gets fresh buffers for it.
    thread_local PlanningBuffers kept;
    std::optional<PlanningBuffers> own;
    PlanningBuffers& buffers = kept.busy ? own.emplace() : kept;
    buffers.busy = true;
    const struct Release {
        PlanningBuffers& buffers;
        ~Release() { buffers.busy = false; }
    } release{buffers};
    CopyLists& lists = buffers.lists;
    lists.reset(precision, copies, shape.rank(),
                sink.takes_whole_local_rows() ? LocalRows::Whole : LocalRows::Split);
    DestinationPieces& pieces = buffers.pieces;
    pieces.reset();
    TensorRegion& staged_storage = buffers.staged_storage;
    const std::span<const std::uint32_t> boxes = destination_shards->boxes();
    const bool tells_first = !boxes.empty();
    RemotePiecesSeen& seen = buffers.seen;
    if (tells_first) seen.reset(destination_shards->box_count());
    const bool folds = sink.folds_repeated_destinations();
    bool planned = false;
    if (sampled) sampled_order(*source_shards, *destination_shards, buffers);
    const std::span<const std::size_t> order = buffers.sampled;
    const std::size_t count = sampled ? order.size() : destinations.size();
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t j = sampled ? order[k] : k;
        const std::span<const ShardExtent> destination_extents = destination_table.extents(j);
        const bool repeated = pieces.collect(destination_extents, source_table, index);
        if (pieces.pieces().empty()) continue;

        const ResolvedShard& destination = destinations[j];
        const TensorRegion* destination_storage = &destination.extents;
        std::span<const ShardExtent> destination_storage_extents = destination_extents;
        if (copies.staged) {
            staged_storage = destination.extents;
            for (ShardExtent& extent : staged_storage) extent.physical_end = extent.logical_end;
            destination_storage = &staged_storage;
            destination_storage_extents = staged_storage.extents;
        }
        const std::uint16_t destination_tile = destination_table.tile(j);
        // A replica whose tile holds no source of its pieces, after one that
        // took each piece from its first holder too, receives exactly what
        // that one received.
        if (repeated && folds && pieces.all_first_remote() && !pieces.held_on(destination_tile, source_table)) {
            const auto destination_shard = support::checked_narrow<std::uint32_t>(j);
            if (!destination_shard) return std::unexpected(ConversionGeometryError::Overflow{});
            sink.repeated_destination(*destination_shard, destination_tile);
            continue;
        }
        bool all_first_remote = true;
        const std::size_t first_slot =
            tells_first ? seen.slots(boxes[j], pieces.pieces().size()) : 0;
        for (std::size_t position = 0; position < pieces.pieces().size(); ++position) {
            DestinationPieces::Piece& piece = pieces.pieces()[position];
            const std::size_t i = pieces.source(source_table, piece, destination_tile);
            const ResolvedShard& source = sources[i];
            const std::uint16_t source_tile = source_table.tile(i);
            const bool local = source_tile == destination_tile;
            all_first_remote = all_first_remote && !local && i == pieces.first_holder(piece);
            // Replicas of the destination move the piece alike from the same
            // source: the piece handed over for the previous replica.
            const bool same = repeated && piece.planned_source == i && piece.planned_local == local;
            if (!same) {
                piece.planned_list = ZELK_TRY(lists.plan(source.extents, source_table.extents(i),
                                                         *destination_storage,
                                                         destination_storage_extents, piece.region,
                                                         local));
                piece.planned_source = i;
                piece.planned_local = local;
            }
            const auto source_shard = support::checked_narrow<std::uint32_t>(i);
            const auto destination_shard = support::checked_narrow<std::uint32_t>(j);
            if (!source_shard || !destination_shard)
                return std::unexpected(ConversionGeometryError::Overflow{});
            sink.piece({.source_shard = *source_shard,
                        .source_tile = source_tile,
                        .source_storage = &source.extents,
                        .destination_shard = *destination_shard,
                        .destination_tile = destination_tile,
                        .destination_storage = destination_storage,
                        .region = &piece.region,
                        .copies = lists.copies(piece.planned_list.number),
                        .copy_count = piece.planned_list.copies,
                        .copy_list = piece.planned_list.number,
                        .position = position,
                        .repeats_previous = same,
                        .tells_first = tells_first,
                        .first = tells_first && !local && !same &&
                                 seen.first(first_slot + position, piece.planned_list.number)});
            planned = true;
        }
        pieces.set_all_first_remote(all_first_remote);
    }
    if (!planned && !sampled) return unsupported();
    return {};
}

}  // namespace

std::expected<void, ConversionGeometryError> plan_conversion_pieces(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy, PlannedPieceSink& sink) {
    return plan_pieces(shape, precision, from, to, strategy, sink, false);
}

std::expected<void, ConversionGeometryError> plan_sampled_conversion_pieces(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy, PlannedPieceSink& sink) {
    return plan_pieces(shape, precision, from, to, strategy, sink, true);
}

std::expected<std::vector<ConversionMapping>, ConversionGeometryError> plan_conversion_mappings(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy) {
    MappingSink sink;
    ZELK_TRY(plan_conversion_pieces(shape, precision, from, to, strategy, sink));
    return std::move(sink.mappings);
}

void release_shared_resolutions() { shared_resolutions().clear(); }

}  // namespace zelk::codegen
