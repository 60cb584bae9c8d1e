/*
 * Renders an exchange lowering error as text by visiting the alternative it holds. Errors taken
 * over from the encoder or from storage appear inside parentheses, a tile count error prints both
 * counts, and the remaining kinds print a bare name.
 */
#include "zelk/codegen/exchange/error.hpp"

namespace {

using zelk::codegen::exchange::ExchangeLoweringError;

// Merges the call operators of several lambdas into one visitor, so overload resolution picks the
// branch.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

fmt::format_context::iterator fmt::formatter<ExchangeLoweringError>::format(
    const ExchangeLoweringError& error, fmt::format_context& ctx) const {
    using E = ExchangeLoweringError;
    auto out = ctx.out();
    // With no catch-all lambda, an alternative added to the variant fails to compile until it gets
    // a branch here.
    return std::visit(
        Overloaded{
            [&](const E::Exchange& e) { return fmt::format_to(out, "Exchange({:?})", e.error); },
            [&](const E::Storage& e) { return fmt::format_to(out, "Storage({:?})", e.error); },
            [&](const E::UnplacedShard&) { return fmt::format_to(out, "UnplacedShard"); },
            [&](const E::InvalidDestination&) { return fmt::format_to(out, "InvalidDestination"); },
            [&](const E::UnalignedPayload&) { return fmt::format_to(out, "UnalignedPayload"); },
            [&](const E::SizeMismatch&) { return fmt::format_to(out, "SizeMismatch"); },
            [&](const E::Overflow&) { return fmt::format_to(out, "Overflow"); },
            [&](const E::IncompatibleRepeatRows&) {
                return fmt::format_to(out, "IncompatibleRepeatRows");
            },
            [&](const E::TileCountAboveTarget& e) {
                return fmt::format_to(out, "TileCountAboveTarget {{ tile_count: {}, target_tiles: {} }}",
                                      e.tile_count, e.target_tiles);
            },
        },
        error.value);
}
