#pragma once

// A physical transfer copies a byte range of one tile to a byte address in each
// of one or more destination tiles within one exchange phase. Resolving it picks
// the row builder, builds the rows and writes the source address into the sender
// row and each destination address into its receiver row.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <vector>

#include "zelk/support/debug.hpp"
#include "zelk/target/exchange/error.hpp"
#include "zelk/target/exchange/rows.hpp"
#include "zelk/target/topology.hpp"

namespace zelk::target::exchange {

enum class TransferWidth : std::uint8_t {
    Word32 = 0,    // 32-bit words to any receivers
    Paired64 = 1,  // 64-bit items between tile pairs
};

// One destination: a logical tile and the byte address the data lands at there.
struct TransferEndpoint {
    std::uint16_t tile = 0;
    std::uint32_t address = 0;

    friend bool operator==(const TransferEndpoint&, const TransferEndpoint&) = default;
};

// The rows of a transfer with their addresses written.
struct ResolvedTransfer {
    std::uint16_t source = 0;
    // The sender's pair partner for a paired transfer: it stays reserved while
    // the paired send runs.
    std::optional<std::uint16_t> reserved_source;
    std::vector<std::uint16_t> receivers;  // destination tiles, in destination order
    std::uint32_t words = 0;               // items: 32-bit words or 64-bit pairs
    // The point-to-point receiver row keeps pointer value 0: its data lands at
    // the tile's incoming base.
    MulticastPlan plan;
};

struct PhysicalTransfer {
    std::uint16_t source = 0;
    // Element 0 is the live source address the encoded program reads from; in a
    // repeated region the list holds one address per iteration.
    std::vector<std::uint32_t> source_addresses;
    std::vector<TransferEndpoint> destinations;
    std::uint32_t words = 0;  // 32-bit words moved to each destination
    TransferWidth width = TransferWidth::Word32;

    // Items moved to each destination: the words, or half of them for a paired
    // transfer; none for an empty or unaligned payload.
    [[nodiscard]] std::optional<std::uint32_t> item_count() const;

    // The live source address; the list is never empty for a prepared transfer.
    [[nodiscard]] std::uint32_t source_address() const;

    [[nodiscard]] auto destination_tiles() const {
        return destinations | std::views::transform(&TransferEndpoint::tile);
    }

    // `incoming_base` is the first destination tile's incoming base in this
    // phase, if it has one: data landing there goes point-to-point.
    [[nodiscard]] std::expected<ResolvedTransfer, ExchangeError> resolve(
        const Topology& topology, std::optional<std::uint32_t> incoming_base) const;

    friend bool operator==(const PhysicalTransfer&, const PhysicalTransfer&) = default;
};

// Writes the source address into the first SEND of a sender row.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row,
                                                                      std::uint32_t byte_address);

// Writes the destination address into the first pointer write of a receiver row.
[[nodiscard]] std::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row,
                                                                        std::uint32_t byte_address);

// Writes a source address into a SEND or a payload-carrying SENDPICP word: in
// 32-bit words, or 64-bit units when bit 2 of the send control is set.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_instruction(
    std::uint32_t& instruction, std::uint32_t byte_address);

}  // namespace zelk::target::exchange

template <>
struct fmt::formatter<zelk::target::exchange::TransferWidth> : zelk::support::PlainFormatter {
    auto format(zelk::target::exchange::TransferWidth width, fmt::format_context& ctx) const {
        return fmt::format_to(
            ctx.out(), "{}",
            width == zelk::target::exchange::TransferWidth::Word32 ? "Word32" : "Paired64");
    }
};

template <>
struct fmt::formatter<zelk::target::exchange::TransferEndpoint> : zelk::support::PlainFormatter {
    auto format(const zelk::target::exchange::TransferEndpoint& endpoint,
                fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "TransferEndpoint({}, {})", endpoint.tile,
                              endpoint.address);
    }
};

template <>
struct fmt::formatter<zelk::target::exchange::PhysicalTransfer> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::target::exchange::PhysicalTransfer& value,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::target::exchange::ResolvedTransfer> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::target::exchange::ResolvedTransfer& value,
                                         fmt::format_context& ctx) const;
};
