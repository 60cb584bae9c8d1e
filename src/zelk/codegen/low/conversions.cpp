/*
 * Turns a planned conversion of one value into work on the tiles. The plan's strategy picks
 * between a kernel run per result shard on data already on its tile, and copying the planned
 * pieces from source shards to destination shards. In the second case, pieces that stay on a tile
 * become local copies and the others are gathered into one exchange phase. Destinations are the
 * result shards themselves or row-major staging that a kernel then reorders into them. Work runs
 * in the order it is appended, so zero fills come before the data and the reordering after it. An
 * error returns at once and leaves earlier appends in the state.
 */
#include "zelk/codegen/low/conversions.hpp"

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::low {

namespace {

struct Operands {
    MidValueId input;
    MidValueId result;
};

// One input, else InvalidConversionPlan; then one result, else ResultArity.
std::expected<Operands, LowLoweringError> conversion_operands(const MidOperation& operation) {
    if (operation.inputs.size() != 1)
        return std::unexpected(LowLoweringError::InvalidConversionPlan{});
    if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
    return Operands{operation.inputs.front(), operation.results.front()};
}

// With a single row the strides have nothing to step over, so the copy is one plain run of bytes;
// two or more rows keep both strides.
LocalCopyPattern copy_pattern(const CopyGeometry& geometry) {
    if (geometry.rows == 1) return LocalCopyPattern::Contiguous{};
    return LocalCopyPattern::Strided{geometry.rows, geometry.row_bytes, geometry.source_stride,
                                     geometry.destination_stride};
}

// A staged result is reordered from row-major staging by a kernel that
// writes only some orders.
bool rearrangeable(const LowShard& staging, const LowShard& result) {
    // The precision is read from the staging, which push_conversion_staging gives the precision of
    // the result.
    const TensorFormat& from = staging.tensor_type.format;
    return from.layout.order.is_row_major() &&
           rearranges_staged_rows(from.precision, result.tensor_type.format.layout.order);
}

std::expected<void, LowLoweringError> append_copies(LoweringState& state,
                                                    std::span<TileWorkList> tiles,
                                                    TileCopies& copies) {
    for (const auto& [tile, copy] : copies) ZELK_TRY(state.append_local_copy(tiles, tile, copy));
    // Emptied so that a second call with the same list appends nothing twice.
    copies.clear();
    return {};
}

// The input's shards by tile and box, the first of each: a tile may hold
// several shards of the input.
using LocalShards = std::map<std::pair<std::uint16_t, TensorRegion>, LowShardId>;

std::expected<LocalShards, LowLoweringError> local_shards(const LoweringState& state,
                                                          MidValueId input) {
    LocalShards shards;
    for (const LowShardId id : ZELK_TRY(state.value_shards(input))) {
        const LowShard& shard = state.shard(id);
        // try_emplace keeps the entry already there, so among shards with equal tile and box the
        // first in the value's order wins.
        shards.try_emplace({shard.tile, shard.extents}, id);
    }
    return shards;
}

// The input shard on `result`'s tile holding its box; another shard on the
// tile when none holds that box.
std::expected<LowShardId, LowLoweringError> local_input(const LoweringState& state,
                                                        const LocalShards& shards,
                                                        MidValueId input, LowShardId result) {
    // Tile and box are matched together because, on a tile with several input shards, the tile
    // alone would not tell which one the result needs. Without a match, local_shard decides by
    // tile, and its error is passed on.
    const LowShard& wanted = state.shard(result);
    const auto found = shards.find({wanted.tile, wanted.extents});
    if (found != shards.end()) return found->second;
    return state.local_shard(input, wanted.tile);
}

}  // namespace

// Every strategy other than LocalKernel takes the intersection path, so a newly added one would
// land there too. `kind` serves just to record the provenance of the work.
std::expected<void, LowLoweringError> lower_conversion(LoweringState& state,
                                                       const MidOperation& operation,
                                                       const MidOperationKind& kind,
                                                       std::span<TileWorkList> tiles) {
    if (!operation.conversion_plan)
        return std::unexpected(LowLoweringError::MissingConversionPlan{});
    const ConversionPlan& plan = *operation.conversion_plan;
    if (plan.strategy == ConversionStrategy::LocalKernel)
        return lower_local_conversion(state, operation, kind, plan, tiles);
    return lower_intersection_conversion(state, operation, kind, plan, tiles);
}

// Nothing crosses tiles here: each result shard gets one run of the plan's kernel, from the full
// view of an input shard on the same tile to the full view of the result.
std::expected<void, LowLoweringError> lower_local_conversion(LoweringState& state,
                                                             const MidOperation& operation,
                                                             const MidOperationKind& kind,
                                                             const ConversionPlan& plan,
                                                             std::span<TileWorkList> tiles) {
    const auto operands = ZELK_TRY(conversion_operands(operation));
    const WorkProvenance provenance = operation_provenance(operation, kind);
    const auto results = ZELK_TRY(state.value_shards(operands.result));
    // The list may grow while runs are appended: keep a copy of the ids.
    const std::vector<LowShardId> result_shards(results.begin(), results.end());
    // Built once before the loop, so finding the input of a result is a map lookup and not a
    // search through the input's shards.
    const LocalShards inputs = ZELK_TRY(local_shards(state, operands.input));
    for (const LowShardId result : result_shards) {
        const std::uint16_t tile = state.shard(result).tile;
        const LowShardId input = ZELK_TRY(local_input(state, inputs, operands.input, result));
        // Kernel and operand requirements are the plan's own; the empty third member asks for
        // nothing about memory placement.
        KernelRun run(provenance, plan.kernel, {KernelOperand{{state.full_view(input)}}},
                      state.full_view(result),
                      KernelRequirements::Conversion{plan.input, plan.output, {}});
        ZELK_TRY(state.append_kernel(tiles, tile, std::move(run)));
    }
    return {};
}

// Mappings name shards by their position in the value's shard list, so the plan must have been
// made for the same lists in the same order. The steps are: choose destinations, zero padding,
// sort the pieces into copies and transfers, append them, and for a staged plan reorder each
// staging buffer.
std::expected<void, LowLoweringError> lower_intersection_conversion(
    LoweringState& state, const MidOperation& operation, const MidOperationKind& kind,
    const ConversionPlan& plan, std::span<TileWorkList> tiles) {
    const auto operands = ZELK_TRY(conversion_operands(operation));
    const WorkProvenance provenance = operation_provenance(operation, kind);
    const auto source_ids = ZELK_TRY(state.value_shards(operands.input));
    // The ids are copied since staging shards and work are added to the state further down.
    const std::vector<LowShardId> sources(source_ids.begin(), source_ids.end());
    const auto result_ids = ZELK_TRY(state.value_shards(operands.result));
    const std::vector<LowShardId> results(result_ids.begin(), result_ids.end());

    const bool staged = plan.strategy == ConversionStrategy::StageLogicalThenTransform;
    std::vector<LowShardId> destinations;
    if (staged) {
        // destinations[i] stands in for results[i]; both the mapping indices and the final loop
        // depend on this pairing.
        destinations.reserve(results.size());
        for (const LowShardId result : results)
            destinations.push_back(ZELK_TRY(push_conversion_staging(state, result)));
    } else {
        destinations = results;
    }

    // A retile copies only the pieces the planner found, and they need not
    // reach a result's padding; kernels read padding as zeros.
    if (plan.strategy == ConversionStrategy::DirectLogical ||
        plan.strategy == ConversionStrategy::DirectRetile) {
        // Queued ahead of the copies and the exchange, as a later fill would wipe the data they
        // wrote. Staged plans are left out because their copies go to the staging and not to the
        // result.
        for (const LowShardId result : results)
            if (state.shard_has_padding(result))
                ZELK_TRY(state.append_fill_zero(tiles, result, provenance));
    }

    // Keyed by source view and geometry, so one piece wanted by several tiles is one entry with a
    // list of destinations. For example, a region that three other tiles read with the same
    // geometry gives one key and three destination views.
    PlannedTransferMap transfers;
    TileCopies copies;
    for (const ConversionMapping& mapping : plan.mappings) {
        // The positions come from the plan and are checked before they index the lists.
        if (mapping.source_shard >= sources.size() ||
            mapping.destination_shard >= destinations.size())
            return std::unexpected(LowLoweringError::InvalidConversionPlan{});
        const LowShardId source = sources[mapping.source_shard];
        const LowShardId destination = destinations[mapping.destination_shard];
        const LowShard& from = state.shard(source);
        const LowShard& to = state.shard(destination);
        // The plan's offsets hold for the storage boxes it assumed, so a shard with another box is
        // refused. For a staged plan the destination box is that of the staging, which ends at the
        // logical end and has no padding.
        if (from.extents != mapping.source_storage || to.extents != mapping.destination_storage)
            return std::unexpected(LowLoweringError::InvalidConversionPlan{});
        const ShardView source_view{source, mapping.region};
        const ShardView destination_view{destination, mapping.region};
        for (const CopyGeometry& geometry : mapping.copies) {
            if (from.tile != to.tile) {
                transfers[{source_view, geometry}].push_back(destination_view);
                continue;
            }
            // Counted in 64 bits because LocalCopy takes a 32-bit size: 4294967296 bytes would be
            // cut to 0, so anything above 4294967295 is an error. Pieces that leave the tile have
            // already gone to `transfers` and do not meet this limit.
            const std::uint64_t bytes = geometry.bytes();
            if (bytes > std::numeric_limits<std::uint32_t>::max())
                return std::unexpected(LowLoweringError::IdOverflow{});
            const LocalCopy copy{source, geometry.source_offset, destination,
                                 geometry.destination_offset, static_cast<std::uint32_t>(bytes),
                                 copy_pattern(geometry)};
            // Folded as it gathers, as the work list would fold it appended.
            if (!copies.empty() && copies.back().first == from.tile &&
                state.fold_repeated_copy(copies.back().second, copy))
                continue;
            // Folding was tried against the copy gathered last, and just when it is on the same
            // tile. Copies for tiles 1, 2 and 1 in that order therefore stay three entries, even
            // if the first and third would fold.
            copies.emplace_back(from.tile, copy);
        }
    }

    // A staged plan queues its local copies ahead of the exchange, a direct one after it. This
    // call empties the list, so for a staged plan the call after the phase has nothing left to
    // append.
    if (staged) ZELK_TRY(append_copies(state, tiles, copies));
    ZELK_TRY(state.append_planned_phase(std::move(transfers), provenance, tiles));
    ZELK_TRY(append_copies(state, tiles, copies));
    if (!staged) return {};

    // The staging is complete once the copies and the phase are queued, so the reordering runs
    // must come after both.
    for (std::size_t i = 0; i < results.size(); ++i) {
        const LowShard& staging = state.shard(destinations[i]);
        const LowShard& result = state.shard(results[i]);
        if (!rearrangeable(staging, result))
            return std::unexpected(LowLoweringError::InvalidConversionPlan{});
        // Asks for the staging that is read and the result that is written to lie in different
        // memory elements.
        const MemorySpaceRequirements memory_space =
            MemorySpaceRequirements{}.with_distinct_elements(
                {MemoryOperand::Input{0}, MemoryOperand::Output{}});
        // The requirements are taken from the formats of the staging and the result and not from
        // plan.input, since this kernel reads the staging and not the operation's input.
        KernelRun run(provenance,
                      TileKernelSpec::Rearrange{staging.tensor_type.format.layout,
                                                result.tensor_type.format.layout},
                      {KernelOperand{{state.full_view(staging.id)}}}, state.full_view(result.id),
                      KernelRequirements::Conversion{
                          OperandRequirement(staging.tensor_type.format, 2),
                          OperandRequirement(result.tensor_type.format, 2), memory_space});
        const std::uint16_t tile = result.tile;
        ZELK_TRY(state.append_kernel(tiles, tile, std::move(run)));
    }
    return {};
}

// The staging has the tile, shape and precision of the destination, but row-major order and no
// padding, which is the form rearrangeable() expects to read.
std::expected<LowShardId, LowLoweringError> push_conversion_staging(LoweringState& state,
                                                                    LowShardId destination) {
    const LowShard& shard = state.shard(destination);
    Layout layout = Layout::row_major(TensorTiling::replicated(1));
    TensorRegion extents = shard.extents;
    // Changes the local copy of the box and leaves the destination as it is. An extent from 0 with
    // logical end 40 and physical end 48 becomes one that ends at 40 in both.
    for (ShardExtent& extent : extents) extent.physical_end = extent.logical_end;
    LowShard staging{{},
                     shard.tile,
                     TensorType(shard.tensor_type.shape, shard.tensor_type.format.precision,
                                std::move(layout)),
                     std::move(extents),
                     ShardDefinition::Staging{}};
    // The id is left empty above and settled by the push. `shard` refers into the state and should
    // not be used after this, as adding a shard may move the storage.
    return state.push_shard(std::move(staging));
}

}  // namespace zelk::codegen::low
