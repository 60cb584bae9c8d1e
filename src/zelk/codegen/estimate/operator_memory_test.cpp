#include "zelk/codegen/estimate/operator_memory.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/codegen/graph/test_printing.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::estimate {
namespace {

using enum MemoryClass;
using enum OperandMaterialization;

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

// One tile holding the whole tensor, so a shard is the tensor's bytes.
TensorType whole(TensorShape shape, MemoryClass memory_class = Standard,
                 Precision precision = Precision::f16()) {
    Layout layout = Layout::row_major(TensorTiling::replicated(1));
    layout.memory_class = memory_class;
    return TensorType(std::move(shape), precision, std::move(layout));
}

// A tiling of an axis the tensor does not have: the layout does not resolve.
TensorType unresolved(MemoryClass memory_class) {
    Layout layout = Layout::row_major(TensorTiling::sharded(TensorAxis::from_start(3), 2));
    layout.memory_class = memory_class;
    return TensorType(TensorShape{10}, Precision::f16(), std::move(layout));
}

OperandRequirement requirement(const TensorType& tensor, OperandMaterialization materialization,
                               std::uint32_t tail = 0) {
    return OperandRequirement(tensor.format, 8)
        .with_materialization(materialization)
        .with_access_tail(tail);
}

OperatorRequirements requirements(const std::vector<TensorType>& inputs,
                                  const std::vector<OperandMaterialization>& materializations,
                                  const TensorType& output, MemorySpaceRequirements space = {}) {
    std::vector<OperandRequirement> operands;
    for (std::size_t i = 0; i < materializations.size(); ++i) {
        operands.push_back(requirement(inputs[i], materializations[i]));
    }
    return OperatorRequirements{std::move(operands), requirement(output, Complete),
                                OutputAliasing::Fresh{}, std::move(space)};
}

OperatorDispatch pointwise() {
    return OperatorDispatch::Pointwise{TileKernelSpec::Add{}, PointwiseInputMapping::TileLocal};
}

GemmKernelFamily f16_family() {
    return {Precision::f16(), AccumulationPrecision::F32, GemmWeightLoad::Standard};
}

OperatorDispatch output_stationary(GemmOrientation orientation, std::uint32_t bi,
                                   std::uint32_t bc) {
    return OperatorDispatch::BlockedGemm{{f16_family(),
                                          {{bi, bc},
                                           orientation,
                                           {1, 1},
                                           GridOrder::ColumnsFast,
                                           GemmDistribution::OutputStationary{}}}};
}

OperatorDispatch parallel_reduction(GemmOrientation orientation, std::uint32_t bc,
                                    GemmResultGrid result, GemmGrid grid,
                                    ReductionStaging staging) {
    return OperatorDispatch::BlockedGemm{{f16_family(),
                                          {{64, bc},
                                           orientation,
                                           result,
                                           GridOrder::ColumnsFast,
                                           GemmDistribution::ParallelReduction{{grid, staging}}}}};
}

OperatorDispatch attention(AttentionBlocking blocking, AttentionPadding padding) {
    return OperatorDispatch::Attention{{f16_family(), blocking, padding}};
}

TEST(OperatorMemoryEstimate, PointwiseAndSplitHeadsHoldOnlyTheOperandsReadWhole) {
    const TensorType output = whole({2048});
    const std::vector<TensorType> inputs = {whole({1024}), whole({1024}, Interleaved)};
    struct Case {
        std::vector<OperandMaterialization> materializations;
        MemoryUsage live;
    };
    const std::vector<Case> cases = {
        {{Complete, Complete}, {6144, 2048}},
        {{Complete, DispatchSlices}, {6144, 0}},
        {{DispatchSlices, Complete}, {4096, 2048}},
        {{Complete}, {6144, 0}},  // no requirement for the second input
    };
    for (const OperatorDispatch& dispatch :
         {pointwise(), OperatorDispatch(OperatorDispatch::SplitHeads{})}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", dispatch, c.materializations));
            const MemoryEstimate estimate = operator_memory_estimate(
                dispatch, requirements(inputs, c.materializations, output), inputs, output);
            EXPECT_EQ(estimate, (MemoryEstimate{c.live, {}, c.live, 0}));
        }
    }
}

// A head split holds as a temporary the whole input shards tile lowering may
// land on a tile, beyond the largest input and output shards it holds live.
// x is F32, cut by rows into two shards on tiles 0 and 1 unless said
// otherwise; head h lies on tile h.
TEST(OperatorMemoryEstimate, SplitHeadsHoldsWhatALandingTileNeedsBeyondItsShards) {
    const Precision f32 = Precision::f32();
    const auto rows_cut = [](ElementOrder order, MemoryClass memory_class = Standard) {
        return Layout{std::move(order), TensorTiling::sharded(TensorAxis::from_end(2), 2),
                      memory_class};
    };
    const ElementOrder blocks = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
    struct Case {
        const char* name;
        TensorType input;
        TensorType output;
        MemoryUsage live;
        MemoryUsage temporary;
        std::uint64_t largest_standard;
    };
    const std::vector<Case> cases = {
        // x on tile 0 alone (256 x 256 stored, 262144 bytes) lands on tile 1,
        // which holds only head 1 (256 x 112, 114688 bytes).
        {"whole input beside a head",
         TensorType({1, 208, 208}, f32, Layout::block_major_matrix(64, 1)),
         TensorType({2, 208, 104}, f32, Layout::attention_key(2, 1)), {376832, 0}, {}, 0},
        // Shards of x 64 x 48 (12288 bytes), heads 128 x 32 padded (16384):
        // head 1 starts 8 columns into a block of tile 0's shard, which lands
        // on tile 1 beside its own two shards.
        {"one order, head inside a column block", TensorType({1, 128, 48}, f32, rows_cut(blocks)),
         TensorType({2, 128, 24}, f32, Layout::attention_block_major_key_value(2, 1)),
         {28672, 0}, {12288, 0}, 12288},
        // In the input's class, beside the input alone.
        {"interleaved input", TensorType({1, 128, 48}, f32, rows_cut(blocks, Interleaved)),
         TensorType({2, 128, 24}, f32, Layout::attention_key(2, 1)), {16384, 12288}, {0, 12288},
         0},
        // A row-major source's pieces are not received whole.
        {"row-major input", TensorType({1, 128, 48}, f32, rows_cut(ElementOrder::row_major())),
         TensorType({2, 128, 24}, f32, Layout::attention_key(2, 1)), {28672, 0}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TensorType> inputs = {c.input};
        const MemoryEstimate estimate =
            operator_memory_estimate(OperatorDispatch::SplitHeads{},
                                     requirements(inputs, {Complete}, c.output), inputs, c.output);
        EXPECT_EQ(estimate, (MemoryEstimate{c.live, c.temporary, c.live.saturating_add(c.temporary),
                                            c.largest_standard}));
    }
}

// A head split out of row-major F16 shards holds the pieces it receives that
// are not whole words (`split_landing_bytes` has the cases); an input in the
// matrix unit's output order is split out of standard row-major copies of its
// shards, columns padded: x [1, 64, 130] on two tiles, copies of 32 x 192
// (12288 bytes). Head 1 starts 130 bytes into a row and lands widened by a
// column, 32 x 66 (4224 bytes), as head 0's rows of the other tile do.
TEST(OperatorMemoryEstimate, SplitHeadsHoldRowMajorPiecesLanded) {
    const Precision f16 = Precision::f16();
    const TensorType output(
        {2, 64, 65}, f16,
        Layout{ElementOrder::row_major(), TensorTiling::sharded(TensorAxis::from_end(3), 2),
               MemoryClass::Standard});
    const auto split = [&](const TensorType& input) {
        const std::vector<TensorType> inputs = {input};
        return operator_memory_estimate(OperatorDispatch::SplitHeads{},
                                        requirements(inputs, {Complete}, output), inputs, output);
    };
    const MemoryEstimate unpacked = split(TensorType({1, 64, 130}, f16, Layout::amp_output(2)));
    EXPECT_EQ(unpacked.temporary, (MemoryUsage{4224, 0}));
    EXPECT_EQ(unpacked.maximum_standard_temporary_allocation, 12288u);
    const MemoryEstimate row_major = split(TensorType({1, 64, 130}, f16, Layout::row_sharded(2)));
    EXPECT_EQ(row_major.temporary, (MemoryUsage{4224, 0}));
}

TEST(OperatorMemoryEstimate, ConversionHoldsBothTensors) {
    EXPECT_EQ(conversion_memory_estimate(whole({1024}), whole({512}, Interleaved)),
              (MemoryEstimate{{2048, 1024}, {}, {2048, 1024}, 0}));
}

// A staged rearrangement copies the pieces into row-major standard staging
// over the result's tiles, then reorders it into the result: the copy is
// temporary and contiguous. Other strategies write the result directly.
TEST(OperatorMemoryEstimate, StagedRearrangementHoldsARowMajorCopyOfTheResult) {
    const TensorType input = whole({128, 64});
    const Layout blocks{ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)),
                        TensorTiling::replicated(2), Interleaved};
    const TensorType output(TensorShape{128, 64}, Precision::f16(), blocks);
    const MemoryUsage live{16384, 16384};
    struct Case {
        ConversionStrategy strategy;
        std::uint64_t staging;
    };
    for (const Case& c :
         {Case{ConversionStrategy::StageLogicalThenTransform, 16384},
          Case{ConversionStrategy::DirectLogical, 0}, Case{ConversionStrategy::DirectRetile, 0}}) {
        SCOPED_TRACE(name(c.strategy));
        EXPECT_EQ(conversion_memory_estimate(input, output, c.strategy),
                  (MemoryEstimate{live, {c.staging, 0}, {16384 + c.staging, 16384}, c.staging}));
    }
}

TEST(AllocationMemory, AddsTheTailAndRoundsDistinctAllocationsToWholeElements) {
    using enum MemoryElementRequirement;
    const Precision f8 = Precision::f8f143(0);
    struct Case {
        TensorType tensor;
        AllocationRequirements requirement;
        MemoryUsage expected;
    };
    const std::vector<Case> cases = {
        {whole({10000}, Standard, f8), {8, 64, Any}, {10064, 0}},
        {whole({10000}, Standard, f8), {8, 64, Distinct}, {16384, 0}},
        {whole({10000}, Interleaved, f8), {8, 64, Distinct}, {0, 32768}},
        {whole({16384}, Standard, f8), {8, 0, Distinct}, {16384, 0}},
        {whole({16385}, Standard, f8), {128, 0, Distinct}, {32768, 0}},
        {whole({0}, Standard, f8), {8, 0, Distinct}, {0, 0}},
        // Rounding the unresolved sentinel up would wrap to almost nothing.
        {unresolved(Standard), {8, 0, Distinct}, {saturated, 0}},
        {unresolved(Interleaved), {8, 64, Distinct}, {0, saturated}},
        {unresolved(Standard), {8, 64, Any}, {saturated, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.tensor, c.requirement));
        EXPECT_EQ(allocation_memory(c.tensor, c.requirement), c.expected);
    }
    EXPECT_EQ(tensor_memory(whole({10000}, Interleaved, f8)), (MemoryUsage{0, 10000}));
}

MidValueId v(std::uint32_t index) {
    return MidValueId::from_index(index);
}

std::vector<MidValue> values_of(const std::vector<TensorType>& types) {
    std::vector<MidValue> values;
    for (std::uint32_t i = 0; i < types.size(); ++i) {
        values.push_back(MidValue{v(i), types[i], ValueId(i), v(i)});
    }
    return values;
}

TEST(ValueAllocation, UsesTheValuesMergedRequirementOrNone) {
    using enum MemoryElementRequirement;
    const Precision f8 = Precision::f8f143(0);
    const std::vector<MidValue> values =
        values_of({whole({10000}, Standard, f8), whole({3000}, Standard, f8),
                   whole({20000}, Interleaved, f8)});
    const AllocationRequirementMap requirements = {{v(1), {8, 0, Distinct}}};
    EXPECT_EQ(value_allocation(v(0), values, requirements), tensor_memory(values[0].tensor_type));
    EXPECT_EQ(value_allocation(v(1), values, requirements), (MemoryUsage{16384, 0}));
    EXPECT_EQ(maximum_standard_allocation({v(0), v(1), v(2)}, values, requirements), 16384u);
    EXPECT_EQ(maximum_standard_allocation({v(0), v(2)}, values, requirements), 10000u);
    EXPECT_EQ(maximum_standard_allocation({}, values, requirements), 0u);
    EXPECT_THROW((void)value_allocation(v(3), values, requirements), support::InvariantViolation);
}

TEST(AllocationRequirements, MergeEveryRequirementOnTheValuesItNames) {
    using enum MemoryElementRequirement;
    const TensorType tensor = whole({64});
    const auto operand = [&](AllocationRequirements allocation) {
        OperandRequirement requirement(tensor.format, allocation.alignment);
        requirement.allocation = allocation;
        return requirement;
    };
    // Three input requirements for two inputs; Input 3 names no input.
    const MemorySpaceRequirements space =
        MemorySpaceRequirements{}
            .with_distinct_elements({MemoryOperand::Input{1}, MemoryOperand::Output{}})
            .with_distinct_elements({MemoryOperand::Input{3}, MemoryOperand::Output{}});
    const OperatorRequirements operands{
        {operand({8, 0, Any}), operand({32, 16, Any}), operand({128, 128, Distinct})},
        operand({64, 0, Any}),
        OutputAliasing::Fresh{},
        space};
    MidOperation add{
        .source = std::nullopt,
        .inputs = {v(0), v(1)},
        .results = {v(2)},
        .kind = OperatorPlan::candidate(MidOperator::Add{}, pointwise(), operands, std::nullopt),
        .conversion_plan = std::nullopt,
        .metrics = {},
    };
    MidOperation rearrange{
        .source = std::nullopt,
        .inputs = {v(1)},
        .results = {v(3)},
        .kind = MidOperationKind::Rearrange{tensor.format.layout, tensor.format.layout},
        .conversion_plan =
            ConversionPlan{TileKernelSpec::Rearrange{tensor.format.layout, tensor.format.layout},
                           operand({16, 64, Any}),
                           operand({8, 0, Any}),
                           ConversionStrategy::DirectRetile,
                           {}},
        .metrics = {},
    };
    // A conversion without a result merges only its input.
    MidOperation dangling = rearrange;
    dangling.inputs = {v(4)};
    dangling.results = {};

    const AllocationRequirementMap expected = {
        {v(0), {8, 0, Any}}, {v(1), {32, 64, Distinct}}, {v(2), {64, 0, Distinct}},
        {v(3), {8, 0, Any}}, {v(4), {16, 64, Any}},
    };
    EXPECT_EQ(allocation_requirements(std::vector{add, rearrange, dangling}), expected);
    EXPECT_EQ(allocation_requirements(std::vector{dangling, rearrange, add}), expected);
    EXPECT_TRUE(allocation_requirements({}).empty());
}

// Normal: left [128, 256] x right [256, 192]; the result grid differs from the
// compute grid, so the reduction operand is the output's shard.
TEST(OperatorMemoryEstimate, ParallelReductionBufferGrowsWithTheStagedPartials) {
    const std::vector<TensorType> inputs = {whole({128, 256}), whole({256, 192})};
    const TensorType output = whole({128, 192});
    const std::uint64_t output_bytes = 128 * 192 * 2;
    struct Case {
        ReductionStaging staging;
        std::uint16_t inner_partitions;
        std::uint64_t operand_copies;
        std::uint64_t weight_slab;
    };
    // K blocks 4, column blocks 3: slab = ceil(4 / gk) x 64 x ceil(3 / 3) x 64 x 2.
    const std::vector<Case> cases = {
        {ReductionStaging::Streamed, 4, 3, 8192},
        {ReductionStaging::Complete, 4, 5, 8192},
        {ReductionStaging::Complete, 1, 2, 32768},
        {ReductionStaging::Complete, 2, 3, 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} gk {}", c.staging, c.inner_partitions));
        const OperatorDispatch dispatch = parallel_reduction(GemmOrientation::Normal, 64, {1, 1},
                                                             {2, 3, c.inner_partitions}, c.staging);
        const std::uint64_t partial = maximum_shard_bytes(gemm_partial_tensor(dispatch, output));
        ASSERT_LT(partial, saturated);
        const MemoryEstimate estimate = operator_memory_estimate(
            dispatch, requirements(inputs, {Complete, Complete}, output), inputs, output);
        EXPECT_EQ(estimate.temporary,
                  (MemoryUsage{output_bytes * c.operand_copies, c.weight_slab + partial}));
        // The remote partials' buffer, or a working buffer where it is smaller.
        EXPECT_EQ(estimate.maximum_standard_temporary_allocation,
                  output_bytes * std::max<std::uint64_t>(c.operand_copies - 2, 1));
        EXPECT_EQ(estimate.peak, estimate.live.saturating_add(estimate.temporary));
    }

    // A result grid equal to the compute grid reduces the partials themselves.
    const OperatorDispatch matching = parallel_reduction(GemmOrientation::Normal, 64, {2, 3},
                                                         {2, 3, 4}, ReductionStaging::Streamed);
    const std::uint64_t partial = maximum_shard_bytes(gemm_partial_tensor(matching, output));
    ASSERT_LT(partial, saturated);
    EXPECT_EQ(operator_memory_estimate(matching, requirements(inputs, {Complete, Complete}, output),
                                       inputs, output)
                  .temporary.standard,
              partial * 3);
}

// Swapped: the left-role operand is input 1 and the right-role operand input 0,
// whose inner axis is its last.
TEST(OperatorMemoryEstimate, ParallelReductionStagesSlicesOfTheLeftRoleOperand) {
    const TensorType right = whole({192, 256});
    const TensorType output = whole({1, 8});  // a reduction buffer smaller than the slice
    const OperatorDispatch dispatch = parallel_reduction(GemmOrientation::Swapped, 64, {1, 1},
                                                         {2, 3, 4}, ReductionStaging::Streamed);
    const std::uint64_t partial = maximum_shard_bytes(gemm_partial_tensor(dispatch, output));
    ASSERT_LT(partial, saturated);
    const std::uint64_t slab = 8192;
    const MemorySpaceRequirements apart = MemorySpaceRequirements{}.with_distinct_elements(
        {MemoryOperand::Input{1}, MemoryOperand::Output{}});
    struct Case {
        MemoryClass left_class;
        std::vector<OperandMaterialization> materializations;
        MemorySpaceRequirements space;
        MemoryUsage temporary;
        std::uint64_t largest;
    };
    // The left slice is 12800 bytes plus a 32-byte tail. Apart, the reduction's
    // three buffers each take a memory element of their own: the remote
    // partials stand for input 1, the working buffers for input 0 and the
    // output in turn over the rounds.
    const std::vector<Case> cases = {
        {Standard, {Complete, DispatchSlices}, {}, {12832, slab + partial}, 12832},
        {Standard, {Complete, DispatchSlices}, apart, {49152, slab + partial}, 16384},
        {Interleaved, {Complete, DispatchSlices}, apart, {49152, slab + 16384 + partial}, 16384},
        {Standard, {DispatchSlices, Complete}, apart, {49152, slab + partial}, 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.left_class, c.materializations, c.space));
        const std::vector<TensorType> inputs = {right, whole({64, 100}, c.left_class)};
        OperatorRequirements operands = requirements(inputs, c.materializations, output, c.space);
        operands.inputs[1] = operands.inputs[1].with_access_tail(32);
        const MemoryEstimate estimate =
            operator_memory_estimate(dispatch, operands, inputs, output);
        EXPECT_EQ(estimate.temporary, c.temporary);
        EXPECT_EQ(estimate.maximum_standard_temporary_allocation, c.largest);
    }
}

TEST(OperatorMemoryEstimate, ZeroPlanQuantitiesSaturateTheBuffersTheyDivide) {
    const std::vector<TensorType> inputs = {whole({128, 256}), whole({256, 192})};
    const TensorType output = whole({128, 192});
    const auto temporary = [&](const OperatorDispatch& dispatch) {
        return operator_memory_estimate(
                   dispatch, requirements(inputs, {Complete, Complete}, output), inputs, output)
            .temporary;
    };
    for (const GemmGrid grid : {GemmGrid{2, 3, 0}, GemmGrid{2, 0, 4}}) {
        SCOPED_TRACE(fmt::format("{}", grid));
        EXPECT_EQ(temporary(parallel_reduction(GemmOrientation::Normal, 64, {1, 1}, grid,
                                               ReductionStaging::Complete))
                      .interleaved,
                  saturated);
    }
    EXPECT_EQ(temporary(parallel_reduction(GemmOrientation::Normal, 0, {1, 1}, {2, 3, 4},
                                           ReductionStaging::Complete))
                  .interleaved,
              saturated);

    // A right operand without the axes the plan names cannot be sized either.
    const std::vector<TensorType> flat = {whole({128, 256}), whole({256})};
    EXPECT_EQ(
        operator_memory_estimate(parallel_reduction(GemmOrientation::Normal, 64, {1, 1}, {2, 3, 4},
                                                    ReductionStaging::Complete),
                                 requirements(flat, {Complete, Complete}, output), flat, output)
            .temporary.interleaved,
        saturated);

    // The weight panel divides the output's columns by the block's.
    const std::vector<TensorType> panelled = {whole({128, 256}), whole({256, 192})};
    EXPECT_EQ(operator_memory_estimate(output_stationary(GemmOrientation::Normal, 64, 0),
                                       requirements(panelled, {Complete, Complete}, output),
                                       panelled, output)
                  .temporary.interleaved,
              saturated);
}

// The right operand [256, 192] has its inner axis over four tiles, so the GEMM
// stages it through a panel: ceil(192 / 64) x 64 x 64 x 2 bytes.
TensorType split_inner_axis(TensorShape shape, Precision precision = Precision::f16()) {
    Layout layout = Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(2), 4));
    return TensorType(std::move(shape), precision, std::move(layout));
}

TEST(OperatorMemoryEstimate, OutputStationarySlicesItsFirstInputAndPanelsItsSecond) {
    const TensorType output = whole({128, 192});
    const std::uint64_t panel = 3 * 64 * 64 * 2;
    struct Case {
        GemmOrientation orientation;
        MemoryClass first_class;
        OperandMaterialization first;
        Precision second_precision;
        MemoryUsage temporary;
    };
    // The first input [128, 256] in 65536 bytes is sliced as ceil(65536 / 256) x 64 + 16.
    const std::vector<Case> cases = {
        {GemmOrientation::Normal, Standard, DispatchSlices, Precision::f32(), {16400, 0}},
        {GemmOrientation::Swapped, Standard, DispatchSlices, Precision::f32(), {16400, 0}},
        {GemmOrientation::Normal, Interleaved, DispatchSlices, Precision::f32(), {0, 16400}},
        {GemmOrientation::Normal, Standard, Complete, Precision::f16(), {0, panel}},
        {GemmOrientation::Normal, Standard, DispatchSlices, Precision::f16(), {16400, panel}},
        // The panel replaces the interleaved slice rather than adding to it.
        {GemmOrientation::Normal, Interleaved, DispatchSlices, Precision::f16(), {0, panel}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            fmt::format("{} {} {} {}", c.orientation, c.first_class, c.first, c.second_precision));
        const std::vector<TensorType> inputs = {whole({128, 256}, c.first_class),
                                                split_inner_axis({256, 192}, c.second_precision)};
        OperatorRequirements operands = requirements(inputs, {c.first, Complete}, output);
        operands.inputs[0] = operands.inputs[0].with_access_tail(16);
        const MemoryEstimate estimate = operator_memory_estimate(
            output_stationary(c.orientation, 64, 64), operands, inputs, output);
        EXPECT_EQ(estimate.temporary, c.temporary);
        EXPECT_EQ(estimate.maximum_standard_temporary_allocation, 0u);
    }
}

TEST(OperatorMemoryEstimate, OnlyOutputStationaryGemmsSliceAndPanelThatWay) {
    // Swapped, so input 0 is the right-role operand: a parallel reduction
    // stages no slices of it, while an output-stationary GEMM slices input 0
    // and panels input 1 whatever the orientation.
    const std::vector<TensorType> inputs = {whole({128, 256}), whole({256, 192})};
    const TensorType output = whole({128, 192});
    const OperatorRequirements operands = requirements(inputs, {DispatchSlices, Complete}, output);

    const OperatorDispatch reduction = parallel_reduction(GemmOrientation::Swapped, 64, {1, 1},
                                                          {2, 3, 4}, ReductionStaging::Streamed);
    const std::uint64_t partial = maximum_shard_bytes(gemm_partial_tensor(reduction, output));
    ASSERT_LT(partial, saturated);
    // Only the weight slab (K 256, 128 other rows), the partials and the reduction buffer.
    EXPECT_EQ(operator_memory_estimate(reduction, operands, inputs, output).temporary,
              (MemoryUsage{128 * 192 * 2 * 3, 8192 + partial}));

    EXPECT_EQ(operator_memory_estimate(output_stationary(GemmOrientation::Swapped, 64, 64),
                                       operands, inputs, output)
                  .temporary,
              (MemoryUsage{16384, 3 * 64 * 64 * 2}));

    for (const OperatorDispatch& dispatch :
         {pointwise(), OperatorDispatch(OperatorDispatch::SplitHeads{}),
          attention(AttentionBlocking::Flash{0, 0}, {0, 0})}) {
        SCOPED_TRACE(fmt::format("{}", dispatch));
        const MemoryEstimate estimate =
            operator_memory_estimate(dispatch, operands, inputs, output);
        EXPECT_EQ(estimate.temporary.interleaved, 0u);
        EXPECT_EQ(estimate.maximum_standard_temporary_allocation, 0u);
    }
}

TEST(OperatorMemoryEstimate, AttentionBlockBuffers) {
    const std::vector<TensorType> inputs = {whole({4, 128, 64}), whole({4, 256, 64}),
                                            whole({4, 256, 64})};
    const TensorType output = whole({4, 128, 64});
    const OperatorRequirements operands =
        requirements(inputs, {DispatchSlices, Complete, Complete}, output);
    struct Case {
        AttentionBlocking blocking;
        AttentionPadding padding;
        MemoryUsage temporary;
        std::uint64_t largest;
    };
    // 256 keys, 128 queries, 2-byte elements.
    const std::vector<Case> cases = {
        // 4 key blocks x 8 head panels over 4 query blocks: 8 panels a tile.
        // 64 x 128 x 2 + 8 x (64 x 16 x 2) x 2 + 32 x 80 x 2; 32 x 64 x 4.
        {AttentionBlocking::Flash{32, 64}, {64, 64}, {54272, 8192}, 0},
        // Keys X = 256 x 64 x 2 = 32768, scores Y = 32 x 272 x 2 = 17408 <= X: Y adds nothing.
        {AttentionBlocking::Materialized{32, 256},
         {64, 64},
         {32768 + 8 * 2048 * 2, 32 * 256 * 2},
         32768},
        // X = 256 x 16 x 2 = 8192 < Y; 4 key blocks x 2 head panels over 4 query blocks.
        {AttentionBlocking::Materialized{32, 256},
         {16, 16},
         {8192 + 2 * 2048 * 2 + 17408, 32 * 256 * 2},
         8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.blocking, c.padding));
        const MemoryEstimate estimate =
            operator_memory_estimate(attention(c.blocking, c.padding), operands, inputs, output);
        EXPECT_EQ(estimate.temporary, c.temporary);
        EXPECT_EQ(estimate.maximum_standard_temporary_allocation, c.largest);
        // The query, read as slices, is not live.
        EXPECT_EQ(estimate.live, (MemoryUsage{(128 + 256 + 256) * 64 * 4 * 2, 0}));
        EXPECT_EQ(estimate.peak, estimate.live.saturating_add(estimate.temporary));
    }
}

TEST(OperatorMemoryEstimate, AttentionReadsKeysAndElementsFromWhatIsPresent) {
    const TensorType output = whole({4, 128, 64});
    const OperatorDispatch flash = attention(AttentionBlocking::Flash{32, 64}, {64, 64});
    const auto standard = [&](const std::vector<TensorType>& inputs) {
        return operator_memory_estimate(flash, requirements(inputs, {}, output), inputs, output)
            .temporary.standard;
    };
    // No inputs: 2-byte elements and one key, so one key block over 4 query
    // blocks: 2 panels a tile.
    EXPECT_EQ(standard({}), 64 * 128 * 2 + 2 * 2048 * 2 + 32 * 80 * 2);
    // A rank-1 key input counts its only extent; 4-byte queries double every buffer.
    EXPECT_EQ(standard({whole({4, 128, 64}, Standard, Precision::f32()), whole({256})}),
              (64 * 128 * 2 + 8 * 2048 * 2 + 32 * 80 * 2) * 2);
}

TEST(GemmPanelBuffer, FollowsTheRightOperandsTilingClassAndInnerExtent) {
    using enum GemmOrientation;
    const TensorType output = whole({128, 192});
    Layout from_start = Layout::row_major(TensorTiling::sharded(TensorAxis::from_start(0), 4));
    from_start.memory_class = Interleaved;
    TensorType block_major = split_inner_axis({256, 192});
    block_major.format.layout.order = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
    struct Case {
        std::string name;
        OperatorDispatch dispatch;
        TensorType right;
        TensorType output;
        bool uses;
        bool repacks;
    };
    const std::vector<Case> cases = {
        {"pointwise", pointwise(), whole({256}), output, false, false},
        {"rank-1 right", output_stationary(Normal, 64, 64), whole({256}), output, true, true},
        {"rank-1 output", output_stationary(Normal, 64, 64), whole({256, 192}), whole({192}), true,
         true},
        {"split inner axis", output_stationary(Normal, 64, 64), split_inner_axis({256, 192}),
         output, true, true},
        {"block-major split inner axis", output_stationary(Normal, 64, 64), block_major, output,
         true, false},
        // Swapped reads the inner axis last; FromStart(0) names the same axis but never matches.
        {"swapped, interleaved", output_stationary(Swapped, 64, 64),
         [] {
             TensorType t = split_inner_axis({256, 192});
             t.format.layout.memory_class = Interleaved;
             return t;
         }(),
         output, false, false},
        {"from start, interleaved", output_stationary(Normal, 64, 64),
         TensorType({256, 192}, Precision::f16(), from_start), output, false, false},
        {"interleaved", output_stationary(Normal, 64, 64), whole({256, 192}, Interleaved), output,
         false, false},
        {"inner beyond the block", output_stationary(Normal, 64, 64), whole({256, 192}), output,
         true, true},
        {"inner within the block", output_stationary(Normal, 256, 64), whole({256, 192}), output,
         false, false},
        {"narrow output", output_stationary(Normal, 64, 64), whole({256, 16}), whole({128, 16}),
         false, false},
        // Swapped: inner extent 192 of the right operand's last axis, output rows 128.
        {"swapped inner beyond the block", output_stationary(Swapped, 64, 64), whole({256, 192}),
         output, true, true},
        {"swapped narrow output", output_stationary(Swapped, 64, 64), whole({256, 192}),
         whole({16, 192}), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gemm_uses_panel_buffer(c.dispatch, c.right, c.output), c.uses);
        EXPECT_EQ(gemm_requires_panel_repacking(c.dispatch, c.right, c.output), c.repacks);
    }
}

TEST(GemmExchangePhaseCount, CountsInnerBlocksOfTheLeftRoleOperand) {
    using enum GemmOrientation;
    const TensorType output = whole({128, 128});
    struct Case {
        std::string name;
        OperatorDispatch dispatch;
        std::vector<TensorType> inputs;
        std::uint64_t phases;
    };
    const std::vector<Case> cases = {
        {"normal", output_stationary(Normal, 256, 64), {whole({128, 1000}), whole({1000, 128})}, 4},
        {"normal, only the left operand",
         output_stationary(Normal, 256, 64),
         {whole({128, 1000})},
         4},
        {"swapped",
         output_stationary(Swapped, 256, 64),
         {whole({1000, 128}), whole({1000, 128})},
         4},
        {"swapped without its left operand",
         output_stationary(Swapped, 256, 64),
         {whole({128, 1000})},
         0},
        {"parallel reduction",
         parallel_reduction(Normal, 64, {1, 1}, {1, 1, 2}, ReductionStaging::Complete),
         {whole({128, 1000}), whole({1000, 128})},
         16},
        {"pointwise", pointwise(), {whole({128, 1000}), whole({1000, 128})}, 0},
        {"no inputs", output_stationary(Normal, 256, 64), {}, 0},
        {"zero inner block", output_stationary(Normal, 0, 64), {whole({128, 1000})}, saturated},
        {"swapped rank-1 left operand",
         output_stationary(Swapped, 256, 64),
         {whole({128, 1000}), whole({1000})},
         saturated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gemm_exchange_phase_count(c.dispatch, c.inputs, output), c.phases);
    }
}

}  // namespace
}  // namespace zelk::codegen::estimate
