// Graphs of several head splits of one fixed source, of splits read by GEMMs,
// and of splits meeting a second fixed input: any finalist plan search retains
// may reach the later stages, so each of them must replay clean.
// ZELK_REPLAY_SEEDS=first:count runs other seeds of the random replays than
// the suite's, for longer runs by hand.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zelk/codegen/tile/test_replay.hpp"

namespace zelk::codegen::tile::replay {
namespace {

// The fixed layouts of head split sources: the presets, and row-major
// tilings linear in a grain.
std::vector<LayoutKind> split_source_kinds() {
    std::vector<LayoutKind> kinds(std::begin(layout_kinds), std::end(layout_kinds));
    kinds.push_back({"linear({0}, {1})",
                     [](std::uint16_t tiles, std::uint32_t grain) { return linear(tiles, grain); },
                     {1, 2, 4, 8, 16, 64}});
    return kinds;
}

enum class SplitForm : std::uint8_t { TwoSplits, SplitAndGelu, SplitAndGemm, SplitGemm,
                                      SplitPlusFixed, SplitGemmFixedWeights };
// Each printed from the two head counts.
constexpr const char* split_form_calls[] = {
    "split_heads(x, {}) and split_heads(x, {})", "split_heads(x, {}) and gelu(x)",
    "split_heads(x, {}) and gemm(x, w)",         "gemm(split_heads(x, {}), w)",
    "add(split_heads(x, {}), y)",                "gemm(split_heads(x, {}), fixed w)"};

// x [1, rows, columns] fixed in a drawn layout, F16 but where a GEMM reads
// its split sometimes F32, read by one form; a second fixed input is F16 in
// a layout of its own, other inputs automatic F16.
Workload random_splits(std::uint64_t seed) {
    std::mt19937_64 draw(seed);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint32_t>(draw() % n); };
    constexpr std::uint32_t rows_choices[] = {1,   3,   16,  17,  48,  64,  85,
                                              128, 208, 288, 480, 528, 1568};
    constexpr std::uint32_t head_choices[] = {1, 2, 3, 4, 6, 8};
    constexpr std::uint64_t beams[] = {8, 8, 8, 8, 8, 8, 4, 64};
    static const std::vector<LayoutKind> kinds = split_source_kinds();
    const auto tiles = static_cast<std::uint16_t>(1 + pick(16));
    const std::uint64_t beam = beams[pick(std::size(beams))];
    const auto form = static_cast<SplitForm>(pick(std::size(split_form_calls)));
    const bool split_read_by_gemm =
        form == SplitForm::SplitGemm || form == SplitForm::SplitGemmFixedWeights;
    const Precision precision =
        split_read_by_gemm || pick(4) != 0 ? Precision::f16() : Precision::f32();
    const std::uint32_t heads = head_choices[pick(std::size(head_choices))];
    const std::uint32_t other_heads = head_choices[pick(std::size(head_choices))];
    const std::uint32_t rows = rows_choices[pick(std::size(rows_choices))];
    // Both splits' heads divide the columns.
    const std::uint32_t unit = std::lcm(heads, other_heads);
    const std::uint32_t width = form == SplitForm::TwoSplits
                                    ? (1 + pick(256 / unit)) * unit / heads
                                    : 1 + pick(128);
    const TensorShape shape{1, rows, heads * width};
    FixedLayout fixed = draw_fixed_layout(kinds, shape, tiles, draw);

    Workload w{fmt::format("seed {}: {} of x {} {} {} on {} tiles, beam {}", seed,
                           fmt::format(fmt::runtime(split_form_calls[static_cast<std::size_t>(form)]),
                                       heads, other_heads),
                           shape, precision, fixed.call, tiles, beam),
               {},
               config::PipelineConfig(tiles)};
    config::PipelineConfig config = config::PipelineConfig(tiles).with_planning_beam_width(beam);
    const ValueId x = w.graph.host_input("x", shape).value();
    config = std::move(config).with_input(x, {precision, std::move(fixed.layout)});
    const auto automatic_weights = [&](std::uint32_t inner) {
        const TensorShape w_shape{inner, 1 + pick(128)};
        w.name += fmt::format(", w {}", w_shape);
        const ValueId weights = w.graph.parameter("w", w_shape).value();
        config = std::move(config).with_automatic_input(weights, Precision::f16());
        return weights;
    };
    const auto fixed_input = [&](const char* name, ValueId value, const TensorShape& value_shape) {
        FixedLayout second = draw_fixed_layout(kinds, value_shape, tiles, draw);
        w.name += fmt::format(", {} {} {}", name, value_shape, second.call);
        config = std::move(config).with_input(value, f16_format(std::move(second.layout)));
        return value;
    };
    const ValueId split = w.graph.split_heads(x, heads).value();
    std::vector<ValueId> outputs;
    switch (form) {
        case SplitForm::TwoSplits:
            outputs = {split, w.graph.split_heads(x, other_heads).value()};
            break;
        case SplitForm::SplitAndGelu:
            outputs = {split, w.graph.gelu(x).value()};
            break;
        case SplitForm::SplitAndGemm:
            outputs = {split, w.graph.gemm(x, automatic_weights(heads * width)).value()};
            break;
        case SplitForm::SplitGemm:
            outputs = {w.graph.gemm(split, automatic_weights(width)).value()};
            break;
        case SplitForm::SplitPlusFixed: {
            const TensorShape y_shape{heads, rows, width};
            const ValueId y = w.graph.host_input("y", y_shape).value();
            outputs = {w.graph.add(split, fixed_input("y", y, y_shape)).value()};
            break;
        }
        case SplitForm::SplitGemmFixedWeights: {
            const TensorShape w_shape{width, 1 + pick(128)};
            const ValueId weights = w.graph.parameter("w", w_shape).value();
            outputs = {w.graph.gemm(split, fixed_input("w", weights, w_shape)).value()};
            break;
        }
    }
    w.graph.set_outputs(outputs).value();
    w.config = std::move(config);
    return w;
}

// Seeds 0 to 9 hold a draw that costs more than the rest together.
constexpr SeedRange split_seeds{10, 30};

// Every finalist of every drawn graph replays clean, or kernel binding
// refuses it by design; plan search may refuse a graph (for an input layout
// that does not resolve, too). Other stops after plan search fail.
TEST(ReplayRandomSplits, EveryFinalistOfRandomSplitsReplaysClean) {
    const SeedRange seeds = replay_seeds(split_seeds);
    FinalistTally tally;
    for (std::uint64_t seed = seeds.first; seed < seeds.first + seeds.count; ++seed) {
        const Workload w = random_splits(seed);
        tally.add(w.name, replay_finalists(w.graph, w.config));
    }
    tally.print();
    for (const ListedStop& listed : tally.stops)
        ADD_FAILURE() << listed.graph << ", finalist " << listed.finalist << " stops at "
                      << listed.stop.stage << ": " << listed.stop.error;
    EXPECT_GE(tally.clean + tally.faulty, seeds.count / 2)
        << "too few finalists reach their tile programs";
}

}  // namespace
}  // namespace zelk::codegen::tile::replay
