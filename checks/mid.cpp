// Checks of the planner's inputs and plan generators: the tile counts it tries,
// how axis padding resolves, how the memory test charges each memory class,
// which plans the generators offer, and the key by which the beam groups
// competing branches.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <iterator>
#include <limits>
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
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/metrics.hpp"
#include "zelk/codegen/mid/beam_retention.hpp"
#include "zelk/codegen/mid/gemm_seeds.hpp"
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

std::uint16_t power_of_two(std::uint32_t exponent) {
    return static_cast<std::uint16_t>(1u << exponent);
}

bool divides_some_extent(std::uint32_t count, const TensorShape& shape) {
    for (const std::uint32_t extent : shape) {
        if (extent != 0 && count % extent == 0) return true;
    }
    return false;
}

}  // namespace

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
        for (std::size_t i = 1; i < counts.size(); ++i) ZELK_CHECK(std::has_single_bit(counts[i]));
        ZELK_CHECK_EQ(counts.back(), std::uint16_t{1});
    }
    // A power-of-two capacity is listed once.
    for (std::uint32_t exponent = 1; exponent <= 10; ++exponent) {
        const auto capacity = static_cast<std::uint16_t>(1u << exponent);
        ZELK_CHECK_EQ(codegen::config::candidate_active_tile_counts(capacity).size(),
                      std::size_t{exponent} + 1);
    }
}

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
        extents[tiled_axis] = extent;
        const TensorShape shape(std::move(extents));

        const auto tile_count =
            static_cast<std::uint16_t>(std::uint32_t{partitions} * std::uint32_t{replicas});
        const Layout layout = Layout::row_major(
            TensorTiling{tile_count,
                         replicas,
                         {AxisTiling(TensorAxis::from_start(static_cast<std::uint16_t>(tiled_axis)),
                                     partitions, block_size, padding)}});
        auto resolution = layout.resolve(shape);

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
            const std::uint32_t expected = axis == tiled_axis
                                               ? support::div_ceil(extent, block_size) * block_size
                                               : shape[axis];
            ZELK_CHECK_MSG(padded[axis] == expected, "random case {}", case_index);
        }
    }
}

void randomized_cycle_model_rewards_direct_interleaved_weight_loads() {
    Random random(seed_word("cycl"));
    const codegen::cost::TavrCostModel model;
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint16_t row_partitions = power_of_two(random.u32(0, 2));
        const std::uint16_t column_partitions = power_of_two(random.u32(0, 2));
        const auto tile_count =
            static_cast<std::uint16_t>(std::uint32_t{row_partitions} * column_partitions);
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
        TensorType direct_weights = standard_weights;
        direct_weights.format.layout.memory_class = MemoryClass::Interleaved;
        const TensorType output({rows, columns}, f16,
                                Layout::amp_output_grid(64, tile_count, row_partitions,
                                                        column_partitions, GridOrder::ColumnsFast));

        const MidOperator op = MidOperator::Gemm{{}, f16, codegen::AccumulationPrecision::F32};
        const codegen::OperatorDispatch dispatch = codegen::mid::blocked_gemm_dispatch(
            op, output_stationary_grid(row_partitions, column_partitions));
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
        constraints.required_equal_formats = {{first, second}};
        constraints.allocation_copies = {{first, copies}};

        const auto branch = [&](bool shifted, bool alias) {
            LoweringState state;
            if (shifted) (void)state.value(dummy, tensor_type);
            const codegen::MidValueId a = state.value(first, tensor_type);
            const codegen::MidValueId b = alias
                                              ? state.value_in_storage_group(second, tensor_type, a)
                                              : state.value(second, tensor_type);
            if (automatic) state.automatic_inputs.insert({a, b});
            if (parameter) state.parameter_values.insert({a, b});
            return BeamBranch{.values = {{first, a}, {second, b}},
                              .state = std::move(state),
                              .operations = {},
                              .peak_memory = {}};
        };
        const auto s1 = codegen::mid::future_beam_state(branch(false, aliased), origins, constraints);
        const auto s2 = codegen::mid::future_beam_state(branch(true, aliased), origins, constraints);
        const auto s3 = codegen::mid::future_beam_state(branch(true, !aliased), origins, constraints);
        ZELK_CHECK_EQ(s1, s2);
        ZELK_CHECK(s1 != s3);
    }
}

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
        const std::uint64_t total = random.u64(std::max(standard, interleaved),
                                               support::saturating_add(standard, interleaved));

        const MemoryPeaks peaks{.standard = standard, .interleaved = interleaved, .total = total};
        const auto elements = support::checked_mul(
            support::div_ceil(interleaved, interleaved_element_bytes), interleaved_element_bytes);
        if (!elements) fail(fmt::format("case {}: interleaved arena overflowed", case_index));
        const std::uint64_t class_arenas =
            support::saturating_add(support::saturating_add(reserved, *elements), standard);
        const bool fits = peaks.fits_with_budget(constraints, reserved, budget);

        ZELK_CHECK_EQ(fits, class_arenas <= budget);
        if (support::saturating_add(reserved, total) > budget) continue;
        if (class_arenas > budget) {
            if (rejected_noncoincident_peaks == std::numeric_limits<std::int32_t>::max())
                fail("rejected peak counter overflowed");
            ++rejected_noncoincident_peaks;
            ZELK_CHECK(!fits);
        }
    }
    ZELK_CHECK(rejected_noncoincident_peaks > 0);
}

void randomized_parameter_storage_balances_one_copy_independently_of_compute_grids() {
    Random random(seed_word("owners"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint16_t row_partitions = power_of_two(random.u32(1, 4));
        const std::uint16_t column_partitions = power_of_two(random.u32(0, 4));
        const auto tile_count =
            static_cast<std::uint16_t>(std::uint32_t{row_partitions} * column_partitions);
        const std::uint32_t inner = row_partitions * random.u32(1, 4) * 64;
        const std::uint32_t columns = column_partitions * 64u;

        const OperatorPlan seed = codegen::mid::amp_grid_gemm_plan(
            {}, Precision::f16(), 16, output_stationary_grid(row_partitions, column_partitions),
            codegen::mid::AmpWeightPlacement::resident(MemoryClass::Interleaved));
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
            std::uint64_t pieces = layout.tiling.replicas;
            for (const AxisTiling& axis : layout.tiling.axes) pieces *= axis.partitions;
            ZELK_CHECK_MSG(layout.tiling.tile_count == pieces, "case {}", case_index);
            ZELK_CHECK_MSG(layout.resolve(operands[1].shape).has_value(), "case {}", case_index);
        }
    }
}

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

        const auto beyond = static_cast<std::uint16_t>(std::min<std::uint32_t>(
            std::uint32_t{capacity} + 1, std::numeric_limits<std::uint16_t>::max()));
        const codegen::config::PlannerSearchDomain domain =
            codegen::config::PlannerSearchDomain{}
                .with_active_tile_counts({first, second, first, 0, beyond})
                .with_operator_precisions(OperatorClass::Gemm, precisions)
                .with_operator_precisions(OperatorClass::Gelu, precisions)
                .with_operator_precisions(OperatorClass::Add, precisions)
                .with_weight_memory_classes(classes);
        const std::array shapes = {TensorShape{rows, columns}};
        const std::vector<std::uint16_t> active = domain.active_tile_counts(capacity, shapes);

        const std::vector<std::uint16_t> expected =
            first == second ? std::vector{first} : std::vector{first, second};
        ZELK_CHECK_EQ(active, expected, "case {}", case_index);
        for (const std::uint16_t count : active) {
            for (const OperatorPlan& plan :
                 codegen::mid::gemm_seed_plans_for_tile_count({}, count, domain)) {
                ZELK_CHECK_MSG(contains(precisions, plan.requirements.inputs[0].format.precision),
                               "case {}", case_index);
                ZELK_CHECK_MSG(
                    contains(classes, plan.requirements.inputs[1].format.layout.memory_class),
                    "case {}", case_index);
                ZELK_CHECK(
                    contains(active, plan.requirements.output.format.layout.tiling.tile_count));
            }
        }

        const Precision selected = precisions.front();
        const std::uint32_t input_columns = random.u32(1, 64);
        const TensorType input({capacity, input_columns}, selected, Layout::row_sharded(capacity));
        codegen::config::PipelineConfig config =
            codegen::config::PipelineConfig(capacity).with_search_domain(domain);
        config.resolved_active_tile_counts = active;
        const std::array operators = {
            std::tuple{MidOperator(MidOperator::Gelu{}), OperatorClass::Gelu, std::size_t{1}},
            std::tuple{MidOperator(MidOperator::Add{}), OperatorClass::Add, std::size_t{2}}};
        for (const auto& [op, operator_class, input_count] : operators) {
            const std::vector<TensorType> inputs(input_count, input);
            const std::vector<OperatorPlan> plans =
                codegen::mid::pointwise_plans(op, operator_class, inputs, input.shape, config);
            ZELK_CHECK_MSG(!plans.empty(), "case {}", case_index);
            for (const OperatorPlan& plan : plans)
                ZELK_CHECK(plan.op == op && plan.requirements.output.format.precision == selected);
        }
    }
}

void randomized_shape_aware_tile_candidates_follow_graph_extents() {
    Random random(seed_word("shape_gr"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint16_t capacity = random.u16(16, 1472);
        const std::uint16_t axis_extent = random.u16(2, capacity);
        const std::uint32_t second_extent = random.u32(1, 4096);
        const std::array shapes = {TensorShape{axis_extent, second_extent}};
        const std::vector<std::uint16_t> counts =
            codegen::config::shape_aware_active_tile_counts(capacity, shapes);

        const std::uint32_t expected = capacity / axis_extent * axis_extent;
        const std::uint32_t half = (std::uint32_t{capacity} + 1) / 2;
        if (expected >= half && expected < capacity) {
            ZELK_CHECK_MSG(std::find(counts.begin(), counts.end(), expected) != counts.end(),
                           "case {}", case_index);
        }
        for (const std::uint32_t count : counts)
            ZELK_CHECK(count < capacity && count >= half && divides_some_extent(count, shapes[0]));
    }
}

}  // namespace zelk::checks::mid
