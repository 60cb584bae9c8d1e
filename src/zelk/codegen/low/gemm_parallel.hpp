#pragma once

// Parallel-reduction GEMMs: the inner dimension is spread over tiles as well
// as the result's rows and columns. Every compute tile writes a partial
// product of its inner share; the partials of each result region are then
// packed onto the result's tiles and summed there.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/lowering_state.hpp"

namespace zelk::codegen::low {

[[nodiscard]] std::expected<void, LowLoweringError> lower_parallel_reduction_gemm(
    LoweringState& state, const MidOperation& operation, const BlockedGemmPlan& plan,
    const OperatorRequirements& requirements, std::span<TileWorkList> tiles);

// Whether the stored box of `shard` (padding included) holds columns
// [column_start, column_end) and rows [inner_start, inner_end) on the given
// extents; logical ends and tiles are not consulted.
[[nodiscard]] bool holds_matrix_block(const LowShard& shard, std::size_t column_axis,
                                      std::size_t inner_axis, std::uint32_t column_start,
                                      std::uint32_t column_end, std::uint32_t inner_start,
                                      std::uint32_t inner_end);

// The shards of `shards`, lazily and in list order, that hold the block.
// The view refers to `state` and `shards`: use it before either changes.
[[nodiscard]] inline auto matrix_shards_for_block(const LoweringState& state,
                                                  std::span<const LowShardId> shards,
                                                  std::size_t column_axis, std::size_t inner_axis,
                                                  std::uint32_t column_start,
                                                  std::uint32_t column_end,
                                                  std::uint32_t inner_start,
                                                  std::uint32_t inner_end) {
    return shards | std::views::filter([&state, column_axis, inner_axis, column_start, column_end,
                                        inner_start, inner_end](LowShardId id) {
               return holds_matrix_block(state.shard(id), column_axis, inner_axis, column_start,
                                         column_end, inner_start, inner_end);
           });
}

// A rank-1, row-major, standard-memory buffer of `elements` on one tile.
[[nodiscard]] std::expected<LowShardId, LowLoweringError> push_packed_buffer(
    LoweringState& state, std::uint16_t tile, std::uint32_t elements, Precision precision,
    ShardDefinition definition);

// The partials written for one result region: (compute tile, partial view),
// one per inner partition, in creation order.
using PartialContributors = std::vector<std::pair<std::uint16_t, ShardView>>;
// Keyed by the region's stored box.
using PartialGroups = std::map<TensorRegion, PartialContributors>;

// What the packed reduction needs of the operation.
struct PackedReduction {
    std::optional<OperationId> source;
    MidValueId result;
    std::uint16_t inner_partitions = 0;
    ReductionStaging staging = ReductionStaging::Complete;
};

// Sums every region's partials into the result shards that overlap it.
[[nodiscard]] std::expected<void, LowLoweringError> lower_packed_reduction(
    LoweringState& state, const PackedReduction& reduction, const PartialGroups& partials,
    std::span<const LowShardId> output_shards, const OperatorRequirements& requirements,
    std::span<TileWorkList> tiles);

}  // namespace zelk::codegen::low
