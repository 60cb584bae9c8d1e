/*
 * Pins the peaks that the sweep over a region reports, mostly against byte sums worked out by hand
 * for small regions. Helpers build values whose ids are their positions in one vector, and
 * operations whose reads, results and scratch are set directly; a test puts them in run order,
 * names the initial values and outputs, and compares the returned peaks. Many scenarios also run
 * the stepwise sweep and require equal results. A randomised test and one on malformed regions
 * rest on that comparison, down to the text of the failure. Further tests cover loop bodies, the
 * interleaved boundary and alias chains.
 */
#include "zelk/codegen/estimate/region_peaks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zelk/codegen/graph/test_printing.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::estimate {
namespace {

using enum MemoryClass;

// Shared by the whole file. Literals in the tests such as 162080, 424880 and 16384 are figures for
// this target, so picking another one means working the expected sums out again.
const target::HardwareMemoryConstraints constraints =
    target::HardwareTarget::Tavr.memory_constraints();

// The index is a position in a test's `values`, so an index past its end makes an id that no value
// has; the malformed regions use v(9) that way.
MidValueId v(std::uint32_t index) {
    return MidValueId::from_index(index);
}

// Values of the given byte sizes, one tile each, numbered in order.
std::vector<MidValue> values_of(const std::vector<std::pair<std::uint32_t, MemoryClass>>& sizes) {
    // The shape holds as many elements as the wanted bytes, in an eight-bit precision and on one
    // tile, so a size of 1000 is counted as 1000 bytes unless a requirement adds to it.
    std::vector<MidValue> values;
    for (std::uint32_t i = 0; i < sizes.size(); ++i) {
        Layout layout = Layout::row_major(TensorTiling::replicated(1));
        layout.memory_class = sizes[i].second;
        // The ids repeat the position i. The sweep indexes `values` by id, so an entry stored out
        // of order would be sized as another value.
        values.push_back(MidValue{
            v(i), TensorType(TensorShape{sizes[i].first}, Precision::f8f143(0), std::move(layout)),
            ValueId(i), v(i)});
    }
    return values;
}

// An operation that only reads and writes values, with the given scratch memory.
MidOperation operation(std::vector<MidValueId> inputs, std::vector<MidValueId> results,
                       MemoryUsage temporary = {}, std::uint64_t largest_temporary = 0) {
    // The cast is a filler kind: with no conversion plan and no operator plan, the sweep sees an
    // ordinary operation, whose inputs end lives and whose results start them. Helpers and tests
    // that need a repeat, a conversion or an operator replace `kind` afterwards.
    MidOperation op{
        .source = std::nullopt,
        .inputs = std::move(inputs),
        .results = std::move(results),
        .kind = {MidOperationKind::CastPrecision{Precision::f16(), Precision::f32()}},
        .conversion_plan = std::nullopt,
        .metrics = {},
    };
    // Total scratch and its largest single piece are set apart and nothing ties them together
    // here, so a test can pass {5, 6} with a largest piece of 4000 to see which number the sweep
    // uses.
    op.metrics.memory.temporary = temporary;
    op.metrics.memory.maximum_standard_temporary_allocation = largest_temporary;
    return op;
}

// A rearrangement of `from` into `to` whose consumer reads the result as `materialization`.
MidOperation rearrangement(MidValueId from, MidValueId to, const std::vector<MidValue>& values,
                           OperandMaterialization materialization) {
    // Source and target layouts are both those of `from`, so the conversion changes nothing by
    // itself. What the tests vary is the materialization and the plan's strategy. `from` must
    // index `values`; `to` is only stored.
    const Layout& layout = values[from.index()].tensor_type.format.layout;
    MidOperation op = operation({from}, {to});
    op.kind = MidOperationKind::Rearrange{layout, layout};
    const TensorFormat format = values[from.index()].tensor_type.format;
    // The materialization goes on the output requirement, the side the consumer reads.
    // DirectRetile is the starting strategy; tests overwrite it with LocalKernel or
    // StageLogicalThenTransform when the conversion has to write its result.
    op.conversion_plan =
        ConversionPlan{TileKernelSpec::Rearrange{layout, layout},
                       OperandRequirement(format, 8),
                       OperandRequirement(format, 8).with_materialization(materialization),
                       ConversionStrategy::DirectRetile,
                       {}};
    return op;
}

MemoryPeaks peaks_of(std::uint64_t standard, std::uint64_t interleaved,
                     std::uint64_t largest_standard) {
    // Observing one step on empty peaks fills the derived fields, such as the total, the way the
    // code under test does. Tests can then compare whole structures and not just the fields they
    // name.
    MemoryPeaks peaks;
    peaks.observe({standard, interleaved}, largest_standard, constraints);
    return peaks;
}

// The interleaved range (424880 bytes) holds twelve whole elements (393216):
// a peak a byte past them takes a thirteenth, which ends past the range.
TEST(InterleavedBoundaryFits, OnlyWholeElementsInsideTheRange) {
    // Twelve elements of 393216 bytes make one 32768. The peaks 393217, 405504 and 424880 lie
    // within the raw range, yet round up to thirteen elements, 425984 bytes, past 424880. The
    // largest 64-bit value checks that rounding up does not wrap round to a small number that
    // would seem to fit.
    const struct {
        std::uint64_t interleaved;
        bool fits;
    } cases[] = {{0, true},       {393216, true},
                 {393217, false}, {405504, false},
                 {424880, false}, {std::numeric_limits<std::uint64_t>::max(), false}};
    for (const auto& c : cases)
        EXPECT_EQ(interleaved_boundary_fits(MemoryPeaks{.interleaved = c.interleaved}, constraints),
                  c.fits)
            << c.interleaved;
}

TEST(RegionPeakMemory, NoOperationsObserveTheInitialValues) {
    const std::vector<MidValue> values = values_of({{1000, Standard}, {3000, Interleaved}});
    const std::vector<MidValueId> initial = {v(0), v(1)};
    // With nothing to run, the initial values are still observed once: 1000 standard, 3000
    // interleaved, and a largest standard allocation of 1000, since the interleaved value does not
    // count towards it. With no values either, the peaks stay at their defaults.
    EXPECT_EQ(region_peak_memory(initial, {}, {}, values, constraints), peaks_of(1000, 3000, 1000));
    EXPECT_EQ(region_peak_memory({}, {}, {}, values, constraints), MemoryPeaks{});
}

// a 1000, b 3000, x 5000, y 100, o 200 standard bytes; each scenario's last
// operation has 10000 bytes of scratch, so the peak shows what it still holds.
TEST(RegionPeakMemory, ValuesLiveFromTheirProducerToTheirLastRead) {
    const std::vector<MidValue> values = values_of(
        {{1000, Standard}, {3000, Standard}, {5000, Standard}, {100, Standard}, {200, Standard}});
    const MidValueId a = v(0), b = v(1), x = v(2), y = v(3), o = v(4);
    // The five values add up to 9300 bytes, less than this scratch, so the step that has it is the
    // peak whatever the earlier steps held.
    const MemoryUsage scratch{10000, 0};
    struct Case {
        std::string name;
        std::vector<MidValueId> initial;
        std::vector<MidOperation> operations;
        std::vector<MidValueId> outputs;
        std::uint64_t standard;
    };
    // In the first case x makes the first step 1000 + 5000, but it is gone by the second, which
    // holds a, y and the scratch: 11100. In the second case a is read twice by one operation and
    // still leaves after it, so the last step holds y, o and the scratch: 10300.
    const std::vector<Case> cases = {
        {"a result nobody reads counts only during its own operation",
         {a},
         {operation({a}, {x}), operation({a}, {y}, scratch)},
         {},
         1000 + 100 + 10000},
        {"a value read twice by one operation is released after it",
         {a},
         {operation({a, a}, {y}), operation({y}, {o}, scratch)},
         {o},
         100 + 200 + 10000},
        {"an output is never released",
         {a, b},
         {operation({a}, {o}), operation({o}, {}), operation({b}, {}, scratch)},
         {o},
         3000 + 200 + 10000},
        {"an initial value nobody reads stays",
         {a, b},
         {operation({a}, {y}), operation({y}, {}, scratch)},
         {},
         3000 + 100 + 10000},
        {"results join the live set while their operation runs",
         {a},
         {operation({a}, {x}, scratch)},
         {},
         1000 + 5000 + 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MemoryPeaks peaks =
            region_peak_memory(c.initial, c.operations, c.outputs, values, constraints);
        EXPECT_EQ(peaks.standard, c.standard);
        // No value or scratch here is interleaved, so the total has to equal the standard peak.
        EXPECT_EQ(peaks.total, c.standard);
        EXPECT_EQ(peaks.interleaved, 0u);
    }
}

TEST(RegionPeakMemory, LargestStandardAllocationComesFromHeldValuesOrTheOperation) {
    const std::vector<MidValue> values = values_of({{1000, Standard}, {9000, Interleaved}});
    const std::vector<MidValueId> initial = {v(0), v(1)};
    // The operation's largest piece, 700, loses to the held value of 1000. The interleaved 9000 is
    // larger than both and must not be taken.
    EXPECT_EQ(region_peak_memory(initial, std::vector{operation({v(0)}, {}, {}, 700)}, {}, values,
                                 constraints)
                  .maximum_standard_allocation,
              1000u);
    // Scratch adds to its own class, 1000 + 5 and 9000 + 6, while the largest allocation is the
    // operation's 4000, taken as recorded even though its scratch totals 11 bytes.
    EXPECT_EQ(region_peak_memory(initial, std::vector{operation({v(0)}, {}, {5, 6}, 4000)}, {},
                                 values, constraints),
              peaks_of(1005, 9006, 4000));
}

// c is a's rearrangement, read by the next operation as slices: it is
// streamed out of a and shares a's allocation.
TEST(RegionPeakMemory, StreamedConversionsShareTheirSourcesAllocation) {
    const std::vector<MidValue> values =
        values_of({{1000, Standard}, {1000, Standard}, {200, Standard}});
    const MidValueId a = v(0), c = v(1), o = v(2);
    struct Case {
        OperandMaterialization materialization;
        AllocationMultiplicity multiplicity;
        std::uint64_t standard;
    };
    // When c shares a's allocation the peak is the second step, a and o together: 1200. When c is
    // complete the peak is the first step, a beside c: 2000, since a is released before o is
    // written. In the last case that first step is 1000 + 3 x 1000, which still exceeds the
    // second, 3000 + 2 x 200.
    const std::vector<Case> cases = {
        {OperandMaterialization::DispatchSlices, {}, 1000 + 200},
        {OperandMaterialization::Complete, {}, 1000 + 1000},
        // The multiplicity of the root triples the shared allocation...
        {OperandMaterialization::DispatchSlices, {{a, 3}}, 3000 + 200},
        // ...while one given for the aliased result has no effect.
        {OperandMaterialization::DispatchSlices, {{c, 3}}, 1000 + 200},
        {OperandMaterialization::Complete, {{c, 3}, {o, 2}}, 1000 + 3000},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(fmt::format("{} {}", test.materialization, test.multiplicity));
        const std::vector<MidOperation> operations = {
            rearrangement(a, c, values, test.materialization), operation({c}, {o})};
        const MemoryPeaks peaks = region_peak_memory_with_multiplicity(
            std::vector{a}, operations, std::vector{o}, values, test.multiplicity, constraints);
        EXPECT_EQ(peaks.standard, test.standard);
    }
}

// An operator reading `inputs` (the first slice by slice) into `result`: a
// GELU, or attention reading the first as a fused producer's view or not.
enum class Reader { Gelu, Attention, AttentionView };

// Needs at least one input, because the first requirement is always rewritten. Every id must index
// `values`, since the requirements take their formats from there.
MidOperation slice_reader(Reader reader, std::vector<MidValueId> inputs, MidValueId result,
                          const std::vector<MidValue>& values) {
    const auto requirement = [&values](MidValueId id) {
        return OperandRequirement(values[id.index()].tensor_type.format, 8);
    };
    OperatorRequirements requirements{.inputs = {},
                                      .output = requirement(result),
                                      .output_aliasing = OutputAliasing::Fresh{},
                                      .memory_space = {}};
    // Requirements follow the order of the inputs, one for each. The first is then marked as read
    // in slices, which is why tests pass the converted value first.
    for (const MidValueId id : inputs) requirements.inputs.push_back(requirement(id));
    requirements.inputs[0] =
        requirements.inputs[0].with_materialization(OperandMaterialization::DispatchSlices);
    OperatorPlan plan =
        reader == Reader::Gelu
            ? OperatorPlan::candidate(MidOperator::Gelu{},
                                      OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}},
                                      std::move(requirements), std::nullopt)
            : OperatorPlan::candidate(
                  MidOperator::FlashAttention{AttentionOptions{}, AccumulationPrecision::F32},
                  OperatorDispatch::Attention{
                      AttentionPlan{.kernel = {Precision::f16(), AccumulationPrecision::F32,
                                               GemmWeightLoad::Standard},
                                    .blocking = AttentionBlocking::Flash{16, 64},
                                    .padding = {64, 64}}},
                  std::move(requirements), std::nullopt);
    // One entry for each input, empty unless the input is deferred. The view fills the first one
    // with a split into a single leading part, which marks the operand as a view; plain attention
    // leaves it empty and so counts as staging the operand whole.
    plan.deferred_inputs.resize(inputs.size());
    if (reader == Reader::AttentionView)
        plan.deferred_inputs[0] =
            DeferredInputPlan{inputs[0], inputs[0], DeferredTransform::SplitLastAxisIntoLeading{1}};
    // `inputs` is moved from here, so the requirements and the deferred entry above, which read
    // it, have to be built first.
    MidOperation op = operation(std::move(inputs), {result});
    op.kind = std::move(plan);
    return op;
}

// c is a's rearrangement read slice by slice: it shares a's allocation
// unless attention reads it where tile lowering writes it or attention stages
// it whole; then c is held whole beside a (a 1000, c 1000, d 100, o 200).
TEST(RegionPeakMemory, AttentionOperandsTileLoweringHoldsWholeAreCounted) {
    const std::vector<MidValue> values =
        values_of({{1000, Standard}, {1000, Standard}, {100, Standard}, {200, Standard}});
    const MidValueId a = v(0), c = v(1), d = v(2), o = v(3);
    const auto slices = [&values](MidValueId from, MidValueId to) {
        return rearrangement(from, to, values, OperandMaterialization::DispatchSlices);
    };
    struct Case {
        std::string name;
        std::vector<MidOperation> operations;
        std::vector<MidValueId> outputs;
        std::uint64_t standard;
    };
    // A copy of the ordinary conversion with just its strategy changed, so the case using it
    // differs from the shared one in nothing else: a local kernel writes c, and the peak rises
    // from 1200 to 2000.
    MidOperation local = slices(a, c);
    local.conversion_plan->strategy = ConversionStrategy::LocalKernel;
    // Where c is written, its own step already holds a and c, 2000. With another operation in
    // between, a is read there for the last time, so that step holds a, c and d, 2100, and the
    // reader's step falls to c, d and o, 1300. Naming c as an output gives it a second use, which
    // is enough to have it written.
    const std::vector<Case> cases = {
        {"read next by a GELU",
         {slices(a, c), slice_reader(Reader::Gelu, {c}, o, values)},
         {o},
         1000 + 200},
        {"read by attention as a view",
         {slices(a, c), slice_reader(Reader::AttentionView, {c}, o, values)},
         {o},
         1000 + 200},
        {"read next by attention, which stages it whole",
         {slices(a, c), slice_reader(Reader::Attention, {c}, o, values)},
         {o},
         1000 + 1000},
        {"another operation before its reader",
         {slices(a, c), operation({a}, {d}),
          slice_reader(Reader::AttentionView, {c, d}, o, values)},
         {o},
         1000 + 1000 + 100},
        {"read once more as an output",
         {slices(a, c), slice_reader(Reader::AttentionView, {c}, o, values)},
         {o, c},
         1000 + 1000},
        {"made by a local kernel",
         {local, slice_reader(Reader::AttentionView, {c}, o, values)},
         {o},
         1000 + 1000},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const MemoryPeaks peaks =
            region_peak_memory(std::vector{a}, test.operations, test.outputs, values, constraints);
        EXPECT_EQ(peaks.standard, test.standard);
        // The stepwise sweep takes a multiplicity, and the empty map means one copy of everything,
        // which matches the plain call.
        EXPECT_EQ(peaks, region_peak_memory_stepwise(std::vector{a}, test.operations, test.outputs,
                                                     values, {}, constraints));
    }
}

// A streamed rearrangement c of a that tile lowering writes whole, because
// its operator reader does not come next, is held beside a; a staged one's
// staging (500) counts while it runs, and its result takes a memory element
// of its own, unless tile lowering leaves it unwritten (a 1000, c 1000,
// d 100, o 200).
TEST(RegionPeakMemory, ConversionsTileLoweringWritesAreCounted) {
    const std::vector<MidValue> values =
        values_of({{1000, Standard}, {1000, Standard}, {100, Standard}, {200, Standard}});
    const MidValueId a = v(0), c = v(1), d = v(2), o = v(3);
    // Records 500 bytes of staging on the conversion itself. Whether they count depends on the
    // conversion being written: a deferred one must leave them out.
    const auto staged = [&values](MidValueId from, MidValueId to) {
        MidOperation op = rearrangement(from, to, values, OperandMaterialization::DispatchSlices);
        op.conversion_plan->strategy = ConversionStrategy::StageLogicalThenTransform;
        op.metrics.memory.temporary = {500, 0};
        op.metrics.memory.maximum_standard_temporary_allocation = 500;
        return op;
    };
    struct Case {
        std::string name;
        std::vector<MidOperation> operations;
        std::uint64_t standard;
        std::uint64_t largest;
    };
    // The first case peaks in the middle step with a, c and d. In the second the staging does not
    // count, leaving a and o: 1200. In the third c is written, so its 1000 bytes take a whole
    // element of 16384; with a and the 500 of staging its step reaches 17884, above the 17484 of
    // the next step with d.
    const std::vector<Case> cases = {
        {"read by a GELU after another operation",
         {rearrangement(a, c, values, OperandMaterialization::DispatchSlices), operation({a}, {d}),
          slice_reader(Reader::Gelu, {c, d}, o, values)},
         1000 + 1000 + 100,
         1000},
        {"staged and read next by a GELU",
         {staged(a, c), slice_reader(Reader::Gelu, {c}, o, values)},
         1000 + 200,
         1000},
        {"staged and read by a GELU after another operation",
         {staged(a, c), operation({a}, {d}), slice_reader(Reader::Gelu, {c, d}, o, values)},
         1000 + 16384 + 500,
         16384},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const MemoryPeaks peaks = region_peak_memory(std::vector{a}, test.operations,
                                                     std::vector{o}, values, constraints);
        EXPECT_EQ(peaks.standard, test.standard);
        EXPECT_EQ(peaks.maximum_standard_allocation, test.largest);
        EXPECT_EQ(peaks, region_peak_memory_stepwise(std::vector{a}, test.operations,
                                                     std::vector{o}, values, {}, constraints));
    }
}

// split_heads(x, 2) of x [1, 64, 96] in the matrix unit's output order (one
// interleaved shard of 64 rows by 128 columns, 16384 bytes) into y [2, 64, 48]
// in the query's order (a head of 6144 bytes per tile), read by a GELU into
// o. Tile lowering unpacks x into a row-major standard copy (16384), deferred
// or not. A split that produces y gathers each head into row-major staging,
// which the rearranging kernel reads from a memory element of its own (16384)
// while writing y into another (10240 more); a split its consumer claims
// produces nothing.
TEST(RegionPeakMemory, HeadSplitsHoldTheirStaging) {
    // The sizes follow from two-byte elements: a head of y is 64 x 48 x 2 = 6144 bytes, and x with
    // its columns padded to 128 is 64 x 128 x 2 = 16384.
    const Precision f16 = Precision::f16();
    const TensorType x_type(TensorShape{1, 64, 96}, f16, Layout::amp_output(1));
    const TensorType y_type(TensorShape{2, 64, 48}, f16, Layout::attention_query(2, 1));
    const TensorType o_type(TensorShape{2, 64, 48}, f16, Layout::attention_query(2, 1));
    std::vector<MidValue> values;
    // The list order gives the ids, so x, y and o below must stay 0, 1 and 2.
    for (const TensorType& type : {x_type, y_type, o_type}) {
        const auto index = static_cast<std::uint32_t>(values.size());
        values.push_back(MidValue{v(index), type, ValueId(index), v(index)});
    }
    const MidValueId x = v(0), y = v(1), o = v(2);
    // One transform serves both sides: the split offers it in its deferred output plan, and a
    // claiming reader names it in its deferred input plan. It has to agree with the two heads of
    // the operator.
    const DeferredTransform two = DeferredTransform::SplitLastAxisIntoLeading{2};
    const auto requirements = [](const TensorType& input, const TensorType& output) {
        return OperatorRequirements{.inputs = {OperandRequirement(input.format, 8)},
                                    .output = OperandRequirement(output.format, 8),
                                    .output_aliasing = OutputAliasing::Fresh{},
                                    .memory_space = {}};
    };
    MidOperation split = operation({x}, {y});
    // The plan lets the split be deferred but does not decide it. Whether y is produced depends on
    // the reader claiming it and on y having no other use.
    split.kind =
        OperatorPlan::candidate(MidOperator::SplitHeads{{2}}, OperatorDispatch::SplitHeads{},
                                requirements(x_type, y_type), DeferredOutputPlan{0, two, {}});
    // The two readers differ only in the deferred entry. A claim names the value read, y, the
    // source to gather from, x, and the transform between them; without it the reader needs y to
    // exist.
    const auto gelu = [&](bool claims) {
        OperatorPlan plan = OperatorPlan::candidate(
            MidOperator::Gelu{}, OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}},
            requirements(y_type, o_type), std::nullopt);
        plan.deferred_inputs = {claims ? std::optional(DeferredInputPlan{y, x, two})
                                       : std::nullopt};
        MidOperation op = operation({y}, {o});
        op.kind = std::move(plan);
        return op;
    };
    struct Case {
        std::string name;
        bool claims = false;
        std::vector<MidValueId> outputs;
        std::uint64_t standard = 0;
    };
    // A produced y takes three whole elements of 16384, 49152 in all: the unpacked x, the staging,
    // and y itself, whose 6144 bytes are filled up by 10240. A claim drops the staging and the
    // filling, leaving 22528. Asking for y as an output brings them back, because the claim no
    // longer covers all its uses.
    const std::vector<Case> cases = {
        {"read by a GELU", false, {o}, 6144 + 16384 + 16384 + 10240},
        {"claimed by the GELU", true, {o}, 6144 + 16384},
        {"claimed, and an output", true, {o, y}, 6144 + 16384 + 16384 + 10240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<MidOperation> operations = {split, gelu(c.claims)};
        const MemoryPeaks peaks =
            region_peak_memory(std::vector{x}, operations, c.outputs, values, constraints);
        EXPECT_EQ(peaks.standard, c.standard);
        // x is the sole interleaved value, so this figure is the same whether or not the split is
        // deferred.
        EXPECT_EQ(peaks.interleaved, 16384u);
        EXPECT_EQ(peaks.maximum_standard_allocation, 16384u);
        EXPECT_EQ(peaks, region_peak_memory_stepwise(std::vector{x}, operations, c.outputs, values,
                                                     {}, constraints));
    }
}

// split_heads(x, 4) of x [1, 128, 256] F16 in blocks of 64 columns over four
// tiles (a head's 128 x 64 on each, 16384 bytes) into y [4, 128, 64], read
// by the GEMM y x w = o (w and o 1000 and 2000 bytes). A GEMM claiming the
// split gathers y's slices out of x's shards in its own phases and y is never
// written: with y's rows over the four tiles (4 x 32 x 64, 16384 bytes each),
// a tile reads three heads from the other tiles and receives their shards
// whole (orders differ), beside its own shard of x, which stays until then:
// four shards of x where the sweep held y. With each head on the tile holding
// it, nothing lands; other readers gather their own way.
TEST(RegionPeakMemory, GemmsGatheringADeferredHeadSplitHoldTheSourceShardsTheyReceive) {
    // With two-byte elements a tile's share of x is 128 x 64 x 2 = 16384 bytes, and its share of y
    // is the same size in both layouts of y. The cases therefore differ by what moves between
    // tiles, not by the size of y.
    const Precision f16 = Precision::f16();
    const TensorType x_type(TensorShape{1, 128, 256}, f16, Layout::block_major_matrix(64, 4));
    const TensorType by_rows(TensorShape{4, 128, 64}, f16, Layout::row_sharded(4));
    const TensorType by_heads(TensorShape{4, 128, 64}, f16, Layout::attention_key(4, 1));
    const DeferredTransform four = DeferredTransform::SplitLastAxisIntoLeading{4};
    const auto requirement = [](const TensorType& type) {
        return OperandRequirement(type.format, 8);
    };
    struct Case {
        std::string name;
        TensorType y_type;
        bool gemm = true;
        bool claims = true;
        bool x_read_after = false;
        std::uint64_t standard = 0;
    };
    // Over rows, the GEMM's step holds its own shard of x, three received ones, w and o: 4 x 16384
    // + 3000 = 68536. With each head in place nothing is received, and the peak is x, w and y:
    // 33768. The GELU shows that the received shards belong to the GEMM, since its claim over the
    // same rows gives 33768 too. A produced split adds 16384 of staging.
    const std::vector<Case> cases = {
        {"rows over the tiles", by_rows, true, true, false, 4 * 16384 + 3000},
        {"rows over the tiles, x read after", by_rows, true, true, true, 4 * 16384 + 3000},
        {"each head where x holds it", by_heads, true, true, false, 16384 + 1000 + 16384},
        // The split gathers y in row-major staging.
        {"produced, not claimed", by_rows, true, false, false, 16384 + 1000 + 16384 + 16384},
        {"claimed by a GELU", by_rows, false, true, false, 16384 + 1000 + 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for every case because the type of y changes, while the ids stay the same.
        std::vector<MidValue> values;
        const TensorType w_type(TensorShape{1000}, Precision::f8f143(0),
                                Layout::row_major(TensorTiling::replicated(1)));
        const TensorType o_type(TensorShape{2000}, Precision::f8f143(0),
                                Layout::row_major(TensorTiling::replicated(1)));
        // The order fixes the ids used below. The output type appears twice because d, the result
        // of the later read of x, is given the same 2000 bytes as o.
        for (const TensorType& type : {x_type, c.y_type, w_type, o_type, o_type}) {
            const auto index = static_cast<std::uint32_t>(values.size());
            values.push_back(MidValue{v(index), type, ValueId(index), v(index)});
        }
        const MidValueId x = v(0), y = v(1), w = v(2), o = v(3), d = v(4);
        MidOperation split = operation({x}, {y});
        split.kind = OperatorPlan::candidate(
            MidOperator::SplitHeads{{4}}, OperatorDispatch::SplitHeads{},
            OperatorRequirements{.inputs = {requirement(x_type)},
                                 .output = requirement(c.y_type),
                                 .output_aliasing = OutputAliasing::Fresh{},
                                 .memory_space = {}},
            DeferredOutputPlan{0, four, {}});
        // y is read in slices, as a claimed operand must be gathered; w is an ordinary operand.
        // Whichever branch is taken below moves these requirements, so they cannot be used again
        // after it.
        OperatorRequirements reads{
            .inputs = {requirement(c.y_type).with_materialization(
                           OperandMaterialization::DispatchSlices),
                       requirement(w_type)},
            .output = requirement(o_type),
            .output_aliasing = OutputAliasing::Fresh{},
            .memory_space = {}};
        OperatorPlan plan =
            c.gemm ? OperatorPlan::candidate(
                         MidOperator::Gemm{GemmOptions{}, f16, AccumulationPrecision::F32},
                         OperatorDispatch::BlockedGemm{BlockedGemmPlan{
                             .kernel = {f16, AccumulationPrecision::F32, GemmWeightLoad::Standard},
                             .geometry = {.block = {.inner = 64, .output_columns = 64},
                                          .orientation = GemmOrientation::Normal,
                                          .result = {.rows = 2, .columns = 1},
                                          .order = GridOrder::ColumnsFast,
                                          .distribution = GemmDistribution::OutputStationary{}}}},
                         std::move(reads), std::nullopt)
                   : OperatorPlan::candidate(MidOperator::Gelu{},
                                             OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}},
                                             std::move(reads), std::nullopt);
        // Entries line up with the reader's inputs, y and then w. w has no producer here to defer,
        // so its entry stays empty.
        plan.deferred_inputs = {c.claims ? std::optional(DeferredInputPlan{y, x, four})
                                         : std::nullopt,
                                std::nullopt};
        MidOperation reader = operation({y, w}, {o});
        reader.kind = std::move(plan);
        std::vector<MidOperation> operations = {split, reader};
        std::vector<MidValueId> outputs = {o};
        // A later read keeps x live past the GEMM. The expected peak does not change, because the
        // tile's own shard is already one of the four and must not be counted twice; the added
        // step holds x, o and d, just 20384.
        if (c.x_read_after) {
            operations.push_back(operation({x}, {d}));
            outputs.push_back(d);
        }
        // w is live from the start because no operation writes it, so it also counts during the
        // split.
        const std::vector<MidValueId> initial = {x, w};
        const MemoryPeaks peaks =
            region_peak_memory(initial, operations, outputs, values, constraints);
        EXPECT_EQ(peaks.standard, c.standard);
        EXPECT_EQ(peaks, region_peak_memory_stepwise(initial, operations, outputs, values, {},
                                                     constraints));
    }
}

TEST(RegionPeakMemory, MultiplicityMultipliesBothClasses) {
    const std::vector<MidValue> values = values_of({{1000, Standard}, {3000, Interleaved}});
    const std::vector<MidValueId> initial = {v(0), v(1)};
    const MemoryPeaks peaks = region_peak_memory_with_multiplicity(
        initial, {}, {}, values, {{v(0), 3}, {v(1), 3}}, constraints);
    // The largest single allocation is still one copy.
    EXPECT_EQ(peaks, peaks_of(3000, 9000, 1000));
    // An empty map must give the same peaks as the overload without a multiplicity.
    EXPECT_EQ(region_peak_memory_with_multiplicity(initial, {}, {}, values, {}, constraints),
              region_peak_memory(initial, {}, {}, values, constraints));
}

// w and y take 221184 standard bytes, more than the whole fixed range
// (162080); f takes exactly that range, s little, i 221184 interleaved bytes;
// m and n, 90000 and 100000 standard bytes, make a sequence.
TEST(RegionPeakMemory, AllocationsBeyondTheFixedRangeAddUpWhileLiveTogether) {
    // The sizes sit on both sides of the 162080 limit: w and y exceed it, f meets it exactly, and
    // m and n stay below it one by one but not as one block.
    const std::vector<MidValue> values = values_of({{221184, Standard},
                                                    {221184, Standard},
                                                    {162080, Standard},
                                                    {100, Standard},
                                                    {221184, Interleaved},
                                                    {90000, Standard},
                                                    {100000, Standard}});
    const MidValueId w = v(0), y = v(1), f = v(2), s = v(3), i = v(4), m = v(5), n = v(6);
    MidOperation loop = operation({}, {});
    // The repeat has no direct inputs and an empty body; it reads m and n just through its
    // iterated sequence, which is what makes them one block.
    loop.kind = MidRepeat{2, 0, 0, {{m, n}}, MidRegion{}};
    struct Case {
        std::string name;
        std::vector<MidValueId> initial;
        std::vector<MidOperation> operations;
        std::vector<MidValueId> outputs;
        AllocationMultiplicity multiplicity;
        std::uint64_t upper_only;
    };
    // Reading w while writing y holds both, 442368. Going through s in between releases w first,
    // so neither step holds more than 221184. m and n take two strides of the larger, 200000 and
    // not 190000, and count because the block exceeds 162080. The last case puts a value and
    // scratch at exactly the limit, which still fits, so the expected figure is 0.
    const std::vector<Case> cases = {
        {"an operation reads one and writes the other",
         {w},
         {operation({w}, {y})},
         {y},
         {},
         2 * 221184},
        {"released before the other is written",
         {w},
         {operation({w}, {s}), operation({s}, {y})},
         {y},
         {},
         221184},
        {"copies of one", {w}, {}, {}, {{w, 2}}, 2 * 221184},
        // Copies, and a loop's members, lie in one block, a stride of the
        // largest each.
        {"copies that fit the range alone", {f}, {}, {}, {{f, 2}}, 2 * 162080},
        {"the members of an iterated sequence", {m, n}, {loop}, {}, {}, 2 * 100000},
        {"a temporary beyond the range joins them",
         {w},
         {operation({w}, {}, {170000, 0}, 170000)},
         {},
         {},
         221184 + 170000},
        {"what fits the range or is interleaved does not count",
         {f, s, i},
         {operation({f, s, i}, {}, {162080, 0}, 162080)},
         {},
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MemoryPeaks peaks = region_peak_memory_with_multiplicity(
            c.initial, c.operations, c.outputs, values, c.multiplicity, constraints);
        // This figure is kept apart from the standard peak, so a region can have a large standard
        // peak and still report 0 here, as the last case does.
        EXPECT_EQ(peaks.upper_only_standard, c.upper_only);
        EXPECT_EQ(peaks, region_peak_memory_stepwise(c.initial, c.operations, c.outputs, values,
                                                     c.multiplicity, constraints));
    }
}

TEST(RegionPeakMemory, AllocationsFollowTheRegionsMergedRequirements) {
    const std::vector<MidValue> values = values_of({{1000, Standard}, {200, Standard}});
    // The conversion asks for a 64-byte tail on its input and the whole
    // rearranged value in distinct elements.
    MidOperation conversion = rearrangement(v(0), v(1), values, OperandMaterialization::Complete);
    // The requirements belong to the conversion, yet they change how its values are sized: the
    // input grows from 1000 to 1064 bytes, and the 200-byte result fills a whole element of 16384.
    // The result is complete, so it does not share the input's allocation, and the two add up to
    // 17448.
    conversion.conversion_plan->input = conversion.conversion_plan->input.with_access_tail(64);
    conversion.conversion_plan->output.allocation.require_distinct_element();
    const MemoryPeaks peaks = region_peak_memory(std::vector{v(0)}, std::vector{conversion},
                                                 std::vector{v(1)}, values, constraints);
    EXPECT_EQ(peaks, peaks_of(1064 + 16384, 0, 16384));
}

TEST(RegionPeakMemory, ExchangeRowsAreAddedOnceToStandardAndTotal) {
    const std::vector<MidValue> values = values_of({{1000, Standard}, {3000, Interleaved}});
    // The two operations read different values, so v(0) is gone by the second step. Their exchange
    // rows still both count.
    std::vector<MidOperation> operations = {operation({v(0)}, {}), operation({v(1)}, {})};
    // 2 phases and 3 chunks take 512 bytes of exchange rows.
    for (MidOperation& op : operations) op.metrics.cost.exchange_footprint = {2, 3};
    const MemoryPeaks peaks =
        region_peak_memory(std::vector{v(0), v(1)}, operations, {}, values, constraints);
    // The expected peaks start from the first step without rows. The rows are then added as one
    // sum over the operations, 2 x 512 = 1024, and not step by step; the interleaved figure is
    // left alone.
    MemoryPeaks expected = peaks_of(1000, 3000, 1000);
    expected.standard += 1024;
    expected.total += 1024;
    expected.exchange_rows = 1024;
    EXPECT_EQ(peaks, expected);
}

TEST(RegionPeakMemory, RepeatsReleaseTheirIteratedValues) {
    const std::vector<MidValue> values =
        values_of({{1000, Standard}, {100, Standard}, {200, Standard}, {300, Standard}});
    MidOperation repeat = operation({v(0)}, {});
    // One direct input and two sequences of different lengths make the order visible: inputs
    // first, then the sequences one after the other, not interleaved by iteration.
    repeat.kind = MidRepeat{2, 1, 0, {{v(1), v(2)}, {v(3)}}, MidRegion{}};
    EXPECT_EQ(operation_value_inputs(repeat), (std::vector{v(0), v(1), v(2), v(3)}));

    // Reads and writes nothing, so anything the repeat failed to release would show on top of its
    // 10000 bytes of scratch.
    const MidOperation after = operation({}, {}, {10000, 0});
    const MemoryPeaks peaks = region_peak_memory(
        std::vector{v(0), v(1), v(2), v(3)}, std::vector{repeat, after}, {}, values, constraints);
    EXPECT_EQ(peaks.standard, 10000u + 0);
    // The largest allocation is remembered from the repeat's own step, where v(0) was still held,
    // although the peak itself comes from the later step.
    EXPECT_EQ(peaks.maximum_standard_allocation, 1000u);
}

// A body: carried c (1000 standard) and iterated w (3000 interleaved, four
// copies) read into a copy w' (3000 interleaved) and a product p (500
// standard) that makes the yield y (1000 standard) with 200 bytes of scratch.
// The enclosing region holds c, the four copies of w and the result; the body
// adds w' and p, which live together beside all of them, and the scratch.
TEST(LoopBodyHolding, CountsWhatTheBodyHoldsBesideItsArgumentsAndYields) {
    const std::vector<MidValue> values = values_of({{1000, Standard},
                                                    {3000, Interleaved},
                                                    {3000, Interleaved},
                                                    {500, Standard},
                                                    {1000, Standard}});
    const MidValueId c = v(0), w = v(1), copy = v(2), p = v(3), y = v(4);
    // The two classes reach their maxima at different steps. The copy's 3000 interleaved bytes are
    // there from the first operation, while the 700 standard bytes, p with the scratch, come
    // together in the third.
    const std::vector<MidOperation> body = {operation({w}, {copy}),
                                            operation({c, copy}, {p}),
                                            operation({p}, {y}, {200, 0}, 200)};
    const AllocationMultiplicity multiplicity{{w, 4}};
    const MemoryEstimate holding = loop_body_holding(std::vector{c, w}, body, std::vector{y},
                                                     values, multiplicity, constraints);
    // p and the scratch beside the yield, which its result stands for; w' beside w.
    EXPECT_EQ(holding.temporary, (MemoryUsage{.standard = 700, .interleaved = 3000}));
    // Taken over the whole body, so the 1000 of c or y wins over p and the scratch, although
    // neither of those two values is part of the 700 above.
    EXPECT_EQ(holding.maximum_standard_temporary_allocation, 1000u);

    // A body passing its carried value on holds nothing of its own.
    EXPECT_EQ(loop_body_holding(std::vector{c, w}, {}, std::vector{c}, values, multiplicity,
                                constraints)
                  .temporary,
              MemoryUsage{});
}

// Random regions: values up to saturating sizes, repeated reads and results,
// results nobody reads, streamed conversions (chains of them), huge multiplicities.
TEST(RegionPeakMemory, RunningSumsMatchTheStepwiseSweep) {
    // The fixed seed makes a failing round come up again on the next run with the same standard
    // library; the trace below names the round.
    std::mt19937_64 random(7);
    // Draws from 0 up to bound - 1, so the bound must not be 0. The smallest computed one is
    // value_count / 2, which is at least 1 because there are at least two values.
    const auto below = [&random](std::uint64_t bound) {
        return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random);
    };
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::pair<std::uint32_t, MemoryClass>> sizes;
        const std::size_t value_count = 2 + below(24);
        for (std::size_t i = 0; i < value_count; ++i) {
            // Some beyond the fixed standard range, which add up apart.
            const std::uint64_t band = below(8);
            // One value in eight takes the largest 32-bit size, so that sums with huge
            // multiplicities saturate, and one in eight falls between 150000 and 299999, on either
            // side of the fixed range. The rest are small enough to be held many at a time.
            const std::uint32_t size = band == 0 ? std::numeric_limits<std::uint32_t>::max()
                                       : band == 1
                                           ? static_cast<std::uint32_t>(150000 + below(150000))
                                           : static_cast<std::uint32_t>(1 + below(40000));
            sizes.emplace_back(size, below(2) == 0 ? Standard : Interleaved);
        }
        const std::vector<MidValue> values = values_of(sizes);
        // At most half of the values are initial, so at least one is left for the operations to
        // produce.
        const std::size_t initial_count = 1 + below(value_count / 2);
        std::vector<MidValueId> initial;
        for (std::uint32_t i = 0; i < initial_count; ++i) initial.push_back(v(i));
        // A repeated initial id must not be counted as a second allocation by one sweep and not by
        // the other.
        if (below(3) == 0) initial.push_back(initial.front());

        std::vector<MidOperation> operations;
        std::uint32_t next = static_cast<std::uint32_t>(initial_count);
        while (next < value_count) {
            // Reads come from ids below `next`, which are initial or already produced. Streamed
            // results therefore alias lower ids, chains can form but not loop, and no region here
            // is malformed.
            const MidValueId read = v(static_cast<std::uint32_t>(below(next)));
            if (below(3) == 0) {
                MidOperation conversion =
                    rearrangement(read, v(next), values,
                                  below(2) == 0 ? OperandMaterialization::DispatchSlices
                                                : OperandMaterialization::Complete);
                if (below(2) == 0) {
                    conversion.conversion_plan->input =
                        conversion.conversion_plan->input.with_access_tail(
                            static_cast<std::uint32_t>(below(200)));
                }
                if (below(4) == 0)
                    conversion.conversion_plan->output.allocation.require_distinct_element();
                operations.push_back(std::move(conversion));
                // A conversion produces exactly one value, so it takes one id and skips the
                // general operation below.
                ++next;
                continue;
            }
            std::vector<MidValueId> inputs = {read};
            if (below(2) == 0) inputs.push_back(v(static_cast<std::uint32_t>(below(next))));
            std::vector<MidValueId> results;
            // Up to two results, stopping at the last value so that every result indexes `values`.
            // An operation may end up with none; the outer loop then simply draws another.
            for (std::uint64_t r = below(3); r > 0 && next < value_count; --r) {
                results.push_back(v(next++));
            }
            // A result named twice is one allocation.
            if (!results.empty() && below(6) == 0) results.push_back(results.front());
            const MemoryUsage temporary{below(2) == 0 ? 0 : below(1 << 20),
                                        below(2) == 0 ? 0 : below(1 << 20)};
            // The largest piece is drawn apart from the scratch and may exceed it, so neither
            // sweep can rely on one bounding the other.
            operations.push_back(operation(std::move(inputs), std::move(results), temporary,
                                           below(2) == 0 ? 0 : below(1 << 22)));
            if (below(5) == 0) operations.back().metrics.cost.exchange_footprint = {1, 2};
        }
        std::vector<MidValueId> outputs;
        for (std::uint64_t o = below(4); o > 0; --o) {
            // Any value may be an output, including an initial one or the same one twice.
            outputs.push_back(v(static_cast<std::uint32_t>(below(value_count))));
        }
        AllocationMultiplicity multiplicity;
        for (std::uint64_t m = below(4); m > 0; --m) {
            // The id may lie up to two past the last value, so the map can hold entries that match
            // nothing. The factor is either the 32-bit maximum, to reach saturation, or 0 to 3,
            // which includes zero copies.
            multiplicity[v(static_cast<std::uint32_t>(below(value_count + 2)))] =
                below(4) == 0 ? std::numeric_limits<std::uint32_t>::max()
                              : static_cast<std::uint32_t>(below(4));
        }
        EXPECT_EQ(region_peak_memory_with_multiplicity(initial, operations, outputs, values,
                                                       multiplicity, constraints),
                  region_peak_memory_stepwise(initial, operations, outputs, values, multiplicity,
                                              constraints));
    }
}

// The message of the invariant failure `peaks` throws, empty when none.
template <class Peaks>
std::string failure_of(const Peaks& peaks) {
    // Catches just invariant violations; any other exception passes through and fails the test. An
    // empty string therefore means that the call returned normally.
    try {
        (void)peaks();
    } catch (const support::InvariantViolation& violation) {
        return violation.what();
    }
    return "";
}

TEST(RegionPeakMemory, MalformedRegionsFailAsTheStepwiseSweep) {
    const std::vector<MidValue> values =
        values_of({{1000, Standard}, {1000, Standard}, {200, Standard}});
    const MidValueId a = v(0), b = v(1), c = v(2), far = v(9);
    const auto streamed = [&values](MidValueId from, MidValueId to) {
        // Built from v(0), because the helper looks up the layout of its source, and then pointed
        // at the real source. That lets `from` be an id with no value.
        MidOperation op = rearrangement(v(0), to, values, OperandMaterialization::DispatchSlices);
        op.inputs = {from};
        return op;
    };
    struct Case {
        std::string name;
        std::vector<MidValueId> initial;
        std::vector<MidOperation> operations;
        std::vector<MidValueId> outputs;
        bool fails;
    };
    // An id without a value fails when its own allocation has to be sized. Reads and outputs
    // merely count uses, so they pass, and so does a result that shares a's allocation. Streaming
    // from such an id fails because the root itself has no size, and loops, including c out of c,
    // fail because they have no root.
    const std::vector<Case> cases = {
        {"an unregistered initial value", {a, far}, {}, {}, true},
        {"an unregistered result", {a}, {operation({a}, {far})}, {}, true},
        {"an unregistered read is only counted", {a}, {operation({a, far}, {b})}, {b}, false},
        {"an unregistered output is only counted", {a}, {operation({a}, {b})}, {far}, false},
        {"an unregistered result streamed from a registered value",
         {a},
         {streamed(a, far), operation({far}, {c})},
         {c},
         false},
        {"a streamed value read from an unregistered one", {}, {streamed(far, b)}, {b}, true},
        {"aliases that loop", {a}, {streamed(b, c), streamed(c, b)}, {b}, true},
        {"a value streamed out of itself", {a}, {operation({a}, {}), streamed(c, c)}, {}, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string expected = failure_of([&] {
            return region_peak_memory_stepwise(test.initial, test.operations, test.outputs, values,
                                               {}, constraints);
        });
        // Checked on the stepwise sweep first, so that two sweeps that wrongly agree on passing or
        // failing are still caught.
        EXPECT_EQ(expected.empty(), !test.fails) << expected;
        // Comparing the messages also checks that both sweeps meet the same failure first when a
        // region could raise more than one.
        EXPECT_EQ(failure_of([&] {
                      return region_peak_memory(test.initial, test.operations, test.outputs, values,
                                                constraints);
                  }),
                  expected);
        // These calls sit outside the catch, so a failing case must not reach them.
        if (!test.fails) {
            EXPECT_EQ(region_peak_memory(test.initial, test.operations, test.outputs, values,
                                         constraints),
                      region_peak_memory_stepwise(test.initial, test.operations, test.outputs,
                                                  values, {}, constraints));
        }
    }
}

TEST(AllocationRoot, FollowsAliasesToAValueWithoutOne) {
    const std::map<MidValueId, MidValueId> aliases = {{v(3), v(2)}, {v(2), v(0)}};
    // Follows two links, 3 to 2 to 0. A value without an entry is its own root, even one such as
    // v(7) that the map never mentions.
    EXPECT_EQ(allocation_root(v(3), aliases), v(0));
    EXPECT_EQ(allocation_root(v(0), aliases), v(0));
    EXPECT_EQ(allocation_root(v(7), aliases), v(7));
    // A loop has no value without an entry, so following it has to end in a failure and not go on
    // for ever.
    EXPECT_THROW((void)allocation_root(v(1), {{v(1), v(2)}, {v(2), v(1)}}),
                 support::InvariantViolation);
}

}  // namespace
}  // namespace zelk::codegen::estimate
