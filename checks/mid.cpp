// Checks of the planner: the tile counts it tries, how axis padding resolves,
// how the memory test charges each memory class, which plans the generators
// offer, the key by which the beam groups competing branches, and what whole
// planning runs produce.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <tuple>
#include <variant>
#include <vector>

#include "checks/check.hpp"
#include "checks/mid_helpers.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/graph/repeat.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/metrics.hpp"
#include "zelk/codegen/mid/beam_retention.hpp"
#include "zelk/codegen/mid/gemm_seeds.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/mid/parallel_grids.hpp"
#include "zelk/codegen/mid/parameter_storage.hpp"
#include "zelk/codegen/mid/pointwise_plans.hpp"
#include "zelk/codegen/mid/records.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::checks::mid {
namespace {

using codegen::AxisTiling;
using codegen::ElementOrder;
using codegen::GemmDistribution;
using codegen::GemmGeometry;
using codegen::GemmOrientation;
using codegen::GridOrder;
using codegen::Layout;
using codegen::LayoutError;
using codegen::MemoryClass;
using codegen::MemoryPeaks;
using codegen::MidOperator;
using codegen::OperatorPlan;
using codegen::Padding;
using codegen::Precision;
using codegen::TensorAxis;
using codegen::TensorShape;
using codegen::TensorTiling;
using codegen::TensorType;
using codegen::ValueId;
using codegen::config::OperatorClass;

template <class Range, class Value>
bool contains(const Range& range, const Value& value) {
    return std::find(std::begin(range), std::end(range), value) != std::end(range);
}

// The output-stationary geometry of 64 x 64 blocks over a rows x columns grid.
GemmGeometry output_stationary_grid(std::uint16_t rows, std::uint16_t columns) {
    return GemmGeometry{.block = {64, 64},
                        .orientation = GemmOrientation::Normal,
                        .result = {rows, columns},
                        .order = GridOrder::ColumnsFast,
                        .distribution = GemmDistribution::OutputStationary{}};
}

// An exponent of 16 or more would be cut to 0 by the cast. The callers pass at most 4, which gives
// 16.
std::uint16_t power_of_two(std::uint32_t exponent) {
    return static_cast<std::uint16_t>(1u << exponent);
}

// Steps from the dispatch to the GEMM and on to its distribution, and returns null as soon as one
// of them is of another kind. The result points into the given plan, so the plan must outlive it.
const codegen::ParallelReductionPlan* parallel_plan(const OperatorPlan& plan) {
    const auto* gemm = plan.dispatch.get_if<codegen::OperatorDispatch::BlockedGemm>();
    if (gemm == nullptr) return nullptr;
    const auto* parallel = gemm->plan.geometry.distribution.get_if<GemmDistribution::ParallelReduction>();
    return parallel == nullptr ? nullptr : &parallel->plan;
}

// The summed result spreads over more tiles than the compute grid's rows and columns.
bool has_distributed_result(const OperatorPlan& plan) {
    const codegen::ParallelReductionPlan* parallel = parallel_plan(plan);
    if (parallel == nullptr) return false;
    // This lookup needs no null test of its own, because parallel_plan returns a pointer only
    // after the same lookup has succeeded.
    const codegen::GemmResultGrid& result =
        plan.dispatch.get_if<codegen::OperatorDispatch::BlockedGemm>()->plan.geometry.result;
    // A difference on either axis is enough. A compute grid of 2 x 1 with a result grid of 4 x 1
    // counts as distributed, while 2 x 1 with 2 x 1 does not.
    return result.rows != parallel->compute.rows || result.columns != parallel->compute.columns;
}

// A parallel-reduction grid within the tiles, using at least half of them,
// with no row partition short of result rows and partitions covering the
// result columns and the inner dimension.
bool grid_within_bounds(const OperatorPlan& plan, std::uint16_t tile_count, std::uint32_t m,
                        std::uint32_t k, std::uint32_t n) {
    // Any plan that is not a parallel reduction fails here, so callers also learn from this test
    // that a candidate is of the right kind.
    const codegen::ParallelReductionPlan* parallel = parallel_plan(plan);
    if (parallel == nullptr) return false;
    const GemmGeometry& geometry =
        plan.dispatch.get_if<codegen::OperatorDispatch::BlockedGemm>()->plan.geometry;
    const codegen::GemmGrid& grid = parallel->compute;
    // The first factor is widened to 64 bits so that the whole product is computed at that width
    // and cannot wrap before it is compared with the tile count.
    const std::uint64_t used = std::uint64_t{grid.rows} * grid.columns * grid.inner;
    const bool normal = geometry.orientation == GemmOrientation::Normal;
    // The grid follows the orientation: in the normal one its rows split m and its columns split
    // n, otherwise the two trade places. The inner dimension k is the same in both.
    const std::uint64_t rows = normal ? m : n;
    const std::uint64_t columns = normal ? n : m;
    // The lower bound rounds up, so 7 tiles need at least (7 + 1) / 2 = 4 in use. Rows are counted
    // singly, so a grid may not have more row partitions than rows. Columns and inner are counted
    // in blocks: 2 partitions of 64 cover 100 columns because 128 >= 100, but 1 partition does
    // not.
    return used <= tile_count && used >= (tile_count + 1u) / 2 && grid.rows <= rows &&
           std::uint64_t{grid.columns} * geometry.block.output_columns >= columns &&
           std::uint64_t{grid.inner} * geometry.block.inner >= k;
}

bool divides_some_extent(std::uint32_t count, const TensorShape& shape) {
    for (const std::uint32_t extent : shape) {
        // The test asks whether `count` is a whole multiple of an extent, so 96 passes for an
        // extent of 48 and 24 does not. A zero extent is skipped first, because a remainder by
        // zero is undefined.
        if (extent != 0 && count % extent == 0) return true;
    }
    return false;
}

}  // namespace

// The list must open with the full capacity and then fall strictly through powers of two down to
// 1. For a capacity of 100, the list 100, 64, 32, 16, 8, 4, 2, 1 meets each of these rules.
void randomized_active_tile_candidates_bound_idle_capacity() {
    Random random(seed_word("tile"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint16_t capacity = random.u16(1, 1472);
        const std::vector<std::uint16_t> counts =
            codegen::config::candidate_active_tile_counts(capacity);
        ZELK_CHECK(!counts.empty());
        ZELK_CHECK_EQ(counts.front(), capacity);
        for (std::size_t i = 0; i + 1 < counts.size(); ++i) ZELK_CHECK(counts[i] > counts[i + 1]);
        for (const std::uint16_t count : counts) ZELK_CHECK(count <= capacity);
        // Starts at index 1 because the first entry is the capacity itself, which need not be a
        // power of two.
        for (std::size_t i = 1; i < counts.size(); ++i) ZELK_CHECK(std::has_single_bit(counts[i]));
        ZELK_CHECK_EQ(counts.back(), std::uint16_t{1});
    }
    // A power-of-two capacity is listed once.
    for (std::uint32_t exponent = 1; exponent <= 10; ++exponent) {
        const auto capacity = static_cast<std::uint16_t>(1u << exponent);
        // For a capacity of 8 the list is 8, 4, 2, 1, which is exponent 3 plus one entries.
        // Listing the capacity once as itself and again as a power of two would give five.
        ZELK_CHECK_EQ(codegen::config::candidate_active_tile_counts(capacity).size(),
                      std::size_t{exponent} + 1);
    }
}

// Tiles one random axis of a random shape in blocks and resolves the layout. An extent that is no
// multiple of the block size is either padded up or refused, depending on the padding mode, and
// the other axes must come through unchanged.
void randomized_axis_tiling_applies_or_rejects_padding() {
    Random random(seed_word("tile"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::size_t rank = random.size(1, 6);
        const std::size_t tiled_axis = random.size_below(rank);
        const std::uint32_t extent = dimension(random);
        const std::uint32_t block_size = random.u32(1, 32);
        const std::uint16_t partitions = random.u16(1, 16);
        const std::uint16_t replicas = random.u16(1, 4);
        const Padding padding = random.boolean() ? Padding::Reject : Padding::Zero;
        std::vector<std::uint32_t> extents;
        extents.reserve(rank);
        for (std::size_t axis = 0; axis < rank; ++axis) extents.push_back(dimension(random));
        // The loop draws a size for the tiled axis too, and this line replaces it. Skipping that
        // draw would shift the random numbers that follow and so change the later cases of the
        // same seed.
        extents[tiled_axis] = extent;
        const TensorShape shape(std::move(extents));

        // At most 16 partitions times 4 replicas make 64 tiles, so the cast loses nothing. The
        // tiling gets both numbers, and its tile count has to be their product.
        const auto tile_count =
            static_cast<std::uint16_t>(std::uint32_t{partitions} * std::uint32_t{replicas});
        const Layout layout = Layout::row_major(
            TensorTiling{tile_count,
                         replicas,
                         {AxisTiling(TensorAxis::from_start(static_cast<std::uint16_t>(tiled_axis)),
                                     partitions, block_size, padding)}});
        auto resolution = layout.resolve(shape);

        // Refusal is expected only when both conditions hold: an extent of 10 in blocks of 4 with
        // Reject. An extent of 12 in the same blocks goes on to the size checks even with Reject,
        // since nothing has to be padded. The error kind matters as well, so a failure for another
        // reason does not pass.
        if (padding == Padding::Reject && extent % block_size != 0) {
            ZELK_CHECK_MSG(
                !resolution.has_value() &&
                    std::holds_alternative<LayoutError::IndivisibleAxis>(resolution.error().value),
                "random case {}", case_index);
            continue;
        }
        const codegen::ResolvedLayout resolved = ok(std::move(resolution));
        const TensorShape& padded = resolved.padded_shape();
        ZELK_CHECK_MSG(padded.rank() == shape.rank(), "random case {}", case_index);
        for (std::size_t axis = 0; axis < shape.rank(); ++axis) {
            // An extent of 10 in blocks of 4 becomes 3 * 4 = 12. The number of partitions plays no
            // part in the expected size, so a layout with more partitions than blocks must still
            // resolve to the same padded shape.
            const std::uint32_t expected = axis == tiled_axis
                                               ? support::div_ceil(extent, block_size) * block_size
                                               : shape[axis];
            ZELK_CHECK_MSG(padded[axis] == expected, "random case {}", case_index);
        }
    }
}

// Plans a GeLU that feeds a GEMM and looks at the totals of the finished plans. The cycles of each
// finalist must be the sum of its operations, so a cost that is dropped or counted twice on the
// way through the beam shows up here.
void randomized_beam_finalists_have_consistent_costs_and_memory() {
    Random random(seed_word("beam"));
    constexpr std::array<std::uint16_t, 4> tile_counts = {1, 2, 4, 8};
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint16_t tiles = tile_counts[random.size_below(4)];
        // Rows are a multiple of the tile count, so row sharding comes out even: 8 tiles and a
        // factor of 3 give 24 rows, 3 on each tile. The other two extents are multiples of 64 to
        // match the 64 x 64 blocks of the weight format.
        const auto rows = support::checked_mul<std::uint32_t>(tiles, random.u32(1, 8));
        const auto inner = support::checked_mul<std::uint32_t>(64, random.u32(1, 4));
        const auto columns = support::checked_mul<std::uint32_t>(64, random.u32(1, 4));
        if (!rows || !inner || !columns) fail(fmt::format("random case {}: extents overflowed", case_index));

        const codegen::TensorFormat activation_format = format(Precision::f16(), Layout::row_sharded(tiles));
        const codegen::TensorFormat weight_format = format(
            Precision::f16(), Layout::block_major_matrix_storage(64, 64, tiles, 1, 1, MemoryClass::Standard));
        codegen::ComputeGraph graph;
        const ValueId activation = ok(graph.host_input("activation", TensorShape{*rows, *inner}));
        const ValueId weights = ok(graph.parameter("weights", TensorShape{*inner, *columns}));
        const ValueId gelu = ok(graph.gelu(activation));
        const ValueId product = ok(graph.gemm(gelu, weights));
        ok(graph.set_outputs({product}));

        const auto configuration = [&](std::uint64_t width) {
            // Allows a single tile count and fixes the formats of both inputs, which narrows the
            // search to the choices made between them.
            return codegen::config::PipelineConfig(tiles)
                .with_search_domain(
                    codegen::config::PlannerSearchDomain{}.with_active_tile_counts({tiles}))
                .with_input(activation, activation_format)
                .with_input(weights, weight_format)
                .with_planning_beam_width(width);
        };
        const codegen::config::PipelineConfig config = configuration(2);
        // The last argument limits how many finalists come back, and it equals the beam width set
        // in the configuration just above.
        const std::vector<codegen::MidGraph> finalists =
            ok(codegen::mid::lower_finalists(graph, config, codegen::cost::TavrCostModel{}, 2));

        ZELK_CHECK_MSG(!finalists.empty() && finalists.size() <= 2, "random case {}", case_index);
        for (const codegen::MidGraph& finalist : finalists) {
            std::uint64_t cycles = 0;
            std::uint64_t exchange_cycles = 0;
            for (const codegen::MidOperation& operation : finalist.operations) {
                // The sums are checked so that an overflow stops the run. A wrapped sum could
                // otherwise match a total that had wrapped in the same way.
                const auto sum = support::checked_add(cycles, operation.metrics.cost.cycles);
                const auto exchange =
                    support::checked_add(exchange_cycles, operation.metrics.cost.exchange_cycles);
                if (!sum || !exchange) fail(fmt::format("random case {}: cycle sum overflowed", case_index));
                cycles = *sum;
                exchange_cycles = *exchange;
            }
            ZELK_CHECK_MSG(finalist.metrics.cost.cycles == cycles, "random case {}", case_index);
            ZELK_CHECK_MSG(finalist.metrics.cost.exchange_cycles == exchange_cycles,
                           "random case {}", case_index);
            // Exchange cycles are a share of the total and not an extra on top of it, so the total
            // may equal them but never fall below.
            ZELK_CHECK_MSG(finalist.metrics.cost.cycles >= finalist.metrics.cost.exchange_cycles,
                           "random case {}", case_index);
        }
        // The memory test is applied to the first finalist alone, with the same reservation and
        // tile budget that the planner received through the configuration.
        ZELK_CHECK_MSG(finalists.front().metrics.memory.fits_with_budget(
                           target::HardwareTarget::Tavr.memory_constraints(),
                           config.standard_memory_reservation_bytes,
                           config.tile_memory_budget_bytes),
                       "random case {}", case_index);
    }
}

// Prices the same GEMM twice, with weights in standard and then in interleaved memory, and
// requires the interleaved price to be strictly lower. The cost model is called directly, so no
// search or format conversion takes part in the result.
void randomized_cycle_model_rewards_direct_interleaved_weight_loads() {
    Random random(seed_word("cycl"));
    const codegen::cost::TavrCostModel model;
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        // Gives 1, 2 or 4 partitions on each axis, so the grid has at most 16 tiles.
        const std::uint16_t row_partitions = power_of_two(random.u32(0, 2));
        const std::uint16_t column_partitions = power_of_two(random.u32(0, 2));
        const auto tile_count =
            static_cast<std::uint16_t>(std::uint32_t{row_partitions} * column_partitions);
        // The extents divide evenly over the grid: each row partition gets 1 to 4 rows and each
        // column partition gets one block of 64 columns. The inner dimension has at least two
        // blocks, 128 to 256 elements.
        const std::uint32_t rows = row_partitions * random.u32(1, 4);
        const std::uint32_t inner = 64 * random.u32(2, 4);
        const std::uint32_t columns = column_partitions * 64u;

        const Precision f16 = Precision::f16();
        const TensorType left({rows, inner}, f16,
                              Layout::amp_left_grid(64, tile_count, row_partitions,
                                                    column_partitions, GridOrder::ColumnsFast));
        const TensorType standard_weights(
            {inner, columns}, f16,
            Layout::block_major_matrix_grid(64, 64, tile_count, row_partitions, column_partitions,
                                            GridOrder::ColumnsFast));
        // Starts from a copy and changes nothing but the memory class, so a difference in cost can
        // come from no other property of the weights.
        TensorType direct_weights = standard_weights;
        direct_weights.format.layout.memory_class = MemoryClass::Interleaved;
        const TensorType output({rows, columns}, f16,
                                Layout::amp_output_grid(64, tile_count, row_partitions,
                                                        column_partitions, GridOrder::ColumnsFast));

        const MidOperator op = MidOperator::Gemm{{}, f16, codegen::AccumulationPrecision::F32};
        const codegen::OperatorDispatch dispatch = codegen::mid::blocked_gemm_dispatch(
            op, output_stationary_grid(row_partitions, column_partitions));
        // Input requirements stay empty here; the operand types reach the model as a separate
        // argument.
        const codegen::OperatorRequirements requirements{
            .inputs = {},
            .output = codegen::OperandRequirement(output.format, 8),
            .output_aliasing = codegen::OutputAliasing::Fresh{},
            .memory_space = {},
        };
        const std::array standard_inputs = {left, standard_weights};
        const std::array direct_inputs = {left, direct_weights};
        const std::uint64_t standard_cost =
            model.operator_cycles(op, dispatch, requirements, standard_inputs, output);
        const std::uint64_t direct_cost =
            model.operator_cycles(op, dispatch, requirements, direct_inputs, output);
        ZELK_CHECK(direct_cost < standard_cost);
    }
}

// Tests the key under which the beam compares branches. Two branches with the same formats and the
// same storage sharing must have equal keys even if their value ids differ, and a change in
// sharing alone must change the key. Without the first rule equivalent branches would be kept
// apart, and without the second, different memory states would be merged.
void randomized_future_state_is_id_independent_but_preserves_aliasing() {
    using codegen::mid::BeamBranch;
    using codegen::mid::LoweringState;
    Random random(seed_word("aliases!"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        codegen::ComputeGraph graph;
        const codegen::ValueId first = ok(graph.host_input("first", TensorShape{1}));
        const codegen::ValueId second = ok(graph.host_input("second", TensorShape{1}));
        const codegen::ValueId dummy = ok(graph.host_input("dummy", TensorShape{1}));

        const std::uint16_t tiles = random.u16(1, 64);
        const std::uint32_t extent = random.u32(1, 128);
        const codegen::TensorType tensor_type(TensorShape{extent}, random_format(random, tiles));
        const bool aliased = random.boolean();
        const bool automatic = random.boolean();
        const bool parameter = random.boolean();
        const std::uint32_t copies = random.u32(1, 8);

        const std::set<codegen::ValueId> origins = {first, second};
        codegen::mid::RegionPlanningConstraints constraints;
        // These constraints tie the two values together: equal formats are required, and the first
        // has a copy count. They are the same for all three keys, so they cannot cause a
        // difference.
        constraints.required_equal_formats = {{first, second}};
        constraints.allocation_copies = {{first, copies}};

        const auto branch = [&](bool shifted, bool alias) {
            LoweringState state;
            // The extra value is created before the others so that they receive other ids. Its own
            // id is not needed and it is left out of the branch's value map.
            if (shifted) (void)state.value(dummy, tensor_type);
            const codegen::MidValueId a = state.value(first, tensor_type);
            // With aliasing, the second value joins the storage group of the first; without it,
            // the value gets storage of its own. The tensor type is the same either way.
            const codegen::MidValueId b = alias
                                              ? state.value_in_storage_group(second, tensor_type, a)
                                              : state.value(second, tensor_type);
            // Both flags are drawn once per case outside the lambda, so the three branches of a
            // case always agree on them.
            if (automatic) state.automatic_inputs.insert({a, b});
            if (parameter) state.parameter_values.insert({a, b});
            return BeamBranch{.values = {{first, a}, {second, b}},
                              .state = std::move(state),
                              .operations = {},
                              .peak_memory = {}};
        };
        const auto s1 = codegen::mid::future_beam_state(branch(false, aliased), origins, constraints);
        const auto s2 = codegen::mid::future_beam_state(branch(true, aliased), origins, constraints);
        // This branch differs from the second in aliasing alone. As the first and second keys are
        // equal, a difference between the first and third cannot come from the shifted ids.
        const auto s3 = codegen::mid::future_beam_state(branch(true, !aliased), origins, constraints);
        ZELK_CHECK_EQ(s1, s2);
        ZELK_CHECK(s1 != s3);
    }
}

// Lowers a single GEMM while the precisions of its two inputs and of the multiplication are drawn
// separately. They often disagree, and each change of format must then appear as an operation of
// its own in the lowered graph.
void randomized_gemm_lowering_makes_every_format_boundary_explicit() {
    Random random(seed_word("midg"));
    constexpr std::array<std::uint16_t, 5> tile_counts = {1, 2, 4, 8, 16};
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint16_t tiles = tile_counts[random.size_below(5)];
        const std::uint32_t rows = tiles * random.u32(1, 2);
        const std::uint32_t inner = 64 * random.u32(1, 2);
        const std::uint32_t columns = 64 * random.u32(1, 2);
        // Adds up to two leading axes of extent 1, so the operands have rank 2 to 4 but still hold
        // a single matrix. With two such axes the left operand is [1, 1, rows, inner].
        const std::vector<std::uint32_t> batches(random.size(0, 2), 1);
        const Precision multiply = precision(random);

        std::vector<std::uint32_t> left_extents = batches;
        left_extents.insert(left_extents.end(), {rows, inner});
        std::vector<std::uint32_t> right_extents = batches;
        right_extents.insert(right_extents.end(), {inner, columns});
        codegen::ComputeGraph graph;
        const ValueId left = ok(graph.host_input("left", TensorShape(left_extents)));
        const ValueId weights = ok(graph.parameter("right", TensorShape(right_extents)));
        const ValueId product = ok(graph.gemm(left, weights));
        ok(graph.set_outputs({product}));
        // A list with one precision leaves the planner no choice for the multiplication, so the
        // precision found after lowering can be compared with the drawn one.
        const codegen::config::PlannerSearchDomain domain =
            codegen::config::PlannerSearchDomain{}.with_operator_precisions(
                codegen::config::OperatorClass::Gemm, {multiply});

        const Precision left_precision = precision(random);
        const Precision weight_precision = precision(random);
        const codegen::config::PipelineConfig config = codegen::config::PipelineConfig(tiles)
                                                           .with_search_domain(domain)
                                                           .with_automatic_input(left, left_precision)
                                                           .with_automatic_input(weights, weight_precision);
        const auto lowered = codegen::mid::lower(graph, config, codegen::cost::TavrCostModel{});
        if (!lowered.has_value()) {
            fail(fmt::format("random case {}: tiles={} rows={} inner={} columns={} batches={}: {}",
                             case_index, tiles, rows, inner, columns, batches,
                             support::debug_form(lowered.error())));
        }
        // Takes the first operation of operator kind. As this must turn out to be the GEMM,
        // anything placed ahead of it, such as an input conversion, has to be of another kind.
        const auto gemm_operation =
            std::ranges::find_if(lowered->operations, [](const codegen::MidOperation& operation) {
                return operation.kind.get_if<codegen::MidOperationKind::Operator>() != nullptr;
            });
        if (gemm_operation == lowered->operations.end()) fail(fmt::format("random case {}: expected GEMM", case_index));
        // The optional is kept in a local because `gemm` points into it and is still read further
        // down.
        const std::optional<codegen::MidOperator> op = gemm_operation->op();
        const auto* gemm = op ? op->get_if<codegen::MidOperator::Gemm>() : nullptr;
        if (gemm == nullptr) fail(fmt::format("random case {}: expected GEMM", case_index));

        ZELK_CHECK_EQ(gemm->multiply, multiply, "random case {}", case_index);
        // The accumulation precision is not drawn; it follows from the multiply precision through
        // the same function that the planner offers.
        ZELK_CHECK_EQ(gemm->accumulate, codegen::mid::gemm_accumulation_precision(multiply),
                      "random case {}", case_index);
        const codegen::MidValue& output = value(*lowered, lowered->outputs.at(0));
        const TensorShape* product_shape = graph.value_shape(product);
        if (product_shape == nullptr) fail(fmt::format("random case {}: product has no shape", case_index));
        ZELK_CHECK_EQ(output.tensor_type.shape, *product_shape, "random case {}", case_index);
        // The result takes the multiply precision whatever the inputs had, so two F32 inputs to an
        // F16 multiplication still give an F16 output.
        ZELK_CHECK_EQ(output.tensor_type.format.precision, multiply, "random case {}", case_index);
        assert_conversions_are_explicit(*lowered, lowered->operations);
    }
}

// Weights with a different matrix for each batch entry cannot be lowered. Building the graph must
// still succeed, and the refusal has to come from the lowering step.
void randomized_gemm_lowering_rejects_per_batch_weights() {
    Random random(seed_word("batc"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        // Starts at 2 because a batch axis of extent 1 is valid for weights, as the lowering check
        // with leading unit axes shows.
        const std::uint32_t batch = random.u32(2, 8);
        const std::uint32_t rows = random.u32(1, 8);
        codegen::ComputeGraph graph;
        const ValueId left = ok(graph.host_input("left", TensorShape{batch, rows, 64}));
        const ValueId weights = ok(graph.parameter("right", TensorShape{batch, 64, 64}));
        const ValueId product = ok(graph.gemm(left, weights));
        ok(graph.set_outputs({product}));
        const codegen::config::PipelineConfig config = codegen::config::PipelineConfig(1)
                                                           .with_automatic_input(left, Precision::f16())
                                                           .with_automatic_input(weights, Precision::f16());
        const auto lowered = codegen::mid::lower(graph, config, codegen::cost::TavrCostModel{});
        // Looks for the exact error kind, so a failure with some other cause, such as too little
        // memory, does not count. The first half of the condition guards the call to error(),
        // which may not be used on a result that holds a value.
        ZELK_CHECK(!lowered.has_value() &&
                   lowered.error().get_if<codegen::mid::LoweringError::UnsupportedGemmBatching>() != nullptr);
    }
}

// Two GEMMs share the left input and differ in the parity of their column count. With the parity
// cost model, the even one must settle on F16 and the odd one on F32, which shows that the choice
// is made for each GEMM and not once for the graph. The memory requirements of both plans are
// checked afterwards.
void randomized_gemms_choose_precision_independently_within_one_graph() {
    Random random(seed_word("mult"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::uint16_t tiles = random.u16(1, 64);
        const std::uint32_t rows = tiles * small_dimension(random);
        const std::uint32_t inner = random.u32(1, 64);
        const std::uint32_t even_columns = 2 * random.u32(1, 16);
        // Gives odd numbers from 1 to 31, while the even counts run from 2 to 32.
        const std::uint32_t odd_columns = 2 * random.u32(1, 16) - 1;
        const codegen::TensorFormat input_format = format(precision(random), Layout::row_sharded(tiles));

        codegen::ComputeGraph graph;
        const ValueId left = ok(graph.host_input("left", TensorShape{rows, inner}));
        const ValueId even = ok(graph.parameter("even", TensorShape{inner, even_columns}));
        const ValueId odd = ok(graph.parameter("odd", TensorShape{inner, odd_columns}));
        const ValueId even_product = ok(graph.gemm(left, even));
        const ValueId odd_product = ok(graph.gemm(left, odd));
        ok(graph.set_outputs({even_product, odd_product}));
        const codegen::config::PipelineConfig config = codegen::config::PipelineConfig(tiles)
                                                           .with_input(left, input_format)
                                                           .with_input(even, input_format)
                                                           .with_input(odd, input_format);
        // This is the one lowering in these checks that does not use the Tavr cost model, since
        // the expected precisions depend on the parity of the columns.
        const codegen::MidGraph lowered = ok(codegen::mid::lower(graph, config, ColumnParityCost{}));

        std::vector<const codegen::MidOperation*> gemms;
        std::vector<Precision> precisions;
        for (const codegen::MidOperation& operation : lowered.operations) {
            const std::optional<codegen::MidOperator> op = operation.op();
            if (!op) continue;
            if (const auto* gemm = op->get_if<codegen::MidOperator::Gemm>()) {
                // The pointers refer to elements of lowered.operations, which is const and
                // therefore cannot move them. Both vectors grow together, so index i names the
                // same GEMM in each.
                gemms.push_back(&operation);
                precisions.push_back(gemm->multiply);
            }
        }
        // Comparing whole vectors also fixes the number of GEMMs and their order: even first, then
        // odd, as they were added to the graph.
        ZELK_CHECK_EQ(precisions, (std::vector<Precision>{Precision::f16(), Precision::f32()}), "random case {}",
                      case_index);
        for (std::size_t i = 0; i < gemms.size(); ++i) {
            const codegen::OperatorPlan* plan = gemms[i]->operator_plan();
            ZELK_CHECK(plan != nullptr);
            const codegen::OperatorRequirements& requirements = plan->requirements;
            ZELK_CHECK(std::ranges::all_of(requirements.inputs,
                                           [](const codegen::OperandRequirement& requirement) {
                                               // The alignment of 32 applies to the inputs and to
                                               // the output alike, whichever precision was chosen.
                                               return requirement.allocation.alignment == 32;
                                           }) &&
                       requirements.output.allocation.alignment == 32);
            ZELK_CHECK_EQ(requirements.output.format.layout.memory_class, MemoryClass::Interleaved);
            const auto* blocked = plan->dispatch.get_if<codegen::OperatorDispatch::BlockedGemm>();
            if (blocked == nullptr) fail("internal error: entered unreachable code: GEMM without a blocked dispatch");
            // Which input is streamed depends on the orientation: input 0 in the normal one, input
            // 1 otherwise. That input and the output have to form the only group of operands that
            // must lie in distinct memory elements.
            const std::uint16_t streamed =
                blocked->plan.geometry.orientation == GemmOrientation::Normal ? 0 : 1;
            using codegen::MemoryOperand;
            ZELK_CHECK_EQ(requirements.memory_space.distinct_element_groups,
                          (std::vector<std::vector<MemoryOperand>>{
                              {MemoryOperand::Output{}, MemoryOperand::Input{streamed}}}));
            // The choice of tail below treats everything that is not F16 as F32, so a third
            // precision has to stop here.
            if (precisions[i] != Precision::f16() && precisions[i] != Precision::f32()) {
                fail("internal error: entered unreachable code: GEMM precision");
            }
            // In both precisions the tail comes to eight elements: 8 * 2 = 16 bytes for F16 and 8
            // * 4 = 32 bytes for F32.
            const std::uint32_t tail = precisions[i] == Precision::f16() ? 16 : 32;
            ZELK_CHECK_EQ(requirements.inputs.at(0).allocation.access_tail_bytes, tail);
        }
    }
}

// Compares the planner's memory test with the same rule worked out by hand. The two memory classes
// are charged as separate areas that cannot lend space to each other, so their peaks are added
// even if they occur at different times.
void randomized_memory_peaks_reserve_disjoint_class_arenas() {
    constexpr std::uint64_t interleaved_element_bytes = 32768;
    Random random(seed_word("class_sr"));
    const auto case_count = support::checked_mul<std::size_t>(128, 16);
    if (!case_count) fail("case count overflowed");
    const target::HardwareMemoryConstraints constraints =
        target::HardwareTarget::Tavr.memory_constraints();
    const std::uint64_t budget = constraints.total_bytes;
    const std::uint64_t interleaved_limit = constraints.interleaved_bytes;
    std::int32_t rejected_noncoincident_peaks = 0;

    for (std::size_t case_index = 0; case_index < *case_count; ++case_index) {
        const std::uint64_t standard = random.u64(0, budget);
        const std::uint64_t interleaved = random.u64(0, interleaved_limit);
        const std::uint64_t reserved = random.u64(0, budget >> 2);
        // The combined peak can be no lower than the larger class peak and no higher than their
        // sum. It reaches the sum when both classes peak at the same moment and falls short of it
        // when they do not.
        const std::uint64_t total = random.u64(std::max(standard, interleaved),
                                               support::saturating_add(standard, interleaved));

        const MemoryPeaks peaks{.standard = standard, .interleaved = interleaved, .total = total};
        // The interleaved peak is charged in whole elements of 32768 bytes: 0 bytes cost nothing,
        // 1 byte costs 32768 and 32769 bytes cost 65536. The standard peak is charged as it is.
        const auto elements = support::checked_mul(
            support::div_ceil(interleaved, interleaved_element_bytes), interleaved_element_bytes);
        if (!elements) fail(fmt::format("case {}: interleaved arena overflowed", case_index));
        // Saturating sums stay at the largest value instead of wrapping, so an oversized request
        // can never look small enough to fit.
        const std::uint64_t class_arenas =
            support::saturating_add(support::saturating_add(reserved, *elements), standard);
        const bool fits = peaks.fits_with_budget(constraints, reserved, budget);

        // The combined peak does not appear in the expected result. It is drawn to find the cases
        // in which it alone would have given another answer.
        ZELK_CHECK_EQ(fits, class_arenas <= budget);
        // Keeps the cases where the combined peak fits the budget. Leaving rounding and
        // reservation aside, a budget of 100 with peaks of 70 and 40 and a combined peak of 80
        // passes this line, yet the class areas need 110 and the request must be refused.
        if (support::saturating_add(reserved, total) > budget) continue;
        if (class_arenas > budget) {
            if (rejected_noncoincident_peaks == std::numeric_limits<std::int32_t>::max())
                fail("rejected peak counter overflowed");
            ++rejected_noncoincident_peaks;
            ZELK_CHECK(!fits);
        }
    }
    // Unless at least one such case came up, the run would not have shown that the class areas are
    // charged apart from the combined peak.
    ZELK_CHECK(rejected_noncoincident_peaks > 0);
}

// Lowers a GeLU feeding an add, with a separate attention beside them, and checks that each
// operator arrives with its own plan. The plans must state the right precision and which inputs
// the output may overwrite.
void randomized_non_gemm_lowering_honors_operator_plans() {
    Random random(seed_word("add+"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint16_t tiles = random.u16(1, 64);
        const std::uint32_t batch = random.u32(1, 2);
        const auto rows = support::checked_mul<std::uint32_t>(tiles, random.u32(1, 2));
        if (!rows) fail(fmt::format("random case {}: rows overflowed", case_index));
        // Key and value share their number of entries, query and key share their width, and the
        // value has a width of its own. The attention result therefore has the shape [batch, rows,
        // value_width].
        const std::uint32_t keys = random.u32(1, 8);
        const std::uint32_t width = random.u32(1, 8);
        const std::uint32_t value_width = random.u32(1, 8);

        codegen::ComputeGraph graph;
        const ValueId activation = ok(graph.host_input("activation", TensorShape{batch, *rows, width}));
        const ValueId residual = ok(graph.host_input("residual", TensorShape{batch, *rows, width}));
        const ValueId query = ok(graph.host_input("query", TensorShape{batch, *rows, width}));
        const ValueId key = ok(graph.host_input("key", TensorShape{batch, keys, width}));
        const ValueId value_input = ok(graph.host_input("value", TensorShape{batch, keys, value_width}));
        const ValueId gelu = ok(graph.gelu(activation));
        const ValueId sum = ok(graph.add(gelu, residual));
        const ValueId attention = ok(graph.flash_attention(query, key, value_input));
        ok(graph.set_outputs({sum, attention}));
        const codegen::config::PipelineConfig config = codegen::config::PipelineConfig(tiles)
                                                           .with_automatic_input(activation, Precision::f16())
                                                           .with_automatic_input(residual, Precision::f16())
                                                           .with_automatic_input(query, Precision::f16())
                                                           .with_automatic_input(key, Precision::f16())
                                                           .with_automatic_input(value_input, Precision::f16());
        const codegen::MidGraph lowered =
            ok(codegen::mid::lower(graph, config, codegen::cost::TavrCostModel{}));

        std::vector<const codegen::MidOperation*> operators;
        for (const codegen::MidOperation& operation : lowered.operations) {
            if (operation.kind.get_if<codegen::MidOperationKind::Operator>() != nullptr) {
                operators.push_back(&operation);
            }
        }
        // Conversions are not of operator kind and so are not counted here. With three operators
        // in total and each of the three kinds found below, no kind can occur twice.
        ZELK_CHECK_EQ(operators.size(), std::size_t{3}, "random case {}", case_index);
        // Returns the first operator whose kind passes the given test, or null if there is none.
        // The callers stop the check on null before they use the result.
        const auto first = [&](auto is_kind) -> const codegen::MidOperation* {
            for (const codegen::MidOperation* operation : operators) {
                const std::optional<codegen::MidOperator> op = operation->op();
                if (op && is_kind(*op)) return operation;
            }
            return nullptr;
        };
        const codegen::MidOperation* gelu_operation = first([](const codegen::MidOperator& op) {
            return op.get_if<codegen::MidOperator::Gelu>() != nullptr;
        });
        if (gelu_operation == nullptr) fail("random graph retains its GeLU");
        const codegen::MidOperation* add_operation = first([](const codegen::MidOperator& op) {
            return op.get_if<codegen::MidOperator::Add>() != nullptr;
        });
        if (add_operation == nullptr) fail("random graph retains its add");
        const codegen::MidOperation* attention_operation = first([](const codegen::MidOperator& op) {
            return op.get_if<codegen::MidOperator::FlashAttention>() != nullptr;
        });
        if (attention_operation == nullptr) fail("random graph retains its attention");

        using codegen::OutputAliasing;
        ZELK_CHECK_EQ(value(lowered, gelu_operation->results.at(0)).tensor_type.format.precision, Precision::f16());
        ZELK_CHECK(gelu_operation->operator_plan() != nullptr);
        // GeLU has one input and may write its result over it. This is a permission in the plan
        // and does not say that the storage was really shared.
        ZELK_CHECK_EQ(gelu_operation->operator_plan()->requirements.output_aliasing,
                      OutputAliasing(OutputAliasing::MayAliasInputs{{0}}));
        ZELK_CHECK_EQ(value(lowered, add_operation->results.at(0)).tensor_type.format.precision, Precision::f16());
        ZELK_CHECK(add_operation->operator_plan() != nullptr);
        // An add may reuse the storage of either input, so both indexes are listed.
        ZELK_CHECK_EQ(add_operation->operator_plan()->requirements.output_aliasing,
                      OutputAliasing(OutputAliasing::MayAliasInputs{{0, 1}}));
        // The operation was found by this very kind test, so the optional holds a value. It stays
        // in a local because `flash` points into it.
        const std::optional<codegen::MidOperator> attention_op = attention_operation->op();
        const auto* flash = attention_op->get_if<codegen::MidOperator::FlashAttention>();
        ZELK_CHECK(flash != nullptr && flash->options == codegen::AttentionOptions{});
        ZELK_CHECK_EQ(value(lowered, attention_operation->results.at(0)).tensor_type.shape,
                      (TensorShape{batch, *rows, value_width}), "random case {}", case_index);
        assert_conversions_are_explicit(lowered, lowered.operations);
    }
}

// Asks for GEMM plans that split the rows, columns and inner dimension at once and then sum the
// partial results. The extents are mostly no multiples of the partition counts or of 64, so the
// plans must cope with incomplete blocks.
void randomized_parallel_reduction_plans_cover_uneven_three_axis_grids() {
    Random random(seed_word("partials"));
    const codegen::cost::TavrCostModel model;
    std::uint64_t distributed_result_cases = 0;
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        // Starts at 2 because a reduction needs at least two partial results to sum. The column
        // and row counts may be 1.
        const std::uint16_t inner_tiles = random.u16(2, 4);
        const std::uint16_t column_tiles = random.u16(1, 4);
        const std::uint16_t row_tiles = random.u16(1, 8);
        // The random part adds less than one block. With 2 inner tiles and 10 extra elements k is
        // 138, which no longer fits 2 blocks of 64 and needs a third.
        const std::uint32_t k = inner_tiles * 64u + random.u32(0, 63);
        const std::uint32_t n = column_tiles * 64u + random.u32(0, 63);
        const std::uint32_t m = row_tiles + random.u32(0, 16);
        const auto tile_count =
            static_cast<std::uint16_t>(std::uint32_t{row_tiles} * column_tiles * inner_tiles);

        // The seed is output-stationary on a grid with one row and only serves as a starting
        // point. It would fail the grid test below itself, so returning it unchanged as a
        // candidate would not pass.
        const OperatorPlan seed = codegen::mid::amp_grid_gemm_plan(
            {}, Precision::f16(), 16, output_stationary_grid(1, tile_count),
            codegen::mid::AmpWeightPlacement::resident(MemoryClass::Standard));
        const std::array operands = {
            TensorType({m, k}, Precision::f16(), Layout::row_sharded(tile_count)),
            TensorType({k, n}, Precision::f16(), Layout::row_sharded(tile_count))};
        const TensorShape output{m, n};
        const auto config = codegen::config::PipelineConfig(tile_count).with_planning_beam_width(16);
        const std::vector<OperatorPlan> candidates = codegen::mid::parallel_reduction_plans(
            seed, operands, output, config, model, true, std::nullopt, std::nullopt);
        ZELK_CHECK_MSG(!candidates.empty(), "shape={}x{}x{} tiles={} output_columns={}", m, k, n,
                       tile_count, 64);

        // Counts a case once if any of its candidates spreads the result, however many do. The
        // count is tested after the loop, since a single case is not required to offer such a
        // plan.
        if (std::any_of(candidates.begin(), candidates.end(), has_distributed_result))
            ++distributed_result_cases;
        for (const OperatorPlan& candidate : candidates) {
            // Each candidate has to accept the very operands it was made for, in shape and format,
            // besides keeping its grid within the bounds.
            ZELK_CHECK_MSG(candidate.supports(operands, output), "unsupported candidate: {}; shape={}x{}x{}",
                           support::debug_form(candidate), m, k, n);
            ZELK_CHECK(grid_within_bounds(candidate, tile_count, m, k, n));
        }
    }
    // At least one of the 128 cases must have produced a distributed result; otherwise that kind
    // of plan would have gone untested.
    ZELK_CHECK(distributed_result_cases > 0);
}

// The weights may be stored on a grid that differs from the one used to compute with them.
// Whatever grid is chosen, the weights are held once, with no replicas, and spread over no more
// tiles than the configuration has.
void randomized_parameter_storage_balances_one_copy_independently_of_compute_grids() {
    Random random(seed_word("owners"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        // Gives 2 to 16 row partitions and 1 to 16 column partitions, so the tile count lies
        // between 2 and 256.
        const std::uint16_t row_partitions = power_of_two(random.u32(1, 4));
        const std::uint16_t column_partitions = power_of_two(random.u32(0, 4));
        const auto tile_count =
            static_cast<std::uint16_t>(std::uint32_t{row_partitions} * column_partitions);
        // The inner dimension is a multiple of both 64 and the number of row partitions, so blocks
        // divide evenly among them: 4 partitions with a factor of 3 give 768, or 3 blocks each.
        const std::uint32_t inner = row_partitions * random.u32(1, 4) * 64;
        const std::uint32_t columns = column_partitions * 64u;

        const OperatorPlan seed = codegen::mid::amp_grid_gemm_plan(
            {}, Precision::f16(), 16, output_stationary_grid(row_partitions, column_partitions),
            codegen::mid::AmpWeightPlacement::resident(MemoryClass::Interleaved));
        // The operands take the layouts that the seed itself asks for, so the seed plan matches
        // its inputs before any other storage is considered.
        const std::array operands = {TensorType({row_partitions, inner}, Precision::f16(),
                                                seed.requirements.inputs[0].format.layout),
                                     TensorType({inner, columns}, Precision::f16(),
                                                seed.requirements.inputs[1].format.layout)};
        const std::vector<OperatorPlan> plans = codegen::mid::independent_parameter_storage(
            seed, operands, 1, codegen::config::PipelineConfig(tile_count));
        ZELK_CHECK_MSG(!plans.empty(), "case {}", case_index);

        for (const OperatorPlan& plan : plans) {
            const Layout& layout = plan.requirements.inputs[1].format.layout;
            ZELK_CHECK_MSG(layout.tiling.replicas == 1, "case {}", case_index);
            ZELK_CHECK_MSG(layout.tiling.tile_count <= tile_count, "case {}", case_index);
            // Multiplies the replicas by the partitions of each axis. One replica with axes split
            // 4 and 2 ways makes 8 pieces, and the layout must then name exactly 8 tiles, one for
            // each piece.
            std::uint64_t pieces = layout.tiling.replicas;
            for (const AxisTiling& axis : layout.tiling.axes) pieces *= axis.partitions;
            ZELK_CHECK_MSG(layout.tiling.tile_count == pieces, "case {}", case_index);
            // The layout must also resolve for the real weight shape, since matching tile numbers
            // alone do not show that the blocks fit its extents.
            ZELK_CHECK_MSG(layout.resolve(operands[1].shape).has_value(), "case {}", case_index);
        }
    }
}

// Lowers a repeat whose body multiplies a carried state by a different weight in each pass. The
// lowered graph must keep one repeat operation with its count, and the weights must stay a list
// with one entry per pass.
void randomized_repeat_lowering_retains_sequences_without_unrolling() {
    Random random(seed_word("repe"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint16_t tiles = random.u16(1, 64);
        const std::uint32_t count = random.u32(1, 12);
        const Layout layout = Layout::row_sharded(tiles);
        const codegen::TensorFormat state_format = format(precision(random), layout);

        codegen::ComputeGraph graph;
        // State and weights are square with the same extent, so the product has the shape of the
        // state and can be carried into the next pass. Each tile gets one row.
        const ValueId state = ok(graph.host_input("state", TensorShape{tiles, tiles}));
        std::vector<ValueId> weights;
        for (std::uint32_t i = 0; i < count; ++i) {
            weights.push_back(ok(graph.parameter(fmt::format("weight.{}", i), TensorShape{tiles, tiles})));
        }
        const codegen::ValueSequenceId sequence = ok(graph.value_sequence("weights", weights));
        // The state is carried from pass to pass, and the sequence hands the body one weight at a
        // time. The body is called to record its operations and returns what the next pass
        // receives as its state.
        const std::vector<ValueId> results = ok(graph.repeat(
            count, {state}, {}, {sequence},
            [](codegen::RegionBuilder& body, const codegen::RepeatArguments& arguments)
                -> std::expected<std::vector<ValueId>, codegen::GraphError> {
                const auto product = body.gemm(arguments.carried.at(0), arguments.iterated.at(0));
                // Passes a graph error back through the return value, as the body's signature
                // asks, in place of stopping the check inside the callback.
                if (!product.has_value()) return std::unexpected(product.error());
                return std::vector<ValueId>{*product};
            }));
        ok(graph.set_outputs({results.at(0)}));

        codegen::config::PipelineConfig config =
            codegen::config::PipelineConfig(tiles).with_input(state, state_format);
        for (const ValueId weight : weights) {
            // Each weight gets its own random precision, so the entries of the sequence can start
            // in different formats.
            config.inputs.insert_or_assign(weight, format(precision(random), layout));
        }
        const codegen::MidGraph lowered =
            ok(codegen::mid::lower(graph, config, codegen::cost::TavrCostModel{}));

        const auto repeat_operation =
            std::ranges::find_if(lowered.operations, [](const codegen::MidOperation& operation) {
                return operation.kind.get_if<codegen::MidOperationKind::Repeat>() != nullptr;
            });
        if (repeat_operation == lowered.operations.end()) fail(fmt::format("random case {}: no repeat", case_index));
        const codegen::MidRepeat& repeat =
            *repeat_operation->kind.get_if<codegen::MidOperationKind::Repeat>();
        ZELK_CHECK_EQ(repeat.count, count, "random case {}", case_index);
        ZELK_CHECK_EQ(repeat.iterated_inputs.size(), std::size_t{1}, "random case {}", case_index);
        const std::vector<codegen::MidValueId>& entry = repeat.iterated_inputs[0];
        ZELK_CHECK_EQ(entry.size(), std::size_t{count}, "random case {}", case_index);
        // One body serves all passes, so all entries must reach it in the same format. The first
        // entry sets that format and the others are compared with it, whichever precision they
        // were given as inputs.
        const codegen::TensorFormat sequence_format = value(lowered, entry.at(0)).tensor_type.format;
        ZELK_CHECK(std::ranges::all_of(entry, [&](codegen::MidValueId id) {
            return value(lowered, id).tensor_type.format == sequence_format;
        }));
        // What the body yields becomes its input in the next pass, so it must be back in the
        // format of the initial state. The final output is the last yield and has the same format.
        ZELK_CHECK_EQ(value(lowered, repeat.body.yields.at(0)).tensor_type.format, state_format,
                      "random case {}", case_index);
        ZELK_CHECK_EQ(value(lowered, lowered.outputs.at(0)).tensor_type.format, state_format,
                      "random case {}", case_index);
        assert_conversions_are_explicit(lowered, lowered.operations);
        // The body keeps its operations in a list of its own, which the call for the outer list is
        // not given. A missing conversion inside the loop is looked for here.
        assert_conversions_are_explicit(lowered, repeat.body.operations);
    }
}

// Limits the tile counts, precisions and weight memory classes through a search domain, then asks
// two plan generators directly for their plans. Nothing outside the domain may come back from
// them.
void randomized_search_domains_filter_operator_plan_generation() {
    Random random(seed_word("domain!!"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint16_t capacity = random.u16(2, 64);
        const std::uint16_t first = random.u16(1, capacity);
        const std::uint16_t second = random.u16(1, capacity);
        const std::uint8_t selector = random.u8_below(3);
        const std::vector<Precision> precisions =
            selector == 0   ? std::vector{Precision::f16()}
            : selector == 1 ? std::vector{Precision::f32()}
                            : std::vector{Precision::f16(), Precision::f32()};
        const std::vector<MemoryClass> classes = random.boolean()
                                                     ? std::vector{MemoryClass::Standard}
                                                     : std::vector{MemoryClass::Interleaved};
        const std::uint32_t rows = random.u32(1, 64);
        const std::uint32_t columns = random.u32(1, 64);

        // One more than the capacity, held to the 16-bit maximum. The capacity is at most 64 here,
        // so the limit does not take effect.
        const auto beyond = static_cast<std::uint16_t>(std::min<std::uint32_t>(
            std::uint32_t{capacity} + 1, std::numeric_limits<std::uint16_t>::max()));
        // The list holds a repeated count, a zero and a count above the capacity, and all three
        // have to be dropped.
        const codegen::config::PlannerSearchDomain domain =
            codegen::config::PlannerSearchDomain{}
                .with_active_tile_counts({first, second, first, 0, beyond})
                .with_operator_precisions(OperatorClass::Gemm, precisions)
                .with_operator_precisions(OperatorClass::Gelu, precisions)
                .with_operator_precisions(OperatorClass::Add, precisions)
                .with_weight_memory_classes(classes);
        const std::array shapes = {TensorShape{rows, columns}};
        const std::vector<std::uint16_t> active = domain.active_tile_counts(capacity, shapes);

        // The order of the request is kept and not sorted. With a capacity of 64, the request 5,
        // 9, 5, 0, 65 must come back as 5, 9.
        const std::vector<std::uint16_t> expected =
            first == second ? std::vector{first} : std::vector{first, second};
        ZELK_CHECK_EQ(active, expected, "case {}", case_index);
        for (const std::uint16_t count : active) {
            for (const OperatorPlan& plan :
                 codegen::mid::gemm_seed_plans_for_tile_count({}, count, domain)) {
                // Input 0 shows the precision of the plan, and input 1 is the weight operand,
                // which is the one the memory class limit applies to.
                ZELK_CHECK_MSG(contains(precisions, plan.requirements.inputs[0].format.precision),
                               "case {}", case_index);
                ZELK_CHECK_MSG(
                    contains(classes, plan.requirements.inputs[1].format.layout.memory_class),
                    "case {}", case_index);
                ZELK_CHECK(
                    contains(active, plan.requirements.output.format.layout.tiling.tile_count));
            }
        }

        // Takes F16 when both precisions are allowed. The input already has this precision, and
        // the plans below must keep it for their output even if the domain would also permit F32.
        const Precision selected = precisions.front();
        const std::uint32_t input_columns = random.u32(1, 64);
        const TensorType input({capacity, input_columns}, selected, Layout::row_sharded(capacity));
        codegen::config::PipelineConfig config =
            codegen::config::PipelineConfig(capacity).with_search_domain(domain);
        // The active counts are filled in by hand because the generator is called directly here
        // and not through a whole planning run.
        config.resolved_active_tile_counts = active;
        const std::array operators = {
            std::tuple{MidOperator(MidOperator::Gelu{}), OperatorClass::Gelu, std::size_t{1}},
            std::tuple{MidOperator(MidOperator::Add{}), OperatorClass::Add, std::size_t{2}}};
        for (const auto& [op, operator_class, input_count] : operators) {
            // GeLU receives one operand and add receives two of the same type, so a single loop
            // serves both operators.
            const std::vector<TensorType> inputs(input_count, input);
            const std::vector<OperatorPlan> plans =
                codegen::mid::pointwise_plans(op, operator_class, inputs, input.shape, config);
            ZELK_CHECK_MSG(!plans.empty(), "case {}", case_index);
            for (const OperatorPlan& plan : plans)
                ZELK_CHECK(plan.op == op && plan.requirements.output.format.precision == selected);
        }
    }
}

// Looks for tile counts that are whole multiples of a tensor extent, so that an axis can be spread
// evenly. Such counts must lie between half the capacity and just below it.
void randomized_shape_aware_tile_candidates_follow_graph_extents() {
    Random random(seed_word("shape_gr"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint16_t capacity = random.u16(16, 1472);
        // The extent never exceeds the capacity, so at least one whole multiple of it fits.
        const std::uint16_t axis_extent = random.u16(2, capacity);
        const std::uint32_t second_extent = random.u32(1, 4096);
        const std::array shapes = {TensorShape{axis_extent, second_extent}};
        const std::vector<std::uint16_t> counts =
            codegen::config::shape_aware_active_tile_counts(capacity, shapes);

        // The division drops the remainder, which makes this the largest multiple within the
        // capacity: 100 / 30 * 30 = 90. Multiplying first would only give the capacity back.
        const std::uint32_t expected = capacity / axis_extent * axis_extent;
        const std::uint32_t half = (std::uint32_t{capacity} + 1) / 2;
        // With a capacity of 100 and an extent of 30, 90 lies between 50 and 100 and must be
        // listed. The lower bound holds for each extent drawn here, so the case left out is an
        // exact multiple: an extent of 25 gives 100, which is the capacity itself.
        if (expected >= half && expected < capacity) {
            ZELK_CHECK_MSG(std::find(counts.begin(), counts.end(), expected) != counts.end(),
                           "case {}", case_index);
        }
        // Each count may be a multiple of either extent, not just of the first, so this test
        // accepts more counts than the single one that was looked up above.
        for (const std::uint32_t count : counts)
            ZELK_CHECK(count < capacity && count >= half && divides_some_extent(count, shapes[0]));
    }
}

// A head split can offer its output unmade, for a consumer to fetch the pieces itself. Here the
// split is the graph's output and no operator takes up the offer, so the split must be charged the
// full cost of producing its result.
void randomized_unclaimed_deferred_offers_restore_materialization_cost() {
    Random random(seed_word("unclaime"));
    for (std::size_t case_index = 0; case_index < 16; ++case_index) {
        const std::uint32_t batch = random.u32(1, 4);
        const std::uint32_t heads = random.u32(1, 8);
        const auto rows = support::checked_mul<std::uint32_t>(64, random.u32(1, 4));
        const auto width = support::checked_mul<std::uint32_t>(16, random.u32(1, 4));
        // An overflow in width leaves `model` empty, and one in `tiles` leaves `tile_count` empty.
        // The single test below therefore covers the whole chain of products.
        const auto model = width ? support::checked_mul<std::uint32_t>(*width, heads) : std::nullopt;
        const auto tiles = support::checked_mul<std::uint32_t>(heads, batch);
        const auto tile_count = tiles ? support::checked_narrow<std::uint16_t>(*tiles) : std::nullopt;
        if (!rows || !model || !tile_count) fail(fmt::format("random case {}: extents overflowed", case_index));

        codegen::ComputeGraph graph;
        const ValueId input = ok(graph.host_input("input", TensorShape{batch, *rows, *model}));
        const ValueId split = ok(graph.split_heads(input, heads));
        ok(graph.set_outputs({split}));
        const codegen::config::PipelineConfig config =
            codegen::config::PipelineConfig(*tile_count).with_automatic_input(input, Precision::f16());
        const codegen::MidGraph lowered =
            ok(codegen::mid::lower(graph, config, codegen::cost::TavrCostModel{}));

        const auto operation =
            std::ranges::find_if(lowered.operations, [](const codegen::MidOperation& candidate) {
                const std::optional<codegen::MidOperator> op = candidate.op();
                return op && op->get_if<codegen::MidOperator::SplitHeads>() != nullptr;
            });
        if (operation == lowered.operations.end()) fail(fmt::format("random case {}: no head split", case_index));
        const codegen::OperatorPlan* plan = operation->operator_plan();
        // The offer has to remain in the plan although nobody claimed it, since the cost to
        // compare with is stored in it.
        if (plan == nullptr || !plan->deferred_output.has_value()) {
            fail(fmt::format("random case {}: head split without a deferred output", case_index));
        }
        ZELK_CHECK_EQ(operation->metrics.cost.cycles, plan->deferred_output->unfused_cost.cycles,
                      "random case {}", case_index);
        // Two zeros would also be equal, so the charged cost must be shown to be more than
        // nothing.
        ZELK_CHECK_MSG(operation->metrics.cost.cycles != 0, "random case {}", case_index);
    }
}

// Three projections are split into heads, and each split is used once, by the attention. The
// attention must claim all three offers, which moves the cost of the data movement from the splits
// to itself. The plan is then lowered to tiles to confirm that the exchange phases stay few.
void randomized_single_use_views_are_claimed_by_slice_consumers() {
    Random random(seed_word("deferred"));
    for (std::size_t case_index = 0; case_index < 4; ++case_index) {
        const std::uint32_t heads = random.u32(2, 6);
        const std::uint32_t width = 2 * random.u32(4, 40);
        const auto tokens = support::checked_mul<std::uint32_t>(64, random.u32(1, 3));
        if (!tokens) fail(fmt::format("random case {}: tokens overflowed", case_index));
        // Tokens are a multiple of 64, so the blocks number 1 to 3. With one tile for each block
        // and head, the largest case has 3 * 6 = 18 tiles.
        const std::uint32_t token_blocks = support::div_ceil(*tokens, std::uint32_t{64});
        const auto model = support::checked_mul<std::uint32_t>(heads, width);
        const auto tiles = support::checked_mul<std::uint32_t>(token_blocks, heads);
        const auto tile_count =
            tiles ? support::checked_narrow<std::uint16_t>(*tiles) : std::nullopt;
        if (!model || !tile_count)
            fail(fmt::format("random case {}: extents overflowed", case_index));

        codegen::ComputeGraph graph;
        const ValueId input = ok(graph.host_input("input", TensorShape{1, *tokens, *model}));
        std::array<ValueId, 3> parameters{};
        std::array<ValueId, 3> projections{};
        for (std::size_t i = 0; i < projections.size(); ++i) {
            parameters[i] =
                ok(graph.parameter(fmt::format("projection.{}", i), TensorShape{*model, *model}));
            projections[i] = ok(graph.gemm(input, parameters[i]));
        }
        std::array<ValueId, 3> splits{};
        for (std::size_t i = 0; i < splits.size(); ++i)
            splits[i] = ok(graph.split_heads(projections[i], heads));
        const ValueId attention = ok(graph.flash_attention(splits[0], splits[1], splits[2]));
        ok(graph.set_outputs({attention}));
        codegen::config::PipelineConfig config = codegen::config::PipelineConfig(*tile_count)
                                                     .with_automatic_input(input, Precision::f16());
        // The call returns the updated configuration, so it has to be assigned back for the next
        // parameter to build on it.
        for (const ValueId parameter : parameters)
            config = std::move(config).with_automatic_input(parameter, Precision::f16());
        config.conversion_streaming = codegen::config::ConversionStreamingPolicy::Always;
        const codegen::MidGraph lowered =
            ok(codegen::mid::lower(graph, config, codegen::cost::TavrCostModel{}));

        const auto is_operator = [](const codegen::MidOperation& operation, auto kind) {
            // The second argument is passed for its type alone. As a by-value parameter it has no
            // reference or const, so decltype names the plain operator type.
            const std::optional<codegen::MidOperator> op = operation.op();
            return op && op->get_if<decltype(kind)>() != nullptr;
        };
        std::vector<const codegen::MidOperation*> split_operations;
        for (const codegen::MidOperation& operation : lowered.operations)
            if (is_operator(operation, MidOperator::SplitHeads{}))
                split_operations.push_back(&operation);
        ZELK_CHECK_EQ(split_operations.size(), splits.size(), "random case {}", case_index);
        for (const codegen::MidOperation* split : split_operations) {
            // The splits stay in the graph as operations but cost nothing, because their consumer
            // now does the work. An unclaimed split would carry its unfused cost here.
            ZELK_CHECK_EQ(split->metrics.cost.cycles, std::uint64_t{0}, "random case {}",
                          case_index);
            ZELK_CHECK_MSG(split->operator_plan() != nullptr &&
                               split->operator_plan()->deferred_output.has_value(),
                           "random case {}", case_index);
        }

        const auto attention_operation =
            std::ranges::find_if(lowered.operations, [&](const codegen::MidOperation& operation) {
                return is_operator(operation, MidOperator::FlashAttention{});
            });
        if (attention_operation == lowered.operations.end())
            fail(fmt::format("random case {}: no attention", case_index));
        const OperatorPlan* attention_plan = attention_operation->operator_plan();
        ZELK_CHECK_MSG(attention_plan != nullptr, "random case {}", case_index);
        ZELK_CHECK_EQ(attention_plan->deferred_inputs.size(), splits.size(), "random case {}",
                      case_index);
        // The number of slots alone proves nothing, since a slot can be empty. Each must hold a
        // claimed offer.
        for (const auto& claimed : attention_plan->deferred_inputs)
            ZELK_CHECK_MSG(claimed.has_value(), "random case {}", case_index);
        const codegen::CostEstimate& attention_cost = attention_operation->metrics.cost;
        // The movement that the splits no longer pay for has to show up in the attention: at least
        // two exchange phases and some exchange code bytes.
        ZELK_CHECK_MSG(attention_cost.exchange_footprint.phases >= 2, "random case {}", case_index);
        ZELK_CHECK_MSG(attention_cost.exchange_row_bytes() != 0, "random case {}", case_index);

        std::uint64_t operation_cycles = 0;
        for (const codegen::MidOperation& operation : lowered.operations) {
            const auto sum = support::checked_add(operation_cycles, operation.metrics.cost.cycles);
            if (!sum) fail(fmt::format("random case {}: cycles overflowed", case_index));
            operation_cycles = *sum;
        }
        // Adding up the operations must give the graph's total, so the cost moved to the attention
        // is neither lost nor counted a second time in the splits.
        ZELK_CHECK_EQ(lowered.metrics.cost.cycles, operation_cycles, "random case {}", case_index);

        const auto program = codegen::low::lower_to_tiles(lowered, config);
        if (!program) {
            fail(fmt::format("random case {}, heads {}, width {}, tokens {}: {}", case_index, heads,
                             width, *tokens, program.error()));
        }
        // Nothing in the kernel plan is looked at further; it is enough that one can be built from
        // the lowered program.
        const auto kernels = codegen::kernel::KernelBuildPlan::from_program(*program);
        if (!kernels) fail(fmt::format("random case {}: {}", case_index, kernels.error()));

        // Counts the phases whose recorded origin is the attention operation, which leaves out the
        // exchanges made for the projections.
        const auto attention_phases = static_cast<std::uint32_t>(std::ranges::count_if(
            program->exchange_phases, [&](const codegen::low::ExchangePhase& phase) {
                return phase.provenance.operation == attention_operation->source;
            }));
        // The limit grows with the token blocks and not with the heads: 128 tokens make 2 blocks
        // and allow 4 phases, whether there are 2 heads or 6.
        ZELK_CHECK_MSG(attention_phases <= token_blocks + 2,
                       "random case {}: {} attention exchange phases", case_index,
                       attention_phases);
    }
}

}  // namespace zelk::checks::mid
