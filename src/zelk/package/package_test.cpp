/*
 * Pins down the region arithmetic, the ordering and the exact printed text of both types.
 */
#include "zelk/package/package.hpp"

#include <gtest/gtest.h>

namespace zelk::package {
namespace {

TEST(AddressRegion, SizeAndEmptinessTolerateAnEndBelowTheStart) {
    // Plain unsigned 4 - 8 would wrap to 4294967292, so size() must compare the ends before
    // subtracting.
    EXPECT_EQ((AddressRegion{8, 4}).size(), 0u);
    EXPECT_TRUE((AddressRegion{8, 4}).is_empty());
    EXPECT_TRUE((AddressRegion{4, 4}).is_empty());
    EXPECT_EQ((AddressRegion{4, 8}).size(), 4u);
    EXPECT_FALSE((AddressRegion{4, 8}).is_empty());
    // The end is exclusive, so the last byte address, 0xffffffff, stays outside even this region.
    EXPECT_EQ((AddressRegion{0, 0xffffffff}).size(), 0xffffffffu);
}

TEST(AddressRegion, OrdersByStartThenEnd) {
    // Start decides first: 4 < 5 settles it although end 100 exceeds 6.
    EXPECT_LT((AddressRegion{4, 100}), (AddressRegion{5, 6}));
    EXPECT_LT((AddressRegion{4, 6}), (AddressRegion{4, 7}));
    EXPECT_EQ(fmt::format("{}", AddressRegion{4, 8}), "AddressRegion { start: 4, end: 8 }");
}

TEST(ExchangeActivityKind, PrintsItsName) {
    EXPECT_EQ(fmt::format("{}", ExchangeActivityKind::Send), "Send");
    EXPECT_EQ(fmt::format("{}", ExchangeActivityKind::Receive), "Receive");
    EXPECT_EQ(fmt::format("{}", ExchangeActivityKind::PartnerBusy), "PartnerBusy");
    // Enumerators compare by declaration order, 0 against 2 here.
    EXPECT_LT(ExchangeActivityKind::Send, ExchangeActivityKind::PartnerBusy);
}

}  // namespace
}  // namespace zelk::package
