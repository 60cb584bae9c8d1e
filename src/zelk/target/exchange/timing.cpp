/*
 * Works out how many cycles exchange words take, and turns a sorted list of receive events into
 * words that take effect on the right cycles. append_receive_events is the main path: it walks the
 * events one shared cycle at a time, pads with DELAY words, then emits a retimed PIC or XPIC, or a
 * fused SENDPICP. The output vector and the event_cycles counter travel together by reference, so
 * a step that pushes a word must also add that word's advance. plan_event_cycles reads finished
 * words back and sums the same advances.
 */
#include "zelk/target/exchange/timing.hpp"

#include <algorithm>
#include <string_view>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::target::exchange {
namespace {

// The count field has six bits and stores the count minus one. The same limit caps the cycles one
// SENDPICP covers in append_receive_events.
constexpr std::uint32_t MAXIMUM_SEND_CONTROL_COUNT = 64;

// One past the last event of the run that starts at `first`: the events whose
// cycles equal those of the first.
std::size_t run_end(std::span<const ReceiveEvent> events, std::size_t first) {
    // `first` must be a valid index. Only neighbours are compared, so the list has to be sorted
    // for equal cycles to form one run. The result is at least first + 1, which keeps the callers'
    // loops moving.
    std::size_t end = first + 1;
    while (end < events.size() && events[end].cycles == events[first].cycles) ++end;
    return end;
}

}  // namespace

std::optional<ReceiveEventKind> receive_event_kind(std::uint32_t word) {
    // A PIC word holds its value in bits 0 to 17, the format bit at 18 and the delay from 19. An
    // XPIC word holds the mux value in bits 0 to 12, the pair bit at 13 and the delay from 14.
    if (is_timed_pic(word))
        return (word >> 18) & 1 ? ReceiveEventKind::Format : ReceiveEventKind::Pointer;
    if (!is_timed_xpic(word)) return std::nullopt;
    const bool paired = (word >> 13) & 1;
    if ((word & 0x1fff) == NEUTRAL_MUX_VALUE)
        return paired ? ReceiveEventKind::PairedNeutral : ReceiveEventKind::OrdinaryNeutral;
    return paired ? ReceiveEventKind::PairedSource : ReceiveEventKind::OrdinarySource;
}

std::uint32_t instruction_advance(std::uint32_t instruction) {
    const std::uint32_t w = instruction;
    // A stored field of 0 means one cycle, hence the + 1 for each timed class.
    if (is_delay(w)) return (w & 0x7ffff) + 1;
    if (is_timed_pic(w)) return ((w >> 19) & 0x7f) + 1;
    if (is_timed_xpic(w)) return ((w >> 14) & 0xfff) + 1;
    if (is_send(w) || is_send_control_pair(w) || is_send_control(w)) return ((w >> 21) & 0x3f) + 1;
    // The count is split, upper six bits at bit 14 and lower six at bit 21. A stored 64 is upper
    // 1, lower 0, so 1 * 64 + 0 + 1 = 65 cycles.
    if (is_send_off(w)) return ((w >> 14) & 0x3f) * 64 + ((w >> 21) & 0x3f) + 1;
    return 0;
}

std::optional<std::uint32_t> maximum_timed_instruction_advance(std::uint32_t instruction) {
    // These limits must match the 0x7f and 0xfff masks in set_instruction_advance, because
    // append_receive_events uses them to decide how much to pad first.
    if (is_timed_pic(instruction)) return 128;
    if (is_timed_xpic(instruction)) return 4096;
    return std::nullopt;
}

std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                           std::uint32_t advance) {
    // Zero is turned away before the subtraction, which would wrap to 0xffffffff. The error paths
    // return before the word is written, so a failed call leaves it unchanged.
    if (advance == 0) return std::unexpected(ExchangeError::Schedule{"zero event advance"});
    const std::uint32_t d = advance - 1;
    if (is_delay(instruction)) {
        if (d > 0x7ffff) return std::unexpected(ExchangeError::Schedule{"delay advance overflow"});
        instruction = (instruction & ~0x7ffffu) | d;
        return {};
    }
    if (is_timed_pic(instruction)) {
        if (d > 0x7f) return std::unexpected(ExchangeError::Schedule{"PIC delay advance overflow"});
        instruction = (instruction & ~(0x7fu << 19)) | (d << 19);
        return {};
    }
    if (is_timed_xpic(instruction)) {
        if (d > 0xfff)
            return std::unexpected(ExchangeError::Schedule{"XPIC delay advance overflow"});
        instruction = (instruction & ~(0xfffu << 14)) | (d << 14);
        return {};
    }
    // A SENDPICP is not tested for here, so it gets the general message below, as SYNC does.
    if (is_send(instruction) || is_send_off(instruction) || is_send_control(instruction))
        return std::unexpected(ExchangeError::Schedule{"scheduled offset truncates a send"});
    return std::unexpected(ExchangeError::Schedule{"first scheduled event is not a delay"});
}

std::expected<void, ExchangeError> append_plain_delay(std::vector<std::uint32_t>& words,
                                                      std::uint32_t& event_cycles,
                                                      std::uint32_t target_cycles) {
    // Guards the unsigned subtraction below against wrapping.
    if (target_cycles < event_cycles)
        return std::unexpected(ExchangeError::Schedule{"plan delay order"});
    std::uint32_t remaining = target_cycles - event_cycles;
    while (remaining != 0) {
        const std::uint32_t n = std::min(remaining, MAXIMUM_DELAY_CYCLES);
        words.push_back(delay(n - 1));
        event_cycles += n;
        remaining -= n;
    }
    return {};
}

std::expected<void, ExchangeError> append_plain_delay_aligned(std::vector<std::uint32_t>& words,
                                                              std::uint32_t& event_cycles,
                                                              std::uint32_t target_cycles,
                                                              std::uint32_t word_parity) {
    if (word_parity > 1) support::fail_invariant("word parity is 0 or 1");
    if (target_cycles < event_cycles)
        return std::unexpected(ExchangeError::Schedule{"plan delay order"});
    std::uint32_t remaining = target_cycles - event_cycles;
    // Even one DELAY takes a cycle, so with no gap the parity must already be right.
    if (remaining == 0) {
        if (words.size() % 2 == word_parity) return {};
        return std::unexpected(ExchangeError::Schedule{"SENDPICP instruction alignment"});
    }
    // At least one cycle per DELAY, so one extra word for parity may not fit.
    std::uint32_t count = support::div_ceil(remaining, MAXIMUM_DELAY_CYCLES);
    // One extra word flips the parity without changing the total number of cycles.
    if ((words.size() + count) % 2 != word_parity) ++count;
    // This rejects just a one-cycle gap that needs two words; from two cycles on, the extra word
    // fits.
    if (count > remaining)
        return std::unexpected(ExchangeError::Schedule{"SENDPICP instruction alignment"});
    for (std::uint32_t due = count; due >= 1; --due) {
        // Holds back one cycle for each word still due. A gap of 0x80000 split over two words
        // gives 0x7ffff cycles, then 1; taking the full 0x80000 first would leave nothing for the
        // second.
        const std::uint32_t n = std::min(remaining - (due - 1), MAXIMUM_DELAY_CYCLES);
        words.push_back(delay(n - 1));
        event_cycles += n;
        remaining -= n;
    }
    return {};
}

bool receive_events_can_share_instruction(const ReceiveEvent& left, const ReceiveEvent& right) {
    return left.cycles == right.cycles && is_pic(left.kind) != is_pic(right.kind);
}

std::expected<void, ExchangeError> validate_receive_events(std::span<const ReceiveEvent> events) {
    for (std::size_t first = 0; first < events.size();) {
        const std::size_t end = run_end(events, first);
        const std::size_t length = end - first;
        // Three events on one cycle fail whatever their kinds, since a SENDPICP has room for one
        // PIC and one XPIC.
        const bool compatible =
            length == 1 ||
            (length == 2 && receive_events_can_share_instruction(events[first], events[first + 1]));
        if (!compatible)
            return std::unexpected(
                ExchangeError::Schedule{"incompatible simultaneous receive controls"});
        first = end;
    }
    return {};
}

std::expected<std::uint32_t, ExchangeError> encode_send_control(std::uint32_t count_minus_one,
                                                                const ReceiveEvent& event) {
    if (count_minus_one >= MAXIMUM_SEND_CONTROL_COUNT)
        return std::unexpected(ExchangeError::Schedule{"SENDPIC count"});
    const std::uint32_t w = event.instruction;
    // Select is 0 or 1 for an XPIC, following its pair bit, and 2 or 3 for a PIC, following its
    // format bit. The value is 13 bits wide for the first and 18 for the second.
    std::uint32_t select = (w >> 13) & 1;
    std::uint32_t value = w & 0x1fff;
    if (is_pic(event.kind)) {
        select = 2 + ((w >> 18) & 1);
        value = w & 0x3ffff;
    }
    // The event's cycles and delay field are not encoded, so the caller must start this word one
    // cycle before the event.
    return 0x70100000u | (count_minus_one << 21) | (select << 18) | value;
}

std::expected<std::array<std::uint32_t, 2>, ExchangeError> encode_send_control_pair(
    std::uint32_t count_minus_one, std::uint32_t source_word_address, std::uint32_t send_control,
    std::span<const ReceiveEvent> events) {
    if (count_minus_one >= MAXIMUM_SEND_CONTROL_COUNT || source_word_address > 0x3ffff ||
        send_control > 7 || events.size() != 2)
        return std::unexpected(ExchangeError::Schedule{"SENDPICP operand"});
    // Searching by kind accepts the two events in either order.
    const auto pic = std::find_if(events.begin(), events.end(),
                                  [](const ReceiveEvent& e) { return is_pic(e.kind); });
    if (pic == events.end())
        return std::unexpected(ExchangeError::Schedule{"SENDPICP PIC control"});
    const auto xpic = std::find_if(events.begin(), events.end(),
                                   [](const ReceiveEvent& e) { return is_xpic(e.kind); });
    if (xpic == events.end())
        return std::unexpected(ExchangeError::Schedule{"SENDPICP XPIC control"});
    if (pic->cycles != xpic->cycles)
        return std::unexpected(ExchangeError::Schedule{"SENDPICP event time"});
    // The format bit goes into the first word because the second is full: 14 bits of XPIC pair bit
    // and mux value above 18 bits of PIC value.
    const std::uint32_t format = (pic->instruction >> 18) & 1;
    return std::array<std::uint32_t, 2>{
        0xf0000000u | (format << 27) | (count_minus_one << 21) | (source_word_address << 3) |
            send_control,
        ((xpic->instruction & 0x3fff) << 18) | (pic->instruction & 0x3ffff),
    };
}

std::expected<void, ExchangeError> append_receive_events(std::vector<std::uint32_t>& words,
                                                         std::uint32_t& event_cycles,
                                                         std::span<const ReceiveEvent> events,
                                                         std::uint32_t horizon_cycles,
                                                         bool align_control_pairs) {
    for (std::size_t first = 0; first < events.size();) {
        const std::size_t end = run_end(events, first);
        const auto run = events.subspan(first, end - first);
        // The word of this run may run on until the next run's word begins.
        const std::uint32_t next = end < events.size()
                                       ? (events[end].cycles == 0 ? 0 : events[end].cycles - 1)
                                       : horizon_cycles;
        if (run.size() == 2) {
            const std::uint32_t cycle = run[0].cycles;
            // The pair has to begin at cycle - 1, which does not exist for cycle 0.
            if (cycle == 0)
                return std::unexpected(ExchangeError::Schedule{"receive control at phase entry"});
            if (align_control_pairs) {
                // Parity is taken over the whole vector, including words that were there before
                // this call.
                ZELK_TRY(append_plain_delay_aligned(words, event_cycles, cycle - 1, 0));
            } else {
                ZELK_TRY(append_plain_delay(words, event_cycles, cycle - 1));
            }
            if (next < event_cycles)
                return std::unexpected(ExchangeError::Schedule{"receive control order"});
            // With the pair on cycle 10 and the next event on 100, event_cycles is 9 and next is
            // 99; the gap of 90 is cut to 64, and the counter moves to 73.
            const std::uint32_t n = std::min(next - event_cycles, MAXIMUM_SEND_CONTROL_COUNT);
            if (n == 0) return std::unexpected(ExchangeError::Schedule{"empty SENDPICP interval"});
            const auto pair = ZELK_TRY(encode_send_control_pair(n - 1, 0, 0, run));
            words.insert(words.end(), pair.begin(), pair.end());
            event_cycles += n;
        } else if (run.size() == 1) {
            const ReceiveEvent& event = run[0];
            if (event.cycles < event_cycles)
                return std::unexpected(ExchangeError::Schedule{"receive event order"});
            // A timed word takes effect at least one cycle after it is issued, so an event on the
            // current cycle is already too late.
            if (event.cycles == event_cycles)
                return std::unexpected(ExchangeError::Schedule{"receive control issue interval"});
            // The limit comes from the word itself, not from event.kind, so a word that is neither
            // PIC nor XPIC is caught here.
            const auto longest = maximum_timed_instruction_advance(event.instruction);
            if (!longest) return std::unexpected(ExchangeError::Schedule{"receive timed event"});
            // An XPIC for cycle 5000, starting from 0, first pads to 5000 - 4096 = 904 and then
            // uses its full advance of 4096.
            if (event.cycles - event_cycles > *longest)
                ZELK_TRY(append_plain_delay(words, event_cycles, event.cycles - *longest));
            std::uint32_t word = event.instruction;
            ZELK_TRY(set_instruction_advance(word, event.cycles - event_cycles));
            words.push_back(word);
            event_cycles = event.cycles;
        } else {
            return std::unexpected(
                ExchangeError::Schedule{"incompatible simultaneous receive controls"});
        }
        first = end;
    }
    // Also fails when the last single event lies beyond the horizon, after its word has been
    // pushed. With no events this is plain padding.
    return append_plain_delay(words, event_cycles, horizon_cycles);
}

std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> row) {
    std::uint32_t total = 0;
    // Advances by words, not by one, so the second SENDPICP word adds no cycles. If a row ends
    // after the first one, the index passes the end and the loop stops.
    for (std::size_t i = 0; i < row.size(); i += instruction_word_count(row[i])) {
        const auto sum = support::checked_add(total, instruction_advance(row[i]));
        if (!sum) return std::unexpected(ExchangeError::Schedule{"plan event horizon overflow"});
        total = *sum;
    }
    return total;
}

}  // namespace zelk::target::exchange

fmt::format_context::iterator fmt::formatter<zelk::target::exchange::ReceiveEventKind>::format(
    zelk::target::exchange::ReceiveEventKind kind, fmt::format_context& ctx) const {
    using zelk::target::exchange::ReceiveEventKind;
    // A value outside the enumerators matches no case and prints as this initial name.
    std::string_view name = "Format";
    switch (kind) {
        case ReceiveEventKind::OrdinarySource:
            name = "OrdinarySource";
            break;
        case ReceiveEventKind::OrdinaryNeutral:
            name = "OrdinaryNeutral";
            break;
        case ReceiveEventKind::PairedSource:
            name = "PairedSource";
            break;
        case ReceiveEventKind::PairedNeutral:
            name = "PairedNeutral";
            break;
        case ReceiveEventKind::Pointer:
            name = "Pointer";
            break;
        case ReceiveEventKind::Format:
            name = "Format";
            break;
    }
    return fmt::format_to(ctx.out(), "{}", name);
}

fmt::format_context::iterator fmt::formatter<zelk::target::exchange::ReceiveEvent>::format(
    const zelk::target::exchange::ReceiveEvent& event, fmt::format_context& ctx) const {
    // The kind prints by name through the formatter above, and the instruction in decimal. Doubled
    // braces produce literal ones.
    return fmt::format_to(ctx.out(), "ReceiveEvent {{ cycles: {}, instruction: {}, kind: {} }}",
                          event.cycles, event.instruction, event.kind);
}
