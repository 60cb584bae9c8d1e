/*
 * Builds a small lowered program by hand and checks that the phase search follows nested repeats
 * from the list it is given and ignores work held by other tiles. It also checks the layout of the
 * shared row-sharded format.
 */
#include "checks/low_helpers.hpp"

#include <gtest/gtest.h>

namespace zelk::checks::low {
namespace {

namespace program = codegen::low;

TEST(LowCheckHelpers, ContainsPhaseSearchesRepeatBodiesOfItsOwnList) {
    program::LowProgram lowered;
    const program::WorkProvenance provenance{std::nullopt, std::nullopt,
                                             program::WorkReason::Repeat{}};
    // Repeat 1 nests repeat 0, whose body alone holds phase 3.
    lowered.repeat_runs.push_back(
        {provenance, 2, {}, {}, {}, {0, {program::TileWork::exchange(program::ExchangePhaseId(3))}}});
    // Pushed second, so this run has index 1 and its body can name run 0.
    lowered.repeat_runs.push_back(
        {provenance, 2, {}, {}, {}, {0, {program::TileWork::repeat(program::RepeatRunId(0))}}});
    lowered.tiles = {{0, {program::TileWork::checkpoint(codegen::OperationId(1), 0),
                          program::TileWork::repeat(program::RepeatRunId(1))}},
                     {1, {program::TileWork::exchange(program::ExchangePhaseId(2))}}};

    EXPECT_TRUE(contains_phase(lowered, lowered.tiles[0], program::ExchangePhaseId(3)));
    // Phase 2 is in the program, but on tile 1 alone, so tile 0 must not report it.
    EXPECT_FALSE(contains_phase(lowered, lowered.tiles[0], program::ExchangePhaseId(2)));
    EXPECT_TRUE(contains_phase(lowered, lowered.tiles[1], program::ExchangePhaseId(2)));
    EXPECT_FALSE(contains_phase(lowered, lowered.tiles[1], program::ExchangePhaseId(3)));
    EXPECT_EQ(row_sharded_format(4).layout, codegen::Layout::row_sharded(4));
}

}  // namespace
}  // namespace zelk::checks::low
