/*
 * Checks the work lists, transfers, copies and kernel runs that lowering leaves in a state with
 * two tiles. The fixture adds shards, pairs their views and runs the lowering; each test then
 * inspects the state. Shards are numbered in the order they are added, so one created by the
 * lowering takes the next free number, and the tests rely on this to name staging shards and
 * received copies.
 */
#include "zelk/codegen/low/mapped_views.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/test_state.hpp"

namespace zelk::codegen::low {
namespace {

using testing::f16_in;
using testing::PlacedShard;
using testing::TestState;
using testing::whole;
using Kind = TileWork::Kind;

// Passed to each lowering and compared with the rearrangement's own provenance in the last test.
const WorkProvenance provenance{OperationId(4), MidValueId(9), WorkReason::OperatorInputs{}};
const ElementOrder row_major = ElementOrder::row_major();
const ElementOrder amp_left = ElementOrder::amp(AmpOrder::Left);

// Two tiles, 0 and 1, are enough to tell local pieces from pieces that cross.
struct Views : TestState {
    Views() : TestState(2) {}

    LowShardId add(std::uint16_t tile, TensorShape shape, ElementOrder order,
                   std::uint32_t padding = 0) {
        // The region has to be computed first, because the next line moves the shape away.
        const TensorRegion region = whole(shape, padding);
        return shard(f16_in(std::move(shape), order), PlacedShard{tile, region});
    }

    // Pairs the logical views of two whole shards, which lets a padded shard be matched with an
    // unpadded one of the same shape.
    ViewMapping logical(LowShardId source, LowShardId destination) const {
        return {state.logical_view(source), state.logical_view(destination)};
    }

    // Work goes into the fixture's own tile lists, so one fixture object shows the result of the
    // calls made on it.
    auto lower(std::vector<ViewMapping> mappings, bool logical_order, ExchangeOrder order) {
        return lower_mapped_views(state, std::move(mappings), logical_order, order, provenance,
                                  tiles);
    }
};

// With no group to lower, finish still runs on empty collections, and it must not append an empty
// phase.
TEST(LowerMappedViews, EmptyListAddsNothing) {
    Views v;
    ASSERT_TRUE(v.lower({}, true, ExchangeOrder::Semantic{}).has_value());
    EXPECT_TRUE(v.state.phases.empty());
    EXPECT_TRUE(v.tiles[0].work.empty());
    EXPECT_TRUE(v.tiles[1].work.empty());
}

TEST(LowerMappedViews, PhysicalPiecesMoveAsTheyAreInOnePhase) {
    // Orders differ, yet raw panels are never staged; padded destinations are
    // zeroed first, since panels carry at most their tail's padding rows.
    Views v;
    const LowShardId source = v.add(0, {16, 16}, row_major);
    const LowShardId local = v.add(0, {16, 16}, amp_left, 8);
    const LowShardId remote_a = v.add(1, {16, 16}, amp_left, 8);
    const LowShardId remote_b = v.add(1, {16, 16}, amp_left);
    const std::size_t shards = v.state.shards.size();
    // The destinations are shards 3, 1 and 2 in this list. Grouping sorts them, which is why the
    // fills below come as 1, 2 and the transfer's destinations as 2, 3.
    ASSERT_TRUE(v.lower({v.logical(source, remote_b), v.logical(source, local),
                         v.logical(source, remote_a)},
                        false, ExchangeOrder::Physical{})
                    .has_value());

    // An unchanged count shows that neither staging nor a received copy was created.
    EXPECT_EQ(v.state.shards.size(), shards);
    // Two of the three destinations have padding, so there are two fills; remote_b gets none.
    ASSERT_EQ(v.state.kernel_runs.size(), 2u);
    for (const KernelRun& fill : v.state.kernel_runs)
        EXPECT_EQ(fill.kernel(), TileKernelSpec(TileKernelSpec::FillZero{}));
    EXPECT_EQ(v.state.kernel_runs[0].output, v.state.full_view(local));
    EXPECT_EQ(v.state.kernel_runs[1].output, v.state.full_view(remote_a));
    ASSERT_EQ(v.state.phases.size(), 1u);
    const auto& transfers = v.state.phases[0].transfers;
    // Both remote mappings read the same source view, so they share one transfer with two
    // destinations.
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].order, ExchangeOrder(ExchangeOrder::Physical{}));
    EXPECT_EQ(transfers[0].destinations,
              (std::vector{v.state.logical_view(remote_a), v.state.logical_view(remote_b)}));
    // Local pieces into final destinations follow the phase.
    EXPECT_EQ(v.kinds(0), (std::vector{Kind::Kernel, Kind::Exchange, Kind::LocalCopy}));
    // Tile 1 holds both remote shards but has a single fill, for remote_a.
    EXPECT_EQ(v.kinds(1), (std::vector{Kind::Kernel, Kind::Exchange}));
}

TEST(LowerMappedViews, PiecesCutFromReceivedCopiesLeaveNoTransferOfTheirOwn) {
    // Pieces inside words come out of a copy of their words; the pieces that
    // travel as they are keep their own transfer. Every transfer has its
    // destinations, in the order of the sources.
    Views v;
    // With two bytes per element a row takes 12 bytes. Columns 0 to 2 are bytes 0 to 4, a whole
    // word; columns 3 to 6 are bytes 6 to 12, which start in the middle of a word and cannot
    // travel as they are.
    const LowShardId source = v.add(1, {2, 6}, row_major);
    const LowShardId words = v.add(0, {2, 2}, row_major);
    const LowShardId inside = v.add(0, {2, 3}, row_major);
    const LowShardId also_inside = v.add(0, {2, 3}, row_major);
    const auto columns = [&](std::uint32_t start, std::uint32_t end) {
        ShardView view = v.state.full_view(source);
        // Replaces the last axis only. The logical and physical ends are both set to end, so the
        // view has no padding.
        view.extents.extents.back() = {1, start, end, end};
        return view;
    };
    const std::size_t shards = v.state.shards.size();
    // The two cut pieces read the same columns and go to different shards on tile 0, with the
    // whole-word piece listed between them.
    ASSERT_TRUE(v.lower({{columns(3, 6), v.state.full_view(inside)},
                         {columns(0, 2), v.state.full_view(words)},
                         {columns(3, 6), v.state.full_view(also_inside)}},
                        false, ExchangeOrder::Semantic{})
                    .has_value());

    ASSERT_EQ(v.state.shards.size(), shards + 1);
    // The count before the call is the number that the one added shard receives.
    const LowShardId received(static_cast<std::uint32_t>(shards));
    ASSERT_EQ(v.state.phases.size(), 1u);
    const auto& transfers = v.state.phases[0].transfers;
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].source, columns(0, 2));
    EXPECT_EQ(transfers[0].destinations, (std::vector{v.state.full_view(words)}));
    // Only the shard is checked here, not which range around columns 3 to 6 was chosen for the
    // received copy.
    EXPECT_EQ(transfers[1].source.shard, source);
    EXPECT_EQ(transfers[1].destinations, (std::vector{v.state.full_view(received)}));
    // Both cut pieces are copied out of the one received copy after the phase.
    const std::vector<Kind> kinds = v.kinds(0);
    // One exchange and at least one copy for each of the two cut pieces make three; a piece may
    // take more copies, so the exact number is left open.
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), Kind::Exchange);
    EXPECT_TRUE(std::all_of(kinds.begin() + 1, kinds.end(),
                            [](Kind kind) { return kind == Kind::LocalCopy; }));
    for (const LocalCopy& copy : v.state.local_copies) EXPECT_EQ(copy.source, received);
    // Tile 1 only sends: the cutting happens where the pieces are needed.
    EXPECT_EQ(v.kinds(1), (std::vector{Kind::Exchange}));
}

// Logical order alone does not force staging. Both shards are row-major and a row of 16 two-byte
// elements is 32 bytes, so whole words can go straight to the destination.
TEST(LowerMappedViews, EqualOrdersWithWholeWordsAreWrittenDirectly) {
    Views v;
    const LowShardId source = v.add(0, {16, 16}, row_major);
    const LowShardId padded = v.add(1, {16, 16}, row_major, 8);
    const std::size_t shards = v.state.shards.size();
    ASSERT_TRUE(v.lower({v.logical(source, padded)}, true, ExchangeOrder::Semantic{}).has_value());
    EXPECT_EQ(v.state.shards.size(), shards);
    // The data moves as it is; the padding it leaves is zeroed first.
    ASSERT_EQ(v.state.kernel_runs.size(), 1u);
    EXPECT_EQ(v.state.kernel_runs[0].kernel(), TileKernelSpec(TileKernelSpec::FillZero{}));
    EXPECT_EQ(v.kinds(1), (std::vector{Kind::Kernel, Kind::Exchange}));
    EXPECT_EQ(v.state.phases.at(0).transfers.at(0).order, ExchangeOrder(ExchangeOrder::Semantic{}));
}

TEST(LowerMappedViews, MaterializedDestinationsAreFilledDirectlyOrThroughStaging) {
    // The staged flag decides how many shards the state must hold afterwards and which shard the
    // transfer must fill.
    struct Case {
        const char* name;
        TensorShape shape;
        ElementOrder order;
        std::uint32_t padding;
        bool staged;
        std::vector<Kind> destination_work;  // runs of one kind collapsed
    };
    const std::vector<Case> cases = {
        // One fragment against packing 320 elements: words pay; padded, so zeroed first.
        {"direct", {16, 16}, amp_left, 4, false, {Kind::Kernel, Kind::Exchange}},
        // Two spans per row: packing pays, and the kernel writes the Left order.
        {"rearranged", {16, 32}, amp_left, 0, true, {Kind::Exchange, Kind::Kernel}},
        // No packed-rows kernel writes the Output order: copies out of staging.
        {"copied",
         {16, 16},
         ElementOrder::amp(AmpOrder::Output),
         0,
         true,
         {Kind::Exchange, Kind::LocalCopy}},
    };
    for (const Case& test : cases) {
        // Each case starts from a new state, so the source is shard 0, the destination 1 and a
        // staging shard, if there is one, 2.
        Views v;
        const LowShardId source = v.add(0, test.shape, row_major);
        const LowShardId destination = v.add(1, test.shape, test.order, test.padding);
        ASSERT_TRUE(
            v.lower({v.logical(source, destination)}, true, ExchangeOrder::Semantic{}).has_value())
            << test.name;
        std::vector<Kind> work = v.kinds(1);
        // Neighbouring repeats are merged, so exchange, copy, copy counts as exchange, copy. The
        // test fixes the order of the kinds of work, not the number of copies.
        work.erase(std::unique(work.begin(), work.end()), work.end());
        EXPECT_EQ(work, test.destination_work) << test.name;
        ASSERT_EQ(v.state.shards.size(), test.staged ? 3u : 2u) << test.name;
        const auto& transfer = v.state.phases.at(0).transfers.at(0);
        if (!test.staged) {
            // The first kernel run is the zero fill of the padded destination. An unstaged case
            // without padding would have no kernel run for this lookup to find.
            EXPECT_EQ(v.state.kernel_runs.at(0).kernel(),
                      TileKernelSpec(TileKernelSpec::FillZero{}));
            EXPECT_EQ(transfer.destinations.at(0).shard, destination) << test.name;
            continue;
        }
        const LowShardId staging(2);
        EXPECT_EQ(transfer.destinations.at(0).shard, staging) << test.name;
        EXPECT_TRUE(v.state.shard(staging).tensor_type.format.layout.order.is_row_major());
        // Staging sits on the destination's tile, so the step out of it needs no second exchange.
        EXPECT_EQ(v.state.shard(staging).tile, 1u);
    }
}

// Narrows the first axis to the given rows and sets both ends alike, leaving no padding in the
// piece.
ShardView rows(ShardView view, std::uint32_t start, std::uint32_t end) {
    view.extents[0] = {0, start, end, end};
    return view;
}

// The shards are numbered 0 to 5 in the order they are added below, which makes the staging shard
// number 6.
TEST(LowerMappedViews, StagedAndDirectDestinationsShareOnePhaseInWorkOrder) {
    // S is staged (a local and a remote piece); D is written directly (the
    // same). Per tile: copies into staging, the phase, copies into D, the
    // rearrangement.
    Views v;
    const LowShardId local_s = v.add(1, {16, 32}, row_major);
    const LowShardId remote_s = v.add(0, {16, 32}, row_major);
    const LowShardId local_d = v.add(1, {16, 16}, row_major);
    const LowShardId remote_d = v.add(0, {16, 16}, row_major);
    const LowShardId s = v.add(1, {16, 32}, amp_left);
    const LowShardId d = v.add(1, {16, 16}, row_major);
    const auto piece = [&](LowShardId from, LowShardId to, std::uint32_t start, std::uint32_t end) {
        return ViewMapping{rows(v.state.logical_view(from), start, end),
                           rows(v.state.logical_view(to), start, end)};
    };
    // Pieces for the two destinations are interleaved on purpose: grouping has to bring those of s
    // (shard 4) together ahead of those of d (shard 5).
    ASSERT_TRUE(v.lower({piece(remote_d, d, 0, 8), piece(local_s, s, 0, 8),
                         piece(local_d, d, 8, 16), piece(remote_s, s, 8, 16)},
                        true, ExchangeOrder::Semantic{})
                    .has_value());

    const LowShardId staging(6);
    EXPECT_EQ(v.kinds(1),
              (std::vector{Kind::LocalCopy, Kind::Exchange, Kind::LocalCopy, Kind::Kernel}));
    // Tile 0 holds only sources, so sending is its whole part.
    EXPECT_EQ(v.kinds(0), (std::vector{Kind::Exchange}));
    // Copies are recorded in the order finish appends them: the one into staging from before the
    // phase, then the one into d from after it.
    EXPECT_EQ(v.state.local_copies.at(0).destination, staging);
    EXPECT_EQ(v.state.local_copies.at(1).destination, d);

    ASSERT_EQ(v.state.phases.size(), 1u);
    const auto& transfers = v.state.phases[0].transfers;
    ASSERT_EQ(transfers.size(), 2u);
    // The sources are shards 1 and 3, and the transfers follow that order.
    EXPECT_EQ(transfers[0].destinations.at(0).shard, staging);
    EXPECT_EQ(transfers[1].destinations.at(0).shard, d);

    const LowShard& packed = v.state.shard(staging);
    const TensorFormat& target = v.state.shard(s).tensor_type.format;
    // No shard here is padded, so no zero fill comes before the rearrangement and it is the first
    // kernel run.
    const KernelRun& run = v.state.kernel_runs.at(0);
    EXPECT_EQ(run.kernel(), TileKernelSpec(TileKernelSpec::Rearrange{
                                packed.tensor_type.format.layout, target.layout}));
    EXPECT_EQ(run.inputs, (std::vector{KernelOperand{{v.state.full_view(staging)}}}));
    EXPECT_EQ(run.output, v.state.full_view(s));
    EXPECT_EQ(run.provenance(), provenance);
    EXPECT_EQ(run.requirements(),
              KernelRequirements(KernelRequirements::Conversion{
                  .input = OperandRequirement(packed.tensor_type.format, 2),
                  .output = OperandRequirement(target, 2),
                  .memory_space = MemorySpaceRequirements{}.with_distinct_elements(
                      {MemoryOperand::Input{0}, MemoryOperand::Output{}})}));
}

}  // namespace
}  // namespace zelk::codegen::low
