#pragma once

// The bytes and fragments one exchange step moves through each endpoint:
// outgoing per exchange bus (tiles 2k and 2k + 1 share bus k) and incoming per
// tile. Every sum saturates at 2^64 - 1; nothing here fails.

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <vector>

#include "zelk/support/debug.hpp"

namespace zelk::codegen::estimate {

struct ConversionTraffic;  // conversion_traffic.hpp

// The bytes and fragments of a traffic that cannot be estimated, in every
// field of `ExchangeEndpointTraffic::from_maxima`.
inline constexpr std::uint64_t UNESTIMATED_TRAFFIC = 0xfffffffffffffffULL;  // 2^60 - 1

// Bytes of the largest single transfer (4 x `maximum_transfer_words`); a
// payload of b bytes travels as b / chunk bytes fragments, rounded up.
[[nodiscard]] std::uint64_t transfer_chunk_bytes();

struct ExchangeEndpointLoad {
    std::uint64_t bytes = 0;
    // Separate transfer fragments (messages or chunks) that carry the bytes.
    std::uint64_t fragments = 0;

    void add(std::uint64_t more_bytes, std::uint64_t more_fragments);

    friend bool operator==(const ExchangeEndpointLoad&, const ExchangeEndpointLoad&) = default;
};

// Adds a load to `loads[endpoint]`, growing the list with zero loads first. An
// all-zero load changes nothing, so a list always ends at its last loaded endpoint.
void add_endpoint_load(std::vector<ExchangeEndpointLoad>& loads, std::uint16_t endpoint,
                       std::uint64_t bytes, std::uint64_t fragments);

// The busiest endpoints of a traffic, which is all an exchange price reads of it.
struct ExchangeEndpointMaxima {
    std::uint64_t outgoing_bytes = 0;
    std::uint64_t incoming_bytes = 0;
    std::uint64_t outgoing_fragments = 0;
    std::uint64_t incoming_fragments = 0;

    [[nodiscard]] std::uint64_t payload_bytes() const {
        return outgoing_bytes > incoming_bytes ? outgoing_bytes : incoming_bytes;
    }
    [[nodiscard]] std::uint64_t fragments() const {
        return outgoing_fragments > incoming_fragments ? outgoing_fragments : incoming_fragments;
    }
    [[nodiscard]] bool is_empty() const { return payload_bytes() == 0; }

    friend bool operator==(const ExchangeEndpointMaxima&, const ExchangeEndpointMaxima&) = default;
};

// The maxima of the traffic with these outgoing and incoming lists.
[[nodiscard]] ExchangeEndpointMaxima endpoint_maxima(
    std::span<const ExchangeEndpointLoad> outgoing, std::span<const ExchangeEndpointLoad> incoming);

struct ExchangeEndpointTraffic {
    // Indexed by bus: the bus of tile t is t / 2.
    std::vector<ExchangeEndpointLoad> outgoing_buses;
    // Indexed by tile.
    std::vector<ExchangeEndpointLoad> incoming_tiles;

    // A traffic whose four maxima are exactly the arguments: one load on bus 0
    // and one on tile 0.
    [[nodiscard]] static ExchangeEndpointTraffic from_maxima(std::uint64_t outgoing_bytes,
                                                             std::uint64_t incoming_bytes,
                                                             std::uint64_t outgoing_fragments,
                                                             std::uint64_t incoming_fragments);
    // `from_maxima` with 2^60 - 1 everywhere: what an estimate gives when it
    // cannot say what the exchange moves.
    [[nodiscard]] static ExchangeEndpointTraffic unestimated();
    // The source buses and destination tiles of a conversion (conversion_traffic.cpp).
    [[nodiscard]] static ExchangeEndpointTraffic from_conversion(const ConversionTraffic& traffic);

    void add_outgoing(std::uint16_t bus, std::uint64_t bytes, std::uint64_t fragments);
    void add_incoming(std::uint16_t tile, std::uint64_t bytes, std::uint64_t fragments);
    // Adds every load of `other` at its endpoint.
    void merge(const ExchangeEndpointTraffic& other);

    [[nodiscard]] std::uint64_t maximum_outgoing_bytes() const;
    [[nodiscard]] std::uint64_t maximum_incoming_bytes() const;
    [[nodiscard]] std::uint64_t maximum_outgoing_fragments() const;
    [[nodiscard]] std::uint64_t maximum_incoming_fragments() const;
    [[nodiscard]] std::uint64_t maximum_payload_bytes() const;
    [[nodiscard]] std::uint64_t maximum_fragments() const;
    // All four maxima, reading each list once.
    [[nodiscard]] ExchangeEndpointMaxima maxima() const;
    // No payload bytes anywhere; fragments are not looked at.
    [[nodiscard]] bool is_empty() const { return maximum_payload_bytes() == 0; }

    friend bool operator==(const ExchangeEndpointTraffic&,
                           const ExchangeEndpointTraffic&) = default;
};

}  // namespace zelk::codegen::estimate

template <>
struct fmt::formatter<zelk::codegen::estimate::ExchangeEndpointLoad>
    : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::estimate::ExchangeEndpointLoad& load,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::codegen::estimate::ExchangeEndpointTraffic>
    : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(
        const zelk::codegen::estimate::ExchangeEndpointTraffic& traffic,
        fmt::format_context& ctx) const;
};
