/*
 * Plans the device builds for attention softmax and merge stages so that one shared set of
 * compilations serves them all. A first pass over the stages gathers the sizes and a single
 * configuration, and checks then reject stages that cannot share it. A second pass gives each
 * stage a symbol and sorts the symbols by the compilation that must keep them. Three compilations
 * follow: the softmax codelet, its wrapper, and the stages source. The checks come before the
 * first write to the plan, so a rejected list leaves the plan unchanged.
 */
#include "zelk/codegen/kernel/attention_stages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelk/codegen/kernel/toolchain.hpp"
#include "zelk/codegen/operator/attention_stage_sizes.hpp"

namespace zelk::codegen::kernel {

namespace {

// Fields stay 0 until a stage supplies them: a softmax gives the head dimension, a merge the value
// dimensions, and either one the key block width.
struct Configuration {
    std::uint32_t head_dimension = 0;
    std::uint32_t value_dimension = 0;
    std::uint32_t padded_value_dimension = 0;
    std::uint32_t key_block_columns = 0;
};

// Keeps the order of first use, so the same stages in the same order give the same symbol lists.
void add_once(std::vector<std::string>& symbols, const std::string& symbol) {
    if (std::find(symbols.begin(), symbols.end(), symbol) == symbols.end())
        symbols.push_back(symbol);
}

// The shared builds serve one configuration: every softmax must have the
// configuration's head dimension and every merge its value dimensions (the
// key block width is one of the sizes AttentionStageSizes limits).
bool stages_share(std::span<const AttentionStage> stages, const Configuration& configuration) {
    return std::all_of(stages.begin(), stages.end(), [&](const AttentionStage& stage) {
        if (const auto* softmax = stage.kernel.get_if<TileKernelSpec::AttentionSoftmax>())
            return softmax->head_dimension == configuration.head_dimension;
        const auto* merge = stage.kernel.get_if<TileKernelSpec::AttentionMerge>();
        return merge == nullptr ||
               (merge->value_dimension == configuration.value_dimension &&
                merge->padded_value_dimension == configuration.padded_value_dimension);
    });
}

}  // namespace

// Returns RequirementMismatch when the stages cannot share one set of builds, and otherwise
// appends symbols and compilations to what the plan already holds.
std::expected<void, KernelAbiError> emit_attention_stage_compilations(
    std::span<const AttentionStage> stages, KernelBuildPlan& plan) {
    const auto mismatch = std::unexpected(KernelAbiError::RequirementMismatch{});

    AttentionStageSizes sizes;
    std::set<std::uint32_t> assembly_keys;
    std::optional<Configuration> folded;
    for (const AttentionStage& stage : stages) {
        sizes.add_stage(stage.kernel, stage.rows);
        if (const auto* softmax = stage.kernel.get_if<TileKernelSpec::AttentionSoftmax>()) {
            // A key width that needs padding is served by the assembly softmax. For example, 60
            // columns padded to 64 enter the set, while 64 padded to 64 stay with the C++ version.
            if (softmax->key_columns != softmax->padded_key_columns)
                assembly_keys.insert(softmax->key_columns);
            if (!folded)
                folded = Configuration{softmax->head_dimension, 0, 0, softmax->padded_key_columns};
        } else if (const auto* merge = stage.kernel.get_if<TileKernelSpec::AttentionMerge>()) {
            // Keeps the head dimension found so far and takes the rest from this merge. Later
            // merges overwrite earlier ones, which is harmless because stages_share then compares
            // every merge with the result.
            folded = Configuration{folded ? folded->head_dimension : 0, merge->value_dimension,
                                   merge->padded_value_dimension, merge->key_block_columns};
        }
    }
    // Must come before the begin() and rbegin() reads below, which are undefined on an empty set.
    if (sizes.query_rows.empty() || sizes.key_widths.empty()) return mismatch;
    if (!sizes.built_together()) return mismatch;
    // Needs at least one softmax or merge stage to have filled the optional.
    const Configuration configuration = *folded;
    if (!stages_share(stages, configuration)) return mismatch;

    // With a single row count, small and large are equal and every stage is named small; the same
    // holds for the key widths.
    const std::uint32_t small_query = *sizes.query_rows.begin();
    const std::uint32_t large_query = *sizes.query_rows.rbegin();
    const std::uint32_t small_key = *sizes.key_widths.begin();
    const std::uint32_t large_key = *sizes.key_widths.rbegin();

    std::vector<std::string> softmax_cpp_symbols;
    std::vector<std::string> softmax_assembly_symbols;
    std::vector<std::string> merge_symbols;
    for (const AttentionStage& stage : stages) {
        // Tells just two row counts apart: with 4 and 16, a stage of 4 rows is small and one of 16
        // is large.
        const std::string_view size = stage.rows == small_query ? "small" : "large";
        std::string symbol;
        if (const auto* softmax = stage.kernel.get_if<TileKernelSpec::AttentionSoftmax>()) {
            const std::string_view key_size =
                softmax->key_columns == small_key ? "small" : "large";
            symbol = fmt::format("zelk_stack_attention_softmax_{}_query_{}_key_f16", size,
                                 key_size);
            // The list chosen here decides which compilation keeps the symbol: the stages source
            // for assembly, the wrapper for C++.
            add_once(assembly_keys.contains(softmax->key_columns) ? softmax_assembly_symbols
                                                                  : softmax_cpp_symbols,
                     symbol);
        } else {
            // Merge names ignore the key width, so merges with equal row counts share one symbol.
            symbol = fmt::format("zelk_stack_attention_merge_{}_query_f16", size);
            add_once(merge_symbols, symbol);
        }
        // Every stage gets an entry, even when its symbol repeats. The move comes last because
        // add_once still needs the string.
        plan.attention_stage_symbols.push_back({stage.kernel, stage.rows, std::move(symbol)});
    }

    // The softmax scale, 1 / sqrt(head dimension). It is passed below as its bit pattern, so no
    // decimal rounding occurs: 64 gives 0.125, written 0x3e000000.
    const float scale = 1.0f / std::sqrt(static_cast<float>(configuration.head_dimension));
    const bool assembly_small = assembly_keys.contains(small_key);
    // With one key width the large case would only repeat the small one, so its flag stays off.
    const bool assembly_large = large_key != small_key && assembly_keys.contains(large_key);

    // The symbol list is empty here; the callable softmax symbols are listed with the two
    // compilations that follow.
    plan.compilations.push_back(
        {std::string(toolchain::ATTENTION_SOFTMAX_CODELET_SOURCE),
         fmt::format("attention_softmax_q{}_q{}_d{}", small_query, large_query,
                     configuration.head_dimension),
         {"-Os", fmt::format("-DATTENTION_HEAD_DIMENSION={}", configuration.head_dimension),
          fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", configuration.key_block_columns),
          fmt::format("-DATTENTION_SMALL_QUERY_ROWS={}", small_query),
          fmt::format("-DATTENTION_LARGE_QUERY_ROWS={}", large_query),
          fmt::format("-DATTENTION_SMALL_KEY_ROWS={}", small_key),
          fmt::format("-DATTENTION_LARGE_KEY_ROWS={}", large_key)},
         {}});

    KernelCompilation wrapper{std::string(toolchain::ATTENTION_SOFTMAX_WRAPPER_SOURCE),
                              "attention_softmax_wrapper",
                              {},
                              std::move(softmax_cpp_symbols)};
    // These flags pair with the BUILD flags further down. Both sides test the same two booleans,
    // so the wrapper and the stages source agree on which key sizes use assembly.
    if (assembly_small) wrapper.flags.emplace_back("-DATTENTION_USE_ASSEMBLY_SMALL_KEY");
    if (assembly_large) wrapper.flags.emplace_back("-DATTENTION_USE_ASSEMBLY_LARGE_KEY");
    plan.compilations.push_back(std::move(wrapper));

    std::vector<std::string> flags{
        "-O2",
        fmt::format("-DATTENTION_HEAD_DIMENSION={}", configuration.head_dimension),
        fmt::format("-DATTENTION_VALUE_DIMENSION={}", configuration.value_dimension),
        fmt::format("-DATTENTION_PADDED_VALUE_DIMENSION={}", configuration.padded_value_dimension),
        fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", configuration.key_block_columns),
        fmt::format("-DATTENTION_SMALL_QUERY_ROWS={}", small_query),
        fmt::format("-DATTENTION_LARGE_QUERY_ROWS={}", large_query),
        fmt::format("-DATTENTION_SMALL_KEY_ROWS={}", small_key),
        fmt::format("-DATTENTION_LARGE_KEY_ROWS={}", large_key),
        fmt::format("-DATTENTION_SCALE_BITS=0x{:08x}", std::bit_cast<std::uint32_t>(scale)),
    };
    if (assembly_small) flags.emplace_back("-DATTENTION_BUILD_ASSEMBLY_SOFTMAX_SMALL_KEY");
    if (assembly_large) flags.emplace_back("-DATTENTION_BUILD_ASSEMBLY_SOFTMAX_LARGE_KEY");
    // The stages source holds the merges and the assembly softmaxes, so both lists are kept,
    // merges first.
    std::vector<std::string> retained = std::move(merge_symbols);
    retained.insert(retained.end(), softmax_assembly_symbols.begin(),
                    softmax_assembly_symbols.end());
    plan.compilations.push_back({std::string(toolchain::ATTENTION_STAGES_SOURCE),
                                 fmt::format("attention_stages_q{}_q{}_d{}_v{}", small_query,
                                             large_query, configuration.head_dimension,
                                             configuration.value_dimension),
                                 std::move(flags), std::move(retained)});
    return {};
}

}  // namespace zelk::codegen::kernel
