/*
 * Checks head splitting at three levels: the source rectangle of one output index, the mappings
 * between placed shards, and the phases, copies and kernel runs that lowering appends to the
 * state. The mapping tests place shards by hand in a TestState. The lowering tests build a
 * Splitting, which registers X, then Y, then the operation, and may be altered before lower()
 * reads it. Shard ids follow the order of registration, so literal ids and comparisons between two
 * states depend on that order. Which copy path was taken is read from the exchange order, the
 * kernel runs and the captured log events.
 */
#include "zelk/codegen/low/split_heads.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zelk/codegen/low/mapped_views.hpp"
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

const ElementOrder row_major = ElementOrder::row_major();
const ElementOrder transposed_left = ElementOrder::amp(AmpOrder::TransposedLeft);

TEST(SplitHeadSourceExtents, OutputIndexReadsItsBatchAndHeadColumns) {
    // X [2, 8, 64] with 4 heads: output index 5 is batch 1, head 1, columns [16, 32).
    const auto source = split_head_source_extents(
        {extent(0, 5, 6, 8), extent(1, 2, 6, 8), extent(2, 0, 16, 20)}, 4, 16);
    // 5 / 4 = 1 gives the batch and (5 mod 4) x 16 = 16 the first column. The output's padding
    // does not carry over: rows stored to 8 come back ending at 6, and columns stored to 20 end at
    // 32, not 36.
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->column_base, 16u);
    EXPECT_EQ(source->region,
              (TensorRegion{extent(0, 1, 2, 2), extent(1, 2, 6, 6), extent(2, 16, 32, 32)}));
}

TEST(SplitHeadSourceExtents, RejectsRegionsThatAreNotOneHeadOfOneIndex) {
    struct Case {
        const char* name;
        TensorRegion output;
        std::uint32_t heads;
        LowLoweringError expected;
    };
    // Each case breaks one precondition and keeps the others, so a failure points at a single
    // check. Zero heads must be caught before the index is divided by the head count, and 17
    // columns exceed the head width of 16 that the loop passes.
    const std::vector<Case> cases = {
        {"zero heads",
         {extent(0, 0, 1, 1), extent(1, 0, 8, 8), extent(2, 0, 16, 16)},
         0,
         LowLoweringError::InvalidOperatorPlan{}},
        {"two indexes",
         {extent(0, 0, 2, 2), extent(1, 0, 8, 8), extent(2, 0, 16, 16)},
         4,
         LowLoweringError::InvalidOperatorPlan{}},
        {"columns past the head",
         {extent(0, 0, 1, 1), extent(1, 0, 8, 8), extent(2, 0, 17, 17)},
         4,
         LowLoweringError::InvalidOperatorPlan{}},
        {"rank 2",
         {extent(0, 0, 1, 1), extent(1, 0, 8, 8)},
         4,
         LowLoweringError::InvalidOperatorPlan{}},
    };
    for (const Case& test : cases) {
        const auto source = split_head_source_extents(test.output, test.heads, 16);
        ASSERT_FALSE(source.has_value()) << test.name;
        EXPECT_EQ(source.error(), test.expected) << test.name;
    }
}

TEST(SplitHeadSourceExtents, ColumnBasePastThirtyTwoBitsOverflows) {
    // Head 2 of width 2^31 starts at column 2^32.
    const auto source = split_head_source_extents(
        {extent(0, 2, 3, 3), extent(1, 0, 1, 1), extent(2, 0, 1, 1)}, 4, 0x8000'0000u);
    // The output extents themselves are tiny; only the product 2 x 2^31 leaves the 32-bit range,
    // one past its largest value. It must be reported, since a wrapped base of 0 would read head
    // 0's columns instead.
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error(), LowLoweringError::IdOverflow{});
}

// The region of `shape` with axis `position` narrowed to [start, logical end)
// stored to `physical`.
TensorRegion narrowed(const TensorShape& shape, std::size_t position, std::uint32_t start,
                      std::uint32_t logical, std::uint32_t physical) {
    // The other axes stay whole and unpadded. Start and both ends count from the start of the
    // value, not of the shard, so (4, 8, 10) means indexes 4 to 7 followed by two stored padding
    // indexes.
    TensorRegion region = whole(shape);
    region[position] = extent(static_cast<std::uint16_t>(position), start, logical, physical);
    return region;
}

TEST(SplitHeadMappings, OneRectanglePerLogicalIndexFromTheLocalReplica) {
    // X [2, 8, 64] on tiles 0 and 1; Y [8, 8, 16] with indexes [0, 4) on tile
    // 0 and [4, 8) (stored to 10) on tile 1.
    TestState t(2);
    const TensorShape x_shape{2, 8, 64};
    const TensorShape y_shape{8, 8, 16};
    // X takes shard ids 0 and 1 and Y then takes 2 and 3, which the literal ids below rely on.
    // Both X shards hold the whole value, so only the tile can decide between them.
    const auto x = t.value(f16_in(x_shape, row_major), {{0, whole(x_shape)}, {1, whole(x_shape)}});
    const auto y = t.value(f16_in(y_shape, row_major), {{0, narrowed(y_shape, 0, 0, 4, 4)},
                                                        {1, narrowed(y_shape, 0, 4, 8, 10)}});
    const auto mappings = split_head_mappings(t.state, t.state.canonical[x.index()],
                                              t.state.canonical[y.index()], 4, 16);
    ASSERT_TRUE(mappings.has_value());
    // Four logical indexes per output shard make 8 mappings; the two padding indexes stored on
    // tile 1 get none.
    ASSERT_EQ(mappings->size(), 8u);
    // Index 5 is batch 1, head 1, and lies in Y's second shard on tile 1, so the source has to be
    // shard 1, the replica on that tile. Mapping 0 below is the counterpart on tile 0.
    const ViewMapping& fifth = (*mappings)[5];
    EXPECT_EQ(fifth.source,
              (ShardView{LowShardId(1),
                         {extent(0, 1, 2, 2), extent(1, 0, 8, 8), extent(2, 16, 32, 32)}}));
    EXPECT_EQ(
        fifth.destination,
        (ShardView{LowShardId(3), {extent(0, 5, 6, 6), extent(1, 0, 8, 8), extent(2, 0, 16, 16)}}));
    EXPECT_EQ((*mappings)[0].source.shard, LowShardId(0));
}

TEST(SplitHeadMappings, SingleHeadShardsShareTheirColumnPadding) {
    struct Case {
        const char* name;
        std::uint32_t source_columns;  // columns per source shard
        std::uint32_t output_stored;   // output columns stored
        std::uint32_t padding;         // added to both views
    };
    // Source shards store 8 columns of padding in each case. The views share the smaller amount:
    // 20 - 16 = 4 against 8 gives 4, and 28 - 16 = 12 against 8 gives 8. A 32-column shard holds
    // two heads, so neither view is widened: past its first head comes the next head's data, not
    // padding.
    const std::vector<Case> cases = {
        {"one head per shard", 16, 20, 4},
        {"output padded further", 16, 28, 8},
        {"two heads per shard", 32, 20, 0},
    };
    for (const Case& test : cases) {
        TestState t(1);
        const TensorShape x_shape{1, 8, 64};
        const TensorShape y_shape{4, 8, 16};
        std::vector<PlacedShard> sources;
        // Makes four shards for 16 columns and two for 32, which together cover all 64 logical
        // columns without overlap.
        for (std::uint32_t start = 0; start < 64; start += test.source_columns)
            sources.push_back({0, narrowed(x_shape, 2, start, start + test.source_columns,
                                           start + test.source_columns + 8)});
        const auto x = t.value(f16_in(x_shape, row_major), sources);
        const auto y = t.value(f16_in(y_shape, row_major),
                               {{0, narrowed(y_shape, 2, 0, 16, test.output_stored)}});
        const auto mappings = split_head_mappings(t.state, t.state.canonical[x.index()],
                                                  t.state.canonical[y.index()], 4, 16);
        ASSERT_TRUE(mappings.has_value()) << test.name;
        ASSERT_EQ(mappings->size(), 4u) << test.name;
        // Output index 1 is head 1, columns [16, 32). That is the whole second shard when shards
        // are 16 wide, but the latter half of the first shard when they are 32 wide.
        const ViewMapping& second = (*mappings)[1];
        EXPECT_EQ(second.source.extents[2], extent(2, 16, 32, 32 + test.padding)) << test.name;
        EXPECT_EQ(second.destination.extents[2], extent(2, 0, 16, 16 + test.padding)) << test.name;
    }
}

TEST(SplitHeadMappings, OutputShardsMustHaveThreeAxes) {
    TestState t(1);
    const auto x = t.value(f16_in({2, 8, 64}, row_major), {{0, whole(TensorShape{2, 8, 64})}});
    // 64 x 16 holds as many elements as X, so the rank is what makes this output unacceptable, not
    // its size.
    const auto y = t.value(f16_in({64, 16}, row_major), {{0, whole(TensorShape{64, 16})}});
    const auto mappings = split_head_mappings(t.state, t.state.canonical[x.index()],
                                              t.state.canonical[y.index()], 4, 16);
    ASSERT_FALSE(mappings.has_value());
    EXPECT_EQ(mappings.error(), LowLoweringError::InvalidOperatorPlan{});
}

// X split into 4 heads, lowered on two tiles: X whole on tile 0, Y's index
// ranges [0, 4) on tile 0 and [4, b x 4) on tile 1, `y_rows` rows each.
OperatorRequirements any_requirements(const TensorType& type) {
    // The same requirement serves input and result, taken from X's format even where a test gives
    // Y another element order.
    const OperandRequirement requirement(type.format, 8);
    return OperatorRequirements{{requirement}, requirement, OutputAliasing::Fresh{}, {}};
}

// Starts from a well-formed split when the shape divides by 4 and heads is left at 4. The members
// are public so that a test can spoil or replace one part before lowering.
struct Splitting : TestState {
    MidValueId x;
    MidValueId y;
    std::vector<MidOperation> operation;  // the one split

    Splitting(TensorShape x_shape, ElementOrder x_order, ElementOrder y_order,
              std::uint32_t heads = 4)
        : TestState(2) {
        x = value(f16_in(x_shape, x_order), {{0, whole(x_shape)}});
        // Divides by a fixed 4 rather than by `heads`, so a test can pass zero heads and still
        // construct Y. The heads argument reaches the operator alone.
        const TensorShape y_shape{x_shape[0] * 4, x_shape[1], x_shape[2] / 4};
        // The second shard starts at index 4, so a batch of 1 leaves it empty; a test with such an
        // X has to place Y's shards itself.
        y = value(f16_in(y_shape, y_order), {{0, narrowed(y_shape, 0, 0, 4, 4)},
                                             {1, narrowed(y_shape, 0, 4, y_shape[0], y_shape[0])}});
        operation.push_back(MidOperation{
            OperationId(6),
            {x},
            {y},
            OperatorPlan::candidate(MidOperator::SplitHeads{{heads}},
                                    OperatorDispatch::SplitHeads{},
                                    any_requirements(f16_in(x_shape, x_order)), std::nullopt),
            {},
            {}});
    }

    // The operator is looked up at the time of the call, so a change made to the operation after
    // construction is what gets lowered.
    auto lower() { return lower_split_heads(state, operation[0], *operation[0].op(), tiles); }
};

TEST(LowerSplitHeads, RejectsOperationsThatAreNoSplit) {
    struct Case {
        const char* name;
        TensorShape x_shape;
        std::uint32_t heads;
        std::function<void(Splitting&)> change;
        LowLoweringError expected;
    };
    const auto none = [](Splitting&) {};
    // Of the shape cases, 30 columns over 4 heads leave a remainder of 2, and 3 columns over 4
    // heads give a head width of 0. A surplus result is reported as ResultArity, unlike a surplus
    // input, which is an invalid plan.
    const std::vector<Case> cases = {
        {"another operator",
         {2, 8, 64},
         4,
         [](Splitting& s) {
             // The dispatch and requirements still describe a split, so the rejection has to come
             // from the operator itself.
             s.operation[0].kind = OperatorPlan::candidate(
                 MidOperator::Gelu{}, OperatorDispatch::SplitHeads{},
                 s.operation[0].operator_plan()->requirements, std::nullopt);
         },
         LowLoweringError::InvalidOperatorPlan{}},
        {"two inputs",
         {2, 8, 64},
         4,
         [](Splitting& s) { s.operation[0].inputs.push_back(s.x); },
         LowLoweringError::InvalidOperatorPlan{}},
        {"two results",
         {2, 8, 64},
         4,
         [](Splitting& s) { s.operation[0].results.push_back(s.x); },
         LowLoweringError::ResultArity{}},
        {"zero heads", {2, 8, 64}, 0, none, LowLoweringError::InvalidOperatorPlan{}},
        {"uneven heads", {2, 8, 30}, 4, none, LowLoweringError::InvalidOperatorPlan{}},
        {"empty heads", {2, 8, 3}, 4, none, LowLoweringError::InvalidOperatorPlan{}},
        {"rank 2 source",
         {2, 8, 64},
         4,
         [](Splitting& s) {
             // Only the shape in the shard's type changes, with the element count kept at 1024;
             // the shard's extents still have three axes.
             const LowShardId first = s.state.canonical[s.x.index()][0];
             s.state.shards[first.index()].tensor_type.shape = TensorShape{16, 64};
         },
         LowLoweringError::InvalidOperatorPlan{}},
    };
    for (const Case& test : cases) {
        Splitting s(test.x_shape, row_major, row_major, test.heads);
        test.change(s);
        const auto lowered = s.lower();
        ASSERT_FALSE(lowered.has_value()) << test.name;
        EXPECT_EQ(lowered.error(), test.expected) << test.name;
    }
}

// Lowered one output shard at a time, a split makes what lowering all its
// mappings at once makes.
TEST(LowerSplitHeads, ByOutputShardAsFromAllItsMappingsAtOnce) {
    struct Case {
        const char* name;
        TensorShape x_shape;
        ElementOrder y_order;
    };
    // Dividing 12 columns by 4 heads leaves 3 F16 columns, or 6 bytes, per output row. The last
    // case changes the element order between X and Y.
    const std::vector<Case> cases = {
        {"pieces travel as they are", {2, 8, 64}, row_major},
        {"rows of 6 bytes come out of whole copies", {2, 8, 12}, row_major},
        {"staged into another order", {2, 32, 64}, transposed_left},
    };
    for (const Case& test : cases) {
        Splitting streamed(test.x_shape, row_major, test.y_order);
        const auto lowered = streamed.lower();
        ASSERT_TRUE(lowered.has_value()) << test.name;
        // Built exactly like the first state, so both hand out the same ids and the records can be
        // compared directly.
        Splitting listed(test.x_shape, row_major, test.y_order);
        auto mappings = split_head_mappings(listed.state, listed.state.canonical[listed.x.index()],
                                            listed.state.canonical[listed.y.index()], 4,
                                            test.x_shape[2] / 4);
        ASSERT_TRUE(mappings.has_value()) << test.name;
        const WorkProvenance provenance{OperationId(6), listed.y, WorkReason::OperatorInputs{}};
        // The reason, the Semantic order and the flag must match what lower_split_heads uses on
        // this path, or the comparisons below fail for reasons unrelated to streaming.
        ASSERT_TRUE(lower_mapped_views(listed.state, std::move(*mappings), true,
                                       ExchangeOrder::Semantic{}, provenance, listed.tiles)
                        .has_value())
            << test.name;
        // Y has two shards, yet lowering them in turn must still end in one shared phase.
        ASSERT_EQ(streamed.state.phases.size(), 1u) << test.name;
        EXPECT_EQ(streamed.state.shards, listed.state.shards) << test.name;
        EXPECT_EQ(streamed.state.phases, listed.state.phases) << test.name;
        EXPECT_EQ(streamed.state.local_copies, listed.state.local_copies) << test.name;
        EXPECT_EQ(streamed.state.kernel_runs, listed.state.kernel_runs) << test.name;
        EXPECT_EQ(streamed.tiles, listed.tiles) << test.name;
    }
}

TEST(LowerSplitHeads, MatchingPanelsMoveRawAndPhysically) {
    // Both TransposedLeft: whole word pieces, one physical phase, no kernels.
    Splitting s({2, 32, 64}, transposed_left, transposed_left);
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    ASSERT_TRUE(s.lower().has_value());
    EXPECT_TRUE(s.state.kernel_runs.empty());
    // X's one shard and Y's two: the raw path adds no staging shard.
    EXPECT_EQ(s.state.shards.size(), 3u);
    ASSERT_EQ(s.state.phases.size(), 1u);
    EXPECT_EQ(s.state.phases[0].provenance,
              (WorkProvenance{OperationId(6), s.y, WorkReason::OperatorInputs{}}));
    EXPECT_EQ(s.state.phases[0].transfers.at(0).order, ExchangeOrder(ExchangeOrder::Physical{}));

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);  // the choice, the physical path, the phase
    EXPECT_EQ(events[0].message, "selected split-head exchange strategy");
    EXPECT_EQ(events[0].field("direct_panel_exchange"), "true");
    EXPECT_EQ(events[1].message, "lowering split transform as physical micro-panel exchange");
    // 8 output indexes of 32 rows: two 16-row pieces each.
    EXPECT_EQ(events[1].field("mappings"), "16");
}

TEST(LowerSplitHeads, OtherwiseUnpacksMatrixUnitInputsAndCopiesInLogicalOrder) {
    // Output rows split at 9: a 9-row piece is no whole number of words in
    // TransposedLeft panels, so the raw path is refused and X is unpacked.
    Splitting s({1, 32, 64}, transposed_left, transposed_left);
    const TensorShape y_shape{4, 32, 16};
    const TensorType y_type = f16_in(y_shape, transposed_left);
    // Replaces the shards under the same value id, because the operation already names s.y. The
    // second shard holds 23 logical rows, 9 to 31, and stores 32, up to row 41.
    s.state.canonical[s.y.index()] = {
        s.shard(y_type, {0, narrowed(y_shape, 1, 0, 9, 16)}, ShardDefinition::Value{s.y}),
        s.shard(y_type, {1, narrowed(y_shape, 1, 9, 32, 41)}, ShardDefinition::Value{s.y})};
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    ASSERT_TRUE(s.lower().has_value());

    const auto events = capture.events();
    ASSERT_FALSE(events.empty());
    // The logged choice is still true although the raw path is not taken: the formats match, and
    // it is the 9-row piece that rules the path out afterwards.
    EXPECT_EQ(events[0].field("direct_panel_exchange"), "true");
    for (const auto& event : events)
        EXPECT_NE(event.message, "lowering split transform as physical micro-panel exchange");
    // The first kernel run must be the unpacking, since it reads X's own shard. Its reason is
    // OperatorKernel, while the exchange that follows keeps OperatorInputs.
    const KernelRun& unpack = s.state.kernel_runs.at(0);
    EXPECT_EQ(unpack.provenance(),
              (WorkProvenance{OperationId(6), s.y, WorkReason::OperatorKernel{}}));
    EXPECT_EQ(unpack.inputs.at(0).views.at(0).shard, s.state.canonical[s.x.index()][0]);
    ASSERT_EQ(s.state.phases.size(), 1u);
    EXPECT_EQ(s.state.phases[0].transfers.at(0).order, ExchangeOrder(ExchangeOrder::Semantic{}));
    EXPECT_EQ(s.state.phases[0].provenance.reason, WorkReason(WorkReason::OperatorInputs{}));

    // A Left input is read in place: no unpacking.
    Splitting left({2, 32, 64}, ElementOrder::amp(AmpOrder::Left), row_major);
    ASSERT_TRUE(left.lower().has_value());
    // Kernel runs with other reasons are allowed here; only an unpacking run, known by its
    // OperatorKernel reason, would fail the test.
    for (const KernelRun& run : left.state.kernel_runs)
        EXPECT_NE(run.provenance().reason, WorkReason(WorkReason::OperatorKernel{}));
}

}  // namespace
}  // namespace zelk::codegen::low
