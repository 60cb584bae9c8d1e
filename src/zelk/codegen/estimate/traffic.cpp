/*
 * Accumulates per-endpoint loads of an exchange step and reduces them to the largest values on
 * either side. Loads enter one at a time through `add_endpoint_load` or as whole lists through
 * `merge_loads`, and both add at the endpoint's index with saturation. Outgoing loads are indexed
 * by bus and incoming loads by tile, so the two lists stay apart until their maxima are compared.
 * Since addition saturates and trailing zero loads are not stored, the order in which loads arrive
 * does not change the resulting lists.
 */
#include "zelk/codegen/estimate/traffic.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "zelk/support/checked.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::estimate {
namespace {

// `field` is a pointer to a member, so one loop serves both bytes and fragments. An empty list
// gives 0.
template <class Field>
std::uint64_t maximum(std::span<const ExchangeEndpointLoad> loads, Field field) {
    std::uint64_t largest = 0;
    for (const ExchangeEndpointLoad& load : loads) largest = std::max(largest, load.*field);
    return largest;
}

// `add_endpoint_load` of every entry of `other` at its position: the list
// grows once, to the last entry that loads anything, and adding a zero load
// changes no entry.
void merge_loads(std::vector<ExchangeEndpointLoad>& loads,
                 std::span<const ExchangeEndpointLoad> other) {
    // An entry with zero bytes but some fragments still counts as loaded. Merging [{8, 1}, {0, 0}]
    // into an empty list leaves one entry, so the defaulted equality does not see a difference
    // made of padding.
    std::size_t end = other.size();
    while (end > 0 && other[end - 1].bytes == 0 && other[end - 1].fragments == 0) --end;
    // Merging a list into itself never gets here with a shorter list, so `other` is not left
    // pointing at freed storage; each load is simply doubled.
    if (loads.size() < end) loads.resize(end);
    for (std::size_t endpoint = 0; endpoint < end; ++endpoint) {
        loads[endpoint].bytes =
            support::saturating_add(loads[endpoint].bytes, other[endpoint].bytes);
        loads[endpoint].fragments =
            support::saturating_add(loads[endpoint].fragments, other[endpoint].fragments);
    }
}

// The largest bytes and fragments of a list, in one pass.
std::pair<std::uint64_t, std::uint64_t> maxima_of(std::span<const ExchangeEndpointLoad> loads) {
    // The two maxima are independent and may come from different endpoints: {100, 1} and {10, 5}
    // give 100 bytes and 5 fragments.
    std::uint64_t bytes = 0;
    std::uint64_t fragments = 0;
    for (const ExchangeEndpointLoad& load : loads) {
        bytes = std::max(bytes, load.bytes);
        fragments = std::max(fragments, load.fragments);
    }
    return {bytes, fragments};
}

}  // namespace

std::uint64_t transfer_chunk_bytes() {
    // Widened before the multiplication so that the product is formed in 64 bits; a word is 4
    // bytes.
    return std::uint64_t{target::HardwareTarget::Tavr.exchange().maximum_transfer_words} * 4;
}

void ExchangeEndpointLoad::add(std::uint64_t more_bytes, std::uint64_t more_fragments) {
    bytes = support::saturating_add(bytes, more_bytes);
    fragments = support::saturating_add(fragments, more_fragments);
}

void add_endpoint_load(std::vector<ExchangeEndpointLoad>& loads, std::uint16_t endpoint,
                       std::uint64_t bytes, std::uint64_t fragments) {
    // Has to come before the resize, or a zero load at a high endpoint would lengthen the list.
    if (bytes == 0 && fragments == 0) return;
    // Endpoint 5 on an empty list makes six entries, the first five zero.
    if (loads.size() <= endpoint) loads.resize(std::size_t{endpoint} + 1);
    loads[endpoint].add(bytes, fragments);
}

ExchangeEndpointTraffic ExchangeEndpointTraffic::from_maxima(std::uint64_t outgoing_bytes,
                                                             std::uint64_t incoming_bytes,
                                                             std::uint64_t outgoing_fragments,
                                                             std::uint64_t incoming_fragments) {
    // A side whose bytes and fragments are both 0 keeps an empty list, whose maxima also read 0.
    ExchangeEndpointTraffic traffic;
    traffic.add_outgoing(0, outgoing_bytes, outgoing_fragments);
    traffic.add_incoming(0, incoming_bytes, incoming_fragments);
    return traffic;
}

// These loads are ordinary numbers once merged: two of them add up to 2^61 - 2, which no longer
// equals `UNESTIMATED_TRAFFIC`.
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

// The larger side, not the sum. If tiles 0 and 1 send 100 bytes each to tiles 2 and 3, bus 0
// carries 200 and each receiver 100, so the result is 200.
std::uint64_t ExchangeEndpointTraffic::maximum_payload_bytes() const {
    return std::max(maximum_outgoing_bytes(), maximum_incoming_bytes());
}

std::uint64_t ExchangeEndpointTraffic::maximum_fragments() const {
    return std::max(maximum_outgoing_fragments(), maximum_incoming_fragments());
}

ExchangeEndpointMaxima ExchangeEndpointTraffic::maxima() const {
    return endpoint_maxima(outgoing_buses, incoming_tiles);
}

ExchangeEndpointMaxima endpoint_maxima(std::span<const ExchangeEndpointLoad> outgoing,
                                       std::span<const ExchangeEndpointLoad> incoming) {
    const auto [outgoing_bytes, outgoing_fragments] = maxima_of(outgoing);
    const auto [incoming_bytes, incoming_fragments] = maxima_of(incoming);
    return {.outgoing_bytes = outgoing_bytes,
            .incoming_bytes = incoming_bytes,
            .outgoing_fragments = outgoing_fragments,
            .incoming_fragments = incoming_fragments};
}

}  // namespace zelk::codegen::estimate

namespace e = zelk::codegen::estimate;

fmt::format_context::iterator fmt::formatter<e::ExchangeEndpointLoad>::format(
    const e::ExchangeEndpointLoad& load, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "ExchangeEndpointLoad {{ bytes: {}, fragments: {} }}",
                          load.bytes, load.fragments);
}

// The lists print through fmt's range support, which formats each entry with the load formatter
// above; an entry's position is its bus or tile number.
fmt::format_context::iterator fmt::formatter<e::ExchangeEndpointTraffic>::format(
    const e::ExchangeEndpointTraffic& traffic, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "ExchangeEndpointTraffic {{ outgoing_buses: {}, incoming_tiles: {} }}",
                          traffic.outgoing_buses, traffic.incoming_tiles);
}
