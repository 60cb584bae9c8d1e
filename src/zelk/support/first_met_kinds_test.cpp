#include "zelk/support/first_met_kinds.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace zelk::support {
namespace {

// Each item's kind by comparing it with every item before it.
std::vector<std::size_t> by_every_pair(const std::vector<std::optional<std::uint64_t>>& hashes,
                                       const std::vector<int>& classes) {
    std::vector<std::size_t> kinds(hashes.size());
    std::size_t next = 0;
    for (std::size_t item = 0; item < hashes.size(); ++item) {
        kinds[item] = next;
        bool found = false;
        for (std::size_t before = 0; before < item && hashes[item] && !found; ++before)
            if (hashes[before] && classes[before] == classes[item]) {
                kinds[item] = kinds[before];
                found = true;
            }
        if (!found) ++next;
    }
    return kinds;
}

// Random classes whose hashes a few values share, so that most hashes hold
// several kinds, beside items without a hash; and the same with a hash per
// class, where grouping by hash alone is right.
TEST(FirstMetKinds, NumbersKindsAsEveryPairWouldWhereverHashesAreShared) {
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        std::mt19937_64 draw(seed);
        const std::size_t items = draw() % 300;
        const int class_count = 1 + static_cast<int>(draw() % 40);
        const std::uint64_t hash_values = seed % 2 == 0 ? 1 + draw() % 4 : 1'000'003;
        std::vector<int> classes(items);
        std::vector<std::optional<std::uint64_t>> hashes(items);
        for (std::size_t item = 0; item < items; ++item) {
            classes[item] = static_cast<int>(draw() % class_count);
            if (draw() % 10 != 0)
                hashes[item] = static_cast<std::uint64_t>(classes[item]) % hash_values;
        }
        const auto kinds = first_met_kinds(
            hashes, [&](std::size_t a, std::size_t b) { return classes[a] == classes[b]; });
        EXPECT_EQ(kinds, by_every_pair(hashes, classes)) << "seed " << seed;
    }
}

}  // namespace
}  // namespace zelk::support
