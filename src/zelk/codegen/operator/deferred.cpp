/*
 * Maps a slice of a deferred view back to the region of the source it reads, and prints the
 * deferred plans. A request passes rank, axis, shape and bounds checks first, and only then is the
 * leading view index divided into a source index and a channel slice. Any failed check or overflow
 * gives an empty result instead of an error, so callers must test for it.
 */
#include "zelk/codegen/operator/deferred.hpp"

#include <fmt/ranges.h>

#include "zelk/support/checked.hpp"

namespace zelk::codegen {

namespace {

using support::checked_add;
using support::checked_mul;

std::optional<DeferredSliceMapping> map_split_slice(std::uint32_t parts, const TensorShape& source,
                                                    const TensorShape& view,
                                                    const TensorRegion& region) {
    // Ranks are settled before any axis is indexed, and a zero `parts` is turned away before the
    // division and remainder below.
    if (source.rank() != 3 || view.rank() != 3 || region.size() != 3 || parts == 0)
        return std::nullopt;
    // Once the axes are known to be 0, 1, 2 in order, the extents can be named by position.
    for (std::uint16_t axis = 0; axis < 3; ++axis)
        if (region[axis].axis != axis) return std::nullopt;

    const ShardExtent& leading = region[0];
    const ShardExtent& rows = region[1];
    const ShardExtent& channels = region[2];
    // On overflow checked_add gives an empty optional, which equals no end. A start of 0xffffffff
    // is thus refused even with an end of 0.
    if (checked_add(leading.start, 1u) != leading.logical_end) return std::nullopt;

    // Multiplies back instead of dividing, so a remainder cannot slip through: 256 source channels
    // in 4 parts need exactly 64 view channels. An overflowing product compares unequal as well.
    if (checked_mul(source[0], parts) != view[0] || view[1] != source[1] ||
        checked_mul(view[2], parts) != source[2])
        return std::nullopt;
    // Only logical ends are bounded, so row padding may reach past the view shape.
    for (std::size_t axis = 0; axis < 3; ++axis)
        if (region[axis].logical_end > view[axis]) return std::nullopt;

    // With 4 parts, view index 5 is source index 1, slice 1. At 64 view channels the offset is 64,
    // and view channels 16 to 48 become source channels 80 to 112.
    const std::uint32_t block = leading.start / parts;
    const std::uint32_t slice = leading.start % parts;
    const auto offset = checked_mul(slice, view[2]);
    if (!offset) return std::nullopt;
    const auto block_end = checked_add(block, 1u);
    // Nothing above refuses a start larger than its end, so a valid end does not vouch for the
    // start and each sum is checked separately.
    const auto channel_start = checked_add(*offset, channels.start);
    const auto channel_end = checked_add(*offset, channels.logical_end);
    if (!block_end || !channel_start || !channel_end) return std::nullopt;

    // The view's channel padding is not the source's: the source box carries none.
    return DeferredSliceMapping{
        .source = TensorRegion{{0, block, *block_end, *block_end},
                               rows,
                               {2, *channel_start, *channel_end, *channel_end}},
        .destination_source_axes = {1, 2},
    };
}

}  // namespace

std::optional<DeferredSliceMapping> DeferredTransform::map_slice(const TensorShape& source,
                                                                 const TensorShape& view,
                                                                 const TensorRegion& region) const {
    // std::get throws if the variant holds another alternative. A new transform needs its own
    // branch here and in the formatter below.
    const auto& split = std::get<SplitLastAxisIntoLeading>(value);
    return map_split_slice(split.parts, source, view, region);
}

}  // namespace zelk::codegen

namespace c = zelk::codegen;

fmt::format_context::iterator fmt::formatter<c::DeferredSliceMapping>::format(
    const c::DeferredSliceMapping& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "DeferredSliceMapping {{ source: {}, destination_source_axes: {} }}",
                          value.source, value.destination_source_axes);
}

fmt::format_context::iterator fmt::formatter<c::DeferredTransform>::format(
    const c::DeferredTransform& value, fmt::format_context& ctx) const {
    // Prints the alternative itself, without a DeferredTransform wrapper around it.
    const auto& split = std::get<c::DeferredTransform::SplitLastAxisIntoLeading>(value.value);
    return fmt::format_to(ctx.out(), "SplitLastAxisIntoLeading {{ parts: {} }}", split.parts);
}

fmt::format_context::iterator fmt::formatter<c::DeferredOutputPlan>::format(
    const c::DeferredOutputPlan& value, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(), "DeferredOutputPlan {{ source_input: {}, transform: {}, unfused_cost: {} }}",
        value.source_input, value.transform, value.unfused_cost);
}

fmt::format_context::iterator fmt::formatter<c::DeferredInputPlan>::format(
    const c::DeferredInputPlan& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "DeferredInputPlan {{ producer: {}, source: {}, transform: {} }}",
                          value.producer, value.source, value.transform);
}
