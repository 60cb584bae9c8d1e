/*
 * Pins the exact wording of lowering errors in the message and debug forms, together with the
 * implicit wrapping of layout and storage errors and the equality of the results.
 */
#include "zelk/codegen/low/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::codegen::low {
namespace {

TEST(LowLoweringError, Texts) {
    using E = LowLoweringError;
    // A wrapped error whose text comes from two formatters: the outer prefix and the layout
    // error's own sentence about axis 2.
    const LayoutError layout{LayoutError::DuplicateAxis{2}};
    struct Case {
        LowLoweringError error;
        std::string text;
    };
    // Each row converts an alternative to the error type implicitly. The storage row has to build
    // its `StorageError` first, since C++ applies just one user-defined conversion in such a step.
    const std::vector<Case> cases = {
        {E::EmptyTileGroup{}, "low-level lowering requires a nonzero tile count"},
        {E::TileCountMismatch{MidValueId(2), 0, 4},
         "value MidValueId(2) declares 0 tiles, but the schedule capacity is 4"},
        {E::UnknownValue{MidValueId(7)}, "value MidValueId(7) does not exist"},
        {E::ResultArity{}, "operation must have exactly one result"},
        {E::MissingOperatorPlan{}, "operator operation is missing its selected whole-device plan"},
        {E::InvalidOperatorPlan{},
         "operator plan is incompatible with its values or block dimensions"},
        {E::MissingConversionPlan{}, "conversion operation is missing its selected plan"},
        {E::InvalidConversionPlan{}, "conversion plan is incompatible with its input or output"},
        {E::InvalidRepeat{},
         "repeat structure is inconsistent with its inputs, arguments, yields, or results"},
        {E::RepeatRequiresInPlace{3}, "repeat carried value 3 cannot alias its body argument"},
        {E::InvalidIteratedBlocks{1},
         "repeat iterated input 1 cannot be represented as equal contiguous blocks"},
        {E::IdOverflow{}, "too many logical shards or exchange phases"},
        {layout, "invalid tensor layout: axis 2 is tiled more than once"},
        {storage::StorageError(storage::StorageError::WrongShard{}),
         "invalid tensor storage view: view does not refer to the supplied shard"},
    };
    for (const Case& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.text);
}

// Covers an alternative with several fields, one with a single field, and a wrapped error, whose
// inner text is itself in debug form.
TEST(LowLoweringError, DebugFormsAndWrapping) {
    using E = LowLoweringError;
    EXPECT_EQ(fmt::format("{:?}", E(E::TileCountMismatch{MidValueId(2), 0, 4})),
              "TileCountMismatch { value: MidValueId(2), declared: 0, scheduled: 4 }");
    EXPECT_EQ(fmt::format("{:?}", E(E::UnknownValue{MidValueId(7)})),
              "UnknownValue(MidValueId(7))");
    // Converts straight from the storage error, the way an error passed up from a storage call
    // would.
    const E storage = storage::StorageError(storage::StorageError::Overflow{});
    EXPECT_EQ(fmt::format("{:?}", storage), "Storage(Overflow)");
    // Equality looks through the wrapper: same alternative and same content are equal, a different
    // alternative is not.
    EXPECT_EQ(storage, E(storage::StorageError(storage::StorageError::Overflow{})));
    EXPECT_NE(storage, E(E::IdOverflow{}));
}

}  // namespace
}  // namespace zelk::codegen::low
