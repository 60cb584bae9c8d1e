#include "zelk/target/exchange/rows.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>

#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/log.hpp"
#include "zelk/target/exchange/timing.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

namespace log = support::log;

constexpr std::string_view LOG_TARGET = "zelk_target::exchange";

// Cycles after the last receive control that a receiver row still occupies.
constexpr std::uint32_t RECEIVER_TAIL_DELAY = 0x38;

// Words one SEND carries; the rest of a transfer goes into one SENDOFF.
constexpr std::uint32_t SEND_WORDS = 64;

// The mux value field is 13 bits wide, and the pointer write of a receiver row
// comes up to R + 51 cycles after its source switch in a 7-bit delay field. The
// kesh board's physical ids (below 1472, R at most 44) fit both; a table with
// larger ids must not have its fields silently cut.
constexpr std::uint32_t MUX_VALUE_LIMIT = 0x2000;
constexpr std::uint32_t PIC_DELAY_LIMIT = 0x80;

class RowWriter {
  public:
    void push(std::uint32_t word) {
        if (size_ == row_.size()) support::fail_invariant("an exchange row holds nine words");
        row_[size_++] = word;
    }
    [[nodiscard]] const ExchangeRow& row() const { return row_; }

  private:
    ExchangeRow row_{};
    std::size_t size_ = 0;
};

// The receiver's row term lengthens its pointer delay: 2 x its physical row.
std::uint32_t row_term(std::uint16_t receiver_physical) {
    return 2u * (static_cast<std::uint32_t>(receiver_physical) / 64u);
}

bool fits_row_fields(std::uint16_t sender_physical, std::uint16_t receiver_physical) {
    return sender_physical < MUX_VALUE_LIMIT && row_term(receiver_physical) + 51 < PIC_DELAY_LIMIT;
}

// SYNC, a DELAY so that the SEND issues at `send_delay` + 1 (none for -1), the
// SEND and one SENDOFF for the rest, a DELAY padding the row to 5 cycles, RETURN.
std::expected<ExchangeRow, ExchangeError> sender_row(std::int64_t send_delay, std::uint32_t count,
                                                     std::uint32_t send_control) {
    RowWriter row;
    row.push(SYNC_SUPERVISOR_INSTRUCTION);
    if (send_delay >= 0) row.push(delay(static_cast<std::uint32_t>(send_delay)));
    row.push(ZELK_TRY(encode_send(std::min(count, SEND_WORDS) - 1, send_control, 0)));
    if (count > SEND_WORDS) row.push(send_off(count - SEND_WORDS - 1, send_control, 0));
    const std::int64_t trailing = 4 - send_delay - static_cast<std::int64_t>(count);
    if (trailing >= 0) row.push(delay(static_cast<std::uint32_t>(trailing)));
    row.push(RETURN_INSTRUCTION);
    return row.row();
}

// The words after a receiver row's source switch: the return to the idle mux
// value, the pointer write and the tail. With s the cycle at which the source
// switch takes effect, the idle value follows at s + count (count <= 51),
// s + R + 52 (52) or s + R + count (above), and the pointer at s + R + 52
// (s + R + 51 for count 52).
void push_receive_words(RowWriter& row, std::uint32_t count, std::uint32_t row_term,
                        std::uint32_t pointer) {
    if (count <= 51) {
        row.push(delay_xpic(count - 1, 0, NEUTRAL_MUX_VALUE));
        row.push(delay_pic(51 - count + row_term, 0, pointer));
        row.push(delay(count + 4));
    } else if (count == 52) {
        row.push(delay_pic(row_term + 50, 0, pointer));
        row.push(delay_xpic(0, 0, NEUTRAL_MUX_VALUE));
        row.push(delay(RECEIVER_TAIL_DELAY));
    } else {
        row.push(delay_pic(row_term + 51, 0, pointer));
        row.push(delay_xpic(count - 53, 0, NEUTRAL_MUX_VALUE));
        row.push(delay(RECEIVER_TAIL_DELAY));
    }
    row.push(RETURN_INSTRUCTION);
}

// The receivers with their mux times, in order; fails when the list is empty,
// holds a tile twice or the sender, or names a tile the topology does not have.
std::expected<std::vector<MulticastReceiver>, ExchangeError> routed_receivers(
    const Topology& topology, std::uint16_t sender_logical, std::uint16_t sender_physical,
    std::span<const std::uint16_t> receiver_logical) {
    if (receiver_logical.empty()) return std::unexpected(ExchangeError::ReceiverSet{});
    std::vector<std::uint16_t> sorted(receiver_logical.begin(), receiver_logical.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() ||
        std::binary_search(sorted.begin(), sorted.end(), sender_logical))
        return std::unexpected(ExchangeError::ReceiverSet{});

    std::vector<MulticastReceiver> receivers;
    receivers.reserve(receiver_logical.size());
    for (const std::uint16_t receiver : receiver_logical) {
        const auto physical = topology.physical(receiver);
        if (!physical) return std::unexpected(ExchangeError::ReceiverSet{});
        receivers.push_back({*physical, time_to_mux(sender_physical, *physical)});
    }
    return receivers;
}

}  // namespace

std::expected<void, ExchangeError> validate_count(std::uint32_t count) {
    if (count < 1 || count > MAXIMUM_TRANSFER_WORDS)
        return std::unexpected(ExchangeError::Count{count});
    return {};
}

std::expected<MulticastPlan, ExchangeError> multicast_rows(
    std::uint16_t sender_physical, std::uint32_t send_control,
    std::span<const MulticastReceiver> receivers, std::uint32_t count,
    std::uint32_t schedule_offset) {
    ZELK_TRY(validate_count(count));
    if (receivers.empty()) return std::unexpected(ExchangeError::ReceiverSet{});

    // Mux times are signed: the earliest receiver may switch before the send.
    const std::int64_t earliest =
        std::min_element(receivers.begin(), receivers.end(),
                         [](const MulticastReceiver& a, const MulticastReceiver& b) {
                             return a.mux_time < b.mux_time;
                         })
            ->mux_time;
    const std::int64_t start = std::max<std::int64_t>(0, -earliest) + schedule_offset;
    if (start >= 4096) return std::unexpected(ExchangeError::Schedule{"multicast start cycle"});

    MulticastPlan plan{.sender = ZELK_TRY(sender_row(start - 1, count, send_control)),
                       .receivers = {}};
    plan.receivers.reserve(receivers.size());
    for (const MulticastReceiver& receiver : receivers) {
        const std::int64_t receive_cycle = start + receiver.mux_time;
        if (receive_cycle < 0 || receive_cycle > 4095)
            return std::unexpected(ExchangeError::Schedule{"multicast receive cycle"});
        if (!fits_row_fields(sender_physical, receiver.physical))
            return std::unexpected(ExchangeError::Schedule{"physical tile beyond row fields"});
        RowWriter row;
        row.push(SYNC_SUPERVISOR_INSTRUCTION);
        row.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, sender_physical));
        push_receive_words(row, count, row_term(receiver.physical), DEFAULT_RECEIVE_POINTER);
        plan.receivers.push_back(row.row());
    }
    return plan;
}

std::expected<MulticastPlan, ExchangeError> multicast(
    const Topology& topology, std::uint16_t sender_logical,
    std::span<const std::uint16_t> receiver_logical, std::uint32_t count,
    std::uint32_t schedule_offset) {
    ZELK_TRY(validate_count(count));
    const std::uint16_t sender_physical = ZELK_TRY(topology.physical(sender_logical));
    const std::vector<MulticastReceiver> receivers =
        ZELK_TRY(routed_receivers(topology, sender_logical, sender_physical, receiver_logical));
    const std::uint32_t send_control =
        receivers.size() == 1 ? direction(sender_physical, receivers[0].physical) : 3;
    MulticastPlan plan =
        ZELK_TRY(multicast_rows(sender_physical, send_control, receivers, count, schedule_offset));

    log::event(log::Level::Debug, LOG_TARGET, "assembled multicast exchange",
               log::field("sender_logical", sender_logical),
               log::field("receiver_logical", receiver_logical), log::field("count", count),
               log::field("schedule_offset", schedule_offset));
    return plan;
}

std::expected<MulticastPlan, ExchangeError> point_to_point(const Topology& topology,
                                                           std::uint16_t sender_logical,
                                                           std::uint16_t receiver_logical,
                                                           std::uint32_t count) {
    ZELK_TRY(validate_count(count));
    if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::DuplicateTile{});
    const std::uint16_t sender_physical = ZELK_TRY(topology.physical(sender_logical));
    const std::uint16_t receiver_physical = ZELK_TRY(topology.physical(receiver_logical));

    const std::uint32_t send_control = direction(sender_physical, receiver_physical);
    const std::int32_t mux_time = time_to_mux(sender_physical, receiver_physical);
    // The SEND issues at 112 - mux time, so the receiver switches at cycle 112.
    const std::int64_t send_delay =
        static_cast<std::int64_t>(POINT_TO_POINT_RECEIVE_CYCLE) - 1 - mux_time;
    if (send_delay < -1 || send_delay > 0x7ffff)
        return std::unexpected(ExchangeError::Schedule{"sender delay"});
    if (!fits_row_fields(sender_physical, receiver_physical))
        return std::unexpected(ExchangeError::Schedule{"physical tile beyond row fields"});

    MulticastPlan plan{.sender = ZELK_TRY(sender_row(send_delay, count, send_control)),
                       .receivers = {}};

    // The template: the patch index, then the row with mux value 0 at that index.
    RowWriter row;
    row.push(1);
    row.push(SYNC_SUPERVISOR_INSTRUCTION);
    row.push(delay_xpic(POINT_TO_POINT_RECEIVE_CYCLE, 0, 0));
    push_receive_words(row, count, row_term(receiver_physical), 0);
    plan.receivers.push_back(row.row());

    log::event(log::Level::Debug, LOG_TARGET, "assembled point-to-point exchange",
               log::field("sender_logical", sender_logical),
               log::field("receiver_logical", receiver_logical), log::field("count", count));
    return plan;
}

std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(const ExchangeRow& row,
                                                                  std::uint16_t source_physical) {
    const std::uint32_t patch_index = row[0];
    if (patch_index >= 8 || source_physical >= MUX_VALUE_LIMIT)
        return std::unexpected(ExchangeError::Schedule{"point receiver patch index"});
    ExchangeRow finished{};
    std::copy(row.begin() + 1, row.end(), finished.begin());
    finished[patch_index] = (finished[patch_index] & ~0x1fffu) | source_physical;
    return finished;
}

}  // namespace zelk::target::exchange

fmt::format_context::iterator fmt::formatter<zelk::target::exchange::MulticastPlan>::format(
    const zelk::target::exchange::MulticastPlan& plan, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "MulticastPlan {{ sender: {}, receivers: {} }}", plan.sender,
                          plan.receivers);
}
