#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zelk/codegen/tile/test_replay.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::tile::replay {
namespace {

// How a value made from a loop's carried value before the loop is read after it.
enum class LoopViewReader { Query, Key, Value, Gemm, Output };

constexpr const char* reader_name(LoopViewReader reader) {
    constexpr const char* names[] = {"attention query", "attention key", "attention value",
                                     "GEMM", "output"};
    return names[static_cast<int>(reader)];
}

// r = repeat(count, carried {x}, invariant {w}, body: gemm(carried, w)).
ValueId loop_over(ComputeGraph& graph, ValueId x, ValueId weights, std::uint32_t count) {
    const auto body =
        [](RegionBuilder& region,
           const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
        return std::vector{ZELK_TRY(region.gemm(arguments.carried[0], arguments.invariants[0]))};
    };
    return graph.repeat(count, {x}, {weights}, {}, body).value().front();
}

// `viewed` [heads, rows, width], made before a loop, read after it by
// `reader`; other operands are automatic F16 inputs of its shape. Returns
// what the reader gives.
ValueId read_after_loop(Workload& w, ValueId viewed, LoopViewReader reader,
                        const TensorShape& shape) {
    const std::uint32_t width = shape[2];
    const auto input = [&](const char* name) {
        const ValueId value = w.graph.host_input(name, shape).value();
        w.config = std::move(w.config).with_automatic_input(value, Precision::f16());
        return value;
    };
    switch (reader) {
        case LoopViewReader::Query:
            return w.graph.flash_attention(viewed, input("k"), input("v")).value();
        case LoopViewReader::Key:
            return w.graph.flash_attention(input("q"), viewed, input("v")).value();
        case LoopViewReader::Value:
            return w.graph.flash_attention(input("q"), input("k"), viewed).value();
        case LoopViewReader::Gemm: {
            const ValueId weights = w.graph.parameter("w2", TensorShape{width, width}).value();
            w.config = std::move(w.config).with_automatic_input(weights, Precision::f16());
            return w.graph.gemm(viewed, weights).value();
        }
        case LoopViewReader::Output:
            break;
    }
    return viewed;
}

// s = split_heads(x [1, 16, heads * width], heads), then r = repeat(2,
// carried {x}, invariant {w}, body: gemm(carried, w)), then s read by
// `reader`: the loop runs in x's storage, which s may still read through.
Workload split_read_after_loop(LoopViewReader reader, std::uint32_t heads, std::uint32_t width,
                               std::uint16_t tiles) {
    Workload w{fmt::format("{} heads of width {} split before a loop, read by {} after it on {} "
                           "tiles",
                           heads, width, reader_name(reader), tiles),
               {},
               config::PipelineConfig(tiles)};
    const std::uint32_t channels = heads * width;
    const ValueId x = w.graph.host_input("x", TensorShape{1, 16, channels}).value();
    const ValueId weights = w.graph.parameter("w", TensorShape{channels, channels}).value();
    w.config = std::move(w.config)
                   .with_automatic_input(x, Precision::f16())
                   .with_automatic_input(weights, Precision::f16());
    const ValueId split = w.graph.split_heads(x, heads).value();
    const ValueId r = loop_over(w.graph, x, weights, 2);
    const ValueId read = read_after_loop(w, split, reader, TensorShape{heads, 16, width});
    w.graph.set_outputs({r, read}).value();
    return w;
}

// A loop leaves alone what is read after it through a view made before it:
// split heads of its carried value, read as any operand of attention or by
// a GEMM.
// Each carried value's yield made from the other carried value, one of them
// after its own argument is read again: plan search refuses the loops tile
// lowering cannot run in the carried values' storage, and hands on the rest.
TEST(ReplayRepeat, YieldsMadeFromAnotherCarriedValueAreRunOrRefusedByPlanSearch) {
    for (const bool swapped : {false, true}) {
        ComputeGraph graph;
        const ValueId w = graph.parameter("w", TensorShape{12, 968}).value();
        const ValueId g = graph.gelu(w).value();
        const auto body = [swapped](RegionBuilder& region, const RepeatArguments& arguments)
            -> std::expected<std::vector<ValueId>, GraphError> {
            const ValueId first = arguments.carried[0];
            const ValueId second = arguments.carried[1];
            const ValueId from_second = ZELK_TRY(region.add(second, second));
            const ValueId from_first = ZELK_TRY(region.add(first, first));
            if (swapped) return std::vector{from_second, from_first};
            return std::vector{from_first, from_second};
        };
        const std::vector<ValueId> results = graph.repeat(1, {w, g}, {}, {}, body).value();
        graph.set_outputs({results[1]}).value();
        const config::PipelineConfig config =
            config::PipelineConfig(4).with_automatic_input(w, Precision::f16());
        const auto road = run_road(graph, config);
        if (swapped) {
            ASSERT_FALSE(road.has_value());
            EXPECT_EQ(road.error().stage, "plan");
            EXPECT_EQ(road.error().error, "NoCandidate(OperationId(3))");
            continue;
        }
        ASSERT_TRUE(road.has_value()) << road.error().stage << ": " << road.error().error;
        EXPECT_TRUE(replay(*road).clean());
    }
}

TEST(ReplayRepeat, ViewsOfACarriedValueReadAfterTheLoopKeepItsValue) {
    struct Case {
        LoopViewReader reader;
        std::uint32_t heads;
    };
    const Case cases[] = {{LoopViewReader::Query, 2},
                          {LoopViewReader::Key, 2},
                          {LoopViewReader::Value, 2},
                          {LoopViewReader::Gemm, 2},
                          {LoopViewReader::Gemm, 1}};
    for (const Case& c : cases) {
        for (const std::uint32_t width : {16u, 32u}) {
            for (const std::uint16_t tiles : {2, 4, 5, 8}) {
                const Workload workload = split_read_after_loop(c.reader, c.heads, width, tiles);
                const Road road = road_of(workload);
                if (road.tile_programs.empty()) continue;
                const Report report = replay(road);
                EXPECT_TRUE(report.clean()) << workload.name << ": " << faults_of(report);
                EXPECT_GT(report.checked_output_elements, 0u) << workload.name;
            }
        }
    }
}

// What a random loop road makes of x before its loop.
enum class MadeBefore { Split, Gelu, Input };

// x [1, rows, heads * width], automatic or in a layout the caller fixes; a
// split of its heads, a GELU of it or x itself taken before a loop carrying
// x, and read after it as an attention operand, by a GEMM or as an output.
// At times a second loop carries x too, or takes it as its invariant.
Workload random_loop_road(std::uint64_t seed) {
    std::mt19937_64 draw(seed);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint32_t>(draw() % n); };
    constexpr std::uint16_t tile_choices[] = {2, 4, 5, 8};
    constexpr std::uint32_t rows_choices[] = {16, 32};
    const std::uint16_t tiles = tile_choices[pick(std::size(tile_choices))];
    const std::uint32_t heads = 1 + pick(2);
    const std::uint32_t width = 16 * (1 + pick(2));
    const std::uint32_t rows = rows_choices[pick(std::size(rows_choices))];
    const auto made = static_cast<MadeBefore>(pick(3));
    const auto reader = static_cast<LoopViewReader>(pick(5));
    const std::uint32_t second_loop = pick(3);  // none, carrying x, x invariant
    const std::uint32_t count = 1 + pick(2);

    constexpr const char* made_names[] = {"split", "GELU", "x"};
    constexpr const char* second_names[] = {"", ", a second loop carrying x",
                                            ", a second loop reading x"};
    Workload w{fmt::format("seed {}: {} of {} heads of {} x {} on {} tiles read by {}{}", seed,
                           made_names[static_cast<int>(made)], heads, rows, width, tiles,
                           reader_name(reader), second_names[second_loop]),
               {},
               config::PipelineConfig(tiles)};
    const std::uint32_t channels = heads * width;
    const TensorShape shape{1, rows, channels};
    const ValueId x = w.graph.host_input("x", shape).value();
    w.config = with_random_layout(config::PipelineConfig(tiles).with_planning_beam_width(4), x,
                                  shape, tiles, draw);
    const ValueId weights = w.graph.parameter("w", TensorShape{channels, channels}).value();
    w.config = std::move(w.config).with_automatic_input(weights, Precision::f16());

    ValueId viewed = x;
    TensorShape viewed_shape = shape;
    if (made == MadeBefore::Split) {
        viewed = w.graph.split_heads(x, heads).value();
        viewed_shape = TensorShape{heads, rows, width};
    } else if (made == MadeBefore::Gelu) {
        viewed = w.graph.gelu(x).value();
    }
    std::vector<ValueId> outputs{loop_over(w.graph, x, weights, count)};
    if (second_loop == 1) outputs.push_back(loop_over(w.graph, x, weights, count));
    if (second_loop == 2) {
        const ValueId y = w.graph.host_input("y", shape).value();
        w.config = std::move(w.config).with_automatic_input(y, Precision::f16());
        const auto body = [](RegionBuilder& region, const RepeatArguments& arguments)
            -> std::expected<std::vector<ValueId>, GraphError> {
            return std::vector{ZELK_TRY(region.add(arguments.carried[0], arguments.invariants[0]))};
        };
        outputs.push_back(w.graph.repeat(count, {y}, {x}, {}, body).value().front());
    }
    outputs.push_back(read_after_loop(w, viewed, reader, viewed_shape));
    w.graph.set_outputs(outputs).value();
    return w;
}

// r = repeat(2, carried {x [7, size] F16}, invariant {w [size, size]}), whose
// body yields its carried value unchanged and computes gemm(w, w + w), which
// nothing reads.
Workload loop_with_unread_values(std::uint32_t size, std::uint16_t tiles, Precision weights) {
    Workload w{fmt::format("loop passing x on, gemm(w, w + w) of [{}, {}] {} unread, on {} tiles",
                           size, size, weights, tiles),
               {},
               config::PipelineConfig(tiles)};
    const ValueId x = w.graph.host_input("x", TensorShape{7, size}).value();
    const ValueId weight = w.graph.parameter("w", TensorShape{size, size}).value();
    const auto body = [](RegionBuilder& region, const RepeatArguments& arguments)
        -> std::expected<std::vector<ValueId>, GraphError> {
        const ValueId invariant = arguments.invariants[0];
        const ValueId sum = ZELK_TRY(region.add(invariant, invariant));
        static_cast<void>(ZELK_TRY(region.gemm(invariant, sum)));
        return std::vector{arguments.carried[0]};
    };
    const ValueId r = w.graph.repeat(2, {x}, {weight}, {}, body).value().front();
    w.graph.set_outputs({r}).value();
    w.config = std::move(w.config)
                   .with_automatic_input(x, Precision::f16())
                   .with_automatic_input(weight, weights);
    return w;
}

// The loop's invariant stays in its storage for the whole loop, beside what
// the body makes: so held near the tile's memory, the plan is laid out in plan
// search, and what placement cannot fill is refused there.
TEST(ReplayRepeat, LoopsHoldingTheirInvariantArePlacedOrRefusedByPlanSearch) {
    struct Case {
        std::uint32_t size;
        std::uint16_t tiles;
    };
    const Case cases[] = {{256, 2}, {256, 3}, {320, 3}, {384, 4}};
    for (const Case& c : cases) {
        for (const Precision weights : {Precision::f32(), Precision::f16()}) {
            const Workload workload =
                loop_with_unread_values(c.size, c.tiles, weights);
            const auto road = run_road(workload.graph, workload.config);
            if (!road) {
                const RoadStop& stop = road.error();
                const bool refused_for_memory =
                    stop.stage == "plan" && (stop.error.starts_with("InsufficientMemory") ||
                                             stop.error.starts_with("InsufficientInputMemory"));
                EXPECT_TRUE(stop.by_design() || refused_for_memory)
                    << workload.name << " stops at " << stop.stage << ": " << stop.error;
                continue;
            }
            const Report report = replay(*road);
            EXPECT_TRUE(report.clean()) << workload.name << ": " << faults_of(report);
        }
    }
}

// Forty random loop roads in four groups of ten seeds, so the groups can run
// side by side.
class RandomLoopRoads : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RandomLoopRoads, ReplayCleanly) { sweep(random_loop_road, GetParam() * 10, 10, 4); }

INSTANTIATE_TEST_SUITE_P(ReplayRepeat, RandomLoopRoads, ::testing::Range<std::uint64_t>(0, 4));

}  // namespace
}  // namespace zelk::codegen::tile::replay
