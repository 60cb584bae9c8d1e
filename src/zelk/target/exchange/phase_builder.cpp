/*
 * Places transfers on per-tile timelines, finds offsets where they fit, and turns the finished
 * timelines into programs. A caller usually asks for the earliest offset, appends the transfer
 * there, repeats this for the phase's other transfers and then finishes. The searches and timings
 * read the timelines in tile_states without changing them, and append writes to them once its
 * checks have passed. Receiver rows are decoded once at offset 0 in a DecodedTransfer and reused
 * for each offset tried. The offset search comes in two strengths, with or without trial encodings
 * of the touched tiles.
 */
#include "zelk/target/exchange/phase_builder.hpp"

#include <algorithm>
#include <utility>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/target/exchange/parse.hpp"

namespace zelk::target::exchange {
namespace {

using Schedules = std::vector<TileProgramSchedule>;

// The returned pointer aims into the vector itself, so it holds only while the vector is not
// resized. With 4 tiles the numbers 0 to 3 are found, and 4 gives Tile{4}.
std::expected<const TileProgramSchedule*, ExchangeError> find_tile(const Schedules& tiles,
                                                                   std::uint16_t tile) {
    if (tile >= tiles.size()) return std::unexpected(ExchangeError::Tile{tile});
    return &tiles[tile];
}

// Every receiver needs its row; a transfer built by hand might not pair them
// up.
std::expected<void, ExchangeError> check_receiver_rows(const ResolvedTransfer& transfer) {
    if (transfer.plan.receivers.size() != transfer.receivers.size())
        return std::unexpected(ExchangeError::ReceiverSet{});
    return {};
}

// Copies of the schedules one append touches, taken from the builder and
// written back only when every step has succeeded. A tile touched twice keeps
// working on its one copy, so no effect is lost.
class StagedSchedules {
  public:
    explicit StagedSchedules(const Schedules& tiles) : tiles_(tiles) {}

    // The pointer leads into staged_, which can reallocate when another tile is staged. Finish
    // with one schedule before asking for the next tile's.
    std::expected<TileProgramSchedule*, ExchangeError> get(std::uint16_t tile) {
        for (auto& [staged_tile, schedule] : staged_)
            if (staged_tile == tile) return &schedule;
        const TileProgramSchedule* original = ZELK_TRY(find_tile(tiles_, tile));
        staged_.emplace_back(tile, *original);
        return &staged_.back().second;
    }

    // Callable only on an rvalue because it moves the schedules out and leaves the stage spent.
    // The unchecked index is in range since get() looked up the same tile number first.
    void commit(Schedules& tiles) && {
        for (auto& [tile, schedule] : staged_) tiles[tile] = std::move(schedule);
    }

  private:
    const Schedules& tiles_;
    std::vector<std::pair<std::uint16_t, TileProgramSchedule>> staged_;
};

// Whether the sender, its reserved partner and the receivers are all different tiles.
bool names_each_tile_once(const ResolvedTransfer& transfer) {
    std::vector<std::uint16_t> tiles(transfer.receivers.begin(), transfer.receivers.end());
    tiles.push_back(transfer.source);
    if (transfer.reserved_source.has_value()) tiles.push_back(*transfer.reserved_source);
    // Sorting puts equal numbers side by side, which is what adjacent_find looks for. Source 0
    // with receivers 2 and 0 sorts to 0, 0, 2, so the answer is false.
    std::sort(tiles.begin(), tiles.end());
    return std::adjacent_find(tiles.begin(), tiles.end()) == tiles.end();
}

}  // namespace

// The slots are counted by the plan's rows, not by the receiver tiles. Code that indexes them by
// receiver tile must have passed check_receiver_rows first.
DecodedTransfer::DecodedTransfer(const ResolvedTransfer& transfer)
    : transfer_(&transfer), receivers_(transfer.plan.receivers.size()) {}

std::expected<const ReceiveRowTiming*, ExchangeError> DecodedTransfer::receiver_timing(
    std::size_t receiver) {
    auto& decoded = receivers_[receiver];
    // An empty slot means the row has not been tried yet. A decoding error is kept as well, so a
    // bad row is decoded once and reports the same error each time.
    if (!decoded.has_value()) decoded = receive_row_timing(transfer_->plan.receivers[receiver], 0);
    if (!decoded->has_value()) return std::unexpected(decoded->error());
    // Unwraps the optional and then the expected. The pointer stays good for the life of this
    // object because the slots are not resized after construction.
    return &**decoded;
}

std::uint32_t PhaseTransferTiming::payload_completion() const {
    // Starting from the sender's end makes it the answer when there are no receivers.
    std::uint32_t completion = payload_end;
    for (const std::uint32_t end : receiver_payload_ends) completion = std::max(completion, end);
    return completion;
}

// Computed afresh from the timelines on each call, so a tile horizon that was set directly in
// tile_states counts too.
std::uint32_t PhaseProgramBuilder::event_cycles() const {
    std::uint32_t cycles = 0;
    for (const TileProgramSchedule& tile : tile_states)
        cycles = std::max(cycles, tile.event_cycles);
    return cycles;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    const ResolvedTransfer& transfer, std::uint32_t schedule_offset) const {
    DecodedTransfer decoded(transfer);
    return transfer_timing_at(decoded, schedule_offset);
}

// Reports timing only. The sender's timeline is not consulted, so a transfer already placed at
// this offset can still be timed there. The reserved partner is not looked up here either;
// append_transfer_at does that.
std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    DecodedTransfer& decoded, std::uint32_t schedule_offset) const {
    const ResolvedTransfer& transfer = decoded.transfer();
    // The result is dropped: the lookup is there so that an unknown source fails before any other
    // check.
    ZELK_TRY(find_tile(tile_states, transfer.source));
    ZELK_TRY(check_receiver_rows(transfer));
    const ScheduledSenderTiming sender =
        ZELK_TRY(scheduled_sender_timing(transfer.plan.sender, schedule_offset));

    PhaseTransferTiming timing{
        .payload_start = sender.payload_start,
        .payload_end = sender.payload_end,
        .sender_horizon = sender.horizon,
        .receiver_payload_starts = {},
        .receiver_payload_ends = {},
        .receiver_horizons = {},
        .horizon = sender.horizon,
    };
    timing.receiver_payload_starts.reserve(transfer.receivers.size());
    timing.receiver_payload_ends.reserve(transfer.receivers.size());
    timing.receiver_horizons.reserve(transfer.receivers.size());
    for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
        const TileProgramSchedule* tile = ZELK_TRY(find_tile(tile_states, transfer.receivers[i]));
        const ReceiveRowTiming* base = ZELK_TRY(decoded.receiver_timing(i));
        // The row is decoded at offset 0 and shifted here to the wanted offset. The tile's current
        // receive stream is passed in as well, so the answer belongs to the timeline as it stands
        // now.
        const ScheduledReceiverWindow window = ZELK_TRY(
            scheduled_receive_window(*base, schedule_offset, transfer.words, tile->receive_stream));
        timing.receiver_payload_starts.push_back(window.payload_start);
        timing.receiver_payload_ends.push_back(window.payload_end);
        timing.receiver_horizons.push_back(window.horizon);
        timing.horizon = std::max(timing.horizon, window.horizon);
    }
    return timing;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    const ResolvedTransfer& transfer, std::uint32_t schedule_offset) {
    DecodedTransfer decoded(transfer);
    return append_transfer_at(decoded, schedule_offset);
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    DecodedTransfer& decoded, std::uint32_t schedule_offset) {
    const ResolvedTransfer& transfer = decoded.transfer();
    // Taken before anything is placed, so the returned timing describes the timelines the transfer
    // was fitted to.
    PhaseTransferTiming timing = ZELK_TRY(transfer_timing_at(decoded, schedule_offset));
    // With distinct tiles the plans cannot influence each other, so whole schedules need not be
    // copied. A tile in two roles takes the staged path below.
    if (names_each_tile_once(transfer)) {
        // No step sees another's effect: check every step on the timelines as
        // they are, then place them all.
        const TileProgramSchedule* source = ZELK_TRY(find_tile(tile_states, transfer.source));
        std::uint32_t sender_horizon = 0;
        ScheduledSenderRow sender =
            ZELK_TRY(source->plan_sender_at(transfer.plan.sender, schedule_offset, sender_horizon));
        // Looked up now because the placing steps further down have no way to report an unknown
        // partner.
        if (transfer.reserved_source.has_value())
            ZELK_TRY(find_tile(tile_states, *transfer.reserved_source));
        std::vector<PlannedReceiver> receivers;
        receivers.reserve(transfer.receivers.size());
        for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
            const TileProgramSchedule* receiver =
                ZELK_TRY(find_tile(tile_states, transfer.receivers[i]));
            const ReceiveRowTiming* row = ZELK_TRY(decoded.receiver_timing(i));
            receivers.push_back(
                ZELK_TRY(receiver->plan_receiver_at(*row, schedule_offset, transfer.words)));
        }
        // No step from here on can return an error, which is what makes this path all or nothing.
        // The direct indexing relies on the lookups above.
        tile_states[transfer.source].place_sender(std::move(sender), sender_horizon);
        if (transfer.reserved_source.has_value()) {
            TileProgramSchedule& partner = tile_states[*transfer.reserved_source];
            // The partner gets a later horizon but no events of its own. The maximum keeps a
            // horizon that is already later.
            partner.event_cycles = std::max(partner.event_cycles, timing.sender_horizon);
        }
        for (std::size_t i = 0; i < transfer.receivers.size(); ++i)
            tile_states[transfer.receivers[i]].place_receiver(receivers[i]);
        return timing;
    }

    // A tile named twice has to see its earlier role. If source 0 is also a receiver, its receive
    // is planned on the copy that already holds the send.
    StagedSchedules staged(tile_states);
    TileProgramSchedule* source = ZELK_TRY(staged.get(transfer.source));
    ZELK_TRY(source->append_sender_at(transfer.plan.sender, schedule_offset));
    if (transfer.reserved_source.has_value()) {
        // The partner shares the sender's exchange port during a paired send.
        TileProgramSchedule* partner = ZELK_TRY(staged.get(*transfer.reserved_source));
        partner->event_cycles = std::max(partner->event_cycles, timing.sender_horizon);
    }
    for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
        TileProgramSchedule* receiver = ZELK_TRY(staged.get(transfer.receivers[i]));
        const ReceiveRowTiming* row = ZELK_TRY(decoded.receiver_timing(i));
        // Each receiver is planned and placed before the next one, so a second receive on the same
        // tile is checked against the first.
        receiver->place_receiver(
            ZELK_TRY(receiver->plan_receiver_at(*row, schedule_offset, transfer.words)));
    }

    // An error return above drops the copies and leaves tile_states untouched.
    std::move(staged).commit(tile_states);
    return timing;
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    const ResolvedTransfer& transfer, std::uint32_t requested) const {
    return earliest_transfer_offset_impl(transfer, requested, true);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    const ResolvedTransfer& transfer, std::uint32_t requested) const {
    return earliest_transfer_offset_impl(transfer, requested, false);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_impl(
    const ResolvedTransfer& transfer, std::uint32_t requested, bool validate_encoding) const {
    DecodedTransfer decoded(transfer);
    return earliest_transfer_offset_impl(decoded, requested, validate_encoding);
}

// Finds a fixed point over the sender, partner and receiver constraints, then optionally tries the
// encoding there. A candidate that fits but does not encode is moved on and fitted again.
std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_impl(
    DecodedTransfer& decoded, std::uint32_t requested, bool validate_encoding) const {
    const ResolvedTransfer& transfer = decoded.transfer();
    const TileProgramSchedule* source = ZELK_TRY(find_tile(tile_states, transfer.source));
    ZELK_TRY(check_receiver_rows(transfer));
    std::uint32_t candidate = requested;
    while (true) {
        // Every constraint only moves the candidate later; repeat until all agree.
        std::uint32_t pass_start = 0;
        // Satisfying one tile can break another. If the sender allows 10 and a receiver then
        // pushes to 55, the sender must be asked again at 55. The loop ends after a pass that
        // changes nothing.
        do {
            pass_start = candidate;
            candidate = ZELK_TRY(source->earliest_sender_offset(transfer.plan.sender, candidate));
            if (transfer.reserved_source.has_value()) {
                const TileProgramSchedule* partner =
                    ZELK_TRY(find_tile(tile_states, *transfer.reserved_source));
                // The partner must be idle for the whole paired send: a candidate of 0 with a
                // partner busy until 500 becomes 500.
                candidate = std::max(candidate, partner->event_cycles);
            }
            for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
                const TileProgramSchedule* receiver =
                    ZELK_TRY(find_tile(tile_states, transfer.receivers[i]));
                const ReceiveRowTiming* row = ZELK_TRY(decoded.receiver_timing(i));
                candidate =
                    ZELK_TRY(receiver->earliest_receiver_offset(*row, transfer.words, candidate));
            }
        } while (candidate != pass_start);

        if (!validate_encoding) return candidate;
        const auto encodable = transfer_is_encodable_at(transfer, candidate);
        if (encodable.has_value()) return candidate;
        // Alignment depends on the cycle, so a later offset can cure it. Other errors go straight
        // back to the caller. The comparison includes the message text, so both places must keep
        // the same wording.
        if (encodable.error() !=
            ExchangeError{ExchangeError::Schedule{"SENDPICP instruction alignment"}})
            return std::unexpected(encodable.error());
        // At the largest 32-bit offset this reports an error instead of wrapping round to 0 and
        // searching again from the start.
        const auto later = support::checked_add(candidate, 1u);
        if (!later.has_value())
            return std::unexpected(ExchangeError::Schedule{"receive offset overflow"});
        // The outer loop fits the new candidate afresh, since one cycle later may collide with
        // something else.
        candidate = *later;
    }
}

std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_is_encodable_at(
    const ResolvedTransfer& transfer, std::uint32_t schedule_offset) const {
    const TileProgramSchedule* source = ZELK_TRY(find_tile(tile_states, transfer.source));
    ZELK_TRY(check_receiver_rows(transfer));
    // Append and finish run on copies, which keeps this method const but costs a schedule copy for
    // the sender and for each receiver on each trial.
    TileProgramSchedule sender = *source;
    ZELK_TRY(sender.append_sender_at(transfer.plan.sender, schedule_offset));
    ZELK_TRY(sender.finish());
    for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
        const TileProgramSchedule* tile = ZELK_TRY(find_tile(tile_states, transfer.receivers[i]));
        TileProgramSchedule receiver = *tile;
        ZELK_TRY(receiver.append_receiver_at(transfer.plan.receivers[i], schedule_offset,
                                             transfer.words));
        ZELK_TRY(receiver.finish());
    }
    return {};
}

// The per-tile vectors are filled in step, so one tile number indexes both. The first tile that
// fails to encode or validate ends the whole call with its error.
std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() const {
    PhasePrograms phase;
    phase.event_cycles = event_cycles();
    phase.tile_event_cycles.reserve(tile_states.size());
    phase.programs.reserve(tile_states.size());
    for (std::size_t tile = 0; tile < tile_states.size(); ++tile) {
        const TileProgramSchedule& schedule = tile_states[tile];
        phase.tile_event_cycles.push_back(schedule.event_cycles);
        // A horizon of 0 marks an idle tile, and the empty entry keeps later programs at their
        // tile's index. A reserved partner whose horizon was raised gets a program even without
        // events of its own.
        if (schedule.event_cycles == 0) {
            phase.programs.emplace_back(std::nullopt);
            continue;
        }
        std::vector<std::uint32_t> program = ZELK_TRY(schedule.finish());
        // Must come before the move below, which empties the local program.
        ZELK_TRY(validate_tile_program(tile, schedule, program));
        phase.programs.emplace_back(std::move(program));
    }
    return phase;
}

}  // namespace zelk::target::exchange
