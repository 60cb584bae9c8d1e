/*
 * Chooses how copies move a tensor between two layouts, from the precision and the two element
 * orders alone, and says which staged targets a tile kernel can finish. The strategy checks run in
 * a fixed order, equal orders first and staging as the fallback, so a new direct case belongs
 * before the last return. The storage-sharing test stands apart and compares shapes and formats.
 * The rest turns strategies and plans into text.
 */
#include "zelk/codegen/operator/conversion_plan.hpp"

#include <fmt/ranges.h>

#include <optional>

namespace zelk::codegen {
namespace {

// Row-major on one side and AMP Left or Output on the other: both keep rows
// contiguous, so runs along the last axis can be copied directly.
bool row_major_and_amp_rows(const ElementOrder& row_major, const ElementOrder& amp) {
    // An empty optional compares unequal to both roles, so an order without an AMP role fails here
    // with no separate check.
    const std::optional<AmpOrder> role = amp.amp_order();
    return row_major.is_row_major() && (role == AmpOrder::Left || role == AmpOrder::Output);
}

}  // namespace

ConversionStrategy layout_conversion_strategy(Precision precision, const Layout& from,
                                              const Layout& to) {
    // Comes before the precision test, so equal orders retile at F32 too.
    if (from.order == to.order) return ConversionStrategy::DirectRetile;
    if (precision == Precision::f32()) return ConversionStrategy::DirectLogical;
    // The helper takes its sides in a fixed role, so it is asked both ways round. AMP Left to AMP
    // Output matches neither call, as one side must be row-major, and ends up staged.
    if (row_major_and_amp_rows(from.order, to.order) ||
        row_major_and_amp_rows(to.order, from.order)) {
        return ConversionStrategy::DirectLogical;
    }
    const std::optional<BlockMajorOrder> from_blocks = from.order.block_major_order();
    const std::optional<BlockMajorOrder> to_blocks = to.order.block_major_order();
    // Block sizes may differ as long as the kind agrees. Blocks against any other order leave one
    // optional empty and fall through to staging.
    if (from_blocks && to_blocks && from_blocks->kind == to_blocks->kind)
        return ConversionStrategy::DirectLogical;
    return ConversionStrategy::StageLogicalThenTransform;
}

bool rearranges_staged_rows(Precision precision, const ElementOrder& to) {
    if (precision != Precision::f16()) return false;
    // Settles every block-major target by its kind, so a transposed matrix gives false without
    // reaching the AMP test.
    if (const auto block = to.block_major_order())
        return block->kind == BlockMajorOrder::Kind::Matrix;
    const auto amp = to.amp_order();
    return amp == AmpOrder::Left || amp == AmpOrder::TransposedRight;
}

bool alias_compatible(std::size_t index, std::span<const OperandRequirement> input_requirements,
                      std::span<const TensorType> inputs,
                      const OperandRequirement& output_requirement,
                      const TensorShape& output_shape) {
    // The two lists may differ in length, so the index is tested against both before either is
    // read.
    if (index >= input_requirements.size() || index >= inputs.size()) return false;
    return inputs[index].shape == output_shape &&
           input_requirements[index].format == output_requirement.format;
}

std::string_view name(ConversionStrategy strategy) {
    switch (strategy) {
        case ConversionStrategy::LocalKernel:
            return "LocalKernel";
        case ConversionStrategy::DirectRetile:
            return "DirectRetile";
        case ConversionStrategy::DirectLogical:
            return "DirectLogical";
        case ConversionStrategy::StageLogicalThenTransform:
            return "StageLogicalThenTransform";
    }
    return "LocalKernel";
}

}  // namespace zelk::codegen

fmt::format_context::iterator fmt::formatter<zelk::codegen::ConversionPlan>::format(
    const zelk::codegen::ConversionPlan& plan, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "ConversionPlan {{ kernel: {}, input: {}, output: {}, strategy: {}, "
                          "mappings: {} }}",
                          plan.kernel, plan.input, plan.output, plan.strategy, plan.mappings);
}
