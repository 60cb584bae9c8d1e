#pragma once

// The kernel build plan: what the device toolchain compiles for one
// tile-level program (one build per distinct kernel shape, in a fixed
// order), and the tables through which every kernel run is bound to the
// specialised symbol it calls.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/codegen/kernel/abi.hpp"
#include "zelk/codegen/kernel/collection.hpp"
#include "zelk/codegen/low/program.hpp"

namespace zelk::codegen::kernel {

struct PlannedKernelCall;  // calls.hpp

// One codelet build.
struct KernelCompilation {
    std::string source{};
    std::string name{};
    // An optimisation level where one is given, then -D definitions.
    std::vector<std::string> flags{};
    // What the build exports and the link keeps; nothing for a codelet body
    // that only a wrapper reaches.
    std::vector<std::string> retained_symbols{};

    friend bool operator==(const KernelCompilation&, const KernelCompilation&) = default;
};

struct GemmSymbolKey {
    Precision multiply = Precision::f16();
    GemmWeightLoad weights = GemmWeightLoad::Standard;
    std::uint32_t inner_block = 0;
    std::uint32_t output_columns = 0;
    GemmKernelMode mode = GemmKernelMode::Initialize;
    std::uint32_t rows = 0;

    friend auto operator<=>(const GemmSymbolKey&, const GemmSymbolKey&) = default;
    friend bool operator==(const GemmSymbolKey&, const GemmSymbolKey&) = default;
};

struct AttentionStageSymbol {
    TileKernelSpec kernel;
    std::uint32_t rows = 0;
    std::string symbol{};

    friend bool operator==(const AttentionStageSymbol&, const AttentionStageSymbol&) = default;
};

struct KernelBuildPlan {
    // In emission order.
    std::vector<KernelCompilation> compilations{};
    // Ascending distinct row counts compiled per configuration.
    std::map<GemmConfigurationKey, std::vector<std::uint32_t>> gemm_rows{};
    std::map<GemmSymbolKey, std::string> gemm_symbols{};
    std::map<AttentionKernelShape, std::string> attention_symbols{};
    // One entry per collected stage, in collection order.
    std::vector<AttentionStageSymbol> attention_stage_symbols{};
    std::map<RearrangementKey, std::string> rearrange_symbols{};
    std::map<UnpackKey, std::string> unpack_symbols{};

    // The plan of every kernel the program's work lists call, repeat bodies
    // included; fails on the first run, in tile order, that violates its
    // convention or has no device implementation. Tiles are collected on the
    // pool; the plan does not depend on the thread count.
    [[nodiscard]] static std::expected<KernelBuildPlan, KernelAbiError> from_program(
        const low::LowProgram& program);

    // The symbol and scalar arguments of one run (calls.cpp).
    [[nodiscard]] std::expected<PlannedKernelCall, KernelAbiError> call(
        const low::KernelRun& run) const;

    // Every compilation's retained symbols, in compilation order, repeats kept.
    [[nodiscard]] auto retained_symbols() const {
        return compilations | std::views::transform(&KernelCompilation::retained_symbols) |
               std::views::join;
    }

    friend bool operator==(const KernelBuildPlan&, const KernelBuildPlan&) = default;
};

// "zelk_stack_gemm_<prefix>_<mode>_<size>_rows<suffix>_k<inner>_c<columns>_r<small>_r<large>".
[[nodiscard]] std::string specialized_gemm_symbol(std::string_view prefix, GemmKernelMode mode,
                                                  std::string_view weight_suffix,
                                                  std::uint32_t inner_block,
                                                  std::uint32_t output_columns,
                                                  std::string_view size, std::uint32_t small_rows,
                                                  std::uint32_t large_rows);

}  // namespace zelk::codegen::kernel

template <>
struct fmt::formatter<zelk::codegen::kernel::KernelCompilation> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::kernel::KernelCompilation& value,
                                         fmt::format_context& ctx) const;
};
