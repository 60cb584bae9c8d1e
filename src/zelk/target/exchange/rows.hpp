#pragma once

// The rows of one transfer: short cycle-exact programs, one for the sender and
// one per receiver. The sender issues its first SEND at a chosen cycle; each
// receiver switches its incoming mux to the sender exactly when the first word
// arrives (the route model's mux time), holds it for the payload, switches it
// back to the idle value and sets its receive pointer at a fixed time relative
// to the source switch.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zelk/support/debug.hpp"
#include "zelk/target/exchange/error.hpp"
#include "zelk/target/topology.hpp"

namespace zelk::target::exchange {

// Nine words: SYNC first, RETURN last, zeros after RETURN.
using ExchangeRow = std::array<std::uint32_t, 9>;

// Receive pointer of a multicast receiver row until the real destination is
// written: the word address of byte 0x50000.
inline constexpr std::uint32_t DEFAULT_RECEIVE_POINTER = 0x14000;

// Largest transfer of one row pair, in 32-bit words (or 64-bit paired items).
inline constexpr std::uint32_t MAXIMUM_TRANSFER_WORDS = 4148;

// Fixed receive cycle of a point-to-point receiver row.
inline constexpr std::uint32_t POINT_TO_POINT_RECEIVE_CYCLE = 112;

struct MulticastPlan {
    ExchangeRow sender;
    // One row per receiver in the builder's receiver order. A point-to-point
    // plan holds one template instead: element 0 is the index of the word whose
    // mux value still has to be written, elements 1..8 the row's first words.
    std::vector<ExchangeRow> receivers;
};

// Word counts outside 1..=4148 give `Count`.
[[nodiscard]] std::expected<void, ExchangeError> validate_count(std::uint32_t count);

// Rows of a 32-bit transfer to any number of receivers; the earliest receiver is
// reached no earlier than `schedule_offset`.
[[nodiscard]] std::expected<MulticastPlan, ExchangeError> multicast(
    const Topology& topology, std::uint16_t sender_logical,
    std::span<const std::uint16_t> receiver_logical, std::uint32_t count,
    std::uint32_t schedule_offset);

// A receiver as the route model sees it from the sender.
struct MulticastReceiver {
    std::uint16_t physical = 0;
    std::int32_t mux_time = 0;  // `time_to_mux` from the sender
};

// The rows of `multicast` once the route model has been asked: the sender's
// physical id, its send control and every receiver's mux time in receiver order.
[[nodiscard]] std::expected<MulticastPlan, ExchangeError> multicast_rows(
    std::uint16_t sender_physical, std::uint32_t send_control,
    std::span<const MulticastReceiver> receivers, std::uint32_t count,
    std::uint32_t schedule_offset);

// Rows of a 32-bit transfer to one receiver whose data lands at its incoming
// base; the receiver row is a template (see `MulticastPlan::receivers`).
[[nodiscard]] std::expected<MulticastPlan, ExchangeError> point_to_point(
    const Topology& topology, std::uint16_t sender_logical, std::uint16_t receiver_logical,
    std::uint32_t count);

// The finished receiver row of a point-to-point template.
[[nodiscard]] std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(
    const ExchangeRow& row, std::uint16_t source_physical);

}  // namespace zelk::target::exchange

template <>
struct fmt::formatter<zelk::target::exchange::MulticastPlan> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::target::exchange::MulticastPlan& plan,
                                         fmt::format_context& ctx) const;
};
