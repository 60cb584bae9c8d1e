#include "zelk/codegen/low/lower_to_tiles.hpp"

#include <expected>
#include <vector>

#include "zelk/support/expected.hpp"

namespace zelk::codegen::low {

std::expected<std::vector<ResolvedShard>, LowLoweringError> shard_extents(
    const TensorType& tensor_type) {
    const auto resolved = ZELK_TRY(tensor_type.format.layout.resolve(tensor_type.shape));
    return resolved.shard_extents();
}

}  // namespace zelk::codegen::low
