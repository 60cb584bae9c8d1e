/*
 * Rewrites a value stored in a matrix-unit order as new row-major shards, or declines when its
 * storage does not fit. Two passes run over the value's shards: the first only tests them, the
 * second pushes a staging shard for each, builds a Rearrange run from the old shard's full view to
 * the new one's, and appends it to the work of that tile. Shards go into the shared LoweringState,
 * while the tile work goes into the caller's lists.
 */
#include "zelk/codegen/low/unpack.hpp"

#include <cstddef>
#include <utility>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {
namespace {

namespace log = support::log;

// Tile, shape, precision and extents carry over, so the stored box stays the same and only the
// layout changes. The id keeps its default because the caller goes on with the one push_shard
// returns.
LowShard row_major_copy(const LowShard& source) {
    return LowShard{
        .id = LowShardId{},
        .tile = source.tile,
        .tensor_type = TensorType(source.tensor_type.shape, source.tensor_type.format.precision,
                                  Layout::row_major(TensorTiling::replicated(1))),
        .extents = source.extents,
        .definition = ShardDefinition::Staging{}};
}

}  // namespace

std::expected<std::optional<std::vector<LowShardId>>, LowLoweringError> unpack_amp_to_row_major(
    LoweringState& state, MidValueId source, const WorkProvenance& provenance,
    std::span<TileWorkList> tiles) {
    const auto listed = ZELK_TRY(state.value_shards(source));
    const std::vector<LowShardId> sources(listed.begin(), listed.end());

    // Every shard qualifies before anything is made, so a refusal changes nothing.
    for (const LowShardId id : sources) {
        const LowShard& shard = state.shard(id);
        if (storage::amp_box_unpacks(shard.tensor_type.format, shard.extents)) continue;
        log::event(log::Level::Debug, "zelk_codegen::low",
                   "cannot unpack source storage into row-major order",
                   log::field("shard", id.index()), log::field("rank", shard.extents.size()),
                   log::field("precision", shard.tensor_type.format.precision),
                   log::field("order", shard.tensor_type.format.layout.order),
                   log::field("extents", shard.extents));
        // An absent list inside a successful result means the value does not qualify; the error
        // side is left to failing state calls.
        return std::optional<std::vector<LowShardId>>{};
    }

    std::vector<LowShardId> unpacked;
    unpacked.reserve(sources.size());
    for (const LowShardId id : sources) {
        LowShard copy = row_major_copy(state.shard(id));
        // Both formats and the tile are taken out before push_shard, because copy is moved from
        // there and must not be read afterwards.
        const TensorFormat from = state.shard(id).tensor_type.format;
        const TensorFormat to = copy.tensor_type.format;
        const std::uint16_t tile = copy.tile;
        const LowShardId target = ZELK_TRY(state.push_shard(std::move(copy)));
        KernelRun run(provenance, TileKernelSpec::Rearrange{from.layout, to.layout},
                      {KernelOperand{{state.full_view(id)}}}, state.full_view(target),
                      KernelRequirements::Conversion{.input = OperandRequirement(from, 4),
                                                     .output = OperandRequirement(to, 4),
                                                     .memory_space = MemorySpaceRequirements{}});
        ZELK_TRY(state.append_kernel(tiles, tile, std::move(run)));
        unpacked.push_back(target);
    }
    return std::optional<std::vector<LowShardId>>(std::move(unpacked));
}

}  // namespace zelk::codegen::low
