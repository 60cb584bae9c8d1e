#pragma once

// The builds of the kernel families compiled per shape from codelet sources:
// row-major-to-blocked rearrangements, matrix-unit-to-row-major unpacks and
// flash attention. Most shapes are a codelet build (the shape as -D
// definitions) followed by an assembly wrapper that exports the callable
// symbol; three rearrangement shapes have dedicated assembly builds.

#include <cstdint>
#include <set>
#include <string>

#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/kernel/collection.hpp"

namespace zelk::codegen::kernel {

// "o<index>_r<logical rows>_p<physical rows>_c<logical columns>_p<physical columns>".
[[nodiscard]] std::string rearrangement_suffix(const RearrangementKey& key);
[[nodiscard]] std::string unpack_suffix(const UnpackKey& key);
// "m<matrices>_q<query rows>_k<key rows>_d<query dimension>_v<value dimension>_<scale bits>".
[[nodiscard]] std::string attention_suffix(const AttentionKernelShape& shape);
// The float with these bits in its shortest round-trip decimal form, without
// an exponent.
[[nodiscard]] std::string scale_text(std::uint32_t bits);

// Each appends its builds, keys in ascending order, and maps every key to its call symbol.
void emit_unpack_compilations(const std::set<UnpackKey>& keys, KernelBuildPlan& plan);
void emit_rearrangement_compilations(const std::set<RearrangementKey>& keys,
                                     KernelBuildPlan& plan);
void emit_flash_attention_compilations(const std::set<AttentionKernelShape>& shapes,
                                       KernelBuildPlan& plan);

}  // namespace zelk::codegen::kernel
