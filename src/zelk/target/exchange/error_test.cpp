/*
 * Fixes the printed text of each ExchangeError alternative, the indexes of three of them in the
 * variant, and how errors compare and convert.
 */
#include "zelk/target/exchange/error.hpp"

#include <gtest/gtest.h>

#include <expected>

namespace zelk::target::exchange {
namespace {

TEST(ExchangeError, PrintsItsVariantAndFields) {
    const struct {
        ExchangeError error;
        const char* text;
    } cases[] = {
        {ExchangeError::Tile{1472}, "Tile(1472)"},
        {ExchangeError::DuplicateTile{}, "DuplicateTile"},
        {ExchangeError::Count{0}, "Count(0)"},
        {ExchangeError::ReceiverSet{}, "ReceiverSet"},
        {ExchangeError::Schedule{"send instruction operand"},
         "Schedule(\"send instruction operand\")"},
        {ExchangeError::PlanOffsetRange{5, 4}, "PlanOffsetRange { cycles: 5, maximum: 4 }"},
        {ExchangeError::Address{6}, "Address(6)"},
        {ExchangeError::HostPacket{}, "HostPacket"},
    };
    // Both format specs must give the same text, since the error has only its debug form.
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::format("{:?}", c.error), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

// Checking the first, a middle and the last index catches an alternative inserted or moved between
// them. Equality takes in the alternative as well as its fields, so Count{1} and Address{1} differ
// although both hold 1. The last check relies on the implicit constructors to convert a bare Count
// inside std::unexpected.
TEST(ExchangeError, VariantsKeepTheirDeclarationOrder) {
    EXPECT_EQ(ExchangeError(ExchangeError::Tile{}).value.index(), 0u);
    EXPECT_EQ(ExchangeError(ExchangeError::Schedule{}).value.index(), 4u);
    EXPECT_EQ(ExchangeError(ExchangeError::HostPacket{}).value.index(), 7u);
    EXPECT_NE(ExchangeError(ExchangeError::Tile{1}), ExchangeError(ExchangeError::Tile{2}));
    EXPECT_NE(ExchangeError(ExchangeError::Count{1}), ExchangeError(ExchangeError::Address{1}));
    const std::expected<int, ExchangeError> failed = std::unexpected(ExchangeError::Count{7});
    EXPECT_EQ(failed.error(), ExchangeError(ExchangeError::Count{7}));
}

}  // namespace
}  // namespace zelk::target::exchange
