#include "zelk/codegen/estimate/traffic.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>

#include "zelk/support/checked.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::estimate {
namespace {

template <class Field>
std::uint64_t maximum(std::span<const ExchangeEndpointLoad> loads, Field field) {
    std::uint64_t largest = 0;
    for (const ExchangeEndpointLoad& load : loads) largest = std::max(largest, load.*field);
    return largest;
}

// Endpoint lists hold at most 65,536 entries, so every position is a u16 endpoint.
void merge_loads(std::vector<ExchangeEndpointLoad>& loads,
                 std::span<const ExchangeEndpointLoad> other) {
    for (std::size_t endpoint = 0; endpoint < other.size(); ++endpoint)
        add_endpoint_load(loads, static_cast<std::uint16_t>(endpoint), other[endpoint].bytes,
                          other[endpoint].fragments);
}

}  // namespace

std::uint64_t transfer_chunk_bytes() {
    return std::uint64_t{target::HardwareTarget::Tavr.exchange().maximum_transfer_words} * 4;
}

void ExchangeEndpointLoad::add(std::uint64_t more_bytes, std::uint64_t more_fragments) {
    bytes = support::saturating_add(bytes, more_bytes);
    fragments = support::saturating_add(fragments, more_fragments);
}

void add_endpoint_load(std::vector<ExchangeEndpointLoad>& loads, std::uint16_t endpoint,
                       std::uint64_t bytes, std::uint64_t fragments) {
    if (bytes == 0 && fragments == 0) return;
    if (loads.size() <= endpoint) loads.resize(std::size_t{endpoint} + 1);
    loads[endpoint].add(bytes, fragments);
}

ExchangeEndpointTraffic ExchangeEndpointTraffic::from_maxima(std::uint64_t outgoing_bytes,
                                                             std::uint64_t incoming_bytes,
                                                             std::uint64_t outgoing_fragments,
                                                             std::uint64_t incoming_fragments) {
    ExchangeEndpointTraffic traffic;
    traffic.add_outgoing(0, outgoing_bytes, outgoing_fragments);
    traffic.add_incoming(0, incoming_bytes, incoming_fragments);
    return traffic;
}

ExchangeEndpointTraffic ExchangeEndpointTraffic::unestimated() {
    return from_maxima(UNESTIMATED_TRAFFIC, UNESTIMATED_TRAFFIC, UNESTIMATED_TRAFFIC,
                       UNESTIMATED_TRAFFIC);
}

void ExchangeEndpointTraffic::add_outgoing(std::uint16_t bus, std::uint64_t bytes,
                                           std::uint64_t fragments) {
    add_endpoint_load(outgoing_buses, bus, bytes, fragments);
}

void ExchangeEndpointTraffic::add_incoming(std::uint16_t tile, std::uint64_t bytes,
                                           std::uint64_t fragments) {
    add_endpoint_load(incoming_tiles, tile, bytes, fragments);
}

void ExchangeEndpointTraffic::merge(const ExchangeEndpointTraffic& other) {
    merge_loads(outgoing_buses, other.outgoing_buses);
    merge_loads(incoming_tiles, other.incoming_tiles);
}

std::uint64_t ExchangeEndpointTraffic::maximum_outgoing_bytes() const {
    return maximum(outgoing_buses, &ExchangeEndpointLoad::bytes);
}

std::uint64_t ExchangeEndpointTraffic::maximum_incoming_bytes() const {
    return maximum(incoming_tiles, &ExchangeEndpointLoad::bytes);
}

std::uint64_t ExchangeEndpointTraffic::maximum_outgoing_fragments() const {
    return maximum(outgoing_buses, &ExchangeEndpointLoad::fragments);
}

std::uint64_t ExchangeEndpointTraffic::maximum_incoming_fragments() const {
    return maximum(incoming_tiles, &ExchangeEndpointLoad::fragments);
}

std::uint64_t ExchangeEndpointTraffic::maximum_payload_bytes() const {
    return std::max(maximum_outgoing_bytes(), maximum_incoming_bytes());
}

std::uint64_t ExchangeEndpointTraffic::maximum_fragments() const {
    return std::max(maximum_outgoing_fragments(), maximum_incoming_fragments());
}

}  // namespace zelk::codegen::estimate

namespace e = zelk::codegen::estimate;

fmt::format_context::iterator fmt::formatter<e::ExchangeEndpointLoad>::format(
    const e::ExchangeEndpointLoad& load, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "ExchangeEndpointLoad {{ bytes: {}, fragments: {} }}",
                          load.bytes, load.fragments);
}

fmt::format_context::iterator fmt::formatter<e::ExchangeEndpointTraffic>::format(
    const e::ExchangeEndpointTraffic& traffic, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "ExchangeEndpointTraffic {{ outgoing_buses: {}, incoming_tiles: {} }}",
                          traffic.outgoing_buses, traffic.incoming_tiles);
}
