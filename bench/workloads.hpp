#pragma once

// The workloads the benchmarks share (a transformer layer, an encoder stack, a
// batch split into heads),
// and the configuration that lets the planner choose every input's layout.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/graph/repeat.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::bench {

inline codegen::config::PipelineConfig automatic_f16(const codegen::ComputeGraph& graph,
                                                     std::uint16_t tiles) {
    codegen::config::PipelineConfig config(tiles);
    for (const codegen::GraphInput& input : graph.inputs()) {
        config = std::move(config).with_automatic_input(input.value, codegen::Precision::f16());
    }
    return config;
}

// One transformer layer over x [1, 384, 1024] on the whole board: q, k, v
// projections split into 16 heads, flash attention, an output projection
// with [64, 1024] weights (there is no head merge), a residual, a two-GEMM
// feed-forward with GELU and a second residual.
inline std::expected<codegen::ComputeGraph, codegen::GraphError> transformer_layer() {
    using codegen::ValueId;
    codegen::ComputeGraph graph;
    const ValueId x = ZELK_TRY(graph.host_input("x", {1, 384, 1024}));
    std::array<ValueId, 3> heads{};
    for (std::size_t i = 0; i < heads.size(); ++i) {
        const ValueId weights = ZELK_TRY(graph.parameter(fmt::format("w{}", i), {1024, 1024}));
        heads[i] = ZELK_TRY(graph.split_heads(ZELK_TRY(graph.gemm(x, weights)), 16));
    }
    const ValueId attention = ZELK_TRY(graph.flash_attention(heads[0], heads[1], heads[2]));
    const ValueId wo = ZELK_TRY(graph.parameter("wo", {64, 1024}));
    const ValueId h = ZELK_TRY(graph.add(ZELK_TRY(graph.gemm(attention, wo)), x));
    const ValueId w1 = ZELK_TRY(graph.parameter("w1", {1024, 4096}));
    const ValueId w2 = ZELK_TRY(graph.parameter("w2", {4096, 1024}));
    const ValueId ff = ZELK_TRY(graph.gemm(ZELK_TRY(graph.gelu(ZELK_TRY(graph.gemm(h, w1)))), w2));
    ZELK_TRY(graph.set_outputs({ZELK_TRY(graph.add(h, ff))}));
    return graph;
}

// split_heads(x [batch, 1472, 1024], 16) alone: one exchange phase whose
// messages and shards grow with the batch (96 MB, 65 KB a tile, at 32).
inline std::expected<codegen::ComputeGraph, codegen::GraphError> split_heads_batch(std::uint32_t batch) {
    codegen::ComputeGraph graph;
    const codegen::ValueId x = ZELK_TRY(graph.host_input("x", {batch, 1472, 1024}));
    ZELK_TRY(graph.set_outputs({ZELK_TRY(graph.split_heads(x, 16))}));
    return graph;
}

// h [384, 1024] carried through one repeat of L layers. A body holds only
// GEMMs and additions, so attention is stood in for by (q + k) + v. The six
// weights are invariants (shared) or six sequences of L parameters (distinct).
inline std::expected<codegen::ComputeGraph, codegen::GraphError> encoder_stack(std::uint32_t layers,
                                                                             bool distinct) {
    using namespace codegen;
    ComputeGraph graph;
    const ValueId h = ZELK_TRY(graph.host_input("h", {384, 1024}));
    constexpr std::array<std::array<std::uint32_t, 2>, 6> shapes = {
        {{1024, 1024}, {1024, 1024}, {1024, 1024}, {1024, 1024}, {1024, 4096}, {4096, 1024}}};
    std::vector<ValueId> invariants;
    std::vector<ValueSequenceId> sequences;
    for (std::size_t w = 0; w < shapes.size(); ++w) {
        const TensorShape shape{shapes[w][0], shapes[w][1]};
        if (!distinct) {
            invariants.push_back(ZELK_TRY(graph.parameter(fmt::format("w{}", w), shape)));
            continue;
        }
        std::vector<ValueId> members;
        for (std::uint32_t layer = 0; layer < layers; ++layer) {
            members.push_back(ZELK_TRY(graph.parameter(fmt::format("w{}.{}", w, layer), shape)));
        }
        sequences.push_back(ZELK_TRY(graph.value_sequence(fmt::format("w{}", w), members)));
    }
    const auto body = [distinct](RegionBuilder& region, const RepeatArguments& arguments)
        -> std::expected<std::vector<ValueId>, GraphError> {
        const std::vector<ValueId>& w = distinct ? arguments.iterated : arguments.invariants;
        const ValueId x = arguments.carried[0];
        const ValueId q = ZELK_TRY(region.gemm(x, w[0]));
        const ValueId k = ZELK_TRY(region.gemm(x, w[1]));
        const ValueId v = ZELK_TRY(region.gemm(x, w[2]));
        const ValueId m = ZELK_TRY(region.add(ZELK_TRY(region.add(q, k)), v));
        const ValueId h1 = ZELK_TRY(region.add(x, ZELK_TRY(region.gemm(m, w[3]))));
        const ValueId ff = ZELK_TRY(region.gemm(ZELK_TRY(region.gemm(h1, w[4])), w[5]));
        return std::vector{ZELK_TRY(region.add(h1, ff))};
    };
    const std::vector<ValueId> results =
        ZELK_TRY(graph.repeat(layers, {h}, invariants, sequences, body));
    ZELK_TRY(graph.set_outputs(results));
    return graph;
}

}  // namespace zelk::bench
