#pragma once

// Moving data described by (source view, destination view) mappings: pieces on
// one tile become local copies, everything that crosses tiles one exchange
// phase, and a destination that cannot be written piece by piece in logical
// order is filled through a packed row-major staging shard.

#include <expected>
#include <span>
#include <vector>

#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/low/view_mapping.hpp"

namespace zelk::codegen::low {

struct LoweringState;

// With `logical_order` the mappings pair elements in row-major index order,
// else the two views share one physical byte layout. Every transfer of the
// call's one phase takes `exchange_order`. Per tile, copies into staging come
// first, then the phase, then copies into destinations, then rearrangements.
[[nodiscard]] std::expected<void, LowLoweringError> lower_mapped_views(
    LoweringState& state, std::vector<ViewMapping> mappings, bool logical_order,
    const ExchangeOrder& exchange_order, const WorkProvenance& provenance,
    std::span<TileWorkList> tiles);

}  // namespace zelk::codegen::low
