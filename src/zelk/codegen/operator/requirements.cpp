/*
 * Builds, combines and prints the storage and format rules an operator puts on its operands. The
 * `with_` methods change a copy and return it, so a base requirement can be refined in a chain,
 * whereas `merge` changes its object in place. The formatters nest: an OperatorRequirements prints
 * its parts through the formatters of their types, and enum values end in the `name` functions, so
 * a spelling changed there shows up in the larger texts too.
 */
#include "zelk/codegen/operator/requirements.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace zelk::codegen {

OutputAliasing::OutputAliasing(Fresh alternative) : value(alternative) {}
// This alternative owns a vector, so it is moved into the variant instead of being copied a second
// time; the other two hold at most one integer.
OutputAliasing::OutputAliasing(MayAliasInputs alternative) : value(std::move(alternative)) {}
OutputAliasing::OutputAliasing(MustAliasInput alternative) : value(alternative) {}

void AllocationRequirements::merge(const AllocationRequirements& other) {
    // Taking the maximum meets both rules as long as alignments are powers of two, where the
    // larger is a multiple of the smaller: 8 and 32 give 32. A 0, meaning no rule, loses to any
    // other value.
    alignment = std::max(alignment, other.alignment);
    access_tail_bytes = std::max(access_tail_bytes, other.access_tail_bytes);
    // Only Distinct is carried over; an Any in `other` leaves this field alone, which is what
    // makes the result independent of the merge order.
    if (other.memory_element == MemoryElementRequirement::Distinct) require_distinct_element();
}

OperandRequirement OperandRequirement::with_access_tail(std::uint32_t bytes) const {
    // The new tail replaces the old one and is not merged with it: a tail of 32 followed by
    // with_access_tail(0) ends as 0.
    OperandRequirement requirement = *this;
    requirement.allocation.access_tail_bytes = bytes;
    return requirement;
}

OperandRequirement OperandRequirement::with_materialization(
    OperandMaterialization materialization) const {
    OperandRequirement requirement = *this;
    requirement.materialization = materialization;
    return requirement;
}

MemorySpaceRequirements MemorySpaceRequirements::with_distinct_elements(
    std::vector<MemoryOperand> operands) const {
    // The group is appended unchecked. Its size, index range and duplicates are tested later, when
    // OperatorPlan::supports runs.
    MemorySpaceRequirements requirements = *this;
    requirements.distinct_element_groups.push_back(std::move(operands));
    return requirements;
}

std::string_view name(MemoryElementRequirement requirement) {
    // Any value other than Any prints as "Distinct", so a new enumerator needs its own branch
    // here. The two overloads below work the same way.
    return requirement == MemoryElementRequirement::Any ? "Any" : "Distinct";
}

std::string_view name(LocalOperandStaging staging) {
    return staging == LocalOperandStaging::Direct ? "Direct" : "MatchRemote";
}

std::string_view name(OperandMaterialization materialization) {
    return materialization == OperandMaterialization::Complete ? "Complete" : "DispatchSlices";
}

}  // namespace zelk::codegen

namespace c = zelk::codegen;

fmt::format_context::iterator fmt::formatter<c::MemoryElementRequirement>::format(
    const c::MemoryElementRequirement& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", c::name(value));
}

fmt::format_context::iterator fmt::formatter<c::LocalOperandStaging>::format(
    const c::LocalOperandStaging& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", c::name(value));
}

fmt::format_context::iterator fmt::formatter<c::OperandMaterialization>::format(
    const c::OperandMaterialization& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", c::name(value));
}

fmt::format_context::iterator fmt::formatter<c::AllocationRequirements>::format(
    const c::AllocationRequirements& value, fmt::format_context& ctx) const {
    // Doubled braces are fmt's escape for one literal brace. A default value prints as
    // AllocationRequirements { alignment: 0, access_tail_bytes: 0, memory_element: Any }.
    return fmt::format_to(
        ctx.out(),
        "AllocationRequirements {{ alignment: {}, access_tail_bytes: {}, memory_element: {} }}",
        value.alignment, value.access_tail_bytes, value.memory_element);
}

fmt::format_context::iterator fmt::formatter<c::OperandRequirement>::format(
    const c::OperandRequirement& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "OperandRequirement {{ format: {}, allocation: {}, local_staging: {}, "
                          "materialization: {} }}",
                          value.format, value.allocation, value.local_staging,
                          value.materialization);
}

fmt::format_context::iterator fmt::formatter<c::MemoryOperand>::format(
    const c::MemoryOperand& value, fmt::format_context& ctx) const {
    if (const auto* input = value.get_if<c::MemoryOperand::Input>())
        return fmt::format_to(ctx.out(), "Input({})", input->index);
    return fmt::format_to(ctx.out(), "Output");
}

fmt::format_context::iterator fmt::formatter<c::MemorySpaceRequirements>::format(
    const c::MemorySpaceRequirements& value, fmt::format_context& ctx) const {
    // The nested vectors print through fmt/ranges.h as bracketed lists, for example [[Output,
    // Input(0)]], and no groups at all as [].
    return fmt::format_to(ctx.out(), "MemorySpaceRequirements {{ distinct_element_groups: {} }}",
                          value.distinct_element_groups);
}

fmt::format_context::iterator fmt::formatter<c::OutputAliasing>::format(
    const c::OutputAliasing& value, fmt::format_context& ctx) const {
    // The indices print as a range, so inputs 0 and 2 give MayAliasInputs([0, 2]). Fresh has no
    // data and is what remains once the other two are ruled out.
    if (const auto* may = value.get_if<c::OutputAliasing::MayAliasInputs>())
        return fmt::format_to(ctx.out(), "MayAliasInputs({})", may->inputs);
    if (const auto* must = value.get_if<c::OutputAliasing::MustAliasInput>())
        return fmt::format_to(ctx.out(), "MustAliasInput({})", must->input);
    return fmt::format_to(ctx.out(), "Fresh");
}

fmt::format_context::iterator fmt::formatter<c::OperatorRequirements>::format(
    const c::OperatorRequirements& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "OperatorRequirements {{ inputs: [{}], output: {}, output_aliasing: {}, "
                          "memory_space: {} }}",
                          fmt::join(value.inputs, ", "), value.output, value.output_aliasing,
                          value.memory_space);
}
