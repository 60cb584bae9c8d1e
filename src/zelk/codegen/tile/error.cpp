/*
 * Turns a lowering error into its debug text. The formatter visits the variant held in the error
 * and picks one lambda by the alternative's type, and that lambda writes the variant name with
 * whatever the alternative carries. A wrapped error or a lone tile goes in parentheses, several
 * fields go in braces as name and value pairs, and an alternative without data prints its bare
 * name.
 */
#include "zelk/codegen/tile/error.hpp"

namespace {

using zelk::codegen::tile::TileLoweringError;

// Inherits from the given lambdas and pulls their call operators into one overload set. Without
// the using declaration, a call would be ambiguous between the base classes.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Deduces the base types from the constructor arguments, since the types of lambdas cannot be
// spelled out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// There is no catch-all lambda, so a new alternative in the variant stops this from compiling
// until it gets a case here. The lambdas must also share one return type, as std::visit requires.
fmt::format_context::iterator fmt::formatter<TileLoweringError>::format(
    const TileLoweringError& error, fmt::format_context& ctx) const {
    using E = TileLoweringError;
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const E::Kernel& e) { return fmt::format_to(out, "Kernel({:?})", e.error); },
            [&](const E::ExchangeDiagnostic& e) {
                // The wrapped error is asked for its debug form explicitly, so the nested text is
                // the same whether the outer spec was "{}" or "{:?}".
                return fmt::format_to(out, "ExchangeDiagnostic({:?})", e.error);
            },
            [&](const E::UnknownExchange&) { return fmt::format_to(out, "UnknownExchange"); },
            [&](const E::MissingExchangeRow& e) {
                return fmt::format_to(out, "MissingExchangeRow({})", e.tile);
            },
            [&](const E::NestedRepeat&) { return fmt::format_to(out, "NestedRepeat"); },
            [&](const E::Overflow&) { return fmt::format_to(out, "Overflow"); },
            [&](const E::InvalidRepeat&) { return fmt::format_to(out, "InvalidRepeat"); },
            [&](const E::TileCountAboveTarget& e) {
                // Doubled braces are fmt's escape for a literal brace, so the text reads
                // "TileCountAboveTarget { tile_count: 65535, target_tiles: 1472 }".
                return fmt::format_to(out, "TileCountAboveTarget {{ tile_count: {}, target_tiles: {} }}",
                                      e.tile_count, e.target_tiles);
            },
            [&](const E::MissingExecutionTiles& e) {
                return fmt::format_to(out,
                                      "MissingExecutionTiles {{ scheduled: {}, execution: {} }}",
                                      e.scheduled, e.execution);
            },
            [&](const E::ExchangeCodeMemory& e) {
                // Addresses print in decimal here: an end of 0x80001 appears as 524289.
                return fmt::format_to(out, "ExchangeCodeMemory {{ start: {}, end: {}, limit: {} }}",
                                      e.start, e.end, e.limit);
            },
            [&](const E::ExchangeCodeOverlap& e) {
                return fmt::format_to(
                    out,
                    "ExchangeCodeOverlap {{ tile: {}, shard: {}, start: {}, end: {}, "
                    "data_start: {}, data_end: {} }}",
                    e.tile, e.shard, e.start, e.end, e.data_start, e.data_end);
            },
            [&](const E::ExchangeRowDataConflict& e) {
                // The phase and the kind print through their own formatters, for example
                // "ExchangePhaseId(2)" and "Receive".
                return fmt::format_to(
                    out,
                    "ExchangeRowDataConflict {{ tile: {}, phase: {}, row_address: {}, "
                    "transfer: {}, kind: {}, data_address: {} }}",
                    e.tile, e.phase, e.row_address, e.transfer, e.kind, e.data_address);
            },
            [&](const E::InvalidLocalCopy& e) {
                return fmt::format_to(
                    out,
                    "InvalidLocalCopy {{ tile: {}, source_shard: {}, source_offset: {}, "
                    "destination_shard: {}, destination_offset: {}, bytes: {} }}",
                    e.tile, e.source_shard, e.source_offset, e.destination_shard,
                    e.destination_offset, e.bytes);
            },
        },
        error.value);
}
