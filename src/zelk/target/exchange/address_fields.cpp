/*
 * Walks encoded exchange programs word by word. One walk clears address fields in a copy of the
 * row, the other lists the words that carry a source address with the bytes sent before them. Both
 * step two words past a send-control pair, so its second word is not decoded as an instruction.
 */
#include "zelk/target/exchange/address_fields.hpp"

#include <optional>

#include "zelk/support/checked.hpp"
#include "zelk/target/exchange/timing.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

// The source address is an 18-bit field starting at bit 3, above the three low control bits.
constexpr std::uint32_t SEND_ADDRESS_BITS = 0x3ffffu << 3;
constexpr std::uint32_t PIC_VALUE_BITS = 0x3ffffu;

std::unexpected<ExchangeError> schedule_error(std::string_view phrase) {
    return std::unexpected<ExchangeError>(ExchangeError::Schedule{phrase});
}

}  // namespace

std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> row) {
    std::vector<std::uint32_t> words(row.begin(), row.end());
    for (std::size_t i = 0; i < words.size();) {
        std::uint32_t& word = words[i];
        if (is_send_control_pair(word)) {
            // Low bits of zero mean the pair sends no payload, so its source field is left as it
            // was.
            if ((word & 7u) != 0) word &= ~SEND_ADDRESS_BITS;
            const bool pointer_write = (word & (1u << 27)) == 0;
            // Bit 27 clear marks a pointer write, whose value sits in the low 18 bits of the
            // second word. With the bit set the second word is a format value and stays, and a
            // first word that ends the row has no second word to clear.
            if (pointer_write && i + 1 < words.size()) words[i + 1] &= ~PIC_VALUE_BITS;
            i += 2;
            continue;
        }
        if (is_send(word)) {
            word &= ~SEND_ADDRESS_BITS;
        } else if (is_send_control(word) && ((word >> 18) & 3u) == 2) {
            word &= ~PIC_VALUE_BITS;
        } else if (is_timed_pic(word) && (word & (1u << 18)) == 0) {
            word &= ~PIC_VALUE_BITS;
        }
        ++i;
    }
    return words;
}

std::expected<std::vector<std::vector<SenderAddressInstruction>>, ExchangeError>
sender_address_instruction_groups(std::span<const std::uint32_t> row) {
    std::vector<std::vector<SenderAddressInstruction>> groups;
    // Items of the current message sent so far; absent before the first SEND.
    std::optional<std::uint32_t> sent;
    // Dereferences `sent`, so callers must first check that a SEND has been seen.
    const auto advance_sent = [&](std::uint32_t word) -> std::expected<void, ExchangeError> {
        const auto next = support::checked_add(*sent, instruction_advance(word));
        if (!next.has_value()) return schedule_error("sender word offset overflow");
        sent = next;
        return {};
    };
    for (std::size_t i = 0; i < row.size();) {
        const std::uint32_t word = row[i];
        if (is_send(word)) {
            groups.push_back({{i, 0}});
            sent = instruction_advance(word);
        } else if (is_send_control_pair(word) && (word & 7u) != 0) {
            if (!sent.has_value()) return schedule_error("SENDPICP precedes initial outgoing SEND");
            if (groups.empty()) return schedule_error("SENDPICP outgoing group");
            // A 64-bit paired send moves 8 bytes per item.
            const std::uint32_t item_bytes = (word & 4u) != 0 ? 8 : 4;
            // The offset is taken before this word's own items are added: 74 items sent give 296
            // bytes, or 592 for 64-bit items.
            const auto byte_offset = support::checked_mul(*sent, item_bytes);
            if (!byte_offset.has_value()) return schedule_error("sender byte offset overflow");
            groups.back().push_back({i, *byte_offset});
            if (auto advanced = advance_sent(word); !advanced.has_value())
                return std::unexpected(advanced.error());
        } else if ((is_send_off(word) || is_send_control(word)) && sent.has_value()) {
            // Before the first SEND these words belong to no message and are passed over.
            if (auto advanced = advance_sent(word); !advanced.has_value())
                return std::unexpected(advanced.error());
        }
        i += is_send_control_pair(word) ? 2 : 1;
    }
    return groups;
}

}  // namespace zelk::target::exchange
