/*
 * Checks how one operator plan is applied to a beam branch, how operator prices are cached, and
 * how an application is undone or bounded without prices. The small tests build a branch in which
 * x feeds one producer of y, apply a second plan under fixed prices, and compare the appended
 * operations, the value map and the costs with hand-derived sums. The cache tests use cost models
 * that number their own calls, so a repeated computation or a wrongly shared entry shows up as a
 * changed price. The last test draws random operations and walks the unpriced routes of each plan
 * until one has peaks no larger than the priced plan's.
 */
#include "zelk/codegen/mid/apply_plan.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/cost/memoized.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/estimate/region_peaks.hpp"
#include "zelk/codegen/estimate/operator_memory.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/mid/candidates.hpp"
#include "zelk/codegen/mid/records.hpp"
#include "zelk/codegen/mid/test_planner.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::mid {
namespace {

using testing::FixedPrices;
using testing::pointwise_plan;
using testing::replicated;
using testing::row_split;
using testing::split_offer;
using testing::unblockable;

namespace log = support::log;

// `stored` is the format x and y are held in. A plan that requires `stored` appends no conversion,
// while one asking for f32 or `row_split(2)` forces a cast or a rearrangement.
const TensorShape shape{4, 8};
const TensorFormat stored{f16, replicated(2)};
constexpr std::uint64_t OPERATOR = FixedPrices::OPERATOR;
constexpr std::uint64_t EXCHANGE = FixedPrices::OPERATOR_EXCHANGE;

// The kind is Gelu whatever the number of inputs, because these tests hand the plan over ready
// made instead of deriving it from the kind.
Operation graph_operation(std::uint32_t id, std::vector<ValueId> inputs, ValueId result) {
    return Operation{OperationId(id), std::move(inputs), {result}, OperationKind::Gelu{}};
}

// Graph input x (ValueId 0) and, when `offering`, op 1 computing y (ValueId 1)
// from it with an offer to leave y as a view of x.
BeamBranch branch_with_producer(bool offering = true) {
    // x is registered first and y by the application below, so they become MidValueId 0 and 1.
    // Later expectations spell those ids out, so registering another value in between would break
    // them.
    BeamBranch branch;
    branch.values[ValueId(0)] = branch.state.value(ValueId(0), TensorType(shape, stored));
    // Input and output formats are both `stored`, so exactly one operation is appended and the
    // producer is always `operations[0]`.
    const auto applied = apply_selected_plan(
        graph_operation(1, {ValueId(0)}, ValueId(1)), shape,
        pointwise_plan(stored, stored, 1, OperandMaterialization::Complete,
                       offering ? std::optional(split_offer()) : std::nullopt),
        {true}, FixedPrices{}, branch.values, branch.state, branch.operations);
    // A gtest ASSERT returns from a void function only, and this one returns the branch, so the
    // check has to be an EXPECT.
    EXPECT_TRUE(applied.has_value());
    return branch;
}

// Applies a plan under fixed prices with neither cache. The ASSERT leaves only this helper, not
// the calling test, which goes on after a failure.
void apply(BeamBranch& branch, const Operation& operation, OperatorPlan plan,
           const std::vector<bool>& single_use) {
    const auto applied = apply_selected_plan(operation, shape, std::move(plan), single_use,
                                             FixedPrices{}, branch.values, branch.state,
                                             branch.operations);
    ASSERT_TRUE(applied.has_value()) << support::debug_form(applied.error());
}

TEST(ApplySelectedPlan, AnOfferingPlanParksItsCostInTheOffer) {
    const BeamBranch branch = branch_with_producer();
    ASSERT_EQ(branch.operations.size(), 1u);
    const MidOperation& producer = branch.operations[0];
    EXPECT_EQ(producer.source, OperationId(1));
    EXPECT_EQ(producer.inputs, std::vector<MidValueId>{MidValueId(0)});
    EXPECT_EQ(producer.results, std::vector<MidValueId>{MidValueId(1)});
    EXPECT_FALSE(producer.conversion_plan.has_value());
    // Only the cycles move into the offer. The exchange footprint stays on the operation, and so
    // does its memory, because both are recorded whether or not a consumer claims the view later.
    EXPECT_EQ(producer.metrics.cost,
              (CostEstimate{.cycles = 0, .exchange_cycles = 0,
                            .exchange_footprint = FixedPrices::FOOTPRINT}));
    const TensorType type(shape, stored);
    EXPECT_EQ(producer.metrics.memory,
              estimate::operator_memory_estimate(producer.operator_plan()->dispatch,
                                                 producer.operator_plan()->requirements,
                                                 std::vector{type}, type));
    // The offer keeps the full price, so a consumer that claims the view can take over the cycles
    // missing from the producer's own record.
    EXPECT_EQ(producer.operator_plan()->deferred_output->unfused_cost,
              (CostEstimate{OPERATOR, EXCHANGE, FixedPrices::FOOTPRINT}));
    // The list holds one slot per input even when nothing is claimed, so an unclaimed input reads
    // as an empty slot, not as a missing one.
    EXPECT_EQ(producer.operator_plan()->deferred_inputs,
              std::vector<std::optional<DeferredInputPlan>>{std::nullopt});
    EXPECT_EQ(branch.values.at(ValueId(1)), MidValueId(1));
    EXPECT_EQ(branch.state.get(MidValueId(1)).origin, ValueId(1));
}

// Each case changes one condition of a claim. With the first row, the consumer pays its own
// OPERATOR, the producer's parked OPERATOR and DEFERRED_EXTRA, so 2 * OPERATOR + DEFERRED_EXTRA in
// all. The f32 row shows that a cast ahead of the rearrangement blocks the claim, while the f16
// row shows that a rearrangement alone lets it through and adds its own cycles.
TEST(ApplySelectedPlan, ClaimsOnlyASingleUseSliceReadViewOfAnOfferingProducer) {
    // What a claim adds to the consumer: the producer's parked cycles plus the extra charged for
    // reading through the deferred view.
    const std::uint64_t claimed = OPERATOR + FixedPrices::DEFERRED_EXTRA;
    const std::uint64_t rearranged = FixedPrices::REARRANGEMENT.cycles;
    struct Case {
        std::string name;
        TensorFormat required;
        OperandMaterialization materialization;
        bool single_use;
        bool offering;
        ValueId input;
        bool claims;
        std::uint64_t cycles;
    };
    const auto slices = OperandMaterialization::DispatchSlices;
    const auto complete = OperandMaterialization::Complete;
    const std::vector<Case> cases = {
        {"same format", stored, slices, true, true, ValueId(1), true, OPERATOR + claimed},
        {"complete", stored, complete, true, true, ValueId(1), false, OPERATOR},
        {"second use", stored, slices, false, true, ValueId(1), false, OPERATOR},
        {"no offer", stored, slices, true, false, ValueId(1), false, OPERATOR},
        {"graph input", stored, slices, true, true, ValueId(0), false, OPERATOR},
        {"cast then rearrange", {f32, row_split(2)}, slices, true, true, ValueId(1), false,
         OPERATOR + rearranged},
        {"lone rearrange", {f16, row_split(2)}, slices, true, true, ValueId(1), true,
         OPERATOR + rearranged + claimed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BeamBranch branch = branch_with_producer(c.offering);
        OperatorPlan plan = pointwise_plan(c.required, stored, 1, c.materialization);
        // A candidate's own claims never survive.
        plan.deferred_inputs = {DeferredInputPlan{MidValueId(7), MidValueId(8), split_offer().transform}};
        apply(branch, graph_operation(2, {c.input}, ValueId(2)), plan, {c.single_use});

        const MidOperation& consumer = branch.operations.back();
        // A claim names the producer's result, as it was before any rearrangement, together with
        // the value the view reads from, which is x at MidValueId 0.
        const MidValueId before = branch.operations[0].results[0];
        const auto expected_claim =
            c.claims ? std::optional(DeferredInputPlan{before, MidValueId(0), split_offer().transform})
                     : std::nullopt;
        // The plan came in with a claim on ids 7 and 8. Comparing the whole list proves that it
        // was replaced, including in the cases where the right answer is no claim.
        EXPECT_EQ(consumer.operator_plan()->deferred_inputs,
                  std::vector<std::optional<DeferredInputPlan>>{expected_claim});
        EXPECT_EQ(consumer.metrics.cost.cycles, c.cycles);
        // A rearrangement read slice by slice happens during the consumer's own exchange, so its
        // exchange cycles are expected there. With equal layouts there is no rearrangement and the
        // term is zero.
        const std::uint64_t slice_exchange =
            c.materialization == slices && c.required.layout != stored.layout
                ? FixedPrices::REARRANGEMENT.exchange_cycles
                : 0;
        EXPECT_EQ(consumer.metrics.cost.exchange_cycles,
                  EXCHANGE + slice_exchange + (c.claims ? FixedPrices::DEFERRED_EXCHANGE : 0));
        // The producer's record depends on its offer alone. It stays at zero cycles even in the
        // cases where the consumer could not claim, since applying a consumer does not rewrite
        // earlier operations.
        EXPECT_EQ(branch.operations[0].metrics.cost.cycles, c.offering ? 0 : OPERATOR);
        // The slice-read rearrangement is priced inside the consumer.
        if (c.required.layout != stored.layout) {
            // The operator is appended last and its single input's rearrangement directly before
            // it, hence the second operation from the end.
            const MidOperation& rearrange = branch.operations[branch.operations.size() - 2];
            ASSERT_TRUE(rearrange.kind.get_if<MidOperationKind::Rearrange>() != nullptr);
            // Zero here together with the added term in the consumer means the rearrangement is
            // charged once. Cycles on both operations would count it twice.
            EXPECT_EQ(rearrange.metrics.cost.cycles, 0u);
            EXPECT_EQ(rearrange.metrics.cost.exchange_cycles, 0u);
            EXPECT_EQ(consumer.inputs, rearrange.results);
        }
    }
}

// When a plan both claims a view and offers its own output, the claimed cost has to travel on with
// the new offer. The operation records nothing and the offer holds OPERATOR for itself plus
// OPERATOR + DEFERRED_EXTRA for the claim, so no cycles are lost along a chain of deferred
// outputs.
TEST(ApplySelectedPlan, AClaimingOfferParksTheClaimedCyclesToo) {
    BeamBranch branch = branch_with_producer();
    apply(branch,
          graph_operation(2, {ValueId(1)}, ValueId(2)),
          pointwise_plan(stored, stored, 1, OperandMaterialization::DispatchSlices, split_offer()),
          {true});
    const MidOperation& consumer = branch.operations.back();
    EXPECT_EQ(consumer.metrics.cost.cycles, 0u);
    EXPECT_EQ(consumer.operator_plan()->deferred_output->unfused_cost.cycles,
              OPERATOR + OPERATOR + FixedPrices::DEFERRED_EXTRA);
}

// Covers the order of appended conversions, an operation whose result replaces one of its inputs
// in the value map, and the trace event.
TEST(ApplySelectedPlan, ConvertsInputsInOrderAndLogsThePricedPlan) {
    BeamBranch branch = branch_with_producer(false);
    // The receiver is installed after the producer was applied, so its event is not captured and
    // exactly one is expected below. `capture` is declared first because it must outlive the scope
    // that points to it.
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    // Two inputs, the second left over: pairing stops at the shorter list.
    apply(branch, graph_operation(2, {ValueId(0), ValueId(1), ValueId(0)}, ValueId(0)),
          pointwise_plan({f32, replicated(2)}, stored, 2), {});
    // Four operations: the producer, a cast to f32 for each of the two paired inputs, and the
    // operator. The third input gets no conversion and does not appear among the consumer's
    // inputs.
    ASSERT_EQ(branch.operations.size(), 4u);
    const MidOperation& consumer = branch.operations.back();
    EXPECT_EQ(consumer.inputs, (std::vector{branch.operations[1].results[0],
                                            branch.operations[2].results[0]}));
    // x is converted before y, following the order of the operation's inputs and not the order in
    // which the values were made.
    EXPECT_EQ(branch.operations[1].inputs, std::vector{MidValueId(0)});
    EXPECT_EQ(branch.operations[2].inputs, std::vector{MidValueId(1)});
    // The graph value is now realized by the new result, replacing the input.
    EXPECT_EQ(branch.values.at(ValueId(0)), consumer.results[0]);

    const auto events = capture.events();
    // The two casts log nothing of their own; one event describes the whole application.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "costed operator plan");
    EXPECT_EQ(events[0].field("source"), "2");
    EXPECT_EQ(events[0].field("cycles"), std::to_string(OPERATOR));
    EXPECT_TRUE(events[0].field("input_layouts").has_value());
    EXPECT_TRUE(events[0].field("output_layout").has_value());
    EXPECT_TRUE(events[0].field("dispatch").has_value());
}

// Separates the two ways to fail. A layout pair without copy geometry is an expected outcome and
// comes back as an error value, whereas an unmapped input or an operation without a result breaks
// a precondition and throws.
TEST(ApplySelectedPlan, PassesGeometryFailuresOnAndStopsOnBrokenInvariants) {
    BeamBranch branch;
    const Layout from = unblockable(3);
    branch.values[ValueId(0)] = branch.state.value(ValueId(0), TensorType(shape, f16, from));
    const auto refused = apply_selected_plan(
        graph_operation(2, {ValueId(0)}, ValueId(2)), shape, pointwise_plan(stored, stored),
        {true}, FixedPrices{}, branch.values, branch.state, branch.operations);
    // This must be an ASSERT, because reading `error()` from a result that holds a value is
    // undefined.
    ASSERT_FALSE(refused.has_value());
    // The error has to be the planner's own, unaltered, so the same conversion is planned directly
    // and the two errors are compared.
    EXPECT_EQ(refused.error(),
              plan_conversion_mappings(shape, f16, from, stored.layout,
                                       layout_conversion_strategy(f16, from, stored.layout))
                  .error());

    BeamBranch other = branch_with_producer(false);
    // ValueId 5 was never entered in the map, so the lookup of the input fails.
    EXPECT_THROW((void)apply_selected_plan(graph_operation(2, {ValueId(5)}, ValueId(2)), shape,
                                           pointwise_plan(stored, stored), {true}, FixedPrices{},
                                           other.values, other.state, other.operations),
                 support::InvariantViolation);
    Operation no_result = graph_operation(2, {ValueId(0)}, ValueId(2));
    // Without a result there is no graph value to map the new output to.
    no_result.results.clear();
    EXPECT_THROW((void)apply_selected_plan(no_result, shape, pointwise_plan(stored, stored), {true},
                                           FixedPrices{}, other.values, other.state,
                                           other.operations),
                 support::InvariantViolation);
}

// Every computation gets cycles of its own, so two requests answered by one
// entry show as equal prices.
class CountingOperatorPrices : public FixedPrices {
  public:
    std::uint64_t operator_cycles(const MidOperator&, const OperatorDispatch&,
                                  const OperatorRequirements&, std::span<const TensorType>,
                                  const TensorType&) const override {
        // The count is raised before it is used: the first computation costs 1 * OPERATOR, the
        // second 2 * OPERATOR, and so on, so no two computations agree.
        return OPERATOR * ++computed;
    }
    // Mutable because the cost interface is const and the cache holds its model by const
    // reference.
    mutable std::uint64_t computed = 0;
};

// Each request after the first differs from it in a single part of the key. If the key left that
// part out, the request would be answered by the first entry, and both the count and the search
// for an equal price would show it.
TEST(OperatorPriceCache, PricesEachDistinctRequestOnceAsTheModelDoes) {
    const CountingOperatorPrices costs;
    const OperatorPriceCache cache(costs);
    const TensorType held(shape, stored);
    const TensorType split(shape, f16, row_split(2));
    const std::vector<TensorType> one{held};
    const std::vector<TensorType> other{split};
    const OperatorPlan plan = pointwise_plan(stored, stored);
    const OperatorPlan sliced =
        pointwise_plan(stored, stored, 1, OperandMaterialization::DispatchSlices);
    struct Request {
        std::string name;
        const OperatorPlan& plan;
        const std::vector<TensorType>& sources;
        const std::vector<TensorType>& inputs;
        const TensorType& output;
    };
    const std::vector<Request> requests = {
        {"first", plan, one, one, held},
        {"another materialization", sliced, one, one, held},
        {"another source", plan, other, one, held},
        {"another input", plan, one, other, held},
        {"another output", plan, one, one, split},
    };
    std::vector<OperatorPrice> prices;
    for (const Request& request : requests) {
        SCOPED_TRACE(request.name);
        const std::uint64_t before = costs.computed;
        const OperatorPrice price =
            cache.price(request.plan, request.sources, request.inputs, request.output);
        // One more computation than before proves that the request made an entry of its own and
        // did not compute twice.
        EXPECT_EQ(costs.computed, before + 1);
        EXPECT_EQ(price.footprint, FixedPrices::FOOTPRINT);
        EXPECT_EQ(price.memory, estimate::operator_memory_estimate(request.plan.dispatch,
                                                                   request.plan.requirements,
                                                                   request.inputs, request.output));
        // Prices carry distinct cycles by construction, so an equal one among the earlier prices
        // could only come from a shared entry.
        EXPECT_TRUE(std::ranges::find(prices, price) == prices.end());
        prices.push_back(price);
    }
    // The second pass must repeat the recorded prices. A fresh computation would give a sixth
    // number and also push the final count past five.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].name);
        const Request& request = requests[i];
        EXPECT_EQ(cache.price(request.plan, request.sources, request.inputs, request.output),
                  prices[i]);
    }
    EXPECT_EQ(costs.computed, requests.size());
}

// Counts the footprints computed, each a new one.
class CountingFootprints : public CountingOperatorPrices {
  public:
    ExchangeFootprint operator_exchange_footprint(const MidOperator&, const OperatorDispatch&,
                                                  const OperatorRequirements&,
                                                  std::span<const TensorType>,
                                                  const TensorType&) const override {
        ++footprints;
        // The running count goes into `phases`, which makes each footprint unlike the others.
        // Equal footprints in two prices therefore mean that one computation served both.
        return {.phases = footprints, .maximum_transfer_chunks_per_tile = 1};
    }
    mutable std::uint32_t footprints = 0;
};

// Footprint and memory do not depend on the source inputs, so priced entries with different
// sources can take them from one unpriced entry. The test counts cycles and footprints apart to
// show that only the former grow with the sources.
TEST(OperatorPriceCache, KeepsEveryEntryAsItGrowsAndSharesFootprintsAcrossSources) {
    const CountingFootprints costs;
    const OperatorPriceCache cache(costs);
    const OperatorPlan plan = pointwise_plan(stored, stored);
    const TensorType output(shape, stored);
    // Far more requests than one table holds at first, so every shard grows.
    std::vector<std::vector<TensorType>> inputs;
    // The column count alone tells the 1500 keys apart. Over 16 shards that is about 94 entries
    // each on average.
    for (std::uint32_t columns = 1; columns <= 1500; ++columns) {
        inputs.push_back({TensorType(TensorShape{4, columns}, stored)});
    }
    // Split by rows, while the inputs are all replicated, so it matches none of them as a source,
    // not even the one with 8 columns. Each request made with it is a new key.
    const std::vector<TensorType> other_source{TensorType(shape, f16, row_split(2))};
    std::vector<OperatorPrice> first;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Every third request has its footprint bounded unpriced first.
        if (i % 3 == 0) {
            // Indices 0, 3, 6 and so on ask for the bound first, and the others reach the
            // footprint through `price`. Both orders must end with a single footprint per input.
            EXPECT_EQ(cache.unpriced(plan, inputs[i], output).cycles, 0u);
        }
        first.push_back(cache.price(plan, inputs[i], inputs[i], output));
    }
    EXPECT_EQ(costs.computed, inputs.size());
    // 500 of the inputs were asked for twice, once unpriced and once priced, yet there is one
    // footprint for each of the 1500.
    EXPECT_EQ(costs.footprints, inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const OperatorPrice& price = first[i];
        // Asked again after all insertions, so an entry lost or mixed up while the tables grew
        // would come back with another number of cycles.
        EXPECT_EQ(cache.price(plan, inputs[i], inputs[i], output), price) << i;
        const OperatorPrice unpriced = cache.unpriced(plan, inputs[i], output);
        EXPECT_EQ(unpriced, (OperatorPrice{.cycles = 0,
                                           .exchange_cycles = 0,
                                           .footprint = price.footprint,
                                           .memory = price.memory}))
            << i;
        // Another source is another price over the same footprint.
        const OperatorPrice sourced = cache.price(plan, other_source, inputs[i], output);
        // The new source leads to a new computation with a later number, so the cycles must differ
        // while the footprint is the shared one.
        EXPECT_NE(sourced.cycles, price.cycles);
        EXPECT_EQ(sourced.footprint, price.footprint);
    }
    // Two sources per input give 3000 cycle computations. The footprint count below has not moved
    // from 1500.
    EXPECT_EQ(costs.computed, 2 * inputs.size());
    EXPECT_EQ(costs.footprints, inputs.size());
}

// Compares the cache with the uncached functions on real candidate plans of a 32x64 by 64x48
// product. The oracle is computed without the cache, so an error in sharing between priced and
// unpriced entries cannot hide in both sides.
TEST(OperatorPriceCache, AnswersAsTheModelDoesInAnyOrderOfRequests) {
    // The seed is fixed, and the standard defines this generator's output exactly, so the order of
    // requests is the same on each run.
    std::mt19937 random(51);
    const cost::TavrCostModel model;
    const cost::MemoizedCostModel costs(model, 8);
    const OperatorPriceCache cache(costs);
    config::PipelineConfig config(8);
    const TensorShape left{32, 64};
    const TensorShape right{64, 48};
    const TensorShape output{32, 48};
    const std::vector<TensorShape> all{left, right, output};
    config.resolved_active_tile_counts = config.search_domain.active_tile_counts(8, all);
    const Operation operation{
        OperationId(1), {ValueId(0), ValueId(1)}, {ValueId(2)}, OperationKind::Gemm{}};
    std::size_t asked = 0;
    // The inputs are held in two ways, so a plan that turns up in both rounds is asked for with
    // other sources and must get a separate price.
    for (const Layout& held : {Layout::row_sharded(8), replicated(8)}) {
        const std::vector<TensorType> sources{TensorType(left, f32, held),
                                              TensorType(right, f16, held)};
        const std::vector<OperatorPlan> plans = plans_for_operation(
            operation, sources, {false, false}, output, config, costs, true, std::nullopt, {});
        for (const OperatorPlan& plan : plans) {
            // `sources` are the inputs as held. These are the same shapes in the formats the plan
            // requires, which is how the operator reads them.
            std::vector<TensorType> inputs;
            for (std::size_t i = 0; i < sources.size(); ++i) {
                inputs.emplace_back(sources[i].shape, plan.requirements.inputs[i].format);
            }
            const TensorType result(output, plan.requirements.output.format);
            SCOPED_TRACE(support::debug_form(plan));
            const OperatorPrice priced = operator_price(plan, sources, inputs, result, costs);
            const OperatorPrice unpriced = unpriced_operator_price(plan, inputs, result, costs);
            // Either question may be the one that creates the shared footprint and memory, and the
            // answers must not depend on which came first.
            if (random() % 2 == 0) {
                EXPECT_EQ(cache.unpriced(plan, inputs, result), unpriced);
                EXPECT_EQ(cache.price(plan, sources, inputs, result), priced);
            } else {
                EXPECT_EQ(cache.price(plan, sources, inputs, result), priced);
                EXPECT_EQ(cache.unpriced(plan, inputs, result), unpriced);
            }
            // By now the entry exists, so this request exercises the stored price and not the path
            // that fills it.
            EXPECT_EQ(cache.price(plan, sources, inputs, result), priced);
            ++asked;
        }
    }
    // Keeps the test from passing without checking anything if the planner returned few or no
    // candidates.
    EXPECT_GT(asked, 4u);
}

// `CountingOperatorPrices` for several threads at once.
class SharedCountingOperatorPrices : public FixedPrices {
  public:
    std::uint64_t operator_cycles(const MidOperator&, const OperatorDispatch&,
                                  const OperatorRequirements&, std::span<const TensorType>,
                                  const TensorType&) const override {
        // The atomic increment returns the new value in one step, so two threads computing at once
        // still get different numbers.
        return OPERATOR * ++computed;
    }
    mutable std::atomic<std::uint64_t> computed = 0;
};

// Four threads ask for the same 40 prices in three rounds, 480 requests in all. Forty computations
// in the end show that a thread arriving while an entry is being filled waits for its price and
// does not compute another.
TEST(OperatorPriceCache, ThreadsAskingAtOnceShareOneEntryPerRequest) {
    const SharedCountingOperatorPrices costs;
    const OperatorPriceCache cache(costs);
    // Enough distinct requests that several share a lock and most have their own.
    std::vector<std::vector<TensorType>> inputs;
    // Only the tile count of the layout changes from one key to the next. With 40 keys and 16
    // shards, some shard must hold at least three.
    for (std::uint16_t tiles = 1; tiles <= 40; ++tiles) {
        inputs.push_back({TensorType(shape, f16, replicated(tiles))});
    }
    const OperatorPlan plan = pointwise_plan(stored, stored);
    const TensorType output(shape, stored);
    constexpr std::size_t threads = 4;
    // Sized before the threads start and never resized, so each worker can append to its own inner
    // vector without a lock.
    std::vector<std::vector<std::uint64_t>> seen(threads);
    {
        // The threads join when this vector is destroyed at the end of the block. The reads of
        // `computed` and `seen` below rely on that and must stay outside it.
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            // `t` is copied because the loop changes it while the worker runs. The rest is
            // captured by reference and outlives the workers.
            workers.emplace_back([&, t] {
                for (int round = 0; round < 3; ++round) {
                    for (std::size_t i = 0; i < inputs.size(); ++i) {
                        // Each thread starts at another request, so threads meet on new ones.
                        const auto& input = inputs[(i + t * 7) % inputs.size()];
                        seen[t].push_back(cache.price(plan, input, input, output).cycles);
                    }
                }
            });
        }
    }
    EXPECT_EQ(costs.computed.load(), inputs.size());
    // Every thread saw the one price of each request.
    for (std::size_t t = 0; t < threads; ++t) {
        for (std::size_t k = 0; k < seen[t].size(); ++k) {
            // Turns a position in a thread's record back into its request. Thread 1 at k = 45 is
            // in its second round at i = 5 and started 7 further on, so it asked for request 12.
            // Thread 0 has no offset, so its first 40 records are indexed by request.
            const std::size_t i = (k % inputs.size() + t * 7) % inputs.size();
            EXPECT_EQ(seen[t][k], seen[0][i]) << t << " " << k;
        }
    }
}

// The plan reads y slice by slice through a lone rearrangement, so it claims the producer's offer.
// The cached price excludes deferred views, and this shows that the claim is still added on top
// when the price comes from the cache.
TEST(OperatorPriceCache, ApplyingThroughTheCacheBuildsTheSameBranch) {
    const Operation operation = graph_operation(2, {ValueId(1)}, ValueId(2));
    const OperatorPlan plan = pointwise_plan({f16, row_split(2)}, stored, 1,
                                             OperandMaterialization::DispatchSlices);
    BeamBranch direct = branch_with_producer();
    apply(direct, operation, plan, {true});
    const FixedPrices costs;
    const OperatorPriceCache cache(costs);
    // The first round fills the cache and the second is answered from it. Both must build the same
    // branch as the application without one.
    for (int round = 0; round < 2; ++round) {
        BeamBranch cached = branch_with_producer();
        const auto applied = apply_selected_plan(operation, shape, plan, {true}, costs,
                                                 cached.values, cached.state, cached.operations,
                                                 nullptr, true, &cache);
        ASSERT_TRUE(applied.has_value());
        EXPECT_EQ(cached, direct);
    }
    // Unpriced, the cache keeps the operator's footprint and memory alone.
    BeamBranch unpriced = branch_with_producer();
    (void)apply_unpriced_plan(operation, shape, plan, {true}, costs, unpriced.values,
                              unpriced.state, unpriced.operations, 0);
    // The same pair of rounds for the unpriced path, where the last zero before the caches means
    // no input is forced through f32.
    for (int round = 0; round < 2; ++round) {
        BeamBranch cached = branch_with_producer();
        (void)apply_unpriced_plan(operation, shape, plan, {true}, costs, cached.values,
                                  cached.state, cached.operations, 0, nullptr, &cache);
        EXPECT_EQ(cached, unpriced);
        EXPECT_EQ(cached.operations.back().metrics.cost.exchange_footprint, FixedPrices::FOOTPRINT);
    }
}

// The whole branch is compared before and after, so a change to the map, the registry or the
// operations that the undo misses makes the test fail, whichever case caused it.
TEST(AppliedPlanUndo, RestoresTheBranchWhetherThePlanAppliedOrFailed) {
    struct Case {
        std::string name;
        std::vector<ValueId> inputs;
        ValueId result;
        OperatorPlan plan;
        bool applies;
    };
    // The second case changes the registry entry of an existing value. The third maps its result
    // to a graph value that already has a mapping, so the old one must be put back and not just
    // erased. The last converts y to f32 before z is refused, which leaves the branch half
    // changed.
    const std::vector<Case> cases = {
        {"cast and rearrange of a parameter",
         {ValueId(1)},
         ValueId(2),
         pointwise_plan({f32, row_split(2)}, stored),
         true},
        {"fixes an automatic input",
         {ValueId(0)},
         ValueId(2),
         pointwise_plan(stored, stored),
         true},
        {"remaps its own input",
         {ValueId(1), ValueId(0)},
         ValueId(1),
         pointwise_plan({f32, replicated(2)}, stored, 2),
         true},
        {"refused after converting an input",
         {ValueId(1), ValueId(3)},
         ValueId(2),
         pointwise_plan({f32, replicated(2)}, stored, 2),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BeamBranch branch = branch_with_producer();
        // x is automatic and held elsewhere; y a parameter; z cannot reach `stored`.
        const MidValueId x = branch.values.at(ValueId(0));
        // x is moved to a layout other than the required one, so an application that fixes it has
        // to alter its stored type in place. Dropping the appended values would not bring that
        // back.
        branch.state.values[x.index()].tensor_type.format.layout = row_split(2);
        branch.state.automatic_inputs.insert(x);
        branch.state.parameter_values.insert(branch.values.at(ValueId(1)));
        branch.values[ValueId(3)] =
            branch.state.value(ValueId(3), TensorType(shape, f32, unblockable(3)));
        // Copied after the setup above, since this is the state the undo has to reproduce.
        const BeamBranch before = branch;

        const Operation operation = graph_operation(2, c.inputs, c.result);
        // Must be built before the plan is applied: it records the sizes, the previous mapping and
        // the layouts of automatic inputs as they are now.
        const AppliedPlanUndo undo(operation, branch.values, branch.state, branch.operations);
        const auto applied =
            apply_selected_plan(operation, shape, c.plan, {false, false}, FixedPrices{},
                                branch.values, branch.state, branch.operations);
        ASSERT_EQ(applied.has_value(), c.applies);
        // Proves that there was something to take back, also when the application failed. Without
        // it the final comparison could pass on an untouched branch.
        EXPECT_NE(branch, before);
        undo.restore(branch.values, branch.state, branch.operations);
        EXPECT_EQ(branch, before);
    }
}

}  // namespace
}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid {
namespace {

using testing::replicated;
using testing::row_split;

// No larger in any measure the memory rule reads.
bool within(const MemoryPeaks& bound, const MemoryPeaks& peaks) {
    // A partial order: one larger measure is enough to make this false, so two sets of peaks can
    // each fail to be within the other.
    return bound.standard <= peaks.standard && bound.interleaved <= peaks.interleaved &&
           bound.total <= peaks.total && bound.exchange_rows <= peaks.exchange_rows &&
           bound.maximum_standard_allocation <= peaks.maximum_standard_allocation;
}

// A search sets a candidate aside unpriced when every unpriced route of it
// exceeds memory. That is sound only while some subset of the routes left
// open bounds the priced plan's peaks from below, exchange rows included: checked over the candidates
// of random operations on random input formats, where odd F16 rows need
// conversions at F32 between casts.
TEST(ApplyUnpricedPlan, BoundsThePeaksOfThePricedPlanOverRandomCandidates) {
    std::mt19937 random(2026);
    // Draws with a remainder, so the options must not be empty.
    const auto pick = [&](const auto& options) { return options[random() % options.size()]; };
    const cost::TavrCostModel model;
    const target::HardwareMemoryConstraints memory =
        target::HardwareTarget::Tavr.memory_constraints();
    // These counters show at the end that the random draws reached the interesting cases and that
    // the loop did not merely skip its way through.
    std::size_t compared = 0;
    std::size_t open_routes = 0;
    std::size_t with_rows = 0;
    for (int round = 0; round < 24; ++round) {
        const std::uint16_t tiles = pick(std::array<std::uint16_t, 3>{2, 4, 8});
        const std::uint32_t rows = pick(std::array<std::uint32_t, 3>{8, 16, 32});
        // The odd choices, 17 here and 15 for the columns, are what produce odd f16 rows.
        const std::uint32_t inner = pick(std::array<std::uint32_t, 3>{16, 17, 32});
        const std::uint32_t columns = pick(std::array<std::uint32_t, 3>{8, 15, 32});
        const std::array kinds = {OperationKind(OperationKind::Gelu{}),
                                  OperationKind(OperationKind::Add{}),
                                  OperationKind(OperationKind::Gemm{})};
        const std::size_t kind = random() % kinds.size();
        const bool gemm = kind == 2;
        // Gelu has one input, Add two of the same shape, and Gemm two that agree on `inner`. With
        // rows 8, inner 17 and columns 15, the product takes 8x17 and 17x15 and gives 8x15.
        const std::vector<TensorShape> shapes =
            kind == 0 ? std::vector<TensorShape>{{rows, inner}}
                      : std::vector<TensorShape>{{rows, inner}, gemm ? TensorShape{inner, columns}
                                                                     : TensorShape{rows, inner}};
        const TensorShape output = gemm ? TensorShape{rows, columns} : TensorShape{rows, inner};
        const std::array layouts = {
            Layout::row_sharded(tiles), replicated(tiles), row_split(tiles),
            Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(1), tiles))};

        BeamBranch branch;
        // The result is ValueId 9, clear of the inputs' ids 0 and 1, so it cannot replace an input
        // in the map.
        Operation operation{OperationId(5), {}, {ValueId(9)}, kinds[kind]};
        std::vector<TensorType> types;
        std::vector<bool> parameters;
        std::vector<MidValueId> initial;
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            const ValueId origin(static_cast<std::uint32_t>(i));
            types.emplace_back(shapes[i], pick(std::array{f16, f32}), pick(layouts));
            const MidValueId id = branch.state.value(origin, types.back());
            branch.values[origin] = id;
            operation.inputs.push_back(origin);
            initial.push_back(id);
            // About a third of the inputs are automatic, which lets a conversion fix their layout
            // in place instead of appending a rearrangement. Both applications start from the same
            // marking.
            if (random() % 3 == 0) branch.state.automatic_inputs.insert(id);
            // Only the second input of a product may be a parameter. The planner gets the flag and
            // the registry the id, and the two must agree.
            parameters.push_back(gemm && i == 1 && random() % 2 == 0);
            if (parameters.back()) branch.state.parameter_values.insert(id);
        }
        config::PipelineConfig config(tiles);
        std::vector<TensorShape> all = shapes;
        all.push_back(output);
        config.resolved_active_tile_counts = config.search_domain.active_tile_counts(tiles, all);
        const cost::MemoizedCostModel costs(model, tiles);
        // One cache serves the priced and the unpriced applications of a round, so the bounds and
        // the prices come from the same model.
        const RearrangementPriceCache prices(costs);
        std::vector<OperatorPlan> plans = plans_for_operation(
            operation, types, parameters, output, config, costs, random() % 2 == 0, std::nullopt,
            {});
        // Shuffled before the cut, so the four plans kept are not simply the first ones the
        // planner lists. How `std::shuffle` uses the generator is left to the library, so the
        // selection can differ between standard libraries despite the fixed seed.
        std::shuffle(plans.begin(), plans.end(), random);
        if (plans.size() > 4) plans.erase(plans.begin() + 4, plans.end());

        const std::vector<bool> single_use(shapes.size(), true);
        // Measures a child from the initial inputs to the operation's result. The map lookup
        // relies on the plan having been applied, which is what enters ValueId 9.
        const auto peaks = [&](const BeamBranch& child) {
            return estimate::region_peak_memory_with_multiplicity(
                initial, child.operations, std::vector{child.values.at(ValueId(9))},
                child.state.values, {}, memory);
        };
        for (const OperatorPlan& plan : plans) {
            SCOPED_TRACE(fmt::format("round {}: {} from {}", round, support::debug_form(plan),
                                     support::debug_form(types)));
            // Each application gets its own copy, because a refused plan leaves the branch half
            // changed.
            BeamBranch priced = branch;
            if (!apply_selected_plan(operation, output, plan, single_use, costs, priced.values,
                                     priced.state, priced.operations, &prices)
                     .has_value()) {
                // A plan refused for its geometry has no peaks to compare with, so it is left out
                // of the count as well.
                continue;
            }
            const MemoryPeaks applied = peaks(priced);
            // Every subset of the open routes, as the search walks them.
            std::uint32_t wide = 0;
            std::optional<std::uint32_t> open;
            bool bounded = false;
            // Stops at the first subset whose peaks are within the applied ones. One is enough,
            // since the priced plan takes a single route and the bound claims only that some
            // subset lies below it.
            while (!bounded) {
                BeamBranch unpriced = branch;
                const auto routes = apply_unpriced_plan(operation, output, plan, single_use,
                                                        costs, unpriced.values, unpriced.state,
                                                        unpriced.operations, wide, &prices);
                // Absent routes mean an open input beyond bit 31, which two inputs at most cannot
                // reach.
                ASSERT_TRUE(routes.has_value());
                const MemoryPeaks bound = peaks(unpriced);
                bounded = within(bound, applied);
                if (bounded && bound.exchange_rows != 0) ++with_rows;
                // The first pass runs with `wide` at zero, so the set of open inputs is taken
                // while no route is forced through f32. It stays fixed for the walk.
                if (!open.has_value()) open = routes;
                // The full set is the last subset. With no open route it equals zero, so the walk
                // ends after a single try.
                if (wide == *open) break;
                // Steps to the next subset of `open`, relying on unsigned wraparound. For open =
                // 101 in binary, `wide` runs through 000, 001, 100 and 101, and bits outside
                // `open` are never set.
                wide = (wide - *open) & *open;
            }
            EXPECT_TRUE(bounded) << support::debug_form(applied);
            ++compared;
            // The walk runs at least once per plan, so `open` holds a value here.
            if (*open != 0) ++open_routes;
        }
    }
    // The draws reach both kinds of conversion.
    EXPECT_GT(compared, 20u);
    // Counts plans with at least one open route. Without them the walk would only ever have tried
    // the empty subset.
    EXPECT_GT(open_routes, 5u);
    // The bounds hold exchange rows: the operators' own and the conversions' least.
    EXPECT_GT(with_rows, 10u);
}

}  // namespace
}  // namespace zelk::codegen::mid
