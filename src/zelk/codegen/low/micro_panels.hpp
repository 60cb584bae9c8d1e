#pragma once

// Raw-byte moves between shards that store the same F16 16 x 16 micro panels.
// A mapping is cut at the panel boundaries of both shards on its last two axes
// (rows, columns), counted from each shard's own start, so every piece stays
// inside one panel on both sides; the pieces move as raw bytes only when each
// one is whole 32-bit words in both shards.

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/low/view_mapping.hpp"

namespace zelk::codegen::low {

struct LoweringState;

// The pieces of one mapping, rows outer, columns inner. Both views must have
// rank 2 or more, as many extents as their shards and one index on every
// leading axis. Views that end at their tensors' last row both grow over the
// padding rows up to the nearer panel boundary that both shards store.
[[nodiscard]] std::expected<std::vector<ViewMapping>, LowLoweringError>
split_mapping_at_panel_boundaries(const LowShard& source_shard, ShardView source,
                                  const LowShard& destination_shard, ShardView destination);

// Every piece of every mapping, in order; absent when some piece is not whole
// words of equal size in both shards.
[[nodiscard]] std::expected<std::optional<std::vector<ViewMapping>>, LowLoweringError>
f16_micro_panel_mappings(const LoweringState& state, std::span<const ViewMapping> mappings);

}  // namespace zelk::codegen::low
