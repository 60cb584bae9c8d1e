#pragma once

// The check runner. GoogleTest keeps what users already spell: it parses the
// options, selects checks by name (filters, shuffling with a seed, sharding),
// lists them and writes the JSON and XML reports. The checks themselves run
// here, several at a time, each on a thread of its own named after the check;
// GoogleTest's test bodies only collect their results. See docs/checks.md.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "checks/table.hpp"

namespace zelk::checks {

struct CheckOutcome {
    bool passed = false;
    std::string message;  // the failure, empty when the check passed
    std::chrono::milliseconds time{};
};

// Calls the check and turns every way it can stop into a failure with its
// message: a check failure, a broken invariant, any other exception.
[[nodiscard]] CheckOutcome run_check(const CheckEntry& entry);

// The name of a check's thread: Linux keeps 15 characters, and `module::tests::`
// alone can take them, so the end of the check's own name.
[[nodiscard]] std::string thread_name(const CheckEntry& entry);

// Runs the checks `order` names (positions in `entries`), in that order, each
// on a new thread named after it, at most `limit` at a time. `finished` is
// called on the check's thread as each ends, before `wait` returns it.
class CheckExecutor {
  public:
    using Finished = std::function<void(std::size_t index, const CheckOutcome& outcome)>;

    CheckExecutor(std::span<const CheckEntry> entries, std::vector<std::size_t> order,
                  std::size_t limit, Finished finished);
    CheckExecutor(const CheckExecutor&) = delete;
    CheckExecutor& operator=(const CheckExecutor&) = delete;
    ~CheckExecutor();

    // The outcome of entries[index] once it has finished; nullptr when
    // `order` does not name it.
    [[nodiscard]] const CheckOutcome* wait(std::size_t index);

    // Waits for every check.
    void join();

  private:
    void launch_all();
    void run_one(std::size_t index);

    std::span<const CheckEntry> entries_;
    std::vector<std::size_t> order_;
    std::size_t limit_;
    Finished finished_;
    std::vector<bool> ordered_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t running_ = 0;
    std::vector<std::optional<CheckOutcome>> outcomes_;

    std::thread launcher_;
};

// How many checks run at once: the `--jobs` value, else the environment
// variable ZELK_CHECK_THREADS, else the hardware threads. An empty variable
// counts as unset; anything but a positive integer is an error message.
[[nodiscard]] std::expected<std::size_t, std::string> parallel_check_limit(
    std::optional<std::string_view> option, const char* environment);

// The positive patterns of a GoogleTest filter that name one check exactly
// (no wildcard) and match none of `entries`.
[[nodiscard]] std::vector<std::string> unmatched_exact_patterns(
    std::string_view filter, std::span<const CheckEntry> entries);

// The executable's whole life: parses the command line, runs or lists the
// selected checks, and returns the exit status.
[[nodiscard]] int run_checks(int argc, char** argv, std::span<const CheckEntry> entries);

}  // namespace zelk::checks
