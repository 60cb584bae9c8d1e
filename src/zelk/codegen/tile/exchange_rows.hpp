#pragma once

// Where one tile's exchange programs sit in its exchange code region: phase
// after phase from an 8-aligned base, programs that recur on the tile and
// differ only in addresses stored once with the addresses cleared, each phase
// then writing its own addresses in through a setup patch.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/tile/error.hpp"
#include "zelk/target/program.hpp"

namespace zelk::codegen::tile {

// One tile's laid-out row for one phase.
struct PlacedExchange {
    // False on a tile beyond the scheduled ones.
    bool active = false;
    std::uint32_t incoming_base = 0;
    // The row the tile runs; possibly shared with other phases of the tile.
    target::PlacedExchangeRow program;
    // Present when the phase writes its own words into a shared row.
    std::optional<target::ExchangeSetupPatch> setup_patch;
    std::vector<target::ExchangePatch> repeat_patches;

    friend bool operator==(const PlacedExchange&, const PlacedExchange&) = default;
};

using PlacedExchanges = std::map<low::ExchangePhaseId, PlacedExchange>;

// `value` rounded up to a power-of-two `alignment`; Overflow past 32 bits.
[[nodiscard]] std::expected<std::uint32_t, TileLoweringError> align_up(std::uint32_t value,
                                                                       std::uint32_t alignment);

// The rows of `tile` for every phase, laid from `base` rounded up to 8, and the
// first byte after them. Tiles from `scheduled_tile_count` on are extra tiles:
// one inactive RETURN row serves all their phases. With `validate_placement`,
// an active program row sharing a memory element with the phase's data on the
// tile is an error.
[[nodiscard]] std::expected<std::pair<PlacedExchanges, std::uint32_t>, TileLoweringError>
layout_exchange_rows(std::span<const exchange::PhysicalExchangePhase> exchanges, std::uint16_t tile,
                     std::uint16_t scheduled_tile_count, std::uint32_t base,
                     bool validate_placement);

// The size of each tile's layout from 0: one entry per scheduled tile, then
// one for every extra tile when there are any.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, TileLoweringError> exchange_table_bytes(
    std::span<const exchange::PhysicalExchangePhase> exchanges, std::uint16_t execution_tile_count,
    std::uint16_t scheduled_tile_count);

// The size of the exchange code region: the largest layout from 0 over the
// execution tiles.
[[nodiscard]] std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const exchange::PhysicalExchangePhase> exchanges, std::uint16_t execution_tile_count,
    std::uint16_t scheduled_tile_count);

}  // namespace zelk::codegen::tile

template <>
struct fmt::formatter<zelk::codegen::tile::PlacedExchange> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::tile::PlacedExchange& value,
                                         fmt::format_context& ctx) const;
};
