/*
 * Turns a StorageError into text for fmt, either as a sentence for the user or as a compact debug
 * form. The formatter picks one of two writers by its debug flag, and each writer visits the
 * error's variant and writes through the context's output iterator. The two writers share no
 * state, so a new error kind needs a handler in both.
 */
#include "zelk/codegen/storage/error.hpp"

namespace {

using zelk::codegen::storage::StorageError;

// Merges the call operators of several lambdas into one overload set, so that std::visit picks the
// handler by the type of the alternative held. An alternative that no handler accepts fails to
// compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

auto write_message(const StorageError& error, fmt::format_context& ctx) {
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const StorageError::WrongShard&) {
                return fmt::format_to(out, "view does not refer to the supplied shard");
            },
            [&](const StorageError::InvalidView&) {
                return fmt::format_to(out, "view extents are not a valid subset of the shard");
            },
            [&](const StorageError::MatrixRank&) {
                return fmt::format_to(out, "matrix storage requires a tensor of rank at least two");
            },
            [&](const StorageError::AmpBlock& e) {
                return fmt::format_to(
                    out, "AMP {} storage dimensions are incompatible with its block shape", e.role);
            },
            [&](const StorageError::BlockMajorBlock& e) {
                return fmt::format_to(
                    out, "block-major {} storage dimensions are incompatible with its block shape",
                    e.order);
            },
            [&](const StorageError::Overflow&) {
                return fmt::format_to(out, "tensor storage size overflowed");
            },
        },
        error.value);
}

auto write_debug(const StorageError& error, fmt::format_context& ctx) {
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const StorageError::WrongShard&) { return fmt::format_to(out, "WrongShard"); },
            [&](const StorageError::InvalidView&) { return fmt::format_to(out, "InvalidView"); },
            [&](const StorageError::MatrixRank&) { return fmt::format_to(out, "MatrixRank"); },
            [&](const StorageError::AmpBlock& e) {
                // The doubled braces are fmt escapes for literal ones, so Left prints as "AmpBlock
                // { role: Left }".
                return fmt::format_to(out, "AmpBlock {{ role: {} }}", e.role);
            },
            [&](const StorageError::BlockMajorBlock& e) {
                return fmt::format_to(out, "BlockMajorBlock {{ order: {} }}", e.order);
            },
            [&](const StorageError::Overflow&) { return fmt::format_to(out, "Overflow"); },
        },
        error.value);
}

}  // namespace

// Returns the iterator past the written text, as fmt requires, so that output after the error
// continues there.
fmt::format_context::iterator fmt::formatter<zelk::codegen::storage::StorageError>::format(
    const zelk::codegen::storage::StorageError& error, fmt::format_context& ctx) const {
    return debug ? write_debug(error, ctx) : write_message(error, ctx);
}
