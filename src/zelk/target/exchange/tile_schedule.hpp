#pragma once

// One tile's timeline in an exchange phase: the messages it sends, the timed
// incoming-control writes of every stream it receives, and its horizon.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "zelk/target/exchange/appended_intervals.hpp"
#include "zelk/target/exchange/encoder.hpp"
#include "zelk/target/exchange/error.hpp"
#include "zelk/target/exchange/row_timing.hpp"
#include "zelk/target/exchange/rows.hpp"
#include "zelk/target/exchange/timing.hpp"

namespace zelk::target::exchange {

// A tile's placed receive events in the order they were appended, searchable
// by cycle: the search for a receiver row's offset asks what lies on a few
// cycles at every candidate, and a busy tile holds a thousand events. Rows are
// placed forward in time, so the appended order is nearly always the order by
// cycle and needs no second copy; only an append that goes back in time starts
// a sorted copy beside it. Only the appended order is compared.
class ReceiveEventList {
  public:
    using const_iterator = std::vector<ReceiveEvent>::const_iterator;
    using const_reverse_iterator = std::vector<ReceiveEvent>::const_reverse_iterator;

    ReceiveEventList() = default;
    ReceiveEventList(std::vector<ReceiveEvent> events);
    ReceiveEventList(std::initializer_list<ReceiveEvent> events);

    [[nodiscard]] const_iterator begin() const { return events_.begin(); }
    [[nodiscard]] const_iterator end() const { return events_.end(); }
    [[nodiscard]] const_reverse_iterator rbegin() const { return events_.rbegin(); }
    [[nodiscard]] const_reverse_iterator rend() const { return events_.rend(); }
    [[nodiscard]] std::size_t size() const { return events_.size(); }
    [[nodiscard]] bool empty() const { return events_.empty(); }
    [[nodiscard]] const ReceiveEvent& operator[](std::size_t position) const {
        return events_[position];
    }
    operator std::span<const ReceiveEvent>() const { return events_; }

    void append(std::span<const ReceiveEvent> events);
    void erase(std::size_t position);
    void clear();

    // The events on `cycles`, in no fixed order.
    [[nodiscard]] std::span<const ReceiveEvent> on_cycle(std::uint32_t cycles) const;

    friend bool operator==(const ReceiveEventList& a, const ReceiveEventList& b) {
        return a.events_ == b.events_;
    }

  private:
    [[nodiscard]] std::span<const ReceiveEvent> by_cycle() const {
        return in_time_order_ ? std::span<const ReceiveEvent>(events_) : by_cycle_;
    }

    std::vector<ReceiveEvent> events_;
    // Whether `events_` is sorted by cycle; `by_cycle_` holds the sorted
    // events only when it is not.
    bool in_time_order_ = true;
    std::vector<ReceiveEvent> by_cycle_;
};

// A tile's placed sender rows in the order they were appended, searchable by
// cycle as `ReceiveEventList` is. Only the appended order is compared.
class SenderRowList {
  public:
    using const_iterator = std::vector<ScheduledSenderRow>::const_iterator;

    SenderRowList() = default;
    SenderRowList(std::vector<ScheduledSenderRow> senders);
    SenderRowList(std::initializer_list<ScheduledSenderRow> senders);

    [[nodiscard]] const_iterator begin() const { return senders_.begin(); }
    [[nodiscard]] const_iterator end() const { return senders_.end(); }
    [[nodiscard]] std::size_t size() const { return senders_.size(); }
    [[nodiscard]] bool empty() const { return senders_.empty(); }
    [[nodiscard]] const ScheduledSenderRow& operator[](std::size_t position) const {
        return senders_[position];
    }
    operator std::span<const ScheduledSenderRow>() const { return senders_; }

    void push_back(ScheduledSenderRow sender);

    // The messages that may overlap the cycles [start, end), in appended
    // order; every one outside them does not.
    [[nodiscard]] std::span<const ScheduledSenderRow> near(std::uint32_t start,
                                                           std::uint32_t end) const;
    // The messages that may start on a cycle in [first, last], in appended
    // order; every one outside them does not.
    [[nodiscard]] std::span<const ScheduledSenderRow> starting_between(std::uint32_t first,
                                                                       std::uint32_t last) const;

    friend bool operator==(const SenderRowList& a, const SenderRowList& b) {
        return a.senders_ == b.senders_;
    }

  private:
    std::vector<ScheduledSenderRow> senders_;
    AppendedIntervals cycles_;
};

// A receiver row checked against a tile's timeline and not yet placed.
struct PlannedReceiver {
    ScheduledReceiverWindow window;
    // The stream the tile receives once the row is placed.
    ReceiveStream stream;
    // The index in `receive_events` of the teardown the row's source switch
    // replaces, if any.
    std::optional<std::size_t> replaced_teardown;

    friend bool operator==(const PlannedReceiver&, const PlannedReceiver&) = default;
};

// A plain value: copies are independent, which the phase builder relies on for
// all-or-nothing appends and trial encodings. It only grows: nothing placed is
// removed except the teardown that a back-to-back ordinary stream replaces.
struct TileProgramSchedule {
    // In the order they were appended.
    SenderRowList senders;
    // In the order they were appended; sorted only when encoded.
    ReceiveEventList receive_events;
    // The tile's horizon so far; 0 means the tile takes no part in the phase.
    std::uint32_t event_cycles = 0;
    // The last receive stream appended.
    std::optional<ReceiveStream> receive_stream;

    // Places the sender row at the offset. Fails when it overlaps a message
    // already placed, or when a receive control falls on its first two cycles
    // (the encoder has no word to carry it there).
    [[nodiscard]] std::expected<void, ExchangeError> append_sender_at(
        const ExchangeRow& row, std::uint32_t schedule_offset);

    // What append_sender_at would place, checked but not placed; `place_sender`
    // then places it.
    [[nodiscard]] std::expected<ScheduledSenderRow, ExchangeError> plan_sender_at(
        const ExchangeRow& row, std::uint32_t schedule_offset,
        std::uint32_t& horizon_cycles) const;
    void place_sender(ScheduledSenderRow sender, std::uint32_t horizon_cycles);

    // The earliest offset from `requested` at which append_sender_at succeeds.
    [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_sender_offset(
        const ExchangeRow& row, std::uint32_t requested) const;

    // Places the receiver row at the offset for `received_words` items,
    // continuing the current receive stream where it can.
    [[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> append_receiver_at(
        const ExchangeRow& row, std::uint32_t schedule_offset, std::uint32_t received_words);

    // What append_receiver_at would place, checked but not placed;
    // `place_receiver` then places it.
    [[nodiscard]] std::expected<PlannedReceiver, ExchangeError> plan_receiver_at(
        const ExchangeRow& row, std::uint32_t schedule_offset,
        std::uint32_t received_words) const;
    // The same for a row already decoded at offset 0 (`receive_row_timing`).
    [[nodiscard]] std::expected<PlannedReceiver, ExchangeError> plan_receiver_at(
        const ReceiveRowTiming& timing, std::uint32_t schedule_offset,
        std::uint32_t received_words) const;
    void place_receiver(const PlannedReceiver& planned);

    // The earliest offset from `requested` at which the receiver row neither
    // overtakes the current stream nor collides with controls or sends already
    // placed.
    [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_receiver_offset(
        const ExchangeRow& row, std::uint32_t received_words, std::uint32_t requested) const;
    // The same for a row already decoded at offset 0.
    [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_receiver_offset(
        const ReceiveRowTiming& timing, std::uint32_t received_words,
        std::uint32_t requested) const;

    // The tile's encoded program; it ends exactly at `event_cycles`.
    [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> finish() const;

    friend bool operator==(const TileProgramSchedule&, const TileProgramSchedule&) = default;
};

}  // namespace zelk::target::exchange
