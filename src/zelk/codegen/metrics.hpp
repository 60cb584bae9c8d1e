#pragma once

// The measures by which planning compares alternatives: what a plan costs in
// cycles and exchange, and how much tile memory it needs. Every sum, product
// and difference saturates (at 2^64 - 1, or at 0), so nothing here fails.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/support/debug.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen {

struct ExchangeFootprint {
    std::uint64_t phases = 0;
    // The most transfer chunks (of at most `maximum_transfer_words` words) one tile takes part in.
    std::uint64_t maximum_transfer_chunks_per_tile = 0;

    // Standard-memory bytes the exchange programs of this footprint take:
    // 4 x (phases + chunks x (plan_words - 2) x 6).
    [[nodiscard]] std::uint64_t estimated_row_bytes() const;

    friend auto operator<=>(const ExchangeFootprint&, const ExchangeFootprint&) = default;
    friend bool operator==(const ExchangeFootprint&, const ExchangeFootprint&) = default;
};

struct CostEstimate {
    std::uint64_t cycles = 0;
    std::uint64_t exchange_cycles = 0;  // the part of `cycles` spent in exchange
    ExchangeFootprint exchange_footprint{};

    // This step followed by `next`: cycles and phases add, the chunk maximum is the larger.
    [[nodiscard]] CostEstimate sequence(const CostEstimate& next) const;

    // A body run `count` times: cycles and phases multiply, the chunk maximum stays.
    [[nodiscard]] CostEstimate repeated(std::uint32_t count) const;

    [[nodiscard]] std::uint64_t exchange_row_bytes() const {
        return exchange_footprint.estimated_row_bytes();
    }

    friend auto operator<=>(const CostEstimate&, const CostEstimate&) = default;
    friend bool operator==(const CostEstimate&, const CostEstimate&) = default;
};

// Bytes per tile in each memory class.
struct MemoryUsage {
    std::uint64_t standard = 0;
    std::uint64_t interleaved = 0;

    [[nodiscard]] std::uint64_t total() const;
    [[nodiscard]] MemoryUsage saturating_add(const MemoryUsage& other) const;
    void add_class(MemoryClass memory_class, std::uint64_t bytes);

    // Whether the usage fits one tile: interleaved within the interleaved window
    // and the total within the tile.
    [[nodiscard]] bool fits(const target::HardwareMemoryConstraints& constraints) const;

    friend bool operator==(const MemoryUsage&, const MemoryUsage&) = default;
};

// Peak memory of a region, a graph or a partial plan.
struct MemoryPeaks {
    // Highest use seen at any one step; region peaks count the exchange rows
    // in `standard` and `total`.
    std::uint64_t standard = 0;
    std::uint64_t interleaved = 0;
    std::uint64_t total = 0;
    std::uint64_t exchange_rows = 0;  // bytes of exchange programs in standard memory
    std::uint64_t maximum_standard_allocation = 0;
    // By how much that allocation exceeds the largest contiguous space that can hold it.
    std::uint64_t standard_contiguous_overflow = 0;
    // The most standard bytes live at one step in allocations larger than the
    // whole fixed standard range: placement can put those only above the
    // interleaved peak, all of them together.
    std::uint64_t upper_only_standard = 0;

    // The interleaved peak rounded up to whole interleaved memory elements.
    [[nodiscard]] std::uint64_t aligned_interleaved_bytes(
        const target::HardwareMemoryConstraints& constraints) const;

    // Folds one step of a region into the peaks. The overflow is recomputed
    // from the running peaks, not kept as a maximum of per-step values.
    // `upper_only_standard`: the step's standard bytes in allocations larger
    // than `constraints.standard_fixed_bytes`.
    void observe(const MemoryUsage& usage, std::uint64_t largest_standard_allocation,
                 const target::HardwareMemoryConstraints& constraints,
                 std::uint64_t upper_only_standard = 0);

    // The overflow with `reserved_standard_bytes` and the exchange rows taken
    // out of standard memory; the stored overflow is not read. The larger of
    // the largest allocation's excess over the larger free range and the
    // upper-only bytes' excess over the interleaved range's free top.
    [[nodiscard]] std::uint64_t standard_contiguous_overflow_with_reservation(
        const target::HardwareMemoryConstraints& constraints,
        std::uint64_t reserved_standard_bytes) const;

    // Whether the peaks fit one tile under a reservation and a budget. The
    // stored `total` and overflow play no part.
    [[nodiscard]] bool fits_with_budget(const target::HardwareMemoryConstraints& constraints,
                                        std::uint64_t reserved_standard_bytes,
                                        std::uint64_t tile_memory_budget_bytes) const;

    // The usage of the tensors alone, without the exchange rows.
    [[nodiscard]] MemoryUsage conservative_tensor_usage() const;

    friend bool operator==(const MemoryPeaks&, const MemoryPeaks&) = default;
};

// Memory of one operation.
struct MemoryEstimate {
    MemoryUsage live{};       // resident while the operation runs
    MemoryUsage temporary{};  // the operation's own scratch
    MemoryUsage peak{};
    std::uint64_t maximum_standard_temporary_allocation = 0;

    [[nodiscard]] MemoryPeaks peaks(std::uint64_t exchange_rows) const;

    friend bool operator==(const MemoryEstimate&, const MemoryEstimate&) = default;
};

// Cost and memory of one operation (with MemoryEstimate) or of a region, a
// graph or a partial plan (with MemoryPeaks).
template <class Memory>
struct PlanMetrics {
    CostEstimate cost{};
    Memory memory{};

    // The eight measures planning minimises; the exchange footprint is not one.
    [[nodiscard]] std::array<std::uint64_t, 8> pareto_dimensions()
        const requires std::same_as<Memory, MemoryPeaks> {
        return {cost.cycles,
                cost.exchange_cycles,
                memory.standard,
                memory.interleaved,
                memory.total,
                memory.maximum_standard_allocation,
                memory.standard_contiguous_overflow,
                memory.exchange_rows};
    }

    // No worse in every dimension and better in at least one; equal metrics
    // do not dominate each other.
    [[nodiscard]] bool dominates(
        const PlanMetrics& other) const requires std::same_as<Memory, MemoryPeaks> {
        const auto mine = pareto_dimensions();
        const auto theirs = other.pareto_dimensions();
        bool strictly_better = false;
        for (std::size_t i = 0; i < mine.size(); ++i) {
            if (mine[i] > theirs[i]) return false;
            if (mine[i] < theirs[i]) strictly_better = true;
        }
        return strictly_better;
    }

    friend bool operator==(const PlanMetrics&, const PlanMetrics&) = default;
};

}  // namespace zelk::codegen

#define ZELK_METRICS_FORMATTER(Type)                                             \
    template <>                                                                  \
    struct fmt::formatter<zelk::codegen::Type> : zelk::support::PlainFormatter { \
        fmt::format_context::iterator format(const zelk::codegen::Type& value,   \
                                             fmt::format_context& ctx) const;    \
    };

ZELK_METRICS_FORMATTER(ExchangeFootprint)
ZELK_METRICS_FORMATTER(CostEstimate)
ZELK_METRICS_FORMATTER(MemoryUsage)
ZELK_METRICS_FORMATTER(MemoryPeaks)
ZELK_METRICS_FORMATTER(MemoryEstimate)

#undef ZELK_METRICS_FORMATTER

template <class Memory>
struct fmt::formatter<zelk::codegen::PlanMetrics<Memory>> : zelk::support::PlainFormatter {
    auto format(const zelk::codegen::PlanMetrics<Memory>& metrics, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "PlanMetrics {{ cost: {}, memory: {} }}", metrics.cost,
                              metrics.memory);
    }
};
