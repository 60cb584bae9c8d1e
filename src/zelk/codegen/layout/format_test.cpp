/*
 * Pins down the value behaviour of the layout types: defaults, builder copies, ordering, equality,
 * hashing, tiling factories, a table of per-order predicates and the printed forms. Two helpers
 * supply sample layouts, one building a single-axis row-major layout and the other editing one
 * field of that axis, so two samples differ in a known place. The tests share no mutable state and
 * can run in any order. Expected values are written as literals, so a changed default, reordered
 * kind or reworded debug string fails here.
 */
#include "zelk/codegen/layout/format.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zelk::codegen {
namespace {

// The axis is cut into 4 partitions of block size 1, matching the 4 tiles and 1 replica of the
// tiling around it.
Layout one_axis(std::optional<std::uint16_t> stride) {
    AxisTiling axis(TensorAxis::from_end(1), 4, 1, Padding::Reject);
    // Tests presence, not value: `one_axis(0)` stores a stride of 0, while
    // `one_axis(std::nullopt)` leaves it absent. The builder returns a changed copy, so its result
    // has to be assigned back.
    if (stride) axis = axis.with_tile_stride(*stride);
    return Layout::row_major({4, 1, {axis}});
}

// `one_axis(nullopt)` with one field of its axis changed.
Layout axis_changed(void (*change)(AxisTiling&)) {
    Layout layout = one_axis(std::nullopt);
    // Index 0 is valid because `one_axis` puts one axis in the tiling. `change` is a plain
    // function pointer, so lambdas passed here cannot capture.
    change(layout.tiling.axes[0]);
    return layout;
}

TEST(AxisTiling, NewSetsDefaultsAndBuildersChangeOneField) {
    const AxisTiling tiling(TensorAxis::from_start(1), 3, 16, Padding::Zero);
    EXPECT_EQ(tiling.padding_groups, 1u);
    // The padding multiple starts out as the block size, here 16, whereas the shard padding
    // multiple starts at 1.
    EXPECT_EQ(tiling.padding_multiple, 16u);
    EXPECT_EQ(tiling.shard_padding_multiple, 1u);
    EXPECT_EQ(tiling.tile_stride, std::nullopt);

    // Each builder result is compared as a whole object with a copy that had one field edited, so
    // a builder that also touched another field would fail. `expected` is reset from `tiling`
    // between cases to keep edits from piling up.
    AxisTiling expected = tiling;
    expected.padding_groups = 2;
    EXPECT_EQ(tiling.with_padding_groups(2), expected);
    expected = tiling;
    expected.shard_padding_multiple = 8;
    EXPECT_EQ(tiling.with_shard_padding_multiple(8), expected);
    expected = tiling;
    // A stride of 0 is a real value and must stay distinct from the absent default.
    expected.tile_stride = 0;
    EXPECT_EQ(tiling.with_tile_stride(0), expected);
}

TEST(Layout, OrderingFollowsDeclarationOrder) {
    const ElementOrder row_major = ElementOrder::row_major();
    const ElementOrder block = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
    const ElementOrder amp = ElementOrder::amp(AmpOrder::Left);
    EXPECT_LT(row_major, block);
    EXPECT_LT(block, amp);
    // The kind of block order outranks its dimensions: 64 by 16 still sorts before a transposed 1
    // by 1.
    EXPECT_LT(ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)),
              ElementOrder::block_major(BlockMajorOrder::transposed_matrix(1, 1)));

    // An absent stride orders first and makes a different key.
    EXPECT_LT(one_axis(std::nullopt), one_axis(1));
    EXPECT_NE(one_axis(std::nullopt), one_axis(1));

    // The order decides before the tiling, the tiling before the memory class.
    Layout interleaved = Layout::row_major({8, 8, {}});
    interleaved.memory_class = MemoryClass::Interleaved;
    // The left side has the larger tiling, 8 tiles against 1, and the interleaved class, yet sorts
    // first because row-major precedes amp.
    EXPECT_LT(interleaved, (Layout{amp, {1, 1, {}}, MemoryClass::Standard}));
    EXPECT_LT(Layout::row_major({1, 1, {}}), interleaved);
    // The tile count decides before the axes.
    EXPECT_LT((Layout::row_major({2, 2, {}})), one_axis(std::nullopt));
}

TEST(Layout, HashAgreesWithEquality) {
    // The entries must be pairwise different, since the loop below compares each with all later
    // ones; a repeated layout would fail the test. Several are near twins on purpose: `matrix(64,
    // 16)` and `matrix(16, 64)` hold the same two numbers in swapped places, so a hash that
    // ignored position would collide.
    const std::vector<Layout> layouts = {
        one_axis(std::nullopt),
        one_axis(1),
        one_axis(2),
        Layout::row_major(TensorTiling::replicated(4)),
        Layout{ElementOrder::amp(AmpOrder::Left), TensorTiling::replicated(4),
               MemoryClass::Standard},
        Layout{ElementOrder::amp(AmpOrder::Output), TensorTiling::replicated(4),
               MemoryClass::Standard},
        Layout{ElementOrder::amp(AmpOrder::Output), TensorTiling::replicated(4),
               MemoryClass::Interleaved},
        Layout{ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)),
               TensorTiling::replicated(4), MemoryClass::Standard},
        Layout{ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)),
               TensorTiling::replicated(4), MemoryClass::Standard},
        Layout::row_major(TensorTiling::linear(4, 8)),
        Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(2), 4)),
        Layout::row_major(TensorTiling::sharded(TensorAxis::from_start(2), 4)),
        // Each field apart, the orders' own included: the hash folds every one.
        one_axis(0),
        axis_changed([](AxisTiling& axis) { axis.axis = TensorAxis::from_start(1); }),
        axis_changed([](AxisTiling& axis) { axis.partitions = 2; }),
        axis_changed([](AxisTiling& axis) { axis.padding_groups = 2; }),
        axis_changed([](AxisTiling& axis) { axis.block_size = 2; }),
        axis_changed([](AxisTiling& axis) { axis.padding_multiple = 2; }),
        axis_changed([](AxisTiling& axis) { axis.shard_padding_multiple = 2; }),
        axis_changed([](AxisTiling& axis) { axis.padding = Padding::Zero; }),
        Layout::row_major({4, 2, {AxisTiling(TensorAxis::from_end(1), 4, 1, Padding::Reject)}}),
        Layout::row_major({2, 1, {AxisTiling(TensorAxis::from_end(1), 4, 1, Padding::Reject)}}),
        Layout{ElementOrder::amp(AmpOrder::TransposedLeft), TensorTiling::replicated(4),
               MemoryClass::Standard},
        Layout{ElementOrder::block_major(BlockMajorOrder::matrix(16, 64)),
               TensorTiling::replicated(4), MemoryClass::Standard},
        Layout{ElementOrder::block_major(BlockMajorOrder::matrix(64, 32)),
               TensorTiling::replicated(4), MemoryClass::Standard},
    };
    for (std::size_t a = 0; a < layouts.size(); ++a) {
        // The copy owns its own axes vector, so equal hashes show that the contents are hashed and
        // not the storage address.
        const Layout copy = layouts[a];
        EXPECT_EQ(std::hash<Layout>{}(copy), std::hash<Layout>{}(layouts[a]));
        // Starting at `a + 1` visits each unordered pair once and never compares a layout with
        // itself.
        for (std::size_t b = a + 1; b < layouts.size(); ++b) {
            EXPECT_NE(layouts[a], layouts[b]) << a << " " << b;
            // Unequal values may legally share a hash, so this is stricter than the hash contract:
            // it asks that these samples do not collide. After a change to the hash function, the
            // printed indices identify the colliding pair.
            EXPECT_NE(layouts[a].hash(), layouts[b].hash()) << a << " " << b;
        }
    }
}

TEST(TensorTiling, FactoriesAndLinearGrain) {
    // A grain of 0 is reported as a present 0, not as `std::nullopt`, which is kept for tilings
    // without a linear grain.
    EXPECT_EQ(TensorTiling::linear(4, 0).linear_grain(), 0u);
    EXPECT_EQ(TensorTiling::linear(4, 8).linear_grain(), 8u);
    EXPECT_EQ(TensorTiling::linear(4, 8).replicas, 1u);
    EXPECT_EQ(TensorTiling::replicated(3).linear_grain(), std::nullopt);
    EXPECT_EQ(TensorTiling::sharded(TensorAxis::from_end(2), 4).linear_grain(), std::nullopt);

    TensorTiling mixed = TensorTiling::linear(4, 8);
    // Appending another axis, even one with a single partition, is enough to make the grain
    // absent.
    mixed.axes.push_back(AxisTiling(TensorAxis::from_end(1), 1, 1, Padding::Reject));
    EXPECT_EQ(mixed.linear_grain(), std::nullopt);

    // Replication uses its argument for both the tile count and the replica count, and zero passes
    // through without being raised to 1.
    const TensorTiling empty = TensorTiling::replicated(0);
    EXPECT_EQ(empty.tile_count, 0u);
    EXPECT_EQ(empty.replicas, 0u);

    const TensorTiling sharded = TensorTiling::sharded(TensorAxis::from_end(2), 5);
    EXPECT_EQ(sharded.axes,
              std::vector{AxisTiling(TensorAxis::from_end(2), 5, 1, Padding::Reject)});
    EXPECT_EQ(sharded.tile_count, 5u);
    EXPECT_EQ(sharded.replicas, 1u);
}

TEST(ElementOrder, PredicatesFollowTheTable) {
    using Grain = std::optional<std::uint32_t>;
    using Panel = std::optional<F16MicroPanelOrder>;
    constexpr auto rows_first = F16MicroPanelOrder::RowsThenColumns;
    constexpr auto columns_first = F16MicroPanelOrder::ColumnsThenRows;
    // One expected result per predicate. An empty panel means the order has no micro-panel order,
    // and an empty grain means no linear column grain is retained at that precision.
    struct Row {
        ElementOrder order;
        bool direct;
        bool row_major_population;
        Panel panel;
        Grain f8;
        Grain f16;
        Grain f32;
    };
    // Direct and row-major population are not opposites: `TransposedRight` answers true to both
    // and `TransposedLeft` false to both. The grain can depend on precision too: `Left` gives 32,
    // 16 and 8 for f8, f16 and f32, while `Output` gives 16 for all three.
    const std::vector<Row> rows = {
        {ElementOrder::row_major(), false, true, std::nullopt, 1, 1, 1},
        {ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)),
         false,
         true,
         columns_first,
         {},
         {},
         {}},
        {ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)),
         true,
         false,
         rows_first,
         {},
         {},
         {}},
        {ElementOrder::amp(AmpOrder::Left), false, true, rows_first, 32, 16, 8},
        {ElementOrder::amp(AmpOrder::TransposedLeft), false, false, columns_first, {}, {}, {}},
        {ElementOrder::amp(AmpOrder::TransposedRight), true, true, rows_first, {}, {}, {}},
        {ElementOrder::amp(AmpOrder::Output), false, false, std::nullopt, 16, 16, 16},
        {ElementOrder::amp(AmpOrder::TransposedOutput), false, false, std::nullopt, {}, {}, {}},
    };
    for (const Row& row : rows) {
        // All rows run the same expectations, so the trace is what tells which order failed.
        SCOPED_TRACE(fmt::format("{}", row.order));
        EXPECT_EQ(row.order.requires_direct_population(), row.direct);
        EXPECT_EQ(row.order.supports_row_major_population(), row.row_major_population);
        EXPECT_EQ(row.order.f16_micro_panel_order(), row.panel);
        EXPECT_EQ(row.order.retained_linear_column_grain(Precision::f8f143(-3)), row.f8);
        EXPECT_EQ(row.order.retained_linear_column_grain(Precision::f16()), row.f16);
        EXPECT_EQ(row.order.retained_linear_column_grain(Precision::f32()), row.f32);
    }
}

TEST(TensorFormat, MicroPanelExchangeNeedsF16AndOneOrder) {
    // Fixes the tiling and memory class, leaving precision and element order as the two inputs
    // that vary.
    const auto format = [](Precision precision, ElementOrder order) {
        return TensorFormat{precision,
                            Layout{order, TensorTiling::replicated(1), MemoryClass::Standard}};
    };
    const auto left = ElementOrder::amp(AmpOrder::Left);
    const auto right = ElementOrder::amp(AmpOrder::TransposedRight);
    const auto output = ElementOrder::amp(AmpOrder::Output);
    const auto transposed_left = ElementOrder::amp(AmpOrder::TransposedLeft);
    const Precision f16 = Precision::f16();
    // By the table above, `Left` and `TransposedRight` both use rows-then-columns panels, so
    // different orders can still exchange. `TransposedLeft` uses the opposite panel order and is
    // refused.
    EXPECT_TRUE(format(f16, left).supports_f16_micro_panel_exchange(format(f16, right)));
    EXPECT_FALSE(format(f16, left).supports_f16_micro_panel_exchange(format(f16, transposed_left)));
    // Two absent panel orders would compare equal as optionals, so the check must also require
    // that one is present; identical formats are refused here.
    EXPECT_FALSE(format(f16, output).supports_f16_micro_panel_exchange(format(f16, output)));
    // The panel orders match in both remaining cases, so precision alone decides; one has the
    // wrong precision on the left, the other on the right.
    EXPECT_FALSE(
        format(Precision::f32(), left).supports_f16_micro_panel_exchange(format(f16, right)));
    EXPECT_FALSE(
        format(f16, left).supports_f16_micro_panel_exchange(format(Precision::f8f143(0), right)));
}

TEST(TensorType, HoldsShapeAndFormat) {
    const Layout layout = Layout::row_major(TensorTiling::replicated(2));
    const TensorType type({4, 6}, Precision::f16(), layout);
    EXPECT_EQ(type.shape, (TensorShape{4, 6}));
    // The constructor takes precision and layout separately and stores them together as the
    // format.
    EXPECT_EQ(type.format, (TensorFormat{Precision::f16(), layout}));
    EXPECT_EQ(layout.order, ElementOrder::row_major());
    EXPECT_EQ(layout.memory_class, MemoryClass::Standard);
}

TEST(Layout, DebugForms) {
    EXPECT_EQ(fmt::format("{}", TensorAxis::from_start(4)), "FromStart(4)");
    EXPECT_EQ(fmt::format("{}", TensorAxis::from_end(3)), "FromEnd(3)");
    EXPECT_EQ(fmt::format("{}", TensorAxis::linear()), "Linear");
    EXPECT_EQ(fmt::format("{}", ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))),
              "BlockMajor(Matrix { row_block: 64, column_block: 16 })");
    EXPECT_EQ(fmt::format("{}", ElementOrder::amp(AmpOrder::TransposedRight)),
              "Amp(TransposedRight)");
    // Pins the nested form whole, including field order and the empty axes list; `replicated(2)`
    // shows up as 2 tiles and 2 replicas.
    EXPECT_EQ(
        fmt::format("{}", Layout::row_major(TensorTiling::replicated(2))),
        "Layout { order: RowMajor, tiling: TensorTiling { tile_count: 2, replicas: 2, axes: [] }, "
        "memory_class: Standard }");
}

}  // namespace
}  // namespace zelk::codegen
