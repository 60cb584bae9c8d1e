/*
 * Word decoding, program stamping and schedule checking build on one another here. The decoder
 * turns one or two words into an operation with its cycle cost, and the diagnosing walk adds those
 * costs up so that each instruction starts where the one before it ended. Validation runs that
 * walk first, then compares the length, the register writes and the send intervals with the
 * schedule, and stops at the first disagreement. Failures travel back as schedule errors carrying
 * a phrase. The formatters at the end give operations and controls a readable form, which the
 * mismatch log event also relies on.
 */
#include "zelk/target/exchange/parse.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <tuple>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/log.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

constexpr std::string_view LOG_TARGET = "zelk_target::exchange::parse";

std::unexpected<ExchangeError> schedule_error(std::string_view phrase) {
    return std::unexpected<ExchangeError>(ExchangeError::Schedule{phrase});
}

// An incoming-control write and the cycle it takes effect.
struct TimedControl {
    std::uint32_t cycles = 0;
    IncomingControl control;

    friend bool operator==(const TimedControl&, const TimedControl&) = default;
};

// Orders by cycle, then stream, then value, so two lists holding the same writes sort into the
// same sequence whatever order they were collected in. At cycle 4 a Pic write (stream 0) comes
// before an Xpic write (stream 1).
bool timed_before(const TimedControl& a, const TimedControl& b) {
    return std::tuple(a.cycles, control_key(a.control)) <
           std::tuple(b.cycles, control_key(b.control));
}

// Half-open range of cycles: `end` is the first cycle after it, so two intervals abut when the end
// of one equals the start of the next.
struct Interval {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

// Takes the payload length from the six bits at 21 to 26 plus one, which gives 1 to 64 words. The
// Offset encoding has a wider count, so its caller overwrites `words` afterwards.
PlanOperation::Send send(SendEncoding encoding, std::uint32_t word, std::uint32_t raw_operand,
                         std::optional<std::uint8_t> send_control,
                         std::vector<IncomingControl> controls = {}) {
    return {
        .encoding = encoding,
        .words = ((word >> 21) & 0x3fu) + 1,
        .raw_operand = raw_operand,
        .send_control = send_control,
        .controls = std::move(controls),
    };
}

// Builds the operation in place: moving a finished variant trips a false
// maybe-uninitialized warning of g++ 12.
template <class Operation>
std::expected<DecodedOperation, ExchangeError> decoded(Operation operation, std::uint32_t cycles,
                                                       std::uint32_t words) {
    return std::expected<DecodedOperation, ExchangeError>(std::in_place, std::move(operation),
                                                          cycles, words);
}

std::uint8_t send_control_field(std::uint32_t word) {
    return static_cast<std::uint8_t>(word & 7u);
}

}  // namespace
}  // namespace zelk::target::exchange

// Has to be declared before the log function below uses it, because a specialization must precede
// the first use that would instantiate it. This is why the namespace is closed and reopened around
// it.
template <>
struct fmt::formatter<zelk::target::exchange::TimedControl> : zelk::support::PlainFormatter {
    auto format(const zelk::target::exchange::TimedControl& timed, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "({}, {})", timed.cycles, timed.control);
    }
};

namespace zelk::target::exchange {

std::expected<DecodedOperation, ExchangeError> decode_operation(
    std::span<const std::uint32_t> words, std::size_t offset) {
    // An offset past the end is a caller's mistake, so it is handled as a broken invariant and not
    // as an ExchangeError about the program.
    if (offset >= words.size())
        support::fail_invariant("decoded word offset lies inside the program");
    const std::uint32_t w = words[offset];

    // Return takes no cycles, so it leaves the running cycle of a diagnosed program where it was.
    if (w == RETURN_INSTRUCTION) return decoded(PlanOperation::Return{}, 0, 1);
    // The low 19 bits hold the delay minus one: a field of 0 lasts 1 cycle and 0x7ffff lasts
    // 524288.
    if (is_delay(w)) return decoded(PlanOperation::Delay{}, (w & 0x7ffffu) + 1, 1);
    // The value fills the low 19 bits and the seven bits above it hold the delay minus one, so the
    // wait is 1 to 128 cycles.
    if (is_timed_pic(w))
        return decoded(PlanOperation::IncomingControl{{IncomingControlStream::Pic, w & 0x7ffffu}},
                       ((w >> 19) & 0x7fu) + 1, 1);
    // Here the value takes only 14 bits, which leaves twelve for the delay: 1 to 4096 cycles.
    if (is_timed_xpic(w))
        return decoded(PlanOperation::IncomingControl{{IncomingControlStream::Xpic, w & 0x3fffu}},
                       ((w >> 14) & 0xfffu) + 1, 1);
    if (is_send_control_pair(w)) {
        // Must come before the read of the second word, since the caller only vouches for the
        // first.
        if (offset + 1 >= words.size()) return schedule_error("truncated SENDPICP payload");
        const std::uint32_t w1 = words[offset + 1];
        // The second word holds the 14-bit Xpic value above the low 18 bits of the Pic value,
        // whose bit 18 comes from bit 27 of the first word. With that bit set and 0x1234 in the
        // low part, the Pic value is 0x41234.
        auto operation =
            send(SendEncoding::PicPair, w, (w >> 3) & 0x3ffffu, send_control_field(w),
                 {{IncomingControlStream::Xpic, w1 >> 18},
                  {IncomingControlStream::Pic, (((w >> 27) & 1u) << 18) | (w1 & 0x3ffffu)}});
        // Copied out before the move, because the order in which the call's arguments are
        // initialised is unspecified.
        const std::uint32_t cycles = operation.words;
        return decoded(std::move(operation), cycles, 2);
    }
    if (is_send_control(w)) {
        // Select 0 or 1 means an Xpic write and supplies its bit 13; 2 or 3 means a Pic write and,
        // less 2, supplies its bit 18. Select 1 with 0x645 gives 0x2645, and select 3 with 0x2abcd
        // gives 0x6abcd.
        const std::uint32_t select = (w >> 18) & 3u;
        const IncomingControl control =
            select < 2
                ? IncomingControl{IncomingControlStream::Xpic, (select << 13) | (w & 0x1fffu)}
                : IncomingControl{IncomingControlStream::Pic,
                                  ((select - 2) << 18) | (w & 0x3ffffu)};
        // This form has no send-control field, and validation counts an absent one as an outgoing
        // message, unlike a field of 0.
        auto operation = send(SendEncoding::Pic, w, w & 0x3ffffu, std::nullopt, {control});
        const std::uint32_t cycles = operation.words;
        return decoded(std::move(operation), cycles, 1);
    }
    if (is_send(w)) {
        auto operation =
            send(SendEncoding::Explicit, w, (w >> 3) & 0x3ffffu, send_control_field(w));
        const std::uint32_t cycles = operation.words;
        return decoded(std::move(operation), cycles, 1);
    }
    if (is_send_off(w)) {
        // The operand is only 11 bits wide in this form, as the bits from 14 up extend the count.
        auto operation = send(SendEncoding::Offset, w, (w >> 3) & 0x7ffu, send_control_field(w));
        // Joins the high six count bits at 14 to 19 with the low six at 21 to 26. Both full give
        // 63 * 64 + 63 + 1 = 4096 words.
        operation.words = ((((w >> 14) & 0x3fu) << 6) | ((w >> 21) & 0x3fu)) + 1;
        const std::uint32_t cycles = operation.words;
        return decoded(std::move(operation), cycles, 1);
    }
    // The upper 24 bits must match exactly and the low byte is the operand. Like Return, it takes
    // no cycles.
    if ((w & 0xffffff00u) == 0x41800000u)
        return decoded(PlanOperation::Sync{static_cast<std::uint8_t>(w & 0xffu)}, 0, 1);
    // An unrecognised word is a result, not an error, so a diagnosis can list it and go on to the
    // next word. Validation is what rejects it.
    return decoded(PlanOperation::Unknown{w}, 0, 1);
}

std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> base_address) {
    // Offsets are stored in 32 bits, so a longer row is refused here before the loop variable
    // could wrap.
    const auto row_words = support::checked_narrow<std::uint32_t>(words.size());
    if (!row_words.has_value()) return schedule_error("diagnostic row address overflow");

    PlanProgramDiagnostic diagnostic;
    diagnostic.row_words = *row_words;
    std::uint32_t cycle = 0;
    // Moves on by one word, or by two after a SENDPICP so that its payload is not decoded as an
    // instruction. The truncation check in the decoder keeps the offset from passing the end of
    // the row.
    for (std::uint32_t offset = 0; offset < *row_words;) {
        auto decoded = decode_operation(words, offset);
        if (!decoded.has_value()) return std::unexpected(decoded.error());
        const auto end = support::checked_add(cycle, decoded->cycles);
        if (!end.has_value()) return schedule_error("diagnostic event horizon overflow");
        std::optional<std::uint32_t> address;
        if (base_address.has_value()) {
            // Both the scaling to bytes and the addition of the base can exceed 32 bits, and
            // either one ends the walk. With base 0xfffffffc, offset 0 still fits but offset 1
            // does not.
            const auto byte_offset = support::checked_mul(offset, 4u);
            address = byte_offset.has_value() ? support::checked_add(*base_address, *byte_offset)
                                              : std::nullopt;
            if (!address.has_value()) return schedule_error("diagnostic row address overflow");
        }
        diagnostic.instructions.push_back({
            .word_offset = offset,
            .address = address,
            .start_cycle = cycle,
            .end_cycle = *end,
            .operation = std::move(decoded->operation),
        });
        // The next instruction starts where this one ended, so the stamped intervals have no gaps
        // or overlaps. Only the `operation` member was moved from above, so `words` can still be
        // read.
        cycle = *end;
        offset += decoded->words;
    }
    diagnostic.event_cycles = cycle;
    return diagnostic;
}

namespace {

// Expects both lists sorted by `timed_before`, since it compares them index by index. If one list
// is a prefix of the other, the mismatch index is the shorter length and the entry of the shorter
// list is empty.
void log_control_mismatch(std::size_t tile, std::span<const TimedControl> actual,
                          std::span<const TimedControl> expected) {
    // Leaves before the searching and copying below when nobody would see the event.
    if (!support::log::enabled(support::log::Level::Debug, LOG_TARGET)) return;
    const std::size_t shorter = std::min(actual.size(), expected.size());
    std::size_t first_mismatch = 0;
    while (first_mismatch < shorter && actual[first_mismatch] == expected[first_mismatch])
        ++first_mismatch;
    const auto entry = [&](std::span<const TimedControl> list) -> std::optional<TimedControl> {
        if (first_mismatch < list.size()) return list[first_mismatch];
        return std::nullopt;
    };
    // Shows up to three entries before the mismatch, the mismatch and up to three after it. For
    // index 5 that is 2 to 8, cut off at the end of the list.
    const std::size_t from = first_mismatch >= 3 ? first_mismatch - 3 : 0;
    const auto window = [&](std::span<const TimedControl> list) {
        const std::size_t to = std::min(first_mismatch + 4, list.size());
        return std::vector<TimedControl>(list.begin() + static_cast<std::ptrdiff_t>(from),
                                         list.begin() + static_cast<std::ptrdiff_t>(to));
    };
    const std::size_t actual_len = actual.size();
    const std::size_t expected_len = expected.size();
    const auto actual_entry = entry(actual);
    const auto expected_entry = entry(expected);
    const auto actual_window = window(actual);
    const auto expected_window = window(expected);
    namespace log = support::log;
    log::event(log::Level::Debug, LOG_TARGET,
               "encoded incoming controls differ from the phase schedule", log::field("tile", tile),
               log::field("first_mismatch", first_mismatch), log::field("actual_len", actual_len),
               log::field("expected_len", expected_len), log::field("actual", actual_entry),
               log::field("expected", expected_entry), log::field("actual_window", actual_window),
               log::field("expected_window", expected_window));
}

}  // namespace

std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::size_t tile, const TileProgramSchedule& schedule, std::span<const std::uint32_t> words) {
    PlanProgramDiagnostic diagnostic = ZELK_TRY(diagnose_plan_program(words, std::nullopt));
    // The length is checked before the words, so a program that fails both checks reports the
    // horizon. Unknown words cost no cycles and could pass this check, hence the separate one
    // below.
    if (diagnostic.event_cycles != schedule.event_cycles)
        return schedule_error("encoded tile horizon mismatch");
    const bool unknown =
        std::any_of(diagnostic.instructions.begin(), diagnostic.instructions.end(),
                    [](const DecodedPlanInstruction& i) {
                        return std::holds_alternative<PlanOperation::Unknown>(i.operation.value);
                    });
    if (unknown) return schedule_error("unknown encoded exchange instruction");

    std::vector<TimedControl> actual;
    std::vector<Interval> outgoing;
    for (const DecodedPlanInstruction& instruction : diagnostic.instructions) {
        if (const auto* timed =
                std::get_if<PlanOperation::IncomingControl>(&instruction.operation.value)) {
            // A timed write takes effect when its delay has run out.
            actual.push_back({instruction.end_cycle, timed->control});
        } else if (const auto* sent =
                       std::get_if<PlanOperation::Send>(&instruction.operation.value)) {
            // A fused write takes effect one cycle after its word begins.
            for (const IncomingControl& control : sent->controls)
                actual.push_back({instruction.start_cycle + 1, control});
            // A send with control 0 is no outgoing message, though its fused writes were still
            // collected above. The + 1 there cannot overflow, as a send lasts at least one cycle
            // and its end already fitted.
            if (sent->send_control != std::optional<std::uint8_t>(0))
                outgoing.push_back({instruction.start_cycle, instruction.end_cycle});
        }
    }

    std::vector<TimedControl> expected;
    expected.reserve(schedule.receive_events.size());
    for (const ReceiveEvent& event : schedule.receive_events) {
        // The masks keep the value and drop the delay bits of the event's instruction, because the
        // time to compare is `event.cycles`.
        expected.push_back(
            is_xpic(event.kind)
                ? TimedControl{event.cycles,
                               {IncomingControlStream::Xpic, event.instruction & 0x3fffu}}
                : TimedControl{event.cycles,
                               {IncomingControlStream::Pic, event.instruction & 0x7ffffu}});
    }
    std::sort(actual.begin(), actual.end(), timed_before);
    std::sort(expected.begin(), expected.end(), timed_before);
    // Whole vectors are compared, so a write that is missing, extra or duplicated fails just as a
    // wrong value or cycle does.
    if (actual != expected) {
        log_control_mismatch(tile, actual, expected);
        return schedule_error("encoded incoming-control mismatch");
    }

    // The decoded intervals follow one another in program order, so those a
    // message overlaps are a run found by a binary search.
    for (const ScheduledSenderRow& sender : schedule.senders) {
        std::optional<Interval> previous;
        // Skips the sends that end at or before the message starts; one ending exactly there does
        // not overlap it.
        const auto first =
            std::partition_point(outgoing.begin(), outgoing.end(), [&](const Interval& interval) {
                return interval.end <= sender.start_cycles;
            });
        for (auto it = first; it != outgoing.end() && it->start < sender.end_cycles; ++it) {
            const Interval& interval = *it;
            // The first send must start with the message and each later one where its predecessor
            // ended. For a message over 0 to 8, sends 0 to 4 and 4 to 8 join, while 0 to 4 and 5
            // to 9 leave a gap.
            const bool joins = previous.has_value() ? previous->end == interval.start
                                                    : interval.start == sender.start_cycles;
            if (!joins) return schedule_error("encoded sender interval mismatch");
            previous = interval;
        }
        // Catches a message with no send at all, and a run that stops short of its end or goes
        // beyond it.
        if (!previous.has_value() || previous->end != sender.end_cycles)
            return schedule_error("encoded sender interval mismatch");
    }

    // An interval lies inside some message when the messages starting no later
    // than it reach its end.
    std::vector<Interval> reach;
    reach.reserve(schedule.senders.size());
    for (const ScheduledSenderRow& sender : schedule.senders)
        reach.push_back({sender.start_cycles, sender.end_cycles});
    std::sort(reach.begin(), reach.end(),
              [](const Interval& a, const Interval& b) { return a.start < b.start; });
    // Turns each end into the largest end so far, so one entry answers for the messages before it
    // too. Messages 0 to 8 and 2 to 5 become ends 8 and 8, and a send over 5 to 8 is then found
    // inside.
    for (std::size_t i = 1; i < reach.size(); ++i)
        reach[i].end = std::max(reach[i].end, reach[i - 1].end);
    for (const Interval& interval : outgoing) {
        // Finds the first message starting after the send; the entry before it holds the furthest
        // end among those starting no later. If there is no such entry, no message can contain the
        // send.
        const auto after =
            std::upper_bound(reach.begin(), reach.end(), interval.start,
                             [](std::uint32_t start, const Interval& r) { return start < r.start; });
        const bool inside = after != reach.begin() && interval.end <= std::prev(after)->end;
        if (!inside) return schedule_error("unexpected encoded outgoing interval");
    }
    return diagnostic;
}

}  // namespace zelk::target::exchange

fmt::format_context::iterator fmt::formatter<zelk::target::exchange::IncomingControlStream>::format(
    zelk::target::exchange::IncomingControlStream stream, fmt::format_context& ctx) const {
    using zelk::target::exchange::IncomingControlStream;
    return fmt::format_to(ctx.out(), "{}", stream == IncomingControlStream::Pic ? "Pic" : "Xpic");
}

fmt::format_context::iterator fmt::formatter<zelk::target::exchange::IncomingControl>::format(
    const zelk::target::exchange::IncomingControl& control, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "IncomingControl {{ stream: {}, value: {} }}", control.stream,
                          control.value);
}

namespace {

using zelk::target::exchange::PlanOperation;
using zelk::target::exchange::SendEncoding;

// Has no default case, so a compiler can warn when a new enumerator is left out. The final return
// serves values outside the enumerators.
std::string_view encoding_name(SendEncoding encoding) {
    switch (encoding) {
        case SendEncoding::Explicit:
            return "Explicit";
        case SendEncoding::Offset:
            return "Offset";
        case SendEncoding::Pic:
            return "Pic";
        case SendEncoding::PicPair:
            return "PicPair";
    }
    return "";
}

// Visitor with one overload for each alternative of the variant. A new alternative without an
// overload does not compile, and `std::visit` needs them all to return the same type, here the
// advanced output iterator.
struct OperationWriter {
    fmt::format_context::iterator out;

    auto operator()(const PlanOperation::Delay&) const { return fmt::format_to(out, "Delay"); }
    auto operator()(const PlanOperation::IncomingControl& v) const {
        return fmt::format_to(out, "IncomingControl({})", v.control);
    }
    auto operator()(const PlanOperation::Send& v) const {
        // An absent control prints as None, which keeps it distinct from Some(0).
        const std::string send_control =
            v.send_control.has_value() ? fmt::format("Some({})", *v.send_control) : "None";
        return fmt::format_to(out,
                              "Send {{ encoding: {}, words: {}, raw_operand: {}, send_control: {}, "
                              "controls: [{}] }}",
                              encoding_name(v.encoding), v.words, v.raw_operand, send_control,
                              fmt::join(v.controls, ", "));
    }
    auto operator()(const PlanOperation::Sync& v) const {
        return fmt::format_to(out, "Sync({})", v.operand);
    }
    auto operator()(const PlanOperation::Return&) const { return fmt::format_to(out, "Return"); }
    auto operator()(const PlanOperation::Unknown& v) const {
        return fmt::format_to(out, "Unknown({})", v.word);
    }
};

}  // namespace

fmt::format_context::iterator fmt::formatter<zelk::target::exchange::PlanOperation>::format(
    const zelk::target::exchange::PlanOperation& operation, fmt::format_context& ctx) const {
    return std::visit(OperationWriter{ctx.out()}, operation.value);
}
