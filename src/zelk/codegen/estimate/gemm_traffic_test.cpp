/*
 * Checks the bytes and fragments that a GEMM's operands send and receive between tiles, and the
 * maxima taken from them. Small builders wrap one fixed F16 blocked plan in different
 * distributions and orientations; the tests pass it with operand layouts to the traffic function
 * and compare per-bus outgoing and per-tile incoming loads with hand-worked figures. The maxima
 * function draws on state shared between callers, which a release call drops, so its tests take
 * freshly computed traffic as the reference and expect the same answer whatever the order, thread
 * or release. The later tests call the operand-level helpers directly.
 */
#include "zelk/codegen/estimate/gemm_traffic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "zelk/codegen/estimate/shard_measures.hpp"

namespace zelk::codegen::estimate {
namespace {

using Loads = std::vector<ExchangeEndpointLoad>;

// Orientation and distribution are the only parts that vary. The block stays 64 x 64 and the
// result grid 1 x 1, even when a reduction's compute grid is larger, so two dispatches built here
// differ only by their arguments.
OperatorDispatch blocked_gemm(GemmOrientation orientation, GemmDistribution distribution) {
    return OperatorDispatch::BlockedGemm{BlockedGemmPlan{
        .kernel = {Precision::f16(), AccumulationPrecision::F16, GemmWeightLoad::Standard},
        .geometry = {.block = {.inner = 64, .output_columns = 64},
                     .orientation = orientation,
                     .result = {.rows = 1, .columns = 1},
                     .order = GridOrder::ColumnsFast,
                     .distribution = std::move(distribution)}}};
}

OperatorDispatch output_stationary(GemmOrientation orientation = GemmOrientation::Normal) {
    return blocked_gemm(orientation, GemmDistribution::OutputStationary{});
}

OperatorDispatch parallel_reduction(GemmGrid grid,
                                    GemmOrientation orientation = GemmOrientation::Normal) {
    return blocked_gemm(orientation, GemmDistribution::ParallelReduction{
                                         {.compute = grid, .staging = ReductionStaging::Streamed}});
}

// A 2 x 2 grid over 4 tiles: output [1, 6, 128], left [1, 6, 64], right [1, 64, 128].
const TensorType grid_output({1, 6, 128}, Precision::f16(),
                             Layout::amp_output_grid(64, 4, 2, 2, GridOrder::ColumnsFast));

// Keeps two outcomes apart: a dispatch that is not a GEMM has known, empty traffic, while a GEMM
// with a missing or unusable operand has no answer at all (nullopt). A caller must not read the
// second as zero traffic.
TEST(GemmExchangeEndpointTraffic, OtherDispatchesAndBadArity) {
    const std::vector<TensorType> inputs = {grid_output, grid_output};
    for (const OperatorDispatch& dispatch :
         {OperatorDispatch(OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}}),
          OperatorDispatch(OperatorDispatch::SplitHeads{})}) {
        const auto traffic = gemm_exchange_endpoint_traffic(dispatch, inputs, grid_output);
        ASSERT_TRUE(traffic.has_value());
        EXPECT_EQ(*traffic, ExchangeEndpointTraffic{});
        // The call returns an optional compared with a plain value, so an absent result fails here
        // too.
        EXPECT_EQ(gemm_exchange_endpoint_maxima(dispatch, inputs, grid_output),
                  ExchangeEndpointMaxima{});
    }
    // Cutting the span to one operand leaves the GEMM without its second input. Traffic and maxima
    // must both refuse it, or a caller of the maxima alone would get numbers for an invalid plan.
    EXPECT_FALSE(
        gemm_exchange_endpoint_traffic(output_stationary(), std::span(inputs).first(1), grid_output)
            .has_value());
    EXPECT_FALSE(
        gemm_exchange_endpoint_maxima(output_stationary(), std::span(inputs).first(1), grid_output)
            .has_value());
    // A rank-1 operand cannot be multiplied.
    const std::vector<TensorType> flat = {
        TensorType({64}, Precision::f16(), Layout::row_major(TensorTiling::replicated(1))),
        grid_output};
    EXPECT_FALSE(
        gemm_exchange_endpoint_traffic(output_stationary(), flat, grid_output).has_value());
}

// Both operands are laid out with the same 4 tiles, 2 x 2 grid and grid order as the output, so
// what each tile needs is already local. Changing those arguments on one side only would break the
// premise of zero traffic.
TEST(GemmExchangeEndpointTraffic, OperandsOnTheOutputGridNeedNoExchange) {
    const std::vector<TensorType> inputs = {
        TensorType({1, 6, 64}, Precision::f16(),
                   Layout::amp_left_grid(64, 4, 2, 2, GridOrder::ColumnsFast)),
        TensorType({1, 64, 128}, Precision::f16(),
                   Layout::block_major_matrix_grid(64, 64, 4, 2, 2, GridOrder::ColumnsFast)),
    };
    const auto traffic = gemm_exchange_endpoint_traffic(output_stationary(), inputs, grid_output);
    ASSERT_TRUE(traffic.has_value());
    EXPECT_EQ(*traffic, ExchangeEndpointTraffic{});
}

// The operands sit on 2 tiles while the output spans 4, so data has to move. The checks are
// relations rather than exact byte counts, which keeps them valid if the split between buses
// changes.
TEST(GemmExchangeEndpointTraffic, UnalignedOperandsMoveBothWaysWhateverTheOrientation) {
    const std::vector<TensorType> inputs = {
        TensorType({1, 6, 64}, Precision::f16(), Layout::amp_left(64, 2)),
        TensorType({1, 64, 128}, Precision::f16(),
                   Layout::block_major_matrix_storage(64, 64, 2, 1, 1, MemoryClass::Standard)),
    };
    const auto normal = gemm_exchange_endpoint_traffic(output_stationary(), inputs, grid_output);
    ASSERT_TRUE(normal.has_value());
    EXPECT_GT(normal->maximum_outgoing_bytes(), 0u);
    EXPECT_GT(normal->maximum_incoming_bytes(), 0u);
    // Payload is the larger of the two directions, not their sum.
    EXPECT_EQ(normal->maximum_payload_bytes(),
              std::max(normal->maximum_outgoing_bytes(), normal->maximum_incoming_bytes()));
    // The inputs keep their order while only the orientation flips, and the traffic has to stay
    // identical. Both sides are optionals, so this also requires the swapped result to be present.
    EXPECT_EQ(gemm_exchange_endpoint_traffic(output_stationary(GemmOrientation::Swapped), inputs,
                                             grid_output),
              normal);
    // The maxima come from the same traffic, asked again or first.
    EXPECT_EQ(gemm_exchange_endpoint_maxima(output_stationary(GemmOrientation::Swapped), inputs,
                                            grid_output),
              normal->maxima());
    EXPECT_EQ(gemm_exchange_endpoint_maxima(
                  parallel_reduction({.rows = 2, .columns = 2, .inner = 1}), inputs, grid_output),
              gemm_exchange_endpoint_traffic(
                  parallel_reduction({.rows = 2, .columns = 2, .inner = 1}), inputs, grid_output)
                  ->maxima());
}

// Maxima asked in any order, from several threads, each after other GEMMs,
// are those of the traffic worked out afresh.
TEST(GemmExchangeEndpointTraffic, MaximaAskedFromThreadsInAnyOrderMatchTheTraffic) {
    struct Case {
        OperatorDispatch dispatch;
        std::vector<TensorType> inputs;
        // Empty means that the traffic could not be worked out, and then the maxima must be empty
        // as well.
        std::optional<ExchangeEndpointMaxima> expected;
    };
    std::vector<Case> cases;
    // Three tile counts, two orientations and two distributions give 12 cases, which differ enough
    // that an answer returned for the wrong GEMM can show up as a mismatch.
    for (const std::uint16_t tiles : {1, 2, 4}) {
        for (const GemmOrientation orientation :
             {GemmOrientation::Normal, GemmOrientation::Swapped}) {
            for (const OperatorDispatch& dispatch :
                 {output_stationary(orientation),
                  parallel_reduction({.rows = 2, .columns = 2, .inner = 1}, orientation)}) {
                cases.push_back({dispatch,
                                 {TensorType({1, 6, 64}, Precision::f16(),
                                             Layout::amp_left(64, tiles)),
                                  TensorType({1, 64, 128}, Precision::f16(),
                                             Layout::row_major(TensorTiling::replicated(tiles)))},
                                 std::nullopt});
            }
        }
    }
    // One case the traffic cannot be worked out for.
    cases.push_back({output_stationary(),
                     {TensorType({64}, Precision::f16(), Layout::row_major(TensorTiling::replicated(1))),
                      grid_output},
                     std::nullopt});
    // Only traffic is asked here, not maxima, so this test's first maxima requests come from the
    // threads. The cases are complete before any thread starts and are only read afterwards, so
    // they need no lock.
    for (Case& c : cases) {
        const auto traffic = gemm_exchange_endpoint_traffic(c.dispatch, c.inputs, grid_output);
        if (traffic.has_value()) c.expected = traffic->maxima();
    }
    ASSERT_FALSE(cases.back().expected.has_value());
    std::atomic<std::size_t> mismatches = 0;
    {
        // The jthreads join when this scope closes, before the captured locals go away and before
        // the mismatch count is read.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t k = 0; k < 3 * cases.size(); ++k) {
                    // Thread t starts at case t and steps by t + 1, so thread 1 visits 1, 3, 5 and
                    // so on. With 13 cases the strides 1 to 4 share no factor with the count, and
                    // each thread meets every case three times in 39 steps. A count of 12 would
                    // leave strides 2 to 4 visiting only some cases.
                    const Case& c = cases[(k * (t + 1) + t) % cases.size()];
                    if (gemm_exchange_endpoint_maxima(c.dispatch, c.inputs, grid_output) !=
                        c.expected) {
                        ++mismatches;
                    }
                }
            });
        }
    }
    EXPECT_EQ(mismatches.load(), 0u);
}

// Maxima asked beside a release of the shared maxima, and after it, are those
// of the traffic worked out afresh.
TEST(GemmExchangeEndpointTraffic, MaximaAskedBesideAndAfterAReleaseMatchTheTraffic) {
    const std::vector<OperatorDispatch> dispatches = {
        output_stationary(), output_stationary(GemmOrientation::Swapped),
        parallel_reduction({.rows = 2, .columns = 2, .inner = 1})};
    const std::vector<TensorType> inputs = {
        TensorType({1, 6, 64}, Precision::f16(), Layout::amp_left(64, 2)),
        TensorType({1, 64, 128}, Precision::f16(), Layout::row_major(TensorTiling::replicated(2)))};
    std::vector<std::optional<ExchangeEndpointMaxima>> expected;
    for (const OperatorDispatch& dispatch : dispatches) {
        const auto traffic = gemm_exchange_endpoint_traffic(dispatch, inputs, grid_output);
        ASSERT_TRUE(traffic.has_value());
        expected.push_back(traffic->maxima());
    }
    std::atomic<std::size_t> mismatches = 0;
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t k = 0; k < 8 * dispatches.size(); ++k) {
                    // Each thread starts on a different dispatch and asks for each of the three 8
                    // times in its 24 steps.
                    const std::size_t i = (k + t) % dispatches.size();
                    if (gemm_exchange_endpoint_maxima(dispatches[i], inputs, grid_output) !=
                        expected[i]) {
                        ++mismatches;
                    }
                }
            });
        }
        // Releases run while the readers are asking, so a reader may find the shared maxima
        // dropped between two requests and must still get the right answer.
        threads.emplace_back([] {
            for (std::size_t k = 0; k < 64; ++k) release_shared_gemm_maxima();
        });
    }
    EXPECT_EQ(mismatches.load(), 0u);
    // By now the other threads have joined, so nothing can refill the shared maxima between this
    // release and the first request below.
    release_shared_gemm_maxima();
    for (std::size_t i = 0; i < dispatches.size(); ++i)
        EXPECT_EQ(gemm_exchange_endpoint_maxima(dispatches[i], inputs, grid_output), expected[i]);
}

TEST(GemmExchangeEndpointTraffic, BroadcastBatchIsNeededWholeAndMissingTilesGetEverything) {
    // The left operand lives on tile 0 only; the output's batch of 3 is spread
    // over 3 tiles; the right operand is everywhere.
    const std::vector<TensorType> inputs = {
        TensorType({1, 4, 8}, Precision::f16(), Layout::row_major(TensorTiling::replicated(1))),
        TensorType({1, 8, 8}, Precision::f16(), Layout::row_major(TensorTiling::replicated(3))),
    };
    const TensorType output({3, 4, 8}, Precision::f16(),
                            Layout::row_major(TensorTiling::sharded(TensorAxis::from_start(0), 3)));
    const auto traffic = gemm_exchange_endpoint_traffic(output_stationary(), inputs, output);
    ASSERT_TRUE(traffic.has_value());
    // The left operand is 4 x 8 x 2 = 64 bytes and its batch of 1 serves all three output batches.
    // Tile 0 already holds it; tiles 1 and 2 each receive it in one fragment.
    EXPECT_EQ(traffic->incoming_tiles, (Loads{{0, 0}, {64, 1}, {64, 1}}));
    // Two tiles receive the operand, yet the sending bus is charged 64 bytes once, not once per
    // receiver.
    EXPECT_EQ(traffic->outgoing_buses, (Loads{{64, 1}}));
}

TEST(AddOperandOutgoingBusWork, ChargesEveryHolderItsLargestShard) {
    // 7 rows over 6 tiles: the largest shard is 2 rows of 8 F16 elements.
    const TensorType operand({7, 8}, Precision::f16(), Layout::row_sharded(6));
    ExchangeEndpointTraffic traffic;
    add_operand_outgoing_bus_work(traffic, operand, false);
    EXPECT_EQ(traffic, ExchangeEndpointTraffic{});
    add_operand_outgoing_bus_work(traffic, operand, true);
    // Two tiles share a bus: 2 x 32 bytes in 2 fragments. Seven rows cannot fill six shards of
    // two, but each holder is still charged the largest shard.
    EXPECT_EQ(traffic.outgoing_buses, (Loads{{64, 2}, {64, 2}, {64, 2}}));
    EXPECT_TRUE(traffic.incoming_tiles.empty());
    // An odd holder count leaves its last bus one tile; shorter lists are added into.
    const TensorType odd({3, 8}, Precision::f16(), Layout::row_sharded(3));
    add_operand_outgoing_bus_work(traffic, odd, true);
    // The second operand has 16-byte shards on 3 tiles, so its buses carry 32 and 16 bytes. Added
    // to the earlier loads, that gives 64 + 32 = 96 and 64 + 16 = 80, and the third bus is
    // unchanged.
    EXPECT_EQ(traffic.outgoing_buses, (Loads{{96, 4}, {80, 3}, {64, 2}}));
}

TEST(ParallelGemmOperandTraffic, SpreadsMissingReplicasFromTheFirstHolder) {
    // Rows 0-1 on tile 0, rows 2-3 on tile 1; four copies of each are needed,
    // on tiles 0-3 and 4-7.
    const TensorType weights({4, 8}, Precision::f16(), Layout::row_sharded(2));
    const TensorType replicated({4, 8}, Precision::f16(),
                                Layout::row_major(TensorTiling::replicated(4)));
    const ExchangeEndpointTraffic traffic =
        parallel_gemm_operand_traffic(weights, 4, replicated, 4);
    // Each holder sends its 2 x 8 x 2 = 32 byte shard once, and tiles 0 and 1 share the first bus.
    // The second operand already has its four copies and adds nothing.
    EXPECT_EQ(traffic.outgoing_buses, (Loads{{64, 2}}));
    // Tile 1 receives too: it holds rows 2-3 but is assigned a copy of rows 0-1. Only tile 0
    // already has what it needs.
    EXPECT_EQ(traffic.incoming_tiles,
              (Loads{{0, 0}, {32, 1}, {32, 1}, {32, 1}, {32, 1}, {32, 1}, {32, 1}, {32, 1}}));

    // Four existing copies cover a need for four and for two, so a surplus causes no traffic.
    EXPECT_EQ(parallel_gemm_operand_traffic(replicated, 4, replicated, 2),
              ExchangeEndpointTraffic{});
}

TEST(ParallelGemmOperandTraffic, UnestimableShortfallsSaturate) {
    // 1000 spatial tiles times 100 copies does not fit 16 bits.
    const TensorType wide({1000, 8}, Precision::f16(), Layout::row_sharded(1000));
    const TensorType small({4, 8}, Precision::f16(), Layout::row_sharded(2));
    // 1000 x 100 = 100000 tiles exceeds 65535. The result saturates instead of wrapping to a
    // small, cheap-looking count.
    EXPECT_EQ(parallel_gemm_operand_traffic(small, 1, wide, 100),
              ExchangeEndpointTraffic::unestimated());
    // The operand's own layout does not resolve.
    const TensorType unresolved({8}, Precision::f16(), Layout::row_sharded(2));
    EXPECT_EQ(parallel_gemm_operand_traffic(unresolved, 2, small, 1),
              ExchangeEndpointTraffic::unestimated());
    // Fifteen hex digits, 2^60 - 1, so the saturated fragment count is below the 64-bit maximum.
    EXPECT_EQ(ExchangeEndpointTraffic::unestimated().maximum_fragments(), 0xfffffffffffffffu);

    // Through the dispatch: the grid's columns go with the first operand.
    const std::vector<TensorType> inputs = {small, wide};
    // In the normal orientation the second input takes one copy per grid row, so the wide tensor
    // needs 100 copies and overflows as above.
    EXPECT_EQ(*gemm_exchange_endpoint_traffic(
                  parallel_reduction({.rows = 100, .columns = 1, .inner = 1}), inputs, grid_output),
              ExchangeEndpointTraffic::unestimated());
    // Swapping exchanges the roles: the wide tensor now goes with the single column and the small
    // one with the 100 rows, hence the reversed arguments in the expected call.
    EXPECT_EQ(
        *gemm_exchange_endpoint_traffic(
            parallel_reduction({.rows = 100, .columns = 1, .inner = 1}, GemmOrientation::Swapped),
            inputs, grid_output),
        parallel_gemm_operand_traffic(wide, 1, small, 100));
}

// The holders have two rows each and the consumers want one row each. A wanted row lies inside a
// held shard, but no holder has exactly that region, so the result is absent rather than an
// estimate from the larger shard.
TEST(ReplicaShortfallTraffic, ConsumerRegionWithoutAnExactHolderIsAbsent) {
    const TensorType weights({4, 8}, Precision::f16(), Layout::row_sharded(2));
    EXPECT_FALSE(replica_shortfall_traffic(weights, Layout::row_sharded(4)).has_value());
}

}  // namespace
}  // namespace zelk::codegen::estimate
