// Checks of tile lowering: how layouts divide tensors into per-tile shards,
// how padded extents meet, how GEMM operand grids line up tile by tile, and
// what pointwise operators and repeats lower to once planned.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <utility>
#include <vector>

#include "checks/check.hpp"
#include "checks/low_helpers.hpp"
#include "checks/pipeline_helpers.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/graph/repeat.hpp"
#include "zelk/codegen/kernel/validation.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/low/shards.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::checks::low {
namespace {

using codegen::AxisTiling;
using codegen::ComputeGraph;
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
using codegen::TileKernelSpec;
using codegen::ValueId;
using codegen::config::PipelineConfig;
using codegen::config::PlannerSearchDomain;
using codegen::low::KernelRun;
using codegen::low::LowProgram;
using codegen::low::LowShard;
using codegen::low::LowShardId;
using codegen::low::ShardDefinition;
using codegen::low::TileWorkList;
using codegen::low::TileWorkRef;
using codegen::low::WorkReason;

// Builds a half-precision type. Its elements take two bytes, which is where the factor 2 in the
// byte checks further down comes from.
TensorType f16(TensorShape shape, Layout layout) {
    return TensorType(std::move(shape), Precision::f16(), std::move(layout));
}

// Resolves the layout against the shape without planning a program, so the layout checks can test
// the division of a tensor by itself. The order of the returned shards matters: several checks
// index them by tile or by partition.
std::vector<ResolvedShard> shards_of(const TensorType& type) {
    return ok(codegen::low::shard_extents(type));
}

// Gives the machine `tiles` tiles and also restricts the search to exactly that active count. The
// constructor argument alone sets a capacity, under which the planner may settle on fewer tiles.
PipelineConfig narrowed_to(std::uint16_t tiles) {
    return PipelineConfig(tiles).with_search_domain(
        PlannerSearchDomain{}.with_active_tile_counts({tiles}));
}

// Looks a shard up by the index inside its id, failing the check on an index past the end. The
// result refers into `program.shards`, so the program has to outlive it.
const LowShard& shard(const LowProgram& program, LowShardId id) {
    if (id.index() >= program.shards.size())
        fail(fmt::format("shard {} is not in the program", id.index()));
    return program.shards[id.index()];
}

// Host input "input" [rows, columns] in `format`, its GELU the only output,
// planned for exactly `tiles` active tiles.
LowProgram lowered_gelu(std::uint16_t tiles, std::uint32_t rows, std::uint32_t columns,
                        codegen::TensorFormat format) {
    ComputeGraph graph;
    const ValueId input = ok(graph.host_input("input", TensorShape{rows, columns}));
    const ValueId output = ok(graph.gelu(input));
    ok(graph.set_outputs({output}));
    // The format is pinned for the input alone. The layout of the GELU result stays the planner's
    // choice, which is what the exchange checks on top of this helper depend on.
    return plan_and_lower(graph, narrowed_to(tiles).with_input(input, std::move(format)));
}

// View 0 of input `input` of `run`; a missing one fails the check.
const codegen::low::ShardView& first_view(const KernelRun& run, std::size_t input) {
    // The bound on `input` has to be tested first, because the second half of the condition
    // already subscripts `run.inputs`.
    if (input >= run.inputs.size() || run.inputs[input].views.empty())
        fail(fmt::format("kernel run has no view of input {}", input));
    return run.inputs[input].views[0];
}

// Separates shards that bring their own bytes from those that borrow them. Kinds not listed here,
// such as `Alias` and `WritableAlias`, give false, so a new kind of definition counts as borrowing
// until it is added.
bool holds_storage_of_its_own(const ShardDefinition& definition) {
    return definition.get_if<ShardDefinition::Value>() != nullptr ||
           definition.get_if<ShardDefinition::ExchangeStaging>() != nullptr ||
           definition.get_if<ShardDefinition::LocalCopy>() != nullptr ||
           definition.get_if<ShardDefinition::Staging>() != nullptr;
}

}  // namespace

// Adds a one-row bias to a tensor of many rows, both row-sharded over several tiles. The single
// bias row cannot be split among them, so the program has to exchange it, and every tile's
// addition must then read a bias shard that lies on that same tile.
void randomized_broadcast_adds_schedule_remote_singleton_views() {
    Random random(seed_word("brdc"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        // Gives 2, 4 or 8 tiles. A single tile would already hold the bias row, and no exchange
        // would be needed.
        const auto tiles = static_cast<std::uint16_t>(1u << random.u32(1, 3));
        // Rows are a multiple of the tile count, so the tensor splits evenly: 4 tiles and a draw
        // of 3 give 12 rows, three per tile.
        const std::uint32_t rows = product(tiles, random.u32(1, 8));
        const std::uint32_t columns = product(16, random.u32(1, 8));

        ComputeGraph graph;
        const ValueId bias = ok(graph.host_input("bias", TensorShape{1, columns}));
        const ValueId tensor = ok(graph.host_input("tensor", TensorShape{rows, columns}));
        const ValueId sum = ok(graph.add(bias, tensor));
        ok(graph.set_outputs({sum}));
        const PipelineConfig config = PipelineConfig(tiles)
                                          .with_input(bias, row_sharded_format(tiles))
                                          .with_input(tensor, row_sharded_format(tiles));
        const LowProgram program = plan_and_lower(graph, config);

        // One phase with the `OperatorInputs` reason is enough. The test asks that the operands
        // are brought together ahead of the operator, not how many phases this takes.
        const bool prepares_inputs = std::ranges::any_of(
            program.exchange_phases, [](const codegen::low::ExchangePhase& phase) {
                return phase.provenance.reason.get_if<WorkReason::OperatorInputs>() != nullptr;
            });
        ZELK_CHECK_MSG(prepares_inputs, "case {}", case_index);
        // Each tile in the program must run an addition of its own, so a plan that left one of
        // them idle would fail the case here.
        for (const TileWorkList& list : program.tiles) {
            const KernelRun* addition = nullptr;
            for (const TileWorkRef item : program.work(list)) {
                const auto* kernel = item.get_if<TileWorkRef::Kernel>();
                if (kernel != nullptr && kernel->run.kernel().get_if<TileKernelSpec::Add>()) {
                    // The first addition in the tile's work order is the one examined, and later
                    // ones are not looked at.
                    addition = &kernel->run;
                    break;
                }
            }
            if (addition == nullptr)
                fail(fmt::format("case {}: tile {} runs no addition", case_index, list.tile));
            // Operand 0 is the bias because it was passed first to `graph.add`. Swapping the
            // arguments there would turn the checks below onto the tensor.
            const codegen::low::ShardView& bias_view = first_view(*addition, 0);
            ZELK_CHECK(!bias_view.extents.empty());
            // Axis 0 is the row axis, and a logical end of 1 says that the view stops after the
            // bias's sole row instead of spanning the rows of the tensor shard.
            ZELK_CHECK_EQ(bias_view.extents[0].logical_end, std::uint32_t{1});
            // The view must name a shard on the executing tile. A view that still pointed at the
            // owner's copy would have the right extents and fail only here.
            ZELK_CHECK_EQ(shard(program, bias_view.shard).tile, list.tile);
        }
    }
}

// Resolves the left, right and output layouts of one GEMM grid separately and compares them tile
// by tile. Tile t can compute its output block locally only if its left shard covers the same rows
// as that block and its right shard the same columns, and this has to hold for both grid orders.
void randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads() {
    Random random(seed_word("grid_ord"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        // Both partition counts are 2, 4 or 8. Being even, they let the pairwise comparison at the
        // end step through tiles two at a time without a pair straddling two rows or columns of
        // the grid.
        const std::uint16_t row_partitions = static_cast<std::uint16_t>(1u << random.u32(1, 3));
        const std::uint16_t column_partitions = static_cast<std::uint16_t>(1u << random.u32(1, 3));
        const std::uint16_t tiles = product16(row_partitions, column_partitions);
        const std::uint32_t rows = product(row_partitions, random.u32(1, 8));
        // Each column partition receives whole blocks of 64 columns: 2 partitions and a draw of 3
        // give 384 columns, 192 per partition.
        const std::uint32_t columns =
            product(product(column_partitions, 64), random.u32(1, 3));
        const std::uint32_t inner = product(64, random.u32(1, 4));

        // The sizes are drawn once and reused for both orders, so a failure in one order alone
        // points at the order and not at the shape.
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
            // Shard t of each operand is taken as tile t's shard below, so each list needs at
            // least `tiles` entries before it is indexed.
            ZELK_CHECK_MSG(left.size() >= tiles && right.size() >= tiles && output.size() >= tiles,
                           "case {}", case_index);

            for (std::size_t t = 0; t < tiles; ++t) {
                ZELK_CHECK_MSG(left[t].extents.size() >= 2 && right[t].extents.size() >= 2 &&
                                   output[t].extents.size() >= 2,
                               "case {}", case_index);
                // Whole extents are compared, not just their starts, so operands that agree on the
                // logical range but pad it differently also fail.
                ZELK_CHECK_MSG(left[t].extents[0] == output[t].extents[0], "case {}", case_index);
                ZELK_CHECK_MSG(right[t].extents[1] == output[t].extents[1], "case {}",
                               case_index);
            }
            // With `ColumnsFast` the column index advances first, so tiles 0 and 1 sit in the same
            // grid row and share axis 0. With `RowsFast` they sit in the same grid column and
            // share axis 1.
            const std::size_t shared_axis = order == GridOrder::ColumnsFast ? 0 : 1;
            // Compares tiles 0 with 1, 2 with 3 and so on. Pairs are enough for the sharing tested
            // here; tiles 1 and 2 are not compared, since with two partitions on the fast axis
            // they belong to different groups.
            for (std::size_t t = 0; t + 1 < tiles; t += 2)
                ZELK_CHECK_MSG(
                    output[t].extents[shared_axis] == output[t + 1].extents[shared_axis],
                    "case {}", case_index);
        }
    }
}

// Treats the tensor as one flat run of elements cut into grains. It replays the shards onto a
// counter per element and a total per tile, then asks that each element is stored once, that tiles
// hold whole grains, and that their loads differ by one grain at most.
void randomized_linear_shards_cover_flat_storage_once_in_balanced_grains() {
    Random random(seed_word("flat_shd"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::size_t rank = random.size(2, 4);
        const std::uint32_t grain = 1u << random.u32(1, 5);
        std::vector<std::uint32_t> extents;
        for (std::size_t axis = 0; axis + 1 < rank; ++axis) extents.push_back(random.u32(1, 5));
        // The last axis is a multiple of the grain, so no grain has to cross the end of a row and
        // the total element count divides by the grain exactly.
        extents.push_back(product(random.u32(1, 8), grain));
        const TensorShape shape(extents);

        const std::uint64_t elements = shape.elements();
        const std::uint64_t grains = elements / grain;
        // Capped at the number of grains, so that there is at least one for each tile. Shape [3,
        // 8] with grain 4 has 24 elements in 6 grains and allows 1 to 6 tiles. The limit of 64
        // keeps the cases small.
        const auto tiles =
            random.u16(1, static_cast<std::uint16_t>(std::min<std::uint64_t>(grains, 64)));
        const auto shards = shards_of(f16(shape, Layout::logical_linear(tiles, grain)));

        std::vector<std::uint8_t> coverage(elements, 0);
        std::vector<std::uint64_t> tile_elements(tiles, 0);
        const std::uint32_t last_extent = extents.back();
        // A tile's share may run over the end of a row and then arrives as several shards, since
        // each shard lies within one row. That is why loads are summed by `shard.tile` and the
        // shard count is not compared with the tile count.
        for (const ResolvedShard& shard : shards) {
            ZELK_CHECK_MSG(shard.extents.size() == rank, "case {}", case_index);
            // Has to hold before `shard.tile` indexes `tile_elements` below.
            ZELK_CHECK_MSG(shard.tile < tiles, "case {}", case_index);
            std::uint64_t row = 0;
            for (std::size_t axis = 0; axis + 1 < rank; ++axis) {
                const ShardExtent& extent = shard.extents[axis];
                // Every leading axis must have length one. The index computed here stands for a
                // single row, so a shard spanning several rows would be counted wrongly.
                ZELK_CHECK_MSG(extent.logical_end == extent.start + 1, "case {}", case_index);
                // Folds the leading coordinates in row-major order. For shape [2, 3, 8] and
                // leading coordinates (1, 2) it goes 1, then 1 * 3 + 2 = 5; column 4 is then
                // element 5 * 8 + 4 = 44.
                row = row * extents[axis] + extent.start;
            }
            const ShardExtent& last = shard.extents[rank - 1];
            // Stops at the logical end, so padding would not count as covered elements or towards
            // a tile's load.
            for (std::uint64_t column = last.start; column < last.logical_end; ++column) {
                const std::uint64_t element = row * last_extent + column;
                ZELK_CHECK_MSG(element < elements, "case {}", case_index);
                coverage[element] = static_cast<std::uint8_t>(coverage[element] + 1);
                ++tile_elements[shard.tile];
            }
        }

        // A count of 0 is an element that no tile stores, and a count of 2 is one stored twice.
        ZELK_CHECK_MSG(std::all_of(coverage.begin(), coverage.end(),
                                   [](std::uint8_t count) { return count == 1; }),
                       "case {}", case_index);
        ZELK_CHECK_MSG(std::all_of(tile_elements.begin(), tile_elements.end(),
                                   [&](std::uint64_t count) { return count % grain == 0; }),
                       "case {}", case_index);
        // With 6 grains of 4 on 4 tiles the loads are 8, 8, 4 and 4 elements, a spread of exactly
        // one grain. As there are at least as many grains as tiles, this bound also rules out an
        // idle tile.
        const auto [fewest, most] = std::minmax_element(tile_elements.begin(), tile_elements.end());
        ZELK_CHECK_MSG(*most - *fewest <= grain, "case {}", case_index);
    }
}

// Plans a GELU on an input split along rows and columns at once. A pointwise operator can keep
// each element on its tile, so the program must contain no exchange phase and no staging shard for
// one, and its local copies must stay within a tile.
void randomized_multiaxis_pointwise_layouts_need_no_exchange_staging() {
    Random random(seed_word("directre"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const auto source_rows = static_cast<std::uint16_t>(1u << random.u32(0, 3));
        const auto source_columns = static_cast<std::uint16_t>(1u << random.u32(0, 3));
        const std::uint16_t tiles = product16(source_rows, source_columns);
        // Both counts are powers of two, so the larger is a multiple of the smaller, and sizes
        // built on `m` divide evenly by either: a 2 by 8 grid gives `m` = 8.
        const std::uint32_t m = std::max(source_rows, source_columns);
        const std::uint32_t rows = product(m, random.u32(1, 4));
        // The extra factor 4 matches the block of 4 in the column tiling below. Each column
        // partition then holds whole blocks, and `Padding::Reject` has nothing to refuse.
        const std::uint32_t columns = product(product(m, random.u32(1, 4)), 4u);

        const Layout layout{
            ElementOrder::row_major(),
            TensorTiling{tiles,
                         1,
                         {AxisTiling(TensorAxis::from_end(2), source_rows, 1, Padding::Reject),
                          AxisTiling(TensorAxis::from_end(1), source_columns, 4, Padding::Reject)}},
            MemoryClass::Standard};
        const LowProgram program =
            lowered_gelu(tiles, rows, columns, codegen::TensorFormat{Precision::f16(), layout});

        ZELK_CHECK_MSG(program.exchange_phases.empty(), "case {}", case_index);
        // Looked for separately from the phases, because a staging shard that no phase fills would
        // still take up memory.
        const bool stages_exchanges =
            std::ranges::any_of(program.shards, [](const LowShard& shard) {
                return shard.definition.get_if<ShardDefinition::ExchangeStaging>() != nullptr;
            });
        ZELK_CHECK_MSG(!stages_exchanges, "case {}", case_index);
        // Copies are permitted, for example to change the element order, but source and
        // destination must share a tile, or the copy would be an exchange under another name.
        for (const codegen::low::LocalCopy& copy : program.local_copies)
            ZELK_CHECK(shard(program, copy.source).tile == shard(program, copy.destination).tile);
    }
}

// Reduces the shards to their distinct stored ranges on each axis and walks these from zero. They
// must number as many as the partitions, join without gap or overlap, start and end on block
// boundaries, and finish at the padded extent.
void randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks() {
    Random random(seed_word("shar"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::uint16_t row_partitions = random.u16(1, 4);
        const std::uint16_t column_partitions = random.u16(1, 4);
        const std::uint16_t replicas = random.u16(1, 3);
        const std::uint32_t row_block = 1u << random.u32(0, 3);
        const std::uint32_t column_block = 1u << random.u32(0, 3);
        // One shard is expected for each combination of row partition, column partition and
        // replica, so 3 by 4 with 2 replicas makes 24.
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
        // Starting from one full block per partition leaves no partition empty, which the count of
        // distinct ranges relies on. With 3 partitions, blocks of 4 and a draw of 5 there are 17
        // rows, so the last block holds a single row and the rest is padding.
        const std::uint32_t rows = row_partitions * row_block + random.u32(0, 65);
        const std::uint32_t columns = column_partitions * column_block + random.u32(0, 65);
        const TensorShape shape{rows, columns};
        const TensorShape padded = ok(layout.resolve(shape)).padded_shape();
        const auto shards = shards_of(f16(shape, layout));
        ZELK_CHECK_MSG(shards.size() == tile_count, "case {}", case_index);

        // Listed in tensor axis order, rows first, although the layout above names its column
        // tiling first. The index `axis` is used for shard extents and the padded shape too, so
        // this order must not follow the layout's.
        const std::pair<std::uint16_t, std::uint32_t> axes[] = {{row_partitions, row_block},
                                                                {column_partitions, column_block}};
        for (std::size_t axis = 0; axis < 2; ++axis) {
            const auto [partitions, block] = axes[axis];
            // The set drops the repeats that come from replicas and from partitions of the other
            // axis, and it sorts by start, which the cursor walk needs.
            std::set<std::pair<std::uint32_t, std::uint32_t>> ranges;
            for (const ResolvedShard& shard : shards) {
                ZELK_CHECK_MSG(shard.extents.size() == 2, "case {}", case_index);
                // Takes the physical end, as the ranges have to tile the padded shape and not the
                // logical one.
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

// Intersects one padded extent with itself, with its right neighbour and with a copy that has less
// padding. Padding may be shared where both sides cover the same logical data, but it must not
// make an extent overlap the group that begins where its data ends.
void randomized_padded_intersections_do_not_claim_adjacent_groups() {
    Random random(seed_word("pd_inter"));
    for (std::size_t case_index = 0; case_index < 256; ++case_index) {
        const std::uint32_t width = random.u32(1, 127);
        const std::uint32_t padding = random.u32(1, 31);
        const std::uint32_t group = random.u32(0, 30);
        const std::uint32_t start = width * group;

        // After the first field the values are start, logical end and physical end. Width 10,
        // padding 4 and group 2 give data in 20 to 30 with storage up to 34.
        const ShardExtent owned{0, start, start + width, start + width + padding};
        const auto itself = codegen::low::intersect_extents_with_shared_padding({owned}, {owned});
        ZELK_CHECK_MSG(itself == TensorRegion{owned}, "case {}", case_index);

        // In the same example the neighbour holds 30 to 40, so its first elements have the same
        // numbers as the padding positions 30 to 34 of `owned`. Comparing physical ranges alone
        // would report an overlap of four.
        const ShardExtent adjacent{0, start + width, start + 2 * width, start + 2 * width + padding};
        ZELK_CHECK_MSG(!codegen::low::intersect_extents_with_shared_padding({owned}, {adjacent}),
                       "case {}", case_index);

        // The draw includes both ends: 0 leaves no padding to share, and the full amount repeats
        // the intersection of an extent with itself.
        const std::uint32_t narrower_padding = random.u32(0, padding);
        ShardExtent narrower = owned;
        narrower.physical_end = start + width + narrower_padding;
        const auto shared = codegen::low::intersect_extents_with_shared_padding({owned}, {narrower});
        // The smaller padding wins. With padding 4 against 1, the data still ends at 30 and the
        // shared storage at 31. The test of `shared` comes first because the result is empty when
        // nothing overlaps.
        ZELK_CHECK_MSG(shared && shared->size() == 1 &&
                           (*shared)[0].physical_end == owned.logical_end + narrower_padding,
                       "case {}", case_index);
    }
}

// Splits a row of equally wide column groups so that each group is padded on its own and never
// shares a shard with the next. It follows the shards of each group through their logical columns,
// adds up their storage, and compares the totals with the estimator's figures.
void randomized_partition_padding_preserves_logical_groups() {
    Random random(seed_word("group_pd"));
    for (std::size_t case_index = 0; case_index < 256; ++case_index) {
        const std::uint16_t groups = random.u16(1, 16);
        const std::uint32_t group_width = random.u32(1, 127);
        const std::uint32_t rows = random.u32(1, 16);
        const std::uint32_t multiple = 1u << random.u32(1, 4);

        // Rounds one group up to a whole number of blocks: width 10 with multiple 4 becomes 12,
        // which is 3 blocks.
        const std::uint32_t physical_width = (group_width + multiple - 1) / multiple * multiple;
        const std::uint32_t physical_blocks = physical_width / multiple;
        // No more partitions than blocks, so that each shard of a group has at least one block to
        // store. The cap of 8 keeps the total at 128 partitions or fewer.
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
        // The shape counts logical columns only: 3 groups of 10 make 30, while their storage takes
        // 3 * 12 = 36.
        const TensorShape shape{rows, product(groups, group_width)};
        const TensorType type = f16(shape, layout);
        const auto shards = shards_of(type);
        ZELK_CHECK_MSG(shards.size() == partitions, "case {}", case_index);

        for (std::uint32_t g = 0; g < groups; ++g) {
            // Group starts advance by the logical width. Group 2 of the example begins at column
            // 20, even though the two groups before it store 24 columns.
            const std::uint32_t base = g * group_width;
            std::uint32_t cursor = base;
            std::uint64_t allocated = 0;
            // Only one axis is tiled, so shard i is partition i and the partitions of a group are
            // neighbours. With `per_group` 2, group 1 owns shards 2 and 3.
            for (std::size_t i = g * per_group; i < (g + 1) * std::size_t{per_group}; ++i) {
                ZELK_CHECK_MSG(shards[i].extents.size() == 2, "case {}", case_index);
                const ShardExtent& extent = shards[i].extents[1];
                ZELK_CHECK_MSG(extent.start == cursor, "case {}", case_index);
                // Keeps logical data from crossing into the next group. The physical end is not
                // limited here, since the last shard of a group may reach past it with padding.
                ZELK_CHECK_MSG(extent.logical_end <= base + group_width, "case {}", case_index);
                cursor = extent.logical_end;
                allocated += extent.physical_end - extent.start;
                // A stand-alone shard made just to be measured. Its id and tile are placeholders;
                // the type and the extents are what the expected size below is computed from.
                const codegen::low::LowShard shard{codegen::low::LowShardId(0), 0, type,
                                                   shards[i].extents,
                                                   codegen::low::ShardDefinition::Staging{}};
                ZELK_CHECK_EQ(std::uint64_t{ok(codegen::storage::shard_storage_bytes(shard))},
                              std::uint64_t{extent.physical_end - extent.start} * rows * 2,
                              "case {}", case_index);
            }
            ZELK_CHECK_MSG(cursor == base + group_width, "case {}", case_index);
            // Catches padding inside a group. The logical walk alone would pass if both shards of
            // a group were padded, but the stored columns would then add up to more than the
            // group's rounded width.
            ZELK_CHECK_MSG(allocated == physical_width, "case {}", case_index);
        }

        // The estimate has to pad group by group as well. For 5 rows and 3 groups of width 10 it
        // is 5 * 3 * 12 = 180 elements; padding the full 30 columns once would give 5 * 32 = 160.
        ZELK_CHECK_EQ(codegen::estimate::physical_elements(shape, layout),
                      std::uint64_t{rows} * groups * physical_width, "case {}", case_index);
        // Rounds up to find the fullest shard: 3 blocks on 2 partitions put 2 in one of them, so
        // with 5 rows the largest shard is 5 * 2 * 4 * 2 = 80 bytes.
        const std::uint64_t blocks_per_shard = (physical_blocks + per_group - 1) / per_group;
        ZELK_CHECK_EQ(codegen::estimate::maximum_shard_bytes(type),
                      std::uint64_t{rows} * blocks_per_shard * multiple * 2, "case {}",
                      case_index);
    }
}

// Gives a GELU fewer rows than there are tiles, so some tiles hold nothing. The program must
// contain exactly one kernel run per row, and none of these may write an empty region.
void randomized_pointwise_dispatch_skips_empty_output_shards() {
    Random random(seed_word("empt"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::uint16_t tiles = random.u16(2, 32);
        // At least one row and at least one tile without a row: 5 tiles allow 1 to 4 rows. The
        // range is valid because `tiles` is 2 or more.
        const std::uint32_t rows = random.u32(1, tiles - 1u);
        const std::uint32_t columns = product(2u, random.u32(1, 32));

        const LowProgram program = lowered_gelu(tiles, rows, columns, row_sharded_format(tiles));
        const std::vector<const KernelRun*> runs = pipeline::top_level_kernel_runs(program);
        ZELK_CHECK_EQ(runs.size(), std::size_t{rows}, "random case {}", case_index);
        for (const KernelRun* run : runs) {
            // An empty extent on a single axis makes the whole region empty, so all axes have to
            // hold something. The count above would not notice a run on an empty shard that
            // replaced a useful one.
            const bool stores_data_on_every_axis =
                std::ranges::all_of(run->output.extents, [](const ShardExtent& extent) {
                    return extent.start < extent.physical_end;
                });
            ZELK_CHECK(stores_data_on_every_axis);
        }
    }
}

// Builds a repeat whose body adds one parameter per iteration to a carried value. After lowering,
// each tile must still have one repeat entry with the full count, a regular stride through the
// parameters, and a carried value that stays in place.
void randomized_repeats_remain_structured_per_tile() {
    Random random(seed_word("repl"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const auto tiles = static_cast<std::uint16_t>(1u << random.u32(0, 3));
        const std::uint32_t count = random.u32(1, 8);
        const std::uint32_t width = product(tiles, random.u32(1, 8));

        ComputeGraph graph;
        const ValueId carried = ok(graph.host_input("carried", TensorShape{width, 16}));
        std::vector<ValueId> parameters;
        // One parameter for each iteration, collected in a sequence so that the body can refer to
        // the current one through `arguments.iterated`.
        for (std::uint32_t i = 0; i < count; ++i)
            parameters.push_back(
                ok(graph.parameter(fmt::format("parameter.{}", i), TensorShape{width, 16})));
        const codegen::ValueSequenceId sequence =
            ok(graph.value_sequence("parameters", parameters));
        const std::vector<ValueId> results = ok(graph.repeat(
            count, {carried}, {}, {sequence},
            [](codegen::RegionBuilder& body, const codegen::RepeatArguments& arguments)
                -> std::expected<std::vector<ValueId>, codegen::GraphError> {
                const auto sum = body.add(arguments.carried.at(0), arguments.iterated.at(0));
                // The body cannot use `ok`'s failure path and still return its declared type, so
                // an error is handed back to `graph.repeat` and comes out at the call outside.
                if (!sum.has_value()) return std::unexpected(sum.error());
                return std::vector<ValueId>{*sum};
            }));
        ok(graph.set_outputs({results.at(0)}));

        PipelineConfig config =
            PipelineConfig(tiles).with_input(carried, row_sharded_format(tiles));
        // The parameters have the same shape and get the same format, so their shards on a tile
        // have equal sizes. Stepping through them with one constant stride depends on that.
        for (const ValueId parameter : parameters)
            config.inputs.insert_or_assign(parameter, row_sharded_format(tiles));
        const LowProgram program = plan_and_lower(graph, config);

        for (const TileWorkList& list : program.tiles) {
            std::vector<codegen::low::RepeatRun> repeats;
            for (const TileWorkRef item : program.work(list))
                if (const auto* repeat = item.get_if<TileWorkRef::Repeat>())
                    repeats.push_back(repeat->run);
            // Zero entries would mean that the loop was unrolled into the tile's list, and two
            // that it was split.
            ZELK_CHECK_MSG(repeats.size() == 1, "case {}", case_index);
            ZELK_CHECK_EQ(repeats[0].count, count);
            ZELK_CHECK(!repeats[0].iterated.empty());
            ZELK_CHECK_EQ(repeats[0].iterated[0].inputs.size(), std::size_t{count});
            // The three checks belong together. A stride of zero would reread the first parameter,
            // the nonzero alignment makes the remainder defined, and a stride that is a multiple
            // of it keeps later iterations as aligned as the first.
            ZELK_CHECK(repeats[0].iterated[0].stride_bytes > 0);
            ZELK_CHECK(repeats[0].iterated[0].alignment != 0);
            ZELK_CHECK(repeats[0].iterated[0].stride_bytes % repeats[0].iterated[0].alignment == 0);

            ZELK_CHECK(!repeats[0].carried.empty());
            // The next three checks form a chain: the argument aliases the initial value, the
            // yielded value writes through the argument, and the result aliases the initial value
            // again. One buffer therefore serves all iterations, with no copy between them.
            const codegen::low::RepeatCarried& value = repeats[0].carried[0];
            ZELK_CHECK_EQ(shard(program, value.argument).definition,
                          ShardDefinition(ShardDefinition::Alias{value.initial}));
            ZELK_CHECK_EQ(shard(program, value.yielded).definition,
                          ShardDefinition(ShardDefinition::WritableAlias{value.argument}));
            ZELK_CHECK_EQ(shard(program, value.result).definition,
                          ShardDefinition(ShardDefinition::Alias{value.initial}));

            // The repeat's body is a work list of its own, reached through the repeat entry. A
            // kernel must be there, or the loop would spin without doing the addition.
            const auto body = program.work(repeats[0].body);
            const bool body_runs_a_kernel = std::ranges::any_of(body, [](const TileWorkRef item) {
                return item.get_if<TileWorkRef::Kernel>() != nullptr;
            });
            ZELK_CHECK(body_runs_a_kernel);
        }
    }
}

// Adds two inputs with equal sharding and goes through the complete schedule. Each kernel run must
// pass validation and touch shards of its own tile alone, each exchange phase must be listed on
// each tile, and exchanged data must land in storage that belongs to its destination.
void randomized_schedules_make_kernel_operands_resident() {
    Random random(seed_word("low!"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const auto tiles = static_cast<std::uint16_t>(1u << random.u32(0, 3));
        // Leaves each tile a multiple of 16 rows: 4 tiles and a draw of 3 give 192 rows, 48 per
        // tile.
        const std::uint32_t rows = product(product(tiles, random.u32(1, 8)), 16u);
        const std::uint32_t columns = product(16u, random.u32(1, 8));

        ComputeGraph graph;
        const ValueId left = ok(graph.host_input("left", TensorShape{rows, columns}));
        const ValueId right = ok(graph.host_input("right", TensorShape{rows, columns}));
        const ValueId sum = ok(graph.add(left, right));
        ok(graph.set_outputs({sum}));
        const PipelineConfig config = narrowed_to(tiles)
                                          .with_input(left, row_sharded_format(tiles))
                                          .with_input(right, row_sharded_format(tiles));
        const LowProgram program = plan_and_lower(graph, config);

        ZELK_CHECK_MSG(program.tiles.size() == tiles, "case {}", case_index);
        for (const TileWorkList& list : program.tiles) {
            for (const TileWorkRef item : program.work(list)) {
                const auto* kernel = item.get_if<TileWorkRef::Kernel>();
                // Exchanges, copies and other entries have no operands to test here; the phases
                // are checked after this loop.
                if (kernel == nullptr) continue;
                ok(codegen::kernel::validate_kernel_run(kernel->run));
                ZELK_CHECK_EQ(shard(program, kernel->run.output.shard).tile, list.tile);
                for (const codegen::low::KernelOperand& input : kernel->run.inputs)
                    for (const codegen::low::ShardView& view : input.views)
                        ZELK_CHECK_EQ(shard(program, view.shard).tile, list.tile);
            }
        }
        for (const codegen::low::ExchangePhase& phase : program.exchange_phases) {
            // The phase must be listed even on tiles that neither send nor receive in it, so the
            // test runs over the tiles and not over the transfers.
            for (const TileWorkList& list : program.tiles)
                ZELK_CHECK(contains_phase(program, list, phase.id));
            // An exchange writes to its destination. If that were an alias, the write would land
            // in the bytes of another shard.
            for (const codegen::low::LogicalExchange& transfer : phase.transfers)
                for (const codegen::low::ShardView& destination : transfer.destinations)
                    ZELK_CHECK(
                        holds_storage_of_its_own(shard(program, destination.shard).definition));
        }
    }
}

// Feeds a GELU with a grid layout and leaves the result's layout to the planner. Whatever element
// order it picks, the change has to happen inside each tile, so no exchange may appear and both
// ends of each kernel must be local.
void randomized_tile_local_gelu_reorders_without_exchange() {
    Random random(seed_word("gelu"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const auto row_partitions = static_cast<std::uint16_t>(1u << random.u32(0, 3));
        const auto column_partitions = static_cast<std::uint16_t>(1u << random.u32(0, 3));
        const std::uint16_t tiles = product16(row_partitions, column_partitions);
        const std::uint32_t rows = product(row_partitions, random.u32(1, 8));
        // Each column partition gets whole blocks of 64: 4 partitions and a draw of 2 give 512
        // columns, 128 per partition.
        const std::uint32_t columns =
            product(product(column_partitions, 64), random.u32(1, 4));

        const LowProgram program = lowered_gelu(
            tiles, rows, columns,
            codegen::TensorFormat{Precision::f16(), Layout::amp_output_replicated_grid(
                                                        tiles, row_partitions, column_partitions)});

        ZELK_CHECK_MSG(program.exchange_phases.empty(), "random case {}", case_index);
        for (const TileWorkList& list : program.tiles) {
            for (const TileWorkRef item : program.work(list)) {
                const auto* kernel = item.get_if<TileWorkRef::Kernel>();
                if (kernel == nullptr) continue;
                // A GELU has one operand, so view 0 of input 0 is where its data comes from. A run
                // without such a view fails inside `first_view`.
                ZELK_CHECK_EQ(shard(program, first_view(kernel->run, 0).shard).tile, list.tile);
                ZELK_CHECK_EQ(shard(program, kernel->run.output.shard).tile, list.tile);
            }
        }
    }
}

}  // namespace zelk::checks::low
