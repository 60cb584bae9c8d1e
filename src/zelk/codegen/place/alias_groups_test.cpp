/*
 * Checks how shards are grouped, which links are refused, and how requirements and sizes come out
 * for a group. Most tests build a small TestProgram, run build_alias_groups on it and compare the
 * resulting tables or the error; a few call DisjointSets, checked_union or the size functions
 * directly. Shards are numbered in the order they are created, and the expected member lists and
 * roots rely on those numbers.
 */
#include "zelk/codegen/place/alias_groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "zelk/codegen/place/test_program.hpp"

namespace zelk::codegen::place {
namespace {

using low::LowShardId;
using low::ShardDefinition;
using testing::TestProgram;
using Members = std::vector<std::size_t>;

// An unexpected error is recorded as a failure without stopping the test. The caller then gets
// empty tables, so it should read them with at(), which throws instead of reading out of range.
AliasGroups groups_of(const low::LowProgram& program) {
    std::expected<AliasGroups, PlacementError> groups = build_alias_groups(program);
    if (!groups) ADD_FAILURE() << fmt::format("{:?}", groups.error());
    return groups.value_or(AliasGroups{});
}

TEST(DisjointSets, TheLeftRootStaysRootAndCompressionKeepsRoots) {
    DisjointSets sets(6);
    sets.unite(3, 1);
    sets.unite(1, 4);  // 1's root is 3, so 3 stays root
    // 3 is the root of {1, 3, 4} at this point, so the whole set moves under 5.
    sets.unite(5, 3);
    EXPECT_EQ(sets.find(4), 5u);
    EXPECT_EQ(sets.find(1), 5u);
    EXPECT_EQ(sets.find(3), 5u);
    // Joins through 4, which is not a root: its root 5 goes under 0, and the elements below 5 must
    // follow.
    sets.unite(0, 4);
    for (const std::size_t element : {0u, 1u, 3u, 4u, 5u}) EXPECT_EQ(sets.find(element), 0u);
    // 2 was never united, so it is still its own root.
    EXPECT_EQ(sets.find(2), 2u);
}

// Shards 0 to 4 own their storage; shard 5 aliases 2 and shard 6 aliases 0. Both kinds of alias
// must group alike, with the aliasing shard as root.
TEST(AliasGroups, AnAliasJoinsUnderTheAliasingShardWithMembersAscending) {
    TestProgram t(1);
    for (int i = 0; i < 5; ++i) t.shard(0, 8);
    t.shard(0, 8, MemoryClass::Standard, ShardDefinition::Alias{LowShardId(2)});
    t.shard(0, 8, MemoryClass::Standard, ShardDefinition::WritableAlias{LowShardId(0)});

    const AliasGroups groups = groups_of(t.program);
    EXPECT_EQ(groups.members.at(5), (Members{2, 5}));
    // The list is ascending while the root is 6, so the first member is not the root here.
    EXPECT_EQ(groups.members.at(6), (Members{0, 6}));
    EXPECT_EQ(groups.members.at(1), (Members{1}));
    // Entries of shards that root no group stay empty.
    EXPECT_EQ(groups.members.at(0), Members{});
    EXPECT_EQ(groups.members.at(2), Members{});
    // Seven shards less two unions leave five groups.
    EXPECT_EQ(std::count_if(groups.members.begin(), groups.members.end(),
                            [](const Members& group) { return !group.empty(); }),
              5);
    // Read by position: shard 0 has root 6, shard 2 has root 5, and the rest are their own roots.
    EXPECT_EQ(groups.root_of_member, (Members{6, 1, 5, 3, 4, 5, 6}));
}

TEST(AliasGroups, BadLinksAreRejected) {
    {
        TestProgram t(2);
        t.shard(0, 8);
        // Only shards 0 and 1 exist, so target 2 is the first index past the end, and the error
        // carries it.
        t.shard(0, 8, MemoryClass::Standard, ShardDefinition::Alias{LowShardId(2)});
        EXPECT_EQ(build_alias_groups(t.program).error(), PlacementError::InvalidAlias{2});
    }
    {
        TestProgram t(2);
        t.shard(0, 8);
        t.shard(1, 8, MemoryClass::Standard, ShardDefinition::Alias{LowShardId(0)});
        EXPECT_EQ(build_alias_groups(t.program).error(), PlacementError::IncompatibleAlias{});
    }
    {
        TestProgram t(1);
        t.shard(0, 8, MemoryClass::Interleaved);
        // Both shards lie on tile 0, so the union itself succeeds and the differing memory classes
        // are caught later by validate_alias_groups.
        t.shard(0, 8, MemoryClass::Standard, ShardDefinition::Alias{LowShardId(0)});
        EXPECT_EQ(build_alias_groups(t.program).error(), PlacementError::IncompatibleAlias{});
    }
    {
        // The left shard is checked first.
        TestProgram t(1);
        // Empty sets are enough, since the range check returns before any element is looked up.
        DisjointSets sets(0);
        EXPECT_EQ(checked_union(t.program, sets, LowShardId(4), LowShardId(9)).error(),
                  PlacementError::InvalidAlias{4});
    }
}

// One outer repeat has a carried value, an invariant and two iterated blocks, and its body holds a
// second repeat. The shard numbers beside the declarations are the indexes used in the
// expectations.
TEST(AliasGroups, RepeatsJoinTheirLoopShardsAndRecordIteratedBlocksOuterFirst) {
    TestProgram t(1);
    const LowShardId initial = t.shard(0, 8);           // 0
    const LowShardId argument = t.shard(0, 8);          // 1
    const LowShardId yielded = t.shard(0, 8);           // 2
    const LowShardId result = t.shard(0, 8);            // 3
    const LowShardId invariant_argument = t.shard(0, 8);  // 4
    const LowShardId invariant = t.shard(0, 8);         // 5
    const LowShardId block0 = t.shard(0, 8);            // 6
    const LowShardId block1 = t.shard(0, 8);            // 7
    const LowShardId block_argument = t.shard(0, 8);    // 8
    const LowShardId inner_block = t.shard(0, 8);       // 9
    const LowShardId inner_argument = t.shard(0, 8);    // 10
    const low::WorkProvenance provenance{std::nullopt, std::nullopt, low::WorkReason::Repeat{}};

    // Built first because the outer body has to contain it. The recorded order must still put the
    // outer repeat first, as it follows the walk and not the construction.
    const low::TileWork inner = t.repeat(
        {provenance, 1, {}, {}, {{{inner_block}, inner_argument, 8, 4}}, {0, {}}});
    const low::TileWork outer = t.repeat({provenance,
                                          2,
                                          {{initial, argument, yielded, result}},
                                          {{invariant, invariant_argument}},
                                          {{{block0, block1}, block_argument, 16, 32}},
                                          {0, {inner}}});
    t.on(0, {outer});

    const AliasGroups groups = groups_of(t.program);
    EXPECT_EQ(groups.members.at(0), (Members{0, 1, 2, 3}));
    // The invariant's input, shard 5, is the root although its argument has the lower index 4,
    // because the input is the left side of the union.
    EXPECT_EQ(groups.members.at(5), (Members{4, 5}));
    EXPECT_EQ(groups.members.at(6), (Members{6, 8}));
    // The second block stays alone: it has its own address, 16 bytes after the first, and only the
    // first block shares storage with the argument.
    EXPECT_EQ(groups.members.at(7), (Members{7}));
    EXPECT_EQ(groups.members.at(9), (Members{9, 10}));
    ASSERT_EQ(groups.iterated.size(), 2u);
    EXPECT_EQ(groups.iterated[0], (IteratedGroup{0, {block0, block1}, 16, 32}));
    EXPECT_EQ(groups.iterated[1], (IteratedGroup{0, {inner_block}, 8, 4}));
}

// Without a first block there is nothing for the argument to share storage with, so the build must
// fail rather than leave it in a group of its own.
TEST(AliasGroups, AnIteratedArgumentWithoutInputsIsRejected) {
    TestProgram t(1);
    const LowShardId argument = t.shard(0, 8);
    t.on(0, {t.repeat({{std::nullopt, std::nullopt, low::WorkReason::Repeat{}},
                       1, {}, {}, {{{}, argument, 8, 4}}, {0, {}}})});
    EXPECT_EQ(build_alias_groups(t.program).error(), PlacementError::IteratedStride{});
}

TEST(AliasGroups, EveryShardOfARepeatLiesOnTheTileOfItsWorkList) {
    // These ids are fixed before any program exists and must match the creation order in the loop
    // below: 0 and 1 on tile 0, 2 to 5 on tile 1, and 6 past the end.
    const LowShardId block = LowShardId(0);
    const LowShardId argument = LowShardId(1);
    const LowShardId far[] = {LowShardId(2), LowShardId(3), LowShardId(4), LowShardId(5)};
    const LowShardId outside = LowShardId(6);
    struct Case {
        const char* name;
        std::vector<low::RepeatCarried> carried;
        std::vector<low::RepeatInvariant> invariants;
        std::vector<low::RepeatIterated> iterated;
        PlacementError expected;
    };
    // The carried and invariant cases use shards that all lie on tile 1, so their unions succeed
    // and only the check against the work list's tile can refuse them. In the last case the
    // missing blocks are reported before the argument's tile is looked at.
    const Case cases[] = {
        {"second block on another tile", {}, {}, {{{block, far[0]}, argument, 8, 4}},
         PlacementError::IncompatibleAlias{}},
        {"second block outside the shard list", {}, {}, {{{block, outside}, argument, 8, 4}},
         PlacementError::InvalidAlias{6}},
        {"carried value on another tile", {{far[0], far[1], far[2], far[3]}}, {}, {},
         PlacementError::IncompatibleAlias{}},
        {"invariant on another tile", {}, {{far[0], far[1]}}, {},
         PlacementError::IncompatibleAlias{}},
        {"no blocks, argument on another tile", {}, {}, {{{}, far[0], 8, 4}},
         PlacementError::IteratedStride{}},
    };
    for (const Case& c : cases) {
        TestProgram t(2);
        t.shard(0, 8);
        t.shard(0, 8);
        for (int i = 0; i < 4; ++i) t.shard(1, 8);
        // The repeat is put on tile 0, which makes the shards of tile 1 the far ones.
        t.on(0, {t.repeat({{std::nullopt, std::nullopt, low::WorkReason::Repeat{}}, 2, c.carried,
                           c.invariants, c.iterated, {0, {}}})});
        const std::expected<AliasGroups, PlacementError> groups = build_alias_groups(t.program);
        ASSERT_FALSE(groups.has_value()) << c.name;
        EXPECT_EQ(groups.error(), c.expected) << c.name;
    }
}

TEST(AliasGroups, RequirementsMergeOverEveryUse) {
    TestProgram t(1);
    const LowShardId copied = t.shard(0, 64);    // 0: local-copy source only
    const LowShardId aligned = t.shard(0, 64);   // 1: copy source and a 32-aligned input
    const LowShardId scratch = t.shard(0, 64);   // 2: copy destination
    const LowShardId first = t.shard(0, 64);     // 3: input 0, distinct
    const LowShardId second = t.shard(0, 64);    // 4: input 1, has no requirement
    const LowShardId output = t.shard(0, 64);    // 5: output, distinct, tail 16
    const LowShardId converted = t.shard(0, 64); // 6: conversion output
    // The kernel below has two inputs, so Input 7 matches none of its shards; collection must
    // still succeed and mark the other two operands as distinct.
    const MemorySpaceRequirements distinct{{{MemoryOperand::Input{0}, MemoryOperand::Output{},
                                             MemoryOperand::Input{7}}}};
    const low::KernelRequirements conversion = low::KernelRequirements::Conversion{
        TestProgram::requirement(64), TestProgram::requirement(2), {}};
    // Nested in a repeat body, so collection descends into it.
    const low::TileWork body_kernel =
        t.kernel({first, second}, output,
                 TestProgram::operator_requirements({TestProgram::requirement(32)},
                                                    TestProgram::requirement(4, 16), distinct));
    t.on(0, {t.copy(copied, scratch), t.copy(aligned, scratch),
             t.kernel({aligned}, converted, conversion),
             t.repeat({{std::nullopt, std::nullopt, low::WorkReason::Repeat{}}, 1, {}, {}, {},
                       {0, {body_kernel}}})});

    const AliasGroups groups = groups_of(t.program);
    const auto rule = [&](LowShardId shard) { return groups.root_requirements.at(shard.index()); };
    using enum MemoryElementRequirement;
    EXPECT_EQ(rule(copied), (AllocationRequirements{8, 0, Any}));
    // The copy asks for 8 and the conversion input for 64; the merged rule keeps the larger.
    EXPECT_EQ(rule(aligned), (AllocationRequirements{64, 0, Any}));
    EXPECT_EQ(rule(scratch), (AllocationRequirements{8, 0, Any}));
    EXPECT_EQ(rule(first), (AllocationRequirements{32, 0, Distinct}));
    EXPECT_EQ(rule(second), (AllocationRequirements{0, 0, Any}));
    // The alignment of 4 and the tail of 16 come from the output requirement, and Distinct comes
    // from the operands named together above.
    EXPECT_EQ(rule(output), (AllocationRequirements{4, 16, Distinct}));
    EXPECT_EQ(rule(converted), (AllocationRequirements{2, 0, Any}));
}

TEST(AliasGroups, RequirementsMergeAcrossListsThatShareATileOrReachAnotherTile) {
    TestProgram t(2);
    // A third list that also runs on tile 0, so shards of that tile are reached from more than one
    // list.
    t.program.tiles.push_back({0, {}});
    const LowShardId local = t.shard(0, 64);
    const LowShardId remote = t.shard(1, 64);
    t.on(0, {t.write(local, 16), t.copy(local, remote)});
    t.on(1, {t.kernel({}, remote,
                      TestProgram::operator_requirements({}, TestProgram::requirement(4, 24)))});
    t.program.tiles[2].work = {t.write(local, 32)};

    const AliasGroups groups = groups_of(t.program);
    using enum MemoryElementRequirement;
    // Three uses in two lists ask for 16, 8 and 32, and the largest is kept.
    EXPECT_EQ(groups.root_requirements.at(local.index()), (AllocationRequirements{32, 0, Any}));
    // Alignment and tail merge separately: the copy from tile 0 gives alignment 8, the kernel on
    // tile 1 gives 4 with a tail of 24, and the result takes 8 from one and 24 from the other.
    EXPECT_EQ(groups.root_requirements.at(remote.index()), (AllocationRequirements{8, 24, Any}));
}

TEST(AliasGroups, ADistinctGroupCoversWholeElementsOfItsClass) {
    TestProgram t(1);
    const std::vector<std::size_t> standard{t.shard(0, 0x4000).index()};
    const std::vector<std::size_t> interleaved{t.shard(0, 0x4000, MemoryClass::Interleaved).index()};
    using enum MemoryElementRequirement;
    // The tail of 1 takes the 0x4000 bytes of storage just past a round size, to 0x4001, so any
    // rounding shows.
    const AllocationRequirements distinct{16, 1, Distinct};

    // 0x4001 rounds up to two elements of 0x4000 for the standard class. The interleaved case
    // below reaches the same 0x8000 with a single element, so the alignments tell the two apart.
    EXPECT_EQ(allocation_bytes(t.program, standard, distinct), 0x8000u);
    EXPECT_EQ(allocation_alignment(t.program, standard, distinct), 0x4000u);
    EXPECT_EQ(allocation_bytes(t.program, interleaved, distinct), 0x8000u);
    EXPECT_EQ(allocation_alignment(t.program, interleaved, distinct), 0x8000u);

    const AllocationRequirements plain{16, 1, Any};
    EXPECT_EQ(allocation_bytes(t.program, standard, plain), 0x4001u);
    EXPECT_EQ(allocation_alignment(t.program, standard, plain), 16u);

    EXPECT_EQ(allocation_bytes(t.program, {}, plain).error(), PlacementError::Overflow{});
    // 0x4000 + 0xffffc000 is 0x100000000, one more than 32 bits can hold.
    EXPECT_EQ(allocation_bytes(t.program, standard, {0, 0xffffc000, Any}).error(),
              PlacementError::Overflow{});
}

// The largest shard sits in the middle, so taking the first or the last member's size would give a
// wrong answer. The expected 0x68 is 0x60 plus the tail of 8.
TEST(AliasGroups, TheLargestMemberSizesTheGroup) {
    TestProgram t(1);
    t.shard(0, 0x20);
    t.shard(0, 0x60);
    t.shard(0, 0x40);
    const std::vector<std::size_t> members{0, 1, 2};
    EXPECT_EQ(allocation_bytes(t.program, members, {0, 8, MemoryElementRequirement::Any}), 0x68u);
}

}  // namespace
}  // namespace zelk::codegen::place
