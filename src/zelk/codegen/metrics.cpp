/*
 * Computes the cost and memory figures by which plans are compared, and prints them. Costs of
 * steps are chained or repeated into larger costs, while memory use per step is folded into
 * running peaks that are then tested against a tile's limits, a reservation and a budget.
 * Arithmetic clamps instead of wrapping, so an enormous plan cannot turn into a small number that
 * looks cheap or appears to fit. Interleaved peaks are rounded to whole elements before the space
 * left beside them is worked out.
 */
#include "zelk/codegen/metrics.hpp"

#include <algorithm>
#include <limits>

#include "zelk/support/checked.hpp"

namespace zelk::codegen {
namespace {

using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;

}  // namespace

// The word count per plan comes from the Tavr target whatever the caller plans for. With 2 phases
// and 3 chunks the test expects 4 x (2 + 3 x 7 x 6) = 512 bytes. A plan of fewer than two words
// would contribute no chunk words, since the subtraction stops at 0.
std::uint64_t ExchangeFootprint::estimated_row_bytes() const {
    const std::uint64_t plan_words = target::HardwareTarget::Tavr.exchange().plan_words;
    const std::uint64_t chunk_words = saturating_mul(
        saturating_mul(maximum_transfer_chunks_per_tile, saturating_sub(plan_words, 2)), 6);
    return saturating_mul(4, saturating_add(phases, chunk_words));
}

// A default estimate is neutral here, so it can start a running sum over steps.
CostEstimate CostEstimate::sequence(const CostEstimate& next) const {
    return CostEstimate{
        .cycles = saturating_add(cycles, next.cycles),
        .exchange_cycles = saturating_add(exchange_cycles, next.exchange_cycles),
        .exchange_footprint =
            {
                .phases = saturating_add(exchange_footprint.phases, next.exchange_footprint.phases),
                .maximum_transfer_chunks_per_tile =
                    std::max(exchange_footprint.maximum_transfer_chunks_per_tile,
                             next.exchange_footprint.maximum_transfer_chunks_per_tile),
            },
    };
}

// A count of 0 clears cycles and phases but keeps the chunk maximum, so the result can still
// report exchange row bytes: 5 chunks repeated 0 times give 4 x 5 x 7 x 6 = 840.
CostEstimate CostEstimate::repeated(std::uint32_t count) const {
    return CostEstimate{
        .cycles = saturating_mul(cycles, count),
        .exchange_cycles = saturating_mul(exchange_cycles, count),
        .exchange_footprint =
            {
                .phases = saturating_mul(exchange_footprint.phases, count),
                .maximum_transfer_chunks_per_tile =
                    exchange_footprint.maximum_transfer_chunks_per_tile,
            },
    };
}

std::uint64_t MemoryUsage::total() const {
    // The qualification is needed in this struct's members: the member `saturating_add` hides the
    // free function of the same name.
    return support::saturating_add(standard, interleaved);
}

MemoryUsage MemoryUsage::saturating_add(const MemoryUsage& other) const {
    return MemoryUsage{.standard = support::saturating_add(standard, other.standard),
                       .interleaved = support::saturating_add(interleaved, other.interleaved)};
}

void MemoryUsage::add_class(MemoryClass memory_class, std::uint64_t bytes) {
    // Anything other than `Standard` is charged to interleaved, so a further memory class would be
    // counted there without notice.
    std::uint64_t& field = memory_class == MemoryClass::Standard ? standard : interleaved;
    field = support::saturating_add(field, bytes);
}

bool MemoryUsage::fits(const target::HardwareMemoryConstraints& constraints) const {
    // Standard bytes have no limit of their own and may use whatever the total leaves. Interleaved
    // bytes are compared unrounded, unlike the sum in `MemoryPeaks::fits_with_budget`.
    return interleaved <= constraints.interleaved_bytes && total() <= constraints.total_bytes;
}

std::uint64_t MemoryPeaks::aligned_interleaved_bytes(
    const target::HardwareMemoryConstraints& constraints) const {
    const std::uint64_t element = constraints.interleaved_element_bytes;
    // Memory that cannot be divided into elements cannot be placed: count it as
    // all of memory rather than dividing by zero.
    if (element == 0) return interleaved == 0 ? 0 : std::numeric_limits<std::uint64_t>::max();
    // The result may exceed the interleaved window: 424880 bytes in elements of 32768 round up to
    // 425984. Callers therefore subtract it with saturation, which leaves 0 free bytes.
    return saturating_mul(support::div_ceil(interleaved, element), element);
}

void MemoryPeaks::observe(const MemoryUsage& usage, std::uint64_t largest_standard_allocation,
                          const target::HardwareMemoryConstraints& constraints,
                          std::uint64_t upper_only) {
    standard = std::max(standard, usage.standard);
    upper_only_standard = std::max(upper_only_standard, upper_only);
    interleaved = std::max(interleaved, usage.interleaved);
    // The highest total of a single step, which can be below the sum of the two class peaks when
    // those occur at different steps.
    total = std::max(total, usage.total());
    maximum_standard_allocation =
        std::max(maximum_standard_allocation, largest_standard_allocation);
    // Must follow the update of `interleaved`, which the rounding reads. A standard allocation may
    // go in the fixed range or in what the interleaved peak leaves, whichever is larger; exchange
    // rows are not deducted here.
    const std::uint64_t contiguous = std::max(
        constraints.standard_fixed_bytes,
        saturating_sub(constraints.interleaved_bytes, aligned_interleaved_bytes(constraints)));
    // With unchanged constraints this never falls between calls: the largest allocation can only
    // grow and the contiguous space can only shrink.
    standard_contiguous_overflow = saturating_sub(maximum_standard_allocation, contiguous);
}

std::uint64_t MemoryPeaks::standard_contiguous_overflow_with_reservation(
    const target::HardwareMemoryConstraints& constraints,
    std::uint64_t reserved_standard_bytes) const {
    // The reservation and the exchange rows come out of the fixed range alone. With 80 bytes of
    // rows, a reservation of 12001 leaves 162080 - 12081 = 149999 bytes, one short for an
    // allocation of 150000.
    const std::uint64_t free_standard = saturating_sub(
        constraints.standard_fixed_bytes, saturating_add(reserved_standard_bytes, exchange_rows));
    const std::uint64_t free_interleaved =
        saturating_sub(constraints.interleaved_bytes, aligned_interleaved_bytes(constraints));
    const std::uint64_t largest =
        saturating_sub(maximum_standard_allocation, std::max(free_standard, free_interleaved));
    // Placement fills the whole fixed range whatever the reservation, so only
    // what exceeds all of it must go above the interleaved peak.
    return std::max(largest, saturating_sub(upper_only_standard, free_interleaved));
}

bool MemoryPeaks::fits_with_budget(const target::HardwareMemoryConstraints& constraints,
                                   std::uint64_t reserved_standard_bytes,
                                   std::uint64_t tile_memory_budget_bytes) const {
    // Tests the raw peak, because a full window rounded up to whole elements would exceed its own
    // limit and be refused.
    if (interleaved > constraints.interleaved_bytes) return false;
    // Adds the two class peaks as if they occurred together, which is stricter than the stored
    // `total`. Exchange rows are not added again, since region peaks already hold them in
    // `standard`.
    const std::uint64_t needed = saturating_add(
        saturating_add(standard, aligned_interleaved_bytes(constraints)), reserved_standard_bytes);
    if (needed > std::min(tile_memory_budget_bytes, constraints.total_bytes)) return false;
    return standard_contiguous_overflow_with_reservation(constraints, reserved_standard_bytes) == 0;
}

MemoryUsage MemoryPeaks::conservative_tensor_usage() const {
    return MemoryUsage{.standard = saturating_sub(standard, exchange_rows),
                       .interleaved = interleaved};
}

// The rows go into their own field and are not added to `standard` or `total`. No constraints are
// available here, so the overflow is set to 0, and `upper_only_standard` keeps its default of 0.
MemoryPeaks MemoryEstimate::peaks(std::uint64_t exchange_rows) const {
    return MemoryPeaks{
        .standard = peak.standard,
        .interleaved = peak.interleaved,
        .total = peak.total(),
        .exchange_rows = exchange_rows,
        .maximum_standard_allocation = maximum_standard_temporary_allocation,
        .standard_contiguous_overflow = 0,
    };
}

}  // namespace zelk::codegen

namespace c = zelk::codegen;

fmt::format_context::iterator fmt::formatter<c::ExchangeFootprint>::format(
    const c::ExchangeFootprint& v, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(), "ExchangeFootprint {{ phases: {}, maximum_transfer_chunks_per_tile: {} }}",
        v.phases, v.maximum_transfer_chunks_per_tile);
}

fmt::format_context::iterator fmt::formatter<c::CostEstimate>::format(
    const c::CostEstimate& v, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(), "CostEstimate {{ cycles: {}, exchange_cycles: {}, exchange_footprint: {} }}",
        v.cycles, v.exchange_cycles, v.exchange_footprint);
}

fmt::format_context::iterator fmt::formatter<c::MemoryUsage>::format(
    const c::MemoryUsage& v, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "MemoryUsage {{ standard: {}, interleaved: {} }}", v.standard,
                          v.interleaved);
}

fmt::format_context::iterator fmt::formatter<c::MemoryPeaks>::format(
    const c::MemoryPeaks& v, fmt::format_context& ctx) const {
    // The closing brace is left for the last call so the optional field can come before it. `out`
    // carries the position from one call to the next.
    auto out = fmt::format_to(
        ctx.out(),
        "MemoryPeaks {{ standard: {}, interleaved: {}, total: {}, exchange_rows: {}, "
        "maximum_standard_allocation: {}, standard_contiguous_overflow: {}",
        v.standard, v.interleaved, v.total, v.exchange_rows, v.maximum_standard_allocation,
        v.standard_contiguous_overflow);
    // Shown only when some allocation exceeds the fixed range, so the text of
    // peaks without one stays as it was.
    if (v.upper_only_standard != 0)
        out = fmt::format_to(out, ", upper_only_standard: {}", v.upper_only_standard);
    return fmt::format_to(out, " }}");
}

fmt::format_context::iterator fmt::formatter<c::MemoryEstimate>::format(
    const c::MemoryEstimate& v, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "MemoryEstimate {{ live: {}, temporary: {}, peak: {}, "
                          "maximum_standard_temporary_allocation: {} }}",
                          v.live, v.temporary, v.peak, v.maximum_standard_temporary_allocation);
}
