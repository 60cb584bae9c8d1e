/*
 * Runs emit_attention_stage_compilations directly on short hand-written stage lists and compares
 * the resulting plan with literal symbols, names and flags. Builds are read by position: index 0
 * is the softmax codelet, 1 its wrapper and 2 the stages build, so a change in emission order
 * breaks these tests even if the contents stay the same. The two stage helpers share matching
 * defaults, and a test overrides just the dimensions it is about.
 */
#include "zelk/codegen/kernel/attention_stages.hpp"

#include <gtest/gtest.h>

namespace zelk::codegen::kernel {
namespace {

using Strings = std::vector<std::string>;

// The parameters are ordered by how often tests vary them, not as in the spec, which takes the
// head dimension first. With the defaults the key columns equal the padded width, so a stage is
// unpadded unless a test passes two different widths.
AttentionStage softmax(std::uint32_t rows, std::uint32_t key_columns = 256,
                       std::uint32_t padded = 256, std::uint32_t head = 64) {
    return {TileKernelSpec::AttentionSoftmax{head, key_columns, padded}, rows};
}

// Head and value dimensions stay at 64, which is where the d64_v64 in the expected build names
// comes from. The default key block of 256 agrees with the default padded width of softmax().
AttentionStage merge(std::uint32_t rows, bool initial = true, std::uint32_t key_block = 256) {
    return {TileKernelSpec::AttentionMerge{64, 64, key_block, initial, true}, rows};
}

Strings symbols(const KernelBuildPlan& plan) {
    Strings result;
    for (const AttentionStageSymbol& entry : plan.attention_stage_symbols)
        result.push_back(entry.symbol);
    return result;
}

TEST(AttentionStageCompilations, TwoQuerySizesOneKeyWidth) {
    // The larger row count comes first on purpose: 128 must still land in the large slot and 64 in
    // the small one, while the symbols keep the order of this list.
    const std::vector<AttentionStage> stages{softmax(128), merge(128), softmax(64), merge(64)};
    KernelBuildPlan plan;
    ASSERT_TRUE(emit_attention_stage_compilations(stages, plan).has_value());
    EXPECT_EQ(symbols(plan), (Strings{"zelk_stack_attention_softmax_large_query_small_key_f16",
                                      "zelk_stack_attention_merge_large_query_f16",
                                      "zelk_stack_attention_softmax_small_query_small_key_f16",
                                      "zelk_stack_attention_merge_small_query_f16"}));
    // Entries line up with the input by index and carry the stage's own kernel and row count, so a
    // run can be matched to its symbol by those two values.
    EXPECT_EQ(plan.attention_stage_symbols[1].kernel, stages[1].kernel);
    EXPECT_EQ(plan.attention_stage_symbols[1].rows, 128u);
    ASSERT_EQ(plan.compilations.size(), 3u);
    // With a single key width, 256 fills both the small and the large key slot. The codelet
    // retains no symbol because only the wrapper reaches it.
    EXPECT_EQ(plan.compilations[0],
              (KernelCompilation{"attention_softmax_f16.cpp",
                                 "attention_softmax_q64_q128_d64",
                                 {"-Os", "-DATTENTION_HEAD_DIMENSION=64",
                                  "-DATTENTION_KEY_BLOCK_COLUMNS=256",
                                  "-DATTENTION_SMALL_QUERY_ROWS=64",
                                  "-DATTENTION_LARGE_QUERY_ROWS=128",
                                  "-DATTENTION_SMALL_KEY_ROWS=256",
                                  "-DATTENTION_LARGE_KEY_ROWS=256"},
                                 {}}));
    EXPECT_EQ(plan.compilations[1],
              (KernelCompilation{"attention_softmax_f16_wrapper.S",
                                 "attention_softmax_wrapper",
                                 {},
                                 {"zelk_stack_attention_softmax_large_query_small_key_f16",
                                  "zelk_stack_attention_softmax_small_query_small_key_f16"}}));
    EXPECT_EQ(plan.compilations[2],
              (KernelCompilation{"attention_stages_f16.S",
                                 "attention_stages_q64_q128_d64_v64",
                                 {"-O2", "-DATTENTION_HEAD_DIMENSION=64",
                                  "-DATTENTION_VALUE_DIMENSION=64",
                                  "-DATTENTION_PADDED_VALUE_DIMENSION=64",
                                  "-DATTENTION_KEY_BLOCK_COLUMNS=256",
                                  "-DATTENTION_SMALL_QUERY_ROWS=64",
                                  "-DATTENTION_LARGE_QUERY_ROWS=128",
                                  "-DATTENTION_SMALL_KEY_ROWS=256",
                                  "-DATTENTION_LARGE_KEY_ROWS=256",
                                  "-DATTENTION_SCALE_BITS=0x3e000000"},
                                 {"zelk_stack_attention_merge_large_query_f16",
                                  "zelk_stack_attention_merge_small_query_f16"}}));
}

TEST(AttentionStageCompilations, PaddedKeyWidthsBuildTheirSoftmaxInAssembly) {
    // 200 key columns padded to 208 leave a partly filled block. The wrapper then gets a flag for
    // the small key and retains nothing, and the softmax symbol moves to the stages build.
    KernelBuildPlan single;
    const std::vector<AttentionStage> padded{softmax(64, 200, 208), merge(64, true, 208),
                                             merge(64, false, 208)};
    ASSERT_TRUE(emit_attention_stage_compilations(padded, single).has_value());
    EXPECT_EQ(single.compilations[1].flags, Strings{"-DATTENTION_USE_ASSEMBLY_SMALL_KEY"});
    EXPECT_TRUE(single.compilations[1].retained_symbols.empty());
    EXPECT_EQ(single.compilations[2].flags.back(), "-DATTENTION_BUILD_ASSEMBLY_SOFTMAX_SMALL_KEY");
    // Merges that differ only in their flags bind one symbol, retained once.
    EXPECT_EQ(single.compilations[2].retained_symbols,
              (Strings{"zelk_stack_attention_merge_small_query_f16",
                       "zelk_stack_attention_softmax_small_query_small_key_f16"}));
    // Three entries against two retained symbols: the initial and the non-initial merge each keep
    // an entry of their own, although both name the same symbol.
    EXPECT_EQ(single.attention_stage_symbols.size(), 3u);

    // Both softmaxes pad to 256, but just the narrower one, 200, is really padded. The small key
    // therefore goes to assembly while the large key, 256, stays with the wrapper.
    KernelBuildPlan mixed;
    ASSERT_TRUE(emit_attention_stage_compilations(
                    std::vector{softmax(64, 200, 256), softmax(64, 256, 256), merge(64)}, mixed)
                    .has_value());
    EXPECT_EQ(symbols(mixed), (Strings{"zelk_stack_attention_softmax_small_query_small_key_f16",
                                       "zelk_stack_attention_softmax_small_query_large_key_f16",
                                       "zelk_stack_attention_merge_small_query_f16"}));
    EXPECT_EQ(mixed.compilations[1].flags, Strings{"-DATTENTION_USE_ASSEMBLY_SMALL_KEY"});
    EXPECT_EQ(mixed.compilations[1].retained_symbols,
              Strings{"zelk_stack_attention_softmax_small_query_large_key_f16"});
    // A lone row count takes both query slots, hence q64 twice in the name.
    EXPECT_EQ(mixed.compilations[0].name, "attention_softmax_q64_q64_d64");
}

TEST(AttentionStageCompilations, WithoutMergeTheSoftmaxGivesTheKeyBlock) {
    KernelBuildPlan plan;
    ASSERT_TRUE(
        emit_attention_stage_compilations(std::vector{softmax(32, 150, 192)}, plan).has_value());
    // No merge supplies a value dimension, so the name ends in v0.
    EXPECT_EQ(plan.compilations[2].name, "attention_stages_q32_q32_d64_v0");
    // Index 4 follows the optimisation level, the head dimension and the two value dimensions. The
    // block is the padded width, 192, not the 150 columns in use.
    EXPECT_EQ(plan.compilations[2].flags[4], "-DATTENTION_KEY_BLOCK_COLUMNS=192");
}

TEST(AttentionStageCompilations, RejectsStagesTheSharedBuildsCannotServe) {
    const KernelAbiError mismatch = KernelAbiError::RequirementMismatch{};
    // Among these lists, three row counts or three key widths exceed the two slots a build has,
    // head dimensions 64 and 32 cannot share one build, and neither can merge key blocks of 256
    // and 64.
    const std::vector<std::vector<AttentionStage>> cases{
        {merge(64)},
        {softmax(64), softmax(32), softmax(16)},
        {softmax(64, 64, 64), softmax(64, 32, 64), softmax(64, 16, 64)},
        {softmax(64), softmax(64, 256, 256, 32)},
        {softmax(64), merge(64, true, 256), merge(64, true, 64)},
        {merge(64), softmax(64)},
    };
    for (const auto& stages : cases) {
        KernelBuildPlan plan;
        EXPECT_EQ(emit_attention_stage_compilations(stages, plan), std::unexpected(mismatch));
        // Comparing the whole plan with a default one catches symbols or builds appended before
        // the mismatch was noticed.
        EXPECT_EQ(plan, KernelBuildPlan{});
    }
}

}  // namespace
}  // namespace zelk::codegen::kernel
