#include "zelk/codegen/estimate/region_peaks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "zelk/codegen/estimate/operator_memory.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::estimate {
namespace {

using Aliases = std::map<MidValueId, MidValueId>;

// A conversion whose result is read slice by slice is streamed out of its
// source and shares the source's allocation.
Aliases streamed_aliases(std::span<const MidOperation> operations) {
    Aliases aliases;
    for (const MidOperation& operation : operations) {
        const auto& plan = operation.conversion_plan;
        if (!plan || plan->output.materialization != OperandMaterialization::DispatchSlices) {
            continue;
        }
        if (operation.results.empty() || operation.inputs.empty()) continue;
        aliases[operation.results.front()] = operation.inputs.front();
    }
    return aliases;
}

// Calls `visit` on every value `operation` reads, in `operation_value_inputs` order.
template <class Visit>
void for_each_value_input(const MidOperation& operation, const Visit& visit) {
    for (const MidValueId id : operation.inputs) visit(id);
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
        for (const auto& sequence : repeat->iterated_inputs) {
            for (const MidValueId id : sequence) visit(id);
        }
    }
}

// One sweep over a region: its merged requirements, aliases and multiplicities.
class Sweep {
  public:
    Sweep(std::span<const MidOperation> operations, std::span<const MidValue> values,
          const AllocationMultiplicity& multiplicity,
          const target::HardwareMemoryConstraints& constraints)
        : values_(values),
          multiplicity_(multiplicity),
          constraints_(constraints),
          requirements_(allocation_requirements(operations)),
          aliases_(streamed_aliases(operations)),
          allocations_(values.size()),
          visits_(values.size(), 0) {}

    // Folds the allocations of `live` and `results` (each shared allocation
    // once) plus `temporary` into the peaks; the largest standard allocation
    // is at least `largest_temporary`.
    void observe(const std::set<MidValueId>& live, std::span<const MidValueId> results,
                 const MemoryUsage& temporary, std::uint64_t largest_temporary) {
        ++visit_;
        MemoryUsage allocations;
        std::uint64_t largest = largest_temporary;
        const auto hold = [&](MidValueId id) {
            const MidValueId root = aliases_.empty() ? id : allocation_root(id, aliases_);
            if (root.index() < visits_.size()) {
                if (visits_[root.index()] == visit_) return;
                visits_[root.index()] = visit_;
            }
            const MemoryUsage& allocation = allocation_of(root);
            largest = std::max(largest, allocation.standard);
            const auto copies = multiplicity_.find(root);
            const std::uint64_t count = copies != multiplicity_.end() ? copies->second : 1;
            allocations = allocations.saturating_add(
                {.standard = support::saturating_mul(allocation.standard, count),
                 .interleaved = support::saturating_mul(allocation.interleaved, count)});
        };
        for (const MidValueId id : live) hold(id);
        for (const MidValueId id : results) hold(id);
        peaks_.observe(allocations.saturating_add(temporary), largest, constraints_);
    }

    [[nodiscard]] const MemoryPeaks& peaks() const { return peaks_; }

  private:
    // Each allocation resolves its layout once per sweep, not once per step.
    const MemoryUsage& allocation_of(MidValueId id) {
        if (id.index() >= allocations_.size()) {
            // Not registered: `value_allocation` reports the broken invariant.
            unregistered_ = value_allocation(id, values_, requirements_);
            return unregistered_;
        }
        std::optional<MemoryUsage>& known = allocations_[id.index()];
        if (!known) known = value_allocation(id, values_, requirements_);
        return *known;
    }

    std::span<const MidValue> values_;
    const AllocationMultiplicity& multiplicity_;
    const target::HardwareMemoryConstraints& constraints_;
    AllocationRequirementMap requirements_;
    Aliases aliases_;
    // By value id.
    std::vector<std::optional<MemoryUsage>> allocations_;
    // The observation that last held each allocation root, so each counts once.
    std::vector<std::uint64_t> visits_;
    std::uint64_t visit_ = 0;
    MemoryUsage unregistered_{};
    MemoryPeaks peaks_;
};

}  // namespace

MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const MidValueId> initial, std::span<const MidOperation> operations,
    std::span<const MidValueId> outputs, std::span<const MidValue> values,
    const AllocationMultiplicity& allocation_multiplicity,
    const target::HardwareMemoryConstraints& constraints) {
    Sweep sweep(operations, values, allocation_multiplicity, constraints);

    // Remaining uses by value id (a table for registered ids); outputs hold
    // one more, so they are never released.
    std::vector<std::uint32_t> uses(values.size(), 0);
    std::map<MidValueId, std::uint32_t> unregistered_uses;
    const auto uses_of = [&](MidValueId id) -> std::uint32_t& {
        return id.index() < uses.size() ? uses[id.index()] : unregistered_uses[id];
    };
    const auto count_use = [&](MidValueId id) {
        std::uint32_t& count = uses_of(id);
        count = support::checked_add<std::uint32_t>(count, 1).value_or(count);
    };
    for (const MidOperation& operation : operations) for_each_value_input(operation, count_use);
    for (const MidValueId id : outputs) count_use(id);

    std::set<MidValueId> live(initial.begin(), initial.end());
    sweep.observe(live, {}, {}, 0);

    for (std::size_t i = 0; i < operations.size(); ++i) {
        const MidOperation& operation = operations[i];
        const MemoryEstimate& memory = operation.metrics.memory;
        sweep.observe(live, operation.results, memory.temporary,
                      memory.maximum_standard_temporary_allocation);

        // Every read was counted, so it is released at its last read.
        for_each_value_input(operation, [&](MidValueId id) {
            std::uint32_t& count = uses_of(id);
            if (count > 0) --count;
            if (count == 0) live.erase(id);
        });
        // A result nobody reads counted only while its operation ran.
        for (const MidValueId id : operation.results) {
            if (uses_of(id) > 0) live.insert(id);
        }
    }
    sweep.observe(live, {}, {}, 0);

    std::uint64_t exchange_rows = 0;
    for (const MidOperation& operation : operations) {
        exchange_rows =
            support::saturating_add(exchange_rows, operation.metrics.cost.exchange_row_bytes());
    }
    // Added once, after the sweep: the overflow of the last observation stands.
    MemoryPeaks peaks = sweep.peaks();
    peaks.exchange_rows = exchange_rows;
    peaks.standard = support::saturating_add(peaks.standard, exchange_rows);
    peaks.total = support::saturating_add(peaks.total, exchange_rows);
    return peaks;
}

MemoryPeaks region_peak_memory(std::span<const MidValueId> initial,
                               std::span<const MidOperation> operations,
                               std::span<const MidValueId> outputs,
                               std::span<const MidValue> values,
                               const target::HardwareMemoryConstraints& constraints) {
    return region_peak_memory_with_multiplicity(initial, operations, outputs, values, {},
                                                constraints);
}

std::vector<MidValueId> operation_value_inputs(const MidOperation& operation) {
    std::vector<MidValueId> reads;
    for_each_value_input(operation, [&reads](MidValueId id) { reads.push_back(id); });
    return reads;
}

MidValueId allocation_root(MidValueId id, const std::map<MidValueId, MidValueId>& aliases) {
    // Every step follows a distinct entry unless the aliases loop.
    for (std::size_t steps = 0; steps <= aliases.size(); ++steps) {
        const auto next = aliases.find(id);
        if (next == aliases.end()) return id;
        id = next->second;
    }
    support::fail_invariant(fmt::format("the allocation aliases of {} form a cycle", id));
}

}  // namespace zelk::codegen::estimate
