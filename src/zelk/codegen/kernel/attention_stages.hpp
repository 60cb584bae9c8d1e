#pragma once

// The builds of the attention-stage kernels (softmax and merge) of a whole
// program: one softmax codelet, its wrapper and one stages build, each
// specialised for at most two query-row sizes and two key widths, and the
// symbol every collected stage is bound to.

#include <expected>
#include <span>

#include "zelk/codegen/kernel/abi.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/kernel/collection.hpp"

namespace zelk::codegen::kernel {

// Appends one symbol entry per stage and the three builds. Fails with
// RequirementMismatch, adding nothing, when no stage is a softmax, when the
// stages need more sizes than the builds provide (three or more row counts
// or softmax key widths), or when they disagree on the dimensions the builds
// share.
[[nodiscard]] std::expected<void, KernelAbiError> emit_attention_stage_compilations(
    std::span<const AttentionStage> stages, KernelBuildPlan& plan);

}  // namespace zelk::codegen::kernel
