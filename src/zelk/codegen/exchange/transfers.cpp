/*
 * Turns a logical copy between shards into physical transfers of whole words, each contiguous in
 * the source and in every destination. The usual path pairs the byte spans of both sides, cuts
 * them where any side breaks off, and adds the placed addresses; a copy with a planned geometry is
 * expanded row by row instead. The same cut can be made without a placement, for its chunk sizes
 * and spans alone. Further passes over the finished list join neighbours, add a source address for
 * each repeat input, and find the tiles that receive just once. Errors come back as values, and a
 * transfer's source elements are rebuilt whenever its words or source addresses change.
 */
#include "zelk/codegen/exchange/transfers.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/target/exchange/rows.hpp"

namespace zelk::codegen::exchange {

namespace {

using E = ExchangeLoweringError;
using storage::ByteSpan;
using target::exchange::PhysicalTransfer;
using target::exchange::TransferEndpoint;
using target::exchange::TransferWidth;

// A multiple of 4, so cutting at this limit never splits a word.
constexpr std::uint32_t CHUNK_BYTES = target::exchange::MAXIMUM_TRANSFER_WORDS * 4;

// Gives the empty result of a checked sum or product its error, so that ZELK_TRY can pass it on.
template <class T>
std::expected<T, E> or_overflow(std::optional<T> value) {
    if (!value) return std::unexpected(E::Overflow{});
    return *value;
}

// Adds to what is there and drops no duplicates; refresh_source_elements() does that when several
// addresses are involved.
void append_elements(std::vector<target::MemoryElement>& elements, std::uint32_t address,
                     std::uint32_t words) {
    target::MemoryElements range = target::memory_elements_for_words(address, words);
    while (const auto element = range.next()) elements.push_back(*element);
}

// A shard id outside the program names no storage, so nothing can be placed for it.
std::expected<const low::LowShard*, E> find_shard(const low::LowProgram& program,
                                                  low::LowShardId id) {
    // Checked before indexing. The pointer returned leads into `program.shards` and holds only
    // while that vector is left alone.
    if (id.index() >= program.shards.size()) return std::unexpected(E::UnplacedShard{});
    return &program.shards[id.index()];
}

// A source shard on a tile the program does not have cannot hold placed data.
std::expected<const low::LowShard*, E> source_shard(const low::LowProgram& program,
                                                    low::LowShardId id) {
    const low::LowShard* shard = ZELK_TRY(find_shard(program, id));
    if (shard->tile >= program.tile_count) return std::unexpected(E::UnplacedShard{});
    return shard;
}

// A shard may exist without an address; that ends the lowering with an error rather than with a
// default address.
std::expected<std::uint32_t, E> placed_address(const place::Placement& placement,
                                               low::LowShardId id) {
    const auto found = placement.shard_addresses.find(id);
    if (found == placement.shard_addresses.end()) return std::unexpected(E::UnplacedShard{});
    return found->second;
}

// A read-only alias cannot be written through.
std::expected<const low::LowShard*, E> destination_shard(const low::LowProgram& program,
                                                         low::LowShardId id) {
    const low::LowShard* shard = ZELK_TRY(find_shard(program, id));
    if (shard->definition.get_if<low::ShardDefinition::Alias>())
        return std::unexpected(E::InvalidDestination{});
    return shard;
}

// Both orders describe the same view. Source and destinations must be listed with the same
// `logical`, or the n-th byte of one would be paired with a different element of the other.
std::expected<std::vector<ByteSpan>, E> spans_of(const low::LowShard& shard,
                                                 const low::ShardView& view, bool logical) {
    return logical ? ZELK_TRY(storage::logical_view_byte_spans(shard, view))
                   : ZELK_TRY(storage::view_byte_spans(shard, view));
}

// The sum is checked, so spans that exceed 32 bits report an overflow instead of wrapping to a
// total that might match by chance.
std::expected<std::uint32_t, E> total_bytes(std::span<const ByteSpan> spans) {
    std::uint32_t total = 0;
    for (const ByteSpan& span : spans)
        total = ZELK_TRY(or_overflow(support::checked_add(total, span.bytes)));
    return total;
}

// A destination's spans and how far the chunks so far have filled them.
struct Destination {
    const low::LowShard* shard = nullptr;
    // Stays 0 when the spans are paired without a placement.
    std::uint32_t address = 0;
    std::vector<ByteSpan> spans;
    // The span being filled and the bytes of it already used. A full span moves `span` on and sets
    // `consumed` back to 0, so a chunk always begins inside a span.
    std::size_t span = 0;
    std::uint32_t consumed = 0;
};

// The byte spans of an exchange's source and destinations in the order the
// phase pairs them: stored order where every destination lists its elements
// in the source's, logical order otherwise.
struct PairedSpans {
    // Tells cut_exchange() whether the spans held here are in stored order or must be computed
    // again.
    bool logical = false;
    const low::LowShard* source = nullptr;
    std::uint32_t source_address = 0;
    std::vector<ByteSpan> source_spans;
    std::vector<Destination> destinations;
};

// With a placement, the shards' addresses too (each checked where the shard
// is first met); without, every address is 0.
std::expected<PairedSpans, E> paired_spans(const low::LowProgram& program,
                                           const low::LogicalExchange& exchange,
                                           const place::Placement* placement) {
    const low::LowShard& source = *ZELK_TRY(source_shard(program, exchange.source.shard));
    // Elements keep their coordinates: the phase pairs them in logical order
    // wherever a destination does not list them in the source's stored order.
    bool logical = false;
    // Only a semantic order asks for elements to keep their coordinates. With any other order that
    // gets here, the bytes are paired as they are stored.
    if (exchange.order.get_if<low::ExchangeOrder::Semantic>()) {
        for (const low::ShardView& view : exchange.destinations) {
            const low::LowShard& shard = *ZELK_TRY(find_shard(program, view.shard));
            // One destination with another order switches the whole exchange, because all
            // destinations are paired with a single list of source spans.
            if (!ZELK_TRY(storage::stored_in_one_order(source, exchange.source, shard, view)))
                logical = true;
        }
    }
    PairedSpans paired{logical, &source, 0, {}, {}};
    if (placement) paired.source_address = ZELK_TRY(placed_address(*placement, source.id));
    paired.destinations.reserve(exchange.destinations.size());
    for (const low::ShardView& view : exchange.destinations) {
        // Stricter than the lookup in the loop above: here an alias is refused too, as its storage
        // would be written.
        const low::LowShard& shard = *ZELK_TRY(destination_shard(program, view.shard));
        const std::uint32_t address =
            placement ? ZELK_TRY(placed_address(*placement, shard.id)) : 0;
        paired.destinations.push_back({&shard, address, ZELK_TRY(spans_of(shard, view, logical))});
    }
    // Without a destination there is no size to match, so this counts as a mismatch.
    if (paired.destinations.empty()) return std::unexpected(E::SizeMismatch{});
    paired.source_spans = ZELK_TRY(spans_of(source, exchange.source, logical));
    const std::uint32_t total = ZELK_TRY(total_bytes(paired.source_spans));
    // Every destination takes the whole source, so each total must equal it: a source of 64 bytes
    // with destinations of 64 and 32 is refused before anything is cut.
    for (const Destination& destination : paired.destinations)
        if (ZELK_TRY(total_bytes(destination.spans)) != total)
            return std::unexpected(E::SizeMismatch{});
    return paired;
}

// Cuts the paired spans into transfers, each contiguous in the source and in
// every destination and at most CHUNK_BYTES: `emit`(source offset, bytes)
// sees each in order, with every destination's current span and fill.
template <class Emit>
std::expected<void, E> walk_chunks(PairedSpans& paired, const Emit& emit) {
    // The cursor in the source, kept like the one in each destination: `consumed` bytes of the
    // current span are already sent.
    std::size_t span_index = 0;
    std::uint32_t consumed = 0;
    while (span_index < paired.source_spans.size()) {
        const ByteSpan& span = paired.source_spans[span_index];
        // An aligned start and chunks of whole words keep every later chunk in the span aligned as
        // well.
        if (span.bytes == 0 || span.offset % 4 != 0) return std::unexpected(E::UnalignedPayload{});
        // Begins with what is left of the source span and shrinks to the shortest rest among the
        // destinations. A source span of 64 bytes against destination spans of 24 and 40 gives
        // chunks of 24 and 40, if the limit allows them.
        std::uint32_t chunk = std::min(span.bytes - consumed, CHUNK_BYTES);
        for (const Destination& destination : paired.destinations) {
            if (destination.span >= destination.spans.size())
                return std::unexpected(E::SizeMismatch{});
            const ByteSpan& target_span = destination.spans[destination.span];
            if (target_span.offset % 4 != 0) return std::unexpected(E::UnalignedPayload{});
            chunk = std::min(chunk, target_span.bytes - destination.consumed);
        }
        // An empty destination span gives a chunk of 0, which would never advance the cursors;
        // other sizes must be whole words.
        if (chunk == 0 || chunk % 4 != 0) return std::unexpected(E::UnalignedPayload{});

        const std::uint32_t source_offset =
            ZELK_TRY(or_overflow(support::checked_add(span.offset, consumed)));
        // Must run before the cursors move, because the callers read each destination's `span` and
        // `consumed` to find where this chunk lands.
        ZELK_TRY(emit(source_offset, chunk));

        consumed += chunk;
        if (consumed == span.bytes) {
            ++span_index;
            consumed = 0;
        }
        for (Destination& destination : paired.destinations) {
            destination.consumed += chunk;
            // Spans may end at different times: with 24 bytes sent, a destination span of 24 is
            // finished while one of 64 stays current.
            if (destination.consumed == destination.spans[destination.span].bytes) {
                ++destination.span;
                destination.consumed = 0;
            }
        }
    }
    // The source is used up, so every destination must be too; a span left over would never be
    // written.
    for (const Destination& destination : paired.destinations)
        if (destination.span != destination.spans.size() || destination.consumed != 0)
            return std::unexpected(E::SizeMismatch{});
    return {};
}

// Builds a transfer with one source address. `bytes` must be a multiple of 4, since the division
// would drop the rest; both cutting paths check this before they call.
PendingTransfer pending(std::uint16_t source_tile, std::uint32_t source_address,
                        std::vector<TransferEndpoint> endpoints, std::uint32_t bytes,
                        low::LowShardId source_shard, std::uint32_t source_offset) {
    PendingTransfer transfer{
        PhysicalTransfer{
            source_tile, {source_address}, std::move(endpoints), bytes / 4, TransferWidth::Word32},
        source_shard,
        source_offset,
        {}};
    append_elements(transfer.source_elements, source_address, bytes / 4);
    return transfer;
}

// Whether `next` continues `previous` in the source and in every destination.
bool continues(const PendingTransfer& previous, const PendingTransfer& next) {
    // A transfer of 16 words from source offset 0 is continued only by one from offset 64 of the
    // same shard, with each address 64 bytes further on too.
    const PhysicalTransfer& a = previous.physical;
    const PhysicalTransfer& b = next.physical;
    if (a.source != b.source || a.width != b.width || previous.source_shard != next.source_shard)
        return false;
    const auto bytes = support::checked_mul(a.words, std::uint32_t{4});
    if (!bytes) return false;
    const auto follows = [&](std::uint32_t before, std::uint32_t after) {
        // A sum that overflows is empty and equals no address, so the two are kept apart.
        return support::checked_add(before, *bytes) == after;
    };
    if (!follows(previous.source_offset, next.source_offset)) return false;
    if (a.destinations.size() != b.destinations.size() ||
        a.source_addresses.size() != b.source_addresses.size())
        return false;
    // With several source addresses each must continue, or the joined transfer would read wrong
    // bytes in some iteration.
    for (std::size_t i = 0; i < a.source_addresses.size(); ++i)
        if (!follows(a.source_addresses[i], b.source_addresses[i])) return false;
    // Destinations are compared by position, so the same tiles in another order do not count as a
    // continuation.
    for (std::size_t i = 0; i < a.destinations.size(); ++i) {
        if (a.destinations[i].tile != b.destinations[i].tile ||
            !follows(a.destinations[i].address, b.destinations[i].address))
            return false;
    }
    // The joined transfer must still fit the limit that the chunks were cut to.
    const auto words = support::checked_add(a.words, b.words);
    return words && *words <= target::exchange::MAXIMUM_TRANSFER_WORDS;
}

}  // namespace

// The source comes first, then the destinations in their order. A tile that occurs twice is listed
// twice.
std::vector<std::uint16_t> PendingTransfer::tiles() const {
    std::vector<std::uint16_t> tiles;
    tiles.reserve(physical.destinations.size() + 1);
    tiles.push_back(physical.source);
    for (const TransferEndpoint& destination : physical.destinations)
        tiles.push_back(destination.tile);
    return tiles;
}

// Rebuilds the list from all source addresses. It must follow any change of `words` or
// `source_addresses`, or the elements would describe the old range.
void PendingTransfer::refresh_source_elements() {
    source_elements.clear();
    for (const std::uint32_t address : physical.source_addresses)
        append_elements(source_elements, address, physical.words);
    // Sorted first because std::unique drops only equal neighbours; ranges from several addresses
    // can touch the same element.
    std::sort(source_elements.begin(), source_elements.end());
    source_elements.erase(std::unique(source_elements.begin(), source_elements.end()),
                          source_elements.end());
}

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_transfer(
    const low::LowProgram& program, const place::Placement& placement,
    const low::LogicalExchange& exchange) {
    // A planned copy brings its own rows and strides, so no spans are paired for it.
    if (const auto* planned = exchange.order.get_if<low::ExchangeOrder::Planned>())
        return prepare_planned_transfer(program, placement, exchange, planned->geometry);

    PairedSpans paired = ZELK_TRY(paired_spans(program, exchange, &placement));
    std::vector<PendingTransfer> transfers;
    ZELK_TRY(walk_chunks(paired, [&](std::uint32_t source_offset,
                                     std::uint32_t chunk) -> std::expected<void, E> {
        const std::uint32_t address =
            ZELK_TRY(or_overflow(support::checked_add(paired.source_address, source_offset)));
        std::vector<TransferEndpoint> endpoints;
        endpoints.reserve(paired.destinations.size());
        for (const Destination& destination : paired.destinations) {
            const ByteSpan& target_span = destination.spans[destination.span];
            // The landing address is the shard's address, the span's offset and the bytes already
            // filled: 4096 + 32 + 24 = 4152. An overflow in the first sum is passed on as an empty
            // value, so both sums end in the same error.
            const auto offset = support::checked_add(target_span.offset, destination.consumed);
            const std::uint32_t landing = ZELK_TRY(or_overflow(
                offset ? support::checked_add(destination.address, *offset) : offset));
            endpoints.push_back({destination.shard->tile, landing});
        }
        // The offset within the shard is kept beside the address, as
        // attach_repeat_source_addresses() adds it to other bases later.
        transfers.push_back(pending(paired.source->tile, address, std::move(endpoints), chunk,
                                    paired.source->id, source_offset));
        return {};
    }));
    return transfers;
}

std::expected<ExchangeCut, ExchangeLoweringError> cut_exchange(
    const low::LowProgram& program, const low::LogicalExchange& exchange) {
    ExchangeCut cut;
    if (const auto* planned = exchange.order.get_if<low::ExchangeOrder::Planned>()) {
        const CopyGeometry& geometry = planned->geometry;
        // Follows the row cut of prepare_planned_transfer(): a row 8 bytes longer than the limit
        // gives one full chunk and one of 8. Chunks never run across rows, and no view spans are
        // recorded on this path.
        for (std::uint32_t row = 0; row < geometry.rows; ++row)
            for (std::uint32_t copied = 0; copied < geometry.row_bytes;) {
                cut.chunk_bytes.push_back(std::min(geometry.row_bytes - copied, CHUNK_BYTES));
                copied += cut.chunk_bytes.back();
            }
        return cut;
    }
    // No placement is needed, because the cut depends only on offsets within the shards; all
    // addresses stay 0 and are not read.
    PairedSpans paired = ZELK_TRY(paired_spans(program, exchange, nullptr));
    ZELK_TRY(walk_chunks(paired, [&](std::uint32_t, std::uint32_t chunk) -> std::expected<void, E> {
        cut.chunk_bytes.push_back(chunk);
        return {};
    }));
    // Joins the span lists into one vector and notes where each ends, the source first and then
    // the destinations. A source with 2 spans and a destination with 3 give ends of 2 and 5.
    const auto keep = [&](std::span<const ByteSpan> spans) {
        cut.view_spans.insert(cut.view_spans.end(), spans.begin(), spans.end());
        cut.view_ends.push_back(static_cast<std::uint32_t>(cut.view_spans.size()));
    };
    // The spans at hand are already in stored order, and walk_chunks() moved only the cursors, not
    // the spans.
    if (!paired.logical) {
        keep(paired.source_spans);
        for (const Destination& destination : paired.destinations) keep(destination.spans);
        return cut;
    }
    // The chunks were cut in logical order, so the stored spans are computed here anew. A view
    // that has none is no error: the chunks remain valid without them.
    const auto stored = [&](const low::LowShard& shard, const low::ShardView& view) {
        const auto spans = storage::view_byte_spans(shard, view);
        if (spans) keep(*spans);
        return spans.has_value();
    };
    bool spanned = stored(*paired.source, exchange.source);
    // Stops at the first view without spans. The index fits both lists because paired_spans() adds
    // one destination per view, in order.
    for (std::size_t index = 0; spanned && index < exchange.destinations.size(); ++index)
        spanned = stored(*paired.destinations[index].shard, exchange.destinations[index]);
    // Drops a partial result, so that a reader finds either the spans of every view or none.
    if (!spanned) {
        cut.view_spans.clear();
        cut.view_ends.clear();
    }
    return cut;
}

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_planned_transfer(
    const low::LowProgram& program, const place::Placement& placement,
    const low::LogicalExchange& exchange, const CopyGeometry& geometry) {
    const low::LowShard& source = *ZELK_TRY(source_shard(program, exchange.source.shard));
    const std::uint32_t source_address = ZELK_TRY(placed_address(placement, source.id));

    struct Target {
        const low::LowShard* shard;
        std::uint32_t address;
        // Filled in once the geometry is known to be usable; until then it is 0.
        std::uint32_t limit = 0;
    };
    std::vector<Target> targets;
    targets.reserve(exchange.destinations.size());
    for (const low::ShardView& view : exchange.destinations) {
        const low::LowShard* shard = ZELK_TRY(destination_shard(program, view.shard));
        targets.push_back({shard, ZELK_TRY(placed_address(placement, shard->id))});
    }
    // Offsets and row length must be whole words, and there must be something to copy and
    // somewhere to put it. All these cases share one error.
    if (targets.empty() || geometry.rows == 0 || geometry.row_bytes == 0 ||
        geometry.source_offset % 4 != 0 || geometry.destination_offset % 4 != 0 ||
        geometry.row_bytes % 4 != 0)
        return std::unexpected(E::UnalignedPayload{});

    const std::uint32_t source_limit = ZELK_TRY(storage::shard_storage_bytes(source));
    for (Target& target : targets)
        target.limit = ZELK_TRY(storage::shard_storage_bytes(*target.shard));
    // A copy's rows are distinct bytes of both storages: more bytes than a
    // storage holds cannot be planned, and would not be expanded row by row.
    const auto holds_rows = [&](const Target& target) { return geometry.bytes() <= target.limit; };
    // Comes before the expansion, so a huge row count is refused without building a list of
    // transfers for it.
    if (geometry.bytes() > source_limit || !std::ranges::all_of(targets, holds_rows))
        return std::unexpected(E::UnalignedPayload{});

    // Whether [offset + copied, + chunk) stays inside a storage of `limit` bytes.
    const auto inside = [](std::uint32_t offset, std::uint32_t copied, std::uint32_t chunk,
                           std::uint32_t limit) {
        // Both sums are checked, and an overflow counts as outside. With a limit of 128, offset 64
        // with 32 bytes copied and a chunk of 32 ends at exactly 128 and is inside.
        const auto start = support::checked_add(offset, copied);
        const auto end = start ? support::checked_add(*start, chunk) : start;
        return end && *end <= limit;
    };

    std::vector<PendingTransfer> transfers;
    for (std::uint32_t row = 0; row < geometry.rows; ++row) {
        // A row begins at the offset plus its number times the stride: offset 16 and stride 128
        // put row 2 at 272. Product and sum are checked apart, and an empty product is passed on
        // as an overflow.
        const auto source_step = support::checked_mul(row, geometry.source_stride);
        const auto destination_step = support::checked_mul(row, geometry.destination_stride);
        const std::uint32_t source_row = ZELK_TRY(
            or_overflow(source_step ? support::checked_add(geometry.source_offset, *source_step)
                                    : source_step));
        const std::uint32_t destination_row = ZELK_TRY(or_overflow(
            destination_step ? support::checked_add(geometry.destination_offset, *destination_step)
                             : destination_step));
        std::uint32_t copied = 0;
        while (copied < geometry.row_bytes) {
            const std::uint32_t chunk = std::min(geometry.row_bytes - copied, CHUNK_BYTES);
            // Checked for each chunk, since the test of the total size says nothing about strides
            // that lead past the end of the storage.
            if (chunk % 4 != 0 || !inside(source_row, copied, chunk, source_limit))
                return std::unexpected(E::UnalignedPayload{});
            for (const Target& target : targets)
                if (!inside(destination_row, copied, chunk, target.limit))
                    return std::unexpected(E::UnalignedPayload{});

            // Both sums stay inside a 32-bit storage size, checked above.
            const std::uint32_t source_offset = source_row + copied;
            // The range check covered offsets within the storage only; adding the shard's address
            // can still overflow.
            const std::uint32_t address =
                ZELK_TRY(or_overflow(support::checked_add(source_address, source_offset)));
            std::vector<TransferEndpoint> endpoints;
            endpoints.reserve(targets.size());
            for (const Target& target : targets) {
                endpoints.push_back(
                    {target.shard->tile, ZELK_TRY(or_overflow(support::checked_add(
                                             target.address, destination_row + copied)))});
            }
            // Each row gives transfers of its own, even where the stride equals the row length.
            // coalesce_pending_transfers() can join those afterwards.
            transfers.push_back(pending(source.tile, address, std::move(endpoints), chunk,
                                        source.id, source_offset));
            copied += chunk;
        }
    }
    return transfers;
}

// Joins neighbours only and keeps the order of the list, so a continuation further down stays a
// separate transfer.
std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers) {
    // Merged in place: a busy phase's list is tens of megabytes, and a second
    // one would be fresh memory to fault in.
    std::size_t merged = 0;
    for (std::size_t at = 0; at < transfers.size(); ++at) {
        // Compares with the last transfer kept, which may already have grown, so a run of three
        // pieces ends up as one as long as it fits the limit.
        if (merged > 0 && continues(transfers[merged - 1], transfers[at])) {
            transfers[merged - 1].physical.words += transfers[at].physical.words;
            // The word count has grown, so the elements must cover the added range too.
            transfers[merged - 1].refresh_source_elements();
            continue;
        }
        // Skips moving an element onto itself. If the second of three transfers joins the first,
        // the third moves from slot 2 to slot 1.
        if (merged != at) transfers[merged] = std::move(transfers[at]);
        ++merged;
    }
    // Behind `merged` lie only transfers that were joined or moved away.
    transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(merged), transfers.end());
    return transfers;
}

// Changes the transfers in place: when one fails, those before it already have their new
// addresses, so the list is not to be used after an error.
std::expected<void, ExchangeLoweringError> attach_repeat_source_addresses(
    std::vector<PendingTransfer>& transfers, const RepeatInputs& repeat_inputs,
    const place::Placement& placement) {
    for (PendingTransfer& transfer : transfers) {
        // A shard without repeat inputs keeps its single source address.
        const auto entry = repeat_inputs.find(transfer.source_shard);
        if (entry == repeat_inputs.end()) continue;
        std::vector<std::uint32_t> addresses;
        addresses.reserve(entry->second.size());
        for (const low::LowShardId input : entry->second) {
            // Each input holds the same data layout offset for offset: inputs at 1024 and 2048
            // with an offset of 64 give the addresses 1088 and 2112.
            const std::uint32_t base = ZELK_TRY(placed_address(placement, input));
            addresses.push_back(
                ZELK_TRY(or_overflow(support::checked_add(base, transfer.source_offset))));
        }
        // The argument's data is sent from where the first iteration's input lies.
        if (addresses.empty() || addresses.front() != transfer.physical.source_address())
            return std::unexpected(E::IncompatibleRepeatRows{});
        // After this the elements cover the reads of every iteration, not just those of the first.
        transfer.physical.source_addresses = std::move(addresses);
        transfer.refresh_source_elements();
    }
    return {};
}

// Gives a tile the address of its reception if it has exactly one and that comes from a transfer
// with one destination. All receptions must be counted first, since a later transfer may reach the
// same tile.
std::expected<std::vector<std::optional<std::uint32_t>>, ExchangeLoweringError> incoming_bases(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
    std::vector<std::uint32_t> receptions(tile_count, 0);
    for (const PendingTransfer& transfer : transfers) {
        for (const TransferEndpoint& destination : transfer.physical.destinations) {
            // Must come before the tile is used as an index, here and in the second loop.
            if (destination.tile >= tile_count) return std::unexpected(E::InvalidDestination{});
            ++receptions[destination.tile];
        }
    }
    std::vector<std::optional<std::uint32_t>> bases(tile_count);
    for (const PendingTransfer& transfer : transfers) {
        // A multicast was counted above but never sets a base, so a tile reached only by one stays
        // empty, like a tile with no reception or several.
        if (transfer.physical.destinations.size() != 1) continue;
        const TransferEndpoint& destination = transfer.physical.destinations.front();
        if (receptions[destination.tile] == 1) bases[destination.tile] = destination.address;
    }
    return bases;
}

}  // namespace zelk::codegen::exchange

// The doubled braces print as single ones around the fields.
fmt::format_context::iterator fmt::formatter<zelk::codegen::exchange::PendingTransfer>::format(
    const zelk::codegen::exchange::PendingTransfer& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "PendingTransfer {{ physical: {}, source_shard: {}, source_offset: {}, "
                          "source_elements: [{}] }}",
                          value.physical, value.source_shard, value.source_offset,
                          fmt::join(value.source_elements, ", "));
}
