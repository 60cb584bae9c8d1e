#include "zelk/codegen/mid/lower.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/cost/memoized.hpp"
#include "zelk/codegen/estimate/region_peaks.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/repeat.hpp"
#include "zelk/codegen/mid/attention_agreement.hpp"
#include "zelk/codegen/mid/beam_search.hpp"
#include "zelk/codegen/mid/empty_operands.hpp"
#include "zelk/codegen/mid/lowering_state.hpp"
#include "zelk/codegen/mid/placement_check.hpp"
#include "zelk/codegen/mid/records.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::mid {

namespace {

namespace log = support::log;

void log_finalist(std::size_t finalist, const MidGraph& planned) {
    if (log::enabled(log::Level::Info, "zelk_codegen::mid")) {
        std::uint64_t cycles = 0;
        std::uint64_t exchange_cycles = 0;
        std::set<std::uint16_t> tile_counts;
        std::set<std::uint16_t> padding_groups;
        std::vector<std::optional<OperationId>> conversion_sources;
        for (const MidOperation& operation : planned.operations) {
            cycles = support::saturating_add(cycles, operation.metrics.cost.cycles);
            exchange_cycles =
                support::saturating_add(exchange_cycles, operation.metrics.cost.exchange_cycles);
            for (std::size_t r = 0; r < operation.results.size(); ++r) {
                const TensorTiling& tiling =
                    planned.values[operation.results[r].index()].tensor_type.format.layout.tiling;
                if (r == 0) tile_counts.insert(tiling.tile_count);
                for (const AxisTiling& axis : tiling.axes) {
                    if (axis.padding_groups > 1) padding_groups.insert(axis.padding_groups);
                }
            }
            if (operation.conversion_plan.has_value()) conversion_sources.push_back(operation.source);
        }
        const MemoryPeaks& peaks = planned.metrics.memory;
        const std::size_t values = planned.values.size();
        const std::size_t operations = planned.operations.size();
        const std::string sources = support::debug_form(conversion_sources);
        log::event(log::Level::Info, "zelk_codegen::mid", "retained operator-plan finalist",
                   log::field("finalist", finalist), log::field("values", values),
                   log::field("operations", operations), log::field("estimated_cycles", cycles),
                   log::field("estimated_exchange_cycles", exchange_cycles),
                   log::field("exchange_row_bytes", peaks.exchange_rows),
                   log::field("peak_standard_bytes", peaks.standard),
                   log::field("peak_interleaved_bytes", peaks.interleaved),
                   log::field("peak_total_bytes", peaks.total),
                   log::field("maximum_standard_allocation_bytes",
                              peaks.maximum_standard_allocation),
                   log::field("active_tile_counts", tile_counts),
                   log::field("padding_group_counts", padding_groups),
                   log::field("conversion_sources", sources));
    }
    if (log::enabled(log::Level::Debug, "zelk_codegen::mid")) {
        std::vector<std::string> plans;
        std::vector<std::string> conversions;
        for (const MidOperation& operation : planned.operations) {
            const std::uint64_t cycles = operation.metrics.cost.cycles;
            const std::uint64_t exchange = operation.metrics.cost.exchange_cycles;
            if (const OperatorPlan* plan = operation.operator_plan()) {
                std::vector<Layout> inputs;
                for (const OperandRequirement& input : plan->requirements.inputs) {
                    inputs.push_back(input.format.layout);
                }
                plans.push_back(fmt::format("({}, {}, {}, {}, {}, {})",
                                            support::debug_form(operation.source), plan->dispatch,
                                            inputs, plan->requirements.output.format.layout,
                                            cycles, exchange));
            }
            if (operation.conversion_plan.has_value()) {
                conversions.push_back(fmt::format(
                    "({}, {}, {}, {}, {})", support::debug_form(operation.source),
                    operation.conversion_plan->input.format.layout,
                    operation.conversion_plan->output.format.layout, cycles, exchange));
            }
        }
        const std::string plan_list = fmt::format("[{}]", fmt::join(plans, ", "));
        const std::string conversion_list = fmt::format("[{}]", fmt::join(conversions, ", "));
        log::event(log::Level::Debug, "zelk_codegen::mid", "retained operator-plan details",
                   log::field("finalist", finalist), log::field("plans", plan_list),
                   log::field("conversions", conversion_list));
    }
}

// The first loop, nested ones included, that tile lowering cannot run in its
// carried values' storage: a yield that may not overwrite its argument when
// it is made, and is not made from it either, so it cannot be made apart and
// copied over the argument after the iteration.
const MidOperation* loop_without_storage(std::span<const MidOperation> operations) {
    for (const MidOperation& operation : operations) {
        const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>();
        if (repeat == nullptr) continue;
        const MidRegion& body = repeat->body;
        const std::size_t carried = std::min<std::size_t>(
            repeat->carried_inputs, std::min(body.yields.size(), body.arguments.size()));
        for (std::size_t i = 0; i < carried; ++i) {
            if (!low::repeat_yield_can_alias(body.yields[i], body.arguments[i], body.operations) &&
                !low::value_can_alias(body.yields[i], body.arguments[i], body.operations))
                return &operation;
        }
        if (const MidOperation* nested = loop_without_storage(body.operations)) return nested;
    }
    return nullptr;
}

// Whether a loop, nested ones included, comes near the tile's memory with
// its arguments held to the end of its body, as tile lowering holds them for
// the next iteration. The graph's peaks count a loop by its inputs and
// results, and the body's search lets an argument go at its last read.
bool loop_near_tile_memory(std::span<const MidOperation> operations,
                           std::span<const MidValue> values,
                           const target::HardwareMemoryConstraints& memory) {
    for (const MidOperation& operation : operations) {
        const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>();
        if (repeat == nullptr) continue;
        const MidRegion& body = repeat->body;
        std::vector<MidValueId> held = body.yields;
        held.insert(held.end(), body.arguments.begin(), body.arguments.end());
        const MemoryPeaks peaks =
            estimate::region_peak_memory(body.arguments, body.operations, held, values, memory);
        if (near_tile_memory(peaks, memory) ||
            loop_near_tile_memory(body.operations, values, memory))
            return true;
    }
    return false;
}

// `operations` with every loop's temporaries, nested loops' first, standing
// for what its body holds beside the loop's inputs and results: tile lowering
// holds each argument (an iterated sequence's whole block) for the whole
// body, beside everything the enclosing region holds across the loop.
std::vector<MidOperation> with_loop_holdings(std::span<const MidOperation> operations,
                                             std::span<const MidValue> values,
                                             const target::HardwareMemoryConstraints& memory) {
    std::vector<MidOperation> held(operations.begin(), operations.end());
    for (MidOperation& operation : held) {
        if (operation.kind.get_if<MidOperationKind::Repeat>() == nullptr) continue;
        auto& repeat = std::get<MidOperationKind::Repeat>(operation.kind.value);
        MidRegion& body = repeat.body;
        body.operations = with_loop_holdings(body.operations, values, memory);
        estimate::AllocationMultiplicity multiplicity;
        for (std::size_t k = operation.inputs.size(); k < body.arguments.size(); ++k)
            multiplicity[body.arguments[k]] = repeat.count;
        const MemoryEstimate holding = estimate::loop_body_holding(
            body.arguments, body.operations, body.yields, values, multiplicity, memory);
        operation.metrics.memory.temporary = holding.temporary;
        operation.metrics.memory.maximum_standard_temporary_allocation =
            holding.maximum_standard_temporary_allocation;
    }
    return held;
}

// Whether the graph comes near the tile's memory while a loop runs: the
// graph's peaks count a loop by its inputs and results only, and the body's
// search saw only its arguments, not what the enclosing region holds beside
// them (every member of an iterated sequence beside the body's copy of one,
// a carried value's copy made for a reader after the loop). Those peaks stay
// the search's own; this only decides whether placement is tried.
bool loops_held_near_tile_memory(const MidGraph& planned,
                                 const target::HardwareMemoryConstraints& memory) {
    const auto is_loop = [](const MidOperation& operation) {
        return operation.kind.get_if<MidOperationKind::Repeat>() != nullptr;
    };
    if (std::ranges::none_of(planned.operations, is_loop)) return false;
    std::vector<MidValueId> inputs;
    for (const MidInput& input : planned.inputs) inputs.push_back(input.value);
    const std::vector<MidOperation> held =
        with_loop_holdings(planned.operations, planned.values, memory);
    return near_tile_memory(
        estimate::region_peak_memory(inputs, held, planned.outputs, planned.values, memory),
        memory);
}

// The refusal of a branch whose inputs, placed before its first operation,
// do not fit the tile. Every operation's plan passed the memory test with the
// inputs it reads live around it; every input, read or not, is placed before
// the first operation runs, so the inputs together are tested here. A branch
// holding a pinned GEMM plan was kept past the budget: its inputs are tested
// against what placement enforces, the tile's memory.
std::optional<LoweringError> inputs_refusal(const BeamBranch& branch,
                                            std::span<const MidValueId> input_values,
                                            const config::PipelineConfig& config,
                                            const target::HardwareMemoryConstraints& memory) {
    const bool pinned = branch_contains_gemm_constraint(branch, config);
    const std::uint64_t reservation = pinned ? 0 : config.standard_memory_reservation_bytes;
    const std::uint64_t budget = pinned ? memory.total_bytes : config.tile_memory_budget_bytes;
    const auto fits = [&](const MemoryPeaks& tested) {
        return tested.fits_with_budget(memory, reservation, budget);
    };
    MemoryPeaks inputs_alone =
        estimate::region_peak_memory(input_values, {}, {}, branch.state.values, memory);
    // Placement lays out the program's interleaved peak before any standard
    // allocation, and an input too large for the fixed range can only go
    // above that peak: inputs that fit alone are tested again, their
    // standard bytes beside the interleaved peak plan search found.
    if (fits(inputs_alone))
        inputs_alone.observe(
            {.standard = inputs_alone.standard, .interleaved = branch.peak_memory.interleaved},
            inputs_alone.maximum_standard_allocation, memory, inputs_alone.upper_only_standard);
    if (fits(inputs_alone)) return std::nullopt;
    return LoweringError::InsufficientInputMemory{.standard = inputs_alone.standard,
                                                  .standard_reservation = reservation,
                                                  .interleaved = inputs_alone.interleaved,
                                                  .total = inputs_alone.total};
}

// A finalist's tile program as its tests lowered it, tile lowering's refusal included.
using LoweredProgram = std::expected<low::LowProgram, low::LowLoweringError>;

// How a finalist's tests lower it to tiles: for placement alone, or in full,
// to be handed on.
enum class TestLowering : bool { ForPlacement, Full };

// Tests a planned branch as tile lowering, placement and the tile programs
// would: a loop without storage for its carried values; near the tile's
// memory (the graph's or a loop body's), where sums that fit can still leave
// placement no room, a tile placement cannot fill; on any tile, exchange code
// that reaches the tile's data. Gives the program it lowered, or the refusal.
// A program tile lowering refuses is left to it.
std::expected<LoweredProgram, LoweringError> tested_program(
    const MidGraph& planned, const ComputeGraph& graph, const config::PipelineConfig& config,
    const target::HardwareMemoryConstraints& memory, TestLowering lowering) {
    if (const MidOperation* loop = loop_without_storage(planned.operations))
        return std::unexpected(
            LoweringError::NoCandidate{loop->source.value_or(graph.operations().front().id)});
    LoweredProgram program = lowering == TestLowering::Full
                                 ? low::lower_to_tiles(planned, config)
                                 : low::lower_for_placement(planned, config);
    if (!program) return program;
    const bool near = near_tile_memory(planned.metrics.memory, memory) ||
                      loop_near_tile_memory(planned.operations, planned.values, memory) ||
                      loops_held_near_tile_memory(planned, memory);
    const std::optional<OperationId> last =
        graph.operations().empty() ? std::nullopt : std::optional(graph.operations().back().id);
    ZELK_TRY(check_tile_memory(planned, *program, config, last, near));
    return program;
}

// The best max(finalist_count, 1) planned graphs that pass their tests, and,
// where `programs` is given, the tile program of each, lowered in full.
std::expected<std::vector<MidGraph>, LoweringError> tested_finalists(
    const ComputeGraph& graph, const config::PipelineConfig& config, const cost::CostModel& costs,
    std::size_t finalist_count, std::vector<LoweredProgram>* programs) {
    if (config.tile_count == 0) return std::unexpected(LoweringError::EmptyTileGroup{});
    // Refused here rather than in exchange scheduling, which would name no setting.
    const std::size_t target_tiles = config.target.topology().logical_to_physical().size();
    if (config.tile_count > target_tiles)
        return std::unexpected(LoweringError::TileCountAboveTarget{
            config.tile_count, static_cast<std::uint16_t>(target_tiles)});

    config::PipelineConfig resolved = config;
    std::vector<TensorShape> shapes;
    shapes.reserve(graph.value_shapes().size());
    for (const auto& [value, shape] : graph.value_shapes()) shapes.push_back(shape);
    resolved.resolved_active_tile_counts =
        config.search_domain.active_tile_counts(config.tile_count, shapes);
    // A list that permits no tile count leaves no operator a plan, the ones
    // that keep their input's tiles included.
    if (resolved.resolved_active_tile_counts.empty() && !graph.operations().empty())
        return std::unexpected(LoweringError::NoCandidate{graph.operations().front().id});

    LoweringState state;
    std::map<ValueId, MidValueId> values;
    const cost::MemoizedCostModel memoized(costs, config.tile_count);
    std::vector<MidInput> inputs;
    std::vector<MidValueId> input_values;
    for (const GraphInput& input : graph.inputs()) {
        std::optional<TensorFormat> format;
        bool automatic = false;
        if (const auto fixed = config.inputs.find(input.value); fixed != config.inputs.end()) {
            format = fixed->second;
            // Tile lowering places inputs as given: a layout it cannot place
            // is refused here, naming the input, not at its first consumer.
            const std::uint16_t layout_tiles = format->layout.tiling.tile_count;
            if (layout_tiles == 0 || layout_tiles > config.tile_count)
                return std::unexpected(
                    LoweringError::InputTileCount{input.value, layout_tiles, config.tile_count});
            if (const auto resolved = format->layout.resolve(input.shape); !resolved)
                return std::unexpected(LoweringError::InputLayout{input.value, resolved.error()});
        } else if (const auto chosen = config.automatic_inputs.find(input.value);
                   chosen != config.automatic_inputs.end()) {
            format = TensorFormat{chosen->second, Layout::row_sharded(config.tile_count)};
            automatic = true;
        } else {
            return std::unexpected(LoweringError::MissingInputType{input.value});
        }
        const MidValueId id = state.value(input.value, TensorType(input.shape, *format));
        if (input.kind == GraphInputKind::Parameter) state.parameter_values.insert(id);
        if (automatic) state.automatic_inputs.insert(id);
        values[input.value] = id;
        inputs.push_back(MidInput{.name = input.name, .kind = input.kind, .value = id});
        input_values.push_back(id);
    }

    ZELK_TRY(check_empty_operands(graph));
    ZELK_TRY(check_attention_widths(graph));
    std::vector<BeamBranch> branches = ZELK_TRY(plan_region_frontier(
        graph.operations(), graph.outputs(), values, graph.value_shapes(), graph, resolved,
        memoized, state, RegionPlanningConstraints{}));
    ZELK_TRY(keep_branches_of_buildable_attention(branches));

    // A branch that tile lowering or placement would refuse gives way to the
    // next retained one; the graph is refused only when no branch is left.
    // Inputs that do not fit, or an automatic input left without a layout,
    // refuse the graph at once unless a finalist was already accepted: then
    // the branch is only passed over.
    const std::size_t count = std::max<std::size_t>(finalist_count, 1);
    const target::HardwareMemoryConstraints memory = config.target.memory_constraints();
    std::vector<MidGraph> finalists;
    finalists.reserve(std::min(count, branches.size()));
    std::optional<LoweringError> first_refusal;
    const auto refuse = [&](LoweringError error) {
        if (!first_refusal) first_refusal = std::move(error);
    };
    for (BeamBranch& branch : branches) {
        if (finalists.size() == count) break;
        std::vector<MidValueId> outputs;
        for (const ValueId output : graph.outputs()) {
            outputs.push_back(ZELK_TRY(lookup(branch.values, output)));
        }
        CostEstimate cost{};
        for (const MidOperation& operation : branch.operations) {
            cost = cost.sequence(operation.metrics.cost);
        }
        const MemoryPeaks peaks = estimate::region_peak_memory(
            input_values, branch.operations, outputs, branch.state.values, memory);
        // An automatic input takes the layout its first consumer asks for; tile
        // lowering places every input, so one left in a starting layout that
        // does not resolve would fail there.
        std::optional<LoweringError> inputs_refused;
        for (std::size_t i = 0; i < input_values.size() && !inputs_refused; ++i) {
            const TensorType& type = branch.state.values[input_values[i].index()].tensor_type;
            if (const auto laid_out = type.format.layout.resolve(type.shape); !laid_out)
                inputs_refused =
                    LoweringError::AutomaticInputLayout{graph.inputs()[i].value, laid_out.error()};
        }
        if (!inputs_refused) inputs_refused = inputs_refusal(branch, input_values, config, memory);
        if (inputs_refused) {
            if (finalists.empty()) return std::unexpected(std::move(*inputs_refused));
            continue;
        }
        MidGraph planned{.inputs = inputs,
                         .values = std::move(branch.state.values),
                         .operations = std::move(branch.operations),
                         .outputs = std::move(outputs),
                         .metrics = {.cost = cost, .memory = peaks}};
        plan_rearrangement_mappings(planned.operations, planned.values);
        auto program =
            tested_program(planned, graph, config, memory,
                           programs != nullptr ? TestLowering::Full : TestLowering::ForPlacement);
        if (!program) {
            refuse(std::move(program.error()));
            continue;
        }
        log_finalist(finalists.size(), planned);
        finalists.push_back(std::move(planned));
        if (programs != nullptr) programs->push_back(std::move(*program));
    }
    if (finalists.empty() && first_refusal) return std::unexpected(std::move(*first_refusal));
    return finalists;
}

log::Span search_span(const ComputeGraph& graph, const config::PipelineConfig& config) {
    return log::Span(log::Level::Info, "zelk_codegen::mid", "zelk_codegen.mid.lower",
                     log::field("tile_count", config.tile_count),
                     log::field("operations", graph.operations().size()));
}

}  // namespace

std::expected<MidGraph, LoweringError> lower(const ComputeGraph& graph,
                                             const config::PipelineConfig& config,
                                             const cost::CostModel& costs) {
    const log::Span span = search_span(graph, config);
    std::vector<MidGraph> finalists = ZELK_TRY(lower_finalists(graph, config, costs, 1));
    return std::move(finalists.front());
}

std::expected<std::vector<MidGraph>, LoweringError> lower_finalists(
    const ComputeGraph& graph, const config::PipelineConfig& config, const cost::CostModel& costs,
    std::size_t finalist_count) {
    return tested_finalists(graph, config, costs, finalist_count, nullptr);
}

std::expected<PlannedProgram, LoweringError> lower_with_program(
    const ComputeGraph& graph, const config::PipelineConfig& config, const cost::CostModel& costs) {
    const log::Span span = search_span(graph, config);
    std::vector<LoweredProgram> programs;
    std::vector<MidGraph> finalists =
        ZELK_TRY(tested_finalists(graph, config, costs, 1, &programs));
    return PlannedProgram{std::move(finalists.front()), std::move(programs.front())};
}

}  // namespace zelk::codegen::mid
