// Head splits that hold more on a tile than their input and result: the
// row-major standard copies of an input in the matrix unit's output order and
// the staging the result is gathered in, and whole source shards received
// for pieces of rows that end inside words. Plan search must count them: each
// finalist it gives is placed and replays clean, or it refuses the graph.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zelk/codegen/tile/test_replay.hpp"

namespace zelk::codegen::tile::replay {
namespace {

// Each of the best `count` finalists of `w` replays clean or stops at kernel
// binding by design, or plan search refuses it for memory; returns whether it
// gave finalists.
bool finalists_replay_or_plan_refuses(const Workload& w, std::size_t count = 8) {
    const auto finalists = replay_finalists(w.graph, w.config, count);
    if (!finalists) {
        const std::string& error = finalists.error().error;
        EXPECT_TRUE(error.starts_with("InsufficientMemory") || error.starts_with("NoCandidate"))
            << w.name << ": " << error;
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

struct AmpOutputSplit {
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    std::uint16_t input_tiles = 0;
    std::uint16_t tiles = 0;
    std::uint32_t heads = 0;
    std::size_t beam = 0;  // 0 keeps the default
    bool places = false;
};

// split_heads(x, heads) of a fixed F16 x [1, rows, columns] in the matrix
// unit's output order: interleaved shards, unpacked into standard row-major
// copies beside them before the split reads them.
Workload split_of_amp_output(const AmpOutputSplit& s) {
    Workload w{fmt::format("split_heads(x, {}) of F16 [1, {}, {}] amp_output({}) on {} tiles, "
                           "beam {}",
                           s.heads, s.rows, s.columns, s.input_tiles, s.tiles, s.beam),
               {},
               config::PipelineConfig(s.tiles)};
    const ValueId x = w.graph.host_input("x", TensorShape{1, s.rows, s.columns}).value();
    w.graph.set_outputs({w.graph.split_heads(x, s.heads).value()}).value();
    config::PipelineConfig config = config::PipelineConfig(s.tiles).with_input(
        x, f16_format(Layout::amp_output(s.input_tiles)));
    if (s.beam != 0) config = std::move(config).with_planning_beam_width(s.beam);
    w.config = std::move(config);
    return w;
}

// Plan search counted only the input and the result, far from the limit, and
// placement found no room on tile 0 for the copies and the staging.
TEST(ReplaySplitMemory, AmpOutputInputsHoldTheirStaging) {
    for (const AmpOutputSplit& s : std::vector<AmpOutputSplit>{
             {1408, 96, 2, 5, 4, 4},
             {1168, 160, 2, 8, 1, 4},
             {752, 144, 1, 4, 2, 4},
             {624, 192, 1, 8, 2, 0},
             // Smaller ones that fit with their staging, near the limit: plan
             // search must not drop them.
             {1024, 96, 2, 5, 4, 4, true},
             {512, 144, 1, 4, 2, 0, true},
         }) {
        const Workload w = split_of_amp_output(s);
        const bool planned = finalists_replay_or_plan_refuses(w);
        EXPECT_TRUE(planned || !s.places) << w.name << " is refused by plan search";
    }
}

// split_heads(x, 1) of an automatic F16 x [batch, 64, 127] on the whole
// board: x keeps one row of every matrix on each of 64 tiles (65,024 bytes at
// 256 matrices), and a result tile gathering 13 rows of a matrix received a
// whole copy of each of the 12 other tiles' shards, as a row of 127 elements
// ends inside a word. Placement refused 256 and 512 matrices on tile 0; 128
// matrices fit with their copies, and plan search must still place them (a
// replay over the whole board takes minutes).
Workload board_wide_split(std::uint32_t batch) {
    Workload w{fmt::format("split_heads(x, 1) of F16 [{}, 64, 127] automatic on 1472 tiles", batch),
               {},
               config::PipelineConfig(1472)};
    const ValueId x = w.graph.host_input("x", TensorShape{batch, 64, 127}).value();
    w.graph.set_outputs({w.graph.split_heads(x, 1).value()}).value();
    w.config = config::PipelineConfig(1472).with_automatic_input(x, Precision::f16());
    return w;
}

TEST(ReplaySplitMemory, BoardWideSplitOfRowsEndingInsideWords) {
    for (const std::uint32_t batch : {256u, 512u})
        finalists_replay_or_plan_refuses(board_wide_split(batch));
    const Workload fits = board_wide_split(128);
    const auto road = run_road(fits.graph, fits.config);
    EXPECT_TRUE(road.has_value()) << fits.name << " stops at " << road.error().stage << ": "
                                  << road.error().error;
}

// gemm(split_heads(x, 4), w) of a fixed F16 x [1, 560, 256] in blocks of 64
// columns over 4 tiles (one head, 560 rows padded to 640, on each: 81,920
// bytes) and an automatic w [64, 112] on 5 tiles. A GEMM claiming the split
// gathers its slices of rows out of x's shards: tile 0 received the three
// other heads' shards whole beside its own, 327,680 bytes, where plan search
// held the 71,680-byte split it never writes. Three of the best eight
// finalists found no room on tile 0 for a received shard or the GEMM's slice.
TEST(ReplaySplitMemory, GemmsGatheringABlockMajorSplitHoldTheShardsTheyReceive) {
    Workload w{"gemm(split_heads(x, 4), w) of F16 [1, 560, 256] block_major_matrix(128, 4) on 5 "
               "tiles, beam 64",
               {},
               config::PipelineConfig(5)};
    const ValueId x = w.graph.parameter("x", TensorShape{1, 560, 256}).value();
    const ValueId weights = w.graph.parameter("w", TensorShape{64, 112}).value();
    const ValueId split = w.graph.split_heads(x, 4).value();
    w.graph.set_outputs({w.graph.gemm(split, weights).value()}).value();
    w.config = config::PipelineConfig(5)
                   .with_planning_beam_width(64)
                   .with_input(x, f16_format(Layout::block_major_matrix(128, 4)))
                   .with_automatic_input(weights, Precision::f16());
    EXPECT_TRUE(finalists_replay_or_plan_refuses(w)) << w.name << " is refused by plan search";
}

// Two splits of one interleaved x, F16 in the matrix unit's left order with
// rows over the tiles, into heads of two widths. Plan search took a split to
// heads of an odd width for F16 micro panels, which lowering moves only in
// whole words: it landed the other x shards whole on each head's tile (ten
// of 36,608 bytes on tile 0 for 8 heads of 15 columns), beyond the
// interleaved range, where plan search held none. No plan of either graph
// holds them: plan search refuses both.
TEST(ReplaySplitMemory, SplitsToHeadsCuttingWordsHoldTheShardsTheyReceive) {
    struct Splits {
        std::uint32_t columns = 0;
        std::uint16_t input_tiles = 0;
        std::uint32_t heads = 0;
        std::uint32_t other_heads = 0;
        std::uint16_t tiles = 0;
        std::size_t beam = 0;
    };
    for (const Splits& s : {Splits{120, 11, 6, 8, 14, 8}, Splits{180, 3, 4, 1, 13, 64}}) {
        Workload w{fmt::format("split_heads(x, {}) and split_heads(x, {}) of F16 [1, 1568, {}] "
                               "amp_left_result({}) on {} tiles, beam {}",
                               s.heads, s.other_heads, s.columns, s.input_tiles, s.tiles, s.beam),
                   {},
                   config::PipelineConfig(s.tiles)};
        const ValueId x = w.graph.host_input("x", TensorShape{1, 1568, s.columns}).value();
        w.graph
            .set_outputs({w.graph.split_heads(x, s.heads).value(),
                          w.graph.split_heads(x, s.other_heads).value()})
            .value();
        w.config = config::PipelineConfig(s.tiles)
                       .with_planning_beam_width(s.beam)
                       .with_input(x, f16_format(Layout::amp_left_result(s.input_tiles)));
        finalists_replay_or_plan_refuses(w);
    }
}

}  // namespace
}  // namespace zelk::codegen::tile::replay
