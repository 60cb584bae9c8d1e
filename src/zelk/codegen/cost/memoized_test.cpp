/*
 * Tests the caching cost model against fake inner models whose answers are simple arithmetic on
 * their arguments and which count the rearrangements they price. Comparing those counters with the
 * number of cached keys shows whether a request reached the inner model or was answered from a
 * cell. The cases cover forwarding, scaling, what makes up a key, the conversion and transition
 * helpers that end in the cache, concurrent requests, and pricing from traffic. `Gated` and
 * `TrafficPricing` extend the basic fake with a pricing that can be held open and with a second
 * way to price.
 */
#include "zelk/codegen/cost/memoized.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "zelk/codegen/estimate/conversion_traffic.hpp"

namespace zelk::codegen::cost {
namespace {

using namespace std::chrono_literals;

const MidOperator gelu = MidOperator::Gelu{};
const OperatorDispatch pointwise = OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}};

// Answers every operation from its arguments and counts the rearrangements it prices.
class Inner : public CostModel {
  public:
    // The fields hold different values, so a mixed-up or wrongly scaled field shows in a
    // comparison. Tests may change them before the first pricing; a later change would not reach
    // keys already cached.
    CostEstimate rearrangement{
        .cycles = 7,
        .exchange_cycles = 11,
        .exchange_footprint = {.phases = 2, .maximum_transfer_chunks_per_tile = 3}};
    // Mutable because pricing is const, and atomic because the concurrent test prices from several
    // threads.
    mutable std::atomic<int> priced = 0;

    // Depends on the number of inputs and the output size, so an argument lost in forwarding
    // changes the result: two inputs and an 8 by 8 output give 1000 + 20 + 64 = 1084.
    std::uint64_t operator_cycles(const MidOperator&, const OperatorDispatch&,
                                  const OperatorRequirements&, std::span<const TensorType> inputs,
                                  const TensorType& output) const override {
        return 1000 + inputs.size() * 10 + output.shape.elements();
    }
    std::uint64_t cast_cycles(const TensorType& input, Precision to) const override {
        return input.shape.elements() * to.bytes();
    }
    std::uint64_t operator_exchange_cycles(const MidOperator&, const OperatorDispatch&,
                                           const OperatorRequirements&,
                                           std::span<const TensorType> inputs,
                                           const TensorType&) const override {
        return 77 + inputs.size();
    }
    ExchangeFootprint operator_exchange_footprint(const MidOperator&, const OperatorDispatch&,
                                                  const OperatorRequirements&,
                                                  std::span<const TensorType> inputs,
                                                  const TensorType&) const override {
        return {.phases = inputs.size(), .maximum_transfer_chunks_per_tile = 5};
    }
    std::uint64_t deferred_input_cycles(const DeferredTransform&, const TensorType&,
                                        const TensorType&, const TensorType&,
                                        const OperatorDispatch&,
                                        std::uint64_t producer_cycles) const override {
        return producer_cycles * 3;
    }
    std::uint64_t deferred_input_exchange_cycles(const DeferredTransform&, const TensorType&,
                                                 const TensorType&, const TensorType&,
                                                 const OperatorDispatch&,
                                                 std::uint64_t producer_cycles) const override {
        return producer_cycles + 5;
    }
    CostEstimate rearrangement_cost(const TensorShape&, Precision, ConversionStrategy,
                                    const Layout&, const Layout&,
                                    std::span<const ConversionMapping> mappings) const override {
        ++priced;
        CostEstimate cost = rearrangement;
        // One extra cycle per mapping reveals which request's mappings were used for a cached
        // price.
        cost.cycles += mappings.size();
        return cost;
    }
};

const TensorShape shape{8, 8};

// Fixes shape and strategy, so the keys of two calls differ only by the layouts and the precision
// passed in.
CostEstimate rearrange(const CostModel& model, const Layout& from, const Layout& to,
                       Precision precision = Precision::f16(),
                       std::span<const ConversionMapping> mappings = {}) {
    return model.rearrangement_cost(shape, precision, ConversionStrategy::DirectRetile, from, to,
                                    mappings);
}

// Calls wrapper and inner model with the same arguments and expects equal answers. With a capacity
// of 16 over 4-tile layouts, a result scaled by mistake would come out four times too large.
TEST(MemoizedCostModel, ForwardsEverythingButRearrangementsUnchanged) {
    const Inner inner;
    const MemoizedCostModel model(inner, 16);
    const TensorType value(shape, Precision::f16(), Layout::row_sharded(4));
    const std::vector<TensorType> inputs = {value, value};
    const OperatorRequirements requirements{.inputs = {},
                                            .output = OperandRequirement(value.format, 8),
                                            .output_aliasing = OutputAliasing::Fresh{},
                                            .memory_space = {}};
    const DeferredTransform split = DeferredTransform::SplitLastAxisIntoLeading{.parts = 2};

    EXPECT_EQ(model.operator_cycles(gelu, pointwise, requirements, inputs, value),
              inner.operator_cycles(gelu, pointwise, requirements, inputs, value));
    EXPECT_EQ(model.cast_cycles(value, Precision::f32()),
              inner.cast_cycles(value, Precision::f32()));
    EXPECT_EQ(model.operator_exchange_cycles(gelu, pointwise, requirements, inputs, value),
              inner.operator_exchange_cycles(gelu, pointwise, requirements, inputs, value));
    EXPECT_EQ(model.operator_exchange_footprint(gelu, pointwise, requirements, inputs, value),
              inner.operator_exchange_footprint(gelu, pointwise, requirements, inputs, value));
    // The fake triples the producer cycles here (21 x 3 = 63) and adds 5 for the exchange variant
    // below (21 + 5 = 26).
    EXPECT_EQ(model.deferred_input_cycles(split, value, value, value, pointwise, 21), 63u);
    EXPECT_EQ(model.deferred_input_exchange_cycles(split, value, value, value, pointwise, 21), 26u);
    // None of the calls above may leave a cell behind.
    EXPECT_EQ(model.cached_rearrangements(), 0u);
}

TEST(MemoizedCostModel, ScalesCyclesToTheSpatialCapacity) {
    // Each row gives the inner model's cycles, the capacity, the tile counts of the two layouts
    // and the scaled cycles. The first row is 7 x 16 = 112, divided by the larger count 4, which
    // gives 28.
    struct Case {
        std::uint64_t cycles;
        std::uint16_t capacity;
        std::uint16_t from_tiles;
        std::uint16_t to_tiles;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {7, 16, 4, 3, 28},
        {5, 4, 3, 3, 7},  // 20 / 3 rounded up
        {9, 4, 4, 2, 9},  // the layouts span the whole capacity
        {9, 0, 4, 2, 0},
        {7, 16, 0, 0, 112},  // no tiles divides like one
        {std::uint64_t{1} << 62, 8, 2, 2, 0xffffffffffffffffu / 2 + 1},  // the product saturates
    };
    // Each case needs its own model, since the capacity is fixed at construction and two rows use
    // the same pair of layouts: a shared cache would answer the second with the first one's price.
    for (const Case& c : cases) {
        Inner inner;
        inner.rearrangement.cycles = c.cycles;
        const MemoizedCostModel model(inner, c.capacity);
        const CostEstimate cost =
            rearrange(model, Layout::row_sharded(c.from_tiles), Layout::row_sharded(c.to_tiles));
        EXPECT_EQ(cost.cycles, c.expected) << c.cycles << " " << c.capacity;
        // Exchange cycles and footprint must keep the inner model's values whatever the capacity.
        EXPECT_EQ(cost.exchange_cycles, 11u);
        EXPECT_EQ(cost.exchange_footprint, inner.rearrangement.exchange_footprint);
    }
}

// The capacity equals the larger tile count, so scaling leaves prices as they are (7 x 4 / 4 = 7)
// and the cycles show directly how many mappings the pricing request carried.
TEST(MemoizedCostModel, TheFirstRequestOfAKeyFixesItsValue) {
    const Inner inner;
    const MemoizedCostModel model(inner, 4);
    const Layout from = Layout::row_sharded(4);
    const Layout to = Layout::row_sharded(2);
    // Two default mappings make a fresh pricing cost 9 instead of 7. Only their number matters to
    // the fake.
    const std::vector<ConversionMapping> two(2);

    EXPECT_EQ(rearrange(model, from, to).cycles, 7u);
    // Other mappings, same key: the cached value.
    EXPECT_EQ(rearrange(model, from, to, Precision::f16(), two).cycles, 7u);
    EXPECT_EQ(inner.priced.load(), 1);

    // F8 precisions differing only in their exponent are different keys.
    EXPECT_EQ(rearrange(model, from, to, Precision::f8f143(0), two).cycles, 9u);
    EXPECT_EQ(rearrange(model, from, to, Precision::f8f143(3)).cycles, 7u);
    // So are the two directions of one conversion.
    EXPECT_EQ(rearrange(model, to, from, Precision::f16(), two).cycles, 9u);
    // Four keys were priced: F16 forward, the two F8 exponents, and F16 in the reverse direction.
    EXPECT_EQ(inner.priced.load(), 4);
    EXPECT_EQ(model.cached_rearrangements(), 4u);
}

TEST(MemoizedCostModel, ConversionsAndTransitionsReachTheCache) {
    const Inner inner;
    const MemoizedCostModel model(inner, 4);
    const Layout from = Layout::row_sharded(4);
    const Layout to = Layout::row_sharded(2);
    // The price depends on how many mappings the planner produces, so later results are compared
    // with `first` rather than with a fixed number.
    const CostEstimate first = model.layout_conversion_cost(shape, Precision::f16(), from, to);
    EXPECT_EQ(model.layout_conversion_cost(shape, Precision::f16(), from, to), first);

    // The operand is stored in `from` but the operator wants it in `to`, so the transition needs
    // the very conversion priced above.
    const TensorType stored(shape, Precision::f16(), from);
    const TensorType planned(shape, Precision::f16(), to);
    const std::vector<TensorType> sources = {stored};
    const std::vector<TensorType> inputs = {planned};
    const OperatorRequirements requirements{
        .inputs = {OperandRequirement(planned.format, 8)
                       .with_materialization(OperandMaterialization::DispatchSlices)},
        .output = OperandRequirement(planned.format, 8),
        .output_aliasing = OutputAliasing::Fresh{},
        .memory_space = {}};
    // The transition should cost the operator itself plus the cached conversion. Calling
    // `operator_cycles` on the fake does not touch `priced`, so the count below stays at 1 only if
    // the transition hit the cache.
    EXPECT_EQ(
        model.operator_transition_cycles(gelu, pointwise, requirements, sources, inputs, planned),
        inner.operator_cycles(gelu, pointwise, requirements, inputs, planned) + first.cycles);
    EXPECT_EQ(inner.priced.load(), 1);
    EXPECT_EQ(model.cached_rearrangements(), 1u);
}

// A conversion that cannot be planned gets the impossible cost without any pricing request, so no
// cell is made. The lookup for a known price must not insert one either, or the cache would not
// stay empty.
TEST(MemoizedCostModel, UnplannableConversionLeavesTheCacheEmpty) {
    const Inner inner;
    const MemoizedCostModel model(inner, 4);
    const Layout from{ElementOrder::amp(AmpOrder::TransposedRight), TensorTiling::replicated(1),
                      MemoryClass::Standard};
    const Layout to{ElementOrder::amp(AmpOrder::Left), TensorTiling::replicated(1),
                    MemoryClass::Standard};
    EXPECT_EQ(model.layout_conversion_cost({64, 64}, Precision::f16(), from, to),
              impossible_conversion_cost());
    EXPECT_EQ(model.cached_rearrangements(), 0u);
    EXPECT_EQ(inner.priced.load(), 0);
}

TEST(MemoizedCostModel, APricedConversionIsAnsweredWithoutPlanningItAgain) {
    const Inner inner;
    const MemoizedCostModel model(inner, 4);
    // Mappings the planner would refuse: only a hit can answer with a price.
    const Layout from{ElementOrder::amp(AmpOrder::TransposedRight), TensorTiling::replicated(1),
                      MemoryClass::Standard};
    const Layout to{ElementOrder::amp(AmpOrder::Left), TensorTiling::replicated(1),
                    MemoryClass::Standard};
    const TensorShape square{64, 64};
    // The strategy is part of the key, so the direct calls below must use the one the conversion
    // helper picks, or the helper would miss the cell they fill.
    const ConversionStrategy strategy = layout_conversion_strategy(Precision::f16(), from, to);
    // Before any pricing the key has no cell, and asking must not start a pricing.
    EXPECT_EQ(model.known_rearrangement_cost(square, Precision::f16(), strategy, from, to),
              std::nullopt);
    // Goes past the planner by handing over an empty mapping list, which fills the cell for a
    // conversion the planner refuses.
    const CostEstimate priced =
        model.rearrangement_cost(square, Precision::f16(), strategy, from, to, {});
    EXPECT_EQ(model.known_rearrangement_cost(square, Precision::f16(), strategy, from, to), priced);
    // On a miss this would return the impossible cost, as in the test above with the same layouts,
    // shape and precision.
    EXPECT_EQ(model.layout_conversion_cost(square, Precision::f16(), from, to), priced);
    EXPECT_EQ(price_rearrangement(model, square, Precision::f16(), from, to, strategy), priced);
    EXPECT_EQ(inner.priced.load(), 1);
}

// Holds the pricing of one-tile conversions until released.
class Gated : public Inner {
  public:
    // Signals that the held pricing has begun. Mutable because the pricing method that sets it is
    // const.
    mutable std::promise<void> entered;
    std::shared_future<void> release;

    CostEstimate rearrangement_cost(const TensorShape& shape, Precision precision,
                                    ConversionStrategy strategy, const Layout& from,
                                    const Layout& to,
                                    std::span<const ConversionMapping> mappings) const override {
        if (from.tiling.tile_count == 1) {
            // A promise can be set only once: a second pricing of a one-tile source would throw
            // here, and the exception would surface through that request's future.
            entered.set_value();
            release.wait();
            // Keeps the pricing unfinished a little beyond the release, so waiting requests still
            // have to wait for the value itself.
            std::this_thread::sleep_for(10ms);
        }
        return Inner::rearrangement_cost(shape, precision, strategy, from, to, mappings);
    }
};

// Eight threads ask for one key whose pricing is held open while a ninth asks for another. The
// ninth must finish, the eight must not, and after the release all eight must get the one price.
TEST(MemoizedCostModel, ConcurrentRequestsPriceAKeyOnceWithoutHoldingUpOthers) {
    std::promise<void> release;
    Gated inner;
    inner.release = release.get_future().share();
    const MemoizedCostModel model(inner, 4);
    const Layout slow = Layout::row_sharded(1);
    const Layout fast = Layout::row_sharded(2);

    // The futures are declared after the model and the fake, so they are destroyed first. The
    // destructor of a `std::async` future waits for its task, which keeps the captured references
    // valid.
    std::vector<std::future<CostEstimate>> waiting;
    for (int thread = 0; thread < 8; ++thread)
        waiting.push_back(
            std::async(std::launch::async, [&] { return rearrange(model, slow, fast); }));
    // From here on one thread is inside the inner model for the slow key, and the others can only
    // wait for it.
    inner.entered.get_future().wait();

    // Another key is priced while the first one is still being computed.
    auto other = std::async(std::launch::async, [&] { return rearrange(model, fast, slow); });
    // If pricing ran under the cache mutex, this request would be stuck until the release and the
    // wait would time out. The result is only recorded here and asserted later.
    const bool other_ready = other.wait_for(10s) == std::future_status::ready;
    // Gives a request that wrongly skipped the wait time to finish, so that the check below can
    // catch it.
    std::this_thread::sleep_for(20ms);
    bool first_held = true;
    for (auto& result : waiting)
        first_held = first_held && result.wait_for(0ms) != std::future_status::ready;
    // Must come before the first ASSERT, which returns from the test on failure: with the gate
    // still shut, the destructors of the futures would wait forever.
    release.set_value();
    ASSERT_TRUE(other_ready);
    // 7 cycles x capacity 4 over the larger count of 2 tiles gives 14; the reversed key has the
    // same larger count and so the same price.
    EXPECT_EQ(other.get().cycles, 14u);
    EXPECT_TRUE(first_held);

    std::vector<CostEstimate> results;
    for (auto& result : waiting) results.push_back(result.get());
    for (const CostEstimate& result : results) EXPECT_EQ(result, results.front());
    EXPECT_EQ(results.front().cycles, 14u);
    // Nine requests, two keys, two pricings.
    EXPECT_EQ(inner.priced.load(), 2);
}

// Prices rearrangements from their traffic and counts those it prices so.
class TrafficPricing : public Inner {
  public:
    mutable std::atomic<int> priced_traffic = 0;

    // The base fake leaves this at its default, which the test below expects to be false.
    bool prices_rearrangement_traffic() const override { return true; }
    CostEstimate rearrangement_traffic_cost(
        const TensorShape&, Precision, ConversionStrategy, const Layout&, const Layout&,
        const estimate::ConversionTraffic& traffic) const override {
        ++priced_traffic;
        CostEstimate cost = rearrangement;
        // Adds the remote fragments, so the price shows that the traffic was passed on.
        cost.cycles += traffic.remote_fragments;
        return cost;
    }
};

TEST(MemoizedCostModel, TrafficPricingSharesTheCacheAndTheScaling) {
    const TrafficPricing inner;
    const MemoizedCostModel model(inner, 4);
    EXPECT_TRUE(model.prices_rearrangement_traffic());
    // The temporary fake lives until the end of the full expression, so the reference the wrapper
    // keeps is valid for this call.
    EXPECT_FALSE(MemoizedCostModel(Inner{}, 4).prices_rearrangement_traffic());
    const Layout from = Layout::row_sharded(2);
    const Layout to = Layout::row_sharded(1);
    const auto traffic = estimate::planned_conversion_traffic(shape, Precision::f16(), from, to,
                                                              ConversionStrategy::DirectRetile);
    ASSERT_TRUE(traffic.has_value());
    // One remote piece: 7 + 1 cycles over 2 tiles, scaled to 4.
    ASSERT_EQ(traffic->remote_fragments, 1u);
    // Fills the cell from traffic: 8 x 4 / 2 = 16 cycles.
    const CostEstimate priced = model.rearrangement_traffic_cost(
        shape, Precision::f16(), ConversionStrategy::DirectRetile, from, to, *traffic);
    EXPECT_EQ(priced.cycles, 16u);
    // The request by mappings finds the cell filled from traffic. Had it priced afresh, the result
    // would be 7 x 4 / 2 = 14 and `priced` would be 1.
    EXPECT_EQ(rearrange(model, from, to), priced);
    EXPECT_EQ(model.layout_conversion_cost(shape, Precision::f16(), from, to), priced);
    EXPECT_EQ(inner.priced_traffic.load(), 1);
    EXPECT_EQ(inner.priced.load(), 0);
    EXPECT_EQ(model.cached_rearrangements(), 1u);
}

}  // namespace
}  // namespace zelk::codegen::cost
