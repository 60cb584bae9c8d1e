#pragma once

// Deferred fused outputs: a head-split output claimed by its only consumer is
// never produced. Its shards stay unmaterialized, and the consumer gathers the
// panels it needs straight from the storage of the split's source.

#include <expected>
#include <span>
#include <vector>

#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/layout/region.hpp"
#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/codegen/low/view_mapping.hpp"
#include "zelk/codegen/low/word_exchange.hpp"

namespace zelk::codegen::low {

// Whether `operation` is deferred: its plan offers a deferred output, which
// the region reads exactly once, through a consumer plan that claims it. On
// true the output is recorded over its source's shards (or their row-major
// copies) and the operation needs no work of its own.
[[nodiscard]] std::expected<bool, LowLoweringError> defer_fused_output(
    LoweringState& state, const MidOperation& operation, std::span<const MidOperation> operations,
    std::span<const MidValueId> retained_values, std::span<TileWorkList> tiles);

// The source pieces of `logical_target`, a region of a deferred value, each
// paired with its place in `destination`, counted from the target's origin.
[[nodiscard]] std::expected<std::vector<ViewMapping>, LowLoweringError> deferred_panel_mappings(
    const LoweringState& state, MidValueId value, const TensorRegion& logical_target,
    LowShardId destination);

// Collects the copies that fill `destination` with `region` of a deferred
// value: local pieces as copies on the destination's tile, remote ones as
// transfers. A Physical order moves raw micro panels. In the Semantic order a
// remote piece that starts or ends inside a word is cut out of a whole copy
// of its source shard received on the destination's tile once for all the
// gathers sharing `receipts` and `transfers`: that copy is pushed here, and
// the cut goes to `after_exchange`, for after the phase.
[[nodiscard]] std::expected<void, LowLoweringError> gather_deferred_panel(
    LoweringState& state, MidValueId value, const TensorRegion& region, LowShardId destination,
    const ExchangeOrder& order, TransferMap& transfers, TileCopies& local_copies,
    TileCopies& after_exchange, WholeReceipts& receipts);

// Whether the deferred value's recorded shards exchange micro panels with
// `destination`; false for a value that is not deferred.
[[nodiscard]] bool deferred_supports_physical_exchange(const LoweringState& state, MidValueId value,
                                                       LowShardId destination);

[[nodiscard]] std::expected<bool, LowLoweringError> deferred_panel_benefits_from_word_exchange(
    const LoweringState& state, MidValueId value, const TensorRegion& region,
    LowShardId destination);

}  // namespace zelk::codegen::low
