#pragma once

// Reads encoded exchange programs back: decodes words into operations with
// their cycle costs, stamps a whole program with offsets and cycles, and proves
// a tile's program against the schedule it was encoded from.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/support/debug.hpp"
#include "zelk/target/exchange/error.hpp"
#include "zelk/target/exchange/tile_schedule.hpp"

namespace zelk::target::exchange {

enum class IncomingControlStream : std::uint8_t {
    Pic = 0,   // the incoming pointer and format register
    Xpic = 1,  // the incoming multiplexer
};

// One write of an incoming-control register. `value` is the 19-bit PIC field
// (format bit 18, pointer value 17..0) or the 14-bit XPIC field (pair bit 13,
// mux value 12..0).
struct IncomingControl {
    IncomingControlStream stream = IncomingControlStream::Pic;
    std::uint32_t value = 0;

    friend bool operator==(const IncomingControl&, const IncomingControl&) = default;
};

// Sort key of controls that take effect on the same cycle: PIC before XPIC.
[[nodiscard]] constexpr std::pair<std::uint8_t, std::uint32_t> control_key(
    const IncomingControl& control) {
    return {static_cast<std::uint8_t>(control.stream), control.value};
}

// Which word carried a send.
enum class SendEncoding : std::uint8_t {
    Explicit,  // SEND
    Offset,    // SENDOFF
    Pic,       // SENDPIC
    PicPair,   // SENDPICP
};

// One decoded instruction.
struct PlanOperation {
    struct Delay {
        friend bool operator==(const Delay&, const Delay&) = default;
    };
    struct IncomingControl {
        exchange::IncomingControl control;
        friend bool operator==(const IncomingControl&, const IncomingControl&) = default;
    };
    struct Send {
        SendEncoding encoding = SendEncoding::Explicit;
        std::uint32_t words = 0;                   // payload words: count field + 1
        std::uint32_t raw_operand = 0;             // the address or value field as encoded
        std::optional<std::uint8_t> send_control;  // absent for SENDPIC
        // None for SEND and SENDOFF, one for SENDPIC, XPIC then PIC for SENDPICP.
        std::vector<exchange::IncomingControl> controls;
        friend bool operator==(const Send&, const Send&) = default;
    };
    struct Sync {
        std::uint8_t operand = 0;
        friend bool operator==(const Sync&, const Sync&) = default;
    };
    struct Return {
        friend bool operator==(const Return&, const Return&) = default;
    };
    struct Unknown {
        std::uint32_t word = 0;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    using Variant = std::variant<Delay, IncomingControl, Send, Sync, Return, Unknown>;

    Variant value;

    // Implicit from each variant, like the error types.
    template <class V>
    requires std::is_constructible_v<Variant, V>
    constexpr PlanOperation(V variant) : value(std::move(variant)) {}  // NOLINT: implicit by design

    friend bool operator==(const PlanOperation&, const PlanOperation&) = default;
};

// An operation with the cycles it occupies and the words it consumed (2 for a
// SENDPICP, else 1).
struct DecodedOperation {
    PlanOperation operation;
    std::uint32_t cycles = 0;
    std::uint32_t words = 0;

    friend bool operator==(const DecodedOperation&, const DecodedOperation&) = default;
};

struct DecodedPlanInstruction {
    std::uint32_t word_offset = 0;         // index of its first word
    std::optional<std::uint32_t> address;  // byte address of its first word, when asked for
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;
    PlanOperation operation;

    friend bool operator==(const DecodedPlanInstruction&, const DecodedPlanInstruction&) = default;
};

struct PlanProgramDiagnostic {
    std::vector<DecodedPlanInstruction> instructions;
    std::uint32_t event_cycles = 0;  // end of the last instruction, 0 when empty
    std::uint32_t row_words = 0;

    friend bool operator==(const PlanProgramDiagnostic&, const PlanProgramDiagnostic&) = default;
};

// Decodes the instruction at `offset`, which must lie inside `words`.
[[nodiscard]] std::expected<DecodedOperation, ExchangeError> decode_operation(
    std::span<const std::uint32_t> words, std::size_t offset);

// Decodes a whole program; with a base address every instruction gets the byte
// address of its first word.
[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> base_address);

// Proves a tile's encoded program against its schedule: the same length in
// cycles, only known words, exactly the scheduled incoming-control writes, and
// sends that cover exactly the scheduled messages. `tile` only names the tile
// in the mismatch log event.
[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::size_t tile, const TileProgramSchedule& schedule, std::span<const std::uint32_t> words);

}  // namespace zelk::target::exchange

template <>
struct fmt::formatter<zelk::target::exchange::IncomingControlStream>
    : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(zelk::target::exchange::IncomingControlStream stream,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::target::exchange::IncomingControl> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::target::exchange::IncomingControl& control,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::target::exchange::PlanOperation> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::target::exchange::PlanOperation& operation,
                                         fmt::format_context& ctx) const;
};
