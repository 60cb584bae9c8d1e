#pragma once

// Transfer preparation: every logical exchange of a phase becomes physical
// transfers of at most MAXIMUM_TRANSFER_WORDS words, each contiguous in its
// source and in every destination. The phase's list is then coalesced, given
// one source address per iteration where it reads a repeat argument, and told
// which tiles receive through a fixed incoming base.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/exchange/error.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/support/debug.hpp"
#include "zelk/target/exchange/transfers.hpp"
#include "zelk/target/memory.hpp"

namespace zelk::codegen::exchange {

// A repeat loop's argument shard and the shards that feed it, one per
// iteration, in iteration order.
using RepeatInputs = std::map<low::LowShardId, std::vector<low::LowShardId>>;

// A physical transfer before scheduling.
struct PendingTransfer {
    target::exchange::PhysicalTransfer physical;
    low::LowShardId source_shard;
    // Offset of the first byte sent within the source shard's storage (not an address).
    std::uint32_t source_offset = 0;
    // The elements `words` words at every source address touch: ascending, each once.
    std::vector<target::MemoryElement> source_elements;

    // The source tile, then every destination tile in order; a tile may repeat.
    [[nodiscard]] std::vector<std::uint16_t> tiles() const;

    void refresh_source_elements();

    friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

// The pending transfers of one logical exchange, in order. Only reads the
// program and the placement: phases prepare their exchanges concurrently.
[[nodiscard]] std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_transfer(
    const low::LowProgram& program, const place::Placement& placement,
    const low::LogicalExchange& exchange);

// An exchange cut as `prepare_transfer` cuts it, before any placement: its
// cuts depend on the views alone, not on where shards lie.
struct ExchangeCut {
    // The bytes of each transfer, in order.
    std::vector<std::uint32_t> chunk_bytes;
    // The views' stored bytes (`storage::view_byte_spans`), the source's then
    // each destination's, view i's ending at `view_ends[i]`: where placement
    // puts them, the transfers read and write within them. None for a planned
    // copy, or where a view paired in logical order cannot be spanned as stored.
    std::vector<storage::ByteSpan> view_spans;
    std::vector<std::uint32_t> view_ends;

    friend bool operator==(const ExchangeCut&, const ExchangeCut&) = default;
};

[[nodiscard]] std::expected<ExchangeCut, ExchangeLoweringError> cut_exchange(
    const low::LowProgram& program, const low::LogicalExchange& exchange);

// The transfers of an exchange that follows one strided copy: rows of the
// geometry split at MAXIMUM_TRANSFER_WORDS words. The views' regions are not
// read. Rows of more bytes than a storage holds are refused before any is expanded.
[[nodiscard]] std::expected<std::vector<PendingTransfer>, ExchangeLoweringError>
prepare_planned_transfer(const low::LowProgram& program, const place::Placement& placement,
                         const low::LogicalExchange& exchange, const CopyGeometry& geometry);

// Merges every transfer into the last merged one when it continues it in the
// source and in every destination, up to MAXIMUM_TRANSFER_WORDS words.
[[nodiscard]] std::vector<PendingTransfer> coalesce_pending_transfers(
    std::vector<PendingTransfer> transfers);

// Gives every transfer that reads a repeat argument one source address per
// iteration (the live, first iteration's address first).
[[nodiscard]] std::expected<void, ExchangeLoweringError> attach_repeat_source_addresses(
    std::vector<PendingTransfer>& transfers, const RepeatInputs& repeat_inputs,
    const place::Placement& placement);

// Per tile, the address its only incoming transfer writes when exactly one
// transfer writes to it and to it alone; none otherwise.
[[nodiscard]] std::expected<std::vector<std::optional<std::uint32_t>>, ExchangeLoweringError>
incoming_bases(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

}  // namespace zelk::codegen::exchange

template <>
struct fmt::formatter<zelk::codegen::exchange::PendingTransfer> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::exchange::PendingTransfer& value,
                                         fmt::format_context& ctx) const;
};
