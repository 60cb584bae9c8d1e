#pragma once

// Reads a fuzzer's byte string as a stream of small decisions. Past the end
// every read gives 0, so any prefix of an input is an input too.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "zelk/support/invariant.hpp"

namespace zelk::fuzz {

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

    [[nodiscard]] bool empty() const { return position_ >= bytes_.size(); }

    [[nodiscard]] std::uint8_t byte() { return empty() ? 0 : bytes_[position_++]; }
    [[nodiscard]] std::uint16_t u16() {
        const std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | (std::uint16_t{byte()} << 8));
    }
    [[nodiscard]] std::uint32_t u32() {
        const std::uint32_t low = u16();
        return low | (std::uint32_t{u16()} << 16);
    }
    [[nodiscard]] bool flag() { return (byte() & 1) != 0; }
    // A value in [0, bound); 0 when bound is 0.
    [[nodiscard]] std::uint32_t below(std::uint32_t bound) {
        if (bound == 0) return 0;
        return (bound <= 256 ? byte() : bound <= 65536 ? u16() : u32()) % bound;
    }
    // Mostly small values, sometimes the edges of the 32-bit range.
    [[nodiscard]] std::uint32_t count() {
        const std::uint8_t kind = byte();
        switch (kind % 8) {
            case 0:
                return 0;
            case 1:
                return u32();
            case 2:
                return 0xffffffffu - (kind >> 3);
            case 3:
                return u16();
            default:
                return kind >> 3;
        }
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Runs `body`; a broken invariant of the library is the stop its conventions
// allow for an impossible internal state, so it ends the run quietly. Every
// other exception escapes and the fuzzer reports it.
template <class Body>
void allowing_invariant_stops(Body&& body) {
    try {
        body();
    } catch (const support::InvariantViolation&) {
    }
}

}  // namespace zelk::fuzz
