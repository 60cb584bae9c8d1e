/*
 * Draws random shapes, precisions and formats for planner checks and inspects the graphs a planner
 * returns. The draws share the caller's Random, so their number and order decide what later draws
 * give. The conversion check resolves operand ids through the bounds-checked lookup and compares
 * what each conversion records with the types of the two values it joins. The cost model prices a
 * GEMM from its multiply precision and the parity of the output's last extent, so the cheaper
 * precision is known before planning.
 */
#include "checks/mid_helpers.hpp"

#include <fmt/format.h>

#include "checks/check.hpp"

namespace zelk::checks::mid {

using codegen::MidOperationKind;

codegen::Precision precision(Random& random) {
    return random.boolean() ? codegen::Precision::f16() : codegen::Precision::f32();
}

std::uint32_t small_dimension(Random& random) {
    return random.u32(1, 4);
}

std::uint32_t dimension(Random& random) {
    return random.u32(1, 128);
}

codegen::TensorFormat format(codegen::Precision precision, codegen::Layout layout) {
    return codegen::TensorFormat{precision, std::move(layout)};
}

codegen::TensorFormat random_format(Random& random, std::uint16_t tiles) {
    // The draws run in a fixed order: tiling, memory class, precision. Swapping them, or making
    // one conditional, would give other formats for the same seed and shift what the caller draws
    // next.
    const codegen::TensorTiling tiling =
        random.boolean() ? codegen::TensorTiling::replicated(tiles)
                         : codegen::TensorTiling::sharded(codegen::TensorAxis::from_end(2), tiles);
    codegen::Layout layout = codegen::Layout::row_major(tiling);
    if (random.boolean()) layout.memory_class = codegen::MemoryClass::Interleaved;
    const codegen::Precision drawn = precision(random);
    return format(drawn, std::move(layout));
}

const codegen::MidValue& value(const codegen::MidGraph& graph, codegen::MidValueId id) {
    // Ids index graph.values directly: with 3 values, 0 to 2 pass and 3 fails. The result refers
    // into the graph, so adding values may invalidate it.
    if (id.index() >= graph.values.size()) {
        fail(fmt::format("{} is not a value of the planned graph ({} values)", id,
                         graph.values.size()));
    }
    return graph.values[id.index()];
}

void assert_conversions_are_explicit(const codegen::MidGraph& graph,
                                     std::span<const codegen::MidOperation> operations) {
    for (const codegen::MidOperation& operation : operations) {
        // This filter also keeps the [0] accesses below within bounds.
        if (operation.inputs.size() != 1 || operation.results.size() != 1) continue;
        const codegen::TensorType& input = value(graph, operation.inputs[0]).tensor_type;
        const codegen::TensorType& output = value(graph, operation.results[0]).tensor_type;
        // The shape and layout must match as well, so a cast cannot hide a rearrangement.
        if (const auto* cast = operation.kind.get_if<MidOperationKind::CastPrecision>()) {
            ZELK_CHECK_EQ(cast->from, input.format.precision);
            ZELK_CHECK_EQ(cast->to, output.format.precision);
            ZELK_CHECK_EQ(input.shape, output.shape);
            ZELK_CHECK_EQ(input.format.layout, output.format.layout);
        } else if (const auto* rearrange = operation.kind.get_if<MidOperationKind::Rearrange>()) {
            ZELK_CHECK_EQ(rearrange->from, input.format.layout);
            ZELK_CHECK_EQ(rearrange->to, output.format.layout);
            ZELK_CHECK_EQ(input.shape, output.shape);
            ZELK_CHECK_EQ(input.format.precision, output.format.precision);
        }
    }
}

std::uint64_t ColumnParityCost::operator_cycles(const codegen::MidOperator& op,
                                                const codegen::OperatorDispatch&,
                                                const codegen::OperatorRequirements&,
                                                std::span<const codegen::TensorType>,
                                                const codegen::TensorType& output) const {
    const auto extents = output.shape.extents();
    // Tested before the operator kind, so even an operator that would cost 0 fails on a rank-0
    // output, and back() never sees an empty list.
    if (extents.empty()) fail("column parity is undefined for a rank-0 output");
    const std::uint32_t columns = extents.back();
    // With 8 columns F16 is expected and with 7 F32, so an F16 GEMM with 7 columns costs 1.
    const codegen::Precision expected =
        columns % 2 == 0 ? codegen::Precision::f16() : codegen::Precision::f32();
    const auto* gemm = op.get_if<codegen::MidOperator::Gemm>();
    if (gemm == nullptr) return 0;
    return gemm->multiply == expected ? 0 : 1;
}

std::uint64_t ColumnParityCost::cast_cycles(const codegen::TensorType&, codegen::Precision) const {
    return 0;
}

codegen::CostEstimate ColumnParityCost::rearrangement_cost(
    const codegen::TensorShape&, codegen::Precision, codegen::ConversionStrategy,
    const codegen::Layout&, const codegen::Layout&,
    std::span<const codegen::ConversionMapping>) const {
    return {};
}

}  // namespace zelk::checks::mid
