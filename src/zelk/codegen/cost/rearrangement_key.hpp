#pragma once

// The key of a priced rearrangement, for the caches that keep prices per
// conversion: a lookup borrows the request's fields and copies nothing, and
// only a new entry owns a copy.

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"
#include "zelk/support/hash.hpp"

namespace zelk::codegen::cost {

struct RearrangementKeyView {
    const TensorShape& shape;
    Precision precision;
    ConversionStrategy strategy;
    const Layout& from;
    const Layout& to;

    [[nodiscard]] auto fields() const { return std::tie(shape, precision, strategy, from, to); }
};

struct RearrangementKey {
    TensorShape shape;
    Precision precision;
    ConversionStrategy strategy = ConversionStrategy::LocalKernel;
    Layout from;
    Layout to;

    explicit RearrangementKey(const RearrangementKeyView& view)
        : shape(view.shape),
          precision(view.precision),
          strategy(view.strategy),
          from(view.from),
          to(view.to) {}

    [[nodiscard]] auto fields() const { return std::tie(shape, precision, strategy, from, to); }
};

// Transparent hash, equality and order over keys and views alike.
struct RearrangementKeyHash {
    using is_transparent = void;
    template <class Key>
    std::size_t operator()(const Key& key) const noexcept {
        const auto& [shape, precision, strategy, from, to] = key.fields();
        return of(shape, precision, strategy, from, to);
    }
    // The fields that set the conversions of one search apart, one multiply
    // per word and mixed once: hashing every field of both layouts cost more
    // than the lookup it served. Equality still compares everything.
    static std::size_t of(const TensorShape& shape, Precision precision,
                          ConversionStrategy strategy, const Layout& from,
                          const Layout& to) noexcept {
        std::uint64_t hash = precision.hash() ^ static_cast<std::uint64_t>(strategy);
        const auto add = [&hash](std::uint64_t word) {
            hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
        };
        for (const std::uint32_t extent : shape.extents()) add(extent);
        for (const Layout* layout : {&from, &to}) {
            add(std::uint64_t{layout->order.value.index()} << 48 |
                std::uint64_t{static_cast<std::uint8_t>(layout->memory_class)} << 32 |
                std::uint64_t{layout->tiling.tile_count} << 16 | layout->tiling.replicas);
            for (const AxisTiling& axis : layout->tiling.axes) {
                add(std::uint64_t{axis.axis.index()} << 32 | std::uint64_t{axis.partitions} << 16 |
                    axis.tile_stride.value_or(0xffff));
                add(std::uint64_t{axis.block_size} << 32 | axis.padding_groups);
            }
        }
        return static_cast<std::size_t>(support::hash_combine(support::hash_seed, hash));
    }
};

struct RearrangementKeyEqual {
    using is_transparent = void;
    template <class Left, class Right>
    bool operator()(const Left& left, const Right& right) const {
        return left.fields() == right.fields();
    }
};

struct RearrangementKeyLess {
    using is_transparent = void;
    template <class Left, class Right>
    bool operator()(const Left& left, const Right& right) const {
        return left.fields() < right.fields();
    }
};

}  // namespace zelk::codegen::cost
