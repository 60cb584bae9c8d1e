/*
 * Checks the exact addresses, sharing and failures of the exchange row layout. Small builders make
 * phases with a single scheduled tile, so tile 0 is scheduled and higher tiles are extra, and a
 * wrapper lays them out and checks the end address. The cases then compare the placed rows with
 * hand-computed positions, where a five-word program takes 0x14 bytes and new program rows start
 * on multiples of 8.
 */
#include "zelk/codegen/tile/exchange_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "zelk/codegen/exchange/test_fixtures.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::codegen::tile {
namespace {

using E = TileLoweringError;
using exchange::ExchangeActivity;
using exchange::ExchangeRowPatch;
using exchange::PhysicalExchangePhase;
using package::ExchangeActivityKind;
using target::ExchangeSetupPatch;
using target::PlacedExchangeRow;
using target::RETURN_INSTRUCTION;
using Words = std::vector<std::uint32_t>;

// A five-word program whose pointer writes (words 1 and 3) carry addresses.
Words program_x(std::uint32_t first, std::uint32_t second) {
    return {target::delay(5), target::delay_pic(1, 0, first), target::delay(3),
            target::delay_pic(1, 0, second), RETURN_INSTRUCTION};
}

// A phase of one scheduled tile running `program`.
PhysicalExchangePhase phase(std::uint32_t id, Words program,
                            std::vector<ExchangeRowPatch> patches = {},
                            std::vector<ExchangeActivity> activities = {}) {
    // A program of one word stands for an idle tile: it is marked inactive and gets an incoming
    // base of 0.
    const bool active = program.size() > 1;
    // Each per-tile list has exactly one entry, so asking for a second scheduled tile fails with a
    // missing row.
    return {low::ExchangePhaseId(id), {active}, {std::move(program)},
            {active ? 0x60000u : 0u}, 100,      {std::move(activities)},
            {std::move(patches)}};
}

PlacedExchanges layout(const std::vector<PhysicalExchangePhase>& phases, std::uint16_t tile,
                       std::uint32_t base, std::uint32_t expected_end) {
    const auto laid = layout_exchange_rows(phases, tile, 1, base, false);
    // The error is formatted only when the check fails, so error() is not read from a successful
    // result.
    EXPECT_TRUE(laid.has_value()) << support::debug_form(laid.error());
    // EXPECT_TRUE lets the function continue, so a failed layout has to return before its value is
    // used.
    if (!laid) return {};
    EXPECT_EQ(laid->second, expected_end);
    return laid->first;
}

// These match the ids 0, 1 and 2 that the cases pass to `phase`, and serve as keys into the placed
// rows.
const low::ExchangePhaseId A(0), B(1), C(2);

TEST(LayoutExchangeRows, SharesAProgramAcrossPhasesThroughOneOffsetsRowAndPerPhaseValues) {
    const std::vector<PhysicalExchangePhase> phases{phase(0, program_x(0x100, 0x200)),
                                                    phase(1, program_x(0x300, 0x400)),
                                                    phase(2, {RETURN_INSTRUCTION})};
    // The shared program ends at 0x4d014, its two offsets at 0x4d01c, and the two values rows at
    // 0x4d024 and 0x4d02c. The idle row is then rounded up to 0x4d030 and ends at 0x4d034.
    const PlacedExchanges rows = layout(phases, 0, 0x4d000, 0x4d034);
    ASSERT_EQ(rows.size(), 3u);
    const PlacedExchangeRow offsets{0x4d014, {4, 12}};
    // The stored copy has both addresses cleared, so even the first phase needs a setup patch.
    EXPECT_EQ(rows.at(A).program, (PlacedExchangeRow{0x4d000, program_x(0, 0)}));
    EXPECT_EQ(rows.at(A).setup_patch,
              (ExchangeSetupPatch{
                  offsets, {0x4d01c, {program_x(0x100, 0x200)[1], program_x(0x100, 0x200)[3]}}}));
    EXPECT_EQ(rows.at(B).program, rows.at(A).program);
    EXPECT_EQ(rows.at(B).setup_patch,
              (ExchangeSetupPatch{
                  offsets, {0x4d024, {program_x(0x300, 0x400)[1], program_x(0x300, 0x400)[3]}}}));
    EXPECT_EQ(rows.at(C).program, (PlacedExchangeRow{0x4d030, {RETURN_INSTRUCTION}}));
    EXPECT_EQ(rows.at(C).setup_patch, std::nullopt);
    EXPECT_TRUE(rows.at(A).active);
    EXPECT_EQ(rows.at(A).incoming_base, 0x60000u);
    EXPECT_FALSE(rows.at(C).active);
}

TEST(LayoutExchangeRows, WithoutPhasesLaysNothingFromTheRoundedBase) {
    EXPECT_EQ(layout({}, 0, 0x4d003, 0x4d008), PlacedExchanges{});
    EXPECT_EQ(compact_exchange_table_bytes({}, 4, 2), 0u);
}

TEST(LayoutExchangeRows, IdleRowsAreSharedAndExtraTilesShareOneInactiveReturnRow) {
    const std::vector<PhysicalExchangePhase> phases{phase(0, {RETURN_INSTRUCTION}),
                                                    phase(1, program_x(0x100, 0x200)),
                                                    phase(2, {RETURN_INSTRUCTION})};
    // The idle row ends at 0x4d004, the program runs from 0x4d008 to 0x4d01c, and the third phase
    // reuses the idle row without moving the end.
    const PlacedExchanges idle = layout(phases, 0, 0x4d000, 0x4d01c);
    EXPECT_EQ(idle.at(A).program, (PlacedExchangeRow{0x4d000, {RETURN_INSTRUCTION}}));
    EXPECT_EQ(idle.at(C).program, idle.at(A).program);
    EXPECT_EQ(idle.at(C).setup_patch, std::nullopt);
    // Used once, the program keeps its real words; the next row is 8-aligned.
    EXPECT_EQ(idle.at(B).program, (PlacedExchangeRow{0x4d008, program_x(0x100, 0x200)}));
    EXPECT_EQ(idle.at(B).setup_patch, std::nullopt);

    // Tile 5 has no entries in the phases at all, yet lays out without an error because it is
    // beyond the single scheduled tile.
    const PlacedExchanges extra = layout(phases, 5, 0x4d000, 0x4d004);
    ASSERT_EQ(extra.size(), 3u);
    for (const auto& [id, row] : extra)
        EXPECT_EQ(row,
                  (PlacedExchange{false, 0, {0x4d000, {RETURN_INSTRUCTION}}, std::nullopt, {}}))
            << id.index();
    // Scheduled tile 0 ends at 0x1c from 0, every extra tile at 4.
    EXPECT_EQ(compact_exchange_table_bytes(phases, 3, 1), 0x1cu);
}

TEST(LayoutExchangeRows, RepeatPatchedRowsAreNeverSharedAndCarryOneValuesRowPerPatch) {
    const std::vector<PhysicalExchangePhase> phases{
        phase(0, program_x(0x100, 0x200), {{1, {0x11, 0x12, 0x13}}, {3, {0x21, 0x22, 0x23}}}),
        phase(1, program_x(0x100, 0x200))};
    // The patched program ends at 0x4d014 and its two rows of three values at 0x4d020 and 0x4d02c.
    // The second program has the same words but gets its own row, from 0x4d030 to 0x4d044.
    const PlacedExchanges rows = layout(phases, 0, 0x4d000, 0x4d044);
    EXPECT_EQ(rows.at(A).program, (PlacedExchangeRow{0x4d000, program_x(0x100, 0x200)}));
    EXPECT_EQ(rows.at(A).repeat_patches,
              (std::vector<target::ExchangePatch>{{1, {0x4d014, {0x11, 0x12, 0x13}}},
                                                  {3, {0x4d020, {0x21, 0x22, 0x23}}}}));
    EXPECT_EQ(rows.at(B).program, (PlacedExchangeRow{0x4d030, program_x(0x100, 0x200)}));
    EXPECT_TRUE(rows.at(B).repeat_patches.empty());
}

TEST(LayoutExchangeRows, APhasePatchingOtherPositionsGetsARowOfItsOwn) {
    // The second phase's first pointer is 0, equal to the cleared word: it
    // differs from the shared copy at word 3 only.
    const std::vector<PhysicalExchangePhase> phases{phase(0, program_x(0x100, 0x200)),
                                                    phase(1, program_x(0, 0x400)),
                                                    phase(2, program_x(0x500, 0x600))};
    // The first phase uses 0x4d000 to 0x4d024. The second gets its own full row from 0x4d028 to
    // 0x4d03c, and the third returns to the stored row, adding just its values up to 0x4d044.
    const PlacedExchanges rows = layout(phases, 0, 0x4d000, 0x4d044);
    EXPECT_EQ(rows.at(A).program.address, 0x4d000u);
    EXPECT_EQ(rows.at(B).program, (PlacedExchangeRow{0x4d028, program_x(0, 0x400)}));
    EXPECT_EQ(rows.at(B).setup_patch, std::nullopt);
    EXPECT_EQ(rows.at(C).program.address, 0x4d000u);
    EXPECT_EQ(rows.at(C).setup_patch->offsets, (PlacedExchangeRow{0x4d014, {4, 12}}));
    EXPECT_EQ(rows.at(C).setup_patch->values.address, 0x4d03cu);
}

TEST(LayoutExchangeRows, ReportsTheFirstActivityWhoseDataMeetsAnActiveProgramRow) {
    // The last two activities both lie in the memory element of the rows laid from 0x4d000, so the
    // expected transfer 1 shows that the earlier one is reported.
    const std::vector<ExchangeActivity> activities{
        {0, ExchangeActivityKind::Send, 0, 10, 0x60000, 16},
        {1, ExchangeActivityKind::Receive, 0, 10, 0x4c000, 16},
        {2, ExchangeActivityKind::Receive, 0, 10, 0x4e000, 16}};
    const std::vector<PhysicalExchangePhase> phases{phase(0, {RETURN_INSTRUCTION}, {}, activities),
                                                    phase(1, program_x(1, 2), {}, activities)};
    // Element 19 holds [0x4c000, 0x50000): the idle row is not checked.
    EXPECT_EQ(layout_exchange_rows(phases, 0, 1, 0x4d000, true),
              std::unexpected(E(E::ExchangeRowDataConflict{
                  0, B, 0x4d008, 1, ExchangeActivityKind::Receive, 0x4c000})));
    EXPECT_TRUE(layout_exchange_rows(phases, 0, 1, 0x4d000, false).has_value());
    // From 0x54000 the active row lies in a different element from all three activities, so
    // validation passes.
    EXPECT_TRUE(layout_exchange_rows(phases, 0, 1, 0x54000, true).has_value());
}

TEST(LayoutExchangeRows, FailsOnMissingEntriesAndOverflow) {
    std::vector<PhysicalExchangePhase> phases{phase(0, program_x(1, 2))};
    // Two tiles are scheduled but the phase describes one, so the counting pass already fails on
    // tile 1.
    EXPECT_EQ(compact_exchange_table_bytes(phases, 3, 2),
              std::unexpected(E(E::MissingExchangeRow{1})));
    // The program list is still complete, so the counting pass succeeds and the missing active
    // entry is caught in the second pass.
    phases[0].active.clear();
    EXPECT_EQ(layout_exchange_rows(phases, 0, 1, 0, false),
              std::unexpected(E(E::MissingExchangeRow{0})));
    // Rounding the base up overflows even though there are no phases to lay.
    EXPECT_EQ(layout_exchange_rows({}, 0, 1, 0xfffffffc, false), std::unexpected(E(E::Overflow{})));
    // The base is already aligned here; it is the program's 0x14 bytes from 0xfffffff0 that pass
    // the 32-bit limit.
    EXPECT_EQ(layout_exchange_rows(std::vector{phase(0, program_x(1, 2))}, 0, 1, 0xfffffff0, false),
              std::unexpected(E(E::Overflow{})));
    EXPECT_EQ(align_up(0x4d001, 8), 0x4d008u);
    EXPECT_EQ(align_up(0xfffffff9, 8), std::unexpected(E(E::Overflow{})));
}

}  // namespace
}  // namespace zelk::codegen::tile
