#pragma once

// Functions the planner checks share: draws of precisions and extents.

#include <cstdint>

#include "checks/random.hpp"
#include "zelk/codegen/layout/precision.hpp"

namespace zelk::checks::mid {

// One boolean draw: true gives F16, false F32.
[[nodiscard]] codegen::Precision precision(Random& random);

// One 32-bit draw in [1, 4].
[[nodiscard]] std::uint32_t small_dimension(Random& random);

// One 32-bit draw in [1, 128].
[[nodiscard]] std::uint32_t dimension(Random& random);

}  // namespace zelk::checks::mid
