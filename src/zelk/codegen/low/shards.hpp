#pragma once

// Intersections of regions. Two regions combine extent by extent by position;
// axis numbers are taken from the left operand and never compared.

#include <optional>

#include "zelk/codegen/layout/region.hpp"

namespace zelk::codegen::low {

// The common data box of two regions; absent when the ranks
// differ or some data ranges do not overlap. Padding never belongs to it.
[[nodiscard]] std::optional<TensorRegion> intersect_extents(const TensorRegion& left,
                                                            const TensorRegion& right);
// The same, keeping as much padding as both sides store where both end their
// data at the common end.
[[nodiscard]] std::optional<TensorRegion> intersect_extents_with_shared_padding(
    const TensorRegion& left, const TensorRegion& right);

}  // namespace zelk::codegen::low
