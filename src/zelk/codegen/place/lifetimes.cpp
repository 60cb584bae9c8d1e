#include "zelk/codegen/place/lifetimes.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zelk/support/invariant.hpp"
#include "zelk/support/parallel.hpp"

namespace zelk::codegen::place {

using low::LowProgram;
using low::LowShardId;
using low::TileWorkRef;

namespace {

struct TileShard {
    std::uint16_t tile = 0;
    LowShardId shard;
};

void advance(std::uint32_t& counter, std::uint32_t events = 1) {
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - counter;
    counter += std::min(events, room);
}

// The events an item takes: one, or as many as the copies a copy of a
// lowering for placement stands for.
std::uint32_t events_of(const TileWorkRef& item) {
    if (const auto* copy = item.get_if<TileWorkRef::LocalCopy>())
        return std::max(copy->copy.stands_for, std::uint32_t{1});
    return 1;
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
    explicit PhaseShards(const LowProgram& program)
        : phases_(support::parallel_map(program.exchange_phases, [&](const low::ExchangePhase& phase) {
              return Phase::of(program, phase);
          })) {}

    // The shards of `phase` on `tile`. A phase or shard index outside its
    // list is a broken invariant of the program.
    std::span<const TileShard> on_tile(low::ExchangePhaseId phase, std::uint16_t tile) const {
        if (phase.index() >= phases_.size())
            support::fail_invariant(fmt::format("work names {} outside the phase list", phase));
        const Phase& entry = phases_[phase.index()];
        if (entry.names_unknown_shard)
            support::fail_invariant(
                fmt::format("an exchange of {} names a shard outside the shard list", phase));
        if (std::size_t{tile} + 1 >= entry.starts.size()) return {};
        return std::span(entry.shards)
            .subspan(entry.starts[tile], entry.starts[tile + 1] - entry.starts[tile]);
    }

  private:
    struct Phase {
        // By tile, transfer order within a tile.
        std::vector<TileShard> shards;
        // Entry t: where tile t's shards begin; one past the last tile named.
        std::vector<std::uint32_t> starts;
        bool names_unknown_shard = false;

        static Phase of(const LowProgram& program, const low::ExchangePhase& phase) {
            Phase entry;
            std::vector<TileShard> named;
            const auto add = [&](LowShardId shard) {
                if (shard.index() >= program.shards.size()) {
                    entry.names_unknown_shard = true;
                    return;
                }
                named.push_back({program.shards[shard.index()].tile, shard});
            };
            for (const low::LogicalExchange& transfer : phase.transfers) {
                add(transfer.source.shard);
                for (const low::ShardView& destination : transfer.destinations) add(destination.shard);
            }
            // A counting sort by tile keeps the transfer order within each tile.
            for (const TileShard& shard : named) {
                if (std::size_t{shard.tile} + 2 > entry.starts.size())
                    entry.starts.resize(std::size_t{shard.tile} + 2, 0);
                ++entry.starts[shard.tile + 1];
            }
            for (std::size_t tile = 1; tile < entry.starts.size(); ++tile)
                entry.starts[tile] += entry.starts[tile - 1];
            entry.shards.resize(named.size());
            std::vector<std::uint32_t> next(entry.starts);
            for (const TileShard& shard : named) entry.shards[next[shard.tile]++] = shard;
            return entry;
        }
    };
    std::vector<Phase> phases_;
};

// The shards that live across every iteration of a repeat, in touch order.
template <class Touch>
void touch_loop_shards(const low::RepeatRun& run, std::uint32_t event, const Touch& touch) {
    for (const low::RepeatCarried& carried : run.carried) {
        for (const LowShardId shard :
             {carried.initial, carried.argument, carried.yielded, carried.result})
            touch(shard, event);
    }
    for (const low::RepeatInvariant& invariant : run.invariants) {
        touch(invariant.input, event);
        touch(invariant.argument, event);
    }
    for (const low::RepeatIterated& iterated : run.iterated) {
        for (const LowShardId input : iterated.inputs) touch(input, event);
        touch(iterated.argument, event);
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
// shards, touched at its first and its last event, and a copy standing for
// several touches its shards at the first and the last of their events.
template <class Touch>
void touch_one(const PhaseShards& phases, const TileWorkRef& item, std::uint16_t tile,
               std::uint32_t event, const Touch& touch) {
    if (const auto* copy = item.get_if<TileWorkRef::LocalCopy>()) {
        touch(copy->copy.source, event);
        touch(copy->copy.destination, event);
        if (const std::uint32_t events = events_of(item); events > 1) {
            std::uint32_t last = event;
            advance(last, events - 1);
            touch(copy->copy.source, last);
            touch(copy->copy.destination, last);
        }
    } else if (const auto* kernel = item.get_if<TileWorkRef::Kernel>()) {
        for (const low::KernelOperand& operand : kernel->run.inputs) {
            for (const low::ShardView& view : operand.views) touch(view.shard, event);
        }
        touch(kernel->run.output.shard, event);
    } else if (const auto* exchange = item.get_if<TileWorkRef::Exchange>()) {
        // A phase stands in the work of every tile that takes part; each
        // touches only its own shards.
        for (const TileShard& shard : phases.on_tile(exchange->phase, tile))
            touch(shard.shard, event);
    } else if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) {
        touch_loop_shards(repeat->run, event, touch);
    }
}

// Every item is one event, and a repeat one before its body and one after.
template <class Touch>
void touch_items(const LowProgram& program, const PhaseShards& phases,
                 const low::TileWorkList& list, std::uint16_t tile, std::uint32_t& counter,
                 const Touch& touch) {
    low::NestedWorkWalk walk(program, list);
    while (const std::optional<low::NestedWorkWalk::Step> step = walk.next()) {
        touch_one(phases, step->item, tile, counter, touch);
        advance(counter, events_of(step->item));
    }
}

template <class Touch>
void touch_item(const LowProgram& program, const PhaseShards& phases, const TileWorkRef& item,
                std::uint16_t tile, std::uint32_t& counter, const Touch& touch) {
    touch_one(phases, item, tile, counter, touch);
    advance(counter, events_of(item));
    if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) {
        touch_items(program, phases, repeat->run.body, tile, counter, touch);
        touch_one(phases, item, tile, counter, touch);
        advance(counter);
    }
}

// Every output shard, by the tile that holds it: a value tiled with several
// shards per tile lists them in tile order, so a position in the list is no
// tile number, and every one of them must outlive the tile's work.
std::map<std::uint16_t, std::vector<LowShardId>> output_shards_by_tile(const LowProgram& program) {
    std::map<std::uint16_t, std::vector<LowShardId>> result;
    for (const low::LowValue& output : program.outputs) {
        for (const LowShardId shard : output.shards) {
            if (shard.index() >= program.shards.size())
                support::fail_invariant(
                    fmt::format("an output names {} outside the shard list", shard));
            result[program.shards[shard.index()].tile].push_back(shard);
        }
    }
    return result;
}

// What one list's walk could not touch in place: the touches of shards that
// other lists may touch too, in walk order, and the broken invariant that
// ended the walk early.
struct DeferredTouches {
    std::vector<std::pair<LowShardId, std::uint32_t>> touches;
    std::exception_ptr failure;
};

}  // namespace

void touch_work(const LowProgram& program, const TileWorkRef& item, std::uint16_t tile,
                std::uint32_t& counter, std::vector<Lifetime>& lifetimes) {
    touch_item(
        program, PhaseShards(program), item, tile, counter,
        [&](LowShardId shard, std::uint32_t event) { lifetime_of(lifetimes, shard).touch(event); });
}

SoleWalkers::SoleWalkers(const LowProgram& program) {
    std::vector<std::size_t> by_tile;
    std::vector<bool> shared;
    for (std::size_t position = 0; position < program.tiles.size(); ++position) {
        const std::uint16_t tile = program.tiles[position].tile;
        if (tile >= by_tile.size()) {
            by_tile.resize(std::size_t{tile} + 1, none);
            shared.resize(std::size_t{tile} + 1, false);
        }
        if (by_tile[tile] != none || shared[tile]) {
            by_tile[tile] = none;
            shared[tile] = true;
        } else {
            by_tile[tile] = position;
        }
    }
    lists_.reserve(program.shards.size());
    for (const low::LowShard& shard : program.shards)
        lists_.push_back(shard.tile < by_tile.size() ? by_tile[shard.tile] : none);
}

std::vector<Lifetime> collect_lifetimes(const LowProgram& program) {
    std::vector<Lifetime> lifetimes(program.shards.size());
    const PhaseShards phases(program);
    for (const low::LowInput& input : program.inputs) {
        for (const LowShardId shard : input.shards) lifetime_of(lifetimes, shard).touch(0);
    }
    const std::map<std::uint16_t, std::vector<LowShardId>> outputs = output_shards_by_tile(program);
    // Touches only take the least and greatest event, so lists walk in
    // parallel: each touches in place the shards of the tile it alone walks
    // and hands the rest back, applied afterwards in list order together
    // with the first broken invariant, as one walk after another would meet them.
    const SoleWalkers sole(program);
    const std::vector<DeferredTouches> deferred =
        support::parallel_map_range(program.tiles.size(), [&](std::size_t position) {
            const low::TileWorkList& list = program.tiles[position];
            DeferredTouches result;
            const auto touch = [&](LowShardId shard, std::uint32_t event) {
                if (sole.walks_alone(shard.index(), position)) {
                    lifetimes[shard.index()].touch(event);
                } else {
                    result.touches.emplace_back(shard, event);
                }
            };
            try {
                std::uint32_t counter = 1;
                for (const TileWorkRef item : program.work(list))
                    touch_item(program, phases, item, list.tile, counter, touch);
                if (const auto found = outputs.find(list.tile); found != outputs.end()) {
                    for (const LowShardId shard : found->second) touch(shard, counter);
                }
            } catch (const support::InvariantViolation&) {
                result.failure = std::current_exception();
            }
            return result;
        });
    for (const DeferredTouches& list : deferred) {
        for (const auto& [shard, event] : list.touches) lifetime_of(lifetimes, shard).touch(event);
        if (list.failure) std::rethrow_exception(list.failure);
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
