/*
 * Re-plans the storage of one weight input of a blocked matrix multiply, spreading its blocks over
 * the configured tile count. The entry point turns away unsuitable candidates with an empty
 * vector, counts the weight's blocks along its last two dimensions, and has an exhaustive search
 * choose the partition counts. The result is a copy of the candidate in which only that input's
 * layout differs.
 */
#include "zelk/codegen/mid/parameter_storage.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>

#include "zelk/support/checked.hpp"

namespace zelk::codegen::mid {
namespace {

constexpr std::uint32_t MINIMUM_COLUMN_BLOCK = 64;

// Columns split the weight's last dimension, inner the one before it. A search result has both at
// least 1.
struct Partitions {
    std::uint16_t columns = 0;
    std::uint16_t inner = 0;
};

// Fewest blocks on any tile, then most tiles used, then fewest column and inner
// partitions. Every key is distinct, so the choice is unique.
std::optional<Partitions> balanced_partitions(std::uint32_t row_blocks, std::uint32_t column_blocks,
                                              std::uint16_t tile_count) {
    constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t>;
    std::optional<Key> best;
    // A zero row or column block count, or no tiles, leaves the loops without a pair to try. Since
    // inner stays within tile_count, the division below gives at least 1.
    const std::uint32_t inner_limit = std::min<std::uint32_t>(row_blocks, tile_count);
    for (std::uint32_t inner = 1; inner <= inner_limit; ++inner) {
        const std::uint32_t column_limit = std::min<std::uint32_t>(
            {tile_count / inner, column_blocks, std::numeric_limits<std::uint16_t>::max()});
        const std::uint64_t rows_per_tile = support::div_ceil(row_blocks, inner);
        for (std::uint32_t columns = 1; columns <= column_limit; ++columns) {
            // The fullest tile's load: 5 by 8 blocks over 2 inner and 4 column partitions give 3 *
            // 2 = 6. Loads past the cap tie, and the later keys decide.
            const std::uint64_t blocks = std::min(
                u32_max,
                support::saturating_mul(rows_per_tile, support::div_ceil(column_blocks, columns)));
            // Subtracted from a constant so that using more tiles makes a smaller key.
            const std::uint64_t unused =
                u32_max - std::min(u32_max, std::uint64_t{inner} * columns);
            const Key key{blocks, unused, columns, inner};
            if (!best || key < *best) best = key;
        }
    }
    if (!best) return std::nullopt;
    // The casts lose nothing, as both counts are at most tile_count, itself 16 bits.
    return Partitions{static_cast<std::uint16_t>(std::get<2>(*best)),
                      static_cast<std::uint16_t>(std::get<3>(*best))};
}

}  // namespace

std::vector<OperatorPlan> independent_parameter_storage(const OperatorPlan& candidate,
                                                        std::span<const TensorType> inputs,
                                                        std::size_t input_index,
                                                        const config::PipelineConfig& config) {
    const auto* gemm = candidate.dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (gemm == nullptr) return {};
    if (input_index >= candidate.requirements.inputs.size()) return {};
    const Layout& current = candidate.requirements.inputs[input_index].format.layout;
    const std::optional<BlockMajorOrder> order = current.order.block_major_order();
    if (!order || order->kind != BlockMajorOrder::Kind::Matrix) return {};
    // A zero row block has no row-block count.
    const std::uint16_t row_block = order->row_block;
    if (row_block == 0) return {};
    if (input_index >= inputs.size()) return {};
    const TensorShape& weights = inputs[input_index].shape;
    if (weights.rank() < 2) return {};
    const std::uint32_t column_block = gemm->plan.geometry.block.output_columns;
    if (column_block < MINIMUM_COLUMN_BLOCK) return {};

    // Rounds up, so a partly filled last block counts as a whole one: 257 rows in blocks of 64
    // make 5.
    const std::uint32_t row_blocks =
        support::div_ceil<std::uint32_t>(weights[weights.rank() - 2], row_block);
    const std::uint32_t column_blocks =
        support::div_ceil(weights[weights.rank() - 1], column_block);
    const std::optional<Partitions> partitions =
        balanced_partitions(row_blocks, column_blocks, config.tile_count);
    if (!partitions) return {};

    OperatorPlan plan = candidate;
    Layout& layout = plan.requirements.inputs[input_index].format.layout;
    // `current` refers to the candidate, not to this copy, so its memory class is still the
    // original one.
    layout = Layout::block_major_matrix_storage(row_block, column_block, partitions->columns,
                                                partitions->inner, 1, current.memory_class);
    return {std::move(plan)};
}

}  // namespace zelk::codegen::mid
