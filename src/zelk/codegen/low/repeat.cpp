/*
 * Turns a repeat operation into one counted loop per tile. `lower_repeat` checks the operand
 * counts, decides for each carried value whether its yield can overwrite the argument, lowers the
 * body, then goes tile by tile linking shards of outside values to shards of the body's arguments.
 * `RepeatShards` finds those links by tile and box. The order matters: yields are checked before
 * the body is lowered, and closing copies join the body list before the tile's run is built from
 * it. The aliasing and storage helpers look only at body operations, while `shard_stride` measures
 * placed shards.
 */
#include "zelk/codegen/low/repeat.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/low/region_driver.hpp"
#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::low {

namespace {

// The first operation producing `value`, as a position.
std::optional<std::size_t> producer(MidValueId value, std::span<const MidOperation> operations) {
    for (std::size_t position = 0; position < operations.size(); ++position) {
        const auto& results = operations[position].results;
        if (std::find(results.begin(), results.end(), value) != results.end()) return position;
    }
    return std::nullopt;
}

// Ties the counts together so that the indexing in `lower_repeat` stays in range. Operation inputs
// run carried, then invariant; body arguments run carried, invariant, then iterated. One of each
// kind means 2 inputs, 3 arguments, 1 yield and 1 result, and an iterated input must list exactly
// one value per iteration.
bool structure_fits(const MidOperation& operation, const MidRepeat& repeat) {
    const std::uint64_t carried = repeat.carried_inputs;
    const std::uint64_t invariant = repeat.invariant_inputs;
    const std::uint64_t iterated = repeat.iterated_inputs.size();
    // Two counts held to 32 bits cannot wrap their 64-bit sum, so an oversized count cannot pass
    // as a small one below.
    if (carried > std::numeric_limits<std::uint32_t>::max() ||
        invariant > std::numeric_limits<std::uint32_t>::max())
        return false;
    return operation.inputs.size() == carried + invariant &&
           operation.results.size() == carried &&
           repeat.body.arguments.size() == carried + invariant + iterated &&
           repeat.body.yields.size() == carried &&
           std::all_of(repeat.iterated_inputs.begin(), repeat.iterated_inputs.end(),
                       [&](const std::vector<MidValueId>& values) {
                           return values.size() == repeat.count;
                       });
}

// The shards of the values a repeat links, each value indexed at its first
// use: a scan of every shard for every argument shard would grow with the
// square of the shard count.
class RepeatShards {
  public:
    explicit RepeatShards(const LoweringState& state) : state_(state) {}

    // Every shard of `value` on `tile`, in canonical order: a linear layout can
    // give a tile several, and each needs its own link to the loop's storage.
    std::expected<std::span<const LowShardId>, LowLoweringError> on_tile(MidValueId value,
                                                                        std::uint16_t tile) {
        const Index& index = *ZELK_TRY(index_of(value));
        const auto found = index.on_tile.find(tile);
        // A value need not have a shard on every tile. The empty span makes the caller's loop run
        // zero times, so the tile gets no link and no error.
        if (found == index.on_tile.end()) return std::span<const LowShardId>{};
        return std::span<const LowShardId>(found->second);
    }

    // As `LoweringState::corresponding_shard`: the shard holding exactly the
    // target's box, the first on its tile, else the first.
    std::expected<LowShardId, LowLoweringError> corresponding(MidValueId value,
                                                              LowShardId target) {
        const Index& index = *ZELK_TRY(index_of(value));
        const LowShard& wanted = state_.shard(target);
        const auto box = index.by_box.find(wanted.extents);
        // The box has to match exactly: a shard that merely overlaps or contains the target's box
        // is not found.
        if (box == index.by_box.end()) return std::unexpected(LowLoweringError::UnknownValue{value});
        const auto local = box->second.by_tile.find(wanted.tile);
        return local != box->second.by_tile.end() ? local->second : box->second.first;
    }

  private:
    struct Box {
        LowShardId first;
        std::map<std::uint16_t, LowShardId> by_tile;
    };
    struct Index {
        std::map<std::uint16_t, std::vector<LowShardId>> on_tile;
        std::map<TensorRegion, Box> by_box;
    };

    // A std::map keeps its nodes in place, so the returned pointer, and the spans `on_tile` takes
    // from it, hold while further values are indexed. `lower_repeat` relies on this when it calls
    // `corresponding` inside a loop over such a span. The index is a snapshot: changing a shard's
    // tile or extents, or a value's shard list, during this object's life would leave it stale.
    std::expected<const Index*, LowLoweringError> index_of(MidValueId value) {
        const auto cached = indices_.find(value);
        if (cached != indices_.end()) return &cached->second;
        const auto ids = ZELK_TRY(state_.value_shards(value));
        Index index;
        std::set<LowShardId> seen;
        for (const LowShardId id : ids) {
            const LowShard& shard = state_.shard(id);
            // A value's list may name the same shard more than once; without the set, each
            // repetition would become another link.
            if (seen.insert(id).second) index.on_tile[shard.tile].push_back(id);
            // try_emplace leaves an existing entry alone, so list order decides. With A on tile 1,
            // then B and C on tile 0, all of one box, a target on tile 0 gets B and a target on
            // tile 3 gets A.
            auto& box = index.by_box.try_emplace(shard.extents, Box{id, {}}).first->second;
            box.by_tile.try_emplace(shard.tile, id);
        }
        return &indices_.emplace(value, std::move(index)).first->second;
    }

    const LoweringState& state_;
    std::map<MidValueId, Index> indices_;
};

}  // namespace

// The index in an error about a carried or iterated value counts within that group, not among all
// body arguments.
std::expected<void, LowLoweringError> lower_repeat(LoweringState& state,
                                                   const MidOperation& operation,
                                                   const MidRepeat& repeat,
                                                   std::span<TileWorkList> tiles) {
    if (!structure_fits(operation, repeat)) return std::unexpected(LowLoweringError::InvalidRepeat{});
    const std::size_t carried = repeat.carried_inputs;
    const std::size_t invariant = repeat.invariant_inputs;
    const MidRegion& body = repeat.body;

    // A yield the body could write in place, but whose argument a later
    // operation still reads, is made in storage of its own and copied over
    // the argument once the iteration's work is done.
    std::vector<bool> made_apart(carried, false);
    for (std::size_t i = 0; i < carried; ++i) {
        if (repeat_yield_can_alias(body.yields[i], body.arguments[i], body.operations)) continue;
        // A yield that cannot reach the argument's storage at all is refused rather than copied.
        // This covers a body that swaps two carried arguments: each yield is then the other
        // argument, no operation produces it, and both checks fail.
        if (!value_can_alias(body.yields[i], body.arguments[i], body.operations))
            return std::unexpected(LowLoweringError::RepeatRequiresInPlace{i});
        made_apart[i] = true;
    }
    // The body is the same for every tile, so its demands on each iterated argument are gathered
    // once, in the order of `iterated_inputs`.
    std::vector<BodyStorageRequirement> iterated_requirements;
    for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j)
        iterated_requirements.push_back(
            body_storage_requirement(body.arguments[carried + invariant + j], body.operations));

    auto body_lists = ZELK_TRY(lower_region(state, body.operations, body.yields, false));

    const WorkProvenance provenance{
        operation.source,
        operation.results.empty() ? std::nullopt : std::optional(operation.results.front()),
        WorkReason::Repeat{}};
    RepeatShards shards(state);
    for (std::uint16_t tile = 0; tile < state.tile_count; ++tile) {
        std::vector<RepeatCarried> links;
        TileCopies copies;
        for (std::size_t i = 0; i < carried; ++i) {
            for (const LowShardId argument : ZELK_TRY(shards.on_tile(body.arguments[i], tile))) {
                const LowShardId initial =
                    ZELK_TRY(shards.corresponding(operation.inputs[i], argument));
                const LowShardId yielded =
                    ZELK_TRY(shards.corresponding(body.yields[i], argument));
                const LowShardId result =
                    ZELK_TRY(shards.corresponding(operation.results[i], argument));
                // Argument and result both take the initial shard's storage. The loop thus updates
                // one buffer, and the result finds the last iteration's value there.
                state.alias_shard(argument, initial);
                state.alias_shard(result, initial);
                if (made_apart[i]) {
                    // The closing copy is local to one tile, but `corresponding` falls back to a
                    // shard elsewhere when this tile holds none of that box.
                    if (state.shard(yielded).tile != tile)
                        return std::unexpected(LowLoweringError::RepeatRequiresInPlace{i});
                    ZELK_TRY(append_span_copies(state, state.full_view(yielded),
                                                state.full_view(argument), tile, copies));
                    // The copy leaves the new value in the argument, so the link names the
                    // argument as its own yield.
                    links.push_back({initial, argument, argument, result});
                    continue;
                }
                // A pass-through yield is the argument itself. Marking it here would replace its
                // alias of the initial shard with an alias of itself.
                if (yielded != argument) {
                    static_cast<void>(state.shard(yielded));
                    state.shards[yielded.index()].definition =
                        ShardDefinition::WritableAlias{argument};
                }
                links.push_back({initial, argument, yielded, result});
            }
        }
        // An empty shard has nothing to bring over.
        for (const auto& [on, copy] : copies)
            if (copy.bytes != 0) ZELK_TRY(state.append_local_copy(body_lists, on, copy));
        // The run is built from the body list as it stands here, so the copies must already be in
        // it. They come after the body's own work and thus after the argument's last read.
        RepeatRun run{provenance, repeat.count, std::move(links), {}, {}, body_lists.at(tile)};
        for (std::size_t k = 0; k < invariant; ++k) {
            for (const LowShardId argument :
                 ZELK_TRY(shards.on_tile(body.arguments[carried + k], tile))) {
                const LowShardId input =
                    ZELK_TRY(shards.corresponding(operation.inputs[carried + k], argument));
                run.invariants.push_back({input, argument});
            }
        }
        for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j) {
            const BodyStorageRequirement& requirement = iterated_requirements[j];
            for (const LowShardId argument :
                 ZELK_TRY(shards.on_tile(body.arguments[carried + invariant + j], tile))) {
                RepeatIterated entry{{}, argument, 0, requirement.alignment};
                std::optional<std::uint32_t> common;
                for (const MidValueId value : repeat.iterated_inputs[j]) {
                    const LowShardId input = ZELK_TRY(shards.corresponding(value, argument));
                    const std::uint32_t stride = ZELK_TRY(
                        shard_stride(state, input, requirement.alignment, requirement.access_tail));
                    // One stride serves the whole sequence, so its blocks must all be the same
                    // size: a 64-byte block followed by a 128-byte one is refused.
                    if (common && *common != stride)
                        return std::unexpected(LowLoweringError::InvalidIteratedBlocks{j});
                    common = stride;
                    entry.inputs.push_back(input);
                }
                // A count of zero passes the structure check with an empty sequence, but leaves no
                // block to take a stride from.
                if (!common) return std::unexpected(LowLoweringError::InvalidIteratedBlocks{j});
                entry.stride_bytes = *common;
                run.iterated.push_back(std::move(entry));
            }
        }
        ZELK_TRY(state.append_repeat(tiles, tile, std::move(run)));
    }
    return {};
}

// Multiplies the stored widths, then the element size, adds the tail and rounds up. A shard of 4 x
// 6 two-byte elements with a tail of 4 takes 48 + 4 = 52 bytes, which alignment 8 raises to 56.
std::expected<std::uint32_t, LowLoweringError> shard_stride(const LoweringState& state,
                                                            LowShardId shard,
                                                            std::uint32_t alignment,
                                                            std::uint32_t access_tail) {
    const LowShard& stored = state.shard(shard);
    // Starting at one makes a shard without extents count as a single element.
    std::optional<std::uint64_t> bytes = 1;
    for (const ShardExtent& extent : stored.extents) {
        // The physical end counts stored padding too. An empty or reversed extent has width zero
        // instead of wrapping to a huge unsigned number.
        const std::uint64_t width =
            extent.physical_end > extent.start ? extent.physical_end - extent.start : 0;
        bytes = support::checked_mul(*bytes, width);
        if (!bytes) return std::unexpected(LowLoweringError::IdOverflow{});
    }
    bytes = support::checked_mul<std::uint64_t>(*bytes, stored.tensor_type.format.precision.bytes());
    if (bytes) bytes = support::checked_add<std::uint64_t>(*bytes, access_tail);
    if (!bytes) return std::unexpected(LowLoweringError::IdOverflow{});
    // An alignment of zero is treated as one, which keeps the remainder below defined.
    const std::uint64_t unit = std::max<std::uint32_t>(alignment, 1);
    const std::uint64_t rounded = *bytes % unit == 0 ? *bytes : *bytes + (unit - *bytes % unit);
    // The first test catches a wrap while rounding up in 64 bits, the second a stride too large
    // for the 32-bit result.
    if (rounded < *bytes || rounded > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(LowLoweringError::IdOverflow{});
    return static_cast<std::uint32_t>(rounded);
}

bool value_can_alias(MidValueId value, MidValueId target,
                     std::span<const MidOperation> operations) {
    if (value == target) return true;
    const auto position = producer(value, operations);
    // Nothing in the body produces the value, so there is no aliasing to follow back: it is a
    // different argument or comes from outside.
    if (!position) return false;
    const MidOperation& made = operations[*position];
    const OperatorPlan* plan = made.operator_plan();
    if (plan == nullptr) return false;
    const OutputAliasing& aliasing = plan->requirements.output_aliasing;
    // Stays empty when the plan allows no aliasing, and the search below then answers false.
    std::vector<std::uint16_t> inputs;
    if (const auto* may = aliasing.get_if<OutputAliasing::MayAliasInputs>()) inputs = may->inputs;
    if (const auto* must = aliasing.get_if<OutputAliasing::MustAliasInput>()) inputs = {must->input};
    // An input is produced before its reader: searching only the earlier
    // operations ends even on a malformed, cyclic body.
    return std::any_of(inputs.begin(), inputs.end(), [&](std::uint16_t input) {
        return input < made.inputs.size() &&
               value_can_alias(made.inputs[input], target, operations.first(*position));
    });
}

// Compares uses by position: readers before the producer have finished with the argument, readers
// after it rule the overwrite out, and the producer itself is judged last.
bool repeat_yield_can_alias(MidValueId value, MidValueId carried,
                            std::span<const MidOperation> operations) {
    if (value == carried) return true;
    const auto position = producer(value, operations);
    if (!position) return false;
    const auto reads = [&](const MidOperation& operation) {
        return std::find(operation.inputs.begin(), operation.inputs.end(), carried) !=
               operation.inputs.end();
    };
    // The argument's storage is written when the yield is made: no later
    // operation may still read it, whether the producer works in place or not.
    if (std::any_of(operations.begin() + static_cast<std::ptrdiff_t>(*position) + 1,
                    operations.end(), reads))
        return false;
    // A producer that reads the argument may overwrite it only through allowed aliasing. One that
    // does not read it finds the argument dead and may write there even with a fresh output.
    return value_can_alias(value, carried, operations) || !reads(operations[*position]);
}

// Takes the maximum of each field separately, so the two may come from different uses. A value
// nobody reads keeps the defaults, alignment 8 and no tail.
BodyStorageRequirement body_storage_requirement(MidValueId value,
                                                std::span<const MidOperation> operations) {
    BodyStorageRequirement requirement;
    for (const MidOperation& operation : operations) {
        for (std::size_t position = 0; position < operation.inputs.size(); ++position) {
            if (operation.inputs[position] != value) continue;
            const OperandRequirement* found = nullptr;
            const OperatorPlan* plan = operation.operator_plan();
            if (plan != nullptr && position < plan->requirements.inputs.size())
                found = &plan->requirements.inputs[position];
            else if (operation.conversion_plan)
                found = &operation.conversion_plan->input;
            // A use with neither an operator requirement for this position nor a conversion plan
            // adds no demand.
            if (found == nullptr) continue;
            requirement.alignment = std::max(requirement.alignment, found->allocation.alignment);
            requirement.access_tail =
                std::max(requirement.access_tail, found->allocation.access_tail_bytes);
        }
    }
    return requirement;
}

}  // namespace zelk::codegen::low
