// Checks of tile lowering through plan search: blocked and parallel-reduction
// GEMMs, caller-fixed weight grids, parameter owner groups, active tile
// subsets, deferred rearrangements and repeats of a GEMM.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check.hpp"
#include "checks/low_helpers.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/graph/repeat.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::checks::low {
namespace {

using codegen::AmpOrder;
using codegen::BlockMajorOrder;
using codegen::ComputeGraph;
using codegen::GemmKernelMode;
using codegen::GemmWeightLoad;
using codegen::GridOrder;
using codegen::Layout;
using codegen::MemoryClass;
using codegen::MidGraph;
using codegen::MidValueId;
using codegen::Precision;
using codegen::ReductionStaging;
using codegen::TensorFormat;
using codegen::TensorShape;
using codegen::TileKernelSpec;
using codegen::ValueId;
using codegen::config::OperatorClass;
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

// Multiplies in 64 bits and clamps before narrowing, so 300 times 300 gives 65535 and not the
// 24464 left by a plain cast of 90000.
std::uint16_t saturating16(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::uint16_t>(
        std::min<std::uint64_t>(std::uint64_t{a} * b, std::numeric_limits<std::uint16_t>::max()));
}

// One shifted left by a 32-bit draw in [low, high].
std::uint16_t power_of_two(Random& random, std::uint32_t low, std::uint32_t high) {
    // `high` has to stay at 15 or less, since a shift by 16 is cut to zero by the cast.
    return static_cast<std::uint16_t>(1u << random.u32(low, high));
}

// Labels a staging mode for failure messages. Everything other than `Complete` is printed as
// "Streamed", so a third mode would need its own case.
std::string_view staging_name(ReductionStaging staging) {
    return staging == ReductionStaging::Complete ? "Complete" : "Streamed";
}

// Host input "left" [rows, inner] times parameter "right" [inner, columns],
// the product the only output.
struct GemmGraph {
    ComputeGraph graph;
    // Both ids refer to values of `graph` above, and they are the keys under which callers give
    // the two operands their formats.
    ValueId left;
    ValueId right;
};

GemmGraph gemm_graph(TensorShape left_shape, TensorShape right_shape) {
    GemmGraph built;
    built.left = ok(built.graph.host_input("left", std::move(left_shape)));
    built.right = ok(built.graph.parameter("right", std::move(right_shape)));
    // This local hides the helper function `product` for the rest of the body, so sizes have to be
    // computed by the caller.
    const ValueId product = ok(built.graph.gemm(built.left, built.right));
    ok(built.graph.set_outputs({product}));
    return built;
}

// The default domain on the single count `tiles`.
PlannerSearchDomain on_tiles(std::uint16_t tiles) {
    return PlannerSearchDomain{}.with_active_tile_counts({tiles});
}

// ... and F16 GEMMs with weights in `weights` memory only.
PlannerSearchDomain f16_gemms_on_tiles(std::uint16_t tiles, MemoryClass weights) {
    return on_tiles(tiles)
        .with_operator_precisions(OperatorClass::Gemm, {Precision::f16()})
        .with_weight_memory_classes({weights});
}

// Stops after planning. Checks that compare the plan with the tile program call this and then
// `lower_to_tiles` with the same config, while the others go through both steps at once with
// `plan_and_lower`.
MidGraph plan(const ComputeGraph& graph, const PipelineConfig& config) {
    return ok(codegen::mid::lower(graph, config, codegen::cost::TavrCostModel{}));
}

// Fails the check on an id whose index is past the end. The returned reference points into
// `program.shards` and lasts no longer than the program.
const LowShard& shard_of(const LowProgram& program, LowShardId id) {
    if (id.index() >= program.shards.size())
        fail(fmt::format("shard {} is not in the program", id.index()));
    return program.shards[id.index()];
}

// (start, physical_end) per extent: a GEMM run's output region, logical ends aside.
std::vector<std::pair<std::uint32_t, std::uint32_t>> stored_region(
    const codegen::TensorRegion& region) {
    // Leaving the logical ends out makes two runs count as writing the same place when they store
    // to the same bounds, even if they differ in how much of it is padding.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bounds;
    for (const codegen::ShardExtent& extent : region)
        bounds.emplace_back(extent.start, extent.physical_end);
    return bounds;
}

// A match on any one axis is enough, and the caller does not learn which. Widths are physical, as
// kernels work on padded blocks.
bool has_width(const codegen::TensorRegion& region, std::uint32_t width) {
    return std::ranges::any_of(region, [&](const codegen::ShardExtent& extent) {
        return extent.physical_end - extent.start == width;
    });
}

}  // namespace

// Lowers a GEMM whose inner and column sizes span several blocks of 64. On each tile this has to
// become a series of GEMM runs that start a region once and then add to it. Shared run metadata,
// the amount of weight staging and the recorded origin of phases and runs are checked along the
// way.
void randomized_blocked_gemms_expand_to_tile_kernel_phases() {
    Random random(seed_word("gemm"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::uint16_t tiles = power_of_two(random, 0, 3);
        // Each tile can hold a multiple of 8 rows: 4 tiles and a draw of 3 give 96 rows, 24 per
        // tile.
        const std::uint32_t rows = product(product(tiles, random.u32(1, 4)), 8);
        const std::uint32_t inner_blocks = random.u32(1, 4);
        const std::uint32_t column_blocks = random.u32(1, 4);
        const std::uint32_t inner = product(64, inner_blocks);
        const std::uint32_t columns = product(64, column_blocks);

        const GemmGraph built = gemm_graph({rows, inner}, {inner, columns});
        // Both operands enter row-sharded, which for the weights is not the blocked form, so the
        // program has to bring them together itself.
        const PipelineConfig config = PipelineConfig(tiles)
                                          .with_search_domain(on_tiles(tiles))
                                          .with_input(built.left, row_sharded_format(tiles))
                                          .with_input(built.right, row_sharded_format(tiles));
        const LowProgram program = plan_and_lower(built.graph, config);

        // Work lists may be long, so an entry must stay small. Eight bytes cannot hold a kernel
        // run with its operands, which is why runs live in `program.kernel_runs`.
        ZELK_CHECK(sizeof(codegen::low::TileWork) <= 8);

        // Equal metadata is one shared record: every run of an equality class
        // shares the record of the class's first run.
        std::vector<const codegen::low::KernelRunMetadata*> classes;
        for (const KernelRun& run : program.kernel_runs) {
            // The search compares records by value and the check below compares addresses, so an
            // equal record in a second allocation fails.
            const auto same = std::ranges::find_if(
                classes, [&](const auto* first) { return *first == *run.metadata; });
            if (same == classes.end())
                classes.push_back(run.metadata.get());
            else
                ZELK_CHECK_MSG(*same == run.metadata.get(), "case {}", case_index);
        }

        std::set<LowShardId> weight_staging;
        for (const codegen::low::ExchangePhase& phase : program.exchange_phases) {
            const auto* input = phase.provenance.reason.get_if<WorkReason::OperatorInput>();
            // Input 1 is the right operand of the GEMM, the weights. Phases that move the left
            // operand do not count towards the limit.
            if (input == nullptr || input->input != 1) continue;
            for (const codegen::low::LogicalExchange& transfer : phase.transfers)
                for (const codegen::low::ShardView& destination : transfer.destinations)
                    weight_staging.insert(destination.shard);
        }
        // The bound has no term for the inner blocks. With 4 tiles, 3 column blocks and 4 inner
        // blocks there may be 12 staging shards, not 48, so a tile has to reuse its staging from
        // one inner block to the next. The set counts such a reused shard once.
        ZELK_CHECK_MSG(weight_staging.size() <= std::size_t{tiles} * column_blocks, "case {}",
                       case_index);

        // Both halves of the origin must be present, so that each phase can be traced to the
        // operation and the value it serves.
        for (const codegen::low::ExchangePhase& phase : program.exchange_phases) {
            ZELK_CHECK(phase.provenance.operation.has_value());
            ZELK_CHECK(phase.provenance.value.has_value());
        }

        for (const TileWorkList& list : program.tiles) {
            // Starts empty for each tile and fills in work order, so the first run seen for a
            // region is the first to execute there. Sharing the set between tiles would mix up
            // equal regions on different tiles.
            std::set<std::vector<std::pair<std::uint32_t, std::uint32_t>>> written;
            for (const TileWorkRef item : program.work(list)) {
                const auto* kernel = item.get_if<TileWorkRef::Kernel>();
                if (kernel == nullptr) continue;
                const KernelRun& run = kernel->run;
                const auto* gemm = run.kernel().get_if<TileKernelSpec::Gemm>();
                if (gemm == nullptr) continue;
                ZELK_CHECK(run.provenance().reason.get_if<WorkReason::OperatorKernel>() != nullptr);
                ZELK_CHECK(run.provenance().operation.has_value());
                ZELK_CHECK(run.provenance().value.has_value());
                const bool first_write = written.insert(stored_region(run.output.extents)).second;
                // The equality works both ways. A first run that does not initialize would add to
                // whatever the memory held, and a later one that does would throw away the partial
                // sums. With an inner size of 192 in blocks of 64, three runs write one region and
                // the first alone may initialize it.
                ZELK_CHECK_MSG((gemm->mode == GemmKernelMode::Initialize) == first_write, "case {}",
                               case_index);
                ZELK_CHECK(run.inputs.size() == 2);
                // One view per operand means that the kernel reads a single region for each and
                // does not have to gather pieces.
                ZELK_CHECK(run.inputs[0].views.size() == 1 && run.inputs[1].views.size() == 1);
                // Ties the kernel's parameters to the regions it is given: the left view must be
                // as wide as the inner block, and the output as wide as the stated column count.
                ZELK_CHECK(has_width(run.inputs[0].views[0].extents, gemm->inner_block));
                ZELK_CHECK(has_width(run.output.extents, gemm->output_columns));
            }
        }
    }
}

// Plans a GEMM, a GELU and another GEMM with conversion streaming forced on. It notes in the plan
// which converted values are deferred and who reads them, then checks in the tile program that
// these values are never stored whole and that the readers receive slices of them through their
// own input phases.
void randomized_dispatch_streaming_defers_one_use_rearrangements() {
    Random random(seed_word("stream"));
    for (std::size_t case_index = 0; case_index < 8; ++case_index) {
        // The parameters keep a leading extent of 1, so with a batch of more than one the same
        // weights serve the whole batch.
        const std::uint32_t batch = random.u32(1, 4);

        ComputeGraph graph;
        const ValueId input = ok(graph.host_input("input", TensorShape{batch, 16, 64}));
        const ValueId up = ok(graph.parameter("up", TensorShape{1, 64, 256}));
        const ValueId down = ok(graph.parameter("down", TensorShape{1, 256, 64}));
        ValueId hidden = ok(graph.gemm(input, up));
        hidden = ok(graph.gelu(hidden));
        const ValueId output = ok(graph.gemm(hidden, down));
        ok(graph.set_outputs({output}));

        PipelineConfig config = PipelineConfig(16)
                                    .with_search_domain(on_tiles(16))
                                    .with_automatic_input(input, Precision::f16())
                                    .with_automatic_input(up, Precision::f16())
                                    .with_automatic_input(down, Precision::f16());
        // Set explicitly so that the deferral tested here does not hinge on the default policy.
        config.conversion_streaming = codegen::config::ConversionStreamingPolicy::Always;

        // The plan is kept because the set of deferred values can be read only from it. The same
        // `mid` is lowered further down, so both views describe one program.
        const MidGraph mid = plan(graph, config);
        // Holds the results of conversions whose output is marked `DispatchSlices`. Operations
        // without results are skipped first, since `front` needs an element.
        std::set<MidValueId> deferred;
        for (const codegen::MidOperation& operation : mid.operations) {
            if (!operation.conversion_plan.has_value() || operation.results.empty()) continue;
            if (operation.conversion_plan->output.materialization ==
                codegen::OperandMaterialization::DispatchSlices)
                deferred.insert(operation.results.front());
        }
        // Without a deferred value the checks below would pass without testing anything.
        ZELK_CHECK_MSG(!deferred.empty(), "case {}", case_index);
        // Collects the source operation of each reader and not its position in the plan. Kernel
        // runs carry that same operation in their provenance, which is how the two are matched at
        // the end.
        std::set<codegen::OperationId> consumers;
        for (const codegen::MidOperation& operation : mid.operations) {
            if (!operation.source.has_value()) continue;
            if (std::ranges::any_of(operation.inputs,
                                    [&](MidValueId value) { return deferred.contains(value); }))
                consumers.insert(*operation.source);
        }

        const LowProgram program = ok(codegen::low::lower_to_tiles(mid, config));

        for (const TileWorkList& list : program.tiles) {
            for (const TileWorkRef item : program.work(list)) {
                const auto* kernel = item.get_if<TileWorkRef::Kernel>();
                if (kernel == nullptr ||
                    kernel->run.kernel().get_if<TileKernelSpec::Gemm>() == nullptr)
                    continue;
                const codegen::TensorRegion& output = kernel->run.output.extents;
                const auto order = shard_of(program, kernel->run.output.shard)
                                       .tensor_type.format.layout.order.amp_order();
                // Runs whose output is in `Left` or `Output` order are exempt from the rule below;
                // it is applied to GEMM outputs in other orders.
                if (order == AmpOrder::Left || order == AmpOrder::Output) continue;
                // Visits the batch axes, all but the last two, and asks that a run writes one
                // batch entry at a time. Writing the bound as `axis + 2` avoids the wrap-around
                // that `size() - 2` has for short regions.
                for (std::size_t axis = 0; axis + 2 < output.size(); ++axis)
                    ZELK_CHECK_MSG(output[axis].physical_end - output[axis].start == 1, "case {}",
                                   case_index);
            }
        }

        // A rearrangement phase would mean that some converted value was moved as a whole ahead of
        // its reader, which is what deferring has to prevent.
        ZELK_CHECK_MSG(
            std::ranges::none_of(
                program.exchange_phases,
                [](const codegen::low::ExchangePhase& phase) {
                    return phase.provenance.reason.get_if<WorkReason::LayoutRearrangement>() !=
                           nullptr;
                }),
            "case {}", case_index);
        // The counterpart of the check above: the data still has to travel, and it does so in the
        // phases that collect operands for an operator.
        ZELK_CHECK_MSG(
            std::ranges::any_of(
                program.exchange_phases,
                [](const codegen::low::ExchangePhase& phase) {
                    return phase.provenance.reason.get_if<WorkReason::OperatorInputs>() != nullptr;
                }),
            "case {}", case_index);
        const auto unmaterialized =
            std::ranges::count_if(program.shards, [](const LowShard& shard) {
                return shard.definition.get_if<ShardDefinition::Unmaterialized>() != nullptr;
            });
        // Each deferred value accounts for at least one unmaterialized shard on each of the 16
        // tiles, so two of them need 32 or more. More are allowed.
        ZELK_CHECK_MSG(static_cast<std::size_t>(unmaterialized) >= 16 * deferred.size(), "case {}",
                       case_index);

        for (const KernelRun& run : program.kernel_runs) {
            const std::optional<codegen::OperationId> operation = run.provenance().operation;
            // Runs without a recorded operation, and runs that read no deferred value, are outside
            // the rule.
            if (!operation.has_value() || !consumers.contains(*operation)) continue;
            if (run.inputs.empty() || run.inputs[0].views.empty())
                fail(fmt::format("case {}: a consuming run has no first input view", case_index));
            const codegen::low::ShardView& view = run.inputs[0].views[0];
            const ShardDefinition& definition = shard_of(program, view.shard).definition;
            // The consumer must read a shard that really holds data. An unmaterialized shard only
            // describes the converted value, so a kernel reading it would have nothing in memory.
            if (definition.get_if<ShardDefinition::Unmaterialized>() != nullptr)
                fail(fmt::format(
                    "case {}\n  left: {}\n right: {}", case_index, support::debug_form(definition),
                    support::debug_form(ShardDefinition(ShardDefinition::Unmaterialized{}))));
            if (const auto* gemm = run.kernel().get_if<TileKernelSpec::Gemm>()) {
                ZELK_CHECK(!view.extents.empty());
                // The last axis of the left operand is the inner dimension. The slice may be at
                // most one inner block wide, so staging the full width and then using a part of it
                // fails.
                const codegen::ShardExtent& last = view.extents.extents.back();
                ZELK_CHECK_MSG(last.physical_end - last.start <= gemm->inner_block, "case {}",
                               case_index);
            }
        }
    }
}

// Offers the planner a tile count that is not a power of two and lets it choose how many tiles to
// use. The chosen count must fit the capacity, each output shard must hold real data, and the
// program must still describe the full capacity.
void randomized_odd_capacities_use_nonempty_active_tile_subsets() {
    Random random(seed_word("subset"));
    for (std::size_t case_index = 0; case_index < 16; ++case_index) {
        const std::uint16_t active_tiles = power_of_two(random, 2, 5);
        // Lands strictly between one power of two and the next: with 8 active tiles the draw is 1
        // to 7 and the capacity 9 to 15.
        const auto capacity = static_cast<std::uint16_t>(
            active_tiles + random.u16(1, static_cast<std::uint16_t>(active_tiles - 1)));
        // Fewer rows than capacity, so a split of the rows over all tiles would leave some of them
        // empty.
        const std::uint32_t rows = active_tiles;

        const GemmGraph built = gemm_graph({rows, 64}, {64, 64});
        // No search domain is given here, unlike in the checks that pin the tile count, because
        // the selection itself is under test.
        const PipelineConfig config = PipelineConfig(capacity)
                                          .with_automatic_input(built.left, Precision::f16())
                                          .with_automatic_input(built.right, Precision::f16());
        const MidGraph mid = plan(built.graph, config);
        ZELK_CHECK(!mid.operations.empty() && !mid.operations.back().results.empty());
        // The first result of the last planned operation stands for the graph's output, and its
        // layout tells how many tiles the planner selected.
        const MidValueId result = mid.operations.back().results.front();
        ZELK_CHECK(result.index() < mid.values.size());
        const codegen::TensorType& result_type = mid.values[result.index()].tensor_type;
        const std::uint16_t selected_tiles = result_type.format.layout.tiling.tile_count;
        ZELK_CHECK_MSG(selected_tiles <= capacity, "case {}", case_index);

        const LowProgram program = ok(codegen::low::lower_to_tiles(mid, config));
        // The program keeps the machine's size, not the selected one, so idle tiles remain part of
        // it.
        ZELK_CHECK_MSG(program.tile_count == capacity, "case {}", case_index);
        ZELK_CHECK(!program.outputs.empty());
        const std::vector<LowShardId>& shards = program.outputs.front().shards;
        ZELK_CHECK(shards.size() == selected_tiles);
        for (const LowShardId id : shards) {
            const codegen::TensorRegion& extents = shard_of(program, id).extents;
            // Uses the logical end, so a shard made of nothing but padding counts as empty and
            // fails.
            ZELK_CHECK_MSG(std::ranges::all_of(extents,
                                               [](const codegen::ShardExtent& extent) {
                                                   return extent.start < extent.logical_end;
                                               }),
                           "case {} capacity={} selected={} shard={} type={}", case_index, capacity,
                           selected_tiles, support::debug_form(extents),
                           support::debug_form(result_type));
        }
        for (const TileWorkList& list : program.tiles) ZELK_CHECK(list.tile < capacity);
    }
}

// Fixes a GEMM plan that splits the inner dimension between groups of tiles, each producing a
// partial result that must be summed. The checks cover the summing kernels, the number of exchange
// phases, and, where the result is spread over a finer grid, the copies that deliver it.
void randomized_parallel_reduction_gemms_lower_to_packed_reductions() {
    Random random(seed_word("tree_ksp"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::uint32_t output_columns = std::array{64u, 128u}[random.size_below(2)];
        const std::uint16_t inner_partitions = random.u16(2, 4);
        const std::uint16_t column_partitions = random.u16(1, 3);
        // At least as many row partitions as inner partitions, or the upper limit of the draw for
        // `inner` below would fall to zero.
        const std::uint16_t row_partitions = random.u16(inner_partitions, 8);
        const std::uint16_t tiles =
            product16(product16(inner_partitions, column_partitions), row_partitions);
        // With two inner partitions the result is spread by rows without drawing a boolean, so the
        // number of random draws differs between cases. Adding or moving a draw changes all cases
        // that follow.
        const bool row_distributed_result = inner_partitions == 2 ? true : random.boolean();
        // A result spread by rows divides each row partition again by the inner count, so there
        // must be enough rows: with 4 inner partitions there are 8 rows per partition, 2 for each
        // final piece.
        const std::uint32_t rows_per_partition =
            row_distributed_result ? product(inner_partitions, 2) : 2;
        const std::uint32_t rows = product(row_partitions, rows_per_partition);
        // For 8 row and 3 inner partitions the draw is 1 or 2, giving an inner size of 192 or 384.
        // Each inner partition then has one or two whole blocks of 64.
        const std::uint32_t inner =
            product(product(inner_partitions, 64),
                    random.u32(1, std::uint32_t{row_partitions} / std::uint32_t{inner_partitions}));
        const std::uint32_t columns = product(column_partitions, output_columns);

        ComputeGraph graph;
        const ValueId left = ok(graph.host_input("left", TensorShape{1, rows, inner}));
        const ValueId right = ok(graph.parameter("right", TensorShape{1, inner, columns}));
        ok(graph.set_outputs({ok(graph.gemm(left, right))}));
        const TensorFormat left_format{
            Precision::f16(), Layout::amp_left_parallel_grid(64, tiles, row_partitions,
                                                             column_partitions, inner_partitions)};
        const TensorFormat right_format{
            Precision::f16(),
            Layout::block_major_matrix_storage(64, output_columns, column_partitions,
                                               inner_partitions, 1, MemoryClass::Interleaved)};

        // A factor of 1 on both axes leaves the result on the compute grid. Otherwise exactly one
        // axis is refined by the inner count, the rows or the columns, so 6 row partitions with 3
        // inner ones become 18.
        std::uint16_t result_row_partitions = 1;
        std::uint16_t result_column_partitions = 1;
        if (!random.boolean()) {
            if (row_distributed_result)
                result_row_partitions = inner_partitions;
            else
                result_column_partitions = inner_partitions;
        }
        const ReductionStaging staging =
            random.boolean() ? ReductionStaging::Complete : ReductionStaging::Streamed;

        // The inner columns that fall to one partition: 384 over 3 is 128. The rounding to a
        // multiple of 16 in the constraint leaves it unchanged, since the share is already a
        // multiple of 64.
        const std::uint32_t inner_share = support::div_ceil(inner, std::uint32_t{inner_partitions});
        // Spells out the complete geometry for the graph's one GEMM, so the case tests lowering of
        // this form and not whether the planner would have preferred it. Its grid has to agree
        // with the two operand formats above.
        const codegen::GemmPlanConstraint constraint{
            .source_operation = 0,
            .geometry =
                codegen::GemmGeometry{
                    .block = {product(support::div_ceil(inner_share, 16u), 16), output_columns},
                    .orientation = codegen::GemmOrientation::Normal,
                    .result = {saturating16(row_partitions, result_row_partitions),
                               saturating16(column_partitions, result_column_partitions)},
                    .order = GridOrder::ColumnsFast,
                    .distribution =
                        codegen::GemmDistribution::ParallelReduction{
                            {{row_partitions, column_partitions, inner_partitions}, staging}},
                },
            .weight_memory_class = MemoryClass::Interleaved,
            .local_weight_staging = codegen::LocalOperandStaging::Direct,
        };
        const PipelineConfig config =
            PipelineConfig(tiles)
                .with_search_domain(
                    on_tiles(tiles)
                        .with_operator_precisions(OperatorClass::Gemm, {Precision::f16()})
                        .with_gemm_plan_constraint(constraint))
                .with_input(left, left_format)
                .with_input(right, right_format);

        // Planning and lowering are called directly and their errors handled here, so that a
        // failure prints the drawn geometry along with the error.
        const auto planned = codegen::mid::lower(graph, config, codegen::cost::TavrCostModel{});
        if (!planned)
            fail(fmt::format(
                "case {}: {}; rows={} inner={} columns={} grid={}x{}x{} result={}x{} block={} "
                "staging={}",
                case_index, planned.error(), rows, inner, columns, row_partitions,
                column_partitions, inner_partitions, result_row_partitions,
                result_column_partitions, output_columns, staging_name(staging)));
        const auto program = codegen::low::lower_to_tiles(*planned, config);
        if (!program)
            fail(fmt::format("case {}: {}; rows={} inner={} columns={} grid={}x{}x{}", case_index,
                             program.error(), rows, inner, columns, row_partitions,
                             column_partitions, inner_partitions));

        // The pointers refer to entries of `program->kernel_runs`, so the program must not be
        // changed while they are in use.
        std::vector<const KernelRun*> reductions;
        for (const KernelRun& run : program->kernel_runs)
            if (run.kernel().get_if<TileKernelSpec::ReductionSum>() != nullptr)
                reductions.push_back(&run);
        ZELK_CHECK_MSG(!reductions.empty(), "case {}", case_index);
        // A streamed reduction adds one arriving partial to the running sum, so each run sees 2. A
        // complete one takes all partials at once, 4 of them for 4 inner partitions. The operand
        // count stays at two in both modes, so the partials beyond the first have to share an
        // operand.
        const std::uint16_t partials =
            staging == ReductionStaging::Streamed ? std::uint16_t{2} : inner_partitions;
        for (const KernelRun* run : reductions)
            ZELK_CHECK_MSG(
                run->kernel().get_if<TileKernelSpec::ReductionSum>()->partials == partials &&
                    run->inputs.size() == 2,
                "case {}", case_index);
        // The bound grows with the inner count alone, at most 6 phases for 4 inner partitions,
        // whatever the number of rows or columns.
        ZELK_CHECK_MSG(program->exchange_phases.size() <= std::size_t{inner_partitions} + 2,
                       "case {}", case_index);

        // On an unrefined grid the reduction's output need not be split further, so there are no
        // copies to look for.
        if (result_row_partitions == 1 && result_column_partitions == 1) continue;
        // Follows the data in two steps, from the shards that the reductions write to the
        // destinations of local copies that read them. Each output shard must be among these, so
        // one filled in another way, or through a second copy, fails.
        std::set<LowShardId> packed;
        for (const KernelRun* run : reductions) packed.insert(run->output.shard);
        std::set<LowShardId> copied;
        for (const codegen::low::LocalCopy& copy : program->local_copies)
            if (packed.contains(copy.source)) copied.insert(copy.destination);
        ZELK_CHECK(!program->outputs.empty());
        for (const LowShardId shard : program->outputs.front().shards)
            ZELK_CHECK_MSG(copied.contains(shard),
                           "case {}: every distributed result shard must receive a packed result",
                           case_index);
    }
}

// Uses two weight parameters, each stored on half as many tiles as do the computing. Each must
// keep its own number of owners, and the two owner sets must not overlap, so that stored weights
// spread over the tiles and do not pile up on the first ones.
void randomized_parameter_owner_groups_pack_independently_of_compute_tiles() {
    Random random(seed_word("params"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::uint16_t owner_tiles = power_of_two(random, 1, 3);
        // Twice the owner count, which leaves just enough tiles for two separate groups.
        const std::uint16_t compute_tiles = product16(owner_tiles, 2);
        // One block of 64 inner rows for each owner of a weight: 4 owners give 256.
        const std::uint32_t inner = product(owner_tiles, 64);
        const std::uint32_t rows = product(compute_tiles, random.u32(1, 4));

        ComputeGraph graph;
        const ValueId left = ok(graph.host_input("left", TensorShape{rows, inner}));
        const ValueId first = ok(graph.parameter("right.0", TensorShape{inner, 64}));
        const ValueId second = ok(graph.parameter("right.1", TensorShape{inner, 64}));
        // Both products read the same left operand, so the weights are the one thing in which they
        // differ.
        const ValueId first_product = ok(graph.gemm(left, first));
        const ValueId second_product = ok(graph.gemm(left, second));
        ok(graph.set_outputs({first_product, second_product}));

        // One column partition, `owner_tiles` inner partitions and a single copy, so each weight
        // is cut into as many shards as it has owners.
        const TensorFormat weights{
            Precision::f16(),
            Layout::block_major_matrix_storage(64, 64, 1, owner_tiles, 1, MemoryClass::Standard)};
        const PipelineConfig config =
            PipelineConfig(compute_tiles)
                .with_search_domain(f16_gemms_on_tiles(compute_tiles, MemoryClass::Standard))
                .with_input(left,
                            TensorFormat{Precision::f16(), Layout::amp_left(64, compute_tiles)})
                .with_input(first, weights)
                .with_input(second, weights);
        const LowProgram program = plan_and_lower(graph, config);

        // Finds an input by name, so the check does not depend on the order in which inputs are
        // listed. The result is a set of tiles, in which two shards on one tile count once.
        const auto owner_tiles_of = [&](std::string_view name) {
            const auto input = std::ranges::find_if(
                program.inputs,
                [&](const codegen::low::LowInput& entry) { return entry.name == name; });
            if (input == program.inputs.end())
                fail(fmt::format("case {}: no input named {}", case_index, name));
            std::set<std::uint16_t> owners;
            for (const LowShardId shard : input->shards)
                owners.insert(shard_of(program, shard).tile);
            return owners;
        };
        const std::set<std::uint16_t> first_owners = owner_tiles_of("right.0");
        const std::set<std::uint16_t> second_owners = owner_tiles_of("right.1");
        // As tiles are counted and not shards, this also shows that no owner holds two shards
        // while another holds none.
        ZELK_CHECK_MSG(first_owners.size() == owner_tiles, "case {}", case_index);
        ZELK_CHECK_MSG(second_owners.size() == owner_tiles, "case {}", case_index);
        // With 4 owners and 8 compute tiles, the two disjoint groups together occupy all 8.
        ZELK_CHECK_MSG(
            std::ranges::none_of(first_owners,
                                 [&](std::uint16_t tile) { return second_owners.contains(tile); }),
            "case {}", case_index);
    }
}

// Gives the weights a storage grid with the same or fewer inner partitions than the GEMM has row
// partitions, repeating them to fill the tiles. Planning may move slices around for the kernels,
// but the stored shards must keep the caller's size.
void randomized_partially_sharded_weight_grids_preserve_storage() {
    Random random(seed_word("strmgemm"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::uint32_t row_exponent = random.u32(1, 2);
        const auto row_partitions = static_cast<std::uint16_t>(1u << row_exponent);
        // The exponent is limited by the one for the rows, so the inner count divides the row
        // count and `copies` below is exact.
        const std::uint16_t inner_partitions = power_of_two(random, 1, row_exponent);
        const std::uint16_t column_partitions = power_of_two(random, 0, 2);
        const std::uint16_t tiles = product16(row_partitions, column_partitions);
        const std::uint32_t rows = product(row_partitions, random.u32(1, 4));
        // A multiple of the row count and therefore of the inner count, so each stored shard holds
        // whole blocks of 64.
        const std::uint32_t inner_blocks = product(row_partitions, random.u32(1, 2));
        const std::uint32_t inner = product(64, inner_blocks);
        const std::uint32_t columns = product(64, column_partitions);

        const GemmGraph built = gemm_graph({rows, inner}, {inner, columns});
        // For 4 row and 2 inner partitions this is 2. Multiplied by the inner and column counts it
        // gives back `tiles`, so the grid has one shard for each tile.
        const auto copies = static_cast<std::uint16_t>(row_partitions / inner_partitions);
        const PipelineConfig config =
            PipelineConfig(tiles)
                .with_search_domain(f16_gemms_on_tiles(tiles, MemoryClass::Standard))
                .with_input(
                    built.left,
                    TensorFormat{Precision::f16(),
                                 Layout::amp_left_grid(64, tiles, row_partitions, column_partitions,
                                                       GridOrder::ColumnsFast)})
                .with_input(
                    built.right,
                    TensorFormat{Precision::f16(), Layout::block_major_matrix_storage(
                                                       64, 64, column_partitions, inner_partitions,
                                                       copies, MemoryClass::Standard)});
        const LowProgram program = plan_and_lower(built.graph, config);

        // Inner share times column share times two bytes. With 4 row partitions, 2 inner
        // partitions and 4 inner blocks, 128 * 64 * 2 = 16384. Storage split again by the row
        // count would come out at half of that.
        const std::uint64_t expected_bytes = std::min<std::uint64_t>(
            support::saturating_mul(
                support::saturating_mul(
                    support::div_ceil(inner, std::uint32_t{inner_partitions}),
                    support::div_ceil(columns, std::uint32_t{column_partitions})),
                2),
            std::numeric_limits<std::uint32_t>::max());
        ZELK_CHECK(program.inputs.size() >= 2);
        // Input 1 is the weight parameter, since `gemm_graph` adds it after the left operand.
        for (const LowShardId id : program.inputs[1].shards) {
            const auto bytes = codegen::storage::shard_storage_bytes(shard_of(program, id));
            ZELK_CHECK(bytes.has_value() && *bytes == expected_bytes);
        }
    }
}

// The loop body makes its result with a GEMM, as a fresh value and not as an update of the carried
// one. Lowering must still let the yielded shard write through the carried argument, so that the
// next iteration finds its input in place.
void randomized_repeats_alias_fresh_results_after_the_last_carried_use() {
    Random random(seed_word("inpl"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::uint16_t tiles = power_of_two(random, 0, 3);
        const std::uint32_t count = random.u32(1, 4);
        const std::uint32_t rows = product(product(tiles, random.u32(1, 4)), 8);

        ComputeGraph graph;
        // The weights are 64 by 64, so the product has the shape of the carried value and can be
        // passed to the next iteration.
        const ValueId carried = ok(graph.host_input("carried", TensorShape{rows, 64}));
        std::vector<ValueId> weights;
        for (std::uint32_t i = 0; i < count; ++i)
            weights.push_back(
                ok(graph.parameter(fmt::format("weight.{}", i), TensorShape{64, 64})));
        const codegen::ValueSequenceId sequence = ok(graph.value_sequence("weights", weights));
        const std::vector<ValueId> results = ok(graph.repeat(
            count, {carried}, {}, {sequence},
            [](codegen::RegionBuilder& body, const codegen::RepeatArguments& arguments)
                -> std::expected<std::vector<ValueId>, codegen::GraphError> {
                const auto fresh = body.gemm(arguments.carried.at(0), arguments.iterated.at(0));
                // An error in the body is returned to `graph.repeat`, whose own result is then
                // unwrapped outside.
                if (!fresh.has_value()) return std::unexpected(fresh.error());
                return std::vector<ValueId>{*fresh};
            }));
        ok(graph.set_outputs({results.at(0)}));

        PipelineConfig config =
            PipelineConfig(tiles).with_input(carried, row_sharded_format(tiles));
        // The same format for each weight, as one compiled body has to serve all iterations.
        for (const ValueId weight : weights)
            config.inputs.insert_or_assign(weight, row_sharded_format(tiles));
        const LowProgram program = plan_and_lower(graph, config);

        for (const TileWorkList& list : program.tiles) {
            const codegen::low::RepeatRun* repeat = nullptr;
            for (const TileWorkRef item : program.work(list)) {
                if (const auto* found = item.get_if<TileWorkRef::Repeat>()) {
                    // Stops at the first repeat in the tile's list. A tile without one fails just
                    // below.
                    repeat = &found->run;
                    break;
                }
            }
            if (repeat == nullptr)
                fail(fmt::format("case {}: tile {} has no repeat", case_index, list.tile));
            ZELK_CHECK(!repeat->carried.empty());
            const codegen::low::RepeatCarried& state = repeat->carried.front();
            // The definition must name this repeat's own argument. A writable alias of some other
            // shard would not carry the state over.
            ZELK_CHECK_EQ(shard_of(program, state.yielded).definition,
                          ShardDefinition(ShardDefinition::WritableAlias{state.argument}),
                          "case {}", case_index);
        }
    }
}

// Lets the planner choose the operand formats for interleaved weights. It should place them in the
// blocked order the kernel reads, so that no tile has to copy or exchange anything before its
// GEMM.
void randomized_resident_blocked_weights_lower_without_panel_copies() {
    Random random(seed_word("resi"));
    for (std::size_t case_index = 0; case_index < 48; ++case_index) {
        const std::uint16_t tiles = power_of_two(random, 0, 3);
        const std::uint32_t rows = product(tiles, random.u32(1, 4));
        // At least two inner blocks, so the weights span several panels and copying one at a time
        // would show up in the work lists.
        const std::uint32_t inner = product(64, random.u32(2, 4));
        const std::uint32_t columns = product(64, random.u32(1, 4));

        const GemmGraph built = gemm_graph({rows, inner}, {inner, columns});
        const PipelineConfig config =
            PipelineConfig(tiles)
                .with_search_domain(f16_gemms_on_tiles(tiles, MemoryClass::Interleaved))
                .with_automatic_input(built.left, Precision::f16())
                .with_automatic_input(built.right, Precision::f16());
        const MidGraph mid = plan(built.graph, config);

        // Takes the first entry of kind `Operator`, since entries of other kinds may stand before
        // the GEMM in the plan.
        const auto gemm =
            std::ranges::find_if(mid.operations, [](const codegen::MidOperation& operation) {
                return operation.kind.get_if<codegen::MidOperationKind::Operator>() != nullptr;
            });
        ZELK_CHECK(gemm != mid.operations.end());
        ZELK_CHECK(gemm->inputs.size() >= 2 && gemm->inputs[1].index() < mid.values.size());
        const codegen::ElementOrder& weight_order =
            mid.values[gemm->inputs[1].index()].tensor_type.format.layout.order;
        // The weights have to be planned in this exact block order. It is checked on the plan so
        // that a wrong choice is reported here and not as a stray copy below.
        ZELK_CHECK(weight_order ==
                   codegen::ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)));

        const LowProgram program = ok(codegen::low::lower_to_tiles(mid, config));
        bool interleaved_gemm = false;
        for (const TileWorkList& list : program.tiles) {
            for (const TileWorkRef item : program.work(list)) {
                // Covers every entry in the tile's list, so a copy or exchange for the left
                // operand or the result fails as well as one for the weights.
                ZELK_CHECK(item.get_if<TileWorkRef::LocalCopy>() == nullptr &&
                           item.get_if<TileWorkRef::Exchange>() == nullptr);
                const auto* kernel = item.get_if<TileWorkRef::Kernel>();
                if (kernel == nullptr) continue;
                const auto* spec = kernel->run.kernel().get_if<TileKernelSpec::Gemm>();
                // One GEMM that loads interleaved weights, on whichever tile, is enough. It shows
                // that the requested memory class reached the kernels and that the absence of
                // copies was not won by using another one.
                if (spec != nullptr && spec->weights == GemmWeightLoad::Interleaved)
                    interleaved_gemm = true;
            }
        }
        ZELK_CHECK(interleaved_gemm);
    }
}

}  // namespace zelk::checks::low
