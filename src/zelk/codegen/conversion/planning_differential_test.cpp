// The planner against the plain block-by-block planning it must reproduce:
// every mapping, copy and error equal, on random layouts and on board grids.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/conversion/reference_planning.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen {
namespace {

using Random = std::mt19937_64;

std::uint32_t pick(Random& random, std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
}

template <class T>
const T& pick_of(Random& random, const std::vector<T>& values) {
    return values[pick(random, 0, static_cast<std::uint32_t>(values.size() - 1))];
}

ElementOrder random_order(Random& random) {
    switch (pick(random, 0, 3)) {
        case 0:
            return ElementOrder::row_major();
        case 1: {
            const auto row_block =
                static_cast<std::uint16_t>(pick_of<std::uint32_t>(random, {8, 16, 32, 64}));
            const auto column_block =
                static_cast<std::uint16_t>(pick_of<std::uint32_t>(random, {4, 8, 16, 32}));
            return ElementOrder::block_major(
                pick(random, 0, 1) == 0
                    ? BlockMajorOrder::matrix(row_block, column_block)
                    : BlockMajorOrder::transposed_matrix(row_block, column_block));
        }
        default:
            return ElementOrder::amp(static_cast<AmpOrder>(pick(random, 0, 4)));
    }
}

// A tiling of up to two axes over up to 12 tiles, with replicas, padding
// groups, shard padding and explicit strides now and then.
TensorTiling random_tiling(Random& random, std::size_t rank) {
    TensorTiling tiling;
    tiling.replicas = static_cast<std::uint16_t>(pick(random, 1, 2));
    std::uint32_t tiles = tiling.replicas;
    const std::size_t tiled =
        pick(random, 0, std::min<std::uint32_t>(2, static_cast<std::uint32_t>(rank)));
    std::vector<std::uint16_t> axes;
    for (std::uint16_t axis = 0; axis < rank; ++axis) axes.push_back(axis);
    std::shuffle(axes.begin(), axes.end(), random);
    for (std::size_t entry = 0; entry < tiled; ++entry) {
        const auto partitions = static_cast<std::uint16_t>(pick(random, 1, 3));
        AxisTiling axis(TensorAxis::from_start(axes[entry]), partitions,
                        pick_of<std::uint32_t>(random, {1, 2, 4, 8, 16, 32}),
                        pick(random, 0, 1) == 0 ? Padding::Zero : Padding::Reject);
        if (pick(random, 0, 5) == 0)
            axis = axis.with_shard_padding_multiple(pick_of<std::uint32_t>(random, {2, 16}));
        if (pick(random, 0, 7) == 0 && partitions % 2 == 0) axis = axis.with_padding_groups(2);
        tiling.axes.push_back(axis);
        tiles *= partitions;
    }
    if (tiling.axes.size() == 2 && pick(random, 0, 3) == 0) {
        // The same tiles, the partitions numbered the other way round.
        const std::uint32_t second = tiling.axes[1].partitions;
        tiling.axes[1] =
            tiling.axes[1].with_tile_stride(static_cast<std::uint16_t>(tiling.replicas));
        tiling.axes[0] =
            tiling.axes[0].with_tile_stride(static_cast<std::uint16_t>(tiling.replicas * second));
    }
    tiling.tile_count = static_cast<std::uint16_t>(tiles);
    if (pick(random, 0, 9) == 0)
        return TensorTiling::linear(static_cast<std::uint16_t>(pick(random, 1, 4)),
                                    pick_of<std::uint32_t>(random, {8, 16, 32}));
    return tiling;
}

Layout random_layout(Random& random, std::size_t rank) {
    return Layout{random_order(random), random_tiling(random, rank), MemoryClass::Standard};
}

TensorShape random_shape(Random& random) {
    std::vector<std::uint32_t> extents;
    const std::size_t rank = pick(random, 1, 3);
    for (std::size_t axis = 0; axis < rank; ++axis) {
        extents.push_back(axis + 2 < rank
                              ? pick(random, 1, 3)
                              : pick_of<std::uint32_t>(random, {16, 24, 32, 48, 64, 96, 7, 40}));
    }
    return TensorShape(extents);
}

bool same_mapping(const ConversionMapping& a, const ConversionMapping& b) {
    return a.source_shard == b.source_shard && a.source_tile == b.source_tile &&
           a.source_storage == b.source_storage && a.destination_shard == b.destination_shard &&
           a.destination_tile == b.destination_tile &&
           a.destination_storage == b.destination_storage && a.region == b.region &&
           a.copies == b.copies;
}

void expect_same_plan(const TensorShape& shape, Precision precision, const Layout& from,
                      const Layout& to, ConversionStrategy strategy) {
    const auto planned = plan_conversion_mappings(shape, precision, from, to, strategy);
    const auto expected =
        reference::reference_plan_conversion_mappings(shape, precision, from, to, strategy);
    ASSERT_EQ(planned.has_value(), expected.has_value())
        << support::debug_form(from) << " -> " << support::debug_form(to);
    if (!expected) {
        EXPECT_EQ(planned.error(), expected.error()) << support::debug_form(expected.error());
        return;
    }
    ASSERT_EQ(planned->size(), expected->size());
    for (std::size_t index = 0; index < expected->size(); ++index)
        ASSERT_TRUE(same_mapping((*planned)[index], (*expected)[index]))
            << "mapping " << index << ": " << support::debug_form((*planned)[index]) << " vs "
            << support::debug_form((*expected)[index]);
}

const std::vector<Precision> precisions = {Precision::f16(), Precision::f32(),
                                           Precision::f8f143(0)};
const std::vector<ConversionStrategy> strategies = {
    ConversionStrategy::DirectRetile, ConversionStrategy::DirectLogical,
    ConversionStrategy::StageLogicalThenTransform, ConversionStrategy::LocalKernel};

TEST(PlanningDifferential, RandomLayoutsPlanAsTheBlockByBlockReference) {
    Random random(42);
    std::size_t planned = 0;
    for (int round = 0; round < 3000; ++round) {
        const TensorShape shape = random_shape(random);
        const Precision precision = pick_of(random, precisions);
        const Layout from = random_layout(random, shape.rank());
        Layout to = random_layout(random, shape.rank());
        if (pick(random, 0, 2) == 0) to.order = from.order;
        const ConversionStrategy strategy = pick_of(random, strategies);
        expect_same_plan(shape, precision, from, to, strategy);
        if (HasFatalFailure()) return;
        planned += plan_conversion_mappings(shape, precision, from, to, strategy).has_value();
    }
    // Enough of the draws plan copies for the comparison to mean something.
    EXPECT_GT(planned, 300u);
}

TEST(PlanningDifferential, BoardGridsPlanAsTheBlockByBlockReference) {
    const TensorShape shape{2944, 1024};
    const std::vector<std::pair<Layout, Layout>> pairs = {
        {Layout::amp_output_grid(64, 1472, 46, 32, GridOrder::ColumnsFast),
         Layout::amp_output_grid(64, 1472, 32, 46, GridOrder::RowsFast)},
        {Layout::row_sharded(1472),
         Layout::amp_left_grid(64, 1472, 46, 32, GridOrder::ColumnsFast)},
        {Layout::amp_left_result_grid(64, 1472, 46, 32, GridOrder::RowsFast),
         Layout::amp_transposed_output_grid(64, 1472, 46, 32, GridOrder::ColumnsFast)},
    };
    for (const auto& [from, to] : pairs) {
        for (const ConversionStrategy strategy : strategies) {
            expect_same_plan(shape, Precision::f16(), from, to, strategy);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace zelk::codegen
