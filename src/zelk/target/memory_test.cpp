/*
 * Walks word ranges through the element iterator and compares the elements it yields, covering
 * empty ranges, element borders, the change from standard to interleaved memory and the top of the
 * address space.
 */
#include "zelk/target/memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zelk::target {
namespace {

// Takes the iterator by value, so the caller's own cursor does not move.
std::vector<MemoryElement> collect(MemoryElements elements) {
    std::vector<MemoryElement> result;
    while (const auto element = elements.next()) {
        result.push_back(*element);
        // The whole 32-bit space has roughly 0x20000 elements, so passing 0x30000 means the cursor
        // is going round; stopping turns a hang into a failed comparison.
        if (result.size() > 0x30000) break;  // would never end
    }
    return result;
}

constexpr MemoryElement standard(std::uint32_t index) {
    return {.interleaved = false, .index = index};
}
constexpr MemoryElement interleaved(std::uint32_t index) {
    return {.interleaved = true, .index = index};
}

// In the fourth case 8 bytes from 0x7fffc straddle 0x80000, giving the last standard element, 31,
// and interleaved element 0. In the fifth, 0x8008 bytes from 0x3fffc end at 0x48004 and so touch
// four elements.
TEST(MemoryElements, YieldEveryTouchedElementOnceInAddressOrder) {
    const struct {
        std::uint32_t address;
        std::uint32_t words;
        std::vector<MemoryElement> elements;
    } cases[] = {
        {0x4000, 0, {}},
        {0x4000, 0x1000, {standard(1)}},
        {0x4000, 0x1001, {standard(1), standard(2)}},
        {0x7fffc, 2, {standard(31), interleaved(0)}},
        {0x3fffc, 0x2002, {standard(15), standard(16), standard(17), standard(18)}},
        {0x88004, 0x2000, {interleaved(1), interleaved(2)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(collect(memory_elements_for_words(c.address, c.words)), c.elements) << c.address;
}

TEST(MemoryElements, SaturateAtTheTopOfTheAddressSpace) {
    MemoryElements elements = memory_elements_for_words(0xfffffff0, 8);
    EXPECT_EQ(elements.end, 0xffffffffu);
    // The index is (0xfffffff0 - 0x80000) / 0x8000 = 0x1ffef.
    EXPECT_EQ(collect(elements), std::vector{interleaved(0x1ffef)});

    EXPECT_EQ(memory_elements_for_words(0x10, 0xffffffff).end, 0xffffffffu);
    const auto all = collect(memory_elements_for_words(0xfff00000, 0x40000000));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), interleaved(0x1ffef));
    // The last 0x100000 bytes of the address space hold 0x100000 / 0x8000 = 32 interleaved
    // elements.
    EXPECT_EQ(all.size(), 32u);

    // An exhausted iteration stays exhausted.
    EXPECT_EQ(elements.next(), interleaved(0x1ffef));
    EXPECT_EQ(elements.next(), std::nullopt);
    EXPECT_EQ(elements.next(), std::nullopt);
}

TEST(MemoryElement, StandardElementsOrderBeforeInterleavedOnes) {
    EXPECT_LT(standard(1000), interleaved(0));
    EXPECT_LT(interleaved(0), interleaved(1));
    EXPECT_NE(standard(3), interleaved(3));
    EXPECT_EQ(fmt::format("{}", interleaved(2)), "MemoryElement { interleaved: true, index: 2 }");
}

}  // namespace
}  // namespace zelk::target
