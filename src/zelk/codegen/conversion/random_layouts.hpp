#pragma once

// Test support: random shapes and layouts for comparing conversion planning
// and pricing with their plain references: every element order, replicas,
// one or two tiled axes, padding groups, shard padding, explicit strides and
// linear ownership.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/axis.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"

namespace zelk::codegen::random_layouts {

using Random = std::mt19937_64;

inline std::uint32_t pick(Random& random, std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
}

template <class T>
const T& pick_of(Random& random, const std::vector<T>& values) {
    return values[pick(random, 0, static_cast<std::uint32_t>(values.size() - 1))];
}

inline ElementOrder random_order(Random& random) {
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
inline TensorTiling random_tiling(Random& random, std::size_t rank) {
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

inline Layout random_layout(Random& random, std::size_t rank) {
    return Layout{random_order(random), random_tiling(random, rank), MemoryClass::Standard};
}

inline TensorShape random_shape(Random& random) {
    std::vector<std::uint32_t> extents;
    const std::size_t rank = pick(random, 1, 3);
    for (std::size_t axis = 0; axis < rank; ++axis) {
        extents.push_back(axis + 2 < rank
                              ? pick(random, 1, 3)
                              : pick_of<std::uint32_t>(random, {16, 24, 32, 48, 64, 96, 7, 40}));
    }
    return TensorShape(extents);
}

// A random conversion of a random shape: the destination keeps the source's
// element order one time in three, so retiles are drawn as often as reorders.
struct RandomConversion {
    TensorShape shape;
    Precision precision;
    Layout from;
    Layout to;
};

inline RandomConversion random_conversion(Random& random, const std::vector<Precision>& precisions) {
    RandomConversion conversion{.shape = random_shape(random),
                                .precision = pick_of(random, precisions),
                                .from = {},
                                .to = {}};
    conversion.from = random_layout(random, conversion.shape.rank());
    conversion.to = random_layout(random, conversion.shape.rank());
    if (pick(random, 0, 2) == 0) conversion.to.order = conversion.from.order;
    return conversion;
}

}  // namespace zelk::codegen::random_layouts
