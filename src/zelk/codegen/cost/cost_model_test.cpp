#include "zelk/codegen/cost/cost_model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"

namespace zelk::codegen::cost {
namespace {

// The value that saturating sums stop at. A wrapped sum would come out small and make an enormous
// plan look cheap.
constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

const MidOperator gelu = MidOperator::Gelu{};
const OperatorDispatch pointwise = OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}};

// One logged call of rearrangement_cost. Only the number of mappings is kept, because the span
// belongs to the caller and may not outlive the call.
struct RearrangementRequest {
    ConversionStrategy strategy;
    Layout from;
    Layout to;
    std::size_t mappings;
};

// Supplies only the three required operations.
class RequiredOnly : public CostModel {
  public:
    // The compute price of any operator. It is the base of the transition sums below, and a test
    // may raise it to force saturation.
    std::uint64_t cycles = 40;
    // A price with a distinct value in each of its four numbers, so a swapped or dropped field
    // shows up when the whole estimate is compared.
    CostEstimate rearrangement{
        .cycles = 9,
        .exchange_cycles = 4,
        .exchange_footprint = {.phases = 1, .maximum_transfer_chunks_per_tile = 2}};
    mutable std::vector<RearrangementRequest> requests;

    std::uint64_t operator_cycles(const MidOperator&, const OperatorDispatch&,
                                  const OperatorRequirements&, std::span<const TensorType>,
                                  const TensorType&) const override {
        return cycles;
    }
    std::uint64_t cast_cycles(const TensorType&, Precision) const override { return 3; }
    CostEstimate rearrangement_cost(const TensorShape&, Precision, ConversionStrategy strategy,
                                    const Layout& from, const Layout& to,
                                    std::span<const ConversionMapping> mappings) const override {
        requests.push_back({strategy, from, to, mappings.size()});
        return rearrangement;
    }
};

struct ConversionRequest {
    TensorShape shape;
    Precision precision;
    Layout from;
    Layout to;
};

// Prices every conversion by its shape and records what it was asked.
class FixedConversions : public RequiredOnly {
  public:
    // The values 100, 5 and 7 differ from each other and from the base of 40, so an expected sum
    // tells which price was added and how often: 114 can only be 100 plus two conversions at 7.
    std::uint64_t exchange = 100;
    std::uint64_t conversion_cycles = 5;
    mutable std::vector<ConversionRequest> conversions;

    std::uint64_t operator_exchange_cycles(const MidOperator&, const OperatorDispatch&,
                                           const OperatorRequirements&, std::span<const TensorType>,
                                           const TensorType&) const override {
        return exchange;
    }
    // Replaces the default that plans mappings, so nothing reaches rearrangement_cost. It also
    // shows that the transition walk goes through the virtual call, since otherwise the log would
    // stay empty.
    CostEstimate layout_conversion_cost(const TensorShape& shape, Precision precision,
                                        const Layout& from, const Layout& to) const override {
        conversions.push_back({shape, precision, from, to});
        return CostEstimate{.cycles = conversion_cycles, .exchange_cycles = 7};
    }
};

TensorType tensor(TensorShape shape, Precision precision, Layout layout) {
    return TensorType(std::move(shape), precision, std::move(layout));
}

// Builds a requirement that differs between cases only in its materialization, the property that
// decides whether the walk converts an input.
OperandRequirement requirement(const TensorType& type, OperandMaterialization materialization) {
    return OperandRequirement(type.format, 8).with_materialization(materialization);
}

OperatorRequirements requirements(std::vector<OperandRequirement> inputs,
                                  const TensorType& output) {
    return OperatorRequirements{.inputs = std::move(inputs),
                                .output = OperandRequirement(output.format, 8),
                                .output_aliasing = OutputAliasing::Fresh{},
                                .memory_space = {}};
}

TEST(CostModel, DefaultsOfAModelWithTheRequiredOperationsOnly) {
    const RequiredOnly model;
    const TensorType value = tensor({8, 8}, Precision::f16(), Layout::row_sharded(4));
    // With no requirements there is no input for the transition walk to look at, so the transition
    // prices below must equal the plain operator prices.
    const OperatorRequirements none = requirements({}, value);
    const std::vector<TensorType> inputs = {value};
    const DeferredTransform split = DeferredTransform::SplitLastAxisIntoLeading{.parts = 2};

    EXPECT_EQ(model.operator_exchange_cycles(gelu, pointwise, none, inputs, value), 0u);
    EXPECT_EQ(model.operator_exchange_footprint(gelu, pointwise, none, inputs, value),
              ExchangeFootprint{});
    // The producer's price has to come back unchanged, which means a deferred read gives no
    // discount by default. The odd value 1234 cannot be mistaken for another price of this model.
    EXPECT_EQ(model.deferred_input_cycles(split, value, value, value, pointwise, 1234), 1234u);
    EXPECT_EQ(model.deferred_input_exchange_cycles(split, value, value, value, pointwise, 1234),
              0u);
    EXPECT_EQ(model.operator_transition_cycles(gelu, pointwise, none, inputs, inputs, value), 40u);
    EXPECT_EQ(
        model.operator_transition_exchange_cycles(gelu, pointwise, none, inputs, inputs, value),
        0u);
}

TEST(CostModel, LayoutConversionPricesThePlannedMappings) {
    const RequiredOnly model;
    const TensorShape shape{8, 8};
    const Layout from = Layout::row_sharded(4);
    const Layout to = Layout::row_sharded(2);
    // This model leaves prices_rearrangement_traffic at its default of false, so the default
    // conversion has to hand over real mappings and return the model's price untouched.
    EXPECT_EQ(model.layout_conversion_cost(shape, Precision::f16(), from, to), model.rearrangement);
    // Plans the same conversion independently of the model, to learn how many mappings the logged
    // request should have carried.
    const auto planned = plan_conversion_mappings(shape, Precision::f16(), from, to,
                                                  ConversionStrategy::DirectRetile);
    ASSERT_TRUE(planned.has_value());
    // Checked with ASSERT because the lines after it index the first request, which would be out
    // of bounds if nothing had been logged.
    ASSERT_EQ(model.requests.size(), 1u);
    EXPECT_EQ(model.requests[0].strategy, ConversionStrategy::DirectRetile);
    EXPECT_EQ(model.requests[0].from, from);
    EXPECT_EQ(model.requests[0].to, to);
    EXPECT_EQ(model.requests[0].mappings, planned->size());
}

TEST(CostModel, UnplannableConversionIsImpossibleWithoutPricing) {
    const RequiredOnly model;
    // Staged through row-major boxes, which an AMP source cannot feed.
    const Layout from{ElementOrder::amp(AmpOrder::TransposedRight), TensorTiling::replicated(1),
                      MemoryClass::Standard};
    const Layout to{ElementOrder::amp(AmpOrder::Left), TensorTiling::replicated(1),
                    MemoryClass::Standard};
    const CostEstimate cost = model.layout_conversion_cost({64, 64}, Precision::f16(), from, to);
    EXPECT_EQ(cost, impossible_conversion_cost());
    // The number is spelled out instead of taken from IMPOSSIBLE_COST, so a change of the
    // constant, or one of the four fields left unset, fails here.
    EXPECT_EQ(cost.cycles, 0x1fffffffffffffffu);
    EXPECT_EQ(cost.exchange_cycles, 0x1fffffffffffffffu);
    EXPECT_EQ(cost.exchange_footprint.phases, 0x1fffffffffffffffu);
    EXPECT_EQ(cost.exchange_footprint.maximum_transfer_chunks_per_tile, 0x1fffffffffffffffu);
    // The model would have returned 9 cycles if asked. The empty log shows that planning failed
    // first and that the model's price never took part.
    EXPECT_TRUE(model.requests.empty());
}

// Each case starts from 40 cycles and 100 exchange cycles, and each conversion adds 5 and 7. Two
// conversions therefore give 40 + 2 * 5 = 50 and 100 + 2 * 7 = 114.
TEST(CostModel, TransitionsAddConversionsOfSlicedInputsFromOtherLayouts) {
    const Layout stored = Layout::row_sharded(4);
    const Layout planned = Layout::row_sharded(2);
    const TensorType output = tensor({8, 8}, Precision::f16(), planned);
    const TensorType planned_f16 = tensor({8, 8}, Precision::f16(), planned);
    const TensorType planned_f32 = tensor({4, 8}, Precision::f32(), planned);
    const TensorType stored_f16 = tensor({8, 8}, Precision::f16(), stored);
    // Another precision, same layout: no conversion.
    const TensorType stored_f8 = tensor({8, 8}, Precision::f8f143(0), planned);
    const auto sliced = OperandMaterialization::DispatchSlices;
    const auto complete = OperandMaterialization::Complete;

    // The three lists may differ in length on purpose: the walk must stop at the shortest. With
    // two sources, three inputs and four materializations, two positions are complete and two
    // conversions are expected.
    struct Case {
        const char* name;
        std::vector<TensorType> sources;
        std::vector<TensorType> inputs;
        std::vector<OperandMaterialization> materializations;
        std::uint64_t expected_cycles;
        std::uint64_t expected_exchange;
        std::size_t conversions;
    };
    // clang-format off
    const Case cases[] = {
        {"complete inputs are never converted", {stored_f16}, {planned_f16}, {complete}, 40, 100, 0},
        {"same layout, other precision", {stored_f8}, {planned_f16}, {sliced}, 40, 100, 0},
        {"sliced input from another layout", {stored_f16}, {planned_f16}, {sliced}, 45, 107, 1},
        {"two sliced inputs", {stored_f16, stored_f16}, {planned_f16, planned_f32},
         {sliced, sliced}, 50, 114, 2},
        {"only positions in all three lists", {stored_f16, stored_f16},
         {planned_f16, planned_f16, planned_f16}, {sliced, sliced, sliced, sliced}, 50, 114, 2},
        {"shortest list is the requirements", {stored_f16, stored_f16}, {planned_f16, planned_f16},
         {sliced}, 45, 107, 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        // A fresh model for each case, so the conversion count below starts from zero.
        FixedConversions model;
        std::vector<OperandRequirement> inputs;
        for (const OperandMaterialization materialization : c.materializations)
            inputs.push_back(requirement(planned_f16, materialization));
        const OperatorRequirements reqs = requirements(inputs, output);
        EXPECT_EQ(
            model.operator_transition_cycles(gelu, pointwise, reqs, c.sources, c.inputs, output),
            c.expected_cycles)
            << c.name;
        EXPECT_EQ(model.operator_transition_exchange_cycles(gelu, pointwise, reqs, c.sources,
                                                            c.inputs, output),
                  c.expected_exchange)
            << c.name;
        // Twice the expected number, because the cycle walk and the exchange walk each ask for
        // every conversion once.
        EXPECT_EQ(model.conversions.size(), 2 * c.conversions) << c.name;
    }

    // The conversion has the planned input's shape and precision, from the stored layout.
    FixedConversions model;
    // Only the second input is sliced, and its planned type differs from its source in shape and
    // precision. The logged request thus shows both that the walk pairs the lists by position and
    // that it takes the type from the planned side.
    const std::vector<TensorType> sources = {stored_f16, stored_f16};
    const std::vector<TensorType> inputs = {planned_f16, planned_f32};
    const OperatorRequirements reqs = requirements(
        {requirement(planned_f16, complete), requirement(planned_f16, sliced)}, output);
    (void)model.operator_transition_cycles(gelu, pointwise, reqs, sources, inputs, output);
    ASSERT_EQ(model.conversions.size(), 1u);
    EXPECT_EQ(model.conversions[0].shape, planned_f32.shape);
    EXPECT_EQ(model.conversions[0].precision, Precision::f32());
    EXPECT_EQ(model.conversions[0].from, stored);
    EXPECT_EQ(model.conversions[0].to, planned);
}

TEST(CostModel, TransitionsSaturate) {
    FixedConversions model;
    // One conversion adds 5 to max - 3, which would wrap to 1 in plain arithmetic. The exchange
    // sum starts at max itself and must stay there when 7 is added.
    model.cycles = max - 3;
    model.exchange = max;
    const TensorType output = tensor({8, 8}, Precision::f16(), Layout::row_sharded(2));
    const std::vector<TensorType> sources = {
        tensor({8, 8}, Precision::f16(), Layout::row_sharded(4))};
    const std::vector<TensorType> inputs = {output};
    const OperatorRequirements reqs =
        requirements({requirement(output, OperandMaterialization::DispatchSlices)}, output);
    EXPECT_EQ(model.operator_transition_cycles(gelu, pointwise, reqs, sources, inputs, output),
              max);
    EXPECT_EQ(
        model.operator_transition_exchange_cycles(gelu, pointwise, reqs, sources, inputs, output),
        max);
}

}  // namespace
}  // namespace zelk::codegen::cost
