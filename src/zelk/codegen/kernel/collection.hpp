#pragma once

// The first pass of the build plan: which device kernels a tile-level program
// calls, and with which shapes. The key functions here answer the same for a
// run at collection time and when the run is later bound to its symbol.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "zelk/codegen/kernel/abi.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen::kernel {

// The build-time shape of one flash-attention kernel.
struct AttentionKernelShape {
    // The product of the leading extents.
    std::uint32_t matrices = 0;
    std::uint32_t query_rows = 0;
    // Also the rows of the value block.
    std::uint32_t key_rows = 0;
    // The common last extent of query and key.
    std::uint32_t query_dimension = 0;
    std::uint32_t value_dimension = 0;
    // Bits of the 32-bit float softmax scale.
    std::uint32_t scale_bits = 0;

    friend auto operator<=>(const AttentionKernelShape&, const AttentionKernelShape&) = default;
    friend bool operator==(const AttentionKernelShape&, const AttentionKernelShape&) = default;
};

// The GEMM kernels that share one row-count family.
struct GemmConfigurationKey {
    Precision multiply = Precision::f16();
    GemmWeightLoad weights = GemmWeightLoad::Standard;
    std::uint32_t inner_block = 0;
    std::uint32_t output_columns = 0;

    friend auto operator<=>(const GemmConfigurationKey&, const GemmConfigurationKey&) = default;
    friend bool operator==(const GemmConfigurationKey&, const GemmConfigurationKey&) = default;
};

struct RearrangementKey {
    RearrangeTarget target;
    std::uint32_t logical_rows = 0;
    std::uint32_t physical_rows = 0;
    std::uint32_t logical_columns = 0;
    std::uint32_t physical_columns = 0;

    friend auto operator<=>(const RearrangementKey&, const RearrangementKey&) = default;
    friend bool operator==(const RearrangementKey&, const RearrangementKey&) = default;
};

struct UnpackKey {
    UnpackSource source = UnpackSource::AmpOutput;
    std::uint32_t logical_rows = 0;
    std::uint32_t physical_rows = 0;
    std::uint32_t logical_columns = 0;
    std::uint32_t physical_columns = 0;

    friend auto operator<=>(const UnpackKey&, const UnpackKey&) = default;
    friend bool operator==(const UnpackKey&, const UnpackKey&) = default;
};

// An attention-stage kernel with the row count it runs over.
struct AttentionStage {
    TileKernelSpec kernel;
    std::uint32_t rows = 0;

    friend bool operator==(const AttentionStage&, const AttentionStage&) = default;
};

// What the kernel runs of a program need built. Starts empty.
struct KernelCollection {
    std::map<GemmConfigurationKey, std::set<std::uint32_t>> rows{};
    bool gelu = false;
    bool reduction_add = false;
    std::set<RearrangementKey> rearrangements{};
    std::set<UnpackKey> unpacks{};
    std::set<AttentionKernelShape> attention{};
    // First-seen order, without repeats.
    std::vector<AttentionStage> attention_stages{};

    friend bool operator==(const KernelCollection&, const KernelCollection&) = default;
};

// One kernel serves every partly filled 64-row block of a target and column
// width (it takes the logical counts at run time), except for AmpLeft.
[[nodiscard]] RearrangementKey rearrangement_specialization(RearrangeTarget target,
                                                            std::uint32_t logical_rows,
                                                            std::uint32_t physical_rows,
                                                            std::uint32_t logical_columns,
                                                            std::uint32_t physical_columns);

// The shape of a non-causal, F32-accumulating flash-attention run over the
// stored boxes of its query, key and value views.
[[nodiscard]] std::expected<AttentionKernelShape, KernelAbiError> attention_shape(
    const low::KernelRun& run);

// The rearrangement key of a row-major-to-blocked run, or none for a run of
// another form.
[[nodiscard]] std::expected<std::optional<RearrangementKey>, KernelAbiError> rearrangement_key(
    const low::KernelRun& run);
// The unpack key of a blocked-to-row-major run, or none for a run of another form.
[[nodiscard]] std::expected<std::optional<UnpackKey>, KernelAbiError> unpack_key(
    const low::KernelRun& run);

// Adds the kernels of one work list, repeat bodies included, to the
// collection; stops at the first run that fails validation or has no device
// implementation. What was added before the failure stays.
[[nodiscard]] std::expected<void, KernelAbiError> collect_kernels(const low::LowProgram& program,
                                                                  const low::TileWorkList& tile,
                                                                  KernelCollection& collection);

}  // namespace zelk::codegen::kernel

template <>
struct fmt::formatter<zelk::codegen::kernel::AttentionKernelShape> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::kernel::AttentionKernelShape& value,
                                         fmt::format_context& ctx) const;
};
