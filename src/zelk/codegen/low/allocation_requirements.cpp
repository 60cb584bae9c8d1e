/*
 * Works out how many bytes and what alignment a shard's storage needs once the rules of the work
 * touching it are applied, and uses that to widen the strides of iterated repeat arguments.
 * `run_requirements` gives one view of the rules of both kinds of kernel run, which the header's
 * walk templates feed to a callback. `widen_iterated_strides` collects those rules per storage
 * root over the whole program, then sizes each block with `storage_bytes` and `storage_alignment`.
 * Sizes are 32-bit, and an overflow travels up as an empty optional until it becomes an error.
 */
#include "zelk/codegen/low/allocation_requirements.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::low {

namespace {

std::optional<std::uint32_t> round_up(std::uint32_t value, std::uint32_t unit) {
    // Units 0 and 1 return early, which also keeps the modulo from dividing by zero. Otherwise 20
    // in units of 16 has remainder 4, adds 12 and gives 32; a sum past 32 bits gives none.
    if (unit <= 1 || value % unit == 0) return value;
    return support::checked_add(value, unit - value % unit);
}

}  // namespace

// Copies no rules: the span and pointers refer into what `run.requirements()` returns, so the
// result must not outlive it. A conversion has a single input, shown as a span of one so that
// callers can loop over both kinds alike.
RunRequirements run_requirements(const KernelRun& run) {
    const KernelRequirements& requirements = run.requirements();
    if (const auto* op = requirements.get_if<KernelRequirements::Operator>())
        return {op->requirements.inputs, &op->requirements.output,
                &op->requirements.memory_space};
    const auto& conversion = std::get<KernelRequirements::Conversion>(requirements.value);
    return {std::span(&conversion.input, 1), &conversion.output, &conversion.memory_space};
}

std::uint32_t memory_element_bytes(MemoryClass memory_class) {
    return memory_class == MemoryClass::Interleaved ? target::TAVR_INTERLEAVED_ELEMENT_BYTES
                                                    : target::TAVR_STANDARD_ELEMENT_BYTES;
}

std::uint32_t storage_alignment(MemoryClass memory_class,
                                const AllocationRequirements& requirements) {
    // Without a need for a distinct element the memory class has no say in the alignment.
    if (requirements.memory_element != MemoryElementRequirement::Distinct)
        return requirements.alignment;
    return std::max(requirements.alignment, memory_element_bytes(memory_class));
}

std::optional<std::uint32_t> storage_bytes(MemoryClass memory_class, std::uint32_t stored,
                                           const AllocationRequirements& requirements) {
    // The tail is added before rounding, so it too falls inside whole elements. With 100 bytes
    // stored, a tail of 8 and elements of 16, 108 becomes 112.
    const std::optional<std::uint32_t> bytes =
        support::checked_add(stored, requirements.access_tail_bytes);
    if (!bytes || requirements.memory_element != MemoryElementRequirement::Distinct) return bytes;
    return round_up(*bytes, memory_element_bytes(memory_class));
}

std::expected<void, LowLoweringError> widen_iterated_strides(LowProgram& program) {
    const bool iterates = std::any_of(program.repeat_runs.begin(), program.repeat_runs.end(),
                                      [](const RepeatRun& run) { return !run.iterated.empty(); });
    if (!iterates) return {};

    // By storage root: what the work on every shard of that storage asks.
    std::vector<AllocationRequirements> requirements(program.shards.size());
    // This pass must finish before a stride is touched, because work on a later tile list can
    // still add a rule to a storage root seen earlier.
    for (const TileWorkList& list : program.tiles) {
        walk_requirements(program, list, [&](LowShardId shard, const AllocationRequirements& rule) {
            requirements[storage_root(program.shards, shard).index()].merge(rule);
        });
    }
    for (RepeatRun& run : program.repeat_runs) {
        for (RepeatIterated& iterated : run.iterated) {
            // The argument's storage is the first block's; every block takes its rules.
            std::vector<LowShardId> blocks = iterated.inputs;
            blocks.push_back(iterated.argument);
            AllocationRequirements wanted;
            for (const LowShardId block : blocks)
                wanted.merge(requirements[storage_root(program.shards, block).index()]);
            // Starting from the present stride and alignment means that the stride can only grow.
            std::uint32_t stride = iterated.stride_bytes;
            std::uint32_t alignment = iterated.alignment;
            // One stride serves all the blocks, so the largest need among them decides, each sized
            // by its own memory class.
            for (const LowShardId block : blocks) {
                const LowShard& shard = program.shards[block.index()];
                const MemoryClass memory_class = shard.tensor_type.format.layout.memory_class;
                const std::uint32_t stored = ZELK_TRY(storage::shard_storage_bytes(shard));
                const std::optional<std::uint32_t> bytes =
                    storage_bytes(memory_class, stored, wanted);
                if (!bytes) return std::unexpected(LowLoweringError::IdOverflow{});
                stride = std::max(stride, *bytes);
                alignment = std::max(alignment, storage_alignment(memory_class, wanted));
            }
            // Every block starts at a multiple of the stride from the first.
            const std::optional<std::uint32_t> aligned = round_up(stride, alignment);
            // On an error the strides already widened stay widened; nothing is rolled back.
            if (!aligned) return std::unexpected(LowLoweringError::IdOverflow{});
            iterated.stride_bytes = *aligned;
        }
    }
    return {};
}

}  // namespace zelk::codegen::low
