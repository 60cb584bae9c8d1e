#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zelk/target/exchange/error.hpp"

namespace zelk::target {

// Physical tile numbers are bit fields: bit 0 the side within the column pair,
// bit 1 the member of the tile pair (partners differ only there), bits 2..5 the
// column (8..15 mirror 7..0 on the other half of the board), bits 6 and up the
// row. The rest of the system numbers tiles logically; the topology maps them.
class Topology {
  public:
    // Entry l is the physical number of logical tile l.
    explicit Topology(std::vector<std::uint16_t> logical_to_physical)
        : logical_to_physical_(std::move(logical_to_physical)) {}

    // The kesh board's 1472 tiles, built fresh on each call.
    [[nodiscard]] static Topology kesh();

    [[nodiscard]] std::span<const std::uint16_t> logical_to_physical() const {
        return logical_to_physical_;
    }

    // Fails with `Tile` carrying `logical` when the table has no such entry.
    [[nodiscard]] std::expected<std::uint16_t, exchange::ExchangeError> physical(
        std::uint16_t logical) const;

    // The logical number of the pair partner (physical number xor 2). Fails with
    // `Tile` carrying `logical` when the tile or its partner is missing.
    [[nodiscard]] std::expected<std::uint16_t, exchange::ExchangeError> paired_logical(
        std::uint16_t logical) const;

    // Whether the sender's data reaches `receiver` before its pair partner.
    [[nodiscard]] std::expected<bool, exchange::ExchangeError> paired_receiver_is_early(
        std::uint16_t receiver, std::uint16_t sender) const;

    friend bool operator==(const Topology&, const Topology&) = default;

  private:
    std::vector<std::uint16_t> logical_to_physical_;
};

// Number of tiles on the kesh board.
inline constexpr std::uint16_t KESH_TILE_COUNT = 1472;

// Physical number of a logical kesh tile: runs of 23 tile pairs walk the rows
// down and up alternately, pairs 2k and 2k + 1 being partners.
[[nodiscard]] std::uint16_t kesh_logical_to_physical(std::uint16_t logical);

// The geometry functions take physical numbers. They read only the bit fields
// above, so they are defined for every 32-bit value.

// Signed horizontal distance of the route from source to destination, in route
// units (6 per folded column).
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

// Send direction: 1 for a positive displacement, else 2.
[[nodiscard]] std::uint32_t direction(std::uint32_t source, std::uint32_t destination);

// Cycle offset, relative to the sender's send, at which the destination must
// have switched its incoming multiplexer to the source.
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

// The later mux time of the two members of the destination's pair, for a
// 64-bit paired receive.
[[nodiscard]] std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination);

}  // namespace zelk::target
