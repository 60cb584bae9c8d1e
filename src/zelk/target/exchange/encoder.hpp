#pragma once

// Merges the outgoing messages and incoming-control writes placed on one tile's
// timeline into that tile's single exchange program for a phase.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk/support/debug.hpp"
#include "zelk/target/exchange/error.hpp"
#include "zelk/target/exchange/rows.hpp"
#include "zelk/target/exchange/timing.hpp"

namespace zelk::target::exchange {

// One outgoing message on a tile's timeline: its sender row (source address and
// send control already set), the cycle its SEND begins and the cycle its last
// payload word has gone. One word (or one 64-bit item) leaves per cycle.
struct ScheduledSenderRow {
    ExchangeRow row{};
    std::uint32_t start_cycles = 0;
    std::uint32_t end_cycles = 0;

    friend bool operator==(const ScheduledSenderRow&, const ScheduledSenderRow&) = default;
};

// The SEND word of a sender row and the row's payload size in words.
struct SenderPayload {
    std::uint32_t initial_instruction = 0;
    std::uint32_t words = 0;

    friend bool operator==(const SenderPayload&, const SenderPayload&) = default;
};

// How far the encoding of one message has got.
struct SenderProgress {
    std::uint32_t remaining = 0;  // payload words not sent yet
    std::uint32_t sent = 0;       // payload words already sent
    bool started = false;         // whether the message's SEND is out

    friend bool operator==(const SenderProgress&, const SenderProgress&) = default;
};

// The tile's program: idle time as DELAY words, controls between messages as
// timed words or zero-payload SENDPICPs, each message as a SEND and SENDOFFs
// with the controls that fall inside it fused in, then RETURN. No SYNC. Its
// cycle count equals `horizon_cycles`. Senders and events may come in any order.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> build_scheduled_program(
    std::span<const ScheduledSenderRow> senders, std::span<const ReceiveEvent> receive_events,
    std::uint32_t horizon_cycles);

// Encodes one message starting at its `start_cycles`, with `controls` (sorted by
// cycles, validated) riding on its payload words.
[[nodiscard]] std::expected<void, ExchangeError> append_sender_message(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
    const ScheduledSenderRow& sender, std::span<const ReceiveEvent> controls);

// Emits the next `count` payload words of a message as plain SEND / SENDOFF
// words. With `final_word_parity`, the word count afterwards must have that
// parity, because a SENDPICP follows.
[[nodiscard]] std::expected<void, ExchangeError> emit_sender_words(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
    std::uint32_t initial_instruction, std::uint32_t direction, SenderProgress& progress,
    std::uint32_t count, std::optional<std::uint32_t> final_word_parity);

[[nodiscard]] std::expected<SenderPayload, ExchangeError> sender_payload(const ExchangeRow& row);

// The SEND word with its count field set to `words` (1 to 64).
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> resize_send(std::uint32_t instruction,
                                                                      std::uint32_t words);

}  // namespace zelk::target::exchange

template <>
struct fmt::formatter<zelk::target::exchange::ScheduledSenderRow> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::target::exchange::ScheduledSenderRow& sender,
                                         fmt::format_context& ctx) const;
};
