#pragma once

// What an operator or conversion needs of its operands: the format each one
// must have when the kernel runs, the rules for its storage, how its local
// pieces are staged, whether it must exist whole beforehand, how the output may
// share an input's storage, and which operands need distinct memory elements.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen {

// Distinct: the storage occupies memory elements of its own.
enum class MemoryElementRequirement : std::uint8_t { Any, Distinct };

// How a piece of the operand that already lies on the kernel's tile reaches
// the kernel: read in place when it is one contiguous span (Direct), or copied
// into the staging storage like the remote pieces (MatchRemote).
enum class LocalOperandStaging : std::uint8_t { Direct, MatchRemote };

// Complete: the operand exists whole, in its format, before the operator runs.
// DispatchSlices: the dispatch reads it slice by slice, so a rearrangement
// producing it can run inside the dispatch, and it may be read through a
// producer's deferred view.
enum class OperandMaterialization : std::uint8_t { Complete, DispatchSlices };

struct AllocationRequirements {
    // Byte alignment of the storage; 0 means no rule.
    std::uint32_t alignment = 0;
    // Bytes past the end of the storage that the kernel may read.
    std::uint32_t access_tail_bytes = 0;
    MemoryElementRequirement memory_element = MemoryElementRequirement::Any;

    // The stricter of both rules, field by field; commutative and idempotent,
    // and a Distinct requirement never returns to Any.
    void merge(const AllocationRequirements& other);
    void require_distinct_element() { memory_element = MemoryElementRequirement::Distinct; }

    friend bool operator==(const AllocationRequirements&, const AllocationRequirements&) = default;
};

struct OperandRequirement {
    TensorFormat format;
    AllocationRequirements allocation;
    LocalOperandStaging local_staging = LocalOperandStaging::Direct;
    OperandMaterialization materialization = OperandMaterialization::Complete;

    // The format with the given alignment and no other rule: no access tail,
    // any memory element, direct local staging, complete materialization.
    OperandRequirement(TensorFormat format, std::uint32_t alignment)
        : format(std::move(format)), allocation{.alignment = alignment} {}

    [[nodiscard]] OperandRequirement with_access_tail(std::uint32_t bytes) const;
    [[nodiscard]] OperandRequirement with_materialization(
        OperandMaterialization materialization) const;

    friend bool operator==(const OperandRequirement&, const OperandRequirement&) = default;
};

// An operand of an operator as named by a memory-space rule: its output, or
// input `index`.
struct MemoryOperand {
    struct Output {
        friend bool operator==(const Output&, const Output&) = default;
    };
    struct Input {
        std::uint16_t index = 0;
        friend bool operator==(const Input&, const Input&) = default;
    };

    std::variant<Output, Input> value;

    // Implicit from each alternative, so an alternative reads as the whole.
    MemoryOperand(Output alternative) : value(std::move(alternative)) {}
    MemoryOperand(Input alternative) : value(std::move(alternative)) {}

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const MemoryOperand&, const MemoryOperand&) = default;
};

struct MemorySpaceRequirements {
    // Each group's operands must lie in pairwise distinct memory elements.
    std::vector<std::vector<MemoryOperand>> distinct_element_groups;

    // These requirements with one more group, holding `operands` in the given order.
    [[nodiscard]] MemorySpaceRequirements with_distinct_elements(
        std::vector<MemoryOperand> operands) const;

    friend bool operator==(const MemorySpaceRequirements&,
                           const MemorySpaceRequirements&) = default;
};

// Whether the output gets storage of its own, may reuse the storage of any
// listed input, or must reuse that of one input.
struct OutputAliasing {
    struct Fresh {
        friend bool operator==(const Fresh&, const Fresh&) = default;
    };
    struct MayAliasInputs {
        std::vector<std::uint16_t> inputs;
        friend bool operator==(const MayAliasInputs&, const MayAliasInputs&) = default;
    };
    struct MustAliasInput {
        std::uint16_t input = 0;
        friend bool operator==(const MustAliasInput&, const MustAliasInput&) = default;
    };

    std::variant<Fresh, MayAliasInputs, MustAliasInput> value;

    // Implicit from each alternative, so an alternative reads as the whole.
    // Out of line: inlined, g++ 12 follows the alternative into the variant's
    // move and warns that the other alternatives may be uninitialized.
    OutputAliasing(Fresh alternative);
    OutputAliasing(MayAliasInputs alternative);
    OutputAliasing(MustAliasInput alternative);

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const OutputAliasing&, const OutputAliasing&) = default;
};

struct OperatorRequirements {
    // One per operator input, in input order.
    std::vector<OperandRequirement> inputs;
    OperandRequirement output;
    OutputAliasing output_aliasing;
    MemorySpaceRequirements memory_space;

    friend bool operator==(const OperatorRequirements&, const OperatorRequirements&) = default;
};

[[nodiscard]] std::string_view name(MemoryElementRequirement requirement);
[[nodiscard]] std::string_view name(LocalOperandStaging staging);
[[nodiscard]] std::string_view name(OperandMaterialization materialization);

}  // namespace zelk::codegen

#define ZELK_REQUIREMENTS_FORMATTER(Type)                                        \
    template <>                                                                  \
    struct fmt::formatter<zelk::codegen::Type> : zelk::support::PlainFormatter { \
        fmt::format_context::iterator format(const zelk::codegen::Type& value,   \
                                             fmt::format_context& ctx) const;    \
    };

ZELK_REQUIREMENTS_FORMATTER(MemoryElementRequirement)
ZELK_REQUIREMENTS_FORMATTER(LocalOperandStaging)
ZELK_REQUIREMENTS_FORMATTER(OperandMaterialization)
ZELK_REQUIREMENTS_FORMATTER(AllocationRequirements)
ZELK_REQUIREMENTS_FORMATTER(OperandRequirement)
ZELK_REQUIREMENTS_FORMATTER(MemoryOperand)
ZELK_REQUIREMENTS_FORMATTER(MemorySpaceRequirements)
ZELK_REQUIREMENTS_FORMATTER(OutputAliasing)
ZELK_REQUIREMENTS_FORMATTER(OperatorRequirements)

#undef ZELK_REQUIREMENTS_FORMATTER
