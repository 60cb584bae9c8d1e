#pragma once

// The entry of tile lowering.

#include <expected>
#include <vector>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/low/error.hpp"

namespace zelk::codegen::low {

// The shards the type's layout resolves to, in the layout's order.
[[nodiscard]] std::expected<std::vector<ResolvedShard>, LowLoweringError> shard_extents(
    const TensorType& tensor_type);

}  // namespace zelk::codegen::low
