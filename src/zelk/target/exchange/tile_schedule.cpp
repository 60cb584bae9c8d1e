/*
 * Keeps one tile's sends and receive controls on a common cycle axis, refuses rows that clash and
 * searches for the first offset at which a new row fits. The plan functions are const and return a
 * checked row, the place functions write it without checking, and the append functions run the two
 * in turn, so a refused row leaves the schedule as it was. Both lists keep the appended order and
 * answer questions by cycle beside it, which the checks and searches rely on. Placing a row also
 * raises the horizon that finish encodes up to.
 */
#include "zelk/target/exchange/tile_schedule.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::target::exchange {
namespace {

std::unexpected<ExchangeError> schedule_error(std::string_view phrase) {
    return std::unexpected<ExchangeError>(ExchangeError::Schedule{phrase});
}

// Whether `cycles` is the first or second cycle of some message: no control
// word can ride there.
bool on_send_entry(const SenderRowList& list, std::uint32_t cycles) {
    // At cycle 0 the range starts at 0, since subtracting 1 would wrap. The list may hand back
    // messages that start elsewhere, so the exact test follows: a message starting at 15 blocks 15
    // and 16, and 17 is free.
    const auto senders = list.starting_between(cycles == 0 ? 0 : cycles - 1, cycles);
    return std::any_of(senders.begin(), senders.end(), [&](const ScheduledSenderRow& sender) {
        return cycles == sender.start_cycles ||
               (sender.start_cycles != UINT32_MAX && cycles == sender.start_cycles + 1);
    });
}

// The same rule seen from the sender, for a message starting at `start`. UINT32_MAX has no second
// cycle, so the first is asked twice instead of wrapping to 0.
bool any_event_on_send_entry(const ReceiveEventList& events, std::uint32_t start) {
    const std::uint32_t second = start == UINT32_MAX ? start : start + 1;
    return !events.on_cycle(start).empty() || !events.on_cycle(second).empty();
}

// The smallest offset that brings cycle b up to cycle a. With a stream ending at 100, a source on
// 12 needs 88 and a source on 120 needs 0.
std::uint32_t floored_difference(std::uint32_t a, std::uint32_t b) {
    return a > b ? a - b : 0;
}

// Compares cycles alone, so events on one cycle count as equal: the stable sort keeps their
// appended order, and erase gets the whole group from equal_range.
bool before_cycle(const ReceiveEvent& a, const ReceiveEvent& b) {
    return a.cycles < b.cycles;
}

}  // namespace

SenderRowList::SenderRowList(std::vector<ScheduledSenderRow> senders) {
    for (ScheduledSenderRow& sender : senders) push_back(std::move(sender));
}

SenderRowList::SenderRowList(std::initializer_list<ScheduledSenderRow> senders)
    : SenderRowList(std::vector<ScheduledSenderRow>(senders)) {}

void SenderRowList::push_back(ScheduledSenderRow sender) {
    // Position i in cycles_ describes senders_[i]. Both searches turn index positions straight
    // into spans of senders_, so the two must grow together.
    cycles_.push_back(sender.start_cycles, sender.end_cycles);
    senders_.push_back(std::move(sender));
}

std::span<const ScheduledSenderRow> SenderRowList::near(std::uint32_t start,
                                                        std::uint32_t end) const {
    // One contiguous run of positions, which may include rows that do not overlap, so callers test
    // each row again.
    const auto [first, last] = cycles_.overlapping(start, end);
    return std::span<const ScheduledSenderRow>(senders_).subspan(first, last - first);
}

std::span<const ScheduledSenderRow> SenderRowList::starting_between(std::uint32_t first,
                                                                    std::uint32_t last) const {
    const auto [from, to] = cycles_.starting_between(first, last);
    return std::span<const ScheduledSenderRow>(senders_).subspan(from, to - from);
}

ReceiveEventList::ReceiveEventList(std::vector<ReceiveEvent> events) : events_(std::move(events)) {
    in_time_order_ = std::is_sorted(events_.begin(), events_.end(), before_cycle);
    if (in_time_order_) return;
    by_cycle_ = events_;
    std::stable_sort(by_cycle_.begin(), by_cycle_.end(), before_cycle);
}

ReceiveEventList::ReceiveEventList(std::initializer_list<ReceiveEvent> events)
    : ReceiveEventList(std::vector<ReceiveEvent>(events)) {}

void ReceiveEventList::append(std::span<const ReceiveEvent> events) {
    for (const ReceiveEvent& event : events) {
        // The copy is made before the late event joins events_, because the insertion below adds
        // that event itself. Appending 15 to {10, 20} copies {10, 20} and inserts at index 1. An
        // event on the same cycle as the last one does not go back in time.
        if (in_time_order_ && !events_.empty() && event.cycles < events_.back().cycles) {
            in_time_order_ = false;
            by_cycle_ = events_;
        }
        events_.push_back(event);
        if (in_time_order_) continue;
        // Where `std::upper_bound` lands: an appended event lies among the last by cycle.
        const std::size_t at = first_past_from_back(
            std::span<const ReceiveEvent>(by_cycle_),
            [&](const ReceiveEvent& placed) { return placed.cycles > event.cycles; });
        by_cycle_.insert(by_cycle_.begin() + static_cast<std::ptrdiff_t>(at), event);
    }
}

// `position` counts in appended order and must be below size(). Removing an element leaves both
// vectors in order, so the flag needs no update.
void ReceiveEventList::erase(std::size_t position) {
    if (!in_time_order_) {
        // The copy is searched first, while events_[position] still holds the event to look for.
        // Among equal events the first match is erased, which gives the same contents whichever of
        // them was meant.
        const auto [first, last] =
            std::equal_range(by_cycle_.begin(), by_cycle_.end(), events_[position], before_cycle);
        by_cycle_.erase(std::find(first, last, events_[position]));
    }
    events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(position));
}

void ReceiveEventList::clear() {
    events_.clear();
    by_cycle_.clear();
    in_time_order_ = true;
}

std::span<const ReceiveEvent> ReceiveEventList::on_cycle(std::uint32_t cycles) const {
    const std::span<const ReceiveEvent> sorted = by_cycle();
    // A new row's cycles mostly lie past every placed event.
    if (sorted.empty() || sorted.back().cycles < cycles) return {};
    // The matches lie between two boundaries. For cycles 10, 12, 12, 15 and a query of 12, last is
    // 3 and first is 1, giving two events; for 13 both are 3 and the span is empty. Changing the
    // list can invalidate the span.
    const std::size_t last = first_past_from_back(
        sorted, [&](const ReceiveEvent& event) { return event.cycles > cycles; });
    const std::size_t first = first_past_from_back(
        sorted.first(last), [&](const ReceiveEvent& event) { return event.cycles >= cycles; });
    return sorted.subspan(first, last - first);
}

// Overlap is tested before the receive controls, so a row that fails both reports the overlap.
// horizon_cycles is written on success alone.
std::expected<ScheduledSenderRow, ExchangeError> TileProgramSchedule::plan_sender_at(
    const ExchangeRow& row, std::uint32_t schedule_offset, std::uint32_t& horizon_cycles) const {
    const SenderRowTiming timing = ZELK_TRY(sender_row_timing(row, schedule_offset));
    const auto near = senders.near(timing.start_cycles, timing.end_cycles);
    const bool overlaps =
        std::any_of(near.begin(), near.end(), [&](const ScheduledSenderRow& placed) {
            // Both ranges are half open, so touching messages pass: [25, 35) against a placed [15,
            // 25) fails on 25 < 25.
            return timing.start_cycles < placed.end_cycles &&
                   placed.start_cycles < timing.end_cycles;
        });
    if (overlaps) return schedule_error("overlapping outgoing messages");
    if (any_event_on_send_entry(receive_events, timing.start_cycles))
        return schedule_error("unencodable initial send control");
    horizon_cycles = timing.horizon_cycles;
    return ScheduledSenderRow{row, timing.start_cycles, timing.end_cycles};
}

// Checks nothing itself: the row and horizon must come from plan_sender_at on this schedule,
// unchanged since. The maximum is needed because an earlier row may reach further than this one.
void TileProgramSchedule::place_sender(ScheduledSenderRow sender, std::uint32_t horizon_cycles) {
    event_cycles = std::max(event_cycles, horizon_cycles);
    senders.push_back(std::move(sender));
}

std::expected<void, ExchangeError> TileProgramSchedule::append_sender_at(
    const ExchangeRow& row, std::uint32_t schedule_offset) {
    std::uint32_t horizon_cycles = 0;
    ScheduledSenderRow sender = ZELK_TRY(plan_sender_at(row, schedule_offset, horizon_cycles));
    place_sender(std::move(sender), horizon_cycles);
    return {};
}

std::expected<std::uint32_t, ExchangeError> TileProgramSchedule::earliest_sender_offset(
    const ExchangeRow& row, std::uint32_t requested) const {
    const SenderRowTiming base = ZELK_TRY(sender_row_timing(row, 0));
    std::uint32_t offset = requested;
    // Each round returns, fails or raises the offset, so the loop ends. After a move the new place
    // is tested against messages and controls again, as it may meet another one.
    while (true) {
        const auto start = support::checked_add(base.start_cycles, offset);
        const auto end = support::checked_add(base.end_cycles, offset);
        if (!start.has_value() || !end.has_value()) return schedule_error("send offset overflow");
        // Cycles after the payload count too: append_sender_at refuses a row
        // whose horizon overflows, so no offset is found for it.
        if (!support::checked_add(base.horizon_cycles, offset).has_value())
            return schedule_error("sender event horizon overflow");

        // The first blocking message in appended order, as the result depends on which.
        const auto near = senders.near(*start, *end);
        const auto blocking =
            std::find_if(near.begin(), near.end(), [&](const ScheduledSenderRow& placed) {
                return *start < placed.end_cycles && placed.start_cycles < *end;
            });
        if (blocking != near.end()) {
            // Start exactly where the blocking message ends.
            if (blocking->end_cycles < base.start_cycles)
                return schedule_error("send offset order");
            offset = blocking->end_cycles - base.start_cycles;
            continue;
        }
        // Controls are passed one cycle at a time: with a control on 201, starts 200 and 201 are
        // refused and 202 is taken.
        if (any_event_on_send_entry(receive_events, *start)) {
            const auto later = support::checked_add(offset, 1u);
            if (!later.has_value()) return schedule_error("send offset overflow");
            offset = *later;
            continue;
        }
        return offset;
    }
}

std::expected<PlannedReceiver, ExchangeError> TileProgramSchedule::plan_receiver_at(
    const ExchangeRow& row, std::uint32_t schedule_offset, std::uint32_t received_words) const {
    const ReceiveRowTiming timing = ZELK_TRY(receive_row_timing(row, 0));
    return plan_receiver_at(timing, schedule_offset, received_words);
}

std::expected<PlannedReceiver, ExchangeError> TileProgramSchedule::plan_receiver_at(
    const ReceiveRowTiming& timing, std::uint32_t schedule_offset,
    std::uint32_t received_words) const {
    // The window is built against the current stream, so a plan goes stale once another receiver
    // is placed. The checks that follow cover the address range and the order after that stream;
    // earliest_receiver_offset is what looks for clashes with sends and placed controls.
    ScheduledReceiverWindow window =
        ZELK_TRY(scheduled_receive_window(timing, schedule_offset, received_words, receive_stream));

    std::optional<std::uint32_t> next_address;
    if (window.pointer_address.has_value()) {
        // 16 items from 0x60000 continue at 0x60040, or at 0x60080 in Paired64 mode.
        // earliest_receiver_offset compares a later row's pointer address with this value.
        const std::uint32_t item_bytes = timing.mode == ReceiveMode::Paired64 ? 8 : 4;
        const auto bytes = support::checked_mul(received_words, item_bytes);
        const auto next = bytes.has_value() ? support::checked_add(*window.pointer_address, *bytes)
                                            : std::nullopt;
        if (!next.has_value()) return schedule_error("receive address overflow");
        next_address = next;
    }

    std::optional<std::size_t> replaced_teardown;
    if (receive_stream.has_value()) {
        const ReceiveStream& previous = *receive_stream;
        if (window.source_start < previous.source_end_cycles ||
            window.payload_start < previous.pointer_end_cycles)
            return schedule_error("overlapping receive streams");
        if (window.source_start == previous.source_end_cycles &&
            previous.mode == ReceiveMode::Ordinary && timing.mode == ReceiveMode::Ordinary) {
            // The new source switch replaces the old stream's teardown on that cycle.
            const auto teardown = std::find_if(
                receive_events.rbegin(), receive_events.rend(), [&](const ReceiveEvent& e) {
                    return e.kind == ReceiveEventKind::OrdinaryNeutral &&
                           e.cycles == previous.source_end_cycles;
                });
            // Plain base() of a reverse iterator points one past its element, hence the std::next:
            // for a teardown at index 3, base() is index 4 and next(...).base() is index 3.
            if (teardown != receive_events.rend())
                replaced_teardown =
                    static_cast<std::size_t>(std::distance(receive_events.begin(), std::next(teardown).base()));
        }
    }

    PlannedReceiver planned{.window = std::move(window),
                            .stream = {},
                            .replaced_teardown = replaced_teardown};
    // Read from planned.window, as `window` has been moved from. The next receiver row is held to
    // these end cycles.
    planned.stream = ReceiveStream{
        .mode = timing.mode,
        .source_end_cycles = planned.window.source_end,
        .pointer_end_cycles = planned.window.payload_end,
        .next_address = next_address,
    };
    return planned;
}

void TileProgramSchedule::place_receiver(const PlannedReceiver& planned) {
    // The teardown is an index taken when the row was planned, so the plan must be placed on the
    // same, unchanged schedule.
    if (planned.replaced_teardown.has_value()) receive_events.erase(*planned.replaced_teardown);
    receive_events.append(planned.window.events);
    event_cycles = std::max(event_cycles, planned.window.horizon);
    receive_stream = planned.stream;
}

std::expected<ScheduledReceiverWindow, ExchangeError> TileProgramSchedule::append_receiver_at(
    const ExchangeRow& row, std::uint32_t schedule_offset, std::uint32_t received_words) {
    PlannedReceiver planned = ZELK_TRY(plan_receiver_at(row, schedule_offset, received_words));
    place_receiver(planned);
    return std::move(planned.window);
}

std::expected<std::uint32_t, ExchangeError> TileProgramSchedule::earliest_receiver_offset(
    const ExchangeRow& row, std::uint32_t received_words, std::uint32_t requested) const {
    const ReceiveRowTiming timing = ZELK_TRY(receive_row_timing(row, 0));
    return earliest_receiver_offset(timing, received_words, requested);
}

std::expected<std::uint32_t, ExchangeError> TileProgramSchedule::earliest_receiver_offset(
    const ReceiveRowTiming& timing, std::uint32_t received_words, std::uint32_t requested) const {
    std::uint32_t candidate = requested;

    if (receive_stream.has_value()) {
        const ReceiveStream& stream = *receive_stream;
        // A row without a source cycle is ordered after the stream by its format start instead;
        // with neither, no lower bound can be worked out.
        const std::optional<std::uint32_t> source =
            timing.source_cycles.has_value() ? timing.source_cycles : timing.format_start_cycles;
        if (!source.has_value()) return schedule_error("receive source timing");
        candidate = std::max(candidate, floored_difference(stream.source_end_cycles, *source));
        // A row that cannot continue the stream writes a new pointer only after
        // the previous payload. A continuing row's payload still starts at its
        // own pointer cycle, which lies one cycle closer to its source for a
        // 52-word row than for others: it waits for the previous payload too, or
        // the offset found here would fail `append_receiver_at`.
        const bool continues = timing.pointer_address == stream.next_address;
        if (!continues && !timing.pointer_cycles.has_value())
            return schedule_error("receive pointer event");
        if (timing.pointer_cycles.has_value())
            candidate = std::max(
                candidate, floored_difference(stream.pointer_end_cycles, *timing.pointer_cycles));
    }

    while (true) {
        const ScheduledReceiverWindow window =
            ZELK_TRY(scheduled_receive_window(timing, candidate, received_words, receive_stream));
        const bool back_to_back =
            receive_stream.has_value() && receive_stream->source_end_cycles == window.source_start;
        const auto collides = [&](const ReceiveEvent& fresh, const ReceiveEvent& placed) {
            if (placed.cycles != fresh.cycles) return false;
            // Matches plan_receiver_at, which marks the old teardown for removal when the new
            // source lands on its cycle, so this pair is no clash.
            if (back_to_back && fresh.kind == ReceiveEventKind::OrdinarySource &&
                placed.kind == ReceiveEventKind::OrdinaryNeutral)
                return false;
            return !receive_events_can_share_instruction(fresh, placed);
        };
        bool blocked = std::any_of(window.events.begin(), window.events.end(),
                                   [&](const ReceiveEvent& fresh) {
                                       return on_send_entry(senders, fresh.cycles);
                                   });
        for (std::size_t i = 0; i < window.events.size() && !blocked; ++i) {
            const ReceiveEvent& fresh = window.events[i];
            const auto placed = receive_events.on_cycle(fresh.cycles);
            blocked = std::any_of(placed.begin(), placed.end(),
                                  [&](const ReceiveEvent& e) { return collides(fresh, e); });
        }
        if (!blocked) return candidate;
        // Past UINT32_MAX the search fails; wrapping to 0 would offer an offset below the
        // requested one.
        const auto later = support::checked_add(candidate, 1u);
        if (!later.has_value()) return schedule_error("receive offset overflow");
        candidate = *later;
    }
}

std::expected<std::vector<std::uint32_t>, ExchangeError> TileProgramSchedule::finish() const {
    // Leaves the timeline unchanged, so a schedule can be encoded as a trial and then grown and
    // encoded again.
    return build_scheduled_program(senders, receive_events, event_cycles);
}

}  // namespace zelk::target::exchange
