/*
 * Turns a tile-level program into the ordered list of codelet builds and the tables that map
 * kernel shapes to symbols. from_program first collects what each tile needs, in parallel, then
 * merges the results in tile order, and finally emits the builds one kernel family at a time into
 * a single plan. Emission is sequential and runs over the merged collection, so GEMM row counts
 * are paired across the whole program rather than per tile. An error at any stage ends the work
 * and no plan is returned.
 */
#include "zelk/codegen/kernel/build_plan.hpp"

#include <fmt/ranges.h>

#include <algorithm>

#include "zelk/codegen/kernel/attention_stages.hpp"
#include "zelk/codegen/kernel/codelets.hpp"
#include "zelk/codegen/kernel/toolchain.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/parallel.hpp"
#include "zelk/target/topology.hpp"

namespace zelk::codegen::kernel {

namespace {

// The result becomes part of the symbol name, so changing either word renames the symbols that the
// flags define and the link retains.
std::string_view mode_name(GemmKernelMode mode) {
    return mode == GemmKernelMode::Initialize ? "init" : "accumulate";
}

// The builds of one configuration: its ascending row counts in consecutive
// pairs, an odd last count alone.
void emit_gemm(const GemmConfigurationKey& key, const std::set<std::uint32_t>& row_counts,
               KernelBuildPlan& plan) {
    // Any multiply kind other than F16 takes the f32 source and prefix.
    const bool f16 = key.multiply.kind() == Precision::Kind::F16;
    const std::string_view source = f16 ? toolchain::GEMM_F16_SOURCE : toolchain::GEMM_F32_SOURCE;
    const std::string_view prefix = f16 ? "f16" : "f32";
    const bool interleaved = key.weights == GemmWeightLoad::Interleaved;
    const std::string_view suffix = interleaved ? "_interleaved" : "";
    const std::uint32_t k = key.inner_block;
    const std::uint32_t c = key.output_columns;
    // The set iterates in ascending order, which is what makes rows[first] the smaller count of a
    // pair.
    const std::vector<std::uint32_t> rows(row_counts.begin(), row_counts.end());

    // An empty set would skip the loop below yet still record an empty gemm_rows entry for the
    // key, so it is treated as a broken invariant.
    if (rows.empty()) support::fail_invariant("nonempty GEMM row pair");
    for (std::size_t first = 0; first < rows.size(); first += 2) {
        // Clamping to the last index leaves an odd final count paired with itself. For {8, 16, 24}
        // the first pass gives 8 and 16, and the second gives first = last = 2, so 24 stands
        // alone.
        const std::size_t last = std::min(first + 1, rows.size() - 1);
        const bool single = first == last;
        const std::uint32_t small = rows[first];
        const std::uint32_t large = rows[last];
        // Both counts of the pair go into each symbol, so two builds of one configuration cannot
        // clash: the small kernel of 8 and 16 ends in _r8_r16, that of a lone 24 in _r24_r24.
        const auto symbol = [&](GemmKernelMode mode, std::string_view size) {
            return specialized_gemm_symbol(prefix, mode, suffix, k, c, size, small, large);
        };
        // The large names are formed for a lone count too, because the flags below define all four
        // symbols in either case.
        const std::string init_small = symbol(GemmKernelMode::Initialize, "small");
        const std::string init_large = symbol(GemmKernelMode::Initialize, "large");
        const std::string accumulate_small = symbol(GemmKernelMode::Accumulate, "small");
        const std::string accumulate_large = symbol(GemmKernelMode::Accumulate, "large");

        const auto entry = [&](GemmKernelMode mode, std::uint32_t count) {
            return GemmSymbolKey{key.multiply, key.weights, k, c, mode, count};
        };
        // The key holds the actual row count, not the slot. A run with 16 rows is thus led to the
        // large symbol of the 8 and 16 build.
        plan.gemm_symbols[entry(GemmKernelMode::Initialize, small)] = init_small;
        plan.gemm_symbols[entry(GemmKernelMode::Accumulate, small)] = accumulate_small;
        // For a lone count the small and large keys are equal, so writing the large entries would
        // replace the small symbols with names that the build does not retain.
        if (!single) {
            plan.gemm_symbols[entry(GemmKernelMode::Initialize, large)] = init_large;
            plan.gemm_symbols[entry(GemmKernelMode::Accumulate, large)] = accumulate_large;
        }

        std::vector<std::string> flags{
            fmt::format("-DGEMM_SMALL_ROWS={}", small),
            fmt::format("-DGEMM_LARGE_ROWS={}", large),
            fmt::format("-DGEMM_OUTPUT_COLUMNS={}", c),
            fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", k),
            fmt::format("-DGEMM_INIT_SMALL_SYMBOL={}", init_small),
            fmt::format("-DGEMM_INIT_LARGE_SYMBOL={}", init_large),
            fmt::format("-DGEMM_ACCUMULATE_SMALL_SYMBOL={}", accumulate_small),
            fmt::format("-DGEMM_ACCUMULATE_LARGE_SYMBOL={}", accumulate_large),
        };
        if (single) flags.emplace_back("-DGEMM_SINGLE_ROWS=1");
        if (interleaved) flags.emplace_back("-DGEMM_INTERLEAVED_WEIGHTS=1");

        std::vector<std::string> retained;
        if (single) {
            retained = {init_small, accumulate_small};
        } else {
            retained = {init_small, init_large, accumulate_small, accumulate_large};
        }
        // The name repeats the configuration and both row counts, which keeps the builds of
        // different pairs apart. Flags and retained symbols are moved, so they must not be read
        // after this.
        plan.compilations.push_back(
            {std::string(source),
             fmt::format("gemm_{}{}_k{}_c{}_r{}_r{}", prefix, suffix, k, c, small, large),
             std::move(flags), std::move(retained)});
    }
    // Lists the counts of all the pairs together, still ascending.
    plan.gemm_rows[key] = rows;
}

// Adds a later tile's collection to what the tiles before it collected.
void merge_collection(const KernelCollection& tile, KernelCollection& merged) {
    // Row counts are united per configuration: one tile with 8 and 24 and another with 16 give {8,
    // 16, 24}, which later pairs as 8 with 16.
    for (const auto& [key, rows] : tile.rows) merged.rows[key].insert(rows.begin(), rows.end());
    merged.gelu = merged.gelu || tile.gelu;
    merged.reduction_add = merged.reduction_add || tile.reduction_add;
    merged.rearrangements.insert(tile.rearrangements.begin(), tile.rearrangements.end());
    merged.unpacks.insert(tile.unpacks.begin(), tile.unpacks.end());
    merged.attention.insert(tile.attention.begin(), tile.attention.end());
    // A linear search drops duplicates while keeping the first-seen order, which a sorted set
    // would lose. The order matters because it becomes the order of attention_stage_symbols.
    for (const AttentionStage& stage : tile.attention_stages) {
        if (std::find(merged.attention_stages.begin(), merged.attention_stages.end(), stage) ==
            merged.attention_stages.end())
            merged.attention_stages.push_back(stage);
    }
}

// Tiles collect on the pool, each on its own; merged in tile order, the
// result is that of one pass over the tiles in order: stages in first-seen
// order, and the first failing tile's first error.
std::expected<KernelCollection, KernelAbiError> collect_program(const low::LowProgram& program) {
    // The collection enters nested repeat bodies; a cycle among them would never end.
    if (const std::optional<low::RepeatRunId> cyclic = low::cyclic_repeat(program))
        return std::unexpected(KernelAbiError::CyclicRepeat{*cyclic});
    const std::vector<KernelCollection> tiles = ZELK_TRY(support::parallel_try_map(
        program.tiles,
        [&](const low::TileWorkList& tile) -> std::expected<KernelCollection, KernelAbiError> {
            // Each tile fills its own collection and the program is only read, so the parallel
            // calls share no mutable state.
            KernelCollection collection;
            ZELK_TRY(collect_kernels(program, tile, collection));
            return collection;
        }));
    KernelCollection merged;
    for (const KernelCollection& tile : tiles) merge_collection(tile, merged);
    return merged;
}

KernelCompilation single_build(std::string_view source, std::string_view name,
                               std::string_view symbol) {
    return {std::string(source), std::string(name), {}, {std::string(symbol)}};
}

}  // namespace

// The weight suffix brings its own leading underscore, or is empty, so nothing separates it from
// "rows". Prefix f16, Initialize, size small, no suffix, k 64, c 32 and rows 8 and 16 give
// zelk_stack_gemm_f16_init_small_rows_k64_c32_r8_r16.
std::string specialized_gemm_symbol(std::string_view prefix, GemmKernelMode mode,
                                    std::string_view weight_suffix, std::uint32_t inner_block,
                                    std::uint32_t output_columns, std::string_view size,
                                    std::uint32_t small_rows, std::uint32_t large_rows) {
    return fmt::format("zelk_stack_gemm_{}_{}_{}_rows{}_k{}_c{}_r{}_r{}", prefix, mode_name(mode),
                       size, weight_suffix, inner_block, output_columns, small_rows, large_rows);
}

std::expected<KernelBuildPlan, KernelAbiError> KernelBuildPlan::from_program(
    const low::LowProgram& program) {
    // Checked before collection, so an oversized program is refused without walking its tiles.
    if (program.tile_count > target::KESH_TILE_COUNT)
        return std::unexpected(
            KernelAbiError::TileCountAboveTarget{program.tile_count, target::KESH_TILE_COUNT});
    const KernelCollection collection = ZELK_TRY(collect_program(program));

    KernelBuildPlan plan;
    // The map yields configurations in key order, so the order of the GEMM builds does not depend
    // on which tile uses them first.
    for (const auto& [key, rows] : collection.rows) emit_gemm(key, rows, plan);
    if (collection.gelu) {
        plan.compilations.push_back(single_build(toolchain::GELU_SOURCE, "gelu_f16",
                                                 "zelk_stack_gelu_tanh_approx_f16"));
    }
    if (collection.reduction_add) {
        plan.compilations.push_back(single_build(toolchain::REDUCE_ADD_SOURCE, "reduce_add_f16",
                                                 "zelk_stack_reduce_sum_f16"));
    }
    emit_unpack_compilations(collection.unpacks, plan);
    emit_rearrangement_compilations(collection.rearrangements, plan);
    const bool has_worker_codelets =
        !collection.unpacks.empty() || !collection.rearrangements.empty();
    // One support build serves unpacks, rearrangements and both kinds of attention. A program with
    // only GEMM, GELU or reduction kernels gets none.
    if (has_worker_codelets || !collection.attention.empty() ||
        !collection.attention_stages.empty()) {
        plan.compilations.push_back(KernelCompilation{
            std::string(toolchain::WORKER_SUPPORT_SOURCE), "worker_support", {}, {}});
    }
    emit_flash_attention_compilations(collection.attention, plan);
    // The guard is needed because the emitter rejects a list without a softmax, so an empty list
    // would fail a program that has no attention stages.
    if (!collection.attention_stages.empty())
        ZELK_TRY(emit_attention_stage_compilations(collection.attention_stages, plan));
    return plan;
}

}  // namespace zelk::codegen::kernel

fmt::format_context::iterator fmt::formatter<zelk::codegen::kernel::KernelCompilation>::format(
    const zelk::codegen::kernel::KernelCompilation& value, fmt::format_context& ctx) const {
    // Source and name are printed quoted and escaped, while flags and symbols are joined as plain
    // text.
    return fmt::format_to(ctx.out(),
                          "KernelCompilation {{ source: {:?}, name: {:?}, flags: [{}], "
                          "retained_symbols: [{}] }}",
                          value.source, value.name, fmt::join(value.flags, ", "),
                          fmt::join(value.retained_symbols, ", "));
}
