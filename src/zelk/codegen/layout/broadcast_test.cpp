#include "zelk/codegen/layout/broadcast.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace zelk::codegen {
namespace {

// Whether every result box storing data finds its piece in one source, asked
// of every source in turn.
bool scanned_cover(const TensorShape& shape, const std::vector<TensorRegion>& sources,
                   const std::vector<TensorRegion>& results) {
    return std::all_of(results.begin(), results.end(), [&](const TensorRegion& result) {
        const bool stores_nothing = std::any_of(
            result.begin(), result.end(),
            [](const ShardExtent& extent) { return extent.start == extent.physical_end; });
        return stores_nothing ||
               std::any_of(sources.begin(), sources.end(), [&](const TensorRegion& source) {
                   return broadcast_source_piece(shape, source, result.extents).has_value();
               });
    });
}

TEST(BroadcastSources, CoverWhatAScanCovers) {
    std::mt19937 draw(11);
    const auto below = [&](std::uint32_t bound) {
        return static_cast<std::uint32_t>(draw() % bound);
    };
    // Boxes on a grid of `block`, some wider, shifted, empty or whole.
    const auto random_box = [&](const std::vector<std::uint32_t>& extents, std::uint32_t block) {
        TensorRegion box;
        for (std::uint16_t axis = 0; axis < extents.size(); ++axis) {
            std::uint32_t start = extents[axis] == 1 ? 0 : below(4) * block;
            std::uint32_t end = extents[axis] == 1 ? 1 : start + block * (1 + below(2));
            const std::uint32_t kind = below(10);
            if (kind == 0) end = start;  // no data
            if (kind == 1) start += 1;   // off the grid
            if (kind == 2) {             // the whole axis
                start = 0;
                end = extents[axis] == 1 ? 1 : 4 * block;
            }
            box.extents.push_back({axis, start, end, end + below(2)});
        }
        return box;
    };
    int covered = 0;
    for (int round = 0; round < 400; ++round) {
        const std::uint32_t block = 1 + below(3);
        const std::size_t result_rank = 1 + below(4);
        std::vector<std::uint32_t> result_extents(result_rank);
        for (std::uint32_t& extent : result_extents) extent = below(3) == 0 ? 1 : 4 * block;
        // Operands of a rank up to one above the result's, their axes of
        // extent 1 broadcast.
        const std::size_t rank = below(result_rank + 2);
        std::vector<std::uint32_t> source_extents(rank);
        for (std::size_t axis = 0; axis < rank; ++axis)
            source_extents[axis] =
                below(3) == 0 ? 1 : result_extents[std::min(axis, result_rank - 1)];
        const TensorShape shape(source_extents);
        std::vector<TensorRegion> sources(below(12));
        for (TensorRegion& source : sources) source = random_box(source_extents, block);
        std::vector<TensorRegion> results(below(24));
        for (TensorRegion& result : results) result = random_box(result_extents, block);
        if (below(3) == 0) {
            // Sources cut from the results' own boxes, the usual holders.
            for (const TensorRegion& result : results) {
                if (result.size() < rank) break;
                TensorRegion cut;
                for (std::uint16_t axis = 0; axis < rank; ++axis) {
                    ShardExtent extent = result[result.size() - rank + axis];
                    extent.axis = axis;
                    if (source_extents[axis] == 1) extent = {axis, 0, 1, 1};
                    cut.extents.push_back(extent);
                }
                sources.push_back(cut);
            }
        }
        const bool expected = scanned_cover(shape, sources, results);
        covered += expected ? 1 : 0;
        EXPECT_EQ(broadcast_sources_cover(shape, sources, results), expected) << "round " << round;
    }
    // Both answers are drawn often enough to matter.
    EXPECT_GT(covered, 40);
    EXPECT_LT(covered, 360);
}

}  // namespace
}  // namespace zelk::codegen
