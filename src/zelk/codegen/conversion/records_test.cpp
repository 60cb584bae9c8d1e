/*
 * Pins down the value semantics of CopyGeometry, meaning its order, byte count and hash, and the
 * text that ConversionGeometryError prints. The geometry tests start from one_row() and change a
 * few fields, so a failed comparison points at those fields. The error test checks that a wrapped
 * layout or storage error keeps its own message and adds its wrapper's name only in the debug
 * form.
 */
#include "zelk/codegen/conversion/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <unordered_set>

namespace zelk::codegen {
namespace {

CopyGeometry one_row() {
    return CopyGeometry{.source_offset = 16,
                        .destination_offset = 32,
                        .contiguous_axes = {1, 2},
                        .repeated_axis = std::nullopt,
                        .rows = 1,
                        .row_bytes = 64,
                        .source_stride = 64,
                        .destination_stride = 64};
}

TEST(CopyGeometry, AbsentRepeatedAxisOrdersFirst) {
    CopyGeometry repeated = one_row();
    // An empty optional compares less than any engaged one, so even axis 0 sorts after the absent
    // axis.
    repeated.repeated_axis = 0;
    EXPECT_NE(one_row(), repeated);
    EXPECT_LT(one_row(), repeated);

    // Earlier fields decide before the axis does.
    CopyGeometry earlier = repeated;
    earlier.destination_offset = 0;
    EXPECT_LT(earlier, one_row());
    CopyGeometry later_axes = one_row();
    // The ranges {1, 2} and {1, 3} decide before the repeated axis: `repeated` has an axis and
    // `later_axes` has none, yet `repeated` still sorts first.
    later_axes.contiguous_axes = {1, 3};
    EXPECT_LT(one_row(), later_axes);
    EXPECT_LT(repeated, later_axes);
}

TEST(CopyGeometry, BytesAreExactIn64Bits) {
    CopyGeometry geometry = one_row();
    geometry.rows = 4;
    geometry.row_bytes = 8;
    EXPECT_EQ(geometry.bytes(), 32u);
    // (2^32 - 1)^2 = 2^64 - 2^33 + 1 still fits in 64 bits, while a product taken in 32 bits would
    // wrap to 1.
    geometry.rows = std::numeric_limits<std::uint32_t>::max();
    geometry.row_bytes = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(geometry.bytes(), 18'446'744'065'119'617'025ULL);
}

TEST(CopyGeometry, HashAgreesWithEquality) {
    CopyGeometry repeated = one_row();
    repeated.repeated_axis = 0;
    CopyGeometry swapped = one_row();
    // The two strides hold 32 and 64 here and 64 and 32 in `mirrored`, so a hash that ignores
    // which field a value sits in would collide.
    swapped.source_stride = 32;
    swapped.destination_stride = 64;
    CopyGeometry mirrored = one_row();
    mirrored.source_stride = 64;
    mirrored.destination_stride = 32;

    EXPECT_EQ(one_row().hash(), one_row().hash());
    EXPECT_NE(one_row().hash(), repeated.hash());
    EXPECT_NE(swapped.hash(), mirrored.hash());
    // Five values go in and the second one_row() is dropped as a duplicate, which needs hash and
    // equality to agree.
    const std::unordered_set<CopyGeometry> set = {one_row(), one_row(), repeated, swapped,
                                                  mirrored};
    EXPECT_EQ(set.size(), 4u);
}

TEST(ConversionGeometryError, WrappedErrorsKeepTheirOwnText) {
    const LayoutError layout{LayoutError::DuplicateAxis{2}};
    const ConversionGeometryError from_layout = layout;
    EXPECT_EQ(fmt::format("{}", from_layout), fmt::format("{}", layout));
    EXPECT_EQ(fmt::format("{}", from_layout), "axis 2 is tiled more than once");
    EXPECT_EQ(fmt::format("{:?}", from_layout), "Layout(DuplicateAxis(2))");

    const ConversionGeometryError from_storage =
        storage::StorageError(storage::StorageError::MatrixRank{});
    EXPECT_EQ(fmt::format("{}", from_storage),
              "matrix storage requires a tensor of rank at least two");
    EXPECT_EQ(fmt::format("{:?}", from_storage), "Storage(MatrixRank)");
    EXPECT_EQ(from_storage, ConversionGeometryError(storage::StorageError::MatrixRank{}));
    // Both sides wrap a storage error, so equality has to look at the inner error and not just at
    // which kind is wrapped.
    EXPECT_NE(from_storage, ConversionGeometryError(storage::StorageError::Overflow{}));

    EXPECT_EQ(fmt::format("{}", ConversionGeometryError(ConversionGeometryError::Unsupported{})),
              "layout conversion has no regular block geometry");
    EXPECT_EQ(fmt::format("{}", ConversionGeometryError(ConversionGeometryError::Overflow{})),
              "layout conversion geometry overflowed");
    EXPECT_EQ(fmt::format("{:?}", ConversionGeometryError(ConversionGeometryError::Overflow{})),
              "Overflow");
}

}  // namespace
}  // namespace zelk::codegen
