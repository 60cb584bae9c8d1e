#pragma once

// Functions the tile-lowering checks share.

#include <cstdint>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/low/program.hpp"

namespace zelk::checks::low {

// a x b, or the check stops: drawn sizes must not overflow.
[[nodiscard]] std::uint32_t product(std::uint32_t a, std::uint32_t b);

// a x b as a tile count, or the check stops when it overflows 16 bits.
[[nodiscard]] std::uint16_t product16(std::uint32_t a, std::uint32_t b);

// F16 with rows sharded over `tiles`: the fixed format of graph inputs.
[[nodiscard]] codegen::TensorFormat row_sharded_format(std::uint16_t tiles);

// Plan search with the processor's cost model, then tile lowering; a stage
// error stops the check.
[[nodiscard]] codegen::low::LowProgram plan_and_lower(const codegen::ComputeGraph& graph,
                                                      const codegen::config::PipelineConfig& config);

// Whether `list` takes part in `phase`, directly or inside a repeat body at any depth.
[[nodiscard]] bool contains_phase(const codegen::low::LowProgram& program,
                                  const codegen::low::TileWorkList& list,
                                  codegen::low::ExchangePhaseId phase);

}  // namespace zelk::checks::low
