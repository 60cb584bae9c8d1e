#include <fmt/format.h>
#include <gtest/gtest.h>

#include <exception>

#include "checks/check.hpp"
#include "checks/table.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::checks {
namespace {

class CheckTest : public testing::Test {
public:
    explicit CheckTest(void (*run)()) : run_(run) {}

    void TestBody() override {
        try {
            run_();
        } catch (const CheckFailure& failure) {
            GTEST_FAIL() << failure.what();
        } catch (const support::InvariantViolation& violation) {
            GTEST_FAIL() << "invariant violated: " << violation.what();
        } catch (const std::exception& error) {
            GTEST_FAIL() << "uncaught exception: " << error.what();
        }
    }

private:
    void (*run_)();
};

}  // namespace

std::string full_name(const CheckEntry& entry) {
    return fmt::format("{}::tests::{}", entry.module, entry.name);
}

void register_checks(std::span<const CheckEntry> entries) {
    for (const CheckEntry& entry : entries) {
        testing::RegisterTest(entry.module, entry.name, nullptr, nullptr, entry.source_file, 0,
                              [run = entry.run]() -> testing::Test* { return new CheckTest(run); });
    }
}

}  // namespace zelk::checks
