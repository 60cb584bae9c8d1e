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
#include "zelk/target/hardware.hpp"
#include "zelk/target/program.hpp"

namespace zelk::codegen::tile {

// A base for the exchange code region that never meets placed data, where
// callers have no other memory plan.
//
// Each tile's region holds its own exchange programs from the base (rounded up
// to 8) and must end at or below TAVR_INTERLEAVED_MEMORY_BASE. Placement puts
// standard data only from TAVR_DATA_BASE up (`place`, and every range
// `place_with_standard_ranges` accepts) and interleaved data from
// TAVR_INTERLEAVED_MEMORY_BASE up, so the 46,816 bytes from this base to
// TAVR_DATA_BASE belong to the exchange code alone: a region that fits there
// cannot overlap placed data. A longer one may run on into standard memory
// that its own tile leaves free; one that meets a shard placed on its tile is
// refused by `create` (`ExchangeCodeOverlap`, `ExchangeCodeMemory` past the
// interleaved base) rather than laid over it.
//
// The configuration's `standard_memory_reservation_bytes` is a margin in plan
// search's memory estimate, not an address range: placement fills standard
// memory up to TAVR_INTERLEAVED_MEMORY_BASE regardless, so a base inside the
// top `reservation` bytes of standard memory can overlap placed data. A region
// that ends by 0x58000 also shares no 16 KiB memory element with placed data,
// so no phase's transfers touch its elements and the exchange-placement check
// (`validate_exchange_placement`) passes.
inline constexpr std::uint32_t EXCHANGE_CODE_BASE = 0x4d000;

static_assert(EXCHANGE_CODE_BASE % 8 == 0 && EXCHANGE_CODE_BASE < target::TAVR_DATA_BASE);

// The end of the exchange code region from `exchange_code_base`: every
// execution tile's rows, laid as `layout_exchange_rows` lays them, must end at
// or below TAVR_INTERLEAVED_MEMORY_BASE (`ExchangeCodeMemory`) and below the
// storage of every shard placed on that tile (`ExchangeCodeOverlap`).
[[nodiscard]] std::expected<std::uint32_t, TileLoweringError> check_exchange_code_region(
    const low::LowProgram& program, const place::Placement& placement,
    std::span<const exchange::PhysicalExchangePhase> exchanges, std::uint32_t exchange_code_base,
    std::uint16_t execution_tile_count);

using PhaseMap = std::map<low::ExchangePhaseId, const exchange::PhysicalExchangePhase*>;
using AddressOverrides = std::map<low::LowShardId, target::TileAddress>;

// The stage's context: checks the tile counts and the exchange code region
// once, then lowers tiles on request. It borrows its four inputs, which must
// outlive it; `lower_tile` only reads, so tiles may be lowered concurrently.
class TileProgramLowering {
  public:
    // `exchange_code_base`: where every tile's exchange programs start
    // (EXCHANGE_CODE_BASE above, unless the caller plans tile memory itself);
    // `exchange_code_end()` then tells where they stop.
    //
    // `execution_tile_count`: the tiles that will run programs, at least the
    // program's `tile_count`. Exchange phases involve every running tile, so a
    // tile the program does not use still needs a program that takes part in
    // each phase: tiles from `tile_count` up get tile 0's exchange, repeat and
    // checkpoint steps with inactive exchange rows and no compute. Pass the
    // program's `tile_count` when only its tiles run, the board's tile count
    // when all do.
    //
    // `validate_exchange_placement`: when set, `lower_tile` refuses
    // (`ExchangeRowDataConflict`) a tile whose exchange program for a phase
    // lies in a memory element that the same phase's transfers on that tile
    // read or write. Off skips that test; the overlap with placed data above
    // is checked here either way.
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

    // The first byte after the exchange code regions of all tiles.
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
