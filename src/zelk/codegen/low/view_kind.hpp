#pragma once

// Views counted from their shards' starts. A view's bytes depend only on its
// shard's type and stored widths and on where its box lies in the shard, so
// views alike when counted this way are spanned alike, wherever their shards
// lie in their tensors.

#include <cstdint>

#include "zelk/codegen/layout/region.hpp"
#include "zelk/codegen/low/program.hpp"

namespace zelk::codegen::low {

// `extent` counted from `start`.
[[nodiscard]] ShardExtent counted_from(const ShardExtent& extent, std::uint32_t start);

// Whether `counted`, a box counted from some starts, is `box` counted from
// the starts of `origin` (of the same rank).
[[nodiscard]] bool same_box(const TensorRegion& counted, const TensorRegion& box,
                            const TensorRegion& origin);

// `box` of `shard` where it can be counted from the shard's starts: of the
// shard's rank and starting nowhere before it, so that nothing wraps.
[[nodiscard]] bool countable(const TensorRegion& shard, const TensorRegion& box);

// One multiply per word: the hash only picks a slot.
[[nodiscard]] std::uint64_t fold_word(std::uint64_t hash, std::uint64_t word);

// Folds `box`, counted from the starts of `origin` (as it is without one).
[[nodiscard]] std::uint64_t fold_box(std::uint64_t hash, const TensorRegion& box,
                                     const TensorRegion* origin);

}  // namespace zelk::codegen::low
