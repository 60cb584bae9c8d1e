/*
 * Lowers the exchange phases of a program to per-tile instruction words, plus the patches that
 * repeated runs need. A phase goes through two steps: preparation turns its logical exchanges into
 * pending transfers and incoming bases, and scheduling turns those into programs, activities and
 * patches. The rows of repeat inputs are gathered once and then only read by both steps. Phases
 * run in turn when a log receiver is present and in parallel otherwise; either way the results
 * come back in phase order and the earliest failing phase decides the error.
 */
#include "zelk/codegen/exchange/lower_exchanges.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <iterator>
#include <utility>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/log.hpp"
#include "zelk/support/parallel.hpp"
#include "zelk/target/exchange/address_fields.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::codegen::exchange {

namespace {

using E = ExchangeLoweringError;
namespace log = support::log;

// Logs a failure with its phase and its position in that phase, then hands the result on
// unchanged, so the caller still sees the original error.
std::expected<std::vector<PendingTransfer>, E> prepare_logged(
    const low::LowProgram& program, const place::Placement& placement,
    const low::ExchangePhase& phase, std::size_t position, const low::LogicalExchange& exchange) {
    auto prepared = prepare_transfer(program, placement, exchange);
    if (!prepared.has_value()) {
        const std::uint32_t phase_index = phase.id.index();
        log::event(log::Level::Error, "zelk_codegen::exchange",
                   "failed to prepare logical exchange transfer", log::field("phase", phase_index),
                   log::field("transfer", position), log::field("provenance", phase.provenance),
                   log::field("source", exchange.source),
                   log::field("destinations", exchange.destinations),
                   log::field("error", prepared.error()));
    }
    return prepared;
}

// A phase's transfers ready to be scheduled.
struct PreparedPhase {
    std::vector<PendingTransfer> pending;
    // Indexed by tile; an empty entry is written as 0 in the lowered phase.
    std::vector<std::optional<std::uint32_t>> bases;
};

std::expected<PreparedPhase, E> prepare_phase(const low::LowProgram& program,
                                              const place::Placement& placement,
                                              const RepeatInputs& repeat_inputs,
                                              const low::ExchangePhase& phase) {
    // One logical exchange can yield several pending transfers, so the results are nested and are
    // flattened below.
    std::vector<std::vector<PendingTransfer>> prepared =
        ZELK_TRY(support::parallel_try_map_indexed(
            phase.transfers, [&](std::size_t position, const low::LogicalExchange& exchange) {
                return prepare_logged(program, placement, phase, position, exchange);
            }));
    // Adding up the sizes first lets the flat list be allocated once: lists of 2, 0 and 3
    // transfers reserve 5 slots.
    std::size_t count = 0;
    for (const auto& transfers : prepared) count += transfers.size();
    std::vector<PendingTransfer> flat;
    flat.reserve(count);
    for (auto& transfers : prepared)
        flat.insert(flat.end(), std::make_move_iterator(transfers.begin()),
                    std::make_move_iterator(transfers.end()));
    // Merging comes before the next two calls because both work on the coalesced list, which is
    // also the one scheduling receives.
    std::vector<PendingTransfer> pending = coalesce_pending_transfers(std::move(flat));
    ZELK_TRY(attach_repeat_source_addresses(pending, repeat_inputs, placement));
    auto bases = ZELK_TRY(incoming_bases(pending, program.tile_count));
    return PreparedPhase{std::move(pending), std::move(bases)};
}

// What scheduling a prepared phase costs, roughly: every transfer is placed
// on its source's and each destination's timeline.
std::size_t scheduling_weight(const PreparedPhase& prepared) {
    // Two transfers with 1 and 3 destinations weigh 2 + 4 = 6. The number only orders the work, so
    // a poor estimate costs time and not correctness.
    std::size_t weight = 0;
    for (const PendingTransfer& transfer : prepared.pending)
        weight += 1 + transfer.physical.destinations.size();
    return weight;
}

std::expected<PhysicalExchangePhase, E> schedule_phase(const low::LowProgram& program,
                                                       const place::Placement& placement,
                                                       const target::Topology& topology,
                                                       const RepeatInputs& repeat_inputs,
                                                       const low::ExchangePhase& phase,
                                                       const PreparedPhase& prepared) {
    const std::uint16_t tile_count = program.tile_count;
    const auto& bases = prepared.bases;
    FinishedSchedule finished =
        ZELK_TRY(materialize_and_finish_schedule(topology, prepared.pending, bases, tile_count));
    const std::uint32_t event_cycles = finished.schedule.builder.event_cycles();
    // The lowered phase stores a single cycle count, so the builder and the finished programs have
    // to agree on it.
    if (finished.programs.event_cycles != event_cycles)
        support::fail_invariant("assertion failed: finished.event_cycles == event_cycles");
    // The loop below indexes this list with every tile up to the tile count, so a shorter one
    // would be read past its end.
    if (finished.programs.programs.size() != tile_count)
        support::fail_invariant("a finished phase has one program entry per tile");

    PhysicalExchangePhase lowered;
    lowered.id = phase.id;
    lowered.event_cycles = event_cycles;
    lowered.active.reserve(tile_count);
    lowered.programs.reserve(tile_count);
    lowered.incoming_bases.reserve(tile_count);
    lowered.repeat_patches.reserve(tile_count);
    // Each pass appends one entry to all four lists, which keeps them parallel: index t means tile
    // t in each. An error while making patches drops the whole phase.
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
        auto& program_words = finished.programs.programs[tile];
        lowered.active.push_back(program_words.has_value());
        // An idle tile still gets a program, the lone return instruction, so the list has no gaps;
        // `active` is what tells it from a tile that takes part.
        lowered.programs.push_back(program_words ? std::move(*program_words)
                                                 : inactive_exchange_program());
        lowered.incoming_bases.push_back(bases[tile].value_or(0));
        // Reads the words back from `lowered.programs` because they have just been moved out of
        // the finished schedule.
        lowered.repeat_patches.push_back(ZELK_TRY(
            tile_repeat_patches(lowered.programs.back(), finished.schedule.scheduled_sends[tile],
                                repeat_inputs, placement)));
    }
    lowered.activities = std::move(finished.schedule.activities);
    return lowered;
}

// An outcome of one step of one phase, whether a value, an error or an exception.
template <class T>
struct Outcome {
    // After `capture` exactly one of the two members is filled. A default-constructed outcome has
    // neither, which is the state of a phase that was never scheduled.
    std::optional<std::expected<T, E>> result;
    std::exception_ptr thrown;

    // The value, or none after the failure this step ended with.
    [[nodiscard]] const T* value() const {
        // The first dereference opens the optional and the second the expected, so the pointer
        // refers into this outcome and lives no longer than it does.
        return result && result->has_value() ? &**result : nullptr;
    }
};

// Keeps an exception as data instead of letting it leave the parallel task, so the caller can pick
// the failure to report by phase order. `fn` must return something that converts to the expected
// type of `result`.
template <class T, class Fn>
Outcome<T> capture(const Fn& fn) {
    Outcome<T> outcome;
    try {
        outcome.result = fn();
    } catch (...) {
        outcome.thrown = std::current_exception();
    }
    return outcome;
}

}  // namespace

std::vector<std::uint32_t> inactive_exchange_program() {
    return {target::RETURN_INSTRUCTION};
}

// Maps each repeat argument to its row of input shards. Several runs may name the same argument as
// long as their rows are equal: [a, b] twice is accepted, while [a, b] and then [a, c] is refused.
std::expected<RepeatInputs, ExchangeLoweringError> repeat_input_rows(
    const low::LowProgram& program) {
    RepeatInputs rows;
    for (const low::RepeatRun& run : program.repeat_runs) {
        for (const low::RepeatIterated& iterated : run.iterated) {
            // `try_emplace` leaves an existing row untouched, so later rows are compared with the
            // first one seen.
            const auto [entry, inserted] = rows.try_emplace(iterated.argument, iterated.inputs);
            if (!inserted && entry->second != iterated.inputs)
                return std::unexpected(E::IncompatibleRepeatRows{});
        }
    }
    return rows;
}

// Builds, for one tile, the replacement words for each send instruction whose address depends on
// the repeat iteration. The decoded instruction groups are matched to the sends by position, so
// `sends` must be in the order in which the program sends them.
std::expected<std::vector<ExchangeRowPatch>, ExchangeLoweringError> tile_repeat_patches(
    std::span<const std::uint32_t> program, std::span<const ScheduledSend> sends,
    const RepeatInputs& repeat_inputs, const place::Placement& placement) {
    const auto groups = ZELK_TRY(target::exchange::sender_address_instruction_groups(program));
    // Without this check a missing or extra group would pair instructions with the wrong shard, or
    // index past the sends.
    if (groups.size() != sends.size()) return std::unexpected(E::IncompatibleRepeatRows{});
    std::vector<ExchangeRowPatch> patches;
    for (std::size_t message = 0; message < groups.size(); ++message) {
        const auto& [shard, source_offset] = sends[message];
        const auto entry = repeat_inputs.find(shard);
        // A shard that is no repeat argument keeps its address in every iteration and needs no
        // patch.
        if (entry == repeat_inputs.end()) continue;
        // One message can hold several address instructions, and each gets a patch of its own.
        for (const auto& instruction : groups[message]) {
            if (instruction.word_index >= program.size())
                support::fail_invariant("a decoded send word lies inside its program");
            const std::uint32_t word = program[instruction.word_index];
            // `values` holds one complete instruction word per iteration, in row order, so a row
            // of three inputs gives three words.
            ExchangeRowPatch patch;
            patch.values.reserve(entry->second.size());
            for (const low::LowShardId input : entry->second) {
                const auto placed = placement.shard_addresses.find(input);
                if (placed == placement.shard_addresses.end())
                    return std::unexpected(E::UnplacedShard{});
                // The address is placement plus send offset plus instruction offset: 0x1000, 0x20
                // and 4 give 0x1024. If the first sum overflows, the empty result is carried into
                // `address`, and the one check below covers both additions.
                const auto shifted = support::checked_add(placed->second, source_offset);
                const auto address =
                    shifted ? support::checked_add(*shifted, instruction.byte_offset) : shifted;
                if (!address) return std::unexpected(E::Overflow{});
                // Patching a copy leaves the program as it is and starts each iteration from the
                // same original word.
                std::uint32_t value = word;
                ZELK_TRY(target::exchange::patch_sender_instruction(value, *address));
                patch.values.push_back(value);
            }
            // The program itself must carry the first iteration's address.
            if (patch.values.empty() || patch.values.front() != word)
                return std::unexpected(E::IncompatibleRepeatRows{});
            // The patch stores a 32-bit offset, so a word index that does not fit is reported
            // rather than cut short.
            const auto word_offset = support::checked_narrow<std::uint32_t>(instruction.word_index);
            if (!word_offset) return std::unexpected(E::Overflow{});
            patch.word_offset = *word_offset;
            patches.push_back(std::move(patch));
        }
    }
    return patches;
}

std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower_exchanges(
    const low::LowProgram& program, const place::Placement& placement,
    const target::Topology& topology) {
    // The error's cast to 16 bits loses nothing: the branch is taken only when the topology has
    // fewer tiles than a tile count that is itself 16 bits wide.
    const std::size_t target_tiles = topology.logical_to_physical().size();
    if (program.tile_count > target_tiles)
        return std::unexpected(E::TileCountAboveTarget{
            program.tile_count, static_cast<std::uint16_t>(target_tiles)});
    const RepeatInputs repeat_inputs = ZELK_TRY(repeat_input_rows(program));
    const auto prepare = [&](const low::ExchangePhase& phase) {
        return prepare_phase(program, placement, repeat_inputs, phase);
    };
    const auto schedule = [&](const low::ExchangePhase& phase, const PreparedPhase& prepared) {
        return schedule_phase(program, placement, topology, repeat_inputs, phase, prepared);
    };
    std::vector<PhysicalExchangePhase> phases;
    phases.reserve(program.exchange_phases.size());
    // Phases are independent, but what they log (one event per resolved
    // transfer, preparation failures) reaches a receiver in phase order and
    // stops at the first failing phase: with a receiver they run in turn.
    if (log::receiving()) {
        // A phase is prepared and scheduled before the next one starts, and ZELK_TRY leaves at the
        // first failure, so later phases log nothing.
        for (const low::ExchangePhase& phase : program.exchange_phases)
            phases.push_back(ZELK_TRY(schedule(phase, ZELK_TRY(prepare(phase)))));
        return phases;
    }
    // Without one, every phase is prepared, then scheduled, side by side; the
    // first failure in phase order wins, whether an error or an exception, as
    // if they had run in turn. Scheduling a phase is sequential and one phase
    // may dwarf the rest, so the costliest start first.
    const std::size_t count = program.exchange_phases.size();
    // This call finishes before any scheduling begins, since the weights below need the prepared
    // transfers of all phases.
    const std::vector<Outcome<PreparedPhase>> prepared =
        support::parallel_map_range(count, [&](std::size_t index) {
            return capture<PreparedPhase>([&] { return prepare(program.exchange_phases[index]); });
        });
    std::vector<std::pair<std::size_t, std::size_t>> by_weight;
    by_weight.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const PreparedPhase* ready = prepared[index].value();
        // A phase that failed to prepare has nothing to schedule; weight 0 puts it behind those
        // with work.
        by_weight.emplace_back(ready ? scheduling_weight(*ready) : 0, index);
    }
    // Equal weights fall back to the phase index, which makes the order fully determined: weights
    // 3, 9, 3 give phases 1, 0, 2.
    std::sort(by_weight.begin(), by_weight.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    // Each task claims the next phase from a shared cursor until none is
    // left, so a thread held by a long phase leaves the rest to the others
    // however the pool splits the tasks. Each phase's outcome has its own slot.
    std::vector<Outcome<PhysicalExchangePhase>> scheduled(count);
    // The increment is atomic, so no two tasks get the same position. Tasks that find nothing left
    // still advance the cursor past `count`, which is harmless because each compares its position
    // before using it.
    std::atomic<std::size_t> cursor{0};
    (void)support::parallel_map_range(count, [&](std::size_t) {
        for (std::size_t position = cursor++; position < count; position = cursor++) {
            const std::size_t index = by_weight[position].second;
            const PreparedPhase* ready = prepared[index].value();
            // The slot in `scheduled` stays empty here; the final loop returns this phase's
            // preparation failure before it would look at that slot.
            if (ready == nullptr) continue;
            scheduled[index] = capture<PhysicalExchangePhase>(
                [&] { return schedule(program.exchange_phases[index], *ready); });
        }
        return true;
    });
    // Goes by phase index and not by weight. If phase 1 fails in scheduling and phase 2 in
    // preparation, phase 1 is reported although its failure came later in time.
    for (std::size_t index = 0; index < count; ++index) {
        const Outcome<PreparedPhase>& preparation = prepared[index];
        // The exception is checked first because `result` is empty when something was thrown, and
        // dereferencing it would be undefined. The same order holds for the scheduling outcome
        // below.
        if (preparation.thrown) std::rethrow_exception(preparation.thrown);
        if (!preparation.result->has_value()) return std::unexpected(preparation.result->error());
        Outcome<PhysicalExchangePhase>& outcome = scheduled[index];
        if (outcome.thrown) std::rethrow_exception(outcome.thrown);
        phases.push_back(ZELK_TRY(std::move(*outcome.result)));
    }
    return phases;
}

}  // namespace zelk::codegen::exchange

fmt::format_context::iterator fmt::formatter<zelk::codegen::exchange::ExchangeRowPatch>::format(
    const zelk::codegen::exchange::ExchangeRowPatch& value, fmt::format_context& ctx) const {
    // The hex format applies to each joined element, so the values 16 and 32 print as [0x10,
    // 0x20].
    return fmt::format_to(ctx.out(), "ExchangeRowPatch {{ word_offset: {}, values: [{:#x}] }}",
                          value.word_offset, fmt::join(value.values, ", "));
}

fmt::format_context::iterator
fmt::formatter<zelk::codegen::exchange::PhysicalExchangePhase>::format(
    const zelk::codegen::exchange::PhysicalExchangePhase& value, fmt::format_context& ctx) const {
    // Each `format_to` returns the position after its output, and that iterator has to be passed
    // to the next call for the pieces to follow one another.
    auto out = fmt::format_to(ctx.out(), "PhysicalExchangePhase {{ id: {}, active: [", value.id);
    for (std::size_t tile = 0; tile < value.active.size(); ++tile)
        out = fmt::format_to(out, "{}{}", tile == 0 ? "" : ", ",
                             static_cast<bool>(value.active[tile]));
    out = fmt::format_to(out, "], programs: [");
    // Every tile gets its own brackets, even with an empty list, so positions still show the tile:
    // words 1, 2 and then 3 print as [0x1, 0x2], [0x3].
    for (std::size_t tile = 0; tile < value.programs.size(); ++tile)
        out = fmt::format_to(out, "{}[{:#x}]", tile == 0 ? "" : ", ",
                             fmt::join(value.programs[tile], ", "));
    out = fmt::format_to(out, "], incoming_bases: [{:#x}], event_cycles: {}, activities: [",
                         fmt::join(value.incoming_bases, ", "), value.event_cycles);
    for (std::size_t tile = 0; tile < value.activities.size(); ++tile)
        out = fmt::format_to(out, "{}[{}]", tile == 0 ? "" : ", ",
                             fmt::join(value.activities[tile], ", "));
    out = fmt::format_to(out, "], repeat_patches: [");
    for (std::size_t tile = 0; tile < value.repeat_patches.size(); ++tile)
        out = fmt::format_to(out, "{}[{}]", tile == 0 ? "" : ", ",
                             fmt::join(value.repeat_patches[tile], ", "));
    return fmt::format_to(out, "] }}");
}
