#include "zelk/codegen/place/lifetimes.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>

#include "zelk/support/invariant.hpp"

namespace zelk::codegen::place {

using low::LowProgram;
using low::LowShardId;
using low::TileWorkRef;

namespace {

struct TileShard {
    std::uint16_t tile = 0;
    LowShardId shard;
};

void advance(std::uint32_t& counter) {
    if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

Lifetime& lifetime_of(std::vector<Lifetime>& lifetimes, LowShardId shard) {
    if (shard.index() >= lifetimes.size())
        support::fail_invariant(fmt::format("work names {} outside the shard list", shard));
    return lifetimes[shard.index()];
}

// Per exchange phase, the shards its transfers name, grouped by the tile that
// holds them (transfer order within a tile). Every tile that takes part in a
// phase walks it, so scanning all of its transfers per tile would grow with the
// tile count times the phase's size.
class PhaseShards {
  public:
    explicit PhaseShards(const LowProgram& program) : phases_(program.exchange_phases.size()) {
        for (std::size_t phase = 0; phase < phases_.size(); ++phase) {
            Phase& entry = phases_[phase];
            const auto add = [&](LowShardId shard) {
                if (shard.index() >= program.shards.size()) {
                    entry.names_unknown_shard = true;
                    return;
                }
                entry.shards.push_back({program.shards[shard.index()].tile, shard});
            };
            for (const low::LogicalExchange& transfer : program.exchange_phases[phase].transfers) {
                add(transfer.source.shard);
                for (const low::ShardView& destination : transfer.destinations)
                    add(destination.shard);
            }
            std::stable_sort(entry.shards.begin(), entry.shards.end(),
                             [](const TileShard& a, const TileShard& b) { return a.tile < b.tile; });
        }
    }

    // The shards of `phase` on `tile`. A phase or shard index outside its
    // list is a broken invariant of the program.
    std::span<const TileShard> on_tile(low::ExchangePhaseId phase, std::uint16_t tile) const {
        if (phase.index() >= phases_.size())
            support::fail_invariant(fmt::format("work names {} outside the phase list", phase));
        const Phase& entry = phases_[phase.index()];
        if (entry.names_unknown_shard)
            support::fail_invariant(
                fmt::format("an exchange of {} names a shard outside the shard list", phase));
        const auto [begin, end] = std::equal_range(
            entry.shards.begin(), entry.shards.end(), TileShard{tile, {}},
            [](const TileShard& a, const TileShard& b) { return a.tile < b.tile; });
        return {begin, end};
    }

  private:
    struct Phase {
        std::vector<TileShard> shards;
        bool names_unknown_shard = false;
    };
    std::vector<Phase> phases_;
};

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

namespace {

// Touches what `item` uses on `tile`; a repeat stands for the loop's own
// shards, touched at its first and its last event.
void touch_one(const PhaseShards& phases, const TileWorkRef& item, std::uint16_t tile,
               std::uint32_t event, std::vector<Lifetime>& lifetimes) {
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
        // A phase stands in the work of every tile that takes part; each
        // touches only its own shards.
        for (const TileShard& shard : phases.on_tile(exchange->phase, tile))
            lifetime_of(lifetimes, shard.shard).touch(event);
    } else if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) {
        touch_loop_shards(repeat->run, event, lifetimes);
    }
}

// Every item is one event, and a repeat one before its body and one after.
void touch_items(const LowProgram& program, const PhaseShards& phases,
                 const low::TileWorkList& list, std::uint16_t tile, std::uint32_t& counter,
                 std::vector<Lifetime>& lifetimes) {
    low::NestedWorkWalk walk(program, list);
    while (const std::optional<low::NestedWorkWalk::Step> step = walk.next()) {
        touch_one(phases, step->item, tile, counter, lifetimes);
        advance(counter);
    }
}

void touch_item(const LowProgram& program, const PhaseShards& phases, const TileWorkRef& item,
                std::uint16_t tile, std::uint32_t& counter, std::vector<Lifetime>& lifetimes) {
    touch_one(phases, item, tile, counter, lifetimes);
    advance(counter);
    if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) {
        touch_items(program, phases, repeat->run.body, tile, counter, lifetimes);
        touch_one(phases, item, tile, counter, lifetimes);
        advance(counter);
    }
}

}  // namespace

void touch_work(const LowProgram& program, const TileWorkRef& item, std::uint16_t tile,
                std::uint32_t& counter, std::vector<Lifetime>& lifetimes) {
    touch_item(program, PhaseShards(program), item, tile, counter, lifetimes);
}

std::vector<Lifetime> collect_lifetimes(const LowProgram& program) {
    std::vector<Lifetime> lifetimes(program.shards.size());
    const PhaseShards phases(program);
    for (const low::LowInput& input : program.inputs) {
        for (const LowShardId shard : input.shards) lifetime_of(lifetimes, shard).touch(0);
    }
    for (const low::TileWorkList& list : program.tiles) {
        std::uint32_t counter = 1;
        for (const TileWorkRef item : program.work(list))
            touch_item(program, phases, item, list.tile, counter, lifetimes);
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
