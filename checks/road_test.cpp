#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <vector>

#include "checks/check.hpp"
#include "checks/pipeline_helpers.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/tile/program_lowering.hpp"
#include "zelk/target/hardware.hpp"
#include "zelk/target/program.hpp"

namespace zelk::checks {
namespace {

using namespace codegen;

// Every stage's result of one run down the road.
struct Road {
    MidGraph planned;
    low::LowProgram program;
    place::Placement placement;
    kernel::KernelBuildPlan kernels;
    std::vector<exchange::PhysicalExchangePhase> phases;
    std::vector<target::TileProgram> tile_programs;

    friend bool operator==(const Road&, const Road&) = default;
};

Road run_road(const pipeline::GemmWorkload& workload, std::uint16_t tiles) {
    Road road;
    road.planned = ok(mid::lower(workload.graph, workload.config, cost::TavrCostModel{}));
    road.program = ok(low::lower_to_tiles(road.planned, workload.config));
    road.placement = ok(place::place(road.program));
    road.kernels = ok(kernel::KernelBuildPlan::from_program(road.program));
    road.phases = ok(exchange::lower_exchanges(road.program, road.placement,
                                               target::HardwareTarget::Tavr.topology()));
    const tile::TileProgramLowering lowering = ok(tile::TileProgramLowering::create(
        road.program, road.placement, road.phases, road.kernels, 0x4d000, tiles, false));
    for (std::uint16_t tile = 0; tile < tiles; ++tile)
        road.tile_programs.push_back(ok(lowering.lower_tile(tile)));
    return road;
}

// The stages map over tiles and candidates in parallel; none may let the
// worker count show in its result.
TEST(Road, GemmRoadIsIndependentOfTheWorkerCount) {
    constexpr std::uint16_t tiles = 64;
    const pipeline::GemmWorkload workload =
        pipeline::gemm_workload(TensorShape{8 * tiles, 64}, 128, tiles, false);

    Road serial;
    tbb::task_arena(1).execute([&] { serial = run_road(workload, tiles); });
    Road parallel;
    tbb::task_arena(4).execute([&] { parallel = run_road(workload, tiles); });

    ASSERT_EQ(serial.tile_programs.size(), std::size_t{tiles});
    EXPECT_FALSE(serial.program.tiles.empty());
    EXPECT_TRUE(serial.planned == parallel.planned);
    EXPECT_TRUE(serial.program == parallel.program);
    EXPECT_TRUE(serial.placement == parallel.placement);
    EXPECT_TRUE(serial.kernels == parallel.kernels);
    EXPECT_TRUE(serial.phases == parallel.phases);
    EXPECT_TRUE(serial.tile_programs == parallel.tile_programs);
}

}  // namespace
}  // namespace zelk::checks
