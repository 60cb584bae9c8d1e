/*
 * Checks kernel choice, end-point addresses and the finished compute step for local copies. The
 * first two tests call local_copy_call on bare copies; the others use CopyFixture, a small program
 * with two placed shards and one unplaced. The fixture lowers for a work list on tile 7 while its
 * shards sit on tile 2, so the tile in an error tells which check produced it.
 */
#include "zelk/codegen/tile/local_copies.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "zelk/codegen/place/test_program.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::tile {
namespace {

using low::LocalCopy;
using low::LocalCopyPattern;
using low::LowShardId;

// The end points are fixed because the tests using this helper compare only the chosen kernel and
// its arguments, never an address.
LocalCopy copy_of(std::uint32_t bytes, LocalCopyPattern pattern = LocalCopyPattern::Contiguous{}) {
    return {LowShardId::from_index(0), 0, LowShardId::from_index(1), 0, bytes, pattern};
}

TEST(LocalCopyCall, ContiguousCopiesTakeTheWidestKernelTheirSizeAllows) {
    struct Case {
        std::uint32_t bytes;
        std::optional<LocalCopyCall> expected;
    };
    // The sizes sit around the limits of the choice. 40 divides by 8 but is below 48, and 52 is
    // above 48 but does not divide by 8, so both go to the 4-byte kernel. 6 is left with the
    // 2-byte kernel, and odd sizes get none, however large.
    const Case cases[] = {
        {48, LocalCopyCall{COPY_U64, {1, 0}}},
        {56, LocalCopyCall{COPY_U64, {1, 1}}},
        {96, LocalCopyCall{COPY_U64, {2, 0}}},
        {16384, LocalCopyCall{COPY_U64, {341, 2}}},
        {40, LocalCopyCall{STATIC_COPY_U32, {10}}},
        {52, LocalCopyCall{STATIC_COPY_U32, {13}}},
        {4, LocalCopyCall{STATIC_COPY_U32, {1}}},
        {6, LocalCopyCall{STATIC_COPY_U16, {3}}},
        {2, LocalCopyCall{STATIC_COPY_U16, {1}}},
        {0, std::nullopt},
        {1, std::nullopt},
        {49, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(local_copy_call(copy_of(c.bytes)), c.expected) << c.bytes;
}

TEST(LocalCopyCall, StridedCopiesNeedWholeRowsOfWordsAndNeverFallThrough) {
    // The two strides differ so that swapping them in the argument list would fail the comparison.
    const auto strided = [](std::uint32_t rows, std::uint32_t row_bytes) {
        return LocalCopyPattern::Strided{rows, row_bytes, 0x100, 0x40};
    };
    // Three rows of 16 bytes add up to the 48 bytes of the copy, and the first argument is 16 / 8
    // = 2 words per row.
    EXPECT_EQ(local_copy_call(copy_of(48, strided(3, 16))),
              (LocalCopyCall{COPY_STRIDED_U64, {2, 3, 0x100, 0x40}}));
    // Each of these would suit a contiguous kernel by its byte count alone.
    EXPECT_EQ(local_copy_call(copy_of(48, strided(1, 48))), std::nullopt);
    // 4 * 12 does give 48, but a row of 12 bytes is one and a half 8-byte words.
    EXPECT_EQ(local_copy_call(copy_of(48, strided(4, 12))), std::nullopt);
    // The rows are whole words here, yet 2 * 16 covers only 32 of the 48 bytes.
    EXPECT_EQ(local_copy_call(copy_of(48, strided(2, 16))), std::nullopt);
    // The product matches the byte count, 0 on both sides, so only the rule against empty copies
    // can reject this one.
    EXPECT_EQ(local_copy_call(copy_of(0, strided(2, 0))), std::nullopt);
    // 2^29 rows of 8 bytes wrap to 0 in 32 bits.
    EXPECT_EQ(local_copy_call(copy_of(0, strided(0x20000000, 8))), std::nullopt);
}

// Source shard 0 on tile 2 at 0x60000, destination shard 1 on tile 2 at
// 0x61000, shard 2 on tile 2 unplaced.
struct CopyFixture {
    CopyFixture() {
        for (int i = 0; i < 3; ++i) built.shard(2, 256);
        // Leaving out shard 2 gives the tests an end point that belongs to the program but has no
        // address.
        placement.shard_addresses = {{LowShardId(0), 0x60000}, {LowShardId(1), 0x61000}};
    }

    [[nodiscard]] std::expected<target::ComputeStep, TileLoweringError> step(
        const LocalCopy& copy,
        const std::map<LowShardId, target::TileAddress>& overrides = {}) const {
        // Tile 7 differs from the shards' tile 2 on purpose; with equal numbers the tests could
        // not tell the two error sources apart.
        return local_copy_step(built.program, placement, 7, copy, overrides);
    }

    place::testing::TestProgram built{3};
    place::Placement placement;
};

// Repeats every field of the copy, so a comparison also catches swapped end points or offsets in
// the reported error.
TileLoweringError invalid(std::uint16_t tile, const LocalCopy& copy) {
    return TileLoweringError::InvalidLocalCopy{
        tile,      copy.source, copy.source_offset, copy.destination, copy.destination_offset,
        copy.bytes};
}

TEST(PlacedLocalCopy, AddsOffsetsToPlacedAddressesAndNamesTheSourceTileOnFailure) {
    const CopyFixture fixture;
    const auto& program = fixture.built.program;
    const LocalCopy copy{LowShardId(0), 0x40, LowShardId(1), 0x80, 16};
    EXPECT_EQ(placed_local_copy(program, fixture.placement, copy), std::pair(0x60040u, 0x61080u));

    // The tile is still known for an unplaced source, since it is read from the program's shard
    // list and not from the placement.
    const LocalCopy unplaced_source{LowShardId(2), 4, LowShardId(1), 8, 16};
    EXPECT_EQ(placed_local_copy(program, fixture.placement, unplaced_source),
              std::unexpected(invalid(2, unplaced_source)));
    const LocalCopy unplaced_destination{LowShardId(0), 4, LowShardId(2), 8, 16};
    EXPECT_EQ(placed_local_copy(program, fixture.placement, unplaced_destination),
              std::unexpected(invalid(2, unplaced_destination)));

    place::Placement high = fixture.placement;
    // 0xfffffff0 + 0x10 is exactly 2^32, the smallest sum that no longer fits, so the result must
    // be an error and not address 0.
    high.shard_addresses[LowShardId(0)] = 0xfffffff0;
    const LocalCopy wrapping{LowShardId(0), 0x10, LowShardId(1), 0, 16};
    EXPECT_EQ(placed_local_copy(program, high, wrapping), std::unexpected(invalid(2, wrapping)));

    // The program has three shards, so index 9 is a broken invariant and throws, where an unplaced
    // shard returns an error.
    const LocalCopy foreign{LowShardId(9), 0, LowShardId(1), 0, 16};
    EXPECT_THROW((void)placed_local_copy(program, fixture.placement, foreign),
                 support::InvariantViolation);
}

TEST(LocalCopyStep, CallsTheChosenKernelBetweenAbsoluteEndPoints) {
    const CopyFixture fixture;
    const auto step_of = [&](std::uint32_t bytes, LocalCopyPattern pattern) {
        return fixture.step(LocalCopy{LowShardId(0), 0x40, LowShardId(1), 0x80, bytes, pattern});
    };
    // Symbols are passed as literal text, not through the header's constants, so a change to a
    // constant's value fails here. The addresses are 0x60000 + 0x40 and 0x61000 + 0x80 for each
    // case.
    const auto expected = [](std::string symbol, std::vector<std::uint32_t> arguments) {
        return target::ComputeStep{std::move(symbol),
                                   target::TileAddress::Absolute{0x61080},
                                   {target::TileAddress::Absolute{0x60040}},
                                   std::move(arguments),
                                   {}};
    };
    const LocalCopyPattern contiguous = LocalCopyPattern::Contiguous{};
    EXPECT_EQ(step_of(96, contiguous), expected("zelk_stack_copy_u64", {2, 0}));
    EXPECT_EQ(step_of(48, contiguous), expected("zelk_stack_copy_u64", {1, 0}));
    EXPECT_EQ(step_of(40, contiguous), expected("zelk_stack_static_copy_u32", {10}));
    EXPECT_EQ(step_of(6, contiguous), expected("zelk_stack_static_copy_u16", {3}));
    EXPECT_EQ(step_of(48, LocalCopyPattern::Strided{3, 16, 0x100, 0x40}),
              expected("zelk_stack_copy_strided_u64", {2, 3, 0x100, 0x40}));
}

TEST(LocalCopyStep, ResolvesEndPointsBeforeChoosingAKernel) {
    const CopyFixture fixture;
    // No kernel: the work list's tile (7), not the shard's (2).
    for (const LocalCopy& copy : {LocalCopy{LowShardId(0), 0, LowShardId(1), 0, 0},
                                  LocalCopy{LowShardId(0), 0, LowShardId(1), 0, 7},
                                  LocalCopy{LowShardId(0), 0, LowShardId(1), 0, 48,
                                            LocalCopyPattern::Strided{1, 48, 0, 0}}})
        EXPECT_EQ(fixture.step(copy), std::unexpected(invalid(7, copy))) << copy.bytes;
    // This copy fails twice, with an unplaced source and no bytes. Tile 2 in the error shows that
    // the end point was checked before the kernel, which would have reported tile 7.
    const LocalCopy unplaced_empty{LowShardId(2), 0, LowShardId(1), 0, 0};
    EXPECT_EQ(fixture.step(unplaced_empty), std::unexpected(invalid(2, unplaced_empty)));
}

TEST(LocalCopyStep, OverriddenEndPointsFollowTheRepeatPointer) {
    const CopyFixture fixture;
    const LocalCopy copy{LowShardId(0), 0x40, LowShardId(1), 0x80, 16};
    const target::TileAddress pointer = target::TileAddress::RepeatPointer{1, 0};

    // Only the source is overridden: the copy's offset 0x40 is added to the pointer's own offset 0
    // and the pointer index 1 is kept, while the destination stays at its placed address.
    const auto reading = fixture.step(copy, {{LowShardId(0), pointer}});
    ASSERT_TRUE(reading.has_value()) << support::debug_form(reading.error());
    EXPECT_EQ(reading->input_addresses,
              (std::vector<target::TileAddress>{target::TileAddress::RepeatPointer{1, 0x40}}));
    EXPECT_EQ(reading->output_address, target::TileAddress(target::TileAddress::Absolute{0x61080}));

    const auto writing = fixture.step(copy, {{LowShardId(1), pointer}});
    ASSERT_TRUE(writing.has_value()) << support::debug_form(writing.error());
    EXPECT_EQ(writing->output_address,
              target::TileAddress(target::TileAddress::RepeatPointer{1, 0x80}));

    // 0xffffffe0 + 0x40 passes 32 bits, so an overflowing pointer offset is reported like any
    // other end-point failure, on the source shard's tile.
    const target::TileAddress high = target::TileAddress::RepeatPointer{0, 0xffffffe0};
    EXPECT_EQ(fixture.step(copy, {{LowShardId(0), high}}), std::unexpected(invalid(2, copy)));
}

}  // namespace
}  // namespace zelk::codegen::tile
