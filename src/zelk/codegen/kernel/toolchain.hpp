#pragma once

// The boundary with the device toolchain. The toolchain receives the build
// plan's compilations (source file, build name, flags, symbols to keep) and
// nothing is read back from it. What the system relies on:
// - a build of `source` with its `flags` exports every retained symbol under
//   exactly that name, and a wrapper build reaches its codelet through the
//   entry "__runCodelet_<vertex>";
// - every symbol a compute step calls follows the calling convention of
//   abi.hpp (output pointer in register 2, inputs from register 3, the named
//   scalars after them, return value in register 10), reads and writes its
//   operands in their shards' storage layout and may read an operand's access
//   tail past its end. This includes "zelk_stack_fill_zero_u64", which no
//   compilation of the plan retains: its device code comes with the runtime.

#include <string_view>

namespace zelk::codegen::kernel::toolchain {

inline constexpr std::string_view GEMM_F16_SOURCE = "gemm_f16_amp.S";
inline constexpr std::string_view GEMM_F32_SOURCE = "gemm_f32_64_amp.S";
inline constexpr std::string_view GELU_SOURCE = "gelu_f16.S";
inline constexpr std::string_view REDUCE_ADD_SOURCE = "reduce_add_f16.S";
inline constexpr std::string_view UNPACK_CODELET_SOURCE = "unpack_amp_f16.cpp";
inline constexpr std::string_view REARRANGE_CODELET_SOURCE = "rearrange_f16.cpp";
// The wrapper of both the rearrangement and the unpack codelets.
inline constexpr std::string_view REARRANGE_WRAPPER_SOURCE = "rearrange_f16.S";
inline constexpr std::string_view REARRANGE_AMP_LEFT_SOURCE = "rearrange_amp_left_f16.S";
inline constexpr std::string_view REARRANGE_BLOCK_MAJOR_SOURCE = "rearrange_block_major_f16.S";
inline constexpr std::string_view REARRANGE_TRANSPOSED_RIGHT_SOURCE =
    "rearrange_transposed_right_f16.S";
inline constexpr std::string_view WORKER_SUPPORT_SOURCE = "worker_support.S";
inline constexpr std::string_view FLASH_ATTENTION_CODELET_SOURCE = "flash_attention_online_f16.cpp";
inline constexpr std::string_view FLASH_ATTENTION_WRAPPER_SOURCE = "flash_attention_online_f16.S";
inline constexpr std::string_view ATTENTION_SOFTMAX_CODELET_SOURCE = "attention_softmax_f16.cpp";
inline constexpr std::string_view ATTENTION_SOFTMAX_WRAPPER_SOURCE =
    "attention_softmax_f16_wrapper.S";
inline constexpr std::string_view ATTENTION_STAGES_SOURCE = "attention_stages_f16.S";

// A symbol that no compilation retains.
inline constexpr std::string_view FILL_ZERO_SYMBOL = "zelk_stack_fill_zero_u64";

}  // namespace zelk::codegen::kernel::toolchain
