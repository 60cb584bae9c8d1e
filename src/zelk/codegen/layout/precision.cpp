/*
 * Hashes and prints a precision, bringing in the scale exponent for F8F143 alone.
 */
#include "zelk/codegen/layout/precision.hpp"

#include "zelk/support/hash.hpp"

namespace zelk::codegen {

std::uint64_t Precision::hash() const {
    std::uint64_t hash =
        support::hash_combine(support::hash_seed, static_cast<std::uint64_t>(kind_));
    if (kind_ == Kind::F8F143) {
        // Going through uint8_t keeps a negative exponent to one byte: -1 is mixed in as 255, not
        // sign-extended to 64 bits.
        hash = support::hash_combine(hash, static_cast<std::uint8_t>(scale_exponent_));
    }
    return hash;
}

}  // namespace zelk::codegen

fmt::format_context::iterator fmt::formatter<zelk::codegen::Precision>::format(
    const zelk::codegen::Precision& precision, fmt::format_context& ctx) const {
    if (precision.kind() == zelk::codegen::Precision::Kind::F8F143) {
        // The doubled braces print as single ones.
        return fmt::format_to(ctx.out(), "F8F143 {{ scale_exponent: {} }}",
                              precision.scale_exponent());
    }
    return fmt::format_to(ctx.out(), "{}", zelk::codegen::name(precision.kind()));
}
