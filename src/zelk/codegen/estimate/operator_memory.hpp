#pragma once

// Per-tile memory of one planned operation: what stays live while it runs (its
// output and the inputs it reads whole), what it needs only while it runs
// (slice, panel, partial-result and attention block buffers), and the largest
// temporary that must sit contiguously in standard memory; and the allocation
// of one mid value under the merged requirements of the operations touching it.
//
// Everything saturates at 2^64 - 1 and nothing fails. A plan these estimates
// cannot read (a zero block or grid extent, a GEMM operand without the axes
// the plan names) saturates the buffer it sizes, so it never looks small.

#include <cstdint>
#include <map>
#include <set>
#include <span>

#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/metrics.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/codegen/operator/requirements.hpp"

namespace zelk::codegen::estimate {

// Merged allocation requirements of the values some operations touch.
using AllocationRequirementMap = std::map<MidValueId, AllocationRequirements>;

// The largest shard of the tensor, in the tensor's memory class.
[[nodiscard]] MemoryUsage tensor_memory(const TensorType& tensor);

// One allocation of the tensor: its largest shard plus the access tail, rounded
// up to whole memory elements of its class when it needs elements of its own.
[[nodiscard]] MemoryUsage allocation_memory(const TensorType& tensor,
                                            const AllocationRequirements& requirement);

// `allocation_memory` of the value `id` names, under its entry in
// `requirements` or the default requirement. `id` must index `values`.
[[nodiscard]] MemoryUsage value_allocation(MidValueId id, std::span<const MidValue> values,
                                           const AllocationRequirementMap& requirements);

// The largest standard part of `value_allocation` over `ids`; 0 for none.
[[nodiscard]] std::uint64_t maximum_standard_allocation(
    const std::set<MidValueId>& ids, std::span<const MidValue> values,
    const AllocationRequirementMap& requirements);

// The merged requirements of every value the operations read or write, from
// their operator plans and conversion plans. Independent of operation order.
[[nodiscard]] AllocationRequirementMap allocation_requirements(
    std::span<const MidOperation> operations);

// The same merged into a table by value id (`by_value[id.index()]`), whose
// entries start as the default requirement; ids past its end are skipped.
void merge_allocation_requirements(std::span<const MidOperation> operations,
                                   std::span<AllocationRequirements> by_value);

// Memory of one operator plan with its operands in the formats it requires.
[[nodiscard]] MemoryEstimate operator_memory_estimate(const OperatorDispatch& dispatch,
                                                      const OperatorRequirements& requirements,
                                                      std::span<const TensorType> inputs,
                                                      const TensorType& output);

// Memory of a format conversion: both tensors live, nothing temporary.
[[nodiscard]] MemoryEstimate conversion_memory_estimate(const TensorType& input,
                                                        const TensorType& output);

// The same for a rearrangement by `strategy`: a staged one also holds, while
// it runs, a row-major standard copy of each result tile's shards.
[[nodiscard]] MemoryEstimate conversion_memory_estimate(const TensorType& input,
                                                        const TensorType& output,
                                                        ConversionStrategy strategy);

// Whether a blocked GEMM stages its right-role operand through a panel buffer.
[[nodiscard]] bool gemm_uses_panel_buffer(const OperatorDispatch& dispatch, const TensorType& right,
                                          const TensorType& output);

// Whether the panel buffer must also repack the right operand: it is not
// already block-major.
[[nodiscard]] bool gemm_requires_panel_repacking(const OperatorDispatch& dispatch,
                                                 const TensorType& right, const TensorType& output);

// Exchange phases of a blocked GEMM: one per inner block of its left-role
// operand; 0 for other dispatches or without that operand. `output` is not read.
[[nodiscard]] std::uint64_t gemm_exchange_phase_count(const OperatorDispatch& dispatch,
                                                      std::span<const TensorType> inputs,
                                                      const TensorType& output);

}  // namespace zelk::codegen::estimate
