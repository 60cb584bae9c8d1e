#include "zelk/codegen/mid/hashed_entries.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace zelk::codegen::mid {
namespace {

struct Numbered {
    int key = 0;
};

// Hashes that collide in every bit, and in the low bits alone, must still
// find each key's own entry, before and after the table grows.
TEST(HashedEntries, FindsEachKeyAmongCollidingHashesAcrossGrowth) {
    const auto hash_of = [](int key) -> std::size_t {
        if (key % 3 == 0) return 42;                                 // one hash for many keys
        return (static_cast<std::size_t>(key) << 32) | (key % 5);   // few low bits
    };
    HashedEntries<Numbered> table;
    std::vector<const Numbered*> added;
    for (int key = 0; key < 700; ++key) {
        const auto same = [key](const Numbered& entry) { return entry.key == key; };
        ASSERT_EQ(table.find(hash_of(key), same), nullptr) << key;
        added.push_back(&table.insert(hash_of(key), std::make_unique<Numbered>(Numbered{key})));
        // Every earlier entry stays where it was, found under its own key.
        if (key % 97 == 0) {
            for (int earlier = 0; earlier <= key; ++earlier) {
                const auto same_earlier = [earlier](const Numbered& entry) {
                    return entry.key == earlier;
                };
                ASSERT_EQ(table.find(hash_of(earlier), same_earlier), added[earlier]) << earlier;
            }
        }
    }
    EXPECT_EQ(table.size(), 700u);
    // A key never added is absent, under a colliding hash too.
    const auto absent = [](const Numbered& entry) { return entry.key == 1000; };
    EXPECT_EQ(table.find(42, absent), nullptr);
    EXPECT_EQ(table.find(hash_of(1000), absent), nullptr);
}

}  // namespace
}  // namespace zelk::codegen::mid
