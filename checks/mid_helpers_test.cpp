/*
 * Tests the helpers the planner checks rely on, so that a failing planner check points at the
 * planner and not at its tools. The cost model is called directly with hand-picked column counts.
 * The random format is replayed draw by draw on a second generator with the same seed. The
 * conversion assertion runs on one small graph that grows step by step, so each expectation
 * depends on the operations left there by the steps before it.
 */
#include "checks/mid_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks/check.hpp"

namespace zelk::checks::mid {
namespace {

using codegen::Layout;
using codegen::MidGraph;
using codegen::MidOperation;
using codegen::MidOperationKind;
using codegen::MidValueId;
using codegen::Precision;
using codegen::TensorShape;
using codegen::TensorType;

const Precision f16 = Precision::f16();
const Precision f32 = Precision::f32();

// The dispatch and the requirements only fill the signature: the model leaves both parameters
// unnamed and prices without them.
const codegen::OperatorDispatch pointwise =
    codegen::OperatorDispatch::Pointwise{codegen::TileKernelSpec::Gelu{}};
const codegen::OperatorRequirements requirements{
    {}, codegen::OperandRequirement({f16, Layout::row_sharded(1)}, 8), codegen::OutputAliasing::Fresh{}, {}};

// The column count is the last extent, the one the model reads. The output stays F16 throughout,
// which shows that the price follows the GEMM's own multiply precision and not the output's.
TensorType output(std::uint32_t columns) {
    return TensorType(TensorShape{3, columns}, f16, Layout::row_sharded(1));
}

TEST(ColumnParityCost, PricesOnlyTheGemmPrecisionAgainstTheColumnParity) {
    const ColumnParityCost model;
    const auto gemm = [](Precision multiply) {
        return codegen::MidOperator{codegen::MidOperator::Gemm{
            {}, multiply, codegen::AccumulationPrecision::F32}};
    };
    // Both parities meet both precisions. 7 is odd, so F32 is free and F16 costs 1; 8 is even, so
    // the prices swap.
    EXPECT_EQ(model.operator_cycles(gemm(f32), pointwise, requirements, {}, output(7)), 0u);
    EXPECT_EQ(model.operator_cycles(gemm(f16), pointwise, requirements, {}, output(7)), 1u);
    EXPECT_EQ(model.operator_cycles(gemm(f16), pointwise, requirements, {}, output(8)), 0u);
    EXPECT_EQ(model.operator_cycles(gemm(f32), pointwise, requirements, {}, output(8)), 1u);
    // An operator that is not a GEMM is free, although 7 columns would charge an F16 GEMM.
    EXPECT_EQ(model.operator_cycles(codegen::MidOperator::Gelu{}, pointwise, requirements, {},
                                    output(7)),
              0u);
    EXPECT_EQ(model.cast_cycles(output(7), f32), 0u);
    const Layout from = Layout::row_sharded(2);
    const Layout to = Layout::row_major(codegen::TensorTiling::replicated(2));
    EXPECT_EQ(model.rearrangement_cost(TensorShape{4, 8}, f16,
                                       codegen::ConversionStrategy::DirectRetile, from, to, {}),
              codegen::CostEstimate{});
    // The interface's defaults: no exchange, zero footprint, free conversions.
    EXPECT_EQ(model.operator_exchange_cycles(gemm(f16), pointwise, requirements, {}, output(7)),
              0u);
    EXPECT_EQ(model.operator_exchange_footprint(gemm(f16), pointwise, requirements, {}, output(7)),
              codegen::ExchangeFootprint{});
    EXPECT_EQ(model.layout_conversion_cost(TensorShape{4, 8}, f16, from, to),
              codegen::CostEstimate{});
}

TEST(RandomFormat, DrawsThreeBooleansWhateverTheTiling) {
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
        Random random(seed);
        // Starts from the same seed and makes the expected draws by hand, in the order tiling,
        // memory class, precision.
        Random reference(seed);
        const bool replicated = reference.boolean();
        const bool interleaved = reference.boolean();
        const Precision precision = reference.boolean() ? f16 : f32;
        const codegen::TensorFormat drawn = random_format(random, 5);
        // Each draw moves the state by one fixed step, so equal states mean that both generators
        // made the same number of draws, three here for either tiling.
        EXPECT_EQ(random.state(), reference.state());
        Layout layout = Layout::row_major(
            replicated ? codegen::TensorTiling::replicated(5)
                       : codegen::TensorTiling::sharded(codegen::TensorAxis::from_end(2), 5));
        if (interleaved) layout.memory_class = codegen::MemoryClass::Interleaved;
        EXPECT_EQ(drawn, format(precision, layout));
    }
}

// Builds an operation with exactly one input and one result, because the assertion skips other
// arities and would then prove nothing.
MidOperation conversion(MidOperationKind kind, std::uint32_t input, std::uint32_t result) {
    return MidOperation{.source = std::nullopt,
                        .inputs = {MidValueId(input)},
                        .results = {MidValueId(result)},
                        .kind = std::move(kind),
                        .conversion_plan = std::nullopt,
                        .metrics = {}};
}

TEST(AssertConversionsAreExplicit, ChecksCastsAndRearrangementsOutsideRepeatBodies) {
    const Layout rows = Layout::row_sharded(2);
    const Layout whole = Layout::row_major(codegen::TensorTiling::replicated(2));
    MidGraph graph;
    const auto add = [&](Precision precision, const Layout& layout) {
        // The id is the list's current size, so it equals the index the value will occupy, which
        // is how value() finds it.
        const auto id = MidValueId(static_cast<std::uint32_t>(graph.values.size()));
        graph.values.push_back({id, TensorType(TensorShape{4, 8}, precision, layout),
                                codegen::ValueId(0), id});
    };
    add(f32, rows);   // 0
    add(f16, rows);   // 1: a cast of 0
    add(f16, whole);  // 2: a rearrangement of 1
    // With no operations yet, there is nothing to compare and the assertion passes.
    EXPECT_NO_THROW(assert_conversions_are_explicit(graph, graph.operations));

    // Value 0 to 1 changes F32 to F16 and keeps the rows layout; value 1 to 2 keeps F16 and
    // changes the layout. Each recorded end agrees with its value.
    graph.operations = {conversion(MidOperationKind::CastPrecision{f32, f16}, 0, 1),
                        conversion(MidOperationKind::Rearrange{rows, whole}, 1, 2)};
    EXPECT_NO_THROW(assert_conversions_are_explicit(graph, graph.operations));

    // A cast that also changes the layout, hidden in a repeat body, is not looked at.
    codegen::MidRepeat repeat;
    // Value 0 is F32 in rows and value 2 is F16 in whole, so this cast would fail if it were
    // visited. The outer operation is a repeat, which matches neither kind.
    repeat.body.operations = {conversion(MidOperationKind::CastPrecision{f32, f16}, 0, 2)};
    graph.operations.push_back(conversion(std::move(repeat), 0, 2));
    EXPECT_NO_THROW(assert_conversions_are_explicit(graph, graph.operations));

    // The same cast at the top level is compared. Precisions and shapes agree, so the first
    // mismatch is the layout, and the message must show both layouts.
    graph.operations.push_back(conversion(MidOperationKind::CastPrecision{f32, f16}, 0, 2));
    try {
        assert_conversions_are_explicit(graph, graph.operations);
        ADD_FAILURE() << "a cast that rearranges passed";
    } catch (const CheckFailure& failure) {
        const std::string message = failure.what();
        EXPECT_NE(message.find(fmt::format("{}", rows)), std::string::npos) << message;
        EXPECT_NE(message.find(fmt::format("{}", whole)), std::string::npos) << message;
    }

    // Three values were added, so 3 is the first id past the end and 2 the last good one.
    EXPECT_THROW((void)value(graph, MidValueId(3)), CheckFailure);
    EXPECT_EQ(value(graph, MidValueId(2)).tensor_type.format.layout, whole);
}

}  // namespace
}  // namespace zelk::checks::mid
