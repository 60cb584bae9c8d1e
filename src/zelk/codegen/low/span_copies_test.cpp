/*
 * Checks the pairing of byte spans, the folding of copy runs and the choice between stored-byte
 * and coordinate pairing. The first two tests work on bare spans and hand-made copies, with views
 * that carry nothing but a shard id. The later ones push real shards into a `LoweringState`, so
 * that offsets come from the shards' layouts. Failing calls are also checked for leaving the
 * copies gathered so far alone.
 */
#include "zelk/codegen/low/span_copies.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/test_graph.hpp"

namespace zelk::codegen::low {
namespace {

using storage::ByteSpan;

// The regions stay empty because span pairing reads only the shard ids.
const ShardView source{LowShardId(1), {}};
const ShardView destination{LowShardId(2), {}};

LocalCopy copy(std::uint32_t from, std::uint32_t to, std::uint32_t bytes) {
    return {LowShardId(1), from, LowShardId(2), to, bytes, LocalCopyPattern::Contiguous{}};
}

TEST(LowSpanCopies, PairsSpansByteForByteAndFoldsTheRun) {
    TileCopies copies;
    // The single destination span is cut at byte 16, giving copies 0 to 0 and 32 to 16. Their
    // strides are 32 and 16, so they fold into two rows of 16 bytes.
    const std::vector<ByteSpan> from{{0, 16}, {32, 16}};
    const std::vector<ByteSpan> to{{0, 32}};
    ASSERT_TRUE(append_byte_span_copies(source, destination, 3, from, to, copies).has_value());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].first, 3u);
    EXPECT_EQ(copies[0].second,
              (LocalCopy{LowShardId(1), 0, LowShardId(2), 0, 32,
                         LocalCopyPattern::Strided{2, 16, 32, 16}}));

    // A first piece of 48 bytes is paired before the destination turns out to have 16 left; the
    // size check below shows that this piece never reaches `copies`.
    const std::vector<ByteSpan> short_side{{0, 48}};
    const std::vector<ByteSpan> long_side{{0, 64}};
    const auto unequal = append_byte_span_copies(source, destination, 3, short_side, long_side, copies);
    ASSERT_FALSE(unequal.has_value());
    EXPECT_EQ(unequal.error(), LowLoweringError::InvalidConversionPlan{});
    EXPECT_EQ(copies.size(), 1u);
    EXPECT_TRUE(append_byte_span_copies(source, destination, 3, {}, {}, copies).has_value());
    EXPECT_EQ(copies.size(), 1u);
}

TEST(LowSpanCopies, CoalescingFoldsOnlyEvenRunsUpTo512Bytes) {
    const auto run = [](std::uint32_t rows, std::uint32_t bytes, std::uint32_t s, std::uint32_t d) {
        std::vector<LocalCopy> copies;
        for (std::uint32_t r = 0; r < rows; ++r) copies.push_back(copy(r * s, r * d, bytes));
        return copies;
    };
    // Exactly 512 bytes still folds, and strides equal to the size make it contiguous; one more
    // row gives 520 bytes and leaves the run as it was.
    EXPECT_EQ(coalesce_local_copies(run(64, 8, 8, 8)), (std::vector{copy(0, 0, 512)}));
    EXPECT_EQ(coalesce_local_copies(run(65, 8, 8, 8)).size(), 65u);
    // 12 is no multiple of 8, so these stay apart although they touch.
    EXPECT_EQ(coalesce_local_copies(run(4, 12, 12, 12)).size(), 4u);
    // A destination that stands still has no stride to fold by.
    EXPECT_EQ(coalesce_local_copies(run(3, 8, 16, 0)).size(), 3u);
    // The source steps back from 16 to 8, which ends the run although the destination ascends.
    EXPECT_EQ(coalesce_local_copies({copy(16, 0, 8), copy(8, 8, 8)}).size(), 2u);
    EXPECT_EQ(coalesce_local_copies({copy(0, 0, 0), copy(0, 0, 0)}).size(), 2u);

    // The third copy breaks the stride: the first two fold, it starts anew.
    const auto folded =
        coalesce_local_copies({copy(0, 0, 8), copy(16, 8, 8), copy(40, 16, 8), copy(64, 24, 8)});
    // The source steps are 16, 24 and 24. The 24 between the second and third copies belongs to
    // neither result, because the second copy is already used by the first run.
    ASSERT_EQ(folded.size(), 2u);
    EXPECT_EQ(folded[0], (LocalCopy{LowShardId(1), 0, LowShardId(2), 0, 16,
                                    LocalCopyPattern::Strided{2, 8, 16, 8}}));
    EXPECT_EQ(folded[1], (LocalCopy{LowShardId(1), 40, LowShardId(2), 16, 16,
                                    LocalCopyPattern::Strided{2, 8, 24, 8}}));
}

TEST(LowSpanCopies, MapsViewsThroughTheirShards) {
    LoweringState state;
    const auto shard = [&](std::uint16_t tile) {
        return *state.push_shard(LowShard{{}, tile, testing::f16({4, 8}, testing::one_tile()),
                                          TensorRegion{{0, 0, 4, 4}, {1, 0, 8, 8}},
                                          ShardDefinition::Staging{}});
    };
    const auto a = shard(0);
    const auto b = shard(0);
    TileCopies copies;
    // Column 0..2 of every row: 4 rows of 4 bytes, 16 bytes apart.
    const ShardView column{a, TensorRegion{{0, 0, 4, 4}, {1, 0, 2, 2}}};
    // Eight elements like `column`, but in rows of four, so each destination row takes two source
    // rows. The second piece therefore goes from byte 16 to byte 4.
    const ShardView packed{b, TensorRegion{{0, 0, 2, 2}, {1, 0, 4, 4}}};
    ASSERT_TRUE(append_logical_span_copies(state, column, packed, 0, copies).has_value());
    ASSERT_EQ(copies.size(), 4u);  // 4-byte pieces never fold
    EXPECT_EQ(copies[1].second, (LocalCopy{a, 16, b, 4, 4, LocalCopyPattern::Contiguous{}}));

    const ShardView outside{a, TensorRegion{{0, 0, 5, 5}, {1, 0, 8, 8}}};
    // The view asks for five rows of a shard that holds four, so resolving its spans fails before
    // a copy is made.
    const auto error = append_span_copies(state, outside, state.full_view(b), 0, copies);
    ASSERT_FALSE(error.has_value());
    EXPECT_NE(error.error().get_if<storage::StorageError>(), nullptr);
    EXPECT_EQ(copies.size(), 4u);
}

// Columns 1..3 of a blocked shard straddle two column blocks; a shard of the
// same order holding them from column 0 stores them apart, so the copy pairs
// them by coordinates. At the same phase it pairs the stored bytes in step.
TEST(LowSpanCopies, ViewsOfOneOrderAtAnotherBlockPhasePairByCoordinates) {
    LoweringState state;
    const auto shard = [&](std::uint32_t columns) {
        Layout layout = testing::one_tile();
        // Blocks of 16 rows by 2 columns take 128 bytes in f32; the wide shard has two of them,
        // the narrow one a single block.
        layout.order = ElementOrder::block_major(BlockMajorOrder::matrix(16, 2));
        return *state.push_shard(
            LowShard{{},
                     0,
                     TensorType(TensorShape{16, columns}, Precision::f32(), std::move(layout)),
                     TensorRegion{{0, 0, 16, 16}, {1, 0, columns, columns}},
                     ShardDefinition::Staging{}});
    };
    const LowShardId wide = shard(4);
    const LowShardId narrow = shard(2);
    const ShardView straddling{wide, TensorRegion{{0, 0, 16, 16}, {1, 1, 3, 3}}};
    TileCopies paired;
    ASSERT_TRUE(append_span_copies(state, straddling, state.full_view(narrow), 0, paired));
    TileCopies by_coordinates;
    ASSERT_TRUE(append_logical_span_copies(state, straddling, state.full_view(narrow), 0,
                                           by_coordinates));
    EXPECT_EQ(paired, by_coordinates);

    // Columns 2..4 are exactly the second block, so the stored bytes pair as one piece of 128
    // bytes starting at offset 128.
    const ShardView aligned{wide, TensorRegion{{0, 0, 16, 16}, {1, 2, 4, 4}}};
    TileCopies stored;
    ASSERT_TRUE(append_span_copies(state, aligned, state.full_view(narrow), 0, stored));
    EXPECT_EQ(stored, (TileCopies{{0, LocalCopy{wide, 128, narrow, 0, 128,
                                                LocalCopyPattern::Contiguous{}}}}));
}

}  // namespace
}  // namespace zelk::codegen::low
