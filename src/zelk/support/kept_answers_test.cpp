#include "zelk/support/kept_answers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelk::support {
namespace {

// Kept keys answer without asking again; past the size the oldest is asked anew.
TEST(KeptAnswers, AnswersKeptKeysAndDropsTheOldest) {
    KeptAnswers<int, 2, std::string, int> kept;
    int asked = 0;
    const auto length = [&](const std::string& text, int extra) {
        return kept.get(
            [&] {
                ++asked;
                return static_cast<int>(text.size()) + extra;
            },
            text, extra);
    };
    EXPECT_EQ(length("ab", 0), 2);
    EXPECT_EQ(length("ab", 1), 3);
    EXPECT_EQ(length("ab", 0), 2);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(length("abc", 0), 3);  // drops ("ab", 0)
    EXPECT_EQ(length("ab", 1), 3);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(length("ab", 0), 2);
    EXPECT_EQ(asked, 4);
}

}  // namespace
}  // namespace zelk::support
