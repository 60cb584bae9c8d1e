#pragma once

// Cycle arithmetic of exchange words and the encoding of a tile's receive
// controls.
//
// A program starts at cycle 0 of its phase and each word occupies
// `instruction_advance` cycles after the one before it. A timed PIC or XPIC
// issued at cycle s with delay field d takes effect at s + d + 1; a control
// fused into a SENDPIC or SENDPICP takes effect one cycle after that word
// begins. SYNC and RETURN take no time. A SENDPICP is two words and its second
// word is never classified on its own: every walker steps over it.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk/support/debug.hpp"
#include "zelk/target/exchange/error.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {

// The idle value a receiver's incoming multiplexer returns to after a payload.
inline constexpr std::uint32_t NEUTRAL_MUX_VALUE = 0x640;

// The most cycles one DELAY word covers (cycle field 0x7ffff).
inline constexpr std::uint32_t MAXIMUM_DELAY_CYCLES = 0x80000;

enum class ReceiveEventKind : std::uint8_t {
    OrdinarySource = 0,   // XPIC: the mux switches to a source
    OrdinaryNeutral = 1,  // XPIC: the mux returns to the idle value
    PairedSource = 2,     // XPIC with the pair bit
    PairedNeutral = 3,    // XPIC with the pair bit, idle value
    Pointer = 4,          // PIC: the receive pointer
    Format = 5,           // PIC with the format bit: the paired format register
};

[[nodiscard]] constexpr bool is_pic(ReceiveEventKind kind) {
    return kind == ReceiveEventKind::Pointer || kind == ReceiveEventKind::Format;
}
[[nodiscard]] constexpr bool is_xpic(ReceiveEventKind kind) {
    return !is_pic(kind);
}

[[nodiscard]] constexpr bool is_timed_pic(std::uint32_t word) {
    return word >= 0x60000000u && word <= 0x63ffffffu;
}
[[nodiscard]] constexpr bool is_timed_xpic(std::uint32_t word) {
    return word >= 0x64000000u && word <= 0x67ffffffu;
}

[[nodiscard]] constexpr bool is_delay(std::uint32_t word) {
    return word >= 0x40a00000u && word <= 0x40a7ffffu;
}
[[nodiscard]] constexpr bool is_send(std::uint32_t word) {
    return (word & 0xf8000000u) == 0x78000000u;
}

// Words the instruction starting with `word` spans: a SENDPICP takes two.
[[nodiscard]] constexpr std::uint32_t instruction_word_count(std::uint32_t word) {
    return is_send_control_pair(word) ? 2 : 1;
}

// The kind of the control a timed PIC or XPIC word writes; none for any other word.
[[nodiscard]] std::optional<ReceiveEventKind> receive_event_kind(std::uint32_t word);

// One timed write of a receiving tile's incoming controls.
struct ReceiveEvent {
    std::uint32_t cycles = 0;  // when the write takes effect
    std::uint32_t instruction =
        0;  // the timed PIC or XPIC word; its delay is rewritten on encoding
    ReceiveEventKind kind = ReceiveEventKind::OrdinarySource;

    friend bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

// Cycles the word occupies; 0 for SYNC, RETURN and unknown words.
[[nodiscard]] std::uint32_t instruction_advance(std::uint32_t instruction);

// The longest advance a timed PIC (128) or XPIC (4096) can take; none otherwise.
[[nodiscard]] std::optional<std::uint32_t> maximum_timed_instruction_advance(
    std::uint32_t instruction);

// Rewrites the delay field of a DELAY, timed PIC or timed XPIC so that the word
// occupies `advance` cycles.
[[nodiscard]] std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                                         std::uint32_t advance);

// Pads from `event_cycles` to `target_cycles` with the fewest DELAY words.
[[nodiscard]] std::expected<void, ExchangeError> append_plain_delay(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles, std::uint32_t target_cycles);

// Pads the same gap so that the next word lands at an index of `word_parity`
// (0 or 1): a SENDPICP must start at an even word index.
[[nodiscard]] std::expected<void, ExchangeError> append_plain_delay_aligned(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles, std::uint32_t target_cycles,
    std::uint32_t word_parity);

// A PIC and an XPIC control on one cycle fit one SENDPICP.
[[nodiscard]] bool receive_events_can_share_instruction(const ReceiveEvent& left,
                                                        const ReceiveEvent& right);

// Events sorted by cycles: each cycle holds one event, or a PIC and an XPIC.
[[nodiscard]] std::expected<void, ExchangeError> validate_receive_events(
    std::span<const ReceiveEvent> events);

// The SENDPIC word sending count_minus_one + 1 payload words with one control.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_send_control(
    std::uint32_t count_minus_one, const ReceiveEvent& event);

// The two SENDPICP words sending count_minus_one + 1 words from
// `source_word_address` (send control 0: nothing) with a PIC and an XPIC control.
[[nodiscard]] std::expected<std::array<std::uint32_t, 2>, ExchangeError> encode_send_control_pair(
    std::uint32_t count_minus_one, std::uint32_t source_word_address, std::uint32_t send_control,
    std::span<const ReceiveEvent> events);

// Encodes validated events (sorted by cycles) of a stretch in which the tile
// sends nothing, and pads to `horizon_cycles`. May leave words pushed on
// failure; callers drop the whole list then.
[[nodiscard]] std::expected<void, ExchangeError> append_receive_events(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
    std::span<const ReceiveEvent> events, std::uint32_t horizon_cycles, bool align_control_pairs);

// Total cycles of a program: the cycle at which its RETURN is reached.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> plan_event_cycles(
    std::span<const std::uint32_t> row);

}  // namespace zelk::target::exchange

template <>
struct fmt::formatter<zelk::target::exchange::ReceiveEventKind> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(zelk::target::exchange::ReceiveEventKind kind,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::target::exchange::ReceiveEvent> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::target::exchange::ReceiveEvent& event,
                                         fmt::format_context& ctx) const;
};
