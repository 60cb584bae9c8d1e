#pragma once

// The 32-bit words of exchange programs. Only the SEND encoder checks its
// operands; the other encoders keep the low bits of each field and drop the
// rest, which the exchange encoder relies on when it rewrites fields in place.

#include <cstdint>
#include <expected>

#include "zelk/target/exchange/error.hpp"

namespace zelk::target {

// SYNC with operand 3: opens every per-transfer row; never left in a finished
// per-tile program.
inline constexpr std::uint32_t SYNC_SUPERVISOR_INSTRUCTION = 0x41800003;

// RETURN: ends every exchange program; an idle tile's program is this word alone.
inline constexpr std::uint32_t RETURN_INSTRUCTION = 0x43a00000;

// DELAY: 19-bit cycle field; occupies field + 1 cycles.
[[nodiscard]] constexpr std::uint32_t encode_exchange_delay(std::uint32_t cycles) {
    return 0x40a00000u | (cycles & 0x7ffffu);
}
[[nodiscard]] constexpr std::uint32_t delay(std::uint32_t cycles) {
    return encode_exchange_delay(cycles);
}

// Timed PIC (incoming-control write): 7-bit delay, format-select bit, 18-bit value.
[[nodiscard]] constexpr std::uint32_t encode_exchange_delay_pic(std::uint32_t delay_field,
                                                                std::uint32_t format_select,
                                                                std::uint32_t value) {
    return 0x60000000u | ((delay_field & 0x7fu) << 19) | ((format_select & 1u) << 18) |
           (value & 0x3ffffu);
}
[[nodiscard]] constexpr std::uint32_t delay_pic(std::uint32_t delay_field,
                                                std::uint32_t format_select, std::uint32_t value) {
    return encode_exchange_delay_pic(delay_field, format_select, value);
}

// Timed XPIC (incoming-mux write): 12-bit delay, pair bit, 13-bit mux value.
[[nodiscard]] constexpr std::uint32_t encode_exchange_delay_xpic(std::uint32_t delay_field,
                                                                 std::uint32_t pair,
                                                                 std::uint32_t mux) {
    return 0x64000000u | ((delay_field & 0xfffu) << 14) | ((pair & 1u) << 13) | (mux & 0x1fffu);
}
[[nodiscard]] constexpr std::uint32_t delay_xpic(std::uint32_t delay_field, std::uint32_t pair,
                                                 std::uint32_t mux) {
    return encode_exchange_delay_xpic(delay_field, pair, mux);
}

// SEND of 1 to 64 words from an 18-bit word address. Fails with
// Schedule("send instruction operand") when a field does not fit.
[[nodiscard]] std::expected<std::uint32_t, exchange::ExchangeError> encode_send(
    std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word);

// SENDOFF: continues a send with a 12-bit count - 1 (split over two 6-bit
// fields) and an 11-bit word offset.
[[nodiscard]] constexpr std::uint32_t send_off(std::uint32_t count_minus_one,
                                               std::uint32_t direction, std::uint32_t base_word) {
    return 0x70000000u | ((count_minus_one & 63u) << 21) | (((count_minus_one >> 6) & 63u) << 14) |
           ((base_word & 0x7ffu) << 3) | (direction & 7u);
}

[[nodiscard]] constexpr bool is_send_off(std::uint32_t word) {
    return (word & 0xf8100000u) == 0x70000000u;
}

// A SENDPIC: a send carrying one incoming-control write.
[[nodiscard]] constexpr bool is_send_control(std::uint32_t word) {
    return (word & 0xf8100000u) == 0x70100000u;
}

// The first word of a SENDPICP: a send carrying two incoming-control writes.
[[nodiscard]] constexpr bool is_send_control_pair(std::uint32_t word) {
    return (word & 0xf0000000u) == 0xf0000000u;
}

// A SEND or a SENDOFF.
[[nodiscard]] constexpr bool is_payload_send(std::uint32_t word) {
    return (word & 0xf8000000u) == 0x78000000u || is_send_off(word);
}

}  // namespace zelk::target
