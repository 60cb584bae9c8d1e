#pragma once

// Places the resolved transfers of one exchange phase on per-tile timelines and
// encodes one program per tile when the phase is complete.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zelk/target/exchange/error.hpp"
#include "zelk/target/exchange/tile_schedule.hpp"
#include "zelk/target/exchange/transfers.hpp"

namespace zelk::target::exchange {

// When a transfer placed at some offset moves its payload, per side.
struct PhaseTransferTiming {
    std::uint32_t payload_start = 0;
    std::uint32_t payload_end = 0;
    std::uint32_t sender_horizon = 0;
    // One entry per receiver, in the transfer's receiver order.
    std::vector<std::uint32_t> receiver_payload_starts;
    std::vector<std::uint32_t> receiver_payload_ends;
    std::vector<std::uint32_t> receiver_horizons;
    // The largest of the sender's and the receivers' horizons.
    std::uint32_t horizon = 0;

    // The cycle at which the payload has arrived everywhere.
    [[nodiscard]] std::uint32_t payload_completion() const;

    friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};

// The encoded phase.
struct PhasePrograms {
    // Per tile its program, or none for a tile that takes no part.
    std::vector<std::optional<std::vector<std::uint32_t>>> programs;
    std::vector<std::uint32_t> tile_event_cycles;
    // The largest of `tile_event_cycles`, 0 without tiles.
    std::uint32_t event_cycles = 0;

    friend bool operator==(const PhasePrograms&, const PhasePrograms&) = default;
};

// A resolved transfer whose receiver rows are decoded at offset 0 when first
// needed and then kept: placing one transfer times its rows at many offsets.
// Borrows the transfer.
class DecodedTransfer {
  public:
    explicit DecodedTransfer(const ResolvedTransfer& transfer);

    [[nodiscard]] const ResolvedTransfer& transfer() const { return *transfer_; }

    // The row of receiver `receiver` (below the number of receiver rows)
    // decoded at offset 0, or the error decoding it gives.
    [[nodiscard]] std::expected<const ReceiveRowTiming*, ExchangeError> receiver_timing(
        std::size_t receiver);

  private:
    const ResolvedTransfer* transfer_;
    std::vector<std::optional<std::expected<ReceiveRowTiming, ExchangeError>>> receivers_;
};

// The timelines of one phase. A plain value: copying it copies every timeline,
// so a caller can finish a copy to learn whether the phase encodes so far.
struct PhaseProgramBuilder {
    // One timeline per logical tile, indexed by tile number.
    std::vector<TileProgramSchedule> tile_states;

    explicit PhaseProgramBuilder(std::uint16_t tile_count) : tile_states(tile_count) {}

    // The largest tile horizon, 0 without tiles.
    [[nodiscard]] std::uint32_t event_cycles() const;

    // The timing the transfer would have at the offset; the builder is unchanged.
    [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> transfer_timing_at(
        const ResolvedTransfer& transfer, std::uint32_t schedule_offset) const;
    [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> transfer_timing_at(
        DecodedTransfer& decoded, std::uint32_t schedule_offset) const;

    // Places the transfer on its sender, reserved partner and receivers, all or
    // nothing: on failure the builder is as before.
    [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> append_transfer_at(
        const ResolvedTransfer& transfer, std::uint32_t schedule_offset);
    [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> append_transfer_at(
        DecodedTransfer& decoded, std::uint32_t schedule_offset);

    // The earliest offset from `requested` at which the transfer fits and every
    // touched tile program still encodes.
    [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(
        const ResolvedTransfer& transfer, std::uint32_t requested) const;

    // The same without trial encodings: cheaper, but the finished phase may fail
    // to encode ("SENDPICP instruction alignment").
    [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_deferred(
        const ResolvedTransfer& transfer, std::uint32_t requested) const;

    [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_impl(
        const ResolvedTransfer& transfer, std::uint32_t requested, bool validate_encoding) const;
    [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_impl(
        DecodedTransfer& decoded, std::uint32_t requested, bool validate_encoding) const;

    // Whether the sender's and every receiver's program would still encode with
    // the transfer at the offset; the builder is unchanged.
    [[nodiscard]] std::expected<void, ExchangeError> transfer_is_encodable_at(
        const ResolvedTransfer& transfer, std::uint32_t schedule_offset) const;

    // Encodes and validates the program of every tile that takes part. Reading
    // only: finishing leaves the builder usable, so trial finishes need no copy.
    [[nodiscard]] std::expected<PhasePrograms, ExchangeError> finish() const;

    friend bool operator==(const PhaseProgramBuilder&, const PhaseProgramBuilder&) = default;
};

}  // namespace zelk::target::exchange
