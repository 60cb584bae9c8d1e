/*
 * Packs a SEND word from three operands, refusing one that would spill into a neighbouring field.
 */
#include "zelk/target/instruction.hpp"

namespace zelk::target {

std::expected<std::uint32_t, exchange::ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                                  std::uint32_t direction,
                                                                  std::uint32_t base_word) {
    // The limits are the largest 6-, 3- and 18-bit values; direction 8 would already set bit 3,
    // the lowest address bit.
    if (count_minus_one > 63 || direction > 7 || base_word > 0x3ffff)
        return std::unexpected(exchange::ExchangeError::Schedule{"send instruction operand"});
    return 0x78000000u | (count_minus_one << 21) | (base_word << 3) | direction;
}

}  // namespace zelk::target
