/*
 * Pins down how exchange lowering errors print, which index an alternative has in the variant, and
 * how an encoder error turns into a lowering error when it is passed up through ZELK_TRY.
 */
#include "zelk/codegen/exchange/error.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <variant>

#include "zelk/support/expected.hpp"

namespace zelk::codegen::exchange {
namespace {

using target::exchange::ExchangeError;

// The two error types differ, so the early return in ZELK_TRY relies on the implicit constructor
// that wraps an ExchangeError.
std::expected<int, ExchangeLoweringError> pass_on(std::expected<int, ExchangeError> inner) {
    return ZELK_TRY(inner);
}

TEST(ExchangeLoweringError, PrintsVariantNamesWithWrappedDebugForms) {
    using E = ExchangeLoweringError;
    EXPECT_EQ(fmt::format("{:?}", E(storage::StorageError::Overflow{})), "Storage(Overflow)");
    EXPECT_EQ(fmt::format("{}", E(ExchangeError::Count{7})), "Exchange(Count(7))");
    EXPECT_EQ(fmt::format("{}", E(E::IncompatibleRepeatRows{})), "IncompatibleRepeatRows");
    EXPECT_EQ(fmt::format("{:?}", E(E::UnalignedPayload{})), "UnalignedPayload");
    EXPECT_EQ(fmt::format("{:?}", E(E::TileCountAboveTarget{65535, 1472})),
              "TileCountAboveTarget { tile_count: 65535, target_tiles: 1472 }");
    // Declaration order is part of the record: it decides the variant index.
    EXPECT_EQ(E(E::Exchange{ExchangeError::DuplicateTile{}}).value.index(), 0u);
    EXPECT_EQ(E(E::UnplacedShard{}).value.index(), 2u);
    // Comparing with the variant's size makes this fail if an alternative is appended after
    // TileCountAboveTarget.
    EXPECT_EQ(E(E::TileCountAboveTarget{}).value.index(), std::variant_size_v<E::Variant> - 1);
}

TEST(ExchangeLoweringError, EncoderErrorsPassThroughTry) {
    const auto failed = pass_on(std::unexpected(ExchangeError::Tile{3}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              ExchangeLoweringError(ExchangeLoweringError::Exchange{ExchangeError::Tile{3}}));
    // A value takes the other path and comes out unchanged.
    EXPECT_EQ(pass_on(5), 5);
}

}  // namespace
}  // namespace zelk::codegen::exchange
