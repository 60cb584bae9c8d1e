#include "zelk/codegen/low/lowering_state.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {

namespace {

namespace log = support::log;

// Parameters and every value that shares storage with one: the values whose
// shards rotate over the tiles, save the groups that must stay where their
// layout puts them.
struct ParameterStorage {
    std::set<MidValueId> values;
    std::set<MidValueId> groups;
    std::set<MidValueId> pinned_groups;

    [[nodiscard]] bool rotates(const MidValue& value) const {
        return values.contains(value.id) || groups.contains(value.storage_group);
    }
    [[nodiscard]] bool pinned(const MidValue& value) const {
        return pinned_groups.contains(value.storage_group);
    }
};

// A loop writes its carried values in place, and a moved copy cannot be
// received into storage the loop keeps across iterations.
void add_carried_groups(const MidGraph& graph, std::span<const MidOperation> operations,
                        std::set<MidValueId>& groups) {
    for (const MidOperation& operation : operations) {
        const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>();
        if (repeat == nullptr) continue;
        for (std::size_t i = 0; i < operation.inputs.size() && i < repeat->carried_inputs; ++i)
            if (operation.inputs[i].index() < graph.values.size())
                groups.insert(graph.values[operation.inputs[i].index()].storage_group);
        add_carried_groups(graph, repeat->body.operations, groups);
    }
}

// A pointwise operation runs where its result's shards lie and reads its
// inputs' shards of the same boxes: a rotated input would be moved whole to
// it. Its groups stay put unless the result rotates with them.
void add_pointwise_read_groups(const MidGraph& graph, std::span<const MidOperation> operations,
                               std::set<MidValueId>& groups) {
    const auto group_of = [&](MidValueId value) -> std::optional<MidValueId> {
        if (value.index() >= graph.values.size()) return std::nullopt;
        return graph.values[value.index()].storage_group;
    };
    for (const MidOperation& operation : operations) {
        if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
            add_pointwise_read_groups(graph, repeat->body.operations, groups);
            continue;
        }
        const OperatorPlan* plan = operation.operator_plan();
        if (plan == nullptr || plan->dispatch.get_if<OperatorDispatch::Pointwise>() == nullptr)
            continue;
        const std::optional<MidValueId> result =
            operation.results.size() == 1 ? group_of(operation.results.front()) : std::nullopt;
        for (const MidValueId input : operation.inputs) {
            const std::optional<MidValueId> group = group_of(input);
            if (group && group != result) groups.insert(*group);
        }
    }
}

// The shards of a rotating value, resolved once: `parameter_storage` keeps
// those it resolves, by position in the graph's values, for `create`.
using KeptShards = std::vector<std::optional<std::vector<ResolvedShard>>>;

std::expected<ParameterStorage, LowLoweringError> parameter_storage(const MidGraph& graph,
                                                                    KeptShards& kept) {
    std::set<ValueId> origins;
    for (const MidInput& input : graph.inputs) {
        if (input.kind != GraphInputKind::Parameter) continue;
        if (input.value.index() >= graph.values.size())
            return std::unexpected(LowLoweringError::UnknownValue{input.value});
        origins.insert(graph.values[input.value.index()].origin);
    }
    ParameterStorage storage;
    for (const MidValue& value : graph.values) {
        if (!origins.contains(value.origin)) continue;
        storage.values.insert(value.id);
        storage.groups.insert(value.storage_group);
    }
    add_carried_groups(graph, graph.operations, storage.pinned_groups);
    add_pointwise_read_groups(graph, graph.operations, storage.pinned_groups);
    // Exchange moves whole words: a shard of a part word could not be read
    // from another tile at all. A value whose shards cannot be resolved is
    // left to `create`, which reports it.
    kept.assign(graph.values.size(), std::nullopt);
    for (std::size_t position = 0; position < graph.values.size(); ++position) {
        const MidValue& value = graph.values[position];
        if (!storage.rotates(value) || storage.pinned(value)) continue;
        auto extents = shard_extents(value.tensor_type);
        if (!extents) continue;
        const Precision precision = value.tensor_type.format.precision;
        for (const ResolvedShard& resolved : *extents) {
            const auto bytes = storage::shard_storage_bytes(resolved.extents, precision);
            if (bytes && *bytes % 4 != 0) {
                storage.pinned_groups.insert(value.storage_group);
                break;
            }
        }
        kept[position] = std::move(*extents);
    }
    return storage;
}

// The rotation that keeps the most loaded tile lightest once shard i lands on
// tile (i + offset) mod T; the smallest on ties.
std::uint16_t balanced_offset(std::span<const std::uint64_t> load,
                              std::span<const std::uint64_t> shard_bytes) {
    const std::size_t tiles = load.size();
    // Shards whose positions agree modulo T always land on one tile together.
    std::vector<std::uint64_t> added(tiles, 0);
    for (std::size_t i = 0; i < shard_bytes.size(); ++i)
        added[i % tiles] = support::saturating_add(added[i % tiles], shard_bytes[i]);
    std::size_t best = 0;
    std::uint64_t best_score = 0;
    for (std::size_t offset = 0; offset < tiles; ++offset) {
        std::uint64_t score = 0;
        // A candidate is out once it reaches the best score: ties keep the smaller.
        for (std::size_t tile = 0; tile < tiles && (offset == 0 || score < best_score); ++tile) {
            const std::size_t position = (tile + tiles - offset) % tiles;
            score = std::max(score, support::saturating_add(load[tile], added[position]));
        }
        if (offset == 0 || score < best_score) {
            best = offset;
            best_score = score;
        }
    }
    return static_cast<std::uint16_t>(best);
}

}  // namespace

std::expected<LoweringState, LowLoweringError> LoweringState::create(const MidGraph& graph,
                                                                     std::uint16_t tile_count) {
    if (tile_count == 0) return std::unexpected(LowLoweringError::EmptyTileGroup{});
    LoweringState state;
    state.tile_count = tile_count;
    state.canonical.resize(graph.values.size());

    KeptShards kept;
    const auto parameters = ZELK_TRY(parameter_storage(graph, kept));
    std::vector<std::uint64_t> load(tile_count, 0);
    std::map<MidValueId, std::uint16_t> group_offsets;

    for (std::size_t position = 0; position < graph.values.size(); ++position) {
        const MidValue& value = graph.values[position];
        if (value.id.index() != position)
            return std::unexpected(LowLoweringError::UnknownValue{value.id});
        const std::uint16_t declared = value.tensor_type.format.layout.tiling.tile_count;
        if (declared == 0 || declared > tile_count)
            return std::unexpected(
                LowLoweringError::TileCountMismatch{value.id, declared, tile_count});
        std::vector<ResolvedShard> extents;
        if (kept[position])
            extents = std::move(*kept[position]);
        else
            extents = ZELK_TRY(shard_extents(value.tensor_type));

        const bool rotated = parameters.rotates(value);
        std::vector<std::uint64_t> shard_bytes;
        if (rotated) {
            shard_bytes.reserve(extents.size());
            for (const ResolvedShard& resolved : extents)
                shard_bytes.push_back(ZELK_TRY(storage::shard_storage_bytes(
                    resolved.extents, value.tensor_type.format.precision)));
        }

        std::uint16_t offset = 0;
        if (rotated) {
            const auto known = group_offsets.find(value.storage_group);
            if (known != group_offsets.end()) {
                offset = known->second;
            } else {
                // A pinned group still loads its tiles for the groups after it.
                offset = parameters.pinned(value) ? 0 : balanced_offset(load, shard_bytes);
                log::event(log::Level::Debug, "zelk_codegen::low",
                           "assigned parameter storage group to tiles",
                           log::field("placement_group", value.storage_group),
                           log::field("offset", offset), log::field("shards", extents.size()));
                group_offsets.emplace(value.storage_group, offset);
            }
        }

        if (offset != 0) state.moved_values.emplace(value.id, offset);
        std::vector<LowShardId> ids;
        ids.reserve(extents.size());
        for (std::size_t i = 0; i < extents.size(); ++i) {
            std::uint16_t tile = extents[i].tile;
            if (rotated) {
                tile = static_cast<std::uint16_t>((std::uint32_t{tile} + offset) % tile_count);
                const auto added = support::checked_add(load[tile], shard_bytes[i]);
                if (!added) return std::unexpected(LowLoweringError::IdOverflow{});
                load[tile] = *added;
            }
            ids.push_back(ZELK_TRY(state.push_shard(LowShard{{}, tile, value.tensor_type,
                                                             std::move(extents[i].extents),
                                                             ShardDefinition::Value{value.id}})));
        }
        state.canonical[position] = std::move(ids);
    }
    return state;
}

}  // namespace zelk::codegen::low
