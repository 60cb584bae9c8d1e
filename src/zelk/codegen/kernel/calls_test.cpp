/*
 * Checks how runs are bound to device symbols and how their operands get addresses. The
 * PlannedCall tests build a plan from a small program, then ask it for the call of each run,
 * including runs it was not planned for. The MaterializeKernelRun tests use fill runs, which need
 * no inputs and no plan entries, so that the address rules stand alone: view offset, override
 * before placement, and the order in which failures are found. The last test pins the overflow
 * limit for both kinds of address.
 */
#include "zelk/codegen/kernel/calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "zelk/codegen/kernel/test_runs.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"

namespace zelk::codegen::kernel {
namespace {

using namespace testing;
using target::TileAddress;

// An unpadded row-major F16 shard holding [0, size) per axis.
low::LowShard shard(std::uint32_t id, std::vector<std::uint32_t> sizes) {
    // Takes one size per axis. The logical and the physical end of each extent are both the size,
    // which is what leaves the shard without padding.
    TensorRegion extents;
    // Has to run before the return statement, which moves `sizes` into the shape.
    for (std::size_t axis = 0; axis < sizes.size(); ++axis)
        extents.extents.push_back({static_cast<std::uint16_t>(axis), 0, sizes[axis], sizes[axis]});
    return {low::LowShardId(id), 0, TensorType(TensorShape(std::move(sizes)), f16, one_tile(ElementOrder::row_major())),
            std::move(extents), low::ShardDefinition::Staging{}};
}

// A run with an output and no inputs, so a test that uses it exercises a single address.
low::KernelRun fill_run(low::ShardView output) {
    return run(TileKernelSpec::FillZero{}, conversion_requirements(requirement(f16), requirement(f16)),
               {}, std::move(output));
}

// Tells whether one of the plan's builds keeps the symbol, that is, whether a call to it has
// something to bind to.
bool retains(const KernelBuildPlan& plan, const std::string& symbol) {
    for (const std::string& retained : plan.retained_symbols()) {
        if (retained == symbol) return true;
    }
    return false;
}

using Addresses = std::map<low::LowShardId, std::uint32_t>;
using Overrides = std::map<low::LowShardId, TileAddress>;

// The plan is empty, so a symbol lookup would fail as well. Getting the message about the missing
// device implementation shows that availability is tested first.
TEST(PlannedCall, RequiredKernelsFailBeforeAnyLookup) {
    const low::KernelRun cast =
        run(TileKernelSpec::Cast{f16, Precision::f32()},
            conversion_requirements(requirement(f16), requirement(Precision::f32())), {box(0, {8})},
            box(1, {8}));
    const auto call = KernelBuildPlan{}.call(cast);
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(fmt::format("{}", call.error()),
              "kernel Cast { from: F16, to: F32 } has no device implementation");
}

TEST(PlannedCall, GemmRunsCallARetainedSpecialisation) {
    // Two f16 runs share a configuration with 8 and 16 rows; the f32 run accumulates and has 24
    // rows. The checks below rely on 24 being planned for f32 and not for f16.
    const low::LowProgram program =
        program_of({{gemm_run(gemm(f16), 8), gemm_run(gemm(f16), 16),
                     gemm_run(gemm(Precision::f32(), GemmWeightLoad::Standard, 64, 32,
                                   GemmKernelMode::Accumulate),
                              24)}});
    const auto plan = KernelBuildPlan::from_program(program);
    ASSERT_TRUE(plan.has_value());
    for (const low::KernelRun& gemm_call : program.kernel_runs) {
        const auto call = plan->call(gemm_call);
        ASSERT_TRUE(call.has_value()) << fmt::format("{}", call.error());
        // The row count selects the symbol, so a GEMM call has no scalar left to pass.
        EXPECT_TRUE(call->arguments.empty());
        EXPECT_TRUE(retains(*plan, call->symbol)) << call->symbol;
    }
    // The expected name lists both row counts planned for the configuration, 8 and 16, though this
    // run has 16. Dereferencing without a check is fine here, as the loop above has asserted that
    // this call succeeds.
    EXPECT_EQ(plan->call(program.kernel_runs[1])->symbol,
              "zelk_stack_gemm_f16_init_large_rows_k64_c32_r8_r16");

    // 24 rows exist in the plan under f32 alone. The f16 configuration lists 8 and 16, so the
    // first lookup in gemm_symbol fails.
    const auto unplanned = plan->call(gemm_run(gemm(f16), 24));
    EXPECT_EQ(unplanned, std::unexpected(KernelAbiError(KernelAbiError::UnplannedGemmRows{24})));
    EXPECT_EQ(fmt::format("{}", unplanned.error()),
              "GEMM row count 24 is not present in the compilation plan");
    // 8 rows are planned for f16, but the weight load is part of the key, so the interleaved
    // variant has no row list at all.
    EXPECT_EQ(plan->call(gemm_run(gemm(f16, GemmWeightLoad::Interleaved), 8)),
              std::unexpected(KernelAbiError(KernelAbiError::UnplannedGemmRows{8})));
}

// Both runs satisfy their conventions, so the failure comes from the table lookup. The same runs
// then succeed against a plan built from them.
TEST(PlannedCall, SpecialisedFamiliesMissingFromThePlanAreMismatches) {
    const low::KernelRun rearrange = run(
        TileKernelSpec::Rearrange{one_tile(ElementOrder::row_major()),
                                  one_tile(ElementOrder::amp(AmpOrder::Left))},
        conversion_requirements(requirement(f16), requirement(f16)), {box(0, {64, 64})},
        box(1, {64, 64}));
    const low::KernelRun softmax =
        run(TileKernelSpec::AttentionSoftmax{64, 64, 64},
            operator_requirements({requirement(Precision::f32())}, requirement(f16)),
            {box(0, {64, 64})}, box(1, {64, 64}));
    const KernelAbiError mismatch = KernelAbiError::RequirementMismatch{};
    EXPECT_EQ(KernelBuildPlan{}.call(rearrange), std::unexpected(mismatch));
    EXPECT_EQ(KernelBuildPlan{}.call(softmax), std::unexpected(mismatch));

    const auto plan = KernelBuildPlan::from_program(program_of({{rearrange, softmax}}));
    ASSERT_TRUE(plan.has_value());
    // The symbol ends in the text of suffix_of: order index 0, 64 logical in 64 physical rows,
    // then the same for the columns.
    EXPECT_EQ(plan->call(rearrange),
              (PlannedKernelCall{"zelk_stack_rearrange_row_major_to_amp_f16_o0_r64_p64_c64_p64",
                                 {64, 64, 0, 64, 64}}));
    EXPECT_EQ(plan->call(softmax)->symbol, "zelk_stack_attention_softmax_small_query_small_key_f16");
}

// Wraps both orders as one-tile layouts with F16 on each side, so the cases below differ in order
// and shape alone.
low::KernelRun reorder_run(ElementOrder from, ElementOrder to, low::ShardView input,
                           low::ShardView output) {
    return run(TileKernelSpec::Rearrange{one_tile(std::move(from)), one_tile(std::move(to))},
               conversion_requirements(requirement(f16), requirement(f16)), {std::move(input)},
               std::move(output));
}

// One program that holds every callable family: each run must bind to a
// symbol some build exports, and no two builds may export the same symbol.
TEST(PlannedCall, EveryFamilyCallsASymbolExactlyOneBuildRetains) {
    const Precision f32 = Precision::f32();
    const ElementOrder row_major = ElementOrder::row_major();
    const ElementOrder block_64 = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
    const ElementOrder block_32 = ElementOrder::block_major(BlockMajorOrder::matrix(32, 16));
    const TileKernelSpec accumulate = gemm(f16, GemmWeightLoad::Standard, 64, 32, GemmKernelMode::Accumulate);
    const TileKernelSpec f32_gemm = gemm(f32, GemmWeightLoad::Standard, 32, 16);
    // The row count is a parameter because stage symbols are looked up by kernel and rows: 128 and
    // 64 rows give two entries for one spec.
    const auto softmax = [&](std::uint32_t rows) {
        return run(TileKernelSpec::AttentionSoftmax{64, 256, 256},
                   operator_requirements({requirement(f32)}, requirement(f16)),
                   {box(0, {rows, 256})}, box(1, {rows, 256}));
    };
    // Here the rows and the initial flag both vary, and each combination used below needs its own
    // stage symbol.
    const auto merge = [&](std::uint32_t rows, bool initial) {
        return run(TileKernelSpec::AttentionMerge{64, 64, 256, initial, false},
                   operator_requirements({requirement(f32), requirement(f32)}, requirement(f32)),
                   {box(0, {rows, 64}), box(1, {rows, 64})}, box(2, {rows, 64}));
    };
    // Kept in a variable so that the final loop can recognise this run by its kernel.
    const low::KernelRun fill =
        run(TileKernelSpec::FillZero{}, conversion_requirements(requirement(f16), requirement(f16)),
            {}, box(0, {16}));

    // The shapes are chosen to reach each branch of emit_rearrangement. For example, 64 by 64 to
    // the left order takes the dedicated build, while 31 logical columns are odd and fall through
    // to the generic pair. The last two runs agree in all four counts and differ in row block, 64
    // against 32, which forces the longer suffix.
    const low::LowProgram program = program_of({
        {gemm_run(gemm(f16), 8), gemm_run(gemm(f16), 16), gemm_run(accumulate, 24),
         gemm_run(f32_gemm, 4), gemm_run(f32_gemm, 12), gemm_run(f32_gemm, 20)},
        {run(TileKernelSpec::Gelu{}, operator_requirements({requirement(f16)}, requirement(f16)),
             {box(0, {8})}, box(1, {8})),
         run(TileKernelSpec::ReductionSum{2},
             operator_requirements({requirement(f16), requirement(f16)}, requirement(f16)),
             {box(0, {8}), box(1, {8})}, box(2, {8})),
         fill},
        {reorder_run(ElementOrder::amp(AmpOrder::Output), row_major, box(0, {64, 64}),
                     box(1, {64, 64})),
         // The three dedicated builds, then the generic pair.
         reorder_run(row_major, ElementOrder::amp(AmpOrder::Left), box(0, {64, 64}),
                     box(1, {64, 64})),
         reorder_run(row_major, block_64, box(0, {64, 48}), view(1, {{0, 40, 64}, {0, 48, 48}})),
         reorder_run(row_major, ElementOrder::amp(AmpOrder::TransposedRight), box(0, {64, 16}),
                     box(1, {64, 16})),
         reorder_run(row_major, ElementOrder::amp(AmpOrder::Left), box(0, {20, 31}),
                     view(1, {{0, 20, 32}, {0, 31, 32}})),
         // Equal counts, different blocks: one dedicated build, one generic pair.
         reorder_run(row_major, block_64, box(0, {48, 32}), view(1, {{0, 48, 64}, {0, 32, 32}})),
         reorder_run(row_major, block_32, box(0, {48, 32}), view(1, {{0, 48, 64}, {0, 32, 32}}))},
        {run(TileKernelSpec::FlashAttention{{}, AccumulationPrecision::F32},
             operator_requirements({requirement(f16), requirement(f16), requirement(f16)},
                                   requirement(f32)),
             {box(0, {64, 64}), box(1, {128, 64}), box(2, {128, 64})}, box(3, {64, 64})),
         softmax(128), merge(128, true), merge(128, false), softmax(64), merge(64, true)},
    });
    const auto plan = KernelBuildPlan::from_program(program);
    ASSERT_TRUE(plan.has_value()) << fmt::format("{:?}", plan.error());

    // Counts how many times each symbol is retained, so a name exported by two builds shows up as
    // 2 instead of vanishing as it would in a set.
    std::map<std::string, int> exports;
    for (const std::string& symbol : plan->retained_symbols()) ++exports[symbol];
    for (const auto& [symbol, builds] : exports) EXPECT_EQ(builds, 1) << symbol;
    // Each family made it into the plan, the colliding blocks apart.
    EXPECT_EQ(plan->gemm_rows.size(), 2u);
    // Six of the seven reorder runs go from row-major to another order, and no two share a key.
    // The seventh goes back to row-major and is the one unpack entry.
    EXPECT_EQ(plan->rearrange_symbols.size(), 6u);
    EXPECT_EQ(plan->unpack_symbols.size(), 1u);
    EXPECT_EQ(plan->attention_symbols.size(), 1u);
    // Two softmax runs and three merge runs, all different in rows or in the initial flag.
    EXPECT_EQ(plan->attention_stage_symbols.size(), 5u);

    for (const low::KernelRun& kernel_run : program.kernel_runs) {
        const auto call = plan->call(kernel_run);
        ASSERT_TRUE(call.has_value()) << fmt::format("{}: {:?}", kernel_run, call.error());
        // Fill is the exception to the rule checked below: its symbol must resolve, yet must not
        // appear among the exports.
        if (kernel_run.kernel() == fill.kernel()) {
            // Its device code comes with every tile program, not from a build.
            EXPECT_EQ(call->symbol, "zelk_stack_fill_zero_u64");
            EXPECT_FALSE(exports.contains(call->symbol));
        } else {
            EXPECT_TRUE(exports.contains(call->symbol))
                << call->symbol << " for " << fmt::format("{}", kernel_run.kernel());
        }
    }
}

// An empty plan is enough, since the fill symbol is fixed by its convention. The scalars follow
// from the run itself, here 48 F16 elements or 96 bytes.
TEST(MaterializeKernelRun, FillStepCarriesItsWorkerSplit) {
    const std::vector<low::LowShard> shards{shard(0, {48})};
    const auto step = materialize_kernel_run(fill_run(box(0, {48})), shards,
                                             Addresses{{low::LowShardId(0), 0x60000}},
                                             KernelBuildPlan{}, {});
    ASSERT_TRUE(step.has_value()) << fmt::format("{}", step.error());
    EXPECT_EQ(step->symbol, "zelk_stack_fill_zero_u64");
    EXPECT_EQ(step->arguments, (std::vector<std::uint32_t>{2, 0}));
    EXPECT_TRUE(step->input_addresses.empty());
    EXPECT_EQ(step->output_address, TileAddress(TileAddress::Absolute{0x60000}));
    // materialize_kernel_run sets no profile, so the step keeps the default one.
    EXPECT_EQ(step->profile, target::StepProfile{});
}

TEST(MaterializeKernelRun, AddsTheViewOffsetToThePlacementOrTheOverride) {
    const std::vector<low::LowShard> shards{shard(0, {8, 64})};
    // Selects row 1 of 8. A row is 64 F16 elements, or 128 bytes, so the view is one span that
    // starts at byte 128.
    const low::KernelRun second_row = fill_run(view(0, {{1, 2, 2}, {0, 64, 64}}));
    const Addresses placed{{low::LowShardId(0), 512}};
    // 512 for the shard plus 128 for the row gives 640.
    EXPECT_EQ(materialize_kernel_run(second_row, shards, placed, {}, {})->output_address,
              TileAddress(TileAddress::Absolute{640}));
    // The shard now has both a placement and an override. The result is a repeat pointer, so the
    // override wins, and the offset is added to the pointer's own 0.
    const Overrides repeat{{low::LowShardId(0), TileAddress::RepeatPointer{1, 0}}};
    EXPECT_EQ(materialize_kernel_run(second_row, shards, placed, {}, repeat)->output_address,
              TileAddress(TileAddress::RepeatPointer{1, 128}));
    // Without a placement the override alone is enough.
    EXPECT_EQ(materialize_kernel_run(second_row, shards, {}, {}, repeat)->output_address,
              TileAddress(TileAddress::RepeatPointer{1, 128}));
}

TEST(MaterializeKernelRun, AddressFailures) {
    const std::vector<low::LowShard> shards{shard(0, {8, 64}), shard(1, {8, 64})};
    // Takes the first 32 of 64 columns in two rows: 64 bytes at offset 0 and 64 bytes at offset
    // 128. The gap between them makes two spans, so there is no single address.
    const low::KernelRun split = fill_run(view(0, {{0, 2, 2}, {0, 32, 32}}));
    const auto fragmented = materialize_kernel_run(split, shards, {{low::LowShardId(0), 512}}, {}, {});
    EXPECT_EQ(fragmented, std::unexpected(KernelMaterializationError(
                              KernelMaterializationError::FragmentedView{0, 2})));
    EXPECT_EQ(fmt::format("{}", fragmented.error()),
              "kernel operand view of shard 0 has 2 physical byte spans");

    // Shard 1 is in the shard list, but only shard 0 is given an address.
    const low::KernelRun whole = fill_run(box(1, {8, 64}));
    const auto unplaced = materialize_kernel_run(whole, shards, {{low::LowShardId(0), 512}}, {}, {});
    EXPECT_EQ(unplaced, std::unexpected(KernelMaterializationError(
                            KernelMaterializationError::UnplacedShard{1})));
    EXPECT_EQ(fmt::format("{}", unplaced.error()), "shard 1 has no assigned address");
    // Index 7 lies beyond the two shards, so it is rejected before the shard list is read, with
    // the same kind of error.
    EXPECT_EQ(materialize_kernel_run(fill_run(box(7, {8, 64})), shards, {}, {}, {}),
              std::unexpected(KernelMaterializationError(
                  KernelMaterializationError::UnplacedShard{7})));

    // Asks for 9 rows of a shard that has 8. The shard is placed, so the error must come from
    // computing the byte spans.
    const low::KernelRun outside = fill_run(box(0, {9, 64}));
    const auto storage = materialize_kernel_run(outside, shards, {{low::LowShardId(0), 0}}, {}, {});
    ASSERT_FALSE(storage.has_value());
    EXPECT_NE(storage.error().get_if<KernelMaterializationError::Storage>(), nullptr);

    // Three F16 elements are 6 bytes, which is not a multiple of 8. No shard is placed here
    // either, so the message also shows that the convention is checked before addresses.
    const low::KernelRun odd = fill_run(box(0, {3}));
    const auto abi = materialize_kernel_run(odd, shards, {}, {}, {});
    ASSERT_FALSE(abi.has_value());
    EXPECT_EQ(fmt::format("{}", abi.error()),
              "kernel zelk_stack_fill_zero_u64 requires an element count divisible by 8, got 6");
}

TEST(AddAddressOffset, DetectsOverflowOfBothKinds) {
    // Lands exactly on the largest 32-bit value, which is still accepted; the next case starts one
    // byte higher and must fail.
    EXPECT_EQ(add_address_offset(TileAddress::Absolute{0xffffffffu - 256}, 256),
              TileAddress(TileAddress::Absolute{0xffffffffu}));
    EXPECT_EQ(add_address_offset(TileAddress::Absolute{0xffffffffu - 255}, 256),
              std::unexpected(KernelMaterializationError(
                  KernelMaterializationError::AddressOverflow{})));
    // 0xffffff00 plus 0x100 is 2^32, one more than 32 bits hold. The offset inside a repeat
    // pointer has the same limit as an absolute address.
    EXPECT_EQ(add_address_offset(TileAddress::RepeatPointer{2, 0xffffff00u}, 0x100),
              std::unexpected(KernelMaterializationError(
                  KernelMaterializationError::AddressOverflow{})));
    EXPECT_EQ(fmt::format("{}", KernelMaterializationError(
                                    KernelMaterializationError::AddressOverflow{})),
              "placed kernel address overflowed");
}

}  // namespace
}  // namespace zelk::codegen::kernel
