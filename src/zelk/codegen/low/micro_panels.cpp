/*
 * Cuts pairs of views into pieces that stay within one 16-wide block of rows and of columns in
 * both shards, and accepts the result only if every piece is whole 4-byte words with equal byte
 * totals on both sides. The splitting works on index ranges alone; the second public function
 * applies it to each mapping and then checks the byte spans of the pieces. A malformed view is an
 * error, whereas a piece that fails the byte check gives an empty optional.
 */
#include "zelk/codegen/low/micro_panels.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::low {
namespace {

// Applies to rows and columns alike. Boundaries are counted from the start of each shard, not from
// the start of the tensor.
constexpr std::uint32_t panel = 16;

// Used for views whose ranges or ranks do not fit together; broken internal assumptions go to
// fail_invariant instead.
std::unexpected<LowLoweringError> invalid_plan() {
    return std::unexpected<LowLoweringError>(LowLoweringError::InvalidOperatorPlan{});
}

// One cut of an axis: the source half and the destination half, equally long.
struct AxisPiece {
    ShardExtent source;
    ShardExtent destination;
};

// Rows to the next panel boundary of the shard after `end`.
std::uint32_t panel_tail(std::uint32_t end, std::uint32_t shard_start) {
    // For end 29 in a shard starting at 8, 21 rows leave 5 in the last panel, so the answer is 11.
    // The outer modulo turns 16 into 0 when end is already on a boundary. The end must not lie
    // before shard_start, as the subtraction is unsigned.
    return (panel - (end - shard_start) % panel) % panel;
}

// Checks every axis before the last two covers exactly one index.
std::expected<void, LowLoweringError> expect_one_matrix(const ShardView& view) {
    std::uint32_t outer_elements = 1;
    // Written as position + 2 so that a small rank cannot wrap around. With rank 2 the loop does
    // not run and the product stays 1, which passes.
    for (std::size_t position = 0; position + 2 < view.extents.size(); ++position) {
        const ShardExtent& extent = view.extents[position];
        const auto width = support::checked_sub(extent.logical_end, extent.start);
        if (!width) return invalid_plan();
        const auto product = support::checked_mul(outer_elements, *width);
        if (!product) return invalid_plan();
        outer_elements = *product;
    }
    // An empty outer axis makes the product 0 and is rejected just like one with several indices.
    if (outer_elements != 1) return invalid_plan();
    return {};
}

// Whether the view's rows end at the last row of its whole tensor.
bool ends_at_last_row(const LowShard& shard, const ShardView& view, std::size_t row) {
    // The bounds test covers a tensor shape with fewer axes than the view; the answer is then
    // false and no padding rows are added.
    const auto extents = shard.tensor_type.shape.extents();
    return row < extents.size() && view.extents[row].logical_end == extents[row];
}

// Padding rows the shard stores after the view's last row; a view that ends
// past its shard is a caller's bug.
std::uint32_t stored_padding_rows(const LowShard& shard, const ShardView& view, std::size_t row) {
    // A shard that stores rows up to 32 and a view whose logical end is 29 give 3.
    const auto rows =
        support::checked_sub(shard.extents[row].physical_end, view.extents[row].logical_end);
    if (!rows) support::fail_invariant("micro-panel view ends outside its shard");
    return *rows;
}

// The offset of a view position inside its shard.
std::expected<std::uint32_t, LowLoweringError> shard_local(const ShardExtent& view,
                                                           const ShardExtent& shard,
                                                           std::uint32_t offset) {
    // A view starting at 40 in a shard starting at 32, with offset 8, gives position 16. A view
    // that starts before its shard is an invalid plan.
    const auto local = support::checked_sub(view.start, shard.start);
    if (!local) return invalid_plan();
    const auto position = support::checked_add(*local, offset);
    if (!position) return invalid_plan();
    return *position;
}

// Clamps the logical end into the piece. For a view from 0 with logical end 13 and physical end
// 20, the piece at offset 0 of length 16 gets logical end 13, while the piece at offset 16 of
// length 4 lies in padding and gets 16, its own start, so it has no logical rows.
ShardExtent piece_of(const ShardExtent& view, std::uint32_t offset, std::uint32_t length) {
    const std::uint32_t start = view.start + offset;
    const std::uint32_t end = start + length;
    return {view.axis, start, std::max(std::min(view.logical_end, end), start), end};
}

// Cuts one axis so that no piece crosses a panel boundary of either shard.
std::expected<std::vector<AxisPiece>, LowLoweringError> aligned_ranges(
    const ShardExtent& source, const ShardExtent& source_shard, const ShardExtent& destination,
    const ShardExtent& destination_shard) {
    const auto source_logical = support::checked_sub(source.logical_end, source.start);
    const auto destination_logical =
        support::checked_sub(destination.logical_end, destination.start);
    const auto source_physical = support::checked_sub(source.physical_end, source.start);
    const auto destination_physical =
        support::checked_sub(destination.physical_end, destination.start);
    // Logical and physical lengths must each agree, since one offset walks both sides at once.
    if (!source_logical || !destination_logical || *source_logical != *destination_logical)
        return invalid_plan();
    if (!source_physical || !destination_physical || *source_physical != *destination_physical)
        return invalid_plan();

    // The physical width drives the cuts, so padding is covered too; a width of 0 yields no
    // pieces.
    const std::uint32_t width = *source_physical;
    std::vector<AxisPiece> pieces;
    for (std::uint32_t offset = 0; offset < width;) {
        const std::uint32_t s = ZELK_TRY(shard_local(source, source_shard, offset));
        const std::uint32_t d = ZELK_TRY(shard_local(destination, destination_shard, offset));
        // With width 20, source position 8 and destination position 0, the lengths are 8, 8 and 4:
        // the source boundary ends the first piece, the destination boundary the second, and the
        // width the third. A length is at least 1, so the loop ends.
        const std::uint32_t length =
            std::min({width - offset, panel - s % panel, panel - d % panel});
        pieces.push_back({piece_of(source, offset, length), piece_of(destination, offset, length)});
        offset += length;
    }
    return pieces;
}

// Both the offset and the length of a span must be multiples of 4; an empty list passes.
bool whole_words(const std::vector<storage::ByteSpan>& spans) {
    return std::ranges::all_of(spans, [](const storage::ByteSpan& span) {
        return span.offset % 4 == 0 && span.bytes % 4 == 0;
    });
}

// Spans lie inside one shard's storage, whose size fits 32 bits.
std::uint32_t span_total(const std::vector<storage::ByteSpan>& spans) {
    std::uint32_t total = 0;
    for (const storage::ByteSpan& span : spans) {
        const auto sum = support::checked_add(total, span.bytes);
        if (!sum) support::fail_invariant("micro-panel span total overflows 32 bits");
        total = *sum;
    }
    return total;
}

}  // namespace

// The views are taken by value because their row ranges may be widened before cutting. The two
// ranks may differ, for example 1x16x16 against 16x16, since the leading axes hold a single index.
std::expected<std::vector<ViewMapping>, LowLoweringError> split_mapping_at_panel_boundaries(
    const LowShard& source_shard, ShardView source, const LowShard& destination_shard,
    ShardView destination) {
    const std::size_t source_rank = source.extents.size();
    const std::size_t destination_rank = destination.extents.size();
    // Has to come before the subtractions of 2 further down, which would wrap for a smaller rank.
    if (source_rank < 2 || destination_rank < 2) return invalid_plan();
    if (source_shard.extents.size() != source_rank ||
        destination_shard.extents.size() != destination_rank)
        return invalid_plan();
    ZELK_TRY(expect_one_matrix(source));
    ZELK_TRY(expect_one_matrix(destination));

    const std::size_t source_row = source_rank - 2;
    const std::size_t destination_row = destination_rank - 2;
    // A tensor's last rows travel with the padding rows of their panel, so the
    // receiving panel is whole and every piece stays whole words.
    if (ends_at_last_row(source_shard, source, source_row) &&
        ends_at_last_row(destination_shard, destination, destination_row)) {
        ShardExtent& source_rows = source.extents[source_row];
        ShardExtent& destination_rows = destination.extents[destination_row];
        // The smallest of four limits: rows left to the panel boundary on each side and padding
        // rows stored on each side. With both shards starting at 0, data ending at 29 and storage
        // at 32, all four are 3. If either side stores no padding, the result is 0 and the views
        // stay as they were.
        const std::uint32_t padding =
            std::min({panel_tail(source_rows.logical_end, source_shard.extents[source_row].start),
                      panel_tail(destination_rows.logical_end,
                                 destination_shard.extents[destination_row].start),
                      stored_padding_rows(source_shard, source, source_row),
                      stored_padding_rows(destination_shard, destination, destination_row)});
        const auto source_end = support::checked_add(source_rows.physical_end, padding);
        const auto destination_end = support::checked_add(destination_rows.physical_end, padding);
        if (!source_end || !destination_end)
            support::fail_invariant("micro-panel row padding overflows 32 bits");
        // Both sides grow by the same amount, which keeps the widths equal as aligned_ranges
        // demands. The logical ends do not move, so the added rows still count as padding.
        source_rows.physical_end = *source_end;
        destination_rows.physical_end = *destination_end;
    }

    const auto rows = ZELK_TRY(aligned_ranges(
        source.extents[source_row], source_shard.extents[source_row],
        destination.extents[destination_row], destination_shard.extents[destination_row]));
    const auto columns = ZELK_TRY(aligned_ranges(source.extents[source_rank - 1],
                                                 source_shard.extents[source_rank - 1],
                                                 destination.extents[destination_rank - 1],
                                                 destination_shard.extents[destination_rank - 1]));

    // Rows and columns are cut independently and then combined, row by row: 2 row ranges and 3
    // column ranges give 6 pieces.
    std::vector<ViewMapping> pieces;
    pieces.reserve(rows.size() * columns.size());
    for (const AxisPiece& row : rows) {
        for (const AxisPiece& column : columns) {
            // Starting from the full views carries over the shards and the outer axes; only the
            // last two axes are replaced.
            ViewMapping piece{source, destination};
            piece.source.extents[source_row] = row.source;
            piece.source.extents[source_rank - 1] = column.source;
            piece.destination.extents[destination_row] = row.destination;
            piece.destination.extents[destination_rank - 1] = column.destination;
            pieces.push_back(std::move(piece));
        }
    }
    return pieces;
}

// All or nothing across the whole list: one unfit piece discards what was accepted before it. An
// empty list gives a present but empty result, which differs from the empty optional. Pieces keep
// the order of their mappings.
std::expected<std::optional<std::vector<ViewMapping>>, LowLoweringError> f16_micro_panel_mappings(
    const LoweringState& state, std::span<const ViewMapping> mappings) {
    std::vector<ViewMapping> accepted;
    for (const ViewMapping& mapping : mappings) {
        const LowShard& source = state.shard(mapping.source.shard);
        const LowShard& destination = state.shard(mapping.destination.shard);
        auto pieces = ZELK_TRY(split_mapping_at_panel_boundaries(source, mapping.source,
                                                                 destination, mapping.destination));
        for (ViewMapping& piece : pieces) {
            const auto source_spans = ZELK_TRY(storage::view_byte_spans(source, piece.source));
            const auto destination_spans =
                ZELK_TRY(storage::view_byte_spans(destination, piece.destination));
            // Only the byte totals have to match, not the number or position of the spans, so the
            // two sides may be broken up differently.
            if (!whole_words(source_spans) || !whole_words(destination_spans) ||
                span_total(source_spans) != span_total(destination_spans))
                return std::optional<std::vector<ViewMapping>>{};
            accepted.push_back(std::move(piece));
        }
    }
    return std::optional<std::vector<ViewMapping>>(std::move(accepted));
}

}  // namespace zelk::codegen::low
