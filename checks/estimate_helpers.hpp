#pragma once

// The estimate checks' GEMM dispatch builders and their brute-force reference
// of the conversion traffic estimate.

#include <cstdint>

#include "zelk/codegen/estimate/conversion_traffic.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::checks::estimate {

// F16 kernels, 64 x 64 blocks, a 1 x 1 result grid, columns fast, output stationary.
[[nodiscard]] codegen::OperatorDispatch output_stationary_dispatch();

// The output-stationary dispatch over a row x column result grid, reducing
// streamed partials over `inner_partitions`.
[[nodiscard]] codegen::OperatorDispatch parallel_reduction_dispatch(std::uint16_t row_partitions,
                                                                    std::uint16_t column_partitions,
                                                                    std::uint16_t inner_partitions);

// The traffic of converting between two layouts, recomputed shard by shard with
// ordered collections; a layout that does not resolve or a sum that overflows
// stops the check.
[[nodiscard]] codegen::estimate::ConversionTraffic conversion_traffic_reference(
    const codegen::TensorShape& shape, codegen::Precision precision, const codegen::Layout& from,
    const codegen::Layout& to);

}  // namespace zelk::checks::estimate
