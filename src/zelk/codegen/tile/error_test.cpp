/*
 * Pins the printed text of lowering errors, the order of some variant alternatives and the
 * conversion of kernel errors. A table pairs errors with their expected text, and a small helper
 * sends a kernel error through ZELK_TRY to show that it arrives wrapped.
 */
#include "zelk/codegen/tile/error.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <variant>

#include "zelk/support/expected.hpp"

namespace zelk::codegen::tile {
namespace {

using E = TileLoweringError;

// The parameter and the result have different error types, so this compiles only while a kernel
// error converts implicitly into TileLoweringError.
std::expected<int, TileLoweringError> pass_on(
    std::expected<int, kernel::KernelMaterializationError> inner) {
    return ZELK_TRY(inner);
}

TEST(TileLoweringError, PrintsVariantNamesWithWrappedErrorsTilesAndFields) {
    struct Case {
        TileLoweringError error;
        const char* debug;
    };
    // The first entry passes a bare kernel error, so it also exercises the constructor that wraps
    // it in Kernel. The hexadecimal inputs show up in decimal: 0x4d000 becomes 315392.
    const Case cases[] = {
        {kernel::KernelMaterializationError(kernel::KernelMaterializationError::UnplacedShard{4}),
         "Kernel(UnplacedShard(4))"},
        {E::ExchangeDiagnostic{exchange::ExchangeLoweringError::SizeMismatch{}},
         "ExchangeDiagnostic(SizeMismatch)"},
        {E::UnknownExchange{}, "UnknownExchange"},
        {E::MissingExchangeRow{3}, "MissingExchangeRow(3)"},
        {E::MissingExecutionTiles{5, 4}, "MissingExecutionTiles { scheduled: 5, execution: 4 }"},
        {E::ExchangeCodeMemory{0x4d000, 0x80001, 0x80000},
         "ExchangeCodeMemory { start: 315392, end: 524289, limit: 524288 }"},
        {E::ExchangeCodeOverlap{1, low::LowShardId(2), 16, 32, 24, 40},
         "ExchangeCodeOverlap { tile: 1, shard: LowShardId(2), start: 16, end: 32, data_start: 24, "
         "data_end: 40 }"},
        {E::ExchangeRowDataConflict{1, low::ExchangePhaseId(2), 8, 0,
                                    package::ExchangeActivityKind::Receive, 12},
         "ExchangeRowDataConflict { tile: 1, phase: ExchangePhaseId(2), row_address: 8, transfer: "
         "0, "
         "kind: Receive, data_address: 12 }"},
        {E::InvalidLocalCopy{1, low::LowShardId(2), 3, low::LowShardId(4), 5, 6},
         "InvalidLocalCopy { tile: 1, source_shard: LowShardId(2), source_offset: 3, "
         "destination_shard: LowShardId(4), destination_offset: 5, bytes: 6 }"},
        {E::TileCountAboveTarget{65535, 1472},
         "TileCountAboveTarget { tile_count: 65535, target_tiles: 1472 }"},
    };
    // Both specs are compared with the same string, because plain formatting must not differ from
    // the debug form.
    for (const Case& c : cases) {
        EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
        EXPECT_EQ(fmt::format("{}", c.error), c.debug);
    }
    // Indices count from zero in declaration order: Kernel is 0 and NestedRepeat is 4, so Overflow
    // is 5. Inserting an alternative before it breaks this check.
    EXPECT_EQ(E(E::Overflow{}).value.index(), 5u);
    // TileCountAboveTarget must stay the last alternative; one appended after it fails here.
    EXPECT_EQ(E(E::TileCountAboveTarget{}).value.index(), std::variant_size_v<E::Variant> - 1);
}

TEST(TileLoweringError, KernelErrorsPassThroughTry) {
    const auto failed =
        pass_on(std::unexpected(kernel::KernelMaterializationError::AddressOverflow{}));
    // Stops the test on a value, since reading error() from an expected that holds a value is
    // undefined.
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), E(E::Kernel{kernel::KernelMaterializationError::AddressOverflow{}}));
}

}  // namespace
}  // namespace zelk::codegen::tile
