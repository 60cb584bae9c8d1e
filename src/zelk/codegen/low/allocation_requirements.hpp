#pragma once

// What the work of a tile program asks of the storage of the shards it
// touches. Placement merges these rules into every allocation; tile lowering
// reads them too, to lay out storage it fixes before placement (the blocks a
// repeat iterates over).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/operator/requirements.hpp"

namespace zelk::codegen::low {

// Local copies move 8-byte words.
inline constexpr std::uint32_t LOCAL_COPY_ALIGNMENT = 8;
inline constexpr AllocationRequirements DISTINCT_ELEMENT{0, 0, MemoryElementRequirement::Distinct};
inline constexpr AllocationRequirements LOCAL_COPY_RULE{LOCAL_COPY_ALIGNMENT, 0,
                                                        MemoryElementRequirement::Any};

// The rules a kernel run sets for its inputs and its output.
struct RunRequirements {
    std::span<const OperandRequirement> inputs;
    const OperandRequirement* output = nullptr;
    const MemorySpaceRequirements* memory_space = nullptr;
};

[[nodiscard]] RunRequirements run_requirements(const KernelRun& run);

// `require(shard, rule)` for every rule the run sets, in order.
template <class Require>
void collect_kernel_requirements(const KernelRun& run, const Require& require) {
    const RunRequirements rules = run_requirements(run);
    for (const std::vector<MemoryOperand>& group : rules.memory_space->distinct_element_groups) {
        for (const MemoryOperand& operand : group) {
            if (const auto* input = operand.get_if<MemoryOperand::Input>()) {
                if (input->index >= run.inputs.size()) continue;
                for (const ShardView& view : run.inputs[input->index].views)
                    require(view.shard, DISTINCT_ELEMENT);
            } else {
                require(run.output.shard, DISTINCT_ELEMENT);
            }
        }
    }
    const std::size_t paired = std::min(run.inputs.size(), rules.inputs.size());
    for (std::size_t i = 0; i < paired; ++i) {
        for (const ShardView& view : run.inputs[i].views)
            require(view.shard, rules.inputs[i].allocation);
    }
    require(run.output.shard, rules.output->allocation);
}

// What the local copies and kernel runs of `list`, nested repeats included, ask.
template <class Require>
void walk_requirements(const LowProgram& program, const TileWorkList& list,
                       const Require& require) {
    NestedWorkWalk walk(program, list);
    while (const std::optional<NestedWorkWalk::Step> step = walk.next()) {
        if (const auto* copy = step->item.get_if<TileWorkRef::LocalCopy>()) {
            for (const LowShardId shard : {copy->copy.source, copy->copy.destination})
                require(shard, LOCAL_COPY_RULE);
        } else if (const auto* kernel = step->item.get_if<TileWorkRef::Kernel>()) {
            collect_kernel_requirements(kernel->run, require);
        }
    }
}

// The size of the memory elements of a class.
[[nodiscard]] std::uint32_t memory_element_bytes(MemoryClass memory_class);

// The alignment storage of `memory_class` needs under `requirements`.
[[nodiscard]] std::uint32_t storage_alignment(MemoryClass memory_class,
                                              const AllocationRequirements& requirements);

// `stored` bytes with the access tail, rounded to whole memory elements when
// the storage needs a distinct one; none on overflow.
[[nodiscard]] std::optional<std::uint32_t> storage_bytes(MemoryClass memory_class,
                                                         std::uint32_t stored,
                                                         const AllocationRequirements& requirements);

// Widens the stride of every iterated repeat argument so that each block
// holds what the work of the whole program asks of its storage. A repeat's
// body only knows its own readers; a block that a GEMM outside the body also
// reads needs the GEMM's access tail and memory element too.
[[nodiscard]] std::expected<void, LowLoweringError> widen_iterated_strides(LowProgram& program);

}  // namespace zelk::codegen::low
