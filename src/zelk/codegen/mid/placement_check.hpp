#pragma once

// The last test of a plan near a tile's memory: its tile program is laid out
// as placement lays it out. The memory estimate bounds every value by its
// largest shard and adds up peaks; placement puts whole allocations, rounded
// to memory elements, into two standard ranges by best fit over lifetimes,
// which can run out where the sums fit.

#include <cstdint>
#include <expected>
#include <optional>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/metrics.hpp"
#include "zelk/codegen/mid/error.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::mid {

// Whether the peaks leave so little of the tile free that placement may not
// find room where the estimate does: the tensors and twice the largest
// standard allocation take more than seven eighths of the tile's memory, or
// the interleaved peak in whole elements is larger than the interleaved
// window. Below that, the slack covers what the sums miss.
[[nodiscard]] bool near_tile_memory(const MemoryPeaks& peaks,
                                    const target::HardwareMemoryConstraints& constraints);

// Lowers the planned graph to tiles and places it; a tile that placement
// cannot fill is plan search's memory refusal, named after the graph's last
// operation, or of its inputs when it has none. Other failures of either
// stage are left to that stage, which reports them as it always has.
[[nodiscard]] std::expected<void, LoweringError> check_placement(
    const MidGraph& planned, const config::PipelineConfig& config,
    std::optional<OperationId> last_operation);

}  // namespace zelk::codegen::mid
