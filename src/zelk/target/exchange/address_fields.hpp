#pragma once

// The address fields of encoded exchange programs: source word addresses in
// send words and receive pointer values in pointer writes. Everything else in a
// program depends only on its schedule.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zelk/target/exchange/error.hpp"

namespace zelk::target::exchange {

// A word that carries a source address, and the bytes its message has sent
// before it.
struct SenderAddressInstruction {
    std::size_t word_index = 0;
    std::uint32_t byte_offset = 0;

    friend bool operator==(const SenderAddressInstruction&,
                           const SenderAddressInstruction&) = default;
};

// A copy of the program with every address field cleared: programs equal after
// normalisation differ only in their addresses.
[[nodiscard]] std::vector<std::uint32_t> normalized_exchange_address_words(
    std::span<const std::uint32_t> row);

// Per outgoing message, in program order: its SEND at byte offset 0, then every
// SENDPICP that sends payload, at the bytes sent before it.
[[nodiscard]] std::expected<std::vector<std::vector<SenderAddressInstruction>>, ExchangeError>
sender_address_instruction_groups(std::span<const std::uint32_t> row);

}  // namespace zelk::target::exchange
