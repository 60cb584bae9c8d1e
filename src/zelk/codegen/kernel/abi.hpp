#pragma once

// The calling convention of the device kernels: for every tile kernel, how
// its symbol is chosen, whether a device implementation exists, and which
// registers carry the output pointer, the input pointers, the named 32-bit
// scalars and the return value. It looks at the kernel and its requirements
// only, never at a run's views.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/codegen/operator/requirements.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::kernel {

inline constexpr std::uint8_t OUTPUT_REGISTER = 2;
inline constexpr std::uint8_t FIRST_INPUT_REGISTER = 3;
inline constexpr std::uint8_t RETURN_REGISTER = 10;

// One named 32-bit scalar argument and the register that carries it.
struct ScalarArgument {
    std::uint8_t reg = 0;
    std::string name{};

    friend bool operator==(const ScalarArgument&, const ScalarArgument&) = default;
};

// How the device symbol of a run is chosen.
struct KernelSymbols {
    // Always this symbol.
    struct Exact {
        std::string symbol{};
        friend bool operator==(const Exact&, const Exact&) = default;
    };
    // A GEMM specialised by its output row count; the build plan names the
    // symbol actually called, and these two family names are never called.
    struct RowSpecialized {
        std::string small{};
        std::string large{};
        friend bool operator==(const RowSpecialized&, const RowSpecialized&) = default;
    };
    // From the build plan's flash-attention table, by attention shape.
    struct AttentionSpecialized {
        friend bool operator==(const AttentionSpecialized&, const AttentionSpecialized&) = default;
    };
    // From the build plan's attention-stage list, by kernel and row count.
    struct AttentionStageSpecialized {
        friend bool operator==(const AttentionStageSpecialized&,
                               const AttentionStageSpecialized&) = default;
    };
    // From the build plan's row-major-to-blocked rearrangement table.
    struct RearrangeSpecialized {
        friend bool operator==(const RearrangeSpecialized&, const RearrangeSpecialized&) = default;
    };
    // From the build plan's matrix-unit-to-row-major unpack table.
    struct UnpackSpecialized {
        friend bool operator==(const UnpackSpecialized&, const UnpackSpecialized&) = default;
    };

    std::variant<Exact, RowSpecialized, AttentionSpecialized, AttentionStageSpecialized,
                 RearrangeSpecialized, UnpackSpecialized>
        value;

    // Implicit from each alternative, so an alternative reads as the whole.
    KernelSymbols(Exact alternative);
    KernelSymbols(RowSpecialized alternative);
    KernelSymbols(AttentionSpecialized alternative);
    KernelSymbols(AttentionStageSpecialized alternative);
    KernelSymbols(RearrangeSpecialized alternative);
    KernelSymbols(UnpackSpecialized alternative);

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const KernelSymbols&, const KernelSymbols&) = default;
};

// Required: part of the convention, but no device code exists for it.
enum class KernelAvailability : std::uint8_t { Implemented = 0, Required = 1 };

// The source order of a matrix-unit-to-row-major unpack.
enum class UnpackSource : std::uint8_t { AmpOutput = 0, AmpTransposedLeft = 1 };

[[nodiscard]] std::optional<UnpackSource> unpack_source_from_order(const ElementOrder& order);
[[nodiscard]] std::uint32_t codelet_index(UnpackSource source);

// The target order of a row-major-to-blocked rearrangement. The block sizes
// stay 0 unless the kind is BlockMajor, so ordering goes kind, row block,
// column block.
struct RearrangeTarget {
    enum class Kind : std::uint8_t { AmpLeft = 0, AmpTransposedRight = 1, BlockMajor = 2 };

    Kind kind = Kind::AmpLeft;
    std::uint16_t row_block = 0;
    std::uint16_t column_block = 0;

    [[nodiscard]] static constexpr RearrangeTarget amp_left() { return {Kind::AmpLeft, 0, 0}; }
    [[nodiscard]] static constexpr RearrangeTarget amp_transposed_right() {
        return {Kind::AmpTransposedRight, 0, 0};
    }
    [[nodiscard]] static constexpr RearrangeTarget block_major(std::uint16_t row_block,
                                                               std::uint16_t column_block) {
        return {Kind::BlockMajor, row_block, column_block};
    }

    [[nodiscard]] static std::optional<RearrangeTarget> from_order(const ElementOrder& order);
    // 0, 1 or 2, the kind's position; also the "target_order" scalar.
    [[nodiscard]] std::uint32_t codelet_index() const { return static_cast<std::uint32_t>(kind); }

    friend constexpr auto operator<=>(const RearrangeTarget&, const RearrangeTarget&) = default;
    friend constexpr bool operator==(const RearrangeTarget&, const RearrangeTarget&) = default;
};

// Why a run does not fit its calling convention or cannot be bound to a symbol.
struct KernelAbiError {
    struct RequirementMismatch {
        friend bool operator==(const RequirementMismatch&, const RequirementMismatch&) = default;
    };
    struct PointerArity {
        std::uint64_t expected = 0;
        std::uint64_t actual = 0;
        friend bool operator==(const PointerArity&, const PointerArity&) = default;
    };
    struct FragmentedOperand {
        std::uint64_t operand = 0;
        friend bool operator==(const FragmentedOperand&, const FragmentedOperand&) = default;
    };
    struct Unavailable {
        TileKernelSpec kernel;
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    struct MissingGemmRows {
        friend bool operator==(const MissingGemmRows&, const MissingGemmRows&) = default;
    };
    struct ElementCountOverflow {
        friend bool operator==(const ElementCountOverflow&, const ElementCountOverflow&) = default;
    };
    struct UnplannedGemmRows {
        std::uint32_t rows = 0;
        friend bool operator==(const UnplannedGemmRows&, const UnplannedGemmRows&) = default;
    };
    struct UnsupportedElementCount {
        std::string symbol{};
        std::uint32_t count = 0;
        std::uint32_t divisor = 0;
        friend bool operator==(const UnsupportedElementCount&,
                               const UnsupportedElementCount&) = default;
    };
    // A repeat whose body reaches that same repeat again (the first such by
    // ascending id); the program's kernels cannot be collected.
    struct CyclicRepeat {
        low::RepeatRunId repeat;
        friend bool operator==(const CyclicRepeat&, const CyclicRepeat&) = default;
    };

    // The program's tile count is larger than the target has tiles.
    struct TileCountAboveTarget {
        std::uint16_t tile_count = 0;
        std::uint16_t target_tiles = 0;
        friend bool operator==(const TileCountAboveTarget&, const TileCountAboveTarget&) = default;
    };

    using Variant = std::variant<RequirementMismatch, PointerArity, FragmentedOperand, Unavailable,
                                 MissingGemmRows, ElementCountOverflow, UnplannedGemmRows,
                                 UnsupportedElementCount, CyclicRepeat, TileCountAboveTarget>;
    Variant value;

    // Implicit from each variant, so `std::unexpected(KernelAbiError::MissingGemmRows{})` converts.
    KernelAbiError(RequirementMismatch v);      // NOLINT: implicit by design
    KernelAbiError(PointerArity v);             // NOLINT: implicit by design
    KernelAbiError(FragmentedOperand v);        // NOLINT: implicit by design
    KernelAbiError(Unavailable v);              // NOLINT: implicit by design
    KernelAbiError(MissingGemmRows v);          // NOLINT: implicit by design
    KernelAbiError(ElementCountOverflow v);     // NOLINT: implicit by design
    KernelAbiError(UnplannedGemmRows v);        // NOLINT: implicit by design
    KernelAbiError(UnsupportedElementCount v);  // NOLINT: implicit by design
    KernelAbiError(CyclicRepeat v);             // NOLINT: implicit by design
    KernelAbiError(TileCountAboveTarget v);     // NOLINT: implicit by design

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const KernelAbiError&, const KernelAbiError&) = default;
};

// The calling convention of one kernel.
struct KernelAbi {
    KernelSymbols symbols;
    KernelAvailability availability = KernelAvailability::Implemented;
    std::uint8_t output_register = OUTPUT_REGISTER;
    // Input i in register 3 + i; the count is the pointer arity of a run.
    std::vector<std::uint8_t> input_registers{};
    // In the order their values are passed, right after the input registers.
    std::vector<ScalarArgument> scalar_arguments{};
    std::uint8_t return_register = RETURN_REGISTER;

    friend bool operator==(const KernelAbi&, const KernelAbi&) = default;
};

// The output requirement of either kind of kernel requirements.
[[nodiscard]] const OperandRequirement& output_requirement(
    const low::KernelRequirements& requirements);

// The convention of a kernel under its requirements. Fails only for a GEMM
// under conversion requirements, interleaved weights without an F16
// multiply, and a reduction whose output is not F16; every other mismatch
// gives a Required convention or is caught when a run is validated.
[[nodiscard]] std::expected<KernelAbi, KernelAbiError> tile_kernel_abi(
    const TileKernelSpec& kernel, const low::KernelRequirements& requirements);

// The j-th name in register input_count + 3 + j.
[[nodiscard]] std::vector<ScalarArgument> scalar_arguments(
    std::uint8_t input_count, std::span<const std::string_view> names);

[[nodiscard]] std::pair<KernelSymbols, KernelAvailability> gemm_symbols(
    Precision precision, GemmKernelMode mode, GemmWeightLoad weights,
    std::uint32_t output_columns);

// The device GELU, which needs one F16 input in the output's own layout.
[[nodiscard]] std::optional<std::string_view> gelu_symbol(
    const low::KernelRequirements& requirements);

// By precision kind only: an F8 scale change is the identity.
[[nodiscard]] std::string_view cast_symbol(Precision from, Precision to);

[[nodiscard]] KernelSymbols exact_symbol(Precision precision, std::string_view f16_symbol,
                                         std::string_view f32_symbol);

[[nodiscard]] std::string_view name(KernelAvailability availability);
[[nodiscard]] std::string_view name(UnpackSource source);

}  // namespace zelk::codegen::kernel

#define ZELK_KERNEL_ABI_FORMATTER(Type)                                                 \
    template <>                                                                         \
    struct fmt::formatter<zelk::codegen::kernel::Type> : zelk::support::PlainFormatter { \
        fmt::format_context::iterator format(const zelk::codegen::kernel::Type& value,  \
                                             fmt::format_context& ctx) const;           \
    };

ZELK_KERNEL_ABI_FORMATTER(ScalarArgument)
ZELK_KERNEL_ABI_FORMATTER(KernelSymbols)
ZELK_KERNEL_ABI_FORMATTER(KernelAvailability)
ZELK_KERNEL_ABI_FORMATTER(UnpackSource)
ZELK_KERNEL_ABI_FORMATTER(RearrangeTarget)
ZELK_KERNEL_ABI_FORMATTER(KernelAbi)

#undef ZELK_KERNEL_ABI_FORMATTER

// "{}" is the message, "{:?}" the debug form.
template <>
struct fmt::formatter<zelk::codegen::kernel::KernelAbiError> : zelk::support::DebugAwareFormatter {
    fmt::format_context::iterator format(const zelk::codegen::kernel::KernelAbiError& error,
                                         fmt::format_context& ctx) const;
};
