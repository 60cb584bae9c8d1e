#pragma once

// One compilation's configuration: the target and tile capacity, how the graph
// inputs are laid out, the space of plans the planner may search, and the
// planner's budgets. Built in code with the constructor and the `with_`
// setters; every field is also open to direct assignment. Nothing is checked
// here: the stages that read a field reject what they cannot use.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/support/debug.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::config {

// The classes of operator whose compute precisions the search domain restricts.
enum class OperatorClass : std::uint8_t { Gemm, Gelu, Add, Attention };

// Which attention plans plan generation offers: both, or only one kind.
enum class AttentionStrategy : std::uint8_t { Automatic, Flash, Materialized };

// Whether plan search keeps a candidate plan as generated (streaming its
// conversions), its variant with every input materialised, or both when they differ.
enum class ConversionStreamingPolicy : std::uint8_t { Never, WhenRequired, Always };

// Carried and recorded only.
enum class ProfilingConfig : std::uint8_t { Disabled, Overall, Full };

[[nodiscard]] std::string_view name(OperatorClass value);
[[nodiscard]] std::string_view name(AttentionStrategy value);
[[nodiscard]] std::string_view name(ConversionStreamingPolicy value);
[[nodiscard]] std::string_view name(ProfilingConfig value);

template <class Shapes>
concept ShapeRange = std::ranges::input_range<Shapes> &&
                     std::convertible_to < std::ranges::range_reference_t<Shapes>,
const TensorShape& > ;

// The capacity, then every power of two below it down to 1: strictly
// decreasing. A capacity of 0 gives [0].
[[nodiscard]] std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t capacity);

namespace detail {

// Collects the counts that divide axis extents evenly: for an extent e with
// 1 < e <= capacity, the largest multiple of e that fits, kept when it lies in
// [ceil(capacity / 2), capacity).
class ShapeAwareCounts {
  public:
    explicit ShapeAwareCounts(std::uint16_t capacity) : capacity_(capacity) {}

    void add(const TensorShape& shape);
    // Descending, without repeats.
    [[nodiscard]] std::vector<std::uint16_t> finish() &&;

  private:
    std::uint16_t capacity_;
    std::vector<std::uint16_t> counts_;
};

}  // namespace detail

// Tile counts below the capacity, at least half of it, that are multiples of
// some axis extent of the shapes; descending, without repeats.
template <ShapeRange Shapes>
[[nodiscard]] std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t capacity,
                                                                        Shapes&& shapes) {
    detail::ShapeAwareCounts counts(capacity);
    for (const TensorShape& shape : shapes) counts.add(shape);
    return std::move(counts).finish();
}

// The space of plans the planner may consider.
struct PlannerSearchDomain {
    // Explicit tile counts to try; absent means derived from the capacity and the shapes.
    std::optional<std::vector<std::uint16_t>> active_tiles;
    // A class without an entry permits no precision.
    std::map<OperatorClass, std::vector<Precision>> operator_precisions = {
        {OperatorClass::Gemm, {Precision::f16(), Precision::f32()}},
        {OperatorClass::Gelu, {Precision::f16(), Precision::f32()}},
        {OperatorClass::Add, {Precision::f16(), Precision::f32()}},
        {OperatorClass::Attention, {Precision::f16()}},
    };
    // Memory classes in which GEMM weights may be stored.
    std::vector<MemoryClass> weight_memory_classes = {MemoryClass::Standard,
                                                      MemoryClass::Interleaved};
    AttentionStrategy attention_strategy = AttentionStrategy::Automatic;
    // GEMM plans pinned per graph operation.
    std::vector<GemmPlanConstraint> gemm_plan_constraints;

    // The counts without zeros and repeats, first occurrences in order. The
    // list is present even when empty, and then permits no tile count.
    [[nodiscard]] PlannerSearchDomain with_active_tile_counts(
        std::vector<std::uint16_t> counts) const&;
    [[nodiscard]] PlannerSearchDomain with_active_tile_counts(std::vector<std::uint16_t> counts) &&;
    // Replaces the class's entry by the precisions without repeats (an empty
    // list stays as an empty entry).
    [[nodiscard]] PlannerSearchDomain with_operator_precisions(
        OperatorClass operator_class, std::vector<Precision> precisions) const&;
    [[nodiscard]] PlannerSearchDomain with_operator_precisions(
        OperatorClass operator_class, std::vector<Precision> precisions) &&;
    [[nodiscard]] PlannerSearchDomain with_weight_memory_classes(
        std::vector<MemoryClass> classes) const&;
    [[nodiscard]] PlannerSearchDomain with_weight_memory_classes(
        std::vector<MemoryClass> classes) &&;
    // Drops the constraints on the same operation and appends this one.
    [[nodiscard]] PlannerSearchDomain with_gemm_plan_constraint(
        GemmPlanConstraint constraint) const&;
    [[nodiscard]] PlannerSearchDomain with_gemm_plan_constraint(GemmPlanConstraint constraint) &&;

    // The class's precisions; empty when it has no entry.
    [[nodiscard]] std::span<const Precision> precisions(OperatorClass operator_class) const;
    [[nodiscard]] bool permits_precision(OperatorClass operator_class, Precision precision) const;
    [[nodiscard]] bool permits_weight_memory(MemoryClass memory_class) const;

    // The tile counts the planner tries: the explicit counts not above the
    // capacity, in stored order (the shapes are not read); otherwise the
    // candidate counts of the capacity followed by the shape-aware counts not
    // yet listed.
    template <ShapeRange Shapes>
    [[nodiscard]] std::vector<std::uint16_t> active_tile_counts(std::uint16_t capacity,
                                                                Shapes&& shapes) const {
        if (active_tiles) return explicit_tile_counts(capacity);
        return derived_tile_counts(capacity, shape_aware_active_tile_counts(capacity, shapes));
    }

  private:
    [[nodiscard]] std::vector<std::uint16_t> explicit_tile_counts(std::uint16_t capacity) const;
    [[nodiscard]] static std::vector<std::uint16_t> derived_tile_counts(
        std::uint16_t capacity, std::span<const std::uint16_t> shape_aware);
};

struct PipelineConfig {
    target::HardwareTarget target = target::HardwareTarget::Tavr;
    // The capacity: tiles available to the compilation.
    std::uint16_t tile_count;
    // Inputs with a fixed format, and inputs whose layout the planner chooses
    // at the given precision; the setters keep the two disjoint.
    std::map<ValueId, TensorFormat> inputs;
    std::map<ValueId, Precision> automatic_inputs;
    PlannerSearchDomain search_domain;
    // Plan search keeps max(width, 1) partial plans.
    std::uint64_t planning_beam_width = 64;
    // No stage reads it.
    std::uint64_t exchange_schedule_finalists = 1;
    // Standard memory plans must leave free on every tile.
    std::uint64_t standard_memory_reservation_bytes =
        target::HardwareTarget::Tavr.memory_constraints().default_standard_reservation_bytes;
    // Plan search tests against min(budget, the target's total bytes).
    std::uint64_t tile_memory_budget_bytes =
        target::HardwareTarget::Tavr.memory_constraints().total_bytes;
    ProfilingConfig profiling = ProfilingConfig::Disabled;
    // Tile lowering adds checkpoint work items when set.
    bool diagnostic_checkpoints = false;
    ConversionStreamingPolicy conversion_streaming = ConversionStreamingPolicy::WhenRequired;
    // Set by plan search in its own copy: the active tile counts of the search
    // domain for `tile_count` and the graph's value shapes.
    std::vector<std::uint16_t> resolved_active_tile_counts;

    explicit PipelineConfig(std::uint16_t tile_count) : tile_count(tile_count) {}

    // Fixes the value's format, taking it out of the automatic inputs.
    [[nodiscard]] PipelineConfig with_input(ValueId value, TensorFormat format) const&;
    [[nodiscard]] PipelineConfig with_input(ValueId value, TensorFormat format) &&;
    // Leaves the value's layout to the planner, taking it out of the fixed inputs.
    [[nodiscard]] PipelineConfig with_automatic_input(ValueId value, Precision precision) const&;
    [[nodiscard]] PipelineConfig with_automatic_input(ValueId value, Precision precision) &&;
    [[nodiscard]] PipelineConfig with_search_domain(PlannerSearchDomain domain) const&;
    [[nodiscard]] PipelineConfig with_search_domain(PlannerSearchDomain domain) &&;
    // Stores max(width, 1).
    [[nodiscard]] PipelineConfig with_planning_beam_width(std::uint64_t width) const&;
    [[nodiscard]] PipelineConfig with_planning_beam_width(std::uint64_t width) &&;
};

}  // namespace zelk::codegen::config

template <>
struct fmt::formatter<zelk::codegen::config::OperatorClass> : zelk::support::PlainFormatter {
    auto format(zelk::codegen::config::OperatorClass value, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::codegen::config::name(value));
    }
};

template <>
struct fmt::formatter<zelk::codegen::config::AttentionStrategy> : zelk::support::PlainFormatter {
    auto format(zelk::codegen::config::AttentionStrategy value, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::codegen::config::name(value));
    }
};

template <>
struct fmt::formatter<zelk::codegen::config::ConversionStreamingPolicy>
    : zelk::support::PlainFormatter {
    auto format(zelk::codegen::config::ConversionStreamingPolicy value,
                fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::codegen::config::name(value));
    }
};

template <>
struct fmt::formatter<zelk::codegen::config::ProfilingConfig> : zelk::support::PlainFormatter {
    auto format(zelk::codegen::config::ProfilingConfig value, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::codegen::config::name(value));
    }
};
