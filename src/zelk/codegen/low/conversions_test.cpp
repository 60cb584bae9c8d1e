/*
 * Checks conversion lowering by building a graph with a single rearrangement, lowering it and
 * inspecting what the lowering state and the per-tile work lists then hold. The fixture takes its
 * copy pieces from the mapping planner, and some tests overwrite them by hand to reach one
 * particular branch or error. Kernel runs, local copies and exchange phases are compared with the
 * strategy under test, including their order on each tile. For planned retiles and staging, a
 * replay moves tagged bytes through the recorded copies and transfers, so a wrong offset, stride
 * or missing piece shows up as a wrong tag or write count.
 */
#include "zelk/codegen/low/conversions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/low/test_graph.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/codegen/storage/view_spans.hpp"

namespace zelk::codegen::low {
namespace {

using testing::f16;
using testing::work_lists;

// Pairs the type's format with the value 2, the same number the staged test expects as the
// allocation alignment of its kernels' input.
OperandRequirement requirement(const TensorType& type) { return OperandRequirement(type.format, 2); }

// A rearrangement of a [rows, 64] F16 tensor between two layouts, planned
// with `strategy` and the planner's mappings (or `mappings`).
struct Conversion {
    // The graph gets one operation, so the tests reach it as operations[0]. Its OperationId(4) is
    // unrelated to that position and is the id the provenance checks look for.
    Conversion(Layout from, Layout to, ConversionStrategy strategy, std::uint32_t rows = 8)
        : source(f16({rows, 64}, from)), result(f16({rows, 64}, to)) {
        input = graph.value(source);
        output = graph.derived(input, result);
        std::vector<ConversionMapping> mappings;
        // A local kernel needs no pieces. For the other strategies a planner failure leaves the
        // list empty instead of failing here, which is why some tests assert that the mappings are
        // not empty before they rely on them.
        if (strategy != ConversionStrategy::LocalKernel) {
            auto planned = plan_conversion_mappings(source.shape, Precision::f16(), from, to, strategy);
            if (planned) mappings = std::move(*planned);
        }
        graph.operation(MidOperationKind::Rearrange{from, to}, {input}, {output}, OperationId(4))
            .conversion_plan = ConversionPlan{TileKernelSpec::Rearrange{from, to}, requirement(source),
                                              requirement(result), strategy, std::move(mappings)};
    }

    ConversionPlan& plan() { return *graph.graph.operations[0].conversion_plan; }

    // Each call starts from a fresh state, so a test can edit the plan and lower again. The work
    // lists are not cleared between calls, so tests that look at them lower just once.
    std::expected<void, LowLoweringError> lower() {
        // The tile count has to match the four work lists created below, since the lowering
        // appends to them by tile.
        auto created = LoweringState::create(graph.graph, 4);
        EXPECT_TRUE(created.has_value());
        state = std::move(*created);
        const MidOperation& operation = graph.graph.operations[0];
        return lower_conversion(state, operation, operation.kind, tiles);
    }

    // Reduces a tile's work to its kinds in list order, which is what the ordering checks compare.
    std::vector<TileWork::Kind> kinds(std::uint16_t tile) const {
        std::vector<TileWork::Kind> result;
        for (const TileWork& work : tiles[tile].work) result.push_back(work.kind());
        return result;
    }

    TensorType source;
    TensorType result;
    testing::TestGraph graph;
    MidValueId input;
    MidValueId output;
    LoweringState state;
    std::vector<TileWorkList> tiles = work_lists(4);
};

// The two layouts cut the tensor across different axes. With 64 columns, columns4 gives each tile
// 16 of them, so a tile has to collect parts of its columns from the other tiles' rows while
// keeping the part it already holds.
const Layout rows4 = Layout::row_sharded(4);
const Layout columns4 = Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(1), 4));

TEST(LowConversions, ChecksThePlanAndArityFirst) {
    Conversion no_plan(rows4, columns4, ConversionStrategy::DirectRetile);
    no_plan.graph.graph.operations[0].conversion_plan.reset();
    EXPECT_EQ(fmt::format("{}", no_plan.lower().error()),
              "conversion operation is missing its selected plan");

    // Both the input count and the result count are wrong at first. The first error therefore
    // shows that inputs are checked before results, and removing the extra input lets the result
    // count be reported.
    Conversion two_inputs(rows4, columns4, ConversionStrategy::DirectRetile);
    auto& operation = two_inputs.graph.graph.operations[0];
    operation.inputs.push_back(operation.inputs[0]);
    operation.results.push_back(operation.results[0]);
    EXPECT_EQ(two_inputs.lower().error(), LowLoweringError::InvalidConversionPlan{});
    operation.inputs.pop_back();
    EXPECT_EQ(two_inputs.lower().error(), LowLoweringError::ResultArity{});
}

TEST(LowConversions, LocalKernelRunsOnEveryResultShard) {
    Conversion local(rows4, rows4, ConversionStrategy::LocalKernel);
    ASSERT_TRUE(local.lower().has_value());
    ASSERT_EQ(local.state.kernel_runs.size(), 4u);
    const auto results = *local.state.value_shards(local.output);
    // There is one shard per tile, so the tile number also serves as the index of the kernel run
    // and of the result shard.
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        const KernelRun& run = local.state.kernel_runs[tile];
        EXPECT_EQ(run.output.shard, results[tile]);
        EXPECT_EQ(run.inputs[0].views[0].shard, *local.state.local_shard(local.input, tile));
        EXPECT_EQ(run.kernel(), local.plan().kernel);
        // The last part of the requirement is empty: a plain local kernel asks for no memory
        // separation, unlike the staged kernels further down.
        EXPECT_EQ(run.requirements(),
                  KernelRequirements(KernelRequirements::Conversion{local.plan().input,
                                                                    local.plan().output, {}}));
        EXPECT_EQ(run.provenance(),
                  (WorkProvenance{OperationId(4), local.output, WorkReason::LayoutRearrangement{}}));
        EXPECT_EQ(local.tiles[tile].work, (std::vector{TileWork::kernel(KernelRunId(tile))}));
    }
}

// Replays the lowered copies and planned transfers on byte storage tagged by
// tensor element, and checks every destination data byte arrived exactly once.
void expect_replay_fills(const LoweringState& state, MidValueId source,
                         std::span<const LowShardId> destinations) {
    // Only data bytes are listed, so padding is neither tagged in the sources nor checked in the
    // destinations.
    const auto logical_bytes = [&](LowShardId id) {
        const LowShard& shard = state.shard(id);
        return *storage::logical_view_byte_spans(shard, state.logical_view(id));
    };
    std::map<LowShardId, std::vector<std::uint32_t>> bytes;  // tag + 1, 0 when unwritten
    std::map<LowShardId, std::vector<std::uint32_t>> writes;
    // Storage is created on first use, with a write counter of the same size beside it. References
    // into a std::map survive later insertions, which the copy step depends on when it holds a
    // source and a destination at once.
    const auto storage_of = [&](LowShardId id) -> std::vector<std::uint32_t>& {
        auto [entry, added] = bytes.try_emplace(id);
        if (added) {
            entry->second.assign(*storage::shard_storage_bytes(state.shard(id)), 0);
            writes[id].assign(entry->second.size(), 0);
        }
        return entry->second;
    };
    // Source data bytes: row-major element index within the value, times 2, plus the byte.
    const auto sources = state.value_shards(source);
    // Every source shard is tagged before anything is replayed. A copy that reads a byte nobody
    // filled moves a 0, and no tag is 0, so the final check catches it.
    for (const LowShardId id : *sources) {
        auto& storage = storage_of(id);
        const TensorRegion box = state.logical_view(id).extents;
        // Counts elements in the order the spans list them, which must be row-major within the
        // box. For a box of rows 2 to 4 and columns 0 to 64, element 70 is row 3, column 6, and
        // its first byte is tagged (3 * 64 + 6) * 2 + 0 + 1 = 397. The fixed 64 and the two bytes
        // per element tie this helper to the fixture's F16 tensors.
        std::uint32_t element = 0;
        std::uint32_t byte = 0;
        for (const storage::ByteSpan& span : logical_bytes(id)) {
            for (std::uint32_t b = 0; b < span.bytes; ++b) {
                const std::uint32_t row = box[0].start + element / (box[1].logical_end - box[1].start);
                const std::uint32_t column = box[1].start + element % (box[1].logical_end - box[1].start);
                storage[span.offset + b] = (row * 64 + column) * 2 + byte + 1;
                if (++byte == 2) {
                    byte = 0;
                    ++element;
                }
            }
        }
    }
    // Replays one rectangular copy; a contiguous one is passed as a single row with zero strides.
    // The at() calls turn an offset beyond a shard's storage into an exception, so a bad geometry
    // cannot slip through.
    const auto copy = [&](LowShardId from, std::uint32_t from_offset, LowShardId to,
                          std::uint32_t to_offset, std::uint32_t rows, std::uint32_t row_bytes,
                          std::uint32_t from_stride, std::uint32_t to_stride) {
        auto& source_bytes = storage_of(from);
        auto& destination_bytes = storage_of(to);
        for (std::uint32_t r = 0; r < rows; ++r)
            for (std::uint32_t b = 0; b < row_bytes; ++b) {
                const std::uint32_t d = to_offset + r * to_stride + b;
                destination_bytes.at(d) = source_bytes.at(from_offset + r * from_stride + b);
                ++writes[to].at(d);
            }
    };
    // Local copies are replayed before the exchanges whatever their order in the work lists. That
    // gives a valid result only when no copy reads bytes that an exchange delivers, so a lowering
    // that chained the two would fail the tag check.
    for (const LocalCopy& local : state.local_copies) {
        if (const auto* strided = local.pattern.get_if<LocalCopyPattern::Strided>())
            copy(local.source, local.source_offset, local.destination, local.destination_offset,
                 strided->rows, strided->row_bytes, strided->source_stride,
                 strided->destination_stride);
        else
            copy(local.source, local.source_offset, local.destination, local.destination_offset, 1,
                 local.bytes, 0, 0);
    }
    for (const ExchangePhase& phase : state.phases)
        for (const LogicalExchange& transfer : phase.transfers) {
            // Conversions must carry the planner's own geometry with each transfer, because the
            // replay takes its offsets and strides from there. A different order stops the helper
            // with a failure.
            const auto* planned = transfer.order.get_if<ExchangeOrder::Planned>();
            ASSERT_NE(planned, nullptr);
            const CopyGeometry& g = planned->geometry;
            // One transfer may serve several shards, and all of them receive the bytes at the same
            // offsets.
            for (const ShardView& destination : transfer.destinations)
                copy(transfer.source.shard, g.source_offset, destination.shard,
                     g.destination_offset, g.rows, g.row_bytes, g.source_stride,
                     g.destination_stride);
        }
    // Recomputes each tag from the destination's own box, so a byte passes only if it came from
    // the same tensor element. The write count must be exactly 1, which also exposes two pieces
    // that overlap while carrying equal data.
    for (const LowShardId id : destinations) {
        const auto& storage = storage_of(id);
        const TensorRegion box = state.logical_view(id).extents;
        std::uint32_t element = 0;
        std::uint32_t byte = 0;
        for (const storage::ByteSpan& span : logical_bytes(id)) {
            for (std::uint32_t b = 0; b < span.bytes; ++b) {
                const std::uint32_t row = box[0].start + element / (box[1].logical_end - box[1].start);
                const std::uint32_t column = box[1].start + element % (box[1].logical_end - box[1].start);
                EXPECT_EQ(storage[span.offset + b], (row * 64 + column) * 2 + byte + 1);
                EXPECT_EQ(writes[id][span.offset + b], 1u);
                if (++byte == 2) {
                    byte = 0;
                    ++element;
                }
            }
        }
    }
}

TEST(LowConversions, DirectRetileExchangesThenCopiesEveryPiece) {
    Conversion retile(rows4, columns4, ConversionStrategy::DirectRetile);
    ASSERT_TRUE(retile.lower().has_value());
    ASSERT_EQ(retile.state.phases.size(), 1u);
    EXPECT_EQ(retile.state.phases[0].provenance,
              (WorkProvenance{OperationId(4), retile.output, WorkReason::LayoutRearrangement{}}));
    EXPECT_FALSE(retile.state.local_copies.empty());
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        const auto kinds = retile.kinds(tile);
        ASSERT_FALSE(kinds.empty());
        // The exchange comes first on every tile and the pieces the tile already holds are copied
        // after it, with no kernel involved.
        EXPECT_EQ(kinds.front(), TileWork::Kind::Exchange);
        EXPECT_TRUE(std::all_of(kinds.begin() + 1, kinds.end(),
                                [](TileWork::Kind kind) { return kind == TileWork::Kind::LocalCopy; }));
    }
    expect_replay_fills(retile.state, retile.input, *retile.state.value_shards(retile.output));
}

TEST(LowConversions, StagedConversionsCopyExchangeThenRearrange) {
    const Layout blocks = Layout::block_major_matrix(16, 4);
    // The target is a block order, which plain copies do not produce here: the pieces are first
    // laid out row-major in staging shards, then a kernel on the same tile reorders them.
    Conversion staged(columns4, blocks, ConversionStrategy::StageLogicalThenTransform, 64);
    ASSERT_TRUE(staged.lower().has_value());
    const auto results = *staged.state.value_shards(staged.output);
    ASSERT_EQ(staged.state.kernel_runs.size(), results.size());
    std::vector<LowShardId> staging;
    // Kernel runs follow the order of the result shards, so one index pairs a run with its result
    // and its staging shard.
    for (std::size_t i = 0; i < results.size(); ++i) {
        const KernelRun& run = staged.state.kernel_runs[i];
        const LowShardId from = run.inputs[0].views[0].shard;
        staging.push_back(from);
        EXPECT_EQ(staged.state.shard(from).definition, ShardDefinition(ShardDefinition::Staging{}));
        EXPECT_EQ(staged.state.shard(from).tile, staged.state.shard(results[i]).tile);
        EXPECT_EQ(run.output.shard, results[i]);
        const auto* rearrange = run.kernel().get_if<TileKernelSpec::Rearrange>();
        ASSERT_NE(rearrange, nullptr);
        // Only the target layout is compared with the operation's, since the kernel reads the
        // staging shard and not the operation's input.
        EXPECT_EQ(rearrange->to, blocks);
        const auto* conversion = run.requirements().get_if<KernelRequirements::Conversion>();
        ASSERT_NE(conversion, nullptr);
        EXPECT_EQ(conversion->input.allocation.alignment, 2u);
        // A single group of distinct elements is requested for the kernel, where the local kernel
        // test expects none.
        EXPECT_EQ(conversion->memory_space.distinct_element_groups.size(), 1u);
    }
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        auto kinds = staged.kinds(tile);
        // Splitting the list at the first exchange pins the whole order: copies into staging, one
        // exchange, then kernels. A second exchange would land in the kernel part and fail.
        const auto exchange = std::find(kinds.begin(), kinds.end(), TileWork::Kind::Exchange);
        ASSERT_NE(exchange, kinds.end());
        EXPECT_TRUE(std::all_of(kinds.begin(), exchange,
                                [](TileWork::Kind kind) { return kind == TileWork::Kind::LocalCopy; }));
        EXPECT_TRUE(std::all_of(exchange + 1, kinds.end(),
                                [](TileWork::Kind kind) { return kind == TileWork::Kind::Kernel; }));
    }
    // The replay ends at the staging shards because it does not run kernels, so the block order of
    // the results is outside this check.
    expect_replay_fills(staged.state, staged.input, staging);

    // Only F16 row-major staging into a matrix-unit or matrix block order is rearranged.
    Conversion wrong(columns4, Layout::amp_output(4), ConversionStrategy::StageLogicalThenTransform, 64);
    // With pieces present, the error must come from the target order and not from an empty plan.
    // The checks after it show that the phase has already been added by then while no kernel has,
    // so a failed lowering leaves a partly filled state.
    ASSERT_FALSE(wrong.plan().mappings.empty());
    EXPECT_EQ(wrong.lower().error(), LowLoweringError::InvalidConversionPlan{});
    EXPECT_EQ(wrong.state.phases.size(), 1u);
    EXPECT_TRUE(wrong.state.kernel_runs.empty());
}

TEST(LowConversions, HandMadeMappingsFollowTheGeometry) {
    // One tile: every piece is local, so no phase.
    const Layout whole = testing::one_tile();
    Conversion local(whole, whole, ConversionStrategy::DirectLogical);
    // Each extent lists the axis, the start, the end of the data and the end of the storage. Equal
    // ends mean the box has no padding.
    const TensorRegion box{{0, 0, 8, 8}, {1, 0, 64, 64}};
    // The stride of 128 bytes is one full row, 64 elements of 2 bytes. Three rows of 8 bytes make
    // a strided copy of 24 bytes, while the single row below becomes a contiguous copy of 16.
    CopyGeometry rows;
    rows.rows = 3;
    rows.row_bytes = 8;
    rows.source_stride = 128;
    rows.destination_stride = 128;
    CopyGeometry single;
    single.rows = 1;
    single.row_bytes = 16;
    local.plan().mappings = {ConversionMapping{0, 0, box, 0, 0, box, box, {rows, single}}};
    ASSERT_TRUE(local.lower().has_value());
    EXPECT_TRUE(local.state.phases.empty());
    ASSERT_EQ(local.state.local_copies.size(), 2u);
    EXPECT_EQ(local.state.local_copies[0].bytes, 24u);
    EXPECT_EQ(local.state.local_copies[0].pattern,
              LocalCopyPattern(LocalCopyPattern::Strided{3, 8, 128, 128}));
    EXPECT_EQ(local.state.local_copies[1].bytes, 16u);
    EXPECT_EQ(local.state.local_copies[1].pattern, LocalCopyPattern(LocalCopyPattern::Contiguous{}));

    // 65536 * 65536 is 2^32, one more than a 32-bit byte count can hold, so the size must be
    // rejected and not wrap to 0.
    CopyGeometry huge;
    huge.rows = 65536;
    huge.row_bytes = 65536;
    local.plan().mappings[0].copies = {huge};
    EXPECT_EQ(local.lower().error(), LowLoweringError::IdOverflow{});
    // Without copies, the storage region is the only thing left to reject: it runs to column 65
    // while the shard stores 64.
    local.plan().mappings[0].copies = {};
    local.plan().mappings[0].source_storage = TensorRegion{{0, 0, 8, 8}, {1, 0, 64, 65}};
    EXPECT_EQ(local.lower().error(), LowLoweringError::InvalidConversionPlan{});
    // With the region restored, the shard index is the only wrong value: the one-tile result has
    // shard 0 and no shard 1.
    local.plan().mappings[0].source_storage = box;
    local.plan().mappings[0].destination_shard = 1;
    EXPECT_EQ(local.lower().error(), LowLoweringError::InvalidConversionPlan{});

    // Equal (source view, geometry) pairs become one transfer with both destinations.
    const Layout replicated = Layout::row_major(TensorTiling::replicated(3));
    Conversion multicast(whole, replicated, ConversionStrategy::DirectRetile);
    // The hand-made pieces share the source box and geometry and differ only in destination, which
    // is the condition for merging them into one transfer.
    multicast.plan().mappings = {ConversionMapping{0, 0, box, 1, 1, box, box, {single}},
                                 ConversionMapping{0, 0, box, 2, 2, box, box, {single}}};
    ASSERT_TRUE(multicast.lower().has_value());
    ASSERT_EQ(multicast.state.phases.size(), 1u);
    ASSERT_EQ(multicast.state.phases[0].transfers.size(), 1u);
    EXPECT_EQ(multicast.state.phases[0].transfers[0].destinations.size(), 2u);
}

// Kernels read padding as zeros, and neither direct strategy's pieces need
// reach it: a padded result is filled whole before anything writes it.
TEST(LowConversions, DirectConversionsZeroPaddedResultsFirst) {
    // 7 rows over 4 tiles in blocks of 2: the last tile stores one row of padding.
    const Layout padded = Layout::row_major(TensorTiling{
        4, 1, {AxisTiling(TensorAxis::from_end(2), 4, 2, Padding::Zero)}});
    const Layout everywhere = Layout::row_major(TensorTiling::replicated(4));
    for (const ConversionStrategy strategy :
         {ConversionStrategy::DirectLogical, ConversionStrategy::DirectRetile}) {
        // Names the strategy in any failure, since the same checks run for both.
        SCOPED_TRACE(static_cast<int>(strategy));
        Conversion conversion(everywhere, padded, strategy, 7);
        ASSERT_FALSE(conversion.plan().mappings.empty());
        ASSERT_TRUE(conversion.lower().has_value());
        std::size_t padded_results = 0;
        const auto results = conversion.state.value_shards(conversion.output);
        ASSERT_TRUE(results.has_value());
        for (const LowShardId id : *results) {
            const LowShard& result = conversion.state.shard(id);
            const std::vector<TileWork>& work = conversion.tiles[result.tile].work;
            ASSERT_FALSE(work.empty());
            // A shard without padding is fully covered by its pieces, so a fill would be wasted
            // work and the first item must not be a kernel.
            if (!conversion.state.shard_has_padding(id)) {
                EXPECT_NE(work.front().kind(), TileWork::Kind::Kernel);
                continue;
            }
            ++padded_results;
            ASSERT_EQ(work.front().kind(), TileWork::Kind::Kernel);
            const KernelRun& fill = conversion.state.kernel_runs.at(work.front().kernel_run().index());
            EXPECT_EQ(fill.kernel(), TileKernelSpec(TileKernelSpec::FillZero{}));
            // The fill covers the full view, data and padding alike, so it has to precede the
            // copies or it would erase them.
            EXPECT_EQ(fill.output, conversion.state.full_view(id));
            EXPECT_GT(work.size(), 1u);
        }
        // 7 rows in blocks of 2 split as 2, 2, 2 and 1, so exactly one shard has padding. The
        // equal kernel count then shows that the fill is the only kernel.
        EXPECT_EQ(padded_results, 1u);
        EXPECT_EQ(conversion.state.kernel_runs.size(), padded_results);
    }
}

// A linear layout gives a tile several shards; each result shard reads the
// input shard that holds its own box.
TEST(LowConversions, LocalKernelReadsTheInputShardOfItsOwnBox) {
    const Layout linear = Layout::row_major(TensorTiling::linear(2, 64));
    Conversion local(linear, linear, ConversionStrategy::LocalKernel);
    ASSERT_TRUE(local.lower().has_value());
    std::map<std::uint16_t, std::size_t> per_tile;
    for (const KernelRun& run : local.state.kernel_runs) {
        const LowShard& input = local.state.shard(run.inputs.at(0).views.at(0).shard);
        const LowShard& output = local.state.shard(run.output.shard);
        EXPECT_EQ(input.tile, output.tile);
        // The tile check alone would accept any shard of that tile. Equal extents prove that the
        // matching box was chosen.
        EXPECT_EQ(input.extents, output.extents);
        ++per_tile[output.tile];
    }
    // Guards the test itself: with one shard per tile there would be no choice to get wrong.
    EXPECT_GT(per_tile[0], 1u);
}

TEST(LowConversions, StagingDropsPadding) {
    LoweringState state;
    // The shard holds 10 elements of data in 16 of storage and is pushed by hand into an empty
    // state, on tile 2, so that keeping the tile can be told apart from defaulting to 0.
    const LowShardId padded = *state.push_shard(
        LowShard{{}, 2, TensorType({10}, Precision::f32(), Layout::row_sharded(1)),
                 TensorRegion{{0, 0, 10, 16}}, ShardDefinition::Value{MidValueId(0)}});
    const LowShard& staging = state.shard(*push_conversion_staging(state, padded));
    EXPECT_EQ(staging.tile, 2u);
    // The storage end drops from 16 to 10, so staging holds data only.
    EXPECT_EQ(staging.extents, (TensorRegion{{0, 0, 10, 10}}));
    EXPECT_EQ(staging.tensor_type,
              TensorType({10}, Precision::f32(), Layout::row_major(TensorTiling::replicated(1))));
    EXPECT_EQ(staging.definition, ShardDefinition(ShardDefinition::Staging{}));
}

}  // namespace
}  // namespace zelk::codegen::low
