// Checks of tile lowering: how layouts divide tensors into per-tile shards,
// how padded extents meet, and how GEMM operand grids line up tile by tile.

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "checks/check.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/low/shards.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::checks::low {
namespace {

using codegen::AxisTiling;
using codegen::ElementOrder;
using codegen::GridOrder;
using codegen::Layout;
using codegen::MemoryClass;
using codegen::Padding;
using codegen::Precision;
using codegen::ResolvedShard;
using codegen::ShardExtent;
using codegen::TensorAxis;
using codegen::TensorRegion;
using codegen::TensorShape;
using codegen::TensorTiling;
using codegen::TensorType;

template <class T>
T product(T a, T b) {
    const auto result = support::checked_mul(a, b);
    if (!result) fail("drawn sizes overflowed");
    return *result;
}

std::uint16_t product16(std::uint16_t a, std::uint16_t b) {
    const auto result = support::checked_narrow<std::uint16_t>(product<std::uint32_t>(a, b));
    if (!result) fail("drawn tile count overflowed");
    return *result;
}

TensorType f16(TensorShape shape, Layout layout) {
    return TensorType(std::move(shape), Precision::f16(), std::move(layout));
}

std::vector<ResolvedShard> shards_of(const TensorType& type) {
    return ok(codegen::low::shard_extents(type));
}

}  // namespace

void randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads() {
    Random random(seed_word("grid_ord"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::uint16_t row_partitions = static_cast<std::uint16_t>(1u << random.u32(1, 3));
        const std::uint16_t column_partitions = static_cast<std::uint16_t>(1u << random.u32(1, 3));
        const std::uint16_t tiles = product16(row_partitions, column_partitions);
        const std::uint32_t rows = product<std::uint32_t>(row_partitions, random.u32(1, 8));
        const std::uint32_t columns =
            product<std::uint32_t>(product<std::uint32_t>(column_partitions, 64), random.u32(1, 3));
        const std::uint32_t inner = product<std::uint32_t>(64, random.u32(1, 4));

        for (const GridOrder order : {GridOrder::ColumnsFast, GridOrder::RowsFast}) {
            const auto left = shards_of(f16(
                {rows, inner},
                Layout::amp_left_grid(64, tiles, row_partitions, column_partitions, order)));
            const auto right = shards_of(f16({inner, columns},
                                             Layout::block_major_matrix_grid(
                                                 64, 64, tiles, row_partitions, column_partitions,
                                                 order)));
            const auto output = shards_of(f16(
                {rows, columns},
                Layout::amp_output_grid(64, tiles, row_partitions, column_partitions, order)));
            ZELK_CHECK_MSG(left.size() >= tiles && right.size() >= tiles && output.size() >= tiles,
                           "case {}", case_index);

            for (std::size_t t = 0; t < tiles; ++t) {
                ZELK_CHECK_MSG(left[t].extents.size() >= 2 && right[t].extents.size() >= 2 &&
                                   output[t].extents.size() >= 2,
                               "case {}", case_index);
                ZELK_CHECK_MSG(left[t].extents[0] == output[t].extents[0], "case {}", case_index);
                ZELK_CHECK_MSG(right[t].extents[1] == output[t].extents[1], "case {}",
                               case_index);
            }
            const std::size_t shared_axis = order == GridOrder::ColumnsFast ? 0 : 1;
            for (std::size_t t = 0; t + 1 < tiles; t += 2)
                ZELK_CHECK_MSG(
                    output[t].extents[shared_axis] == output[t + 1].extents[shared_axis],
                    "case {}", case_index);
        }
    }
}

void randomized_linear_shards_cover_flat_storage_once_in_balanced_grains() {
    Random random(seed_word("flat_shd"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::size_t rank = random.size(2, 4);
        const std::uint32_t grain = 1u << random.u32(1, 5);
        std::vector<std::uint32_t> extents;
        for (std::size_t axis = 0; axis + 1 < rank; ++axis) extents.push_back(random.u32(1, 5));
        extents.push_back(product(random.u32(1, 8), grain));
        const TensorShape shape(extents);

        const std::uint64_t elements = shape.elements();
        const std::uint64_t grains = elements / grain;
        const auto tiles =
            random.u16(1, static_cast<std::uint16_t>(std::min<std::uint64_t>(grains, 64)));
        const auto shards = shards_of(f16(shape, Layout::logical_linear(tiles, grain)));

        std::vector<std::uint8_t> coverage(elements, 0);
        std::vector<std::uint64_t> tile_elements(tiles, 0);
        const std::uint32_t last_extent = extents.back();
        for (const ResolvedShard& shard : shards) {
            ZELK_CHECK_MSG(shard.extents.size() == rank, "case {}", case_index);
            ZELK_CHECK_MSG(shard.tile < tiles, "case {}", case_index);
            std::uint64_t row = 0;
            for (std::size_t axis = 0; axis + 1 < rank; ++axis) {
                const ShardExtent& extent = shard.extents[axis];
                ZELK_CHECK_MSG(extent.logical_end == extent.start + 1, "case {}", case_index);
                row = row * extents[axis] + extent.start;
            }
            const ShardExtent& last = shard.extents[rank - 1];
            for (std::uint64_t column = last.start; column < last.logical_end; ++column) {
                const std::uint64_t element = row * last_extent + column;
                ZELK_CHECK_MSG(element < elements, "case {}", case_index);
                coverage[element] = static_cast<std::uint8_t>(coverage[element] + 1);
                ++tile_elements[shard.tile];
            }
        }

        ZELK_CHECK_MSG(std::all_of(coverage.begin(), coverage.end(),
                                   [](std::uint8_t count) { return count == 1; }),
                       "case {}", case_index);
        ZELK_CHECK_MSG(std::all_of(tile_elements.begin(), tile_elements.end(),
                                   [&](std::uint64_t count) { return count % grain == 0; }),
                       "case {}", case_index);
        const auto [fewest, most] = std::minmax_element(tile_elements.begin(), tile_elements.end());
        ZELK_CHECK_MSG(*most - *fewest <= grain, "case {}", case_index);
    }
}

void randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks() {
    Random random(seed_word("shar"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::uint16_t row_partitions = random.u16(1, 4);
        const std::uint16_t column_partitions = random.u16(1, 4);
        const std::uint16_t replicas = random.u16(1, 3);
        const std::uint32_t row_block = 1u << random.u32(0, 3);
        const std::uint32_t column_block = 1u << random.u32(0, 3);
        const std::uint16_t tile_count =
            product16(product16(row_partitions, column_partitions), replicas);

        Layout layout{ElementOrder::row_major(),
                      TensorTiling{tile_count,
                                   replicas,
                                   {AxisTiling(TensorAxis::from_end(1), column_partitions,
                                               column_block, Padding::Zero),
                                    AxisTiling(TensorAxis::from_end(2), row_partitions, row_block,
                                               Padding::Zero)}},
                      MemoryClass::Standard};
        const std::uint32_t rows = row_partitions * row_block + random.u32(0, 65);
        const std::uint32_t columns = column_partitions * column_block + random.u32(0, 65);
        const TensorShape shape{rows, columns};
        const TensorShape padded = ok(layout.resolve(shape)).padded_shape();
        const auto shards = shards_of(f16(shape, layout));
        ZELK_CHECK_MSG(shards.size() == tile_count, "case {}", case_index);

        const std::pair<std::uint16_t, std::uint32_t> axes[] = {{row_partitions, row_block},
                                                                {column_partitions, column_block}};
        for (std::size_t axis = 0; axis < 2; ++axis) {
            const auto [partitions, block] = axes[axis];
            std::set<std::pair<std::uint32_t, std::uint32_t>> ranges;
            for (const ResolvedShard& shard : shards) {
                ZELK_CHECK_MSG(shard.extents.size() == 2, "case {}", case_index);
                ranges.insert({shard.extents[axis].start, shard.extents[axis].physical_end});
            }
            ZELK_CHECK_MSG(ranges.size() == partitions, "case {}", case_index);
            std::uint32_t cursor = 0;
            for (const auto& [start, physical_end] : ranges) {
                ZELK_CHECK_MSG(start == cursor, "case {}", case_index);
                ZELK_CHECK_MSG(start % block == 0, "case {}", case_index);
                ZELK_CHECK_MSG(physical_end % block == 0, "case {}", case_index);
                cursor = physical_end;
            }
            ZELK_CHECK_MSG(cursor == padded[axis], "case {}", case_index);
        }
    }
}

void randomized_padded_intersections_do_not_claim_adjacent_groups() {
    Random random(seed_word("pd_inter"));
    for (std::size_t case_index = 0; case_index < 256; ++case_index) {
        const std::uint32_t width = random.u32(1, 127);
        const std::uint32_t padding = random.u32(1, 31);
        const std::uint32_t group = random.u32(0, 30);
        const std::uint32_t start = width * group;

        const ShardExtent owned{0, start, start + width, start + width + padding};
        const auto itself = codegen::low::intersect_extents_with_shared_padding({owned}, {owned});
        ZELK_CHECK_MSG(itself == TensorRegion{owned}, "case {}", case_index);

        const ShardExtent adjacent{0, start + width, start + 2 * width, start + 2 * width + padding};
        ZELK_CHECK_MSG(!codegen::low::intersect_extents_with_shared_padding({owned}, {adjacent}),
                       "case {}", case_index);

        const std::uint32_t narrower_padding = random.u32(0, padding);
        ShardExtent narrower = owned;
        narrower.physical_end = start + width + narrower_padding;
        const auto shared = codegen::low::intersect_extents_with_shared_padding({owned}, {narrower});
        ZELK_CHECK_MSG(shared && shared->size() == 1 &&
                           (*shared)[0].physical_end == owned.logical_end + narrower_padding,
                       "case {}", case_index);
    }
}

void randomized_partition_padding_preserves_logical_groups() {
    Random random(seed_word("group_pd"));
    for (std::size_t case_index = 0; case_index < 256; ++case_index) {
        const std::uint16_t groups = random.u16(1, 16);
        const std::uint32_t group_width = random.u32(1, 127);
        const std::uint32_t rows = random.u32(1, 16);
        const std::uint32_t multiple = 1u << random.u32(1, 4);

        const std::uint32_t physical_width = (group_width + multiple - 1) / multiple * multiple;
        const std::uint32_t physical_blocks = physical_width / multiple;
        const std::uint16_t per_group =
            random.u16(1, static_cast<std::uint16_t>(std::min<std::uint32_t>(physical_blocks, 8)));
        const std::uint16_t partitions = product16(groups, per_group);

        Layout layout{ElementOrder::row_major(),
                      TensorTiling{partitions,
                                   1,
                                   {AxisTiling(TensorAxis::from_end(1), partitions, multiple,
                                               Padding::Zero)
                                        .with_padding_groups(groups)}},
                      MemoryClass::Standard};
        const TensorShape shape{rows, product<std::uint32_t>(groups, group_width)};
        const TensorType type = f16(shape, layout);
        const auto shards = shards_of(type);
        ZELK_CHECK_MSG(shards.size() == partitions, "case {}", case_index);

        for (std::uint32_t g = 0; g < groups; ++g) {
            const std::uint32_t base = g * group_width;
            std::uint32_t cursor = base;
            std::uint64_t allocated = 0;
            for (std::size_t i = g * per_group; i < (g + 1) * std::size_t{per_group}; ++i) {
                ZELK_CHECK_MSG(shards[i].extents.size() == 2, "case {}", case_index);
                const ShardExtent& extent = shards[i].extents[1];
                ZELK_CHECK_MSG(extent.start == cursor, "case {}", case_index);
                ZELK_CHECK_MSG(extent.logical_end <= base + group_width, "case {}", case_index);
                cursor = extent.logical_end;
                allocated += extent.physical_end - extent.start;
                const codegen::low::LowShard shard{codegen::low::LowShardId(0), 0, type,
                                                   shards[i].extents,
                                                   codegen::low::ShardDefinition::Staging{}};
                ZELK_CHECK_EQ(std::uint64_t{ok(codegen::storage::shard_storage_bytes(shard))},
                              std::uint64_t{extent.physical_end - extent.start} * rows * 2,
                              "case {}", case_index);
            }
            ZELK_CHECK_MSG(cursor == base + group_width, "case {}", case_index);
            ZELK_CHECK_MSG(allocated == physical_width, "case {}", case_index);
        }

        ZELK_CHECK_EQ(codegen::estimate::physical_elements(shape, layout),
                      std::uint64_t{rows} * groups * physical_width, "case {}", case_index);
        const std::uint64_t blocks_per_shard = (physical_blocks + per_group - 1) / per_group;
        ZELK_CHECK_EQ(codegen::estimate::maximum_shard_bytes(type),
                      std::uint64_t{rows} * blocks_per_shard * multiple * 2, "case {}",
                      case_index);
    }
}

}  // namespace zelk::checks::low
