/*
 * Times the encoding of one exchange phase: each transfer is given an offset by the builder and
 * appended there, and the phase is finished after the last one. The transfers are drawn from a
 * fixed seed and resolved before timing, so only the builder's work is measured.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "checks/random.hpp"
#include "zelk/target/exchange/phase_builder.hpp"
#include "zelk/target/exchange/transfers.hpp"
#include "zelk/target/topology.hpp"

namespace {

using zelk::checks::Random;
using zelk::checks::seed_word;
namespace exchange = zelk::target::exchange;

// Random 32-bit transfers over the kesh tiles: one to four receivers, up to 512
// words each, every receive landing behind the tile's previous one.
std::vector<exchange::ResolvedTransfer> random_transfers(std::size_t count) {
    const zelk::target::Topology topology = zelk::target::Topology::kesh();
    Random random(seed_word("xprogram"));
    // One write cursor per tile, shared by all transfers, so receives on a tile follow one another
    // in memory.
    std::vector<std::uint32_t> next_address(zelk::target::KESH_TILE_COUNT, 0x60000);
    std::vector<exchange::ResolvedTransfer> transfers;
    transfers.reserve(count);
    // Counts only transfers that resolve; one that does not is dropped and another is drawn. Its
    // receivers' cursors stay advanced, which merely leaves a gap.
    while (transfers.size() < count) {
        exchange::PhysicalTransfer transfer;
        transfer.source = random.u16(0, zelk::target::KESH_TILE_COUNT - 1);
        transfer.source_addresses = {0x10000};
        transfer.words = random.u32(1, 512);
        transfer.width = exchange::TransferWidth::Word32;
        const std::uint32_t receivers = random.u32(1, 4);
        // Draws again when the tile is the sender or already a receiver, so the receivers are
        // distinct.
        while (transfer.destinations.size() < receivers) {
            const std::uint16_t tile = random.u16(0, zelk::target::KESH_TILE_COUNT - 1);
            bool taken = tile == transfer.source;
            for (const auto& destination : transfer.destinations)
                taken = taken || destination.tile == tile;
            if (taken) continue;
            transfer.destinations.push_back({tile, next_address[tile]});
            // Words are four bytes: a 512-word receive moves the cursor by 2048.
            next_address[tile] += transfer.words * 4;
        }
        auto resolved = transfer.resolve(topology, std::nullopt);
        if (resolved.has_value()) transfers.push_back(*std::move(resolved));
    }
    return transfers;
}

// Places every transfer at its earliest offset and encodes the phase, the way
// exchange scheduling does: argument 1 selects the trial encoding per transfer.
void BM_SchedulePhase(benchmark::State& state) {
    const auto transfers = random_transfers(static_cast<std::size_t>(state.range(0)));
    const bool validate = state.range(1) != 0;
    for (auto _ : state) {
        // Each iteration needs an empty builder, since transfers appended earlier would still
        // occupy the phase.
        exchange::PhaseProgramBuilder builder(zelk::target::KESH_TILE_COUNT);
        for (const auto& transfer : transfers) {
            const auto offset = builder.earliest_transfer_offset_impl(transfer, 0, validate);
            if (!offset.has_value()) {
                state.SkipWithError("transfer does not fit");
                return;
            }
            benchmark::DoNotOptimize(builder.append_transfer_at(transfer, *offset));
        }
        benchmark::DoNotOptimize(builder.finish());
    }
    // Takes the transfers of a single iteration; the flag multiplies by the iteration count before
    // dividing by time.
    state.counters["transfers_per_second"] = benchmark::Counter(
        static_cast<double>(transfers.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SchedulePhase)
    ->Args({2000, 0})
    ->Args({4000, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
