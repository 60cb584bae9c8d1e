#pragma once

// Row-major copies of a value held in a matrix-unit order (TransposedLeft or
// Output) that cannot be read in logical element order straight from its
// shards: one Rearrange kernel per shard, on the shard's tile.

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/program.hpp"

namespace zelk::codegen::low {

struct LoweringState;

// One new row-major staging shard per shard of `source`, in canonical order,
// each holding the source shard's region with its padding on its tile. Absent,
// with nothing created, when some shard is not an F16 rank-3 TransposedLeft or
// Output shard whose panel axis stores whole 16-element panels.
[[nodiscard]] std::expected<std::optional<std::vector<LowShardId>>, LowLoweringError>
unpack_amp_to_row_major(LoweringState& state, MidValueId source, const WorkProvenance& provenance,
                        std::span<TileWorkList> tiles);

}  // namespace zelk::codegen::low
