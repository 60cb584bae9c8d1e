/*
 * Checks how a lowered program's work lists turn into the set of device kernels to build, and how
 * an attention run is reduced to the shape of its kernel. Small builders make single runs,
 * program_of puts them on tiles, and collect folds the tiles into one KernelCollection that is
 * compared with the expected keys. Tests about a failure part way through call collect_kernels
 * directly, because they also look at what was recorded before the error. The last tests call
 * rearrangement_specialization and attention_shape on their own, without a program.
 */
#include "zelk/codegen/kernel/collection.hpp"

#include <gtest/gtest.h>

#include "zelk/codegen/kernel/test_runs.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::kernel {
namespace {

using namespace testing;

low::KernelRun fill_run() {
    return run(TileKernelSpec::FillZero{},
               conversion_requirements(requirement(f16), requirement(f16)), {}, box(0, {16}));
}

// Stands for a kernel that has a calling convention but no device code, which makes collection
// stop with Unavailable.
low::KernelRun add_run() {
    return run(TileKernelSpec::Add{},
               operator_requirements({requirement(f16), requirement(f16)}, requirement(f16)),
               {box(0, {4}), box(1, {4})}, box(2, {4}));
}

// The input is 64 x 64 for any output, so the partial sizes in the expected rearrangement keys can
// come from the output view alone.
low::KernelRun rearrange_run(ElementOrder to, low::ShardView output) {
    return run(TileKernelSpec::Rearrange{one_tile(ElementOrder::row_major()), one_tile(std::move(to))},
               conversion_requirements(requirement(f16), requirement(f16)), {box(0, {64, 64})},
               std::move(output));
}

// The spec does not carry the row count, so the rows of an expected AttentionStage have to come
// from the operand views.
low::KernelRun softmax_run(std::uint32_t rows, std::uint32_t key_columns = 256) {
    return run(TileKernelSpec::AttentionSoftmax{64, key_columns, 256},
               operator_requirements({requirement(f32)}, requirement(f16)), {box(0, {rows, 256})},
               box(1, {rows, 256}));
}

low::KernelRun merge_run(std::uint32_t rows, bool initial) {
    return run(TileKernelSpec::AttentionMerge{64, 64, 256, initial, false},
               operator_requirements({requirement(f32), requirement(f32)}, requirement(f32)),
               {box(0, {rows, 64}), box(1, {rows, 64})}, box(2, {rows, 64}));
}

// The output is a 1 x 1 box whatever the inputs are, so the shapes expected below follow from the
// inputs, the options and the accumulation precision.
low::KernelRun attention_run(low::ShardView query, low::ShardView key, low::ShardView value,
                             AttentionOptions options = {},
                             AccumulationPrecision accumulate = AccumulationPrecision::F32) {
    return run(TileKernelSpec::FlashAttention{options, accumulate},
               operator_requirements({requirement(f16), requirement(f16), requirement(f16)},
                                     requirement(f32)),
               {std::move(query), std::move(key), std::move(value)}, box(3, {1, 1}));
}

// Passes the same collection to each tile in turn, so equal kernels on different tiles merge. An
// error ends the walk and drops what was gathered so far.
std::expected<KernelCollection, KernelAbiError> collect(const low::LowProgram& program) {
    KernelCollection collection;
    for (const low::TileWorkList& tile : program.tiles)
        ZELK_TRY(collect_kernels(program, tile, collection));
    return collection;
}

// One tile has no work and the other has two fills. No compilation of the build plan retains the
// fill symbol, so the result is an empty collection and not an error.
TEST(CollectKernels, FillZeroAloneRecordsNothing) {
    EXPECT_EQ(collect(program_of({{}, {fill_run(), fill_run()}})), KernelCollection{});
}

// The GEMM before the add stays recorded and the one after it is never reached, so the row set is
// {16} without 8.
TEST(CollectKernels, StopsAtTheFirstKernelWithoutDeviceCode) {
    const low::LowProgram program =
        program_of({{gemm_run(gemm(f16), 16), add_run(), gemm_run(gemm(f16), 8)}});
    KernelCollection collection;
    EXPECT_EQ(collect_kernels(program, program.tiles[0], collection),
              std::unexpected(KernelAbiError(KernelAbiError::Unavailable{TileKernelSpec::Add{}})));
    const GemmConfigurationKey key{f16, GemmWeightLoad::Standard, 64, 32};
    EXPECT_EQ(collection.rows, (std::map<GemmConfigurationKey, std::set<std::uint32_t>>{{key, {16}}}));
}

// The kernel mode is not part of the key: the Accumulate run with 16 rows falls into the same set
// as the Initialize run with 16 rows. The Standard key thus ends with {8, 16} from three runs,
// while the Interleaved weights get a key of their own with {8}.
TEST(CollectKernels, GroupsGemmRowCountsByConfiguration) {
    const auto collection = collect(program_of({
        {gemm_run(gemm(f16), 16), gemm_run(gemm(f16, GemmWeightLoad::Interleaved), 8)},
        {gemm_run(gemm(f16), 8), gemm_run(gemm(f16, GemmWeightLoad::Standard, 64, 32,
                                               GemmKernelMode::Accumulate),
                                          16)},
    }));
    ASSERT_TRUE(collection.has_value());
    EXPECT_EQ(collection->rows,
              (std::map<GemmConfigurationKey, std::set<std::uint32_t>>{
                  {{f16, GemmWeightLoad::Standard, 64, 32}, {8, 16}},
                  {{f16, GemmWeightLoad::Interleaved, 64, 32}, {8}}}));
    // The two keys differ only in their weights, so this pins the map order, with Standard before
    // Interleaved.
    EXPECT_EQ(collection->rows.begin()->first.weights, GemmWeightLoad::Standard);
}

// The tile holds just the outer repeat, whose body is a GEMM followed by the inner repeat with the
// add. The add is stored as kernel run 0 and the GEMM as run 1, so a walk in storage order would
// fail before recording 24 rows. The result shows that the work lists set the order.
TEST(CollectKernels, WalksRepeatBodiesInPlace) {
    low::LowProgram program = program_of({{}});
    low::RepeatRun inner = repeat_run();
    append_run(program, inner.body, add_run());
    low::RepeatRun outer = repeat_run();
    append_run(program, outer.body, gemm_run(gemm(f16), 24));
    program.repeat_runs = {inner, outer};
    outer.body.work.push_back(low::TileWork::repeat(low::RepeatRunId::from_index(0)));
    // The list received a copy of the outer repeat before its body gained the inner one, so the
    // finished value has to be stored again.
    program.repeat_runs[1] = outer;
    program.tiles[0].work.push_back(low::TileWork::repeat(low::RepeatRunId::from_index(1)));

    KernelCollection collection;
    // The add two levels down is reached, after the GEMM of the outer body.
    EXPECT_EQ(collect_kernels(program, program.tiles[0], collection),
              std::unexpected(KernelAbiError(KernelAbiError::Unavailable{TileKernelSpec::Add{}})));
    EXPECT_EQ(collection.rows.begin()->second, (std::set<std::uint32_t>{24}));
}

// Six runs give four stages. The second tile repeats a softmax and a merge already seen, which add
// nothing, while a change in the initial flag or in the row count makes a new stage. The
// comparison is between vectors, so order counts too.
TEST(CollectKernels, KeepsDistinctAttentionStagesInFirstSeenOrder) {
    const auto collection = collect(program_of({
        {softmax_run(128), merge_run(128, true), merge_run(128, false)},
        {softmax_run(128), merge_run(128, true), softmax_run(64)},
    }));
    ASSERT_TRUE(collection.has_value());
    const std::vector<AttentionStage> expected{
        {TileKernelSpec::AttentionSoftmax{64, 256, 256}, 128},
        {TileKernelSpec::AttentionMerge{64, 64, 256, true, false}, 128},
        {TileKernelSpec::AttentionMerge{64, 64, 256, false, false}, 128},
        {TileKernelSpec::AttentionSoftmax{64, 256, 256}, 64},
    };
    EXPECT_EQ(collection->attention_stages, expected);
}

// A run into a block or matrix-unit order gives a rearrangement key, and a run from a matrix-unit
// order to row-major gives an unpack key. The unpack sizes 30 of 32 and 60 of 64 come from the
// input view, since the output box is a full 32 x 64.
TEST(CollectKernels, RecordsRearrangementAndUnpackKeys) {
    const ElementOrder block = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
    const low::KernelRun unpack = run(
        TileKernelSpec::Rearrange{one_tile(ElementOrder::amp(AmpOrder::TransposedLeft)),
                                  one_tile(ElementOrder::row_major())},
        conversion_requirements(requirement(f16), requirement(f16)),
        {view(0, {{0, 30, 32}, {0, 60, 64}})}, box(1, {32, 64}));
    const auto collection = collect(program_of({{
        rearrange_run(block, view(1, {{0, 48, 64}, {0, 30, 32}})),
        rearrange_run(ElementOrder::amp(AmpOrder::Left), view(1, {{0, 48, 64}, {0, 30, 32}})),
        unpack,
    }}));
    ASSERT_TRUE(collection.has_value());
    EXPECT_EQ(collection->rearrangements,
              (std::set<RearrangementKey>{{RearrangeTarget::amp_left(), 48, 64, 30, 32},
                                          {RearrangeTarget::block_major(64, 16), 0, 64, 0, 32}}));
    EXPECT_EQ(collection->unpacks,
              (std::set<UnpackKey>{{UnpackSource::AmpTransposedLeft, 30, 32, 60, 64}}));

    const auto transposed = collect(program_of({{rearrange_run(
        ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)), box(1, {64, 64}))}}));
    EXPECT_FALSE(transposed.has_value());
    EXPECT_NE(transposed.error().get_if<KernelAbiError::Unavailable>(), nullptr);
}

// For a block-major target stored in 64 rows but filled with fewer, both logical sizes become 0:
// 48 of 64 by 30 of 32 turns into 0, 64, 0, 32. The matrix-unit left order keeps its exact sizes.
TEST(RearrangementSpecialization, SharesOnePartly64RowKernelExceptForAmpLeft) {
    const RearrangeTarget block = RearrangeTarget::block_major(64, 16);
    EXPECT_EQ(rearrangement_specialization(block, 48, 64, 30, 32),
              (RearrangementKey{block, 0, 64, 0, 32}));
    EXPECT_EQ(rearrangement_specialization(RearrangeTarget::amp_left(), 48, 64, 30, 32),
              (RearrangementKey{RearrangeTarget::amp_left(), 48, 64, 30, 32}));
    // Padding in the columns alone does not lead to the shared key, as the 64 rows are full.
    EXPECT_EQ(rearrangement_specialization(block, 64, 64, 30, 32),
              (RearrangementKey{block, 64, 64, 30, 32}));
    // Partly filled rows keep their exact key when the stored row count is not 64.
    EXPECT_EQ(rearrangement_specialization(block, 20, 32, 30, 32),
              (RearrangementKey{block, 20, 32, 30, 32}));
}

// The leading axes multiply to 2 * 3 = 6 matrices. The last field holds the bits of a float:
// 0x3e000000 is 0.125, which equals 1 / sqrt(64) for the 64 key columns.
TEST(AttentionShape, ReadsStoredExtentsAndTheScale) {
    const auto shape = attention_shape(attention_run(
        box(0, {2, 3, 128, 64}), box(1, {2, 3, 256, 64}), box(2, {2, 3, 256, 32})));
    EXPECT_EQ(shape, (AttentionKernelShape{6, 128, 256, 64, 32, 0x3e000000}));

    // The query has 120 logical rows in 128 stored ones and the shape reports 128. Without leading
    // axes the matrix count is 1, and an explicit scale is passed on bit for bit.
    const auto padded = attention_run(view(0, {{0, 120, 128}, {0, 64, 64}}), box(1, {256, 64}),
                                      box(2, {256, 64}),
                                      AttentionOptions{false, AttentionScale::value(0.3f)});
    EXPECT_EQ(attention_shape(padded),
              (AttentionKernelShape{1, 128, 256, 64, 64, std::bit_cast<std::uint32_t>(0.3f)}));
}

// Starting from a valid q, k and v, the cases break the leading axes, the key and value row match,
// the column match, the rank, the options, the precision or the operand structure. The last case
// is not an attention run at all.
TEST(AttentionShape, RejectsRunsTheFusedKernelCannotTake) {
    const KernelAbiError mismatch = KernelAbiError::RequirementMismatch{};
    const auto q = box(0, {2, 3, 128, 64});
    const auto k = box(1, {2, 3, 256, 64});
    const auto v = box(2, {2, 3, 256, 32});
    low::KernelRun fragmented = attention_run(q, k, v);
    fragmented.inputs[1].views.push_back(k);
    low::KernelRun two_inputs = attention_run(q, k, v);
    two_inputs.inputs.pop_back();
    const low::KernelRun cases[] = {
        attention_run(q, box(1, {3, 3, 256, 64}), v),
        attention_run(q, k, box(2, {2, 3, 255, 32})),
        attention_run(q, box(1, {2, 3, 256, 32}), v),
        attention_run(box(0, {64}), box(1, {64}), box(2, {64})),
        attention_run(q, box(1, {3, 256, 64}), v),
        attention_run(q, k, v, AttentionOptions{true, {}}),
        attention_run(q, k, v, {}, AccumulationPrecision::F16),
        fragmented,
        two_inputs,
        gemm_run(gemm(f16), 16),
    };
    for (const low::KernelRun& c : cases) EXPECT_EQ(attention_shape(c), std::unexpected(mismatch));
    // The matrices themselves are valid, but 0x10000 * 0x10000 leading elements make 2^32, one
    // more than 32 bits hold, so this is an overflow and not a mismatch.
    EXPECT_EQ(attention_shape(attention_run(box(0, {0x10000, 0x10000, 8, 8}),
                                            box(1, {0x10000, 0x10000, 8, 8}),
                                            box(2, {0x10000, 0x10000, 8, 8}))),
              std::unexpected(KernelAbiError(KernelAbiError::ElementCountOverflow{})));
}

}  // namespace
}  // namespace zelk::codegen::kernel
