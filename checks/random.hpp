#pragma once

// The checks' seeded generator. Every check's workload is defined by its seed
// and the exact sequence of draws, so each draw here is bit-for-bit fixed:
// wyrand steps, multiply-high bounded draws with rejection of the biased range,
// and the float draw from the upper 63 bits.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelk::checks {

// A seed spelled by an ASCII word of at most eight characters, read big-endian:
// seed_word("tile") == 0x74696c65.
[[nodiscard]] consteval std::uint64_t seed_word(std::string_view word) {
    if (word.size() > 8) throw "a seed word has at most eight characters";
    std::uint64_t seed = 0;
    for (char c : word) seed = (seed << 8) | static_cast<unsigned char>(c);
    return seed;
}

class Random {
public:
    explicit constexpr Random(std::uint64_t seed) : state_(seed) {}

    // One wyrand step: the raw 64-bit output.
    std::uint64_t next_u64();

    // Inclusive ranges [low, high]; a half-open [low, high) is drawn as [low, high - 1].
    std::uint32_t u32(std::uint32_t low, std::uint32_t high);
    std::uint16_t u16(std::uint16_t low, std::uint16_t high);
    std::uint64_t u64(std::uint64_t low, std::uint64_t high);
    std::size_t size(std::size_t low, std::size_t high);
    // [0, k)
    std::size_t size_below(std::size_t k);
    std::uint8_t u8_below(std::uint8_t k);

    bool boolean();
    // In [0, 1).
    float f32();

    [[nodiscard]] std::uint64_t state() const { return state_; }

private:
    std::uint32_t bounded32(std::uint32_t n);
    std::uint64_t bounded64(std::uint64_t n);

    std::uint64_t state_;
};

// The inline linear congruential generator of the AMP mapping check.
class Lcg {
public:
    explicit constexpr Lcg(std::uint32_t state = 0x9e3779b9u) : state_(state) {}

    constexpr std::uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_;
    }
    // (value mod n) + 1, in [1, n].
    constexpr std::uint32_t next_mod(std::uint32_t n) { return next() % n + 1; }
    // (value AND (n - 1)) + 1 for a power-of-two n, in [1, n].
    constexpr std::uint32_t next_masked(std::uint32_t n) { return (next() & (n - 1)) + 1; }

private:
    std::uint32_t state_;
};

}  // namespace zelk::checks
