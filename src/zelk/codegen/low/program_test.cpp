#include "zelk/codegen/low/program.hpp"

#include <gtest/gtest.h>

#include "zelk/support/invariant.hpp"

namespace zelk::codegen::low {
namespace {

TEST(LowProgramRecords, IdsRoundTripAndPrintTheirName) {
    EXPECT_EQ(LowShardId::from_index(7).index(), 7u);
    EXPECT_EQ(fmt::format("{}", LowShardId::from_index(7)), "LowShardId(7)");
    EXPECT_EQ(fmt::format("{}", ExchangePhaseId(3)), "ExchangePhaseId(3)");
    EXPECT_LT(LowShardId(2), LowShardId(10));
    EXPECT_LT(ExchangePhaseId(2), ExchangePhaseId(10));
}

TEST(LowProgramRecords, TileWorkIsOneTaggedWord) {
    static_assert(sizeof(TileWork) <= 8);
    const TileWork checkpoint = TileWork::checkpoint(OperationId(5), 1);
    EXPECT_EQ(checkpoint.kind(), TileWork::Kind::Checkpoint);
    EXPECT_EQ(checkpoint.checkpoint_operation(), OperationId(5));
    EXPECT_EQ(checkpoint.checkpoint_breakpoint(), 1u);
    EXPECT_EQ(TileWork::kernel(KernelRunId(4)).kernel_run(), KernelRunId(4));
    EXPECT_EQ(TileWork::repeat(RepeatRunId(2)).repeat_run(), RepeatRunId(2));
    EXPECT_EQ(TileWork::local_copy(LocalCopyId(9)).local_copy_id(), LocalCopyId(9));
    EXPECT_EQ(TileWork::exchange(ExchangePhaseId(3)).exchange_phase(), ExchangePhaseId(3));

    // The same number under another kind, or another breakpoint, is another step.
    EXPECT_NE(TileWork::kernel(KernelRunId(4)), TileWork::repeat(RepeatRunId(4)));
    EXPECT_NE(checkpoint, TileWork::checkpoint(OperationId(5), 0));
    EXPECT_EQ(checkpoint, TileWork::checkpoint(OperationId(5), 1));
    EXPECT_THROW((void)checkpoint.kernel_run(), support::InvariantViolation);
    EXPECT_EQ(fmt::format("{}", checkpoint), "Checkpoint(OperationId(5), 1)");
}

TEST(LowProgramRecords, ViewsOrderByShardThenRegion) {
    const ShardView narrow{LowShardId(1), {{0, 0, 4, 4}}};
    const ShardView wide{LowShardId(1), {{0, 0, 8, 8}}};
    const ShardView other{LowShardId(0), {{0, 4, 8, 8}}};
    EXPECT_LT(narrow, wide);
    EXPECT_LT(other, narrow);
    EXPECT_LT(other, wide);
}

TEST(LowProgramRecords, VariantsCompareAlternativeThenFields) {
    EXPECT_EQ(ShardDefinition::alias(LowShardId(3)),
              ShardDefinition(ShardDefinition::Alias{LowShardId(3)}));
    EXPECT_NE(ShardDefinition::alias(LowShardId(3)),
              ShardDefinition(ShardDefinition::WritableAlias{LowShardId(3)}));
    EXPECT_NE(ShardDefinition::alias(LowShardId(3)), ShardDefinition::alias(LowShardId(4)));

    CopyGeometry geometry{.source_offset = 0,
                          .destination_offset = 8,
                          .contiguous_axes = {1, 2},
                          .repeated_axis = std::nullopt,
                          .rows = 1,
                          .row_bytes = 16,
                          .source_stride = 16,
                          .destination_stride = 16};
    const ExchangeOrder planned = ExchangeOrder::Planned{geometry};
    EXPECT_EQ(planned, ExchangeOrder(ExchangeOrder::Planned{geometry}));
    geometry.destination_offset = 12;
    EXPECT_NE(planned, ExchangeOrder(ExchangeOrder::Planned{geometry}));
    EXPECT_NE(ExchangeOrder(ExchangeOrder::Semantic{}), ExchangeOrder(ExchangeOrder::Physical{}));
}

}  // namespace
}  // namespace zelk::codegen::low
