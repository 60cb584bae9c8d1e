#pragma once

// The last tests of a finalist against a tile's memory, on its tile program
// as tile lowering and placement lay it out. The memory estimate bounds every
// value by its largest shard and adds up peaks; placement puts whole
// allocations, rounded to memory elements, into two standard ranges by best
// fit over lifetimes, which can run out where the sums fit. The exchange code
// of each tile, which the estimate does not hold, must end below the data
// placed on that tile.

#include <cstdint>
#include <expected>
#include <optional>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/program.hpp"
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

// Checks the planned graph's tile program (`low::lower_to_tiles`, or
// `low::lower_for_placement`, of `planned`) against tile memory: near
// the tile's memory (`place_tiles`), a tile that placement cannot fill; on
// every tile, exchange code that would reach the tile's data, laid from
// `tile::EXCHANGE_CODE_BASE`. Each is plan search's memory refusal, named
// after the graph's last operation, or of its inputs when it has none. The
// code is bounded per tile from the program (`exchange::exchange_code_bounds`);
// placement runs only where the bound reaches the data base, and exchange
// lowering only where the bound from the placed transfers
// (`exchange::placed_exchange_code_bounds`) reaches the tile's data: then the
// row layout decides. Other failures of any stage are left to that stage,
// which reports them as it always has.
[[nodiscard]] std::expected<void, LoweringError> check_tile_memory(
    const MidGraph& planned, const low::LowProgram& program, const config::PipelineConfig& config,
    std::optional<OperationId> last_operation, bool place_tiles);

}  // namespace zelk::codegen::mid
