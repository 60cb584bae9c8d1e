#pragma once

// An upper bound of each tile's exchange code, from the program alone: what
// exchange lowering encodes per message sent and received, and what the row
// layout adds where a tile's phases share a program. Plan search asks it of
// every finalist before placement, and lowers the exchanges only where the
// bound leaves a tile's data no room.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zelk/codegen/exchange/error.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/place/place.hpp"

namespace zelk::codegen::exchange {

// Per scheduled tile, at least the bytes `tile::layout_exchange_rows` lays for
// it from an 8-aligned base. Fails where exchange lowering could not cut a
// transfer's views into messages either.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, ExchangeLoweringError>
exchange_code_bounds(const low::LowProgram& program);

// As `exchange_code_bounds`, with each phase's length bounded from its placed
// transfers by `greedy_phase_cycles` where that is shorter.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, ExchangeLoweringError>
placed_exchange_code_bounds(const low::LowProgram& program, const place::Placement& placement);

// At least the cycles the greedy schedule of the phase's placed transfers
// lasts, from each tile's own load: none where the schedule may make a
// transfer wait on tiles it does not touch (a paired send's partner, a send
// out of a memory element its tile receives into), or its transfers cannot
// be prepared.
[[nodiscard]] std::optional<std::uint64_t> greedy_phase_cycles(const low::LowProgram& program,
                                                               const place::Placement& placement,
                                                               std::size_t phase);

}  // namespace zelk::codegen::exchange
