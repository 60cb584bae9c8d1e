/*
 * Encodes scheduled outgoing messages and receive events into one instruction stream ending in a
 * return. `build_scheduled_program` sorts both inputs and splits the events: those between
 * messages go to `append_receive_events`, those during a message to `append_sender_message`, which
 * fuses them into words that also carry payload. `words` and `event_cycles` are passed through all
 * steps and must advance together, while `SenderProgress` follows a single message. The finished
 * stream is measured again against the horizon.
 */
#include "zelk/target/exchange/encoder.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

constexpr std::uint32_t MAX_SEND_WORDS = 64;
constexpr std::uint32_t MAX_SENDOFF_WORDS = 4096;

std::unexpected<ExchangeError> schedule_error(std::string_view phrase) {
    return std::unexpected<ExchangeError>(ExchangeError::Schedule{phrase});
}

// The run of controls sharing the cycle of controls[begin]; runs hold one or two.
std::size_t run_end(std::span<const ReceiveEvent> controls, std::size_t begin) {
    // Needs `begin` inside the span and controls sorted by cycle, since only neighbours are
    // compared.
    std::size_t end = begin + 1;
    while (end < controls.size() && controls[end].cycles == controls[begin].cycles) ++end;
    return end;
}

// `chunk` must be between 1 and 4096 and no larger than `progress.remaining`: the word stores
// `chunk - 1`, and both subtractions are unsigned.
void push_send_off(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                   std::uint32_t direction, SenderProgress& progress, std::uint32_t chunk) {
    words.push_back(send_off(chunk - 1, direction, 0));
    event_cycles += chunk;
    progress.sent += chunk;
    progress.remaining -= chunk;
}

}  // namespace

std::expected<std::uint32_t, ExchangeError> resize_send(std::uint32_t instruction,
                                                        std::uint32_t words) {
    if (!is_send(instruction) || words == 0 || words > MAX_SEND_WORDS)
        return schedule_error("initial send size");
    // The six-bit count field at bit 21 stores the size minus one, so 64 words are stored as 63.
    // Source address and direction pass through unchanged.
    return (instruction & ~(0x3fu << 21)) | ((words - 1) << 21);
}

// Adds up what the row's SEND and SENDOFF words send and skips other words. A row must hold
// exactly one SEND, because its address and direction serve the whole message.
std::expected<SenderPayload, ExchangeError> sender_payload(const ExchangeRow& row) {
    std::optional<std::uint32_t> initial;
    std::uint32_t payload = 0;
    for (const std::uint32_t word : row) {
        if (is_send(word)) {
            if (initial.has_value()) return schedule_error("multiple initial sends");
            initial = word;
        } else if (!is_send_off(word)) {
            continue;
        }
        const auto sum = support::checked_add(payload, instruction_advance(word));
        if (!sum.has_value()) return schedule_error("sender payload overflow");
        payload = *sum;
    }
    if (!initial.has_value()) return schedule_error("sender payload");
    return SenderPayload{*initial, payload};
}

// Sends exactly `count` payload words with no control attached. If `final_word_parity` is set, the
// index of the next word appended must have that parity, which is how the caller gets a SENDPICP
// onto an even index.
std::expected<void, ExchangeError> emit_sender_words(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
    std::uint32_t initial_instruction, std::uint32_t direction, SenderProgress& progress,
    std::uint32_t count, std::optional<std::uint32_t> final_word_parity) {
    if (count > progress.remaining) return schedule_error("sender payload overflow");
    const auto parity_missed = [&] {
        return final_word_parity.has_value() && words.size() % 2 != *final_word_parity;
    };
    if (count == 0) {
        // A message has to open with a SEND, so a control cannot be fused into its very first
        // payload word.
        if (!progress.started) return schedule_error("unencodable initial send control");
        if (parity_missed()) return schedule_error("SENDPICP instruction alignment");
        return {};
    }

    // The SEND carries at most 64 words, every SENDOFF at most 4096.
    std::vector<std::uint32_t> chunks;
    std::uint32_t rest = count;
    chunks.push_back(std::min(rest, progress.started ? MAX_SENDOFF_WORDS : MAX_SEND_WORDS));
    rest -= chunks.back();
    while (rest != 0) {
        chunks.push_back(std::min(rest, MAX_SENDOFF_WORDS));
        rest -= chunks.back();
    }

    // With one word already present and 100 to send, the chunks 64 and 36 would end at index 3.
    // Peeling gives 64, 1 and 35, which ends at index 4.
    if (final_word_parity.has_value() && (words.size() + chunks.size()) % 2 != *final_word_parity) {
        // One more word flips the parity: peel a single word off the last chunk
        // that can spare one.
        const auto splittable = std::find_if(chunks.rbegin(), chunks.rend(),
                                             [](std::uint32_t chunk) { return chunk > 1; });
        // This happens only for a count of 1. A count of 65 gives 64 and 1, and the 64 is split
        // into 1 and 63.
        if (splittable == chunks.rend()) return schedule_error("SENDPICP instruction alignment");
        const auto at = std::prev(splittable.base());
        const std::uint32_t rest_of_chunk = *at - 1;
        *at = 1;
        chunks.insert(std::next(at), rest_of_chunk);
    }

    // Only the first chunk of an unstarted message becomes a SEND; the rest, including the
    // remainder of a split SEND, follow as SENDOFF words.
    for (const std::uint32_t chunk : chunks) {
        if (progress.started) {
            push_send_off(words, event_cycles, direction, progress, chunk);
            continue;
        }
        words.push_back(ZELK_TRY(resize_send(initial_instruction, chunk)));
        progress.started = true;
        event_cycles += chunk;
        progress.sent += chunk;
        progress.remaining -= chunk;
    }

    if (parity_missed()) return schedule_error("SENDPICP instruction alignment");
    return {};
}

// Appends one message with its controls woven in. `controls` must be sorted by cycle. On an error
// `words` may already hold part of the message, so the caller has to discard it.
std::expected<void, ExchangeError> append_sender_message(std::vector<std::uint32_t>& words,
                                                         std::uint32_t& event_cycles,
                                                         const ScheduledSenderRow& sender,
                                                         std::span<const ReceiveEvent> controls) {
    ZELK_TRY(append_plain_delay(words, event_cycles, sender.start_cycles));

    const SenderPayload payload = ZELK_TRY(sender_payload(sender.row));
    // A message that would run past the last cycle cannot end at `end_cycles`.
    if (!support::checked_add(sender.start_cycles, payload.words).has_value())
        return schedule_error("sender payload horizon");
    const std::uint32_t direction = payload.initial_instruction & 7u;
    const std::uint32_t source_word_address = (payload.initial_instruction >> 3) & 0x3ffffu;
    SenderProgress progress{.remaining = payload.words, .sent = 0, .started = false};

    // For each run, plain payload is sent up to the issue cycle, then the fused word carries
    // payload on towards the next run or the message end. Take 200 words from cycle 100 to 300
    // with one control at 151: a SEND of 50 words reaches cycle 150, the control word carries 64
    // to reach 214, and a SENDOFF sends the last 86.
    for (std::size_t begin = 0; begin < controls.size();) {
        const std::size_t end = run_end(controls, begin);
        const auto run = controls.subspan(begin, end - begin);
        const bool pair = run.size() == 2;
        const std::uint32_t cycle = run.front().cycles;

        // A fused control takes effect one cycle after its word begins.
        if (cycle == 0) return schedule_error("send control at phase entry");
        const std::uint32_t issue = cycle - 1;
        if (issue < event_cycles) return schedule_error("send control order");
        const std::uint32_t offset = issue - event_cycles;
        // At least one payload word must be left for the control to ride on. A control on the end
        // cycle issues one cycle earlier and takes the last word.
        if (offset >= progress.remaining) return schedule_error("send control beyond payload");
        ZELK_TRY(emit_sender_words(words, event_cycles, payload.initial_instruction, direction,
                                   progress, offset,
                                   pair ? std::optional<std::uint32_t>(0) : std::nullopt));

        // Looks one run ahead, because the length of this word decides whether the next pair can
        // be aligned.
        const bool next_is_pair = end < controls.size() && run_end(controls, end) - end == 2;
        const std::uint32_t next = end < controls.size()
                                       ? (controls[end].cycles == 0 ? 0 : controls[end].cycles - 1)
                                       : sender.end_cycles;
        if (next < event_cycles) return schedule_error("send control order");
        std::uint32_t interval = next - event_cycles;
        // A following SENDPICP needs an even word index: leave room for one plain
        // send word to restore the parity.
        if (next_is_pair && (words.size() + run.size()) % 2 == 1 && interval > 1) --interval;
        const std::uint32_t n = std::min({interval, MAX_SEND_WORDS, progress.remaining});
        if (n == 0) return schedule_error("empty receive-control continuation");

        if (pair) {
            // A pair names its own source address, unlike a single control, so it has to continue
            // where the message stands: a message from 0x100 with 74 words sent continues at
            // 0x14a.
            const auto address = support::checked_add(source_word_address, progress.sent);
            if (!address.has_value()) return schedule_error("SENDPICP source overflow");
            const auto pair_words =
                ZELK_TRY(encode_send_control_pair(n - 1, *address, direction, run));
            words.insert(words.end(), pair_words.begin(), pair_words.end());
        } else {
            words.push_back(ZELK_TRY(encode_send_control(n - 1, run.front())));
        }
        // One payload word takes one cycle, so these counters move by the same amount.
        event_cycles += n;
        progress.sent += n;
        progress.remaining -= n;
        begin = end;
    }

    // Reached only when there were no controls, since any run handled above has already started
    // the message.
    if (!progress.started) {
        const std::uint32_t chunk = std::min(progress.remaining, MAX_SEND_WORDS);
        words.push_back(ZELK_TRY(resize_send(payload.initial_instruction, chunk)));
        progress.started = true;
        event_cycles += chunk;
        progress.sent += chunk;
        progress.remaining -= chunk;
    }
    while (progress.remaining != 0)
        push_send_off(words, event_cycles, direction, progress,
                      std::min(progress.remaining, MAX_SENDOFF_WORDS));

    // Holds only if the row's payload fills the scheduled span exactly, one cycle per word from
    // start to end.
    if (event_cycles != sender.end_cycles) return schedule_error("sender payload horizon");
    return {};
}

// Works on sorted copies, so callers may pass senders and events in any order. Without senders the
// program is just the receive events up to the horizon and the return.
std::expected<std::vector<std::uint32_t>, ExchangeError> build_scheduled_program(
    std::span<const ScheduledSenderRow> senders, std::span<const ReceiveEvent> receive_events,
    std::uint32_t horizon_cycles) {
    std::vector<ScheduledSenderRow> ordered(senders.begin(), senders.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const ScheduledSenderRow& a, const ScheduledSenderRow& b) {
                         return a.start_cycles < b.start_cycles;
                     });
    // Touching messages are allowed: one may start on the cycle where the one before it ends.
    for (std::size_t i = 1; i < ordered.size(); ++i)
        if (ordered[i].start_cycles < ordered[i - 1].end_cycles)
            return schedule_error("overlapping outgoing messages");

    std::vector<ReceiveEvent> events(receive_events.begin(), receive_events.end());
    // Sorting puts events of equal cycle side by side, which `run_end` relies on to find pairs.
    std::stable_sort(
        events.begin(), events.end(),
        [](const ReceiveEvent& a, const ReceiveEvent& b) { return a.cycles < b.cycles; });
    ZELK_TRY(validate_receive_events(events));

    std::vector<std::uint32_t> words;
    std::uint32_t event_cycles = 0;
    const std::span<const ReceiveEvent> all(events);
    std::size_t cursor = 0;
    // The cursor only moves forward, so each event is handed out once. An event on a cycle where
    // one message ends and the next starts therefore goes to the earlier message.
    const auto take_while = [&](auto belongs) {
        const std::size_t begin = cursor;
        while (cursor < events.size() && belongs(events[cursor])) ++cursor;
        return all.subspan(begin, cursor - begin);
    };
    for (const ScheduledSenderRow& sender : ordered) {
        const auto before =
            take_while([&](const ReceiveEvent& e) { return e.cycles < sender.start_cycles; });
        ZELK_TRY(append_receive_events(words, event_cycles, before, sender.start_cycles, true));
        // An event on the message's last cycle rides on its last payload word.
        const auto inside =
            take_while([&](const ReceiveEvent& e) { return e.cycles <= sender.end_cycles; });
        ZELK_TRY(append_sender_message(words, event_cycles, sender, inside));
    }
    // Events after the last message, and the wait up to the horizon, come before the return word.
    ZELK_TRY(append_receive_events(words, event_cycles, all.subspan(cursor), horizon_cycles, true));
    words.push_back(RETURN_INSTRUCTION);

    // Recounts the cycles from the encoded words instead of using `event_cycles`. A mismatch is
    // treated as a broken invariant, not as a schedule error returned to the caller.
    const auto total = plan_event_cycles(words);
    if (!total.has_value() || *total != horizon_cycles)
        support::fail_invariant("encoded exchange program ends at its tile horizon");
    return words;
}

}  // namespace zelk::target::exchange

// Row words print as 0x and eight hex digits, the cycles in decimal.
fmt::format_context::iterator fmt::formatter<zelk::target::exchange::ScheduledSenderRow>::format(
    const zelk::target::exchange::ScheduledSenderRow& sender, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(), "ScheduledSenderRow {{ row: [{:#010x}], start_cycles: {}, end_cycles: {} }}",
        fmt::join(sender.row, ", "), sender.start_cycles, sender.end_cycles);
}
