#include "zelk/codegen/cost/split_heads.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "zelk/codegen/cost/tavr_model.hpp"

namespace zelk::codegen::cost {
namespace {

Layout one_tile(ElementOrder order) {
    return Layout{order, TensorTiling::replicated(1), MemoryClass::Standard};
}

TensorType left(TensorShape shape, Precision precision = Precision::f16()) {
    return TensorType(std::move(shape), precision, one_tile(ElementOrder::amp(AmpOrder::Left)));
}

// Heads of a [1, rows, heads x columns] source as attention queries: one
// tile per head, the head width padded to 16.
TensorType query_heads(std::uint32_t heads, std::uint32_t rows, std::uint32_t columns) {
    return TensorType(TensorShape{heads, rows, columns}, Precision::f16(),
                      Layout::attention_query(static_cast<std::uint16_t>(heads), 1));
}

// A source whose last axis is tiled once, with `groups` padding groups.
TensorType grouped_source(TensorShape shape, TensorAxis column_axis, std::uint16_t groups) {
    return TensorType(
        std::move(shape), Precision::f16(),
        Layout{ElementOrder::amp(AmpOrder::Left),
               {1, 1, {AxisTiling(column_axis, 1, 1, Padding::Zero).with_padding_groups(groups)}},
               MemoryClass::Standard});
}

OperatorDispatch flash_attention(std::uint32_t query_rows, std::uint32_t key_rows) {
    return OperatorDispatch::Attention{AttentionPlan{
        .kernel = {Precision::f16(), AccumulationPrecision::F32, GemmWeightLoad::Standard},
        .blocking = AttentionBlocking::Flash{query_rows, key_rows},
        .padding = {16, 16}}};
}

const OperatorDispatch pointwise =
    OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal};

TEST(SplitHeadsWords, PricesSixteenElementWordsAndClearsPadding) {
    // 1000 elements without padding: 63 words of 160 cycles.
    EXPECT_EQ(split_heads_word_fragment_cycles(left({1, 25, 40})), 10080u);
    EXPECT_EQ(split_heads_word_fragment_cycles(
                  TensorType(TensorShape{1, 25, 40}, Precision::f16(),
                             one_tile(ElementOrder::amp(AmpOrder::TransposedRight)))),
              10080u);
    // Width 40 padded to 48: 1200 elements in 75 words, 2400 bytes cleared at
    // 48 per cycle after one launch.
    EXPECT_EQ(split_heads_word_fragment_cycles(query_heads(1, 25, 40)), 12000u + 50 + 11);
}

TEST(SplitHeadsWords, AbsentForOtherPrecisionsOddWidthsAndOrders) {
    EXPECT_EQ(split_heads_word_fragment_cycles(left({1, 25, 40}, Precision::f32())), std::nullopt);
    EXPECT_EQ(split_heads_word_fragment_cycles(left({1, 25, 39})), std::nullopt);
    EXPECT_EQ(split_heads_word_fragment_cycles(left(TensorShape{})), std::nullopt);
    for (const ElementOrder order :
         {ElementOrder::amp(AmpOrder::Output), ElementOrder::amp(AmpOrder::TransposedLeft),
          ElementOrder::row_major()}) {
        EXPECT_EQ(split_heads_word_fragment_cycles(
                      TensorType(TensorShape{1, 25, 40}, Precision::f16(), one_tile(order))),
                  std::nullopt)
            << fmt::format("{}", order);
    }
}

TEST(SplitHeadPanels, ScalesTheWordCyclesByTheHeadsPanelPieces) {
    struct Case {
        std::uint32_t source_columns;
        std::uint32_t heads;
        std::uint32_t head_columns;
        std::optional<std::uint64_t> expected;
    };
    // The destination's own word-fragment price is the baseline.
    const auto baseline = [](std::uint32_t heads, std::uint32_t columns) {
        return *split_heads_word_fragment_cycles(query_heads(heads, 8, columns));
    };
    const std::vector<Case> cases = {
        // Every head starts on a source panel boundary.
        {64, 4, 16, baseline(4, 16)},
        // Heads of 8 straddle no boundary either: one piece each.
        {32, 4, 8, baseline(4, 8)},
        // The second head of 24 starts mid-panel: 5 pieces against 4.
        {48, 2, 24, (baseline(2, 24) * 5 + 3) / 4},
        // Heads of 40 from 80: 3 + 5 pieces against 6.
        {80, 2, 40, (baseline(2, 40) * 8 + 5) / 6},
        // 30 does not divide 100.
        {100, 3, 30, std::nullopt},
    };
    for (const Case& c : cases) {
        const TensorType source = left({1, 8, c.source_columns});
        const TensorType heads = query_heads(c.heads, 8, c.head_columns);
        EXPECT_EQ(split_head_panel_exchange_cycles(source, heads, heads), c.expected)
            << c.source_columns << " / " << c.head_columns;
    }
    EXPECT_EQ(baseline(2, 24), 2582u);  // the 5/4 case rounds up: 3228
}

TEST(SplitHeadPanels, AbsentWithoutAxesZeroWidthOrDestinationPrice) {
    const TensorType heads = query_heads(2, 8, 24);
    EXPECT_EQ(split_head_panel_exchange_cycles(left(TensorShape{}), heads, heads), std::nullopt);
    EXPECT_EQ(split_head_panel_exchange_cycles(left({1, 8, 48}), left(TensorShape{}), heads),
              std::nullopt);
    EXPECT_EQ(split_head_panel_exchange_cycles(left({1, 8, 48}), left({2, 8, 0}), heads),
              std::nullopt);
    EXPECT_EQ(split_head_panel_exchange_cycles(left({1, 8, 48}), heads,
                                               left({2, 8, 24}, Precision::f32())),
              std::nullopt);
}

TEST(SplitHeadPanels, SourceGroupedByHeadsCountsAsAligned) {
    const TensorType heads = query_heads(2, 8, 24);
    const std::uint64_t aligned = *split_heads_word_fragment_cycles(heads);
    const std::uint64_t ungrouped =
        *split_head_panel_exchange_cycles(left({1, 8, 48}), heads, heads);
    ASSERT_GT(ungrouped, aligned);
    // The last axis named from either end; only a group per head counts.
    EXPECT_EQ(split_head_panel_exchange_cycles(
                  grouped_source({1, 8, 48}, TensorAxis::from_end(1), 2), heads, heads),
              aligned);
    EXPECT_EQ(split_head_panel_exchange_cycles(
                  grouped_source({1, 8, 48}, TensorAxis::from_start(2), 2), heads, heads),
              aligned);
    EXPECT_EQ(split_head_panel_exchange_cycles(
                  grouped_source({1, 8, 48}, TensorAxis::from_end(1), 3), heads, heads),
              ungrouped);
}

TEST(SplitHeadPanels, ManyNarrowHeadsAreCountedWithoutVisitingEach) {
    // 2^30 heads of 2 columns: every head is one piece, so the price is the baseline.
    const TensorType source = left({1, 1, 0x80000000u});
    const TensorType heads = left({4, 1, 2});
    EXPECT_EQ(split_head_panel_exchange_cycles(source, heads, heads),
              split_heads_word_fragment_cycles(heads));
}

TEST(DeferredSplitInput, LeftConsumerExchangesPanelsOrGathersAndPacks) {
    const TensorType heads = query_heads(2, 8, 24);
    // Same panel order: the panel exchange, all of it exchange.
    EXPECT_EQ(deferred_split_input_cycles(left({1, 8, 48}), heads, heads, pointwise),
              (DeferredInputPrice{3228, 3228}));
    // An F32 Output source: unpack 384 elements, gather 256 elements of 2
    // bytes, pack them into Left order.
    const TensorType source(TensorShape{1, 8, 48}, Precision::f32(),
                            one_tile(ElementOrder::amp(AmpOrder::Output)));
    EXPECT_EQ(deferred_split_input_cycles(source, heads, heads, pointwise),
              (DeferredInputPrice{3851 + 64 + 1035, 0}));
}

TEST(DeferredSplitInput, OtherConsumersMovePanelsOfKeyBlocks) {
    const TensorType logical = query_heads(2, 8, 24);
    // Keys of 8 rows padded to 64, width 24 padded to 32: two panels per block.
    const TensorType keys(TensorShape{2, 8, 24}, Precision::f16(), Layout::attention_key(2, 1));
    // Direct: the panel exchange of the keys (20577 x 5 / 4 rounded up) plus
    // one block's second panel of 64 x 16 elements.
    EXPECT_EQ(deferred_split_input_cycles(left({1, 8, 48}), logical, keys, pointwise),
              (DeferredInputPrice{25722 + 512, 25722 + 512}));
    // Through row-major: two flash blocks of 4 rows, two owners of 4 query
    // rows, each gathering and packing two panels of 64 elements.
    const TensorType source(TensorShape{1, 8, 48}, Precision::f32(),
                            one_tile(ElementOrder::amp(AmpOrder::Output)));
    EXPECT_EQ(deferred_split_input_cycles(source, logical, keys, flash_attention(4, 4)),
              (DeferredInputPrice{64 + 2 * (16 + 203) + 3851, 64}));
}

TEST(DeferredSplitInput, ModelCallsFallBackWhereThePriceIsAbsent) {
    const TavrCostModel model;
    const TensorType heads = query_heads(2, 8, 24);
    const TensorType source = left({1, 8, 48});
    const DeferredTransform split = DeferredTransform::SplitLastAxisIntoLeading{2};
    EXPECT_EQ(model.deferred_input_cycles(split, source, heads, heads, pointwise, 7), 3228u);
    EXPECT_EQ(model.deferred_input_exchange_cycles(split, source, heads, heads, pointwise, 7),
              3228u);

    const DeferredTransform nothing = DeferredTransform::SplitLastAxisIntoLeading{0};
    EXPECT_EQ(model.deferred_input_cycles(nothing, source, heads, heads, pointwise, 7), 7u);
    EXPECT_EQ(model.deferred_input_exchange_cycles(nothing, source, heads, heads, pointwise, 7),
              0u);

    const TensorType flat = left({8, 48});
    EXPECT_EQ(model.deferred_input_cycles(split, flat, heads, heads, pointwise, 7), 7u);
    EXPECT_EQ(model.deferred_input_exchange_cycles(split, flat, heads, heads, pointwise, 7), 0u);
    EXPECT_EQ(model.deferred_input_cycles(split, source, left({16, 24}), heads, pointwise, 7), 7u);
}

}  // namespace
}  // namespace zelk::codegen::cost
