#pragma once

// How a value is brought from one format to another: a precision cast by a
// kernel on every tile, or a layout rearrangement by copies between shards;
// and when an output may reuse an input's storage.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/codegen/operator/requirements.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen {

// How a conversion runs. Part of the memo key of the cost model, so it keeps
// the standard enumeration hash (its value).
enum class ConversionStrategy : std::uint8_t {
    // No copies: the plan's kernel converts each shard on its own tile.
    LocalKernel,
    // Same element order on both sides: whole storage blocks are copied byte for byte.
    DirectRetile,
    // Runs of consecutive elements along the last axis are copied by logical
    // coordinates between the two element orders.
    DirectLogical,
    // Copied into row-major staging boxes of each destination shard's logical
    // size, then rearranged on the tile into the destination order.
    StageLogicalThenTransform,
};

// Whether tile lowering moves the data by intersecting source and destination
// shards instead of running one kernel per shard.
[[nodiscard]] constexpr bool uses_intersections(ConversionStrategy strategy) {
    return strategy != ConversionStrategy::LocalKernel;
}

// The strategy for converting a tensor of `precision` from one layout to
// another; only the element orders matter. Never LocalKernel.
[[nodiscard]] ConversionStrategy layout_conversion_strategy(Precision precision, const Layout& from,
                                                            const Layout& to);

// Whether the kernel that ends a staged conversion writes the destination
// order `to` from row-major staging of `precision`: it rearranges F16 rows
// into a block-major matrix or the matrix unit's Left or TransposedRight order
// only. Plan search routes any other staged conversion through F32.
[[nodiscard]] bool rearranges_staged_rows(Precision precision, const ElementOrder& to);

struct ConversionPlan {
    // Cast with the two precisions, or Rearrange with the two layouts.
    TileKernelSpec kernel;
    // What the value must be before the conversion, and what it becomes.
    OperandRequirement input;
    OperandRequirement output;
    ConversionStrategy strategy = ConversionStrategy::LocalKernel;
    // The planned source-to-destination pieces, in planning order.
    std::vector<ConversionMapping> mappings;

    friend bool operator==(const ConversionPlan&, const ConversionPlan&) = default;
};

// Whether the output may share the storage of input `index`: the index is in
// range of both lists, that input has exactly the output's shape, and its
// requirement exactly the output requirement's format.
[[nodiscard]] bool alias_compatible(std::size_t index,
                                    std::span<const OperandRequirement> input_requirements,
                                    std::span<const TensorType> inputs,
                                    const OperandRequirement& output_requirement,
                                    const TensorShape& output_shape);

[[nodiscard]] std::string_view name(ConversionStrategy strategy);

}  // namespace zelk::codegen

template <>
struct fmt::formatter<zelk::codegen::ConversionStrategy> : zelk::support::PlainFormatter {
    auto format(zelk::codegen::ConversionStrategy strategy, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::codegen::name(strategy));
    }
};

template <>
struct fmt::formatter<zelk::codegen::ConversionPlan> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::ConversionPlan& plan,
                                         fmt::format_context& ctx) const;
};
