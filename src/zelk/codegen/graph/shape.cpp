/*
 * Computes a tensor shape's saturating element count, its hash over the extents, and its printed
 * form, such as [2, 3].
 */
#include "zelk/codegen/graph/shape.hpp"

#include <fmt/ranges.h>

#include "zelk/support/checked.hpp"
#include "zelk/support/hash.hpp"

namespace zelk::codegen {

std::uint64_t TensorShape::elements() const {
    std::uint64_t count = 1;
    // A zero after saturation still gives 0, so a huge shape with an empty axis counts no
    // elements.
    for (std::uint32_t extent : extents_) count = support::saturating_mul(count, extent);
    return count;
}

std::uint64_t TensorShape::hash() const {
    return support::hash_values(std::span<const std::uint32_t>(extents_));
}

}  // namespace zelk::codegen

fmt::format_context::iterator fmt::formatter<zelk::codegen::TensorShape>::format(
    const zelk::codegen::TensorShape& shape, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", shape.extents());
}
