/*
 * Collects the row counts and key widths that attention stage kernels have to handle, either from
 * a single kernel spec or from a whole plan; both ways only insert, so calls add up in any order.
 */
#include "zelk/codegen/operator/attention_stage_sizes.hpp"

#include <variant>

namespace zelk::codegen {

void AttentionStageSizes::add_stage(const TileKernelSpec& kernel, std::uint32_t rows) {
    if (const auto* softmax = kernel.get_if<TileKernelSpec::AttentionSoftmax>()) {
        query_rows.insert(rows);
        key_widths.insert(softmax->key_columns);
    } else if (const auto* merge = kernel.get_if<TileKernelSpec::AttentionMerge>()) {
        query_rows.insert(rows);
        key_block_widths.insert(merge->key_block_columns);
    }
}

void AttentionStageSizes::add_plan(const AttentionPlan& plan, std::uint32_t key_rows,
                                   std::span<const std::uint32_t> task_rows) {
    // Without tasks or keys no stage runs, so no size is recorded.
    if (task_rows.empty() || key_rows == 0) return;
    query_rows.insert(task_rows.begin(), task_rows.end());
    if (const auto* flash = plan.blocking.get_if<AttentionBlocking::Flash>()) {
        // Whole blocks, then the rows left over in a last, partly filled one.
        const std::uint32_t block = flash->key_rows;
        key_block_widths.insert(block);
        // The remainder below would divide by zero.
        if (block == 0) return;
        if (key_rows >= block) key_widths.insert(block);
        // Ten key rows in blocks of 4 give widths 4 and 2; three rows give only 3.
        if (key_rows % block != 0) key_widths.insert(key_rows % block);
        return;
    }
    // The whole key range in one block, padded.
    const auto& materialized = std::get<AttentionBlocking::Materialized>(plan.blocking.value);
    key_block_widths.insert(materialized.padded_key_rows);
    key_widths.insert(key_rows);
}

}  // namespace zelk::codegen
