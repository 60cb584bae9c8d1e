#include "zelk/codegen/exchange/scheduler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zelk/codegen/exchange/test_fixtures.hpp"

namespace zelk::codegen::exchange {
namespace {

using testing::transfer;
using Handed = std::optional<std::pair<std::size_t, std::uint32_t>>;

TEST(MemoryDependencies, OrdersOverlappingAccessesOfATileUnlessBothRead) {
    struct Case {
        const char* name;
        std::vector<PendingTransfer> transfers;
        HazardEdges edges;
    };
    const Case cases[] = {
        {"read after write",
         {transfer(0, 0x100, {{3, 0}}, 16), transfer(3, 32, {{1, 0x1000}}, 16)},
         {{0, 1}}},
        {"read and read", {transfer(3, 0, {{1, 0}}, 16), transfer(3, 32, {{2, 0}}, 16)}, {}},
        {"write after read",
         {transfer(3, 0, {{1, 0}}, 16), transfer(0, 0x100, {{3, 0}}, 16)},
         {{0, 1}}},
        {"readers, then two writers",
         {transfer(3, 0, {{1, 0}}, 16), transfer(3, 0, {{2, 0}}, 16),
          transfer(0, 0x100, {{3, 0}}, 16), transfer(0, 0x200, {{3, 0}}, 16)},
         {{0, 2}, {1, 2}, {2, 3}}},
        {"disjoint bytes", {transfer(0, 0, {{3, 0}}, 16), transfer(1, 0, {{3, 64}}, 16)}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(memory_dependencies(c.transfers, 4), c.edges) << c.name;
}

TEST(TransferScheduler, AnEmptyPhaseIsCompleteAtOnce) {
    EXPECT_TRUE(memory_dependencies({}, 4).empty());
    TransferScheduler scheduler({}, 4);
    const std::vector<TileAvailability> availability(4);
    EXPECT_EQ(scheduler.next(availability), Handed{});
    EXPECT_TRUE(scheduler.is_complete());
}

TEST(TransferScheduler, BreaksTiesByTheLowerSourceTileThenTheLowerIndex) {
    const std::vector<TileAvailability> availability(4);
    const std::vector<PendingTransfer> sources{transfer(2, 0, {{0, 0}}, 16),
                                               transfer(1, 0, {{3, 0}}, 16)};
    TransferScheduler by_source(sources, 4);
    EXPECT_EQ(by_source.next(availability), Handed({1, 0}));
    EXPECT_EQ(by_source.next(availability), Handed({0, 0}));

    const std::vector<PendingTransfer> indexes{transfer(1, 0, {{3, 0}}, 16),
                                               transfer(1, 0, {{2, 0}}, 16)};
    TransferScheduler by_index(indexes, 4);
    EXPECT_EQ(by_index.next(availability), Handed({0, 0}));
}

TEST(TransferScheduler, PushesBackATransferWhoseTilesAreBusyAndHandsOutAnEarlierOne) {
    // 1 reads what 0 writes on tile 1; 3 reads what 2 writes on tile 4.
    const std::vector<PendingTransfer> transfers{
        transfer(0, 0, {{1, 0}}, 16), transfer(1, 0, {{2, 0}}, 16), transfer(3, 0, {{4, 0}}, 16),
        transfer(4, 0, {{5, 0}}, 16)};
    TransferScheduler scheduler(transfers, 6);
    std::vector<TileAvailability> availability(6);
    EXPECT_EQ(scheduler.next(availability), Handed({0, 0}));
    scheduler.complete(0, 500);
    EXPECT_EQ(scheduler.next(availability), Handed({2, 0}));
    scheduler.complete(2, 600);
    availability[2].receive = 700;
    EXPECT_EQ(scheduler.next(availability), Handed({3, 600}));
    scheduler.complete(3, 650);
    EXPECT_EQ(scheduler.next(availability), Handed({1, 700}));
    scheduler.complete(1, 800);
    EXPECT_EQ(scheduler.next(availability), Handed{});
    EXPECT_TRUE(scheduler.is_complete());
}

TEST(TransferScheduler, WordPressureFallsOnlyOnceSomeTransferMulticasts) {
    const std::vector<TileAvailability> availability(3);
    const std::vector<PendingTransfer> unicasts{transfer(0, 0, {{1, 0}}, 16),
                                                transfer(0, 64, {{1, 64}}, 8)};
    TransferScheduler fixed(unicasts, 3);
    EXPECT_FALSE(fixed.dynamic_word_pressure());
    fixed.complete(fixed.next(availability)->first, 10);
    EXPECT_EQ(
        std::vector<std::uint64_t>(fixed.word_pressure().begin(), fixed.word_pressure().end()),
        (std::vector<std::uint64_t>{24, 24, 0}));

    const std::vector<PendingTransfer> multicast{transfer(0, 0, {{1, 0}, {2, 0}}, 16),
                                                 transfer(0, 64, {{1, 64}}, 8)};
    TransferScheduler falling(multicast, 3);
    EXPECT_TRUE(falling.dynamic_word_pressure());
    EXPECT_EQ(falling.next(availability), Handed({0, 0}));
    falling.complete(0, 10);
    EXPECT_EQ(
        std::vector<std::uint64_t>(falling.word_pressure().begin(), falling.word_pressure().end()),
        (std::vector<std::uint64_t>{8, 8, 0}));
}

}  // namespace
}  // namespace zelk::codegen::exchange
