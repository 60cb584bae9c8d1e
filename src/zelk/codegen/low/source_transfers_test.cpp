#include "zelk/codegen/low/source_transfers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"

namespace zelk::codegen::low {
namespace {

ShardView view(std::uint32_t shard, std::uint32_t start) {
    return ShardView{LowShardId(shard), TensorRegion{{0, start, start + 2, start + 2}}};
}

// Keeps the same entries as a map given the same calls, in the map's order,
// whatever order the pieces come in: ascending per shard, back and forth,
// shards out of order, entries dropped again.
TEST(SourceTransfers, ListsWhatAMapListsInItsOrder) {
    SourceTransfers transfers;
    TransferMap expected;
    std::uint32_t draw = 7;
    const auto next = [&](std::uint32_t bound) {
        draw = draw * 1103515245u + 12345u;
        return (draw >> 16) % bound;
    };
    for (std::uint32_t step = 0; step < 600; ++step) {
        // Mostly the next piece of a shard, now and then one met before.
        const std::uint32_t shard = next(9);
        const std::uint32_t start = step % 5 == 0 ? next(40) : step / 3;
        const ShardView source = view(shard, start);
        const bool listed = expected.contains(source);
        const auto [destinations, added] = transfers.try_emplace(source);
        ASSERT_EQ(added, !listed) << step;
        if (next(4) == 0) {
            // Dropped again while empty, kept where it lists a destination.
            transfers.erase_if_empty(source);
            EXPECT_EQ(transfers.find(source) != nullptr, listed) << step;
            continue;
        }
        const ShardView destination = view(9 + next(3), next(6));
        destinations->push_back(destination);
        expected[source].push_back(destination);
        ASSERT_EQ(*transfers.find(source), expected[source]) << step;
    }
    EXPECT_EQ(transfers.find(view(40, 0)), nullptr);
    ASSERT_EQ(transfers.size(), expected.size());

    std::vector<LogicalExchange> wanted;
    for (auto& [source, destinations] : expected) {
        std::ranges::sort(destinations);
        destinations.erase(std::ranges::unique(destinations).begin(), destinations.end());
        wanted.push_back({source, destinations, ExchangeOrder::Physical{}});
    }
    EXPECT_EQ(transfers.take_exchanges(ExchangeOrder::Physical{}), wanted);
    EXPECT_EQ(transfers.size(), 0u);
    EXPECT_TRUE(transfers.take_exchanges(ExchangeOrder::Physical{}).empty());
}

}  // namespace
}  // namespace zelk::codegen::low
