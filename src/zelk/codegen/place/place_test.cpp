/*
 * Checks placement from the outside: each test builds a small program with TestProgram, places it,
 * and compares addresses, unused ranges, errors or log records with values worked out by hand.
 * Sizes are chosen to sit right at a limit, so many expected addresses hold only for the exact
 * target constants and for the order in which groups are placed. The helpers `placed` and
 * `address` turn a failed placement or a missing shard into a test failure and let the test go on.
 * Some tests also run inside arenas of different sizes, to show that the result does not depend on
 * scheduling.
 */
#include "zelk/codegen/place/place.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include "zelk/codegen/place/test_program.hpp"
#include "zelk/support/log.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::place {
namespace {

namespace log = support::log;
using low::LowShardId;
using low::ShardDefinition;
using package::AddressRegion;
using testing::TestProgram;
using Regions = std::vector<AddressRegion>;

// The expected addresses below are partly written as plain numbers, so a change to any of these
// three target values means working out those numbers again.
constexpr std::uint32_t DATA_BASE = target::TAVR_DATA_BASE;
constexpr std::uint32_t INTERLEAVED_BASE = target::TAVR_INTERLEAVED_MEMORY_BASE;
constexpr std::uint32_t LIMIT = target::TAVR_APPLICATION_MEMORY_LIMIT;

// For programs that must be placeable. On an error it records the failure and returns an empty
// placement, so later lookups fail cleanly instead of reading a value that is not there.
Placement placed(const low::LowProgram& program) {
    std::expected<Placement, PlacementError> placement = place(program);
    if (!placement) ADD_FAILURE() << fmt::format("{:?}", placement.error());
    return placement.value_or(Placement{});
}

// A missing shard records a failure and gives 0. Two missing shards would therefore compare equal,
// but the test has failed by then.
std::uint32_t address(const Placement& placement, LowShardId shard) {
    const auto found = placement.shard_addresses.find(shard);
    if (found == placement.shard_addresses.end()) {
        ADD_FAILURE() << fmt::format("{} has no address", shard);
        return 0;
    }
    return found->second;
}

low::WorkProvenance repeat_provenance() {
    return {std::nullopt, std::nullopt, low::WorkReason::Repeat{}};
}

// The program's single shard is an alias of shard 9, which does not exist. If the program were
// examined first, the result would be InvalidAlias for the rejected ranges too.
TEST(Place, StandardRangesAreCheckedBeforeAnythingElse) {
    TestProgram t(1);
    t.shard(0, 8, MemoryClass::Standard, ShardDefinition::Alias{LowShardId(9)});
    const PlacementError invalid = PlacementError::OutOfMemory{0, MemoryClass::Standard, 0};
    // In order: no range at all, a start one byte too low, an end one byte too high, a range
    // without bytes, and two ranges that overlap by the single byte 0x5ffff.
    const std::vector<Regions> rejected = {
        {},
        {{DATA_BASE - 1, INTERLEAVED_BASE}},
        {{DATA_BASE, INTERLEAVED_BASE + 1}},
        {{0x60000, 0x60000}},
        {{DATA_BASE, 0x60000}, {0x5ffff, 0x70000}},
    };
    for (const Regions& ranges : rejected)
        EXPECT_EQ(place_with_standard_ranges(t.program, ranges).error(), invalid)
            << fmt::format("{}", fmt::join(ranges, ", "));
    // Touching ranges pass, and the bad alias is examined next.
    const Regions touching = {{DATA_BASE, 0x60000}, {0x60000, 0x70000}};
    EXPECT_EQ(place_with_standard_ranges(t.program, touching).error(),
              PlacementError::InvalidAlias{9});
}

// Covers which shards get an address. Group members share one, a shard that no work touches still
// gets one, and an unmaterialized shard that no work touches gets none.
TEST(Place, GroupsShareAnAddressAndUntouchedUnmaterializedShardsGetNone) {
    TestProgram t(2);
    const LowShardId value = t.shard(0, 0x40);
    const LowShardId alias = t.shard(0, 0x20, MemoryClass::Standard, ShardDefinition::Alias{value});
    const LowShardId idle = t.shard(0, 0x40);
    const LowShardId unmaterialized =
        t.shard(0, 0x40, MemoryClass::Standard, ShardDefinition::Unmaterialized{});
    const LowShardId other_tile = t.shard(1, 0x40);
    // The program has tiles 0 and 1, so this shard lies on a tile that is not placed and must be
    // absent from the result.
    const LowShardId beyond_tiles = t.shard(2, 0x40);
    // Only the alias is written, yet `value` must follow it, because the lifetime and the address
    // belong to the group.
    t.on(0, {t.write(alias)});

    const Placement placement = placed(t.program);
    EXPECT_EQ(address(placement, value), address(placement, alias));
    // Tile 1 has its own memory, so its first group starts at the data base again whatever tile 0
    // holds.
    EXPECT_EQ(address(placement, other_tile), DATA_BASE);
    EXPECT_TRUE(placement.shard_addresses.contains(idle));
    EXPECT_FALSE(placement.shard_addresses.contains(unmaterialized));
    EXPECT_FALSE(placement.shard_addresses.contains(beyond_tiles));
    EXPECT_EQ(placement.tile_auxiliary_ranges.size(), 2u);
}

// Four equal sizes on one tile, so that sharing depends on the lifetimes alone.
TEST(Place, GroupsWithDisjointLifetimesMayShareBytes) {
    TestProgram t(1);
    const LowShardId a = t.shard(0, 0x100);
    const LowShardId b = t.shard(0, 0x100);
    const LowShardId c = t.shard(0, 0x100);
    const LowShardId d = t.shard(0, 0x100);
    // a [1, 2] and b [3, 4] are disjoint; c [5, 7] and d [7, 8] meet at 7.
    t.on(0, {t.write(a), t.write(a), t.write(b), t.write(b), t.write(c), TestProgram::checkpoint(),
             t.kernel({c}, d,
                      TestProgram::operator_requirements({TestProgram::requirement(0)},
                                                         TestProgram::requirement(0))),
             t.write(d)});

    const Placement placement = placed(t.program);
    EXPECT_EQ(address(placement, a), address(placement, b));
    const std::uint32_t c_start = address(placement, c);
    const std::uint32_t d_start = address(placement, d);
    // The order of the two is left open; what counts is that one ends at or before the start of
    // the other.
    EXPECT_TRUE(c_start + 0x100 <= d_start || d_start + 0x100 <= c_start)
        << std::hex << c_start << " " << d_start;
}

// Both shards are used by the same kernel and so live at the same time, which leaves the root
// order to decide who is placed first.
TEST(Place, PlainGroupsAreWordAlignedAndPlacedRootAscendingWithinOneLifetime) {
    TestProgram t(1);
    const LowShardId first = t.shard(0, 6);
    const LowShardId second = t.shard(0, 6);
    t.on(0, {t.kernel({first}, second,
                      TestProgram::operator_requirements({TestProgram::requirement(0)},
                                                         TestProgram::requirement(0)))});
    // Two equal ranges: the first group takes the lower one (equal leftovers)
    // at a word boundary, and the second the exact fit left behind it.
    const Regions ranges = {{0x586e2, 0x586f2}, {0x58702, 0x58712}};
    // Worked through: 0x586e2 rounds up to 0x586e4, and six bytes end at 0x586ea. The next word
    // boundary is 0x586ec, and six more bytes end at 0x586f2, exactly the end of the first range.
    // The second range stays unused.
    const Placement placement = place_with_standard_ranges(t.program, ranges).value();
    EXPECT_EQ(address(placement, first), 0x586e4u);
    EXPECT_EQ(address(placement, second), 0x586ecu);
}

// Three input blocks are laid out 0x100 bytes apart as one request, although the blocks themselves
// are only 0xf0 or 0xe0 bytes long. The argument that walks over them shares the address of the
// first block, and the plain input shares that of its own argument.
TEST(Place, IteratedBlocksArePlacedAtTheirStrideBeforePlainGroups) {
    // The same repeat on two tiles, each placed on its own.
    TestProgram t(2);
    // One list per tile, in the order used by the index checks at the end, which is not the order
    // in which the shards are created.
    std::vector<std::vector<LowShardId>> shards;
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
        const LowShardId plain = t.shard(tile, 0x10);
        const LowShardId plain_argument = t.shard(tile, 0x10);
        const LowShardId block0 = t.shard(tile, 0xf0);
        // The first block decides the class of the whole block.
        const LowShardId block1 = t.shard(tile, 0xe0, MemoryClass::Interleaved);
        const LowShardId block2 = t.shard(tile, 0xf0);
        const LowShardId argument = t.shard(tile, 0xf0);
        // Both requests live for [1, 3]; root order alone would place `plain` first.
        t.on(tile, {t.repeat({repeat_provenance(),
                              3,
                              {},
                              {{plain, plain_argument}},
                              {{{block0, block1, block2}, argument, 0x100, 0x40}},
                              {tile, {t.write(argument)}}})});
        shards.push_back({block0, argument, block1, block2, plain, plain_argument});
    }

    // Room for exactly the 0x300-byte block and the plain group behind it.
    const Regions ranges = {{0x58700, 0x58a10}};
    // The blocks start at 0x58700, 0x58800 and 0x58900, so the block request ends at 0x58a00. The
    // plain group takes the last 0x10 bytes and ends at 0x58a10, the end of the range. Both tiles
    // give the same numbers because each has its own memory.
    const Placement placement = place_with_standard_ranges(t.program, ranges).value();
    for (const std::vector<LowShardId>& tile : shards) {
        EXPECT_EQ(address(placement, tile[0]), 0x58700u);
        EXPECT_EQ(address(placement, tile[1]), 0x58700u);
        EXPECT_EQ(address(placement, tile[2]), 0x58800u);
        EXPECT_EQ(address(placement, tile[3]), 0x58900u);
        EXPECT_EQ(address(placement, tile[4]), 0x58a00u);
        EXPECT_EQ(address(placement, tile[5]), 0x58a00u);
    }
}

// Both cases use a stride of 0x100 and differ only in the second input.
TEST(Place, IteratedBlocksMustFitTheirStrideAndNotRepeatAGroup) {
    struct Case {
        const char* name;
        std::uint32_t second_block_bytes;
        bool repeat_first_block;
        PlacementError expected;
    };
    // In the first case 0x101 is one byte more than the stride. In the second the size would fit,
    // but the list names the first block twice and the second block is not used at all.
    const Case cases[] = {
        {"block larger than the stride", 0x101, false, PlacementError::IteratedStride{}},
        {"group twice", 0x10, true, PlacementError::IteratedOverlap{}},
    };
    for (const Case& c : cases) {
        TestProgram t(1);
        const LowShardId block0 = t.shard(0, 0x100);
        const LowShardId block1 = t.shard(0, c.second_block_bytes);
        const LowShardId argument = t.shard(0, 0x100);
        const std::vector<LowShardId> inputs = {block0, c.repeat_first_block ? block0 : block1};
        t.on(0, {t.repeat({repeat_provenance(), 2, {}, {}, {{inputs, argument, 0x100, 4}},
                           {0, {t.write(argument)}}})});
        EXPECT_EQ(place(t.program).error(), c.expected) << c.name;
    }
}

// Walks the boundary through three positions: at the interleaved base when there is no interleaved
// data, at a peak that needs no rounding, and past the application limit.
TEST(Place, TheInterleavedPeakSetsTheBoundaryOfTheStandardArena) {
    {
        // Without interleaved data the whole interleaved window is open to standard groups.
        TestProgram t(1);
        // 0x30000 bytes are more than the space between the data base and the interleaved base, so
        // this group can only go above.
        const LowShardId large = t.shard(0, 0x30000);
        t.on(0, {t.write(large)});
        EXPECT_EQ(address(placed(t.program), large), INTERLEAVED_BASE);
    }
    {
        // A peak of exactly 0xe0000; best fit prefers the tight range above it.
        TestProgram t(1);
        // The peak is 0x80000 + 0x60000 = 0xe0000. That leaves 0x7bb0 bytes below the limit, less
        // than the free range under the interleaved base, so best fit puts the small standard
        // group there.
        const LowShardId interleaved = t.shard(0, 0x60000, MemoryClass::Interleaved);
        const LowShardId standard = t.shard(0, 0x100);
        t.on(0, {t.write(interleaved), t.write(standard)});
        const Placement placement = placed(t.program);
        EXPECT_EQ(address(placement, interleaved), INTERLEAVED_BASE);
        EXPECT_EQ(address(placement, standard), 0xe0000u);
        // The lower range is reported whole, and the upper one starts after the 0x100 bytes that
        // were used.
        EXPECT_EQ(placement.tile_auxiliary_ranges,
                  (std::vector<Regions>{{{DATA_BASE, INTERLEAVED_BASE}, {0xe0100, LIMIT}}}));
    }
    {
        // Every group fits below the limit, but the boundary would lie above it.
        TestProgram t(1);
        // Four bytes more than in the case before. The data ends at 0xe0004, but the boundary is
        // rounded up to 0xe8000, above the limit of 0xe7bb0. The error therefore carries the
        // distance to the boundary, 0x68000, and not the size of a shard.
        const LowShardId interleaved = t.shard(0, 0x60004, MemoryClass::Interleaved);
        t.on(0, {t.write(interleaved)});
        log::CaptureReceiver capture;
        const log::ScopedReceiver installed(capture);
        EXPECT_EQ(place(t.program).error(),
                  (PlacementError::OutOfMemory{0, MemoryClass::Interleaved, 0x68000}));
        // No single request failed to fit, so the log record for a failed request must not appear.
        EXPECT_TRUE(capture.events().empty());
    }
}

// Tile 0 has no work and reports both parts of its standard arena in full. They touch at the
// interleaved base and are still listed as two ranges. On tile 1 the lower range begins only at
// 0x58800, behind the 0x120 bytes in use.
TEST(Place, AuxiliaryRangesAreTheStandardSpaceNeverUsed) {
    TestProgram t(2);
    const LowShardId used = t.shard(1, 0x120);
    t.on(1, {t.write(used)});
    const Placement placement = placed(t.program);
    EXPECT_EQ(address(placement, used), DATA_BASE);
    EXPECT_EQ(placement.tile_auxiliary_ranges,
              (std::vector<Regions>{{{DATA_BASE, INTERLEAVED_BASE}, {INTERLEAVED_BASE, LIMIT}},
                                    {{0x58800, INTERLEAVED_BASE}, {INTERLEAVED_BASE, LIMIT}}}));
}

// Tile 1 holds nothing else, so the 6-byte request is refused because of its alignment of 12 and
// not for lack of space.
TEST(Place, ARequestThatFitsNowhereIsLoggedAndReported) {
    TestProgram t(2);
    const LowShardId shard = t.shard(1, 6);
    // The checkpoint takes event 1, which is why the record below gives 2 as both the first and
    // the last event of the write.
    t.on(1, {TestProgram::checkpoint(), t.write(shard, 12)});
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    EXPECT_EQ(place(t.program).error(), (PlacementError::OutOfMemory{1, MemoryClass::Standard, 6}));

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    const log::CapturedRecord& event = events.front();
    EXPECT_EQ(event.level, log::Level::Error);
    EXPECT_EQ(event.target, "zelk_codegen::place");
    EXPECT_EQ(event.message, "tile allocation does not fit");
    std::vector<std::string> names;
    for (const log::CapturedField& field : event.fields) names.push_back(field.name);
    // Compares the names as a list, so the order of the fields in the record is fixed as well.
    EXPECT_EQ(names, (std::vector<std::string>{"tile", "class", "bytes", "alignment", "first",
                                               "last", "free", "active", "tensor_type"}));
    EXPECT_EQ(event.field("tile"), "1");
    EXPECT_EQ(event.field("class"), "Standard");
    EXPECT_EQ(event.field("alignment"), "12");
    EXPECT_EQ(event.field("first"), "2");
    EXPECT_EQ(event.field("last"), "2");
}

// The tiles differ in size and memory class, so a result stored under the wrong tile would show up
// in the comparison.
TEST(Place, TheResultDoesNotDependOnTheThreadCount) {
    TestProgram t(6);
    for (std::uint16_t tile = 0; tile < 6; ++tile) {
        const LowShardId a = t.shard(tile, 0x100u * (tile + 1u));
        const LowShardId b = t.shard(tile, 0x80, tile % 2 == 0 ? MemoryClass::Interleaved
                                                               : MemoryClass::Standard);
        const LowShardId c = t.shard(tile, 0x40, MemoryClass::Standard, ShardDefinition::Alias{a});
        t.on(tile, {t.write(a, 0x40), t.kernel({a}, b,
                                               TestProgram::operator_requirements(
                                                   {TestProgram::requirement(8)},
                                                   TestProgram::requirement(16))),
                    t.write(c)});
    }
    // Work started inside `execute` runs in this arena, which caps the number of threads that
    // `place` can use. The expected value starts as an empty placement and is overwritten by the
    // call.
    const auto place_with = [&](int threads) {
        tbb::task_arena arena(threads);
        std::expected<Placement, PlacementError> placement;
        arena.execute([&] { placement = place(t.program); });
        return placement;
    };
    const std::expected<Placement, PlacementError> single = place_with(1);
    ASSERT_TRUE(single.has_value()) << fmt::format("{:?}", single.error());
    // Six tiles with three shards each; the alias `c` has an entry of its own even though it
    // shares the address of `a`.
    EXPECT_EQ(single->shard_addresses.size(), 18u);
    // Compares both the addresses and the unused ranges, since equality of a Placement covers the
    // two fields.
    EXPECT_EQ(place_with(2), single);
}

// Shows that a group takes its element size from its memory class and not from the region it lands
// in.
TEST(Place, DistinctStandardGroupsAboveTheBoundaryUseStandardElements) {
    // Physical elements up there are 0x8000 bytes, but a group is measured by
    // its class: sized 0x8000 and aligned to 0x4000 only.
    TestProgram t(1);
    const LowShardId plain = t.shard(0, 0x4000);
    const LowShardId first = t.shard(0, 0x4001);
    const LowShardId second = t.shard(0, 0x4001);
    // The kernel that writes `sum` reads the other three, which keeps them alive together and
    // stops them from sharing bytes.
    const LowShardId sum = t.shard(0, 0x10);
    const auto distinct_write = [&](LowShardId output) {
        return t.kernel({}, output,
                        TestProgram::operator_requirements(
                            {}, TestProgram::requirement(0),
                            MemorySpaceRequirements{}.with_distinct_elements(
                                {MemoryOperand::Output{}})));
    };
    t.on(0, {t.write(plain), distinct_write(first), distinct_write(second),
             t.kernel({plain, first, second}, sum,
                      TestProgram::operator_requirements({}, TestProgram::requirement(0)))});
    // The range below the interleaved base is cut down so far that the three large groups must go
    // above the boundary.
    const Regions ranges = {{DATA_BASE, 0x58800}};
    const Placement placement = place_with_standard_ranges(t.program, ranges).value();
    // `plain` fills 0x80000 to 0x84000. The 0x4001 bytes of `first` grow to 0x8000 and run from
    // 0x84000 to 0x8c000, where `second` begins. With an alignment of 0x8000 `first` would have
    // moved up to 0x88000.
    EXPECT_EQ(address(placement, plain), 0x80000u);
    EXPECT_EQ(address(placement, first), 0x84000u);
    EXPECT_EQ(address(placement, second), 0x8c000u);
}

// `small` is dead before `large` is written, so its bytes have been given back by then. Were the
// two regions joined at that moment, `large` could start below the interleaved base and run across
// it.
TEST(Place, ALargeGroupNeverSpansTheLowerRangeAndTheSpaceAboveTheBoundary) {
    // Without interleaved data the standard range and the space above the
    // boundary meet at 0x80000; taking back a region must not join them.
    TestProgram t(1);
    const LowShardId small = t.shard(0, 0x10);
    const LowShardId large = t.shard(0, 0x30000);
    t.on(0, {t.write(small), t.write(large)});
    const Placement placement = placed(t.program);
    EXPECT_EQ(address(placement, small), DATA_BASE);
    EXPECT_EQ(address(placement, large), INTERLEAVED_BASE);
}

// The first attempt fails for both sizes, and only the second attempt, with another order, tells
// them apart.
TEST(Place, ATileThatBestFitSplitsIsPlacedAgainWithLongLivedGroupsFirst) {
    // Interleaved data up to 0xc0000 leaves 0x27bb0 bytes above the boundary.
    // `brief` and `kept` arrive at one event; `brief` first would take the
    // start of the fixed range and push the aligned `kept` above the boundary,
    // where `large` then no longer fits, nor in the fixed range `brief` left.
    const Regions ranges = {{DATA_BASE, 0x7e000}};
    struct Case {
        std::uint32_t large_bytes;
        std::optional<PlacementError> error;
    };
    // The smaller size fits into the 0x27bb0 bytes above the boundary; the larger one is four
    // bytes too big for them and fails in the second attempt too.
    for (const auto& [large_bytes, error] : {
             Case{0x26000, std::nullopt},
             Case{0x27bb4, PlacementError::OutOfMemory{0, MemoryClass::Standard, 0x27bb4}},
         }) {
        TestProgram t(1);
        const LowShardId interleaved = t.shard(0, 0x40000, MemoryClass::Interleaved);
        const LowShardId kept = t.shard(0, 0x20000);
        const LowShardId brief = t.shard(0, 0x4000);
        const LowShardId large = t.shard(0, large_bytes);
        const LowShardId sum = t.shard(0, 0x10);
        const auto plain = TestProgram::requirement(0);
        // `kept` is read again by the last kernel and so must survive `large`, while `brief` is
        // used by one kernel and its bytes are free again when `large` is written.
        t.on(0, {t.write(interleaved),
                 t.kernel({kept}, brief,
                          TestProgram::operator_requirements({TestProgram::requirement(0x4000)},
                                                             plain)),
                 t.write(large),
                 t.kernel({kept, large}, sum,
                          TestProgram::operator_requirements({plain, plain}, plain))});
        log::CaptureReceiver capture;
        const log::ScopedReceiver installed(capture);
        const std::expected<Placement, PlacementError> placement =
            place_with_standard_ranges(t.program, ranges);
        if (error) {
            EXPECT_EQ(placement.error(), *error);
            // Two attempts were made, but the failure is logged once.
            EXPECT_EQ(capture.events().size(), 1u);
            continue;
        }
        ASSERT_TRUE(placement.has_value()) << fmt::format("{:?}", placement.error());
        // With `kept` placed first, it takes 0x5c000, a multiple of 0x4000, and ends at 0x7c000.
        // Neither piece left in the fixed range can hold the 0x4000 bytes of `brief`, which goes
        // to 0xc0000. `large` later reuses that address.
        EXPECT_EQ(address(*placement, kept), 0x5c000u);
        EXPECT_EQ(address(*placement, brief), 0xc0000u);
        EXPECT_EQ(address(*placement, large), 0xc0000u);
        // An attempt that is later made good must leave no error in the log.
        EXPECT_TRUE(capture.events().empty());
    }
}

// Each kernel reads one interleaved group and writes the next, so neighbours in the chain overlap
// in time while `early` and `late` do not.
TEST(Place, ATileWhoseInterleavedHolesLiftTheBoundaryIsPackedAgainBySize) {
    // `early` [0, 1] lies beneath `held` [1, 2] in event order and dies before
    // `late` [2, 3], which then no longer fits its hole: the interleaved data
    // ends at 0x4000 + 2 * held bytes. Packed by size it ends at 2 * held
    // bytes, with `early` beside `held` where `late` later lives.
    const Regions ranges = {{DATA_BASE, DATA_BASE + 0x1000}};
    struct Case {
        std::uint32_t held_bytes;
        std::uint32_t standard_bytes;
        std::optional<PlacementError> error;
    };
    // With 0x18000 held bytes, event order ends at 0xb4000, which rounds up to 0xb8000 and leaves
    // 0x2fbb0 bytes, too few for 0x30000. Packed by size, the boundary is 0xb0000 and 0x37bb0
    // bytes remain, so 0x30000 fits and 0x37bb4 is four bytes too many. With 0x34000 held bytes,
    // even the tight packing ends at 0xe8000, past the limit of 0xe7bb0.
    for (const auto& [held_bytes, standard_bytes, error] : {
             // Above a boundary of 0xb8000 in event order, not of 0xb0000.
             Case{0x18000, 0x30000, std::nullopt},
             Case{0x18000, 0x37bb4, PlacementError::OutOfMemory{0, MemoryClass::Standard, 0x37bb4}},
             // The interleaved data alone passes the limit in event order.
             Case{0x30000, 0x10, std::nullopt},
             Case{0x34000, 0x10, PlacementError::OutOfMemory{0, MemoryClass::Interleaved, 0x34000}},
         }) {
        TestProgram t(1);
        const LowShardId early = t.shard(0, 0x4000, MemoryClass::Interleaved);
        const LowShardId held = t.shard(0, held_bytes, MemoryClass::Interleaved);
        const LowShardId late = t.shard(0, held_bytes, MemoryClass::Interleaved);
        const LowShardId standard = t.shard(0, standard_bytes);
        const auto plain = TestProgram::requirement(0);
        const auto reading = TestProgram::operator_requirements({plain}, plain);
        t.on(0, {t.write(early), t.kernel({early}, held, reading), t.kernel({held}, late, reading),
                 t.kernel({late}, standard, reading)});
        log::CaptureReceiver capture;
        const log::ScopedReceiver installed(capture);
        const std::expected<Placement, PlacementError> placement =
            place_with_standard_ranges(t.program, ranges);
        if (error) {
            EXPECT_EQ(placement.error(), *error);
            EXPECT_EQ(capture.events().size(), 1u);
            continue;
        }
        ASSERT_TRUE(placement.has_value()) << fmt::format("{:?}", placement.error());
        // `held` now lies at the very bottom, and `early` and `late` share the start behind it
        // because their lifetimes do not meet.
        EXPECT_EQ(address(*placement, held), INTERLEAVED_BASE);
        EXPECT_EQ(address(*placement, late), INTERLEAVED_BASE + held_bytes);
        EXPECT_EQ(address(*placement, early), INTERLEAVED_BASE + held_bytes);
        // The 0x10-byte case fits the low standard range of 0x1000 bytes, so only the larger size
        // says anything about where the boundary is.
        if (standard_bytes > 0x1000) {
            EXPECT_EQ(address(*placement, standard), INTERLEAVED_BASE + 2 * held_bytes);
        }
        EXPECT_TRUE(capture.events().empty());
    }
}

// Two tiles fail for different reasons: tile 1 by an alignment of 12, tile 3 by a block of 0x101
// bytes in a stride of 0x100. With four threads tile 3 may finish first, and the error of tile 1
// must still be the one returned.
TEST(Place, TheLowestFailingTileGivesTheErrorOnAnyThreadCount) {
    TestProgram t(4);
    const LowShardId misaligned = t.shard(1, 6);
    t.on(1, {t.write(misaligned, 12)});
    const LowShardId block0 = t.shard(3, 0x100);
    const LowShardId block1 = t.shard(3, 0x101);
    const LowShardId argument = t.shard(3, 0x100);
    t.on(3, {t.repeat({repeat_provenance(), 2, {}, {}, {{{block0, block1}, argument, 0x100, 4}},
                       {3, {t.write(argument)}}})});
    for (const int threads : {1, 4}) {
        log::CaptureReceiver capture;
        const log::ScopedReceiver installed(capture);
        tbb::task_arena arena(threads);
        std::expected<Placement, PlacementError> placement;
        arena.execute([&] { placement = place(t.program); });
        EXPECT_EQ(placement, std::unexpected(PlacementError(
                                 PlacementError::OutOfMemory{1, MemoryClass::Standard, 6})))
            << threads << " threads";
        const auto events = capture.events();
        // Checked for each thread count, so the log has to be as independent of scheduling as the
        // returned error.
        ASSERT_EQ(events.size(), 1u) << threads << " threads";
        EXPECT_EQ(events.front().message, "tile allocation does not fit");
        EXPECT_EQ(events.front().field("tile"), "1");
    }
}

// The walk starts at repeat 0, but the error must name the first repeat that lies on a cycle. In
// the last case the path is 0, 1, 2, 1: repeat 0 leads into the cycle without being part of it, so
// 1 is reported.
TEST(Place, ARepeatReachedAgainFromItsOwnBodyIsRefused) {
    // Repeat i's body names the repeats bodies[i]; tile 0 runs repeat 0.
    const struct {
        const char* name;
        std::vector<std::vector<std::uint32_t>> bodies;
        std::uint32_t cyclic = 0;
    } cases[] = {
        {"names itself", {{0}}, 0},
        {"two name each other", {{1}, {0}}, 0},
        {"below an acyclic repeat", {{1}, {2}, {1}}, 1},
    };
    for (const auto& c : cases) {
        TestProgram t(1);
        const LowShardId shard = t.shard(0, 8);
        // Repeats get their ids in the order they are added, so a body may name an id that is
        // added only in a later round.
        for (const std::vector<std::uint32_t>& body : c.bodies) {
            low::RepeatRun run{repeat_provenance(), 2, {}, {}, {}, {0, {t.write(shard)}}};
            for (const std::uint32_t nested : body)
                run.body.work.push_back(low::TileWork::repeat(low::RepeatRunId(nested)));
            (void)t.repeat(std::move(run));
        }
        t.on(0, {low::TileWork::repeat(low::RepeatRunId(0))});
        EXPECT_EQ(place(t.program), std::unexpected(PlacementError(PlacementError::CyclicRepeat{
                                        low::RepeatRunId(c.cyclic)})))
            << c.name;
    }
}

// With 50,000 levels, a walk that called itself once per level would risk running out of stack.
TEST(Place, DeeplyNestedRepeatsArePlacedWithoutRecursion) {
    TestProgram t(1);
    const LowShardId invariant = t.shard(0, 8);
    const LowShardId argument = t.shard(0, 8);
    const LowShardId inner = t.shard(0, 8);
    // Repeat i nests repeat i + 1; the innermost writes `inner`, and the
    // outermost binds the invariant.
    constexpr std::uint32_t depth = 50'000;
    for (std::uint32_t i = 0; i < depth; ++i) {
        low::TileWorkList body{0, {}};
        body.work.push_back(i + 1 < depth ? low::TileWork::repeat(low::RepeatRunId(i + 1))
                                          : t.write(inner));
        std::vector<low::RepeatInvariant> invariants;
        // Only repeat 0 binds the invariant, so it must stay alive across all the levels below,
        // including the write to `inner`. That is why the two addresses have to differ, while the
        // argument shares the invariant's address.
        if (i == 0) invariants.push_back({invariant, argument});
        (void)t.repeat({repeat_provenance(), 2, {}, std::move(invariants), {}, std::move(body)});
    }
    t.on(0, {low::TileWork::repeat(low::RepeatRunId(0))});
    const Placement placement = placed(t.program);
    EXPECT_EQ(address(placement, invariant), address(placement, argument));
    EXPECT_NE(address(placement, inner), address(placement, invariant));
}

// Sizes print in decimal, so 0x10 appears as 16. The storage error is passed in directly and is
// wrapped by the implicit constructor, which shows in the outer `Storage(...)`.
TEST(PlacementError, PrintsItsVariantAndFields) {
    EXPECT_EQ(fmt::format("{}", PlacementError(PlacementError::OutOfMemory{
                                    3, MemoryClass::Interleaved, 0x10})),
              "OutOfMemory { tile: 3, class: Interleaved, bytes: 16 }");
    EXPECT_EQ(fmt::format("{:?}", PlacementError(storage::StorageError::Overflow{})),
              "Storage(Overflow)");
    EXPECT_EQ(fmt::format("{:?}", PlacementError(PlacementError::InvalidAlias{7})),
              "InvalidAlias(7)");
    EXPECT_EQ(fmt::format("{}", PlacementError(PlacementError::CyclicRepeat{low::RepeatRunId(2)})),
              "CyclicRepeat { repeat: RepeatRunId(2) }");
}

}  // namespace
}  // namespace zelk::codegen::place
