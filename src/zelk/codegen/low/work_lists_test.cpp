/*
 * Checks that kernels, copies, repeats and zero fills get consecutive ids and land on the right
 * tile's work list. Each test builds a fresh `LoweringState`, adds shards to it where it needs
 * them, calls the append methods and then reads the state's lists and the tiles' work directly.
 * The GEMM tests cover when a batched run is split, how inputs follow the output's batch
 * coordinates, and that a refused split leaves nothing behind. The last test checks the provenance
 * derived from an operation's kind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/test_graph.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::low {
namespace {

using testing::f16;
using testing::one_tile;
using testing::work_lists;

const WorkProvenance kernel_provenance{OperationId(3), MidValueId(1), WorkReason::OperatorKernel{}};

// Adds a staging shard on tile 0 whose box starts at zero on each axis and has equal logical and
// physical ends. Tests that need padding must set it themselves.
LowShardId add(LoweringState& state, std::vector<std::uint32_t> shape,
               ElementOrder order = ElementOrder::row_major()) {
    Layout layout = one_tile();
    layout.order = order;
    TensorRegion region;
    for (std::size_t axis = 0; axis < shape.size(); ++axis)
        region.extents.push_back({static_cast<std::uint16_t>(axis), 0, shape[axis], shape[axis]});
    return *state.push_shard(LowShard{{}, 0, f16(TensorShape(shape), layout), std::move(region),
                                      ShardDefinition::Staging{}});
}

// Only the alignment varies between calls, so two runs alike in all else have equal metadata
// exactly when their alignments agree.
KernelRequirements requirements(std::uint32_t alignment) {
    return KernelRequirements::Operator{OperatorRequirements{
        {}, OperandRequirement(TensorFormat{Precision::f16(), one_tile()}, alignment),
        OutputAliasing::Fresh{}, {}}};
}

TileKernelSpec gemm() {
    return TileKernelSpec::Gemm{Precision::f16(), AccumulationPrecision::F32,
                                GemmKernelMode::Initialize, GemmWeightLoad::Standard, 16, 16};
}

// Each input becomes an operand of its own with a single view over the whole shard.
KernelRun gemm_run(const LoweringState& state, std::vector<LowShardId> inputs, LowShardId output) {
    std::vector<KernelOperand> operands;
    for (const LowShardId input : inputs) operands.push_back({{state.full_view(input)}});
    return KernelRun(kernel_provenance, gemm(), std::move(operands), state.full_view(output),
                     requirements(8));
}

// The extent a batch axis has after narrowing to index `at`: one element, with no padding.
ShardExtent index(std::uint16_t axis, std::uint32_t at) { return {axis, at, at + 1, at + 1}; }

// Pooling goes by content and across tiles: runs built separately must end up pointing at one
// metadata object.
TEST(LowWorkLists, EqualMetadataIsPooledOnce) {
    LoweringState state;
    auto tiles = work_lists(2);
    const auto output = add(state, {4});
    const auto append = [&](std::uint32_t alignment, std::uint16_t tile) {
        ASSERT_TRUE(state.append_kernel(tiles, tile,
                                        KernelRun(kernel_provenance, TileKernelSpec::Gelu{}, {},
                                                  state.full_view(output), requirements(alignment)))
                        .has_value());
    };
    append(8, 0);
    append(8, 1);
    // The changed alignment makes the metadata unequal, though operation and value are the same,
    // so this run needs a second entry.
    append(16, 1);
    ASSERT_EQ(state.kernel_runs.size(), 3u);
    EXPECT_EQ(state.kernel_metadata.size(), 2u);
    EXPECT_EQ(state.kernel_runs[0].metadata.get(), state.kernel_runs[1].metadata.get());
    // The pool holds the first run's object, and later equal runs take it over.
    EXPECT_EQ(state.kernel_runs[1].metadata.get(), state.kernel_metadata[0].get());
    EXPECT_EQ(state.kernel_runs[2].metadata.get(), state.kernel_metadata[1].get());
    EXPECT_EQ(tiles[0].work, (std::vector{TileWork::kernel(KernelRunId(0))}));
    EXPECT_EQ(tiles[1].work,
              (std::vector{TileWork::kernel(KernelRunId(1)), TileWork::kernel(KernelRunId(2))}));
}

TEST(LowWorkLists, BatchedGemmSplitsIntoOneRunPerMatrix) {
    LoweringState state;
    auto tiles = work_lists(1);
    // The output's batch axes are 2 and 3, giving 2 * 3 = 6 matrices. The inputs cover three
    // cases: fewer batch axes than the output, none at all, and one of length one.
    const auto output = add(state, {2, 3, 16, 16});
    const auto batched = add(state, {3, 16, 16});
    const auto shared = add(state, {16, 16});
    const auto broadcast = add(state, {1, 16, 16});
    ASSERT_TRUE(
        state.append_kernel(tiles, 0, gemm_run(state, {batched, shared, broadcast}, output))
            .has_value());

    ASSERT_EQ(state.kernel_runs.size(), 6u);
    // The six runs are copies of one run and share its metadata, so the pool gains a single entry.
    EXPECT_EQ(state.kernel_metadata.size(), 1u);
    ASSERT_EQ(tiles[0].work.size(), 6u);
    const ShardExtent matrix{2, 0, 16, 16};
    for (std::uint32_t i = 0; i < 2; ++i) {
        for (std::uint32_t j = 0; j < 3; ++j) {
            // Runs come out with the last batch axis fastest: i = 1 and j = 2 is run 1 * 3 + 2 =
            // 5.
            const KernelRun& run = state.kernel_runs[i * 3 + j];
            EXPECT_EQ(run.output.extents, (TensorRegion{index(0, i), index(1, j), matrix,
                                                        {3, 0, 16, 16}}));
            // Batch axes are matched from the right, so axis 0 of this input follows the output's
            // axis 1 and takes `j`, not `i`.
            EXPECT_EQ(run.inputs[0].views[0].extents,
                      (TensorRegion{index(0, j), {1, 0, 16, 16}, {2, 0, 16, 16}}));
            // A view of rank two has no leading axis to narrow, so each run reads the whole
            // matrix.
            EXPECT_EQ(run.inputs[1].views[0], state.full_view(shared));
            // The axis of length one is reused for all six matrices and keeps its extent.
            EXPECT_EQ(run.inputs[2].views[0], state.full_view(broadcast));
        }
    }
}

// Two reasons keep a batched GEMM in one piece: it holds a single matrix, or its output is in an
// order that `is_matrix_unit_output` accepts.
TEST(LowWorkLists, GemmRunsThatStayWhole) {
    LoweringState state;
    auto tiles = work_lists(1);
    const auto single = add(state, {1, 16, 16});
    const auto left = add(state, {2, 16, 16}, ElementOrder::amp(AmpOrder::Left));
    const auto output = add(state, {2, 16, 16}, ElementOrder::amp(AmpOrder::Output));
    const auto transposed = add(state, {2, 16, 16}, ElementOrder::amp(AmpOrder::TransposedOutput));
    for (const LowShardId whole : {single, left, output}) {
        const KernelRun run = gemm_run(state, {}, whole);
        ASSERT_TRUE(state.append_kernel(tiles, 0, run).has_value());
        // The output must match the one passed in exactly, which a narrowed copy of a two-matrix
        // batch would not.
        EXPECT_EQ(state.kernel_runs.back().output, run.output);
    }
    ASSERT_TRUE(state.append_kernel(tiles, 0, gemm_run(state, {}, transposed)).has_value());
    // Three whole runs plus two from the transposed output, which is split along its batch axis of
    // 2, make five.
    EXPECT_EQ(state.kernel_runs.size(), 5u);
}

TEST(LowWorkLists, InvalidGemmSplitsAppendNothing) {
    LoweringState state;
    auto tiles = work_lists(1);
    const auto output = add(state, {2, 3, 16, 16});
    KernelRun padded = gemm_run(state, {}, output);
    // Batch axis 1 now has a logical end of 2 and a physical end of 3, so it counts as padded and
    // the split is refused.
    padded.output.extents[1].logical_end = 2;
    const auto narrow = add(state, {2, 16, 16});
    KernelRun outside = gemm_run(state, {narrow}, output);
    // The output's coordinates on the matching axis are 0 to 2, all outside 5 to 7. The extent
    // must be longer than one, or it would pass as a broadcast axis and never be checked.
    outside.inputs[0].views[0].extents[0] = {0, 5, 7, 7};
    for (const KernelRun& run : {padded, outside}) {
        const auto appended = state.append_kernel(tiles, 0, run);
        ASSERT_FALSE(appended.has_value());
        EXPECT_EQ(appended.error(), LowLoweringError::InvalidOperatorPlan{});
    }
    // The refusals come while the pieces are being built, before any append, so both lists must
    // still be empty.
    EXPECT_TRUE(state.kernel_runs.empty());
    EXPECT_TRUE(tiles[0].work.empty());

    // With rank three there is one leading axis, and the empty coordinate list has nothing to
    // match it.
    ShardView too_deep{LowShardId(0), TensorRegion{{0, 0, 2, 2}, {1, 0, 2, 2}, {2, 0, 4, 4}}};
    const std::vector<std::uint32_t> none;
    EXPECT_FALSE(narrow_gemm_matrix_view(too_deep, none).has_value());
}

TEST(LowWorkLists, FillZeroCoversTheStoredBox) {
    LoweringState state;
    auto tiles = work_lists(3);
    // The shard holds 10 elements in a stored box of 16 and sits on tile 2, so the test can tell
    // the stored size from the logical one and the shard's tile from the default.
    const auto shard = *state.push_shard(LowShard{{}, 2, f16({10}, one_tile()),
                                                  TensorRegion{{0, 0, 10, 16}},
                                                  ShardDefinition::Staging{}});
    ASSERT_TRUE(state.append_fill_zero(tiles, shard, kernel_provenance).has_value());
    ASSERT_EQ(state.kernel_runs.size(), 1u);
    const KernelRun& run = state.kernel_runs[0];
    EXPECT_EQ(run.kernel(), TileKernelSpec(TileKernelSpec::FillZero{}));
    EXPECT_TRUE(run.inputs.empty());
    // The run must cover all 16 stored elements, including the 6 of padding.
    EXPECT_EQ(run.output.extents, (TensorRegion{{0, 0, 10, 16}}));
    EXPECT_EQ(run.requirements(), requirements(8));
    EXPECT_EQ(run.provenance(), kernel_provenance);
    EXPECT_EQ(tiles[2].work, (std::vector{TileWork::kernel(KernelRunId(0))}));
}

TEST(LowWorkLists, CopiesAndRepeatsTakeTheNextIds) {
    LoweringState state;
    auto tiles = work_lists(2);
    const LocalCopy copy{LowShardId(0), 0, LowShardId(1), 4, 8, LocalCopyPattern::Contiguous{}};
    ASSERT_TRUE(state.append_local_copy(tiles, 1, copy).has_value());
    // The state is not in `placement_only` mode, so an identical copy right after the first is
    // recorded again and not folded into it.
    ASSERT_TRUE(state.append_local_copy(tiles, 1, copy).has_value());
    ASSERT_TRUE(state.append_repeat(tiles, 0, RepeatRun{kernel_provenance, 3, {}, {}, {}, {}})
                    .has_value());
    // Copies and repeats are numbered separately: the repeat below also starts at id 0.
    EXPECT_EQ(tiles[1].work, (std::vector{TileWork::local_copy(LocalCopyId(0)),
                                          TileWork::local_copy(LocalCopyId(1))}));
    EXPECT_EQ(tiles[0].work, (std::vector{TileWork::repeat(RepeatRunId(0))}));
    EXPECT_EQ(state.local_copies[1], copy);

    // A tile without a work list is the caller's bug; the record is kept.
    EXPECT_THROW((void)state.append_local_copy(tiles, 2, copy), support::InvariantViolation);
    // The copy is pushed before the tile is looked up, so the failed call still leaves a third
    // record.
    EXPECT_EQ(state.local_copies.size(), 3u);
}

TEST(LowWorkLists, ProvenanceFollowsTheOperationKind) {
    testing::TestGraph graph;
    const auto from = graph.value(f16({4}, one_tile()));
    const auto to = graph.value(f16({4}, one_tile()));
    const MidOperation& cast = graph.operation(
        MidOperationKind::CastPrecision{Precision::f16(), Precision::f32()}, {from}, {to},
        OperationId(4));
    EXPECT_EQ(operation_provenance(cast, cast.kind),
              (WorkProvenance{OperationId(4), to, WorkReason::PrecisionCast{}}));
    const MidOperation& rearrange = graph.operation(
        MidOperationKind::Rearrange{one_tile(), Layout::row_sharded(1)}, {from}, {});
    // This operation was made with neither an id nor results, so both fields stay empty and only
    // the reason is filled in.
    EXPECT_EQ(operation_provenance(rearrange, rearrange.kind),
              (WorkProvenance{std::nullopt, std::nullopt, WorkReason::LayoutRearrangement{}}));
    const MidOperation& repeat = graph.operation(MidRepeat{}, {}, {to}, OperationId(1));
    EXPECT_EQ(operation_provenance(repeat, repeat.kind).reason, WorkReason(WorkReason::Repeat{}));
}

}  // namespace
}  // namespace zelk::codegen::low
