#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "checks/random.hpp"
#include "zelk/codegen/place/arena.hpp"
#include "zelk/target/hardware.hpp"

namespace {

using zelk::checks::Random;
using zelk::checks::seed_word;
using zelk::codegen::place::Arena;
using zelk::package::AddressRegion;
using zelk::target::TAVR_APPLICATION_MEMORY_LIMIT;
using zelk::target::TAVR_DATA_BASE;
using zelk::target::TAVR_INTERLEAVED_MEMORY_BASE;

struct Request {
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t bytes;
    std::uint32_t alignment;
};

// One tile's shard lifetimes as placement requests them, ordered by (first,
// last): a few resident inputs and weights alive throughout, many kernel
// temporaries that die within a few events, some values that live across a
// stretch of work, and now and then a group that needs a whole memory element.
std::vector<Request> tile_lifetimes(std::uint32_t count, std::uint32_t element_bytes) {
    Random random(seed_word("arena"));
    std::vector<Request> requests;
    requests.reserve(count);
    const std::uint32_t events = count / 3;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t first = 1 + i / 3;
        const std::uint32_t kind = random.u32(0, 99);
        if (kind < 1) {
            requests.push_back({0, std::numeric_limits<std::uint32_t>::max(),
                                8 * random.u32(64, 512), std::uint32_t{1} << random.u32(3, 5)});
        } else if (kind < 5) {
            requests.push_back({first, first + random.u32(1, 4), element_bytes, element_bytes});
        } else if (kind < 20) {
            requests.push_back({first, std::min(events, first + random.u32(10, 120)),
                                8 * random.u32(32, 512), std::uint32_t{1} << random.u32(2, 6)});
        } else {
            requests.push_back({first, first + random.u32(0, 3), 4 * random.u32(8, 1024),
                                std::uint32_t{1} << random.u32(2, 6)});
        }
    }
    std::stable_sort(
        requests.begin(), requests.end(), [](const Request& left, const Request& right) {
            return std::pair(left.first, left.last) < std::pair(right.first, right.last);
        });
    return requests;
}

// A small pointwise graph over many tiny shards: one or two elements each,
// aligned wider than they are long, most dying at once and every tenth kept
// to the end, so the free list fills with holes too small for the alignment.
std::vector<Request> tiny_shards(std::uint32_t count) {
    Random random(seed_word("tiny"));
    std::vector<Request> requests;
    requests.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t first = 1 + i / 2;
        const std::uint32_t last = i % 10 == 0 ? count : first + random.u32(0, 2);
        requests.push_back({first, last, 2 * random.u32(1, 3), 8});
    }
    std::stable_sort(
        requests.begin(), requests.end(), [](const Request& left, const Request& right) {
            return std::pair(left.first, left.last) < std::pair(right.first, right.last);
        });
    return requests;
}

void place_requests(benchmark::State& state, const std::vector<AddressRegion>& ranges,
                    bool compact_low, const std::vector<Request>& requests) {
    for (auto _ : state) {
        Arena arena(ranges, compact_low);
        for (const Request& request : requests) {
            const std::optional<std::uint32_t> start =
                arena.allocate(request.bytes, request.alignment, request.first, request.last);
            if (!start) {
                state.SkipWithError("a request does not fit");
                return;
            }
            benchmark::DoNotOptimize(start);
        }
        benchmark::DoNotOptimize(arena.maximum_cursor());
        benchmark::DoNotOptimize(arena.unused_ranges());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void place_all(benchmark::State& state, const std::vector<AddressRegion>& ranges, bool compact_low,
               std::uint32_t element_bytes) {
    place_requests(state, ranges, compact_low,
                   tile_lifetimes(static_cast<std::uint32_t>(state.range(0)), element_bytes));
}

void BM_InterleavedArenaCompactLow(benchmark::State& state) {
    place_all(state, {{TAVR_INTERLEAVED_MEMORY_BASE, TAVR_APPLICATION_MEMORY_LIMIT}}, true, 0x8000);
}
BENCHMARK(BM_InterleavedArenaCompactLow)->Arg(1000)->Arg(3000);

void BM_StandardArenaBestFit(benchmark::State& state) {
    place_all(state,
              {{TAVR_DATA_BASE, TAVR_INTERLEAVED_MEMORY_BASE},
               {TAVR_INTERLEAVED_MEMORY_BASE, TAVR_APPLICATION_MEMORY_LIMIT}},
              false, 0x4000);
}
BENCHMARK(BM_StandardArenaBestFit)->Arg(1000)->Arg(3000);

// n and 4n tiny shards: the time should grow about fourfold.
void BM_TinyShards(benchmark::State& state) {
    const bool compact_low = state.range(1) != 0;
    place_requests(state, {{TAVR_DATA_BASE, TAVR_APPLICATION_MEMORY_LIMIT}}, compact_low,
                   tiny_shards(static_cast<std::uint32_t>(state.range(0))));
}
BENCHMARK(BM_TinyShards)->Args({5000, 0})->Args({20000, 0})->Args({5000, 1})->Args({20000, 1});

}  // namespace
