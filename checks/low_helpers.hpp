#pragma once

// Functions the tile-lowering checks share.

#include <cstdint>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/low/program.hpp"

namespace zelk::checks::low {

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
