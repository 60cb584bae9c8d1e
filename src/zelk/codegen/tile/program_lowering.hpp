#pragma once

// Tile-program lowering, the last stage: every execution tile's work list
// becomes an address-resolved program of exchange, compute, repeat and
// checkpoint steps. Tiles beyond the scheduled ones follow tile 0's exchange,
// repeat and checkpoint structure with inactive exchange rows.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/tile/error.hpp"
#include "zelk/codegen/tile/exchange_rows.hpp"
#include "zelk/target/program.hpp"

namespace zelk::codegen::tile {

using PhaseMap = std::map<low::ExchangePhaseId, const exchange::PhysicalExchangePhase*>;
using AddressOverrides = std::map<low::LowShardId, target::TileAddress>;

// The stage's context: checks the tile counts and the exchange code region
// once, then lowers tiles on request. It borrows its four inputs, which must
// outlive it; `lower_tile` only reads, so tiles may be lowered concurrently.
class TileProgramLowering {
  public:
    [[nodiscard]] static std::expected<TileProgramLowering, TileLoweringError> create(
        const low::LowProgram& program, const place::Placement& placement,
        const std::vector<exchange::PhysicalExchangePhase>& exchanges,
        const kernel::KernelBuildPlan& kernels, std::uint32_t exchange_code_base,
        std::uint16_t execution_tile_count, bool validate_exchange_placement);

    // Temporaries would not outlive the context.
    static void create(low::LowProgram&&, const place::Placement&,
                       const std::vector<exchange::PhysicalExchangePhase>&,
                       const kernel::KernelBuildPlan&, std::uint32_t, std::uint16_t, bool) = delete;
    static void create(const low::LowProgram&, place::Placement&&,
                       const std::vector<exchange::PhysicalExchangePhase>&,
                       const kernel::KernelBuildPlan&, std::uint32_t, std::uint16_t, bool) = delete;
    static void create(const low::LowProgram&, const place::Placement&,
                       std::vector<exchange::PhysicalExchangePhase>&&,
                       const kernel::KernelBuildPlan&, std::uint32_t, std::uint16_t, bool) = delete;
    static void create(const low::LowProgram&, const place::Placement&,
                       const std::vector<exchange::PhysicalExchangePhase>&,
                       kernel::KernelBuildPlan&&, std::uint32_t, std::uint16_t, bool) = delete;

    // The program of an execution tile; a failure leaves the context usable.
    [[nodiscard]] std::expected<target::TileProgram, TileLoweringError> lower_tile(
        std::uint16_t tile) const;

    // The first byte after the exchange code region of every tile.
    [[nodiscard]] std::uint32_t exchange_code_end() const { return exchange_code_end_; }

  private:
    TileProgramLowering() = default;

    const low::LowProgram* program_ = nullptr;
    const place::Placement* placement_ = nullptr;
    const kernel::KernelBuildPlan* kernels_ = nullptr;
    const std::vector<exchange::PhysicalExchangePhase>* exchanges_ = nullptr;
    PhaseMap phases_;
    std::uint32_t exchange_code_base_ = 0;
    std::uint32_t exchange_code_end_ = 0;
    std::uint16_t execution_tile_count_ = 0;
    bool validate_exchange_placement_ = false;
};

// The steps of a work list; `overrides` address shards through repeat
// pointers inside a repeat body, where exchange steps also carry their
// repeat patches.
[[nodiscard]] std::expected<std::vector<target::TileStep>, TileLoweringError> lower_work(
    const low::LowProgram& program, const low::TileWorkList& work,
    const place::Placement& placement, const kernel::KernelBuildPlan& kernels,
    const PhaseMap& phases, const PlacedExchanges& exchange_rows, const AddressOverrides& overrides,
    bool inside_repeat);

// A repeat run as a loop over its body, every iterated input a pointer that
// advances by its stride.
[[nodiscard]] std::expected<target::RepeatStep, TileLoweringError> lower_repeat(
    const low::LowProgram& program, const low::RepeatRun& repeat, const place::Placement& placement,
    const kernel::KernelBuildPlan& kernels, const PhaseMap& phases,
    const PlacedExchanges& exchange_rows);

// The steps of an extra tile following `work` (tile 0's list): its own
// inactive rows for the exchanges, the repeats and checkpoints, nothing else.
[[nodiscard]] std::expected<std::vector<target::TileStep>, TileLoweringError> lower_inactive_work(
    const low::LowProgram& program, const low::TileWorkList& work,
    const PlacedExchanges& exchange_rows);

}  // namespace zelk::codegen::tile
