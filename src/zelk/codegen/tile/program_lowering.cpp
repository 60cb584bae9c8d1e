/*
 * Turns each tile's work list into target steps once the exchange code region has been checked.
 * TileProgramLowering::create validates tile counts and the region and keeps pointers to its
 * inputs; lower_tile then lays out one tile's exchange rows and hands its work list to lower_work,
 * or to lower_inactive_work for an execution tile beyond the program's own. lower_work and
 * lower_repeat call each other, with inside_repeat limiting them to one level. Errors go back to
 * the caller at the first failure, so no partly lowered tile is returned.
 */
#include "zelk/codegen/tile/program_lowering.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "zelk/codegen/kernel/calls.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/codegen/tile/local_copies.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/target/hardware.hpp"
#include "zelk/target/topology.hpp"

namespace zelk::codegen::tile {

namespace {

using E = TileLoweringError;

// Repeat patches are copied only for an exchange in the body of a repeat on an active tile;
// lower_repeat later checks their length against the repeat count.
target::ExchangeStep exchange_step(const PlacedExchange& row, bool with_repeat_patches) {
    target::ExchangeStep step;
    step.active = row.active;
    step.incoming_base = row.incoming_base;
    step.program = row.program;
    step.setup_patch = row.setup_patch;
    if (with_repeat_patches) step.repeat_patches = row.repeat_patches;
    return step;
}

// The first placed shard whose storage meets its tile's exchange code
// [start, ends[tile]); a tile without an entry has the last one's rows.
std::expected<void, E> check_code_overlap(const low::LowProgram& program,
                                          const place::Placement& placement, std::uint32_t start,
                                          std::span<const std::uint32_t> ends) {
    for (const auto& [shard, address] : placement.shard_addresses) {
        // A placed id outside the program has no tile or size to compare, so it is passed over.
        if (shard.index() >= program.shards.size()) continue;
        const std::uint16_t tile = program.shards[shard.index()].tile;
        // Needs at least one entry in ends, or size() - 1 would wrap; the caller checks this. With
        // three entries, tile 5 is measured against ends[2].
        const std::uint32_t end = ends[std::min<std::size_t>(tile, ends.size() - 1)];
        // Both ranges are half-open, so touching is allowed: with code in [0x100, 0x180), data may
        // start at 0x180 or end at 0x100, but data ending at 0x101 is an overlap.
        if (address >= end) continue;
        // A size that cannot be computed still occupies its first byte.
        const std::uint32_t bytes =
            storage::shard_storage_bytes(program.shards[shard.index()]).value_or(1);
        if (bytes == 0) continue;
        // An end past 32 bits is held at the maximum. A wrapped sum could land below start and
        // hide the overlap.
        const std::uint32_t data_end = support::checked_add(address, bytes)
                                           .value_or(std::numeric_limits<std::uint32_t>::max());
        if (data_end <= start) continue;
        return std::unexpected(E::ExchangeCodeOverlap{tile, shard, start, end, address, data_end});
    }
    return {};
}

// Every shard whose alias chain reaches an iterated argument moves with its
// pointer; the iterated inputs themselves stay absolute.
AddressOverrides repeat_overrides(const low::LowProgram& program,
                                  const std::map<low::LowShardId, std::uint16_t>& arguments,
                                  const std::set<low::LowShardId>& inputs) {
    AddressOverrides overrides;
    // Arguments go in first, which makes the loop below skip them and keeps each one on its own
    // pointer index.
    for (const auto& [argument, index] : arguments)
        overrides.emplace(argument, target::TileAddress::RepeatPointer{index, 0});
    for (const low::LowShard& shard : program.shards) {
        if (inputs.contains(shard.id) || overrides.contains(shard.id)) continue;
        // Walks from alias to target until it meets an argument. If shard 5 aliases shard 4 and
        // shard 4 aliases the argument with index 1, both get RepeatPointer{1, 0}. The lookup uses
        // arguments and not the growing overrides, so the result does not depend on the order of
        // the shards.
        const low::LowShard* link = &shard;
        // A chain longer than the shard list has a cycle.
        for (std::size_t step = 0; step < program.shards.size(); ++step) {
            std::optional<low::LowShardId> target;
            if (const auto* alias = link->definition.get_if<low::ShardDefinition::Alias>())
                target = alias->target;
            else if (const auto* writable =
                         link->definition.get_if<low::ShardDefinition::WritableAlias>())
                target = writable->target;
            // The chain ends at a shard that is no alias, or at a target outside the program; the
            // starting shard then keeps its absolute address.
            if (!target || target->index() >= program.shards.size()) break;
            if (const auto found = arguments.find(*target); found != arguments.end()) {
                overrides.emplace(shard.id, target::TileAddress::RepeatPointer{found->second, 0});
                break;
            }
            link = &program.shards[target->index()];
        }
    }
    return overrides;
}

// Keeps the exchanges, repeats and checkpoints of a work list in their order and skips every other
// kind of item without an error, so the tile runs the same sequence but no kernels or copies.
std::expected<std::vector<target::TileStep>, E> inactive_steps(const low::LowProgram& program,
                                                               const low::TileWorkList& work,
                                                               const PlacedExchanges& exchange_rows,
                                                               bool inside_repeat) {
    std::vector<target::TileStep> steps;
    for (const low::TileWorkRef item : program.work(work)) {
        if (const auto* exchange = item.get_if<low::TileWorkRef::Exchange>()) {
            const auto row = exchange_rows.find(exchange->phase);
            if (row == exchange_rows.end()) return std::unexpected(E::UnknownExchange{});
            // Patches stay off inside a repeat body too, unlike in lower_work.
            steps.push_back(exchange_step(row->second, false));
        } else if (const auto* repeat = item.get_if<low::TileWorkRef::Repeat>()) {
            // Tile 0 cannot nest repeats either; a body naming its own run would never end.
            if (inside_repeat) return std::unexpected(E::NestedRepeat{});
            target::RepeatStep step;
            // Only count and body are filled in: with no kernels or copies in the body, nothing
            // would read an iterated pointer.
            step.count = repeat->run.count;
            step.body = ZELK_TRY(inactive_steps(program, repeat->run.body, exchange_rows, true));
            steps.push_back(std::move(step));
        } else if (const auto* checkpoint = item.get_if<low::TileWorkRef::Checkpoint>()) {
            steps.push_back(
                target::CheckpointStep{checkpoint->operation.index(), checkpoint->breakpoint, {}});
        }
    }
    return steps;
}

}  // namespace

// Returns the highest code end over all tiles, or the aligned start if there are no sizes. Each
// tile's shards are compared with that tile's own end, so a shard may lie below the returned value
// when its tile has less code.
std::expected<std::uint32_t, TileLoweringError> check_exchange_code_region(
    const low::LowProgram& program, const place::Placement& placement,
    std::span<const exchange::PhysicalExchangePhase> exchanges, std::uint32_t exchange_code_base,
    std::uint16_t execution_tile_count) {
    // Each tile lays its own rows from the base rounded up to 8, so its code
    // ends that far past its own rows, and only its own shards can meet it.
    const std::vector<std::uint32_t> sizes =
        ZELK_TRY(exchange_table_bytes(exchanges, execution_tile_count, program.tile_count));
    // A base of 0x1004 starts at 0x1008. The sizes are added to this rounded start, so the padding
    // counts towards the limit below.
    const std::uint32_t start = ZELK_TRY(align_up(exchange_code_base, 8));
    std::vector<std::uint32_t> ends;
    ends.reserve(sizes.size());
    for (const std::uint32_t size : sizes) {
        const auto end = support::checked_add(start, size);
        if (!end) return std::unexpected(E::Overflow{});
        ends.push_back(*end);
    }
    const std::uint32_t end = ends.empty() ? start : *std::max_element(ends.begin(), ends.end());
    // The end is exclusive, so code may reach right up to the interleaved memory base.
    if (end > target::TAVR_INTERLEAVED_MEMORY_BASE)
        return std::unexpected(
            E::ExchangeCodeMemory{exchange_code_base, end, target::TAVR_INTERLEAVED_MEMORY_BASE});
    // check_code_overlap indexes the last entry and must not be given an empty list.
    if (!ends.empty()) ZELK_TRY(check_code_overlap(program, placement, start, ends));
    return end;
}

// The result stores the addresses of program, placement, exchanges and kernels, not copies. All
// four must outlive it, and the exchanges vector must not be resized meanwhile, since phases_
// points at its elements.
std::expected<TileProgramLowering, TileLoweringError> TileProgramLowering::create(
    const low::LowProgram& program, const place::Placement& placement,
    const std::vector<exchange::PhysicalExchangePhase>& exchanges,
    const kernel::KernelBuildPlan& kernels, std::uint32_t exchange_code_base,
    std::uint16_t execution_tile_count, bool validate_exchange_placement) {
    if (execution_tile_count > target::KESH_TILE_COUNT)
        return std::unexpected(
            E::TileCountAboveTarget{execution_tile_count, target::KESH_TILE_COUNT});
    if (execution_tile_count < program.tile_count)
        return std::unexpected(E::MissingExecutionTiles{program.tile_count, execution_tile_count});
    // Runs before the object is built, so a TileProgramLowering returned from here has passed the
    // region check for these same inputs.
    const std::uint32_t end = ZELK_TRY(check_exchange_code_region(
        program, placement, exchanges, exchange_code_base, execution_tile_count));

    TileProgramLowering lowering;
    lowering.program_ = &program;
    lowering.placement_ = &placement;
    lowering.kernels_ = &kernels;
    lowering.exchanges_ = &exchanges;
    // If two phases share an id, the later one in the list replaces the earlier.
    for (const exchange::PhysicalExchangePhase& phase : exchanges)
        lowering.phases_.insert_or_assign(phase.id, &phase);
    lowering.exchange_code_base_ = exchange_code_base;
    lowering.exchange_code_end_ = end;
    lowering.execution_tile_count_ = execution_tile_count;
    lowering.validate_exchange_placement_ = validate_exchange_placement;
    return lowering;
}

std::expected<target::TileProgram, TileLoweringError> TileProgramLowering::lower_tile(
    std::uint16_t tile) const {
    if (tile >= execution_tile_count_) {
        // The error gives the tile count that this tile would need, one more than its index: tile
        // 8 needs 9. For tile 65535 that sum does not fit 16 bits and is held at 65535.
        const auto scheduled = support::checked_add(tile, std::uint16_t{1})
                                   .value_or(std::numeric_limits<std::uint16_t>::max());
        return std::unexpected(E::MissingExecutionTiles{scheduled, execution_tile_count_});
    }
    // Rows are laid out for this tile alone, from the same base that create checked.
    const auto rows =
        ZELK_TRY(layout_exchange_rows(*exchanges_, tile, program_->tile_count, exchange_code_base_,
                                      validate_exchange_placement_))
            .first;
    target::TileProgram lowered{tile, {}};
    // A scheduled tile without a work list, or an extra tile of a program
    // without tiles, has no work to lower.
    if (tile < program_->tile_count) {
        if (tile < program_->tiles.size())
            lowered.steps = ZELK_TRY(lower_work(*program_, program_->tiles[tile], *placement_,
                                                *kernels_, phases_, rows, {}, false));
    } else if (!program_->tiles.empty()) {
        // An extra tile follows the first tile's work list for the sequence of steps, but with the
        // exchange rows laid out for its own index.
        lowered.steps = ZELK_TRY(lower_inactive_work(*program_, program_->tiles.front(), rows));
    }
    return lowered;
}

// Lowers the items in work order and stops at the first error. At the top level overrides is empty
// and every address is absolute; lower_repeat calls back with the overrides of its iterated
// arguments and inside_repeat set, which also turns on the repeat patches.
std::expected<std::vector<target::TileStep>, TileLoweringError> lower_work(
    const low::LowProgram& program, const low::TileWorkList& work,
    const place::Placement& placement, const kernel::KernelBuildPlan& kernels,
    const PhaseMap& phases, const PlacedExchanges& exchange_rows, const AddressOverrides& overrides,
    bool inside_repeat) {
    std::vector<target::TileStep> steps;
    steps.reserve(work.work.size());
    for (const low::TileWorkRef item : program.work(work)) {
        if (const auto* exchange = item.get_if<low::TileWorkRef::Exchange>()) {
            const auto row = exchange_rows.find(exchange->phase);
            // The phase must be in the exchange list and also have a row on this tile; either gap
            // gives the same error.
            if (!phases.contains(exchange->phase) || row == exchange_rows.end())
                return std::unexpected(E::UnknownExchange{});
            steps.push_back(exchange_step(row->second, inside_repeat));
        } else if (const auto* copy = item.get_if<low::TileWorkRef::LocalCopy>()) {
            // work.tile is the tile named when no kernel fits the copy; end-point failures name
            // the source shard's tile instead.
            steps.push_back(
                ZELK_TRY(local_copy_step(program, placement, work.tile, copy->copy, overrides)));
        } else if (const auto* run = item.get_if<low::TileWorkRef::Kernel>()) {
            steps.push_back(ZELK_TRY(kernel::materialize_kernel_run(
                run->run, program.shards, placement.shard_addresses, kernels, overrides)));
        } else if (const auto* repeat = item.get_if<low::TileWorkRef::Repeat>()) {
            // Limits the recursion through lower_repeat to one level, which also stops a body that
            // contains its own run.
            if (inside_repeat) return std::unexpected(E::NestedRepeat{});
            steps.push_back(ZELK_TRY(
                lower_repeat(program, repeat->run, placement, kernels, phases, exchange_rows)));
        } else if (const auto* checkpoint = item.get_if<low::TileWorkRef::Checkpoint>()) {
            steps.push_back(
                target::CheckpointStep{checkpoint->operation.index(), checkpoint->breakpoint, {}});
        }
    }
    return steps;
}

// Turns each iterated argument into a pointer that starts at its first input and advances by the
// stride. This works only if the inputs are evenly spaced in memory, so their placement is
// verified before the body is lowered.
std::expected<target::RepeatStep, TileLoweringError> lower_repeat(
    const low::LowProgram& program, const low::RepeatRun& repeat, const place::Placement& placement,
    const kernel::KernelBuildPlan& kernels, const PhaseMap& phases,
    const PlacedExchanges& exchange_rows) {
    const auto address_of = [&](low::LowShardId shard) -> std::optional<std::uint32_t> {
        const auto found = placement.shard_addresses.find(shard);
        if (found == placement.shard_addresses.end()) return std::nullopt;
        return found->second;
    };
    target::RepeatStep step;
    step.count = repeat.count;
    step.iterated_pointers.reserve(repeat.iterated.size());
    std::map<low::LowShardId, std::uint16_t> arguments;
    std::set<low::LowShardId> inputs;
    for (std::size_t position = 0; position < repeat.iterated.size(); ++position) {
        const low::RepeatIterated& iterated = repeat.iterated[position];
        if (iterated.inputs.empty()) return std::unexpected(E::InvalidRepeat{});
        const auto initial = address_of(iterated.inputs.front());
        if (!initial) return std::unexpected(E::InvalidRepeat{});
        // With a first input at 0x60000 and a stride of 0x100, the next two must be placed at
        // 0x60100 and 0x60200. The index conversion, product and sum each pass an absent value on,
        // so one check after them covers all three.
        for (std::size_t i = 0; i < iterated.inputs.size(); ++i) {
            const auto index = support::checked_narrow<std::uint32_t>(i);
            const auto step_bytes =
                index ? support::checked_mul(iterated.stride_bytes, *index) : index;
            const auto expected =
                step_bytes ? support::checked_add(*initial, *step_bytes) : step_bytes;
            // Must precede the comparison: an overflowed expectation is absent, and so is the
            // address of an unplaced input, so the two would compare equal.
            if (!expected) return std::unexpected(E::Overflow{});
            if (address_of(iterated.inputs[i]) != expected)
                return std::unexpected(E::InvalidRepeat{});
        }
        // The position in repeat.iterated becomes the 16-bit index used by RepeatPointer, so it
        // has to match the order in which iterated_pointers is filled below.
        const auto pointer = support::checked_narrow<std::uint16_t>(position);
        if (!pointer) return std::unexpected(E::Overflow{});
        if (iterated.stride_bytes % 4 != 0) return std::unexpected(E::InvalidRepeat{});
        arguments.emplace(iterated.argument, *pointer);
        // Inputs are collected so that repeat_overrides leaves them absolute, even one that
        // aliases an argument.
        inputs.insert(iterated.inputs.begin(), iterated.inputs.end());
        step.iterated_pointers.push_back({*initial, iterated.stride_bytes});
    }
    // Built only after the loop, because an alias chain may end at any of the arguments.
    const AddressOverrides overrides = repeat_overrides(program, arguments, inputs);
    step.body = ZELK_TRY(lower_work(program, repeat.body, placement, kernels, phases, exchange_rows,
                                    overrides, true));
    // Each patch needs one word per iteration: a repeat of 4 takes exactly 4. Looking at the
    // direct steps of the body is enough, since lower_work has already refused nested repeats.
    for (const target::TileStep& body_step : step.body) {
        const auto* exchange = std::get_if<target::ExchangeStep>(&body_step.value);
        if (exchange == nullptr) continue;
        for (const target::ExchangePatch& patch : exchange->repeat_patches)
            if (patch.values.words.size() != repeat.count)
                return std::unexpected(E::InvalidRepeat{});
    }
    return step;
}

// Starts outside any repeat, so repeats in the work list itself are accepted and only those within
// a body are refused.
std::expected<std::vector<target::TileStep>, TileLoweringError> lower_inactive_work(
    const low::LowProgram& program, const low::TileWorkList& work,
    const PlacedExchanges& exchange_rows) {
    return inactive_steps(program, work, exchange_rows, false);
}

}  // namespace zelk::codegen::tile
