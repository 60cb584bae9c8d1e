/*
 * Builds the rows of a paired transfer by starting from the ordinary multicast plan. The sender
 * row is kept and only its send control is rewritten; the receiver rows are replaced one by one.
 * Each new receiver row begins as a list of events with signed cycles, which is sorted, checked
 * for clashes, narrowed and then encoded. The smallest mux time over all receivers must be known
 * before the first receiver row is built, because it shifts the whole transfer.
 */
#include "zelk/target/exchange/paired_rows.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/target/exchange/timing.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

// The paired source XPIC carries the sender's physical id in its 13-bit mux value.
constexpr std::uint32_t MUX_VALUE_LIMIT = 0x2000;

// Bit 2 of a send control marks a 64-bit paired send.
constexpr std::uint32_t PAIRED_SEND = 4;

// A receiver row stays on its tile this long after its last control.
constexpr std::uint32_t PAIRED_ROW_TAIL = 7;

// Cycles are signed and 64 bits wide because mux times can be negative; the range is checked only
// when the events are narrowed for encoding.
struct PairedEvent {
    std::int64_t cycles;
    std::uint32_t instruction;
    ReceiveEventKind kind;
};

// Whether the receivers form complete pairs without the sender, its partner or
// a duplicate; an unknown receiver fails as an unusable set.
std::expected<void, ExchangeError> check_receiver_pairs(const Topology& topology,
                                                        std::uint16_t sender_logical,
                                                        std::span<const std::uint16_t> receivers) {
    if (receivers.empty() || receivers.size() % 2 != 0)
        return std::unexpected(ExchangeError::ReceiverSet{});
    // The search and duplicate test need sorted order, but rows must follow the caller's order, so
    // a copy is sorted.
    std::vector<std::uint16_t> set(receivers.begin(), receivers.end());
    std::sort(set.begin(), set.end());
    const auto contains = [&set](std::uint16_t tile) {
        return std::binary_search(set.begin(), set.end(), tile);
    };
    if (std::adjacent_find(set.begin(), set.end()) != set.end() || contains(sender_logical))
        return std::unexpected(ExchangeError::ReceiverSet{});
    // An unknown sender, or one without a partner, passes on the topology's own error, unlike a
    // bad receiver, which becomes ReceiverSet.
    const std::uint16_t sender_partner = ZELK_TRY(topology.paired_logical(sender_logical));
    if (contains(sender_partner)) return std::unexpected(ExchangeError::ReceiverSet{});
    // With duplicates already ruled out, finding each receiver's partner in the set proves that
    // the set consists of whole pairs. An even size alone would let {2, 4} through.
    for (const std::uint16_t receiver : receivers) {
        const auto partner = topology.paired_logical(receiver);
        if (!partner || !contains(*partner)) return std::unexpected(ExchangeError::ReceiverSet{});
    }
    return {};
}

}  // namespace

std::expected<MulticastPlan, ExchangeError> paired_multicast(
    const Topology& topology, std::uint16_t sender_logical,
    std::span<const std::uint16_t> receivers, std::uint32_t count) {
    ZELK_TRY(validate_count(count));
    if (count < MINIMUM_PAIRED_ITEMS) return std::unexpected(ExchangeError::Count{count});
    ZELK_TRY(check_receiver_pairs(topology, sender_logical, receivers));

    MulticastPlan plan = ZELK_TRY(multicast(topology, sender_logical, receivers, count, 0));
    const std::uint16_t sender_physical = ZELK_TRY(topology.physical(sender_logical));

    std::vector<std::uint16_t> receiver_physical;
    receiver_physical.reserve(receivers.size());
    for (const std::uint16_t receiver : receivers)
        receiver_physical.push_back(ZELK_TRY(topology.physical(receiver)));

    // A single pair gets its direction plus the paired bit, so direction 1 gives 5. More than one
    // pair uses 7.
    const std::uint32_t send_control =
        receivers.size() == 2 ? direction(sender_physical, receiver_physical[0]) | PAIRED_SEND : 7;
    ZELK_TRY(set_sender_control(plan.sender, static_cast<std::uint8_t>(send_control)));

    std::int32_t minimum_double_mux = std::numeric_limits<std::int32_t>::max();
    for (const std::uint16_t receiver : receiver_physical)
        minimum_double_mux =
            std::min(minimum_double_mux, paired_time_to_mux(sender_physical, receiver));

    // Rows are overwritten at the receiver's own index, which keeps them in the caller's order.
    for (std::size_t i = 0; i < receivers.size(); ++i)
        plan.receivers[i] = ZELK_TRY(
            paired_receiver_row(topology, sender_logical, receivers[i], count, minimum_double_mux));
    return plan;
}

std::expected<ExchangeRow, ExchangeError> paired_receiver_row(const Topology& topology,
                                                              std::uint16_t sender_logical,
                                                              std::uint16_t receiver_logical,
                                                              std::uint32_t count,
                                                              std::int32_t minimum_double_mux) {
    const std::uint16_t sender_physical = ZELK_TRY(topology.physical(sender_logical));
    const std::uint16_t receiver_physical = ZELK_TRY(topology.physical(receiver_logical));
    if (sender_physical >= MUX_VALUE_LIMIT)
        return std::unexpected(ExchangeError::Schedule{"physical tile beyond row fields"});

    // Both tiles of the pair switch when the later of them is reached; the
    // transfer's earliest pair switches at cycle 1.
    const std::int64_t source = std::max<std::int64_t>(1 - std::int64_t{minimum_double_mux}, 0) +
                                paired_time_to_mux(sender_physical, receiver_physical);
    // This happens when minimum_double_mux is larger than this receiver's real mux time: a minimum
    // of 100 gives no shift, so a mux time of -25 stays negative. A true minimum puts the source
    // at cycle 1 or later.
    if (source < 0) return std::unexpected(ExchangeError::Schedule{"paired source timing"});
    // The offset grows by 2 for each 64 physical ids. Physical 448 gives 2 * 7 = 14, so its format
    // starts 65 cycles after the source switch.
    const std::int64_t format_start =
        source + 51 + 2 * (static_cast<std::int64_t>(receiver_physical) / 64);
    const bool early =
        ZELK_TRY(topology.paired_receiver_is_early(receiver_logical, sender_logical));

    // Only the pair member the sender reaches first drives the paired mux.
    std::vector<PairedEvent> events;
    events.reserve(5);
    if (early) {
        // The receiver's pair bit is folded into the sender's id: sender 0 and receiver 3 give 0 ^
        // 2 = 2.
        const std::uint32_t source_mux = sender_physical ^ (receiver_physical & 2u);
        events.push_back({source, delay_xpic(0, 1, source_mux), ReceiveEventKind::PairedSource});
        events.push_back(
            {source + count, delay_xpic(0, 1, NEUTRAL_MUX_VALUE), ReceiveEventKind::PairedNeutral});
    }
    events.push_back({format_start, delay_pic(0, 1, direction(sender_physical, receiver_physical)),
                      ReceiveEventKind::Format});
    events.push_back({format_start + 2, delay_pic(0, 0, 0), ReceiveEventKind::Pointer});
    events.push_back({format_start + count, delay_pic(0, 1, 0), ReceiveEventKind::Format});
    // The neutral switch was added early but may fall late. With source 1, count 64 and format
    // start 52, the cycles are 1, 65, 52, 54 and 116, so 65 has to move between 54 and 116.
    std::stable_sort(events.begin(), events.end(), [](const PairedEvent& a, const PairedEvent& b) {
        return a.cycles < b.cycles;
    });
    // Sorting has made equal cycles neighbours. For physical 448 a count of 65 puts the neutral
    // switch on the format start, and 67 puts it on the pointer; 66 fits between them.
    const auto coincident =
        std::adjacent_find(events.begin(), events.end(),
                           [](const auto& a, const auto& b) { return a.cycles == b.cycles; });
    if (coincident != events.end())
        return std::unexpected(ExchangeError::Schedule{"paired receive coincident controls"});

    std::vector<ReceiveEvent> timed;
    timed.reserve(events.size());
    for (const PairedEvent& event : events) {
        const auto cycles = support::checked_narrow<std::uint32_t>(event.cycles);
        if (!cycles)
            return std::unexpected(ExchangeError::Schedule{"paired receive horizon overflow"});
        timed.push_back({*cycles, event.instruction, event.kind});
    }
    ZELK_TRY(validate_receive_events(timed));
    // The last event is the format reset, or the neutral switch if that comes later. A last cycle
    // of 116 gives a horizon of 123.
    const auto horizon = support::checked_add(timed.back().cycles, PAIRED_ROW_TAIL);
    if (!horizon)
        return std::unexpected(ExchangeError::Schedule{"paired receive horizon overflow"});

    std::vector<std::uint32_t> words{SYNC_SUPERVISOR_INSTRUCTION};
    std::uint32_t cursor = 0;
    ZELK_TRY(append_receive_events(words, cursor, timed, *horizon, false));
    words.push_back(RETURN_INSTRUCTION);
    ExchangeRow row{};
    // Long waits need extra DELAY words, so a very late source can outgrow the row. Checking first
    // keeps the copy inside it.
    if (words.size() > row.size())
        return std::unexpected(ExchangeError::Schedule{"paired receive row capacity"});
    std::copy(words.begin(), words.end(), row.begin());
    return row;
}

std::expected<void, ExchangeError> set_sender_control(ExchangeRow& row, std::uint8_t send_control) {
    // The control must fit the three low bits replaced below, and 0 is refused. Checking before
    // the loop leaves the row untouched on this failure.
    if (send_control < 1 || send_control > 7)
        return std::unexpected(ExchangeError::Schedule{"send control"});
    bool changed = false;
    // The step follows each instruction's length, so the second word of a SENDPICP is skipped
    // instead of being read as an instruction of its own.
    for (std::size_t i = 0; i < row.size(); i += instruction_word_count(row[i])) {
        const std::uint32_t word = row[i];
        // A SENDPICP whose low control bits are clear carries no payload.
        const bool payload =
            is_send(word) || is_send_off(word) || (is_send_control_pair(word) && (word & 3u) != 0);
        if (!payload) continue;
        // Only the three low bits change: 0x7fe00003 with control 6 becomes 0x7fe00006, keeping
        // count and address.
        row[i] = (word & ~7u) | send_control;
        changed = true;
    }
    if (!changed) return std::unexpected(ExchangeError::Schedule{"sender payload"});
    return {};
}

}  // namespace zelk::target::exchange
