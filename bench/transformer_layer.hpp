#pragma once

// The transformer layer the planning and tile-lowering benchmarks share, and
// the configuration that lets the planner choose every input's layout.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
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

}  // namespace zelk::bench
