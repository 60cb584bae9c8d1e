/*
 * Maps logical tile numbers to physical ones and derives route distances and multiplexer timings
 * from the bit fields of the physical numbers. Lookups go through the topology's table and report
 * an unknown tile as an error, while the geometry functions need no table and cannot fail. These
 * build on each other: the displacement decides the send direction and feeds the mux time, and
 * comparing the mux times of two pair members gives the paired time and the early receiver.
 */
#include "zelk/target/topology.hpp"

#include <algorithm>
#include <cstdlib>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::target {
namespace {

using exchange::ExchangeError;

// Every term below comes from a masked bit field (column 0..15, row 0..31), so
// the signed arithmetic stays within a few hundred and cannot overflow.
std::int32_t column(std::uint32_t tile) {
    return static_cast<std::int32_t>((tile >> 2) & 0xf);
}
std::int32_t row(std::uint32_t tile) {
    return static_cast<std::int32_t>((tile >> 6) & 0x1f);
}
std::int32_t side(std::uint32_t tile) {
    return static_cast<std::int32_t>(tile & 1);
}
std::int32_t fold(std::int32_t column) {
    return column <= 7 ? column : 15 - column;
}

}  // namespace

Topology Topology::kesh() {
    std::vector<std::uint16_t> table(KESH_TILE_COUNT);
    for (std::uint16_t logical = 0; logical < KESH_TILE_COUNT; ++logical)
        table[logical] = kesh_logical_to_physical(logical);
    return Topology(std::move(table));
}

std::uint16_t kesh_logical_to_physical(std::uint16_t logical) {
    const std::uint32_t pair = logical >> 1;
    const std::uint32_t member = logical & 1u;
    const std::uint32_t run = pair / 23;
    std::uint32_t row = pair % 23;
    // Odd runs walk the rows backwards, so the path turns without a jump: pair 22 ends run 0 in
    // row 22 and pair 23 starts run 1 in the same row, which puts logical 46 at 64 * 22 + 1 =
    // 1409.
    if (run % 2 == 1) row = 22 - row;
    // At most 64 * 22 + 4 * 712 + 3 for any 16-bit logical number.
    return static_cast<std::uint16_t>(64 * row + 4 * (run >> 1) + (run & 1) + 2 * member);
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
    if (logical >= logical_to_physical_.size())
        return std::unexpected(ExchangeError::Tile{logical});
    return logical_to_physical_[logical];
}

std::expected<std::uint16_t, ExchangeError> Topology::paired_logical(std::uint16_t logical) const {
    const std::uint16_t own = ZELK_TRY(physical(logical));
    const auto partner = static_cast<std::uint16_t>(own ^ 2u);
    // A linear scan, as the table is indexed by logical number only. If a physical number occurs
    // twice, the first index wins.
    const auto found = std::find(logical_to_physical_.begin(), logical_to_physical_.end(), partner);
    if (found == logical_to_physical_.end()) return std::unexpected(ExchangeError::Tile{logical});
    const auto position =
        support::checked_narrow<std::uint16_t>(found - logical_to_physical_.begin());
    if (!position) support::fail_invariant("logical tile count fits u16");
    return *position;
}

std::expected<bool, ExchangeError> Topology::paired_receiver_is_early(std::uint16_t receiver,
                                                                      std::uint16_t sender) const {
    const std::uint32_t receiver_physical = ZELK_TRY(physical(receiver));
    const std::uint32_t sender_physical = ZELK_TRY(physical(sender));
    // The two times never tie. Pair members differ only in the destination term, 1 against 2 or 5
    // against 4, so their displacements have opposite parity and unequal absolute values. Exactly
    // one member of a pair is therefore early.
    return time_to_mux(sender_physical, receiver_physical) <
           time_to_mux(sender_physical, receiver_physical ^ 2u);
}

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
    const std::int32_t source_column = column(source);
    const std::int32_t destination_column = column(destination);
    const std::int32_t source_half = source_column >> 3;
    const std::int32_t destination_half = destination_column >> 3;
    const std::int32_t source_position = fold(source_column) + (source_half ^ side(source));
    const std::int32_t base = 6 * (fold(destination_column) - source_position);
    const bool same_side = destination_half == side(destination);
    const bool pair_member = ((destination >> 1) & 1u) != 0;
    const std::int32_t destination_term = pair_member ? (same_side ? 2 : 4) : (same_side ? 1 : 5);
    return base + destination_term;
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
    // The displacement is never 0, because a term of 1 to 5 is added to a multiple of 6.
    return route_displacement(source, destination) >= 1 ? 1 : 2;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
    const std::int32_t displacement = route_displacement(source, destination);
    const std::int32_t source_column = column(source);
    const std::int32_t destination_column = column(destination);
    const std::int32_t source_slot = source_column & 7;
    // Equals 4 * fold(c) for columns 0..15: column 8 gives 32 ^ 0x3c = 28, the same as column 7.
    const auto scaled = [](std::int32_t c) { return c <= 7 ? 4 * c : (4 * c) ^ 0x3c; };
    const std::int32_t a = (source_column & 8) | ((source_column >> 1) & 3);
    // The slot parts cancel, leaving t = 3 + (source_column & 8) - destination_column. For source
    // column 13, a is 10 and the xor term is 1, together 11 = 3 + 8.
    const std::int32_t t = a - destination_column + ((source_slot >> 1) ^ 3);
    const bool same_half = ((source ^ destination) & 0x20u) == 0;
    // Gives 1..8 within one half and 16 down to 9 across halves, 0x20 being the top bit of the
    // column field.
    const std::int32_t m = same_half ? source_slot + 1 : 16 - source_slot;
    return t + scaled(source_column) + m - scaled(destination_column) +
           2 * (row(source) - row(destination)) + std::abs(displacement) - 34;
}

std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination) {
    return std::max(time_to_mux(source, destination), time_to_mux(source, destination ^ 2u));
}

}  // namespace zelk::target
