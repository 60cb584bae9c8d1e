#include "zelk/codegen/place/lifetimes.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "zelk/support/invariant.hpp"

namespace zelk::codegen::place {

using low::LowProgram;
using low::LowShardId;
using low::TileWorkRef;

namespace {

void advance(std::uint32_t& counter) {
    if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

Lifetime& lifetime_of(std::vector<Lifetime>& lifetimes, LowShardId shard) {
    if (shard.index() >= lifetimes.size())
        support::fail_invariant(fmt::format("work names {} outside the shard list", shard));
    return lifetimes[shard.index()];
}

bool on_tile(const LowProgram& program, LowShardId shard, std::uint16_t tile) {
    if (shard.index() >= program.shards.size())
        support::fail_invariant(fmt::format("an exchange names {} outside the shard list", shard));
    return program.shards[shard.index()].tile == tile;
}

// The shards that live across every iteration of a repeat, in touch order.
void touch_loop_shards(const low::RepeatRun& run, std::uint32_t event,
                       std::vector<Lifetime>& lifetimes) {
    for (const low::RepeatCarried& carried : run.carried) {
        for (const LowShardId shard :
             {carried.initial, carried.argument, carried.yielded, carried.result})
            lifetime_of(lifetimes, shard).touch(event);
    }
    for (const low::RepeatInvariant& invariant : run.invariants) {
        lifetime_of(lifetimes, invariant.input).touch(event);
        lifetime_of(lifetimes, invariant.argument).touch(event);
    }
    for (const low::RepeatIterated& iterated : run.iterated) {
        for (const LowShardId input : iterated.inputs) lifetime_of(lifetimes, input).touch(event);
        lifetime_of(lifetimes, iterated.argument).touch(event);
    }
}

}  // namespace

void Lifetime::touch(std::uint32_t event) {
    if (!seen) {
        first = event;
        last = event;
        seen = true;
        return;
    }
    first = std::min(first, event);
    last = std::max(last, event);
}

void Lifetime::include(const Lifetime& other) {
    if (!other.seen) return;
    touch(other.first);
    touch(other.last);
}

void touch_work(const LowProgram& program, const TileWorkRef& item, std::uint16_t tile,
                std::uint32_t& counter, std::vector<Lifetime>& lifetimes) {
    const std::uint32_t event = counter;
    if (const auto* copy = item.get_if<TileWorkRef::LocalCopy>()) {
        lifetime_of(lifetimes, copy->copy.source).touch(event);
        lifetime_of(lifetimes, copy->copy.destination).touch(event);
    } else if (const auto* kernel = item.get_if<TileWorkRef::Kernel>()) {
        for (const low::KernelOperand& operand : kernel->run.inputs) {
            for (const low::ShardView& view : operand.views)
                lifetime_of(lifetimes, view.shard).touch(event);
        }
        lifetime_of(lifetimes, kernel->run.output.shard).touch(event);
    } else if (const auto* exchange = item.get_if<TileWorkRef::Exchange>()) {
        const std::uint32_t phase = exchange->phase.index();
        if (phase >= program.exchange_phases.size())
            support::fail_invariant(
                fmt::format("work names {} outside the phase list", exchange->phase));
        // A phase stands in the work of every tile that takes part; each
        // touches only its own shards.
        for (const low::LogicalExchange& transfer : program.exchange_phases[phase].transfers) {
            if (on_tile(program, transfer.source.shard, tile))
                lifetime_of(lifetimes, transfer.source.shard).touch(event);
            for (const low::ShardView& destination : transfer.destinations) {
                if (on_tile(program, destination.shard, tile))
                    lifetime_of(lifetimes, destination.shard).touch(event);
            }
        }
    } else if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) {
        touch_loop_shards(repeat->run, event, lifetimes);
        advance(counter);
        for (const TileWorkRef body_item : program.work(repeat->run.body))
            touch_work(program, body_item, tile, counter, lifetimes);
        touch_loop_shards(repeat->run, counter, lifetimes);
    }
    advance(counter);
}

std::vector<Lifetime> collect_lifetimes(const LowProgram& program) {
    std::vector<Lifetime> lifetimes(program.shards.size());
    for (const low::LowInput& input : program.inputs) {
        for (const LowShardId shard : input.shards) lifetime_of(lifetimes, shard).touch(0);
    }
    for (const low::TileWorkList& list : program.tiles) {
        std::uint32_t counter = 1;
        for (const TileWorkRef item : program.work(list))
            touch_work(program, item, list.tile, counter, lifetimes);
        // Output shards are listed one per tile, in tile order.
        for (const low::LowValue& output : program.outputs) {
            if (list.tile < output.shards.size())
                lifetime_of(lifetimes, output.shards[list.tile]).touch(counter);
        }
    }
    for (std::size_t shard = 0; shard < lifetimes.size(); ++shard) {
        const bool unmaterialized =
            program.shards[shard].definition.get_if<low::ShardDefinition::Unmaterialized>() !=
            nullptr;
        if (!lifetimes[shard].seen && !unmaterialized) lifetimes[shard].touch(0);
    }
    return lifetimes;
}

}  // namespace zelk::codegen::place
