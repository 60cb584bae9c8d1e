/*
 * Places the transfers of one phase in time and builds the tile programs that carry them out. The
 * greedy loop takes a transfer and a start cycle from the scheduler, and the schedule's append()
 * resolves its addresses and looks for the first offset that both the program builder and the
 * tiles' memory accesses allow. What was placed is then recorded per tile, and those records and
 * availabilities constrain the transfers that follow, so the order of placement shapes the result.
 * The phase is first built without encoding validation and built again with it only if finishing
 * reports an alignment failure.
 */
#include "zelk/codegen/exchange/materialize.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::exchange {

namespace {

using E = ExchangeLoweringError;
using target::MemoryElement;
using target::exchange::ExchangeError;
using target::exchange::PhaseTransferTiming;
using target::exchange::TransferEndpoint;

// Compared for exact equality with the phrase of a schedule error. If the wording differs on
// either side, the failure is returned and the validated second attempt never runs.
constexpr std::string_view ALIGNMENT_PHRASE = "SENDPICP instruction alignment";

// Adds to whatever the vector already holds: a caller either clears it first or notes the old size
// to find its own elements.
void append_elements(std::vector<MemoryElement>& elements, std::uint32_t address,
                     std::uint32_t words) {
    target::MemoryElements range = target::memory_elements_for_words(address, words);
    while (const auto element = range.next()) elements.push_back(*element);
}

// Whether the access overlaps the cycles [start, end).
bool overlaps(const MemoryAccessList::Recorded& access, std::uint32_t start, std::uint32_t end) {
    // Both ranges are half open, so an access over [10, 20) does not overlap one that starts at
    // cycle 20.
    return access.start < end && start < access.end;
}

// Compares each pair, so neither list needs to be sorted; an empty list shares nothing.
bool share_an_element(std::span<const MemoryElement> a, std::span<const MemoryElement> b) {
    return std::any_of(a.begin(), a.end(), [&](const MemoryElement& element) {
        return std::find(b.begin(), b.end(), element) != b.end();
    });
}

// The shift that moves an access starting at `start` behind the accesses of
// `recorded` that overlap [start, end) in one of `elements`; absent without conflict.
std::optional<std::uint32_t> conflict_shift(const MemoryAccessList& recorded,
                                            std::uint32_t start, std::uint32_t end,
                                            std::span<const MemoryElement> elements) {
    // Kept empty rather than zero until a conflict is found, so the caller can tell the two apart.
    std::optional<std::uint32_t> shift;
    for (const MemoryAccessList::Recorded& access : recorded.near(start, end)) {
        // near() returns one contiguous run of records, so each of them still has to pass the
        // exact time test.
        if (!overlaps(access, start, end)) continue;
        if (!share_an_element(recorded.elements(access), elements)) continue;
        // An access over [100, 140) and a start of 120 give a shift of 20. The largest shift wins,
        // which puts the start behind all the conflicting accesses found here. After the overlap
        // test `access.end` is above `start`, so a conflict shifts by at least one cycle.
        shift = std::max(shift.value_or(0), access.end > start ? access.end - start : 0);
    }
    return shift;
}

// The callers index these three lists by destination number, so a shorter list would be read past
// its end.
void expect_receivers(const PhaseTransferTiming& timing, std::size_t destinations) {
    if (timing.receiver_payload_starts.size() != destinations ||
        timing.receiver_payload_ends.size() != destinations ||
        timing.receiver_horizons.size() != destinations)
        support::fail_invariant("a transfer's timing has one entry per destination");
}

// Each tile's records sized for the phase at once: a busy phase's growing
// vectors would copy themselves and touch fresh memory several times over.
void reserve_records(MaterializedSchedule& schedule, std::span<const PendingTransfer> transfers) {
    struct Counts {
        std::size_t sends = 0;
        std::size_t send_elements = 0;
        std::size_t receives = 0;
        std::size_t receive_elements = 0;
    };
    const std::size_t tile_count = schedule.tile_availability.size();
    std::vector<Counts> counts(tile_count);
    for (const PendingTransfer& pending : transfers) {
        const auto& physical = pending.physical;
        // Tiles beyond the count are passed over while counting; append() is where they break an
        // invariant.
        if (physical.source < tile_count) {
            ++counts[physical.source].sends;
            counts[physical.source].send_elements += pending.source_elements.size();
        }
        for (const TransferEndpoint& destination : physical.destinations) {
            if (destination.tile >= tile_count) continue;
            Counts& tile = counts[destination.tile];
            ++tile.receives;
            // Walks the elements without storing them, because the capacity needs just their
            // number.
            target::MemoryElements range =
                target::memory_elements_for_words(destination.address, physical.words);
            while (range.next()) ++tile.receive_elements;
        }
    }
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
        const Counts& tile_counts = counts[tile];
        schedule.memory_accesses[tile].sends.reserve(tile_counts.sends, tile_counts.send_elements);
        schedule.memory_accesses[tile].receives.reserve(tile_counts.receives,
                                                        tile_counts.receive_elements);
        // A transfer leaves one activity on the source and one on each destination, hence the sum.
        schedule.activities[tile].reserve(tile_counts.sends + tile_counts.receives);
        schedule.scheduled_sends[tile].reserve(tile_counts.sends);
    }
}

bool is_alignment_failure(const ExchangeError& error) {
    const auto* schedule = std::get_if<ExchangeError::Schedule>(&error.value);
    return schedule != nullptr && schedule->phrase == ALIGNMENT_PHRASE;
}

}  // namespace

MemoryAccessList::MemoryAccessList(const std::vector<MemoryAccess>& accesses) {
    for (const MemoryAccess& access : accesses) push_back(access);
}

// The elements of all accesses share one array, so their total is reserved separately from the
// number of accesses.
void MemoryAccessList::reserve(std::size_t accesses, std::size_t elements) {
    recorded_.reserve(accesses);
    elements_.reserve(elements);
    cycles_.reserve(accesses);
}

void MemoryAccessList::push_back(const MemoryAccess& access) {
    push_back(access.start, access.end, access.elements);
}

void MemoryAccessList::push_back(std::uint32_t start, std::uint32_t end,
                                 std::span<const MemoryElement> elements) {
    // Taken before the insertion, so the access covers exactly the elements added from here on.
    // `elements` must not point into this list's own storage, which the insertion may move.
    const std::size_t first = elements_.size();
    elements_.insert(elements_.end(), elements.begin(), elements.end());
    push_back_recorded(start, end, first);
}

// Generates the elements straight into the shared array and so needs no temporary list, unlike the
// overload that takes a span.
void MemoryAccessList::push_back_words(std::uint32_t start, std::uint32_t end,
                                       std::uint32_t address, std::uint32_t words) {
    const std::size_t first = elements_.size();
    append_elements(elements_, address, words);
    push_back_recorded(start, end, first);
}

// The elements must already stand at the end of the array; their count is the distance from
// `first_element` to that end.
void MemoryAccessList::push_back_recorded(std::uint32_t start, std::uint32_t end,
                                          std::size_t first_element) {
    const auto first = support::checked_narrow<std::uint32_t>(first_element);
    const auto count = support::checked_narrow<std::uint32_t>(elements_.size() - first_element);
    // Tests whether the narrowing succeeded, not whether the values are zero: the first access
    // starts at element 0.
    if (!first || !count) support::fail_invariant("a tile's accesses name fewer than 2^32 elements");
    // `cycles_` and `recorded_` must grow together, since near() uses positions found in the one
    // to slice the other.
    cycles_.push_back(start, end);
    recorded_.push_back({start, end, *first, *count});
}

// The span points into the list, so a later push_back may invalidate it.
std::span<const MemoryAccessList::Recorded> MemoryAccessList::near(std::uint32_t start,
                                                                   std::uint32_t end) const {
    const auto [first, last] = cycles_.overlapping(start, end);
    return std::span<const Recorded>(recorded_).subspan(first, last - first);
}

// The per-tile lists are sized here once and indexed directly by tile number, so a schedule serves
// just the tile count it was made for.
MaterializedSchedule::MaterializedSchedule(std::uint16_t tile_count, bool validate_encoding)
    : builder(tile_count),
      validate_encoding(validate_encoding),
      tile_availability(tile_count),
      memory_accesses(tile_count),
      activities(tile_count),
      scheduled_sends(tile_count) {}

// Places transfer `index` no earlier than `start` and returns the cycle at which its payload is
// complete. The per-tile records are written after the placement has succeeded, so a failed one
// leaves no trace in them.
std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::append(
    const target::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::size_t index,
    std::uint32_t start) {
    const PendingTransfer& pending = transfers[index];
    const auto& physical = pending.physical;
    const std::size_t tile_count = tile_availability.size();
    // Checked before the first lookup, since the tile numbers index the per-tile lists directly.
    if (physical.source >= tile_count ||
        std::any_of(
            physical.destinations.begin(), physical.destinations.end(),
            [&](const TransferEndpoint& destination) { return destination.tile >= tile_count; }))
        support::fail_invariant("a scheduled transfer's tiles lie below the tile count");
    const auto transfer_index = support::checked_narrow<std::uint32_t>(index);
    if (!transfer_index) return std::unexpected(E::Overflow{});

    // The latest of all the limits counts. With a start of 100, a source free to send at 140 and a
    // receiver free at 120, the request is 140. Sending and receiving have separate
    // availabilities, so a tile may do both at once.
    std::uint32_t requested = std::max(start, tile_availability[physical.source].send);
    for (const TransferEndpoint& destination : physical.destinations)
        requested = std::max(requested, tile_availability[destination.tile].receive);

    // Taken from the first destination alone. It stays empty if that tile has no base, lies
    // outside the list, or if there are no destinations.
    std::optional<std::uint32_t> base;
    if (!physical.destinations.empty() &&
        physical.destinations.front().tile < incoming_bases.size())
        base = incoming_bases[physical.destinations.front().tile];
    const auto resolved = ZELK_TRY(physical.resolve(topology, base));
    const PhaseTransferTiming timing =
        ZELK_TRY(append_transfer(memory_accesses, physical, resolved, pending.source_elements,
                                 requested, builder, validate_encoding));
    expect_receivers(timing, physical.destinations.size());

    // Memory counts as in use up to the horizon, whereas the activities and availabilities below
    // end with the payload. A later transfer may thus find the tile available and still be pushed
    // back by the memory check.
    memory_accesses[physical.source].sends.push_back(timing.payload_start, timing.sender_horizon,
                                                     pending.source_elements);
    for (std::size_t i = 0; i < physical.destinations.size(); ++i) {
        const TransferEndpoint& destination = physical.destinations[i];
        memory_accesses[destination.tile].receives.push_back_words(
            timing.receiver_payload_starts[i], timing.receiver_horizons[i], destination.address,
            physical.words);
    }
    // Appended in placement order. The repeat patches later pair these entries with the messages
    // of the tile's program by position, so an entry must not be skipped or moved.
    scheduled_sends[physical.source].emplace_back(pending.source_shard, pending.source_offset);
    activities[physical.source].push_back({*transfer_index, package::ExchangeActivityKind::Send,
                                           timing.payload_start, timing.payload_end,
                                           physical.source_address(), physical.words});
    for (std::size_t i = 0; i < physical.destinations.size(); ++i) {
        const TransferEndpoint& destination = physical.destinations[i];
        activities[destination.tile].push_back(
            {*transfer_index, package::ExchangeActivityKind::Receive,
             timing.receiver_payload_starts[i], timing.receiver_payload_ends[i],
             destination.address, physical.words});
    }
    // Updated last and read by the scheduler on its next pick, and by append() when it computes
    // the next request.
    tile_availability[physical.source].send = timing.payload_end;
    for (std::size_t i = 0; i < physical.destinations.size(); ++i)
        tile_availability[physical.destinations[i].tile].receive = timing.receiver_payload_ends[i];
    return timing.payload_completion();
}

// Alternates between two constraints until one offset satisfies both. If the builder offers 100
// and the memory check asks for 120, the next round asks the builder again from 120, because its
// own rules may not allow that cycle.
std::expected<PhaseTransferTiming, ExchangeLoweringError> append_transfer(
    std::span<const TileMemorySchedule> memory, const target::exchange::PhysicalTransfer& physical,
    const target::exchange::ResolvedTransfer& resolved,
    std::span<const MemoryElement> source_elements, std::uint32_t requested,
    target::exchange::PhaseProgramBuilder& builder, bool validate_encoding) {
    if (physical.words == 0 || source_elements.empty())
        return std::unexpected(E::UnalignedPayload{});
    std::uint32_t offset = requested;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> receivers;
    // Decoded once and reused, since the rounds differ in nothing but the offset.
    target::exchange::DecodedTransfer decoded(resolved);
    while (true) {
        offset = ZELK_TRY(builder.earliest_transfer_offset_impl(decoded, offset, validate_encoding));
        const PhaseTransferTiming timing = ZELK_TRY(builder.transfer_timing_at(decoded, offset));
        expect_receivers(timing, physical.destinations.size());
        // The timing belongs to the current offset, so the windows of the previous round must go.
        receivers.clear();
        for (std::size_t i = 0; i < physical.destinations.size(); ++i)
            receivers.emplace_back(timing.receiver_payload_starts[i], timing.receiver_horizons[i]);
        const std::uint32_t safe = ZELK_TRY(memory_safe_transfer_offset(
            memory, physical, source_elements, timing, receivers, offset));
        // The builder's earliest offset is its own earliest offset again, so
        // one the memory accesses allow as well needs no second round.
        if (safe <= offset) break;
        // A conflict shifts by at least one cycle, so each further round starts later than the
        // offset just rejected.
        offset = safe;
    }
    // The builder is given the transfer here and not during the search, so rejected offsets never
    // reach the program.
    return ZELK_TRY(builder.append_transfer_at(decoded, offset));
}

// Returns the candidate itself if nothing conflicts, otherwise the candidate plus the largest
// shift. The moved offset is not examined again here: it may meet another access, which is why
// append_transfer() calls this once more after moving.
std::expected<std::uint32_t, ExchangeLoweringError> memory_safe_transfer_offset(
    std::span<const TileMemorySchedule> memory, const target::exchange::PhysicalTransfer& physical,
    std::span<const MemoryElement> source_elements, const PhaseTransferTiming& timing,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> receivers, std::uint32_t candidate) {
    // Sending out of an element something else is delivering into.
    std::optional<std::uint32_t> shift =
        conflict_shift(memory[physical.source].receives, timing.payload_start,
                       timing.sender_horizon, source_elements);
    // Delivering into an element something else is sending out of. A
    // destination's elements are listed only when a send overlaps in time.
    std::vector<MemoryElement> elements;
    for (std::size_t i = 0; i < physical.destinations.size() && i < receivers.size(); ++i) {
        const TransferEndpoint& destination = physical.destinations[i];
        const auto [start, horizon] = receivers[i];
        const MemoryAccessList& sends = memory[destination.tile].sends;
        const auto near = sends.near(start, horizon);
        // The time test is cheap and lets most of the work be skipped for a destination with no
        // send in the window.
        if (std::none_of(near.begin(), near.end(), [&](const MemoryAccessList::Recorded& access) {
                return overlaps(access, start, horizon);
            }))
            continue;
        elements.clear();
        append_elements(elements, destination.address, physical.words);
        const auto receiver_shift = conflict_shift(sends, start, horizon, elements);
        // One offset moves the source and all destinations together, so the largest shift decides.
        // A source shift of 8 and a receiver shift of 20 turn candidate 100 into 120.
        if (receiver_shift) shift = std::max(shift.value_or(0), *receiver_shift);
    }
    if (!shift) return candidate;
    // A sum beyond 32 bits becomes an error; wrapped around, it would look like an early cycle.
    const auto moved = support::checked_add(candidate, *shift);
    if (!moved) return std::unexpected(E::Overflow{});
    return *moved;
}

// Makes one pass and never moves a transfer once placed. `validate_encoding` is handed through to
// the builder's offset search and can change the offsets chosen.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const target::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count,
    bool validate_encoding) {
    MaterializedSchedule schedule(tile_count, validate_encoding);
    reserve_records(schedule, transfers);
    TransferScheduler scheduler(transfers, tile_count);
    // The scheduler sees the availabilities as the previous append() left them, so each pick
    // depends on the placements before it.
    while (const auto handed = scheduler.next(schedule.tile_availability)) {
        const std::uint32_t completion = ZELK_TRY(
            schedule.append(topology, transfers, incoming_bases, handed->first, handed->second));
        // Reports the actual completion cycle, which can lie later than the handed start suggests,
        // before the next transfer is asked for.
        scheduler.complete(handed->first, completion);
    }
    // An empty answer from next() ends the loop; this makes sure it means that all transfers are
    // placed and not that some are stuck.
    if (!scheduler.is_complete())
        support::fail_invariant("assertion failed: scheduler.is_complete()");
    return schedule;
}

// Returns the schedule together with its programs, both from the same attempt, so the recorded
// activities and sends describe exactly those programs.
std::expected<FinishedSchedule, ExchangeLoweringError> materialize_and_finish_schedule(
    const target::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count) {
    MaterializedSchedule deferred = ZELK_TRY(
        materialize_greedy_schedule_impl(topology, transfers, incoming_bases, tile_count, false));
    // Finishing only reads the builder: the trial's programs are the phase's.
    auto trial = deferred.builder.finish();
    if (trial.has_value()) return FinishedSchedule{std::move(deferred), std::move(*trial)};
    // Validation can help with alignment failures alone; other errors would not be cured by a
    // second attempt and are returned as they are.
    if (!is_alignment_failure(trial.error())) return std::unexpected(trial.error());
    // Starts again from an empty schedule, because moving one transfer to another offset can shift
    // all those placed after it.
    MaterializedSchedule validated = ZELK_TRY(
        materialize_greedy_schedule_impl(topology, transfers, incoming_bases, tile_count, true));
    // There is no third attempt: an error from the validated build is final.
    auto programs = ZELK_TRY(validated.builder.finish());
    return FinishedSchedule{std::move(validated), std::move(programs)};
}

// Finishes the programs and drops them. Finishing decides which of the two attempts is kept, so
// its failure is a failure here too.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const target::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count) {
    FinishedSchedule finished =
        ZELK_TRY(materialize_and_finish_schedule(topology, transfers, incoming_bases, tile_count));
    return std::move(finished.schedule);
}

}  // namespace zelk::codegen::exchange

fmt::format_context::iterator fmt::formatter<zelk::codegen::exchange::ExchangeActivity>::format(
    const zelk::codegen::exchange::ExchangeActivity& value, fmt::format_context& ctx) const {
    // Doubled braces print as single ones in a format string, and the arguments must follow the
    // order of the names in it.
    return fmt::format_to(
        ctx.out(),
        "ExchangeActivity {{ transfer: {}, kind: {}, start_cycle: {}, end_cycle: {}, "
        "address: {}, words: {} }}",
        value.transfer, value.kind, value.start_cycle, value.end_cycle, value.address, value.words);
}
