#pragma once

// Exchange lowering: every exchange phase of a tile program becomes one
// encoded exchange program per tile, with the phase's length, each tile's
// sends and receives, incoming bases and the per-iteration send addresses a
// repeat loop patches in.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zelk/codegen/exchange/error.hpp"
#include "zelk/codegen/exchange/materialize.hpp"
#include "zelk/codegen/exchange/transfers.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/support/debug.hpp"
#include "zelk/target/topology.hpp"

namespace zelk::codegen::exchange {

// One program word that a repeat loop rewrites each iteration.
struct ExchangeRowPatch {
    // Index of the word in the tile's program.
    std::uint32_t word_offset = 0;
    // The word per iteration; the first equals the program's word.
    std::vector<std::uint32_t> values;

    friend bool operator==(const ExchangeRowPatch&, const ExchangeRowPatch&) = default;
};

// One lowered exchange phase; every per-tile list has the program's tile count of entries.
struct PhysicalExchangePhase {
    low::ExchangePhaseId id;
    // Whether the tile sends or receives in the phase.
    std::vector<bool> active;
    // RETURN last; an inactive tile's program is the RETURN word alone.
    std::vector<std::vector<std::uint32_t>> programs;
    // 0 where the tile has none.
    std::vector<std::uint32_t> incoming_bases;
    std::uint32_t event_cycles = 0;
    std::vector<std::vector<ExchangeActivity>> activities;
    // Per tile, one patch per address word of a send from a repeat argument.
    std::vector<std::vector<ExchangeRowPatch>> repeat_patches;

    friend bool operator==(const PhysicalExchangePhase&, const PhysicalExchangePhase&) = default;
};

// The program of a tile that takes no part in a phase.
[[nodiscard]] std::vector<std::uint32_t> inactive_exchange_program();

// Every iterated repeat argument with its inputs; an argument listed again
// must list the same inputs.
[[nodiscard]] std::expected<RepeatInputs, ExchangeLoweringError> repeat_input_rows(
    const low::LowProgram& program);

// The repeat patches of one tile's finished program, whose messages pair in
// order with the sends the tile was scheduled.
[[nodiscard]] std::expected<std::vector<ExchangeRowPatch>, ExchangeLoweringError>
tile_repeat_patches(std::span<const std::uint32_t> program, std::span<const ScheduledSend> sends,
                    const RepeatInputs& repeat_inputs, const place::Placement& placement);

// One lowered phase per exchange phase of the program, in order. Transfers of
// a phase are prepared on the shared thread pool; a preparation failure is
// logged and fails the phase.
[[nodiscard]] std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError>
lower_exchanges(const low::LowProgram& program, const place::Placement& placement,
                const target::Topology& topology);

}  // namespace zelk::codegen::exchange

template <>
struct fmt::formatter<zelk::codegen::exchange::ExchangeRowPatch> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::exchange::ExchangeRowPatch& value,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::codegen::exchange::PhysicalExchangePhase>
    : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(
        const zelk::codegen::exchange::PhysicalExchangePhase& value,
        fmt::format_context& ctx) const;
};
