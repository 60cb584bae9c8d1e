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
// their data intervals along one axis instead of by scanning every shard. The
// axis is the one whose distinct non-empty intervals are the most, among those
// whose intervals never overlap; without one, every shard is a candidate.
class SourceIndex {
  public:
    explicit SourceIndex(std::span<const ResolvedShard> sources) : count_(sources.size()) {
        if (sources.empty()) return;
        const std::size_t rank = sources.front().extents.size();
        for (const ResolvedShard& source : sources) {
            if (source.extents.size() != rank) return;
        }
        std::vector<Interval> best;
        for (std::size_t axis = 0; axis < rank; ++axis) {
            std::vector<Interval> intervals;
            for (const ResolvedShard& source : sources) {
                const ShardExtent& extent = source.extents[axis];
                if (extent.start < extent.logical_end)
                    intervals.push_back({extent.start, extent.logical_end});
            }
            std::sort(intervals.begin(), intervals.end());
            intervals.erase(std::unique(intervals.begin(), intervals.end()), intervals.end());
            bool disjoint = true;
            for (std::size_t index = 1; index < intervals.size(); ++index)
                disjoint = disjoint && intervals[index - 1].end <= intervals[index].start;
            if (disjoint && intervals.size() > std::max<std::size_t>(best.size(), 1)) {
                best = std::move(intervals);
                axis_ = axis;
            }
        }
        if (best.empty()) return;
        intervals_ = std::move(best);
        buckets_.resize(intervals_.size());
        for (std::size_t index = 0; index < sources.size(); ++index) {
            const ShardExtent& extent = sources[index].extents[axis_];
            if (extent.start >= extent.logical_end) continue;
            const auto found = std::lower_bound(intervals_.begin(), intervals_.end(),
                                                Interval{extent.start, extent.logical_end});
            buckets_[static_cast<std::size_t>(found - intervals_.begin())].push_back(index);
        }
    }

    // The candidates for `destination`, ascending.
    void candidates(const TensorRegion& destination, std::vector<std::size_t>& out) const {
        out.clear();
        if (intervals_.empty() || destination.size() <= axis_) {
            for (std::size_t index = 0; index < count_; ++index) out.push_back(index);
            return;
        }
        const ShardExtent& extent = destination[axis_];
        // Disjoint sorted intervals have sorted ends too.
        auto interval = std::upper_bound(
            intervals_.begin(), intervals_.end(), extent.start,
            [](std::uint32_t start, const Interval& entry) { return start < entry.end; });
        std::size_t buckets = 0;
        for (; interval != intervals_.end() && interval->start < extent.logical_end; ++interval) {
            const auto& bucket = buckets_[static_cast<std::size_t>(interval - intervals_.begin())];
            out.insert(out.end(), bucket.begin(), bucket.end());
            ++buckets;
        }
        if (buckets > 1) std::sort(out.begin(), out.end());
    }

  private:
    struct Interval {
        std::uint32_t start = 0;
        std::uint32_t end = 0;

        friend auto operator<=>(const Interval&, const Interval&) = default;
        friend bool operator==(const Interval&, const Interval&) = default;
    };

    std::size_t count_ = 0;
    std::size_t axis_ = 0;
    std::vector<Interval> intervals_;
    // The sources holding each interval, ascending.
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
