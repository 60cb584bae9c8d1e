#include "zelk/codegen/exchange/code_bound.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/exchange/transfers.hpp"
#include "zelk/codegen/low/view_kind.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/hash.hpp"
#include "zelk/support/parallel.hpp"
#include "zelk/target/exchange/timing.hpp"

namespace zelk::codegen::exchange {

namespace {

using support::saturating_add;
using support::saturating_mul;

// SEND then SENDOFFs of at most this many words each.
constexpr std::uint64_t SENDOFF_WORDS = 4096;

// A transfer's rows run at most this far past its payload: a send starts
// below cycle 4,096 of its row, a receive row ends within 4,096 + 128 cycles
// of its source switch. Phases are scheduled greedily, never all tiles idle,
// so a phase lasts at most its transfers' payloads and overheads together.
constexpr std::uint64_t TRANSFER_OVERHEAD_CYCLES = 8192;

// Program words one tile's part of one phase may take:
// - per message sent, a delay up to its start, the SEND (at most 64 words),
//   a SENDOFF per 4,096 words and one for the rest;
// - per message received, three receive events (source switch, idle value,
//   pointer), each at most two words: alone, a delay and its timed word; two
//   at once, a delay, an aligning word and a pair of words; inside a send,
//   the payload chunk the control cuts and its word, or, for a pair, an
//   aligning word and two;
// - a delay word per MAXIMUM_DELAY_CYCLES of the phase, the last delay, RETURN.
constexpr std::uint64_t WORDS_PER_SEND = 3;
constexpr std::uint64_t WORDS_PER_RECEIVE = 3 * 2;
constexpr std::uint64_t WORDS_PER_PHASE = 2;
// Address words: a SEND per message sent, and per message received a pointer
// write that may share a SENDPICP with a send address.
constexpr std::uint64_t ADDRESSES_PER_SEND = 1;
constexpr std::uint64_t ADDRESSES_PER_RECEIVE = 2;
// A tile idle in a phase runs the RETURN row, 8-aligned.
constexpr std::uint64_t IDLE_PHASE_WORDS = 2;

// What one tile does in one phase.
struct TileMessages {
    std::uint64_t sends = 0;
    std::uint64_t send_chunks = 0;
    std::uint64_t receives = 0;
    std::uint64_t repeat_sends = 0;
};

// How one logical exchange is cut: its messages all leave its source's tile
// for its destinations' tiles.
struct MessageCuts {
    std::uint64_t messages = 0;
    std::uint64_t send_chunks = 0;
    std::uint64_t cycles = 0;
};

std::expected<MessageCuts, ExchangeLoweringError> message_cuts(
    const low::LowProgram& program, const low::LogicalExchange& exchange) {
    MessageCuts cuts;
    const std::vector<std::uint32_t> chunks = ZELK_TRY(transfer_chunk_bytes(program, exchange));
    cuts.messages = chunks.size();
    for (const std::uint32_t bytes : chunks) {
        const std::uint64_t words = bytes / 4;
        cuts.send_chunks = saturating_add(cuts.send_chunks,
                                          support::div_ceil<std::uint64_t>(words, SENDOFF_WORDS));
        cuts.cycles = saturating_add(cuts.cycles, saturating_add(words, TRANSFER_OVERHEAD_CYCLES));
    }
    return cuts;
}

// An exchange whose cuts depend on its views counted from their shards'
// starts alone: every shard in the program where its id says, the source on
// a scheduled tile, no destination an alias, every view countable. The rest
// fail alone; planned copies are cut by their geometry and need no kind.
bool has_kind(const low::LowProgram& program, const low::LogicalExchange& exchange) {
    if (exchange.order.get_if<low::ExchangeOrder::Planned>()) return false;
    const auto countable = [&](const low::ShardView& view) {
        if (view.shard.index() >= program.shards.size()) return false;
        const low::LowShard& shard = program.shards[view.shard.index()];
        return shard.id == view.shard && low::countable(shard.extents, view.extents);
    };
    const auto writable = [&](const low::ShardView& view) {
        return countable(view) &&
               !program.shards[view.shard.index()].definition.get_if<low::ShardDefinition::Alias>();
    };
    return countable(exchange.source) &&
           program.shards[exchange.source.shard.index()].tile < program.tile_count &&
           std::ranges::all_of(exchange.destinations, writable);
}

std::uint64_t kind_hash(const low::LowProgram& program, const low::LogicalExchange& exchange) {
    const auto fold = [&](std::uint64_t hash, const low::ShardView& view) {
        return low::fold_view(hash, program.shards[view.shard.index()], view.extents);
    };
    std::uint64_t hash = low::fold_word(support::hash_seed, exchange.order.value.index());
    hash = fold(low::fold_word(hash, exchange.destinations.size()), exchange.source);
    for (const low::ShardView& destination : exchange.destinations) hash = fold(hash, destination);
    return hash;
}

// Whether two exchanges with kinds are cut alike: of one order, their views
// alike one for one.
bool alike_exchanges(const low::LowProgram& program, const low::LogicalExchange& a,
                     const low::LogicalExchange& b) {
    const auto alike = [&](const low::ShardView& x, const low::ShardView& y) {
        return low::alike_views(program.shards[x.shard.index()], x.extents,
                                program.shards[y.shard.index()], y.extents);
    };
    if (a.order.value.index() != b.order.value.index() ||
        a.destinations.size() != b.destinations.size() || !alike(a.source, b.source))
        return false;
    for (std::size_t i = 0; i < a.destinations.size(); ++i)
        if (!alike(a.destinations[i], b.destinations[i])) return false;
    return true;
}

// Per exchange, its kind: exchanges whose views are alike counted from their
// shards' starts are cut alike (tile lowering's word memo counts views so),
// and a layer's exchanges are a few kinds repeated across tiles. Kinds are
// numbered as first met; an exchange without a kind is one of its own.
std::vector<std::size_t> exchange_kinds(
    const low::LowProgram& program,
    std::span<const std::pair<std::size_t, const low::LogicalExchange*>> exchanges) {
    const std::vector<std::optional<std::uint64_t>> hashes = support::parallel_map(
        exchanges, [&](const std::pair<std::size_t, const low::LogicalExchange*>& entry) {
            return has_kind(program, *entry.second)
                       ? std::optional(kind_hash(program, *entry.second))
                       : std::nullopt;
        });
    std::vector<std::size_t> kinds(exchanges.size());
    std::size_t count = 0;
    // By hash, the first exchange of each kind with it.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> firsts;
    for (std::size_t index = 0; index < exchanges.size(); ++index) {
        if (!hashes[index]) {
            kinds[index] = count++;
            continue;
        }
        std::vector<std::size_t>& slot = firsts[*hashes[index]];
        const auto alike = [&](std::size_t first) {
            return alike_exchanges(program, *exchanges[first].second, *exchanges[index].second);
        };
        if (const auto found = std::ranges::find_if(slot, alike); found != slot.end()) {
            kinds[index] = kinds[*found];
            continue;
        }
        slot.push_back(index);
        kinds[index] = count++;
    }
    return kinds;
}

// The words the row layout may take for the tile's phase: its program and an
// 8-aligning word, and, where the program is shared, its address words once
// more. A program of W words and P patched addresses used by u > 1 phases
// lays W + P + u P words, no more than u (W + P) since P <= W; a phase
// patching other positions lays its own copy. A repeated send adds a values
// row, one word per iteration, for each of its address words.
std::uint64_t phase_words(const TileMessages& tile, std::uint64_t delay_words,
                          std::uint64_t iterations) {
    if (tile.sends == 0 && tile.receives == 0) return IDLE_PHASE_WORDS;
    const std::uint64_t program = saturating_add(
        saturating_add(WORDS_PER_PHASE, delay_words),
        saturating_add(saturating_add(saturating_mul(WORDS_PER_SEND, tile.sends), tile.send_chunks),
                       saturating_mul(WORDS_PER_RECEIVE, tile.receives)));
    const std::uint64_t addresses =
        saturating_add(saturating_mul(ADDRESSES_PER_SEND, tile.sends),
                       saturating_mul(ADDRESSES_PER_RECEIVE, tile.receives));
    std::uint64_t words = saturating_add(saturating_add(program, 1), addresses);
    if (tile.repeat_sends != 0)
        words = saturating_add(
            words, saturating_mul(iterations, saturating_add(tile.repeat_sends, tile.receives)));
    return words;
}

}  // namespace

std::expected<std::vector<std::uint64_t>, ExchangeLoweringError> exchange_code_bounds(
    const low::LowProgram& program) {
    const RepeatInputs repeat_inputs = ZELK_TRY(repeat_input_rows(program));
    std::uint64_t iterations = 0;
    for (const auto& [argument, inputs] : repeat_inputs)
        iterations = std::max<std::uint64_t>(iterations, inputs.size());

    // Messages are cut where the views' byte runs end, whatever the
    // addresses. They are not coalesced: a merged message costs no more words.
    std::vector<std::pair<std::size_t, const low::LogicalExchange*>> exchanges;
    for (std::size_t phase = 0; phase < program.exchange_phases.size(); ++phase)
        for (const low::LogicalExchange& exchange : program.exchange_phases[phase].transfers)
            exchanges.emplace_back(phase, &exchange);
    const std::vector<std::size_t> kinds = exchange_kinds(program, exchanges);
    std::vector<const low::LogicalExchange*> representatives;
    for (std::size_t index = 0; index < exchanges.size(); ++index)
        if (kinds[index] == representatives.size())
            representatives.push_back(exchanges[index].second);
    // Kinds are numbered as first met, so the lowest failing kind is the
    // first failing exchange's.
    const std::vector<MessageCuts> cuts = ZELK_TRY(
        support::parallel_try_map(representatives,
                                  [&](const low::LogicalExchange* exchange)
                                      -> std::expected<MessageCuts, ExchangeLoweringError> {
                                      return message_cuts(program, *exchange);
                                  }));
    // A shard outside the program fails exchange lowering; it lays no rows here.
    const auto tile_of = [&](low::LowShardId shard) {
        return shard.index() < program.shards.size() ? program.shards[shard.index()].tile
                                                     : program.tile_count;
    };

    std::vector<std::uint64_t> words(program.tile_count, 0);
    std::vector<TileMessages> tiles(program.tile_count);
    std::size_t next = 0;
    for (std::size_t phase = 0; phase < program.exchange_phases.size(); ++phase) {
        std::fill(tiles.begin(), tiles.end(), TileMessages{});
        std::uint64_t cycles = 0;
        for (; next < exchanges.size() && exchanges[next].first == phase; ++next) {
            const low::LogicalExchange& exchange = *exchanges[next].second;
            const MessageCuts& messages = cuts[kinds[next]];
            cycles = saturating_add(cycles, messages.cycles);
            if (const std::uint16_t tile = tile_of(exchange.source.shard); tile < tiles.size()) {
                TileMessages& source = tiles[tile];
                source.sends = saturating_add(source.sends, messages.messages);
                source.send_chunks = saturating_add(source.send_chunks, messages.send_chunks);
                if (repeat_inputs.contains(exchange.source.shard))
                    source.repeat_sends = saturating_add(source.repeat_sends, messages.messages);
            }
            for (const low::ShardView& destination : exchange.destinations)
                if (const std::uint16_t tile = tile_of(destination.shard); tile < tiles.size())
                    tiles[tile].receives = saturating_add(tiles[tile].receives, messages.messages);
        }
        const std::uint64_t delay_words =
            support::div_ceil<std::uint64_t>(cycles, target::exchange::MAXIMUM_DELAY_CYCLES);
        for (std::size_t tile = 0; tile < tiles.size(); ++tile)
            words[tile] =
                saturating_add(words[tile], phase_words(tiles[tile], delay_words, iterations));
    }
    for (std::uint64_t& tile : words) tile = saturating_mul(tile, 4);
    return words;
}

}  // namespace zelk::codegen::exchange
