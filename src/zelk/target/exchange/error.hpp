#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <variant>

#include "zelk/support/debug.hpp"

namespace zelk::target::exchange {

// Why the topology, an instruction-word encoder or the exchange encoder refused
// its input. It has no message text: it prints as its variant name and fields.
struct ExchangeError {
    // A logical tile outside the topology.
    struct Tile {
        std::uint16_t tile = 0;
        friend bool operator==(const Tile&, const Tile&) = default;
    };
    // One tile where two distinct tiles are needed.
    struct DuplicateTile {
        friend bool operator==(const DuplicateTile&, const DuplicateTile&) = default;
    };
    // A transfer word count the transfer form cannot carry.
    struct Count {
        std::uint32_t words = 0;
        friend bool operator==(const Count&, const Count&) = default;
    };
    // A receiver set the transfer form cannot serve.
    struct ReceiverSet {
        friend bool operator==(const ReceiverSet&, const ReceiverSet&) = default;
    };
    // A scheduling or encoding rule that does not hold, named by a fixed
    // lower-case phrase. The phrase must have static storage: it is never
    // formatted at run time.
    struct Schedule {
        std::string_view phrase;
        friend bool operator==(const Schedule&, const Schedule&) = default;
    };
    // Vocabulary of the target's offset plans; nothing here raises it.
    struct PlanOffsetRange {
        std::uint32_t cycles = 0;
        std::uint32_t maximum = 0;
        friend bool operator==(const PlanOffsetRange&, const PlanOffsetRange&) = default;
    };
    // A byte address a send or receive word cannot carry.
    struct Address {
        std::uint32_t address = 0;
        friend bool operator==(const Address&, const Address&) = default;
    };
    // Vocabulary of the target's host exchange; nothing here raises it.
    struct HostPacket {
        friend bool operator==(const HostPacket&, const HostPacket&) = default;
    };

    using Variant = std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, PlanOffsetRange,
                                 Address, HostPacket>;

    Variant value;

    // Implicit from each variant, so `std::unexpected(ExchangeError::Count{n})` converts.
    constexpr ExchangeError(Tile v) : value(v) {}             // NOLINT: implicit by design
    constexpr ExchangeError(DuplicateTile v) : value(v) {}    // NOLINT: implicit by design
    constexpr ExchangeError(Count v) : value(v) {}            // NOLINT: implicit by design
    constexpr ExchangeError(ReceiverSet v) : value(v) {}      // NOLINT: implicit by design
    constexpr ExchangeError(Schedule v) : value(v) {}         // NOLINT: implicit by design
    constexpr ExchangeError(PlanOffsetRange v) : value(v) {}  // NOLINT: implicit by design
    constexpr ExchangeError(Address v) : value(v) {}          // NOLINT: implicit by design
    constexpr ExchangeError(HostPacket v) : value(v) {}       // NOLINT: implicit by design

    friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

}  // namespace zelk::target::exchange

template <>
struct fmt::formatter<zelk::target::exchange::ExchangeError> : zelk::support::DebugAwareFormatter {
    fmt::format_context::iterator format(const zelk::target::exchange::ExchangeError& error,
                                         fmt::format_context& ctx) const;
};
