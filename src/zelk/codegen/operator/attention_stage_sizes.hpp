#pragma once

// The sizes the attention stage kernels (softmax and merge) of one program run
// at. Their builds are shared by every attention operation of the program and
// specialised for a few sizes, so kernel binding asks this from the stages it
// collects and plan search from the attention plans of a finalist.

#include <cstdint>
#include <set>
#include <span>

#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen {

struct AttentionStageSizes {
    // Query rows of one stage run (a task's rows on its tile, padding included).
    std::set<std::uint32_t> query_rows;
    // Key rows that hold data in the block one softmax reads.
    std::set<std::uint32_t> key_widths;
    // Key columns of the block one merge folds.
    std::set<std::uint32_t> key_block_widths;

    // A softmax or merge run over `rows` query rows; other kernels add nothing.
    void add_stage(const TileKernelSpec& kernel, std::uint32_t rows);
    // The stages `plan` runs for a key of `key_rows` rows, on tasks of the
    // given query rows: each key block through one softmax and one merge.
    void add_plan(const AttentionPlan& plan, std::uint32_t key_rows,
                  std::span<const std::uint32_t> task_rows);

    // Whether one softmax build and one stages build serve them all: each is
    // built for a small and a large query row count and key width, and for one
    // key block width. A size between the smallest and the largest would run a
    // kernel built for another size.
    [[nodiscard]] bool built_together() const {
        return query_rows.size() <= 2 && key_widths.size() <= 2 && key_block_widths.size() <= 1;
    }

    friend bool operator==(const AttentionStageSizes&, const AttentionStageSizes&) = default;
};

}  // namespace zelk::codegen
