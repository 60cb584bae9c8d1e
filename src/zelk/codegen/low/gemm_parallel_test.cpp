/*
 * Builds small lowering states by hand, lowers matrix products whose partial results are computed
 * on several tiles and then summed, and inspects what was recorded. `Gemm` is the shared harness:
 * values are created first, then their shards, then `lower` runs, and the checks read shards,
 * exchange phases, kernel runs and local copies back from `state` and `tiles`. `InnerSplit` and
 * `ColumnSplit` add ready-made products on top of it, while `Reduction` skips the product and
 * feeds finished partials straight to the summing step. The last test goes through
 * `lower_to_tiles` on a planned graph instead. Rejected inputs are expected to come back as error
 * values, not exceptions.
 */
#include "zelk/codegen/low/gemm_parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/test_graph.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {
namespace {

namespace log = support::log;
using testing::f16;

// The logical and the physical end are the same here, so the extent has no padding. Padded extents
// are spelled out with four fields instead, as in {1, 128, 150, 160}, where columns 150 to 159 are
// padding.
ShardExtent extent(std::uint16_t axis, std::uint32_t start, std::uint32_t end) {
    return {axis, start, end, end};
}

// Row-major in standard memory, its columns (the last axis) cut into
// `partitions` partitions dealt in blocks of `grain`.
Layout column_tiled(std::uint16_t partitions, std::uint32_t grain,
                    TensorAxis axis = TensorAxis::from_end(1)) {
    return {ElementOrder::row_major(),
            TensorTiling{partitions, 1, {AxisTiling(axis, partitions, grain, Padding::Zero)}},
            MemoryClass::Standard};
}

// Fills a requirement slot when there is no value to take a format from: the default output entry
// in `Gemm::lower` and the entry checks, which run without any values.
OperandRequirement any_requirement() {
    return OperandRequirement(TensorFormat{Precision::f16(), testing::one_tile()}, 8);
}

// Grids read {rows, columns, inner}, result grids {rows, columns} and block shapes {inner,
// columns}. So {1, 4, 2} with block {64, 48} means four column partitions, two partials to sum for
// each, and kernels of at most 64 inner rows by 48 columns.
BlockedGemmPlan parallel_plan(GemmGrid grid, GemmResultGrid result, GemmBlockShape block,
                              ReductionStaging staging = ReductionStaging::Complete,
                              GemmOrientation orientation = GemmOrientation::Normal) {
    return {GemmKernelFamily{Precision::f16(), AccumulationPrecision::F32, GemmWeightLoad::Standard},
            GemmGeometry{block, orientation, result, GridOrder::ColumnsFast,
                         GemmDistribution::ParallelReduction{{grid, staging}}}};
}

// A lowering state built shard by shard, values numbered from 0.
struct Gemm {
    // The tile count goes into both the work lists and the state, because `runs_on` indexes
    // `tiles` with the same tile numbers that the shards in `state` carry.
    explicit Gemm(std::uint16_t tile_count) : tiles(testing::work_lists(tile_count)) {
        state.tile_count = tile_count;
    }

    // `types` and `state.canonical` grow together, so one value index addresses both. The id is
    // the index of the type just pushed: the first call returns 0, the second 1.
    MidValueId value(TensorType type) {
        types.push_back(std::move(type));
        state.canonical.emplace_back();
        return MidValueId::from_index(static_cast<std::uint32_t>(types.size() - 1));
    }
    // The value must come from `value` first, since its index selects the type and the canonical
    // list. Shards join that list in call order, which the replica test relies on to show that
    // tile order, not list order, decides the column partition.
    LowShardId shard(MidValueId value, std::uint16_t tile, TensorRegion extents) {
        const auto id = state.push_shard(
            {{}, tile, types[value.index()], std::move(extents), ShardDefinition::Value{value}});
        state.canonical[value.index()].push_back(*id);
        return *id;
    }
    OperandRequirement requirement(MidValueId value) const {
        return OperandRequirement(types[value.index()].format, 8);
    }

    // Derives the requirements from the formats of the values themselves, so all ids must name
    // values made by `value`. With no results the output entry keeps the placeholder.
    std::expected<void, LowLoweringError> lower(const BlockedGemmPlan& plan,
                                                std::vector<MidValueId> inputs,
                                                std::vector<MidValueId> results) {
        OperatorRequirements requirements{{}, any_requirement(),
                                          OutputAliasing::Fresh{}, {}};
        for (const MidValueId input : inputs) requirements.inputs.push_back(requirement(input));
        if (!results.empty()) requirements.output = requirement(results[0]);
        // Runs after the loop because it replaces the entry the loop made for input 1. It
        // therefore needs at least two inputs whenever `right_requirement` is set.
        if (right_requirement) requirements.inputs[1] = *right_requirement;
        return lower(plan, std::move(inputs), std::move(results), requirements);
    }
    // Takes the requirements as given and reads no value, so it also works with ids that name
    // nothing. Both the entry checks and the swapped-orientation test need this form.
    std::expected<void, LowLoweringError> lower(const BlockedGemmPlan& plan,
                                                std::vector<MidValueId> inputs,
                                                std::vector<MidValueId> results,
                                                const OperatorRequirements& requirements) {
        // Id 9 is what the provenance checks compare against. The kind is a cast from f16 to f16,
        // not a product: the product is described by the plan passed beside the operation.
        operation.emplace(MidOperation{OperationId(9), std::move(inputs), std::move(results),
                                       MidOperationKind::CastPrecision{Precision::f16(), Precision::f16()}, {}, {}});
        return lower_parallel_reduction_gemm(state, *operation, plan, requirements, tiles);
    }

    // Walks the tile's work list in order, so the returned runs are in the order the tile is given
    // them. The pointers lead into `state.kernel_runs`, so collect them after lowering has
    // finished.
    std::vector<const KernelRun*> runs_on(std::uint16_t tile, bool gemm) const {
        std::vector<const KernelRun*> runs;
        for (const TileWork& work : tiles[tile].work) {
            if (work.kind() != TileWork::Kind::Kernel) continue;
            const KernelRun& run = state.kernel_runs[work.kernel_run().index()];
            // With `gemm` true this keeps the product kernels, with false every other kernel,
            // which is how the tests get at the reduction sums.
            if (gemm == (run.kernel().get_if<TileKernelSpec::Gemm>() != nullptr))
                runs.push_back(&run);
        }
        return runs;
    }
    // Dereferences without a check, so the run must be a product kernel, such as one returned by
    // `runs_on(tile, true)`.
    static const TileKernelSpec::Gemm& gemm(const KernelRun* run) {
        return *run->kernel().get_if<TileKernelSpec::Gemm>();
    }
    // Counts over the shards of all tiles, including the canonical ones that the test itself
    // pushed before lowering.
    std::size_t count(auto definition_matches) const {
        return std::count_if(state.shards.begin(), state.shards.end(), [&](const LowShard& shard) {
            return definition_matches(shard.definition);
        });
    }

    LoweringState state;
    std::vector<TileWorkList> tiles;
    std::vector<TensorType> types;
    // When set, stands in for the requirement of input 1 in the three-argument `lower`; the
    // overload with explicit requirements ignores it.
    std::optional<OperandRequirement> right_requirement;
    std::optional<MidOperation> operation;
};

bool is_exchange_staging(const ShardDefinition& definition) {
    return definition.get_if<ShardDefinition::ExchangeStaging>() != nullptr;
}

// A [16, 64 x inner] by [64 x inner, 32] product: left shard k holds inner
// rows [64k, 64k + 64) on tile k; the weights lie whole on tile `weights_tile`;
// the result lies whole on tile 0.
struct InnerSplit : Gemm {
    // There are enough tiles for both the compute tiles and the weights. With inner 4 and the
    // weights on tile 4 that is max(4, 5) = 5 tiles, so no compute tile owns the weights and all
    // four must receive them.
    InnerSplit(std::uint16_t inner, std::uint16_t weights_tile, Layout output_layout)
        : Gemm(static_cast<std::uint16_t>(std::max<std::uint16_t>(inner, weights_tile + 1))),
          inner_partitions(inner) {
        // 64 inner rows per shard match the block size used in `lower`, so each left shard is
        // exactly one kernel block. Four partitions give a depth of 256.
        const std::uint32_t depth = 64u * inner;
        left = value(f16({16, depth}, testing::one_tile()));
        right = value(f16({depth, 32}, testing::one_tile()));
        out = value(f16({16, 32}, std::move(output_layout)));
        for (std::uint16_t k = 0; k < inner; ++k)
            shard(left, k, {extent(0, 0, 16), extent(1, 64u * k, 64u * k + 64)});
        shard(right, weights_tile, {extent(0, 0, depth), extent(1, 0, 32)});
        shard(out, 0, {extent(0, 0, 16), extent(1, 0, 32)});
    }
    // Hides the base overloads of the same name, hence the qualified call inside. The grid asks
    // for one partial per left shard, all covering the whole result.
    std::expected<void, LowLoweringError> lower(
        ReductionStaging staging = ReductionStaging::Complete) {
        return Gemm::lower(parallel_plan({1, 1, inner_partitions}, {1, 1}, {64, 32}, staging),
                           {left, right}, {out});
    }

    std::uint16_t inner_partitions;
    MidValueId left, right, out;
};

TEST(LowParallelGemm, EntryChecksComeBeforeAnyShardIsRead) {
    const GemmBlockShape block{64, 32};
    const auto plan = [&](GemmGrid grid, GemmResultGrid result) {
        return parallel_plan(grid, result, block);
    };
    // Takes a grid that lowers successfully in other tests and changes only the distribution, so
    // the distribution alone has to cause the rejection.
    BlockedGemmPlan stationary = plan({1, 1, 2}, {1, 1});
    stationary.geometry.distribution = GemmDistribution::OutputStationary{};
    const MidValueId a = MidValueId(0), b = MidValueId(1), c = MidValueId(2);
    struct Case {
        BlockedGemmPlan plan;
        std::vector<MidValueId> inputs;
        std::vector<MidValueId> results;
        LowLoweringError error;
    };
    // The second and third rows share a plan with a single inner partition, yet the third, which
    // has no result, expects `ResultArity`. So the result count is checked before that part of the
    // plan. The remaining rows break one rule each: a third input, too few result rows, 4 inner
    // partitions for 2 x 3 = 6 result partitions, and an inner block of 0.
    const std::vector<Case> cases = {
        {stationary, {a, b}, {c}, LowLoweringError::InvalidOperatorPlan{}},
        {plan({1, 1, 1}, {1, 1}), {a, b}, {c}, LowLoweringError::InvalidOperatorPlan{}},
        {plan({1, 1, 1}, {1, 1}), {a, b}, {}, LowLoweringError::ResultArity{}},
        {plan({1, 1, 2}, {1, 1}), {a, b, c}, {c}, LowLoweringError::InvalidOperatorPlan{}},
        // Fewer result rows than row partitions.
        {plan({2, 1, 4}, {1, 1}), {a, b}, {c}, LowLoweringError::InvalidOperatorPlan{}},
        // Inner partitions below the 2 x 3 result partitions.
        {plan({1, 1, 4}, {2, 3}), {a, b}, {c}, LowLoweringError::InvalidOperatorPlan{}},
        {parallel_plan({1, 1, 2}, {1, 1}, {0, 32}), {a, b}, {c},
         LowLoweringError::InvalidOperatorPlan{}},
    };
    for (const Case& test : cases) {
        Gemm gemm(2);  // no values at all: reading one would fail otherwise
        // Requirements are passed explicitly because the other overload would look up the types of
        // ids 0 to 2, and this state holds none.
        const OperatorRequirements requirements{
            {any_requirement(), any_requirement()},
            any_requirement(), OutputAliasing::Fresh{}, {}};
        EXPECT_EQ(gemm.lower(test.plan, test.inputs, test.results, requirements), std::unexpected(test.error))
            << fmt::format("{}", test.plan);
        // A rejected plan must leave the state as it was, with no staging shard pushed.
        EXPECT_TRUE(gemm.state.shards.empty());
    }

    // Past the entry, a right operand of rank 1 is rejected, not indexed.
    Gemm rank1(2);
    // These values and shards exist so that lowering gets beyond the entry checks and reaches the
    // code that looks at the operands' axes.
    const auto left = rank1.value(f16({16, 64}, testing::one_tile()));
    const auto right = rank1.value(f16({64}, testing::one_tile()));
    const auto out = rank1.value(f16({16, 32}, column_tiled(1, 16)));
    rank1.shard(left, 0, {extent(0, 0, 16), extent(1, 0, 64)});
    rank1.shard(right, 1, {extent(0, 0, 64)});
    rank1.shard(out, 0, {extent(0, 0, 16), extent(1, 0, 32)});
    EXPECT_EQ(rank1.lower(plan({1, 1, 2}, {1, 1}), {left, right}, {out}).error(),
              LowLoweringError::InvalidOperatorPlan{});
}

TEST(LowParallelGemm, RemoteWeightsAreStagedOnceAndPartialsSummedByOneStage) {
    log::CaptureReceiver capture;
    // Installed before lowering so that the events logged on the way are captured; it stays in
    // place until the end of the test.
    const log::ScopedReceiver installed(capture);
    // Left shards lie on tiles 0 to 3, the weights on tile 4 and the row-major result on tile 0,
    // which is both a compute tile and the place of the sum.
    InnerSplit gemm(4, 4, column_tiled(1, 16));
    ASSERT_TRUE(gemm.lower().has_value()) << fmt::format("{:?}", gemm.lower().error());

    // One exchange staging shard per compute tile for the weights, plus the
    // packed remote buffer of the reduction.
    EXPECT_EQ(gemm.count(is_exchange_staging), 5u);
    // Two phases are needed because the first and the last are read below as different steps: the
    // weights go out before the products, the partials come in after them.
    ASSERT_GE(gemm.state.phases.size(), 2u);
    const ExchangePhase& weights = gemm.state.phases[0];
    EXPECT_EQ(weights.provenance,
              (WorkProvenance{OperationId(9), gemm.right, WorkReason::OperatorInput{1}}));
    EXPECT_EQ(weights.transfers.size(), 4u);
    // Weight transfers keep the semantic element order, whereas the partials of the reduction
    // further down move in physical order into flat buffers.
    for (const LogicalExchange& transfer : weights.transfers)
        EXPECT_EQ(transfer.order, ExchangeOrder(ExchangeOrder::Semantic{}));
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        const auto runs = gemm.runs_on(tile, true);
        ASSERT_EQ(runs.size(), 1u);
        // The 64 rows of the shard fit one block, so a single run starts the partial and nothing
        // accumulates into it.
        EXPECT_EQ(Gemm::gemm(runs[0]).mode, GemmKernelMode::Initialize);
        EXPECT_EQ(Gemm::gemm(runs[0]).inner_block, 64u);
        EXPECT_EQ(Gemm::gemm(runs[0]).output_columns, 32u);
        // The kernel must read the copy on its own tile, not the canonical shard on tile 4.
        const LowShard& staged = gemm.state.shard(runs[0]->inputs[1].views[0].shard);
        EXPECT_EQ(staged.tile, tile);
        EXPECT_TRUE(is_exchange_staging(staged.definition));
        // The row-major result cannot take the partial in place.
        const LowShard& partial = gemm.state.shard(runs[0]->output.shard);
        EXPECT_EQ(partial.definition, ShardDefinition::Staging{});
        EXPECT_EQ(partial.tensor_type.format.layout.order.amp_order(), AmpOrder::Output);
    }

    // Complete staging: initial, a remote buffer of three slots and a result.
    const auto sums = gemm.runs_on(0, false);
    ASSERT_EQ(sums.size(), 1u);
    const KernelRun& sum = *sums[0];
    EXPECT_EQ(sum.kernel(), TileKernelSpec(TileKernelSpec::ReductionSum{4}));
    // Input 0 of the sum is the seed taken from the partial on tile 0 itself, input 1 the buffer
    // filled by the exchange.
    const LowShardId initial = sum.inputs[0].views[0].shard;
    const LowShardId remote = sum.inputs[1].views[0].shard;
    // One partial has 16 x 32 = 512 elements. Of the four, one is local, so three slots, 1536
    // elements, arrive from other tiles. Both buffers have rank 1, as the sum works on packed
    // elements and not on rows and columns.
    EXPECT_EQ(gemm.state.shard(remote).extents, (TensorRegion{extent(0, 0, 3 * 512)}));
    EXPECT_EQ(gemm.state.shard(initial).extents, (TensorRegion{extent(0, 0, 512)}));
    EXPECT_EQ(gemm.state.shard(initial).tensor_type,
              f16({512}, Layout::row_major(TensorTiling::replicated(1))));
    const LowShardId result = sum.output.shard;
    const ExchangePhase& reduction = gemm.state.phases.back();
    EXPECT_EQ(reduction.provenance,
              (WorkProvenance{OperationId(9), gemm.out, WorkReason::OperatorInputs{}}));
    ASSERT_EQ(reduction.transfers.size(), 3u);
    // Slots lie back to back without overlap: slot 2 covers elements 1024 to 1535. Every transfer
    // writes to exactly one slot.
    for (std::uint32_t slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(reduction.transfers[slot].order, ExchangeOrder(ExchangeOrder::Physical{}));
        EXPECT_EQ(reduction.transfers[slot].destinations,
                  (std::vector{ShardView{remote, {{0, 512 * slot, 512 * slot + 512, 512 * slot + 512}}}}));
    }

    // Result tile: weights phase, partial product, reduction phase, seed
    // copies, the sum, then copies from the result buffer into the output.
    const auto& work = gemm.tiles[0].work;
    // Neighbouring items of the same kind are folded into one entry, so the check fixes the order
    // of the steps but not how many copies a step takes.
    std::vector<TileWork::Kind> kinds;
    for (const TileWork& item : work)
        if (kinds.empty() || kinds.back() != item.kind()) kinds.push_back(item.kind());
    EXPECT_EQ(kinds, (std::vector{TileWork::Kind::Exchange, TileWork::Kind::Kernel,
                                  TileWork::Kind::Exchange, TileWork::Kind::LocalCopy,
                                  TileWork::Kind::Kernel, TileWork::Kind::LocalCopy}));
    const LocalCopy& last = gemm.state.local_copies[work.back().local_copy_id().index()];
    EXPECT_EQ(last.source, result);
    EXPECT_EQ(last.destination, gemm.state.canonical[gemm.out.index()][0]);
    // Index 3 is the first seed copy because a single exchange, a single product run and a single
    // exchange come before it in this setup.
    const LocalCopy& seed = gemm.state.local_copies[work[3].local_copy_id().index()];
    EXPECT_EQ(seed.destination, initial);

    const auto events = capture.events();
    // Returns the first event with the message, or the end iterator, which is why each message is
    // asserted to exist before its fields are read.
    const auto find = [&](std::string_view message) {
        return std::find_if(events.begin(), events.end(),
                            [&](const auto& event) { return event.message == message; });
    };
    ASSERT_NE(find("prepared parallel GEMM partials"), events.end());
    // All four partials cover the same region, so they form one group, summed into the single
    // result shard.
    EXPECT_EQ(find("prepared parallel GEMM partials")->field("partial_groups"), "1");
    EXPECT_EQ(find("prepared parallel GEMM partials")->field("output_shards"), "1");
    EXPECT_EQ(find("prepared parallel GEMM partials")->field("result_column_partitions"), "1");
    ASSERT_NE(find("materialized packed parallel reduction"), events.end());
    EXPECT_EQ(find("materialized packed parallel reduction")->field("reduction_roots"), "1");
}

TEST(LowParallelGemm, StreamedStagesAlternateTheAccumulators) {
    struct Case {
        std::uint16_t inner;
        std::vector<bool> from_initial;  // per stage: the run reads initial
        bool final_from_initial;
    };
    // Streaming adds one incoming partial per stage, so n partials take n - 1 stages, each reading
    // the buffer the previous one wrote. Four partials go initial to result, back to initial, then
    // to result again, and end in `result`. Three partials take two stages and end in `initial`.
    for (const Case& test : {Case{4, {true, false, true}, false}, Case{3, {true, false}, true}}) {
        InnerSplit gemm(test.inner, test.inner, column_tiled(1, 16));
        ASSERT_TRUE(gemm.lower(ReductionStaging::Streamed).has_value());
        const auto sums = gemm.runs_on(0, false);
        ASSERT_EQ(sums.size(), test.from_initial.size());
        // The first stage gives the two buffers their names: it reads `initial` and writes
        // `result`. The later stages are compared with these ids.
        const LowShardId initial = sums[0]->inputs[0].views[0].shard;
        const LowShardId result = sums[0]->output.shard;
        // The remote buffer has room for one partial of 512 elements, where complete staging with
        // four partials needs three slots.
        EXPECT_EQ(gemm.state.shard(sums[0]->inputs[1].views[0].shard).extents,
                  (TensorRegion{extent(0, 0, 512)}));
        for (std::size_t k = 0; k < sums.size(); ++k) {
            // Two operands in every stage: the running sum and one new partial.
            EXPECT_EQ(sums[k]->kernel(), TileKernelSpec(TileKernelSpec::ReductionSum{2}));
            EXPECT_EQ(sums[k]->inputs[0].views[0].shard, test.from_initial[k] ? initial : result);
            EXPECT_EQ(sums[k]->output.shard, test.from_initial[k] ? result : initial);
        }
        // The copy into the output has to read the buffer written by the last stage; the other one
        // holds a sum that still lacks a partial.
        const LocalCopy& last = gemm.state.local_copies[gemm.tiles[0].work.back().local_copy_id().index()];
        EXPECT_EQ(last.source, test.final_from_initial ? initial : result);
    }
}

TEST(LowParallelGemm, CompatibleResultShardTakesThePartialInPlace) {
    // A result stored in AMP output order is what lets a product kernel write its partial straight
    // into the result shard, unlike the row-major results of the other tests.
    const Layout amp = Layout::amp_output_grid(32, 1, 1, 1, GridOrder::ColumnsFast);
    InnerSplit gemm(2, 2, amp);
    ASSERT_TRUE(gemm.lower().has_value());
    const LowShardId output = gemm.state.canonical[gemm.out.index()][0];
    EXPECT_EQ(gemm.runs_on(0, true)[0]->output.shard, output);
    // Tile 1 holds no shard of the result, so its partial still needs a shard of its own.
    EXPECT_NE(gemm.runs_on(1, true)[0]->output.shard, output);
    // The seed is read from the result shard and the sum written back over it.
    const auto& work = gemm.tiles[0].work;
    // The weights reach tile 0 by exchange from tile 2, so the first local copy found here is the
    // seed of the reduction and the last one the final write.
    std::vector<const LocalCopy*> copies;
    for (const TileWork& item : work)
        if (item.kind() == TileWork::Kind::LocalCopy) copies.push_back(&gemm.state.local_copies[item.local_copy_id().index()]);
    ASSERT_GE(copies.size(), 2u);
    EXPECT_EQ(copies.front()->source, output);
    EXPECT_EQ(copies.back()->destination, output);
}

TEST(LowParallelGemm, PanelsReadLocalWeightsInPlaceOrStageThem) {
    // Weights split by inner rows like the left operand, so every compute
    // tile holds its own; panels of 16 rows.
    struct Case {
        LocalOperandStaging staging;
        bool remote;
        std::size_t runs;
        std::uint32_t inner_block;
    };
    // Local weights read directly follow the 16-row panels: 64 / 16 = 4 runs. In the other two
    // rows one run takes the whole 64-row block, once because the local weights are treated like
    // remote ones and once because they are remote and staged.
    for (const Case& test : {Case{LocalOperandStaging::Direct, false, 4, 16},
                             Case{LocalOperandStaging::MatchRemote, false, 1, 64},
                             Case{LocalOperandStaging::Direct, true, 1, 64}}) {
        // Tiles 0 and 1 compute. Tiles 2 and 3 are used only in the remote case, where they hold
        // the weights for tiles 0 and 1.
        Gemm gemm(4);
        const auto left = gemm.value(f16({16, 128}, testing::one_tile()));
        const auto right = gemm.value(f16({128, 32}, testing::one_tile()));
        const auto out = gemm.value(f16({16, 32}, column_tiled(1, 16)));
        for (std::uint16_t k = 0; k < 2; ++k) {
            gemm.shard(left, k, {extent(0, 0, 16), extent(1, 64u * k, 64u * k + 64)});
            gemm.shard(right, test.remote ? k + 2 : k, {extent(0, 64u * k, 64u * k + 64), extent(1, 0, 32)});
        }
        gemm.shard(out, 0, {extent(0, 0, 16), extent(1, 0, 32)});
        // The 16 x 16 block-major order asked of the weights is where the panel height of 16 rows
        // comes from. Through `right_requirement` it applies to input 1 alone.
        OperandRequirement weights(
            TensorFormat{Precision::f16(),
                         Layout{ElementOrder::block_major(BlockMajorOrder::matrix(16, 16)),
                                TensorTiling::replicated(1), MemoryClass::Standard}},
            8);
        weights.local_staging = test.staging;
        gemm.right_requirement = weights;
        ASSERT_TRUE(gemm.lower(parallel_plan({1, 1, 2}, {1, 1}, {64, 32}), {left, right}, {out})
                        .has_value());

        // Staged to match remote weights, a local shard holding exactly the
        // left shard's rows is read in place, in runs of the whole block.
        const bool staged = test.remote;
        // The constant 1 is the packed remote buffer of the reduction, present in every case.
        // Remote weights add one staging shard for each of the two compute tiles.
        EXPECT_EQ(gemm.count(is_exchange_staging), (staged ? 2u : 0u) + 1u);
        for (std::uint16_t tile = 0; tile < 2; ++tile) {
            const auto runs = gemm.runs_on(tile, true);
            ASSERT_EQ(runs.size(), test.runs);
            for (std::size_t j = 0; j < runs.size(); ++j) {
                // The first run sets the partial and the later ones add to it. Initializing again
                // would drop the panels already summed.
                EXPECT_EQ(Gemm::gemm(runs[j]).mode,
                          j == 0 ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate);
                EXPECT_EQ(Gemm::gemm(runs[j]).inner_block, test.inner_block);
                const ShardExtent& rows = runs[j]->inputs[0].views[0].extents[1];
                // Runs step through the tile's inner rows without gaps. On tile 1 with panels of
                // 16, run 2 covers rows 64 + 32 = 96 up to 112.
                EXPECT_EQ(rows.start, 64u * tile + test.inner_block * j);
                EXPECT_EQ(rows.physical_end, 64u * tile + test.inner_block * (j + 1));
                // A shard defined by the value `right` is the canonical one, so equality here
                // means the weights are read in place.
                EXPECT_EQ(gemm.state.shard(runs[j]->inputs[1].views[0].shard).definition ==
                              ShardDefinition::Value{right},
                          !staged);
            }
        }
        // Local weights move by local copies, remote ones by the phase.
        const bool copies = std::any_of(gemm.tiles[1].work.begin(), gemm.tiles[1].work.end(),
                                        [](const TileWork& work) {
                                            return work.kind() == TileWork::Kind::LocalCopy;
                                        });
        // Tile 1 is inspected because tile 0 also carries the copies of the reduction. The
        // expected value is false in all three rows: weights are staged here only when remote, and
        // those arrive by exchange.
        EXPECT_EQ(copies, !test.remote && staged);
        // Without remote weights no phase is made for input 1, and the first phase is already the
        // one that gathers partials.
        EXPECT_EQ(gemm.state.phases.front().provenance.reason ==
                      WorkReason(WorkReason::OperatorInput{1}),
                  test.remote);
    }
}

// A [16, 128] by [128, N] product over `columns` column partitions and 2
// inner partitions: each inner half of the left operand is held by
// `columns` copies on the given tiles; the weights lie on the last tile.
struct ColumnSplit : Gemm {
    ColumnSplit(std::uint16_t tile_count, std::uint32_t logical_columns,
                std::uint32_t physical_columns, Layout output_layout,
                const std::vector<std::vector<std::uint16_t>>& copies)
        : Gemm(tile_count) {
        left = value(f16({16, 128}, testing::one_tile()));
        right = value(f16({128, logical_columns}, testing::one_tile()));
        out = value(f16({16, logical_columns}, std::move(output_layout)));
        // The order of the tiles in `copies[half]` becomes the order of the shards in the
        // canonical list of `left`, so a test can list replicas out of tile order.
        for (std::uint32_t half = 0; half < copies.size(); ++half)
            for (const std::uint16_t tile : copies[half])
                shard(left, tile, {extent(0, 0, 16), extent(1, 64 * half, 64 * half + 64)});
        // Weights and result share the same padded column extent. With 150 logical and 160
        // physical columns, the last 10 columns are padding.
        shard(right, tile_count - 1,
              {extent(0, 0, 128), {1, 0, logical_columns, physical_columns}});
        shard(out, 0, {extent(0, 0, 16), {1, 0, logical_columns, physical_columns}});
    }

    // Per compute tile, the column extent of its partial.
    std::map<std::uint16_t, ShardExtent> partial_columns() const {
        std::map<std::uint16_t, ShardExtent> columns;
        for (std::uint16_t tile = 0; tile < state.tile_count; ++tile)
            for (const KernelRun* run : runs_on(tile, true)) {
                // Keeps one extent per tile, so with several runs on a tile the last one's would
                // remain. Tiles without a product run get no entry.
                columns[tile] = run->output.extents[1];
                // The kernel's column count includes padding: a partial over {128, 150, 160}
                // computes 160 - 128 = 32 columns, not 22.
                EXPECT_EQ(gemm(run).output_columns, run->output.extents[1].physical_end -
                                                        run->output.extents[1].start);
            }
        return columns;
    }

    MidValueId left, right, out;
};

TEST(LowParallelGemm, ColumnPartitionsFollowTheGrainOrTheResultTiling) {
    const std::vector<std::vector<std::uint16_t>> copies = {{0, 1, 2, 3}, {4, 5, 6, 7}};
    // The layout has one partition, not four, so the columns are divided by its grain of 16. The
    // 160 physical columns make 10 grains, dealt 3, 3, 2, 2, which gives widths 48, 48, 32 and 32.
    // Only the last partition contains padding, with its logical end at 150.
    ColumnSplit dealt(9, 150, 160, column_tiled(1, 16), copies);
    ASSERT_TRUE(dealt.lower(parallel_plan({1, 4, 2}, {1, 4}, {64, 48}), {dealt.left, dealt.right},
                            {dealt.out})
                    .has_value());
    const auto columns = dealt.partial_columns();
    const std::vector<ShardExtent> expected = {
        {1, 0, 48, 48}, {1, 48, 96, 96}, {1, 96, 128, 128}, {1, 128, 150, 160}};
    for (std::uint16_t p = 0; p < 4; ++p) {
        EXPECT_EQ(columns.at(p), expected[p]);
        // Tiles 4 to 7 hold the second inner half, so tile p + 4 computes the other partial for
        // the same columns as tile p. Their extents must agree for the two to be summed.
        EXPECT_EQ(columns.at(p + 4), expected[p]);
    }

    // The same division into 48, 48, 32 and 32 columns with a block of only 32: the widest
    // partitions do not fit, and the plan is rejected instead of being split differently.
    ColumnSplit narrow(9, 150, 160, column_tiled(1, 16), copies);
    EXPECT_EQ(narrow.lower(parallel_plan({1, 4, 2}, {1, 4}, {64, 32}),
                           {narrow.left, narrow.right}, {narrow.out}),
              std::unexpected(LowLoweringError::InvalidOperatorPlan{}));

    // A result tiled into as many partitions as the grid: its own bounds.
    const Layout tiled = column_tiled(4, 16);
    ColumnSplit own(9, 150, 160, tiled, copies);
    ASSERT_TRUE(own.lower(parallel_plan({1, 4, 2}, {1, 4}, {64, 48}), {own.left, own.right}, {own.out})
                    .has_value());
    // Resolved for the logical shape, so the expected bounds come from the layout itself and not
    // from the grain division used above. Partition p belongs to tile p.
    const auto resolved = tiled.resolve(TensorShape{16, 150});
    ASSERT_TRUE(resolved.has_value());
    const auto own_columns = own.partial_columns();
    for (std::uint16_t p = 0; p < 4; ++p) {
        const AxisBounds bounds = *resolved->axis_bounds(1, p);
        EXPECT_EQ(own_columns.at(p), (ShardExtent{1, bounds.start, bounds.logical_end, bounds.physical_end}));
    }
}

TEST(LowParallelGemm, ReplicasServeColumnPartitionsInTileOrder) {
    const auto lower = [](ColumnSplit& gemm) {
        return gemm.lower(parallel_plan({1, 2, 2}, {1, 2}, {64, 32}), {gemm.left, gemm.right},
                          {gemm.out});
    };
    // Each inner half has two replicas, listed with the higher tile first. The lower tile still
    // gets partition 0: tiles 3 and 1 compute columns 0 to 31, tiles 7 and 5 columns 32 to 63.
    ColumnSplit gemm(9, 64, 64, column_tiled(1, 16), {{7, 3}, {5, 1}});
    ASSERT_TRUE(lower(gemm).has_value());
    const auto columns = gemm.partial_columns();
    EXPECT_EQ(columns.at(3).start, 0u);
    EXPECT_EQ(columns.at(7).start, 32u);
    EXPECT_EQ(columns.at(1).start, 0u);
    EXPECT_EQ(columns.at(5).start, 32u);

    // Two column partitions need exactly two replicas of each half; three are refused just like
    // one.
    for (const auto& copies : std::vector<std::vector<std::vector<std::uint16_t>>>{
             {{7, 3, 2}, {5, 1, 0}}, {{7}, {5}}}) {
        ColumnSplit wrong(9, 64, 64, column_tiled(1, 16), copies);
        EXPECT_EQ(lower(wrong), std::unexpected(LowLoweringError::InvalidOperatorPlan{}));
    }

    // Inner extents of 48 rows are no whole number of 64-row blocks: the
    // first copy in list order (partition 1's) is rejected before partition
    // 0's copy makes its partial.
    Gemm ragged(9);
    const auto left = ragged.value(f16({16, 96}, testing::one_tile()));
    const auto right = ragged.value(f16({96, 64}, testing::one_tile()));
    const auto out = ragged.value(f16({16, 64}, column_tiled(1, 16)));
    for (const auto& [tile, half] : {std::pair{7, 0}, {3, 0}, {5, 1}, {1, 1}})
        ragged.shard(left, static_cast<std::uint16_t>(tile),
                     {extent(0, 0, 16), extent(1, 48u * half, 48u * half + 48)});
    ragged.shard(right, 8, {extent(0, 0, 96), extent(1, 0, 64)});
    ragged.shard(out, 0, {extent(0, 0, 16), extent(1, 0, 64)});
    // Taken after the test's own shards are in place, so an equal count afterwards shows that
    // neither staged weights nor a partial was added before the rejection.
    const std::size_t shards = ragged.state.shards.size();
    EXPECT_EQ(ragged.lower(parallel_plan({1, 2, 2}, {1, 2}, {64, 32}), {left, right}, {out}),
              std::unexpected(LowLoweringError::InvalidOperatorPlan{}));
    EXPECT_EQ(ragged.state.shards.size(), shards);
}

TEST(LowParallelGemm, SwappedOrientationSwapsOnlyTheGemmRequirements) {
    // Input 0 holds the weights as [columns, inner], input 1 the left
    // operand as [inner, rows]; the result is [columns, rows].
    Gemm gemm(3);
    const auto weights = gemm.value(f16({32, 128}, testing::one_tile()));
    const auto left = gemm.value(f16({128, 16}, testing::one_tile()));
    // Counting from the end, axis 2 of this rank-2 result is axis 0, which carries the product's
    // columns when the orientation is swapped.
    const auto out = gemm.value(f16({32, 16}, column_tiled(1, 16, TensorAxis::from_end(2))));
    for (std::uint16_t k = 0; k < 2; ++k)
        gemm.shard(left, k, {extent(0, 64u * k, 64u * k + 64), extent(1, 0, 16)});
    gemm.shard(weights, 2, {extent(0, 0, 32), extent(1, 0, 128)});
    gemm.shard(out, 0, {extent(0, 0, 32), extent(1, 0, 16)});
    // Both inputs have f16 one-tile formats, so the differing last arguments, 8 and 16, are what
    // makes an exchange of the two requirements visible below.
    OperatorRequirements requirements{{gemm.requirement(weights), OperandRequirement(gemm.types[1].format, 16)},
                                      gemm.requirement(out), OutputAliasing::Fresh{}, {}};
    ASSERT_TRUE(gemm.lower(parallel_plan({1, 1, 2}, {1, 1}, {64, 32}, ReductionStaging::Complete,
                                         GemmOrientation::Swapped),
                           {weights, left}, {out}, requirements)
                    .has_value());
    // The weights are still what travels first, but they are now input 0 of the operation.
    EXPECT_EQ(gemm.state.phases[0].provenance.reason, WorkReason(WorkReason::OperatorInput{0}));
    const auto& run = *gemm.runs_on(1, true).at(0);
    const auto& kernel_inputs = std::get<KernelRequirements::Operator>(run.requirements().value).requirements.inputs;
    // The kernel takes the left operand first, so its requirements are in the opposite order to
    // the operation's.
    EXPECT_EQ(kernel_inputs[0], requirements.inputs[1]);
    EXPECT_EQ(kernel_inputs[1], requirements.inputs[0]);
    // The 32 columns of the partial are found on axis 0, and its AMP order is the transposed one
    // to match.
    EXPECT_EQ(run.output.extents[0], (ShardExtent{0, 0, 32, 32}));
    EXPECT_EQ(gemm.state.shard(run.output.shard).tensor_type.format.layout.order.amp_order(),
              AmpOrder::TransposedOutput);
    const auto& sum = *gemm.runs_on(0, false).at(0);
    // The sum does not tell left from right and keeps the requirements in the operation's own
    // order.
    EXPECT_EQ(std::get<KernelRequirements::Operator>(sum.requirements().value).requirements,
              requirements);
}

// Two partials of a [16, 32] region on tiles 1 and 2, summed into the
// given result shards on tile 0.
struct Reduction : Gemm {
    // `out` is the first value, so `types[0]` is its type. Result shards all go to tile 0 and
    // partials to tiles 1 and 2, so nothing to be summed is local to the result.
    explicit Reduction(const std::vector<TensorRegion>& outputs) : Gemm(3) {
        out = value(f16({16, 32}, testing::one_tile()));
        for (const TensorRegion& region : outputs) output.push_back(shard(out, 0, region));
        const TensorRegion whole{extent(0, 0, 16), extent(1, 0, 32)};
        for (std::uint16_t tile = 1; tile < 3; ++tile) {
            // Pushed straight into the state and not through `shard`, because a partial must not
            // appear among the canonical shards of `out`.
            const auto id = state.push_shard({{}, tile, types[0], whole, ShardDefinition::Staging{}});
            // Partials are grouped by the region they cover. Both cover the whole region, so they
            // end up as two contributors of one group.
            partials[whole].emplace_back(tile, state.full_view(*id));
        }
    }
    // `inner` is the number of contributors the reduction is told to expect; the default matches
    // the two partials made in the constructor.
    std::expected<void, LowLoweringError> reduce(std::uint16_t inner = 2) {
        const OperatorRequirements requirements{{}, requirement(out), OutputAliasing::Fresh{}, {}};
        return lower_packed_reduction(state, {OperationId(9), out, inner, ReductionStaging::Complete},
                                      partials, output, requirements, tiles);
    }

    MidValueId out;
    std::vector<LowShardId> output;
    PartialGroups partials;
};

TEST(LowParallelGemm, ReductionOverlapsMustTileEachRegionInWholeVectors) {
    // Split rows: each result shard gets its own buffers, run and copy; the
    // seed arrives through the phase, as no partial lies on tile 0.
    Reduction split({{extent(0, 0, 8), extent(1, 0, 32)}, {extent(0, 8, 16), extent(1, 0, 32)}});
    ASSERT_TRUE(split.reduce().has_value());
    EXPECT_EQ(split.runs_on(0, false).size(), 2u);
    ASSERT_EQ(split.state.phases.size(), 1u);
    // Two result shards times two partials each: four transfers in one shared phase.
    EXPECT_EQ(split.state.phases[0].transfers.size(), 4u);

    struct Case {
        std::vector<TensorRegion> outputs;
        std::uint16_t inner;
        bool ok;
    };
    // The first two rows cover the region exactly and differ only in where row 0 is cut: 16 + 16 +
    // 480 elements against 12 + 20 + 480, both 512. So it is the size of the pieces that decides.
    // The gap leaves 256 of the 512 elements unwritten, the double cover adds 256 too many, and
    // the last row expects three contributors where there are two.
    const std::vector<Case> cases = {
        // 16 elements pass, 12 do not.
        {{{extent(0, 0, 1), extent(1, 0, 16)}, {extent(0, 0, 1), extent(1, 16, 32)},
          {extent(0, 1, 16), extent(1, 0, 32)}},
         2, true},
        {{{extent(0, 0, 1), extent(1, 0, 12)}, {extent(0, 0, 1), extent(1, 12, 32)},
          {extent(0, 1, 16), extent(1, 0, 32)}},
         2, false},
        // A gap and a double cover.
        {{{extent(0, 0, 8), extent(1, 0, 32)}}, 2, false},
        {{{extent(0, 0, 16), extent(1, 0, 32)}, {extent(0, 8, 16), extent(1, 0, 32)}}, 2, false},
        // Contributors must match the inner partitions.
        {{{extent(0, 0, 16), extent(1, 0, 32)}}, 3, false},
    };
    for (const Case& test : cases) {
        Reduction reduction(test.outputs);
        const auto result = reduction.reduce(test.inner);
        EXPECT_EQ(result.has_value(), test.ok);
        if (!test.ok) {
            EXPECT_EQ(result, std::unexpected(LowLoweringError::InvalidOperatorPlan{}));
        }
    }
}

// A planned [16, 128] x [128, 32] product over 2 tiles: the left operand's
// inner halves on tiles 0 and 1, the weights and the result on tile 0.
testing::TestGraph parallel_graph(GemmGrid grid, GemmResultGrid result) {
    testing::TestGraph g;
    // A grain of 64 over 128 inner columns gives each of the two partitions one block, matching
    // the inner block size of the plan.
    const Layout inner_halves{ElementOrder::row_major(),
                              TensorTiling{2, 1, {AxisTiling(TensorAxis::from_end(1), 2, 64, Padding::Zero)}},
                              MemoryClass::Standard};
    // Created first, second and third, these are values 0, 1 and 2 of the graph; the rank-1 case
    // below relies on the right operand being value 1.
    const auto left = g.host_input("left", f16({16, 128}, inner_halves));
    const auto right = g.parameter("right", f16({128, 32}, testing::one_tile()));
    const auto out = g.value(f16({16, 32}, column_tiled(1, 16)));
    g.operation(OperatorPlan::candidate(
                    MidOperator::Gemm{{}, Precision::f16(), AccumulationPrecision::F32},
                    OperatorDispatch::BlockedGemm{parallel_plan(grid, result, {64, 32})},
                    g.requirements({left, right}, out), std::nullopt),
                {left, right}, {out}, OperationId(0));
    g.graph.outputs = {out};
    return g;
}

TEST(LowParallelGemm, DriverHandsParallelPlansOverAndMalformedOnesFail) {
    const auto program = lower_to_tiles(parallel_graph({1, 1, 2}, {1, 1}).graph, config::PipelineConfig(2));
    ASSERT_TRUE(program.has_value()) << fmt::format("{}", program.error());
    // A single sum over two partials shows that the driver took the parallel path and reduced once
    // for the whole result.
    const auto sums = std::count_if(program->kernel_runs.begin(), program->kernel_runs.end(),
                                    [](const KernelRun& run) {
                                        return run.kernel() == TileKernelSpec(TileKernelSpec::ReductionSum{2});
                                    });
    EXPECT_EQ(sums, 1);

    struct Case {
        std::string name;
        std::function<void(testing::TestGraph&)> change;
    };
    // The first change swaps the type after planning, so the plan and its requirements still
    // describe a rank-2 operand. The other two replace the whole graph: one asks for 3 inner
    // partitions where the left operand has 2 halves, the other for 2 column partitions where each
    // half exists once.
    const std::vector<Case> cases{
        {"right operand of rank 1",
         [](testing::TestGraph& g) { g.graph.values[1].tensor_type = f16({128}, testing::one_tile()); }},
        {"more inner partitions than partials", [](testing::TestGraph& g) { g = parallel_graph({1, 1, 3}, {1, 1}); }},
        {"replica group smaller than the column partitions",
         [](testing::TestGraph& g) { g = parallel_graph({1, 2, 2}, {1, 2}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = parallel_graph({1, 1, 2}, {1, 1});
        c.change(g);
        // Starts out as a different error, so the comparison below cannot pass by accident if
        // lowering throws and the assignment never happens.
        std::expected<LowProgram, LowLoweringError> lowered = std::unexpected(LowLoweringError::IdOverflow{});
        EXPECT_NO_THROW(lowered = lower_to_tiles(g.graph, config::PipelineConfig(2)));
        EXPECT_EQ(lowered.error(), LowLoweringError::InvalidOperatorPlan{});
    }
}

}  // namespace
}  // namespace zelk::codegen::low
