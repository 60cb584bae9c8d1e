/*
 * Pins the exact texts of `LoweringError`, in display and debug form, and the two outcomes of
 * `lookup`. The error table is checked by one loop, while the lookup test builds a one-entry map
 * and asks for a present and an absent id.
 */
#include "zelk/codegen/mid/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelk/codegen/mid/test_planner.hpp"

namespace zelk::codegen::mid {
namespace {

TEST(LoweringError, TextsAndDebugForms) {
    using E = LoweringError;
    struct Case {
        LoweringError error;
        std::string text;
        std::string debug;
    };
    // Row order matters, because the loop compares each row's position with the index of the
    // error's variant alternative. The memory row uses 1 to 5 so that two swapped fields would
    // change the text.
    const std::vector<Case> cases = {
        {E::EmptyTileGroup{}, "mid-level lowering requires a nonzero tile count",
         "EmptyTileGroup"},
        {E::MissingInputType{ValueId(2)}, "no tensor type was supplied for graph input ValueId(2)",
         "MissingInputType(ValueId(2))"},
        {E::MissingShape{ValueId(4)}, "graph has no stored shape for value ValueId(4)",
         "MissingShape(ValueId(4))"},
        {E::NoCandidate{OperationId(5)}, "operation OperationId(5) has no legal format candidate",
         "NoCandidate(OperationId(5))"},
        {E::InsufficientMemory{OperationId(5), 1, 2, 3, 4, 5},
         "operation OperationId(5) has no candidate within tile SRAM (smallest rejected peak: "
         "standard 1 bytes plus 2 bytes package support, interleaved 3 bytes, simultaneous "
         "tensor total 4 bytes, contiguous-standard overflow 5 bytes)",
         "InsufficientMemory { operation: OperationId(5), standard: 1, standard_reservation: 2, "
         "interleaved: 3, total: 4, standard_contiguous_overflow: 5 }"},
        {E::UnsupportedGemmBatching{OperationId(1)},
         "GEMM operation OperationId(1) has per-batch right operands; only weights broadcast "
         "across every batch dimension are currently supported",
         "UnsupportedGemmBatching(OperationId(1))"},
        {E::UnknownValue{ValueId(3)}, "internal lowering error: value ValueId(3) is unavailable",
         "UnknownValue(ValueId(3))"},
    };
    for (std::size_t tag = 0; tag < cases.size(); ++tag) {
        // Row 0 must hold alternative 0, row 1 alternative 1 and so on, so an alternative inserted
        // among these needs its row at the same position.
        EXPECT_EQ(cases[tag].error.value.index(), tag);
        EXPECT_EQ(fmt::format("{}", cases[tag].error), cases[tag].text);
        EXPECT_EQ(fmt::format("{:?}", cases[tag].error), cases[tag].debug);
    }
}

TEST(Lookup, FindsTheMappedValueOrNamesTheMissingOne) {
    const std::map<ValueId, MidValueId> values = {{ValueId(1), MidValueId(4)}};
    EXPECT_EQ(lookup(values, ValueId(1)), MidValueId(4));
    // The error has to carry the id that was asked for, here 3, and not merely report a failure.
    EXPECT_EQ(lookup(values, ValueId(3)),
              std::unexpected(LoweringError(LoweringError::UnknownValue{ValueId(3)})));
    // Default constraints must stay empty, since the top level passes them to mean that nothing is
    // required.
    EXPECT_EQ(RegionPlanningConstraints{}.allocation_copies.size(), 0u);
    EXPECT_EQ(RegionPlanningConstraints{}.required_equal_formats.size(), 0u);
}

}  // namespace
}  // namespace zelk::codegen::mid
