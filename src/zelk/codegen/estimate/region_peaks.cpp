#include "zelk/codegen/estimate/region_peaks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/estimate/operator_memory.hpp"
#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/kept_answers.hpp"

namespace zelk::codegen::estimate {
namespace {

using Aliases = std::map<MidValueId, MidValueId>;

// The operation after `position`, if any.
const MidOperation* next_operation(std::span<const MidOperation> operations, std::size_t position) {
    return position + 1 < operations.size() ? &operations[position + 1] : nullptr;
}

// Whether tile lowering leaves the result of the operation at `position`,
// read `result_uses` times, unwritten: nothing of it is allocated, and the
// conversion's own temporaries (a staging copy) are never made.
bool left_unwritten(std::span<const MidOperation> operations, std::size_t position,
                    std::uint64_t result_uses) {
    return conversion_deferrable(operations[position], next_operation(operations, position),
                                 result_uses);
}

// Whether the result of the conversion at `position`, read `result_uses`
// times, is streamed out of its source and shares the source's allocation:
// it is read slice by slice, and, when an operator reads it, tile lowering
// leaves it unwritten and the operator gathers its slices as it goes (attention
// may stage it whole); a streamed result tile lowering writes is an allocation
// of its own. Other readers keep the alias the plans of valid graphs have been
// measured with.
bool shares_source_allocation(std::span<const MidOperation> operations, std::size_t position,
                              std::uint64_t result_uses) {
    const MidOperation& operation = operations[position];
    const auto& plan = operation.conversion_plan;
    if (!plan || plan->output.materialization != OperandMaterialization::DispatchSlices ||
        operation.results.empty() || operation.inputs.empty()) {
        return false;
    }
    const MidValueId result = operation.results.front();
    for (std::size_t later = position + 1; later < operations.size(); ++later) {
        const MidOperation& reader = operations[later];
        const auto read = std::ranges::find(reader.inputs, result);
        if (read == reader.inputs.end()) continue;
        if (reader.operator_plan() == nullptr) return true;
        return left_unwritten(operations, position, result_uses) &&
               reads_deferred_input_in_slices(
                   reader, static_cast<std::size_t>(read - reader.inputs.begin()));
    }
    return true;
}

// Whether tile lowering defers the head split at `position`, never producing
// its result, as `low::defer_fused_output` decides: its plan offers the view,
// its result is read once (`uses` counts a value's reads, outputs included),
// by the consumer claiming that view of the split's source or by a
// rearrangement deferred into it, and the columns split into the parts.
template <class Uses>
bool split_deferred(std::span<const MidOperation> operations, std::size_t position,
                    std::span<const MidValue> values, const Uses& uses) {
    const MidOperation& operation = operations[position];
    const OperatorPlan* plan = operation.operator_plan();
    if (plan == nullptr || !plan->deferred_output || operation.results.size() != 1) return false;
    const DeferredOutputPlan& output = *plan->deferred_output;
    if (output.source_input >= operation.inputs.size()) return false;
    const MidValueId result = operation.results.front();
    const MidValueId source = operation.inputs[output.source_input];
    if (uses(result) != 1 || source.index() >= values.size()) return false;
    const TensorShape& shape = values[source.index()].tensor_type.shape;
    const std::uint32_t parts =
        std::get<DeferredTransform::SplitLastAxisIntoLeading>(output.transform.value).parts;
    if (shape.rank() < 3 || parts == 0 || shape[2] % parts != 0) return false;
    const bool claimed = std::ranges::any_of(operations, [&](const MidOperation& consumer) {
        const OperatorPlan* claiming = consumer.operator_plan();
        return claiming != nullptr &&
               std::ranges::any_of(claiming->deferred_inputs, [&](const auto& input) {
                   return input && input->producer == result && input->source == source &&
                          input->transform == output.transform;
               });
    });
    if (!claimed) return false;
    for (std::size_t later = 0; later < operations.size(); ++later) {
        const MidOperation& reader = operations[later];
        if (std::ranges::find(reader.inputs, result) == reader.inputs.end()) continue;
        if (reader.kind.get_if<MidOperationKind::Rearrange>() == nullptr) return true;
        return !reader.results.empty() &&
               conversion_deferrable(reader, next_operation(operations, later),
                                     uses(reader.results.front()));
    }
    return false;
}

// What tile lowering adds to an operation's own memory while it runs, where
// only the region tells: the staging of a head split, by whether it is deferred.
struct Staging {
    MemoryUsage temporary;
    std::uint64_t largest = 0;
};

// Whole units of `unit` bytes, saturating.
std::uint64_t round_up_to(std::uint64_t bytes, std::uint64_t unit) {
    return support::saturating_mul(support::div_ceil(bytes, unit), unit);
}

// The most data elements the shards of `tensor` hold on one tile, padding
// excluded; 2^64 - 1 when its layout does not resolve.
std::uint64_t largest_tile_data_elements(const TensorType& tensor) {
    const auto extents = layout_extents(tensor.shape, tensor.format.layout);
    if (!extents) return std::numeric_limits<std::uint64_t>::max();
    std::map<std::uint16_t, std::uint64_t> tiles;
    for (const TileRegion& shard : *extents) {
        std::uint64_t& elements = tiles[shard.tile];
        elements = support::saturating_add(elements, shard.region.logical_elements());
    }
    std::uint64_t largest = 0;
    for (const auto& [tile, elements] : tiles) largest = std::max(largest, elements);
    return largest;
}

Staging find_split_staging(const TensorType& input, const TensorType& output, bool deferred) {
    Staging staging;
    if (split_moves_micro_panels(input, output)) return staging;
    const TensorType source = split_source(input);
    if (split_unpacks(input)) {
        const std::uint64_t bytes = maximum_shard_bytes(source);
        staging.temporary.add_class(MemoryClass::Standard, bytes);
        staging.largest = bytes;
    }
    const ElementOrder& result_order = output.format.layout.order;
    if (deferred || result_order == source.format.layout.order) return staging;
    std::uint64_t gathered = support::saturating_mul(largest_tile_data_elements(output),
                                                     output.format.precision.bytes());
    if (rearranges_staged_rows(output.format.precision, result_order)) {
        const std::uint64_t element = output.format.layout.memory_class == MemoryClass::Standard
                                          ? target::TAVR_STANDARD_ELEMENT_BYTES
                                          : target::TAVR_INTERLEAVED_ELEMENT_BYTES;
        gathered = round_up_to(gathered, target::TAVR_STANDARD_ELEMENT_BYTES);
        const std::uint64_t result = maximum_shard_bytes(output);
        staging.temporary.add_class(output.format.layout.memory_class,
                                    support::saturating_sub(round_up_to(result, element), result));
    }
    staging.temporary.add_class(MemoryClass::Standard, gathered);
    staging.largest = std::max(staging.largest, gathered);
    return staging;
}

// The staging a head split holds beside its input and result while it runs,
// where tile lowering does not move it as micro panels: a matrix-unit Output
// or TransposedLeft input is unpacked into a row-major standard copy of each
// shard, padding included, whatever the input's class, deferred or not; a
// split producing its result in another order than its row-major sources
// gathers it into a row-major standard copy of each result shard's data,
// which the rearranging kernel reads from a memory element of its own while
// writing the result into another. A search asks for a split's few layouts
// over and over.
Staging split_staging(const TensorType& input, const TensorType& output, bool deferred) {
    thread_local support::KeptAnswers<Staging, 16, bool, TensorType, TensorType> kept;
    return kept.get([&] { return find_split_staging(input, output, deferred); }, deferred, input,
                    output);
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

// Both stagings held at once.
Staging joined(const Staging& a, const Staging& b) {
    return {.temporary = a.temporary.saturating_add(b.temporary),
            .largest = std::max(a.largest, b.largest)};
}

// Whether a reader gathering a deferred head split out of `source` may
// receive a remote piece in a copy of its whole source shard (or, row-major,
// of a box widened to whole words): the gather pairs pieces in logical order,
// whose runs in a source that is not row-major can be single elements, and
// in one of part-word elements can start or end inside words.
bool gathers_whole_sources(const TensorType& source) {
    return !source.format.layout.order.is_row_major() ||
           (source.format.precision.bytes() < 4 && source.shape.rank() == 3);
}

// What a blocked GEMM holds while it gathers a deferred head split of
// `input` into `split` as the value `read` (the split, or a rearrangement of
// it deferred into the GEMM), beyond the allocations the sweep holds: in the
// phase of each inner block, a result tile receives whole the source shards
// it reads pieces of on other tiles, beside its own source shards, which stay
// until then whatever the sweep released (an unpacked input's row-major
// copies are no value of the region). Its slice of `read` is the GEMM's own
// temporary. The split itself is never written, so the allocation the sweep
// holds for it (for `read` too, which shares it) holds as much of that as its
// largest shard where it shares their class. Nothing where no piece lands.
Staging gather_staging(const TensorType& input, const TensorType& split, const TensorType& read,
                       bool input_held) {
    const TensorType source = split_source(input);
    if (!gathers_whole_sources(source)) return {};
    const MemoryClass memory_class = source.format.layout.memory_class;
    // With `read` in the other class, the landing count is what a tile holds
    // beside its own source shards alone.
    TensorType apart = read;
    apart.format.layout.memory_class = memory_class == MemoryClass::Standard
                                           ? MemoryClass::Interleaved
                                           : MemoryClass::Standard;
    const std::uint64_t landing = split_landing_bytes(source, apart);
    if (landing == 0) return {};
    const std::uint64_t largest_source = maximum_shard_bytes(source);
    std::uint64_t bytes = landing;
    if (!input_held || split_unpacks(input)) bytes = support::saturating_add(bytes, largest_source);
    if (split.format.layout.memory_class == memory_class)
        bytes = support::saturating_sub(bytes, maximum_shard_bytes(split));
    Staging staging;
    staging.temporary.add_class(memory_class, bytes);
    if (memory_class == MemoryClass::Standard) staging.largest = largest_source;
    return staging;
}

// Where tile lowering gathers a deferred head split, and what it holds there.
struct Gather {
    std::size_t position = 0;
    Staging staging;
};

// Whether `id` is read at `position` or later, or is an output.
bool read_from(std::span<const MidOperation> operations, std::size_t position,
               std::span<const MidValueId> outputs, MidValueId id) {
    if (std::ranges::find(outputs, id) != outputs.end()) return true;
    for (const MidOperation& operation : operations.subspan(position)) {
        bool reads = false;
        for_each_value_input(operation, [&](MidValueId read) { reads = reads || read == id; });
        if (reads) return true;
    }
    return false;
}

// The gather of the deferred head split at `position` where a blocked GEMM
// reads it, directly or through the rearrangement deferred into it; none
// where another operation reads it, or where no piece lands whole.
std::optional<Gather> split_gather(std::span<const MidOperation> operations, std::size_t position,
                                   std::span<const MidValue> values,
                                   std::span<const MidValueId> outputs) {
    const MidOperation& split = operations[position];
    const MidValueId input = split.inputs.front();
    const MidValueId result = split.results.front();
    for (std::size_t later = position + 1; later < operations.size(); ++later) {
        const MidOperation* reader = &operations[later];
        if (std::ranges::find(reader->inputs, result) == reader->inputs.end()) continue;
        MidValueId read = result;
        if (reader->kind.get_if<MidOperationKind::Rearrange>() != nullptr) {
            if (reader->results.empty() || later + 1 >= operations.size()) return std::nullopt;
            read = reader->results.front();
            reader = &operations[++later];
        }
        const OperatorPlan* plan = reader->operator_plan();
        if (plan == nullptr || plan->dispatch.get_if<OperatorDispatch::BlockedGemm>() == nullptr ||
            read.index() >= values.size())
            return std::nullopt;
        const Staging staging = gather_staging(
            values[input.index()].tensor_type, values[result.index()].tensor_type,
            values[read.index()].tensor_type, read_from(operations, later, outputs, input));
        if (staging.temporary.total() == 0 && staging.largest == 0) return std::nullopt;
        return Gather{later, staging};
    }
    return std::nullopt;
}

// What the head split at `position` holds while it runs, and, where it is
// deferred, what its reader holds while it gathers it.
struct SplitHolding {
    Staging staging;
    std::optional<Gather> gather;
};

// The holding of the operation at `position` if it is a head split; none otherwise.
template <class Uses>
SplitHolding split_holding_at(std::span<const MidOperation> operations, std::size_t position,
                              std::span<const MidValue> values, std::span<const MidValueId> outputs,
                              const Uses& uses) {
    const MidOperation& operation = operations[position];
    const OperatorPlan* plan = operation.operator_plan();
    if (plan == nullptr || plan->dispatch.get_if<OperatorDispatch::SplitHeads>() == nullptr ||
        operation.inputs.empty() || operation.results.empty())
        return {};
    const MidValueId input = operation.inputs.front();
    const MidValueId result = operation.results.front();
    if (input.index() >= values.size() || result.index() >= values.size()) return {};
    const bool deferred = split_deferred(operations, position, values, uses);
    SplitHolding holding{split_staging(values[input.index()].tensor_type,
                                       values[result.index()].tensor_type, deferred),
                         std::nullopt};
    if (deferred) holding.gather = split_gather(operations, position, values, outputs);
    return holding;
}

// The operation's memory while it runs: a conversion tile lowering leaves
// unwritten makes none of its temporaries, and `staging` joins them.
MemoryEstimate running_memory(const MidOperation& operation, bool unwritten,
                              const Staging& staging) {
    const MemoryEstimate& memory = operation.metrics.memory;
    const MemoryUsage temporary =
        (unwritten ? MemoryUsage{} : memory.temporary).saturating_add(staging.temporary);
    return MemoryEstimate{
        .live = memory.live,
        .temporary = temporary,
        .peak = memory.live.saturating_add(temporary),
        .maximum_standard_temporary_allocation = std::max(
            unwritten ? 0 : memory.maximum_standard_temporary_allocation, staging.largest)};
}

Aliases streamed_aliases(std::span<const MidOperation> operations,
                         std::span<const MidValueId> outputs) {
    // Reads of each conversion result read slice by slice, outputs included.
    std::map<MidValueId, std::uint64_t> uses;
    for (const MidOperation& operation : operations) {
        const auto& plan = operation.conversion_plan;
        if (plan && plan->output.materialization == OperandMaterialization::DispatchSlices &&
            !operation.results.empty()) {
            uses.try_emplace(operation.results.front(), 0);
        }
    }
    if (uses.empty()) return {};
    const auto count_use = [&uses](MidValueId id) {
        const auto found = uses.find(id);
        if (found != uses.end()) ++found->second;
    };
    for (const MidOperation& operation : operations) for_each_value_input(operation, count_use);
    for (const MidValueId id : outputs) count_use(id);

    Aliases aliases;
    for (std::size_t position = 0; position < operations.size(); ++position) {
        const MidOperation& operation = operations[position];
        if (operation.results.empty()) continue;
        const auto found = uses.find(operation.results.front());
        if (found == uses.end() || !shares_source_allocation(operations, position, found->second))
            continue;
        aliases[operation.results.front()] = operation.inputs.front();
    }
    return aliases;
}

// Calls `block` on the members a repeat reads from each iterated sequence of
// two or more: placement lays them out as one block, a stride per member, so
// the sweeps let the first member's allocation stand for the block, every
// later member share it, and its copies count once per member. A sweep keeps
// apart the members of a sequence where one already shares an allocation.
template <class Block>
void for_each_sequence_block(std::span<const MidOperation> operations, const Block& block) {
    for (const MidOperation& operation : operations) {
        const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>();
        if (repeat == nullptr) continue;
        for (const std::vector<MidValueId>& members : repeat->iterated_inputs) {
            if (members.size() < 2 ||
                std::find(members.begin() + 1, members.end(), members.front()) != members.end())
                continue;
            block(std::span<const MidValueId>(members));
        }
    }
}

// The larger of two allocations in each class: a block's stride takes its
// largest member.
MemoryUsage wider(const MemoryUsage& a, const MemoryUsage& b) {
    return {.standard = std::max(a.standard, b.standard),
            .interleaved = std::max(a.interleaved, b.interleaved)};
}

// The standard bytes of `copies` allocations of `bytes` each that only the
// range above the interleaved peak can hold: placement lays copies out as one
// block (an iterated sequence's), so none when the block fits the fixed range.
std::uint64_t upper_only_bytes(std::uint64_t bytes, std::uint64_t copies,
                               const target::HardwareMemoryConstraints& constraints) {
    const std::uint64_t block = support::saturating_mul(bytes, copies);
    return block <= constraints.standard_fixed_bytes ? 0 : block;
}

// One sweep over a region: its merged requirements, aliases and multiplicities.
class Sweep {
  public:
    Sweep(std::span<const MidOperation> operations, std::span<const MidValueId> outputs,
          std::span<const MidValue> values, const AllocationMultiplicity& multiplicity,
          const target::HardwareMemoryConstraints& constraints)
        : values_(values),
          multiplicity_(multiplicity),
          constraints_(constraints),
          requirements_(allocation_requirements(operations)),
          aliases_(streamed_aliases(operations, outputs)),
          allocations_(values.size()),
          visits_(values.size(), 0) {
        for_each_sequence_block(operations, [this](std::span<const MidValueId> members) {
            const auto apart = [this](MidValueId id) {
                const auto copies = multiplicity_.find(id);
                return aliases_.contains(id) ||
                       (copies != multiplicity_.end() && copies->second != 1);
            };
            if (std::ranges::any_of(members, apart)) return;
            for (const MidValueId id : members.subspan(1)) aliases_[id] = members.front();
            multiplicity_[members.front()] =
                support::checked_narrow<std::uint32_t>(members.size()).value_or(1);
            blocks_.emplace(members.front(), members);
        });
    }

    // Folds the allocations of `live` and `results` (each shared allocation
    // once) plus `temporary` into the peaks; the largest standard allocation
    // is at least `largest_temporary`.
    void observe(const std::set<MidValueId>& live, std::span<const MidValueId> results,
                 const MemoryUsage& temporary, std::uint64_t largest_temporary) {
        ++visit_;
        MemoryUsage allocations;
        std::uint64_t largest = largest_temporary;
        std::uint64_t upper_only = upper_only_bytes(largest_temporary, 1, constraints_);
        const auto hold = [&](MidValueId id) {
            const MidValueId root = aliases_.empty() ? id : allocation_root(id, aliases_);
            if (root.index() < visits_.size()) {
                if (visits_[root.index()] == visit_) return;
                visits_[root.index()] = visit_;
            }
            MemoryUsage allocation = allocation_of(root);
            if (const auto block = blocks_.find(root); block != blocks_.end())
                for (const MidValueId member : block->second.subspan(1))
                    allocation = wider(allocation, allocation_of(member));
            largest = std::max(largest, allocation.standard);
            const auto copies = multiplicity_.find(root);
            const std::uint64_t count = copies != multiplicity_.end() ? copies->second : 1;
            upper_only = support::saturating_add(
                upper_only, upper_only_bytes(allocation.standard, count, constraints_));
            allocations = allocations.saturating_add(
                {.standard = support::saturating_mul(allocation.standard, count),
                 .interleaved = support::saturating_mul(allocation.interleaved, count)});
        };
        for (const MidValueId id : live) hold(id);
        for (const MidValueId id : results) hold(id);
        peaks_.observe(allocations.saturating_add(temporary), largest, constraints_, upper_only);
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
    AllocationMultiplicity multiplicity_;
    const target::HardwareMemoryConstraints& constraints_;
    AllocationRequirementMap requirements_;
    Aliases aliases_;
    // The members of each sequence block by its first member.
    std::map<MidValueId, std::span<const MidValueId>> blocks_;
    // By value id.
    std::vector<std::optional<MemoryUsage>> allocations_;
    // The observation that last held each allocation root, so each counts once.
    std::vector<std::uint64_t> visits_;
    std::uint64_t visit_ = 0;
    MemoryUsage unregistered_{};
    MemoryPeaks peaks_;
};

// The exchange rows added once, after the sweep: the overflow of the last
// observation stands.
MemoryPeaks with_exchange_rows(MemoryPeaks peaks, std::uint64_t exchange_rows) {
    peaks.exchange_rows = exchange_rows;
    peaks.standard = support::saturating_add(peaks.standard, exchange_rows);
    peaks.total = support::saturating_add(peaks.total, exchange_rows);
    return peaks;
}

// Adds and takes back 64-bit terms exactly; reads saturated at 2^64 - 1, as a
// saturating sum of the terms held would.
class WideSum {
  public:
    void add(std::uint64_t term) {
        low_ += term;
        if (low_ < term) ++carries_;
    }
    void remove(std::uint64_t term) {
        if (low_ < term) --carries_;
        low_ -= term;
    }
    [[nodiscard]] std::uint64_t value() const {
        return carries_ > 0 ? std::numeric_limits<std::uint64_t>::max() : low_;
    }

  private:
    std::uint64_t low_ = 0;
    std::uint64_t carries_ = 0;
};

// The stepwise sweep kept up as values come and go: each allocation root holds
// a count of its live values and enters the running sums while one lives, so
// a step costs its reads and results, not the live set. The peaks depend only
// on maxima over the steps, so only the steps that reach them and the largest
// allocation held at any step are observed.
class IncrementalSweep {
  public:
    // Absent when an id does not index `values` or the aliases of a held
    // value loop: the stepwise sweep answers those.
    std::optional<MemoryPeaks> run(std::span<const MidValueId> initial,
                                   std::span<const MidOperation> operations,
                                   std::span<const MidValueId> outputs,
                                   std::span<const MidValue> values,
                                   const AllocationMultiplicity& multiplicity,
                                   const target::HardwareMemoryConstraints& constraints) {
        constraints_ = constraints;
        if (!start(initial, operations, outputs, values, multiplicity)) return std::nullopt;

        Highest highest;
        for (const MidValueId id : initial) {
            if (live_[id.index()] != 0) continue;
            live_[id.index()] = 1;
            if (!hold(id.index())) return std::nullopt;
        }
        highest.note({standard_.value(), interleaved_.value()});
        std::uint64_t highest_upper_only = upper_only_.value();

        std::uint64_t exchange_rows = 0;
        for (std::size_t position = 0; position < operations.size(); ++position) {
            const MidOperation& operation = operations[position];
            ++step_;
            // The results join the live allocations while their operation runs.
            WideSum standard = standard_;
            WideSum interleaved = interleaved_;
            WideSum upper_only = upper_only_;
            for (const MidValueId id : operation.results) {
                const std::uint32_t root = root_of(id.index());
                if (root == NONE) return std::nullopt;
                if (holders_[root] > 0 || counted_at_[root] == step_) continue;
                counted_at_[root] = step_;
                const Held& allocation = held(root);
                standard.add(allocation.copies.standard);
                interleaved.add(allocation.copies.interleaved);
                upper_only.add(allocation.upper_only);
            }
            const MemoryEstimate memory =
                running_memory(operation, unwritten_[position] != 0, staging_[position]);
            highest.note(MemoryUsage{standard.value(), interleaved.value()}.saturating_add(
                memory.temporary));
            largest_ = std::max(largest_, memory.maximum_standard_temporary_allocation);
            upper_only.add(
                upper_only_bytes(memory.maximum_standard_temporary_allocation, 1, constraints_));
            highest_upper_only = std::max(highest_upper_only, upper_only.value());
            exchange_rows =
                support::saturating_add(exchange_rows, operation.metrics.cost.exchange_row_bytes());

            // Every read was counted, so it is released at its last read.
            for_each_value_input(operation, [this](MidValueId id) {
                std::uint32_t& count = uses_[id.index()];
                if (count > 0) --count;
                if (count == 0 && live_[id.index()] != 0) {
                    live_[id.index()] = 0;
                    release(id.index());
                }
            });
            // A result nobody reads counted only while its operation ran.
            for (const MidValueId id : operation.results) {
                if (uses_[id.index()] == 0 || live_[id.index()] != 0) continue;
                live_[id.index()] = 1;
                hold(id.index());
            }
        }
        highest.note({standard_.value(), interleaved_.value()});
        highest_upper_only = std::max(highest_upper_only, upper_only_.value());

        MemoryPeaks peaks;
        for (const MemoryUsage& usage : {highest.standard, highest.interleaved, highest.total}) {
            peaks.observe(usage, largest_, constraints, highest_upper_only);
        }
        return with_exchange_rows(peaks, exchange_rows);
    }

  private:
    static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

    // One root's allocation times its copies, one copy's standard part, and
    // the copies' standard bytes that only the upper range can hold.
    struct Held {
        MemoryUsage copies;
        std::uint64_t standard = 0;
        std::uint64_t upper_only = 0;
    };

    // The steps that reach each maximum: the peaks depend on nothing else.
    struct Highest {
        MemoryUsage standard;
        MemoryUsage interleaved;
        MemoryUsage total;

        void note(const MemoryUsage& usage) {
            if (usage.standard > standard.standard) standard = usage;
            if (usage.interleaved > interleaved.interleaved) interleaved = usage;
            if (usage.total() > total.total()) total = usage;
        }
    };

    // Sizes the tables and fills what the sweep reads ahead of its steps;
    // false when an id does not index `values`.
    bool start(std::span<const MidValueId> initial, std::span<const MidOperation> operations,
               std::span<const MidValueId> outputs, std::span<const MidValue> values,
               const AllocationMultiplicity& multiplicity) {
        const std::size_t count = values.size();
        const auto registered = [count](std::span<const MidValueId> ids) {
            return std::ranges::all_of(ids, [count](MidValueId id) { return id.index() < count; });
        };
        if (!registered(initial) || !registered(outputs)) return false;
        values_ = values;
        aliases_.assign(count, NONE);
        unwritten_.assign(operations.size(), 0);
        staging_.assign(operations.size(), Staging{});
        uses_.assign(count, 0);
        for (const MidOperation& operation : operations) {
            bool reads_registered = true;
            for_each_value_input(operation, [&](MidValueId id) {
                if (id.index() < count) {
                    count_use(id.index());
                } else {
                    reads_registered = false;
                }
            });
            if (!reads_registered || !registered(operation.results)) return false;
        }
        for (const MidValueId id : outputs) count_use(id.index());
        for (std::size_t position = 0; position < operations.size(); ++position) {
            const MidOperation& operation = operations[position];
            if (operation.results.empty()) continue;
            const std::uint32_t result = operation.results.front().index();
            if (shares_source_allocation(operations, position, uses_[result]))
                aliases_[result] = operation.inputs.front().index();
            unwritten_[position] = left_unwritten(operations, position, uses_[result]) ? 1 : 0;
            SplitHolding holding = split_holding_at(
                operations, position, values, outputs,
                [this](MidValueId id) { return std::uint64_t{uses_[id.index()]}; });
            staging_[position] = joined(staging_[position], holding.staging);
            // Its reader comes later: the loop joins, never overwrites.
            if (holding.gather)
                staging_[holding.gather->position] =
                    joined(staging_[holding.gather->position], holding.gather->staging);
        }
        requirements_.assign(count, AllocationRequirements{});
        merge_allocation_requirements(operations, requirements_);
        copies_.assign(count, 1);
        blocks_.clear();
        for (const auto& [id, copies] : multiplicity) {
            if (id.index() < count) copies_[id.index()] = copies;
        }
        for_each_sequence_block(operations, [this](std::span<const MidValueId> members) {
            const auto apart = [this](MidValueId id) {
                return aliases_[id.index()] != NONE || copies_[id.index()] != 1;
            };
            if (std::ranges::any_of(members, apart)) return;
            for (const MidValueId id : members.subspan(1))
                aliases_[id.index()] = members.front().index();
            copies_[members.front().index()] =
                support::checked_narrow<std::uint32_t>(members.size()).value_or(1);
            blocks_.emplace_back(members.front().index(), members);
        });
        roots_.assign(count, NONE);
        live_.assign(count, 0);
        holders_.assign(count, 0);
        counted_at_.assign(count, 0);
        allocations_.assign(count, std::nullopt);
        standard_ = {};
        interleaved_ = {};
        upper_only_ = {};
        largest_ = 0;
        step_ = 0;
        return true;
    }

    void count_use(std::uint32_t index) {
        std::uint32_t& count = uses_[index];
        count = support::checked_add<std::uint32_t>(count, 1).value_or(count);
    }

    // NONE when the aliases loop.
    std::uint32_t root_of(std::uint32_t index) {
        std::uint32_t& known = roots_[index];
        if (known != NONE) return known;
        std::uint32_t root = index;
        for (std::size_t steps = 0; aliases_[root] != NONE; ++steps) {
            if (steps == aliases_.size()) return NONE;
            root = aliases_[root];
        }
        known = root;
        return root;
    }

    // The allocation of one copy of the value at `index`. The sweeps of one
    // thread mostly see the same values at the same places (the candidates of
    // one parent share its values), and comparing a value with the one swept
    // last costs less than finding its largest shard.
    MemoryUsage allocation_of(std::uint32_t index) {
        if (index >= swept_.size()) swept_.resize(index + 1);
        Swept& last = swept_[index];
        const TensorType& tensor = values_[index].tensor_type;
        const AllocationRequirements& requirement = requirements_[index];
        if (last.whole && last.requirement == requirement && *last.tensor == tensor) {
            return last.allocation;
        }
        // Not answered from until the copy below is whole.
        last.whole = false;
        if (last.tensor) {
            *last.tensor = tensor;
        } else {
            last.tensor = tensor;
        }
        last.requirement = requirement;
        last.allocation = allocation_memory(tensor, requirement);
        last.whole = true;
        return last.allocation;
    }

    const Held& held(std::uint32_t root) {
        std::optional<Held>& known = allocations_[root];
        if (!known) {
            MemoryUsage allocation = allocation_of(root);
            for (const auto& [front, members] : blocks_)
                if (front == root)
                    for (const MidValueId member : members.subspan(1))
                        allocation = wider(allocation, allocation_of(member.index()));
            const std::uint64_t copies = copies_[root];
            known = Held{
                .copies = {.standard = support::saturating_mul(allocation.standard, copies),
                           .interleaved = support::saturating_mul(allocation.interleaved, copies)},
                .standard = allocation.standard,
                .upper_only = upper_only_bytes(allocation.standard, copies, constraints_)};
            largest_ = std::max(largest_, allocation.standard);
        }
        return *known;
    }

    // Whether the value's aliases end at a root.
    bool hold(std::uint32_t index) {
        const std::uint32_t root = root_of(index);
        if (root == NONE) return false;
        if (holders_[root]++ == 0) {
            const Held& allocation = held(root);
            standard_.add(allocation.copies.standard);
            interleaved_.add(allocation.copies.interleaved);
            upper_only_.add(allocation.upper_only);
        }
        return true;
    }

    // `index` is held, so its root is known.
    void release(std::uint32_t index) {
        const std::uint32_t root = roots_[index];
        if (--holders_[root] > 0) return;
        const Held& allocation = held(root);
        standard_.remove(allocation.copies.standard);
        interleaved_.remove(allocation.copies.interleaved);
        upper_only_.remove(allocation.upper_only);
    }

    std::span<const MidValue> values_;
    // By value index.
    std::vector<AllocationRequirements> requirements_;
    std::vector<std::uint32_t> aliases_;
    // By position: the conversions tile lowering leaves unwritten.
    std::vector<std::uint8_t> unwritten_;
    // By position: the staging of head splits.
    std::vector<Staging> staging_;
    std::vector<std::uint32_t> copies_;
    // The members of each sequence block by its first member's index.
    std::vector<std::pair<std::uint32_t, std::span<const MidValueId>>> blocks_;
    std::vector<std::uint32_t> roots_;
    std::vector<std::uint32_t> uses_;
    std::vector<std::uint8_t> live_;
    // By allocation root: its live values, and the step that last counted it as a result.
    std::vector<std::uint32_t> holders_;
    std::vector<std::uint64_t> counted_at_;
    std::vector<std::optional<Held>> allocations_;
    // By value index, kept from sweep to sweep: a value's tensor and merged
    // requirement as last swept, with their allocation.
    struct Swept {
        bool whole = false;
        std::optional<TensorType> tensor;
        AllocationRequirements requirement;
        MemoryUsage allocation;
    };
    std::vector<Swept> swept_;
    WideSum standard_;
    WideSum interleaved_;
    WideSum upper_only_;
    target::HardwareMemoryConstraints constraints_{};
    std::uint64_t largest_ = 0;
    std::uint64_t step_ = 0;
};

std::uint64_t exchange_rows_of(std::span<const MidOperation> operations) {
    std::uint64_t rows = 0;
    for (const MidOperation& operation : operations) {
        rows = support::saturating_add(rows, operation.metrics.cost.exchange_row_bytes());
    }
    return rows;
}

}  // namespace

MemoryPeaks region_peak_memory_stepwise(std::span<const MidValueId> initial,
                                        std::span<const MidOperation> operations,
                                        std::span<const MidValueId> outputs,
                                        std::span<const MidValue> values,
                                        const AllocationMultiplicity& allocation_multiplicity,
                                        const target::HardwareMemoryConstraints& constraints) {
    Sweep sweep(operations, outputs, values, allocation_multiplicity, constraints);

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

    // The gathers of deferred splits, by the position of their reader.
    std::map<std::size_t, Staging> gathers;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const MidOperation& operation = operations[i];
        const SplitHolding holding = split_holding_at(
            operations, i, values, outputs,
            [&](MidValueId id) { return std::uint64_t{uses_of(id)}; });
        if (holding.gather)
            gathers[holding.gather->position] =
                joined(gathers[holding.gather->position], holding.gather->staging);
        const auto gathered = gathers.find(i);
        const MemoryEstimate memory = running_memory(
            operation,
            !operation.results.empty() &&
                left_unwritten(operations, i, uses_of(operation.results.front())),
            gathered == gathers.end() ? holding.staging
                                      : joined(holding.staging, gathered->second));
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
    return with_exchange_rows(sweep.peaks(), exchange_rows_of(operations));
}

MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const MidValueId> initial, std::span<const MidOperation> operations,
    std::span<const MidValueId> outputs, std::span<const MidValue> values,
    const AllocationMultiplicity& allocation_multiplicity,
    const target::HardwareMemoryConstraints& constraints) {
    // Searches sweep every child they expand: each thread keeps its tables.
    thread_local IncrementalSweep sweep;
    if (auto peaks =
            sweep.run(initial, operations, outputs, values, allocation_multiplicity, constraints)) {
        return *peaks;
    }
    // The stepwise sweep meets a malformed region's faults in their order.
    return region_peak_memory_stepwise(initial, operations, outputs, values,
                                       allocation_multiplicity, constraints);
}

MemoryPeaks region_peak_memory(std::span<const MidValueId> initial,
                               std::span<const MidOperation> operations,
                               std::span<const MidValueId> outputs,
                               std::span<const MidValue> values,
                               const target::HardwareMemoryConstraints& constraints) {
    return region_peak_memory_with_multiplicity(initial, operations, outputs, values, {},
                                                constraints);
}

MemoryEstimate loop_body_holding(std::span<const MidValueId> arguments,
                                 std::span<const MidOperation> operations,
                                 std::span<const MidValueId> yields,
                                 std::span<const MidValue> values,
                                 const AllocationMultiplicity& multiplicity,
                                 const target::HardwareMemoryConstraints& constraints) {
    std::vector<MidValueId> held(arguments.begin(), arguments.end());
    held.insert(held.end(), yields.begin(), yields.end());
    const MemoryPeaks running = region_peak_memory_with_multiplicity(
        arguments, operations, held, values, multiplicity, constraints);
    const MemoryUsage tensors = running.conservative_tensor_usage();
    // The arguments are held at every step, the yields from when they are
    // made: what a step holds beyond both is at most its excess over them.
    const MemoryPeaks boundary =
        region_peak_memory_with_multiplicity(held, {}, {}, values, multiplicity, constraints);
    const MemoryUsage beyond{
        .standard = support::saturating_sub(tensors.standard, boundary.standard),
        .interleaved = support::saturating_sub(tensors.interleaved, boundary.interleaved)};
    return MemoryEstimate{
        .live = {},
        .temporary = beyond,
        .peak = beyond,
        .maximum_standard_temporary_allocation = running.maximum_standard_allocation};
}

bool conversion_deferrable(const MidOperation& conversion, const MidOperation* next,
                           std::uint64_t result_uses) {
    if (conversion.kind.get_if<MidOperationKind::Rearrange>() == nullptr || next == nullptr ||
        !conversion.conversion_plan) {
        return false;
    }
    const ConversionPlan& plan = *conversion.conversion_plan;
    if (!uses_intersections(plan.strategy) ||
        plan.output.materialization != OperandMaterialization::DispatchSlices ||
        conversion.inputs.size() != 1 || conversion.results.size() != 1 || result_uses != 1) {
        return false;
    }
    const auto position = std::ranges::find(next->inputs, conversion.results.front());
    if (position == next->inputs.end()) return false;
    const OperatorPlan* consumer = next->operator_plan();
    const auto index = static_cast<std::size_t>(position - next->inputs.begin());
    return consumer != nullptr && index < consumer->requirements.inputs.size() &&
           consumer->requirements.inputs[index].materialization ==
               OperandMaterialization::DispatchSlices;
}

bool reads_deferred_input_in_slices(const MidOperation& reader, std::size_t index) {
    const OperatorPlan* plan = reader.operator_plan();
    if (plan == nullptr || plan->dispatch.get_if<OperatorDispatch::Attention>() == nullptr)
        return true;
    return index < plan->deferred_inputs.size() && plan->deferred_inputs[index].has_value();
}

std::vector<MidValueId> operation_value_inputs(const MidOperation& operation) {
    std::vector<MidValueId> reads;
    for_each_value_input(operation, [&reads](MidValueId id) { reads.push_back(id); });
    return reads;
}

bool interleaved_boundary_fits(const MemoryPeaks& peaks,
                               const target::HardwareMemoryConstraints& constraints) {
    return peaks.aligned_interleaved_bytes(constraints) <= constraints.interleaved_bytes;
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
