/*
 * Builds the lists of tile counts for the planner to try and implements the setters and queries of
 * the two configuration structs. Each setter comes as a pair: the const& form copies the object
 * and calls the && form on that copy, so the actual edit is written once and a chain on
 * temporaries moves instead of copying. Tile counts come either from the explicit list, cut to the
 * capacity, or from halving powers of two with shape-based counts appended. Setters clean their
 * lists on entry, and the queries read whatever the fields hold.
 */
#include "zelk/codegen/config.hpp"

#include <algorithm>
#include <functional>

namespace zelk::codegen::config {
namespace {

// Keeps the first occurrence of every value, in order.
template <class T>
void remove_repeats(std::vector<T>& values) {
    // The linear search asks only for equality, so one helper serves integers, precisions and
    // memory classes. Its cost grows with the square of the list length.
    std::vector<T> kept;
    kept.reserve(values.size());
    for (const T& value : values) {
        if (std::find(kept.begin(), kept.end(), value) == kept.end()) kept.push_back(value);
    }
    values = std::move(kept);
}

bool contains(std::span<const std::uint16_t> counts, std::uint16_t count) {
    return std::find(counts.begin(), counts.end(), count) != counts.end();
}

}  // namespace

std::string_view name(OperatorClass value) {
    switch (value) {
        case OperatorClass::Gemm:
            return "Gemm";
        case OperatorClass::Gelu:
            return "Gelu";
        case OperatorClass::Add:
            return "Add";
        case OperatorClass::Attention:
            return "Attention";
    }
    // Reached only by a value outside the enumerators, such as a cast integer; without it the
    // function would run off its end, which is undefined.
    return "Gemm";
}

std::string_view name(AttentionStrategy value) {
    switch (value) {
        case AttentionStrategy::Automatic:
            return "Automatic";
        case AttentionStrategy::Flash:
            return "Flash";
        case AttentionStrategy::Materialized:
            return "Materialized";
    }
    return "Automatic";
}

std::string_view name(ConversionStreamingPolicy value) {
    switch (value) {
        case ConversionStreamingPolicy::Never:
            return "Never";
        case ConversionStreamingPolicy::WhenRequired:
            return "WhenRequired";
        case ConversionStreamingPolicy::Always:
            return "Always";
    }
    return "WhenRequired";
}

std::string_view name(ProfilingConfig value) {
    switch (value) {
        case ProfilingConfig::Disabled:
            return "Disabled";
        case ProfilingConfig::Overall:
            return "Overall";
        case ProfilingConfig::Full:
            return "Full";
    }
    return "Disabled";
}

std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t capacity) {
    // Zero needs its own answer: the loops below start from 1 and would list 1, which is above the
    // capacity.
    if (capacity == 0) return {0};
    std::vector<std::uint16_t> counts{capacity};
    // Finds the largest power of two not above the capacity. Testing against half the capacity
    // before doubling keeps the value within 16 bits: for 65535 it stops at 32768, because 32768
    // is above 32767.
    std::uint16_t power = 1;
    while (power <= capacity / 2) power = static_cast<std::uint16_t>(power * 2u);
    // Halving 1 gives 0, which ends the loop after 1 has been listed.
    for (; power >= 1; power /= 2) {
        // A capacity that is itself a power of two, such as 64, is already at the front.
        if (power != capacity) counts.push_back(power);
    }
    return counts;
}

namespace detail {

void ShapeAwareCounts::add(const TensorShape& shape) {
    const std::uint32_t capacity = capacity_;
    // Half the capacity rounded up: 101 gives 101 - 50 = 51.
    const std::uint32_t minimum = capacity - capacity / 2;
    for (const std::uint32_t extent : shape) {
        // Extent 0 would divide by zero, and an extent above the capacity has no positive multiple
        // that fits.
        if (extent <= 1 || extent > capacity) continue;
        // The division rounds down before the multiplication, so capacity 100 and extent 30 give 3
        // * 30 = 90.
        const std::uint32_t count = capacity / extent * extent;
        // The capacity itself is left out, as the candidate list already starts with it. Staying
        // below it also makes the cast to 16 bits lossless.
        if (count >= minimum && count < capacity)
            counts_.push_back(static_cast<std::uint16_t>(count));
    }
}

std::vector<std::uint16_t> ShapeAwareCounts::finish() && {
    // Sorting must come first, because std::unique drops only adjacent repeats.
    std::sort(counts_.begin(), counts_.end(), std::greater<>());
    counts_.erase(std::unique(counts_.begin(), counts_.end()), counts_.end());
    // A member is not moved implicitly on return, so the move is spelled out; it leaves the
    // collector spent, hence the && qualifier.
    return std::move(counts_);
}

}  // namespace detail

PlannerSearchDomain PlannerSearchDomain::with_active_tile_counts(
    std::vector<std::uint16_t> counts) const& {
    // The copy is a temporary, so this call picks the && overload; calling on *this directly would
    // recurse without end.
    return PlannerSearchDomain(*this).with_active_tile_counts(std::move(counts));
}

PlannerSearchDomain PlannerSearchDomain::with_active_tile_counts(
    std::vector<std::uint16_t> counts) && {
    std::erase(counts, std::uint16_t{0});
    remove_repeats(counts);
    // The assignment engages the optional even for an empty list, which switches
    // active_tile_counts from derived to explicit counts.
    active_tiles = std::move(counts);
    // The object is moved into the result, so a caller who used std::move on a named domain must
    // continue with the returned one.
    return std::move(*this);
}

PlannerSearchDomain PlannerSearchDomain::with_operator_precisions(
    OperatorClass operator_class, std::vector<Precision> precisions) const& {
    return PlannerSearchDomain(*this).with_operator_precisions(operator_class,
                                                               std::move(precisions));
}

PlannerSearchDomain PlannerSearchDomain::with_operator_precisions(
    OperatorClass operator_class, std::vector<Precision> precisions) && {
    remove_repeats(precisions);
    // Indexing creates the entry if the class had none, so a class erased earlier can be given
    // precisions again.
    operator_precisions[operator_class] = std::move(precisions);
    return std::move(*this);
}

PlannerSearchDomain PlannerSearchDomain::with_weight_memory_classes(
    std::vector<MemoryClass> classes) const& {
    return PlannerSearchDomain(*this).with_weight_memory_classes(std::move(classes));
}

PlannerSearchDomain PlannerSearchDomain::with_weight_memory_classes(
    std::vector<MemoryClass> classes) && {
    remove_repeats(classes);
    weight_memory_classes = std::move(classes);
    return std::move(*this);
}

PlannerSearchDomain PlannerSearchDomain::with_gemm_plan_constraint(
    GemmPlanConstraint constraint) const& {
    return PlannerSearchDomain(*this).with_gemm_plan_constraint(std::move(constraint));
}

PlannerSearchDomain PlannerSearchDomain::with_gemm_plan_constraint(
    GemmPlanConstraint constraint) && {
    // The lambda reads the constraint by reference, so the erase has to finish before the
    // constraint is moved into the list.
    std::erase_if(gemm_plan_constraints, [&](const GemmPlanConstraint& existing) {
        return existing.source_operation == constraint.source_operation;
    });
    gemm_plan_constraints.push_back(std::move(constraint));
    return std::move(*this);
}

std::span<const Precision> PlannerSearchDomain::precisions(OperatorClass operator_class) const {
    const auto entry = operator_precisions.find(operator_class);
    // The result views the vector inside the map, so it must not outlive this domain or a change
    // to that entry.
    if (entry == operator_precisions.end()) return {};
    return entry->second;
}

bool PlannerSearchDomain::permits_precision(OperatorClass operator_class,
                                            Precision precision) const {
    const std::span<const Precision> permitted = precisions(operator_class);
    return std::find(permitted.begin(), permitted.end(), precision) != permitted.end();
}

bool PlannerSearchDomain::permits_weight_memory(MemoryClass memory_class) const {
    return std::find(weight_memory_classes.begin(), weight_memory_classes.end(), memory_class) !=
           weight_memory_classes.end();
}

// Requires active_tiles to hold a value, which active_tile_counts checks first. Zeros or repeats
// assigned directly to the field pass through.
std::vector<std::uint16_t> PlannerSearchDomain::explicit_tile_counts(std::uint16_t capacity) const {
    std::vector<std::uint16_t> counts;
    for (const std::uint16_t count : *active_tiles) {
        if (count <= capacity) counts.push_back(count);
    }
    return counts;
}

std::vector<std::uint16_t> PlannerSearchDomain::derived_tile_counts(
    std::uint16_t capacity, std::span<const std::uint16_t> shape_aware) {
    std::vector<std::uint16_t> counts = candidate_active_tile_counts(capacity);
    for (const std::uint16_t count : shape_aware) {
        // The search covers counts appended in earlier rounds too, so repeats within shape_aware
        // are dropped as well.
        if (!contains(counts, count)) counts.push_back(count);
    }
    return counts;
}

PipelineConfig PipelineConfig::with_input(ValueId value, TensorFormat format) const& {
    return PipelineConfig(*this).with_input(value, std::move(format));
}

PipelineConfig PipelineConfig::with_input(ValueId value, TensorFormat format) && {
    automatic_inputs.erase(value);
    // An existing format for the value is overwritten, where a plain insert would keep the old
    // one.
    inputs.insert_or_assign(value, std::move(format));
    return std::move(*this);
}

PipelineConfig PipelineConfig::with_automatic_input(ValueId value, Precision precision) const& {
    return PipelineConfig(*this).with_automatic_input(value, precision);
}

PipelineConfig PipelineConfig::with_automatic_input(ValueId value, Precision precision) && {
    inputs.erase(value);
    automatic_inputs.insert_or_assign(value, precision);
    return std::move(*this);
}

PipelineConfig PipelineConfig::with_search_domain(PlannerSearchDomain domain) const& {
    return PipelineConfig(*this).with_search_domain(std::move(domain));
}

PipelineConfig PipelineConfig::with_search_domain(PlannerSearchDomain domain) && {
    // Replaces the whole domain; edits made to the previous one are not merged.
    search_domain = std::move(domain);
    return std::move(*this);
}

PipelineConfig PipelineConfig::with_planning_beam_width(std::uint64_t width) const& {
    return PipelineConfig(*this).with_planning_beam_width(width);
}

PipelineConfig PipelineConfig::with_planning_beam_width(std::uint64_t width) && {
    // The explicit template argument is needed because the literal 1 is an int and deduction would
    // find two different types.
    planning_beam_width = std::max<std::uint64_t>(width, 1);
    return std::move(*this);
}

}  // namespace zelk::codegen::config
