/*
 * Turns a PhysicalTransfer into instruction rows with concrete addresses, or reports why it
 * cannot. resolve checks the source list and payload size, picks one of three row builders, then
 * passes the rows to the patch functions, which overwrite only the 18-bit address field of an
 * encoded word. Sender addresses go through patch_sender_address to patch_sender_instruction,
 * while receiver rows have their own scan. Failures travel back as ExchangeError through ZELK_TRY,
 * and no partly patched plan reaches the caller because the result is a local until the end. The
 * formatters at the bottom print both transfer types.
 */
#include "zelk/target/exchange/transfers.hpp"

#include <fmt/ranges.h>

#include <string>

#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/target/exchange/paired_rows.hpp"
#include "zelk/target/exchange/timing.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

// Word addresses of send and pointer fields are 18 bits wide.
constexpr std::uint32_t MAXIMUM_WORD_ADDRESS = 0x3ffff;

}  // namespace

std::optional<std::uint32_t> PhysicalTransfer::item_count() const {
    const std::uint32_t divisor = width == TransferWidth::Paired64 ? 2 : 1;
    // Zero has to be tested on its own, since 0 % divisor is 0 and would pass as aligned. For
    // Paired64, 256 words give 128 items and 7 words give none.
    if (words == 0 || words % divisor != 0) return std::nullopt;
    return words / divisor;
}

std::uint32_t PhysicalTransfer::source_address() const {
    // An empty list here breaks an invariant, whereas resolve reports the same condition as an
    // ordinary Schedule error.
    if (source_addresses.empty()) support::fail_invariant("a transfer has a live source address");
    return source_addresses.front();
}

std::expected<ResolvedTransfer, ExchangeError> PhysicalTransfer::resolve(
    const Topology& topology, std::optional<std::uint32_t> incoming_base) const {
    // Must come before front(), which is undefined on an empty vector.
    if (source_addresses.empty())
        return std::unexpected(ExchangeError::Schedule{"missing transfer source address"});
    const std::uint32_t source_byte_address = source_addresses.front();
    const auto items = item_count();
    if (!items) return std::unexpected(ExchangeError::Schedule{"unaligned transfer payload"});

    ResolvedTransfer resolved{.source = source,
                              .reserved_source = std::nullopt,
                              .receivers = {},
                              .words = *items,
                              .plan = {}};
    resolved.receivers.reserve(destinations.size());
    for (const std::uint16_t tile : destination_tiles()) resolved.receivers.push_back(tile);

    // Point-to-point needs exactly one destination, and the size test also guards front(). An
    // empty incoming_base never equals an address, so it falls through to multicast.
    const bool point = width == TransferWidth::Word32 && destinations.size() == 1 &&
                       incoming_base == destinations.front().address;
    if (width == TransferWidth::Paired64) {
        const std::uint16_t partner = ZELK_TRY(topology.paired_logical(source));
        // The builder takes 64-bit items, not words: 128 words are passed as 64.
        resolved.plan = ZELK_TRY(paired_multicast(topology, source, resolved.receivers, *items));
        resolved.reserved_source = partner;
    } else if (point) {
        resolved.plan = ZELK_TRY(point_to_point(topology, source, resolved.receivers[0], *items));
        const std::uint16_t source_physical = ZELK_TRY(topology.physical(source));
        // The receiver row is completed with the source's physical tile number, so the logical id
        // has to be translated first.
        resolved.plan.receivers[0] =
            ZELK_TRY(finalize_point_receiver(resolved.plan.receivers[0], source_physical));
    } else {
        resolved.plan = ZELK_TRY(multicast(topology, source, resolved.receivers, *items, 0));
    }

    ZELK_TRY(patch_sender_address(resolved.plan.sender, source_byte_address));
    // A point-to-point receiver must keep pointer 0, so only the sender is patched there.
    // Otherwise row i is paired with destination i, which relies on the builders keeping the order
    // of the receivers they were given.
    if (!point) {
        for (std::size_t i = 0; i < destinations.size(); ++i)
            ZELK_TRY(patch_receiver_address(resolved.plan.receivers[i], destinations[i].address));
    }
    return resolved;
}

std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row,
                                                        std::uint32_t byte_address) {
    // Stepping by whole instructions keeps the second word of a two-word instruction from being
    // mistaken for a SEND.
    for (std::size_t i = 0; i < row.size(); i += instruction_word_count(row[i]))
        if (is_send(row[i])) return patch_sender_instruction(row[i], byte_address);
    return std::unexpected(ExchangeError::Address{byte_address});
}

std::expected<void, ExchangeError> patch_sender_instruction(std::uint32_t& instruction,
                                                            std::uint32_t byte_address) {
    const std::uint32_t send_control = instruction & 7u;
    // A SENDPICP whose send control is 0 has no address to fill in and is rejected.
    const bool carries_address =
        is_send(instruction) || (is_send_control_pair(instruction) && send_control != 0);
    if (!carries_address) return std::unexpected(ExchangeError::Address{byte_address});
    // Send control 5 has bit 2 set, so the address counts 8-byte units: 0x1008 becomes 0x201.
    // Control 3 counts 4-byte units, so 0x40 becomes 0x10.
    const std::uint32_t unit_shift = (send_control & 4u) != 0 ? 3 : 2;
    const std::uint32_t word_address = byte_address >> unit_shift;
    // The low bits must be zero or the shift would silently drop them. The largest address is
    // 0xffffc in 4-byte units and 0x1ffff8 in 8-byte units.
    if ((byte_address & ((1u << unit_shift) - 1)) != 0 || word_address > MAXIMUM_WORD_ADDRESS)
        return std::unexpected(ExchangeError::Address{byte_address});
    // Clears bits 3 to 20 before inserting, so an address already there leaves no trace; the
    // control bits below and the opcode bits above survive. The word changes only after the checks
    // pass.
    instruction = (instruction & ~(MAXIMUM_WORD_ADDRESS << 3)) | (word_address << 3);
    return {};
}

std::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row,
                                                          std::uint32_t byte_address) {
    // Receiver pointers count 32-bit words even for paired transfers, so 0x60008 becomes 0x18002.
    const std::uint32_t word_address = byte_address >> 2;
    if ((byte_address & 3u) != 0 || word_address > MAXIMUM_WORD_ADDRESS)
        return std::unexpected(ExchangeError::Address{byte_address});
    for (std::size_t i = 0; i < row.size(); ++i) {
        const std::uint32_t word = row[i];
        if (is_send_control_pair(word)) {
            if (i + 1 == row.size())
                return std::unexpected(ExchangeError::Schedule{"truncated SENDPICP payload"});
            // Format bit 0: the pair's PIC control is a pointer write.
            if (((word >> 27) & 1u) == 0) {
                row[i + 1] = (row[i + 1] & ~MAXIMUM_WORD_ADDRESS) | word_address;
                return {};
            }
            // Together with the loop's own increment this steps over the payload word, which could
            // otherwise look like a pointer write.
            ++i;
            continue;
        }
        // Bit 18 clear marks a pointer write; a timed PIC with it set writes the format and is
        // passed over.
        if (is_timed_pic(word) && ((word >> 18) & 1u) == 0) {
            row[i] = (word & ~MAXIMUM_WORD_ADDRESS) | word_address;
            return {};
        }
    }
    return std::unexpected(ExchangeError::Address{byte_address});
}

}  // namespace zelk::target::exchange

fmt::format_context::iterator fmt::formatter<zelk::target::exchange::PhysicalTransfer>::format(
    const zelk::target::exchange::PhysicalTransfer& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "PhysicalTransfer {{ source: {}, source_addresses: {}, destinations: {}, "
                          "words: {}, width: {} }}",
                          value.source, value.source_addresses, value.destinations, value.words,
                          value.width);
}

fmt::format_context::iterator fmt::formatter<zelk::target::exchange::ResolvedTransfer>::format(
    const zelk::target::exchange::ResolvedTransfer& value, fmt::format_context& ctx) const {
    // The optional is rendered by hand as Some(n) or None before being placed in the format
    // string.
    const std::string reserved =
        value.reserved_source ? fmt::format("Some({})", *value.reserved_source) : "None";
    return fmt::format_to(ctx.out(),
                          "ResolvedTransfer {{ source: {}, reserved_source: {}, receivers: {}, "
                          "words: {}, plan: {} }}",
                          value.source, reserved, value.receivers, value.words, value.plan);
}
