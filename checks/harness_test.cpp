#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct FixtureRun {
    int exit_status = -1;
    std::string output;
};

FixtureRun run_fixture() {
    FixtureRun run;
    FILE* pipe = popen(ZELK_FAILING_FIXTURE " --gtest_color=no 2>&1", "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(Harness, FailuresAreReportedWithTheirMessagesAndTheOtherChecksRun) {
    const FixtureRun run = run_fixture();
    EXPECT_NE(run.exit_status, 0);
    EXPECT_NE(run.output.find("case 3"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("case 37"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("assertion failed: direct_cost < standard_cost"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("invariant violated: one result was requested"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("[  FAILED  ] harness.fails_in_nested_helper"), std::string::npos);
    EXPECT_NE(run.output.find("[       OK ] harness.later_cases_never_ran"), std::string::npos)
        << "a failing case must stop its whole check";
    EXPECT_NE(run.output.find("[       OK ] harness.passes"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("4 FAILED TESTS"), std::string::npos) << run.output;
}

}  // namespace
