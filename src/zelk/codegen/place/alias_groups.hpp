#pragma once

// Alias groups: the shards that must share one address (aliases, a repeat's
// carried and invariant values, the first block of an iterated argument and
// the argument itself), the storage rules merged over every use of a group,
// and the size and alignment a group asks of its arena.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/operator/requirements.hpp"
#include "zelk/codegen/place/lifetimes.hpp"
#include "zelk/codegen/place/place.hpp"

namespace zelk::codegen::place {

// Union-find over shard indexes. The root of a joined set is always the root
// of the left operand's set (no union by rank): roots decide the order in which
// groups are placed, so the order and sides of the unions are behaviour.
class DisjointSets {
  public:
    explicit DisjointSets(std::size_t length);

    // The root of `element`'s set; compresses the path on the way.
    [[nodiscard]] std::size_t find(std::size_t element);
    // Joins the sets of both elements under the root of `left`'s set.
    void unite(std::size_t left, std::size_t right);

    [[nodiscard]] std::size_t size() const { return parents_.size(); }

  private:
    std::vector<std::size_t> parents_;
};

// The per-iteration input blocks of one iterated repeat argument, placed
// `stride` bytes apart on `tile` so a loop can step one pointer through them.
struct IteratedGroup {
    std::uint16_t tile = 0;
    // In iteration order.
    std::vector<low::LowShardId> shards;
    std::uint32_t stride = 0;
    std::uint32_t alignment = 0;

    friend bool operator==(const IteratedGroup&, const IteratedGroup&) = default;
};

// Everything the tiles of one placement share, read-only once built.
struct AliasGroups {
    // In discovery order: tile order, outer repeats before nested ones.
    std::vector<IteratedGroup> iterated;
    // The tables below are indexed by shard; an entry by root means something
    // only for a shard that roots a group, and is empty or default otherwise.
    // By root: the group's shard indexes, ascending (the first is not always the root).
    std::vector<std::vector<std::size_t>> members;
    // Shard index -> its group's root.
    std::vector<std::size_t> root_of_member;
    std::vector<AllocationRequirements> root_requirements;
    std::vector<Lifetime> root_lifetimes;
    // Tile -> the roots, ascending, of the groups whose first member lies on it.
    std::vector<std::vector<std::size_t>> roots_by_tile;
};

// Joins the groups of two linked shards: InvalidAlias for an index outside the
// shard list (left first), IncompatibleAlias for shards of different tiles.
[[nodiscard]] std::expected<void, PlacementError> checked_union(const low::LowProgram& program,
                                                                DisjointSets& sets,
                                                                low::LowShardId left,
                                                                low::LowShardId right);

// Joins the shards that the repeats of `list` (nested ones included) keep in
// one storage, and appends one IteratedGroup per iterated argument. Every
// shard a repeat names must lie on `list`'s tile: IncompatibleAlias otherwise,
// InvalidAlias for an iterated input outside the shard list.
[[nodiscard]] std::expected<void, PlacementError> collect_repeat_constraints(
    const low::LowProgram& program, const low::TileWorkList& list, DisjointSets& sets,
    std::vector<IteratedGroup>& iterated);

// Merges into `requirements` (one entry per shard index) what every local copy
// and kernel run of `list`, nested repeats included, asks of its shards.
void collect_requirements(const low::LowProgram& program, const low::TileWorkList& list,
                          std::vector<AllocationRequirements>& requirements);

void apply_requirement(AllocationRequirements& target, const OperandRequirement& requirement);

// IncompatibleAlias when a group mixes tiles or memory classes; `members` as
// in AliasGroups, empty entries skipped.
[[nodiscard]] std::expected<void, PlacementError> validate_alias_groups(
    const low::LowProgram& program, std::span<const std::vector<std::size_t>> members);

// The bytes a group needs: its largest member storage plus access tail, rounded
// to whole memory elements when it needs a distinct one.
[[nodiscard]] std::expected<std::uint32_t, PlacementError> allocation_bytes(
    const low::LowProgram& program, std::span<const std::size_t> members,
    const AllocationRequirements& requirements);

[[nodiscard]] std::uint32_t allocation_alignment(const low::LowProgram& program,
                                                 std::span<const std::size_t> members,
                                                 const AllocationRequirements& requirements);

// The memory element of the group's class: it follows the first member's
// format, not the address the group finally gets.
[[nodiscard]] std::uint32_t memory_element_size(const low::LowProgram& program,
                                                std::span<const std::size_t> members);

// Steps shared by all tiles: groups, merged requirements, lifetimes. The
// standard ranges are checked by the caller.
[[nodiscard]] std::expected<AliasGroups, PlacementError> build_alias_groups(
    const low::LowProgram& program);

// The memory class of a shard's format; the index must be in range.
[[nodiscard]] MemoryClass shard_memory_class(const low::LowProgram& program, std::size_t shard);

}  // namespace zelk::codegen::place

template <>
struct fmt::formatter<zelk::codegen::place::IteratedGroup> : zelk::support::PlainFormatter {
    auto format(const zelk::codegen::place::IteratedGroup& group, fmt::format_context& ctx) const {
        return fmt::format_to(
            ctx.out(), "IteratedGroup {{ tile: {}, shards: [{}], stride: {}, alignment: {} }}",
            group.tile, fmt::join(group.shards, ", "), group.stride, group.alignment);
    }
};
