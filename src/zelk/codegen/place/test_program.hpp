/*
 * Builds a low-level program in memory, piece by piece, so that a test can hand the placement code
 * exactly the shards and work it wants. The builder methods append a record to one of the
 * program's lists and hand back its id, or a work item made from it; that item joins a tile's list
 * only when it is passed to `on`. Shards therefore come first, then the work that names them, then
 * `on`. `PrintTo` sits in the placement namespace because GoogleTest finds it by
 * argument-dependent lookup.
 */
#pragma once

// Small hand-made tile programs for the placement tests: shards of a given
// byte size and memory class, and work items appended to the program's lists.

#include <fmt/format.h>

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "zelk/codegen/low/program.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::place {

// GoogleTest prints placement records and errors in their debug forms.
template <class T>
requires fmt::is_formattable<T>::value void PrintTo(const T& value, std::ostream* out) {
    *out << support::debug_form(value);
}

}  // namespace zelk::codegen::place

namespace zelk::codegen::place::testing {

// Ids are positions in the program's lists, so entries must only be appended: removing or
// reordering one would make ids handed out earlier point at other records.
class TestProgram {
  public:
    explicit TestProgram(std::uint16_t tile_count) {
        program.tile_count = tile_count;
        // One entry per tile, in order, so that `on` can use the tile number as an index.
        for (std::uint16_t tile = 0; tile < tile_count; ++tile) program.tiles.push_back({tile, {}});
    }

    // A one-axis F8 shard, so its storage is exactly `bytes` bytes.
    low::LowShardId shard(std::uint16_t tile, std::uint32_t bytes,
                          MemoryClass memory_class = MemoryClass::Standard,
                          low::ShardDefinition definition = low::ShardDefinition::Staging{}) {
        Layout layout = Layout::row_major(TensorTiling::replicated(1));
        layout.memory_class = memory_class;
        // Taken before the push, so the id equals the index the new shard is about to get: the
        // first shard is 0, the next 1.
        const auto id = low::LowShardId::from_index(static_cast<std::uint32_t>(program.shards.size()));
        program.shards.push_back({id, tile, TensorType({bytes}, Precision::f8f143(0), layout),
                                  TensorRegion{{0, 0, bytes, bytes}}, std::move(definition)});
        return id;
    }

    static OperandRequirement requirement(std::uint32_t alignment,
                                          std::uint32_t access_tail_bytes = 0) {
        const TensorFormat format{Precision::f8f143(0),
                                  Layout::row_major(TensorTiling::replicated(1))};
        return OperandRequirement(format, alignment).with_access_tail(access_tail_bytes);
    }

    static low::KernelRequirements operator_requirements(
        std::vector<OperandRequirement> inputs, OperandRequirement output,
        MemorySpaceRequirements memory_space = {}) {
        return low::KernelRequirements::Operator{OperatorRequirements{
            std::move(inputs), std::move(output), OutputAliasing::Fresh{}, std::move(memory_space)}};
    }

    // A kernel run reading one view of each input shard and writing `output`.
    low::TileWork kernel(std::vector<low::LowShardId> inputs, low::LowShardId output,
                         low::KernelRequirements requirements) {
        std::vector<low::KernelOperand> operands;
        for (const low::LowShardId input : inputs) operands.push_back({{view(input)}});
        // The record goes in first, so its index is the new size minus one. Both `view` calls look
        // up shards that must already exist.
        program.kernel_runs.emplace_back(
            low::WorkProvenance{std::nullopt, std::nullopt, low::WorkReason::OperatorKernel{}},
            TileKernelSpec::FillZero{}, std::move(operands), view(output), std::move(requirements));
        return low::TileWork::kernel(
            low::KernelRunId(static_cast<std::uint32_t>(program.kernel_runs.size() - 1)));
    }

    // A kernel run writing `output` with no rule beyond `alignment`.
    low::TileWork write(low::LowShardId output, std::uint32_t alignment = 0) {
        // With no inputs, the output's requirement is the only one the run carries.
        return kernel({}, output, operator_requirements({}, requirement(alignment)));
    }

    low::TileWork copy(low::LowShardId source, low::LowShardId destination) {
        program.local_copies.push_back({source, 0, destination, 0, 0, low::LocalCopyPattern::Contiguous{}});
        return low::TileWork::local_copy(
            low::LocalCopyId(static_cast<std::uint32_t>(program.local_copies.size() - 1)));
    }

    low::TileWork exchange(std::vector<low::LogicalExchange> transfers) {
        // Read before the push, unlike the other work builders, because the phase record stores
        // its own id.
        const low::ExchangePhaseId id(static_cast<std::uint32_t>(program.exchange_phases.size()));
        program.exchange_phases.push_back(
            {id, {std::nullopt, std::nullopt, low::WorkReason::OperatorInputs{}}, std::move(transfers)});
        return low::TileWork::exchange(id);
    }

    low::TileWork repeat(low::RepeatRun run) {
        // The run is stored as given; any ids inside it must come from this same program.
        program.repeat_runs.push_back(std::move(run));
        return low::TileWork::repeat(
            low::RepeatRunId(static_cast<std::uint32_t>(program.repeat_runs.size() - 1)));
    }

    static low::TileWork checkpoint() { return low::TileWork::checkpoint(OperationId(0), 0); }

    // Covers the full extents of the shard. An id that was never registered makes `at` throw
    // instead of reading past the list.
    low::ShardView view(low::LowShardId shard) const {
        return {shard, program.shards.at(shard.index()).extents};
    }

    // Appends, so several calls for one tile add up in call order. A tile number at or beyond the
    // constructor's count throws.
    void on(std::uint16_t tile, std::vector<low::TileWork> work) {
        auto& list = program.tiles.at(tile).work;
        list.insert(list.end(), work.begin(), work.end());
    }

    // Public so that a test can read the finished program or set fields the builders do not cover.
    low::LowProgram program;
};

}  // namespace zelk::codegen::place::testing
