/*
 * Checks whole build plans made by KernelBuildPlan::from_program from small programs, each given
 * as one list of kernel runs per tile. plan_of turns such lists into a plan, and names and
 * retained reduce it to strings that can be compared in order. The tests cover how GEMM row counts
 * are paired and ordered, which kernels bring extra builds, how errors are chosen, and that the
 * result stays the same on one thread and on four.
 */
#include "zelk/codegen/kernel/build_plan.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <ranges>

#include "zelk/codegen/kernel/test_runs.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"

namespace zelk::codegen::kernel {
namespace {

using namespace testing;

using Strings = std::vector<std::string>;

// A helper that returns a value cannot use ASSERT, so a failure is recorded and the test goes on
// with an empty plan. The message is evaluated only when the check fails, so error() is not called
// on a plan that exists.
KernelBuildPlan plan_of(std::vector<std::vector<low::KernelRun>> tiles) {
    auto plan = KernelBuildPlan::from_program(program_of(std::move(tiles)));
    EXPECT_TRUE(plan.has_value()) << fmt::format("{:?}", plan.error());
    return plan.value_or(KernelBuildPlan{});
}

Strings names(const KernelBuildPlan& plan) {
    Strings result;
    for (const KernelCompilation& compilation : plan.compilations) result.push_back(compilation.name);
    return result;
}

// Flattens the symbols of all builds in compilation order and keeps repeats, so its size can be
// checked against the sum over the builds.
Strings retained(const KernelBuildPlan& plan) {
    Strings result;
    for (const std::string& symbol : plan.retained_symbols()) result.push_back(symbol);
    return result;
}

// Makes one run per count, in the order given, so tests can pass counts unsorted or spread them
// over tiles.
std::vector<low::KernelRun> gemm_rows_of(TileKernelSpec kernel,
                                         std::initializer_list<std::uint32_t> rows) {
    std::vector<low::KernelRun> runs;
    for (const std::uint32_t count : rows) runs.push_back(gemm_run(kernel, count));
    return runs;
}

TEST(KernelBuildPlan, ProgramsWithoutCompiledKernelsGiveTheDefaultPlan) {
    EXPECT_EQ(plan_of({}), KernelBuildPlan{});
    // FillZero is accepted by the collection but needs no build, so two tiles of it leave the plan
    // equal to the default one.
    const low::KernelRun fill =
        run(TileKernelSpec::FillZero{}, conversion_requirements(requirement(f16), requirement(f16)),
            {}, box(0, {16}));
    const KernelBuildPlan plan = plan_of({{fill}, {fill}});
    EXPECT_EQ(plan, KernelBuildPlan{});
    EXPECT_TRUE(retained(plan).empty());
}

TEST(KernelBuildPlan, GemmRowCountsCompileInAscendingPairs) {
    const TileKernelSpec kernel = gemm(f16, GemmWeightLoad::Interleaved, 64, 32);
    // The counts arrive unsorted and on two tiles. Pairing works on the merged set {8, 16, 24}, so
    // 8 from the first tile joins 16 from the second, and 24 is left alone.
    const KernelBuildPlan plan = plan_of({gemm_rows_of(kernel, {24, 8}), gemm_rows_of(kernel, {16})});
    ASSERT_EQ(plan.compilations.size(), 2u);

    const std::string prefix = "zelk_stack_gemm_f16_";
    const KernelCompilation& pair = plan.compilations[0];
    EXPECT_EQ(pair.source, "gemm_f16_amp.S");
    EXPECT_EQ(pair.name, "gemm_f16_interleaved_k64_c32_r8_r16");
    EXPECT_EQ(pair.flags,
              (Strings{"-DGEMM_SMALL_ROWS=8", "-DGEMM_LARGE_ROWS=16", "-DGEMM_OUTPUT_COLUMNS=32",
                       "-DGEMM_INNER_BLOCK_DIMENSION=64",
                       "-DGEMM_INIT_SMALL_SYMBOL=" + prefix +
                           "init_small_rows_interleaved_k64_c32_r8_r16",
                       "-DGEMM_INIT_LARGE_SYMBOL=" + prefix +
                           "init_large_rows_interleaved_k64_c32_r8_r16",
                       "-DGEMM_ACCUMULATE_SMALL_SYMBOL=" + prefix +
                           "accumulate_small_rows_interleaved_k64_c32_r8_r16",
                       "-DGEMM_ACCUMULATE_LARGE_SYMBOL=" + prefix +
                           "accumulate_large_rows_interleaved_k64_c32_r8_r16",
                       "-DGEMM_INTERLEAVED_WEIGHTS=1"}));
    // Two modes times two row counts.
    EXPECT_EQ(pair.retained_symbols.size(), 4u);

    // The lone count fills both slots of the name, r24_r24, yet exports only the small symbols.
    const KernelCompilation& single = plan.compilations[1];
    EXPECT_EQ(single.name, "gemm_f16_interleaved_k64_c32_r24_r24");
    // The two optional flags come last and in this order, single rows before interleaved weights.
    EXPECT_EQ(Strings(single.flags.end() - 2, single.flags.end()),
              (Strings{"-DGEMM_SINGLE_ROWS=1", "-DGEMM_INTERLEAVED_WEIGHTS=1"}));
    EXPECT_EQ(single.retained_symbols,
              (Strings{prefix + "init_small_rows_interleaved_k64_c32_r24_r24",
                       prefix + "accumulate_small_rows_interleaved_k64_c32_r24_r24"}));

    const GemmConfigurationKey key{f16, GemmWeightLoad::Interleaved, 64, 32};
    EXPECT_EQ(plan.gemm_rows, (std::map<GemmConfigurationKey, std::vector<std::uint32_t>>{
                                  {key, {8, 16, 24}}}));
    // Three row counts times two modes. The lookups below show both slots: 24 resolves to a small
    // symbol because it is alone, 16 to a large one because it is the upper half of its pair.
    EXPECT_EQ(plan.gemm_symbols.size(), 6u);
    EXPECT_EQ(plan.gemm_symbols.at({f16, GemmWeightLoad::Interleaved, 64, 32,
                                    GemmKernelMode::Accumulate, 24}),
              prefix + "accumulate_small_rows_interleaved_k64_c32_r24_r24");
    EXPECT_EQ(plan.gemm_symbols.at({f16, GemmWeightLoad::Interleaved, 64, 32,
                                    GemmKernelMode::Initialize, 16}),
              prefix + "init_large_rows_interleaved_k64_c32_r8_r16");
    // Four symbols from the pair and two from the lone count.
    EXPECT_EQ(retained(plan).size(), 6u);
}

TEST(KernelBuildPlan, GemmBuildsFollowTheConfigurationOrder) {
    // The tiles list the configurations out of key order, so a plan that followed the tiles would
    // fail here. The third tile has four counts and must give two builds, 4 with 8 and 12 with 16.
    const KernelBuildPlan plan = plan_of({
        gemm_rows_of(gemm(f32, GemmWeightLoad::Standard, 32, 16), {4}),
        gemm_rows_of(gemm(f16, GemmWeightLoad::Interleaved, 64, 32), {4, 8}),
        gemm_rows_of(gemm(f16, GemmWeightLoad::Standard, 64, 32), {4, 8, 12, 16}),
        gemm_rows_of(gemm(f16, GemmWeightLoad::Standard, 32, 64), {4}),
    });
    // Precision is compared first, since interleaved f16 comes before standard f32. Then come the
    // weights, then the inner block ahead of the output columns: k32_c64 precedes k64_c32 although
    // 64 columns exceed 32.
    EXPECT_EQ(names(plan), (Strings{"gemm_f16_k32_c64_r4_r4", "gemm_f16_k64_c32_r4_r8",
                                    "gemm_f16_k64_c32_r12_r16",
                                    "gemm_f16_interleaved_k64_c32_r4_r8", "gemm_f32_k32_c16_r4_r4"}));
    EXPECT_EQ(plan.compilations.back().source, "gemm_f32_64_amp.S");
    EXPECT_EQ(plan.compilations.back().retained_symbols.front(),
              "zelk_stack_gemm_f32_init_small_rows_k32_c16_r4_r4");
    // The name and the flag are derived from the same key and must agree: a build named
    // interleaved carries the flag exactly once, any other build not at all.
    for (const KernelCompilation& compilation : plan.compilations) {
        const bool interleaved = compilation.name.find("interleaved") != std::string::npos;
        EXPECT_EQ(std::ranges::count(compilation.flags, "-DGEMM_INTERLEAVED_WEIGHTS=1"),
                  interleaved ? 1 : 0);
    }
    // Index 1 is the pair of 4 and 8, so it must not be marked as a single-row build.
    EXPECT_EQ(std::ranges::count(plan.compilations[1].flags, "-DGEMM_SINGLE_ROWS=1"), 0);
}

TEST(KernelBuildPlan, GeluAndReductionNeedNoWorkerSupport) {
    const low::KernelRun gelu =
        run(TileKernelSpec::Gelu{}, operator_requirements({requirement(f16)}, requirement(f16)),
            {box(0, {8})}, box(1, {8}));
    const low::KernelRun reduction =
        run(TileKernelSpec::ReductionSum{2},
            operator_requirements({requirement(f16), requirement(f16)}, requirement(f16)),
            {box(0, {8}), box(1, {8})}, box(2, {8}));
    // The runs are listed in the reverse of the expected order, which shows that builds follow the
    // fixed family order and not the calls. The exact name list also rules out a worker_support
    // entry.
    const KernelBuildPlan plan = plan_of({{reduction, gelu, gemm_run(gemm(f16), 8)}});
    EXPECT_EQ(names(plan), (Strings{"gemm_f16_k64_c32_r8_r8", "gelu_f16", "reduce_add_f16"}));
    EXPECT_EQ(plan.compilations[1],
              (KernelCompilation{"gelu_f16.S", "gelu_f16", {}, {"zelk_stack_gelu_tanh_approx_f16"}}));
    EXPECT_EQ(plan.compilations[2], (KernelCompilation{"reduce_add_f16.S", "reduce_add_f16", {},
                                                       {"zelk_stack_reduce_sum_f16"}}));
}

TEST(KernelBuildPlan, AnyKernelWithoutDeviceCodeRejectsTheProgram) {
    const low::KernelRun cast =
        run(TileKernelSpec::Cast{f16, f32}, conversion_requirements(requirement(f16), requirement(f32)),
            {box(0, {8})}, box(1, {8}));
    // The valid GEMM runs, on both tiles and ahead of the cast, do not yield a partial plan. The
    // error names the kernel that has no device code.
    EXPECT_EQ(KernelBuildPlan::from_program(
                  program_of({gemm_rows_of(gemm(f16), {8, 16}), {gemm_run(gemm(f16), 8), cast}})),
              std::unexpected(KernelAbiError(KernelAbiError::Unavailable{cast.kernel()})));
}

TEST(KernelBuildPlan, ARepeatReachedAgainFromItsOwnBodyIsRefused) {
    // Repeat i's body runs a GEMM, then the repeats bodies[i]; tile 0 runs repeat 0.
    const struct {
        // In the second case repeat 0 leads to 1 and 1 leads back to 0. The reported repeat is the
        // one expected to be reached again, 0 in both cases.
        const char* name;
        std::vector<std::vector<std::uint32_t>> bodies;
        std::uint32_t cyclic = 0;
    } cases[] = {
        {"names itself", {{0}}, 0},
        {"two name each other", {{1}, {0}}, 0},
    };
    for (const auto& c : cases) {
        low::LowProgram program = program_of({{}});
        // Repeats are pushed in index order, so position i in bodies becomes RepeatRunId(i). A
        // body may name a repeat that is pushed later, as repeat 0 does with repeat 1.
        for (const std::vector<std::uint32_t>& body : c.bodies) {
            low::RepeatRun run = repeat_run();
            append_run(program, run.body, gemm_run(gemm(f16), 8));
            for (const std::uint32_t nested : body)
                run.body.work.push_back(low::TileWork::repeat(low::RepeatRunId(nested)));
            program.repeat_runs.push_back(std::move(run));
        }
        // Tile 0 has to enter repeat 0, so that the cycle is reachable from a work list.
        program.tiles[0].work.push_back(low::TileWork::repeat(low::RepeatRunId(0)));
        EXPECT_EQ(KernelBuildPlan::from_program(program),
                  std::unexpected(KernelAbiError(KernelAbiError::CyclicRepeat{
                      low::RepeatRunId(c.cyclic)})))
            << c.name;
    }
    // Plain formatting gives a sentence for the user, debug formatting the variant with its field.
    EXPECT_EQ(fmt::format("{} / {:?}", KernelAbiError(KernelAbiError::CyclicRepeat{low::RepeatRunId(1)}),
                          KernelAbiError(KernelAbiError::CyclicRepeat{low::RepeatRunId(1)})),
              "repeat RepeatRunId(1) is reached again from its own body / "
              "CyclicRepeat { repeat: RepeatRunId(1) }");
}

TEST(KernelBuildPlan, TheThreadCountChangesNeitherThePlanNorTheError) {
    const auto softmax = [](std::uint32_t rows) {
        return run(TileKernelSpec::AttentionSoftmax{64, 256, 256},
                   operator_requirements({requirement(f32)}, requirement(f16)),
                   {box(0, {rows, 256})}, box(1, {rows, 256}));
    };
    const auto merge = [](std::uint32_t rows, bool initial) {
        return run(TileKernelSpec::AttentionMerge{64, 64, 256, initial, false},
                   operator_requirements({requirement(f32), requirement(f32)}, requirement(f32)),
                   {box(0, {rows, 64}), box(1, {rows, 64})}, box(2, {rows, 64}));
    };
    // Stages are first seen on tiles 0 and 1 in an order no sort would give.
    std::vector<std::vector<low::KernelRun>> tiles{
        {softmax(128), merge(128, true), gemm_run(gemm(f16), 24)},
        {merge(64, true), softmax(64), merge(128, false), gemm_run(gemm(f32), 8)},
    };
    // These 22 tiles add no new stage, so they test that repeats are dropped. Their GEMM counts
    // cycle through five values: tile 2 gives 8 * (2 + 1) = 24, tile 4 gives 40 and tile 5 starts
    // again at 8.
    for (std::uint32_t tile = 2; tile < 24; ++tile) {
        tiles.push_back({gemm_run(gemm(f16), 8 * (tile % 5 + 1)), merge(128, false), softmax(64),
                         merge(64, true)});
    }
    // The arena caps how many threads may work on what runs inside execute, so the same program
    // can be planned with one thread and with several in a single process.
    const auto plan_with = [](int threads, const low::LowProgram& program) {
        tbb::task_arena arena(threads);
        std::expected<KernelBuildPlan, KernelAbiError> plan;
        arena.execute([&] { plan = KernelBuildPlan::from_program(program); });
        return plan;
    };

    const low::LowProgram program = program_of(tiles);
    const auto single = plan_with(1, program);
    ASSERT_TRUE(single.has_value()) << fmt::format("{:?}", single.error());
    // Compares the complete plans, including build order and symbol tables, not just the names.
    EXPECT_EQ(plan_with(4, program), single);
    std::vector<std::uint32_t> stage_rows;
    for (const AttentionStageSymbol& stage : single->attention_stage_symbols)
        stage_rows.push_back(stage.rows);
    // First-seen order gives softmax 128 and initial merge 128 from tile 0, then merge 64, softmax
    // 64 and the non-initial merge 128 from tile 1. The two merges of 128 rows differ in their
    // flag and so count as separate stages.
    EXPECT_EQ(stage_rows, (std::vector<std::uint32_t>{128, 128, 64, 64, 128}));
    EXPECT_EQ(single->gemm_rows.at({f16, GemmWeightLoad::Standard, 64, 32}),
              (std::vector<std::uint32_t>{8, 16, 24, 32, 40}));

    const low::KernelRun add =
        run(TileKernelSpec::Add{},
            operator_requirements({requirement(f16), requirement(f16)}, requirement(f16)),
            {box(0, {8}), box(1, {8})}, box(2, {8}));
    const low::KernelRun cast =
        run(TileKernelSpec::Cast{f16, f32}, conversion_requirements(requirement(f16), requirement(f32)),
            {box(0, {8})}, box(1, {8}));
    // Tile 5 now fails twice and the add comes first, so it must hide the cast behind it. Tile 17
    // fails on its very first run and may finish earlier on several threads, but the error of the
    // lower tile has to win.
    tiles[5].push_back(add);
    tiles[5].push_back(cast);
    tiles[17].insert(tiles[17].begin(), cast);
    // A new program is built from the changed lists; the one planned above was made before the
    // failing runs were added.
    const low::LowProgram failing = program_of(tiles);
    const KernelAbiError first = KernelAbiError::Unavailable{add.kernel()};
    for (const int threads : {1, 4})
        EXPECT_EQ(plan_with(threads, failing), std::unexpected(first)) << threads << " threads";
}

}  // namespace
}  // namespace zelk::codegen::kernel
