/*
 * Checks that the requirement types behave as plain values: the `with_` calls change one thing in
 * a copy, merging does not depend on order or repetition, and memory groups keep the order they
 * were added in. Expected values are compared as whole objects, so an unwanted change in another
 * field fails a test as well.
 */
#include "zelk/codegen/operator/requirements.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

namespace zelk::codegen {
namespace {

using enum MemoryElementRequirement;

// An OperandRequirement cannot be built without a format, so the test shares this one; two calls
// must compare equal.
TensorFormat f16_row_major() {
    return {Precision::f16(), Layout::row_major(TensorTiling::replicated(1))};
}

TEST(OperandRequirement, NewSetsOnlyFormatAndAlignment) {
    const OperandRequirement requirement(f16_row_major(), 16);
    EXPECT_EQ(requirement.format, f16_row_major());
    EXPECT_EQ(requirement.allocation, (AllocationRequirements{16, 0, Any}));
    EXPECT_EQ(requirement.local_staging, LocalOperandStaging::Direct);
    EXPECT_EQ(requirement.materialization, OperandMaterialization::Complete);

    // The expected value differs from the base in a single field, so equality shows that the call
    // left the others alone.
    OperandRequirement expected = requirement;
    expected.allocation.access_tail_bytes = 32;
    EXPECT_EQ(requirement.with_access_tail(32), expected);
    // Starting again from the base drops the tail of 32, which the earlier call put only in its
    // returned copy.
    expected = requirement;
    expected.materialization = OperandMaterialization::DispatchSlices;
    EXPECT_EQ(requirement.with_materialization(OperandMaterialization::DispatchSlices), expected);
}

TEST(AllocationRequirements, MergeTakesTheStricterRuleInEitherOrder) {
    struct Case {
        AllocationRequirements a;
        AllocationRequirements b;
        AllocationRequirements merged;
    };
    // In the second case the fields come from different sides: alignment 64 and Distinct from the
    // first, the tail of 4 from the second.
    const std::vector<Case> cases = {
        {{8, 0, Any}, {32, 16, Any}, {32, 16, Any}},
        {{64, 0, Distinct}, {8, 4, Any}, {64, 4, Distinct}},
        {{}, {8, 4, Distinct}, {8, 4, Distinct}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} + {}", c.a, c.b));
        AllocationRequirements forward = c.a;
        forward.merge(c.b);
        EXPECT_EQ(forward, c.merged);
        AllocationRequirements backward = c.b;
        backward.merge(c.a);
        EXPECT_EQ(backward, c.merged);
        // Here the argument is the object being changed, so this covers self-merging as well as
        // idempotence.
        forward.merge(forward);
        EXPECT_EQ(forward, c.merged);
        // A default object (0, 0, Any) is the neutral start for accumulating rules: merging into
        // it yields the other side.
        AllocationRequirements identity;
        identity.merge(c.b);
        EXPECT_EQ(identity, c.b);
    }
}

TEST(MemorySpaceRequirements, WithDistinctElementsAppendsOneGroupPerCall) {
    using Operands = std::vector<MemoryOperand>;
    const Operands first = {{MemoryOperand::Output{}}, {MemoryOperand::Input{0}}};
    // Input 2 comes before input 1 on purpose, so that sorting the operands would fail the
    // comparison below.
    const Operands second = {{MemoryOperand::Input{2}}, {MemoryOperand::Input{1}}};

    const MemorySpaceRequirements once = MemorySpaceRequirements{}.with_distinct_elements(first);
    EXPECT_EQ(once.distinct_element_groups, std::vector<Operands>{first});
    const MemorySpaceRequirements twice = once.with_distinct_elements(second);
    EXPECT_EQ(twice.distinct_element_groups, (std::vector<Operands>{first, second}));
    EXPECT_EQ(fmt::format("{}", twice),
              "MemorySpaceRequirements { distinct_element_groups: [[Output, Input(0)], "
              "[Input(2), Input(1)]] }");
}

}  // namespace
}  // namespace zelk::codegen
