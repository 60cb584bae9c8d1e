/*
 * Assembles low-level programs from the bottom up: layouts and requirements, then shard views,
 * then a run, then tiles of runs. Runs live in one list of the program and work lists refer to
 * them by index, so append_run updates both together. None of the helpers validates its arguments,
 * which lets tests build malformed runs or damage a good one afterwards.
 */
#pragma once

// Hand-made kernel runs for the unit tests of kernel binding.

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/codegen/operator/requirements.hpp"

namespace zelk::codegen::kernel::testing {

// Replaces just the element order of a one-tile row-major layout, so layouts made here differ in
// nothing else.
inline Layout one_tile(ElementOrder order) {
    Layout layout = Layout::row_major(TensorTiling::replicated(1));
    layout.order = std::move(order);
    return layout;
}

// The order given for an output matters beyond the format: gemm_rows reads it to find the column
// axis.
inline OperandRequirement requirement(Precision precision,
                                      ElementOrder order = ElementOrder::row_major()) {
    return OperandRequirement(TensorFormat{precision, one_tile(std::move(order))}, 8);
}

// The number of input requirements is not compared with the number of views given to run, so
// callers keep the two in step.
inline low::KernelRequirements operator_requirements(std::vector<OperandRequirement> inputs,
                                                     OperandRequirement output) {
    return low::KernelRequirements::Operator{OperatorRequirements{
        .inputs = std::move(inputs),
        .output = std::move(output),
        .output_aliasing = OutputAliasing::Fresh{},
        .memory_space = {}}};
}

// Zero fills use this form too. They have no input view but still name an input requirement, and
// their byte count comes from the output one.
inline low::KernelRequirements conversion_requirements(OperandRequirement input,
                                                       OperandRequirement output) {
    return low::KernelRequirements::Conversion{std::move(input), std::move(output), {}};
}

// Data fills [start, logical_end) and padding fills [logical_end, physical_end). The three must
// not decrease, or the size helpers in validation.cpp fail their invariant. For example {2, 3, 4}
// has logical size 1 and stored size 2.
struct Extent {
    std::uint32_t start = 0;
    std::uint32_t logical_end = 0;
    std::uint32_t physical_end = 0;
};

// A view of `shard` with one extent per entry, axes numbered in order.
inline low::ShardView view(std::uint32_t shard, std::initializer_list<Extent> extents) {
    TensorRegion region;
    std::uint16_t axis = 0;
    for (const Extent& extent : extents)
        region.extents.push_back({axis++, extent.start, extent.logical_end, extent.physical_end});
    return {low::LowShardId(shard), std::move(region)};
}

// An unpadded view [0, size) per axis.
inline low::ShardView box(std::uint32_t shard, std::initializer_list<std::uint32_t> sizes) {
    // An empty size list leaves a view without axes, whose element count is 1, the empty product.
    TensorRegion region;
    std::uint16_t axis = 0;
    for (const std::uint32_t size : sizes) region.extents.push_back({axis++, 0, size, size});
    return {low::LowShardId(shard), std::move(region)};
}

inline low::WorkProvenance provenance() {
    return {std::nullopt, std::nullopt, low::WorkReason::OperatorKernel{}};
}

// A repeat of tile 0 with an empty body.
inline low::RepeatRun repeat_run() {
    // The caller fills the body and puts the result in the program's repeat_runs, because a work
    // item names a repeat by its index there.
    return {provenance(), 2, {}, {}, {}, low::TileWorkList{0, {}}};
}

// Wraps each view in an operand of its own, which is the one-view form validate_kernel_run asks
// for. Tests for fragmented operands add or clear views afterwards.
inline low::KernelRun run(TileKernelSpec kernel, low::KernelRequirements requirements,
                          std::vector<low::ShardView> inputs, low::ShardView output) {
    std::vector<low::KernelOperand> operands;
    operands.reserve(inputs.size());
    for (low::ShardView& input : inputs) operands.push_back({{std::move(input)}});
    return low::KernelRun(provenance(), std::move(kernel), std::move(operands), std::move(output), std::move(requirements));
}

// The default 64 and 32 reappear as the block sizes of the GEMM keys expected in the tests.
inline TileKernelSpec gemm(Precision multiply, GemmWeightLoad weights = GemmWeightLoad::Standard,
                           std::uint32_t inner = 64, std::uint32_t columns = 32,
                           GemmKernelMode mode = GemmKernelMode::Initialize) {
    return TileKernelSpec::Gemm{multiply, AccumulationPrecision::F32, mode, weights, inner, columns};
}

// A GEMM run whose output holds `rows` x `columns` in the given order.
inline low::KernelRun gemm_run(TileKernelSpec kernel, std::uint32_t rows,
                               ElementOrder output_order = ElementOrder::amp(AmpOrder::Output)) {
    const auto& spec = std::get<TileKernelSpec::Gemm>(kernel.value);
    const std::uint32_t columns = spec.output_columns;
    // The shapes follow a matrix product: 16 rows with the default blocks give 16 x 64 times 64 x
    // 32 into 16 x 32, on shards 0, 1 and 2. The row count is held by the views and not by the
    // spec.
    return run(std::move(kernel),
               operator_requirements({requirement(spec.multiply), requirement(spec.multiply)},
                                     requirement(Precision::f32(), std::move(output_order))),
               {box(0, {rows, spec.inner_block}), box(1, {spec.inner_block, columns})},
               box(2, {rows, columns}));
}

// Appends the run to the program and to the end of `list`.
inline void append_run(low::LowProgram& program, low::TileWorkList& list, low::KernelRun run) {
    // The index is the list size before the push, so this has to come first: with two runs stored,
    // the new item names run 2, the slot filled next.
    list.work.push_back(low::TileWork::kernel(
        low::KernelRunId::from_index(static_cast<std::uint32_t>(program.kernel_runs.size()))));
    program.kernel_runs.push_back(std::move(run));
}

// A program whose tile t runs tiles[t] in order.
inline low::LowProgram program_of(std::vector<std::vector<low::KernelRun>> tiles) {
    low::LowProgram program;
    program.tile_count = static_cast<std::uint16_t>(tiles.size());
    for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
        program.tiles.push_back({static_cast<std::uint16_t>(tile), {}});
        // Run indices continue across tiles, so after two runs on tile 0 the first run of tile 1
        // has index 2. The reference to the last tile stays valid because append_run does not grow
        // the tile list.
        for (low::KernelRun& run : tiles[tile]) append_run(program, program.tiles.back(), std::move(run));
    }
    return program;
}

}  // namespace zelk::codegen::kernel::testing
