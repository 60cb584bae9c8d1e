/*
 * Turns a rank-independent axis selector into a concrete axis index, and hashes and prints such
 * selectors.
 */
#include "zelk/codegen/layout/axis.hpp"

#include "zelk/codegen/layout/layout_error.hpp"
#include "zelk/support/hash.hpp"

namespace zelk::codegen {

std::expected<std::uint64_t, LayoutError> TensorAxis::resolve(std::uint64_t rank) const {
    if (kind_ == Kind::FromStart && index_ < rank) return index_;
    // FromEnd(1) at rank 4 gives 3. Index 0 is refused because it would give the rank itself, one
    // past the last axis.
    if (kind_ == Kind::FromEnd && index_ >= 1 && index_ <= rank) return rank - index_;
    // Linear matches neither test above, so it fails at every rank.
    return std::unexpected(LayoutError{LayoutError::AxisOutOfRange{*this, rank}});
}

// The kind is mixed in so that FromStart(1) and FromEnd(1) feed different input.
std::uint64_t TensorAxis::hash() const {
    return support::hash_combine(
        support::hash_combine(support::hash_seed, static_cast<std::uint64_t>(kind_)), index_);
}

}  // namespace zelk::codegen

fmt::format_context::iterator fmt::formatter<zelk::codegen::TensorAxis>::format(
    const zelk::codegen::TensorAxis& axis, fmt::format_context& ctx) const {
    using Kind = zelk::codegen::TensorAxis::Kind;
    switch (axis.kind()) {
        case Kind::FromStart:
            return fmt::format_to(ctx.out(), "FromStart({})", axis.index());
        case Kind::FromEnd:
            return fmt::format_to(ctx.out(), "FromEnd({})", axis.index());
        case Kind::Linear:
            break;
    }
    return fmt::format_to(ctx.out(), "Linear");
}
