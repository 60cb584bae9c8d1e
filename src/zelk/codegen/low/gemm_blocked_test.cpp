/*
 * Checks which kernel runs, exchange phases, local copies and staging shards a blocked GEMM is
 * lowered to, and which plans are refused. A fixture builds a graph with one GEMM over row-sharded
 * operands; a test may change the graph, plan or operation, then lowers it and reads the lowering
 * state and the per-tile work lists. The first tests vary where the weights live, the later ones
 * split them by rows over two tiles so that each tile owns one inner block and receives the other.
 * Some tests run lower_to_tiles on the graph instead, to cover validation and placement.
 */
#include "zelk/codegen/low/gemm_blocked.hpp"
#include "zelk/codegen/low/gemm_streamed.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/test_graph.hpp"
#include "zelk/codegen/kernel/validation.hpp"
#include "zelk/codegen/place/place.hpp"

namespace zelk::codegen::low {
namespace {

using testing::f16;

// left [rows, inner] x weights [inner, columns] -> result [rows, columns],
// left and result sharded by rows over `tiles`.
BlockedGemmPlan blocked_plan(std::uint32_t block_inner) {
    // The family names the Standard weight load, yet tests below expect Interleaved runs from this
    // same plan: the load is settled per run, from the memory the weights are read from. The
    // output block stays at 64 columns, so 128 result columns make two column blocks.
    return BlockedGemmPlan{
        GemmKernelFamily{Precision::f16(), AccumulationPrecision::F32, GemmWeightLoad::Standard},
        GemmGeometry{{block_inner, 64}, GemmOrientation::Normal, {}, GridOrder::ColumnsFast,
                     GemmDistribution::OutputStationary{}}};
}

// The plan and the requirements exist twice: as fields here, which lower() passes on, and inside
// the operation, which is what lower_to_tiles gets through the graph. A test has to change the
// copy that its own path uses.
struct Gemm {
    // Each tile holds 8 rows of the left operand and of the result, so 4 tiles give 32 rows. Only
    // the weights' layout and the inner block size vary from test to test.
    Gemm(std::uint16_t tiles, std::uint32_t inner, std::uint32_t columns, Layout weight_layout,
         std::uint32_t block_inner = 64)
        : tiles(tiles),
          left(graph.value(f16({8u * tiles, inner}, Layout::row_sharded(tiles)))),
          weights(graph.value(f16({inner, columns}, std::move(weight_layout)))),
          result(graph.value(f16({8u * tiles, columns}, Layout::row_sharded(tiles)))),
          requirements(graph.requirements({left, weights}, result)),
          plan(blocked_plan(block_inner)),
          lists(testing::work_lists(tiles)) {
        // The id 6 given here is the one the provenance checks compare against.
        operation = &graph.operation(
            OperatorPlan::candidate(MidOperator::Gemm{{}, Precision::f16(), AccumulationPrecision::F32},
                                    OperatorDispatch::BlockedGemm{plan}, requirements, std::nullopt),
            {left, weights}, {result}, OperationId(6));
    }

    // Each call builds a new state from the graph as it is now. Changes to the graph made after
    // construction therefore count, while anything a test put into the state beforehand is lost.
    std::expected<void, LowLoweringError> lower() {
        auto created = LoweringState::create(graph.graph, tiles);
        EXPECT_TRUE(created.has_value()) << fmt::format("{}", created.error());
        state = std::move(*created);
        return lower_blocked_gemm(state, *operation, plan, requirements, lists);
    }

    // The index is the position in the state's common list of runs, not a tile number. With two
    // tiles and two inner blocks, run 3 is tile 1's second run.
    const TileKernelSpec::Gemm& kernel(std::size_t run) const {
        return *state.kernel_runs.at(run).kernel().get_if<TileKernelSpec::Gemm>();
    }

    // Members are initialized in this order: the values need the graph, and the requirements need
    // the values.
    std::uint16_t tiles;
    testing::TestGraph graph;
    MidValueId left, weights, result;
    OperatorRequirements requirements;
    BlockedGemmPlan plan;
    MidOperation* operation = nullptr;
    LoweringState state;
    std::vector<TileWorkList> lists;
};

// Gives each tile the full tensor, so that no weight block has to travel.
Layout everywhere(std::uint16_t tiles, MemoryClass memory_class = MemoryClass::Standard) {
    Layout layout = Layout::row_major(TensorTiling::replicated(tiles));
    layout.memory_class = memory_class;
    return layout;
}

// With 64 inner elements and 64 columns there is one inner block and one column block, hence one
// run per tile, and it has to be Initialize because nothing was written before it.
TEST(LowBlockedGemm, ResidentWeightsNeedOnlyKernelRuns) {
    for (const MemoryClass memory_class : {MemoryClass::Standard, MemoryClass::Interleaved}) {
        Gemm gemm(4, 64, 64, everywhere(4, memory_class));
        ASSERT_TRUE(gemm.lower().has_value());
        EXPECT_TRUE(gemm.state.phases.empty());
        EXPECT_TRUE(gemm.state.local_copies.empty());
        ASSERT_EQ(gemm.state.kernel_runs.size(), 4u);
        for (std::uint16_t tile = 0; tile < 4; ++tile) {
            EXPECT_EQ(gemm.lists[tile].work, (std::vector{TileWork::kernel(KernelRunId(tile))}));
            EXPECT_EQ(gemm.kernel(tile).mode, GemmKernelMode::Initialize);
            // The load follows the memory class of the shard that is read, although the plan names
            // Standard in both rounds.
            EXPECT_EQ(gemm.kernel(tile).weights, memory_class == MemoryClass::Interleaved
                                                     ? GemmWeightLoad::Interleaved
                                                     : GemmWeightLoad::Standard);
            EXPECT_EQ(gemm.state.kernel_runs[tile].provenance(),
                      (WorkProvenance{OperationId(6), gemm.result, WorkReason::OperatorKernel{}}));
        }
    }
}

// 128 inner elements in blocks of 64 make two inner blocks and so two phases. The weights lie on
// one tile, so each phase has a single transfer to the other tile.
TEST(LowBlockedGemm, RemoteWeightsArriveInOnePhasePerInnerBlock) {
    Gemm gemm(2, 128, 64, testing::one_tile());
    ASSERT_TRUE(gemm.lower().has_value());
    ASSERT_EQ(gemm.state.phases.size(), 2u);
    for (const ExchangePhase& phase : gemm.state.phases) {
        EXPECT_EQ(phase.provenance,
                  (WorkProvenance{OperationId(6), gemm.weights, WorkReason::OperatorInput{1}}));
        ASSERT_EQ(phase.transfers.size(), 1u);
        ASSERT_EQ(phase.transfers[0].destinations.size(), 1u);
    }
    // One exchange staging shard for (tile 1, column block 0), reused by both inner blocks.
    const LowShardId staging = gemm.state.phases[0].transfers[0].destinations[0].shard;
    // Reuse is possible because the runs of inner block 0 come before phase 1 in the work list, so
    // the old block has been used when the new one overwrites it.
    EXPECT_EQ(gemm.state.phases[1].transfers[0].destinations[0].shard, staging);
    EXPECT_EQ(gemm.state.shard(staging).definition, ShardDefinition(ShardDefinition::ExchangeStaging{}));
    EXPECT_EQ(gemm.state.shard(staging).tile, 1u);
    // Per inner block: phase, then runs; Initialize first, Accumulate after.
    EXPECT_EQ(gemm.lists[1].work,
              (std::vector{TileWork::exchange(ExchangePhaseId(0)), TileWork::kernel(KernelRunId(1)),
                           TileWork::exchange(ExchangePhaseId(1)), TileWork::kernel(KernelRunId(3))}));
    EXPECT_EQ(gemm.kernel(1).mode, GemmKernelMode::Initialize);
    EXPECT_EQ(gemm.kernel(3).mode, GemmKernelMode::Accumulate);
    // The buffer is exactly one block in size, so the run reads it whole.
    EXPECT_EQ(gemm.state.kernel_runs[3].inputs[1].views[0], gemm.state.full_view(staging));
}

// A deferred conversion means that the left operand has to be fetched from its source value, so
// the exchange phase carries more than weights and can't be credited to one value.
TEST(LowBlockedGemm, ADeferredLeftOperandMakesThePhaseServeTheInputs) {
    Gemm gemm(2, 64, 64, testing::one_tile());
    const auto source = gemm.graph.value(f16({16, 64}, Layout::row_sharded(2)));
    // The state is made by hand, after the source value joined the graph, because lower() would
    // replace it and drop the deferred entry.
    gemm.state = *LoweringState::create(gemm.graph.graph, 2);
    gemm.state.deferred_conversions[gemm.left] = source;
    ASSERT_TRUE(
        lower_blocked_gemm(gemm.state, *gemm.operation, gemm.plan, gemm.requirements, gemm.lists)
            .has_value());
    ASSERT_EQ(gemm.state.phases.size(), 1u);
    EXPECT_EQ(gemm.state.phases[0].provenance,
              (WorkProvenance{OperationId(6), std::nullopt, WorkReason::OperatorInputs{}}));
    // The left operand is gathered into staging on each tile, once per inner block.
    EXPECT_EQ(gemm.state.shard(gemm.state.kernel_runs[0].inputs[0].views[0].shard).definition,
              ShardDefinition(ShardDefinition::ExchangeStaging{}));
}

// A 128-column f16 row takes 256 bytes and a column block uses 128 of them, so a block is not one
// piece of memory and is copied row by row.
TEST(LowBlockedGemm, MultiSpanLocalBlocksAreStagedOncePerColumnBlock) {
    Gemm gemm(1, 128, 128, testing::one_tile());
    ASSERT_TRUE(gemm.lower().has_value());
    EXPECT_TRUE(gemm.state.phases.empty());
    // Two inner blocks x two column blocks, 64 rows of 128 bytes each.
    ASSERT_EQ(gemm.state.local_copies.size(), 4u * 64u);
    // Rows are packed in the buffer and spread out in the source: row 1 goes from byte 256 to byte
    // 128.
    EXPECT_EQ(gemm.state.local_copies[1].destination_offset, 128u);
    EXPECT_EQ(gemm.state.local_copies[1].source_offset, 256u);
    const LowShardId first = gemm.state.local_copies[0].destination;
    // Copies 0 to 127 serve the two column blocks of inner block 0, so copy 128 is the first one
    // for column block 0 of inner block 1.
    const LowShardId later = gemm.state.local_copies[2 * 64].destination;
    EXPECT_EQ(gemm.state.shard(first).definition,
              ShardDefinition(ShardDefinition::LocalCopy{gemm.state.value_shards(gemm.weights)->front()}));
    // The later inner block gets a shard of its own that aliases the first, so both use the same
    // storage in turn.
    EXPECT_EQ(gemm.state.shard(later).definition, ShardDefinition(ShardDefinition::Alias{first}));
    // One work item per copied row, plus one run for each of the four blocks.
    EXPECT_EQ(gemm.lists[0].work.size(), 4u * 64u + 4u);
}

TEST(LowBlockedGemm, LaterStagingAliasesKeepTheFirstShardsMemoryClass) {
    // With a 150000-byte access tail on every counted shard, the interleaved
    // capacity has room for one 8192-byte staging block beside an 8192-byte
    // filler, not two: the first inner block stages into interleaved memory,
    // the second may not.
    Gemm gemm(1, 128, 64, testing::one_tile());
    // The weights become twice as wide as the 64-column result, so a block covers only half of
    // each stored row and has to be staged, at 64 x 64 x 2 = 8192 bytes.
    gemm.graph.graph.values[gemm.weights.index()].tensor_type = f16({128, 128}, testing::one_tile());
    // Set on the operation's own requirements, since lower_to_tiles is handed nothing but the
    // graph and the configuration.
    std::get<MidOperationKind::Operator>(gemm.operation->kind.value)
        .requirements.inputs[1]
        .allocation.access_tail_bytes = 150000;
    Layout interleaved = testing::one_tile();
    interleaved.memory_class = MemoryClass::Interleaved;
    // The filler takes part in no operation and only uses up interleaved memory.
    gemm.graph.value(TensorType({8192}, Precision::f8f143(0), interleaved));
    gemm.graph.graph.outputs = {gemm.result};

    const auto program = lower_to_tiles(gemm.graph.graph, config::PipelineConfig(1));
    ASSERT_TRUE(program.has_value()) << fmt::format("{}", program.error());
    ASSERT_EQ(program->kernel_runs.size(), 2u);
    for (const KernelRun& run : program->kernel_runs) {
        // Both runs expect Interleaved: the second buffer aliases the first, and one piece of
        // storage can't be in two memory classes.
        EXPECT_EQ(run.kernel().get_if<TileKernelSpec::Gemm>()->weights, GemmWeightLoad::Interleaved);
        EXPECT_EQ(program->shards[run.inputs[1].views[0].shard.index()]
                      .tensor_type.format.layout.memory_class,
                  MemoryClass::Interleaved);
    }
    // Placement shows that the shared buffer really fits beside the filler and the tails.
    const auto placed = place::place(*program);
    EXPECT_TRUE(placed.has_value()) << fmt::format("{}", placed.error());
}

TEST(LowBlockedGemm, LoweredRunsPassKernelValidation) {
    for (const bool resident : {false, true}) {
        Gemm gemm(4, 128, 128, resident ? everywhere(4) : testing::one_tile());
        gemm.graph.graph.outputs = {gemm.result};
        const auto program = lower_to_tiles(gemm.graph.graph, config::PipelineConfig(4));
        ASSERT_TRUE(program.has_value()) << fmt::format("{}", program.error());
        // Without this check an empty program would pass the loop below with nothing validated.
        ASSERT_FALSE(program->kernel_runs.empty());
        for (const KernelRun& run : program->kernel_runs) {
            const auto abi = kernel::validate_kernel_run(run);
            EXPECT_TRUE(abi.has_value()) << fmt::format("{}", abi.error());
        }
    }
}

// Each case breaks one thing in a plan that is otherwise accepted, so the error tells which check
// answered.
TEST(LowBlockedGemm, ChecksComeInOrder) {
    Gemm swapped(2, 64, 64, everywhere(2));
    // The operands keep their normal order; only the plan that lower() passes says Swapped.
    swapped.plan.geometry.orientation = GemmOrientation::Swapped;
    EXPECT_EQ(swapped.lower().error(), LowLoweringError::InvalidOperatorPlan{});
    EXPECT_TRUE(swapped.state.kernel_runs.empty());

    Gemm three(2, 64, 64, everywhere(2));
    three.operation->inputs.push_back(three.left);
    EXPECT_EQ(three.lower().error(), LowLoweringError::InvalidOperatorPlan{});
    Gemm two_results(2, 64, 64, everywhere(2));
    two_results.operation->results.push_back(two_results.left);
    EXPECT_EQ(two_results.lower().error(), LowLoweringError::ResultArity{});

    // Result shards of 96 columns: the column block [64, 128) straddles both.
    Gemm straddling(2, 64, 192, everywhere(2));
    // Two partitions of 96 give the shards [0, 96) and [96, 192), and the type is changed before
    // lower() builds its state.
    straddling.graph.graph.values[straddling.result.index()].tensor_type = f16(
        {16, 192}, Layout::row_major(TensorTiling{
                       2, 1, {AxisTiling(TensorAxis::from_end(1), 2, 96, Padding::Reject)}}));
    EXPECT_EQ(straddling.lower().error(), LowLoweringError::InvalidOperatorPlan{});

    // 96 inner elements are one and a half blocks of 64, and a partial inner block is refused.
    Gemm padded_inner(2, 96, 64, everywhere(2));
    EXPECT_EQ(padded_inner.lower().error(), LowLoweringError::InvalidOperatorPlan{});
    Gemm zero(2, 64, 64, everywhere(2), 0);
    EXPECT_EQ(zero.lower().error(), LowLoweringError::InvalidOperatorPlan{});
}

}  // namespace
}  // namespace zelk::codegen::low

namespace zelk::codegen::low {
namespace {

// Weights [128, 64] in two 64-row partitions on tiles 0 and 1.
Gemm streamed(Precision precision) {
    // With 64 rows per tile and inner blocks of 64, each tile owns exactly one inner block.
    Gemm gemm(2, 128, 64, Layout::row_sharded(2));
    // The precision is replaced in the graph and in the fixture's requirements; the operation was
    // built before and keeps its own copy.
    gemm.graph.graph.values[gemm.weights.index()].tensor_type.format.precision = precision;
    gemm.requirements.inputs[1].format.precision = precision;
    return gemm;
}

TEST(LowStreamedGemm, WeightBlocksStreamFromTheTileThatHoldsThem) {
    for (const Precision precision : {Precision::f16(), Precision::f32()}) {
        Gemm gemm = streamed(precision);
        ASSERT_TRUE(gemm.lower().has_value());
        // Of the two precisions tried, only f16 weights are expected in interleaved buffers.
        const bool interleaved = precision == Precision::f16();
        // Inner block 0 is local on tile 0 and sent to tile 1; block 1 the reverse.
        ASSERT_EQ(gemm.state.phases.size(), 2u);
        const auto staging = [&](std::size_t phase) {
            return gemm.state.phases[phase].transfers.at(0).destinations.at(0).shard;
        };
        EXPECT_EQ(gemm.state.shard(staging(0)).tile, 1u);
        EXPECT_EQ(gemm.state.shard(staging(1)).tile, 0u);
        EXPECT_EQ(gemm.state.shard(staging(0)).definition,
                  ShardDefinition(ShardDefinition::ExchangeStaging{}));
        EXPECT_EQ(gemm.state.shard(staging(0)).tensor_type.format.layout.memory_class,
                  interleaved ? MemoryClass::Interleaved : MemoryClass::Standard);
        ASSERT_EQ(gemm.state.kernel_runs.size(), 4u);
        EXPECT_EQ(gemm.kernel(0).mode, GemmKernelMode::Initialize);
        EXPECT_EQ(gemm.kernel(1).mode, GemmKernelMode::Initialize);
        EXPECT_EQ(gemm.kernel(2).mode, GemmKernelMode::Accumulate);
        // Run 1 reads the buffer on tile 1; run 0 reads its weights in place.
        EXPECT_EQ(gemm.kernel(1).weights,
                  interleaved ? GemmWeightLoad::Interleaved : GemmWeightLoad::Standard);
        EXPECT_EQ(gemm.kernel(0).weights, GemmWeightLoad::Standard);
        // A tile's own block spans all 64 columns of its partition, so it is one piece of memory
        // and is read in place.
        EXPECT_TRUE(gemm.state.local_copies.empty());
    }
}

// The choice between interleaved and standard buffers is made once per operation, not per tile or
// per block.
TEST(LowStreamedGemm, StagingFollowsTheOneDecisionForTheWholeOperation) {
    // MatchRemote stages even one-span local blocks once buffers are interleaved.
    Gemm match = streamed(Precision::f16());
    // Both copies of the requirements are changed so that they agree.
    std::get<MidOperationKind::Operator>(match.operation->kind.value).requirements.inputs[1].local_staging =
        LocalOperandStaging::MatchRemote;
    match.requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
    ASSERT_TRUE(match.lower().has_value());
    ASSERT_FALSE(match.state.local_copies.empty());
    const LowShard& buffer = match.state.shard(match.state.local_copies[0].destination);
    EXPECT_EQ(buffer.definition, ShardDefinition(ShardDefinition::Staging{}));
    EXPECT_EQ(buffer.tensor_type.format.layout.memory_class, MemoryClass::Interleaved);
    // Run 0 reads the same local block as in the test above, where the load was Standard; now it
    // reads the interleaved copy.
    EXPECT_EQ(match.kernel(0).weights, GemmWeightLoad::Interleaved);

    // One result tile without room: no buffer of the operation is interleaved.
    Gemm full = streamed(Precision::f16());
    Layout interleaved = testing::one_tile();
    interleaved.memory_class = MemoryClass::Interleaved;
    full.graph.value(TensorType({424880 - 4096}, Precision::f8f143(0), interleaved));
    ASSERT_TRUE(full.lower().has_value());
    // The phases deliver to different tiles, so the loop also covers the tile that had room: it
    // has to give up interleaved memory too.
    for (const ExchangePhase& phase : full.state.phases)
        EXPECT_EQ(full.state.shard(phase.transfers.at(0).destinations.at(0).shard)
                      .tensor_type.format.layout.memory_class,
                  MemoryClass::Standard);
}

TEST(LowStreamedGemm, ChecksComeBeforeAnyShard) {
    Gemm zero = streamed(Precision::f16());
    zero.plan.geometry.block.inner = 0;
    EXPECT_EQ(zero.lower().error(), LowLoweringError::InvalidOperatorPlan{});
    // Three values over two tiles make six shards, all from creating the state, so the refused
    // lowering added none.
    EXPECT_EQ(zero.state.shards.size(), 3u * 2u);

    Gemm arity = streamed(Precision::f16());
    arity.operation->results.push_back(arity.left);
    EXPECT_EQ(arity.lower().error(), LowLoweringError::ResultArity{});
    // Called directly, the streamed lowering has to make the arity check itself. It returns before
    // the kernels matter, so FillZero will do.
    const auto direct = lower_streamed_blocked_gemm(arity.state, *arity.operation,
                                                    TileKernelSpec::FillZero{},
                                                    TileKernelSpec::FillZero{}, 64, 0,
                                                    arity.requirements, arity.lists);
    EXPECT_EQ(direct.error(), LowLoweringError::ResultArity{});
}

}  // namespace
}  // namespace zelk::codegen::low
