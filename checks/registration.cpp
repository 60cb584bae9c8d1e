#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <utility>

#include "checks/runner.hpp"
#include "checks/table.hpp"

namespace zelk::checks {
using OutcomeOf = std::function<const CheckOutcome*(std::size_t)>;

namespace {

// A check as GoogleTest sees it: the check already ran on a thread of its
// own; the body waits for its outcome and reports it, so GoogleTest's reports
// hold every check with its result and failure message.
class CheckTest : public testing::Test {
  public:
    CheckTest(const CheckEntry& entry, std::size_t index, OutcomeOf outcome_of)
        : entry_(entry), index_(index), outcome_of_(std::move(outcome_of)) {}

    void TestBody() override {
        const CheckOutcome* outcome = outcome_of_(index_);
        if (outcome == nullptr) GTEST_FAIL() << "the runner did not start this check";
        // GoogleTest's own time for this test is how long it waited.
        RecordProperty("check_ms", fmt::format("{}", outcome->time.count()));
        if (!outcome->passed)
            ADD_FAILURE_AT(entry_.source_file, static_cast<int>(entry_.position.line))
                << outcome->message;
    }

  private:
    const CheckEntry& entry_;
    std::size_t index_;
    OutcomeOf outcome_of_;
};

}  // namespace

std::string full_name(const CheckEntry& entry) {
    return fmt::format("{}::tests::{}", entry.module, entry.name);
}

// Every entry as GoogleTest test `module.name`, in table order; `outcome_of`
// gives a check's outcome by its position. Call after InitGoogleTest.
void register_checks(std::span<const CheckEntry> entries, const OutcomeOf& outcome_of) {
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const CheckEntry& entry = entries[index];
        testing::RegisterTest(entry.module, entry.name, nullptr, nullptr, entry.source_file,
                              static_cast<int>(entry.position.line),
                              [&entry, index, outcome_of]() -> testing::Test* {
                                  return new CheckTest(entry, index, outcome_of);
                              });
    }
}

}  // namespace zelk::checks
