#pragma once

// What the attention stage kernels compute, asked by plan search before it
// offers an attention plan and by tile lowering before it lowers one.

#include <bit>
#include <cmath>
#include <cstdint>
#include <variant>

#include "zelk/codegen/graph/operation.hpp"

namespace zelk::codegen {

// Whether the stage kernels compute the attention `options` ask for a query
// of `query_width` columns: they scale by 1/sqrt(query width), to the bit
// when the scale is explicit, and cannot mask.
[[nodiscard]] inline bool attention_kernels_compute(const AttentionOptions& options,
                                                    std::uint32_t query_width) {
    if (options.causal) return false;
    const auto* explicit_scale = std::get_if<AttentionScale::ValueBits>(&options.scale.kind);
    if (explicit_scale == nullptr) return true;
    const float implied = 1.0f / std::sqrt(static_cast<float>(query_width));
    return explicit_scale->bits == std::bit_cast<std::uint32_t>(implied);
}

}  // namespace zelk::codegen
