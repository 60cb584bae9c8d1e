/*
 * Turns one 64-bit state into bounded integers, booleans and floats. Each public draw goes through
 * next_u64, which advances the state, and the bounded ones may call it again after a rejection.
 * The same seed and the same sequence of calls therefore give the same values, and an added or
 * removed draw shifts those after it.
 */
#include "checks/random.hpp"

#include <limits>

#include "checks/check.hpp"

namespace zelk::checks {
namespace {

// The prefix keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ using u128 = unsigned __int128;

[[noreturn]] void empty_range() { fail("random draw from an empty range"); }

}  // namespace

std::uint64_t Random::next_u64() {
    state_ += 0x2d358dccaa6c78a5ULL;
    const u128 product = static_cast<u128>(state_) * (state_ ^ 0x8bb84b93962eacc9ULL);
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// The high half of a 32-bit draw times n lies in [0, n). Draws whose low half is below 2^32 mod n
// are rejected, which leaves each result equally likely: for n = 6 the threshold is 4. It is
// smaller than n, so the costly modulo waits until lo < n.
std::uint32_t Random::bounded32(std::uint32_t n) {
    std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next_u64())) * n;
    auto lo = static_cast<std::uint32_t>(m);
    if (lo < n) {
        const std::uint32_t threshold = (0u - n) % n;
        while (lo < threshold) {
            m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next_u64())) * n;
            lo = static_cast<std::uint32_t>(m);
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

// The same method with 64-bit draws and a 128-bit product.
std::uint64_t Random::bounded64(std::uint64_t n) {
    u128 m = static_cast<u128>(next_u64()) * n;
    auto lo = static_cast<std::uint64_t>(m);
    if (lo < n) {
        const std::uint64_t threshold = (0ULL - n) % n;
        while (lo < threshold) {
            m = static_cast<u128>(next_u64()) * n;
            lo = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

std::uint32_t Random::u32(std::uint32_t low, std::uint32_t high) {
    if (low > high) empty_range();
    const std::uint32_t n = high - low + 1;
    // The full range has 2^32 values and wraps n to 0, so a raw draw is already uniform.
    if (n == 0) return static_cast<std::uint32_t>(next_u64());
    return low + bounded32(n);
}

std::uint16_t Random::u16(std::uint16_t low, std::uint16_t high) {
    if (low > high) empty_range();
    const auto n = static_cast<std::uint16_t>(high - low + 1);
    if (n == 0) return static_cast<std::uint16_t>(next_u64());
    return static_cast<std::uint16_t>(low + bounded32(n));
}

std::uint64_t Random::u64(std::uint64_t low, std::uint64_t high) {
    if (low > high) empty_range();
    const std::uint64_t n = high - low + 1;
    if (n == 0) return next_u64();
    return low + bounded64(n);
}

std::size_t Random::size(std::size_t low, std::size_t high) {
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
    return u64(low, high);
}

std::size_t Random::size_below(std::size_t k) {
    if (k == 0) empty_range();
    return size(0, k - 1);
}

std::uint8_t Random::u8_below(std::uint8_t k) {
    if (k == 0) empty_range();
    return static_cast<std::uint8_t>(bounded32(k));
}

// An even output gives true.
bool Random::boolean() { return (next_u64() & 1) == 0; }

float Random::f32() {
    for (;;) {
        // Straight from the 63-bit integer to float: going through double
        // would round twice.
        const auto value = static_cast<float>(static_cast<std::int64_t>(next_u64() >> 1));
        const float result = value * 0x1p-63f;
        // Values near 2^63 round up to 2^63 as floats and would give 1.0, so they are drawn again.
        if (result < 1.0f) return result;
    }
}

}  // namespace zelk::checks
