#pragma once

// Timings of rows placed at a schedule offset: when a sender row's payload
// leaves, and when a receiver row switches its mux to the source and back, sets
// its receive pointer and frees its tile. A row is walked from word 1 (word 0 is
// SYNC) up to its RETURN with a counter that starts at the offset; a timed PIC
// or XPIC takes effect at the counter after its own advance, the controls of a
// SENDPICP one cycle after the counter before it.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zelk/support/debug.hpp"
#include "zelk/target/exchange/error.hpp"
#include "zelk/target/exchange/rows.hpp"
#include "zelk/target/exchange/timing.hpp"

namespace zelk::target::exchange {

struct SenderRowTiming {
    std::uint32_t start_cycles = 0;    // before the first payload send word
    std::uint32_t end_cycles = 0;      // after the last payload send word
    std::uint32_t horizon_cycles = 0;  // at RETURN

    friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};

struct ScheduledSenderTiming {
    std::uint32_t payload_start = 0;
    std::uint32_t payload_end = 0;
    std::uint32_t horizon = 0;

    friend bool operator==(const ScheduledSenderTiming&, const ScheduledSenderTiming&) = default;
};

enum class ReceiveMode : std::uint8_t {
    Ordinary = 0,  // 32-bit words through the tile's own mux
    Paired64 = 1,  // 64-bit items received by a tile pair
};

struct ReceiveRowTiming {
    ReceiveMode mode = ReceiveMode::Ordinary;
    std::vector<ReceiveEvent> events;  // in row order
    std::optional<std::uint32_t> neutral_cycles;
    std::optional<std::uint32_t> source_cycles;
    std::optional<std::uint32_t> format_start_cycles;
    std::optional<std::uint32_t> format_end_cycles;
    std::optional<std::uint32_t> pointer_cycles;
    std::uint32_t horizon_cycles = 0;
    std::optional<std::uint32_t> pointer_address;  // byte address of the pointer write

    friend bool operator==(const ReceiveRowTiming&, const ReceiveRowTiming&) = default;
};

// A receiver row placed for a number of received items.
struct ScheduledReceiverWindow {
    std::vector<ReceiveEvent> events;  // sorted by cycles
    std::uint32_t source_start = 0;    // the tile's mux serves this transfer from here
    std::uint32_t source_end = 0;
    std::uint32_t payload_start = 0;  // data is written through the pointer from here
    std::uint32_t payload_end = 0;
    std::uint32_t horizon = 0;  // the row frees its tile here
    std::optional<std::uint32_t> pointer_address;

    friend bool operator==(const ScheduledReceiverWindow&,
                           const ScheduledReceiverWindow&) = default;
};

// The latest receive stream of a tile.
struct ReceiveStream {
    ReceiveMode mode = ReceiveMode::Ordinary;
    std::uint32_t source_end_cycles = 0;
    std::uint32_t pointer_end_cycles = 0;
    // Just past the stream's data: an ordinary row whose pointer address is this
    // continues the stream without a pointer write of its own.
    std::optional<std::uint32_t> next_address;

    friend bool operator==(const ReceiveStream&, const ReceiveStream&) = default;
};

[[nodiscard]] std::expected<SenderRowTiming, ExchangeError> sender_row_timing(
    const ExchangeRow& row, std::uint32_t schedule_offset);

[[nodiscard]] std::expected<ScheduledSenderTiming, ExchangeError> scheduled_sender_timing(
    const ExchangeRow& row, std::uint32_t schedule_offset);

[[nodiscard]] std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(
    const ExchangeRow& row, std::uint32_t schedule_offset);

// The timing of the same row decoded `offset` cycles later.
[[nodiscard]] std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing_from_base(
    const ReceiveRowTiming& base, std::uint32_t offset);

// `base` is the row decoded at offset 0. An ordinary row whose pointer address
// continues the previous ordinary stream drops its pointer write; the ordinary
// teardown always follows the received items directly.
[[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& base, std::uint32_t schedule_offset, std::uint32_t received_words,
    const std::optional<ReceiveStream>& previous);

}  // namespace zelk::target::exchange

template <>
struct fmt::formatter<zelk::target::exchange::ReceiveMode> : zelk::support::PlainFormatter {
    auto format(zelk::target::exchange::ReceiveMode mode, fmt::format_context& ctx) const {
        return fmt::format_to(
            ctx.out(), "{}",
            mode == zelk::target::exchange::ReceiveMode::Ordinary ? "Ordinary" : "Paired64");
    }
};

template <>
struct fmt::formatter<zelk::target::exchange::ReceiveStream> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::target::exchange::ReceiveStream& stream,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::target::exchange::SenderRowTiming> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::target::exchange::SenderRowTiming& value,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::target::exchange::ScheduledSenderTiming>
    : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::target::exchange::ScheduledSenderTiming& value,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::target::exchange::ReceiveRowTiming> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::target::exchange::ReceiveRowTiming& value,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::target::exchange::ScheduledReceiverWindow>
    : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(
        const zelk::target::exchange::ScheduledReceiverWindow& value,
        fmt::format_context& ctx) const;
};
