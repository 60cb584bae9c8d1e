#include "zelk/codegen/exchange/code_bound.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/exchange/scheduler.hpp"
#include "zelk/codegen/exchange/transfers.hpp"
#include "zelk/codegen/low/view_kind.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/first_met_kinds.hpp"
#include "zelk/support/hash.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/parallel.hpp"
#include "zelk/target/exchange/timing.hpp"
#include "zelk/target/hardware.hpp"
#include "zelk/target/memory.hpp"

namespace zelk::codegen::exchange {

namespace {

using support::saturating_add;
using support::saturating_mul;

// SEND then SENDOFFs of at most this many words each.
constexpr std::uint64_t SENDOFF_WORDS = 4096;

// A transfer's rows run at most this far past its payload: a send starts
// below cycle 4,096 of its row, a receive row ends within 4,096 + 128 cycles
// of its source switch. Phases are scheduled greedily, never all tiles idle,
// so a phase lasts at most its transfers' payloads and overheads together
// (`greedy_phase_cycles` bounds it closer where it can).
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

// Kinds cut together, their spans kept in one array.
constexpr std::size_t CUT_BLOCK_KINDS = 1024;
// Exchanges whose placed spans one task walks.
constexpr std::size_t LOAD_RUN_EXCHANGES = 16384;

// What one tile does in one phase.
struct TileMessages {
    std::uint64_t sends = 0;
    std::uint64_t send_chunks = 0;
    std::uint64_t receives = 0;
    std::uint64_t repeat_sends = 0;
};

MessageCuts message_cuts(std::span<const std::uint32_t> chunks) {
    MessageCuts cuts;
    cuts.messages = chunks.size();
    for (const std::uint32_t bytes : chunks) {
        const std::uint64_t words = bytes / 4;
        cuts.send_chunks = saturating_add(cuts.send_chunks,
                                          support::div_ceil<std::uint64_t>(words, SENDOFF_WORDS));
        cuts.cycles = saturating_add(cuts.cycles, saturating_add(words, TRANSFER_OVERHEAD_CYCLES));
    }
    return cuts;
}

// Per shard, its kind: shards of one type and of equal extents counted from
// their starts, whose views at one place there are spanned alike.
std::vector<std::size_t> shard_kinds(const low::LowProgram& program) {
    const std::vector<std::optional<std::uint64_t>> hashes =
        support::parallel_map(program.shards, [](const low::LowShard& shard) {
            std::uint64_t hash = fold_layout(support::hash_seed, shard.tensor_type.format.layout);
            hash = low::fold_word(hash, shard.tensor_type.format.precision.hash());
            return std::optional(low::fold_box(hash, shard.extents, &shard.extents));
        });
    return support::first_met_kinds(hashes, [&](std::size_t first, std::size_t index) {
        const low::LowShard& a = program.shards[first];
        const low::LowShard& b = program.shards[index];
        if (a.extents.size() != b.extents.size()) return false;
        for (std::size_t axis = 0; axis < a.extents.size(); ++axis)
            if (low::counted_from(a.extents[axis], a.extents[axis].start) !=
                low::counted_from(b.extents[axis], b.extents[axis].start))
                return false;
        return a.tensor_type == b.tensor_type;
    });
}

// A view's place where it does not move: no moved view lies at an odd byte.
constexpr std::uint32_t NOT_MOVED = 0xffffffff;

// The byte a view's first element lies at, where the view is its box at the
// shard's origin moved there: a view of a row-major shard lying inside its
// stored box, whose storage offsets grow by strides alone. Such a view is
// spanned and cut as that box is, its spans moved by this byte; where the byte
// is not word-aligned the cut's alignment checks may differ, so none. None
// for a view of a shard the program does not hold at its id.
std::optional<std::uint32_t> moved_by(const low::LowProgram& program, const low::ShardView& view) {
    if (view.shard.index() >= program.shards.size()) return std::nullopt;
    const low::LowShard& shard = program.shards[view.shard.index()];
    if (shard.id != view.shard || !shard.tensor_type.format.layout.order.is_row_major() ||
        shard.extents.empty() || view.extents.size() != shard.extents.size())
        return std::nullopt;
    std::uint64_t element = 0;
    for (std::size_t axis = 0; axis < shard.extents.size(); ++axis) {
        const ShardExtent& held = shard.extents[axis];
        const ShardExtent& box = view.extents[axis];
        if (box.axis != held.axis || box.start < held.start || box.start > box.logical_end ||
            box.logical_end > box.physical_end || box.physical_end > held.physical_end)
            return std::nullopt;
        element = saturating_add(saturating_mul(element, held.physical_end - held.start),
                                 box.start - held.start);
    }
    const std::uint64_t byte = saturating_mul(element, shard.tensor_type.format.precision.bytes());
    if (byte % 4 != 0 || byte > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(byte);
}

// An exchange whose cuts depend on its views counted from their shards'
// starts alone, or for moved views from their own starts: every shard in the
// program where its id says, the source on a scheduled tile, no destination
// an alias, every view countable. The rest fail alone; planned copies are cut
// by their geometry and need no kind.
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

// Every view's place (`moved_by`, or `NOT_MOVED`), the source's then each
// destination's, and every exchange's kind.
struct ExchangeKinds {
    std::vector<std::uint32_t> places;
    std::vector<std::size_t> kinds;
};

// One view of an exchange with its place (`moved_by`, or `NOT_MOVED`).
struct PlacedView {
    const low::ShardView& view;
    bool moves = false;
};

// What a view's box is counted from: its shard's starts, or its own where it moves.
const TensorRegion& origin(const low::LowProgram& program, PlacedView placed) {
    return placed.moves ? placed.view.extents : program.shards[placed.view.shard.index()].extents;
}

// Views of shards of one kind (`shards`), at one place counted from their
// starts, or both moved and of one box counted from their own.
bool alike(const low::LowProgram& program, std::span<const std::size_t> shards, PlacedView x,
           PlacedView y) {
    if (shards[x.view.shard.index()] != shards[y.view.shard.index()] || x.moves != y.moves ||
        x.view.extents.size() != y.view.extents.size())
        return false;
    const TensorRegion& x_origin = origin(program, x);
    const TensorRegion& y_origin = origin(program, y);
    for (std::size_t axis = 0; axis < x.view.extents.size(); ++axis)
        if (low::counted_from(x.view.extents[axis], x_origin[axis].start) !=
            low::counted_from(y.view.extents[axis], y_origin[axis].start))
            return false;
    return true;
}

// Exchanges of one kind, each with its views' places from `places` on.
bool alike(const low::LowProgram& program, std::span<const std::size_t> shards,
           const low::LogicalExchange& a, const std::uint32_t* a_places,
           const low::LogicalExchange& b, const std::uint32_t* b_places) {
    if (a.order.value.index() != b.order.value.index() ||
        a.destinations.size() != b.destinations.size())
        return false;
    for (std::size_t view = 0; view <= a.destinations.size(); ++view) {
        const low::ShardView& x = view == 0 ? a.source : a.destinations[view - 1];
        const low::ShardView& y = view == 0 ? b.source : b.destinations[view - 1];
        if (!alike(program, shards, {x, a_places[view] != NOT_MOVED},
                   {y, b_places[view] != NOT_MOVED}))
            return false;
    }
    return true;
}

// Per exchange, its kind: exchanges whose views are alike counted from their
// shards' starts are cut alike (tile lowering's word memo counts views so),
// and a layer's exchanges are a few kinds repeated across tiles. Moved views
// are alike counted from their own starts, wherever they lie in their shards:
// a head split of a large batch moves a million boxes, each at a place of its
// own but of a few shapes. Exchange e's views are places `view_begin[e]` on.
// Kinds are numbered as first met; an exchange without a kind is one of its
// own.
//
// The views are read in one walk of parallel runs of exchanges, as they are
// read here for the first time: there each view's place and each exchange's
// hash are found, and each exchange is compared with the latest of its hash
// the run met, its representative where alike. Kinds are then found among
// representatives, mostly a few exchanges read again and again.
ExchangeKinds exchange_kinds(const low::LowProgram& program,
                             std::span<const low::LogicalExchange* const> exchanges,
                             std::span<const std::size_t> view_begin) {
    const std::vector<std::size_t> shards = shard_kinds(program);
    struct Run {
        std::vector<std::uint32_t> places;
        std::vector<std::optional<std::uint64_t>> hashes;
        std::vector<std::size_t> representatives;
    };
    // Of each run, the latest exchange met of a few hashes.
    constexpr std::size_t RECENT_HASHES = 64;
    const std::vector<Run> runs = support::parallel_map_range(
        support::div_ceil(exchanges.size(), LOAD_RUN_EXCHANGES), [&](std::size_t run) {
            const std::size_t first = run * LOAD_RUN_EXCHANGES;
            const std::size_t last = std::min(first + LOAD_RUN_EXCHANGES, exchanges.size());
            Run own;
            // Reserved whole: the places of an exchange met earlier are read by address.
            own.places.reserve(view_begin[last] - view_begin[first]);
            own.hashes.reserve(last - first);
            own.representatives.reserve(last - first);
            std::array<std::pair<std::uint64_t, std::size_t>, RECENT_HASHES> recent;
            recent.fill({0, exchanges.size()});
            for (std::size_t index = first; index < last; ++index) {
                const low::LogicalExchange& exchange = *exchanges[index];
                const bool kind = has_kind(program, exchange);
                std::uint64_t hash =
                    low::fold_word(support::hash_seed, exchange.order.value.index());
                hash = low::fold_word(hash, exchange.destinations.size());
                const std::uint32_t* places = own.places.data() + own.places.size();
                for (std::size_t view = 0; view <= exchange.destinations.size(); ++view) {
                    const low::ShardView& shard_view =
                        view == 0 ? exchange.source : exchange.destinations[view - 1];
                    own.places.push_back(moved_by(program, shard_view).value_or(NOT_MOVED));
                    if (!kind) continue;
                    const bool moves = own.places.back() != NOT_MOVED;
                    hash = low::fold_word(low::fold_word(hash, shards[shard_view.shard.index()]),
                                          moves);
                    hash = low::fold_box(hash, shard_view.extents,
                                         &origin(program, {shard_view, moves}));
                }
                own.hashes.push_back(kind ? std::optional(hash) : std::nullopt);
                std::size_t representative = index;
                if (kind) {
                    auto& [latest_hash, latest] = recent[hash % RECENT_HASHES];
                    if (latest != exchanges.size() && latest_hash == hash &&
                        alike(program, shards, *exchanges[latest],
                              own.places.data() + (view_begin[latest] - view_begin[first]),
                              exchange, places)) {
                        representative = latest;
                    } else {
                        latest_hash = hash;
                        latest = index;
                    }
                }
                own.representatives.push_back(representative);
            }
            return own;
        });
    ExchangeKinds found;
    found.places.reserve(view_begin.back());
    std::vector<std::optional<std::uint64_t>> hashes;
    hashes.reserve(exchanges.size());
    std::vector<std::size_t> representatives;
    representatives.reserve(exchanges.size());
    for (const Run& run : runs) {
        found.places.insert(found.places.end(), run.places.begin(), run.places.end());
        hashes.insert(hashes.end(), run.hashes.begin(), run.hashes.end());
        representatives.insert(representatives.end(), run.representatives.begin(),
                               run.representatives.end());
    }

    // An exchange alike its representative is alike whatever its
    // representative is alike.
    found.kinds = support::first_met_kinds(hashes, [&](std::size_t first, std::size_t index) {
        const std::size_t a = representatives[first];
        const std::size_t b = representatives[index];
        return a == b || alike(program, shards, *exchanges[a], &found.places[view_begin[a]],
                               *exchanges[b], &found.places[view_begin[b]]);
    });
    return found;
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

// The phase's transfers as exchange lowering schedules them.
std::optional<std::vector<PendingTransfer>> placed_transfers(const low::LowProgram& program,
                                                             const place::Placement& placement,
                                                             const RepeatInputs& repeat_inputs,
                                                             const low::ExchangePhase& phase) {
    auto prepared = support::parallel_try_map(
        phase.transfers,
        [&](const low::LogicalExchange& exchange)
            -> std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> {
            return prepare_transfer(program, placement, exchange);
        });
    if (!prepared) return std::nullopt;
    std::vector<PendingTransfer> flat;
    for (auto& transfers : *prepared)
        flat.insert(flat.end(), std::make_move_iterator(transfers.begin()),
                    std::make_move_iterator(transfers.end()));
    std::vector<PendingTransfer> pending = coalesce_pending_transfers(std::move(flat));
    if (!attach_repeat_source_addresses(pending, repeat_inputs, placement)) return std::nullopt;
    return pending;
}

// Per transfer, whether the schedule may shift it behind another in memory:
// it sends out of a memory element its source tile also receives into in the
// phase, or delivers into one its destination also sends out of. None where a
// paired send may wait on its partner, a tile it does not touch.
std::optional<std::vector<bool>> exposed_transfers(std::span<const PendingTransfer> transfers,
                                                   std::uint16_t tile_count) {
    using TileElement = std::pair<std::uint16_t, target::MemoryElement>;
    std::vector<TileElement> reads;
    std::vector<TileElement> writes;
    const auto written = [](const PendingTransfer& transfer,
                            const target::exchange::TransferEndpoint& destination,
                            const auto& visit) {
        target::MemoryElements range =
            target::memory_elements_for_words(destination.address, transfer.physical.words);
        while (const auto element = range.next()) visit(TileElement{destination.tile, *element});
    };
    for (const PendingTransfer& transfer : transfers) {
        const auto& physical = transfer.physical;
        if (physical.width != target::exchange::TransferWidth::Word32) return std::nullopt;
        if (physical.source >= tile_count) return std::nullopt;
        for (const target::MemoryElement& element : transfer.source_elements)
            reads.emplace_back(physical.source, element);
        for (const target::exchange::TransferEndpoint& destination : physical.destinations) {
            if (destination.tile >= tile_count) return std::nullopt;
            written(transfer, destination,
                    [&](const TileElement& entry) { writes.push_back(entry); });
        }
    }
    const auto unique = [](std::vector<TileElement>& pairs) {
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    };
    unique(reads);
    unique(writes);
    std::vector<TileElement> shared;
    std::ranges::set_intersection(reads, writes, std::back_inserter(shared));
    std::vector<bool> exposed(transfers.size(), false);
    if (shared.empty()) return exposed;
    const auto is_shared = [&](const TileElement& entry) {
        return std::ranges::binary_search(shared, entry);
    };
    for (std::size_t index = 0; index < transfers.size(); ++index) {
        const PendingTransfer& transfer = transfers[index];
        bool hit =
            std::ranges::any_of(transfer.source_elements, [&](const target::MemoryElement& e) {
                return is_shared({transfer.physical.source, e});
            });
        for (const target::exchange::TransferEndpoint& destination : transfer.physical.destinations)
            written(transfer, destination,
                    [&](const TileElement& entry) { hit = hit || is_shared(entry); });
        exposed[index] = hit;
    }
    return exposed;
}

// The scheduler hands out, of the ready transfers, one with the earliest start
// its tiles' availabilities and its predecessors allow; handed-out starts never
// decrease. Take a transfer J handed out at s and any cycle t with
// ready(J) <= t < s, and the first transfer K handed out after t: J's
// predecessors came before K, so J was ready then, and started no later than
// K; so its source was still sending, or a destination still receiving, a
// transfer handed out at or before t. Each cycle of [ready(J), s) thus lies in
// a transfer on J's source's sends or a destination's receives, from its
// handed-out start to its payload's end: its stretch. Hence J completes by its
// latest predecessor's completion plus the stretches on its source's sends and
// its destinations' receives, and the phase ends an overhead later.
//
// A stretch is the payload and two overheads (the tails of the rows before it
// on its tiles, then its own), unless the transfer is shifted behind another in
// memory: then it ends at most that other one's stretch and an overhead later,
// and that other one is exposed too and handed out before it. So an exposed transfer's stretch
// is at most the stretches of all exposed transfers together.
std::optional<std::uint64_t> phase_cycles(const low::LowProgram& program,
                                          const place::Placement& placement,
                                          const RepeatInputs& repeat_inputs,
                                          const low::ExchangePhase& phase) {
    const auto transfers = placed_transfers(program, placement, repeat_inputs, phase);
    if (!transfers) return std::nullopt;
    const auto exposed = exposed_transfers(*transfers, program.tile_count);
    if (!exposed) return std::nullopt;

    const auto own_stretch = [](const PendingTransfer& transfer) {
        return std::uint64_t{transfer.physical.words} + 2 * TRANSFER_OVERHEAD_CYCLES;
    };
    // A shifted transfer also waits out the tail of the access it is shifted behind.
    std::uint64_t exposed_stretch = 0;
    for (std::size_t index = 0; index < transfers->size(); ++index)
        if ((*exposed)[index])
            exposed_stretch = saturating_add(
                exposed_stretch, own_stretch((*transfers)[index]) + TRANSFER_OVERHEAD_CYCLES);
    std::vector<std::uint64_t> sending(program.tile_count, 0);
    std::vector<std::uint64_t> receiving(program.tile_count, 0);
    for (std::size_t index = 0; index < transfers->size(); ++index) {
        const auto& physical = (*transfers)[index].physical;
        const std::uint64_t stretch =
            (*exposed)[index] ? exposed_stretch : own_stretch((*transfers)[index]);
        sending[physical.source] = saturating_add(sending[physical.source], stretch);
        for (const target::exchange::TransferEndpoint& destination : physical.destinations)
            receiving[destination.tile] = saturating_add(receiving[destination.tile], stretch);
    }
    // Hazards run from a transfer to a later one in the list.
    std::vector<std::vector<std::size_t>> predecessors(transfers->size());
    for (const auto& [before, after] : memory_dependencies(*transfers, program.tile_count))
        predecessors[after].push_back(before);
    std::vector<std::uint64_t> completion(transfers->size(), 0);
    std::uint64_t cycles = 0;
    for (std::size_t index = 0; index < transfers->size(); ++index) {
        const auto& physical = (*transfers)[index].physical;
        std::uint64_t ready = 0;
        for (const std::size_t before : predecessors[index])
            ready = std::max(ready, completion[before]);
        std::uint64_t done = saturating_add(ready, sending[physical.source]);
        for (const target::exchange::TransferEndpoint& destination : physical.destinations)
            done = saturating_add(done, receiving[destination.tile]);
        completion[index] = done;
        cycles = std::max(cycles, done);
    }
    return saturating_add(cycles, TRANSFER_OVERHEAD_CYCLES);
}

// A byte span of a view where placement put it on its tile: read by the
// phase's sends or written by its deliveries. Ordered by start, then end.
struct PlacedSpan {
    std::uint64_t start = 0;
    std::uint32_t bytes = 0;
    std::uint32_t write = 0;

    [[nodiscard]] std::uint64_t end() const { return start + bytes; }
    friend auto operator<=>(const PlacedSpan&, const PlacedSpan&) = default;
};

// Memory elements numbered in address order across both memory classes.
std::uint64_t element_number(std::uint64_t address) {
    if (address < target::TAVR_INTERLEAVED_MEMORY_BASE)
        return address / target::TAVR_STANDARD_ELEMENT_BYTES;
    return target::TAVR_INTERLEAVED_MEMORY_BASE / target::TAVR_STANDARD_ELEMENT_BYTES +
           (address - target::TAVR_INTERLEAVED_MEMORY_BASE) /
               target::TAVR_INTERLEAVED_ELEMENT_BYTES;
}

// Whether no written byte is touched by another span and no memory element
// the tile reads from is one it writes to. One tile's spans, sorted.
bool spans_apart(std::span<const PlacedSpan> spans) {
    std::uint64_t end = 0, written_end = 0, read_element = 0, written_element = 0;
    bool read_any = false, written_any = false;
    for (const PlacedSpan& span : spans) {
        const std::uint64_t first = element_number(span.start);
        const std::uint64_t last = element_number(span.end() - 1);
        if (span.write != 0) {
            if (span.start < end || (read_any && first <= read_element)) return false;
            written_end = std::max(written_end, span.end());
            written_element = written_any ? std::max(written_element, last) : last;
            written_any = true;
        } else {
            if (span.start < written_end || (written_any && first <= written_element)) return false;
            read_element = read_any ? std::max(read_element, last) : last;
            read_any = true;
        }
        end = std::max(end, span.end());
    }
    return true;
}

// Per shard, its placed address, or none.
std::vector<std::optional<std::uint32_t>> placed_addresses(const low::LowProgram& program,
                                                           const place::Placement& placement) {
    std::vector<std::optional<std::uint32_t>> addresses(program.shards.size());
    for (const auto& [shard, address] : placement.shard_addresses)
        if (shard.index() < addresses.size() && program.shards[shard.index()].id == shard)
            addresses[shard.index()] = address;
    return addresses;
}

}  // namespace

void ExchangeMessageCounts::keep_spans(CutBlock& block, const ExchangeCut& cut,
                                       std::size_t exchange) const {
    std::uint32_t begin = 0;
    for (std::size_t view = 0; view < cut.view_ends.size(); ++view) {
        const std::uint32_t moved = view_moved(exchange, view);
        for (std::uint32_t span = begin; span < cut.view_ends[view]; ++span) {
            storage::ByteSpan bytes = cut.view_spans[span];
            if (bytes.offset < moved)
                support::fail_invariant("a moved view's spans lie past its first element");
            bytes.offset -= moved;
            block.spans.push_back(bytes);
        }
        block.view_ends.push_back(block.spans.size());
        begin = cut.view_ends[view];
    }
}

std::uint32_t ExchangeMessageCounts::view_moved(std::size_t exchange, std::size_t view) const {
    const std::uint32_t moved = moved_[view_begin_[exchange] + view];
    return moved == NOT_MOVED ? 0 : moved;
}

std::expected<ExchangeMessageCounts, ExchangeLoweringError> ExchangeMessageCounts::count(
    const low::LowProgram& program) {
    ExchangeMessageCounts counts;
    counts.program_ = &program;
    counts.repeat_inputs_ = ZELK_TRY(repeat_input_rows(program));
    for (const auto& [argument, inputs] : counts.repeat_inputs_)
        counts.iterations_ = std::max<std::uint64_t>(counts.iterations_, inputs.size());

    // Messages are cut where the views' byte runs end, whatever the
    // addresses. They are not coalesced: a merged message costs no more words.
    counts.phase_starts_.reserve(program.exchange_phases.size() + 1);
    for (const low::ExchangePhase& phase : program.exchange_phases) {
        counts.phase_starts_.push_back(counts.exchanges_.size());
        for (const low::LogicalExchange& exchange : phase.transfers)
            counts.exchanges_.push_back(&exchange);
    }
    counts.phase_starts_.push_back(counts.exchanges_.size());
    counts.view_begin_.reserve(counts.exchanges_.size() + 1);
    counts.view_begin_.push_back(0);
    for (const low::LogicalExchange* exchange : counts.exchanges_)
        counts.view_begin_.push_back(counts.view_begin_.back() + 1 + exchange->destinations.size());
    ExchangeKinds kinds = exchange_kinds(program, counts.exchanges_, counts.view_begin_);
    counts.moved_ = std::move(kinds.places);
    counts.kinds_ = std::move(kinds.kinds);
    std::vector<std::size_t> representatives;
    for (std::size_t index = 0; index < counts.exchanges_.size(); ++index)
        if (counts.kinds_[index] == representatives.size()) representatives.push_back(index);
    // Kinds are cut in blocks, so a kind costs no arrays of its own. Kinds are
    // numbered as first met, so the lowest failing kind is the first failing
    // exchange's; every kind is cut, as each reports its own faults.
    const std::size_t block_count = support::div_ceil(representatives.size(), CUT_BLOCK_KINDS);
    counts.cut_blocks_ = ZELK_TRY(support::parallel_try_map_range(
        block_count, [&](std::size_t block) -> std::expected<CutBlock, ExchangeLoweringError> {
            const std::size_t first = block * CUT_BLOCK_KINDS;
            const std::size_t last = std::min(first + CUT_BLOCK_KINDS, representatives.size());
            CutBlock cuts;
            cuts.kinds.reserve(last - first);
            std::optional<ExchangeLoweringError> error;
            for (std::size_t kind = first; kind < last; ++kind) {
                auto cut = cut_exchange(program, *counts.exchanges_[representatives[kind]]);
                if (!cut || error) {
                    if (!cut && !error) error = std::move(cut.error());
                    continue;
                }
                cuts.kinds.push_back({message_cuts(cut->chunk_bytes),
                                      static_cast<std::uint32_t>(cuts.view_ends.size()),
                                      static_cast<std::uint32_t>(cut->view_ends.size())});
                counts.keep_spans(cuts, *cut, representatives[kind]);
            }
            if (error) return std::unexpected(std::move(*error));
            return cuts;
        }));
    counts.tally_phases();
    return counts;
}

const ExchangeMessageCounts::KindCut& ExchangeMessageCounts::kind_cut(std::size_t exchange) const {
    const std::size_t kind = kinds_[exchange];
    return cut_blocks_[kind / CUT_BLOCK_KINDS].kinds[kind % CUT_BLOCK_KINDS];
}

// What each tile does in each phase is the same with and without a placement:
// it is counted once, and a bound only adds each long phase's delay words to
// the tiles busy in it. A busy tile's words grow by its phase's delay words,
// and saturating sums come out alike in any order.
void ExchangeMessageCounts::tally_phases() {
    const low::LowProgram& program = *program_;
    // A shard outside the program fails exchange lowering; it lays no rows here.
    const auto tile_of = [&](low::LowShardId shard) {
        return shard.index() < program.shards.size() ? program.shards[shard.index()].tile
                                                     : program.tile_count;
    };
    phase_words_.assign(program.tile_count, 0);
    std::vector<TileMessages> tiles(program.tile_count);
    for (std::size_t phase = 0; phase + 1 < phase_starts_.size(); ++phase) {
        std::fill(tiles.begin(), tiles.end(), TileMessages{});
        std::uint64_t cycles = 0;
        for (std::size_t index = phase_starts_[phase]; index < phase_starts_[phase + 1]; ++index) {
            const low::LogicalExchange& exchange = *exchanges_[index];
            const MessageCuts& messages = kind_cut(index).messages;
            cycles = saturating_add(cycles, messages.cycles);
            if (const std::uint16_t tile = tile_of(exchange.source.shard); tile < tiles.size()) {
                TileMessages& source = tiles[tile];
                source.sends = saturating_add(source.sends, messages.messages);
                source.send_chunks = saturating_add(source.send_chunks, messages.send_chunks);
                if (repeat_inputs_.contains(exchange.source.shard))
                    source.repeat_sends = saturating_add(source.repeat_sends, messages.messages);
            }
            for (const low::ShardView& destination : exchange.destinations)
                if (const std::uint16_t tile = tile_of(destination.shard); tile < tiles.size())
                    tiles[tile].receives = saturating_add(tiles[tile].receives, messages.messages);
        }
        // One delay word covers a short phase however long it is found to be.
        const bool long_phase = cycles > target::exchange::MAXIMUM_DELAY_CYCLES;
        const std::uint64_t delay_words =
            long_phase
                ? 0
                : support::div_ceil<std::uint64_t>(cycles, target::exchange::MAXIMUM_DELAY_CYCLES);
        LongPhase busy{phase, cycles, {}};
        for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
            phase_words_[tile] = saturating_add(phase_words_[tile],
                                                phase_words(tiles[tile], delay_words, iterations_));
            if (long_phase && (tiles[tile].sends != 0 || tiles[tile].receives != 0))
                busy.busy_tiles.push_back(static_cast<std::uint16_t>(tile));
        }
        if (long_phase) long_phases_.push_back(std::move(busy));
    }
}

std::vector<std::uint64_t> ExchangeMessageCounts::bounds() const {
    return code_bounds(nullptr, PlacedPhaseLength::Loads);
}

std::vector<std::uint64_t> ExchangeMessageCounts::placed_bounds(const place::Placement& placement,
                                                                PlacedPhaseLength length) const {
    return code_bounds(&placement, length);
}

// Where no byte a transfer of the phase writes is touched by another of its
// transfers, and no memory element a tile sends out of is one it receives
// into, no transfer waits on another's memory nor is shifted behind one: each
// completes within its source's send load and its destinations' receive loads
// (see `phase_cycles`). The transfers' bytes lie in their views' spans, so
// spans apart keep them apart; and the uncoalesced messages' loads hold the
// transfers', since a merge saves an overhead. None where spans may meet, a
// send reads a repeat argument (its other iterations' inputs are read too) or
// a copy is planned by its geometry.
std::optional<std::uint64_t> ExchangeMessageCounts::load_cycles(const place::Placement& placement,
                                                                std::size_t begin,
                                                                std::size_t end) const {
    const low::LowProgram& program = *program_;
    const std::vector<std::optional<std::uint32_t>> addresses =
        placed_addresses(program, placement);
    const auto known = [&](low::LowShardId shard) {
        return shard.index() < program.shards.size() && program.shards[shard.index()].id == shard &&
               program.shards[shard.index()].tile < program.tile_count &&
               addresses[shard.index()].has_value();
    };
    const auto tile_of = [&](const low::ShardView& view) {
        return program.shards[view.shard.index()].tile;
    };

    // Each kind's views are spanned alike wherever they lie: the spans its
    // cut kept, each moved to its shard's address and, for a moved view, to
    // its place in the shard.
    const auto each_span = [&](std::size_t index, const auto& visit) {
        const low::LogicalExchange& exchange = *exchanges_[index];
        const std::size_t kind = kinds_[index];
        const CutBlock& block = cut_blocks_[kind / CUT_BLOCK_KINDS];
        const KindCut& cut = block.kinds[kind % CUT_BLOCK_KINDS];
        std::size_t span = cut.first_view == 0 ? 0 : block.view_ends[cut.first_view - 1];
        for (std::uint32_t view = 0; view < cut.views; ++view) {
            const low::ShardView& shard_view =
                view == 0 ? exchange.source : exchange.destinations[view - 1];
            const std::uint16_t tile = tile_of(shard_view);
            const std::uint64_t address =
                std::uint64_t{*addresses[shard_view.shard.index()]} + view_moved(index, view);
            for (; span < block.view_ends[cut.first_view + view]; ++span) {
                const storage::ByteSpan& bytes = block.spans[span];
                if (bytes.bytes != 0)
                    visit(tile, PlacedSpan{address + bytes.offset, bytes.bytes, view != 0});
            }
        }
    };
    // Each exchange is walked twice, in parallel over runs of exchanges: to
    // check it, count its spans per tile and load its tiles, then to bucket
    // its spans by tile and find when it completes. The loads are saturating
    // sums, the same in any order, and each run writes its spans where the
    // runs before it end, as one walk in order would.
    struct Run {
        bool loads_bound = true;
        // Per tile, its spans from this run; then where the run writes them.
        std::vector<std::size_t> spans;
        std::vector<std::uint64_t> sending;
        std::vector<std::uint64_t> receiving;
    };
    const std::size_t run_count = support::div_ceil(end - begin, LOAD_RUN_EXCHANGES);
    const auto run_range = [&](std::size_t run) {
        const std::size_t first = begin + run * LOAD_RUN_EXCHANGES;
        return std::pair(first, std::min(first + LOAD_RUN_EXCHANGES, end));
    };
    std::vector<Run> runs = support::parallel_map_range(run_count, [&](std::size_t run) {
        Run own{true, std::vector<std::size_t>(program.tile_count, 0),
                std::vector<std::uint64_t>(program.tile_count, 0),
                std::vector<std::uint64_t>(program.tile_count, 0)};
        const auto [first, last] = run_range(run);
        for (std::size_t index = first; index < last; ++index) {
            const low::LogicalExchange& exchange = *exchanges_[index];
            const KindCut& cut = kind_cut(index);
            if (exchange.order.get_if<low::ExchangeOrder::Planned>() ||
                repeat_inputs_.contains(exchange.source.shard) || !known(exchange.source.shard) ||
                !std::ranges::all_of(
                    exchange.destinations,
                    [&](const low::ShardView& view) { return known(view.shard); }) ||
                cut.views == 0) {
                own.loads_bound = false;
                return own;
            }
            each_span(index, [&](std::uint16_t tile, const PlacedSpan&) { ++own.spans[tile]; });
            const std::uint64_t stretch =
                saturating_add(cut.messages.cycles,
                               saturating_mul(cut.messages.messages, TRANSFER_OVERHEAD_CYCLES));
            own.sending[tile_of(exchange.source)] =
                saturating_add(own.sending[tile_of(exchange.source)], stretch);
            for (const low::ShardView& destination : exchange.destinations)
                own.receiving[tile_of(destination)] =
                    saturating_add(own.receiving[tile_of(destination)], stretch);
        }
        return own;
    });
    if (!std::ranges::all_of(runs, &Run::loads_bound)) return std::nullopt;
    // Tile t's spans end up in [ends[t - 1], ends[t]).
    std::vector<std::size_t> ends(program.tile_count, 0);
    std::vector<std::uint64_t> sending(program.tile_count, 0);
    std::vector<std::uint64_t> receiving(program.tile_count, 0);
    std::size_t placed = 0;
    for (std::size_t tile = 0; tile < program.tile_count; ++tile) {
        for (Run& run : runs) {
            const std::size_t count = run.spans[tile];
            run.spans[tile] = placed;
            placed += count;
            sending[tile] = saturating_add(sending[tile], run.sending[tile]);
            receiving[tile] = saturating_add(receiving[tile], run.receiving[tile]);
        }
        ends[tile] = placed;
    }
    std::vector<PlacedSpan> spans(placed);
    const std::vector<std::uint64_t> run_cycles =
        support::parallel_map_range(run_count, [&](std::size_t run) {
            std::vector<std::size_t>& next = runs[run].spans;
            std::uint64_t cycles = 0;
            const auto [first, last] = run_range(run);
            for (std::size_t index = first; index < last; ++index) {
                each_span(index, [&](std::uint16_t tile, const PlacedSpan& span) {
                    spans[next[tile]++] = span;
                });
                const low::LogicalExchange& exchange = *exchanges_[index];
                std::uint64_t done = sending[tile_of(exchange.source)];
                for (const low::ShardView& destination : exchange.destinations)
                    done = saturating_add(done, receiving[tile_of(destination)]);
                cycles = std::max(cycles, done);
            }
            return cycles;
        });
    const std::uint64_t cycles = run_cycles.empty() ? 0 : std::ranges::max(run_cycles);
    // Each tile sorts its own part of the spans, apart from every other tile's.
    const std::vector<std::uint8_t> apart =
        support::parallel_map_range(program.tile_count, [&](std::size_t tile) {
            const std::size_t first = tile == 0 ? 0 : ends[tile - 1];
            const auto own = std::span(spans).subspan(first, ends[tile] - first);
            std::sort(own.begin(), own.end());
            return std::uint8_t{spans_apart(own)};
        });
    if (std::ranges::find(apart, std::uint8_t{0}) != apart.end()) return std::nullopt;
    return saturating_add(cycles, TRANSFER_OVERHEAD_CYCLES);
}

std::optional<std::uint64_t> ExchangeMessageCounts::load_phase_cycles(
    const place::Placement& placement, std::size_t phase) const {
    // A phase the program lacks has no transfers.
    if (phase + 1 >= phase_starts_.size())
        return load_cycles(placement, exchanges_.size(), exchanges_.size());
    return load_cycles(placement, phase_starts_[phase], phase_starts_[phase + 1]);
}

std::vector<std::uint64_t> ExchangeMessageCounts::code_bounds(const place::Placement* placement,
                                                              PlacedPhaseLength length) const {
    const low::LowProgram& program = *program_;
    std::vector<std::uint64_t> words = phase_words_;
    for (const LongPhase& busy : long_phases_) {
        std::uint64_t cycles = busy.cycles;
        if (placement != nullptr) {
            const auto loads =
                load_cycles(*placement, phase_starts_[busy.phase], phase_starts_[busy.phase + 1]);
            if (loads) cycles = std::min(cycles, *loads);
            if (!loads || length == PlacedPhaseLength::Greedy)
                if (const auto greedy = phase_cycles(program, *placement, repeat_inputs_,
                                                     program.exchange_phases[busy.phase]))
                    cycles = std::min(cycles, *greedy);
        }
        const std::uint64_t delay_words =
            support::div_ceil<std::uint64_t>(cycles, target::exchange::MAXIMUM_DELAY_CYCLES);
        for (const std::uint16_t tile : busy.busy_tiles)
            words[tile] = saturating_add(words[tile], delay_words);
    }
    for (std::uint64_t& tile : words) tile = saturating_mul(tile, 4);
    return words;
}

std::expected<std::vector<std::uint64_t>, ExchangeLoweringError> exchange_code_bounds(
    const low::LowProgram& program) {
    return ZELK_TRY(ExchangeMessageCounts::count(program)).bounds();
}

std::expected<std::vector<std::uint64_t>, ExchangeLoweringError> placed_exchange_code_bounds(
    const low::LowProgram& program, const place::Placement& placement) {
    return ZELK_TRY(ExchangeMessageCounts::count(program))
        .placed_bounds(placement, PlacedPhaseLength::Greedy);
}

std::optional<std::uint64_t> greedy_phase_cycles(const low::LowProgram& program,
                                                 const place::Placement& placement,
                                                 std::size_t phase) {
    if (phase >= program.exchange_phases.size()) return std::nullopt;
    const auto repeat_inputs = repeat_input_rows(program);
    if (!repeat_inputs) return std::nullopt;
    return phase_cycles(program, placement, *repeat_inputs, program.exchange_phases[phase]);
}

}  // namespace zelk::codegen::exchange
