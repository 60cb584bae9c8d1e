#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "zelk/codegen/tile/test_replay.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::tile::replay {
namespace {

constexpr std::uint16_t BEYOND_BOARD = 65535;
constexpr std::string_view ABOVE_TARGET = "TileCountAboveTarget { tile_count: 65535, target_tiles: 1472 }";

// gelu(gemm(x [64, 64], w [64, 64])) planned on 64 tiles.
Workload planned_on_64_tiles() {
    Workload w{"GEMM and GELU on 64 tiles", {}, config::PipelineConfig(64)};
    const ValueId x = w.graph.host_input("x", TensorShape{64, 64}).value();
    const ValueId weights = w.graph.parameter("w", TensorShape{64, 64}).value();
    w.graph.set_outputs({w.graph.gelu(w.graph.gemm(x, weights).value()).value()}).value();
    w.config = config::PipelineConfig(64)
                   .with_automatic_input(x, Precision::f16())
                   .with_automatic_input(weights, Precision::f16());
    return w;
}

// The program as a configuration of more tiles than the board has would
// have it: every tile past the plan's has no work.
low::LowProgram on_tiles(low::LowProgram program, std::uint16_t tiles) {
    program.tile_count = tiles;
    program.tiles.resize(tiles);
    return program;
}

// Plan search refuses a tile count beyond the board; every stage after it
// refuses one too, with the same error, rather than emit a program per tile.
TEST(StageTileCount, EveryStageAfterPlanSearchRefusesMoreTilesThanTheTarget) {
    const Workload workload = planned_on_64_tiles();
    const auto refused = mid::lower(workload.graph, config::PipelineConfig(BEYOND_BOARD),
                                    cost::TavrCostModel{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(support::debug_form(refused.error()), ABOVE_TARGET);

    const Road road = road_of(workload);
    ASSERT_EQ(road.tile_programs.size(), 64U);

    const auto lowered = low::lower_to_tiles(road.planned, config::PipelineConfig(BEYOND_BOARD));
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(support::debug_form(lowered.error()), ABOVE_TARGET);
    EXPECT_EQ(fmt::format("{}", lowered.error()),
              "configured tile count 65535 exceeds the target's 1472 tiles");
    // Fewer tiles than the plan's layouts span stays refused as before.
    const auto fewer = low::lower_to_tiles(road.planned, config::PipelineConfig(32));
    ASSERT_FALSE(fewer.has_value());
    EXPECT_NE(fewer.error().get_if<low::LowLoweringError::TileCountMismatch>(), nullptr)
        << support::debug_form(fewer.error());

    const low::LowProgram beyond = on_tiles(road.program, BEYOND_BOARD);
    const auto placement = place::place(beyond);
    ASSERT_FALSE(placement.has_value());
    EXPECT_EQ(support::debug_form(placement.error()), ABOVE_TARGET);

    const auto kernels = kernel::KernelBuildPlan::from_program(with_stand_ins(beyond));
    ASSERT_FALSE(kernels.has_value());
    EXPECT_EQ(support::debug_form(kernels.error()), ABOVE_TARGET);

    const auto phases = exchange::lower_exchanges(beyond, road.placement,
                                                  target::HardwareTarget::Tavr.topology());
    ASSERT_FALSE(phases.has_value());
    EXPECT_EQ(support::debug_form(phases.error()), ABOVE_TARGET);

    // The tile programs may run on more tiles than the plan's, up to the board's.
    const low::LowProgram bound = with_stand_ins(road.program);
    const auto board = TileProgramLowering::create(bound, road.placement, road.phases, road.kernels,
                                                   EXCHANGE_CODE_BASE, target::KESH_TILE_COUNT,
                                                   false);
    ASSERT_TRUE(board.has_value()) << support::debug_form(board.error());
    EXPECT_TRUE(board->lower_tile(target::KESH_TILE_COUNT - 1).has_value());
    const auto execution = TileProgramLowering::create(
        bound, road.placement, road.phases, road.kernels, EXCHANGE_CODE_BASE, BEYOND_BOARD, false);
    ASSERT_FALSE(execution.has_value());
    EXPECT_EQ(support::debug_form(execution.error()), ABOVE_TARGET);
    const low::LowProgram bound_beyond = with_stand_ins(beyond);
    const auto program = TileProgramLowering::create(bound_beyond, road.placement,
                                                     road.phases, road.kernels, EXCHANGE_CODE_BASE,
                                                     BEYOND_BOARD, false);
    ASSERT_FALSE(program.has_value());
    EXPECT_EQ(support::debug_form(program.error()), ABOVE_TARGET);
}

}  // namespace
}  // namespace zelk::codegen::tile::replay
