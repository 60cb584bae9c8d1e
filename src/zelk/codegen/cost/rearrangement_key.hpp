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
    // Hashing every field of both layouts cost more than the lookups it
    // served; equality still compares everything.
    static std::size_t of(const TensorShape& shape, Precision precision,
                          ConversionStrategy strategy, const Layout& from,
                          const Layout& to) noexcept {
        std::uint64_t hash = precision.hash() ^ static_cast<std::uint64_t>(strategy);
        for (const std::uint32_t extent : shape.extents())
            hash = (hash ^ extent) * 0x9e3779b97f4a7c15ULL;
        hash = fold_search_fields(fold_search_fields(hash, from), to);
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
