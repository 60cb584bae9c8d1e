#include "zelk/codegen/estimate/shard_measures.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/hash.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/kept_answers.hpp"

namespace zelk::codegen::estimate {
namespace {

constexpr std::uint64_t UNRESOLVED = std::numeric_limits<std::uint64_t>::max();

std::uint64_t element_bytes(const TensorType& tensor) {
    return tensor.format.precision.bytes();
}

// The elements of the largest shard of a layout over a shape, absent when it
// does not resolve. A search asks for the same few layouts over and over,
// from every branch it expands, and resolving one allocates: each thread keeps
// the answers it found last, in an open-addressed table whose probes read a
// flat array of hashes before any key.
class LargestShardElements {
  public:
    std::optional<std::uint64_t> of(const TensorShape& shape, const Layout& layout) {
        // Odd: a zero hash marks an empty slot.
        const std::uint64_t hash = hash_of(shape, layout) | 1;
        std::size_t slot = hash & (SLOTS - 1);
        for (; hashes_[slot] != 0; slot = (slot + 1) & (SLOTS - 1)) {
            const Entry& entry = entries_[slot];
            if (hashes_[slot] == hash && entry.shape == shape && entry.layout == layout) {
                return entry.elements;
            }
        }
        const auto resolved = layout.resolve(shape);
        std::optional<std::uint64_t> elements;
        if (resolved) elements = resolved->maximum_tile_elements();
        // Bounded: a long run starts over rather than growing without end.
        if (size_ >= CAPACITY) {
            std::ranges::fill(hashes_, 0);
            size_ = 0;
            slot = hash & (SLOTS - 1);
        }
        // The slot is found by its hash only once its key is whole.
        Entry& entry = entries_[slot];
        entry.shape = shape;
        entry.layout = layout;
        entry.elements = elements;
        hashes_[slot] = hash;
        ++size_;
        return elements;
    }

  private:
    static constexpr std::size_t CAPACITY = 4096;
    // Twice the capacity, a power of two: probes stay short.
    static constexpr std::size_t SLOTS = 8192;

    struct Entry {
        TensorShape shape;
        Layout layout;
        std::optional<std::uint64_t> elements;
    };

    // Hashing every field cost more than the lookup saved; equality still
    // compares everything.
    static std::uint64_t hash_of(const TensorShape& shape, const Layout& layout) noexcept {
        std::uint64_t hash = 0;
        for (const std::uint32_t extent : shape.extents())
            hash = (hash ^ extent) * 0x9e3779b97f4a7c15ULL;
        return support::hash_combine(support::hash_seed, fold_search_fields(hash, layout));
    }

    std::vector<std::uint64_t> hashes_ = std::vector<std::uint64_t>(SLOTS, 0);
    std::vector<Entry> entries_ = std::vector<Entry>(SLOTS);
    std::size_t size_ = 0;
};

std::optional<std::uint64_t> largest_shard_elements(const TensorShape& shape,
                                                    const Layout& layout) {
    thread_local LargestShardElements cache;
    return cache.of(shape, layout);
}

// Bytes placement gives a shard of `elements`: a region of its own, word aligned.
std::uint64_t placed_bytes(std::uint64_t elements, std::uint64_t element_bytes) {
    const std::uint64_t bytes = support::saturating_mul(elements, element_bytes);
    return support::saturating_mul(support::div_ceil<std::uint64_t>(bytes, 4), 4);
}

// Placement gives every shard a region of its own, at least word aligned, so
// shards of a part-word size hold more than their elements. A linear layout
// may cut a tile's elements into single-element shards; its tiles are summed
// shard by shard, word-rounded, from the counts of their row pieces (a huge
// tensor has millions). An axis layout stores a few boxes per tile, which its
// element count answers for.
std::optional<std::uint64_t> linear_tile_bytes(const TensorShape& shape, const Layout& layout,
                                               std::uint64_t element_bytes) {
    struct Entry {
        TensorShape shape;
        Layout layout;
        std::uint64_t element_bytes = 0;
        std::uint64_t bytes = 0;
    };
    // A search asks for the few layouts of its values over and over.
    thread_local std::vector<Entry> kept;
    for (const Entry& entry : kept)
        if (entry.element_bytes == element_bytes && entry.shape == shape && entry.layout == layout)
            return entry.bytes;
    const auto resolved = layout.resolve(shape);
    if (!resolved) return std::nullopt;
    std::vector<std::uint64_t> tiles(resolved->tile_count(), 0);
    if (std::holds_alternative<ResolvedOwnership::Linear>(resolved->ownership().value)) {
        const std::uint64_t row = placed_bytes(shape[shape.rank() - 1], element_bytes);
        for (std::uint16_t tile = 0; tile < resolved->tile_count(); ++tile) {
            const auto pieces = resolved->linear_row_pieces(tile);
            if (!pieces) support::fail_invariant("a linear layout cuts every tile into rows");
            tiles[tile] = support::saturating_add(
                support::saturating_add(placed_bytes(pieces->first, element_bytes),
                                        support::saturating_mul(pieces->whole_rows, row)),
                placed_bytes(pieces->last, element_bytes));
        }
    } else {
        for (const ResolvedShard& shard : resolved->shard_extents()) {
            std::uint64_t& tile = tiles.at(shard.tile);
            tile = support::saturating_add(
                tile, placed_bytes(shard.extents.logical_elements(), element_bytes));
        }
    }
    const std::uint64_t largest = tiles.empty() ? 0 : *std::ranges::max_element(tiles);
    constexpr std::size_t KEPT = 64;
    if (kept.size() >= KEPT) kept.erase(kept.begin());
    kept.push_back({shape, layout, element_bytes, largest});
    return largest;
}

// The input shards grouped by data box (replicas share one), each group with
// its placed bytes and holder tiles.
struct SourceBox {
    TensorRegion region;
    // The box with its padding, as stored.
    TensorRegion stored;
    std::uint64_t bytes = 0;
    std::vector<std::uint16_t> tiles;
};

using Ranges = std::array<std::pair<std::uint64_t, std::uint64_t>, 3>;

// Whether the data of `box`, of rank 3, meets the ranges of `ranges` on every axis.
bool meets(const TensorRegion& box, const Ranges& ranges) {
    if (box.size() != 3) return false;
    for (std::size_t axis = 0; axis < 3; ++axis)
        if (box[axis].start >= ranges[axis].second || ranges[axis].first >= box[axis].logical_end)
            return false;
    return true;
}

// The periods of a stored order along a matrix's rows and columns, from the
// digits its index takes of each coordinate (storage/shard_layout.cpp): two
// views of shards in the order list their elements alike where they start at
// the same phase of both, relative to their shards (0: any phase). Absent
// for an empty block.
std::optional<std::array<std::uint64_t, 2>> order_periods(const ElementOrder& order,
                                                          Precision precision) {
    if (const auto block = order.block_major_order()) {
        if (block->row_block == 0 || block->column_block == 0) return std::nullopt;
        if (block->kind == BlockMajorOrder::Kind::TransposedMatrix)
            return std::array<std::uint64_t, 2>{block->column_block, block->row_block};
        return std::array<std::uint64_t, 2>{block->row_block, block->column_block};
    }
    const std::optional<AmpOrder> amp = order.amp_order();
    if (!amp) return std::array<std::uint64_t, 2>{0, 0};
    const std::uint64_t m = storage::amp_micro_dimension(precision);
    const std::uint64_t group = storage::output_group_columns;
    switch (*amp) {
        case AmpOrder::Left:
            return std::array<std::uint64_t, 2>{0, m};
        case AmpOrder::TransposedLeft:
            return std::array<std::uint64_t, 2>{m, 0};
        case AmpOrder::Output:
            return std::array<std::uint64_t, 2>{0, group};
        case AmpOrder::TransposedOutput:
            return std::array<std::uint64_t, 2>{group, 0};
        case AmpOrder::TransposedRight:
            return std::array<std::uint64_t, 2>{group, m};
    }
    return std::nullopt;
}

// Whether the bytes of `box` in a row-major shard stored as `stored` (rank 3)
// are whole words as a view's spans cut them: each maximal run of the box
// starts and ends on a word.
bool row_major_box_in_words(const TensorRegion& stored, const Ranges& box,
                            std::uint64_t element_bytes) {
    std::array<std::uint64_t, 3> held{};
    std::array<std::uint64_t, 3> taken{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        held[axis] = stored[axis].physical_end - stored[axis].start;
        taken[axis] = box[axis].second - box[axis].first;
    }
    const std::uint64_t row = held[2] * element_bytes;
    const std::uint64_t first =
        (((box[0].first - stored[0].start) * held[1] + (box[1].first - stored[1].start)) * held[2] +
         (box[2].first - stored[2].start)) *
        element_bytes;
    const std::uint64_t matrix = row * held[1];
    // Whole rows run on into the next row, whole matrices into the next matrix.
    std::uint64_t run = taken[2] * element_bytes;
    bool runs_start_on_words = first % 4 == 0;
    if (taken[2] == held[2]) {
        run *= taken[1];
        if (taken[1] == held[1])
            run *= taken[0];
        else if (taken[0] > 1)
            runs_start_on_words = runs_start_on_words && matrix % 4 == 0;
    } else {
        if (taken[1] > 1) runs_start_on_words = runs_start_on_words && row % 4 == 0;
        if (taken[0] > 1) runs_start_on_words = runs_start_on_words && matrix % 4 == 0;
    }
    return runs_start_on_words && run % 4 == 0;
}

// The part of source `box` that a result shard reads within `source`.
Ranges piece_of(const SourceBox& box, const Ranges& source) {
    Ranges piece;
    for (std::size_t axis = 0; axis < 3; ++axis)
        piece[axis] = {std::max<std::uint64_t>(box.region[axis].start, source[axis].first),
                       std::min<std::uint64_t>(box.region[axis].logical_end, source[axis].second)};
    return piece;
}

// The column padding `split_head_mappings` adds to `piece` of source `box`
// read by the result shard `result` for the head at `column_base` of `width`
// columns: where the piece and its shard hold exactly the head, what both
// shards store.
std::uint64_t carried_padding(const SourceBox& box, const Ranges& piece, const TensorRegion& result,
                              std::uint64_t column_base, std::uint64_t width) {
    const ShardExtent& held = box.stored[2];
    if (piece[2].first != column_base || piece[2].second != column_base + width ||
        held.start != column_base || held.logical_end != column_base + width)
        return 0;
    return std::min(held.physical_end - held.logical_end,
                    result[2].physical_end - result[2].logical_end);
}

// What a tile reading `piece` of a row-major source shard `box` on another
// tile receives of it, as tile lowering's `receive_whole_source` decides: none
// where the piece's runs, `padding` columns added, are whole words, or the
// shard's are not (the piece then travels as it is); the piece widened along
// its rows by less than a word at either end where that makes its runs whole
// words (`word_box`); else the whole shard. The box received, its columns
// [0, 0) for the whole shard.
std::optional<Ranges> row_major_receipt(const SourceBox& box, const Ranges& piece,
                                        std::uint64_t padding, std::uint64_t element_bytes) {
    Ranges mapped = piece;
    mapped[2].second += padding;
    if (row_major_box_in_words(box.stored, mapped, element_bytes) ||
        box.stored.physical().logical_elements() * element_bytes % 4 != 0)
        return std::nullopt;
    const std::uint64_t reach = element_bytes >= 4 ? 0 : 4 / element_bytes - 1;
    const ShardExtent& columns = box.region[2];
    Ranges widened = piece;
    for (std::uint64_t wider = 0; wider <= 2 * reach; ++wider) {
        for (std::uint64_t before = 0; before <= std::min(wider, reach); ++before) {
            const std::uint64_t after = wider - before;
            if (after > reach || piece[2].first < columns.start + before ||
                piece[2].second + after > columns.logical_end)
                continue;
            widened[2] = {piece[2].first - before, piece[2].second + after};
            const bool covers =
                std::ranges::all_of(std::array<std::size_t, 3>{0, 1, 2}, [&](auto axis) {
                    return widened[axis].first <= box.region[axis].start &&
                           widened[axis].second >= box.region[axis].logical_end;
                });
            if (covers) return Ranges{};
            if (row_major_box_in_words(box.stored, widened, element_bytes)) return widened;
        }
    }
    return Ranges{};
}

// Whether every piece of a row-major `input` split into heads of `width` is
// whole words: its rows are, and every cut of a row, by a shard of either
// tensor or by a head, falls on a word.
bool row_major_pieces_in_words(const ResolvedLayout& sources, const ResolvedLayout& results,
                               std::uint64_t width, std::uint64_t element_bytes) {
    const auto on_word = [element_bytes](std::uint64_t elements) {
        return elements * element_bytes % 4 == 0;
    };
    if (!on_word(width)) return false;
    for (const ResolvedShard& shard : sources.shard_extents()) {
        const ShardExtent& columns = shard.extents[2];
        if (!on_word(columns.start) || !on_word(columns.logical_end) ||
            !on_word(columns.physical_end))
            return false;
    }
    for (const ResolvedShard& shard : results.shard_extents()) {
        const ShardExtent& columns = shard.extents[2];
        if (!on_word(columns.start) || !on_word(columns.logical_end) ||
            !on_word(columns.physical_end))
            return false;
    }
    return true;
}

// Whether the piece of `source` that the result shard `result` reads for the
// head at `column_base` starts at another phase of `periods` relative to its
// source shard than relative to its result shard. Rows keep their numbers;
// columns shift by the head's base.
bool phases_differ(const TensorRegion& source, const TensorRegion& result,
                   std::uint64_t column_base, const std::array<std::uint64_t, 2>& periods) {
    const std::uint64_t row = std::max<std::uint64_t>(source[1].start, result[1].start);
    const std::uint64_t column =
        std::max<std::uint64_t>(source[2].start, column_base + result[2].start);
    const auto differ = [](std::uint64_t period, std::uint64_t from_source,
                           std::uint64_t from_result) {
        return period != 0 && from_source % period != from_result % period;
    };
    return differ(periods[0], row - source[1].start, row - result[1].start) ||
           differ(periods[1], column - source[2].start, column - column_base - result[2].start);
}

std::optional<std::uint64_t> landing_beyond_largest(const TensorType& input,
                                                    const TensorType& output) {
    // A row-major source lands only pieces that are not whole words.
    const bool row_major = input.format.layout.order.is_row_major();
    if (row_major && element_bytes(input) >= 4) return 0;
    const auto split = resolve_split_heads(input, output);
    if (!split) return std::nullopt;
    const std::uint64_t heads = split->heads;
    const std::uint64_t width = split->width;
    const ResolvedLayout& sources = split->sources;
    const ResolvedLayout& results = split->results;
    if (row_major && row_major_pieces_in_words(sources, results, width, element_bytes(input)))
        return 0;
    // Pieces of two orders, or of part-word elements, may all be received
    // whole; pieces of one order only where its blocks cut them unlike.
    const bool every_piece =
        input.format.layout.order != output.format.layout.order || element_bytes(input) < 4;
    const auto periods = order_periods(input.format.layout.order, input.format.precision);
    const auto lands = [&](const TensorRegion& source, const TensorRegion& result,
                           std::uint64_t column_base) {
        return every_piece || !periods || phases_differ(source, result, column_base, *periods);
    };

    std::vector<SourceBox> boxes;
    std::map<TensorRegion, std::size_t> box_of;
    std::map<std::uint16_t, std::uint64_t> held;
    for (const ResolvedShard& shard : sources.shard_extents()) {
        const std::uint64_t bytes =
            placed_bytes(shard.extents.physical().logical_elements(), element_bytes(input));
        const auto [entry, added] = box_of.try_emplace(shard.extents.logical(), boxes.size());
        if (added) boxes.push_back(SourceBox{shard.extents.logical(), shard.extents, bytes, {}});
        boxes[entry->second].tiles.push_back(shard.tile);
        held[shard.tile] = support::saturating_add(held[shard.tile], bytes);
    }
    // The output counts beside the copies where they share a memory class.
    const bool one_class = input.format.layout.memory_class == output.format.layout.memory_class;
    std::map<std::uint16_t, std::set<std::size_t>> received;
    // Boxes of row-major shards narrower than the shard, by tile.
    std::map<std::uint16_t, std::set<std::pair<std::size_t, Ranges>>> received_pieces;
    for (const ResolvedShard& shard : results.shard_extents()) {
        const TensorRegion& box = shard.extents;
        if (one_class)
            held[shard.tile] = support::saturating_add(
                held[shard.tile],
                placed_bytes(box.physical().logical_elements(), element_bytes(output)));
        // Each index of axis 0 is one head of one input matrix.
        for (std::uint32_t index = box[0].start; index < box[0].logical_end; ++index) {
            const std::uint64_t matrix = index / heads;
            const std::uint64_t column = index % heads * width;
            const Ranges source{{{matrix, matrix + 1},
                                 {box[1].start, box[1].logical_end},
                                 {column + box[2].start, column + box[2].logical_end}}};
            for (std::size_t b = 0; b < boxes.size(); ++b) {
                if (!meets(boxes[b].region, source) ||
                    std::ranges::find(boxes[b].tiles, shard.tile) != boxes[b].tiles.end())
                    continue;
                if (!row_major) {
                    if (lands(boxes[b].region, box, column)) received[shard.tile].insert(b);
                    continue;
                }
                const Ranges piece = piece_of(boxes[b], source);
                const auto receipt = row_major_receipt(
                    boxes[b], piece, carried_padding(boxes[b], piece, box, column, width),
                    element_bytes(input));
                if (!receipt) continue;
                if ((*receipt)[2].first == (*receipt)[2].second)
                    received[shard.tile].insert(b);
                else
                    received_pieces[shard.tile].emplace(b, *receipt);
            }
        }
    }
    for (const auto& [tile, pieces] : received_pieces) {
        std::uint64_t& bytes = held[tile];
        for (const auto& [b, piece] : pieces)
            if (!received[tile].contains(b))
                bytes = support::saturating_add(
                    bytes, placed_bytes((piece[0].second - piece[0].first) *
                                            (piece[1].second - piece[1].first) *
                                            (piece[2].second - piece[2].first),
                                        element_bytes(input)));
        received[tile];
    }
    const std::uint64_t counted = support::saturating_add(
        maximum_shard_bytes(input), one_class ? maximum_shard_bytes(output) : 0);
    std::uint64_t beyond = 0;
    for (const auto& [tile, received_boxes] : received) {
        std::uint64_t bytes = held[tile];
        for (const std::size_t b : received_boxes)
            bytes = support::saturating_add(bytes, boxes[b].bytes);
        beyond = std::max(beyond, bytes > counted ? bytes - counted : 0);
    }
    return beyond;
}

}  // namespace

std::optional<std::vector<TileRegion>> layout_extents(const TensorShape& shape,
                                                      const Layout& layout) {
    const auto resolved = layout.resolve(shape);
    if (!resolved) return std::nullopt;
    std::vector<ResolvedShard> shards = resolved->shard_extents();
    std::vector<TileRegion> extents;
    extents.reserve(shards.size());
    for (ResolvedShard& shard : shards) {
        // The logical part: every physical end pulled back to its logical end.
        for (ShardExtent& extent : shard.extents) extent.physical_end = extent.logical_end;
        extents.push_back(TileRegion{.tile = shard.tile, .region = std::move(shard.extents)});
    }
    return extents;
}

std::uint64_t physical_elements(const TensorShape& shape, const Layout& layout) {
    const auto resolved = layout.resolve(shape);
    if (!resolved) return support::saturating_mul(shape.elements(), layout.tiling.replicas);
    return resolved->total_elements();
}

std::uint64_t maximum_shard_bytes(const TensorType& tensor) {
    const auto elements = largest_shard_elements(tensor.shape, tensor.format.layout);
    if (!elements) return UNRESOLVED;
    const std::uint64_t bytes = support::saturating_mul(*elements, element_bytes(tensor));
    if (element_bytes(tensor) % 4 == 0 || !tensor.format.layout.tiling.linear_grain()) return bytes;
    return std::max(bytes,
                    linear_tile_bytes(tensor.shape, tensor.format.layout, element_bytes(tensor))
                        .value_or(UNRESOLVED));
}

std::uint64_t average_shard_bytes(const TensorType& tensor) {
    const auto resolved = tensor.format.layout.resolve(tensor.shape);
    if (!resolved) return UNRESOLVED;
    const std::uint64_t total =
        support::saturating_mul(resolved->total_elements(), element_bytes(tensor));
    return support::div_ceil(total, std::max<std::uint64_t>(resolved->tile_count(), 1));
}

std::uint64_t maximum_axis_shard_extent(const TensorType& tensor, std::uint64_t axis) {
    const auto resolved = tensor.format.layout.resolve(tensor.shape);
    if (!resolved) return UNRESOLVED;
    const auto extent = resolved->maximum_axis_extent(axis);
    return extent ? *extent : UNRESOLVED;
}

bool split_unpacks(const TensorType& input) {
    const std::optional<AmpOrder> amp = input.format.layout.order.amp_order();
    return amp == AmpOrder::TransposedLeft || amp == AmpOrder::Output;
}

TensorType split_source(const TensorType& input) {
    if (!split_unpacks(input)) return input;
    Layout unpacked = input.format.layout;
    unpacked.order = ElementOrder::row_major();
    unpacked.memory_class = MemoryClass::Standard;
    return TensorType(input.shape, input.format.precision, std::move(unpacked));
}

std::optional<ResolvedSplit> resolve_split_heads(const TensorType& input,
                                                 const TensorType& output) {
    const TensorShape& in = input.shape;
    const TensorShape& out = output.shape;
    if (in.rank() != 3 || out.rank() != 3 || in[0] == 0 || out[0] % in[0] != 0) return std::nullopt;
    const std::uint64_t heads = out[0] / in[0];
    const std::uint64_t width = out[2];
    if (heads * width != in[2]) return std::nullopt;
    auto sources = input.format.layout.resolve(in);
    auto results = output.format.layout.resolve(out);
    if (!sources || !results) return std::nullopt;
    return ResolvedSplit{heads, width, std::move(*sources), std::move(*results)};
}

namespace {

// Rows past `end` to the next panel boundary of a shard starting at `start`.
std::uint64_t panel_tail(std::uint64_t end, std::uint64_t start) {
    constexpr std::uint64_t PANEL = 16;
    return (PANEL - (end - start) % PANEL) % PANEL;
}

bool micro_panels_in_words(const TensorType& input, const TensorType& output) {
    const auto panels = input.format.layout.order.f16_micro_panel_order();
    if (!panels || !input.format.supports_f16_micro_panel_exchange(output.format)) return false;
    const auto split = resolve_split_heads(input, output);
    if (!split) return false;
    // The axis along which a word holds two elements.
    const std::size_t axis = *panels == F16MicroPanelOrder::RowsThenColumns ? 2 : 1;
    const std::uint64_t rows = input.shape[1];
    const auto even = [](std::uint64_t offset) { return offset % 2 == 0; };
    const std::vector<ResolvedShard> sources = split->sources.shard_extents();
    for (const ResolvedShard& result : split->results.shard_extents()) {
        const TensorRegion& box = result.extents;
        for (std::uint64_t index = box[0].start; index < box[0].logical_end; ++index) {
            const std::uint64_t matrix = index / split->heads;
            const std::uint64_t column = index % split->heads * split->width;
            const Ranges region{{{matrix, matrix + 1},
                                 {box[1].start, box[1].logical_end},
                                 {column + box[2].start, column + box[2].logical_end}}};
            for (const ResolvedShard& source : sources) {
                const TensorRegion& held = source.extents;
                if (!meets(held, region)) continue;
                // The piece along `axis`, in the source's coordinates and counted
                // from the result shard's start.
                const std::uint64_t shift = axis == 2 ? column : 0;
                const std::uint64_t start =
                    std::max<std::uint64_t>(region[axis].first, held[axis].start);
                std::uint64_t end =
                    std::min<std::uint64_t>(region[axis].second, held[axis].logical_end);
                if (axis == 2) {
                    // A source shard holding exactly this head carries the
                    // padding its columns share with the result's.
                    const std::uint64_t head_end = column + split->width;
                    if (start == column && end == head_end && held[2].start == column &&
                        held[2].logical_end == head_end)
                        end += std::min<std::uint64_t>(held[2].physical_end - end,
                                                       box[2].physical_end - box[2].logical_end);
                } else if (end == rows) {
                    // A tensor's last rows travel with the padding rows of their panel.
                    end += std::min({panel_tail(end, held[1].start), panel_tail(end, box[1].start),
                                     std::uint64_t{held[1].physical_end} - end,
                                     std::uint64_t{box[1].physical_end} - end});
                }
                if (!even(start - held[axis].start) || !even(start - shift - box[axis].start) ||
                    !even(end - start))
                    return false;
            }
        }
    }
    return true;
}

}  // namespace

bool split_moves_micro_panels(const TensorType& input, const TensorType& output) {
    // A search asks for the few layouts of a split's candidates over and over.
    thread_local support::KeptAnswers<bool, 64, TensorType, TensorType> kept;
    return kept.get([&] { return micro_panels_in_words(input, output); }, input, output);
}

std::uint64_t split_landing_bytes(const TensorType& input, const TensorType& output) {
    // A search asks for the few layouts of a split's candidates over and over.
    thread_local support::KeptAnswers<std::uint64_t, 64, TensorType, TensorType> kept;
    return kept.get(
        [&] { return landing_beyond_largest(input, output).value_or(UNRESOLVED); }, input, output);
}

TensorType gemm_partial_tensor(const OperatorDispatch& dispatch, const TensorType& output) {
    const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (blocked == nullptr) return output;
    const GemmGeometry& geometry = blocked->plan.geometry;
    const auto* parallel = geometry.distribution.get_if<GemmDistribution::ParallelReduction>();
    if (parallel == nullptr) return output;

    const GemmGrid& grid = parallel->plan.compute;
    const std::uint32_t column_block = geometry.block.output_columns;
    const auto tile_count = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(std::uint32_t{grid.rows} * grid.columns, 65535));
    const std::optional<AmpOrder> output_order = output.format.layout.order.amp_order();

    Layout layout = [&] {
        if (geometry.orientation == GemmOrientation::Normal) {
            if (output_order == AmpOrder::Left)
                return Layout::amp_left_result_grid(column_block, tile_count, grid.rows,
                                                    grid.columns, GridOrder::ColumnsFast);
            return Layout::amp_output_grid(column_block, tile_count, grid.rows, grid.columns,
                                           GridOrder::ColumnsFast);
        }
        if (output_order == AmpOrder::TransposedLeft)
            return Layout::amp_transposed_left_result_grid(column_block, tile_count, grid.rows,
                                                           grid.columns, GridOrder::ColumnsFast);
        return Layout::amp_transposed_output_grid(column_block, tile_count, grid.rows, grid.columns,
                                                  GridOrder::ColumnsFast);
    }();
    return TensorType(output.shape, output.format.precision, std::move(layout));
}

}  // namespace zelk::codegen::estimate
