// Graphs whose input layout the caller fixes: any finalist plan search retains
// may reach the later stages, so each of them must replay clean.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/tile/test_replay.hpp"

namespace zelk::codegen::tile::replay {
namespace {

// Plan search finds no plan for the graph in a tile's memory.
bool refused_for_memory(const RoadStop& stop) {
    return stop.stage == "plan" &&
           (stop.error.starts_with("InsufficientMemory") || stop.error.starts_with("NoCandidate"));
}

// x [1, rows, columns] F32 in blocks of `row_block` rows, its columns over
// `input_tiles` of `tiles` tiles, split into `heads` heads.
Workload split_of_fixed_blocks(std::uint32_t rows, std::uint32_t columns, std::uint16_t row_block,
                               std::uint16_t input_tiles, std::uint16_t tiles,
                               std::uint32_t heads) {
    Workload w{fmt::format("split_heads(x, {}) of F32 x [1, {}, {}] block_major_matrix({}, {}) "
                           "on {} tiles",
                           heads, rows, columns, row_block, input_tiles, tiles),
               {},
               config::PipelineConfig(tiles)};
    const ValueId x = w.graph.host_input("x", TensorShape{1, rows, columns}).value();
    w.graph.set_outputs({w.graph.split_heads(x, heads).value()}).value();
    w.config = config::PipelineConfig(tiles).with_input(
        x, {Precision::f32(), Layout::block_major_matrix(row_block, input_tiles)});
    return w;
}

// A head split whose remote pieces start inside a column block of the
// source: pairing them as stored wrote wrong bytes, in the plan `lower` gives
// or in a finalist behind it.
TEST(ReplayFixedLayout, HeadSplitsOfBlockMajorF32InEveryFinalist) {
    for (const auto& [rows, columns, row_block, input_tiles, tiles, heads] :
         std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint16_t, std::uint16_t,
                                std::uint16_t, std::uint32_t>>{
             {208, 208, 64, 1, 3, 2}, {64, 48, 64, 2, 2, 2}, {288, 416, 64, 5, 5, 4}}) {
        const Workload w =
            split_of_fixed_blocks(rows, columns, row_block, input_tiles, tiles, heads);
        if (const auto road = run_road(w.graph, w.config); !road) {
            EXPECT_TRUE(refused_for_memory(road.error()))
                << w.name << " stops at " << road.error().stage << ": " << road.error().error;
        } else {
            const Report report = replay(*road);
            EXPECT_TRUE(report.clean()) << w.name << ", lower's plan: " << faults_of(report);
        }
        const auto finalists = replay_finalists(w.graph, w.config);
        if (!finalists) {
            EXPECT_TRUE(refused_for_memory(finalists.error()))
                << w.name << ": " << finalists.error().error;
            continue;
        }
        for (std::size_t i = 0; i < finalists->size(); ++i) {
            const FinalistOutcome& finalist = (*finalists)[i];
            if (finalist.stop) {
                EXPECT_TRUE(finalist.stop->by_design())
                    << w.name << ", finalist " << i << " stops at " << finalist.stop->stage << ": "
                    << finalist.stop->error;
            } else {
                EXPECT_TRUE(finalist.report.clean())
                    << w.name << ", finalist " << i << ": " << faults_of(finalist.report);
            }
        }
    }
}

// ---- random fixed layouts ------------------------------------------------------------

enum class Form : std::uint8_t { Split, Gemm, SplitThenGemm, Gelu, Attention };
// Each printed from the head count.
constexpr const char* form_calls[] = {"split_heads(x, {})", "gemm(x, w)",
                                      "gemm(split_heads(x, {}), w)", "gelu(x)",
                                      "flash_attention(q = split_heads(x, {}), k, v)"};

// x [1, rows, heads * width] F16 or F32, fixed in a layout drawn until it
// resolves for x, read by one form; the other inputs are automatic F16.
Workload random_fixed_layout(std::uint64_t seed) {
    std::mt19937_64 draw(seed);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint32_t>(draw() % n); };
    constexpr std::uint32_t rows_choices[] = {1, 3, 16, 17, 48, 64, 85, 128, 208, 288};
    const auto tiles = static_cast<std::uint16_t>(1 + pick(16));
    const Precision precision = pick(2) == 0 ? Precision::f16() : Precision::f32();
    const auto form = static_cast<Form>(pick(std::size(form_calls)));
    const std::uint32_t heads = 1 + pick(4);
    const std::uint32_t width = 1 + pick(96);
    const std::uint32_t rows = rows_choices[pick(std::size(rows_choices))];
    const TensorShape shape{1, rows, heads * width};

    FixedLayout fixed = draw_fixed_layout(layout_kinds, shape, tiles, draw);

    Workload w{
        fmt::format("seed {}: {} of x {} {} {} on {} tiles", seed,
                    fmt::format(fmt::runtime(form_calls[static_cast<std::size_t>(form)]), heads),
                    shape, precision, fixed.call, tiles),
        {},
        config::PipelineConfig(tiles)};
    config::PipelineConfig config = config::PipelineConfig(tiles).with_planning_beam_width(8);
    const ValueId x = w.graph.host_input("x", shape).value();
    config = std::move(config).with_input(x, {precision, std::move(fixed.layout)});
    const auto automatic = [&](ValueId value) {
        config = std::move(config).with_automatic_input(value, Precision::f16());
        return value;
    };
    const auto weights = [&](std::uint32_t inner) {
        const std::uint32_t columns = 1 + pick(96);
        w.name += fmt::format(", w [{}, {}]", inner, columns);
        return automatic(w.graph.parameter("w", TensorShape{inner, columns}).value());
    };
    ValueId result;
    switch (form) {
        case Form::Split:
            result = w.graph.split_heads(x, heads).value();
            break;
        case Form::Gemm:
            result = w.graph.gemm(x, weights(heads * width)).value();
            break;
        case Form::SplitThenGemm:
            result = w.graph.gemm(w.graph.split_heads(x, heads).value(), weights(width)).value();
            break;
        case Form::Gelu:
            result = w.graph.gelu(x).value();
            break;
        case Form::Attention: {
            const ValueId query = w.graph.split_heads(x, heads).value();
            ValueId key = query;
            ValueId value = query;
            // Keys and values of the split itself, or inputs of their own.
            if (pick(2) == 0) {
                w.name += ", k = v = q";
            } else {
                const std::uint32_t key_rows = rows_choices[pick(std::size(rows_choices))];
                const TensorShape key_shape{heads, key_rows, width};
                const TensorShape value_shape{heads, key_rows, 1 + pick(96)};
                w.name += fmt::format(", k {}, v {}", key_shape, value_shape);
                key = automatic(w.graph.host_input("k", key_shape).value());
                value = automatic(w.graph.host_input("v", value_shape).value());
            }
            result = w.graph.flash_attention(query, key, value).value();
            break;
        }
    }
    w.graph.set_outputs({result}).value();
    w.config = std::move(config);
    return w;
}

// Seed 157 is an F32 head split of amp_left_result rows that wrote wrong bytes.
constexpr SeedRange fixed_layout_seeds{120, 60};

// Every finalist of every drawn graph replays clean, or kernel binding
// refuses it by design; plan search may refuse a graph (for an input layout
// that does not resolve, too). Other stops after plan search are listed.
// ZELK_REPLAY_SEEDS=first:count runs other seeds.
TEST(ReplayFixedLayout, EveryFinalistOfRandomFixedLayoutsReplaysClean) {
    const SeedRange seeds = replay_seeds(fixed_layout_seeds);
    FinalistTally tally;
    for (std::uint64_t seed = seeds.first; seed < seeds.first + seeds.count; ++seed) {
        const Workload w = random_fixed_layout(seed);
        tally.add(w.name, replay_finalists(w.graph, w.config));
    }
    tally.print();
    EXPECT_GE(tally.clean + tally.faulty, seeds.count / 2)
        << "too few finalists reach their tile programs";
}

}  // namespace
}  // namespace zelk::codegen::tile::replay
