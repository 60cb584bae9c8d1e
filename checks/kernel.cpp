/*
 * Checks kernel selection on random cases: the ABI and symbols a tile kernel gets, the build plan
 * made from a lowered GEMM program, and the row count a GEMM kernel is specialized for. Each check
 * seeds its own generator with a fixed word, so its cases do not depend on which other checks run.
 * Three of them build their requirements by hand with `operator_requirements`. The plan check
 * takes the long way, from a workload graph through both lowerings to the plan, and then holds
 * each materialized call against that plan.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checks/check.hpp"
#include "checks/pipeline_helpers.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/kernel/abi.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/kernel/calls.hpp"
#include "zelk/codegen/kernel/validation.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/layout/region.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/codegen/operator/requirements.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::checks::kernel {

using codegen::AccumulationPrecision;
using codegen::AmpOrder;
using codegen::ElementOrder;
using codegen::GemmKernelMode;
using codegen::GemmWeightLoad;
using codegen::Layout;
using codegen::OperandRequirement;
using codegen::OperatorRequirements;
using codegen::OutputAliasing;
using codegen::Precision;
using codegen::ShardExtent;
using codegen::TensorFormat;
using codegen::TensorRegion;
using codegen::TensorTiling;
using codegen::TileKernelSpec;
using codegen::kernel::KernelAbi;
using codegen::kernel::KernelAvailability;
using codegen::kernel::KernelSymbols;
using codegen::low::KernelRequirements;

namespace {

// Wraps the operands as an operator's requirements with a fresh output, one that shares no storage
// with an input. The input list may be empty, as in the row count check.
KernelRequirements operator_requirements(std::vector<OperandRequirement> inputs,
                                         OperandRequirement output) {
    return KernelRequirements::Operator{OperatorRequirements{.inputs = std::move(inputs),
                                                             .output = std::move(output),
                                                             .output_aliasing = OutputAliasing::Fresh{},
                                                             .memory_space = {}}};
}

// Starts from a row-major layout on a single tile and replaces only the element order, so cases
// differ in nothing else.
Layout one_tile_replicated(ElementOrder order) {
    Layout layout = Layout::row_major(TensorTiling::replicated(1));
    layout.order = std::move(order);
    return layout;
}

}  // namespace

void randomized_gelu_abis_select_supported_layout_paths() {
    const auto requirement = [](const Layout& layout) {
        return OperandRequirement(TensorFormat{Precision::f16(), layout}, 8);
    };
    Random random(seed_word("gelu"));
    for (std::size_t case_index = 0; case_index < 64; ++case_index) {
        // Tile counts are powers of two from 1 to 32.
        const auto tiles = static_cast<std::uint16_t>(1u << random.u16(0, 5));
        const Layout input = random.boolean() ? Layout::amp_left_result(tiles)
                                              : Layout::row_sharded(tiles);
        // The output repeats the input's layout, so no case asks the kernel to change the layout.
        const Layout output = input;
        const KernelAbi abi = ok(codegen::kernel::tile_kernel_abi(
            TileKernelSpec::Gelu{}, operator_requirements({requirement(input)}, requirement(output))));
        ZELK_CHECK_EQ(abi.availability, KernelAvailability::Implemented);
        ZELK_CHECK_EQ(abi.input_registers, std::vector<std::uint8_t>{3});
        // `front` on an empty vector is undefined behaviour, so emptiness has to be ruled out
        // first.
        ZELK_CHECK(!abi.scalar_arguments.empty());
        ZELK_CHECK_EQ(abi.scalar_arguments.front().reg, std::uint8_t{4});
        // The same exact symbol is expected for both layouts and every tile count.
        ZELK_CHECK_EQ(abi.symbols,
                      KernelSymbols(KernelSymbols::Exact{"zelk_stack_gelu_tanh_approx_f16"}));
    }
}

void randomized_gemm_abis_resolve_to_retained_symbols() {
    constexpr std::uint32_t OUTPUT_COLUMNS[] = {32, 64, 128};
    Random random(seed_word("abi!"));
    for (std::size_t case_index = 0; case_index < 64; ++case_index) {
        const bool f16 = random.boolean();
        const Precision precision = f16 ? Precision::f16() : Precision::f32();
        const GemmKernelMode mode =
            random.boolean() ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate;
        GemmWeightLoad weights = GemmWeightLoad::Standard;
        // Interleaved weights are tried only with f16. The second draw is skipped for f32, so the
        // two precisions use up different amounts of the random sequence.
        if (f16 && random.boolean()) weights = GemmWeightLoad::Interleaved;
        const OperandRequirement operand(
            TensorFormat{precision, one_tile_replicated(ElementOrder::row_major())}, 8);
        const KernelRequirements requirements = operator_requirements({operand, operand}, operand);
        // The bounds of the draw are inclusive; 0 to 2 covers the three entries, and a longer
        // array needs a new upper bound.
        const std::uint32_t output_columns = OUTPUT_COLUMNS[random.size(0, 2)];
        const TileKernelSpec kernel = TileKernelSpec::Gemm{
            precision, AccumulationPrecision::F32, mode, weights, 64, output_columns};

        const KernelAbi abi = ok(codegen::kernel::tile_kernel_abi(kernel, requirements));
        ZELK_CHECK_EQ(abi.availability, KernelAvailability::Implemented);
        // A GEMM kernel must resolve to symbols that depend on the row count, unlike the single
        // exact name expected for GELU.
        ZELK_CHECK(abi.symbols.get_if<KernelSymbols::RowSpecialized>() != nullptr);
        // The two operands arrive in registers 3 and 4, in that order, and the return register is
        // 10.
        ZELK_CHECK_EQ(abi.input_registers, (std::vector<std::uint8_t>{3, 4}));
        ZELK_CHECK_EQ(abi.return_register, std::uint8_t{10});
    }
}

void randomized_gemm_plans_compile_and_select_scheduled_row_specializations() {
    using codegen::low::KernelRun;
    using codegen::low::LowShardId;
    // No placement runs: every shard gets an address of its own from its index.
    const auto synthetic_address = [](const codegen::low::LowShard& shard) {
        // Shards lie 0x10000 apart from 0x60000 on: shard 2 gets 0x60000 + 0x20000 = 0x80000. Both
        // steps are checked, since a wrapped address could coincide with another shard's; index
        // 0xFFFA is the first that no longer fits in 32 bits.
        const std::optional<std::uint32_t> offset =
            support::checked_mul<std::uint32_t>(0x10000, shard.id.index());
        const std::optional<std::uint32_t> address =
            offset ? support::checked_add<std::uint32_t>(0x60000, *offset) : std::nullopt;
        if (!address) fail(fmt::format("shard {} has no synthetic address", shard.id.index()));
        return std::pair{shard.id, *address};
    };
    Random random(seed_word("spec"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const auto tiles = static_cast<std::uint16_t>(1u << random.u16(0, 3));
        const std::uint32_t rows_per_tile = random.u32(1, 12);
        const std::uint32_t batch = random.u32(1, 4);
        // Multiplying by the tile count makes the rows divide evenly over the tiles. With at most
        // 12 rows on each of 8 tiles the product stays at 96 or below.
        const std::optional<std::uint32_t> rows = support::checked_mul<std::uint32_t>(rows_per_tile, tiles);
        if (!rows) fail(fmt::format("case {}: rows overflowed", case_index));

        const pipeline::GemmWorkload workload =
            pipeline::gemm_workload(codegen::TensorShape{batch, *rows, 64}, 64, tiles, true);
        // Each stage consumes the previous one's result, and `ok` stops the check at the first
        // stage that returns an error.
        const codegen::MidGraph planned =
            ok(codegen::mid::lower(workload.graph, workload.config, codegen::cost::TavrCostModel{}));
        const codegen::low::LowProgram program =
            ok(codegen::low::lower_to_tiles(planned, workload.config));
        const codegen::kernel::KernelBuildPlan plan =
            ok(codegen::kernel::KernelBuildPlan::from_program(program));
        std::map<LowShardId, std::uint32_t> addresses;
        // The map has to be filled for all shards before any run is materialized, because that
        // step looks up its operands' addresses here.
        for (const codegen::low::LowShard& shard : program.shards) addresses.insert(synthetic_address(shard));

        ZELK_CHECK_EQ(plan.compilations.size(), std::size_t{1});
        // The lines below dereference `begin()` and read element 0, so both the map and its first
        // list must be known to hold something.
        ZELK_CHECK_MSG(!plan.gemm_rows.empty() && !plan.gemm_rows.begin()->second.empty(),
                       "case {}: no GEMM row count was planned", case_index);
        const std::vector<std::uint32_t>& planned_rows = plan.gemm_rows.begin()->second;
        const std::vector<std::string>& flags = plan.compilations.front().flags;
        const auto has_flag = [&](const std::string& wanted) {
            return std::ranges::find(flags, wanted) != flags.end();
        };
        // The compile flag must carry the first planned row count: if that is 6, the flag is
        // "-DGEMM_SMALL_ROWS=6".
        ZELK_CHECK(has_flag(fmt::format("-DGEMM_SMALL_ROWS={}", planned_rows[0])));
        ZELK_CHECK(has_flag("-DGEMM_SINGLE_ROWS=1"));
        ZELK_CHECK_EQ(plan.compilations.front().retained_symbols.size(), std::size_t{2});
        for (const KernelRun* run : pipeline::top_level_kernel_runs(program)) {
            const codegen::kernel::PlannedKernelCall call = ok(plan.call(*run));
            // Every symbol a call uses must be among those the plan retains, or the build could
            // drop a kernel the program still calls.
            ZELK_CHECK(std::ranges::any_of(plan.retained_symbols(), [&](const std::string& symbol) {
                return symbol == call.symbol;
            }));
            if (!call.arguments.empty()) fail("assertion failed: call.arguments.is_empty()");
            auto step = codegen::kernel::materialize_kernel_run(*run, program.shards, addresses, plan, {});
            // The error is handled here instead of through `ok` so that the message names the
            // batch, the tile count and the run.
            if (!step)
                fail(fmt::format("batch={} tiles={} run={}: {}", batch, tiles, support::debug_form(*run),
                                 step.error()));
            // Planning and materializing choose the symbol in separate calls, and both must arrive
            // at the same one.
            ZELK_CHECK_EQ(step->symbol, call.symbol);
            ZELK_CHECK_EQ(step->input_addresses.size(), std::size_t{2});
        }
    }
}

void randomized_gemm_row_specializations_follow_physical_output_orientation() {
    // The extent starts at 0 with equal logical and physical ends, so padding cannot blur which
    // count is used.
    const auto extent = [](std::uint16_t axis, std::uint32_t size) {
        return ShardExtent{axis, 0, size, size};
    };
    Random random(seed_word("rowsorde"));
    for (std::size_t case_index = 0; case_index < 256; ++case_index) {
        const std::uint32_t outer = random.u32(1, 4);
        const std::uint32_t rows = random.u32(1, 96);
        const std::uint32_t columns = random.u32(1, 96);
        const bool transposed = random.boolean();
        const bool first_role = random.boolean();
        // The role within a pair, left or output, must not affect the result; only the
        // transposition may. Drawing both independently covers all four orders.
        AmpOrder role = first_role ? AmpOrder::Left : AmpOrder::Output;
        if (transposed) role = first_role ? AmpOrder::TransposedLeft : AmpOrder::TransposedOutput;

        const OperandRequirement output(
            TensorFormat{Precision::f16(), one_tile_replicated(ElementOrder::amp(role))}, 8);
        // The run is put together by hand with no inputs. Its shard view has random rows and
        // columns while the numbers in the kernel spec stay fixed, so a count taken from the spec
        // would not match.
        const codegen::low::KernelRun run(
            codegen::low::WorkProvenance{std::nullopt, std::nullopt,
                                         codegen::low::WorkReason::OperatorKernel{}},
            TileKernelSpec::Gemm{Precision::f16(), AccumulationPrecision::F32,
                                 GemmKernelMode::Initialize, GemmWeightLoad::Standard, 64, 16},
            {},
            codegen::low::ShardView{
                codegen::low::LowShardId::from_index(0),
                TensorRegion{extent(0, outer), extent(1, rows), extent(2, columns)}},
            operator_requirements({}, output));

        // Transposition swaps the dimension that counts as rows. With outer 2, rows 10 and columns
        // 30 the kernel works on 20 rows, or on 60 when transposed. The largest product is 4 * 96
        // = 384, so the check for a value below is a formality.
        const std::optional<std::uint32_t> expected =
            support::checked_mul(outer, transposed ? columns : rows);
        ZELK_CHECK_MSG(expected.has_value(), "random case {}", case_index);
        ZELK_CHECK_EQ(ok(codegen::kernel::gemm_rows(run)), *expected, "random case {}", case_index);
    }
}

}  // namespace zelk::checks::kernel
