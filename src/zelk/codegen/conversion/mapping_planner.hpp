#pragma once

// Which piece of a tensor travels from which source shard to which destination
// shard when it changes layout, and by which strided copies.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"

namespace zelk::codegen {

// The mappings of converting a tensor of `shape` and `precision` from layout
// `from` into layout `to` by `strategy`: grouped by destination shard in shard
// order, and inside one destination shard in region order of their pieces.
// Each piece comes from a source shard on the destination's tile when one
// holds it, else from the first source shard that does. `LocalKernel` moves no
// data and plans nothing. Fails as a whole: a failure returns no mappings.
[[nodiscard]] std::expected<std::vector<ConversionMapping>, ConversionGeometryError>
plan_conversion_mappings(const TensorShape& shape, Precision precision, const Layout& from,
                         const Layout& to, ConversionStrategy strategy);

// One mapping as the planner makes it, borrowed: valid only during the call
// that receives it.
struct PlannedPiece {
    std::uint32_t source_shard = 0;
    std::uint16_t source_tile = 0;
    const TensorRegion* source_storage = nullptr;
    std::uint32_t destination_shard = 0;
    std::uint16_t destination_tile = 0;
    const TensorRegion* destination_storage = nullptr;
    const TensorRegion* region = nullptr;
    std::span<const CopyGeometry> copies;
    // The copies the piece makes: those of `copies`, with each local copy that
    // a sink taking whole local rows gets whole counted row by row.
    std::size_t copy_count = 0;
    // Equal exactly when the copy lists of two pieces of one planning are equal.
    std::size_t copy_list = 0;
    // The piece's position among those of its destination shard, and whether
    // the destination shard handed over before had the same piece (source
    // shard, region and copies) there.
    std::size_t position = 0;
    bool repeats_previous = false;
    // Whether the planner tells, for every remote piece of this planning that
    // does not repeat the previous, if it is the first remote piece handed
    // over with its source shard, region and copies (`first`).
    bool tells_first = false;
    bool first = false;
};

// Receives the pieces of a planning in mapping order.
class PlannedPieceSink {
  public:
    virtual void piece(const PlannedPiece& piece) = 0;

    // Whether the sink takes a local copy of several rows that tile programs
    // move row by row whole (`LocalRows::Whole`): it then reads of local
    // pieces' copies only their bytes and rows, and `copy_count`.
    [[nodiscard]] virtual bool takes_whole_local_rows() const { return false; }

    // Whether the sink takes `repeated_destination` in place of the pieces it
    // stands for.
    [[nodiscard]] virtual bool folds_repeated_destinations() const { return false; }
    // Destination shard `shard` on `tile` receives the pieces the previous
    // destination shard received, one for one: the same regions from the same
    // source shards by the same copies, every one remote and repeating the
    // previous (called only when the sink folds).
    virtual void repeated_destination(std::uint32_t /*shard*/, std::uint16_t /*tile*/) {}

  protected:
    PlannedPieceSink() = default;
    PlannedPieceSink(const PlannedPieceSink&) = default;
    PlannedPieceSink& operator=(const PlannedPieceSink&) = default;
    ~PlannedPieceSink() = default;
};

// `plan_conversion_mappings` handing each mapping to `sink` instead of keeping
// it: the same pieces in the same order, then the same outcome. A failure may
// come after some pieces were handed over.
[[nodiscard]] std::expected<void, ConversionGeometryError> plan_conversion_pieces(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy, PlannedPieceSink& sink);

// `plan_conversion_pieces` for a sample of the destination shards: those on
// the tile of the first destination shard with the most elements, and those
// that meet a source shard on the bus of the first source shard with the most
// elements (unless they are more than a thirty-second of the destinations). They
// get the same pieces as in the whole planning, in the same order, so what
// that tile receives and that bus sends bound from below what the busiest tile
// receives and the busiest bus sends. Having no piece is no error here.
[[nodiscard]] std::expected<void, ConversionGeometryError> plan_sampled_conversion_pieces(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy, PlannedPieceSink& sink);

// Drops the resolved shards plannings keep for one another across the
// process; they are resolved again when next asked, to the same shards. For a
// process that must hold no memory from one graph to the next.
void release_shared_resolutions();

}  // namespace zelk::codegen
