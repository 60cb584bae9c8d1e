/*
 * Checks that the parallel maps give the same outcome whatever the scheduling. The `ParallelMap`
 * tests run their body in an arena of one thread and again in one of eight, and the maps inside
 * pick up that arena. Artificial delays make late items tend to finish early, so a map that relied
 * on completion order would be caught. The `ParallelMapWorkers` tests set up their own arenas to
 * check which threads run the items and how many at once, and also cover the parsing of the worker
 * count.
 */
#include "zelk/support/parallel.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zelk/support/invariant.hpp"

namespace zelk::support {
namespace {

// Later items finish first, so completion order is the reverse of input order.
void stagger(std::size_t index, std::size_t count) {
    // `index` must stay below `count`, or the unsigned subtraction wraps into an enormous sleep.
    // With a count of 200, item 0 sleeps 4000 microseconds and item 199 only 20.
    std::this_thread::sleep_for(std::chrono::microseconds(20 * (count - index)));
}

// Each value equals its own index, so a function that is handed only the item can still work out
// its position, for example to call `stagger`.
std::vector<std::uint32_t> iota(std::size_t count) {
    std::vector<std::uint32_t> values(count);
    for (std::size_t index = 0; index < count; ++index)
        values[index] = static_cast<std::uint32_t>(index);
    return values;
}

class ParallelMap : public testing::TestWithParam<int> {
protected:
    // Runs `body` with at most GetParam() threads.
    template <class Body>
    void with_workers(const Body& body) {
        // One of the arena's slots is reserved for the calling thread by default, so with a
        // parameter of 1 the caller does all the work itself.
        tbb::task_arena arena(GetParam());
        // Blocks until `body` is done and passes its exceptions on. The body is a lambda, so a
        // failing ASSERT inside it leaves only that lambda.
        arena.execute(body);
    }
};

// One thread gives the sequential baseline, and eight let items overlap and finish out of order.
INSTANTIATE_TEST_SUITE_P(Workers, ParallelMap, testing::Values(1, 8));

TEST_P(ParallelMap, KeepsInputOrderWhateverFinishesFirst) {
    const std::vector<std::uint32_t> inputs = iota(200);
    with_workers([&] {
        const std::vector<std::uint64_t> squares =
            parallel_map(inputs, [&](const std::uint32_t& value) {
                stagger(value, inputs.size());
                return std::uint64_t{value} * value;
            });
        // The subspan drops the first five items, but indices count from the start of the span.
        // Its first result is therefore "0:5" and its last "194:199".
        const std::vector<std::string> indexed = parallel_map_indexed(
            std::span(inputs).subspan(5), [](std::size_t index, const std::uint32_t& value) {
                return std::to_string(index) + ":" + std::to_string(value);
            });
        const std::vector<std::size_t> doubled =
            parallel_map_range(inputs.size(), [&](std::size_t index) {
                stagger(index, inputs.size());
                return index * 2;
            });
        // The sizes are asserted first because the loop below indexes `squares` and `doubled`
        // without bounds checks.
        ASSERT_EQ(squares.size(), 200u);
        ASSERT_EQ(indexed.size(), 195u);
        ASSERT_EQ(doubled.size(), 200u);
        for (std::size_t index = 0; index < inputs.size(); ++index) {
            EXPECT_EQ(squares[index], std::uint64_t{index} * index);
            EXPECT_EQ(doubled[index], index * 2);
        }
        EXPECT_EQ(indexed.front(), "0:5");
        EXPECT_EQ(indexed.back(), "194:199");
    });
}

TEST_P(ParallelMap, ReturnsTheErrorOfTheLowestFailingIndexAfterRunningEveryItem) {
    const std::vector<std::uint32_t> inputs = iota(64);
    with_workers([&] {
        // Repeated because a dependence on scheduling might show up in only some of the runs.
        for (int round = 0; round < 10; ++round) {
            std::atomic<std::size_t> calls{0};
            const auto result = parallel_try_map(
                inputs,
                [&](const std::uint32_t& value) -> std::expected<std::uint32_t, std::string> {
                    ++calls;
                    stagger(value, inputs.size());
                    // Item 63 sleeps 20 microseconds, item 40 sleeps 480 and item 9 sleeps 1100.
                    // With eight workers a higher index can thus fail first, and a map that kept
                    // the first error to arrive could report the wrong item.
                    if (value == 9 || value == 40 || value == 63)
                        return std::unexpected("item " + std::to_string(value));
                    return value + 1;
                });
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), "item 9");
            // Every item ran in spite of the failures. Stopping early could skip item 9 and make
            // the reported error depend on timing.
            EXPECT_EQ(calls.load(), inputs.size());
        }

        const auto all = parallel_try_map_indexed(
            inputs,
            [](std::size_t index, const std::uint32_t& value) -> std::expected<std::size_t, int> {
                return index + value;
            });
        ASSERT_TRUE(all.has_value());
        EXPECT_EQ(all->size(), inputs.size());
        // The last item adds its index and its value, 63 + 63.
        EXPECT_EQ(all->back(), 126u);

        const auto failed = parallel_try_map_range(
            inputs.size(), [](std::size_t index) -> std::expected<std::size_t, std::size_t> {
                // Half of the items fail, and the lowest odd index is 1. Values and errors share a
                // type here, so the comparison below has to wrap its operand in `std::unexpected`.
                if (index % 2 == 1) return std::unexpected(index);
                return index;
            });
        EXPECT_EQ(failed, std::unexpected(std::size_t{1}));
    });
}

// A type of its own, so that catching it cannot be confused with an exception thrown by the
// library or the map.
class Rejected : public std::exception {
public:
    const char* what() const noexcept override { return "rejected"; }
};

TEST_P(ParallelMap, ExceptionsOfATaskReachTheCaller) {
    with_workers([&] {
        try {
            (void)parallel_map_range(100, [](std::size_t index) {
                if (index == 37) fail_invariant("one result was requested");
                return index;
            });
            // Reached only if the map returned normally, which would mean that the exception from
            // index 37 was swallowed.
            ADD_FAILURE() << "the invariant violation was lost";
        } catch (const InvariantViolation& violation) {
            EXPECT_STREQ(violation.what(), "one result was requested");
        }
        // A thrown exception is not turned into the error of the returned `std::expected`; it
        // leaves the fallible map as an exception too.
        EXPECT_THROW(
            (void)parallel_try_map_range(100,
                                         [](std::size_t index) -> std::expected<std::size_t, int> {
                                             if (index == 99) throw Rejected();
                                             return index;
                                         }),
            Rejected);
    });
}

TEST_P(ParallelMap, EmptyInputsNeverCallTheFunction) {
    with_workers([&] {
        const std::vector<int> none;
        // Takes any arguments so that it fits all three call shapes. The return type is spelled
        // out because the map derives its element type from it, even when there are no items.
        const auto never = [](auto&&...) -> int { throw Rejected(); };
        EXPECT_TRUE(parallel_map(none, never).empty());
        EXPECT_TRUE(parallel_map_indexed(none, never).empty());
        EXPECT_TRUE(parallel_map_range(0, never).empty());
        const auto fallible = [](auto&&...) -> std::expected<int, int> { throw Rejected(); };
        // A default-constructed `std::expected` holds a value, here an empty vector, so an empty
        // input counts as success.
        EXPECT_EQ(parallel_try_map(none, fallible), (std::expected<std::vector<int>, int>{}));
        EXPECT_EQ(parallel_try_map_range(0, fallible), (std::expected<std::vector<int>, int>{}));
    });
}

// Results without a default constructor, packed bools and move-only values
// take different storage paths; each must come back whole and in order.
struct Tile {
    // Declaring this constructor removes the default one, so the map cannot create its `Tile`
    // slots up front and has to stage them in optionals.
    explicit Tile(std::size_t number) : number(number) {}
    std::size_t number;
};

TEST_P(ParallelMap, CollectsEveryKindOfResult) {
    with_workers([&] {
        const std::vector<Tile> tiles =
            parallel_map_range(300, [](std::size_t index) { return Tile(index); });
        const std::vector<bool> odd =
            parallel_map_range(300, [](std::size_t index) { return index % 2 == 1; });
        // `unique_ptr` can be default-constructed and moved, so its slots start out null and are
        // overwritten in place. A result that was lost would remain null.
        const auto boxes = parallel_try_map_range(
            300, [](std::size_t index) -> std::expected<std::unique_ptr<std::size_t>, int> {
                return std::make_unique<std::size_t>(index);
            });
        ASSERT_TRUE(boxes.has_value());
        for (std::size_t index = 0; index < 300; ++index) {
            EXPECT_EQ(tiles[index].number, index);
            EXPECT_EQ(odd[index], index % 2 == 1);
            EXPECT_EQ(*(*boxes)[index], index);
        }
    });
}

TEST(ParallelMapWorkers, OneWorkerRunsEveryItemOnTheCaller) {
    tbb::task_arena arena(1);
    arena.execute([] {
        // Read inside the arena, so that it names the thread that actually starts the map.
        const std::thread::id caller = std::this_thread::get_id();
        const std::vector<std::thread::id> threads =
            parallel_map_range(64, [](std::size_t) { return std::this_thread::get_id(); });
        EXPECT_TRUE(
            std::ranges::all_of(threads, [&](std::thread::id thread) { return thread == caller; }));
    });
}

TEST(ParallelMapWorkers, NeverRunMoreTasksAtOnceThanTheWorkerCount) {
    // A wide arena would take more threads than ZELK_THREADS allows if the cap were not applied.
    tbb::task_arena arena(64);
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> most{0};
    arena.execute([&] {
        (void)parallel_map_range(256, [&](std::size_t index) {
            // Counts this task in and keeps the number running at that moment, itself included.
            const std::size_t now = ++running;
            std::size_t seen = most.load();
            // Raises the maximum without a lock. A failed exchange reloads `seen`: with `now` at
            // 3, finding 2 leads to another try, while finding 5 ends the loop because a higher
            // peak is already stored.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Keeps the task counted as running for a while, so that others overlap with it and
            // the peak can approach the real limit.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --running;
            return index;
        });
    });
    // Shows that the tasks ran at all, since a peak of 0 would satisfy the upper bound trivially.
    EXPECT_GE(most.load(), 1u);
    EXPECT_LE(most.load(), worker_count());
}

TEST(ParallelMapWorkers, CountIsAPositiveDecimalNumber) {
    struct Case {
        std::string_view text;
        std::optional<std::size_t> count;
    };
    // The rejected texts fail at different checks. "0" is read completely but is not positive, "4
    // " and "4 threads" leave characters over, and the empty, signed and space-led texts do not
    // start with a digit. The last is ten times 2^64 and overflows. Leading zeros are accepted and
    // stay decimal, so "0096" is 96.
    const std::array<Case, 11> cases{{
        {"1", 1},
        {"8", 8},
        {"0096", 96},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"-2", std::nullopt},
        {"+2", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"4 threads", std::nullopt},
        {"184467440737095516160", std::nullopt},
    }};
    // The quotes make the empty text and stray spaces visible in a failure message.
    for (const Case& c : cases)
        EXPECT_EQ(parse_worker_count(c.text), c.count) << '"' << c.text << '"';
    // Holds whatever ZELK_THREADS contains, because a zero or malformed setting is ignored in
    // favour of the default concurrency.
    EXPECT_GE(worker_count(), 1u);
}

}  // namespace
}  // namespace zelk::support
