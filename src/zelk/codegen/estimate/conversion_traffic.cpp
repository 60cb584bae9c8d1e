#include "zelk/codegen/estimate/conversion_traffic.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/estimate/region_holders.hpp"
#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/hash.hpp"

namespace zelk::codegen::estimate {
namespace {

using support::saturating_add;
using support::saturating_mul;

// Bytes and fragments summed over a group of pieces.
struct Load {
    std::uint64_t bytes = 0;
    std::uint64_t fragments = 0;

    void add(std::uint64_t more_bytes, std::uint64_t more_fragments) {
        bytes = saturating_add(bytes, more_bytes);
        fragments = saturating_add(fragments, more_fragments);
    }
};

// Per sending tile (indexed by tile), then per bus: the maxima of both and the
// bus loads. Tiles that send nothing hold zero loads, which change no maximum
// and load no bus.
void add_source_figures(std::span<const Load> tiles, ConversionTraffic& traffic) {
    for (std::size_t first = 0; first < tiles.size(); first += 2) {
        Load bus = tiles[first];
        if (first + 1 < tiles.size()) {
            const Load& second = tiles[first + 1];
            traffic.maximum_source_payload_bytes =
                std::max(traffic.maximum_source_payload_bytes, second.bytes);
            traffic.maximum_source_fragments =
                std::max(traffic.maximum_source_fragments, second.fragments);
            bus.add(second.bytes, second.fragments);
        }
        traffic.maximum_source_payload_bytes =
            std::max(traffic.maximum_source_payload_bytes, tiles[first].bytes);
        traffic.maximum_source_fragments =
            std::max(traffic.maximum_source_fragments, tiles[first].fragments);
        traffic.maximum_source_bus_payload_bytes =
            std::max(traffic.maximum_source_bus_payload_bytes, bus.bytes);
        traffic.maximum_source_bus_fragments =
            std::max(traffic.maximum_source_bus_fragments, bus.fragments);
        add_endpoint_load(traffic.source_bus_loads, static_cast<std::uint16_t>(first / 2),
                          bus.bytes, bus.fragments);
    }
}

// Adds `load` to the entry of `tile` in `tiles`, growing it with zeros first.
void add_tile_load(std::vector<Load>& tiles, std::uint16_t tile, const Load& load) {
    if (tiles.size() <= tile) tiles.resize(std::size_t{tile} + 1);
    tiles[tile].add(load.bytes, load.fragments);
}

// A mapping stands for its piece: mappings with equal source shard, region and
// copy list (every geometry field) carry the same data. The hash reads the
// source shard and the piece's box packed into a few words: mappings that
// share both almost always share their copies too.
struct PieceHash {
    std::size_t operator()(const ConversionMapping* mapping) const noexcept {
        // One multiply per word, mixed once at the end: the table only needs
        // pieces spread over its slots.
        std::uint64_t hash = mapping->source_shard ^ (std::uint64_t{mapping->copies.size()} << 32);
        for (const ShardExtent& extent : mapping->region) {
            hash = (hash ^ ((std::uint64_t{extent.start} << 32) | extent.logical_end)) *
                   0x9e3779b97f4a7c15ULL;
        }
        return static_cast<std::size_t>(support::hash_combine(support::hash_seed, hash));
    }
};

// Field-by-field equality of two copies, with the fields that hold no padding
// compared as two blocks of bytes: most mappings of a conversion repeat a piece
// sent to several tiles, and each repetition compares its whole copy list.
static_assert(std::is_standard_layout_v<CopyGeometry> && sizeof(CopyGeometry) == 32 &&
              offsetof(CopyGeometry, contiguous_axes) == 8 &&
              offsetof(CopyGeometry, repeated_axis) == 12 && offsetof(CopyGeometry, rows) == 16 &&
              sizeof(CopyGeometry::contiguous_axes) == 4);
bool same_copy(const CopyGeometry& left, const CopyGeometry& right) noexcept {
    const auto* a = reinterpret_cast<const unsigned char*>(&left);
    const auto* b = reinterpret_cast<const unsigned char*>(&right);
    return std::memcmp(a, b, 12) == 0 && std::memcmp(a + 16, b + 16, 16) == 0 &&
           left.repeated_axis == right.repeated_axis;
}

// Equal copy lists. Lists with identical bytes hold equal copies; others may
// still be equal (padding bytes take no part) and are compared field by field.
bool same_copies(const std::vector<CopyGeometry>& left,
                 const std::vector<CopyGeometry>& right) noexcept {
    if (left.size() != right.size()) return false;
    if (left.empty() ||
        std::memcmp(left.data(), right.data(), left.size() * sizeof(CopyGeometry)) == 0)
        return true;
    return std::equal(left.begin(), left.end(), right.begin(), same_copy);
}

struct PieceEqual {
    bool operator()(const ConversionMapping* left, const ConversionMapping* right) const noexcept {
        return left->source_shard == right->source_shard && left->region == right->region &&
               same_copies(left->copies, right->copies);
    }
};

struct Piece {
    std::uint16_t source_tile = 0;
    Load load;
};

// The first mapping of each distinct piece, in an open-addressed table of a
// power-of-two size that holds at most half as many pieces as slots.
class DistinctPieces {
  public:
    DistinctPieces(std::span<const ConversionMapping> mappings, std::size_t capacity)
        : mappings_(mappings) {
        std::size_t slots = 16;
        while (slots < 2 * capacity) slots *= 2;
        slots_.assign(slots, 0);
        pieces_.reserve(capacity);
        indexes_.reserve(capacity);
    }

    // The piece of mapping `index` (of the span the table was made for): the
    // one found, whose copies and so whose load are the mapping's, or a new
    // one with the load `load_of()` gives.
    template <class LoadOf>
    const Piece& find_or_insert(std::size_t index, LoadOf load_of) {
        const ConversionMapping* mapping = &mappings_[index];
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = PieceHash{}(mapping)&mask;; slot = (slot + 1) & mask) {
            if (slots_[slot] == 0) {
                slots_[slot] = static_cast<std::uint32_t>(pieces_.size() + 1);
                indexes_.push_back(index);
                pieces_.push_back(Piece{.source_tile = mapping->source_tile, .load = load_of()});
                return pieces_.back();
            }
            const std::size_t piece = slots_[slot] - 1;
            if (PieceEqual{}(&mappings_[indexes_[piece]], mapping)) return pieces_[piece];
        }
    }

    [[nodiscard]] const std::vector<Piece>& pieces() const { return pieces_; }

  private:
    std::span<const ConversionMapping> mappings_;
    // 1 + the position of the slot's piece; 0 for a free slot.
    std::vector<std::uint32_t> slots_;
    std::vector<Piece> pieces_;
    // The mapping each piece was first seen in.
    std::vector<std::size_t> indexes_;
};

// A remote intersection and the tile that sends it.
struct RemotePiece {
    std::uint16_t sender = 0;
    TensorRegion region;

    friend bool operator==(const RemotePiece&, const RemotePiece&) = default;
};

struct RemotePieceHash {
    std::size_t operator()(const RemotePiece& piece) const noexcept {
        return static_cast<std::size_t>(support::hash_combine(
            support::hash_combine(support::hash_seed, piece.sender), piece.region.hash()));
    }
};

struct Intersection {
    TensorRegion region;
    const RegionHolders::Group* source = nullptr;
    std::uint64_t bytes = 0;
};

// The bytes and transfer chunks of a copy list.
Load copy_load(std::span<const CopyGeometry> copies, std::uint64_t chunk_bytes) {
    Load load;
    for (const CopyGeometry& copy : copies) {
        // Most rows fit one chunk: spare them the division.
        const std::uint64_t chunks =
            copy.row_bytes <= chunk_bytes
                ? (copy.row_bytes != 0 ? 1 : 0)
                : support::div_ceil<std::uint64_t>(copy.row_bytes, chunk_bytes);
        load.add(copy.bytes(), saturating_mul(copy.rows, chunks));
    }
    return load;
}

struct DestinationTotals {
    std::uint64_t total_bytes = 0;
    std::uint64_t remote_bytes = 0;
    std::uint64_t local_bytes = 0;
    std::uint64_t pieces = 0;
};

// The sums of a conversion's mappings, taken one mapping at a time in any
// order, and of its distinct remote pieces.
// The lists a `TrafficSums` fills as it goes, emptied when one starts: kept
// per thread, a board conversion's lists grow once rather than every time.
struct SumBuffers {
    std::vector<DestinationTotals> table;
    std::vector<ExchangeEndpointLoad> incoming;
    std::vector<Load> tiles;
};

class TrafficSums {
  public:
    // Destination shards below `dense_shards` are summed in a table.
    TrafficSums(std::uint64_t dense_shards, SumBuffers& buffers)
        : dense_shards_(dense_shards),
          table_(buffers.table),
          incoming_(buffers.incoming),
          tiles_(buffers.tiles) {
        table_.clear();
        incoming_.clear();
        tiles_.clear();
    }

    void add_local(std::uint32_t shard, const Load& load, std::size_t copies) {
        DestinationTotals& destination = totals(shard, load);
        destination.local_bytes = saturating_add(destination.local_bytes, load.bytes);
        traffic_.maximum_local_intersections =
            std::max<std::uint64_t>(traffic_.maximum_local_intersections, copies);
    }

    void add_remote(std::uint32_t shard, std::uint16_t tile, const Load& load) {
        DestinationTotals& destination = totals(shard, load);
        destination.remote_bytes = saturating_add(destination.remote_bytes, load.bytes);
        add_incoming(tile, load);
    }

    // Destination shard `shard` on `tile` takes the remote pieces shard
    // `previous` took, whose loads sum to `remote`. Saturating sums of loads
    // come out alike in any grouping.
    void repeat_remote(std::uint32_t previous, std::uint32_t shard, std::uint16_t tile,
                       const Load& remote) {
        const DestinationTotals taken = entry(previous);
        DestinationTotals& destination = entry(shard);
        destination.total_bytes = saturating_add(destination.total_bytes, taken.total_bytes);
        destination.remote_bytes = saturating_add(destination.remote_bytes, taken.remote_bytes);
        destination.local_bytes = saturating_add(destination.local_bytes, taken.local_bytes);
        destination.pieces = saturating_add(destination.pieces, taken.pieces);
        add_incoming(tile, remote);
    }

    // The traffic, with `pieces` the distinct remote pieces.
    ConversionTraffic finish(std::span<const Piece> pieces) {
        const auto add_destination = [&](const DestinationTotals& totals) {
            traffic_.maximum_destination_bytes =
                std::max(traffic_.maximum_destination_bytes, totals.total_bytes);
            traffic_.maximum_remote_destination_bytes =
                std::max(traffic_.maximum_remote_destination_bytes, totals.remote_bytes);
            traffic_.maximum_local_bytes =
                std::max(traffic_.maximum_local_bytes, totals.local_bytes);
            traffic_.maximum_intersections =
                std::max(traffic_.maximum_intersections, totals.pieces);
        };
        // Shards without mappings add zeros, which no maximum notices.
        for (const DestinationTotals& totals : table_) add_destination(totals);
        for (const auto& [shard, totals] : far_) add_destination(totals);
        for (const ExchangeEndpointLoad& load : incoming_)
            traffic_.maximum_remote_destination_fragments =
                std::max(traffic_.maximum_remote_destination_fragments, load.fragments);
        traffic_.remote_destination_loads.assign(incoming_.begin(), incoming_.end());

        traffic_.remote_fragments = pieces.size();
        for (const Piece& piece : pieces) {
            traffic_.source_payload_bytes =
                saturating_add(traffic_.source_payload_bytes, piece.load.bytes);
            traffic_.maximum_routed_fragments =
                std::max(traffic_.maximum_routed_fragments, piece.load.fragments);
            add_tile_load(tiles_, piece.source_tile, piece.load);
        }
        // At most one bus per two sending tiles.
        traffic_.source_bus_loads.reserve((tiles_.size() + 1) / 2);
        add_source_figures(tiles_, traffic_);
        return std::move(traffic_);
    }

  private:
    DestinationTotals& entry(std::uint32_t shard) {
        if (shard < dense_shards_ && shard >= table_.size()) table_.resize(std::size_t{shard} + 1);
        return shard < dense_shards_ ? table_[shard] : far_[shard];
    }

    // `add_endpoint_load`, kept in line for the hot loop.
    void add_incoming(std::uint16_t tile, const Load& load) {
        if (load.bytes == 0 && load.fragments == 0) return;
        if (incoming_.size() <= tile) incoming_.resize(std::size_t{tile} + 1);
        ExchangeEndpointLoad& endpoint = incoming_[tile];
        endpoint.bytes = saturating_add(endpoint.bytes, load.bytes);
        endpoint.fragments = saturating_add(endpoint.fragments, load.fragments);
    }

    DestinationTotals& totals(std::uint32_t shard, const Load& load) {
        DestinationTotals& destination = entry(shard);
        destination.total_bytes = saturating_add(destination.total_bytes, load.bytes);
        destination.pieces = saturating_add(destination.pieces, 1);
        return destination;
    }

    std::uint64_t dense_shards_ = 0;
    std::vector<DestinationTotals>& table_;
    std::vector<ExchangeEndpointLoad>& incoming_;
    std::vector<Load>& tiles_;
    std::unordered_map<std::uint32_t, DestinationTotals> far_;
    ConversionTraffic traffic_;
};

// The distinct remote pieces of planned pieces: equal source shard, region and
// copy list number, in an open-addressed table that keeps the regions' extents
// in one buffer.
class PlannedPieces {
  public:
    PlannedPieces() { clear(); }

    // Empty again, keeping the buffers: a board conversion has many pieces,
    // and filling fresh memory for each planning costs more than the table.
    void clear() {
        slots_.assign(1024, 0);
        keys_.clear();
        extents_.clear();
        pieces_.clear();
    }

    // The piece of `planned`, new ones with the load `load_of()` gives.
    template <class LoadOf>
    const Piece& find_or_insert(const PlannedPiece& planned, LoadOf load_of) {
        const TensorRegion& region = *planned.region;
        std::uint64_t hash = planned.source_shard ^ (std::uint64_t{planned.copy_list} << 32);
        for (const ShardExtent& extent : region) {
            hash = (hash ^ ((std::uint64_t{extent.start} << 32) | extent.logical_end)) *
                   0x9e3779b97f4a7c15ULL;
        }
        hash = support::hash_combine(support::hash_seed, hash);
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = hash & mask;
        for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
            const std::size_t index = slots_[slot] - 1;
            const Key& key = keys_[index];
            if (key.source_shard == planned.source_shard && key.copy_list == planned.copy_list &&
                key.rank == region.size() &&
                std::equal(region.begin(), region.end(), extents_.begin() + key.first))
                return pieces_[index];
        }
        keys_.push_back({.source_shard = planned.source_shard,
                         .copy_list = planned.copy_list,
                         .first = extents_.size(),
                         .rank = region.size()});
        extents_.insert(extents_.end(), region.begin(), region.end());
        pieces_.push_back(Piece{.source_tile = planned.source_tile, .load = load_of()});
        slots_[slot] = static_cast<std::uint32_t>(pieces_.size());
        if (2 * pieces_.size() > slots_.size()) grow();
        return pieces_.back();
    }

    // A piece the planner tells apart from every other: it needs no slot.
    void add(std::uint16_t source_tile, const Load& load) {
        pieces_.push_back(Piece{.source_tile = source_tile, .load = load});
    }

    [[nodiscard]] std::span<const Piece> pieces() const { return pieces_; }

  private:
    struct Key {
        std::uint32_t source_shard = 0;
        std::size_t copy_list = 0;
        std::size_t first = 0;
        std::size_t rank = 0;
    };

    void grow() {
        slots_.assign(2 * slots_.size(), 0);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t index = 0; index < keys_.size(); ++index) {
            const Key& key = keys_[index];
            std::uint64_t hash = key.source_shard ^ (std::uint64_t{key.copy_list} << 32);
            for (std::size_t axis = 0; axis < key.rank; ++axis) {
                const ShardExtent& extent = extents_[key.first + axis];
                hash = (hash ^ ((std::uint64_t{extent.start} << 32) | extent.logical_end)) *
                       0x9e3779b97f4a7c15ULL;
            }
            std::size_t slot = support::hash_combine(support::hash_seed, hash) & mask;
            while (slots_[slot] != 0) slot = (slot + 1) & mask;
            slots_[slot] = static_cast<std::uint32_t>(index + 1);
        }
    }

    std::vector<std::uint32_t> slots_;
    std::vector<Key> keys_;
    std::vector<ShardExtent> extents_;
    std::vector<Piece> pieces_;
};

// Sums planned pieces as `conversion_mapping_traffic` sums their mappings.
class TrafficSink final : public PlannedPieceSink {
  public:
    // The scratch of one thread's pricing: its lists are emptied here, and
    // must not be used elsewhere until `finish`.
    struct Scratch {
        PlannedPieces pieces;
        SumBuffers sums;
        std::vector<std::optional<Load>> loads;
    };

    explicit TrafficSink(Scratch& scratch)
        : loads_(scratch.loads),
          pieces_(scratch.pieces),
          sums_(std::uint64_t{1} << 20, scratch.sums) {
        loads_.clear();
        pieces_.clear();
    }

    void piece(const PlannedPiece& planned) override {
        if (planned.copy_list >= loads_.size()) loads_.resize(planned.copy_list + 1);
        std::optional<Load>& cached = loads_[planned.copy_list];
        if (!cached) cached = copy_load(planned.copies, chunk_bytes_);
        const Load load = *cached;
        if (planned.destination_shard != shard_) {
            shard_ = planned.destination_shard;
            remote_ = {};
        }
        if (planned.source_tile == planned.destination_tile) {
            sums_.add_local(planned.destination_shard, load, planned.copy_count);
            return;
        }
        // A piece repeated from the previous destination was counted there.
        if (planned.tells_first) {
            if (planned.first) pieces_.add(planned.source_tile, load);
        } else if (!planned.repeats_previous) {
            pieces_.find_or_insert(planned, [&] { return load; });
        }
        sums_.add_remote(planned.destination_shard, planned.destination_tile, load);
        remote_.add(load.bytes, load.fragments);
    }

    [[nodiscard]] bool folds_repeated_destinations() const override { return true; }

    // A copy's load is that of its rows listed one by one.
    [[nodiscard]] bool takes_whole_local_rows() const override { return true; }

    void repeated_destination(std::uint32_t shard, std::uint16_t tile) override {
        sums_.repeat_remote(shard_, shard, tile, remote_);
        shard_ = shard;
    }

    ConversionTraffic finish() { return sums_.finish(pieces_.pieces()); }

  private:
    std::uint64_t chunk_bytes_ = transfer_chunk_bytes();
    // The destination shard summed last, and the loads of its remote pieces.
    std::uint32_t shard_ = 0;
    Load remote_;
    // The load of each copy list, by its number.
    std::vector<std::optional<Load>>& loads_;
    PlannedPieces& pieces_;
    TrafficSums sums_;
};

}  // namespace

ConversionTraffic conversion_mapping_traffic(std::span<const ConversionMapping> mappings) {
    const std::uint64_t chunk_bytes = transfer_chunk_bytes();
    // Per destination shard: planned shards are numbered densely from 0, so a
    // table serves unless a number lies far beyond the mappings' count.
    SumBuffers buffers;
    TrafficSums sums(4 * std::uint64_t{mappings.size()} + 1024, buffers);
    // The first mapping of each distinct remote piece, which fixes its sending tile.
    DistinctPieces pieces(mappings, mappings.size());

    // Each mapping's region and copies lie apart on the heap, and reading them
    // is most of the work: ask for a later mapping's while this one is summed.
    constexpr std::size_t prefetch_distance = 8;
    for (std::size_t index = 0; index < mappings.size(); ++index) {
        const ConversionMapping& mapping = mappings[index];
        if (index + prefetch_distance < mappings.size()) {
            const ConversionMapping& later = mappings[index + prefetch_distance];
            __builtin_prefetch(later.region.extents.data());
            __builtin_prefetch(later.copies.data());
        }
        const auto load_of = [&] { return copy_load(mapping.copies, chunk_bytes); };
        if (mapping.source_tile == mapping.destination_tile) {
            sums.add_local(mapping.destination_shard, load_of(), mapping.copies.size());
            continue;
        }
        // A remote mapping of a piece seen before has that piece's load.
        const Load load = pieces.find_or_insert(index, load_of).load;
        sums.add_remote(mapping.destination_shard, mapping.destination_tile, load);
    }
    return sums.finish(pieces.pieces());
}

std::expected<ConversionTraffic, ConversionGeometryError> planned_conversion_traffic(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy) {
    // Planning calls nothing that prices a conversion, so one table per thread serves.
    thread_local TrafficSink::Scratch scratch;
    TrafficSink sink(scratch);
    ZELK_TRY(plan_conversion_pieces(shape, precision, from, to, strategy, sink));
    return sink.finish();
}

namespace {

// Sums the remote pieces of a sampled planning per destination tile, and its
// distinct remote pieces per source bus as `TrafficSink` tells them apart: a
// piece distinct in the sample is distinct in the whole planning too.
class ReceivedSink final : public PlannedPieceSink {
  public:
    void piece(const PlannedPiece& planned) override {
        if (planned.source_tile == planned.destination_tile) return;
        const Load load = copy_load(planned.copies, chunk_bytes_);
        add_tile_load(tiles_, planned.destination_tile, load);
        received_.remote = true;
        received_.piece_fragments = std::max(received_.piece_fragments, load.fragments);
        if (planned.tells_first) {
            if (planned.first) sent_.add(planned.source_tile, load);
        } else if (!planned.repeats_previous) {
            sent_.find_or_insert(planned, [&] { return load; });
        }
    }

    // Local pieces are left out.
    [[nodiscard]] bool takes_whole_local_rows() const override { return true; }

    ReceivedLoad finish() {
        for (const Load& tile : tiles_) {
            received_.bytes = std::max(received_.bytes, tile.bytes);
            received_.fragments = std::max(received_.fragments, tile.fragments);
        }
        std::vector<Load> senders;
        for (const Piece& piece : sent_.pieces())
            add_tile_load(senders, piece.source_tile, piece.load);
        ConversionTraffic sent;
        add_source_figures(senders, sent);
        received_.bus_bytes = sent.maximum_source_bus_payload_bytes;
        received_.bus_fragments = sent.maximum_source_bus_fragments;
        return received_;
    }

  private:
    std::uint64_t chunk_bytes_ = transfer_chunk_bytes();
    // What each destination tile receives, by tile.
    std::vector<Load> tiles_;
    PlannedPieces sent_;
    ReceivedLoad received_;
};

}  // namespace

std::expected<ReceivedLoad, ConversionGeometryError> least_received_load(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy) {
    ReceivedSink sink;
    ZELK_TRY(plan_sampled_conversion_pieces(shape, precision, from, to, strategy, sink));
    return sink.finish();
}

std::optional<ConversionTraffic> conversion_traffic(const TensorShape& shape, Precision precision,
                                                    const Layout& from, const Layout& to) {
    const auto sources = layout_extents(shape, from);
    const auto destinations = layout_extents(shape, to);
    if (!sources || !destinations) return std::nullopt;
    const std::uint64_t element_bytes = precision.bytes();
    const RegionHolders source_groups(*sources);
    const RegionHolders destination_groups(*destinations);

    ConversionTraffic traffic;
    std::unordered_set<RemotePiece, RemotePieceHash> remote;
    std::vector<Intersection> kept;
    for (const RegionHolders::Group& destination : destination_groups.groups()) {
        kept.clear();
        std::uint64_t destination_bytes = 0;
        for (const RegionHolders::Group& source : source_groups.groups()) {
            auto region = source.region->intersection(*destination.region);
            if (!region) continue;
            const std::uint64_t bytes = saturating_mul(region->logical_elements(), element_bytes);
            destination_bytes = saturating_add(destination_bytes, bytes);
            kept.push_back(
                Intersection{.region = std::move(*region), .source = &source, .bytes = bytes});
        }
        traffic.maximum_destination_bytes =
            std::max(traffic.maximum_destination_bytes, destination_bytes);
        traffic.maximum_intersections =
            std::max<std::uint64_t>(traffic.maximum_intersections, kept.size());

        for (const std::uint16_t tile : destination.tiles) {
            Load local;
            Load received;
            for (const Intersection& intersection : kept) {
                if (intersection.source->held_by(tile)) {
                    local.add(intersection.bytes, 1);
                    continue;
                }
                received.add(intersection.bytes, 1);
                // Sent by the lowest holder, once however many tiles receive it.
                remote.insert(RemotePiece{.sender = intersection.source->tiles.front(),
                                          .region = intersection.region});
            }
            add_endpoint_load(traffic.remote_destination_loads, tile, received.bytes,
                              received.fragments);
            traffic.maximum_remote_destination_bytes =
                std::max(traffic.maximum_remote_destination_bytes, received.bytes);
            traffic.maximum_remote_destination_fragments =
                std::max(traffic.maximum_remote_destination_fragments, received.fragments);
            traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, local.bytes);
            traffic.maximum_local_intersections =
                std::max(traffic.maximum_local_intersections, local.fragments);
        }
    }

    traffic.remote_fragments = remote.size();
    // The two maxima may come from different destinations.
    traffic.maximum_routed_fragments =
        from.order == to.order ? traffic.maximum_intersections
                               : support::div_ceil<std::uint64_t>(
                                     support::saturating_sub(traffic.maximum_destination_bytes,
                                                             traffic.maximum_local_bytes),
                                     4);
    std::vector<Load> tiles;
    for (const RemotePiece& piece : remote) {
        const std::uint64_t bytes = saturating_mul(piece.region.logical_elements(), element_bytes);
        traffic.source_payload_bytes = saturating_add(traffic.source_payload_bytes, bytes);
        add_tile_load(tiles, piece.sender, Load{.bytes = bytes, .fragments = 1});
    }
    add_source_figures(tiles, traffic);
    return traffic;
}

ExchangeEndpointTraffic ExchangeEndpointTraffic::from_conversion(const ConversionTraffic& traffic) {
    return ExchangeEndpointTraffic{.outgoing_buses = traffic.source_bus_loads,
                                   .incoming_tiles = traffic.remote_destination_loads};
}

}  // namespace zelk::codegen::estimate

namespace e = zelk::codegen::estimate;

fmt::format_context::iterator fmt::formatter<e::ConversionTraffic>::format(
    const e::ConversionTraffic& v, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(),
        "ConversionTraffic {{ source_payload_bytes: {}, maximum_source_payload_bytes: {}, "
        "remote_fragments: {}, maximum_source_fragments: {}, "
        "maximum_source_bus_payload_bytes: {}, maximum_source_bus_fragments: {}, "
        "maximum_routed_fragments: {}, maximum_destination_bytes: {}, "
        "maximum_remote_destination_bytes: {}, maximum_remote_destination_fragments: {}, "
        "maximum_local_bytes: {}, maximum_intersections: {}, maximum_local_intersections: {}, "
        "source_bus_loads: {}, remote_destination_loads: {} }}",
        v.source_payload_bytes, v.maximum_source_payload_bytes, v.remote_fragments,
        v.maximum_source_fragments, v.maximum_source_bus_payload_bytes,
        v.maximum_source_bus_fragments, v.maximum_routed_fragments, v.maximum_destination_bytes,
        v.maximum_remote_destination_bytes, v.maximum_remote_destination_fragments,
        v.maximum_local_bytes, v.maximum_intersections, v.maximum_local_intersections,
        v.source_bus_loads, v.remote_destination_loads);
}
