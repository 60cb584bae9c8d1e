#pragma once

// A fixed-seed hash: equal values hash alike in every run and process, so no
// result can depend on per-process randomisation.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelk::support {

inline constexpr std::uint64_t hash_seed = 0x9e3779b97f4a7c15ULL;

// One splitmix64 finalisation of the running hash mixed with a value.
[[nodiscard]] constexpr std::uint64_t hash_combine(std::uint64_t hash, std::uint64_t value) noexcept {
    std::uint64_t z = hash + 0x9e3779b97f4a7c15ULL + value;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

template <class T>
[[nodiscard]] constexpr std::uint64_t hash_values(std::span<const T> values,
                                                  std::uint64_t hash = hash_seed) noexcept {
    hash = hash_combine(hash, values.size());
    for (const T& value : values) hash = hash_combine(hash, static_cast<std::uint64_t>(value));
    return hash;
}

}  // namespace zelk::support
