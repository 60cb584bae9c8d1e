/*
 * Pins down the byte spans of views with offsets worked by hand, then checks random views against
 * properties that hold for whatever was drawn. Small builders make a layout, a shard whose box
 * starts at zero and a view carrying that shard's id; tests that need padding, an offset start or
 * an invalid view alter the result afterwards. Random spans are compared byte by byte with the
 * logical spans, and the stored-order answer with a pairing of offsets from
 * `physical_byte_offset`. The engines have fixed seeds, so a failure repeats on the next run.
 */
#include "zelk/codegen/storage/view_spans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::storage {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `ByteSpan`, outside the unnamed one below. Failures then show offsets and sizes instead of raw
// object bytes.
void PrintTo(const ByteSpan& span, std::ostream* out) {
    *out << fmt::format("{}", span);
}

namespace {

namespace log = support::log;
using Spans = std::vector<ByteSpan>;

// Starts from a row-major layout for one replica and replaces the order alone, so the tiling is
// the same for whichever order is passed.
Layout one_tile(ElementOrder order) {
    Layout layout = Layout::row_major(TensorTiling::replicated(1));
    layout.order = std::move(order);
    return layout;
}

// A shard of the whole box [0, extent) per axis, no padding.
low::LowShard shard_of(Precision precision, Layout layout, const std::vector<std::uint32_t>& box,
                       std::uint32_t id = 0) {
    TensorRegion extents;
    for (std::size_t axis = 0; axis < box.size(); ++axis)
        extents.extents.push_back({static_cast<std::uint16_t>(axis), 0, box[axis], box[axis]});
    // The logging test reads tile 3 back as text from the captured event, so the two must change
    // together. The tensor shape equals the box, which means the shard holds the whole tensor.
    return low::LowShard{.id = low::LowShardId(id),
                         .tile = 3,
                         .tensor_type = TensorType(TensorShape(box), precision, std::move(layout)),
                         .extents = std::move(extents),
                         .definition = low::ShardDefinition::Value{MidValueId(0)}};
}

// Takes one half-open [start, end) range per axis and sets the logical end equal to the physical
// end. Nothing is checked against the shard, so a range outside it makes an invalid view, as the
// offset case of the logging test needs.
low::ShardView view_of(const low::LowShard& shard,
                       const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
    TensorRegion extents;
    for (std::size_t axis = 0; axis < ranges.size(); ++axis) {
        const auto [start, end] = ranges[axis];
        extents.extents.push_back({static_cast<std::uint16_t>(axis), start, end, end});
    }
    return {shard.id, std::move(extents)};
}

// `panel_width` is the block size of the added tiling axis, separate from the column block inside
// `order`. `axis` has to name the matrix columns: the tests pass from_end(1) for a matrix and
// from_end(2) for a transposed one. The random test reads the width back from the front tiling
// axis.
Layout block_major(BlockMajorOrder order, std::uint32_t panel_width, TensorAxis axis) {
    Layout layout = one_tile(ElementOrder::block_major(order));
    layout.tiling.axes.push_back(AxisTiling(axis, 1, panel_width, Padding::Zero));
    return layout;
}

TEST(ViewSpans, WorkedViews) {
    const low::LowShard row_major = shard_of(f16, one_tile(ElementOrder::row_major()), {4, 8});
    const low::ShardView rows = view_of(row_major, {{1, 3}, {2, 6}});
    // Row 1 starts at element 8, so its column 2 is element 10, byte 20, and four 2-byte elements
    // make 8 bytes. Row 2 starts 16 bytes later. Ascending and row-major order agree here, so both
    // functions give the same list.
    EXPECT_EQ(view_byte_spans(row_major, rows), (Spans{{20, 8}, {36, 8}}));
    EXPECT_EQ(logical_view_byte_spans(row_major, rows), (Spans{{20, 8}, {36, 8}}));

    const low::LowShard left = shard_of(f32, one_tile(ElementOrder::amp(AmpOrder::Left)), {2, 16});
    const low::ShardView columns = view_of(left, {{0, 2}, {4, 12}});
    // Panels are 8 columns wide and stored row by row, 64 bytes each for two rows. Columns 4 to 7
    // lie at bytes 16 and 48, columns 8 to 11 at 64 and 96. The pieces [48, 64) and [64, 80) touch
    // and merge in the ascending list, but the logical list visits 64 before 48 and keeps them
    // apart.
    EXPECT_EQ(view_byte_spans(left, columns), (Spans{{16, 16}, {48, 32}, {96, 16}}));
    EXPECT_EQ(logical_view_byte_spans(left, columns),
              (Spans{{16, 16}, {64, 16}, {48, 16}, {96, 16}}));

    // Equal but for logical_end: not the whole shard, yet the same bytes.
    const low::LowShard output =
        shard_of(f16, one_tile(ElementOrder::amp(AmpOrder::Output)), {1, 16});
    low::ShardView padded = view_of(output, {{0, 1}, {0, 16}});
    padded.extents[1].logical_end = 12;
    EXPECT_EQ(view_byte_spans(output, padded), (Spans{{0, 32}}));
    // Columns 0 and 1 lie at byte 0, columns 2 and 3 at byte 8, and column 8 comes back to byte 4.
    // Row-major order therefore jumps between pairs, although the sixteen elements fill 32 bytes
    // without a gap.
    EXPECT_EQ(logical_view_byte_spans(output, padded),
              (Spans{{0, 4}, {8, 4}, {16, 4}, {24, 4}, {4, 4}, {12, 4}, {20, 4}, {28, 4}}));
}

TEST(ViewSpans, WholeShardIsOneSpanEvenWhenEmpty) {
    low::LowShard shard = shard_of(f16, one_tile(ElementOrder::amp(AmpOrder::Left)), {3, 32});
    // The fields are axis, start, logical end and physical end. Three rows are stored, 4 to 6, and
    // the span still starts at 0, because offsets count from the shard's own first byte and not
    // from the tensor's.
    shard.extents[0] = {0, 4, 6, 7};  // stored padding and an offset start
    const low::ShardView whole{shard.id, shard.extents};
    EXPECT_EQ(view_byte_spans(shard, whole), (Spans{{0, 3 * 32 * 2}}));

    // A view equal to its shard gives one span even for zero rows, here a span of zero bytes. An
    // empty part of a shard that has elements gives no span instead, so callers must cope with
    // both forms.
    const low::LowShard empty = shard_of(f16, one_tile(ElementOrder::row_major()), {0, 8});
    EXPECT_EQ(view_byte_spans(empty, {empty.id, empty.extents}), (Spans{{0, 0}}));

    // The general path visits no element of an empty view.
    const low::LowShard rows = shard_of(f16, one_tile(ElementOrder::row_major()), {4, 8});
    EXPECT_EQ(view_byte_spans(rows, view_of(rows, {{2, 2}, {0, 8}})), Spans{});
    EXPECT_EQ(logical_view_byte_spans(rows, view_of(rows, {{2, 2}, {0, 8}})), Spans{});
}

TEST(ViewSpans, ViewsMayReachIntoStoredPadding) {
    low::LowShard shard = shard_of(f16, one_tile(ElementOrder::row_major()), {2, 8});
    shard.extents[1].logical_end = 5;
    // Columns [4, 8): one data column and three padding columns, all stored.
    low::ShardView view = view_of(shard, {{0, 2}, {4, 8}});
    view.extents[1].logical_end = 5;
    // A stored row is 8 columns of 2 bytes, so column 4 lies at byte 8 in row 0 and byte 24 in row
    // 1. The lengths follow the physical end: ending at logical column 5 would give 2 bytes per
    // row instead of 8.
    EXPECT_EQ(view_byte_spans(shard, view), (Spans{{8, 8}, {24, 8}}));
}

TEST(ViewSpans, PanelFastPathGivesOneSpanPerMatrix) {
    const low::LowShard shard =
        shard_of(f16, block_major(BlockMajorOrder::matrix(32, 16), 64, TensorAxis::from_end(1)),
                 {2, 64, 128});
    const low::ShardView view = view_of(shard, {{0, 2}, {32, 64}, {64, 128}});
    // Asked directly, because the spans from `view_byte_spans` do not show which path produced
    // them.
    EXPECT_TRUE(block_major_panel_spans(shard, view).value().has_value());
    // One matrix takes 64 * 128 * 2 = 16384 bytes. Row block 1 starts at 32 * 128 * 2 = 8192, and
    // its second panel 32 * 64 * 2 = 4096 bytes further, at 12288. The second matrix repeats this
    // 16384 bytes later, at 28672.
    EXPECT_EQ(view_byte_spans(shard, view), (Spans{{12288, 4096}, {28672, 4096}}));

    // Consecutive matrices whose panels touch merge into one span.
    const low::LowShard rows =
        shard_of(f16, block_major(BlockMajorOrder::matrix(32, 16), 64, TensorAxis::from_end(1)),
                 {3, 32, 64});
    EXPECT_EQ(view_byte_spans(rows, view_of(rows, {{0, 3}, {0, 32}, {0, 64}})),
              (Spans{{0, 3 * 32 * 64 * 2}}));
}

TEST(ViewSpans, PanelFastPathStepsAsideForOtherViewsAndOrders) {
    struct Case {
        std::string name;
        low::LowShard shard;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> view;
    };
    const auto matrix = [](std::uint16_t rb, std::uint16_t cb, std::uint32_t width, TensorAxis axis,
                           std::vector<std::uint32_t> box) {
        return shard_of(f16, block_major(BlockMajorOrder::matrix(rb, cb), width, axis), box);
    };
    // Absence means that the general path decides, not that the view is wrong. In the second case,
    // for instance, columns 16 to 79 are 64 wide, as wide as a panel, but start at 16, which is no
    // multiple of 64.
    const std::vector<Case> cases = {
        {"two row blocks",
         matrix(32, 16, 64, TensorAxis::from_end(1), {128, 128}),
         {{0, 64}, {0, 64}}},
        {"columns off the tiling block",
         matrix(32, 16, 64, TensorAxis::from_end(1), {64, 128}),
         {{0, 32}, {16, 80}}},
        {"column axis named from the start",
         matrix(32, 16, 64, TensorAxis::from_start(1), {64, 128}),
         {{0, 32}, {0, 64}}},
        {"block not a multiple of 16",
         matrix(32, 8, 8, TensorAxis::from_end(1), {64, 64}),
         {{0, 32}, {0, 8}}},
        // Blocks wider than the panel interleave the panel with its neighbour.
        {"column block wider than the panel",
         matrix(32, 32, 16, TensorAxis::from_end(1), {32, 64}),
         {{0, 32}, {16, 32}}},
    };
    for (const Case& c : cases) {
        const low::ShardView view = view_of(c.shard, c.view);
        // `value()` throws on an error, so these layouts have to be accepted and merely declined
        // by the fast path.
        EXPECT_EQ(block_major_panel_spans(c.shard, view).value(), std::nullopt) << c.name;
        auto logical = logical_view_byte_spans(c.shard, view).value();
        std::sort(logical.begin(), logical.end());
        const auto spans = view_byte_spans(c.shard, view);
        ASSERT_TRUE(spans.has_value()) << c.name;
        std::uint64_t bytes = 0;
        for (const ByteSpan& span : *spans) bytes += span.bytes;
        // Two bytes per f16 element: the first case covers 64 by 64 elements, so its spans must
        // add up to 8192 bytes.
        EXPECT_EQ(bytes, std::uint64_t{2} * (c.view[0].second - c.view[0].first) *
                             (c.view[1].second - c.view[1].first))
            << c.name;
    }
    // This reads the last case, so a new case belongs before it. The 32 by 32 block takes 2048
    // bytes, and the view owns half of it in two runs of 512 bytes, with the other columns' bytes
    // before each run.
    EXPECT_EQ(view_byte_spans(cases.back().shard, view_of(cases.back().shard, cases.back().view)),
              (Spans{{512, 512}, {1536, 512}}));

    // Storage the index maps reject is never reported as spans.
    const low::LowShard bad = matrix(24, 16, 64, TensorAxis::from_end(1), {48, 64});
    // Rows 0 to 23 are one whole row block and columns 0 to 63 one whole panel, the shape the fast
    // path looks for. The row block of 24 must still come back as an error that carries the order.
    EXPECT_EQ(view_byte_spans(bad, view_of(bad, {{0, 24}, {0, 64}})),
              std::unexpected(
                  StorageError(StorageError::BlockMajorBlock{BlockMajorOrder::matrix(24, 16)})));
}

TEST(ViewSpans, InvalidViewsAreLoggedAndRejected) {
    const low::LowShard shard = shard_of(f16, one_tile(ElementOrder::row_major()), {4, 8});
    log::CaptureReceiver capture;
    // The receiver has to be in place before the first rejected view, since the event count at the
    // end covers the whole test.
    const log::ScopedReceiver installed(capture);

    low::ShardView other = view_of(shard, {{0, 4}, {0, 8}});
    other.shard = low::LowShardId(1);
    EXPECT_EQ(view_byte_spans(shard, other),
              std::unexpected(StorageError(StorageError::WrongShard{})));
    // A view of another shard is reported to the caller without an event. This check has to come
    // before the invalid extents below, which do log.
    EXPECT_TRUE(capture.events().empty());

    struct Case {
        std::string name;
        TensorRegion extents;
    };
    // The fields of an extent are axis, start, logical end and physical end. Each case breaks one
    // rule against the 4 by 8 shard; the last one, for example, has a physical end of 9 where
    // storage stops at 8.
    const std::vector<Case> cases = {
        {"fewer extents", {{0, 0, 4, 4}}},
        {"another axis", {{0, 0, 4, 4}, {2, 0, 8, 8}}},
        {"logical end below start", {{0, 2, 1, 4}, {1, 0, 8, 8}}},
        {"logical end above physical end", {{0, 0, 4, 3}, {1, 0, 8, 8}}},
        {"beyond the shard", {{0, 0, 4, 4}, {1, 0, 8, 9}}},
    };
    for (const Case& c : cases) {
        const low::ShardView view{shard.id, c.extents};
        EXPECT_EQ(view_byte_spans(shard, view),
                  std::unexpected(StorageError(StorageError::InvalidView{})))
            << c.name;
        EXPECT_EQ(logical_view_byte_spans(shard, view),
                  std::unexpected(StorageError(StorageError::InvalidView{})))
            << c.name;
    }
    // The view starts at row 0 and the shard at row 1, so the lower bound is tested here as the
    // upper one was above. Calling `validate_view` directly adds one event to the count.
    low::LowShard offset = shard;
    offset.extents[0].start = 1;
    EXPECT_EQ(validate_view(offset, view_of(offset, {{0, 4}, {0, 8}})),
              std::unexpected(StorageError(StorageError::InvalidView{})));

    const auto events = capture.events();
    // Five cases with two calls each, plus the direct validation, make 11. An exact count also
    // catches a rejection that logs twice on its way through the span functions.
    ASSERT_EQ(events.size(), 2 * cases.size() + 1);
    // The first event comes from the first case, which is why the view extents are compared with
    // `cases.front()` below.
    const log::CapturedRecord& event = events.front();
    EXPECT_EQ(event.level, log::Level::Error);
    EXPECT_EQ(event.target, "zelk_codegen::storage");
    EXPECT_EQ(event.message, "tensor view falls outside its storage shard");
    std::vector<std::string> names;
    for (const log::CapturedField& field : event.fields) names.push_back(field.name);
    // Comparing vectors fixes the order of the fields as well as their names.
    EXPECT_EQ(names, (std::vector<std::string>{"shard", "tile", "shape", "layout", "shard_extents",
                                               "view_extents"}));
    EXPECT_EQ(event.field("shard"), "LowShardId(0)");
    EXPECT_EQ(event.field("tile"), "3");
    EXPECT_EQ(event.field("shard_extents"), fmt::format("{}", shard.extents));
    EXPECT_EQ(event.field("view_extents"), fmt::format("{}", cases.front().extents));
}

// Coordinates are those of the tensor, so the owner's first element is (2, 16) and not (0, 0).
// Rows 4 and 5 are padding but still take up storage, which makes a panel 4 rows high.
TEST(ViewSpans, PhysicalByteOffsetInsideItsOwner) {
    const TensorRegion owner{{0, 2, 4, 6}, {1, 16, 32, 32}};
    const ElementOrder left = ElementOrder::amp(AmpOrder::Left);
    EXPECT_EQ(physical_byte_offset(left, f32, owner, std::vector<std::uint32_t>{2, 16}), 0u);
    // Row 1 of column 9 of the 4 x 16 box: panel 1 (4 rows of 8), row 1, column 1.
    EXPECT_EQ(physical_byte_offset(left, f32, owner, std::vector<std::uint32_t>{3, 25}),
              (32u + 8u + 1u) * 4u);
    // The physical end is exclusive, so row 6 is already outside. Row 1 lies before the start,
    // where the unsigned difference 1 - 2 would wrap to a huge offset if it were not rejected. A
    // coordinate list shorter than the rank is an error too.
    EXPECT_EQ(physical_byte_offset(left, f32, owner, std::vector<std::uint32_t>{6, 16}),
              std::unexpected(StorageError(StorageError::InvalidView{})));
    EXPECT_EQ(physical_byte_offset(left, f32, owner, std::vector<std::uint32_t>{1, 16}),
              std::unexpected(StorageError(StorageError::InvalidView{})));
    EXPECT_EQ(physical_byte_offset(left, f32, owner, std::vector<std::uint32_t>{2}),
              std::unexpected(StorageError(StorageError::InvalidView{})));
}

// Random views of shards of every order: the spans are ascending, apart and
// cover exactly the bytes of the logical spans.
TEST(ViewSpans, SpansAreMaximalAndCoverTheLogicalBytes) {
    std::mt19937 random(7);
    // Gives a value in [0, below). `below` must be at least 1, because 0 - 1 wraps to the largest
    // unsigned value.
    const auto draw = [&](std::uint32_t below) {
        return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(random);
    };
    struct Shape {
        Layout layout;
        std::vector<std::uint32_t> box;
    };
    const std::vector<Shape> shapes = {
        {one_tile(ElementOrder::row_major()), {3, 5, 7}},
        {one_tile(ElementOrder::row_major()), {37}},
        {one_tile(ElementOrder::row_major()), {2, 3, 4, 5}},
        {one_tile(ElementOrder::amp(AmpOrder::Left)), {2, 5, 32}},
        {one_tile(ElementOrder::amp(AmpOrder::TransposedLeft)), {2, 32, 5}},
        {one_tile(ElementOrder::amp(AmpOrder::Output)), {3, 3, 32}},
        {one_tile(ElementOrder::amp(AmpOrder::TransposedOutput)), {32, 3}},
        {one_tile(ElementOrder::amp(AmpOrder::TransposedRight)), {2, 32, 32}},
        {block_major(BlockMajorOrder::matrix(32, 16), 32, TensorAxis::from_end(1)), {2, 64, 64}},
        {block_major(BlockMajorOrder::transposed_matrix(16, 16), 16, TensorAxis::from_end(2)),
         {2, 32, 32}},
    };
    for (const Shape& shape : shapes) {
        const low::LowShard shard = shard_of(f16, shape.layout, shape.box);
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
            for (const std::uint32_t extent : shape.box) {
                // The start may equal the extent, which leaves an empty range: for extent 5 and
                // start 5 the second draw is draw(1) = 0, giving [5, 5). The added 1 keeps both
                // arguments above zero.
                const std::uint32_t start = draw(extent + 1);
                ranges.emplace_back(start, start + draw(extent - start + 1));
            }
            // Some views take whole panels, to reach the fast path.
            if (trial % 4 == 0 && shape.layout.order.block_major_order()) {
                // In a transposed matrix the rows of the order run along axis 2 and its columns
                // along axis 1, so the two ranges trade places.
                const bool transposed = shape.layout.order.block_major_order()->kind ==
                                        BlockMajorOrder::Kind::TransposedMatrix;
                const std::uint32_t rb = shape.layout.order.block_major_order()->row_block;
                const std::uint32_t w = shape.layout.tiling.axes.front().block_size;
                auto& rows = ranges[transposed ? 2 : 1];
                auto& columns = ranges[transposed ? 1 : 2];
                // Drawing a block index and multiplying keeps the start aligned: 64 rows in blocks
                // of 32 give a start of 0 or 32. The column range does the same with the panel
                // width.
                rows.first = rb * draw(shape.box[transposed ? 2 : 1] / rb);
                rows.second = rows.first + rb;
                columns.first = w * draw(shape.box[transposed ? 1 : 2] / w);
                columns.second = columns.first + w;
                ranges[0] = {0, shape.box[0]};
            }
            const low::ShardView view = view_of(shard, ranges);
            const std::string label = fmt::format("{} {}", shape.layout.order, view.extents);
            // `value()` throws on an error, so each shape in the table must be one that its order
            // accepts and each drawn view must be valid.
            const Spans spans = view_byte_spans(shard, view).value();
            Spans logical = logical_view_byte_spans(shard, view).value();
            for (std::size_t index = 1; index < spans.size(); ++index) {
                // Strictly greater, because equality would mean two touching spans that should
                // have been merged: {0, 8} followed by {8, 8} fails.
                ASSERT_GT(spans[index].offset, spans[index - 1].offset + spans[index - 1].bytes)
                    << label;
            }
            // The bytes of `spans` are compared as they come, since the loop above has shown them
            // ascending. The logical spans may run backwards, so their bytes are sorted first; a
            // byte listed twice would survive the sort and fail the comparison.
            std::vector<std::uint32_t> covered;
            std::vector<std::uint32_t> expected;
            for (const ByteSpan& span : spans)
                for (std::uint32_t b = span.offset; b < span.offset + span.bytes; ++b)
                    covered.push_back(b);
            for (const ByteSpan& span : logical)
                for (std::uint32_t b = span.offset; b < span.offset + span.bytes; ++b)
                    expected.push_back(b);
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(covered, expected) << label;
        }
    }
}

// Two views list their elements in one stored order where pairing their
// elements by coordinates pairs their offsets in ascending order on both
// sides: worked cases, then random views of two shards of each order against
// that pairing element by element.
TEST(StoredInOneOrder, PairsEachElementWithItsOwnOnlyWhereTheOrdersAgree) {
    const Layout blocks =
        block_major(BlockMajorOrder::matrix(64, 16), 16, TensorAxis::from_end(1));
    const low::LowShard source = shard_of(f32, blocks, {1, 64, 48}, 0);
    const low::LowShard head = shard_of(f32, blocks, {1, 64, 16}, 1);
    const low::LowShard rows = shard_of(f32, one_tile(ElementOrder::row_major()), {1, 64, 48}, 2);
    const low::LowShard head_rows =
        shard_of(f32, one_tile(ElementOrder::row_major()), {1, 64, 16}, 3);
    // The shards are held by reference and must outlive the table, while the views are held by
    // value.
    struct Case {
        const char* name;
        const low::LowShard& a;
        low::ShardView a_view;
        const low::LowShard& b;
        low::ShardView b_view;
        bool one_order;
    };
    // Paired views have equal widths on each axis, so elements match by their place in the view.
    // Rows 3 to 8 and columns 5 to 20 pair with rows 0 to 5 and columns 0 to 15, for example, both
    // 6 by 16.
    const std::vector<Case> cases = {
        {"row-major boxes anywhere", rows, view_of(rows, {{0, 1}, {3, 9}, {5, 21}}), head_rows,
         view_of(head_rows, {{0, 1}, {0, 6}, {0, 16}}), true},
        {"two orders", rows, view_of(rows, {{0, 1}, {0, 64}, {16, 32}}), head,
         view_of(head, {{0, 1}, {0, 64}, {0, 16}}), false},
        {"a column block into a column block", source, view_of(source, {{0, 1}, {0, 64}, {16, 32}}),
         head, view_of(head, {{0, 1}, {0, 64}, {0, 16}}), true},
        // Columns 24..40 straddle two column blocks of the source.
        {"a head starting inside a column block", source,
         view_of(source, {{0, 1}, {0, 64}, {24, 40}}), head,
         view_of(head, {{0, 1}, {0, 64}, {0, 16}}), false},
        // Rows of one column block at another phase of the row blocks keep
        // their panels in order.
        {"rows at another phase of one column block", source,
         view_of(source, {{0, 1}, {8, 40}, {16, 32}}), head,
         view_of(head, {{0, 1}, {32, 64}, {0, 16}}), true},
    };
    for (const Case& test : cases)
        EXPECT_EQ(stored_in_one_order(test.a, test.a_view, test.b, test.b_view), test.one_order)
            << test.name;

    std::mt19937 random(11);
    const auto draw = [&](std::uint32_t below) {
        return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(random);
    };
    struct Pair {
        Layout layout;
        std::vector<std::uint32_t> a;
        std::vector<std::uint32_t> b;
    };
    const std::vector<Pair> pairs = {
        {one_tile(ElementOrder::amp(AmpOrder::Left)), {2, 16, 32}, {1, 8, 48}},
        {one_tile(ElementOrder::amp(AmpOrder::Output)), {3, 3, 32}, {2, 5, 48}},
        {one_tile(ElementOrder::amp(AmpOrder::TransposedRight)), {2, 32, 32}, {1, 48, 16}},
        {block_major(BlockMajorOrder::matrix(32, 16), 32, TensorAxis::from_end(1)), {2, 64, 64},
         {1, 32, 48}},
        {block_major(BlockMajorOrder::transposed_matrix(16, 16), 16, TensorAxis::from_end(2)),
         {2, 32, 32}, {1, 48, 16}},
    };
    for (const Pair& pair : pairs) {
        // Both shards of a pair take the same precision, because elements of two sizes are outside
        // the question of order.
        for (const Precision precision : {f16, f32}) {
            const low::LowShard a = shard_of(precision, pair.layout, pair.a, 0);
            const low::LowShard b = shard_of(precision, pair.layout, pair.b, 1);
            for (int trial = 0; trial < 60; ++trial) {
                std::vector<std::pair<std::uint32_t, std::uint32_t>> a_ranges;
                std::vector<std::pair<std::uint32_t, std::uint32_t>> b_ranges;
                for (std::size_t axis = 0; axis < pair.a.size(); ++axis) {
                    // The width is at least 1 and fits both boxes, so the views have the same
                    // shape and are not empty. With extents 16 and 8 and width 8, `a` may start at
                    // 0 to 8 and `b` at 0.
                    const std::uint32_t width =
                        1 + draw(std::min(pair.a[axis], pair.b[axis]));
                    const std::uint32_t a_start = draw(pair.a[axis] - width + 1);
                    const std::uint32_t b_start = draw(pair.b[axis] - width + 1);
                    a_ranges.emplace_back(a_start, a_start + width);
                    b_ranges.emplace_back(b_start, b_start + width);
                }
                const low::ShardView a_view = view_of(a, a_ranges);
                const low::ShardView b_view = view_of(b, b_ranges);
                // Offsets of both views' elements in the views' row-major order.
                std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets;
                std::vector<std::uint32_t> at_a(a_ranges.size());
                std::vector<std::uint32_t> at_b(b_ranges.size());
                // A lambda cannot name itself, so it is passed to itself as `self`. It walks the
                // axes from the outermost in, keeps both coordinate lists in step and records one
                // pair of offsets when no axis is left.
                const auto visit = [&](const auto& self, std::size_t axis) -> void {
                    if (axis == a_ranges.size()) {
                        offsets.emplace_back(
                            physical_byte_offset(pair.layout.order, precision, a.extents, at_a)
                                .value(),
                            physical_byte_offset(pair.layout.order, precision, b.extents, at_b)
                                .value());
                        return;
                    }
                    for (std::uint32_t i = 0; i < a_ranges[axis].second - a_ranges[axis].first;
                         ++i) {
                        at_a[axis] = a_ranges[axis].first + i;
                        at_b[axis] = b_ranges[axis].first + i;
                        self(self, axis + 1);
                    }
                };
                visit(visit, 0);
                // Pairs sort by their first member, which puts the elements in the order `a`
                // stores them. The views share an order exactly when the offsets in `b` then rise
                // too: (0, 0), (4, 8), (8, 4) does not qualify.
                std::ranges::sort(offsets);
                const bool expected = std::ranges::is_sorted(
                    offsets, {}, &std::pair<std::uint32_t, std::uint32_t>::second);
                EXPECT_EQ(stored_in_one_order(a, a_view, b, b_view), expected)
                    << fmt::format("{} {} {} against {}", pair.layout.order, precision,
                                   a_view.extents, b_view.extents);
            }
        }
    }
}

}  // namespace
}  // namespace zelk::codegen::storage
