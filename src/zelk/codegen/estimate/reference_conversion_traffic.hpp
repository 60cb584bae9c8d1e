/*
 * Walks the mappings once, charging each to its destination shard and, when it crosses tiles, to
 * its receiving tile as well. Remote mappings that carry the same data collapse into one piece, so
 * a sender is charged once for data that several receivers each pay for. The maxima are taken
 * afterwards, and the sending side comes last because it needs the finished set of pieces summed
 * by tile and then by bus.
 */
#pragma once

// Test support: the traffic of planned mappings summed through hashed maps of
// whole copy lists, which the faster path must reproduce exactly.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "zelk/codegen/estimate/conversion_traffic.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/hash.hpp"

namespace zelk::codegen::estimate::reference {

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

// Per sending tile, then per bus: the maxima of both and the bus loads. The
// sums commute, so the maps' iteration order never reaches the result.
inline void add_source_figures(const std::unordered_map<std::uint16_t, Load>& tiles,
                               ConversionTraffic& traffic) {
    // Tiles 2n and 2n+1 share bus n. If tile 6 sends 150 bytes and tile 7 sends 80, the tile
    // maximum is 150 while bus 3 carries 230.
    std::unordered_map<std::uint16_t, Load> buses;
    for (const auto& [tile, load] : tiles) {
        traffic.maximum_source_payload_bytes =
            std::max(traffic.maximum_source_payload_bytes, load.bytes);
        traffic.maximum_source_fragments =
            std::max(traffic.maximum_source_fragments, load.fragments);
        buses[static_cast<std::uint16_t>(tile / 2)].add(load.bytes, load.fragments);
    }
    for (const auto& [bus, load] : buses) {
        traffic.maximum_source_bus_payload_bytes =
            std::max(traffic.maximum_source_bus_payload_bytes, load.bytes);
        traffic.maximum_source_bus_fragments =
            std::max(traffic.maximum_source_bus_fragments, load.fragments);
        add_endpoint_load(traffic.source_bus_loads, bus, load.bytes, load.fragments);
    }
}

// A mapping stands for its piece: mappings with equal source shard, region and
// copy list (every geometry field) carry the same data.
struct PieceHash {
    // Mixes in the same fields that PieceEqual compares, so equal pieces land in the same bucket;
    // a field added to one must be added to the other. The destination is left out on purpose, as
    // it does not change what is sent.
    std::size_t operator()(const ConversionMapping* mapping) const noexcept {
        std::uint64_t hash = support::hash_combine(support::hash_seed, mapping->source_shard);
        hash = support::hash_combine(hash, mapping->region.hash());
        hash = support::hash_combine(hash, mapping->copies.size());
        for (const CopyGeometry& copy : mapping->copies)
            hash = support::hash_combine(hash, copy.hash());
        return static_cast<std::size_t>(hash);
    }
};

// Compares the mappings behind the pointers. Plain pointer equality would make every mapping its
// own piece.
struct PieceEqual {
    bool operator()(const ConversionMapping* left, const ConversionMapping* right) const noexcept {
        return left->source_shard == right->source_shard && left->region == right->region &&
               left->copies == right->copies;
    }
};

struct Piece {
    std::uint16_t source_tile = 0;
    Load load;
};

// Kept per destination shard. The piece count covers local and remote mappings alike, repeats
// included, unlike the map of distinct remote pieces.
struct DestinationTotals {
    std::uint64_t total_bytes = 0;
    std::uint64_t remote_bytes = 0;
    std::uint64_t local_bytes = 0;
    std::uint64_t pieces = 0;
};

inline ConversionTraffic reference_conversion_mapping_traffic(
    std::span<const ConversionMapping> mappings) {
    const std::uint64_t chunk_bytes = transfer_chunk_bytes();
    ConversionTraffic traffic;
    std::unordered_map<std::uint32_t, DestinationTotals> destinations;
    // The first mapping of each distinct remote piece, which fixes its sending tile.
    std::unordered_map<const ConversionMapping*, Piece, PieceHash, PieceEqual> pieces;

    for (const ConversionMapping& mapping : mappings) {
        Load load;
        // Each row is rounded up to whole chunks by itself. With 8-byte chunks, 3 rows of 10 bytes
        // take 3 * 2 = 6 fragments, not the 4 that 30 contiguous bytes would take.
        for (const CopyGeometry& copy : mapping.copies)
            load.add(copy.bytes(), saturating_mul(copy.rows, support::div_ceil<std::uint64_t>(
                                                                 copy.row_bytes, chunk_bytes)));
        DestinationTotals& destination = destinations[mapping.destination_shard];
        destination.total_bytes = saturating_add(destination.total_bytes, load.bytes);
        destination.pieces = saturating_add(destination.pieces, 1);
        // Data already on the right tile counts towards the shard's totals but adds no endpoint
        // load and no piece. Its intersections are the copies of this one mapping, not a sum over
        // the shard.
        if (mapping.source_tile == mapping.destination_tile) {
            destination.local_bytes = saturating_add(destination.local_bytes, load.bytes);
            traffic.maximum_local_intersections =
                std::max<std::uint64_t>(traffic.maximum_local_intersections, mapping.copies.size());
            continue;
        }
        destination.remote_bytes = saturating_add(destination.remote_bytes, load.bytes);
        add_endpoint_load(traffic.remote_destination_loads, mapping.destination_tile, load.bytes,
                          load.fragments);
        // The key points into the caller's span, which outlives the map. An equal piece seen later
        // is dropped, even if it names another source tile, so only the first mapping's tile is
        // charged for sending.
        pieces.try_emplace(&mapping, Piece{.source_tile = mapping.source_tile, .load = load});
    }

    for (const auto& [shard, totals] : destinations) {
        traffic.maximum_destination_bytes =
            std::max(traffic.maximum_destination_bytes, totals.total_bytes);
        traffic.maximum_remote_destination_bytes =
            std::max(traffic.maximum_remote_destination_bytes, totals.remote_bytes);
        traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, totals.local_bytes);
        traffic.maximum_intersections = std::max(traffic.maximum_intersections, totals.pieces);
    }
    // Fragments are read from the endpoint loads because the per-shard totals do not track them.
    for (const ExchangeEndpointLoad& load : traffic.remote_destination_loads)
        traffic.maximum_remote_destination_fragments =
            std::max(traffic.maximum_remote_destination_fragments, load.fragments);

    // This counts distinct remote pieces, not chunks; the chunk count of the largest single piece
    // goes to the routed maximum below.
    traffic.remote_fragments = pieces.size();
    std::unordered_map<std::uint16_t, Load> tiles;
    for (const auto& [mapping, piece] : pieces) {
        traffic.source_payload_bytes =
            saturating_add(traffic.source_payload_bytes, piece.load.bytes);
        traffic.maximum_routed_fragments =
            std::max(traffic.maximum_routed_fragments, piece.load.fragments);
        tiles[piece.source_tile].add(piece.load.bytes, piece.load.fragments);
    }
    add_source_figures(tiles, traffic);
    return traffic;
}

}  // namespace zelk::codegen::estimate::reference
