#pragma once

// The materialized schedule of one phase: the transfers in the scheduler's
// order, each placed at the earliest cycle offset at which the phase program
// builder accepts it and no tile sends from a memory element while another
// transfer delivers into it (or the other way round).

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/exchange/error.hpp"
#include "zelk/codegen/exchange/scheduler.hpp"
#include "zelk/codegen/exchange/transfers.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/package/package.hpp"
#include "zelk/support/debug.hpp"
#include "zelk/target/exchange/appended_intervals.hpp"
#include "zelk/target/exchange/phase_builder.hpp"
#include "zelk/target/memory.hpp"
#include "zelk/target/topology.hpp"

namespace zelk::codegen::exchange {

// One send or receive of a tile in a phase.
struct ExchangeActivity {
    // Index in the phase's coalesced transfer list.
    std::uint32_t transfer = 0;
    package::ExchangeActivityKind kind = package::ExchangeActivityKind::Send;
    // Payload cycles of the sender, or of this receiver.
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;
    // The live source address of a send, the destination address of a receive.
    std::uint32_t address = 0;
    std::uint32_t words = 0;

    friend bool operator==(const ExchangeActivity&, const ExchangeActivity&) = default;
};

// Memory elements a transfer uses on one tile during [start, end).
struct MemoryAccess {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::vector<target::MemoryElement> elements;

    friend bool operator==(const MemoryAccess&, const MemoryAccess&) = default;
};

// One side's accesses on a tile in the order they were recorded, searchable
// by cycle (a busy tile records one access per peer). The elements of every
// access lie in one pool: a busy phase records millions of accesses.
class MemoryAccessList {
  public:
    // An access's cycles and where its elements lie in the pool.
    struct Recorded {
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        std::uint32_t first_element = 0;
        std::uint32_t element_count = 0;

        friend bool operator==(const Recorded&, const Recorded&) = default;
    };

    MemoryAccessList() = default;
    MemoryAccessList(const std::vector<MemoryAccess>& accesses);

    [[nodiscard]] std::size_t size() const { return recorded_.size(); }
    [[nodiscard]] bool empty() const { return recorded_.empty(); }
    [[nodiscard]] std::span<const target::MemoryElement> elements(const Recorded& access) const {
        return std::span<const target::MemoryElement>(elements_).subspan(access.first_element,
                                                                         access.element_count);
    }

    void reserve(std::size_t accesses, std::size_t elements);
    void push_back(const MemoryAccess& access);
    void push_back(std::uint32_t start, std::uint32_t end,
                   std::span<const target::MemoryElement> elements);
    // An access of the elements `words` words from `address` touch.
    void push_back_words(std::uint32_t start, std::uint32_t end, std::uint32_t address,
                         std::uint32_t words);

    // The accesses that may overlap the cycles [start, end), in recorded
    // order; every one outside them does not.
    [[nodiscard]] std::span<const Recorded> near(std::uint32_t start, std::uint32_t end) const;

    // Equal pools and records are equal accesses in equal order: each
    // access's elements follow the ones before it.
    friend bool operator==(const MemoryAccessList& a, const MemoryAccessList& b) {
        return a.recorded_ == b.recorded_ && a.elements_ == b.elements_;
    }

  private:
    void push_back_recorded(std::uint32_t start, std::uint32_t end, std::size_t first_element);

    std::vector<Recorded> recorded_;
    std::vector<target::MemoryElement> elements_;
    target::exchange::AppendedIntervals cycles_;
};

struct TileMemorySchedule {
    MemoryAccessList sends;
    MemoryAccessList receives;

    friend bool operator==(const TileMemorySchedule&, const TileMemorySchedule&) = default;
};

// A send's source shard and its offset there.
using ScheduledSend = std::pair<low::LowShardId, std::uint32_t>;

struct MaterializedSchedule {
    target::exchange::PhaseProgramBuilder builder;
    // Whether every placement keeps the touched tile programs encodable.
    bool validate_encoding = false;
    std::vector<TileAvailability> tile_availability;
    std::vector<TileMemorySchedule> memory_accesses;
    // Per tile, in placement order.
    std::vector<std::vector<ExchangeActivity>> activities;
    std::vector<std::vector<ScheduledSend>> scheduled_sends;

    MaterializedSchedule(std::uint16_t tile_count, bool validate_encoding);

    // Places transfer `index` no earlier than `start` and its tiles'
    // availabilities; returns the cycle its payload has arrived everywhere.
    [[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> append(
        const target::Topology& topology, std::span<const PendingTransfer> transfers,
        std::span<const std::optional<std::uint32_t>> incoming_bases, std::size_t index,
        std::uint32_t start);

    friend bool operator==(const MaterializedSchedule&, const MaterializedSchedule&) = default;
};

// Appends the transfer at the earliest offset from `requested` that both the
// builder and the recorded memory accesses allow.
[[nodiscard]] std::expected<target::exchange::PhaseTransferTiming, ExchangeLoweringError>
append_transfer(std::span<const TileMemorySchedule> memory,
                const target::exchange::PhysicalTransfer& physical,
                const target::exchange::ResolvedTransfer& resolved,
                std::span<const target::MemoryElement> source_elements, std::uint32_t requested,
                target::exchange::PhaseProgramBuilder& builder, bool validate_encoding);

// An offset from `candidate` on at which the transfer, timed as `timing`
// (receivers as (payload start, horizon) in destination order), no longer
// overlaps a recorded receive into its source elements on the source tile nor
// a recorded send out of its destination elements on a destination tile.
[[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> memory_safe_transfer_offset(
    std::span<const TileMemorySchedule> memory, const target::exchange::PhysicalTransfer& physical,
    std::span<const target::MemoryElement> source_elements,
    const target::exchange::PhaseTransferTiming& timing,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> receivers, std::uint32_t candidate);

// Schedules the phase without per-transfer encodability checks, and again with
// them when the finished phase fails to encode on SENDPICP alignment.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError>
materialize_greedy_schedule(const target::Topology& topology,
                            std::span<const PendingTransfer> transfers,
                            std::span<const std::optional<std::uint32_t>> incoming_bases,
                            std::uint16_t tile_count);

// A schedule with the programs its finished builder encodes.
struct FinishedSchedule {
    MaterializedSchedule schedule;
    target::exchange::PhasePrograms programs;
};

// As `materialize_greedy_schedule`, keeping the programs of the finish that
// validated the schedule, so the caller need not finish the builder again.
[[nodiscard]] std::expected<FinishedSchedule, ExchangeLoweringError>
materialize_and_finish_schedule(const target::Topology& topology,
                                std::span<const PendingTransfer> transfers,
                                std::span<const std::optional<std::uint32_t>> incoming_bases,
                                std::uint16_t tile_count);

// One scheduling run.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError>
materialize_greedy_schedule_impl(const target::Topology& topology,
                                 std::span<const PendingTransfer> transfers,
                                 std::span<const std::optional<std::uint32_t>> incoming_bases,
                                 std::uint16_t tile_count, bool validate_encoding);

}  // namespace zelk::codegen::exchange

template <>
struct fmt::formatter<zelk::codegen::exchange::ExchangeActivity> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::exchange::ExchangeActivity& value,
                                         fmt::format_context& ctx) const;
};
