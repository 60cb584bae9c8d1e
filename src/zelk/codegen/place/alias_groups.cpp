/*
 * Turns the links between a program's shards into groups that share one allocation, and works out
 * what each group needs. build_alias_groups drives it: it joins alias shards and then repeat
 * shards in one DisjointSets, walks the work lists for storage rules, and folds rules and
 * lifetimes into tables indexed by root. The unions must be finished before roots are read,
 * because a later union can give an element a new root. Bad links come back as a PlacementError,
 * while work that names a shard outside the list breaks an invariant. The size and alignment
 * queries read only the first member's memory class, so they expect validated groups.
 */
#include "zelk/codegen/place/alias_groups.hpp"

#include <algorithm>
#include <exception>
#include <numeric>
#include <optional>

#include "zelk/codegen/low/allocation_requirements.hpp"
#include "zelk/codegen/place/arena.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/parallel.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::place {

using low::LowProgram;
using low::LowShardId;
using low::TileWorkRef;

namespace {

using low::walk_requirements;

// The index comes from work items, so it is checked before it is used on the vector, whose
// operator[] does not check.
AllocationRequirements& requirements_of(std::vector<AllocationRequirements>& requirements,
                                        LowShardId shard) {
    if (shard.index() >= requirements.size())
        support::fail_invariant(fmt::format("work names {} outside the shard list", shard));
    return requirements[shard.index()];
}

// What one list's walk could not merge in place, in walk order, and the
// broken invariant that ended it early.
struct DeferredRequirements {
    std::vector<std::pair<LowShardId, AllocationRequirements>> rules;
    std::exception_ptr failure;
};

// Every list's requirements. Merging is commutative and idempotent, so the
// lists walk in parallel: each merges in place the rules of shards on the
// tile it alone walks and hands back the rest, merged afterwards in list
// order together with the first broken invariant, as serial walks meet them.
std::vector<AllocationRequirements> collect_all_requirements(const LowProgram& program) {
    // Sized in full before the parallel walk: the tasks write to entries through references, so
    // the vector must not grow while they run.
    std::vector<AllocationRequirements> requirements(program.shards.size());
    const SoleWalkers sole(program);
    const std::vector<DeferredRequirements> deferred =
        support::parallel_map_range(program.tiles.size(), [&](std::size_t position) {
            DeferredRequirements result;
            const auto require = [&](LowShardId shard, const AllocationRequirements& rule) {
                if (sole.walks_alone(shard.index(), position)) {
                    // Written without a lock: only the list that walks this shard's tile alone
                    // gets here, so no two tasks touch the same entry.
                    requirements[shard.index()].merge(rule);
                } else {
                    result.rules.emplace_back(shard, rule);
                }
            };
            try {
                // A throw keeps the rules gathered so far in the result. The exception is stored
                // rather than left to leave the task, so that the loop below decides which list's
                // failure is reported.
                walk_requirements(program, program.tiles[position], require);
            } catch (const support::InvariantViolation&) {
                result.failure = std::current_exception();
            }
            return result;
        });
    for (const DeferredRequirements& list : deferred) {
        for (const auto& [shard, rule] : list.rules)
            requirements_of(requirements, shard).merge(rule);
        // Rethrown only after this list's own rules are merged, because those came before the
        // failure in walk order. A bad shard index among them is therefore reported first, and
        // later lists are not reached.
        if (list.failure) std::rethrow_exception(list.failure);
    }
    return requirements;
}

// A repeat's shards are placed among the groups of the tile whose work list
// holds the repeat, and touched at that tile's events.
std::expected<void, PlacementError> on_list_tile(const LowProgram& program,
                                                 const low::TileWorkList& list, LowShardId shard) {
    // Matters for iterated inputs after the first, which have not been through checked_union; the
    // other callers pass a shard whose index was already checked there.
    if (shard.index() >= program.shards.size())
        return std::unexpected(PlacementError::InvalidAlias{shard.index()});
    if (program.shards[shard.index()].tile != list.tile)
        return std::unexpected(PlacementError::IncompatibleAlias{});
    return {};
}

}  // namespace

// Each element starts as its own parent, which is how a root is recognised.
DisjointSets::DisjointSets(std::size_t length) : parents_(length) {
    std::iota(parents_.begin(), parents_.end(), std::size_t{0});
}

// Works in two passes: the first climbs to the root, the second points each element on the path
// straight at it. With parents 4 -> 3 -> 5, find(4) returns 5 and leaves 4 -> 5. Compression
// changes parents but no root, so a lookup never alters the grouping.
std::size_t DisjointSets::find(std::size_t element) {
    if (element >= parents_.size())
        support::fail_invariant(fmt::format("disjoint-set element {} outside {} elements", element,
                                            parents_.size()));
    std::size_t root = element;
    while (parents_[root] != root) root = parents_[root];
    while (parents_[element] != root) {
        // Read before the overwrite below, which would otherwise lose the rest of the path.
        const std::size_t next = parents_[element];
        parents_[element] = root;
        element = next;
    }
    return root;
}

// Links root to root, so whole sets move together. If 1 already hangs under 3, unite(1, 4) puts 4
// under 3, not under 1. Elements that already share a root are left as they are.
void DisjointSets::unite(std::size_t left, std::size_t right) {
    const std::size_t left_root = find(left);
    const std::size_t right_root = find(right);
    if (left_root != right_root) parents_[right_root] = left_root;
}

// All checks come before the union, so a rejected link leaves the sets unchanged. The sets must
// cover every shard index, or find breaks its invariant.
std::expected<void, PlacementError> checked_union(const LowProgram& program, DisjointSets& sets,
                                                  LowShardId left, LowShardId right) {
    if (left.index() >= program.shards.size())
        return std::unexpected(PlacementError::InvalidAlias{left.index()});
    if (right.index() >= program.shards.size())
        return std::unexpected(PlacementError::InvalidAlias{right.index()});
    if (program.shards[left.index()].tile != program.shards[right.index()].tile)
        return std::unexpected(PlacementError::IncompatibleAlias{});
    sets.unite(left.index(), right.index());
    return {};
}

// An error returns at once, and unions and iterated groups added before it stay in the output
// arguments, so a caller must discard both on failure.
std::expected<void, PlacementError> collect_repeat_constraints(const LowProgram& program,
                                                               const low::TileWorkList& list,
                                                               DisjointSets& sets,
                                                               std::vector<IteratedGroup>& iterated) {
    low::NestedWorkWalk walk(program, list);
    while (const std::optional<low::NestedWorkWalk::Step> step = walk.next()) {
        const auto* repeat = step->item.get_if<TileWorkRef::Repeat>();
        // A repeat is handled when the walk enters it and skipped when the walk leaves it;
        // otherwise its iterated groups would be recorded twice.
        if (repeat == nullptr || step->leaving) continue;
        const low::TileWorkList& holder = step->list;
        const low::RepeatRun& run = repeat->run;
        for (const low::RepeatCarried& carried : run.carried) {
            // The initial shard is the left side of all three unions, so the root of its set stays
            // the root. Carried shards 0, 1, 2 and 3, not linked before, end as one group under
            // root 0.
            ZELK_TRY(checked_union(program, sets, carried.initial, carried.argument));
            ZELK_TRY(checked_union(program, sets, carried.initial, carried.yielded));
            ZELK_TRY(checked_union(program, sets, carried.initial, carried.result));
            // One check covers all four shards, since the unions above have just proved that they
            // lie on the same tile.
            ZELK_TRY(on_list_tile(program, holder, carried.initial));
        }
        for (const low::RepeatInvariant& invariant : run.invariants) {
            ZELK_TRY(checked_union(program, sets, invariant.input, invariant.argument));
            ZELK_TRY(on_list_tile(program, holder, invariant.input));
        }
        // Only the first block joins the argument; the others keep groups of
        // their own, placed at the stride from it.
        for (const low::RepeatIterated& argument : run.iterated) {
            // Must precede front(), which is undefined on an empty vector.
            if (argument.inputs.empty()) return std::unexpected(PlacementError::IteratedStride{});
            ZELK_TRY(checked_union(program, sets, argument.inputs.front(), argument.argument));
            // Every input is checked, because those after the first are never united and so have
            // had neither their index nor their tile tested.
            for (const LowShardId input : argument.inputs)
                ZELK_TRY(on_list_tile(program, holder, input));
            iterated.push_back({holder.tile, argument.inputs, argument.stride_bytes,
                                argument.alignment});
        }
    }
    return {};
}

void apply_requirement(AllocationRequirements& target, const OperandRequirement& requirement) {
    target.merge(requirement.allocation);
}

// The serial form of the collection: each rule is merged as soon as it is met, so a broken
// invariant leaves the rules before it already merged.
void collect_requirements(const LowProgram& program, const low::TileWorkList& list,
                          std::vector<AllocationRequirements>& requirements) {
    walk_requirements(program, list, [&](LowShardId shard, const AllocationRequirements& rule) {
        requirements_of(requirements, shard).merge(rule);
    });
}

MemoryClass shard_memory_class(const LowProgram& program, std::size_t shard) {
    return program.shards.at(shard).tensor_type.format.layout.memory_class;
}

// Compares each member with the first, which is enough to show that all agree. Unions made through
// checked_union already agree on the tile, so for those groups it is the memory class that can
// still fail here.
std::expected<void, PlacementError> validate_alias_groups(
    const LowProgram& program, std::span<const std::vector<std::size_t>> members) {
    for (const std::vector<std::size_t>& group : members) {
        if (group.empty()) continue;
        const low::LowShard& first = program.shards.at(group.front());
        for (const std::size_t member : group) {
            const low::LowShard& shard = program.shards.at(member);
            if (shard.tile != first.tile ||
                shard_memory_class(program, member) != shard_memory_class(program, group.front()))
                return std::unexpected(PlacementError::IncompatibleAlias{});
        }
    }
    return {};
}

namespace {

// A group's members share a memory class: the first member's, Standard for none.
MemoryClass group_memory_class(const LowProgram& program, std::span<const std::size_t> members) {
    return members.empty() ? MemoryClass::Standard : shard_memory_class(program, members.front());
}

}  // namespace

std::uint32_t memory_element_size(const LowProgram& program, std::span<const std::size_t> members) {
    return low::memory_element_bytes(group_memory_class(program, members));
}

// For a Standard group, the requirement {16, tail 1} gives 16 when any memory element will do and
// 0x4000 when it must be distinct.
std::uint32_t allocation_alignment(const LowProgram& program, std::span<const std::size_t> members,
                                   const AllocationRequirements& requirements) {
    return low::storage_alignment(group_memory_class(program, members), requirements);
}

// Each member is sized with the tail and rounding applied, and the maximum is kept. Members of
// 0x20, 0x60 and 0x40 bytes with a tail of 8 give 0x68. An empty group has no size and is reported
// as Overflow.
std::expected<std::uint32_t, PlacementError> allocation_bytes(
    const LowProgram& program, std::span<const std::size_t> members,
    const AllocationRequirements& requirements) {
    if (members.empty()) return std::unexpected(PlacementError::Overflow{});
    const MemoryClass memory_class = group_memory_class(program, members);
    std::uint32_t largest = 0;
    for (const std::size_t member : members) {
        const std::uint32_t storage = ZELK_TRY(storage::shard_storage_bytes(program.shards.at(member)));
        const std::optional<std::uint32_t> bytes =
            low::storage_bytes(memory_class, storage, requirements);
        // Empty when the size does not fit: 0x4000 bytes with a tail of 0xffffc000 would need
        // 2^32.
        if (!bytes) return std::unexpected(PlacementError::Overflow{});
        largest = std::max(largest, *bytes);
    }
    return largest;
}

std::expected<AliasGroups, PlacementError> build_alias_groups(const LowProgram& program) {
    const std::size_t shard_count = program.shards.size();
    // Every shard index must fit the 32-bit ids the groups are written back under.
    if (!support::checked_narrow<std::uint32_t>(shard_count))
        return std::unexpected(PlacementError::Overflow{});

    // Every walk below enters nested repeat bodies; a cycle among them would never end.
    if (const std::optional<low::RepeatRunId> cyclic = low::cyclic_repeat(program))
        return std::unexpected(PlacementError::CyclicRepeat{*cyclic});

    DisjointSets sets(shard_count);
    for (const low::LowShard& shard : program.shards) {
        if (const auto* alias = shard.definition.get_if<low::ShardDefinition::Alias>()) {
            // The aliasing shard goes on the left, so its root wins: shard 5 aliasing a lone shard
            // 2 gives a group with root 5.
            ZELK_TRY(checked_union(program, sets, shard.id, alias->target));
        } else if (const auto* writable =
                       shard.definition.get_if<low::ShardDefinition::WritableAlias>()) {
            ZELK_TRY(checked_union(program, sets, shard.id, writable->target));
        }
    }

    AliasGroups groups;
    // Only repeats join groups here; a program without one need not be walked.
    if (!program.repeat_runs.empty()) {
        for (const low::TileWorkList& list : program.tiles)
            ZELK_TRY(collect_repeat_constraints(program, list, sets, groups.iterated));
    }

    const std::vector<AllocationRequirements> requirements = collect_all_requirements(program);

    groups.root_of_member.resize(shard_count);
    groups.members.resize(shard_count);
    groups.root_requirements.resize(shard_count);
    // Ascending order is what keeps each member list sorted. Roots are final here, as no union
    // follows.
    for (std::size_t shard = 0; shard < shard_count; ++shard) {
        const std::size_t root = sets.find(shard);
        groups.root_requirements[root].merge(requirements[shard]);
        groups.root_of_member[shard] = root;
        groups.members[root].push_back(shard);
    }

    // Has to pass before the first member may stand for its whole group, as it does for the tile
    // below and for the memory class in the size queries.
    ZELK_TRY(validate_alias_groups(program, groups.members));

    const std::vector<Lifetime> lifetimes = collect_lifetimes(program);
    groups.root_lifetimes.resize(shard_count);
    // A group's lifetime takes in the lifetime of every member, because they all occupy the same
    // storage.
    for (std::size_t shard = 0; shard < shard_count; ++shard)
        groups.root_lifetimes[groups.root_of_member[shard]].include(lifetimes[shard]);

    groups.roots_by_tile.resize(program.tile_count);
    for (std::size_t root = 0; root < shard_count; ++root) {
        const std::vector<std::size_t>& group = groups.members[root];
        if (group.empty()) continue;
        const std::uint16_t tile = program.shards[group.front()].tile;
        // A group whose tile is not below tile_count is listed under no tile, though it keeps its
        // entries in the other tables.
        if (tile < groups.roots_by_tile.size()) groups.roots_by_tile[tile].push_back(root);
    }
    return groups;
}

}  // namespace zelk::codegen::place
