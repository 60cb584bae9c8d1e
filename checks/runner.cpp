/*
 * Runs a table of checks concurrently while GoogleTest keeps charge of filtering, listing and the
 * final verdict. When an iteration starts, a listener collects the selected checks and hands them
 * to an executor, whose launcher thread gives each check its own thread and keeps the number
 * running within a limit. A finished check is printed first and then published under the
 * executor's mutex, where the matching GoogleTest body may be waiting for it. The position in the
 * table is the key shared by entries, outcomes and registered tests. Command line and environment
 * are settled beforehand, so a usage error returns before a check starts.
 */
#include "checks/runner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <random>
#include <system_error>
#include <utility>

#include "checks/check.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/parallel.hpp"

namespace zelk::checks {

// Defined in registration.cpp: every entry as GoogleTest test `module.name`,
// whose body reports the outcome `outcome_of` gives for its position.
void register_checks(std::span<const CheckEntry> entries,
                     const std::function<const CheckOutcome*(std::size_t)>& outcome_of);

namespace {

using Clock = std::chrono::steady_clock;

// Passed to `getenv` through `data()`, which works because the view covers a whole string literal
// and is therefore null-terminated.
constexpr std::string_view environment_variable = "ZELK_CHECK_THREADS";

// The cast truncates, so a check that takes 999 microseconds is reported as 0 ms.
std::chrono::milliseconds elapsed_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Prefers the CPUs this process may use to those the machine has: pinned to 4 of 64, it returns 4.
// If the affinity call fails, the library's count is used, and as that may be 0 when unknown, the
// result is raised to 1.
std::size_t hardware_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The key that ties the table to GoogleTest. It must equal suite name, dot, test name as
// registered, because both the listener's lookup and the filter check compare against it.
std::string gtest_name(const CheckEntry& entry) {
    return fmt::format("{}.{}", entry.module, entry.name);
}

std::string plural(std::size_t count, std::string_view noun) {
    return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

// GoogleTest's --gtest_color: yes, no, or auto (a terminal that shows colour).
bool use_colour() {
    std::string flag = GTEST_FLAG_GET(color);
    // The lambda takes `unsigned char` because `tolower` is undefined for negative values other
    // than EOF, which a plain `char` may hold.
    std::ranges::transform(flag, flag.begin(), [](unsigned char c) { return std::tolower(c); });
    if (flag == "yes" || flag == "true" || flag == "t" || flag == "1") return true;
    // Values that are neither a listed yes nor `auto` mean no colour. `auto` needs stdout to be a
    // terminal and TERM to be set to something other than `dumb`.
    if (flag != "auto") return false;
    const char* term = std::getenv("TERM");
    return isatty(fileno(stdout)) != 0 && term != nullptr && std::string_view(term) != "dumb";
}

enum class Colour { Green, Red };

// Prints the result lines and the summary, one whole block at a time, from
// whichever thread a check finished on.
class Printer {
  public:
    Printer(std::span<const CheckEntry> entries, bool colour, bool brief, bool print_time)
        : entries_(entries), colour_(colour), brief_(brief), print_time_(print_time) {}

    void banner(std::size_t checks, std::size_t limit, std::optional<int> seed) {
        if (brief_) return;
        std::string text;
        if (seed) text += fmt::format("Note: shuffling the checks with seed {}.\n", *seed);
        text += marker("[==========] ", Colour::Green);
        text += fmt::format("Running {}, at most {} at a time.\n", plural(checks, "check"), limit);
        write(text);
    }

    void result(std::size_t index, const CheckOutcome& outcome) {
        const CheckEntry& entry = entries_[index];
        // Brief mode silences passes only; a failure is still printed in full.
        if (outcome.passed && brief_) return;
        std::string text;
        // The location and message go into the same text as the marker line, so that output from
        // another check can't land between them.
        if (!outcome.passed)
            text +=
                fmt::format("{}:{}:{}: failure in {}\n{}\n", entry.source_file, entry.position.line,
                            entry.position.column, full_name(entry), outcome.message);
        text += outcome.passed ? marker("[       OK ] ", Colour::Green)
                               : marker("[  FAILED  ] ", Colour::Red);
        text += full_name(entry);
        if (print_time_) text += fmt::format(" ({} ms)", outcome.time.count());
        text += '\n';
        write(text);
    }

    // Failed checks in table order, whatever order they ran or finished in.
    void summary(const std::vector<std::size_t>& ran,
                 const std::vector<const CheckOutcome*>& outcomes, std::size_t limit,
                 std::chrono::milliseconds wall) {
        std::vector<std::size_t> failed;
        // `outcomes` is indexed by table position, not by place in `ran`. A check without an
        // outcome counts as failed, so it can't slip into the passed total.
        for (std::size_t index : ran)
            if (outcomes[index] == nullptr || !outcomes[index]->passed) failed.push_back(index);
        std::ranges::sort(failed);

        std::string text = marker("[==========] ", Colour::Green);
        text += fmt::format("{} ran, at most {} at a time.", plural(ran.size(), "check"), limit);
        if (print_time_) text += fmt::format(" ({} ms total)", wall.count());
        text += '\n';
        text += marker("[  PASSED  ] ", Colour::Green);
        // Passed is what remains: 10 ran and 2 failed gives "8 checks".
        text += fmt::format("{}.\n", plural(ran.size() - failed.size(), "check"));
        if (!failed.empty()) {
            text += marker("[  FAILED  ] ", Colour::Red);
            text += fmt::format("{}, listed below:\n", plural(failed.size(), "check"));
            for (std::size_t index : failed)
                text += marker("[  FAILED  ] ", Colour::Red) + full_name(entries_[index]) + '\n';
            text += fmt::format("\n{} FAILED {}\n", failed.size(),
                                failed.size() == 1 ? "CHECK" : "CHECKS");
        }
        write(text);
    }

  private:
    // Wraps the text in a terminal escape, 32 for green and 31 for red, and resets the colour
    // afterwards so that it doesn't run on into the name.
    std::string marker(std::string_view text, Colour colour) const {
        if (!colour_) return std::string(text);
        return fmt::format("\033[0;{}m{}\033[m", colour == Colour::Green ? 32 : 31, text);
    }

    // Checks finish on different threads, so the lock keeps each block whole. The flush shows a
    // result at once even when stdout is a pipe and would be buffered.
    void write(const std::string& text) {
        const std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    std::span<const CheckEntry> entries_;
    bool colour_;
    bool brief_;
    bool print_time_;
    std::mutex mutex_;
};

// Starts the selected checks when GoogleTest begins an iteration (after it
// has filtered and shuffled), and prints the summary when it ends.
class ConcurrentRun : public testing::EmptyTestEventListener {
  public:
    ConcurrentRun(std::span<const CheckEntry> entries, std::size_t limit)
        : entries_(entries), limit_(limit), outcomes_(entries.size(), nullptr) {
        // Maps test names back to table positions. `emplace` keeps the existing entry, so if two
        // checks had the same name the first position would stand.
        for (std::size_t index = 0; index < entries.size(); ++index)
            positions_.emplace(gtest_name(entries[index]), index);
    }

    // Called from the registered test bodies, and blocks until that check has finished. Null means
    // that no iteration has begun or that the check was not selected for this one.
    const CheckOutcome* outcome(std::size_t index) {
        if (executor_ == nullptr) return nullptr;
        return executor_->wait(index);
    }

    void OnTestIterationStart(const testing::UnitTest& unit_test, int) override {
        selected_.clear();
        for (int suite = 0; suite < unit_test.total_test_suite_count(); ++suite) {
            const testing::TestSuite& tests = *unit_test.GetTestSuite(suite);
            for (int test = 0; test < tests.total_test_count(); ++test) {
                const testing::TestInfo& info = *tests.GetTestInfo(test);
                if (!info.should_run()) continue;
                const auto found =
                    positions_.find(fmt::format("{}.{}", info.test_suite_name(), info.name()));
                // Tests that are registered with GoogleTest but absent from the table are passed
                // over here; GoogleTest runs their bodies itself.
                if (found != positions_.end()) selected_.push_back(found->second);
            }
        }
        // Sorting first undoes whatever order GoogleTest shuffled its tests into, so the order
        // shuffled below depends only on the selection and the seed.
        std::ranges::sort(selected_);
        std::optional<int> seed;
        std::vector<std::size_t> order = selected_;
        if (GTEST_FLAG_GET(shuffle)) {
            seed = unit_test.random_seed();
            std::mt19937 engine(static_cast<std::mt19937::result_type>(*seed));
            std::ranges::shuffle(order, engine);
        }

        // In a repeated run this destroys the previous printer. The previous executor's threads,
        // which hold a plain pointer to it, were already joined when that iteration ended.
        printer_ = std::make_unique<Printer>(entries_, use_colour(), GTEST_FLAG_GET(brief),
                                             GTEST_FLAG_GET(print_time));
        printer_->banner(order.size(), limit_, seed);
        // Taken before the executor is built, because its constructor starts launching checks at
        // once.
        start_ = Clock::now();
        executor_ = std::make_unique<CheckExecutor>(
            entries_, std::move(order), limit_,
            [printer = printer_.get()](std::size_t index, const CheckOutcome& outcome) {
                printer->result(index, outcome);
            });
    }

    void OnTestIterationEnd(const testing::UnitTest&, int) override {
        // Waits for all check threads first, so the wall time covers them and no result line
        // appears after the summary.
        executor_->join();
        const std::chrono::milliseconds wall = elapsed_since(start_);
        // Pointers left from an earlier iteration lead into an executor that has since been
        // replaced, so they are cleared before the selected positions are filled again. After the
        // join, `wait` returns without blocking.
        std::ranges::fill(outcomes_, nullptr);
        for (std::size_t index : selected_) outcomes_[index] = executor_->wait(index);
        printer_->summary(selected_, outcomes_, limit_, wall);
    }

    // The outcomes live inside the executor, which is why it outlasts the iteration's end and is
    // dropped only here or when the next iteration replaces it.
    void OnTestProgramEnd(const testing::UnitTest&) override { executor_.reset(); }

  private:
    std::span<const CheckEntry> entries_;
    std::size_t limit_;
    std::map<std::string, std::size_t> positions_;
    // Table positions chosen for the current iteration, in ascending order.
    std::vector<std::size_t> selected_;
    std::vector<const CheckOutcome*> outcomes_;
    std::unique_ptr<Printer> printer_;
    // Declared after `printer_` and so destroyed before it: the executor's destructor joins
    // threads that may still be calling the printer.
    std::unique_ptr<CheckExecutor> executor_;
    Clock::time_point start_;
};

bool asks_for_help(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h" || argument == "-?" || argument == "/?" ||
            argument == "--gtest_help")
            return true;
    }
    return false;
}

// Printed after GoogleTest's own help, hence the leading newline and the words "as above".
constexpr std::string_view runner_help =
    "\nThe check runner:\n"
    "  --jobs=N, -j N\n"
    "      Run at most N checks at a time, each on a thread of its own (default:\n"
    "      the environment variable ZELK_CHECK_THREADS, else the hardware threads).\n"
    "      Every check is still listed and reported as above; a check is\n"
    "      `module::tests::name` in the results and `module.name` in filters.\n";

struct Arguments {
    // Still raw text; `parallel_check_limit` decides whether it is a number. Empty means that the
    // option was not given, whereas `--jobs=` yields an empty string and counts as given.
    std::optional<std::string> jobs;
};

// What GoogleTest left of the command line: only the runner's own option.
std::expected<Arguments, std::string> parse_arguments(int argc, char** argv) {
    // Accepts `--jobs=8`, `-j8`, `--jobs 8` and `-j 8`, all of which store "8". If the option is
    // repeated, the last one wins.
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("--jobs=")) {
            arguments.jobs = std::string(argument.substr(7));
        } else if (argument.starts_with("-j") && argument.size() > 2) {
            arguments.jobs = std::string(argument.substr(2));
        } else if (argument == "--jobs" || argument == "-j") {
            if (i + 1 == argc) return std::unexpected(fmt::format("{} needs a value", argument));
            // Steps past the value as well, so that the loop doesn't take it for an unknown
            // argument.
            arguments.jobs = argv[++i];
        } else {
            return std::unexpected(fmt::format("unknown argument '{}' (see --help)", argument));
        }
    }
    return arguments;
}

}  // namespace

// Turns whatever the check throws into a message. It runs on a bare thread, where an escaping
// exception would end the whole process. The handlers go from specific to general, since the first
// one that matches is taken.
CheckOutcome run_check(const CheckEntry& entry) {
    const Clock::time_point start = Clock::now();
    CheckOutcome outcome;
    try {
        entry.run();
        // Reached only if `run` returns, so a check that throws is not marked as passed.
        outcome.passed = true;
    } catch (const CheckFailure& failure) {
        outcome.message = failure.what();
    } catch (const support::InvariantViolation& violation) {
        outcome.message = fmt::format("invariant violated: {}", violation.what());
    } catch (const std::exception& error) {
        outcome.message = fmt::format("uncaught exception: {}", error.what());
    } catch (...) {
        outcome.message = "uncaught exception of an unknown type";
    }
    outcome.time = elapsed_since(start);
    return outcome;
}

// Linux allows a thread name 15 characters plus the terminator and rejects longer ones. The tail
// is kept: a name of 20 characters loses its first 5.
std::string thread_name(const CheckEntry& entry) {
    constexpr std::size_t kept = 15;
    const std::string_view name = entry.name;
    return std::string(name.size() > kept ? name.substr(name.size() - kept) : name);
}

// A limit of 0 is raised to 1, as the launcher would otherwise wait forever for a free slot.
// `outcomes_` gets a slot for each table entry up front, so its elements don't move while threads
// fill them and callers hold pointers.
CheckExecutor::CheckExecutor(std::span<const CheckEntry> entries, std::vector<std::size_t> order,
                             std::size_t limit, Finished finished)
    : entries_(entries),
      order_(std::move(order)),
      limit_(std::max<std::size_t>(limit, 1)),
      finished_(std::move(finished)),
      ordered_(entries.size(), false),
      outcomes_(entries.size()) {
    // Done before any thread exists: later code indexes the table without checking, and `wait`
    // reads `ordered_` without the lock.
    for (std::size_t index : order_) {
        if (index >= entries_.size()) support::fail_invariant("a check runs that is not listed");
        ordered_[index] = true;
    }
    // Started last, since the new thread uses the members at once.
    launcher_ = std::thread([this] { launch_all(); });
}

// The threads hold `this`, so they must be finished before the members go away.
CheckExecutor::~CheckExecutor() {
    join();
}

// Joining the launcher is enough, because it joins the check threads before it ends. A second call
// does nothing, but two threads must not call this at the same time.
void CheckExecutor::join() {
    if (launcher_.joinable()) launcher_.join();
}

// Returns null for a position that was not ordered, which would otherwise never be filled and
// block for good. The pointer refers to the executor's own slot and must not be used after the
// executor is destroyed.
const CheckOutcome* CheckExecutor::wait(std::size_t index) {
    if (index >= ordered_.size() || !ordered_[index]) return nullptr;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outcomes_[index].has_value(); });
    return &*outcomes_[index];
}

void CheckExecutor::launch_all() {
    std::vector<std::thread> threads;
    // With the room reserved, `emplace_back` doesn't have to reallocate and move running threads'
    // handles.
    threads.reserve(order_.size());
    for (std::size_t index : order_) {
        {
            std::unique_lock lock(mutex_);
            // With a limit of 2, the third check waits here until one of the first two lowers
            // `running_`. The count is raised before the thread starts, so the loop can't get
            // ahead of threads that are not yet running.
            changed_.wait(lock, [&] { return running_ < limit_; });
            ++running_;
        }
        try {
            threads.emplace_back([this, index] { run_one(index); });
        } catch (const std::system_error& error) {
            // The failed start is recorded as the check's outcome and its slot is given back.
            // Without that, a caller in `wait` would block forever and the limit would shrink by
            // one.
            CheckOutcome outcome;
            outcome.message = fmt::format("the check's thread could not start: {}", error.what());
            finished_(index, outcome);
            const std::lock_guard lock(mutex_);
            outcomes_[index] = std::move(outcome);
            --running_;
            changed_.notify_all();
        }
    }
    // Handles of finished checks are kept until everything has been launched, then joined
    // together.
    for (std::thread& thread : threads) thread.join();
}

void CheckExecutor::run_one(std::size_t index) {
    const CheckEntry& entry = entries_[index];
    // Only a debugger or `top -H` reads the name; failing to set it changes nothing.
    (void)pthread_setname_np(pthread_self(), thread_name(entry).c_str());
    CheckOutcome outcome = run_check(entry);
    // Called before the outcome is published, so the result line is out before a waiting test body
    // wakes, and before the move below empties the outcome. No lock is held, so several threads
    // can be in the callback at once and it must cope with that.
    finished_(index, outcome);
    const std::lock_guard lock(mutex_);
    outcomes_[index] = std::move(outcome);
    --running_;
    // The launcher and the callers of `wait` share one condition variable with different
    // conditions. Waking a single thread could pick one whose condition doesn't hold and leave the
    // right one asleep.
    changed_.notify_all();
}

// The option beats the environment, which beats the hardware count. A value that is present but
// malformed is an error and does not fall through to the next source.
std::expected<std::size_t, std::string> parallel_check_limit(std::optional<std::string_view> option,
                                                             const char* environment) {
    if (option) {
        if (const auto count = support::parse_worker_count(*option)) return *count;
        return std::unexpected(fmt::format("--jobs needs a positive integer, not '{}'", *option));
    }
    // A variable set to the empty string is treated as unset.
    if (environment != nullptr && *environment != '\0') {
        if (const auto count = support::parse_worker_count(environment)) return *count;
        return std::unexpected(fmt::format("{} needs a positive integer, not '{}'",
                                           environment_variable, environment));
    }
    return hardware_threads();
}

// Finds filter names without wildcards that match no check, since GoogleTest would merely select
// nothing for them. For `a.b:c.*-d.e`, `a.b` is looked up, `c.*` is skipped for its wildcard, and
// `d.e` is ignored as an exclusion.
std::vector<std::string> unmatched_exact_patterns(std::string_view filter,
                                                  std::span<const CheckEntry> entries) {
    // Without a '-', `find` gives `npos` and `substr` keeps the whole filter.
    const std::string_view positive = filter.substr(0, filter.find('-'));
    std::vector<std::string> unmatched;
    std::size_t begin = 0;
    while (begin <= positive.size()) {
        // The last pattern has no ':' after it, so `npos` is clamped to the length. `begin` then
        // becomes one past the length, which ends the loop.
        const std::size_t end = std::min(positive.find(':', begin), positive.size());
        const std::string_view pattern = positive.substr(begin, end - begin);
        begin = end + 1;
        if (pattern.empty() || pattern.find_first_of("*?") != std::string_view::npos) continue;
        const bool matches = std::ranges::any_of(
            entries, [&](const CheckEntry& entry) { return gtest_name(entry) == pattern; });
        if (!matches) unmatched.emplace_back(pattern);
    }
    return unmatched;
}

int run_checks(int argc, char** argv, std::span<const CheckEntry> entries) {
    const std::string program = argc > 0 ? argv[0] : "zelk-checks";
    // Read before `InitGoogleTest`, which removes the arguments it recognises from `argv`.
    const bool help = asks_for_help(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    if (help) {
        fmt::print("{}", runner_help);
        return 0;
    }
    // Sees only what GoogleTest left behind, so anything but the jobs option is refused with exit
    // code 2.
    const auto arguments = parse_arguments(argc, argv);
    if (!arguments) {
        fmt::print(stderr, "{}: {}\n", program, arguments.error());
        return 2;
    }
    const auto limit =
        parallel_check_limit(arguments->jobs, std::getenv(environment_variable.data()));
    if (!limit) {
        fmt::print(stderr, "{}: {}\n", program, limit.error());
        return 2;
    }
    const std::vector<std::string> unmatched =
        unmatched_exact_patterns(GTEST_FLAG_GET(filter), entries);
    if (!unmatched.empty()) {
        for (const std::string& pattern : unmatched)
            fmt::print(stderr, "{}: no check is named '{}' (a check is selected as module.name)\n",
                       program, pattern);
        return 1;
    }

    // GoogleTest owns the listener once appended.
    auto* run = new ConcurrentRun(entries, *limit);
    // The lambda keeps a plain pointer to the listener, which stays alive because GoogleTest holds
    // it through the run. Registration has to come before `RUN_ALL_TESTS` so that the filter sees
    // the checks.
    register_checks(entries, [run](std::size_t index) { return run->outcome(index); });
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    // `Release` hands ownership back, so the default printer must be deleted here. Left in place,
    // it would report each check a second time.
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(run);
    return RUN_ALL_TESTS();
}

}  // namespace zelk::checks
