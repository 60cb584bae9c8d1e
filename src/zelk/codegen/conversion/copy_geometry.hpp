#pragma once

// The strided byte copies that move one piece of a tensor from the storage of a
// source shard into the storage of a destination shard.
//
// The piece is cut into equal blocks whose elements lie contiguously, and in
// the same arrangement, in both storages: whole storage units of one element
// order (physical mode), or runs of consecutive elements along the last axis
// that both orders keep in column order (logical mode). Blocks that follow each
// other on both sides merge into runs; runs that repeat with one constant step
// on both sides become one strided copy. A piece that admits no such cut is
// `Unsupported` rather than copied into bytes the storage would place elsewhere.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/layout/region.hpp"

namespace zelk::codegen {

// The extents of one copy block, one per axis of the piece.
using BlockDimensions = std::vector<std::uint32_t>;

// The blocks of a piece inside one storage, in row-major order of blocks (the
// last axis fastest). Every block has the same size and the same first axis
// along which it extends, so those are kept once. Both storages of a copy cut
// the same piece with the same dimensions, so block k of either side is the
// same box of the tensor.
struct StorageBlocks {
    std::size_t rank = 0;
    // Bytes of one block.
    std::uint32_t block_bytes = 0;
    // First axis whose block dimension exceeds 1; the last axis when none does.
    std::uint16_t contiguous_start = 0;
    // `rank` absolute tensor coordinates of each block's first element.
    std::vector<std::uint32_t> origins;
    // Byte offset of each block's first element in the storage.
    std::vector<std::uint32_t> offsets;

    [[nodiscard]] std::size_t size() const { return offsets.size(); }
    [[nodiscard]] std::span<const std::uint32_t> origin(std::size_t block) const {
        return std::span(origins).subspan(block * rank, rank);
    }
};

// Consecutive blocks merged into one byte range that is contiguous in both
// storages. Its blocks share their first extended axis, which both sides take
// from the same dimensions, so a run needs no axis of its own.
struct CopyRun {
    // Index of its first block, which gives its origin.
    std::size_t block = 0;
    std::uint32_t source_offset = 0;
    std::uint32_t destination_offset = 0;
    std::uint32_t bytes = 0;
};

// Copy lists derived from block terms, kept for pieces whose blocks lie alike.
// A piece's copies depend on where its first block lies in each storage only
// through a shift of every offset on that side: the blocks' offsets relative
// to the first block, the block size and the piece's block counts decide the
// rest. So a piece that meets kept terms (the pieces of one source shard in
// each destination column band, often) takes the kept list shifted, instead
// of sorting and grouping every block again. The first offsets' remainders
// modulo a word join the terms, since whole words decide what a copy takes.
class KeptCopyLists {
  public:
    // The kept list of `key`, shifted to first blocks at `source_first` and
    // `destination_first`, into `geometries`; false when none is kept.
    [[nodiscard]] bool find(std::span<const std::uint32_t> key, std::uint32_t source_first,
                            std::uint32_t destination_first,
                            std::vector<CopyGeometry>& geometries) const;

    // Keeps `geometries`, derived for `key` with first blocks at `source_first`
    // and `destination_first`; within bounds, the whole store empties when full.
    void keep(std::span<const std::uint32_t> key, std::uint32_t source_first,
              std::uint32_t destination_first, std::span<const CopyGeometry> geometries);

  private:
    static constexpr std::size_t entry_limit = 64;
    static constexpr std::size_t copy_limit = std::size_t{1} << 18;

    struct Entry {
        std::uint64_t hash = 0;
        std::size_t key_first = 0;
        std::size_t key_size = 0;
        std::size_t copies_first = 0;
        std::size_t copies_size = 0;
        std::uint32_t source_first = 0;
        std::uint32_t destination_first = 0;
    };

    [[nodiscard]] static std::uint64_t key_hash(std::span<const std::uint32_t> key);

    std::vector<Entry> entries_;
    std::vector<std::uint32_t> keys_;
    std::vector<CopyGeometry> copies_;
};

// How a copy list gives a local copy of several rows that the strided local
// copy cannot take (rows not a multiple of 8 bytes, or more than 512 bytes in
// all): row by row, as tile programs move it, or whole, for a caller that
// needs only the bytes and rows of local copies and how many they make
// (`split_copy_count`). Both check its rows and fail alike.
enum class LocalRows : std::uint8_t { Split, Whole };

// Working buffers of copy planning. Planning many pieces with one workspace
// saves allocating them anew for every piece; one workspace serves one thread.
struct CopyWorkspace {
    StorageBlocks source;
    StorageBlocks destination;
    // Source blocks in storage order, and the words that sort them.
    std::vector<std::size_t> order;
    std::vector<std::uint64_t> sort_keys;
    std::vector<std::uint64_t> sort_scratch;
    std::vector<CopyRun> runs;
    std::vector<CopyGeometry> geometries;
    BlockDimensions dimensions;
    std::vector<std::uint32_t> origin;
    std::vector<std::uint32_t> widths;
    std::vector<std::uint32_t> coordinates;
    // Block offsets as per-axis terms, and the units of blocks they merge into.
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> source_terms;
    std::vector<std::uint32_t> destination_terms;
    std::vector<std::uint64_t> index_lines;
    std::vector<std::uint64_t> index_bases;
    std::vector<std::size_t> term_starts;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stretches;
    std::vector<std::size_t> stretch_starts;
    std::vector<std::size_t> odometer;
    std::vector<CopyRun> units;
    std::vector<std::uint32_t> positions;
    // Offsets of each row of units, when all rows repeat the first.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> unit_rows;
    // What decides a piece's copies up to shifts (see `KeptCopyLists`), and
    // the lists derived before.
    std::vector<std::uint32_t> terms_key;
    KeptCopyLists kept;
    // How the lists made with this workspace give local rows.
    LocalRows local_rows = LocalRows::Split;
};

// Copies that move `region` (absolute tensor coordinates) from the storage box
// `source_storage`, stored in `source_order`, into the box
// `destination_storage`, stored in `destination_order`. `local` says both lie
// on one tile: its multi-row copies that the strided local copy cannot take
// (rows not a multiple of 8 bytes, or more than 512 bytes in all) become
// single-row copies. `logical_order` selects logical mode; physical mode
// requires equal orders.
[[nodiscard]] std::expected<std::vector<CopyGeometry>, ConversionGeometryError> copy_geometries(
    Precision precision, const ElementOrder& source_order, const ElementOrder& destination_order,
    const TensorRegion& source_storage, const TensorRegion& destination_storage,
    const TensorRegion& region, bool local, bool logical_order);

// The same, with the working buffers of `workspace`.
[[nodiscard]] std::expected<std::vector<CopyGeometry>, ConversionGeometryError> copy_geometries(
    Precision precision, const ElementOrder& source_order, const ElementOrder& destination_order,
    const TensorRegion& source_storage, const TensorRegion& destination_storage,
    const TensorRegion& region, bool local, bool logical_order, CopyWorkspace& workspace);

// The same, left in `workspace.geometries`: valid until the workspace's next
// use. Local rows are listed as `workspace.local_rows` says.
[[nodiscard]] std::expected<std::span<const CopyGeometry>, ConversionGeometryError>
workspace_copy_geometries(Precision precision, const ElementOrder& source_order,
                          const ElementOrder& destination_order, const TensorRegion& source_storage,
                          const TensorRegion& destination_storage, const TensorRegion& region,
                          bool local, bool logical_order, CopyWorkspace& workspace);

// The copies of `geometries`, listed with `LocalRows::Whole`, once local
// copies of several rows are listed row by row.
[[nodiscard]] std::size_t split_copy_count(std::span<const CopyGeometry> geometries, bool local);

// One storage unit of `order`: the block of physical mode.
[[nodiscard]] std::expected<BlockDimensions, ConversionGeometryError> physical_block_dimensions(
    const ElementOrder& order, Precision precision, const TensorRegion& region);

// The largest run along the last axis that both orders keep contiguous and in
// column order, at least 4 bytes; m rows by the common column block between two
// block-major orders of one kind.
[[nodiscard]] std::expected<BlockDimensions, ConversionGeometryError> logical_block_dimensions(
    const ElementOrder& source, const ElementOrder& destination, Precision precision,
    const TensorRegion& region);

// Cuts `region` into blocks of `dimensions` and locates each in the storage box
// `storage` of the given order. The region must lie inside the storage's data
// and be aligned to the blocks (a row-major last axis may start anywhere).
[[nodiscard]] std::expected<StorageBlocks, ConversionGeometryError> storage_blocks(
    const ElementOrder& order, Precision precision, const TensorRegion& storage,
    const TensorRegion& region, std::span<const std::uint32_t> dimensions);

// The one axis along which `right` lies beyond `left` (compared up to the
// shorter list); absent when none differs, several differ, or one decreases.
[[nodiscard]] std::optional<std::uint16_t> changed_axis(std::span<const std::uint32_t> left,
                                                        std::span<const std::uint32_t> right);

}  // namespace zelk::codegen
