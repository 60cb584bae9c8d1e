/*
 * Checks the exact builds that the unpack, rearrangement and flash-attention emitters append to a
 * KernelBuildPlan. Most cases fill an empty plan from a few keys, then compare names, flags and
 * retained symbols literally and look the key up in the plan's symbol map. The last case starts
 * from whole kernel runs, so it also covers collection and the order of the families. Positions in
 * plan.compilations matter throughout, since a codelet build has to precede the wrapper that
 * refers to it.
 */
#include "zelk/codegen/kernel/codelets.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "zelk/codegen/kernel/test_runs.hpp"

namespace zelk::codegen::kernel {
namespace {

using namespace testing;

using Strings = std::vector<std::string>;

// Keeps build order and repeats, so comparing the result with a list checks count, order and
// naming at once.
Strings names(const KernelBuildPlan& plan) {
    Strings result;
    for (const KernelCompilation& compilation : plan.compilations) result.push_back(compilation.name);
    return result;
}

// The two builds are tied together by the vertex name: the codelet gets it as UNPACK_VERTEX_NAME,
// and the wrapper refers to the same name behind the prefix __runCodelet_. Changing one spelling
// without the other would leave the wrapper naming a symbol the codelet build does not define.
TEST(UnpackCompilations, CodeletThenWrapperPerKey) {
    KernelBuildPlan plan;
    const UnpackKey key{UnpackSource::AmpTransposedLeft, 30, 32, 60, 64};
    emit_unpack_compilations({key}, plan);
    const std::string suffix = "o1_r30_p32_c60_p64";
    const std::string vertex = "UnpackAmpToRowMajorF16_" + suffix;
    const std::string call = "zelk_stack_unpack_amp_to_row_major_f16_" + suffix;
    ASSERT_EQ(plan.compilations.size(), 2u);
    EXPECT_EQ(plan.compilations[0],
              (KernelCompilation{"unpack_amp_f16.cpp",
                                 "unpack_amp_f16_codelet_" + suffix,
                                 {"-O2", "-DUNPACK_SOURCE_ORDER=1", "-DUNPACK_LOGICAL_ROWS=30",
                                  "-DUNPACK_PHYSICAL_ROWS=32", "-DUNPACK_LOGICAL_COLUMNS=60",
                                  "-DUNPACK_PHYSICAL_COLUMNS=64", "-DUNPACK_VERTEX_NAME=" + vertex},
                                 {}}));
    // Only the wrapper retains a symbol, the call symbol, which is also what the plan maps the key
    // to.
    EXPECT_EQ(plan.compilations[1],
              (KernelCompilation{"rearrange_f16.S",
                                 "unpack_amp_f16_wrapper_" + suffix,
                                 {"-DREARRANGE_CALL_SYMBOL=" + call,
                                  "-DREARRANGE_CODELET_SYMBOL=__runCodelet_" + vertex},
                                 {call}}));
    EXPECT_EQ(plan.unpack_symbols.at(key), call);
}

// Pairs of neighbouring keys show where the choice flips. For the left target, 30 logical columns
// of 32 get the dedicated assembly and 31 get the codelet pair; for block-major targets a 64x16
// block is dedicated and 32x16 is not; for the transposed right target a full 64 of 64 rows is
// dedicated, while the shared key with zero logical counts is not.
TEST(RearrangementCompilations, DedicatedAssemblyOrTheGenericPair) {
    const RearrangeTarget left = RearrangeTarget::amp_left();
    const RearrangeTarget right = RearrangeTarget::amp_transposed_right();
    const RearrangeTarget block = RearrangeTarget::block_major(64, 16);
    const struct {
        RearrangementKey key;
        Strings builds;
    } cases[] = {
        {{left, 20, 32, 30, 32}, {"rearrange_amp_left_f16_o0_r20_p32_c30_p32"}},
        {{left, 20, 32, 31, 32},
         {"rearrange_f16_codelet_o0_r20_p32_c31_p32", "rearrange_f16_wrapper_o0_r20_p32_c31_p32"}},
        {{block, 0, 64, 0, 48}, {"rearrange_block_major_f16_o2_r0_p64_c0_p48"}},
        {{RearrangeTarget::block_major(32, 16), 0, 64, 0, 48},
         {"rearrange_f16_codelet_o2_r0_p64_c0_p48", "rearrange_f16_wrapper_o2_r0_p64_c0_p48"}},
        {{right, 64, 64, 16, 16}, {"rearrange_transposed_right_f16_o1_r64_p64_c16_p16"}},
        {{right, 0, 64, 0, 16},
         {"rearrange_f16_codelet_o1_r0_p64_c0_p16", "rearrange_f16_wrapper_o1_r0_p64_c0_p16"}},
    };
    // Each key gets a plan of its own, because names also depend on which other keys are emitted
    // with it.
    for (const auto& c : cases) {
        KernelBuildPlan plan;
        emit_rearrangement_compilations({c.key}, plan);
        EXPECT_EQ(names(plan), c.builds);
        const std::string call =
            "zelk_stack_rearrange_row_major_to_amp_f16_" + rearrangement_suffix(c.key);
        EXPECT_EQ(plan.rearrange_symbols.at(c.key), call);
        // The last build exports the call symbol in both forms: it is either the single assembly
        // build or the wrapper after its codelet.
        EXPECT_EQ(plan.compilations.back().retained_symbols, Strings{call});
    }

    KernelBuildPlan plan;
    // The block-major key is listed first but built second: the set sorts the keys, and the left
    // target orders before it.
    emit_rearrangement_compilations({{block, 0, 64, 0, 48}, {left, 20, 32, 30, 32}}, plan);
    EXPECT_EQ(plan.compilations[0].flags,
              (Strings{"-DREARRANGE_CALL_SYMBOL=zelk_stack_rearrange_row_major_to_amp_f16_o0_r20_p32_"
                       "c30_p32",
                       "-DREARRANGE_LOGICAL_ROWS=20", "-DREARRANGE_PHYSICAL_ROWS=32",
                       "-DREARRANGE_LOGICAL_COLUMNS=30", "-DREARRANGE_PHYSICAL_COLUMNS=32"}));
    // The shared block-major kernel is compiled for its physical columns alone. Its key has zero
    // for both logical counts, so there is no fixed fill to pass as a definition.
    EXPECT_EQ(plan.compilations[1].flags,
              (Strings{"-DREARRANGE_CALL_SYMBOL=zelk_stack_rearrange_row_major_to_amp_f16_o2_r0_p64_"
                       "c0_p48",
                       "-DREARRANGE_PHYSICAL_COLUMNS=48"}));
}

// The suffix does not contain the block sizes, so the flags are what tells the generic codelet
// which block to write: 32 rows by 16 columns here, with an inner dimension of 16.
TEST(RearrangementCompilations, GenericCodeletCarriesTheBlocks) {
    KernelBuildPlan plan;
    emit_rearrangement_compilations({{RearrangeTarget::block_major(32, 16), 0, 64, 0, 48}}, plan);
    const std::string suffix = "o2_r0_p64_c0_p48";
    EXPECT_EQ(plan.compilations[0].flags,
              (Strings{"-O2", "-DREARRANGE_TARGET_ORDER=2", "-DREARRANGE_LOGICAL_ROWS=0",
                       "-DREARRANGE_PHYSICAL_ROWS=64", "-DREARRANGE_LOGICAL_COLUMNS=0",
                       "-DREARRANGE_PHYSICAL_COLUMNS=48", "-DREARRANGE_INNER_DIMENSION=16",
                       "-DREARRANGE_ROW_BLOCK=32", "-DREARRANGE_COLUMN_BLOCK=16",
                       "-DREARRANGE_VERTEX_NAME=RearrangeRowMajorToAmpF16_" + suffix}));
    EXPECT_TRUE(plan.compilations[0].retained_symbols.empty());

    KernelBuildPlan amp;
    emit_rearrangement_compilations({{RearrangeTarget::amp_left(), 20, 32, 31, 32}}, amp);
    // Flag 0 is -O2, flag 1 the order, flags 2 to 5 the four extents and flag 6 the inner
    // dimension, which puts the row and column blocks at 7 and 8. The left target has no block
    // sizes in its key here, yet still yields 64 and 16.
    EXPECT_EQ(amp.compilations[0].flags[7], "-DREARRANGE_ROW_BLOCK=64");
    EXPECT_EQ(amp.compilations[0].flags[8], "-DREARRANGE_COLUMN_BLOCK=16");
}

// Both keys have the bare suffix o2_r0_p64_c0_p48, as they differ only in block size. Emitted
// together they gain _b32x16 and _b64x16; emitted alone, each keeps the bare suffix. A call symbol
// therefore depends on the whole key set and has to be read from plan.rearrange_symbols, not
// rebuilt from one key.
TEST(RearrangementCompilations, BlockSizesKeepCollidingSymbolsApart) {
    const RearrangementKey narrow{RearrangeTarget::block_major(32, 16), 0, 64, 0, 48};
    const RearrangementKey wide{RearrangeTarget::block_major(64, 16), 0, 64, 0, 48};
    KernelBuildPlan plan;
    emit_rearrangement_compilations({narrow, wide}, plan);
    EXPECT_EQ(names(plan), (Strings{"rearrange_f16_codelet_o2_r0_p64_c0_p48_b32x16",
                                    "rearrange_f16_wrapper_o2_r0_p64_c0_p48_b32x16",
                                    "rearrange_block_major_f16_o2_r0_p64_c0_p48_b64x16"}));
    EXPECT_NE(plan.rearrange_symbols.at(narrow), plan.rearrange_symbols.at(wide));
}

TEST(FlashAttentionCompilations, ShapeSuffixAndScaleText) {
    // 0x3e000000 is 0.125 as a 32-bit float: the exponent field is 124, so the value is 2 to the
    // power 124 - 127 = -3.
    const AttentionKernelShape shape{1, 128, 256, 64, 64, 0x3e000000};
    EXPECT_EQ(attention_suffix(shape), "m1_q128_k256_d64_v64_3e000000");
    // The scale bits are padded to eight hexadecimal digits, so even a value of 1 keeps the suffix
    // at a fixed width.
    EXPECT_EQ(attention_suffix({1, 1, 1, 1, 1, 0x00000001}), "m1_q1_k1_d1_v1_00000001");
    EXPECT_EQ(scale_text(0x3e000000), "0.125");
    EXPECT_EQ(scale_text(std::bit_cast<std::uint32_t>(1.0f)), "1");
    EXPECT_EQ(scale_text(std::bit_cast<std::uint32_t>(0.1f)), "0.1");

    KernelBuildPlan plan;
    // Differs from shape only in scale, which is enough for a separate pair of builds. The bits of
    // 0.5 are 0x3f000000, above 0x3e000000, so this shape sorts second and its codelet lands at
    // index 2.
    const AttentionKernelShape other = {1, 128, 256, 64, 64, std::bit_cast<std::uint32_t>(0.5f)};
    emit_flash_attention_compilations({shape, other}, plan);
    const std::string suffix = "m1_q128_k256_d64_v64_3e000000";
    const std::string vertex = "FlashAttentionOnlineF16_" + suffix;
    const std::string call = "zelk_stack_flash_attention_online_f16_" + suffix;
    ASSERT_EQ(plan.compilations.size(), 4u);
    EXPECT_EQ(plan.compilations[0],
              (KernelCompilation{"flash_attention_online_f16.cpp",
                                 "flash_attention_codelet_" + suffix,
                                 {"-DATTENTION_MATRICES=1", "-DATTENTION_QUERY_ROWS=128",
                                  "-DATTENTION_KEY_ROWS=256", "-DATTENTION_QUERY_DIMENSION=64",
                                  "-DATTENTION_VALUE_DIMENSION=64", "-DATTENTION_SCALE=0.125",
                                  "-DATTENTION_VERTEX_NAME=" + vertex},
                                 {}}));
    EXPECT_EQ(plan.compilations[1],
              (KernelCompilation{"flash_attention_online_f16.S",
                                 "flash_attention_wrapper_" + suffix,
                                 {"-DATTENTION_CALL_SYMBOL=" + call,
                                  "-DATTENTION_CODELET_SYMBOL=__runCodelet_" + vertex},
                                 {call}}));
    EXPECT_EQ(plan.attention_symbols.at(shape), call);
    EXPECT_EQ(plan.compilations[2].name, "flash_attention_codelet_m1_q128_k256_d64_v64_3f000000");
}

// The runs appear in the program as attention, rearrange, unpack, while the plan lists unpack,
// rearrangement, worker support, attention: the order follows the families, not the program.
TEST(KernelBuildPlan, CodeletFamiliesComeAfterReductionAroundWorkerSupport) {
    const Precision f16 = Precision::f16();
    const low::KernelRun unpack = run(
        TileKernelSpec::Rearrange{one_tile(ElementOrder::amp(AmpOrder::Output)),
                                  one_tile(ElementOrder::row_major())},
        conversion_requirements(requirement(f16), requirement(f16)), {box(0, {64, 64})},
        box(1, {64, 64}));
    const low::KernelRun rearrange = run(
        TileKernelSpec::Rearrange{one_tile(ElementOrder::row_major()),
                                  one_tile(ElementOrder::amp(AmpOrder::Left))},
        conversion_requirements(requirement(f16), requirement(f16)), {box(0, {64, 64})},
        box(1, {64, 64}));
    // The options are left at their defaults, so the scale comes from the query dimension: 1 /
    // sqrt(64) = 0.125, which gives the 3e000000 in the expected names.
    const low::KernelRun attention = run(
        TileKernelSpec::FlashAttention{{}, AccumulationPrecision::F32},
        operator_requirements({requirement(f16), requirement(f16), requirement(f16)},
                              requirement(Precision::f32())),
        {box(0, {64, 64}), box(1, {64, 64}), box(2, {64, 64})}, box(3, {64, 64}));
    const auto plan = KernelBuildPlan::from_program(program_of({{attention, rearrange, unpack}}));
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(names(*plan),
              (Strings{"unpack_amp_f16_codelet_o0_r64_p64_c64_p64",
                       "unpack_amp_f16_wrapper_o0_r64_p64_c64_p64",
                       "rearrange_amp_left_f16_o0_r64_p64_c64_p64", "worker_support",
                       "flash_attention_codelet_m1_q64_k64_d64_v64_3e000000",
                       "flash_attention_wrapper_m1_q64_k64_d64_v64_3e000000"}));
    EXPECT_EQ(plan->compilations[3], (KernelCompilation{"worker_support.S", "worker_support", {}, {}}));
}

}  // namespace
}  // namespace zelk::codegen::kernel
