/*
 * Turns a lowering error into text in two forms: a sentence for the user and a struct-like dump
 * for debugging. The formatter at the end picks one by its debug flag, and each writer visits the
 * error's variant with one lambda per alternative. The two writers are separate lists over the
 * same alternatives, so a new error kind needs an entry in both. Arguments are matched to
 * placeholders by position, which makes their order part of each message.
 */
#include "zelk/codegen/mid/error.hpp"

#include <fmt/ranges.h>

namespace {

using zelk::codegen::mid::LoweringError;

// Merges several lambdas into one callable by inheriting from all of them. The using declaration
// brings their call operators into one overload set; without it, a call would be ambiguous between
// the bases.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets `Overloaded{...}` take its parameters from the lambdas passed in, whose types have no name
// that could be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Writes the sentence behind "{}". Every lambda has to return the same type, the output iterator,
// because `std::visit` demands one result type for all alternatives.
auto write_message(const LoweringError& error, fmt::format_context& ctx) {
    auto out = ctx.out();
    // There is no catch-all lambda, so an alternative without its own entry fails to compile
    // instead of printing something generic.
    return std::visit(
        Overloaded{
            [&](const LoweringError::EmptyTileGroup&) {
                return fmt::format_to(out, "mid-level lowering requires a nonzero tile count");
            },
            [&](const LoweringError::MissingInputType& e) {
                return fmt::format_to(out, "no tensor type was supplied for graph input {}",
                                      e.value);
            },
            [&](const LoweringError::MissingShape& e) {
                return fmt::format_to(out, "graph has no stored shape for value {}", e.value);
            },
            [&](const LoweringError::NoCandidate& e) {
                return fmt::format_to(out, "operation {} has no legal format candidate",
                                      e.operation);
            },
            [&](const LoweringError::InsufficientMemory& e) {
                // Carries the peak as separate figures because they can exceed memory in different
                // ways. The package support bytes are listed next to the standard bytes, not
                // folded into them. Two of the arguments, the reservation and the contiguous
                // overflow, have names close to `standard`, and all the byte counts share one
                // type, so a swap would compile unnoticed.
                return fmt::format_to(
                    out,
                    "operation {} has no candidate within tile SRAM (smallest rejected peak: "
                    "standard {} bytes plus {} bytes package support, interleaved {} bytes, "
                    "simultaneous tensor total {} bytes, contiguous-standard overflow {} bytes)",
                    e.operation, e.standard, e.standard_reservation, e.interleaved, e.total,
                    e.standard_contiguous_overflow);
            },
            [&](const LoweringError::UnsupportedGemmBatching& e) {
                return fmt::format_to(out,
                                      "GEMM operation {} has per-batch right operands; only "
                                      "weights broadcast across every batch dimension are "
                                      "currently supported",
                                      e.operation);
            },
            [&](const LoweringError::UnknownValue& e) {
                return fmt::format_to(out, "internal lowering error: value {} is unavailable",
                                      e.value);
            },
            [&](const LoweringError::TileCountAboveTarget& e) {
                return fmt::format_to(out, "configured tile count {} exceeds the target's {} tiles",
                                      e.tile_count, e.target_tiles);
            },
            [&](const LoweringError::InputTileCount& e) {
                // Also covers a layout that spans no tile at all, in which case the sentence reads
                // "spans 0 tiles".
                return fmt::format_to(
                    out, "fixed format of graph input {} spans {} tiles, but the tile count is {}",
                    e.value, e.layout_tiles, e.tile_count);
            },
            [&](const LoweringError::InputLayout& e) {
                // Ends with the layout error's own sentence; the debug writer nests its debug form
                // instead.
                return fmt::format_to(out, "fixed layout of graph input {} does not fit its shape: {}",
                                      e.value, e.error);
            },
            [&](const LoweringError::AutomaticInputLayout& e) {
                // Kept apart from the fixed case above because here the user chose no layout: the
                // one that fails is the starting layout the input was left with.
                return fmt::format_to(out,
                                      "no operation lays out graph input {}, and its rows-sharded "
                                      "starting layout does not fit its shape: {}",
                                      e.value, e.error);
            },
            [&](const LoweringError::InsufficientInputMemory& e) {
                // Names no operation, as the inputs are already too large together before any
                // operation is considered.
                return fmt::format_to(
                    out,
                    "the graph inputs alone do not fit tile SRAM (standard {} bytes plus {} bytes "
                    "package support, interleaved {} bytes, simultaneous tensor total {} bytes)",
                    e.standard, e.standard_reservation, e.interleaved, e.total);
            },
            [&](const LoweringError::AttentionWidths& e) {
                // Prints both pairs of widths even if only one differs. With query widths 64 and
                // 64 and value widths 64 and 32, the reader finds the mismatch in the second pair.
                // The ids and widths alternate between the first and the later operation, so the
                // arguments do too.
                return fmt::format_to(
                    out,
                    "attention operations {} and {} differ in query width ({} and {}) or value "
                    "width ({} and {}); the attention kernels of a graph take one of each",
                    e.first, e.operation, e.first_query_width, e.query_width, e.first_value_width,
                    e.value_width);
            },
            [&](const LoweringError::AttentionStageSizes& e) {
                // The three size lists are vectors, which fmt can print only through the ranges
                // header included above; query rows of 4, 8 and 16 appear as [4, 8, 16]. The
                // limits in the text are fixed words, not values taken from the error, so they
                // have to be edited by hand if the limits change.
                return fmt::format_to(
                    out,
                    "attention operations {} to {} run their stage kernels on query rows per tile "
                    "{}, key widths {} and key block widths {}; the attention kernels of a graph "
                    "take at most two query row counts, two key widths and one key block width",
                    e.first, e.operation, e.query_rows, e.key_widths, e.key_block_widths);
            },
            [&](const LoweringError::EmptyOperand& e) {
                // Gives both the operand's position, counted from 0, and its value id, because one
                // value can be passed to an operation in several positions.
                return fmt::format_to(out,
                                      "operation {} would read the elements of its result from "
                                      "operand {} (value {}), which has no elements",
                                      e.operation, e.operand, e.value);
            },
        },
        error.value);
}

// Writes the form behind "{:?}". Alternatives with a single field print it in parentheses, those
// with more print named fields in braces, and the one without fields prints just its name.
auto write_debug(const LoweringError& error, fmt::format_context& ctx) {
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const LoweringError::EmptyTileGroup&) {
                return fmt::format_to(out, "EmptyTileGroup");
            },
            [&](const LoweringError::MissingInputType& e) {
                return fmt::format_to(out, "MissingInputType({})", e.value);
            },
            [&](const LoweringError::MissingShape& e) {
                return fmt::format_to(out, "MissingShape({})", e.value);
            },
            [&](const LoweringError::NoCandidate& e) {
                return fmt::format_to(out, "NoCandidate({})", e.operation);
            },
            [&](const LoweringError::InsufficientMemory& e) {
                // Doubled braces are fmt's escape for a literal brace; a single one would open a
                // placeholder. The labels repeat the member names, so a renamed member has to be
                // changed in the string too.
                return fmt::format_to(
                    out,
                    "InsufficientMemory {{ operation: {}, standard: {}, standard_reservation: {}, "
                    "interleaved: {}, total: {}, standard_contiguous_overflow: {} }}",
                    e.operation, e.standard, e.standard_reservation, e.interleaved, e.total,
                    e.standard_contiguous_overflow);
            },
            [&](const LoweringError::UnsupportedGemmBatching& e) {
                return fmt::format_to(out, "UnsupportedGemmBatching({})", e.operation);
            },
            [&](const LoweringError::UnknownValue& e) {
                return fmt::format_to(out, "UnknownValue({})", e.value);
            },
            [&](const LoweringError::TileCountAboveTarget& e) {
                return fmt::format_to(out, "TileCountAboveTarget {{ tile_count: {}, target_tiles: {} }}",
                                      e.tile_count, e.target_tiles);
            },
            [&](const LoweringError::InputTileCount& e) {
                return fmt::format_to(
                    out, "InputTileCount {{ value: {}, layout_tiles: {}, tile_count: {} }}",
                    e.value, e.layout_tiles, e.tile_count);
            },
            [&](const LoweringError::InputLayout& e) {
                // Passes the debug request on to the nested error, so the dump stays in one style
                // all the way down.
                return fmt::format_to(out, "InputLayout {{ value: {}, error: {:?} }}", e.value,
                                      e.error);
            },
            [&](const LoweringError::AutomaticInputLayout& e) {
                return fmt::format_to(out, "AutomaticInputLayout {{ value: {}, error: {:?} }}",
                                      e.value, e.error);
            },
            [&](const LoweringError::InsufficientInputMemory& e) {
                // Holds the same figures as the operation's memory error except for the operation
                // and the contiguous overflow, which this alternative does not have.
                return fmt::format_to(out,
                                      "InsufficientInputMemory {{ standard: {}, "
                                      "standard_reservation: {}, interleaved: {}, total: {} }}",
                                      e.standard, e.standard_reservation, e.interleaved, e.total);
            },
            [&](const LoweringError::AttentionWidths& e) {
                return fmt::format_to(out,
                                      "AttentionWidths {{ first: {}, operation: {}, "
                                      "first_query_width: {}, query_width: {}, "
                                      "first_value_width: {}, value_width: {} }}",
                                      e.first, e.operation, e.first_query_width, e.query_width,
                                      e.first_value_width, e.value_width);
            },
            [&](const LoweringError::AttentionStageSizes& e) {
                // Unlike the sentence, this leaves out the limits and shows only the sizes that
                // were collected.
                return fmt::format_to(out,
                                      "AttentionStageSizes {{ first: {}, operation: {}, "
                                      "query_rows: {}, key_widths: {}, key_block_widths: {} }}",
                                      e.first, e.operation, e.query_rows, e.key_widths,
                                      e.key_block_widths);
            },
            [&](const LoweringError::EmptyOperand& e) {
                return fmt::format_to(out, "EmptyOperand {{ operation: {}, operand: {}, value: {} }}",
                                      e.operation, e.operand, e.value);
            },
        },
        error.value);
}

}  // namespace

// `debug` comes from the shared formatter base. Both writers return the iterator past their
// output, which fmt needs to continue writing after the error.
fmt::format_context::iterator fmt::formatter<LoweringError>::format(const LoweringError& error,
                                                                    fmt::format_context& ctx) const {
    return debug ? write_debug(error, ctx) : write_message(error, ctx);
}
