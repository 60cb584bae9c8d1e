#pragma once

// Prices of head splitting: [b, r, c] becoming [b x parts, r, c / parts].
//
// Moved as an operator of its own, the split exchanges 16-element words, or
// F16 micro panels directly between two formats with the same panel order;
// moved inside its consumer, the consumer reads the source through a deferred
// view. Panels are 16 columns wide: a head whose columns start on a source
// panel boundary maps panel to panel, one that does not straddles source
// panels and costs more pieces. A shape or layout these models cannot read
// makes the price absent; callers fall back as their operation says.

#include <cstdint>
#include <optional>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen::cost {

// Cycles of a deferred read and the part of them spent in exchange.
struct DeferredInputPrice {
    std::uint64_t cycles = 0;
    std::uint64_t exchange_cycles = 0;

    friend bool operator==(const DeferredInputPrice&, const DeferredInputPrice&) = default;
};

// Whether `source` can be split into `output` by exchanging F16 micro panels
// directly: same panel order in both formats and an even head width.
[[nodiscard]] bool split_heads_uses_micro_panel_exchange(const TensorType& source,
                                                         const TensorType& output);

// Exchanging `output`'s largest shard as 16-element words, plus clearing its
// padding when it has any. Only for an F16 matrix-unit Left or TransposedRight
// output of even width.
[[nodiscard]] std::optional<std::uint64_t> split_heads_word_fragment_cycles(
    const TensorType& output);

// The word-fragment cycles of `destination` scaled by the panel pieces the
// heads of `logical_output` cut `source` into, relative to panel-aligned heads.
// A source whose last axis is tiled with one padding group per head counts as
// aligned. Absent when a shape has no axes, the head width is 0 or does not
// divide the source width, or the destination has no word-fragment price.
[[nodiscard]] std::optional<std::uint64_t> split_head_panel_exchange_cycles(
    const TensorType& source, const TensorType& logical_output, const TensorType& destination);

// A consumer dispatched as `consumer_dispatch` reading `logical_output`, the
// split of `source`, in the format `consumer_input`. Absent unless source and
// logical output have rank 3, and when the panel model cannot read the shapes.
[[nodiscard]] std::optional<DeferredInputPrice> deferred_split_input_cycles(
    const TensorType& source, const TensorType& logical_output, const TensorType& consumer_input,
    const OperatorDispatch& consumer_dispatch);

}  // namespace zelk::codegen::cost

template <>
struct fmt::formatter<zelk::codegen::cost::DeferredInputPrice> : zelk::support::PlainFormatter {
    auto format(const zelk::codegen::cost::DeferredInputPrice& price,
                fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "DeferredInputPrice {{ cycles: {}, exchange_cycles: {} }}",
                              price.cycles, price.exchange_cycles);
    }
};
