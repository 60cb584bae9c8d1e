/*
 * Checks the per-endpoint tallies of bytes and fragments that estimate exchange traffic. Loads
 * build up in vectors indexed by endpoint number, one for outgoing buses and one for incoming
 * tiles, and the maxima are read from those vectors. The tests pin down when a vector may grow,
 * that byte sums saturate instead of wrapping, and that merging two tallies matches adding their
 * loads endpoint by endpoint. A last check fixes the transfer chunk size.
 */
#include "zelk/codegen/estimate/traffic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

namespace zelk::codegen::estimate {
namespace {

constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

TEST(AddEndpointLoad, GrowsOnlyForANonZeroLoad) {
    std::vector<ExchangeEndpointLoad> loads;
    add_endpoint_load(loads, 7, 0, 0);
    EXPECT_TRUE(loads.empty());

    // Zero bytes with one fragment still count as a load, so the list grows to endpoint + 1 = 8
    // entries and the gap is filled with zero loads.
    add_endpoint_load(loads, 7, 0, 1);
    ASSERT_EQ(loads.size(), 8u);
    for (std::size_t endpoint = 0; endpoint < 7; ++endpoint)
        EXPECT_EQ(loads[endpoint], ExchangeEndpointLoad{}) << endpoint;
    EXPECT_EQ(loads[7], (ExchangeEndpointLoad{0, 1}));

    add_endpoint_load(loads, 2, max, 3);
    // Bytes saturate while fragments add independently: max + 5 stays at max, and 3 + 4 gives 7.
    add_endpoint_load(loads, 2, 5, 4);
    EXPECT_EQ(loads[2], (ExchangeEndpointLoad{max, 7}));
    EXPECT_EQ(loads.size(), 8u);

    add_endpoint_load(loads, 65535, 1, 1);
    EXPECT_EQ(loads.size(), 65536u);
}

TEST(ExchangeEndpointTraffic, MaximaAndEmptiness) {
    const ExchangeEndpointTraffic none;
    EXPECT_EQ(none.maximum_outgoing_bytes(), 0u);
    EXPECT_EQ(none.maximum_incoming_bytes(), 0u);
    EXPECT_EQ(none.maximum_outgoing_fragments(), 0u);
    EXPECT_EQ(none.maximum_incoming_fragments(), 0u);
    EXPECT_EQ(none.maximum_payload_bytes(), 0u);
    EXPECT_EQ(none.maximum_fragments(), 0u);
    EXPECT_TRUE(none.is_empty());
    EXPECT_EQ(ExchangeEndpointTraffic::from_maxima(0, 0, 0, 0), none);

    const auto traffic = ExchangeEndpointTraffic::from_maxima(10, 20, 3, 4);
    EXPECT_EQ(traffic.maximum_outgoing_bytes(), 10u);
    EXPECT_EQ(traffic.maximum_incoming_bytes(), 20u);
    EXPECT_EQ(traffic.maximum_outgoing_fragments(), 3u);
    EXPECT_EQ(traffic.maximum_incoming_fragments(), 4u);
    // The combined figures take the larger direction, not the sum: max(10, 20) = 20 bytes and
    // max(3, 4) = 4 fragments.
    EXPECT_EQ(traffic.maximum_payload_bytes(), 20u);
    EXPECT_EQ(traffic.maximum_fragments(), 4u);
    EXPECT_FALSE(traffic.is_empty());

    // Fragments without bytes carry no payload.
    ExchangeEndpointTraffic fragments_only;
    fragments_only.add_outgoing(3, 0, 2);
    fragments_only.add_incoming(5, 0, 1);
    EXPECT_TRUE(fragments_only.is_empty());
    EXPECT_EQ(fragments_only.maximum_fragments(), 2u);

    // The one-pass maxima agree with the members, each field from its own endpoint.
    ExchangeEndpointTraffic spread;
    // Byte and fragment peaks sit on different endpoints: outgoing 9 bytes at 0 but 6 fragments at
    // 4, incoming 11 bytes at 7 but 8 fragments at 1. Taking both from the busiest endpoint would
    // give the wrong result.
    spread.add_outgoing(0, 9, 1);
    spread.add_outgoing(4, 2, 6);
    spread.add_incoming(1, 3, 8);
    spread.add_incoming(7, 11, 2);
    for (const ExchangeEndpointTraffic* each :
         std::initializer_list<const ExchangeEndpointTraffic*>{&none, &traffic, &fragments_only,
                                                               &spread}) {
        const ExchangeEndpointMaxima maxima = each->maxima();
        EXPECT_EQ(maxima,
                  (ExchangeEndpointMaxima{
                      each->maximum_outgoing_bytes(), each->maximum_incoming_bytes(),
                      each->maximum_outgoing_fragments(), each->maximum_incoming_fragments()}));
        EXPECT_EQ(maxima.payload_bytes(), each->maximum_payload_bytes());
        EXPECT_EQ(maxima.fragments(), each->maximum_fragments());
        EXPECT_EQ(maxima.is_empty(), each->is_empty());
    }
    EXPECT_EQ(spread.maxima(), (ExchangeEndpointMaxima{9, 11, 6, 8}));

    // Sixteen such values still sum to 2^64 - 16, below the saturation limit.
    constexpr std::uint64_t unestimated = (std::uint64_t{1} << 60) - 1;
    EXPECT_EQ(
        ExchangeEndpointTraffic::unestimated(),
        ExchangeEndpointTraffic::from_maxima(unestimated, unestimated, unestimated, unestimated));
}

TEST(ExchangeEndpointTraffic, MergeAddsLoadByLoad) {
    ExchangeEndpointTraffic traffic;
    traffic.add_outgoing(2, 100, 1);
    traffic.add_outgoing(0, max - 1, 3);
    traffic.add_incoming(4, 7, 2);
    ExchangeEndpointTraffic doubled = traffic;
    // Merging an equal tally doubles each load: endpoint 2 goes from 100 to 200 bytes, while max -
    // 1 at endpoint 0 saturates to max as its fragments reach 6.
    doubled.merge(traffic);
    EXPECT_EQ(doubled.outgoing_buses,
              (std::vector<ExchangeEndpointLoad>{{max, 6}, {0, 0}, {200, 2}}));
    EXPECT_EQ(doubled.incoming_tiles,
              (std::vector<ExchangeEndpointLoad>{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {14, 4}}));

    // A shorter or empty side never grows the lists past their last load.
    ExchangeEndpointTraffic other;
    other.add_incoming(1, 5, 1);
    doubled.merge(other);
    doubled.merge(ExchangeEndpointTraffic{});
    EXPECT_EQ(doubled.outgoing_buses.size(), 3u);
    EXPECT_EQ(doubled.incoming_tiles.size(), 5u);
    EXPECT_EQ(doubled.incoming_tiles[1], (ExchangeEndpointLoad{5, 1}));

    // Zero loads at the end of a hand-built list load nothing and add no entry.
    ExchangeEndpointTraffic padded;
    // The last non-zero outgoing load is at index 3, so the merged list grows from three entries
    // to four, not six. The seven zero incoming loads leave that list at five.
    padded.outgoing_buses = {{0, 0}, {0, 0}, {0, 0}, {4, 1}, {0, 0}, {0, 0}};
    padded.incoming_tiles = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    doubled.merge(padded);
    EXPECT_EQ(doubled.outgoing_buses,
              (std::vector<ExchangeEndpointLoad>{{max, 6}, {0, 0}, {200, 2}, {4, 1}}));
    EXPECT_EQ(doubled.incoming_tiles.size(), 5u);
}

TEST(TransferChunkBytes, IsTheLargestTransfer) {
    // The expected size is a literal, so a change to the largest transfer must be matched here.
    EXPECT_EQ(transfer_chunk_bytes(), 16592u);
}

}  // namespace
}  // namespace zelk::codegen::estimate
