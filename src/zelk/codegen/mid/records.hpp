#pragma once

// The records every step of plan search passes around.

#include <cstdint>
#include <expected>
#include <map>
#include <utility>
#include <vector>

#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/metrics.hpp"
#include "zelk/codegen/mid/error.hpp"
#include "zelk/codegen/mid/lowering_state.hpp"

namespace zelk::codegen::mid {

// One partial plan. Copied deeply for every expansion; branches share nothing.
struct BeamBranch {
    // The mid value that currently realizes each graph value.
    std::map<ValueId, MidValueId> values;
    LoweringState state;
    std::vector<MidOperation> operations;  // in execution order
    MemoryPeaks peak_memory{};             // as last checked

    friend bool operator==(const BeamBranch&, const BeamBranch&) = default;
};

// What the caller of a region requires beyond its outputs. The top level uses
// the default, which requires nothing.
struct RegionPlanningConstraints {
    // Simultaneous copies memory estimation reserves for every value of that origin.
    std::map<ValueId, std::uint32_t> allocation_copies;
    // Graph values whose final formats must agree at the end of the region.
    std::vector<std::pair<ValueId, ValueId>> required_equal_formats;

    friend bool operator==(const RegionPlanningConstraints&,
                           const RegionPlanningConstraints&) = default;
};

// The mid value that realizes `value` in `values`.
[[nodiscard]] std::expected<MidValueId, LoweringError> lookup(
    const std::map<ValueId, MidValueId>& values, ValueId value);

}  // namespace zelk::codegen::mid
