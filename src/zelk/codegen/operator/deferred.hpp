#pragma once

// Deferred views: an operator whose output is only a reshaped view of one of
// its inputs (head splitting) may leave that output unproduced; its consumers
// then read the input through the view, slice by slice.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/layout/region.hpp"
#include "zelk/codegen/metrics.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen {

// Where one slice of a view lies in its source.
struct DeferredSliceMapping {
    TensorRegion source;
    // For each axis of the destination piece, in order, the source axis it
    // corresponds to; the leading view axis, covered by one index, has none.
    std::vector<std::uint64_t> destination_source_axes;

    friend bool operator==(const DeferredSliceMapping&, const DeferredSliceMapping&) = default;
};

// The reshape a view applies to its source.
struct DeferredTransform {
    // [b, r, c] viewed as [b x parts, r, c / parts]: view index i on the leading
    // axis reads source index i / parts and channel slice i mod parts.
    struct SplitLastAxisIntoLeading {
        std::uint32_t parts = 0;
        friend auto operator<=>(const SplitLastAxisIntoLeading&,
                                const SplitLastAxisIntoLeading&) = default;
        friend bool operator==(const SplitLastAxisIntoLeading&,
                               const SplitLastAxisIntoLeading&) = default;
    };

    std::variant<SplitLastAxisIntoLeading> value;

    // Implicit from each alternative, so an alternative reads as the whole.
    DeferredTransform(SplitLastAxisIntoLeading alternative) : value(std::move(alternative)) {}

    // The source region of `region`, a region of the view, or nothing when the
    // region is not a slice this transform can map: it must cover one leading
    // index, list axes 0, 1, 2 in order and lie inside a view shape that
    // matches the source shape. Overflow gives nothing.
    [[nodiscard]] std::optional<DeferredSliceMapping> map_slice(const TensorShape& source,
                                                                const TensorShape& view,
                                                                const TensorRegion& region) const;

    friend auto operator<=>(const DeferredTransform&, const DeferredTransform&) = default;
    friend bool operator==(const DeferredTransform&, const DeferredTransform&) = default;
};

// An operator's offer to leave its output as a view of input `source_input`.
struct DeferredOutputPlan {
    std::uint64_t source_input = 0;
    DeferredTransform transform;
    // What producing the output after all costs, when no consumer claims the view.
    CostEstimate unfused_cost;

    friend bool operator==(const DeferredOutputPlan&, const DeferredOutputPlan&) = default;
};

// A consumer input read through a producer's deferred view.
struct DeferredInputPlan {
    // The view the deferring operation produced.
    MidValueId producer;
    // The value the view reads.
    MidValueId source;
    DeferredTransform transform;

    friend bool operator==(const DeferredInputPlan&, const DeferredInputPlan&) = default;
};

}  // namespace zelk::codegen

#define ZELK_DEFERRED_FORMATTER(Type)                                            \
    template <>                                                                  \
    struct fmt::formatter<zelk::codegen::Type> : zelk::support::PlainFormatter { \
        fmt::format_context::iterator format(const zelk::codegen::Type& value,   \
                                             fmt::format_context& ctx) const;    \
    };

ZELK_DEFERRED_FORMATTER(DeferredSliceMapping)
ZELK_DEFERRED_FORMATTER(DeferredTransform)
ZELK_DEFERRED_FORMATTER(DeferredOutputPlan)
ZELK_DEFERRED_FORMATTER(DeferredInputPlan)

#undef ZELK_DEFERRED_FORMATTER
