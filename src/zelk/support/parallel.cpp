#include "zelk/support/parallel.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <charconv>
#include <cstdlib>
#include <memory>

namespace zelk::support {
namespace {

std::optional<std::size_t> configured_worker_count() {
    const char* text = std::getenv("ZELK_THREADS");
    if (text == nullptr) return std::nullopt;
    return parse_worker_count(text);
}

// Applies ZELK_THREADS once, before the first map; held for the process's life.
void limit_workers_once() {
    static const std::unique_ptr<tbb::global_control> limit =
        []() -> std::unique_ptr<tbb::global_control> {
        const std::optional<std::size_t> count = configured_worker_count();
        if (!count.has_value()) return nullptr;
        return std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                     *count);
    }();
}

}  // namespace

std::optional<std::size_t> parse_worker_count(std::string_view text) noexcept {
    std::size_t count = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, count);
    if (error != std::errc{} || stop != end || count == 0) return std::nullopt;
    return count;
}

std::size_t worker_count() {
    static const std::size_t count = [] {
        const std::optional<std::size_t> configured = configured_worker_count();
        if (configured.has_value()) return *configured;
        return static_cast<std::size_t>(tbb::info::default_concurrency());
    }();
    return count;
}

namespace detail {

void for_each_chunk(std::size_t count, ChunkFunction chunk, const void* context) {
    if (count == 0) return;
    if (count == 1) return chunk(context, 0, 1);
    limit_workers_once();
    // Isolated, so that a thread waiting here only runs this map's tasks and
    // never an unrelated outer task that might need a lock its caller holds.
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              chunk(context, range.begin(), range.end());
                          });
    });
}

}  // namespace detail
}  // namespace zelk::support
