/*
 * Checks memory placement on seeded random cases at two levels. The first check drives an arena
 * directly and compares its peak with a simple cursor model. The other two build a graph, plan it,
 * lower it to tiles and place it, in that order, since each stage takes the result of an earlier
 * one. They then test the addresses: one against memory classes and the operands kernels need kept
 * apart, the other against the lifetimes of values.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "checks/check.hpp"
#include "checks/pipeline_helpers.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/kernel/calls.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/alias_groups.hpp"
#include "zelk/codegen/place/arena.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::checks::place {

using codegen::place::Arena;

// One resident block lives through all phases, while the other blocks live for a single phase.
// Storage freed by one phase must serve the next, so the arena's peak may not exceed the largest
// phase laid out on its own above the resident block.
void randomized_compact_arenas_keep_sequential_phases_below_their_peak_span() {
    Random random(seed_word("compact!"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::uint32_t resident = random.u32(1, 4096);
        // In the cursor model a phase ends at 4096 + 8 * (16384 + 1023) = 143352 bytes at most,
        // far below this 1 MiB. Sixteen large phases without reuse could exceed it.
        Arena arena({{0, 0x100000}}, true);
        // The lifetime runs from 0 to the largest phase number, so it overlaps every phase drawn
        // below and the block can never be reused.
        const std::optional<std::uint32_t> resident_start =
            arena.allocate(resident, 4, 0, std::numeric_limits<std::uint32_t>::max());
        ZELK_CHECK_MSG(resident_start.has_value(), "case {}: resident bytes {} do not fit",
                       case_index, resident);
        std::uint32_t bound = resident;

        const std::uint32_t phases = random.u32(2, 16);
        for (std::uint32_t phase = 1; phase <= phases; ++phase) {
            // Each phase starts again right above the resident block, as if the earlier phases had
            // left nothing behind.
            std::uint32_t cursor = resident;
            const std::uint32_t allocations = random.u32(1, 8);
            for (std::uint32_t allocation = 0; allocation < allocations; ++allocation) {
                // A power of two from 4 (shift 2) to 1024 (shift 10). It is drawn before the size,
                // and swapping the two draws would change the cases a seed stands for.
                const std::uint32_t alignment = std::uint32_t{1} << random.u32(2, 10);
                const std::uint32_t bytes = random.u32(1, 16384);
                // The model pads, then adds: from cursor 10, alignment 16 and 100 bytes give start
                // 16 and end 116.
                const std::optional<std::uint32_t> aligned =
                    codegen::place::align_up(cursor, alignment);
                ZELK_CHECK_MSG(aligned.has_value(), "case {}: aligning {} to {} failed", case_index,
                               cursor, alignment);
                const std::optional<std::uint32_t> end = support::checked_add(*aligned, bytes);
                ZELK_CHECK_MSG(end.has_value(), "case {}: cursor overflow", case_index);
                cursor = *end;
                // First and last phase are the same, so the block is dead as soon as the next
                // phase begins.
                ZELK_CHECK_MSG(arena.allocate(bytes, alignment, phase, phase).has_value(),
                               "case {}: phase {} cannot hold {} bytes at alignment {}", case_index,
                               phase, bytes, alignment);
            }
            // Phases contribute their maximum, not their sum, because their blocks are never live
            // together.
            bound = std::max(bound, cursor);
        }
        // An inequality, since the arena may pack better than the model, which places blocks
        // strictly in draw order.
        ZELK_CHECK(arena.maximum_cursor() <= bound);
    }
}

// Plans, lowers and places random GEMMs, then checks three things: shards lie in the address range
// of their memory class, kernel runs can be materialized at those addresses, and operands that
// must use distinct memory elements do not share one.
void randomized_gemm_placement_respects_classes_and_kernel_views() {
    using codegen::MemoryClass;
    using codegen::MemoryOperand;
    using codegen::low::LowShardId;
    using target::TAVR_DATA_BASE;
    Random random(seed_word("plac"));
    for (std::size_t case_index = 0; case_index < 48; ++case_index) {
        // The shift gives 1, 2, 4 or 8 tiles. Rows are a multiple of that, so they divide evenly:
        // shift 3 and factor 5 give 40 rows on 8 tiles, 5 each.
        const auto tiles = static_cast<std::uint16_t>(1u << random.u32(0, 3));
        const std::uint32_t rows = tiles * random.u32(1, 8);
        const std::uint32_t columns = 64 * random.u32(1, 2);

        // The left operand has 64 columns to match the parameter's 64 rows. Passing false leaves
        // the planner's search over active tile counts unrestricted.
        const pipeline::GemmWorkload workload =
            pipeline::gemm_workload(codegen::TensorShape{rows, 64}, columns, tiles, false);
        const codegen::MidGraph planned =
            ok(codegen::mid::lower(workload.graph, workload.config, codegen::cost::TavrCostModel{}));
        const codegen::low::LowProgram program =
            ok(codegen::low::lower_to_tiles(planned, workload.config));
        const codegen::place::Placement placement = ok(codegen::place::place(program));
        const codegen::kernel::KernelBuildPlan plan =
            ok(codegen::kernel::KernelBuildPlan::from_program(program));
        const auto& addresses = placement.shard_addresses;
        // Turns a missing address into a check failure that names the case and shard, instead of
        // dereferencing end().
        const auto address_of = [&](LowShardId shard) {
            const auto found = addresses.find(shard);
            if (found == addresses.end())
                fail(fmt::format("case {}: shard {} is not placed", case_index, shard.index()));
            return found->second;
        };

        // With distinct shard ids, equal counts and a successful lookup of each shard below mean
        // that the map holds no address for anything else.
        ZELK_CHECK_EQ(addresses.size(), program.shards.size());
        for (std::size_t index = 0; index < program.shards.size(); ++index) {
            const std::uint32_t address = address_of(program.shards[index].id);
            // Interleaved shards have a bounded window, with the upper limit excluded. Shards of
            // other classes are tested against the data base alone.
            if (codegen::place::shard_memory_class(program, index) == MemoryClass::Interleaved) {
                ZELK_CHECK(address >= target::TAVR_INTERLEAVED_MEMORY_BASE &&
                           address < target::TAVR_APPLICATION_MEMORY_LIMIT);
            } else {
                ZELK_CHECK(address >= TAVR_DATA_BASE);
            }
        }
        const std::vector<const codegen::low::KernelRun*> runs = pipeline::top_level_kernel_runs(program);
        // The materialized runs are dropped: what counts is that each one can be built from the
        // placed addresses.
        for (const codegen::low::KernelRun* run : runs)
            ok(codegen::kernel::materialize_kernel_run(*run, program.shards, addresses, plan, {}));
        for (const codegen::low::KernelRun* run : runs) {
            const auto* requirements =
                run->requirements().get_if<codegen::low::KernelRequirements::Operator>();
            // Element groups exist only on operator requirements, so other kernel runs have
            // nothing to compare.
            if (requirements == nullptr) continue;
            // A group lists operands whose memory elements must be disjoint pair by pair, so the
            // entries start afresh for each group.
            for (const std::vector<MemoryOperand>& group :
                 requirements->requirements.memory_space.distinct_element_groups) {
                std::vector<std::tuple<MemoryClass, std::uint32_t, std::uint32_t>> entries;
                // Records a shard as a half-open range of element numbers. With 16-byte elements,
                // address 64 and 40 bytes, the end is 104, so the range is 4 to 7 with 7 excluded.
                const auto add_entry = [&](LowShardId shard) {
                    const std::array<std::size_t, 1> members{shard.index()};
                    const std::uint32_t element = codegen::place::memory_element_size(program, members);
                    const std::uint32_t address = address_of(shard);
                    const std::uint32_t bytes =
                        ok(codegen::storage::shard_storage_bytes(program.shards.at(shard.index())));
                    // An overflowing end is clamped to the largest 32-bit value. A wrapped end
                    // could fall below the start and hide an overlap.
                    const std::uint32_t end = support::checked_add(address, bytes)
                                                  .value_or(std::numeric_limits<std::uint32_t>::max());
                    // Alignment makes the division of the start exact.
                    ZELK_CHECK_EQ(address % element, 0u);
                    // The end rounds up, so an element that is only partly used still counts as
                    // occupied.
                    entries.emplace_back(codegen::place::shard_memory_class(program, shard.index()),
                                         address / element, end / element + (end % element != 0));
                };
                for (const MemoryOperand& operand : group) {
                    if (const auto* input = operand.get_if<MemoryOperand::Input>()) {
                        // An input can be spread over several shards, and each becomes an entry of
                        // its own, so they are also compared with one another.
                        for (const codegen::low::ShardView& view : run->inputs.at(input->index).views)
                            add_entry(view.shard);
                    } else {
                        add_entry(run->output.shard);
                    }
                }
                for (std::size_t left = 0; left < entries.size(); ++left) {
                    // Stopping below left visits each pair once and never compares an entry with
                    // itself.
                    for (std::size_t right = 0; right < left; ++right) {
                        const auto& [left_class, left_start, left_end] = entries[left];
                        const auto& [right_class, right_start, right_end] = entries[right];
                        if (left_class != right_class) continue;
                        // Half-open ranges may touch: 4 to 7 and 7 to 9 pass, 4 to 7 and 6 to 9
                        // fail.
                        ZELK_CHECK(left_end <= right_start || right_end <= left_start);
                    }
                }
            }
        }
    }
}

// Adds two inputs and applies GELU to the sum. The addition reads both inputs while it writes, so
// the sum needs storage of its own. Afterwards both inputs are dead, and the activation must land
// on the lower one.
void randomized_sequential_pointwise_values_reuse_dead_input_storage() {
    using codegen::Layout;
    using codegen::Precision;
    using codegen::TensorFormat;
    Random random(seed_word("live"));
    for (std::size_t case_index = 0; case_index < 48; ++case_index) {
        const auto tiles = static_cast<std::uint16_t>(1u << random.u32(0, 3));
        const std::uint32_t rows = tiles * random.u32(1, 8);

        codegen::ComputeGraph graph;
        const codegen::ValueId left = ok(graph.host_input("left", codegen::TensorShape{rows, 64}));
        const codegen::ValueId right = ok(graph.host_input("right", codegen::TensorShape{rows, 64}));
        const codegen::ValueId sum = ok(graph.add(left, right));
        const codegen::ValueId activated = ok(graph.gelu(sum));
        ok(graph.set_outputs({activated}));
        // Both inputs get the same shape and format, so either one's dead storage is the right
        // size for a result kept in that format.
        const TensorFormat format{Precision::f16(), Layout::row_sharded(tiles)};
        const codegen::config::PipelineConfig config =
            codegen::config::PipelineConfig(tiles).with_input(left, format).with_input(right, format);

        const codegen::MidGraph planned =
            ok(codegen::mid::lower(graph, config, codegen::cost::TavrCostModel{}));
        const codegen::low::LowProgram program = ok(codegen::low::lower_to_tiles(planned, config));
        const codegen::place::Placement placement = ok(codegen::place::place(program));

        // Tested before the indexing below, so a shorter plan fails with a message instead of
        // reading past the end of a list.
        ZELK_CHECK_MSG(planned.inputs.size() >= 2 && planned.operations.size() >= 2 &&
                           !planned.operations[0].results.empty() &&
                           !planned.operations[1].results.empty(),
                       "case {}: the planned graph lacks the addition or the activation", case_index);
        // The order left, right, sum, activated is the one the unpacking of addresses below relies
        // on.
        const std::array<codegen::MidValueId, 4> values{
            planned.inputs[0].value, planned.inputs[1].value, planned.operations[0].results[0],
            planned.operations[1].results[0]};
        // Reuse is judged tile by tile, since each tile holds its own shard of each value.
        for (std::uint16_t tile = 0; tile < tiles; ++tile) {
            std::array<std::uint32_t, 4> addresses{};
            for (std::size_t v = 0; v < values.size(); ++v) {
                // Matches the shard that is defined as the value itself on this tile. Shards with
                // another kind of definition are passed over.
                const auto shard = std::ranges::find_if(program.shards, [&](const codegen::low::LowShard& s) {
                    const auto* definition = s.definition.get_if<codegen::low::ShardDefinition::Value>();
                    return s.tile == tile && definition != nullptr && definition->value == values[v];
                });
                if (shard == program.shards.end())
                    fail(fmt::format("case {}: tile {} holds no shard of value {}", case_index, tile, v));
                const auto found = placement.shard_addresses.find(shard->id);
                if (found == placement.shard_addresses.end())
                    fail(fmt::format("case {}: shard {} is not placed", case_index, shard->id.index()));
                addresses[v] = found->second;
            }
            const auto [left_address, right_address, sum_address, activated_address] = addresses;
            ZELK_CHECK(sum_address != left_address);
            ZELK_CHECK(sum_address != right_address);
            // With inputs at 0 and 256 and the sum at 512, the activation must be at 0; fresh
            // storage or the higher input both fail.
            ZELK_CHECK_EQ(activated_address, std::min(left_address, right_address));
        }
    }
}

}  // namespace zelk::checks::place
