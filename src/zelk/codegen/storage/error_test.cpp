/*
 * Pins the exact message and debug text of each StorageError kind, and checks that equality looks
 * at both the kind and its fields. The text test runs a table of cases through the two format
 * specifiers; the equality test compares pairs built on the spot.
 */
#include "zelk/codegen/storage/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::codegen::storage {
namespace {

TEST(StorageError, TextsAndDebugForms) {
    struct Case {
        StorageError error;
        std::string text;
        std::string debug;
    };
    // The two kinds with a payload need their fields in the text: Left and Output each get a row,
    // and the block-major row shows both block sizes, 64 and 16.
    const std::vector<Case> cases = {
        {StorageError::WrongShard{}, "view does not refer to the supplied shard", "WrongShard"},
        {StorageError::InvalidView{}, "view extents are not a valid subset of the shard",
         "InvalidView"},
        {StorageError::MatrixRank{}, "matrix storage requires a tensor of rank at least two",
         "MatrixRank"},
        {StorageError::AmpBlock{AmpOrder::Left},
         "AMP Left storage dimensions are incompatible with its block shape",
         "AmpBlock { role: Left }"},
        {StorageError::AmpBlock{AmpOrder::Output},
         "AMP Output storage dimensions are incompatible with its block shape",
         "AmpBlock { role: Output }"},
        {StorageError::BlockMajorBlock{BlockMajorOrder::matrix(64, 16)},
         "block-major Matrix { row_block: 64, column_block: 16 } storage dimensions are "
         "incompatible with its block shape",
         "BlockMajorBlock { order: Matrix { row_block: 64, column_block: 16 } }"},
        {StorageError::Overflow{}, "tensor storage size overflowed", "Overflow"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
    }
}

TEST(StorageError, EqualityComparesVariantAndFields) {
    EXPECT_NE(StorageError(StorageError::AmpBlock{AmpOrder::Left}),
              StorageError(StorageError::AmpBlock{AmpOrder::Output}));
    // Same kind and same row block, so only the column block, 16 against 32, can make these
    // differ.
    EXPECT_NE(StorageError(StorageError::BlockMajorBlock{BlockMajorOrder::matrix(64, 16)}),
              StorageError(StorageError::BlockMajorBlock{BlockMajorOrder::matrix(64, 32)}));
    // Neither kind has fields, so the variant's active alternative alone must tell them apart.
    EXPECT_NE(StorageError(StorageError::WrongShard{}), StorageError(StorageError::InvalidView{}));
    EXPECT_EQ(StorageError(StorageError::AmpBlock{AmpOrder::Left}),
              StorageError(StorageError::AmpBlock{AmpOrder::Left}));
}

}  // namespace
}  // namespace zelk::codegen::storage
