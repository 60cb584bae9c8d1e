/*
 * Drives random inputs through the last steps of code generation and checks the shape of what
 * comes out. The first check takes a GEMM through planning, tile lowering, placement, kernel
 * binding and exchange lowering, in that order because each stage reads results of earlier ones,
 * then inspects the program of every tile. The second check needs no pipeline: it asks for the
 * call that performs one local copy and recomputes the copied size from its arguments.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "checks/check.hpp"
#include "checks/pipeline_helpers.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/tile/local_copies.hpp"
#include "zelk/codegen/tile/program_lowering.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/target/hardware.hpp"
#include "zelk/target/program.hpp"

namespace zelk::checks::tile {

using codegen::low::LocalCopy;
using codegen::low::LocalCopyPattern;
using codegen::low::LowShardId;
using codegen::tile::LocalCopyCall;

void randomized_gemms_finalize_to_address_resolved_tile_programs() {
    // An exchange program without words yields nullopt, which fails the comparison below, where
    // calling back() on an empty vector would be undefined.
    const auto last_word = [](const target::ExchangeStep& step) -> std::optional<std::uint32_t> {
        const std::vector<std::uint32_t>& words = step.program.words;
        if (words.empty()) return std::nullopt;
        return words.back();
    };
    Random random(seed_word("tile"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        // A power of two: a draw of 2 gives 4 tiles.
        const auto tiles = static_cast<std::uint16_t>(1u << random.u16(0, 3));
        // Rows are a multiple of the tile count, so they divide evenly: 4 tiles and a draw of 3
        // give 12 rows.
        const std::uint32_t rows = tiles * random.u32(1, 8);
        const std::uint32_t columns = 64 * random.u32(1, 2);

        const pipeline::GemmWorkload workload =
            pipeline::gemm_workload(codegen::TensorShape{rows, 64}, columns, tiles, true);
        const codegen::MidGraph planned =
            ok(codegen::mid::lower(workload.graph, workload.config, codegen::cost::TavrCostModel{}));
        const codegen::low::LowProgram program =
            ok(codegen::low::lower_to_tiles(planned, workload.config));
        const codegen::place::Placement placement = ok(codegen::place::place(program));
        const codegen::kernel::KernelBuildPlan kernels =
            ok(codegen::kernel::KernelBuildPlan::from_program(program));
        const std::vector<codegen::exchange::PhysicalExchangePhase> phases = ok(
            codegen::exchange::lower_exchanges(program, placement, target::HardwareTarget::Tavr.topology()));
        // Extra tiles beyond those the workload was planned for. They are added only to the tile
        // count given to the lowering, so the program has no work for them.
        const std::uint16_t filler_tiles = random.u16(1, 4);
        const auto lowering = ok(codegen::tile::TileProgramLowering::create(
            program, placement, phases, kernels, 0x4d000, static_cast<std::uint16_t>(tiles + filler_tiles),
            false));

        // The exchange code starts at the base passed above, so its end may equal the base but
        // never lie below it.
        ZELK_CHECK(lowering.exchange_code_end() >= 0x4d000);
        for (std::uint16_t tile = 0; tile < tiles; ++tile) {
            const target::TileProgram tile_program = ok(lowering.lower_tile(tile));
            ZELK_CHECK(std::ranges::any_of(tile_program.steps, [](const target::TileStep& step) {
                return std::holds_alternative<target::ComputeStep>(step.value);
            }));
            // Each exchange step of a planned tile must end in the same word, whether or not the
            // step is active.
            for (const target::TileStep& step : tile_program.steps)
                if (const auto* exchange = std::get_if<target::ExchangeStep>(&step.value))
                    ZELK_CHECK_EQ(last_word(*exchange), std::optional<std::uint32_t>(0x43a00000));
        }
        // Tile ids continue where the planned tiles stop: with 4 planned and 2 extra, this visits
        // 4 and 5.
        for (auto tile = tiles; tile < tiles + filler_tiles; ++tile) {
            const target::TileProgram tile_program = ok(lowering.lower_tile(tile));
            // An idle tile still gets one step per phase. The count matters on its own, because
            // all_of also holds for an empty list.
            ZELK_CHECK_EQ(tile_program.steps.size(), phases.size());
            ZELK_CHECK(std::ranges::all_of(tile_program.steps, [](const target::TileStep& step) {
                const auto* exchange = std::get_if<target::ExchangeStep>(&step.value);
                return exchange != nullptr && !exchange->active;
            }));
        }
    }
}

// Sizes are whole 32-bit words, so odd word counts occur; those are no multiple of 8 bytes and
// cannot satisfy the 64-bit branch.
void randomized_local_copy_calls_never_launch_zero_work_workers() {
    Random random(seed_word("copy"));
    for (std::size_t case_index = 0; case_index < 1000; ++case_index) {
        const std::uint32_t words = random.u32(1, 4096);
        const std::uint32_t bytes = 4 * words;
        const LocalCopy copy{LowShardId::from_index(0), 0, LowShardId::from_index(1), 0, bytes,
                             LocalCopyPattern::Contiguous{}};
        const std::optional<LocalCopyCall> call = codegen::tile::local_copy_call(copy);
        ZELK_CHECK_MSG(call.has_value(), "case {}: no kernel copies {} bytes", case_index, bytes);
        const std::vector<std::uint32_t>& arguments = call->arguments;
        if (call->symbol == codegen::tile::COPY_U64) {
            ZELK_CHECK_EQ(arguments.size(), std::size_t{2}, "case {}", case_index);
            // Below 48 bytes the quotient by six would be 0, so 40 bytes, five 64-bit units, must
            // take the other branch with 10 words.
            ZELK_CHECK(arguments[0] != 0);
            // Rebuilds the size as (arguments[0] * 6 + arguments[1]) * 8. For 400 bytes only 8 and
            // 2 pass: 48 + 2 is 50 units. An overflow leaves nullopt, which differs from the
            // expected size.
            const std::optional<std::uint32_t> workers = support::checked_mul(arguments[0], 6u);
            const std::optional<std::uint32_t> words_moved =
                workers ? support::checked_add(*workers, arguments[1]) : std::nullopt;
            const std::optional<std::uint32_t> bytes_moved =
                words_moved ? support::checked_mul(*words_moved, 8u) : std::nullopt;
            ZELK_CHECK_EQ(bytes_moved, std::optional(bytes));
            // Keeps the second argument a true remainder, so that 50 units cannot be given as 7
            // and 8.
            ZELK_CHECK(arguments[1] < 6);
        } else {
            ZELK_CHECK_EQ(call->symbol, codegen::tile::STATIC_COPY_U32);
            ZELK_CHECK_EQ(arguments, std::vector{words});
        }
    }
}

}  // namespace zelk::checks::tile
