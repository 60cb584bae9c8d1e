#include "zelk/codegen/estimate/operator_memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::estimate {
namespace {

using support::saturating_add;
using support::saturating_mul;

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t standard_element_bytes = 0x4000;
constexpr std::uint64_t interleaved_element_bytes = 0x8000;
constexpr std::uint64_t f32_bytes = 4;

// Whole units of `unit` bytes; a size that does not fit in 64 bits once
// rounded saturates rather than wrapping to almost nothing.
std::uint64_t round_up_to(std::uint64_t bytes, std::uint64_t unit) {
    return saturating_mul(support::div_ceil(bytes, unit), unit);
}

std::uint64_t product(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t result = 1;
    for (const std::uint64_t factor : factors) result = saturating_mul(result, factor);
    return result;
}

std::uint32_t saturating_add32(std::uint32_t a, std::uint32_t b) {
    return support::checked_add(a, b).value_or(std::numeric_limits<std::uint32_t>::max());
}

std::uint64_t element_bytes(const TensorType& tensor) {
    return tensor.format.precision.bytes();
}

MemoryClass memory_class(const TensorType& tensor) {
    return tensor.format.layout.memory_class;
}

const TensorType* input_at(std::span<const TensorType> inputs, std::size_t index) {
    return index < inputs.size() ? &inputs[index] : nullptr;
}

const OperandRequirement* requirement_at(const OperatorRequirements& requirements,
                                         std::size_t index) {
    return index < requirements.inputs.size() ? &requirements.inputs[index] : nullptr;
}

std::size_t left_role_index(GemmOrientation orientation) {
    return orientation == GemmOrientation::Normal ? 0 : 1;
}

std::size_t right_role_index(GemmOrientation orientation) {
    return orientation == GemmOrientation::Normal ? 1 : 0;
}

// The extent `from_end` axes before the end (1 is the last axis), if the tensor has that axis.
std::optional<std::uint32_t> extent_from_end(const TensorType& tensor, std::size_t from_end) {
    const std::size_t rank = tensor.shape.rank();
    if (from_end == 0 || from_end > rank) return std::nullopt;
    return tensor.shape[rank - from_end];
}

bool names_output(const MemorySpaceRequirements& memory_space) {
    for (const auto& group : memory_space.distinct_element_groups) {
        for (const MemoryOperand& member : group) {
            if (member.get_if<MemoryOperand::Output>() != nullptr) return true;
        }
    }
    return false;
}

bool names_input(const MemorySpaceRequirements& memory_space, std::size_t index) {
    for (const auto& group : memory_space.distinct_element_groups) {
        for (const MemoryOperand& member : group) {
            const auto* input = member.get_if<MemoryOperand::Input>();
            if (input != nullptr && input->index == index) return true;
        }
    }
    return false;
}

// What the reduction's sums ask of the buffer standing for the GEMM's input
// `index`, or for its output without one.
AllocationRequirements reduction_operand_rule(const OperatorRequirements& requirements,
                                              std::optional<std::size_t> index) {
    AllocationRequirements rule;
    const MemorySpaceRequirements& memory_space = requirements.memory_space;
    if (index.has_value()) {
        if (const OperandRequirement* input = requirement_at(requirements, *index))
            rule.merge(input->allocation);
        if (names_input(memory_space, *index)) rule.require_distinct_element();
        return rule;
    }
    rule.merge(requirements.output.allocation);
    if (names_output(memory_space)) rule.require_distinct_element();
    return rule;
}

// A standard reduction buffer of `bytes` under `rule`, as placement sizes it.
std::uint64_t reduction_buffer_bytes(std::uint64_t bytes, const AllocationRequirements& rule) {
    bytes = saturating_add(bytes, rule.access_tail_bytes);
    if (rule.memory_element != MemoryElementRequirement::Distinct) return bytes;
    return round_up_to(bytes, standard_element_bytes);
}

// The weight slab, partial products and reduction buffer of a parallel-reduction GEMM.
void add_parallel_reduction_buffers(const BlockedGemmPlan& plan,
                                    const ParallelReductionPlan& reduction,
                                    const OperatorDispatch& dispatch,
                                    const OperatorRequirements& requirements,
                                    std::span<const TensorType> inputs, const TensorType& output,
                                    MemoryUsage& temporary, std::uint64_t& largest_standard) {
    const GemmGeometry& geometry = plan.geometry;
    const GemmGrid& grid = reduction.compute;
    const std::uint64_t bc = geometry.block.output_columns;
    const std::size_t left_index = left_role_index(geometry.orientation);
    const TensorType& left = inputs[left_index];
    const TensorType& right = inputs[right_role_index(geometry.orientation)];

    // The right operand's inner (K) axis and its other axis, counted from the end.
    const bool normal = geometry.orientation == GemmOrientation::Normal;
    const std::optional<std::uint32_t> k_extent = extent_from_end(right, normal ? 2 : 1);
    const std::optional<std::uint32_t> other_extent = extent_from_end(right, normal ? 1 : 2);
    std::uint64_t weight_slab = saturated;
    if (k_extent && other_extent && bc != 0 && grid.inner != 0 && grid.columns != 0) {
        const std::uint64_t k_blocks = support::div_ceil<std::uint64_t>(*k_extent, 64);
        const std::uint64_t column_blocks = support::div_ceil<std::uint64_t>(*other_extent, bc);
        weight_slab = product({support::div_ceil<std::uint64_t>(k_blocks, grid.inner), 64,
                               support::div_ceil<std::uint64_t>(column_blocks, grid.columns), bc,
                               element_bytes(right)});
    }
    MemoryUsage local{.standard = 0, .interleaved = weight_slab};

    const OperandRequirement* left_requirement = requirement_at(requirements, left_index);
    if (left_requirement != nullptr &&
        left_requirement->materialization == OperandMaterialization::DispatchSlices) {
        std::uint64_t slice = saturating_add(maximum_shard_bytes(left),
                                             left_requirement->allocation.access_tail_bytes);
        // Whole 16 KiB units, whatever the slice's memory class.
        if (names_input(requirements.memory_space, left_index)) {
            slice = round_up_to(slice, standard_element_bytes);
        }
        local.add_class(memory_class(left), slice);
        if (memory_class(left) == MemoryClass::Standard) {
            largest_standard = std::max(largest_standard, slice);
        }
    }

    const std::uint64_t partial = maximum_shard_bytes(gemm_partial_tensor(dispatch, output));
    const bool partial_is_result =
        geometry.result.rows == grid.rows && geometry.result.columns == grid.columns;
    // Where the result is sharded as the partials are, the sums run over each
    // whole result shard, its padding included.
    const std::uint64_t result_shard = maximum_shard_bytes(output);
    const bool sharded_as_partials =
        output.format.layout.tiling.tile_count == std::uint32_t{grid.rows} * grid.columns;
    const std::uint64_t reduction_operand =
        !partial_is_result    ? result_shard
        : sharded_as_partials ? std::max(partial, result_shard)
                              : partial;
    local.add_class(MemoryClass::Interleaved, partial);

    // Complete staging packs all gk - 1 remote partials into one round.
    std::uint64_t partials = 1;
    if (reduction.staging == ReductionStaging::Complete)
        partials = grid.inner > 0 ? grid.inner - 1 : 0;
    // The sums read the accumulator as the first input and the remote partials
    // as the second, and write the other working buffer as the output; over
    // several rounds the two working buffers swap roles. Each buffer takes the
    // rules of the operands it stands for, its memory element among them.
    const std::uint64_t rounds =
        reduction.staging == ReductionStaging::Complete || grid.inner < 3 ? 1 : grid.inner - 1;
    const AllocationRequirements accumulator = reduction_operand_rule(requirements, 0);
    const AllocationRequirements remote = reduction_operand_rule(requirements, 1);
    const AllocationRequirements written = reduction_operand_rule(requirements, std::nullopt);
    AllocationRequirements working = accumulator;
    working.merge(written);
    const std::uint64_t initial =
        reduction_buffer_bytes(reduction_operand, rounds > 1 ? working : accumulator);
    const std::uint64_t remote_partials =
        reduction_buffer_bytes(saturating_mul(reduction_operand, partials), remote);
    const std::uint64_t result =
        reduction_buffer_bytes(reduction_operand, rounds > 1 ? working : written);
    const std::uint64_t reduction_buffer =
        saturating_add(saturating_add(initial, remote_partials), result);
    largest_standard = std::max({largest_standard, initial, remote_partials, result});

    temporary.standard = std::max(local.standard, reduction_buffer);
    temporary.interleaved = local.interleaved;
}

// Slices of an output-stationary GEMM's first input read as the dispatch goes.
void add_streamed_left_slices(const BlockedGemmPlan& plan, const OperatorRequirements& requirements,
                              std::span<const TensorType> inputs, MemoryUsage& temporary) {
    const TensorType* first = input_at(inputs, 0);
    const OperandRequirement* requirement = requirement_at(requirements, 0);
    if (first == nullptr || requirement == nullptr ||
        requirement->materialization != OperandMaterialization::DispatchSlices) {
        return;
    }
    const std::uint64_t k = std::max<std::uint64_t>(extent_from_end(*first, 1).value_or(1), 1);
    const std::uint64_t slice =
        saturating_add(saturating_mul(support::div_ceil(maximum_shard_bytes(*first), k),
                                      plan.geometry.block.inner),
                       requirement->allocation.access_tail_bytes);
    temporary.add_class(memory_class(*first), slice);
}

// The panel an output-stationary GEMM stages a 16-bit second input through.
void set_weight_panel(const OperatorDispatch& dispatch, const BlockedGemmPlan& plan,
                      std::span<const TensorType> inputs, const TensorType& output,
                      MemoryUsage& temporary) {
    const TensorType* second = input_at(inputs, 1);
    if (second == nullptr || second->format.precision.kind() != Precision::Kind::F16 ||
        !gemm_uses_panel_buffer(dispatch, *second, output)) {
        return;
    }
    const std::uint64_t rank = output.shape.rank();
    const std::uint64_t columns = maximum_axis_shard_extent(output, rank == 0 ? 0 : rank - 1);
    const GemmBlockShape& block = plan.geometry.block;
    // The product with a zero block width would hide the zero divisor.
    if (block.output_columns == 0) {
        temporary.interleaved = saturated;
        return;
    }
    const std::uint64_t column_blocks =
        support::div_ceil<std::uint64_t>(columns, block.output_columns);
    temporary.interleaved =
        product({column_blocks, block.inner, block.output_columns, element_bytes(*second)});
}

// Rows of an attention operand: its second-to-last extent, its only extent at
// rank 1, and 1 when it is absent or has no extent.
std::uint64_t attention_rows(const TensorType* tensor) {
    if (tensor == nullptr || tensor->shape.rank() == 0) return 1;
    if (tensor->shape.rank() == 1) return tensor->shape[0];
    return *extent_from_end(*tensor, 2);
}

struct AttentionTerms {
    std::uint64_t element_bytes = 0;
    std::uint64_t panels_per_tile = 0;
};

// The key/value panels one tile stages: key blocks times head panels spread
// over the tile's query blocks.
AttentionTerms attention_terms(const AttentionPadding& padding, std::uint64_t key_block_rows,
                               std::uint32_t query_rows, std::span<const TensorType> inputs,
                               const TensorType& output) {
    const TensorType* query = input_at(inputs, 0);
    const std::uint64_t keys = attention_rows(input_at(inputs, 1));
    const std::uint64_t queries = attention_rows(&output);
    const std::uint64_t key_blocks =
        support::div_ceil(keys, std::max<std::uint64_t>(key_block_rows, 1));
    const std::uint32_t head_panels =
        saturating_add32(support::div_ceil<std::uint32_t>(padding.query_dimension, 16),
                         support::div_ceil<std::uint32_t>(padding.value_dimension, 16));
    const std::uint64_t query_blocks = std::max<std::uint64_t>(
        support::div_ceil(queries, std::max<std::uint64_t>(query_rows, 1)), 1);
    return AttentionTerms{
        .element_bytes = query != nullptr ? element_bytes(*query) : 2,
        .panels_per_tile = support::div_ceil(saturating_mul(key_blocks, head_panels), query_blocks),
    };
}

void add_flash_attention_buffers(const AttentionPlan& plan,
                                 const AttentionBlocking::Flash& blocking,
                                 std::span<const TensorType> inputs, const TensorType& output,
                                 MemoryUsage& temporary) {
    const AttentionPadding& padding = plan.padding;
    const AttentionTerms terms =
        attention_terms(padding, blocking.key_rows, blocking.query_rows, inputs, output);
    const std::uint64_t e = terms.element_bytes;
    const std::uint64_t key_value_block = product(
        {blocking.key_rows, saturating_add32(padding.query_dimension, padding.value_dimension), e});
    const std::uint64_t panels = product({terms.panels_per_tile, blocking.key_rows, 16, e, 2});
    const std::uint64_t scores =
        product({blocking.query_rows, saturating_add32(blocking.key_rows, 16), e});
    temporary.add_class(MemoryClass::Standard,
                        saturating_add(saturating_add(key_value_block, panels), scores));
    temporary.add_class(MemoryClass::Interleaved,
                        product({blocking.query_rows,
                                 std::max(padding.value_dimension, blocking.key_rows), f32_bytes}));
}

void add_materialized_attention_buffers(const AttentionPlan& plan,
                                        const AttentionBlocking::Materialized& blocking,
                                        std::span<const TensorType> inputs,
                                        const TensorType& output, MemoryUsage& temporary,
                                        std::uint64_t& largest_standard) {
    const AttentionPadding& padding = plan.padding;
    const AttentionTerms terms = attention_terms(padding, 64, blocking.query_rows, inputs, output);
    const std::uint64_t e = terms.element_bytes;
    const std::uint64_t block_bytes = 64 * 16 * e;
    const std::uint64_t keys = product(
        {blocking.padded_key_rows, std::max(padding.query_dimension, padding.value_dimension), e});
    largest_standard = std::max(largest_standard, keys);
    // Widened: padded_key_rows + 16 cannot overflow here.
    const std::uint64_t scores =
        product({blocking.query_rows, std::uint64_t{blocking.padded_key_rows} + 16, e});
    const std::uint64_t panels = product({terms.panels_per_tile, block_bytes, 2});
    temporary.add_class(MemoryClass::Standard,
                        saturating_add(saturating_add(keys, panels), scores > keys ? scores : 0));
    temporary.add_class(MemoryClass::Interleaved,
                        product({blocking.query_rows,
                                 std::max(padding.value_dimension, blocking.padded_key_rows), e}));
}

// Whether tile lowering may receive a head split's remote pieces in copies of
// their source shards: where it pairs them in logical order out of a source
// that is not row-major (F16 micro panels in whole words move as they are),
// whose runs can be single elements or end inside words, and out of row-major
// sources of part-word elements, whose pieces can start or end inside words. Which
// pieces it receives so, `split_landing_bytes` finds.
bool split_lands_whole_sources(const TensorType& input, const TensorType& output) {
    if (split_moves_micro_panels(input, output)) return false;
    if (!split_unpacks(input) && !input.format.layout.order.is_row_major()) return true;
    // Only a split's three axes cut rows into pieces.
    return element_bytes(input) < 4 && input.shape.rank() == 3;
}

// The source shards, or boxes of them, a tile of the split receives, live
// with its own shards of both tensors while the phase runs and until their
// pieces are copied out: what that tile needs beyond the largest shards the
// estimate already holds live (or, for an unpacked input, the largest
// row-major copy the region holds beside it), not a sum on top of another
// tile's.
void add_split_landing_copies(const TensorType& input, const TensorType& output,
                              MemoryUsage& temporary, std::uint64_t& largest_standard) {
    if (!split_lands_whole_sources(input, output)) return;
    const TensorType source = split_source(input);
    const std::uint64_t landing = split_landing_bytes(source, output);
    if (landing == 0) return;
    temporary.add_class(memory_class(source), landing);
    if (memory_class(source) == MemoryClass::Standard)
        largest_standard = std::max(largest_standard, maximum_shard_bytes(source));
}

// Merges every requirement the operations place on a value into `entry(id)`,
// which is null for a value the caller does not keep.
template <class Entry>
void merge_requirements(std::span<const MidOperation> operations, const Entry& entry) {
    const auto merge_into = [&entry](MidValueId id, const AllocationRequirements& requirement) {
        if (AllocationRequirements* merged = entry(id)) merged->merge(requirement);
    };
    for (const MidOperation& operation : operations) {
        const std::optional<MidValueId> first_result =
            operation.results.empty() ? std::nullopt : std::optional(operation.results.front());
        if (const OperatorPlan* plan = operation.operator_plan()) {
            const OperatorRequirements& requirements = plan->requirements;
            const std::size_t walked =
                std::min(operation.inputs.size(), requirements.inputs.size());
            for (std::size_t i = 0; i < walked; ++i) {
                merge_into(operation.inputs[i], requirements.inputs[i].allocation);
            }
            if (first_result) merge_into(*first_result, requirements.output.allocation);
            for (const auto& group : requirements.memory_space.distinct_element_groups) {
                for (const MemoryOperand& member : group) {
                    std::optional<MidValueId> named = first_result;
                    if (const auto* input = member.get_if<MemoryOperand::Input>()) {
                        named = input->index < operation.inputs.size()
                                    ? std::optional(operation.inputs[input->index])
                                    : std::nullopt;
                    }
                    if (!named) continue;
                    if (AllocationRequirements* merged = entry(*named)) {
                        merged->require_distinct_element();
                    }
                }
            }
        }
        if (operation.conversion_plan) {
            if (!operation.inputs.empty()) {
                merge_into(operation.inputs.front(), operation.conversion_plan->input.allocation);
            }
            if (first_result) {
                merge_into(*first_result, operation.conversion_plan->output.allocation);
                // The staged rearrangement's reordering kernel writes the result
                // in memory elements of its own.
                AllocationRequirements* merged = entry(*first_result);
                if (merged != nullptr && operation.conversion_plan->strategy ==
                                             ConversionStrategy::StageLogicalThenTransform)
                    merged->require_distinct_element();
            }
        }
    }
}

}  // namespace

MemoryUsage tensor_memory(const TensorType& tensor) {
    MemoryUsage usage;
    usage.add_class(memory_class(tensor), maximum_shard_bytes(tensor));
    return usage;
}

MemoryUsage allocation_memory(const TensorType& tensor, const AllocationRequirements& requirement) {
    std::uint64_t bytes =
        saturating_add(maximum_shard_bytes(tensor), requirement.access_tail_bytes);
    if (requirement.memory_element == MemoryElementRequirement::Distinct) {
        bytes = round_up_to(bytes, memory_class(tensor) == MemoryClass::Standard
                                       ? standard_element_bytes
                                       : interleaved_element_bytes);
    }
    MemoryUsage usage;
    usage.add_class(memory_class(tensor), bytes);
    return usage;
}

MemoryUsage value_allocation(MidValueId id, std::span<const MidValue> values,
                             const AllocationRequirementMap& requirements) {
    if (id.index() >= values.size()) {
        support::fail_invariant(fmt::format("{} indexes the {} planned values", id, values.size()));
    }
    const auto entry = requirements.find(id);
    return allocation_memory(values[id.index()].tensor_type, entry != requirements.end()
                                                                 ? entry->second
                                                                 : AllocationRequirements{});
}

std::uint64_t maximum_standard_allocation(const std::set<MidValueId>& ids,
                                          std::span<const MidValue> values,
                                          const AllocationRequirementMap& requirements) {
    std::uint64_t largest = 0;
    for (const MidValueId id : ids) {
        largest = std::max(largest, value_allocation(id, values, requirements).standard);
    }
    return largest;
}

AllocationRequirementMap allocation_requirements(std::span<const MidOperation> operations) {
    AllocationRequirementMap merged;
    merge_requirements(operations, [&merged](MidValueId id) { return &merged[id]; });
    return merged;
}

void merge_allocation_requirements(std::span<const MidOperation> operations,
                                   std::span<AllocationRequirements> by_value) {
    merge_requirements(operations, [by_value](MidValueId id) {
        return id.index() < by_value.size() ? &by_value[id.index()] : nullptr;
    });
}

MemoryEstimate operator_memory_estimate(const OperatorDispatch& dispatch,
                                        const OperatorRequirements& requirements,
                                        std::span<const TensorType> inputs,
                                        const TensorType& output) {
    MemoryUsage live = tensor_memory(output);
    const std::size_t walked = std::min(inputs.size(), requirements.inputs.size());
    for (std::size_t i = 0; i < walked; ++i) {
        // Read slice by slice inside the dispatch: never held whole.
        if (requirements.inputs[i].materialization == OperandMaterialization::DispatchSlices) {
            continue;
        }
        live = live.saturating_add(tensor_memory(inputs[i]));
    }

    MemoryUsage temporary;
    std::uint64_t largest_standard = 0;
    if (const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>()) {
        const BlockedGemmPlan& plan = gemm->plan;
        const GemmDistribution& distribution = plan.geometry.distribution;
        if (const auto* reduction = distribution.get_if<GemmDistribution::ParallelReduction>()) {
            if (inputs.size() >= 2) {
                add_parallel_reduction_buffers(plan, reduction->plan, dispatch, requirements,
                                               inputs, output, temporary, largest_standard);
            }
        } else {
            add_streamed_left_slices(plan, requirements, inputs, temporary);
            set_weight_panel(dispatch, plan, inputs, output, temporary);
        }
    } else if (dispatch.get_if<OperatorDispatch::SplitHeads>() != nullptr) {
        if (!inputs.empty())
            add_split_landing_copies(inputs.front(), output, temporary, largest_standard);
    } else if (const auto* attention = dispatch.get_if<OperatorDispatch::Attention>()) {
        const AttentionPlan& plan = attention->plan;
        if (const auto* flash = plan.blocking.get_if<AttentionBlocking::Flash>()) {
            add_flash_attention_buffers(plan, *flash, inputs, output, temporary);
        } else if (const auto* materialized =
                       plan.blocking.get_if<AttentionBlocking::Materialized>()) {
            add_materialized_attention_buffers(plan, *materialized, inputs, output, temporary,
                                               largest_standard);
        }
    }

    return MemoryEstimate{
        .live = live,
        .temporary = temporary,
        .peak = live.saturating_add(temporary),
        .maximum_standard_temporary_allocation = largest_standard,
    };
}

MemoryEstimate conversion_memory_estimate(const TensorType& input, const TensorType& output) {
    const MemoryUsage live = tensor_memory(input).saturating_add(tensor_memory(output));
    return MemoryEstimate{
        .live = live,
        .temporary = {},
        .peak = live,
        .maximum_standard_temporary_allocation = 0,
    };
}

MemoryEstimate conversion_memory_estimate(const TensorType& input, const TensorType& output,
                                          ConversionStrategy strategy) {
    MemoryEstimate memory = conversion_memory_estimate(input, output);
    if (strategy != ConversionStrategy::StageLogicalThenTransform) return memory;
    // Tile lowering copies the pieces into row-major staging over the result's
    // tiles, then reorders them into the result.
    Layout staging = output.format.layout;
    staging.order = ElementOrder::row_major();
    staging.memory_class = MemoryClass::Standard;
    // The reordering kernel reads the staging from memory elements of its own.
    const std::uint64_t bytes = round_up_to(
        maximum_shard_bytes(TensorType(output.shape, output.format.precision, std::move(staging))),
        standard_element_bytes);
    memory.temporary.standard = bytes;
    memory.peak = memory.live.saturating_add(memory.temporary);
    memory.maximum_standard_temporary_allocation = bytes;
    return memory;
}

bool gemm_uses_panel_buffer(const OperatorDispatch& dispatch, const TensorType& right,
                            const TensorType& output) {
    const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (gemm == nullptr) return false;
    if (right.shape.rank() < 2 || output.shape.rank() < 2) return true;

    const GemmGeometry& geometry = gemm->plan.geometry;
    const bool normal = geometry.orientation == GemmOrientation::Normal;
    // The declared selector is compared: an axis declared FromStart never matches.
    const TensorAxis inner_axis = TensorAxis::from_end(normal ? 2 : 1);
    for (const AxisTiling& tiling : right.format.layout.tiling.axes) {
        if (tiling.axis == inner_axis && tiling.partitions > 1) return true;
    }
    if (memory_class(right) == MemoryClass::Interleaved) return false;

    const std::uint32_t k = *extent_from_end(right, normal ? 2 : 1);
    if (k <= geometry.block.inner) return false;
    const std::uint64_t rank = output.shape.rank();
    return maximum_axis_shard_extent(output, normal ? rank - 1 : rank - 2) > 16;
}

bool gemm_requires_panel_repacking(const OperatorDispatch& dispatch, const TensorType& right,
                                   const TensorType& output) {
    return gemm_uses_panel_buffer(dispatch, right, output) &&
           !right.format.layout.order.block_major_order().has_value();
}

std::uint64_t gemm_exchange_phase_count(const OperatorDispatch& dispatch,
                                        std::span<const TensorType> inputs,
                                        const TensorType& /*output*/) {
    const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (gemm == nullptr) return 0;
    const GemmGeometry& geometry = gemm->plan.geometry;
    const TensorType* left = input_at(inputs, left_role_index(geometry.orientation));
    if (left == nullptr) return 0;
    // A left operand without the inner axis, or a zero inner block, cannot be
    // counted: as many phases as fit, so the plan prices as impossible.
    const std::optional<std::uint32_t> k =
        extent_from_end(*left, geometry.orientation == GemmOrientation::Normal ? 1 : 2);
    if (!k || geometry.block.inner == 0) return saturated;
    return support::div_ceil<std::uint64_t>(*k, geometry.block.inner);
}

}  // namespace zelk::codegen::estimate
