#include "zelk/codegen/low/gemm_weights.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zelk/codegen/low/test_graph.hpp"

namespace zelk::codegen::low {
namespace {

LowShardId add(LoweringState& state, std::uint16_t tile, TensorRegion region,
               MemoryClass memory_class = MemoryClass::Standard,
               ShardDefinition definition = ShardDefinition::Staging{},
               Precision precision = Precision::f16(), ElementOrder order = ElementOrder::row_major()) {
    Layout layout = testing::one_tile();
    layout.memory_class = memory_class;
    layout.order = order;
    return *state.push_shard(LowShard{{}, tile, TensorType({128, 128}, precision, layout),
                                      std::move(region), definition});
}

// A one-axis F8 shard of exactly `bytes` bytes.
LowShardId bytes_shard(LoweringState& state, std::uint16_t tile, std::uint32_t bytes,
                       MemoryClass memory_class, ShardDefinition definition) {
    Layout layout = testing::one_tile();
    layout.memory_class = memory_class;
    return *state.push_shard(LowShard{{}, tile, TensorType({bytes}, Precision::f8f143(0), layout),
                                      TensorRegion{{0, 0, bytes, bytes}}, definition});
}

const AxisSpan inner{0, 64};
const AxisSpan columns{64, 128};

TEST(LowGemmWeights, BlocksPreferTheLocalHolder) {
    LoweringState state;
    const auto on3 = add(state, 3, TensorRegion{{0, 0, 64, 64}, {1, 0, 128, 128}});
    const auto on5 = add(state, 5, TensorRegion{{0, 0, 64, 64}, {1, 0, 128, 128}});
    const auto padded = add(state, 5, TensorRegion{{0, 0, 64, 64}, {1, 0, 100, 128}});
    const auto short_columns = add(state, 5, TensorRegion{{0, 0, 64, 64}, {1, 0, 100, 100}});
    const auto flat = add(state, 5, TensorRegion{{0, 0, 128, 128}});
    const std::vector<LowShardId> weights{on3, on5, padded, short_columns, flat};
    EXPECT_EQ(right_shard_for_block(state, weights, 5, columns, inner), on5);
    EXPECT_EQ(right_shard_for_block(state, weights, 7, columns, inner), on3);
    EXPECT_EQ(right_shards_for_block(state, weights, columns, inner),
              (std::vector{on3, on5, padded}));
    EXPECT_EQ(right_shard_for_block(state, weights, 5, columns, AxisSpan{64, 128}), std::nullopt);
}

TEST(LowGemmWeights, CapacityCountsOwnedInterleavedStorageWithTails) {
    LoweringState state;
    const std::uint32_t capacity = 424880;
    EXPECT_TRUE(*interleaved_capacity_available(state, 0, capacity, 0));
    EXPECT_FALSE(*interleaved_capacity_available(state, 0, capacity + 1, 0));

    const auto owner = bytes_shard(state, 0, 1000, MemoryClass::Interleaved, ShardDefinition::Staging{});
    bytes_shard(state, 0, 5000, MemoryClass::Interleaved, ShardDefinition::ExchangeStaging{});
    bytes_shard(state, 0, 5000, MemoryClass::Interleaved, ShardDefinition::Alias{owner});
    bytes_shard(state, 0, 5000, MemoryClass::Interleaved, ShardDefinition::WritableAlias{owner});
    bytes_shard(state, 0, 5000, MemoryClass::Standard, ShardDefinition::Staging{});
    bytes_shard(state, 1, 5000, MemoryClass::Interleaved, ShardDefinition::Staging{});
    EXPECT_TRUE(*interleaved_capacity_available(state, 0, capacity - 1008 - 8, 8));
    EXPECT_FALSE(*interleaved_capacity_available(state, 0, capacity - 1008 - 7, 8));
    EXPECT_FALSE(*interleaved_capacity_available(state, 0, 0xffffffffu, 8));
    EXPECT_EQ(interleaved_capacity_available(state, 0, 0, 0xffffffffu).error(),
              LowLoweringError::IdOverflow{});
}

TEST(LowGemmWeights, CapacityOfEveryTileAnswersAsEachTileAlone) {
    LoweringState state;
    state.tile_count = 3;
    const auto owner =
        bytes_shard(state, 0, 1000, MemoryClass::Interleaved, ShardDefinition::Staging{});
    bytes_shard(state, 0, 5000, MemoryClass::Interleaved, ShardDefinition::Alias{owner});
    bytes_shard(state, 1, 400000, MemoryClass::Interleaved, ShardDefinition::Value{});
    bytes_shard(state, 1, 20000, MemoryClass::Interleaved, ShardDefinition::LocalCopy{owner});
    bytes_shard(state, 2, 5000, MemoryClass::Standard, ShardDefinition::Staging{});
    // Beyond the tile count: no entry counts it.
    bytes_shard(state, 5, 400000, MemoryClass::Interleaved, ShardDefinition::Staging{});
    struct Ask {
        std::uint32_t bytes;
        std::uint32_t access_tail;
    };
    // Fits everywhere, fits some tiles, fits none, and sums that overflow.
    for (const Ask ask :
         {Ask{0, 0}, Ask{4000, 8}, Ask{424000, 0}, Ask{0xffffff00u, 0}, Ask{0, 0xfffff000u}}) {
        const auto rooms = interleaved_capacity_by_tile(state, ask.bytes, ask.access_tail);
        ASSERT_EQ(rooms.size(), 3u);
        for (std::uint16_t tile = 0; tile < 3; ++tile)
            EXPECT_EQ(rooms[tile],
                      interleaved_capacity_available(state, tile, ask.bytes, ask.access_tail))
                << ask.bytes << " " << ask.access_tail << " " << tile;
    }
}

TEST(LowGemmWeights, UniformStagingNeedsLocalMultiSpanF16BlocksThatFit) {
    // Full-width row-major weights: the block's 64 rows are 64 spans.
    LoweringState state;
    const TensorRegion whole{{0, 0, 128, 128}, {1, 0, 128, 128}};
    const auto out0 = add(state, 0, whole);
    const auto out1 = add(state, 0, whole);
    const auto w0 = add(state, 0, whole);
    EXPECT_TRUE(*use_uniform_interleaved_gemm_staging(state, {}, std::vector{w0}, columns, inner, 0));
    // Two requests of 8192 bytes on one tile are measured alone.
    EXPECT_TRUE(*use_uniform_interleaved_gemm_staging(state, std::vector{out0, out1},
                                                      std::vector{w0}, columns, inner, 0));
    bytes_shard(state, 0, 424880 - 8192 + 1, MemoryClass::Interleaved, ShardDefinition::Value{});
    EXPECT_FALSE(*use_uniform_interleaved_gemm_staging(state, std::vector{out0}, std::vector{w0},
                                                       columns, inner, 0));

    LoweringState cases;
    const auto out = add(cases, 0, whole);
    const auto remote = add(cases, 1, whole);
    const auto wide = add(cases, 0, whole, MemoryClass::Standard, ShardDefinition::Staging{},
                          Precision::f32());
    const auto one_span = add(cases, 0, TensorRegion{{0, 0, 64, 64}, {1, 64, 128, 128}});
    for (const LowShardId weights : {remote, wide, one_span})
        EXPECT_FALSE(*use_uniform_interleaved_gemm_staging(cases, std::vector{out},
                                                           std::vector{weights}, columns, inner, 0));
    EXPECT_FALSE(*use_uniform_interleaved_gemm_staging(cases, std::vector{out}, {}, columns, inner, 0));
}

}  // namespace
}  // namespace zelk::codegen::low
