// Graphs near a tile's memory: every plan that plan search accepts must be
// placed, and go down the rest of the road.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zelk/codegen/tile/test_replay.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::tile::replay {
namespace {

struct NearLimitGraph {
    std::string name;
    ComputeGraph graph;
    config::PipelineConfig config{1};
};

// x [rows, 64] fixed F16 over `tiles` row shards times w [64, columns].
NearLimitGraph gemm_of_fixed_rows(std::uint32_t rows, std::uint32_t columns, std::uint16_t tiles) {
    NearLimitGraph g{fmt::format("[{}, 64] x [64, {}] on {} tiles", rows, columns, tiles),
                     {},
                     config::PipelineConfig(tiles)};
    const ValueId x = g.graph.parameter("x", TensorShape{rows, 64}).value();
    const ValueId w = g.graph.parameter("w", TensorShape{64, columns}).value();
    g.graph.set_outputs({g.graph.gemm(x, w).value()}).value();
    g.config = config::PipelineConfig(tiles)
                   .with_input(x, {Precision::f16(), Layout::row_sharded(tiles)})
                   .with_automatic_input(w, Precision::f16());
    return g;
}

// `count` automatic F16 parameters [512, 512] on `tiles`, the first the output.
NearLimitGraph resident_parameters(std::uint32_t count, std::uint16_t tiles) {
    NearLimitGraph g{fmt::format("{} parameters [512, 512] on {} tiles", count, tiles),
                     {},
                     config::PipelineConfig(tiles)};
    config::PipelineConfig config(tiles);
    std::vector<ValueId> parameters;
    for (std::uint32_t i = 0; i < count; ++i) {
        parameters.push_back(
            g.graph.parameter(fmt::format("p{}", i), TensorShape{512, 512}).value());
        config = std::move(config).with_automatic_input(parameters.back(), Precision::f16());
    }
    g.graph.set_outputs({parameters.front()}).value();
    g.config = std::move(config);
    return g;
}

// Two loops carrying x [rows, 64] through a GEMM by w, both results outputs.
NearLimitGraph two_loops_carrying_one_value(std::uint32_t rows, std::uint16_t tiles) {
    NearLimitGraph g{fmt::format("two loops carrying [{}, 64] on {} tiles", rows, tiles),
                     {},
                     config::PipelineConfig(tiles)};
    const ValueId x = g.graph.host_input("x", TensorShape{rows, 64}).value();
    const ValueId w = g.graph.parameter("w", TensorShape{64, 64}).value();
    const auto body =
        [](RegionBuilder& region,
           const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
        return std::vector{ZELK_TRY(region.gemm(arguments.carried[0], arguments.invariants[0]))};
    };
    const ValueId first = g.graph.repeat(2, {x}, {w}, {}, body).value().front();
    const ValueId second = g.graph.repeat(2, {x}, {w}, {}, body).value().front();
    g.graph.set_outputs({first, second}).value();
    g.config = config::PipelineConfig(tiles)
                   .with_automatic_input(x, Precision::f16())
                   .with_automatic_input(w, Precision::f16());
    return g;
}

// A graph near a tile's memory: a GEMM, a GELU before or after it, two GEMMs
// in a chain, or a GEMM whose input is also an output; the input fixed
// row-sharded over 1 to 8 tiles or automatic, F16 or F32, its shards of
// 64 to 224 KiB.
NearLimitGraph random_near_limit(std::uint64_t seed) {
    std::mt19937_64 draw(seed);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint32_t>(draw() % n); };
    constexpr std::uint32_t widths[] = {16, 32, 64, 128};
    const std::uint16_t tiles = static_cast<std::uint16_t>(1 + pick(8));
    const Precision precision = pick(2) == 0 ? Precision::f16() : Precision::f32();
    const std::uint32_t columns = widths[1 + pick(3)];
    const std::uint32_t shard_bytes = 65536 + pick(163841);
    const std::uint32_t rows =
        std::max<std::uint32_t>(1, shard_bytes / (columns * precision.bytes())) * tiles;
    const std::uint32_t form = pick(5);
    const bool fixed = pick(3) != 0;

    NearLimitGraph g{fmt::format("seed {}: form {} of [{}, {}] {} on {} tiles, {}", seed, form,
                                 rows, columns, precision, tiles, fixed ? "fixed" : "automatic"),
                     {},
                     config::PipelineConfig(tiles)};
    config::PipelineConfig config = config::PipelineConfig(tiles).with_planning_beam_width(4);
    const ValueId x = g.graph.parameter("x", TensorShape{rows, columns}).value();
    config = fixed ? std::move(config).with_input(x, {precision, Layout::row_sharded(tiles)})
                   : std::move(config).with_automatic_input(x, precision);
    std::uint32_t parameters = 0;
    const auto weights = [&](std::uint32_t from) {
        const std::uint32_t to = widths[pick(std::size(widths))];
        const ValueId w =
            g.graph.parameter(fmt::format("w{}", parameters++), TensorShape{from, to}).value();
        config = std::move(config).with_automatic_input(w, precision);
        return w;
    };
    const auto gemm = [&](ValueId input, std::uint32_t width) {
        return g.graph.gemm(input, weights(width)).value();
    };
    std::vector<ValueId> outputs;
    switch (form) {
        case 0:
            outputs = {gemm(x, columns)};
            break;
        case 1:
            outputs = {gemm(g.graph.gelu(x).value(), columns)};
            break;
        case 2:
            outputs = {g.graph.gelu(gemm(x, columns)).value()};
            break;
        case 3: {
            const ValueId first = gemm(x, columns);
            outputs = {gemm(first, (*g.graph.value_shape(first))[1])};
            break;
        }
        default:
            outputs = {x, gemm(x, columns)};
    }
    g.graph.set_outputs(outputs).value();
    g.config = std::move(config);
    return g;
}

// A refusal of plan search for memory, of the whole plan or of its inputs.
bool refused_for_memory(const RoadStop& stop) {
    return stop.stage == "plan" && (stop.error.starts_with("InsufficientMemory") ||
                                    stop.error.starts_with("InsufficientInputMemory"));
}

enum class PlanRefusal : std::uint8_t { ForMemory, Any };

// Goes down the whole road and replays clean, or plan search refuses it (for
// memory unless `refusal` is Any); kernel binding may refuse an element count
// or a cast by design.
void expect_placed_or_refused(const NearLimitGraph& g,
                              PlanRefusal refusal = PlanRefusal::ForMemory) {
    const auto road = run_road(g.graph, g.config);
    if (!road) {
        const RoadStop& stop = road.error();
        const bool refused = refusal == PlanRefusal::Any ? stop.stage == "plan"
                                                         : refused_for_memory(stop);
        EXPECT_TRUE(stop.by_design() || refused)
            << g.name << " stops at " << stop.stage << ": " << stop.error;
        return;
    }
    const Report report = replay(*road);
    EXPECT_TRUE(report.clean()) << g.name << ": " << report.fault_count << " faults";
}

TEST(ReplayMemory, ATileResidentOperandNearTheLimit) {
    expect_placed_or_refused(gemm_of_fixed_rows(1280, 64, 1));
    expect_placed_or_refused(gemm_of_fixed_rows(1289, 16, 1));
    expect_placed_or_refused(gemm_of_fixed_rows(1300, 64, 1));
}

TEST(ReplayMemory, WholeShardsInTwoStandardRanges) {
    expect_placed_or_refused(resident_parameters(6, 6));
}

TEST(ReplayMemory, TwoLoopsCarryingOneValue) {
    for (const auto& [rows, tiles] :
         {std::pair<std::uint32_t, std::uint16_t>{2316, 2}, {2400, 2}, {2524, 2}, {3600, 3}})
        expect_placed_or_refused(two_loops_carrying_one_value(rows, tiles));
}

TEST(ReplayMemory, ShardsLargerThanTheFixedRangeOrTheWindow) {
    // Heads split from rows of 1,023 elements: each shard is one allocation
    // larger than the fixed range.
    NearLimitGraph split{"split heads of [1, 320, 1023] on 4 tiles", {}, config::PipelineConfig(4)};
    const ValueId x = split.graph.host_input("x", TensorShape{1, 320, 1023}).value();
    split.graph.set_outputs({split.graph.split_heads(x, 1).value()}).value();
    split.config = config::PipelineConfig(4).with_automatic_input(x, Precision::f16());
    expect_placed_or_refused(split);

    // Padded to whole blocks, each shard is 26 interleaved elements, one more
    // than the interleaved window holds.
    NearLimitGraph padded{"[65, 48, 1, 65] padded to blocks on 57 tiles", {},
                          config::PipelineConfig(57)};
    const ValueId w = padded.graph.parameter("w", TensorShape{65, 48, 1, 65}).value();
    padded.graph.set_outputs({w}).value();
    padded.config = config::PipelineConfig(57).with_input(
        w, {Precision::f8f143(3), Layout::amp_output(57)});
    expect_placed_or_refused(padded);
}

// gemm(gelu(x), w) of x [801, 64] fixed on one tile: the cheapest plans do
// not place, a plan a few branches down the beam does.
TEST(ReplayMemory, APlanThatPlacesIsChosenOverCheaperOnesThatDoNot) {
    NearLimitGraph g{"gemm(gelu(x [801, 64]), w [64, 128]) on 1 tile", {}, config::PipelineConfig(1)};
    const ValueId x = g.graph.parameter("x", TensorShape{801, 64}).value();
    const ValueId w = g.graph.parameter("w", TensorShape{64, 128}).value();
    g.graph.set_outputs({g.graph.gemm(g.graph.gelu(x).value(), w).value()}).value();
    g.config = config::PipelineConfig(1)
                   .with_input(x, {Precision::f16(), Layout::row_sharded(1)})
                   .with_automatic_input(w, Precision::f16());
    const auto road = run_road(g.graph, g.config);
    ASSERT_TRUE(road) << road.error().stage << ": " << road.error().error;
    const Report report = replay(*road);
    EXPECT_TRUE(report.clean()) << report.fault_count << " faults";
    EXPECT_GT(report.checked_output_elements, 0u);
}

// Asking for more finalists than place returns those that do: the best of
// them is the plan `lower` gives.
TEST(ReplayMemory, FinalistsAreThePlansThatPlace) {
    const NearLimitGraph g = random_near_limit(181);
    const auto best = mid::lower(g.graph, g.config, cost::TavrCostModel{});
    ASSERT_TRUE(best) << support::debug_form(best.error());
    const auto finalists = mid::lower_finalists(g.graph, g.config, cost::TavrCostModel{}, 2);
    ASSERT_TRUE(finalists) << support::debug_form(finalists.error());
    ASSERT_FALSE(finalists->empty());
    EXPECT_TRUE(finalists->front() == *best);
    for (const MidGraph& planned : *finalists) {
        const auto program = low::lower_to_tiles(planned, g.config);
        ASSERT_TRUE(program) << support::debug_form(program.error());
        const auto placed = place::place(*program);
        EXPECT_TRUE(placed) << support::debug_form(placed.error());
    }
}

// Random graphs near a tile's memory, each its own test so they run side by
// side: the first sixteen seeds, and seeds whose cheapest plan placement
// cannot lay out. Plan search may also find no plan at all.
constexpr std::uint64_t near_limit_seeds[] = {0,  1,  2,  3,  4,   5,   6,   7,   8,   9,  10,
                                              11, 12, 13, 14, 15,  52,  130, 140, 145, 183};

class NearLimitRoads : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(NearLimitRoads, PlaceWhatPlanSearchAccepts) {
    expect_placed_or_refused(random_near_limit(GetParam()), PlanRefusal::Any);
}

INSTANTIATE_TEST_SUITE_P(ReplayMemory, NearLimitRoads, ::testing::ValuesIn(near_limit_seeds));

}  // namespace
}  // namespace zelk::codegen::tile::replay
