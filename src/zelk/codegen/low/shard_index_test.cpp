/*
 * Compares the index with a plain scan over randomly built shard lists, and checks that building
 * an index over an id the state does not hold throws. The seed is fixed, so a failing round comes
 * back on the next run. Each round builds one state and one index and sends it twenty targets.
 */
#include "zelk/codegen/low/shard_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/shards.hpp"
#include "zelk/codegen/low/test_graph.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::low {
namespace {

// The listed shards a scan pairs with the target, in list order.
std::vector<LowShardId> scanned(const LoweringState& state, const std::vector<LowShardId>& listed,
                                const TensorRegion& target) {
    std::vector<LowShardId> found;
    for (const LowShardId id : listed)
        if (intersect_extents(state.shard(id).extents, target)) found.push_back(id);
    return found;
}

// Random lists of blocks on a grid with replicas, repeats, overlaps, boxes
// holding no data or padding, a cover of everything and shards of another
// rank; random targets, some empty or off the grid.
TEST(ShardBoxIndex, MeetsWhatAScanMeets) {
    std::mt19937 draw(7);
    // Draws from 0 to bound - 1. The bound must not be zero, which is why the list is tested for
    // emptiness before its size is passed here.
    const auto below = [&](std::uint32_t bound) {
        return static_cast<std::uint32_t>(draw() % bound);
    };
    const auto random_box = [&](std::size_t rank, std::uint32_t block) {
        TensorRegion box;
        for (std::uint16_t axis = 0; axis < rank; ++axis) {
            // With block 4 the start is one of 0, 4, up to 28 and the end lies 4 or 8 further, so
            // boxes often touch exactly at an edge, where an off-by-one would show.
            std::uint32_t start = below(8) * block;
            std::uint32_t end = start + block * (1 + below(2));
            const std::uint32_t kind = below(8);
            if (kind == 0) end = start;            // no data
            // The shift is smaller than a block, so the box still holds data; with block 1 it
            // changes nothing.
            if (kind == 1) start += below(block);  // off the grid
            if (kind == 2) {                       // the whole axis
                start = 0;
                end = 8 * block;
            }
            // The stored end lies up to two past the data. It must not influence which shards are
            // found.
            box.extents.push_back({axis, start, end, end + below(3)});
        }
        return box;
    };
    for (int round = 0; round < 200; ++round) {
        LoweringState state;
        const std::uint32_t block = 1 + below(4);
        std::vector<LowShardId> listed;
        const std::uint32_t count = below(40);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!listed.empty() && below(6) == 0) {  // listed again
                listed.push_back(listed[below(static_cast<std::uint32_t>(listed.size()))]);
                continue;
            }
            // About one shard in ten draws its rank from 0 to 3, which reaches the rank-0 path and
            // ranks that a target may not find at all.
            const std::size_t rank = below(10) == 0 ? below(4) : 2;
            listed.push_back(*state.push_shard(LowShard{{},
                                                        static_cast<std::uint16_t>(below(4)),
                                                        testing::f16({64, 64}, testing::one_tile()),
                                                        random_box(rank, block),
                                                        ShardDefinition::Staging{}}));
        }
        const ShardBoxIndex index(state, listed);
        for (int query = 0; query < 20; ++query) {
            const std::size_t rank = below(10) == 0 ? below(4) : 2;
            const TensorRegion target = random_box(rank, block);
            // Comparing whole vectors checks order and repeats as well as membership.
            ASSERT_EQ(index.meeting(state, target), scanned(state, listed, target))
                << "round " << round << ", target " << fmt::format("{}", target);
        }
    }
}

TEST(ShardBoxIndex, AnUnknownShardIsABrokenInvariant) {
    LoweringState state;
    const std::vector<LowShardId> listed = {LowShardId(3)};
    // The throw comes from the constructor itself, which reads the extents of every listed id.
    EXPECT_THROW(ShardBoxIndex(state, listed), support::InvariantViolation);
}

}  // namespace
}  // namespace zelk::codegen::low
