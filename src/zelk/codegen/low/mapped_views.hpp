#pragma once

// Moving data described by (source view, destination view) mappings: pieces on
// one tile become local copies, everything that crosses tiles one exchange
// phase, and a destination that cannot be written piece by piece in logical
// order is filled through a packed row-major staging shard.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/low/source_transfers.hpp"
#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/codegen/low/view_mapping.hpp"
#include "zelk/codegen/low/word_exchange.hpp"

namespace zelk::codegen::low {

// With `logical_order` the mappings pair elements in row-major index order,
// else the two views share one physical byte layout. Every transfer of the
// call's one phase takes `exchange_order`. Per tile, copies into staging come
// first, then the phase, then copies into destinations, then rearrangements.
[[nodiscard]] std::expected<void, LowLoweringError> lower_mapped_views(
    LoweringState& state, std::vector<ViewMapping> mappings, bool logical_order,
    const ExchangeOrder& exchange_order, const WorkProvenance& provenance,
    std::span<TileWorkList> tiles);

// `lower_mapped_views` fed one destination shard's mappings at a time, in
// ascending destination order, so that a producer of many mappings (a split
// of a large batch makes close to a million) never holds them all.
class MappedViews {
  public:
    MappedViews(LoweringState& state, bool logical_order, const ExchangeOrder& exchange_order,
                const WorkProvenance& provenance);

    // The mappings into one destination shard, in their order; its number
    // above every earlier group's.
    [[nodiscard]] std::expected<void, LowLoweringError> lower_group(std::span<ViewMapping> group,
                                                                    std::span<TileWorkList> tiles);

    // Appends what the groups collected: per tile, copies into staging, the
    // phase, copies into destinations, rearrangements.
    [[nodiscard]] std::expected<void, LowLoweringError> finish(std::span<TileWorkList> tiles) &&;

  private:
    LoweringState& state_;
    bool logical_order_;
    ExchangeOrder exchange_order_;
    WorkProvenance provenance_;
    SourceTransfers transfers_;
    TileCopies before_exchange_;
    TileCopies after_exchange_;
    std::vector<std::pair<std::uint16_t, KernelRun>> after_exchange_kernels_;
    WholeReceipts receipts_;
    std::vector<MappingEntries> entries_;
};

}  // namespace zelk::codegen::low
