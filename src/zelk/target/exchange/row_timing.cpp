/*
 * Turns the instruction words of an exchange row into cycle times, and places an already decoded
 * receiver row at another schedule offset without walking its words again. Sender rows are
 * finished in one walk. A receiver row is first walked into a list of events, which fold_event
 * then condenses into one optional cycle per control; decoded at offset 0, that result is the base
 * for scheduled_receive_window. The window combines the mux and payload intervals with the shifted
 * events. Failures come back as schedule errors with a short phrase.
 */
#include "zelk/target/exchange/row_timing.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

// Index of the row's RETURN, found from word 1 without taking a SENDPICP's
// second word for an instruction.
std::optional<std::size_t> row_return(const ExchangeRow& row) {
    // Word 0 is skipped because both callers have already matched it against SYNC. A two-word
    // instruction in the last slot steps past the size, which the < test ends as well.
    for (std::size_t i = 1; i < row.size(); i += instruction_word_count(row[i]))
        if (row[i] == RETURN_INSTRUCTION) return i;
    return std::nullopt;
}

// Adds `cycles` to an optional cycle; fails only on overflow.
bool shift(std::optional<std::uint32_t>& value, std::uint32_t cycles) {
    // An absent control stays absent and counts as success, so a row without a paired format can
    // still be shifted.
    if (!value) return true;
    const auto shifted = support::checked_add(*value, cycles);
    if (!shifted) return false;
    value = *shifted;
    return true;
}

// The end is the first cycle after the span: start 11 with 100 words gives end 111, and 0 words
// give an empty span.
struct Interval {
    std::uint32_t start;
    std::uint32_t end;
};

// While the tile's mux serves the transfer: from the source switch for the
// received items (ordinary), or from the paired format start to the later of
// the teardown and the format end (paired).
std::expected<Interval, ExchangeError> source_interval(const ReceiveRowTiming& timing,
                                                       std::uint32_t received_words) {
    if (timing.mode == ReceiveMode::Ordinary) {
        if (!timing.source_cycles)
            return std::unexpected(ExchangeError::Schedule{"receive source timing"});
        const auto end = support::checked_add(*timing.source_cycles, received_words);
        if (!end) return std::unexpected(ExchangeError::Schedule{"receive source timing overflow"});
        return Interval{*timing.source_cycles, *end};
    }
    if (!timing.format_start_cycles)
        return std::unexpected(ExchangeError::Schedule{"paired receive format start"});
    if (!timing.format_end_cycles)
        return std::unexpected(ExchangeError::Schedule{"paired receive format end"});
    const std::uint32_t format_start = *timing.format_start_cycles;
    const std::uint32_t format_end = *timing.format_end_cycles;
    // A missing source or teardown falls back to the format cycle and so leaves that bound
    // unchanged. With format writes at 52 and 116 and no mux switches the span is 52 to 116; a
    // teardown at 65 would not shorten it. The received count plays no part here.
    return Interval{std::min(timing.source_cycles.value_or(format_start), format_start),
                    std::max(timing.neutral_cycles.value_or(format_end), format_end)};
}

// While data is written through the receive pointer.
std::expected<Interval, ExchangeError> payload_interval(const ReceiveRowTiming& timing,
                                                        std::uint32_t received_words) {
    // receive_row_timing accepts a row without a pointer write; such a row is turned away only
    // here, when a window is asked for.
    if (!timing.pointer_cycles)
        return std::unexpected(ExchangeError::Schedule{"receive pointer event"});
    const auto end = support::checked_add(*timing.pointer_cycles, received_words);
    if (!end) return std::unexpected(ExchangeError::Schedule{"receive payload timing overflow"});
    return Interval{*timing.pointer_cycles, *end};
}

// Records the cycle of a control that a row may write only once.
std::expected<void, ExchangeError> record_once(std::optional<std::uint32_t>& slot,
                                               std::uint32_t cycles, std::string_view repeated) {
    if (slot) return std::unexpected(ExchangeError::Schedule{repeated});
    slot = cycles;
    return {};
}

// Ordinary and paired switches share the source and neutral slots, so a row with one source of
// each kind counts as having two. Format events leave the first switch and are told apart by their
// operand.
std::expected<void, ExchangeError> fold_event(ReceiveRowTiming& timing, const ReceiveEvent& event) {
    switch (event.kind) {
        case ReceiveEventKind::OrdinaryNeutral:
        case ReceiveEventKind::PairedNeutral:
            return record_once(timing.neutral_cycles, event.cycles, "multiple receive teardowns");
        case ReceiveEventKind::OrdinarySource:
        case ReceiveEventKind::PairedSource:
            return record_once(timing.source_cycles, event.cycles, "multiple receive sources");
        case ReceiveEventKind::Pointer:
            ZELK_TRY(record_once(timing.pointer_cycles, event.cycles, "multiple receive pointers"));
            // The low 18 bits count 32-bit words and are scaled to bytes: 0x61b94000 holds
            // 0x14000, which gives 0x50000. The largest operand gives 0xffffc, so the product
            // cannot overflow.
            timing.pointer_address = (event.instruction & 0x3ffffu) * 4;
            return {};
        case ReceiveEventKind::Format:
            break;
    }
    // Only Format events get here. Operand 0 closes the paired format, while 1 and 2 both open it,
    // so a 1 followed by a 2 is a second start.
    switch (event.instruction & 0x3ffffu) {
        case 0:
            return record_once(timing.format_end_cycles, event.cycles,
                               "multiple paired format ends");
        case 1:
        case 2:
            return record_once(timing.format_start_cycles, event.cycles,
                               "multiple paired format starts");
        default:
            return std::unexpected(ExchangeError::Schedule{"paired receive format value"});
    }
}

// The row's cycles `offset` later, without its events; fails when any of
// them, the events' included, overflows.
std::expected<ReceiveRowTiming, ExchangeError> shifted_cycles(const ReceiveRowTiming& base,
                                                              std::uint32_t offset) {
    const ExchangeError overflow = ExchangeError::Schedule{"receive offset overflow"};
    // The events are checked although they are not copied: both callers later add the offset to
    // them with plain additions and rely on this loop to rule out wraparound.
    for (const ReceiveEvent& event : base.events)
        if (!support::checked_add(event.cycles, offset)) return std::unexpected(overflow);
    ReceiveRowTiming shifted{.mode = base.mode,
                             .events = {},
                             .neutral_cycles = base.neutral_cycles,
                             .source_cycles = base.source_cycles,
                             .format_start_cycles = base.format_start_cycles,
                             .format_end_cycles = base.format_end_cycles,
                             .pointer_cycles = base.pointer_cycles,
                             .horizon_cycles = base.horizon_cycles,
                             .pointer_address = base.pointer_address};
    // A failing shift ends the chain with some fields moved and others not; the partly shifted
    // copy is then dropped.
    const bool fits =
        shift(shifted.neutral_cycles, offset) && shift(shifted.source_cycles, offset) &&
        shift(shifted.format_start_cycles, offset) && shift(shifted.format_end_cycles, offset) &&
        shift(shifted.pointer_cycles, offset);
    const auto horizon = support::checked_add(base.horizon_cycles, offset);
    if (!fits || !horizon) return std::unexpected(overflow);
    shifted.horizon_cycles = *horizon;
    return shifted;
}

}  // namespace

// Walks the row once with a running cycle counter. The payload starts at the counter before the
// first payload word and ends at the counter after the last, so delays between payload words lie
// inside the span and delays after it only move the horizon.
std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const ExchangeRow& row,
                                                                std::uint32_t schedule_offset) {
    if (row[0] != SYNC_SUPERVISOR_INSTRUCTION)
        return std::unexpected(ExchangeError::Schedule{"sender row entry"});
    const auto end_of_row = row_return(row);
    if (!end_of_row) return std::unexpected(ExchangeError::Schedule{"sender row return"});

    std::uint32_t counter = schedule_offset;
    std::optional<std::uint32_t> start;
    std::uint32_t end = 0;
    // For advances of 3, 64 and 36, the last two being payload, the counter goes 0, 3, 67, 103,
    // which gives start 3, end 103 and horizon 103.
    for (std::size_t i = 1; i < *end_of_row; i += instruction_word_count(row[i])) {
        const bool payload = is_payload_send(row[i]);
        if (payload && !start) start = counter;
        const auto next = support::checked_add(counter, instruction_advance(row[i]));
        if (!next) return std::unexpected(ExchangeError::Schedule{"sender event horizon overflow"});
        counter = *next;
        if (payload) end = counter;
    }
    if (!start) return std::unexpected(ExchangeError::Schedule{"sender payload"});
    return SenderRowTiming{*start, end, counter};
}

std::expected<ScheduledSenderTiming, ExchangeError> scheduled_sender_timing(
    const ExchangeRow& row, std::uint32_t schedule_offset) {
    const SenderRowTiming timing = ZELK_TRY(sender_row_timing(row, schedule_offset));
    // The fields are matched by position, so both structs must keep the order start, end, horizon.
    return ScheduledSenderTiming{timing.start_cycles, timing.end_cycles, timing.horizon_cycles};
}

// Works in two passes: the walk turns words into events with cycles, then the fold files them and
// rejects repeated controls. The mode is settled last because it depends on which controls the
// whole row contains.
std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const ExchangeRow& row,
                                                                  std::uint32_t schedule_offset) {
    if (row[0] != SYNC_SUPERVISOR_INSTRUCTION)
        return std::unexpected(ExchangeError::Schedule{"receive row entry"});
    const auto end_of_row = row_return(row);
    if (!end_of_row) return std::unexpected(ExchangeError::Schedule{"receive row return"});

    ReceiveRowTiming timing;
    // A SENDPICP writes two controls; no row holds more than two per word.
    timing.events.reserve(2 * row.size());
    std::uint32_t counter = schedule_offset;
    const auto advance = [&counter](std::uint32_t word) {
        const auto next = support::checked_add(counter, instruction_advance(word));
        if (next) counter = *next;
        return next.has_value();
    };
    const ExchangeError overflow = ExchangeError::Schedule{"receive event horizon overflow"};
    for (std::size_t i = 1; i < *end_of_row; i += instruction_word_count(row[i])) {
        const std::uint32_t word = row[i];
        if (is_send_control_pair(word)) {
            if (i + 1 == row.size())
                return std::unexpected(ExchangeError::Schedule{"truncated SENDPICP payload"});
            const std::uint32_t second = row[i + 1];
            // Computed before the counter moves, because the pair's own length does not delay its
            // controls: a pair of 4 cycles begun at 2 acts at 3, while the counter goes on to 6.
            const auto effect = support::checked_add(counter, 1u);
            if (!effect) return std::unexpected(overflow);
            // The second word packs both operands: bit 31 is the XPIC pair flag, bits 18 to 30 its
            // mux value and the low 18 bits the PIC value. The PIC's format bit is bit 27 of the
            // first word. Both are rebuilt as single words with delay 0, so later code handles
            // them like other events.
            const std::uint32_t xpic = delay_xpic(0, second >> 31, (second >> 18) & 0x1fff);
            const std::uint32_t pic = delay_pic(0, (word >> 27) & 1, second & 0x3ffff);
            // The dereferences rely on delay_xpic and delay_pic building words that
            // receive_event_kind recognizes.
            timing.events.push_back({*effect, xpic, *receive_event_kind(xpic)});
            timing.events.push_back({*effect, pic, *receive_event_kind(pic)});
            if (!advance(word)) return std::unexpected(overflow);
            continue;
        }
        // The counter moves before the event is stamped, so a word with delay 3 begun at 6 acts at
        // 10. Words that are no receive control only add time.
        if (!advance(word)) return std::unexpected(overflow);
        if (const auto kind = receive_event_kind(word))
            timing.events.push_back({counter, word, *kind});
    }

    for (const ReceiveEvent& event : timing.events) ZELK_TRY(fold_event(timing, event));
    const bool paired = std::any_of(timing.events.begin(), timing.events.end(), [](const auto& e) {
        return e.kind == ReceiveEventKind::PairedSource ||
               e.kind == ReceiveEventKind::PairedNeutral;
    });
    // Either sign is enough for a paired row, since a row that writes only the format has no mux
    // switches to tell it by.
    if (!timing.format_start_cycles && !paired) {
        timing.mode = ReceiveMode::Ordinary;
        // The teardown is required although source_interval does not read it:
        // scheduled_receive_window moves that event to the source end but does not create one.
        if (!timing.source_cycles || !timing.neutral_cycles)
            return std::unexpected(ExchangeError::Schedule{"incomplete ordinary receive mux"});
    } else {
        timing.mode = ReceiveMode::Paired64;
        if (!timing.format_start_cycles || !timing.format_end_cycles)
            return std::unexpected(ExchangeError::Schedule{"incomplete paired receive format"});
    }
    timing.horizon_cycles = counter;
    return timing;
}

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing_from_base(
    const ReceiveRowTiming& base, std::uint32_t offset) {
    ReceiveRowTiming shifted = ZELK_TRY(shifted_cycles(base, offset));
    shifted.events = base.events;
    // A plain addition is enough, as shifted_cycles has already refused an offset that would
    // overflow one of these events.
    for (ReceiveEvent& event : shifted.events) event.cycles += offset;
    return shifted;
}

std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& base, std::uint32_t schedule_offset, std::uint32_t received_words,
    const std::optional<ReceiveStream>& previous) {
    // Timed at every candidate offset of a search: the shifted row keeps no
    // events of its own, the window's are shifted straight from the base.
    const ReceiveRowTiming timing = ZELK_TRY(shifted_cycles(base, schedule_offset));
    const Interval source = ZELK_TRY(source_interval(timing, received_words));
    // Two empty addresses would compare equal here, but fold_event sets the address and the
    // pointer cycle together, so a decoded row without an address fails in payload_interval just
    // below.
    const bool continuing = timing.mode == ReceiveMode::Ordinary && previous &&
                            previous->mode == ReceiveMode::Ordinary &&
                            previous->next_address == timing.pointer_address;
    const Interval payload = ZELK_TRY(payload_interval(timing, received_words));

    // What the row occupies after its source and payload, measured unshifted.
    const Interval base_source = ZELK_TRY(source_interval(base, received_words));
    const Interval base_payload = ZELK_TRY(payload_interval(base, received_words));
    const std::uint32_t busy_until = std::max(base_source.end, base_payload.end);
    // The test guards the unsigned subtraction. With horizon 172, source end 111 and payload end
    // 167 the tail is 5; with 200 words the payload ends at 267, past the horizon, and the tail is
    // 0.
    const std::uint32_t tail =
        base.horizon_cycles > busy_until ? base.horizon_cycles - busy_until : 0;
    const auto horizon = support::checked_add(std::max(source.end, payload.end), tail);
    if (!horizon) return std::unexpected(ExchangeError::Schedule{"receive horizon overflow"});

    std::vector<ReceiveEvent> events;
    events.reserve(base.events.size());
    for (ReceiveEvent event : base.events) {
        if (event.kind == ReceiveEventKind::Pointer && continuing) continue;
        // The received count places the ordinary teardown, not the row's own cycle: for a source
        // at 31 and 100 words it lands on 131. The other events need no overflow check, because
        // shifted_cycles made it.
        event.cycles = event.kind == ReceiveEventKind::OrdinaryNeutral ? source.end
                                                                       : event.cycles + schedule_offset;
        // A stable insertion sort by cycles: a row has a handful of events.
        auto position = events.end();
        // The moved teardown can jump over the pointer: with 10 words it goes from 115 to 21,
        // ahead of a pointer at 67. The strict comparison stops behind events of the same cycle,
        // so the XPIC of a SENDPICP stays ahead of its PIC.
        while (position != events.begin() && event.cycles < std::prev(position)->cycles)
            --position;
        events.insert(position, event);
    }
    // Validated on the final cycles, since moving the teardown can cause a clash that the row
    // itself did not have.
    ZELK_TRY(validate_receive_events(events));
    return ScheduledReceiverWindow{.events = std::move(events),
                                   .source_start = source.start,
                                   .source_end = source.end,
                                   .payload_start = payload.start,
                                   .payload_end = payload.end,
                                   .horizon = *horizon,
                                   .pointer_address = timing.pointer_address};
}

}  // namespace zelk::target::exchange

namespace {

using Out = fmt::format_context::iterator;

// "None" or "Some(value)".
std::string optional_form(const std::optional<std::uint32_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

Out fmt::formatter<zelk::target::exchange::SenderRowTiming>::format(
    const zelk::target::exchange::SenderRowTiming& value, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(), "SenderRowTiming {{ start_cycles: {}, end_cycles: {}, horizon_cycles: {} }}",
        value.start_cycles, value.end_cycles, value.horizon_cycles);
}

Out fmt::formatter<zelk::target::exchange::ScheduledSenderTiming>::format(
    const zelk::target::exchange::ScheduledSenderTiming& value, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(), "ScheduledSenderTiming {{ payload_start: {}, payload_end: {}, horizon: {} }}",
        value.payload_start, value.payload_end, value.horizon);
}

Out fmt::formatter<zelk::target::exchange::ReceiveRowTiming>::format(
    const zelk::target::exchange::ReceiveRowTiming& value, fmt::format_context& ctx) const {
    // The events vector is printed through the range support of fmt/ranges.h and the mode through
    // its formatter in the header.
    return fmt::format_to(
        ctx.out(),
        "ReceiveRowTiming {{ mode: {}, events: {}, neutral_cycles: {}, "
        "source_cycles: {}, format_start_cycles: {}, format_end_cycles: {}, "
        "pointer_cycles: {}, horizon_cycles: {}, pointer_address: {} }}",
        value.mode, value.events, optional_form(value.neutral_cycles),
        optional_form(value.source_cycles), optional_form(value.format_start_cycles),
        optional_form(value.format_end_cycles), optional_form(value.pointer_cycles),
        value.horizon_cycles, optional_form(value.pointer_address));
}

Out fmt::formatter<zelk::target::exchange::ScheduledReceiverWindow>::format(
    const zelk::target::exchange::ScheduledReceiverWindow& value, fmt::format_context& ctx) const {
    // The address is printed even when the window dropped its pointer write, so it can appear with
    // no Pointer among the events.
    return fmt::format_to(
        ctx.out(),
        "ScheduledReceiverWindow {{ events: {}, source_start: {}, source_end: {}, "
        "payload_start: {}, payload_end: {}, horizon: {}, pointer_address: {} }}",
        value.events, value.source_start, value.source_end, value.payload_start, value.payload_end,
        value.horizon, optional_form(value.pointer_address));
}

Out fmt::formatter<zelk::target::exchange::ReceiveStream>::format(
    const zelk::target::exchange::ReceiveStream& value, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(),
        "ReceiveStream {{ mode: {}, source_end_cycles: {}, pointer_end_cycles: {}, "
        "next_address: {} }}",
        value.mode, value.source_end_cycles, value.pointer_end_cycles,
        optional_form(value.next_address));
}
