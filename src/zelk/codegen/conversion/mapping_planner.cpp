#include "zelk/codegen/conversion/mapping_planner.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "zelk/codegen/conversion/copy_geometry.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"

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
bool shares_data(const TensorRegion& left, const TensorRegion& right) {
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

// The source shards that may share data with a destination shard, found by
// their data intervals along up to two axes instead of by scanning every
// shard. The axes are those whose distinct non-empty intervals are the most,
// among those whose intervals never overlap; without one, every shard is a
// candidate. A shard empty along an indexed axis shares nothing.
class SourceIndex {
  public:
    explicit SourceIndex(std::span<const ResolvedShard> sources) : count_(sources.size()) {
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
        buckets_.resize(buckets);
        for (std::size_t index = 0; index < sources.size(); ++index) {
            std::size_t bucket = 0;
            bool empty = false;
            for (const Axis& axis : axes_) {
                const ShardExtent& extent = sources[index].extents[axis.axis];
                empty = empty || extent.start >= extent.logical_end;
                if (empty) break;
                const auto found = std::lower_bound(axis.intervals.begin(), axis.intervals.end(),
                                                    Interval{extent.start, extent.logical_end});
                bucket = bucket * axis.intervals.size() +
                         static_cast<std::size_t>(found - axis.intervals.begin());
            }
            if (!empty) buckets_[bucket].push_back(index);
        }
    }

    // The candidates for `destination`, ascending.
    void candidates(const TensorRegion& destination, std::vector<std::size_t>& out) const {
        out.clear();
        bool indexed = !axes_.empty();
        for (const Axis& axis : axes_) indexed = indexed && axis.axis < destination.size();
        if (!indexed) {
            for (std::size_t index = 0; index < count_; ++index) out.push_back(index);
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
                const std::vector<std::size_t>& bucket = buckets_[i * inner + j];
                if (bucket.empty()) continue;
                out.insert(out.end(), bucket.begin(), bucket.end());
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

    std::size_t count_ = 0;
    std::vector<Axis> axes_;
    // The sources of each interval (pair), ascending.
    std::vector<std::vector<std::size_t>> buckets_;
};

}  // namespace

std::expected<std::vector<ConversionMapping>, ConversionGeometryError> plan_conversion_mappings(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy) {
    if (strategy == ConversionStrategy::LocalKernel) return std::vector<ConversionMapping>{};

    const ResolvedLayout source_layout = ZELK_TRY(from.resolve(shape));
    const ResolvedLayout destination_layout = ZELK_TRY(to.resolve(shape));
    const std::vector<ResolvedShard> sources = source_layout.shard_extents();
    const std::vector<ResolvedShard> destinations = destination_layout.shard_extents();
    // Every piece checks the same requirement, and a conversion without pieces
    // fails alike, so checking it once up front changes no outcome.
    const StrategyCopies copies = ZELK_TRY(strategy_copies(strategy, from, to));

    std::vector<ConversionMapping> mappings;
    // Each distinct piece of one destination shard, with the position of the
    // source shard it comes from; iterated in region order.
    std::map<TensorRegion, std::size_t> pieces;
    CopyWorkspace workspace;
    const SourceIndex index(sources);
    std::vector<std::size_t> candidates;
    for (std::size_t j = 0; j < destinations.size(); ++j) {
        const ResolvedShard& destination = destinations[j];
        pieces.clear();
        index.candidates(destination.extents, candidates);
        for (const std::size_t i : candidates) {
            const ResolvedShard& source = sources[i];
            if (!shares_data(source.extents, destination.extents)) continue;
            auto piece = source.extents.intersection(destination.extents);
            const auto [entry, inserted] = pieces.try_emplace(std::move(*piece), i);
            // A replica on the destination's own tile saves an exchange.
            if (source.tile == destination.tile) entry->second = i;
        }
        if (pieces.empty()) continue;

        const TensorRegion destination_storage =
            copies.staged ? destination.extents.logical() : destination.extents;
        for (const auto& [piece, i] : pieces) {
            const ResolvedShard& source = sources[i];
            std::vector<CopyGeometry> geometries = ZELK_TRY(
                copy_geometries(precision, copies.source_order, copies.destination_order,
                                source.extents, destination_storage, piece,
                                source.tile == destination.tile, copies.logical_order, workspace));
            const auto source_shard = support::checked_narrow<std::uint32_t>(i);
            const auto destination_shard = support::checked_narrow<std::uint32_t>(j);
            if (!source_shard || !destination_shard)
                return std::unexpected(ConversionGeometryError::Overflow{});
            mappings.push_back({.source_shard = *source_shard,
                                .source_tile = source.tile,
                                .source_storage = source.extents,
                                .destination_shard = *destination_shard,
                                .destination_tile = destination.tile,
                                .destination_storage = destination_storage,
                                .region = piece,
                                .copies = std::move(geometries)});
        }
    }
    if (mappings.empty()) return unsupported();
    return mappings;
}

}  // namespace zelk::codegen
