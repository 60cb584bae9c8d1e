#include "zelk/codegen/tile/local_copies.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace zelk::codegen::tile {
namespace {

using low::LocalCopy;
using low::LocalCopyPattern;
using low::LowShardId;

LocalCopy copy_of(std::uint32_t bytes, LocalCopyPattern pattern = LocalCopyPattern::Contiguous{}) {
    return {LowShardId::from_index(0), 0, LowShardId::from_index(1), 0, bytes, pattern};
}

TEST(LocalCopyCall, ContiguousCopiesTakeTheWidestKernelTheirSizeAllows) {
    struct Case {
        std::uint32_t bytes;
        std::optional<LocalCopyCall> expected;
    };
    const Case cases[] = {
        {48, LocalCopyCall{COPY_U64, {1, 0}}},
        {56, LocalCopyCall{COPY_U64, {1, 1}}},
        {96, LocalCopyCall{COPY_U64, {2, 0}}},
        {16384, LocalCopyCall{COPY_U64, {341, 2}}},
        {40, LocalCopyCall{STATIC_COPY_U32, {10}}},
        {52, LocalCopyCall{STATIC_COPY_U32, {13}}},
        {4, LocalCopyCall{STATIC_COPY_U32, {1}}},
        {6, LocalCopyCall{STATIC_COPY_U16, {3}}},
        {2, LocalCopyCall{STATIC_COPY_U16, {1}}},
        {0, std::nullopt},
        {1, std::nullopt},
        {49, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(local_copy_call(copy_of(c.bytes)), c.expected) << c.bytes;
}

TEST(LocalCopyCall, StridedCopiesNeedWholeRowsOfWordsAndNeverFallThrough) {
    const auto strided = [](std::uint32_t rows, std::uint32_t row_bytes) {
        return LocalCopyPattern::Strided{rows, row_bytes, 0x100, 0x40};
    };
    EXPECT_EQ(local_copy_call(copy_of(48, strided(3, 16))),
              (LocalCopyCall{COPY_STRIDED_U64, {2, 3, 0x100, 0x40}}));
    // Each of these would suit a contiguous kernel by its byte count alone.
    EXPECT_EQ(local_copy_call(copy_of(48, strided(1, 48))), std::nullopt);
    EXPECT_EQ(local_copy_call(copy_of(48, strided(4, 12))), std::nullopt);
    EXPECT_EQ(local_copy_call(copy_of(48, strided(2, 16))), std::nullopt);
    EXPECT_EQ(local_copy_call(copy_of(0, strided(2, 0))), std::nullopt);
    // 2^29 rows of 8 bytes wrap to 0 in 32 bits.
    EXPECT_EQ(local_copy_call(copy_of(0, strided(0x20000000, 8))), std::nullopt);
}

}  // namespace
}  // namespace zelk::codegen::tile
