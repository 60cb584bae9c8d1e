/*
 * Checks how a tensor value is registered, brought to the format a consumer reads, and priced on
 * the way. Most tests put one value in a fresh registry, call `ensure_format`, and compare the
 * operations and values it appended with plans built by hand or by the mapping planner. Ids are
 * positions in a registry, so an id means something only beside the state it came from. Later
 * tests run the same conversion priced, unpriced and through the price cache, clear what may
 * differ, and require the rest to be equal.
 */
#include "zelk/codegen/mid/lowering_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/estimate/operator_memory.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/mid/test_planner.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::mid {
namespace {

using testing::FixedPrices;
using testing::replicated;
using testing::row_split;

// Conversions of this shape between `replicated(2)` and `row_split(2)` can be planned at F16
// directly. Tests that need the F32 detour use a 2 by 8 shape or the `transposed_left` layout
// instead.
const TensorShape shape{4, 8};

TensorType tensor(Precision precision, const Layout& layout) {
    return TensorType(shape, precision, layout);
}

// Registers five values, ids 0 to 4: two in groups of their own, one placed in group 0, then one
// derived from each of `weights` and `grouped`.
TEST(LoweringState, RegistersValuesByPositionAndDerivesConvertedCopies) {
    LoweringState state;
    EXPECT_EQ(state.value(ValueId(7), tensor(f16, replicated(2))), MidValueId(0));
    const MidValueId weights = state.value(ValueId(8), tensor(f32, replicated(2)));
    // Registering a value marks nothing, so the test sets both marks by hand. `weights` gets both,
    // to show below which of them a derived value inherits.
    state.parameter_values.insert(weights);
    state.automatic_inputs.insert(weights);
    const MidValueId grouped =
        state.value_in_storage_group(ValueId(9), tensor(f16, replicated(2)), MidValueId(0));
    EXPECT_EQ(state.get(grouped), (MidValue{grouped, tensor(f16, replicated(2)), ValueId(9),
                                            MidValueId(0)}));
    // A value registered without a group is the root of its own, so its group id equals its own
    // id.
    EXPECT_EQ(state.get(weights).storage_group, weights);

    const MidValueId copy = state.derived_value(weights, tensor(f16, replicated(2)));
    // The source has id 2 but sits in group 0. The derived value must join group 0, which shows
    // that the group is passed on and the source's id is not used in its place.
    const MidValueId other = state.derived_value(grouped, tensor(f32, replicated(2)));
    EXPECT_EQ(copy, MidValueId(3));
    EXPECT_EQ(state.get(copy).origin, ValueId(8));
    EXPECT_EQ(state.get(copy).storage_group, weights);
    EXPECT_EQ(state.get(other).storage_group, MidValueId(0));
    // `copy` gains the parameter mark from `weights`, while `other` gains none because `grouped`
    // is not a parameter value. The automatic mark stays with `weights` alone: a derived value
    // already has the layout it was made for.
    EXPECT_EQ(state.parameter_values, (std::set<MidValueId>{weights, copy}));
    EXPECT_EQ(state.automatic_inputs, (std::set<MidValueId>{weights}));

    // Changes both a value and a set in the copy, since sharing either one would let one beam
    // branch alter another.
    LoweringState branch = state;
    branch.values[0].origin = ValueId(1);
    branch.automatic_inputs.clear();
    EXPECT_EQ(state.get(MidValueId(0)).origin, ValueId(7));
    EXPECT_EQ(state.automatic_inputs.size(), 1u);
    // Ids 0 to 4 were handed out, so 5 is the first position past the end. The cast to void
    // discards a result that is marked nodiscard.
    EXPECT_THROW((void)state.get(MidValueId(5)), support::InvariantViolation);
}

// What one conversion leaves behind. `result` indexes `state.values` of the same object and must
// not be looked up in another state.
struct Converted {
    LoweringState state;
    std::vector<MidOperation> operations;
    MidValueId result;
};

// Converts a single value with fixed numbers the tests rely on: the source is value 0 with origin
// 3, it is a parameter value, and the consumer is operation 9. A test that repeats a conversion by
// hand must use the same numbers for the outcomes to compare equal.
Converted convert(const TensorType& type, bool automatic, const TensorFormat& target,
                  OperandMaterialization materialization = OperandMaterialization::Complete) {
    Converted out;
    const MidValueId value = out.state.value(ValueId(3), type);
    out.state.parameter_values.insert(value);
    if (automatic) out.state.automatic_inputs.insert(value);
    // Without a price cache in the call, the rearrangements are planned on the spot and carry
    // their mappings.
    const auto result = ensure_format(value, target, materialization, OperationId(9),
                                      FixedPrices{}, out.state, out.operations);
    EXPECT_TRUE(result.has_value()) << support::debug_form(result.error());
    // Falls back to the source id when the conversion failed, so a failed expectation does not go
    // on to read a missing value.
    out.result = result.value_or(value);
    return out;
}

TEST(EnsureFormat, AutomaticInputsTakeTheFirstConsumersLayoutForFree) {
    // Already in format and fixed: nothing to do.
    const Converted fixed = convert(tensor(f16, replicated(2)), false, {f16, replicated(2)});
    EXPECT_EQ(fixed.result, MidValueId(0));
    EXPECT_TRUE(fixed.operations.empty());

    // The mark goes even when the layout was already the requested one.
    Converted same = convert(tensor(f16, replicated(2)), true, {f16, replicated(2)});
    EXPECT_EQ(same.result, MidValueId(0));
    EXPECT_TRUE(same.operations.empty());
    EXPECT_TRUE(same.state.automatic_inputs.empty());
    // The first consumer fixed the layout and took the mark away. A second consumer with another
    // layout must therefore pay for a rearrangement; changing value 0 in place again would break
    // the format the first one reads.
    const auto later = ensure_format(MidValueId(0), {f16, row_split(2)},
                                     OperandMaterialization::Complete, OperationId(10),
                                     FixedPrices{}, same.state, same.operations);
    ASSERT_TRUE(later.has_value());
    ASSERT_EQ(same.operations.size(), 1u);
    EXPECT_NE(same.operations[0].kind.get_if<MidOperationKind::Rearrange>(), nullptr);

    const Converted retargeted = convert(tensor(f16, replicated(2)), true, {f16, row_split(2)});
    EXPECT_EQ(retargeted.result, MidValueId(0));
    EXPECT_TRUE(retargeted.operations.empty());
    // The id stays 0 and only the layout in the registry changes, so whatever already refers to
    // the input sees the new layout.
    EXPECT_EQ(retargeted.state.get(MidValueId(0)).tensor_type, tensor(f16, row_split(2)));

    // At another precision the layout is still retargeted in place; only a cast follows.
    const Converted cast = convert(tensor(f32, replicated(2)), true, {f16, row_split(2)});
    // Only the layout is free. The input goes from F32 replicated to F32 row split in place, and
    // one cast then yields F16 row split, with no rearrangement.
    EXPECT_EQ(cast.state.get(MidValueId(0)).tensor_type, tensor(f32, row_split(2)));
    ASSERT_EQ(cast.operations.size(), 1u);
    EXPECT_EQ(cast.operations[0].kind.get_if<MidOperationKind::CastPrecision>()->to, f16);
    EXPECT_EQ(cast.state.get(cast.result).tensor_type, tensor(f16, row_split(2)));
    // The cast's output is a derived value, so a later consumer cannot change its layout for free.
    EXPECT_FALSE(cast.state.automatic_inputs.contains(cast.result));
}

// With both precision and layout to change, the cast comes first and the rearrangement then works
// on F16 elements. The test compares every part of the two operations, down to plans, metrics and
// the registered results.
TEST(EnsureFormat, CastsBeforeRearrangingAndPricesBoth) {
    const Layout from = replicated(2);
    const Layout to = row_split(2);
    // Asks for slices rather than the default whole value, so that the checks can tell which
    // operand requirement carries the request.
    const Converted out = convert(tensor(f32, from), false, {f16, to},
                                  OperandMaterialization::DispatchSlices);
    ASSERT_EQ(out.operations.size(), 2u);
    const MidOperation& cast = out.operations[0];
    const MidOperation& rearrange = out.operations[1];

    EXPECT_EQ(cast.kind, MidOperationKind(MidOperationKind::CastPrecision{f32, f16}));
    EXPECT_EQ(cast.source, OperationId(9));
    EXPECT_EQ(cast.inputs, std::vector<MidValueId>{MidValueId(0)});
    // Both sides of the cast keep the source layout, and both lack the slice request, which
    // belongs to the rearrangement's output. A cast is a local kernel, so its list of mappings is
    // empty.
    EXPECT_EQ(cast.conversion_plan,
              (ConversionPlan{TileKernelSpec::Cast{f32, f16}, OperandRequirement({f32, from}, 8),
                              OperandRequirement({f16, from}, 8), ConversionStrategy::LocalKernel,
                              {}}));
    EXPECT_EQ(cast.metrics.cost, (CostEstimate{.cycles = FixedPrices::CAST}));
    // The memory figure depends on the two tensor types alone and is checked apart from the cost,
    // which comes from the price model.
    EXPECT_EQ(cast.metrics.memory,
              estimate::conversion_memory_estimate(tensor(f32, from), tensor(f16, from)));

    EXPECT_EQ(rearrange.kind, MidOperationKind(MidOperationKind::Rearrange{from, to}));
    EXPECT_EQ(rearrange.inputs, cast.results);
    // The strategy is looked up at F16, the precision the elements have when they move, not at the
    // F32 they were stored in.
    const ConversionStrategy strategy = layout_conversion_strategy(f16, from, to);
    EXPECT_EQ(rearrange.conversion_plan,
              (ConversionPlan{TileKernelSpec::Rearrange{from, to},
                              OperandRequirement({f16, from}, 8),
                              OperandRequirement({f16, to}, 8).with_materialization(
                                  OperandMaterialization::DispatchSlices),
                              strategy,
                              plan_conversion_mappings(shape, f16, from, to, strategy).value()}));
    EXPECT_EQ(rearrange.metrics.cost, FixedPrices::REARRANGEMENT);
    EXPECT_EQ(rearrange.results, std::vector<MidValueId>{out.result});

    // The intermediate value has to be registered as carefully as the final one: both keep origin
    // 3, group 0 and the parameter mark, although only the last has the target format.
    for (const MidOperation& operation : out.operations) {
        const MidValue& result = out.state.get(operation.results.at(0));
        EXPECT_EQ(result.origin, ValueId(3));
        EXPECT_EQ(result.storage_group, MidValueId(0));
        EXPECT_TRUE(out.state.parameter_values.contains(result.id));
    }
    EXPECT_EQ(out.state.get(out.result).tensor_type, tensor(f16, to));
}

TEST(EnsureFormat, ReportsConversionsWithoutCopyGeometry) {
    // In a tensor of rank 2, the first axis from the start and the second from the end are the
    // same one, the rows. The layout thus tiles one axis twice.
    const Layout duplicate_axis = Layout::row_major(
        TensorTiling{1,
                     1,
                     {AxisTiling(TensorAxis::from_start(0), 1, 1, Padding::Reject),
                      AxisTiling(TensorAxis::from_end(2), 1, 1, Padding::Reject)}});
    // Refused at every precision, so no wider detour helps either.
    for (const Precision precision : {f16, f32}) {
        LoweringState state;
        std::vector<MidOperation> operations;
        const MidValueId value = state.value(ValueId(0), tensor(precision, replicated(1)));
        // The value already has the target precision, so no cast is needed and the refusal can
        // only come from the rearrangement.
        const auto result =
            ensure_format(value, {precision, duplicate_axis}, OperandMaterialization::Complete,
                          OperationId(1), FixedPrices{}, state, operations);
        const auto expected = plan_conversion_mappings(
            shape, precision, replicated(1), duplicate_axis,
            layout_conversion_strategy(precision, replicated(1), duplicate_axis));
        ASSERT_FALSE(expected.has_value());
        ASSERT_FALSE(result.has_value());
        // At F16 the wide route is tried as well and fails too, but the error handed back is the
        // one at the consumer's precision.
        EXPECT_EQ(result.error(), expected.error());
        // A refused conversion leaves no trace, not even the cast to F32 that a wide route would
        // start with. The caller can go on with the same state and operations.
        EXPECT_TRUE(operations.empty());
        EXPECT_EQ(state.values.size(), 1u);
    }
}

// F16 pieces that leave the 4-byte grid cannot be copied, so the rearrangement
// runs at F32 between two casts, and a consumer reading slices gets a whole value.
TEST(EnsureFormat, MovesNarrowElementsOffTheWordGridAsF32) {
    const TensorShape narrow{2, 8};
    const Layout from = replicated(1);
    const Layout off_grid = Layout::logical_linear(3, 1);
    // Guards the premise: if this conversion could be planned at F16, the wide route would not be
    // taken and the checks below would test something else.
    ASSERT_FALSE(plan_conversion_mappings(narrow, f16, from, off_grid,
                                          layout_conversion_strategy(f16, from, off_grid))
                     .has_value());
    const ConversionStrategy wide = layout_conversion_strategy(f32, from, off_grid);
    // Both operands are expected whole at F32, without the slices the consumer asks for below,
    // since the cast that follows reads the full value.
    const ConversionPlan rearrangement{
        TileKernelSpec::Rearrange{from, off_grid}, OperandRequirement({f32, from}, 8),
        OperandRequirement({f32, off_grid}, 8), wide,
        plan_conversion_mappings(narrow, f32, from, off_grid, wide).value()};

    // A value stored at F16 needs three operations: cast up, rearrange, cast down. One stored at
    // F32 is already wide and needs two; it must not be cast down to F16 first, only to be widened
    // again.
    for (const Precision stored : {f16, f32}) {
        SCOPED_TRACE(support::debug_form(stored));
        const Converted out = convert(TensorType(narrow, stored, from), false, {f16, off_grid},
                                      OperandMaterialization::DispatchSlices);
        std::vector<MidOperationKind> kinds;
        if (stored == f16) kinds.emplace_back(MidOperationKind::CastPrecision{f16, f32});
        kinds.emplace_back(MidOperationKind::Rearrange{from, off_grid});
        kinds.emplace_back(MidOperationKind::CastPrecision{f32, f16});
        ASSERT_EQ(out.operations.size(), kinds.size());
        // Walks the chain from value 0: each operation has to read exactly what the one before it
        // produced, and the last output is the result.
        MidValueId previous = MidValueId(0);
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const MidOperation& operation = out.operations[i];
            EXPECT_EQ(operation.kind, kinds[i]);
            EXPECT_EQ(operation.inputs, std::vector<MidValueId>{previous});
            EXPECT_EQ(operation.source, OperationId(9));
            EXPECT_EQ(out.state.get(operation.results.at(0)).storage_group, MidValueId(0));
            EXPECT_TRUE(out.state.parameter_values.contains(operation.results.at(0)));
            previous = operation.results.at(0);
        }
        // The rearrangement is second to last in both rounds, at index 1 of three operations or
        // index 0 of two.
        const MidOperation& rearrange = out.operations[kinds.size() - 2];
        EXPECT_EQ(rearrange.conversion_plan, rearrangement);
        EXPECT_EQ(rearrange.metrics.cost, FixedPrices::REARRANGEMENT);
        EXPECT_EQ(out.result, previous);
        EXPECT_EQ(out.state.get(out.result).tensor_type, TensorType(narrow, f16, off_grid));
    }
}

// Rows padded to 16, so F16 and F32 fill whole micro-panels.
Layout transposed_left() {
    Layout layout = Layout::row_major(
        TensorTiling{1, 1, {AxisTiling(TensorAxis::from_end(2), 1, 16, Padding::Zero)}});
    // The tiling is built as row major and only the element order is then replaced. With the 4
    // rows of `shape`, the padding adds 12 rows of zeros.
    layout.order = ElementOrder::amp(AmpOrder::TransposedLeft);
    return layout;
}

// Staged F16 rows are rearranged into TransposedLeft by no kernel, so a
// whole conversion into it runs at F32 between two casts, unpriced alike.
TEST(EnsureFormat, WholeStagedConversionsIntoOrdersNoKernelWritesRunAtF32) {
    const Layout from = replicated(1);
    const Layout to = transposed_left();
    // The detour depends on the F16 strategy being the staged one, so the test stops here if that
    // choice ever changes.
    ASSERT_EQ(layout_conversion_strategy(f16, from, to),
              ConversionStrategy::StageLogicalThenTransform);
    Converted priced = convert(tensor(f16, from), false, {f16, to});
    const std::vector<MidOperationKind> kinds = {MidOperationKind::CastPrecision{f16, f32},
                                                 MidOperationKind::Rearrange{from, to},
                                                 MidOperationKind::CastPrecision{f32, f16}};
    ASSERT_EQ(priced.operations.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(priced.operations[i].kind, kinds[i]);
    const ConversionPlan& rearrangement = *priced.operations[1].conversion_plan;
    // The plan is built afresh for F32: its input precision and its strategy both follow the wide
    // element, not the F16 of source and target.
    EXPECT_EQ(rearrangement.input.format.precision, f32);
    EXPECT_EQ(rearrangement.strategy, layout_conversion_strategy(f32, from, to));

    // Costs and mappings are what an unpriced conversion lacks, so they are cleared before the
    // comparison. Kinds, operands, plans and memory figures must still match.
    for (MidOperation& operation : priced.operations) {
        operation.metrics.cost = {};
        if (operation.conversion_plan.has_value()) operation.conversion_plan->mappings.clear();
    }
    // The detour is forced here rather than chosen, so both settings of `wide` must give the same
    // three operations.
    for (const bool wide : {false, true}) {
        Converted unpriced;
        const MidValueId value = unpriced.state.value(ValueId(3), tensor(f16, from));
        unpriced.state.parameter_values.insert(value);
        UnpricedRearrangements rearrangements(wide);
        ASSERT_TRUE(ensure_format(value, {f16, to}, OperandMaterialization::Complete,
                                  OperationId(9), FixedPrices{}, unpriced.state,
                                  unpriced.operations, rearrangements)
                        .has_value());
        // The casts are priced by the model even when the rearrangement is not, so their cost has
        // to be cleared on this side as well.
        for (MidOperation& operation : unpriced.operations) operation.metrics.cost = {};
        EXPECT_EQ(unpriced.operations, priced.operations);
    }
}

// Unpriced, a conversion appends what the priced one does on the route the
// pricing takes, with no cost and no mappings.
TEST(EnsureFormat, UnpricedConversionsFollowThePricedRouteAtNoCost) {
    const TensorShape narrow{2, 8};
    const Layout off_grid = Layout::logical_linear(3, 1);
    const auto slices = OperandMaterialization::DispatchSlices;
    struct Case {
        std::string name;
        TensorType from;
        bool automatic;
        TensorFormat target;
        // What the pricing must report whichever way `wide` is set.
        bool wide_possible;
        // The route the priced conversion takes.
        bool wide;
    };
    // The first four cases rearrange for an F16 consumer, where the wide route may be needed and
    // cannot be ruled out without planning, even if the priced conversion stays narrow. The last
    // three cannot take it: one is read at F32 already, and the other two need no rearrangement.
    const std::vector<Case> cases = {
        // Read as slices, it may be deferred into its consumer's view.
        {"staged into an order no kernel writes", tensor(f16, replicated(1)), false,
         {f16, transposed_left()}, true, false},
        {"cast then rearrange", tensor(f32, replicated(2)), false, {f16, row_split(2)}, true,
         false},
        {"off the word grid", TensorType(narrow, f16, replicated(1)), false, {f16, off_grid},
         true, true},
        {"off the word grid from f32", TensorType(narrow, f32, replicated(1)), false,
         {f16, off_grid}, true, true},
        {"wide elements", tensor(f16, replicated(2)), false, {f32, row_split(2)}, false, false},
        {"cast alone", tensor(f32, row_split(2)), false, {f16, row_split(2)}, false, false},
        {"automatic input", tensor(f16, replicated(2)), true, {f16, row_split(2)}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Converted priced = convert(c.from, c.automatic, c.target, slices);
        for (MidOperation& operation : priced.operations) {
            operation.metrics.cost = {};
            if (operation.conversion_plan.has_value()) operation.conversion_plan->mappings.clear();
        }
        for (const bool wide : {false, true}) {
            Converted unpriced;
            // Repeats the setup of `convert` with the same origin, marks and consumer, since the
            // whole states are compared below and not just the operations.
            const MidValueId value = unpriced.state.value(ValueId(3), c.from);
            unpriced.state.parameter_values.insert(value);
            if (c.automatic) unpriced.state.automatic_inputs.insert(value);
            UnpricedRearrangements rearrangements(wide);
            const auto converted = ensure_format(value, c.target, slices, OperationId(9),
                                                 FixedPrices{}, unpriced.state,
                                                 unpriced.operations, rearrangements);
            ASSERT_TRUE(converted.has_value());
            unpriced.result = *converted;
            EXPECT_EQ(rearrangements.wide_possible(), c.wide_possible);
            // Where the route is open, only the setting that matches the priced route can append
            // the same operations. In "cast then rearrange", for instance, the priced route is
            // narrow, so the round with `wide` set ends here. Where no choice exists, both rounds
            // are compared.
            if (c.wide_possible && wide != c.wide) continue;
            for (MidOperation& operation : unpriced.operations) {
                // Two conditions must agree: a rearrangement costs no cycles, and any other
                // operation, here a cast, costs some.
                EXPECT_EQ(operation.metrics.cost.cycles == 0,
                          operation.kind.get_if<MidOperationKind::Rearrange>() != nullptr);
                operation.metrics.cost = {};
            }
            EXPECT_EQ(unpriced.operations, priced.operations);
            // Covers values, automatic marks and parameter marks, so an unpriced bound sees the
            // same registry as the priced expansion.
            EXPECT_EQ(unpriced.state, priced.state);
            EXPECT_EQ(unpriced.result, priced.result);
        }
    }
}

// Bounds a conversion's footprint by planning it: refused where that fails.
class PlanningBound : public FixedPrices {
  public:
    // The test below tells a bound from a priced footprint by value, which works only while this
    // differs from the footprint in `FixedPrices::REARRANGEMENT`.
    static constexpr ExchangeFootprint BOUND{.phases = 1, .maximum_transfer_chunks_per_tile = 1};

    std::expected<ExchangeFootprint, ConversionGeometryError> rearrangement_footprint_bound(
        const TensorShape& shape, Precision precision, ConversionStrategy strategy,
        const Layout& from, const Layout& to) const override {
        // The strategy comes before the layouts in this signature and after them in the planner's.
        // The mappings are dropped; what counts is whether planning succeeds.
        ZELK_TRY(plan_conversion_mappings(shape, precision, from, to, strategy));
        return BOUND;
    }
};

// A narrow rearrangement whose bound is refused cannot be planned, so the
// unpriced route is the wide one the priced conversion takes, bounded at F32;
// once the conversion is priced, its own footprint is the bound.
TEST(EnsureFormat, UnpricedNarrowRouteTheBoundRefusesIsTheWideOne) {
    const TensorShape narrow{2, 8};
    const Layout from = replicated(1);
    const Layout off_grid = Layout::logical_linear(3, 1);
    const PlanningBound model;
    // Returns a pointer into the given vector, valid only until that vector changes, or null when
    // it holds no rearrangement.
    const auto rearrangement_of = [](const std::vector<MidOperation>& operations) {
        const auto found = std::ranges::find_if(operations, [](const MidOperation& operation) {
            return operation.kind.get_if<MidOperationKind::Rearrange>() != nullptr;
        });
        return found == operations.end() ? nullptr : &*found;
    };
    for (const bool priced_first : {false, true}) {
        SCOPED_TRACE(priced_first ? "priced first" : "unpriced first");
        // A new cache for each round: a price kept from an earlier round would stand in for the
        // bound the other round expects.
        const RearrangementPriceCache prices(model);
        Converted priced;
        const MidValueId value = priced.state.value(ValueId(3), TensorType(narrow, f16, from));
        // Copied before anything is converted, so both conversions start from the same value 0 and
        // an empty list of operations.
        Converted unpriced = priced;
        // Pricing first leaves the F32 price in the cache, and the unpriced conversion then finds
        // it there.
        if (priced_first) {
            ASSERT_TRUE(ensure_format(value, {f16, off_grid}, OperandMaterialization::Complete,
                                      OperationId(9), model, priced.state, priced.operations,
                                      &prices)
                            .has_value());
        }
        // Asks for the narrow route on purpose. The bound refuses it at F16, and that refusal must
        // lead to the wide route in spite of the setting.
        UnpricedRearrangements rearrangements(false, &prices);
        ASSERT_TRUE(ensure_format(value, {f16, off_grid}, OperandMaterialization::Complete,
                                  OperationId(9), model, unpriced.state, unpriced.operations,
                                  rearrangements)
                        .has_value());
        EXPECT_TRUE(rearrangements.wide_possible());
        const MidOperation* rearrange = rearrangement_of(unpriced.operations);
        ASSERT_NE(rearrange, nullptr);
        EXPECT_EQ(rearrange->conversion_plan->input.format.precision, f32);
        // With nothing priced, the footprint is the model's bound for the F32 conversion. Once
        // priced, the footprint of the price replaces it.
        EXPECT_EQ(
            rearrange->metrics.cost.exchange_footprint,
            priced_first ? FixedPrices::REARRANGEMENT.exchange_footprint : PlanningBound::BOUND);
    }
}

}  // namespace
}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid {
namespace {

// Counts the rearrangements it prices.
class CountingPrices : public FixedPrices {
  public:
    CostEstimate rearrangement_cost(const TensorShape& shape, Precision precision,
                                    ConversionStrategy strategy, const Layout& from,
                                    const Layout& to,
                                    std::span<const ConversionMapping> mappings) const override {
        // Reached only once mappings have been planned, so a conversion without copy geometry does
        // not add to the count.
        ++priced;
        return FixedPrices::rearrangement_cost(shape, precision, strategy, from, to, mappings);
    }
    // Mutable because the pricing method is const. A plain int is enough while a single thread
    // prices; a test that shares the cache between threads would need an atomic.
    mutable int priced = 0;
};

TEST(RearrangementPriceCache, PricesEachConversionOnceAndKeepsFailures) {
    const CountingPrices costs;
    const RearrangementPriceCache cache(costs);
    const Layout from = replicated(2);
    const Layout to = row_split(2);
    const ConversionStrategy strategy = layout_conversion_strategy(f16, from, to);
    // Asking for a known price must not compute it. The count of one further down confirms that
    // this call priced nothing.
    EXPECT_FALSE(cache.known(shape, f16, from, to, strategy).has_value());
    EXPECT_EQ(cache.price(shape, f16, from, to, strategy), FixedPrices::REARRANGEMENT);
    EXPECT_EQ(cache.price(shape, f16, from, to, strategy), FixedPrices::REARRANGEMENT);
    EXPECT_EQ(cache.known(shape, f16, from, to, strategy), FixedPrices::REARRANGEMENT);
    // Precision is part of the key: the same shape, layouts and strategy at F32 are a different
    // conversion, still unpriced.
    EXPECT_FALSE(cache.known(shape, f32, from, to, strategy).has_value());
    EXPECT_EQ(costs.priced, 1);

    const TensorShape narrow{2, 8};
    const Layout off_grid = Layout::logical_linear(3, 1);
    const ConversionStrategy direct = layout_conversion_strategy(f16, replicated(1), off_grid);
    // A refusal is an answer like any other: the cache keeps the planner's error and gives it back
    // on the next request.
    const auto refused = cache.price(narrow, f16, replicated(1), off_grid, direct);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              plan_conversion_mappings(narrow, f16, replicated(1), off_grid, direct).error());
    EXPECT_EQ(cache.price(narrow, f16, replicated(1), off_grid, direct), refused);
    // The result holds an error but is itself present. That is how a conversion known to fail
    // differs from one that was not asked about, which gives an empty optional.
    EXPECT_EQ(cache.known(narrow, f16, replicated(1), off_grid, direct), refused);
    // Still one, because the model is not asked for a price when planning fails.
    EXPECT_EQ(costs.priced, 1);
}

// A search prices through the cache and leaves the mappings out; planning
// them afterwards, inside a repeat body too, gives the operations a direct
// conversion builds.
TEST(RearrangementPriceCache, DeferredMappingsArePlannedAfterwards) {
    const Layout from = replicated(2);
    const Layout to = row_split(2);
    // The reference result, planned and priced without a cache, so its rearrangement already has
    // its mappings.
    const Converted direct = convert(tensor(f32, from), false, {f16, to});

    const FixedPrices costs;
    const RearrangementPriceCache cache(costs);
    LoweringState state;
    std::vector<MidOperation> operations;
    // Origin, parameter mark and consumer match those in `convert`, which lets the operations be
    // compared whole at the end.
    const MidValueId value = state.value(ValueId(3), tensor(f32, from));
    state.parameter_values.insert(value);
    ASSERT_TRUE(ensure_format(value, {f16, to}, OperandMaterialization::Complete, OperationId(9),
                              costs, state, operations, &cache)
                    .has_value());
    ASSERT_EQ(operations.size(), 2u);
    EXPECT_TRUE(operations[1].conversion_plan->mappings.empty());
    // Leaving out the mappings must not change cost or memory, or a search would rank plans by
    // other figures than a direct conversion gives.
    EXPECT_EQ(operations[1].metrics, direct.operations[1].metrics);

    // The body takes a copy of the operations while their mappings are still empty. Built after
    // the planning call below, it would arrive complete and show nothing about the descent into
    // repeat bodies.
    std::vector<MidOperation> nested = {
        MidOperation{.source = OperationId(10),
                     .inputs = {},
                     .results = {},
                     .kind = MidRepeat{.count = 2,
                                       .carried_inputs = 0,
                                       .invariant_inputs = 0,
                                       .iterated_inputs = {},
                                       .body = MidRegion{.arguments = {},
                                                         .operations = operations,
                                                         .yields = {},
                                                         .metrics = {}}},
                     .conversion_plan = std::nullopt,
                     .metrics = {}}};
    plan_rearrangement_mappings(operations, state.values);
    // The operations in the body refer to values by their ids in the outer registry, so the same
    // `state.values` serves here too.
    plan_rearrangement_mappings(nested, state.values);
    EXPECT_EQ(operations, direct.operations);
    EXPECT_EQ(std::get<MidRepeat>(nested[0].kind.value).body.operations, direct.operations);
}

}  // namespace
}  // namespace zelk::codegen::mid
