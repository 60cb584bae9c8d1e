// Loops whose tiles hold more than their inputs and results while they run:
// every member of an iterated sequence beside the body's copy of one, and a
// carried value's copy made for a reader after the loop. Plan search must
// count them: each finalist it gives is placed and replays clean, or it
// refuses the graph.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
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

// Each of the best `count` finalists of `w` replays clean or stops at kernel
// binding by design, or plan search refuses the graph for memory; returns
// whether it gave finalists.
bool finalists_replay_or_plan_refuses(const Workload& w, std::size_t count = 8) {
    const auto finalists = replay_finalists(w.graph, w.config, count);
    if (!finalists) {
        const std::string& error = finalists.error().error;
        EXPECT_TRUE(error.starts_with("InsufficientMemory")) << w.name << ": " << error;
        return false;
    }
    for (std::size_t i = 0; i < finalists->size(); ++i) {
        const FinalistOutcome& finalist = (*finalists)[i];
        if (finalist.stop)
            EXPECT_TRUE(finalist.stop->by_design())
                << w.name << ", finalist " << i << " stops at " << finalist.stop->stage << ": "
                << finalist.stop->error;
        else
            EXPECT_TRUE(finalist.report.clean())
                << w.name << ", finalist " << i << ": " << faults_of(finalist.report);
    }
    return true;
}

// h = gemm(h, w_i) repeated `count` times over one sequence of `count`
// automatic F16 w_i [width, width], h [rows, width] F16 fixed in `layout`.
Workload loop_over_sequence(std::uint32_t rows, std::uint32_t width, std::uint32_t count,
                            const FixedLayout& layout, std::uint16_t tiles, std::size_t beam) {
    Workload w{fmt::format("h [{}, {}] F16 {} through {} gemms over a sequence on {} tiles, "
                           "beam {}",
                           rows, width, layout.call, count, tiles, beam),
               {},
               config::PipelineConfig(tiles)};
    const ValueId h = w.graph.host_input("h", TensorShape{rows, width}).value();
    config::PipelineConfig config = config::PipelineConfig(tiles)
                                        .with_planning_beam_width(beam)
                                        .with_input(h, f16_format(layout.layout));
    std::vector<ValueId> members;
    for (std::uint32_t i = 0; i < count; ++i) {
        members.push_back(
            w.graph.parameter(fmt::format("w{}", i), TensorShape{width, width}).value());
        config = std::move(config).with_automatic_input(members.back(), Precision::f16());
    }
    const ValueSequenceId sequence = w.graph.value_sequence("ws", members).value();
    const auto body = [](RegionBuilder& region, const RepeatArguments& arguments)
        -> std::expected<std::vector<ValueId>, GraphError> {
        return std::vector{ZELK_TRY(region.gemm(arguments.carried[0], arguments.iterated[0]))};
    };
    w.graph.set_outputs(w.graph.repeat(count, {h}, {}, {sequence}, body).value()).value();
    w.config = std::move(config);
    return w;
}

// x = gemm(x, w) repeated `count` times, x [rows, width] fixed in `layout`
// and read after the loop as an output, w [width, width] automatic F16.
Workload loop_read_after(std::uint32_t rows, std::uint32_t width, Precision precision,
                         const FixedLayout& layout, std::uint32_t count, std::uint16_t tiles) {
    Workload w{fmt::format("x [{}, {}] {} {} through {} gemms, read after the loop, on {} tiles",
                           rows, width, precision, layout.call, count, tiles),
               {},
               config::PipelineConfig(tiles)};
    const ValueId x = w.graph.host_input("x", TensorShape{rows, width}).value();
    const ValueId weights = w.graph.parameter("w", TensorShape{width, width}).value();
    const auto body = [](RegionBuilder& region, const RepeatArguments& arguments)
        -> std::expected<std::vector<ValueId>, GraphError> {
        return std::vector{ZELK_TRY(region.gemm(arguments.carried[0], arguments.invariants[0]))};
    };
    const ValueId r = w.graph.repeat(count, {x}, {weights}, {}, body).value().front();
    w.graph.set_outputs({r, x}).value();
    w.config = config::PipelineConfig(tiles)
                   .with_input(x, TensorFormat{precision, layout.layout})
                   .with_automatic_input(weights, Precision::f16());
    return w;
}

// Placement held every iterated w shard on tile 0 beside a shard of the
// body's argument, and x beside its copy, where plan search held neither.
TEST(ReplayLoopMemory, LoopsHoldWhatTheirTilesHoldWhileTheyRun) {
    const FixedLayout amp_left_1{"amp_left_result(1)", Layout::amp_left_result(1)};
    const FixedLayout amp_left_3{"amp_left_result(3)", Layout::amp_left_result(3)};
    const Workload workloads[] = {
        loop_over_sequence(16, 256, 11, amp_left_1, 5, 4),
        loop_read_after(160, 384, Precision::f32(), amp_left_3, 1, 3),
    };
    for (const Workload& w : workloads) finalists_replay_or_plan_refuses(w);
}

// A loop near the tile's memory: h [rows, width] carried through `count`
// iterations of gemm(h, w) (at times a second GEMM of the same w, or a
// residual addition), w an iterated sequence of `count` members or one
// invariant; h automatic F16 or fixed in a drawn layout, F16 or F32; at times
// h is read after the loop, as an output or by a GEMM.
Workload random_loop(std::uint64_t seed) {
    std::mt19937_64 draw(seed);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint32_t>(draw() % n); };
    constexpr std::uint16_t tile_choices[] = {1, 2, 3, 4, 5, 6, 8};
    constexpr std::uint32_t rows_choices[] = {16, 32, 64, 96, 160};
    constexpr std::uint32_t width_choices[] = {64, 128, 192, 256, 384};
    constexpr std::size_t beams[] = {4, 4, 8, 64};
    const std::uint16_t tiles = tile_choices[pick(std::size(tile_choices))];
    const std::uint32_t rows = rows_choices[pick(std::size(rows_choices))];
    const std::uint32_t width = width_choices[pick(std::size(width_choices))];
    const std::size_t beam = beams[pick(std::size(beams))];
    const bool sequence = pick(3) != 0;
    const std::uint32_t count = sequence ? 1 + pick(12) : 1 + pick(2);
    const std::uint32_t body = pick(4);  // one GEMM, two, a residual addition, both
    const std::uint32_t read_after = pick(3);  // none, as an output, by a GEMM
    const TensorShape shape{rows, width};

    config::PipelineConfig config = config::PipelineConfig(tiles).with_planning_beam_width(beam);
    Workload w{"", {}, config::PipelineConfig(tiles)};
    const ValueId h = w.graph.host_input("h", shape).value();
    std::string layout_name = "automatic F16";
    if (pick(4) == 0) {
        config = std::move(config).with_automatic_input(h, Precision::f16());
    } else {
        const Precision precision = pick(3) == 0 ? Precision::f32() : Precision::f16();
        const FixedLayout fixed = draw_fixed_layout(layout_kinds, shape, tiles, draw);
        config = std::move(config).with_input(h, TensorFormat{precision, fixed.layout});
        layout_name = fmt::format("{} {}", precision, fixed.call);
    }
    std::vector<ValueId> members;
    std::vector<ValueId> invariants;
    std::vector<ValueSequenceId> sequences;
    const auto weights = [&](const std::string& name) {
        const ValueId value = w.graph.parameter(name, TensorShape{width, width}).value();
        config = std::move(config).with_automatic_input(value, Precision::f16());
        return value;
    };
    if (sequence) {
        for (std::uint32_t i = 0; i < count; ++i) members.push_back(weights(fmt::format("w{}", i)));
        sequences.push_back(w.graph.value_sequence("ws", members).value());
    } else {
        invariants.push_back(weights("w"));
    }
    const auto step = [sequence, body](RegionBuilder& region, const RepeatArguments& arguments)
        -> std::expected<std::vector<ValueId>, GraphError> {
        const ValueId weight = sequence ? arguments.iterated[0] : arguments.invariants[0];
        ValueId next = ZELK_TRY(region.gemm(arguments.carried[0], weight));
        if (body % 2 == 1) next = ZELK_TRY(region.gemm(next, weight));
        if (body >= 2) next = ZELK_TRY(region.add(next, arguments.carried[0]));
        return std::vector{next};
    };
    std::vector<ValueId> outputs = w.graph.repeat(count, {h}, invariants, sequences, step).value();
    if (read_after == 1) outputs.push_back(h);
    if (read_after == 2) outputs.push_back(w.graph.gemm(h, weights("after")).value());
    w.graph.set_outputs(outputs).value();

    constexpr const char* bodies[] = {"gemm", "two gemms", "gemm + h", "two gemms + h"};
    constexpr const char* readers[] = {"", ", h read after as an output", ", h read after by a gemm"};
    w.name = fmt::format("seed {}: h [{}, {}] {} through {} x {} over {} on {} tiles, beam {}{}",
                         seed, rows, width, layout_name, count, bodies[body],
                         sequence ? "a sequence" : "an invariant", tiles, beam,
                         readers[read_after]);
    w.config = std::move(config);
    return w;
}

constexpr SeedRange loop_seeds{0, 40};

// Every finalist of every drawn loop replays clean, or kernel binding refuses
// it by design; plan search may refuse a graph. No other stop after plan
// search. ZELK_REPLAY_SEEDS=first:count runs other seeds.
TEST(ReplayLoopMemory, EveryFinalistOfRandomLoopsReplaysClean) {
    const SeedRange seeds = replay_seeds(loop_seeds);
    FinalistTally tally;
    for (std::uint64_t seed = seeds.first; seed < seeds.first + seeds.count; ++seed) {
        const Workload w = random_loop(seed);
        tally.add(w.name, replay_finalists(w.graph, w.config));
    }
    tally.print();
    for (const ListedStop& listed : tally.stops)
        ADD_FAILURE() << listed.graph << ", finalist " << listed.finalist << " stops at "
                      << listed.stop.stage << ": " << listed.stop.error;
}

}  // namespace
}  // namespace zelk::codegen::tile::replay
