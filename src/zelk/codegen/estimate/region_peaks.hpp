#pragma once

// Peak memory of a planned region: a sweep over its operations in order that
// keeps the values still needed and records, at every step, what their
// allocations and the running operation's temporaries occupy together.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/metrics.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::estimate {

// How many copies of a value's allocation exist, back to back as one block;
// an absent value has one.
using AllocationMultiplicity = std::map<MidValueId, std::uint32_t>;

// The peaks of `operations` run in order, with `initial` live before the first
// and `outputs` still needed after the last. Only the top-level operations are
// swept: a repeat counts with its recorded estimate and the values it reads.
// Every id must index `values`.
[[nodiscard]] MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const MidValueId> initial, std::span<const MidOperation> operations,
    std::span<const MidValueId> outputs, std::span<const MidValue> values,
    const AllocationMultiplicity& allocation_multiplicity,
    const target::HardwareMemoryConstraints& constraints);

// The same sweep recounting every held allocation at every step: the one
// above hands it the regions it does not take (an id that does not index
// `values`, aliases that loop), so their invariant failures come in the same
// order, and tests hold the two equal.
[[nodiscard]] MemoryPeaks region_peak_memory_stepwise(
    std::span<const MidValueId> initial, std::span<const MidOperation> operations,
    std::span<const MidValueId> outputs, std::span<const MidValue> values,
    const AllocationMultiplicity& allocation_multiplicity,
    const target::HardwareMemoryConstraints& constraints);

// The same with one copy of every allocation.
[[nodiscard]] MemoryPeaks region_peak_memory(std::span<const MidValueId> initial,
                                             std::span<const MidOperation> operations,
                                             std::span<const MidValueId> outputs,
                                             std::span<const MidValue> values,
                                             const target::HardwareMemoryConstraints& constraints);

// What a loop's body holds on a tile beyond the loop's inputs and results,
// which the enclosing region holds while the loop runs: tile lowering keeps
// every argument (each member of an iterated sequence, `multiplicity` copies
// of its argument) for the whole body, so the body's own values, its copies
// of the arguments in other layouts among them, lie beside all of them. The
// yields stand for the loop's results. Counted as the loop's temporaries,
// with the body's largest standard allocation.
[[nodiscard]] MemoryEstimate loop_body_holding(std::span<const MidValueId> arguments,
                                               std::span<const MidOperation> operations,
                                               std::span<const MidValueId> yields,
                                               std::span<const MidValue> values,
                                               const AllocationMultiplicity& multiplicity,
                                               const target::HardwareMemoryConstraints& constraints);

// Whether placement can set a tile's boundary at the interleaved peak: it
// rounds the peak up to whole interleaved elements and refuses a boundary
// past the interleaved range, so the range holds only its whole elements.
[[nodiscard]] bool interleaved_boundary_fits(const MemoryPeaks& peaks,
                                             const target::HardwareMemoryConstraints& constraints);

// Whether tile lowering defers `conversion`, never writing its result: a
// rearrangement by intersections whose result, read `result_uses` times in
// all, is read only by `next`, slice by slice. Its reader then gathers what
// it reads from the conversion's source.
[[nodiscard]] bool conversion_deferrable(const MidOperation& conversion, const MidOperation* next,
                                         std::uint64_t result_uses);

// Whether `reader` gathers a deferred input `index` slice by slice as it
// goes. Attention stages the shards of one it does not read as a view of a
// fused producer whole, or copies its query block whole.
[[nodiscard]] bool reads_deferred_input_in_slices(const MidOperation& reader, std::size_t index);

// The values an operation reads: its inputs in order, then, for a repeat, the
// values of every iterated sequence, sequence by sequence.
[[nodiscard]] std::vector<MidValueId> operation_value_inputs(const MidOperation& operation);

// The value whose allocation `id` shares: `aliases` followed from `id` until a
// value has no entry.
[[nodiscard]] MidValueId allocation_root(MidValueId id,
                                         const std::map<MidValueId, MidValueId>& aliases);

}  // namespace zelk::codegen::estimate
