#include "zelk/codegen/mid/placement_check.hpp"

#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::codegen::mid {

using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;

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

std::expected<void, LoweringError> check_placement(const MidGraph& planned,
                                                   const config::PipelineConfig& config,
                                                   std::optional<OperationId> last_operation) {
    const auto program = low::lower_for_placement(planned, config);
    if (!program) return {};
    const auto placed = place::place(*program);
    if (placed) return {};
    const auto* full = std::get_if<place::PlacementError::OutOfMemory>(&placed.error().value);
    if (full == nullptr) return {};
    const MemoryPeaks& peaks = planned.metrics.memory;
    if (!last_operation.has_value())
        return std::unexpected(LoweringError::InsufficientInputMemory{
            .standard = peaks.standard,
            .standard_reservation = config.standard_memory_reservation_bytes,
            .interleaved = peaks.interleaved,
            .total = peaks.total});
    return std::unexpected(LoweringError::InsufficientMemory{
        .operation = *last_operation,
        .standard = peaks.standard,
        .standard_reservation = config.standard_memory_reservation_bytes,
        .interleaved = peaks.interleaved,
        .total = peaks.total,
        .standard_contiguous_overflow =
            full->memory_class == MemoryClass::Standard ? full->bytes : 0});
}

}  // namespace zelk::codegen::mid
