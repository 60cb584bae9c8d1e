/*
 * Checks exchange lowering and transfer scheduling on random input. One check takes GEMM workloads
 * through every stage from graph to physical exchange phases and inspects the instruction words
 * and cycle counts of each tile. The other drives the transfer scheduler by hand, playing the part
 * of the hardware: it keeps the time at which each tile can next send or receive, and reports
 * every transfer's end back. The recorded intervals are then compared with the memory dependencies
 * and with each other. Each check seeds its own generator once, so adding or moving a draw changes
 * the cases that follow.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "checks/check.hpp"
#include "checks/pipeline_helpers.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/exchange/scheduler.hpp"
#include "zelk/codegen/exchange/transfers.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/target/exchange/rows.hpp"
#include "zelk/target/exchange/timing.hpp"
#include "zelk/target/hardware.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::checks::exchange {

using codegen::exchange::PendingTransfer;
using codegen::exchange::TileAvailability;
using codegen::exchange::TransferScheduler;
using Interval = std::pair<std::uint32_t, std::uint32_t>;

namespace {

// Whether the intervals, sorted, follow one another without overlapping.
bool disjoint(std::vector<Interval> intervals) {
    // Works on its own copy, so the caller's order stays as it was. After sorting, comparing
    // neighbours is enough.
    std::sort(intervals.begin(), intervals.end());
    // Ends are exclusive: (0, 5) and (5, 9) pass, (0, 5) and (4, 9) do not. Lists with no or one
    // interval skip the loop and count as disjoint.
    for (std::size_t i = 1; i < intervals.size(); ++i)
        if (intervals[i - 1].second > intervals[i].first) return false;
    return true;
}

}  // namespace

// Each stage consumes the result of the one before, and placement and exchange lowering both work
// from the same low program.
void randomized_gemm_exchanges_produce_one_executable_row_per_tile() {
    Random random(seed_word("exch"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        // Gives 2, 4 or 8 tiles. The row count below is a multiple of it, so the rows divide
        // evenly with 1 to 8 for each tile.
        const auto tiles = static_cast<std::uint16_t>(1u << random.u32(1, 3));
        const std::uint32_t rows = tiles * random.u32(1, 8);
        const std::uint32_t columns = 64 * random.u32(1, 2);

        const pipeline::GemmWorkload workload =
            pipeline::gemm_workload(codegen::TensorShape{rows, 64}, columns, tiles, false);
        const codegen::MidGraph planned =
            ok(codegen::mid::lower(workload.graph, workload.config, codegen::cost::TavrCostModel{}));
        const codegen::low::LowProgram program =
            ok(codegen::low::lower_to_tiles(planned, workload.config));
        const codegen::place::Placement placement = ok(codegen::place::place(program));
        const std::vector<codegen::exchange::PhysicalExchangePhase> phases = ok(
            codegen::exchange::lower_exchanges(program, placement, target::HardwareTarget::Tavr.topology()));

        // Lowering must neither drop nor add a phase.
        ZELK_CHECK_EQ(phases.size(), program.exchange_phases.size());
        for (const codegen::exchange::PhysicalExchangePhase& phase : phases) {
            // These three sizes are checked first because the loops below index the vectors by
            // tile.
            ZELK_CHECK_EQ(phase.programs.size(), std::size_t{tiles});
            ZELK_CHECK_EQ(phase.active.size(), std::size_t{tiles});
            ZELK_CHECK_EQ(phase.activities.size(), std::size_t{tiles});
            ZELK_CHECK(phase.event_cycles != 0);
            ZELK_CHECK(std::ranges::any_of(phase.activities,
                                           [](const auto& activities) { return !activities.empty(); }));
            for (const auto& activities : phase.activities) {
                for (const auto& activity : activities) {
                    // Every activity takes at least one cycle and ends within the phase.
                    ZELK_CHECK(activity.start_cycle < activity.end_cycle);
                    ZELK_CHECK(activity.end_cycle <= phase.event_cycles);
                }
            }
            for (std::size_t tile = 0; tile < tiles; ++tile) {
                const std::vector<std::uint32_t>& program_words = phase.programs[tile];
                // An empty program becomes an empty optional, so it fails the comparison below
                // instead of calling back() on an empty vector.
                const std::optional<std::uint32_t> last_word =
                    program_words.empty() ? std::nullopt : std::optional(program_words.back());
                ZELK_CHECK_EQ(last_word, std::optional(target::RETURN_INSTRUCTION));
                // The return instruction alone is one word, so a tile counts as active exactly
                // when its program holds something besides it.
                ZELK_CHECK_EQ(bool{phase.active[tile]}, program_words.size() >= 2);
                // The cycles are derived again from the finished words, and no tile may need more
                // than the phase as a whole states.
                const std::uint32_t cycles = ok(target::exchange::plan_event_cycles(program_words));
                ZELK_CHECK(cycles <= phase.event_cycles);
                ZELK_CHECK(std::ranges::none_of(program_words, [](std::uint32_t word) {
                    return word == target::SYNC_SUPERVISOR_INSTRUCTION;
                }));
            }
        }
    }
}

void randomized_transfer_schedules_preserve_hazards_without_same_role_overlap() {
    // Every transfer reads bytes [0, 4 x words) of its source tile and writes
    // the same range of each destination tile.
    const auto random_transfer = [](Random& random, std::uint16_t tiles) {
        const std::uint16_t source = random.u16(0, static_cast<std::uint16_t>(tiles - 1));
        // The upper bound keeps the count below the number of tiles, so enough tiles other than
        // the source exist and the loop below can finish. Two tiles allow 1 destination, 32 tiles
        // allow up to 7. At least two tiles are required.
        const std::size_t count = random.size(1, std::min<std::size_t>(tiles, 8) - 1);
        std::vector<target::exchange::TransferEndpoint> destinations;
        while (destinations.size() < count) {
            const std::uint16_t tile = random.u16(0, static_cast<std::uint16_t>(tiles - 1));
            // Destinations must differ from the source and from each other; a draw that collides
            // is thrown away and repeated.
            const bool taken =
                tile == source ||
                std::any_of(destinations.begin(), destinations.end(),
                            [&](const auto& destination) { return destination.tile == tile; });
            if (!taken) destinations.push_back({tile, 0});
        }
        const std::uint32_t words = random.u32(1, target::exchange::MAXIMUM_TRANSFER_WORDS);
        PendingTransfer transfer{
            {source, {0}, std::move(destinations), words, target::exchange::TransferWidth::Word32},
            codegen::low::LowShardId::from_index(source),
            0,
            {}};
        transfer.refresh_source_elements();
        return transfer;
    };

    Random random(seed_word("slot"));
    for (std::size_t case_index = 0; case_index < 64; ++case_index) {
        const std::uint16_t tiles = random.u16(2, 32);
        const std::size_t transfer_count = random.size(1, 256);
        std::vector<PendingTransfer> transfers;
        transfers.reserve(transfer_count);
        for (std::size_t i = 0; i < transfer_count; ++i)
            transfers.push_back(random_transfer(random, tiles));

        // Each edge is a pair of indices into the transfers, the first of which has to end before
        // the second starts.
        const auto edges = codegen::exchange::memory_dependencies(transfers, tiles);
        TransferScheduler scheduler(transfers, tiles);
        // Send and receive times are kept apart for each tile, so a tile may send and receive at
        // once but not do either twice.
        std::vector<TileAvailability> availability(tiles);
        std::vector<std::uint8_t> occurrences(transfers.size(), 0);
        std::vector<Interval> intervals(transfers.size(), {0, 0});
        while (const auto handed = scheduler.next(availability)) {
            const auto [index, returned_start] = *handed;
            const auto& physical = transfers[index].physical;
            ++occurrences[index];
            // The start is the latest of the scheduler's time, the source's send time and all
            // receive times. With 5, 8 and 6 it is 8, and 10 words then end at 18.
            std::uint32_t start = std::max(returned_start, availability[physical.source].send);
            for (const auto& destination : physical.destinations)
                start = std::max(start, availability[destination.tile].receive);
            // Saturates on overflow, since a wrapped end would lie before its start.
            const std::uint32_t end = support::checked_add(start, physical.words)
                                          .value_or(std::numeric_limits<std::uint32_t>::max());
            intervals[index] = {start, end};
            availability[physical.source].send = end;
            for (const auto& destination : physical.destinations)
                availability[destination.tile].receive = end;
            // Reports the actual end, which is later than the returned start plus the words
            // whenever a tile was still busy.
            scheduler.complete(index, end);
        }

        ZELK_CHECK(scheduler.is_complete());
        // Completion alone would not reveal a transfer handed out twice, so each one must have
        // been seen exactly once.
        ZELK_CHECK(std::all_of(occurrences.begin(), occurrences.end(),
                               [](std::uint8_t count) { return count == 1; }));
        // Availability does not hold back a send until an earlier receive on the same tile has
        // ended, so for such edges this rests on the start the scheduler returned.
        for (const auto& [before, after] : edges)
            ZELK_CHECK(intervals[before].second <= intervals[after].first);
        for (std::uint16_t tile = 0; tile < tiles; ++tile) {
            std::vector<Interval> sends;
            std::vector<Interval> receives;
            for (std::size_t i = 0; i < transfers.size(); ++i) {
                const auto& physical = transfers[i].physical;
                if (physical.source == tile) sends.push_back(intervals[i]);
                for (const auto& destination : physical.destinations)
                    if (destination.tile == tile) receives.push_back(intervals[i]);
            }
            // An interval enters each list at most once, because a transfer's destinations are
            // distinct.
            ZELK_CHECK(disjoint(sends));
            ZELK_CHECK(disjoint(receives));
        }
    }
}

}  // namespace zelk::checks::exchange
