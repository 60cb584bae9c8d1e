// Checks of shard storage: byte spans of views, storage sizes and the inverse
// index maps on single-tile shards, pinning the layouts device kernels read.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "checks/check.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::checks::storage {

using codegen::AmpOrder;
using codegen::BlockMajorOrder;
using codegen::ElementOrder;
using codegen::Layout;
using codegen::MemoryClass;
using codegen::MidValueId;
using codegen::Precision;
using codegen::ShardExtent;
using codegen::TensorRegion;
using codegen::TensorShape;
using codegen::TensorTiling;
using codegen::TensorType;
using codegen::low::LowShard;
using codegen::low::LowShardId;
using codegen::low::ShardDefinition;
using codegen::low::ShardView;
using codegen::storage::ByteSpan;
namespace mapping = codegen::storage;

// Shard 0 on tile 0 of an F16 tensor of the given extents, holding all of it.
LowShard shard(Layout layout, const std::vector<std::uint32_t>& extents) {
    // Each axis starts at 0 with logical_end equal to physical_end, so a fresh shard carries no
    // padding. A check that wants padding raises physical_end afterwards, as the word-aligned
    // transfer check does on its column axis.
    TensorRegion region;
    for (std::size_t axis = 0; axis < extents.size(); ++axis)
        region.extents.push_back(
            ShardExtent{static_cast<std::uint16_t>(axis), 0, extents[axis], extents[axis]});
    // Every shard made here has id 0, so the id cannot tell a source from a destination. Callers
    // must hand each view over together with the shard it was built from.
    return LowShard{
        .id = LowShardId::from_index(0),
        .tile = 0,
        .tensor_type = TensorType(TensorShape(extents), Precision::f16(), std::move(layout)),
        .extents = std::move(region),
        .definition = ShardDefinition::Value{MidValueId::from_index(0)}};
}

namespace {

// Copies the extents as they stand, padding included. A caller that wants the logical part of a
// padded shard has to pull physical_end back itself.
ShardView full_view(const LowShard& shard) {
    return {shard.id, shard.extents};
}

Layout one_tile(ElementOrder order) {
    return Layout{.order = std::move(order),
                  .tiling = TensorTiling::replicated(1),
                  .memory_class = MemoryClass::Standard};
}

// Widths run to physical_end, not logical_end, because storage coordinates count padded elements
// too. An unpadded shard of extents {2, 7, 64} gives {2, 7, 64}.
std::vector<std::uint32_t> widths_of(const LowShard& shard) {
    std::vector<std::uint32_t> widths;
    for (const ShardExtent& extent : shard.extents)
        widths.push_back(extent.physical_end - extent.start);
    return widths;
}

// Byte offsets of the F16 elements of the spans, span by span.
std::vector<std::uint32_t> element_offsets(const std::vector<ByteSpan>& spans) {
    // Keeps the order of the spans instead of sorting, so entry i is the i-th element a sequential
    // copy would touch. The step is the two bytes of an F16: a span at offset 4 with 6 bytes
    // yields 4, 6 and 8.
    std::vector<std::uint32_t> offsets;
    for (const ByteSpan& span : spans) {
        for (std::uint32_t offset = span.offset; offset < span.offset + span.bytes; offset += 2)
            offsets.push_back(offset);
    }
    return offsets;
}

// The sum is 32 bits wide, so each addition is checked and a wrap fails the check instead of
// yielding a small total that might match by chance. Reading the sum afterwards relies on `fail`
// not returning.
std::uint32_t span_bytes(const std::vector<ByteSpan>& spans) {
    std::uint32_t total = 0;
    for (const ByteSpan& span : spans) {
        const auto sum = support::checked_add(total, span.bytes);
        if (!sum) fail("span byte sum overflowed");
        total = *sum;
    }
    return total;
}

// Adds 32-bit span sizes in 64 bits, for comparison with an expected size that is itself computed
// in 64 bits.
std::uint64_t span_bytes_wide(const std::vector<ByteSpan>& spans) {
    std::uint64_t total = 0;
    for (const ByteSpan& span : spans) total += span.bytes;
    return total;
}

// Narrows axis 1 to one 16-column panel and leaves the rows whole. Panel 2 selects columns 32 up
// to, not including, 48. The shard must have at least 16 * (selected + 1) columns, since nothing
// here checks the bound.
ShardView column_panel_view(const LowShard& shard, std::uint32_t selected) {
    ShardView view = full_view(shard);
    view.extents[1].start = 16 * selected;
    view.extents[1].logical_end = 16 * selected + 16;
    view.extents[1].physical_end = 16 * selected + 16;
    return view;
}

}  // namespace

void randomized_amp_mappings_are_bijections_and_views_preserve_element_count() {
    Lcg lcg;
    for (std::uint32_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint32_t rows = lcg.next_mod(19);
        const std::uint32_t batches = lcg.next_masked(4);
        // The drawn row count goes only to the two amp layouts. The block-major ones stay at 64
        // rows, the row block size they are built with, so they hold exactly one row block.
        const std::array<std::pair<Layout, std::uint32_t>, 4> layouts = {
            std::pair{Layout::amp_left(64, 1), rows},
            std::pair{Layout::block_major_matrix(64, 1), std::uint32_t{64}},
            std::pair{Layout::block_major_matrix_storage(64, 64, 1, 1, 1, MemoryClass::Interleaved),
                      std::uint32_t{64}},
            std::pair{Layout::amp_output(1), rows},
        };
        constexpr std::uint32_t columns = 64;
        for (const auto& [layout, physical_rows] : layouts) {
            const LowShard tensor = shard(layout, {batches, physical_rows, columns});
            const ShardView full = full_view(tensor);

            const std::uint32_t storage_bytes = ok(mapping::shard_storage_bytes(tensor));
            // A view of the whole shard must come back as one span from offset 0 to the storage
            // size, so neither a gap nor a split is accepted.
            ZELK_CHECK_EQ(ok(mapping::view_byte_spans(tensor, full)),
                          (std::vector<ByteSpan>{{0, storage_bytes}}));

            const std::vector<std::uint32_t> widths = widths_of(tensor);
            const std::vector<ByteSpan> ordered =
                ok(mapping::logical_view_byte_spans(tensor, full));
            // Counts elements in the order the logical spans deliver them. Element `logical` must
            // sit at the coordinates that row-major decoding gives for that number: with widths
            // {2, 3, 64}, element 64 is (0, 1, 0). Different numbers decode to different
            // coordinates, so no offset can be visited twice.
            std::uint64_t logical = 0;
            std::vector<std::uint32_t> expected(widths.size());
            for (const std::uint32_t offset : element_offsets(ordered)) {
                // Writes the coordinates into `expected`, which is why that vector is sized to the
                // number of axes before the loop.
                mapping::decode_row_major(widths, logical, expected);
                ZELK_CHECK_EQ(ok(mapping::physical_coordinates(tensor, widths, offset / 2)),
                              expected);
                ++logical;
            }
            // Completes the bijection: the loop showed that the visited elements are distinct, and
            // this count shows that none was left out.
            ZELK_CHECK_EQ(logical, std::uint64_t{batches} * physical_rows * columns);

            // Cuts a third off the front of the rows and a quarter off the back, both rounded
            // down, so the start never passes the end. Ten rows leave 3 up to 8, which is 5 rows;
            // with 2 batches that is 2 * 5 * 64 * 2 = 1280 bytes.
            ShardView view = full;
            view.extents[1].start = physical_rows / 3;
            view.extents[1].logical_end = physical_rows - physical_rows / 4;
            view.extents[1].physical_end = physical_rows - physical_rows / 4;
            const std::uint64_t selected = std::uint64_t{batches} *
                                           (view.extents[1].physical_end - view.extents[1].start) *
                                           columns * 2;
            ZELK_CHECK_EQ(span_bytes_wide(ok(mapping::view_byte_spans(tensor, view))), selected);
        }
    }
}

void randomized_block_major_panels_are_single_contiguous_spans() {
    Random random(seed_word("k64r"));
    constexpr std::array<std::uint32_t, 3> output_column_blocks = {32, 64, 128};
    for (std::uint32_t case_index = 0; case_index < 128; ++case_index) {
        // The bounds of the draws are inclusive, so 0 to 2 covers the three block widths. For the
        // same reason the panel and block indices below are drawn up to their count minus one.
        const std::uint32_t output_column_block = output_column_blocks[random.size(0, 2)];
        const std::uint32_t inner_blocks = random.u32(1, 8);
        const std::uint32_t column_blocks = random.u32(1, 4);
        const std::uint32_t batches = random.u32(1, 4);
        const std::uint32_t row_panel = random.u32(0, inner_blocks - 1);
        const std::uint32_t column_block = random.u32(0, column_blocks - 1);
        // The limit is the number of blocks from the chosen one to the end, so the view stays
        // inside the tensor. With 4 blocks and block 3 chosen, the view can take just 1.
        const std::uint32_t view_column_blocks = random.u32(1, column_blocks - column_block);

        const std::uint32_t rows = 64 * inner_blocks;
        const std::uint32_t columns = column_blocks * output_column_block;
        const LowShard tensor =
            shard(Layout::block_major_matrix_storage(64, output_column_block, 1, 1, 1,
                                                     MemoryClass::Interleaved),
                  {batches, rows, columns});
        const std::uint32_t inner = 64 * row_panel;
        const std::uint32_t column = column_block * output_column_block;
        const std::uint32_t view_columns = view_column_blocks * output_column_block;
        // Spans all batches, one 64-row panel and a run of whole column blocks. Both edges fall on
        // block boundaries, which the offset formula below depends on.
        const ShardView view{
            tensor.id, TensorRegion{{0, 0, batches, batches},
                                    {1, inner, inner + 64, inner + 64},
                                    {2, column, column + view_columns, column + view_columns}}};

        const std::vector<ByteSpan> spans = ok(mapping::view_byte_spans(tensor, view));
        // Two bytes per F16 element: 2 batches of 64 rows by 64 columns make 16384 bytes.
        ZELK_CHECK_EQ(span_bytes(spans), batches * 64 * view_columns * 2);
        // Must come before `front()`, which is undefined on an empty vector.
        ZELK_CHECK(!spans.empty());
        // Blocks are stored one row panel after another, each 64 * output_column_block * 2 bytes.
        // With 4 column blocks of 32 columns, row panel 2 and column block 1 give block 2 * 4 + 1
        // = 9, at byte 9 * 4096 = 36864. The batch adds no term because the first span belongs to
        // batch 0.
        ZELK_CHECK_EQ(spans.front().offset,
                      (inner / 64 * column_blocks + column / output_column_block) * 64 *
                          output_column_block * 2);
    }
}

void randomized_attention_micro_panels_are_directly_transferable() {
    Random random(seed_word("micro!"));
    for (std::uint32_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint32_t panels = random.u32(1, 8);
        const std::uint32_t selected = random.u32(0, panels - 1);
        // Both ends share one order within a case; the next check pairs different orders.
        for (const ElementOrder& order :
             {ElementOrder::amp(AmpOrder::TransposedRight),
              ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))}) {
            const Layout layout = one_tile(order);
            const LowShard source = shard(layout, {64, 16});
            const LowShard destination = shard(layout, {64, 16 * panels});
            const std::vector<ByteSpan> source_spans =
                ok(mapping::view_byte_spans(source, full_view(source)));
            const std::vector<ByteSpan> destination_spans =
                ok(mapping::view_byte_spans(destination, column_panel_view(destination, selected)));
            // Equal totals make sure the `min` below drops no elements from either side.
            ZELK_CHECK_EQ(span_bytes(source_spans), span_bytes(destination_spans));

            const std::vector<std::uint32_t> source_offsets = element_offsets(source_spans);
            const std::vector<std::uint32_t> destination_offsets =
                element_offsets(destination_spans);
            const std::vector<std::uint32_t> source_widths = {64, 16};
            const std::vector<std::uint32_t> destination_widths = {64, 16 * panels};
            const std::size_t pairs = std::min(source_offsets.size(), destination_offsets.size());
            // Pairs the i-th stored element of the source with the i-th of the destination panel,
            // as a plain in-order byte copy would. The copy is right only if each pair names the
            // same element.
            for (std::size_t index = 0; index < pairs; ++index) {
                const auto source_coordinates = ok(mapping::physical_coordinates(
                    source, source_widths, source_offsets[index] / 2));
                const auto destination_coordinates = ok(mapping::physical_coordinates(
                    destination, destination_widths, destination_offsets[index] / 2));
                ZELK_CHECK_EQ(destination_coordinates[0], source_coordinates[0]);
                // Coordinates are relative to the whole shard, not to the view, so destination
                // columns are shifted by the panels before it. With panel 2 selected, source
                // column 5 must land on column 37.
                ZELK_CHECK_EQ(destination_coordinates[1], source_coordinates[1] + 16 * selected);
            }
        }
    }
}

void randomized_compatible_f16_micro_panel_orders_preserve_coordinates() {
    Random random(seed_word("panel!"));
    // Each pair names two different element orders that must list a 64 by 16 panel in the same
    // sequence, so that data can move between them without reordering.
    const std::array<std::pair<ElementOrder, ElementOrder>, 2> order_pairs = {
        std::pair{ElementOrder::amp(AmpOrder::Left), ElementOrder::amp(AmpOrder::TransposedRight)},
        std::pair{ElementOrder::amp(AmpOrder::TransposedLeft),
                  ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))},
    };
    for (std::uint32_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint32_t panels = random.u32(1, 8);
        const std::uint32_t selected = random.u32(0, panels - 1);
        for (const auto& [source_order, destination_order] : order_pairs) {
            const LowShard source = shard(one_tile(source_order), {64, 16 * panels});
            const LowShard destination = shard(one_tile(destination_order), {64, 16});
            const std::vector<std::uint32_t> source_offsets = element_offsets(
                ok(mapping::view_byte_spans(source, column_panel_view(source, selected))));
            const std::vector<std::uint32_t> destination_offsets =
                element_offsets(ok(mapping::view_byte_spans(destination, full_view(destination))));
            const std::size_t pairs = std::min(source_offsets.size(), destination_offsets.size());
            // One panel holds 64 * 16 = 1024 elements. Without this test, missing spans would
            // shorten the loop below, and with no pairs at all it would pass without comparing
            // anything.
            ZELK_CHECK_MSG(pairs == 1024, "case {}", case_index);

            const std::vector<std::uint32_t> source_widths = {64, 16 * panels};
            const std::vector<std::uint32_t> destination_widths = {64, 16};
            for (std::size_t index = 0; index < pairs; ++index) {
                const auto source_coordinates = ok(mapping::physical_coordinates(
                    source, source_widths, source_offsets[index] / 2));
                const auto destination_coordinates = ok(mapping::physical_coordinates(
                    destination, destination_widths, destination_offsets[index] / 2));
                ZELK_CHECK_EQ(source_coordinates[0], destination_coordinates[0]);
                // The shift is on the other side from the previous check: here the wide shard is
                // the source and the single panel is the destination.
                ZELK_CHECK_EQ(source_coordinates[1], destination_coordinates[1] + 16 * selected);
            }
        }
    }
}

void randomized_word_aligned_logical_transfers_populate_packed_storage() {
    Random random(seed_word("word_pac"));
    constexpr std::uint32_t rows = 64;
    for (std::uint32_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint32_t batches = random.u32(1, 3);
        // An even column count makes each row of F16 values a multiple of four bytes, which the
        // word alignment test below needs. The range is 4 to 96 columns.
        const std::uint32_t columns = 2 * random.u32(2, 48);
        // Rounds up to whole 16-column panels: 20 columns occupy 32, while 32 stay 32.
        const std::uint32_t physical_columns = (columns + 15) / 16 * 16;

        const LowShard source =
            shard(Layout::row_major(TensorTiling::replicated(1)), {batches, rows, columns});
        for (const ElementOrder& order :
             {ElementOrder::amp(AmpOrder::Left), ElementOrder::amp(AmpOrder::TransposedRight)}) {
            LowShard destination = shard(one_tile(order), {batches, rows, columns});
            // Only the shard is padded. The view made from it is cut back to the logical columns,
            // so its spans leave the padding out and match the source element for element.
            destination.extents[2].physical_end = physical_columns;
            ShardView destination_view = full_view(destination);
            destination_view.extents[2].physical_end = columns;

            const std::vector<ByteSpan> source_spans =
                ok(mapping::logical_view_byte_spans(source, full_view(source)));
            const std::vector<ByteSpan> destination_spans =
                ok(mapping::logical_view_byte_spans(destination, destination_view));
            const auto word_aligned = [](const std::vector<ByteSpan>& spans) {
                return std::all_of(spans.begin(), spans.end(), [](const ByteSpan& span) {
                    return span.offset % 4 == 0 && span.bytes % 4 == 0;
                });
            };
            ZELK_CHECK_MSG(word_aligned(source_spans) && word_aligned(destination_spans),
                           "case {}, order {}", case_index, order);

            const std::uint32_t logical_elements = batches * rows * columns;
            std::vector<std::uint16_t> source_data(logical_elements);
            // Numbers the elements so that a misplaced one shows up. The largest case, 3 * 64 * 96
            // = 18432 elements, fits in 16 bits, so no value repeats.
            for (std::uint32_t element = 0; element < logical_elements; ++element)
                source_data[element] = static_cast<std::uint16_t>(element);
            // Sized with the padded columns, because destination offsets count the padding that
            // the spans skip.
            std::vector<std::uint16_t> destination_data(batches * rows * physical_columns, 0);

            // Stream the source spans into the destination spans, both in order.
            std::size_t source_span = 0;
            std::uint32_t source_used = 0;
            std::size_t destination_span = 0;
            std::uint32_t destination_used = 0;
            while (source_span < source_spans.size()) {
                if (destination_span >= destination_spans.size())
                    fail(fmt::format("case {}, order {}: destination spans ran out", case_index,
                                     order));
                const ByteSpan& from = source_spans[source_span];
                const ByteSpan& to = destination_spans[destination_span];
                // Moves as much as both current spans still allow, so each pass finishes at least
                // one of them and the loop ends. A 40-byte source span over 16-byte destination
                // spans moves 16, 16 and 8 bytes, and the next source span then fills the
                // remaining 8.
                const std::uint32_t bytes =
                    std::min(from.bytes - source_used, to.bytes - destination_used);
                const std::uint32_t source_start = (from.offset + source_used) / 2;
                const std::uint32_t destination_start = (to.offset + destination_used) / 2;
                std::copy_n(source_data.begin() + source_start, bytes / 2,
                            destination_data.begin() + destination_start);
                source_used += bytes;
                destination_used += bytes;
                // The two cursors advance independently, and both move on when their spans end
                // together.
                if (source_used == from.bytes) {
                    ++source_span;
                    source_used = 0;
                }
                if (destination_used == to.bytes) {
                    ++destination_span;
                    destination_used = 0;
                }
            }

            // Reads the packed data back through the same destination spans, which must restore
            // the source sequence. Destination space that the stream never reached would make this
            // vector longer than the source, so it fails the comparison as well.
            std::vector<std::uint16_t> unpacked;
            unpacked.reserve(logical_elements);
            for (const std::uint32_t offset : element_offsets(destination_spans))
                unpacked.push_back(destination_data[offset / 2]);
            ZELK_CHECK_MSG(unpacked == source_data, "case {}, order {}", case_index, order);
        }
    }
}

}  // namespace zelk::checks::storage
