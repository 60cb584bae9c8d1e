#pragma once

// Whether a kernel run matches its calling convention, and the operand
// measures that give its scalar arguments and its specialisation keys. Every
// measure is a checked unsigned 32-bit value over the stored box of a view,
// padding included.

#include <cstdint>
#include <expected>
#include <vector>

#include "zelk/codegen/kernel/abi.hpp"
#include "zelk/codegen/low/program.hpp"

namespace zelk::codegen::kernel {

// The run's convention, once its pointer operands, their views and the
// element counts its device kernel can split are checked. Availability is
// not judged here.
[[nodiscard]] std::expected<KernelAbi, KernelAbiError> validate_kernel_run(
    const low::KernelRun& run);

// Elements of the output view.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> element_count(const low::KernelRun& run);
// Bytes of the output view in the output precision.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> output_byte_count(
    const low::KernelRun& run);
// Matrices of the first input view: the product of its leading axes.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> matrix_count(const low::KernelRun& run);
// A row (rank - 2) or column (rank - 1) size of the output view, logical or physical.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> matrix_extent(const low::KernelRun& run,
                                                                       bool logical, bool columns);
// The same measure of the first input view.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> input_matrix_extent(
    const low::KernelRun& run, bool logical, bool columns);
// The rows of the output: every axis but the column axis, which a transposed
// matrix-unit output keeps at rank - 2.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> gemm_rows(const low::KernelRun& run);
// One value per scalar argument of `abi`, in its order.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, KernelAbiError> scalar_values(
    const low::KernelRun& run, const KernelAbi& abi);

}  // namespace zelk::codegen::kernel
