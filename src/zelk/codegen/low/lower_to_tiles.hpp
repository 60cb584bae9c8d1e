#pragma once

// The entry of tile lowering: the planned graph becomes the tile-level
// program, every operation's work appended to every tile's work list.

#include <expected>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/program.hpp"

namespace zelk::codegen::low {

// Reads the configuration's tile count, checkpoint flag and profiling mode.
[[nodiscard]] std::expected<LowProgram, LowLoweringError> lower_to_tiles(
    const MidGraph& graph, const config::PipelineConfig& config);

// As `lower_to_tiles`, for placement alone: consecutive local copies of a
// tile between the same two shards are one work item that stands for them
// all (`LocalCopy::stands_for`), so the program's lifetimes and placement are
// `lower_to_tiles`'s, but its copies move no whole data.
[[nodiscard]] std::expected<LowProgram, LowLoweringError> lower_for_placement(
    const MidGraph& graph, const config::PipelineConfig& config);

// The shards the type's layout resolves to, in the layout's order.
[[nodiscard]] std::expected<std::vector<ResolvedShard>, LowLoweringError> shard_extents(
    const TensorType& tensor_type);

}  // namespace zelk::codegen::low
