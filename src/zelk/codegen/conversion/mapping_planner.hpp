#pragma once

// Which piece of a tensor travels from which source shard to which destination
// shard when it changes layout, and by which strided copies.

#include <expected>
#include <vector>

#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"

namespace zelk::codegen {

// The mappings of converting a tensor of `shape` and `precision` from layout
// `from` into layout `to` by `strategy`: grouped by destination shard in shard
// order, and inside one destination shard in region order of their pieces.
// Each piece comes from a source shard on the destination's tile when one
// holds it, else from the first source shard that does. `LocalKernel` moves no
// data and plans nothing. Fails as a whole: a failure returns no mappings.
[[nodiscard]] std::expected<std::vector<ConversionMapping>, ConversionGeometryError>
plan_conversion_mappings(const TensorShape& shape, Precision precision, const Layout& from,
                         const Layout& to, ConversionStrategy strategy);

}  // namespace zelk::codegen
