/*
 * Tests the check runner mostly from the outside: a built binary is started through the shell, its
 * merged output and exit status are captured, and the printed result lines are parsed into a map
 * from check name to outcome that the tests compare. The executor test instead works in-process,
 * on small checks defined here that report through a mutex-guarded set and atomic counters at
 * namespace scope. Those are read only after the executor has been joined. The table tests hold
 * the linked check table against thread name limits and the checks' source files.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checks/runner.hpp"
#include "checks/table.hpp"

namespace zelk::checks {
namespace {

// An `exit_status` of -1 means that no ordinary status was obtained: either the pipe could not be
// opened or the shell did not exit normally. Real statuses are 0 to 255, so the two cannot be
// confused.
struct ProcessRun {
    int exit_status = -1;
    std::string output;
};

// Runs the command through the shell and blocks until it ends. Quoting is up to the caller, since
// the string reaches the shell as it is.
ProcessRun run(const std::string& command) {
    ProcessRun result;
    // Standard error joins standard output, so one search covers messages from either stream.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    // `fread` returns 0 at the end of the stream or on an error, which ends the loop. Reading to
    // the end before `pclose` keeps the child from blocking on a full pipe or writing to a closed
    // one.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        result.output.append(buffer, n);
    const int status = pclose(pipe);
    // `WEXITSTATUS` has a meaning only when `WIFEXITED` holds, hence the test first.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Colour is turned off because `results` compares line prefixes literally, and escape codes would
// break the match.
ProcessRun run_fixture(const std::string& arguments) {
    return run(fmt::format("{} --gtest_color=no {}", ZELK_FAILING_FIXTURE, arguments));
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A check's result as the runner printed it: "OK", or "FAILED" and the message.
using Results = std::map<std::string, std::string>;

// The result lines before the summary, with each failure's message: the
// lines between "file:line:column: failure in NAME" and its result line.
Results results(const std::string& output) {
    // `message` is the parser's state: disengaged outside a failure, engaged but empty right after
    // a failure header, then growing line by line until the result line consumes it.
    Results found;
    std::istringstream lines(output);
    std::string line;
    std::optional<std::string> message;
    while (std::getline(lines, line)) {
        // The summary repeats the failed checks with the same "[  FAILED  ] " prefix. Reading on
        // would overwrite their entries with ones that have no message.
        if (contains(line, " ran, at most ")) break;
        const bool passed = line.starts_with("[       OK ] ");
        if (passed || line.starts_with("[  FAILED  ] ")) {
            // Both prefixes are 13 characters long, so the name starts at index 13 and runs up to
            // the " (" that follows it. Without a " (" the count stays huge and the rest of the
            // line is taken.
            const std::string name = line.substr(13, line.find(" (") - 13);
            found[name] = passed ? "OK" : "FAILED " + message.value_or("");
            // Disengaging the message keeps lines printed between this result and the next failure
            // header out of the next message.
            message.reset();
        } else if (contains(line, ": failure in ")) {
            // The header line itself is not kept; a second header before a result line starts the
            // message afresh.
            message.emplace();
        } else if (message) {
            *message += line + '\n';
        }
    }
    return found;
}

std::set<std::string> names(const Results& found) {
    std::set<std::string> result;
    for (const auto& [name, outcome] : found) result.insert(name);
    return result;
}

// `found.at` throws when a check is missing, which GoogleTest reports as a failure of this test,
// so a lost result cannot go unnoticed.
TEST(Runner, FailuresAreReportedWithTheirMessagesAndTheOtherChecksRun) {
    const ProcessRun fixture = run_fixture("");
    const std::string& output = fixture.output;
    EXPECT_EQ(fixture.exit_status, 1) << output;
    const Results found = results(output);
    EXPECT_EQ(found.size(), 8u) << output;
    // The trailing newline comes from `results`, which ends every collected message line with one.
    EXPECT_EQ(found.at("harness::tests::fails_in_nested_helper"), "FAILED case 3\n");
    EXPECT_EQ(found.at("harness::tests::fails_in_parallel_task"), "FAILED case 37\n");
    EXPECT_EQ(found.at("harness::tests::fails_on_plain_assertion"),
              "FAILED assertion failed: direct_cost < standard_cost\n");
    EXPECT_EQ(found.at("harness::tests::fails_on_invariant"),
              "FAILED invariant violated: one result was requested\n");
    for (const char* name : {"harness::tests::passes", "harness::tests::later_cases_never_ran",
                             "other::tests::passes_first", "other::tests::passes_second"})
        EXPECT_EQ(found.at(name), "OK") << name;

    // A failure points at the check's name in its source.
    const SourcePosition nested =
        definition_of("checks/failing_fixture.cpp", "fails_in_nested_helper");
    // The expected position is looked up in the fixture's source, so moving the check within that
    // file needs no change here.
    EXPECT_TRUE(contains(output, fmt::format("checks/failing_fixture.cpp:{}:{}: failure in "
                                             "harness::tests::fails_in_nested_helper\n",
                                             nested.line, nested.column)))
        << output;
    // The summary lists the failed checks in table order, whatever order they finished in.
    EXPECT_TRUE(contains(output,
                         "[  PASSED  ] 4 checks.\n"
                         "[  FAILED  ] 4 checks, listed below:\n"
                         "[  FAILED  ] harness::tests::fails_in_nested_helper\n"
                         "[  FAILED  ] harness::tests::fails_in_parallel_task\n"
                         "[  FAILED  ] harness::tests::fails_on_invariant\n"
                         "[  FAILED  ] harness::tests::fails_on_plain_assertion\n"
                         "\n4 FAILED CHECKS\n"))
        << output;
}

TEST(Runner, OneOrEightAtATimeGiveTheSameResults) {
    // One at a time in table order, the failing case of the nested-helper
    // check has stopped its loop before `later_cases_never_ran` looks.
    const ProcessRun one = run_fixture("--jobs=1");
    // A shuffled order with a fixed seed moves the checks away from table order while keeping the
    // run repeatable. This also covers the `-j 8` spelling, with the value as a separate argument.
    const ProcessRun eight = run_fixture("-j 8 --gtest_shuffle --gtest_random_seed=7");
    EXPECT_EQ(one.exit_status, 1);
    EXPECT_EQ(eight.exit_status, 1);
    EXPECT_EQ(results(one.output).size(), 8u) << one.output;
    // Maps are compared by name, so the order in which checks finished is irrelevant, but every
    // outcome and failure message has to agree.
    EXPECT_EQ(results(one.output), results(eight.output)) << one.output << eight.output;
    EXPECT_TRUE(contains(one.output, "Running 8 checks, at most 1 at a time.")) << one.output;
    EXPECT_TRUE(contains(eight.output, "Running 8 checks, at most 8 at a time.")) << eight.output;
}

TEST(Runner, FiltersSelectModulesAndExactChecks) {
    // Filters use the "module.name" form while `selected` holds the printed names with
    // "::tests::". The expected status is 1 as soon as one selected check fails.
    struct Case {
        std::string filter;
        std::set<std::string> selected;
        int exit_status;
    };
    // In the third case the part after the "-" excludes: of the six harness checks the four
    // starting with "fails_" drop out and two remain.
    const std::vector<Case> cases = {
        {"other.*", {"other::tests::passes_first", "other::tests::passes_second"}, 0},
        {"harness.passes", {"harness::tests::passes"}, 0},
        {"harness.*-harness.fails_*",
         {"harness::tests::later_cases_never_ran", "harness::tests::passes"},
         0},
        {"harness.fails_on_invariant:other.passes_first",
         {"harness::tests::fails_on_invariant", "other::tests::passes_first"},
         1},
        // A wildcard may select nothing; GoogleTest's rule.
        {"nothing.*", {}, 0},
    };
    for (const Case& c : cases) {
        // Single quotes keep the shell from expanding the "*" in a pattern against file names.
        const ProcessRun fixture = run_fixture(fmt::format("--gtest_filter='{}'", c.filter));
        EXPECT_EQ(names(results(fixture.output)), c.selected) << c.filter << "\n" << fixture.output;
        EXPECT_EQ(fixture.exit_status, c.exit_status) << c.filter << "\n" << fixture.output;
    }
}

TEST(Runner, AnExactNameThatMatchesNoCheckFailsTheRun) {
    // A typo in a check's name must not pass as "no check failed".
    const ProcessRun fixture = run_fixture("--gtest_filter='other.*:harness.passes_typo'");
    EXPECT_NE(fixture.exit_status, 0);
    EXPECT_TRUE(contains(fixture.output, "no check is named 'harness.passes_typo'"))
        << fixture.output;
    // The valid `other.*` beside the typo does not save the run: no check is started at all.
    EXPECT_TRUE(results(fixture.output).empty()) << fixture.output;

    EXPECT_EQ(unmatched_exact_patterns("*", check_table()), std::vector<std::string>{});
    // Only `memory.nope` is returned. `layout.*` is a wildcard, and `memory.other` stands behind
    // the "-", where names are not reported.
    EXPECT_EQ(unmatched_exact_patterns("memory.nope:layout.*-memory.other", check_table()),
              std::vector<std::string>{"memory.nope"});
}

TEST(Runner, BadOptionsAreRefused) {
    // These cover a zero, a non-number, a missing value and an unknown option. `run_fixture` puts
    // the arguments last, so "-j" really ends the command line.
    for (const char* arguments : {"--jobs=0", "--jobs=two", "-j", "--no-such-option"}) {
        const ProcessRun fixture = run_fixture(arguments);
        // Status 2 sets a refused command line apart from status 1, which means that checks ran
        // and failed.
        EXPECT_EQ(fixture.exit_status, 2) << arguments << "\n" << fixture.output;
        EXPECT_TRUE(results(fixture.output).empty()) << arguments << "\n" << fixture.output;
    }
    // The variable has to precede the binary's path, which `run_fixture` does not allow, so the
    // command is built here. The filter picks a passing check, so a failing check cannot cause the
    // nonzero status.
    const ProcessRun bad_environment = run(fmt::format(
        "ZELK_CHECK_THREADS=many {} --gtest_filter=other.passes_first", ZELK_FAILING_FIXTURE));
    EXPECT_EQ(bad_environment.exit_status, 2) << bad_environment.output;
    EXPECT_TRUE(contains(bad_environment.output, "ZELK_CHECK_THREADS needs a positive integer"))
        << bad_environment.output;
}

TEST(Runner, TheLimitComesFromTheOptionThenTheEnvironment) {
    const std::size_t hardware = parallel_check_limit(std::nullopt, nullptr).value();
    EXPECT_GE(hardware, 1u);
    // The option wins over the environment: with "3" and "5" given, the limit is 3.
    EXPECT_EQ(parallel_check_limit("3", "5"), 3u);
    EXPECT_EQ(parallel_check_limit(std::nullopt, "5"), 5u);
    EXPECT_EQ(parallel_check_limit(std::nullopt, ""), hardware);
    // An invalid value gives an empty optional instead of falling back to the hardware limit, so
    // the caller can refuse it.
    EXPECT_FALSE(parallel_check_limit("0", nullptr).has_value());
    EXPECT_FALSE(parallel_check_limit(std::nullopt, "-1").has_value());
}

TEST(Runner, ListsEveryCheckInTableOrderWithoutRunningAny) {
    const ProcessRun listing = run(fmt::format("{} --gtest_list_tests", ZELK_CHECKS));
    EXPECT_EQ(listing.exit_status, 0) << listing.output;
    std::vector<std::string> listed;
    std::istringstream lines(listing.output);
    std::string module;
    // The listing has two kinds of line. A module line such as "other." is kept with its dot, and
    // each indented line below it is appended, giving "other.passes_first".
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("  ")) {
            listed.push_back(module + line.substr(2));
        } else {
            module = line;  // "module."
        }
    }
    std::vector<std::string> expected;
    for (const CheckEntry& entry : check_table())
        expected.push_back(fmt::format("{}.{}", entry.module, entry.name));
    // The fixed count catches a table that lost entries, which the comparison below would miss
    // because both sides come from the same checks. Adding or removing a check means updating it.
    EXPECT_EQ(listed.size(), 68u);
    EXPECT_EQ(listed, expected);
}

TEST(Runner, JsonAndJunitReportsHoldOneEntryPerCheckWithItsResult) {
    // Named after the process: test runs of other build trees share the directory.
    const std::string stem = fmt::format("{}zelk_runner_report_{}", testing::TempDir(), getpid());
    const std::string json_path = stem + ".json";
    const std::string xml_path = stem + ".xml";
    for (const std::string& path : {json_path, xml_path}) {
        const bool json = path == json_path;
        const ProcessRun fixture =
            run_fixture(fmt::format("--gtest_output={}:{}", json ? "json" : "xml", path));
        EXPECT_EQ(fixture.exit_status, 1);
        std::ifstream file(path);
        std::stringstream text;
        // If the report was not written, nothing is copied and the text stays empty, which the
        // size assertion below turns into a failure.
        text << file.rdbuf();
        const std::string report = text.str();
        // Each test case of the report, cut at the next one.
        std::map<std::string, std::string> cases;
        const std::string opening = json ? "\"name\": \"" : "<testcase name=\"";
        for (std::size_t at = report.find(opening); at != std::string::npos;) {
            const std::size_t name_end = report.find('"', at + opening.size());
            const std::string name =
                report.substr(at + opening.size(), name_end - at - opening.size());
            // For the last entry `next` is `npos`, so `next - at` is still a huge count and the
            // slice runs to the end of the report; the loop then stops.
            const std::size_t next = report.find(opening, name_end);
            // In JSON, enclosing objects carry a "name" key too. Only slices that also hold a
            // class name are test cases.
            if (contains(report.substr(at, next - at), json ? "\"classname\"" : "classname="))
                cases[name] = report.substr(at, next - at);
            at = next;
        }
        ASSERT_EQ(cases.size(), 8u) << report;
        for (const auto& [name, entry] : cases) {
            const bool failed = name.starts_with("fails_");
            // Checked in both directions: a failing check must carry a failure element and a
            // passing one must not.
            EXPECT_EQ(contains(entry, json ? "\"failures\"" : "<failure "), failed)
                << name << entry;
            EXPECT_TRUE(contains(entry, "check_ms")) << entry;
        }
        EXPECT_TRUE(contains(cases.at("fails_in_parallel_task"), "case 37"));
        std::remove(path.c_str());
    }
}

// The executor on checks of its own: they record how many run at once and
// the names of their threads.
std::mutex seen_mutex;
// Guarded by `seen_mutex` while checks run; the test reads it without the lock once `join` has
// returned.
std::set<std::string> seen_threads;
// Calls of `overlapping_check` now in progress. `most_running` keeps its peak, and `started` only
// grows, so the first two calls can wait for each other. Nothing resets the three.
std::atomic<int> running = 0;
std::atomic<int> most_running = 0;
std::atomic<int> started = 0;

void overlapping_check() {
    const int now = ++running;
    int most = most_running.load();
    // Raises the peak without a lock. A failed exchange reloads `most`, so the loop ends once this
    // thread stored its count or another thread recorded one at least as large.
    while (now > most && !most_running.compare_exchange_weak(most, now)) {
    }
    ++started;
    // The first two wait for each other, so a limit of 2 shows as 2 at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deadline turns an executor that runs one check at a time into a failed expectation, with
    // a peak of 1, instead of a hang. Later calls find `started` at 2 or more and pass straight
    // through.
    while (started.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Linux thread names hold at most 15 characters and a terminating zero, so 16 bytes are
    // enough.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
        const std::lock_guard lock(seen_mutex);
        seen_threads.insert(name);
    }
    --running;
}

void failing_check() {
    fail("case 5");
}

TEST(CheckExecutor, RunsAtMostTheLimitAtOnceEachOnAThreadNamedAfterIt) {
    // The order passed below, {3, 0, 1, 2}, leaves out index 4, which must therefore never run.
    // `failing_check` does not touch the counters.
    const std::vector<CheckEntry> entries = {
        {"m", "first_overlapping_check", "f.cpp", &overlapping_check, {1, 6}},
        {"m", "second_overlapping_check", "f.cpp", &overlapping_check, {2, 6}},
        {"m", "failing_check", "f.cpp", &failing_check, {3, 6}},
        {"m", "short", "f.cpp", &overlapping_check, {4, 6}},
        {"m", "never_ordered", "f.cpp", &failing_check, {5, 6}},
    };
    std::mutex finished_mutex;
    std::vector<std::size_t> finished;
    CheckExecutor executor(entries, {3, 0, 1, 2}, 2, [&](std::size_t index, const CheckOutcome&) {
        const std::lock_guard lock(finished_mutex);
        finished.push_back(index);
    });
    executor.join();

    // More than 2 would break the limit, and less would mean the first two calls never overlapped.
    EXPECT_EQ(most_running.load(), 2);
    std::ranges::sort(finished);
    EXPECT_EQ(finished, (std::vector<std::size_t>{0, 1, 2, 3}));
    // Three calls leave two names, because both long names end in the same 15 characters,
    // "erlapping_check", while "short" fits whole.
    EXPECT_EQ(seen_threads, (std::set<std::string>{"erlapping_check", "short"}));
    EXPECT_TRUE(executor.wait(0)->passed);
    EXPECT_FALSE(executor.wait(2)->passed);
    EXPECT_EQ(executor.wait(2)->message, "case 5");
    // An index that was never ordered yields a null pointer, not an outcome.
    EXPECT_EQ(executor.wait(4), nullptr);
}

TEST(CheckTable, ThreadNamesFitLinuxAndTellTheChecksApart) {
    std::set<std::string> names;
    for (const CheckEntry& entry : check_table()) {
        const std::string name = thread_name(entry);
        EXPECT_LE(name.size(), 15u);
        EXPECT_TRUE(std::string_view(entry.name).ends_with(name));
        names.insert(name);
    }
    // The set drops duplicates, so equal sizes prove the names distinct. Two checks whose names
    // shorten to the same ending fail here.
    EXPECT_EQ(names.size(), check_table().size());
}

TEST(CheckTable, PositionsPointAtEachChecksNameInItsSource) {
    for (const CheckEntry& entry : check_table()) {
        std::ifstream source(fmt::format("{}/{}", ZELK_SOURCE_DIR, entry.source_file));
        ASSERT_TRUE(source.is_open()) << entry.source_file;
        std::string line;
        // Lines count from 1: reading `position.line` times leaves that very line in `line`.
        for (std::uint32_t number = 0; number < entry.position.line; ++number)
            std::getline(source, line);
        // Columns count from 1 as well. For `void passes() {` the column is 6, so 8 characters
        // from index 5 give "passes()". The 2 covers the parentheses, which tell a definition from
        // a longer name with the same start.
        EXPECT_EQ(line.substr(entry.position.column - 1, std::string_view(entry.name).size() + 2),
                  fmt::format("{}()", entry.name))
            << full_name(entry) << " at line " << entry.position.line;
    }
}

}  // namespace
}  // namespace zelk::checks
