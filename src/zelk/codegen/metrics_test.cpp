/*
 * Checks the cost and memory arithmetic mostly at its boundaries: the last value that fits, the
 * first that does not, and sums that must clamp. Limits come from the Tavr constraints, while
 * expected results are written as literals worked out from them. Cost tests cover chaining,
 * repetition and ordering. Memory tests then go from usage of one step to running peaks, placement
 * overflow and budgets, and the last ones compare whole plans by dominance.
 */
#include "zelk/codegen/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zelk::codegen {
namespace {

// Stands for a value that any further addition would wrap, so a result equal to it shows that the
// arithmetic clamped.
constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
// The literals below depend on these limits: 162080 fixed standard bytes, 424880 interleaved,
// 586960 in total and elements of 32768. A change to the target's constraints means working the
// expected values out again.
constexpr target::HardwareMemoryConstraints tavr =
    target::HardwareTarget::Tavr.memory_constraints();

// Arguments follow the field order of the estimate, so a row of four numbers reads as cycles,
// exchange cycles, phases and chunks.
CostEstimate cost(std::uint64_t cycles, std::uint64_t exchange, std::uint64_t phases,
                  std::uint64_t chunks) {
    return CostEstimate{
        .cycles = cycles,
        .exchange_cycles = exchange,
        .exchange_footprint = {.phases = phases, .maximum_transfer_chunks_per_tile = chunks}};
}

TEST(CostEstimate, SequenceAddsAndKeepsTheLargerChunkCount) {
    EXPECT_EQ(cost(10, 4, 1, 5).sequence(cost(7, 2, 2, 3)), cost(17, 6, 3, 5));
    // The sums clamp while the chunk count comes from the second operand, which shows that the
    // larger is taken from either side.
    EXPECT_EQ(cost(max, max, max, 1).sequence(cost(1, 1, 1, 2)), cost(max, max, max, 2));
}

TEST(CostEstimate, RepeatedMultipliesAllButTheChunkCount) {
    EXPECT_EQ(cost(10, 4, 2, 5).repeated(3), cost(30, 12, 6, 5));
    // Zero runs cost nothing but keep the chunk maximum, so the result differs from a default
    // estimate.
    EXPECT_EQ(cost(10, 4, 2, 5).repeated(0), cost(0, 0, 0, 5));
    // max / 2 + 1 is 2^63, and doubling it gives 2^64, one past the largest value.
    EXPECT_EQ(cost(max / 2 + 1, 1, max, 5).repeated(2), cost(max, 2, max, 5));
}

TEST(CostEstimate, RowBytesCountTheExchangePrograms) {
    // 4 x (2 + 3 x 7 x 6) = 4 x 128 = 512.
    EXPECT_EQ(cost(0, 0, 2, 3).exchange_row_bytes(), 512u);
    EXPECT_EQ(cost(0, 0, 0, 0).exchange_row_bytes(), 0u);
    // A tenth of the maximum times 7 x 6 already passes the limit, so the chunk product clamps and
    // stays clamped through the final factor of 4.
    EXPECT_EQ((ExchangeFootprint{.phases = 0, .maximum_transfer_chunks_per_tile = max / 10})
                  .estimated_row_bytes(),
              max);
}

TEST(CostEstimate, OrdersFieldByField) {
    // The first differing field decides: 1 cycle beats 2 however large the rest is. In the next
    // line the cycle counts tie and the phases decide before the chunks are looked at.
    EXPECT_LT(cost(1, 9, 9, 9), cost(2, 0, 0, 0));
    EXPECT_LT(cost(1, 1, 1, 9), cost(1, 1, 2, 0));
}

TEST(MemoryUsage, AddsAndFits) {
    MemoryUsage usage;
    usage.add_class(MemoryClass::Standard, 100);
    usage.add_class(MemoryClass::Interleaved, 30);
    // Standard already holds 100, so this addition clamps; interleaved stays at 30, but the total
    // clamps as well.
    usage.add_class(MemoryClass::Standard, max);
    EXPECT_EQ(usage, (MemoryUsage{.standard = max, .interleaved = 30}));
    EXPECT_EQ(usage.total(), max);
    EXPECT_EQ((MemoryUsage{1, 2}).saturating_add({3, max}), (MemoryUsage{4, max}));

    // 162080 + 424880 = 586960 fills the tile exactly. One more standard byte breaks the total,
    // and one more interleaved byte breaks that class's own limit although the total is far from
    // full.
    EXPECT_TRUE((MemoryUsage{162080, 424880}).fits(tavr));
    EXPECT_FALSE((MemoryUsage{162081, 424880}).fits(tavr));
    EXPECT_FALSE((MemoryUsage{0, 424881}).fits(tavr));
}

TEST(MemoryPeaks, AlignedInterleavedBytesRoundUpToWholeElements) {
    // Covers zero, a partial element, an exact element and one byte beyond it. Rounding the
    // maximum up would pass 2^64, so it stays at the maximum.
    const struct {
        std::uint64_t interleaved;
        std::uint64_t aligned;
    } cases[] = {{0, 0}, {1, 32768}, {32768, 32768}, {32769, 65536}, {max, max}};
    for (const auto& c : cases)
        EXPECT_EQ((MemoryPeaks{.interleaved = c.interleaved}).aligned_interleaved_bytes(tavr),
                  c.aligned)
            << c.interleaved;

    // Without elements the bytes cannot be placed: they count as all of memory.
    target::HardwareMemoryConstraints no_elements = tavr;
    no_elements.interleaved_element_bytes = 0;
    EXPECT_EQ((MemoryPeaks{.interleaved = 1}).aligned_interleaved_bytes(no_elements), max);
    // Zero bytes need no elements, so an element size of 0 does no harm here.
    EXPECT_EQ((MemoryPeaks{.interleaved = 0}).aligned_interleaved_bytes(no_elements), 0u);
}

TEST(MemoryPeaks, FitsWithBudget) {
    // The aligned full interleaved window (425984) leaves no interleaved space,
    // so only the standard window can hold the largest standard allocation.
    MemoryPeaks full{.interleaved = 424880, .maximum_standard_allocation = 162080};
    EXPECT_TRUE(full.fits_with_budget(tavr, 0, 586960));
    // One byte more than the fixed range, with no interleaved space to fall back on.
    full.maximum_standard_allocation = 162081;
    EXPECT_FALSE(full.fits_with_budget(tavr, 0, 586960));
    // The stored total and overflow play no part.
    full.maximum_standard_allocation = 0;
    full.total = max;
    full.standard_contiguous_overflow = max;
    EXPECT_TRUE(full.fits_with_budget(tavr, 0, 586960));

    // The budget is unlimited here, so the interleaved window itself is what refuses the peak.
    EXPECT_FALSE((MemoryPeaks{.interleaved = 424881}).fits_with_budget(tavr, 0, max));

    // The budget and the tile both cap standard + aligned interleaved + reservation.
    const MemoryPeaks standard{.standard = 100000, .interleaved = 1};
    // A single interleaved byte counts as a whole element: 100000 + 32768 = 132768, exactly the
    // budget. The next two lines miss by one byte, first through a smaller budget and then through
    // a reservation.
    EXPECT_TRUE(standard.fits_with_budget(tavr, 0, 132768));
    EXPECT_FALSE(standard.fits_with_budget(tavr, 0, 132767));
    EXPECT_FALSE(standard.fits_with_budget(tavr, 1, 132768));
    // The needed sum clamps at the maximum and is refused. Wrapping would have produced a small
    // number that passes.
    EXPECT_FALSE((MemoryPeaks{.standard = max, .interleaved = 1}).fits_with_budget(tavr, max, max));
    // One byte above the tile's 586960, so the tile limit applies even under an unlimited budget.
    EXPECT_FALSE((MemoryPeaks{.standard = 586961}).fits_with_budget(tavr, 0, max));
}

TEST(MemoryPeaks, ReservationAndExchangeRowsShrinkTheStandardWindow) {
    // Interleaved space: 424880 - 393216 = 31664; standard: 162080 - (R + rows).
    const MemoryPeaks peaks{
        .interleaved = 393216, .exchange_rows = 80, .maximum_standard_allocation = 150000};
    EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(tavr, 0), 0u);
    // 12000 reserved plus 80 of rows leave 162080 - 12080 = 150000, exactly the allocation.
    EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(tavr, 12000), 0u);
    EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(tavr, 12001), 1u);
    // With no fixed range left, the allocation is measured against the 31664 bytes above the
    // interleaved peak.
    EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(tavr, max), 150000u - 31664u);
    EXPECT_FALSE(peaks.fits_with_budget(tavr, 12001, max));
    EXPECT_TRUE(peaks.fits_with_budget(tavr, 12000, max));
}

// Allocations too large for the whole fixed range (162080) can only lie above
// the interleaved peak, all together: one 221184-byte shard fits the 424880
// there, two do not, whatever the reservation.
TEST(MemoryPeaks, UpperOnlyAllocationsMustFitAboveTheInterleavedPeakTogether) {
    // Two shards need 442368 bytes and exceed the space by 17488. The rows with a reservation of
    // 49152 give the same overflow as those without, since the reservation comes out of the fixed
    // range.
    const struct {
        std::uint64_t interleaved;
        std::uint64_t upper_only;
        std::uint64_t reservation;
        std::uint64_t overflow;
    } cases[] = {
        {0, 221184, 0, 0},
        {0, 221184, 49152, 0},
        {0, 2 * 221184, 0, 2 * 221184 - 424880},
        {0, 2 * 221184, 49152, 2 * 221184 - 424880},
        {0, 424880, 0, 0},
        {1, 392112, 0, 0},  // the aligned interleaved peak 32768 leaves 392112
        {1, 392113, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.upper_only);
        // One allocation of 221184 fits above the interleaved peak in all cases, so the overflow
        // comes from the combined upper-only bytes.
        const MemoryPeaks peaks{.interleaved = c.interleaved,
                                .maximum_standard_allocation = 221184,
                                .upper_only_standard = c.upper_only};
        EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(tavr, c.reservation),
                  c.overflow);
        // `standard` is left at 0 so the size limit is never reached and the answer depends on the
        // overflow alone.
        EXPECT_EQ(peaks.fits_with_budget(tavr, c.reservation, max), c.overflow == 0);
    }

    // A running maximum, shown only when there is one.
    MemoryPeaks observed;
    // The stored overflow is 0 because it weighs the single largest allocation, 221184, against
    // 424880. The combined 442368 is kept in its own field, and the second step, with none, does
    // not lower it.
    observed.observe({2 * 221184, 0}, 221184, tavr, 2 * 221184);
    observed.observe({100, 0}, 0, tavr, 0);
    EXPECT_EQ(observed.upper_only_standard, 2u * 221184);
    EXPECT_TRUE(fmt::format("{}", observed)
                    .ends_with("standard_contiguous_overflow: 0, upper_only_standard: 442368 }"));
    EXPECT_TRUE(fmt::format("{}", MemoryPeaks{}).ends_with("standard_contiguous_overflow: 0 }"));
}

TEST(MemoryPeaks, ObserveKeepsRunningPeaksAndRecomputesTheOverflow) {
    MemoryPeaks peaks;
    MemoryPeaks previous = peaks;
    // After the first step the overflow is 0, as 170000 fits the 424880 interleaved bytes. The
    // second brings no standard allocation, yet its interleaved peak leaves just 97200 there, so
    // the earlier 170000 now overflows the fixed range by 7920.
    const struct {
        MemoryUsage usage;
        std::uint64_t largest;
    } steps[] = {
        {{1000, 0}, 170000},  // overflow 170000 - 162080 (interleaved space 424880 is larger)
        {{500, 300000}, 0},   // aligned 327680 leaves 97200: overflow against 162080
        {{0, 424880}, 0},     // nothing interleaved left: still 162080
        {{200000, 100}, 180000},
    };
    // No peak may fall from one step to the next, even where a step uses less than the one before.
    for (const auto& step : steps) {
        peaks.observe(step.usage, step.largest, tavr);
        EXPECT_GE(peaks.standard, previous.standard);
        EXPECT_GE(peaks.interleaved, previous.interleaved);
        EXPECT_GE(peaks.total, previous.total);
        EXPECT_GE(peaks.maximum_standard_allocation, previous.maximum_standard_allocation);
        EXPECT_GE(peaks.standard_contiguous_overflow, previous.standard_contiguous_overflow);
        previous = peaks;
    }
    // The total is that of the third step alone. The standard peak of 200000 belongs to the
    // fourth, so the two are not added.
    EXPECT_EQ(peaks, (MemoryPeaks{.standard = 200000,
                                  .interleaved = 424880,
                                  .total = 424880,
                                  .exchange_rows = 0,
                                  .maximum_standard_allocation = 180000,
                                  .standard_contiguous_overflow = 180000 - 162080}));

    // Recomputed, not accumulated: a small interleaved peak leaves the larger
    // interleaved window as the contiguous space.
    MemoryPeaks small;
    small.observe({0, 0}, 200000, tavr);
    EXPECT_EQ(small.standard_contiguous_overflow, 0u);
    // 262144 is exactly 8 elements and leaves 424880 - 262144 = 162736 bytes, slightly more than
    // the fixed range, so the remembered 200000 is measured against that and exceeds it by 37264.
    small.observe({0, 262144}, 0, tavr);
    EXPECT_EQ(small.standard_contiguous_overflow, 200000u - 162736u);
}

TEST(MemoryPeaks, ConservativeTensorUsageDropsTheExchangeRows) {
    EXPECT_EQ((MemoryPeaks{.standard = 100, .interleaved = 7, .exchange_rows = 40})
                  .conservative_tensor_usage(),
              (MemoryUsage{60, 7}));
    // More rows than standard bytes give 0 instead of wrapping.
    EXPECT_EQ((MemoryPeaks{.standard = 10, .interleaved = 7, .exchange_rows = 40})
                  .conservative_tensor_usage(),
              (MemoryUsage{0, 7}));
}

TEST(MemoryEstimate, PeaksOfOneOperation) {
    const MemoryEstimate estimate{.live = {1, 2},
                                  .temporary = {3, 4},
                                  .peak = {4, 6},
                                  .maximum_standard_temporary_allocation = 3};
    // The total is 4 + 6 from `peak`; the 64 row bytes appear in their own field and are not added
    // to it.
    EXPECT_EQ(estimate.peaks(64), (MemoryPeaks{.standard = 4,
                                               .interleaved = 6,
                                               .total = 10,
                                               .exchange_rows = 64,
                                               .maximum_standard_allocation = 3,
                                               .standard_contiguous_overflow = 0}));

    const PlanMetrics<MemoryEstimate> operation{.cost = cost(5, 0, 0, 0), .memory = estimate};
    EXPECT_EQ(operation, operation);
    // The costs match and the memory is default, so the inequality must come from the memory part.
    EXPECT_NE(operation, (PlanMetrics<MemoryEstimate>{.cost = cost(5, 0, 0, 0)}));
}

using Metrics = PlanMetrics<MemoryPeaks>;

Metrics metrics(std::uint64_t cycles, MemoryPeaks memory) {
    return Metrics{.cost = cost(cycles, 0, 0, 0), .memory = memory};
}

TEST(PlanMetrics, DominanceIsStrictOverTheEightDimensions) {
    const Metrics base = metrics(100, {.standard = 10, .interleaved = 10, .total = 20});
    // Equal in all dimensions means no strict improvement, so a plan never dominates itself.
    EXPECT_FALSE(base.dominates(base));

    // The footprint takes part in equality but not in dominance, so these two plans differ while
    // neither dominates.
    Metrics other_footprint = base;
    other_footprint.cost.exchange_footprint = {.phases = 3, .maximum_transfer_chunks_per_tile = 9};
    EXPECT_FALSE(base.dominates(other_footprint));
    EXPECT_FALSE(other_footprint.dominates(base));
    EXPECT_NE(base, other_footprint);

    // Worse in exactly one dimension, each in turn.
    for (std::size_t dimension = 0; dimension < 8; ++dimension) {
        Metrics worse = base;
        // The pointers refer to this iteration's copy, so the increment leaves `base` untouched.
        // The order matches `pareto_dimensions`, which makes the printed index name the failing
        // measure.
        std::uint64_t* fields[] = {&worse.cost.cycles,
                                   &worse.cost.exchange_cycles,
                                   &worse.memory.standard,
                                   &worse.memory.interleaved,
                                   &worse.memory.total,
                                   &worse.memory.maximum_standard_allocation,
                                   &worse.memory.standard_contiguous_overflow,
                                   &worse.memory.exchange_rows};
        *fields[dimension] += 1;
        EXPECT_TRUE(base.dominates(worse)) << dimension;
        EXPECT_FALSE(worse.dominates(base)) << dimension;
    }

    // Better in one dimension and worse in another: neither way.
    const Metrics faster_but_larger = metrics(90, {.standard = 11, .interleaved = 10, .total = 20});
    EXPECT_FALSE(base.dominates(faster_but_larger));
    EXPECT_FALSE(faster_but_larger.dominates(base));
}

}  // namespace
}  // namespace zelk::codegen
