#pragma once

// Data-parallel maps on the shared thread pool: every item is mapped on some
// thread, the caller blocks until all are done, and the results come back in
// input order whatever the scheduling.
//
//   auto sizes = support::parallel_map(shards, [&](const LowShard& shard) {
//       return bytes(shard);
//   });
//   auto tiles = ZELK_TRY(support::parallel_try_map_range(tile_count, [&](std::size_t tile) {
//       return place_tile(tile);  // std::expected<TileAddresses, PlacementError>
//   }));
//
// The function is called concurrently and must only read shared state. An
// exception thrown by any call reaches the caller of the map (the remaining
// calls may not run). A fallible map runs every item, then returns all values
// or the error of the lowest failing index, so its result never depends on the
// scheduling.
//
// The maps run in the caller's oneTBB arena (by default the process-wide one).
// The first map reads ZELK_THREADS; a positive integer there caps the threads
// that run tasks, process-wide.

#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelk::support {

// The threads the maps may use: ZELK_THREADS when it holds a positive integer,
// else the hardware threads available to the process.
[[nodiscard]] std::size_t worker_count();

// A ZELK_THREADS value: a positive decimal number and nothing else.
[[nodiscard]] std::optional<std::size_t> parse_worker_count(std::string_view text) noexcept;

namespace detail {

using ChunkFunction = void (*)(const void* context, std::size_t begin, std::size_t end);

// Calls `chunk` on disjoint ranges covering [0, count), in parallel, and waits.
void for_each_chunk(std::size_t count, ChunkFunction chunk, const void* context);

template <class Body>
void for_each_index(std::size_t count, const Body& body) {
    const ChunkFunction chunk = [](const void* context, std::size_t begin, std::size_t end) {
        const Body& run = *static_cast<const Body*>(context);
        for (std::size_t index = begin; index != end; ++index) run(index);
    };
    for_each_chunk(count, chunk, &body);
}

// Result slots written by index from many threads. Types that are cheap to
// default-construct are stored directly; others (and bool, whose vector packs
// bits that neighbouring writers would share) are staged in optionals.
template <class R>
class OrderedResults {
    static constexpr bool direct =
        std::default_initializable<R> && std::is_move_assignable_v<R> && !std::same_as<R, bool>;

public:
    explicit OrderedResults(std::size_t count) : slots_(count) {}

    void set(std::size_t index, R&& value) { slots_[index] = std::move(value); }

    [[nodiscard]] std::vector<R> take() && {
        if constexpr (direct) {
            return std::move(slots_);
        } else {
            std::vector<R> values;
            values.reserve(slots_.size());
            for (std::optional<R>& slot : slots_) values.push_back(std::move(*slot));
            return values;
        }
    }

private:
    std::vector<std::conditional_t<direct, R, std::optional<R>>> slots_;
};

// The error of the lowest failing index seen so far.
template <class E>
class LowestError {
public:
    void offer(std::size_t index, E&& error) {
        const std::lock_guard lock(mutex_);
        if (!lowest_.has_value() || index < lowest_->first)
            lowest_.emplace(index, std::move(error));
    }

    [[nodiscard]] std::optional<E> take() && {
        if (!lowest_.has_value()) return std::nullopt;
        return std::move(lowest_->second);
    }

private:
    std::mutex mutex_;
    std::optional<std::pair<std::size_t, E>> lowest_;
};

template <class T>
struct ExpectedParts {
    static constexpr bool is_expected = false;
};
template <class R, class E>
struct ExpectedParts<std::expected<R, E>> {
    static constexpr bool is_expected = true;
    using Value = R;
    using Error = E;
};

template <class Produce>
auto collect(std::size_t count, const Produce& produce) {
    using R = std::remove_cvref_t<std::invoke_result_t<const Produce&, std::size_t>>;
    static_assert(!std::is_void_v<R>, "a parallel map needs a result per item");
    OrderedResults<R> results(count);
    for_each_index(count, [&](std::size_t index) { results.set(index, R(produce(index))); });
    return std::move(results).take();
}

template <class Produce>
auto try_collect(std::size_t count, const Produce& produce) {
    using Result = std::remove_cvref_t<std::invoke_result_t<const Produce&, std::size_t>>;
    static_assert(ExpectedParts<Result>::is_expected,
                  "a fallible map's function returns std::expected");
    using R = typename ExpectedParts<Result>::Value;
    using E = typename ExpectedParts<Result>::Error;
    static_assert(!std::is_void_v<R>, "a parallel map needs a result per item");
    OrderedResults<R> results(count);
    LowestError<E> lowest;
    for_each_index(count, [&](std::size_t index) {
        Result result = produce(index);
        if (result.has_value()) {
            results.set(index, std::move(result).value());
        } else {
            lowest.offer(index, std::move(result).error());
        }
    });
    std::optional<E> error = std::move(lowest).take();
    if (error.has_value())
        return std::expected<std::vector<R>, E>(std::unexpect, std::move(*error));
    return std::expected<std::vector<R>, E>(std::move(results).take());
}

template <class Items>
auto as_span(const Items& items) {
    return std::span<const std::ranges::range_value_t<Items>>(std::ranges::data(items),
                                                              std::ranges::size(items));
}

}  // namespace detail

template <class Items>
concept ParallelInputs = std::ranges::contiguous_range<Items> && std::ranges::sized_range<Items>;

// fn(const Item&) for every item.
template <ParallelInputs Items, class Fn>
[[nodiscard]] auto parallel_map(const Items& items, const Fn& fn) {
    const auto inputs = detail::as_span(items);
    return detail::collect(inputs.size(),
                           [&](std::size_t index) { return std::invoke(fn, inputs[index]); });
}

// fn(index, const Item&) for every item.
template <ParallelInputs Items, class Fn>
[[nodiscard]] auto parallel_map_indexed(const Items& items, const Fn& fn) {
    const auto inputs = detail::as_span(items);
    return detail::collect(
        inputs.size(), [&](std::size_t index) { return std::invoke(fn, index, inputs[index]); });
}

// fn(index) for every index of [0, count).
template <class Fn>
[[nodiscard]] auto parallel_map_range(std::size_t count, const Fn& fn) {
    return detail::collect(count, [&](std::size_t index) { return std::invoke(fn, index); });
}

// The fallible forms: fn returns std::expected<R, E>, the map
// std::expected<std::vector<R>, E>.
template <ParallelInputs Items, class Fn>
[[nodiscard]] auto parallel_try_map(const Items& items, const Fn& fn) {
    const auto inputs = detail::as_span(items);
    return detail::try_collect(inputs.size(),
                               [&](std::size_t index) { return std::invoke(fn, inputs[index]); });
}

template <ParallelInputs Items, class Fn>
[[nodiscard]] auto parallel_try_map_indexed(const Items& items, const Fn& fn) {
    const auto inputs = detail::as_span(items);
    return detail::try_collect(
        inputs.size(), [&](std::size_t index) { return std::invoke(fn, index, inputs[index]); });
}

template <class Fn>
[[nodiscard]] auto parallel_try_map_range(std::size_t count, const Fn& fn) {
    return detail::try_collect(count, [&](std::size_t index) { return std::invoke(fn, index); });
}

}  // namespace zelk::support
