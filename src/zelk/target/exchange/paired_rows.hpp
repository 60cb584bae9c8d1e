#pragma once

// Rows of a 64-bit paired transfer: one sender sends 64-bit items to whole tile
// pairs at once (partners differ only in bit 1 of their physical ids). The
// sender row is the 32-bit multicast sender row with a paired send control; a
// receiver row is described by its receive events and encoded by the same event
// encoder that builds the merged tile programs.

#include <cstdint>
#include <expected>
#include <span>

#include "zelk/target/exchange/error.hpp"
#include "zelk/target/exchange/rows.hpp"
#include "zelk/target/topology.hpp"

namespace zelk::target::exchange {

// Fewest 64-bit items a paired transfer carries.
inline constexpr std::uint32_t MINIMUM_PAIRED_ITEMS = 64;

// `count` counts 64-bit items (64..=4148). The receivers must be complete pairs
// without the sender or its partner; rows follow their order.
[[nodiscard]] std::expected<MulticastPlan, ExchangeError> paired_multicast(
    const Topology& topology, std::uint16_t sender_logical,
    std::span<const std::uint16_t> receivers, std::uint32_t count);

// One paired receiver row. `minimum_double_mux` is the smallest
// `paired_time_to_mux` from the sender over all receivers of the transfer.
[[nodiscard]] std::expected<ExchangeRow, ExchangeError> paired_receiver_row(
    const Topology& topology, std::uint16_t sender_logical, std::uint16_t receiver_logical,
    std::uint32_t count, std::int32_t minimum_double_mux);

// Writes `send_control` (1..=7) into every payload send word of a sender row.
[[nodiscard]] std::expected<void, ExchangeError> set_sender_control(ExchangeRow& row,
                                                                    std::uint8_t send_control);

}  // namespace zelk::target::exchange
