#include "zelk/codegen/exchange/code_bound.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/exchange/transfers.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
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

// One logical exchange's transfers: all leave its source's tile for its
// destinations' tiles.
struct ExchangeMessages {
    std::uint16_t source = 0;
    std::vector<std::uint16_t> destinations;
    bool repeat = false;
    std::uint64_t messages = 0;
    std::uint64_t send_chunks = 0;
    std::uint64_t cycles = 0;
};

// The words the row layout may take for the tile's phase: its program and an
// 8-aligning word, and, where the program is shared, its address words once
// more. A program of W words and P patched addresses used by u > 1 phases
// lays W + P + u P words, no more than u (W + P) since P <= W; a phase
// patching other positions lays its own copy. A repeated send adds a values
// row, one word per iteration, for each of its address words.
std::uint64_t phase_words(const TileMessages& tile, std::uint64_t delay_words,
                          std::uint64_t iterations) {
    if (tile.sends == 0 && tile.receives == 0) return IDLE_PHASE_WORDS;
    const std::uint64_t program =
        saturating_add(saturating_add(WORDS_PER_PHASE, delay_words),
                       saturating_add(saturating_add(saturating_mul(WORDS_PER_SEND, tile.sends),
                                                     tile.send_chunks),
                                      saturating_mul(WORDS_PER_RECEIVE, tile.receives)));
    const std::uint64_t addresses = saturating_add(saturating_mul(ADDRESSES_PER_SEND, tile.sends),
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
    const std::vector<ExchangeMessages> prepared = ZELK_TRY(support::parallel_try_map(
        exchanges,
        [&](const std::pair<std::size_t, const low::LogicalExchange*>& entry)
            -> std::expected<ExchangeMessages, ExchangeLoweringError> {
            const low::LogicalExchange& exchange = *entry.second;
            const std::vector<std::uint32_t> chunks =
                ZELK_TRY(transfer_chunk_bytes(program, exchange));
            ExchangeMessages messages;
            // A shard outside the program fails exchange lowering; it lays no rows here.
            const auto tile_of = [&](low::LowShardId shard) {
                return shard.index() < program.shards.size() ? program.shards[shard.index()].tile
                                                             : program.tile_count;
            };
            messages.source = tile_of(exchange.source.shard);
            for (const low::ShardView& destination : exchange.destinations)
                messages.destinations.push_back(tile_of(destination.shard));
            messages.repeat = repeat_inputs.contains(exchange.source.shard);
            messages.messages = chunks.size();
            for (const std::uint32_t bytes : chunks) {
                const std::uint64_t words = bytes / 4;
                messages.send_chunks = saturating_add(
                    messages.send_chunks, support::div_ceil<std::uint64_t>(words, SENDOFF_WORDS));
                messages.cycles = saturating_add(messages.cycles,
                                                 saturating_add(words, TRANSFER_OVERHEAD_CYCLES));
            }
            return messages;
        }));

    std::vector<std::uint64_t> words(program.tile_count, 0);
    std::vector<TileMessages> tiles(program.tile_count);
    std::size_t next = 0;
    for (std::size_t phase = 0; phase < program.exchange_phases.size(); ++phase) {
        std::fill(tiles.begin(), tiles.end(), TileMessages{});
        std::uint64_t cycles = 0;
        for (; next < exchanges.size() && exchanges[next].first == phase; ++next) {
            const ExchangeMessages& messages = prepared[next];
            cycles = saturating_add(cycles, messages.cycles);
            if (messages.source < tiles.size()) {
                TileMessages& source = tiles[messages.source];
                source.sends = saturating_add(source.sends, messages.messages);
                source.send_chunks = saturating_add(source.send_chunks, messages.send_chunks);
                if (messages.repeat)
                    source.repeat_sends = saturating_add(source.repeat_sends, messages.messages);
            }
            for (const std::uint16_t destination : messages.destinations)
                if (destination < tiles.size())
                    tiles[destination].receives =
                        saturating_add(tiles[destination].receives, messages.messages);
        }
        const std::uint64_t delay_words =
            support::div_ceil<std::uint64_t>(cycles, target::exchange::MAXIMUM_DELAY_CYCLES);
        for (std::size_t tile = 0; tile < tiles.size(); ++tile)
            words[tile] = saturating_add(words[tile], phase_words(tiles[tile], delay_words, iterations));
    }
    for (std::uint64_t& tile : words) tile = saturating_mul(tile, 4);
    return words;
}

}  // namespace zelk::codegen::exchange
