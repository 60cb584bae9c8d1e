#pragma once

// An upper bound of each tile's exchange code, from the program alone: what
// exchange lowering encodes per message sent and received, and what the row
// layout adds where a tile's phases share a program. Plan search asks it of
// every finalist before placement, and lowers the exchanges only where the
// bound leaves a tile's data no room.

#include <cstdint>
#include <expected>
#include <vector>

#include "zelk/codegen/exchange/error.hpp"
#include "zelk/codegen/low/program.hpp"

namespace zelk::codegen::exchange {

// Per scheduled tile, at least the bytes `tile::layout_exchange_rows` lays for
// it from an 8-aligned base. Fails where exchange lowering could not cut a
// transfer's views into messages either.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, ExchangeLoweringError>
exchange_code_bounds(const low::LowProgram& program);

}  // namespace zelk::codegen::exchange
