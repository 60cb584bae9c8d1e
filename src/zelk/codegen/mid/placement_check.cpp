#include "zelk/codegen/mid/placement_check.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "zelk/codegen/exchange/code_bound.hpp"
#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/codegen/tile/program_lowering.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::mid {

namespace {

using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;

LoweringError memory_refusal(const MidGraph& planned, const config::PipelineConfig& config,
                             std::optional<OperationId> last_operation,
                             std::uint64_t standard_overflow) {
    const MemoryPeaks& peaks = planned.metrics.memory;
    if (!last_operation.has_value())
        return LoweringError::InsufficientInputMemory{
            .standard = peaks.standard,
            .standard_reservation = config.standard_memory_reservation_bytes,
            .interleaved = peaks.interleaved,
            .total = peaks.total};
    return LoweringError::InsufficientMemory{
        .operation = *last_operation,
        .standard = peaks.standard,
        .standard_reservation = config.standard_memory_reservation_bytes,
        .interleaved = peaks.interleaved,
        .total = peaks.total,
        .standard_contiguous_overflow = standard_overflow};
}

// Placement of the program; a tile it cannot fill is a memory refusal, and
// any other failure leaves the program to placement (none).
std::expected<std::optional<place::Placement>, LoweringError> placed(
    const low::LowProgram& program, const MidGraph& planned, const config::PipelineConfig& config,
    std::optional<OperationId> last_operation) {
    auto placement = place::place(program);
    if (placement) return std::optional(std::move(*placement));
    const auto* full = std::get_if<place::PlacementError::OutOfMemory>(&placement.error().value);
    if (full == nullptr) return std::nullopt;
    return std::unexpected(memory_refusal(
        planned, config, last_operation,
        full->memory_class == MemoryClass::Standard ? full->bytes : 0));
}

// Per tile, where its code may end: at its lowest placed data, and at the
// interleaved base.
std::vector<std::uint64_t> code_limits(const low::LowProgram& program,
                                       const place::Placement& placement) {
    std::vector<std::uint64_t> limits(program.tile_count, target::TAVR_INTERLEAVED_MEMORY_BASE);
    for (const auto& [shard, address] : placement.shard_addresses) {
        if (shard.index() >= program.shards.size()) continue;
        const low::LowShard& placed_shard = program.shards[shard.index()];
        if (placed_shard.tile >= limits.size()) continue;
        // Empty storage never meets the code; an unknown size takes its first byte.
        if (storage::shard_storage_bytes(placed_shard).value_or(1) == 0) continue;
        limits[placed_shard.tile] = std::min<std::uint64_t>(limits[placed_shard.tile], address);
    }
    return limits;
}

// The code of every tile ends within `limits`.
bool code_fits(std::uint32_t start, std::span<const std::uint64_t> bounds,
               std::span<const std::uint64_t> limits) {
    for (std::size_t tile = 0; tile < bounds.size(); ++tile)
        if (saturating_add(start, bounds[tile]) > limits[std::min(tile, limits.size() - 1)])
            return false;
    return true;
}

}  // namespace

bool near_tile_memory(const MemoryPeaks& peaks,
                      const target::HardwareMemoryConstraints& constraints) {
    // What placement lays out: the tensors, without the exchange programs,
    // which have a region of their own; and twice the largest allocation, for
    // what best fit may leave unused at the top of each standard range.
    const std::uint64_t tensors =
        saturating_add(saturating_sub(peaks.standard, peaks.exchange_rows),
                       peaks.aligned_interleaved_bytes(constraints));
    const std::uint64_t laid_out =
        saturating_add(tensors, saturating_mul(peaks.maximum_standard_allocation, 2));
    // Whole interleaved elements past the window fit only if no allocation
    // there is rounded to one.
    return laid_out > constraints.total_bytes / 8 * 7 ||
           peaks.aligned_interleaved_bytes(constraints) > constraints.interleaved_bytes;
}

std::expected<void, LoweringError> check_tile_memory(const MidGraph& planned,
                                                     const low::LowProgram& program,
                                                     const config::PipelineConfig& config,
                                                     std::optional<OperationId> last_operation,
                                                     bool place_tiles) {
    std::optional<place::Placement> placement;
    if (place_tiles) {
        placement = ZELK_TRY(placed(program, planned, config, last_operation));
        if (!placement) return {};
    }

    const auto counts = exchange::ExchangeMessageCounts::count(program);
    if (!counts || program.tile_count == 0) return {};
    const std::vector<std::uint64_t> bounds = counts->bounds();
    const std::uint32_t start = tile::EXCHANGE_CODE_BASE;
    // Placement lays no data below the data base.
    const std::uint64_t data_base = target::TAVR_DATA_BASE;
    if (code_fits(start, bounds, std::span(&data_base, 1))) return {};
    if (!placement) {
        placement = ZELK_TRY(placed(program, planned, config, last_operation));
        if (!placement) return {};
    }
    const std::vector<std::uint64_t> limits = code_limits(program, *placement);
    if (code_fits(start, bounds, limits)) return {};
    // Where the phases' placed transfers bound their length closer: first
    // from the tiles' loads, then, preparing every transfer, from the greedy
    // schedule.
    for (const auto length :
         {exchange::PlacedPhaseLength::Loads, exchange::PlacedPhaseLength::Greedy})
        if (code_fits(start, counts->placed_bounds(*placement, length), limits)) return {};

    // The bound leaves a tile's data no room: the rows themselves decide.
    const auto phases = exchange::lower_exchanges(program, *placement, config.target.topology());
    if (!phases) return {};
    const auto region =
        tile::check_exchange_code_region(program, *placement, *phases, start, program.tile_count);
    if (region) return {};
    if (const auto* overlap =
            std::get_if<tile::TileLoweringError::ExchangeCodeOverlap>(&region.error().value))
        return std::unexpected(memory_refusal(planned, config, last_operation,
                                              overlap->end - overlap->data_start));
    if (const auto* past =
            std::get_if<tile::TileLoweringError::ExchangeCodeMemory>(&region.error().value))
        return std::unexpected(
            memory_refusal(planned, config, last_operation, past->end - past->limit));
    return {};
}

}  // namespace zelk::codegen::mid
