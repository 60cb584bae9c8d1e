/*
 * Turns a lowering error into text in two forms, a sentence for users and a compact structural
 * form for debugging. The formatter picks one by its `debug` flag, and each writer then visits the
 * variant held in the error with one handler per alternative. Both writers append to the context's
 * output and return the advanced iterator, which the formatter hands back to fmt. The two handler
 * lists have to stay in step with the variant in the header.
 */
#include "zelk/codegen/low/error.hpp"

namespace {

using zelk::codegen::LayoutError;
using zelk::codegen::low::LowLoweringError;
using zelk::codegen::storage::StorageError;

// Merges several lambdas into one callable by inheriting from them all. The using declaration
// brings their call operators into one overload set, so `std::visit` selects the handler by the
// alternative's type.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets the template arguments be deduced from the lambdas in the braces, whose types cannot be
// written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Writes the "{}" form. There is no catch-all handler, so an alternative added to the variant
// stops this from compiling until it gets a text here. Every handler has to return the same
// iterator type, as `std::visit` requires. The error tests compare these sentences literally, so a
// change of wording has to be made there too.
auto write_message(const LowLoweringError& error, fmt::format_context& ctx) {
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const LowLoweringError::EmptyTileGroup&) {
                return fmt::format_to(out, "low-level lowering requires a nonzero tile count");
            },
            [&](const LowLoweringError::TileCountMismatch& e) {
                // Names the value first, then its own count, then the schedule's: 0 declared
                // against 4 scheduled reads "declares 0 tiles, but the schedule capacity is 4".
                return fmt::format_to(out,
                                      "value {} declares {} tiles, but the schedule capacity is {}",
                                      e.value, e.declared, e.scheduled);
            },
            [&](const LowLoweringError::UnknownValue& e) {
                return fmt::format_to(out, "value {} does not exist", e.value);
            },
            [&](const LowLoweringError::ResultArity&) {
                return fmt::format_to(out, "operation must have exactly one result");
            },
            [&](const LowLoweringError::MissingOperatorPlan&) {
                return fmt::format_to(
                    out, "operator operation is missing its selected whole-device plan");
            },
            [&](const LowLoweringError::InvalidOperatorPlan&) {
                return fmt::format_to(
                    out, "operator plan is incompatible with its values or block dimensions");
            },
            [&](const LowLoweringError::MissingConversionPlan&) {
                return fmt::format_to(out, "conversion operation is missing its selected plan");
            },
            [&](const LowLoweringError::InvalidConversionPlan&) {
                return fmt::format_to(out,
                                      "conversion plan is incompatible with its input or output");
            },
            [&](const LowLoweringError::InvalidRepeat&) {
                return fmt::format_to(out,
                                      "repeat structure is inconsistent with its inputs, "
                                      "arguments, yields, or results");
            },
            [&](const LowLoweringError::RepeatRequiresInPlace& e) {
                // Prints a position among the carried values, not a value id, so 3 means the
                // fourth one counting from zero.
                return fmt::format_to(out, "repeat carried value {} cannot alias its body argument",
                                      e.carried);
            },
            [&](const LowLoweringError::InvalidIteratedBlocks& e) {
                return fmt::format_to(
                    out,
                    "repeat iterated input {} cannot be represented as equal contiguous blocks",
                    e.iterated);
            },
            [&](const LowLoweringError::TileCountAboveTarget& e) {
                return fmt::format_to(out, "configured tile count {} exceeds the target's {} tiles",
                                      e.tile_count, e.target_tiles);
            },
            [&](const LowLoweringError::IdOverflow&) {
                return fmt::format_to(out, "too many logical shards or exchange phases");
            },
            [&](const LayoutError& e) {
                // A wrapped error supplies the end of the sentence through its own formatter; only
                // the prefix telling which layer failed is added here.
                return fmt::format_to(out, "invalid tensor layout: {}", e);
            },
            [&](const StorageError& e) {
                return fmt::format_to(out, "invalid tensor storage view: {}", e);
            },
        },
        error.value);
}

// Writes the "{:?}" form: the bare name for an alternative without data, the name with parentheses
// around a single field, and named fields in braces where there are several. The same completeness
// rule holds as for `write_message`.
auto write_debug(const LowLoweringError& error, fmt::format_context& ctx) {
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const LowLoweringError::EmptyTileGroup&) {
                return fmt::format_to(out, "EmptyTileGroup");
            },
            [&](const LowLoweringError::TileCountMismatch& e) {
                // Doubled braces are fmt's escape for a literal brace, while the single pairs are
                // replaced by the fields, giving "TileCountMismatch { value: MidValueId(2),
                // declared: 0, scheduled: 4 }".
                return fmt::format_to(
                    out, "TileCountMismatch {{ value: {}, declared: {}, scheduled: {} }}", e.value,
                    e.declared, e.scheduled);
            },
            [&](const LowLoweringError::UnknownValue& e) {
                return fmt::format_to(out, "UnknownValue({})", e.value);
            },
            [&](const LowLoweringError::ResultArity&) {
                return fmt::format_to(out, "ResultArity");
            },
            [&](const LowLoweringError::MissingOperatorPlan&) {
                return fmt::format_to(out, "MissingOperatorPlan");
            },
            [&](const LowLoweringError::InvalidOperatorPlan&) {
                return fmt::format_to(out, "InvalidOperatorPlan");
            },
            [&](const LowLoweringError::MissingConversionPlan&) {
                return fmt::format_to(out, "MissingConversionPlan");
            },
            [&](const LowLoweringError::InvalidConversionPlan&) {
                return fmt::format_to(out, "InvalidConversionPlan");
            },
            [&](const LowLoweringError::InvalidRepeat&) {
                return fmt::format_to(out, "InvalidRepeat");
            },
            [&](const LowLoweringError::RepeatRequiresInPlace& e) {
                return fmt::format_to(out, "RepeatRequiresInPlace({})", e.carried);
            },
            [&](const LowLoweringError::InvalidIteratedBlocks& e) {
                return fmt::format_to(out, "InvalidIteratedBlocks({})", e.iterated);
            },
            [&](const LowLoweringError::TileCountAboveTarget& e) {
                // Two counts of the same type are easily swapped, so the field names are printed
                // with them.
                return fmt::format_to(out, "TileCountAboveTarget {{ tile_count: {}, target_tiles: {} }}",
                                      e.tile_count, e.target_tiles);
            },
            [&](const LowLoweringError::IdOverflow&) { return fmt::format_to(out, "IdOverflow"); },
            [&](const LayoutError& e) { return fmt::format_to(out, "Layout({:?})", e); },
            [&](const StorageError& e) { return fmt::format_to(out, "Storage({:?})", e); },
        },
        error.value);
}

}  // namespace

// Formats through the `debug` flag of the base class. The header promises that "{:?}" sets it, and
// both forms share this one entry point.
fmt::format_context::iterator fmt::formatter<LowLoweringError>::format(
    const LowLoweringError& error, fmt::format_context& ctx) const {
    return debug ? write_debug(error, ctx) : write_message(error, ctx);
}
