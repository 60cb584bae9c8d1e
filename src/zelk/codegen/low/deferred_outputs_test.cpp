/*
 * Checks the decision to leave a head-split output unproduced, and the gathering of its panels
 * straight from the split's source, on a lowering state with two tiles. One fixture builds a split
 * and its consumer and runs the decision; the other writes the deferred record by hand, so that
 * mapping, gathering and the physical exchange check run without it. Expectations name shards by
 * raw id and therefore depend on creation order: the source's shards come first, then those of the
 * split output, then later ones. Adding a shard to a fixture shifts the ids that follow it.
 */
#include "zelk/codegen/low/deferred_outputs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "zelk/codegen/low/test_state.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {
namespace {

namespace log = support::log;
using testing::extent;
using testing::f16_in;
using testing::PlacedShard;
using testing::TestState;
using testing::whole;

// The part count has to agree with the fixture's SplitHeads count and with the factor 4 in its Y
// shape; a claim with another count is refused.
const DeferredTransform split4 = DeferredTransform::SplitLastAxisIntoLeading{4};
const ElementOrder row_major = ElementOrder::row_major();
const ElementOrder transposed_left = ElementOrder::amp(AmpOrder::TransposedLeft);
const ElementOrder block_matrix = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));

// The sole operand and the result share one requirement built from the given type. For the split
// that is X's type, even when Y is declared with a different element order.
OperatorRequirements any_requirements(const TensorType& type) {
    const OperandRequirement requirement(type.format, 8);
    return OperatorRequirements{{requirement}, requirement, OutputAliasing::Fresh{}, {}};
}

// X [b, rows, columns] split into Y by a plan that offers Y as a view of X,
// and Y's consumer, which may claim it.
struct Split : TestState {
    MidValueId x;
    MidValueId y;
    MidValueId z;
    std::vector<MidOperation> operations;
    // Starts empty, which leaves the consumer's input as Y's single use. Adding Y here gives it a
    // second use.
    std::vector<MidValueId> retained;

    // `claim` changes what the consumer says it will read, while the split's own plan keeps
    // offering split4. Passing another transform therefore creates a mismatch between the two.
    Split(TensorShape x_shape, ElementOrder x_order, ElementOrder y_order,
          DeferredTransform claim = split4)
        : TestState(2) {
        const TensorType x_type = f16_in(x_shape, x_order);
        // X held per batch entry, on tiles 0 and 1.
        std::vector<PlacedShard> x_shards;
        // Batch entry b goes to tile b, so the batch size must not exceed the two tiles.
        for (std::uint16_t b = 0; b < x_shape[0]; ++b) {
            TensorRegion region = whole(x_shape);
            region[0] = extent(0, b, b + 1u, b + 1u);
            x_shards.push_back({b, region});
        }
        x = value(x_type, x_shards);
        // The split moves a factor of 4 from the last axis to the first: {2, 32, 64} becomes {8,
        // 32, 16}. The division truncates, so a width of 90 gives 22 columns and loses 2, which is
        // the case the decision has to refuse.
        const TensorShape y_shape{x_shape[0] * 4, x_shape[1], x_shape[2] / 4};
        const TensorType y_type = f16_in(y_shape, y_order);
        // Y is held whole on both tiles, so there are two shards that must be marked
        // unmaterialized. With two batch entries they get ids 2 and 3, and Z's gets 4.
        y = value(y_type, {{0, whole(y_shape)}, {1, whole(y_shape)}});
        z = value(y_type, {{0, whole(y_shape)}});

        operations.push_back(MidOperation{
            OperationId(7),
            {x},
            {y},
            OperatorPlan::candidate(MidOperator::SplitHeads{{4}}, OperatorDispatch::SplitHeads{},
                                    any_requirements(x_type), DeferredOutputPlan{0, split4, {}}),
            {},
            {}});
        OperatorPlan consumer = OperatorPlan::candidate(
            MidOperator::Gelu{},
            OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal},
            any_requirements(y_type), std::nullopt);
        // A claim names the value, the source it is to be read from and the transform. Tests break
        // the source or the transform separately.
        consumer.deferred_inputs = {DeferredInputPlan{y, x, claim}};
        operations.push_back(MidOperation{OperationId(8), {y}, {z}, consumer, {}, {}});
    }

    auto defer() { return defer_fused_output(state, operations[0], operations, retained, tiles); }

    // Holds if none of the value's canonical shards has another definition, so it would also hold
    // for a value with no shards.
    bool unmaterialized(MidValueId value) const {
        for (const LowShardId id : state.canonical.at(value.index()))
            if (state.shard(id).definition != ShardDefinition(ShardDefinition::Unmaterialized{}))
                return false;
        return true;
    }
};

// X is not row-major, yet the record names X's own shards and no kernel runs: with a block-major Y
// the panels can be read as they lie. The row-major Y further down needs unpacked copies instead.
TEST(DeferFusedOutput, ExclusiveClaimDefersOverTheSourceShards) {
    Split s({2, 32, 64}, transposed_left, block_matrix);
    const auto deferred = s.defer();
    ASSERT_TRUE(deferred.has_value());
    EXPECT_TRUE(*deferred);
    ASSERT_EQ(s.state.deferred_values.size(), 1u);
    EXPECT_EQ(s.state.deferred_values.at(s.y),
              (DeferredValue{split4, s.state.canonical[s.x.index()]}));
    EXPECT_TRUE(s.unmaterialized(s.y));
    EXPECT_FALSE(s.unmaterialized(s.x));
    EXPECT_TRUE(s.tiles[0].work.empty());
    EXPECT_TRUE(s.state.kernel_runs.empty());
}

// A refusal is a plain false, not an error, and leaves Y to be produced normally. The log fields
// separate the two conditions: retaining Y raises the uses to 2 although the claim matches, while
// a wrong transform or source keeps one use but no matching claim.
TEST(DeferFusedOutput, SharedOrUnclaimedOutputsStay) {
    struct Case {
        const char* name;
        DeferredTransform claim;
        bool retained;
        bool other_source;
        const char* uses;
        const char* claimed;
    };
    const std::vector<Case> cases = {
        {"retained too", split4, true, false, "2", "true"},
        {"other parts", DeferredTransform::SplitLastAxisIntoLeading{2}, false, false, "1", "false"},
        {"other source", split4, false, true, "1", "false"},
    };
    for (const Case& test : cases) {
        Split s({2, 32, 64}, transposed_left, block_matrix, test.claim);
        if (test.retained) s.retained.push_back(s.y);
        // The plan is copied out, edited and stored back as a new kind, so the rest of the
        // consumer's plan stays as the fixture built it.
        if (test.other_source)
            s.operations[1].kind = [&] {
                OperatorPlan plan = *s.operations[1].operator_plan();
                plan.deferred_inputs[0]->source = s.z;
                return MidOperationKind(plan);
            }();
        // Installed after the fixture is built, so the single expected event comes from the
        // decision itself.
        log::CaptureReceiver capture;
        const log::ScopedReceiver installed(capture);
        const auto deferred = s.defer();
        ASSERT_TRUE(deferred.has_value()) << test.name;
        EXPECT_FALSE(*deferred) << test.name;
        EXPECT_TRUE(s.state.deferred_values.empty()) << test.name;
        EXPECT_FALSE(s.unmaterialized(s.y)) << test.name;
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 1u) << test.name;
        EXPECT_EQ(events[0].message,
                  "cannot defer fused output because its consumer contract is not exclusive");
        EXPECT_EQ(events[0].field("uses"), test.uses) << test.name;
        EXPECT_EQ(events[0].field("claimed"), test.claimed) << test.name;
    }
}

TEST(DeferFusedOutput, WidthMustSplitIntoTheParts) {
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    Split wide({2, 32, 96}, row_major, row_major);
    // Comparing with a bool also demands that a value is present. 96 divides into 4 parts of 24;
    // 90 leaves a remainder of 2, and that has to give false rather than an error.
    EXPECT_EQ(wide.defer(), true);
    Split odd({2, 32, 90}, row_major, row_major);
    EXPECT_EQ(odd.defer(), false);
    // Only the deferral of the first logs its storage choice.
    EXPECT_EQ(capture.events().size(), 1u);
}

TEST(DeferFusedOutput, MatrixUnitSourcesWithoutPanelExchangeAreUnpacked) {
    Split s({2, 32, 64}, transposed_left, row_major);
    ASSERT_EQ(s.defer(), true);
    const DeferredValue& record = s.state.deferred_values.at(s.y);
    // X holds ids 0 and 1, Y 2 and 3, Z 4, so the row-major copies are 5 and 6, and the record
    // points at them instead of X.
    EXPECT_EQ(record.shards, (std::vector{LowShardId(5), LowShardId(6)}));
    EXPECT_TRUE(s.state.shard(LowShardId(5)).tensor_type.format.layout.order.is_row_major());
    // One unpacking run is made per source shard. Run 1 belongs to batch entry 1, so it is queued
    // on tile 1, and it is attributed to the split and its output.
    ASSERT_EQ(s.state.kernel_runs.size(), 2u);
    EXPECT_EQ(s.state.kernel_runs[1].provenance(),
              (WorkProvenance{OperationId(7), s.y, WorkReason::OperatorKernel{}}));
    EXPECT_EQ(s.tiles[1].work, (std::vector{TileWork::kernel(KernelRunId(1))}));

    // 8 rows are no whole panel of TransposedLeft: nothing is deferred.
    Split short_rows({2, 8, 64}, transposed_left, row_major);
    EXPECT_EQ(short_rows.defer(), false);
    EXPECT_TRUE(short_rows.state.deferred_values.empty());
    // Still the five shards of the fixture: a refused deferral must not leave copies behind.
    EXPECT_EQ(short_rows.state.shards.size(), 5u);

    // A row-major source is read in place.
    Split plain({2, 32, 64}, row_major, row_major);
    ASSERT_EQ(plain.defer(), true);
    EXPECT_EQ(plain.state.deferred_values.at(plain.y).shards,
              plain.state.canonical[plain.x.index()]);
}

TEST(DeferFusedOutput, SourceWithoutColumnsAxisDoesNotFitThePlan) {
    Split s({2, 32, 64}, row_major, row_major);
    const LowShardId first = s.state.canonical[s.x.index()][0];
    // Overwriting the shape in the shard itself gives the source two axes where the plan expects
    // three. That is an error, unlike a width that does not divide, because the plan cannot
    // describe such a source.
    s.state.shards[first.index()].tensor_type.shape = TensorShape{64, 64};
    const auto deferred = s.defer();
    ASSERT_FALSE(deferred.has_value());
    EXPECT_EQ(deferred.error(), LowLoweringError::InvalidOperatorPlan{});
}

// X [2, 8, 64] held by column ranges; Y = X split into 2 heads of 32 columns,
// recorded as deferred over X's shards. Gathered panels land in a [8, 32]
// row-major shard on tile 0.
struct Panels : TestState {
    MidValueId x;
    MidValueId y;
    LowShardId destination;

    // Takes half-open column ranges, placed on consecutive tiles from 0, so at most two fit. They
    // need not cover all 64 columns, which lets a test leave a gap.
    explicit Panels(std::vector<std::pair<std::uint32_t, std::uint32_t>> columns) : TestState(2) {
        const TensorShape x_shape{2, 8, 64};
        std::vector<PlacedShard> shards;
        std::uint16_t tile = 0;
        for (const auto& [start, end] : columns) {
            TensorRegion region = whole(x_shape);
            region[2] = extent(2, start, end, end);
            shards.push_back({tile++, region});
        }
        x = value(f16_in(x_shape, row_major), shards);
        const TensorShape y_shape{4, 8, 32};
        y = value(f16_in(y_shape, row_major), {{0, whole(y_shape)}});
        // Written directly instead of through the decision, so the ranges may be ones a real
        // deferral might not accept. Y's own shard keeps its definition.
        state.deferred_values.emplace(y,
                                      DeferredValue{DeferredTransform::SplitLastAxisIntoLeading{2},
                                                    state.canonical[x.index()]});
        destination = shard(f16_in({8, 32}, row_major), {0, whole(TensorShape{8, 32})});
    }

    // The full 8 by 32 panel at one leading index. The index is not checked, so 4 gives a region
    // just past Y's last index, 3.
    static TensorRegion head(std::uint32_t index) {
        return {extent(0, index, index + 1, index + 1), extent(1, 0, 8, 8), extent(2, 0, 32, 32)};
    }
};

TEST(DeferredPanelMappings, PiecesCoverTheRegionFromTheDestinationOrigin) {
    Panels p({{0, 24}, {24, 64}});
    // With 2 parts, leading index 2 is batch 2 / 2 = 1 and part 2 % 2 = 0. Source regions keep X's
    // three axes, while destination regions drop the leading one and number rows and columns as
    // axes 0 and 1.
    const auto mappings = deferred_panel_mappings(p.state, p.y, Panels::head(2), p.destination);
    ASSERT_TRUE(mappings.has_value());
    // Head 2 is batch 1, columns [0, 32): 24 from the first shard, 8 from the second.
    const std::vector<ViewMapping> expected = {
        {{LowShardId(0), {extent(0, 1, 2, 2), extent(1, 0, 8, 8), extent(2, 0, 24, 24)}},
         {p.destination, {extent(0, 0, 8, 8), extent(1, 0, 24, 24)}}},
        {{LowShardId(1), {extent(0, 1, 2, 2), extent(1, 0, 8, 8), extent(2, 24, 32, 32)}},
         {p.destination, {extent(0, 0, 8, 8), extent(1, 24, 32, 32)}}},
    };
    EXPECT_EQ(*mappings, expected);

    // A value behind a deferred rearrangement reads through the same record.
    const MidValueId w = p.value(f16_in({4, 8, 32}, ElementOrder::amp(AmpOrder::Left)),
                                 {{1, whole(TensorShape{4, 8, 32})}});
    p.state.deferred_conversions.emplace(w, p.y);
    // W has its own order and lies on tile 1, yet the mappings must be identical: they depend on
    // the record reached through Y, not on W's storage.
    EXPECT_EQ(deferred_panel_mappings(p.state, w, Panels::head(2), p.destination), mappings);
}

TEST(DeferredPanelMappings, GapsForeignRegionsAndPlainValuesDoNotMap) {
    Panels gap({{0, 24}, {32, 64}});
    Panels whole_source({{0, 64}});
    struct Case {
        const char* name;
        Panels* panels;
        MidValueId value;
        TensorRegion region;
    };
    // Head 0 needs columns [0, 32), and the gap leaves [24, 32) without a holder. A partial cover
    // must be an error, since the destination would otherwise keep unwritten elements.
    const std::vector<Case> cases = {
        {"gap", &gap, gap.y, Panels::head(0)},
        {"outside", &whole_source, whole_source.y, Panels::head(4)},
        {"not deferred", &whole_source, whole_source.x, Panels::head(0)},
    };
    for (const Case& test : cases) {
        const auto mappings = deferred_panel_mappings(test.panels->state, test.value, test.region,
                                                      test.panels->destination);
        ASSERT_FALSE(mappings.has_value()) << test.name;
        EXPECT_EQ(mappings.error(), LowLoweringError::InvalidOperatorPlan{}) << test.name;
    }
    // This query reports an error for a value that is not deferred, whereas the physical exchange
    // check answers false.
    EXPECT_EQ(deferred_panel_benefits_from_word_exchange(whole_source.state, whole_source.x,
                                                         Panels::head(0), whole_source.destination)
                  .error(),
              LowLoweringError::InvalidOperatorPlan{});
}

TEST(GatherDeferredPanel, LocalPiecesAreCopiedAndRemoteOnesCollected) {
    for (const ExchangeOrder& order :
         {ExchangeOrder(ExchangeOrder::Semantic{}), ExchangeOrder(ExchangeOrder::Physical{})}) {
        Panels p({{0, 24}, {24, 64}});
        TransferMap transfers;
        TileCopies copies;
        TileCopies landed;
        WholeReceipts receipts;
        ASSERT_TRUE(gather_deferred_panel(p.state, p.y, Panels::head(2), p.destination, order,
                                          transfers, copies, landed, receipts)
                        .has_value());
        // The cut at column 24 leaves pieces of 24 and 8 columns, both whole words, so nothing has
        // to be cut out after the exchange in either order.
        EXPECT_TRUE(landed.empty());
        ASSERT_FALSE(copies.empty());
        for (const auto& [tile, copy] : copies) {
            EXPECT_EQ(tile, 0u);
            EXPECT_EQ(copy.source, LowShardId(0));
            EXPECT_EQ(copy.destination, p.destination);
        }
        ASSERT_EQ(transfers.size(), 1u);
        EXPECT_EQ(transfers.begin()->first.shard, LowShardId(1));
        EXPECT_EQ(
            transfers.begin()->second,
            (std::vector{ShardView{p.destination, {extent(0, 0, 8, 8), extent(1, 24, 32, 32)}}}));
        // Gathering collects work for the caller to append; it queues nothing on the tile itself.
        EXPECT_TRUE(p.tiles[0].work.empty());
    }
}

TEST(GatherDeferredPanel, RemotePiecesInsideWordsAreCutFromAWholeCopyAfterTheExchange) {
    // Head 0 reads columns [3, 32) of the second shard: rows of 29 elements
    // that start inside a word in both shards. The shard itself is whole words.
    Panels p({{0, 3}, {3, 64}});
    TransferMap transfers;
    TileCopies copies;
    TileCopies landed;
    WholeReceipts receipts;
    ASSERT_TRUE(gather_deferred_panel(p.state, p.y, Panels::head(0), p.destination,
                                      ExchangeOrder::Semantic{}, transfers, copies, landed,
                                      receipts)
                    .has_value());
    ASSERT_EQ(transfers.size(), 1u);
    const auto& [source, destinations] = *transfers.begin();
    // The key is the view of the complete second shard, not the columns [3, 32) that head 0 needs.
    EXPECT_EQ(source, p.state.full_view(LowShardId(1)));
    ASSERT_EQ(destinations.size(), 1u);
    const LowShard& received = p.state.shard(destinations[0].shard);
    EXPECT_EQ(received.tile, 0u);
    EXPECT_EQ(received.extents, p.state.shard(LowShardId(1)).extents);
    EXPECT_EQ(destinations[0], p.state.full_view(received.id));
    // The 3-column local piece is also no whole number of words, but it is copied directly: the
    // word rule binds what travels between tiles.
    ASSERT_FALSE(copies.empty());
    for (const auto& [tile, copy] : copies) EXPECT_EQ(copy.source, LowShardId(0));
    ASSERT_FALSE(landed.empty());
    // These cuts read the received shard, so they are kept apart from `copies` and have to run
    // after the exchange has filled it.
    for (const auto& [tile, copy] : landed) {
        EXPECT_EQ(tile, 0u);
        EXPECT_EQ(copy.source, received.id);
        EXPECT_EQ(copy.destination, p.destination);
    }
}

TEST(GatherDeferredPanel, PhysicalOrderNeedsWholeWordPanels) {
    // Odd column splits leave pieces of 3-element rows: no raw panel move.
    Panels p({{0, 3}, {3, 64}});
    TransferMap transfers;
    TileCopies copies;
    TileCopies landed;
    WholeReceipts receipts;
    const auto gathered =
        gather_deferred_panel(p.state, p.y, Panels::head(0), p.destination,
                              ExchangeOrder::Physical{}, transfers, copies, landed, receipts);
    // The same split succeeds in the Semantic order through a whole copy. The Physical order has
    // no such fallback and must fail.
    ASSERT_FALSE(gathered.has_value());
    EXPECT_EQ(gathered.error(), LowLoweringError::InvalidOperatorPlan{});
}

TEST(DeferredSupportsPhysicalExchange, NeedsADeferredValueOfEvenWidthAndMatchingPanels) {
    Panels p({{0, 64}});
    EXPECT_FALSE(deferred_supports_physical_exchange(p.state, p.x, p.destination));
    // Row-major sources have no micro panels.
    EXPECT_FALSE(deferred_supports_physical_exchange(p.state, p.y, p.destination));

    // The record refers to the shard by id, so changing the type in place is enough for the next
    // query to see a source with panels.
    const LowShardId source = p.state.canonical[p.x.index()][0];
    p.state.shards[source.index()].tensor_type = f16_in({2, 8, 64}, transposed_left);
    const LowShardId panels =
        p.shard(f16_in({8, 32}, block_matrix), {0, whole(TensorShape{8, 32})});
    EXPECT_TRUE(deferred_supports_physical_exchange(p.state, p.y, panels));

    // Source and destination still match; Y's width of 31 alone turns the answer to false.
    const LowShardId first_y = p.state.canonical[p.y.index()][0];
    p.state.shards[first_y.index()].tensor_type.shape = TensorShape{4, 8, 31};
    EXPECT_FALSE(deferred_supports_physical_exchange(p.state, p.y, panels));
}

}  // namespace
}  // namespace zelk::codegen::low
