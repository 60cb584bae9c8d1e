// The exchange word decoder and the program validator driven by a byte
// string. Arbitrary words must decode or fail cleanly, and every decoded
// instruction must encode back to its own words wherever its fields cover
// them. Schedules built from drawn transfers must encode to programs their
// validator accepts, and a corrupted program must be judged without harm.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "fuzz/input.hpp"
#include "zelk/target/exchange/parse.hpp"
#include "zelk/target/exchange/rows.hpp"
#include "zelk/target/exchange/tile_schedule.hpp"
#include "zelk/target/exchange/timing.hpp"
#include "zelk/target/instruction.hpp"

namespace {

using namespace zelk::target;
using namespace zelk::target::exchange;
using zelk::fuzz::Input;

// A broken property ends the process: the message goes to stderr and abort raises the signal a
// fuzzer records as a crash. Use it for promises of the code under test, not for input that may
// properly be refused.
void require(bool condition, const char* what) {
    if (condition) return;
    fmt::print(stderr, "exchange fuzz: {}\n", what);
    std::abort();
}

// Rebuilds an encoder event from a decoded control. The offset and the delay are both 0 because
// the SENDPIC forms are compared by their control fields. The value is passed whole, and its bits
// from 18 up (Pic) or from 13 up (Xpic) are passed again as the middle argument.
ReceiveEvent event_of(const IncomingControl& control) {
    if (control.stream == IncomingControlStream::Pic)
        return {0, delay_pic(0, control.value >> 18, control.value), ReceiveEventKind::Pointer};
    return {0, delay_xpic(0, control.value >> 13, control.value), ReceiveEventKind::OrdinarySource};
}

// The words the decoded operation encodes to, where its fields determine them all.
std::optional<std::vector<std::uint32_t>> reencoded(const PlanOperation& operation,
                                                    std::uint32_t cycles,
                                                    std::span<const std::uint32_t> original) {
    using Words = std::vector<std::uint32_t>;
    if (std::holds_alternative<PlanOperation::Return>(operation.value)) return Words{RETURN_INSTRUCTION};
    // Delay fields hold one less than the duration, so a span of 5 cycles is encoded as 4. The
    // span must be at least 1, since the unsigned subtraction would wrap at 0.
    if (std::holds_alternative<PlanOperation::Delay>(operation.value))
        return Words{encode_exchange_delay(cycles - 1)};
    // The operand is ORed in without a mask, so stray bits in a decoded operand can surface as a
    // mismatch in decode().
    if (const auto* sync = std::get_if<PlanOperation::Sync>(&operation.value))
        return Words{0x41800000u | sync->operand};
    if (const auto* unknown = std::get_if<PlanOperation::Unknown>(&operation.value))
        return Words{unknown->word};
    if (const auto* timed = std::get_if<PlanOperation::IncomingControl>(&operation.value)) {
        const IncomingControl& control = timed->control;
        if (control.stream == IncomingControlStream::Pic)
            return Words{delay_pic(cycles - 1, control.value >> 18, control.value)};
        return Words{delay_xpic(cycles - 1, control.value >> 13, control.value)};
    }
    // Send is the one alternative left here. A new kind of PlanOperation must be handled above
    // this line, or std::get throws.
    const auto& send = std::get<PlanOperation::Send>(operation.value);
    switch (send.encoding) {
        case SendEncoding::Explicit: {
            // The count is also stored less one. The send control is dereferenced unchecked, so
            // the decoder has to have filled it for this encoding, as for the offset and pair
            // forms below.
            const auto word = encode_send(send.words - 1, *send.send_control, send.raw_operand);
            require(word.has_value(), "a decoded SEND has encodable fields");
            return Words{*word};
        }
        case SendEncoding::Offset:
            return Words{send_off(send.words - 1, *send.send_control, send.raw_operand)};
        case SendEncoding::Pic: {
            // The size is settled before controls[0] is read. The mask 0x3e000 below covers bits
            // 13 to 17; when one of them is set, the fields cannot reproduce the word, and
            // returning no value makes decode() skip the comparison.
            require(send.controls.size() == 1, "a SENDPIC carries one control");
            // An XPIC control leaves five bits of the word unread.
            if (send.controls[0].stream == IncomingControlStream::Xpic &&
                (original[0] & 0x3e000u) != 0)
                return std::nullopt;
            const auto word = encode_send_control(send.words - 1, event_of(send.controls[0]));
            require(word.has_value(), "a decoded SENDPIC has encodable fields");
            return Words{*word};
        }
        case SendEncoding::PicPair: {
            require(send.controls.size() == 2, "a SENDPICP carries two controls");
            // The events keep the decoded order of the controls, because the two resulting words
            // are compared with the input by position.
            const std::array events{event_of(send.controls[0]), event_of(send.controls[1])};
            const auto words = encode_send_control_pair(send.words - 1, send.raw_operand,
                                                        *send.send_control, events);
            require(words.has_value(), "a decoded SENDPICP has encodable fields");
            return Words{(*words)[0], (*words)[1]};
        }
    }
    return std::nullopt;
}

void decode(Input& in) {
    std::vector<std::uint32_t> words;
    while (!in.empty()) words.push_back(in.u32());
    // The first word doubles as the base address when it is even: 0x100 gives base 0x100, while
    // 0x101 gives none. The empty test comes first so that words[0] is not read from an empty
    // vector.
    const std::optional<std::uint32_t> base =
        words.empty() || (words[0] & 1) ? std::nullopt : std::optional<std::uint32_t>(words[0]);
    const auto diagnostic = diagnose_plan_program(words, base);
    // Refusal is a proper outcome for arbitrary words. The error is still formatted in both its
    // plain and debug forms, so those formatters run too.
    if (!diagnostic) {
        (void)fmt::format("{} {:?}", diagnostic.error(), diagnostic.error());
        return;
    }
    require(diagnostic->row_words == words.size(), "the whole program is read");
    // Word offset where the next instruction has to start. It is advanced by the width computed
    // from the raw word, which makes it a count independent of the decoder's own offsets: widths 1
    // and 2 lead to offsets 0, 1 and then 3.
    std::uint32_t next = 0;
    for (const DecodedPlanInstruction& instruction : diagnostic->instructions) {
        require(instruction.word_offset == next, "instructions follow each other");
        const std::span<const std::uint32_t> rest = std::span(words).subspan(next);
        const std::uint32_t advance = instruction_advance(rest[0]);
        // A Send passes whatever its span is; for the other operations the decoded span must equal
        // the advance computed from the first word.
        require(instruction.end_cycle - instruction.start_cycle == advance ||
                    (std::holds_alternative<PlanOperation::Send>(instruction.operation.value)),
                "decoded cycles agree with the word's advance");
        const auto words_of = reencoded(instruction.operation,
                                        instruction.end_cycle - instruction.start_cycle, rest);
        const std::uint32_t width = instruction_word_count(rest[0]);
        if (words_of) {
            // The size has to match before the loop, which indexes the re-encoded words up to the
            // width taken from the input.
            require(words_of->size() == width, "re-encoding keeps the instruction's width");
            for (std::size_t word = 0; word < width; ++word)
                require((*words_of)[word] == rest[word], "a decoded instruction re-encodes to its words");
        }
        (void)fmt::format("{}", instruction.operation);
        // Moves on even when there was nothing to compare, so the offset check stays in step for
        // the next instruction.
        next += width;
    }
}

// A schedule of drawn messages and receive windows on one tile.
void schedule(Input& in) {
    // One tile collects the placements of every step, so a later row can collide with an earlier
    // one and be refused.
    TileProgramSchedule tile;
    const std::uint32_t steps = in.below(8);
    for (std::uint32_t step = 0; step < steps; ++step) {
        // At least one receiver is drawn, so the plan has a row to pick from in the receiver
        // branch.
        std::vector<MulticastReceiver> receivers(1 + in.below(3));
        for (MulticastReceiver& receiver : receivers) {
            receiver.physical = static_cast<std::uint16_t>(in.below(2048));
            // The cast to signed comes before the subtraction, so a draw of 0 gives -64 instead of
            // wrapping; the largest draw, 511, gives 447.
            receiver.mux_time = static_cast<std::int32_t>(in.below(512)) - 64;
        }
        const std::uint32_t count = in.flag() ? in.count() : 1 + in.below(200);
        const auto sender = static_cast<std::uint16_t>(in.below(2048));
        // Send control 0 sends nothing: such a row is no message, and the validator
        // rightly finds no outgoing words for it.
        const std::uint32_t send_control = 1 + in.below(7);
        const std::uint32_t start = in.below(256);
        const auto plan = multicast_rows(sender, send_control, receivers, count, start);
        // A refused plan costs only this step. The bytes it drew are spent, and the tile has not
        // been touched.
        if (!plan) continue;
        const std::uint32_t offset = in.flag() ? in.count() : in.below(2000);
        if (in.flag()) {
            // Being refused at a drawn offset is fine, but an offset the tile itself then reports
            // as the earliest must be accepted. The two calls run back to back because a placement
            // in between could make the answer stale.
            if (!tile.append_sender_at(plan->sender, offset)) {
                const auto earliest = tile.earliest_sender_offset(plan->sender, offset);
                if (earliest) require(tile.append_sender_at(plan->sender, *earliest).has_value(),
                                      "a sender fits at its earliest offset");
            }
        } else {
            const ExchangeRow& row = plan->receivers[in.below(static_cast<std::uint32_t>(plan->receivers.size()))];
            // The receiver retry is looser than the sender's: its result is discarded, so a
            // refusal at the reported offset does not stop the run.
            if (!tile.append_receiver_at(row, offset, count)) {
                const auto earliest = tile.earliest_receiver_offset(row, count, offset);
                if (earliest) (void)tile.append_receiver_at(row, *earliest, count);
            }
        }
    }
    const auto program = tile.finish();
    if (!program) return;
    const auto valid = validate_tile_program(0, tile, *program);
    // The schedule and words are printed before require() aborts, since its own message carries no
    // state.
    if (!valid)
        fmt::print(stderr, "exchange fuzz: {}\nsenders {}\nevents {}\nhorizon {}\nwords {:#x}\n",
                   valid.error(), tile.senders, tile.receive_events, tile.event_cycles,
                   fmt::join(*program, " "));
    require(valid.has_value(), "a finished program passes its own validation");

    // Works on a copy, leaving the finished program intact, while the tile still describes the
    // original schedule.
    std::vector<std::uint32_t> corrupted = *program;
    while (!in.empty() && !corrupted.empty()) {
        const std::uint32_t at = in.below(static_cast<std::uint32_t>(corrupted.size()));
        // XOR with a drawn 0 changes nothing, and the same mask drawn twice for one position
        // restores the word. The corrupted program may therefore equal the valid one, which is why
        // the last verdict is ignored and only a clean return matters.
        corrupted[at] ^= in.u32();
    }
    (void)validate_tile_program(0, tile, corrupted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // The first draw picks the target, and the chosen function gets the rest of the bytes, so a
    // saved input stays tied to one path as long as this draw comes first.
    if (in.flag()) {
        schedule(in);
    } else {
        decode(in);
    }
    return 0;
}
