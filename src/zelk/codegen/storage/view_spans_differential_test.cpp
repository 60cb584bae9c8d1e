// View spans against the element-by-element spans they must reproduce: every
// span and error equal, on random shards, orders and views.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zelk/codegen/storage/reference_view_spans.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::storage {
namespace {

using Random = std::mt19937_64;

// Both bounds are included, and `low` must not exceed `high`. Each draw advances the shared
// engine, so adding or moving a call changes the cases that follow it in a seeded run.
std::uint32_t pick(Random& random, std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
}

// Row-major and block-major each get one draw in four and the amp orders get the other two, since
// 2 and 3 both reach the default.
ElementOrder random_order(Random& random) {
    const std::uint32_t blocks[] = {4, 8, 16, 32, 64};
    switch (pick(random, 0, 3)) {
        case 0:
            return ElementOrder::row_major();
        case 1: {
            // Indices 1 to 4 give row blocks of 8 to 64, and indices 0 to 3 give column blocks of
            // 4 to 32. A combination that ends in an error still counts, because errors are
            // compared too.
            const auto row_block = static_cast<std::uint16_t>(blocks[pick(random, 1, 4)]);
            const auto column_block = static_cast<std::uint16_t>(blocks[pick(random, 0, 3)]);
            return ElementOrder::block_major(
                pick(random, 0, 1) == 0
                    ? BlockMajorOrder::matrix(row_block, column_block)
                    : BlockMajorOrder::transposed_matrix(row_block, column_block));
        }
        default:
            return ElementOrder::amp(static_cast<AmpOrder>(pick(random, 0, 4)));
    }
}

// A shard box at some offset in the tensor, widths mostly multiples of 16
// (so that every order fits now and then), with a view inside it.
struct Case {
    low::LowShard shard;
    low::ShardView view;
};

Case random_case(Random& random) {
    const Precision precisions[] = {Precision::f16(), Precision::f32(), Precision::f8f143(0)};
    const std::uint32_t widths[] = {1, 3, 16, 32, 48, 64, 96, 128};
    const std::size_t rank = pick(random, 1, 3);
    TensorRegion shard_box;
    TensorRegion view_box;
    std::vector<std::uint32_t> shape;
    for (std::size_t axis = 0; axis < rank; ++axis) {
        const auto label = static_cast<std::uint16_t>(axis);
        // Axis 0 of a rank 3 box is the one outer axis; a width of 1 to 3 keeps the element count
        // low for the element-by-element reference.
        const std::uint32_t width =
            axis + 2 < rank ? pick(random, 1, 3) : widths[pick(random, 0, 7)];
        const std::uint32_t start = pick(random, 0, 2) * width;
        // About one axis in four has its last quarter as padding: width 16 starting at 32 holds
        // data in [32, 44) and storage in [32, 48). Widths 1 and 3 divide down to no padding.
        const std::uint32_t padding = pick(random, 0, 3) == 0 ? width / 4 : 0;
        shard_box.extents.push_back({label, start, start + width - padding, start + width});
        const std::uint32_t first = pick(random, 0, width - 1);
        const std::uint32_t last = pick(random, first, width - 1);
        // Some views take whole rows of micro-panels, others any box; some none.
        const std::uint32_t end = pick(random, 0, 19) == 0 ? first : last + 1;
        // `first` and `end` count from the shard's start, so the view stays inside the stored box
        // but may run into its padding.
        view_box.extents.push_back({label, start + first, start + end, start + end});
        shape.push_back(start + width);
    }
    Layout layout = Layout::row_major(TensorTiling::replicated(1));
    layout.order = random_order(random);
    low::LowShard shard{
        .id = low::LowShardId(0),
        .tile = 0,
        .tensor_type = TensorType(TensorShape(shape), precisions[pick(random, 0, 2)], layout),
        .extents = shard_box,
        .definition = low::ShardDefinition::Staging{}};
    return {std::move(shard), low::ShardView{low::LowShardId(0), view_box}};
}

// Success is compared first, so neither side is dereferenced without a value.
template <class Result>
void expect_same(const Result& actual, const Result& expected, const Case& drawn) {
    ASSERT_EQ(actual.has_value(), expected.has_value()) << support::debug_form(drawn.view.extents);
    if (!expected) {
        EXPECT_EQ(actual.error(), expected.error());
        return;
    }
    ASSERT_EQ(*actual, *expected) << support::debug_form(drawn.shard.tensor_type.format) << " "
                                  << support::debug_form(drawn.shard.extents) << " "
                                  << support::debug_form(drawn.view.extents);
}

TEST(ViewSpansDifferential, RandomViewsSpanAsTheElementByElementReference) {
    Random random(7);
    std::size_t spanned = 0;
    for (int round = 0; round < 4000; ++round) {
        const Case drawn = random_case(random);
        const auto spans = view_byte_spans(drawn.shard, drawn.view);
        expect_same(spans, reference::reference_view_byte_spans(drawn.shard, drawn.view), drawn);
        expect_same(logical_view_byte_spans(drawn.shard, drawn.view),
                    reference::reference_logical_view_byte_spans(drawn.shard, drawn.view), drawn);
        // A failed ASSERT returns from `expect_same` alone, so the loop has to stop itself.
        if (HasFatalFailure()) return;
        spanned += spans.has_value() && spans->size() > 1;
    }
    // Agreement on errors, empty views and single spans would show little, so more than 400 of the
    // 4000 rounds must split into several spans.
    EXPECT_GT(spanned, 400u);
}

}  // namespace
}  // namespace zelk::codegen::storage
