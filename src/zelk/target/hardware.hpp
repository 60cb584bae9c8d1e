#pragma once

#include <fmt/format.h>

#include <cstdint>

#include "zelk/support/debug.hpp"
#include "zelk/target/cost.hpp"
#include "zelk/target/exchange/constants.hpp"
#include "zelk/target/topology.hpp"

namespace zelk::target {

// The tile memory map: application data lives in [TAVR_DATA_BASE,
// TAVR_APPLICATION_MEMORY_LIMIT); standard memory ends and interleaved memory
// begins at TAVR_INTERLEAVED_MEMORY_BASE. Exchange code lies below it.
inline constexpr std::uint32_t TAVR_DATA_BASE = 0x586e0;
inline constexpr std::uint32_t TAVR_INTERLEAVED_MEMORY_BASE = 0x80000;
inline constexpr std::uint32_t TAVR_APPLICATION_MEMORY_LIMIT = 0xe7bb0;

// Memory elements (banks): 16 KiB below the interleaved base, 32 KiB from it.
inline constexpr std::uint32_t TAVR_STANDARD_ELEMENT_BYTES = 0x4000;
inline constexpr std::uint32_t TAVR_INTERLEAVED_ELEMENT_BYTES = 0x8000;

// Per-tile memory available for data.
struct HardwareMemoryConstraints {
    std::uint64_t standard_fixed_bytes;
    std::uint64_t interleaved_bytes;
    std::uint64_t interleaved_element_bytes;
    std::uint64_t total_bytes;  // the default per-tile memory budget
    std::uint64_t default_standard_reservation_bytes;

    friend bool operator==(const HardwareMemoryConstraints&,
                           const HardwareMemoryConstraints&) = default;
};

// The processor generation code is generated for. Tavr is the only one, so the
// type carries no data; its operations are constant.
class HardwareTarget {
  public:
    static const HardwareTarget Tavr;

    [[nodiscard]] constexpr HardwareMemoryConstraints memory_constraints() const {
        constexpr std::uint64_t standard = TAVR_INTERLEAVED_MEMORY_BASE - TAVR_DATA_BASE;
        constexpr std::uint64_t interleaved =
            TAVR_APPLICATION_MEMORY_LIMIT - TAVR_INTERLEAVED_MEMORY_BASE;
        return {
            .standard_fixed_bytes = standard,
            .interleaved_bytes = interleaved,
            .interleaved_element_bytes = TAVR_INTERLEAVED_ELEMENT_BYTES,
            .total_bytes = standard + interleaved,
            .default_standard_reservation_bytes = 49152,
        };
    }

    // The one cost table; it lives for the whole run.
    [[nodiscard]] const HardwareCosts& costs() const;

    // The one exchange-constant table; it lives for the whole run.
    [[nodiscard]] const target::exchange::ExchangeConstants& exchange() const;

    // A new kesh topology, owned by the caller.
    [[nodiscard]] Topology topology() const { return Topology::kesh(); }

    friend constexpr bool operator==(HardwareTarget, HardwareTarget) = default;
};

inline constexpr HardwareTarget HardwareTarget::Tavr{};

}  // namespace zelk::target

template <>
struct fmt::formatter<zelk::target::HardwareTarget> : zelk::support::PlainFormatter {
    auto format(zelk::target::HardwareTarget, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "Tavr");
    }
};

template <>
struct fmt::formatter<zelk::target::HardwareMemoryConstraints> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::target::HardwareMemoryConstraints& constraints,
                                         fmt::format_context& ctx) const;
};
