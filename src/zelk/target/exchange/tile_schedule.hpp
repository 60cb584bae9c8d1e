#pragma once

// One tile's timeline in an exchange phase: the messages it sends, the timed
// incoming-control writes of every stream it receives, and its horizon.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zelk/target/exchange/encoder.hpp"
#include "zelk/target/exchange/error.hpp"
#include "zelk/target/exchange/row_timing.hpp"
#include "zelk/target/exchange/rows.hpp"
#include "zelk/target/exchange/timing.hpp"

namespace zelk::target::exchange {

// A receiver row checked against a tile's timeline and not yet placed.
struct PlannedReceiver {
    ScheduledReceiverWindow window;
    // The stream the tile receives once the row is placed.
    ReceiveStream stream;
    // The index in `receive_events` of the teardown the row's source switch
    // replaces, if any.
    std::optional<std::size_t> replaced_teardown;

    friend bool operator==(const PlannedReceiver&, const PlannedReceiver&) = default;
};

// A plain value: copies are independent, which the phase builder relies on for
// all-or-nothing appends and trial encodings. It only grows: nothing placed is
// removed except the teardown that a back-to-back ordinary stream replaces.
struct TileProgramSchedule {
    // In the order they were appended.
    std::vector<ScheduledSenderRow> senders;
    // In the order they were appended; sorted only when encoded.
    std::vector<ReceiveEvent> receive_events;
    // The tile's horizon so far; 0 means the tile takes no part in the phase.
    std::uint32_t event_cycles = 0;
    // The last receive stream appended.
    std::optional<ReceiveStream> receive_stream;

    // Places the sender row at the offset. Fails when it overlaps a message
    // already placed, or when a receive control falls on its first two cycles
    // (the encoder has no word to carry it there).
    [[nodiscard]] std::expected<void, ExchangeError> append_sender_at(
        const ExchangeRow& row, std::uint32_t schedule_offset);

    // What append_sender_at would place, checked but not placed; `place_sender`
    // then places it.
    [[nodiscard]] std::expected<ScheduledSenderRow, ExchangeError> plan_sender_at(
        const ExchangeRow& row, std::uint32_t schedule_offset,
        std::uint32_t& horizon_cycles) const;
    void place_sender(ScheduledSenderRow sender, std::uint32_t horizon_cycles);

    // The earliest offset from `requested` at which append_sender_at succeeds.
    [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_sender_offset(
        const ExchangeRow& row, std::uint32_t requested) const;

    // Places the receiver row at the offset for `received_words` items,
    // continuing the current receive stream where it can.
    [[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> append_receiver_at(
        const ExchangeRow& row, std::uint32_t schedule_offset, std::uint32_t received_words);

    // What append_receiver_at would place, checked but not placed;
    // `place_receiver` then places it.
    [[nodiscard]] std::expected<PlannedReceiver, ExchangeError> plan_receiver_at(
        const ExchangeRow& row, std::uint32_t schedule_offset,
        std::uint32_t received_words) const;
    void place_receiver(const PlannedReceiver& planned);

    // The earliest offset from `requested` at which the receiver row neither
    // overtakes the current stream nor collides with controls or sends already
    // placed.
    [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_receiver_offset(
        const ExchangeRow& row, std::uint32_t received_words, std::uint32_t requested) const;

    // The tile's encoded program; it ends exactly at `event_cycles`.
    [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> finish() const;

    friend bool operator==(const TileProgramSchedule&, const TileProgramSchedule&) = default;
};

}  // namespace zelk::target::exchange
