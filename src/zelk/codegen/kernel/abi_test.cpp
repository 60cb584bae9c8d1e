/*
 * Checks the calling convention that tile_kernel_abi derives from a kernel and its requirements,
 * together with the order keys and error messages declared beside it. The convention tests build
 * requirements through small helpers and compare symbol, availability and registers with literal
 * values, so renaming a symbol or moving a register fails here. Inputs start at register 3 and
 * scalars follow directly, which is why the expected scalar registers shift with the number of
 * inputs. The tests share only the constant f8 and the helpers, so they do not depend on their
 * order.
 */
#include "zelk/codegen/kernel/abi.hpp"

#include <gtest/gtest.h>

#include "zelk/codegen/kernel/test_runs.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"

namespace zelk::codegen::kernel {
namespace {

using namespace testing;

// The argument is the scale. The symbols expected below say f8 without it, so -3 could change
// without touching a symbol check.
const Precision f8 = Precision::f8f143(-3);

// Gives operator requirements, not conversion requirements. The difference matters to Gelu, which
// is implemented for one F16 input under the former and only Required under the latter.
low::KernelRequirements unary(Precision input, Precision output) {
    return operator_requirements({requirement(input)}, requirement(output));
}

// Unwraps a convention that should exist. The check is non-fatal, so after a failure the test goes
// on with a default Exact convention and its later comparisons report as well.
KernelAbi abi_of(const TileKernelSpec& kernel, const low::KernelRequirements& requirements) {
    auto abi = tile_kernel_abi(kernel, requirements);
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // called on an expected that holds a value, which would be undefined behaviour.
    EXPECT_TRUE(abi.has_value()) << fmt::format("{:?}", abi.error());
    return abi.value_or(KernelAbi{KernelSymbols::Exact{}});
}

// For another way of choosing the symbol this returns a marker instead of dereferencing null, so
// the comparison fails with readable text.
std::string exact(const KernelAbi& abi) {
    const auto* symbol = abi.symbols.get_if<KernelSymbols::Exact>();
    return symbol == nullptr ? "<not exact>" : symbol->symbol;
}

TEST(TileKernelAbi, FillZeroPassesItsTwoScalarsRightAfterTheOutput) {
    // The requirements list one input, but a fill reads none: the convention has no input
    // registers, so the scalars take 0 + 3 + 0 = 3 and 0 + 3 + 1 = 4.
    const KernelAbi abi = abi_of(TileKernelSpec::FillZero{}, unary(f16, f16));
    EXPECT_EQ(abi, (KernelAbi{KernelSymbols::Exact{"zelk_stack_fill_zero_u64"},
                              KernelAvailability::Implemented,
                              2,
                              {},
                              {{3, "words_per_worker"}, {4, "remainder_workers"}},
                              10}));
}

TEST(TileKernelAbi, GemmSymbolsFollowPrecisionModeAndWeights) {
    // These F8 requirements also serve the F16 and F32 kernels below, which shows that the symbol
    // follows the kernel's own precision and not that of its operands.
    const auto requirements = operator_requirements({requirement(f8), requirement(f8)},
                                                    requirement(f32));
    // An F8 GEMM has one exact symbol with no row split or column suffix. Its two inputs fill
    // registers 3 and 4, so scale_exponent lands in 2 + 3 + 0 = 5.
    const KernelAbi f8_init = abi_of(gemm(f8), requirements);
    EXPECT_EQ(exact(f8_init), "zelk_stack_gemm_f8_init");
    EXPECT_EQ(f8_init.availability, KernelAvailability::Required);
    EXPECT_EQ(f8_init.input_registers, (std::vector<std::uint8_t>{3, 4}));
    EXPECT_EQ(f8_init.scalar_arguments, (std::vector<ScalarArgument>{{5, "scale_exponent"}}));
    EXPECT_EQ(exact(abi_of(gemm(f8, GemmWeightLoad::Standard, 64, 32, GemmKernelMode::Accumulate),
                           requirements)),
              "zelk_stack_gemm_f8_accumulate");

    // F16 gives a pair of row-count family names instead. Interleaved weights add a part to the
    // name before the column suffix, and 32 output columns give c32.
    const KernelAbi f16_abi = abi_of(
        gemm(f16, GemmWeightLoad::Interleaved, 64, 32, GemmKernelMode::Accumulate), requirements);
    EXPECT_EQ(f16_abi.symbols,
              KernelSymbols(KernelSymbols::RowSpecialized{
                  "zelk_stack_gemm_f16_accumulate_small_rows_interleaved_c32",
                  "zelk_stack_gemm_f16_accumulate_large_rows_interleaved_c32"}));
    EXPECT_EQ(f16_abi.availability, KernelAvailability::Implemented);
    EXPECT_TRUE(f16_abi.scalar_arguments.empty());
    // Standard weights leave no trace in the name, and with no mode given the helper yields the
    // init form.
    EXPECT_EQ(abi_of(gemm(f32, GemmWeightLoad::Standard, 64, 16), requirements).symbols,
              KernelSymbols(KernelSymbols::RowSpecialized{"zelk_stack_gemm_f32_init_small_rows_c16",
                                                          "zelk_stack_gemm_f32_init_large_rows_c16"}));
}

TEST(TileKernelAbi, RejectsOnlyTheThreeStatedMismatches) {
    const KernelAbiError mismatch = KernelAbiError::RequirementMismatch{};
    // A GEMM needs operator requirements, so conversion requirements are an error here and not a
    // Required convention.
    EXPECT_EQ(tile_kernel_abi(gemm(f16), conversion_requirements(requirement(f16), requirement(f32))),
              std::unexpected(mismatch));
    // Interleaved weights exist only for an F16 multiply; this kernel multiplies in F32.
    EXPECT_EQ(tile_kernel_abi(gemm(f32, GemmWeightLoad::Interleaved), unary(f32, f32)),
              std::unexpected(mismatch));
    EXPECT_EQ(tile_kernel_abi(TileKernelSpec::ReductionSum{2}, unary(f16, f32)),
              std::unexpected(mismatch));
    // The same reduction passes once the output is F16, so the output precision alone caused the
    // rejection above.
    EXPECT_TRUE(tile_kernel_abi(TileKernelSpec::ReductionSum{2}, unary(f16, f16)).has_value());
    // Gelu under conversion requirements still yields a convention. The mismatch shows up as
    // Required availability, which the next test checks.
    EXPECT_TRUE(tile_kernel_abi(TileKernelSpec::Gelu{},
                                conversion_requirements(requirement(f16), requirement(f16)))
                    .has_value());
}

TEST(TileKernelAbi, GeluIsImplementedOnlyForOneF16InputInTheOutputLayout) {
    const KernelAbi supported = abi_of(TileKernelSpec::Gelu{}, unary(f16, f16));
    EXPECT_EQ(exact(supported), "zelk_stack_gelu_tanh_approx_f16");
    EXPECT_EQ(supported.availability, KernelAvailability::Implemented);
    // With one input in register 3, the element count goes to 1 + 3 + 0 = 4.
    EXPECT_EQ(supported.scalar_arguments, (std::vector<ScalarArgument>{{4, "element_count"}}));

    // Each entry breaks one condition of the device GELU: conversion instead of operator
    // requirements, a second input, an F32 output, and an input whose order differs from the
    // output's.
    const low::KernelRequirements unsupported[] = {
        conversion_requirements(requirement(f16), requirement(f16)),
        operator_requirements({requirement(f16), requirement(f16)}, requirement(f16)),
        unary(f16, f32),
        operator_requirements({requirement(f16, ElementOrder::amp(AmpOrder::Output))},
                              requirement(f16)),
    };
    for (const auto& requirements : unsupported) {
        // abi_of also checks that no error is returned, so an unsupported GELU keeps a convention
        // under a placeholder symbol.
        const KernelAbi abi = abi_of(TileKernelSpec::Gelu{}, requirements);
        EXPECT_EQ(exact(abi), "zelk_stack_unsupported_gelu");
        EXPECT_EQ(abi.availability, KernelAvailability::Required);
    }
}

TEST(TileKernelAbi, AddAndCastAreAlwaysRequired) {
    const KernelAbi add = abi_of(TileKernelSpec::Add{},
                                 operator_requirements({requirement(f16), requirement(f16)},
                                                       requirement(f16)));
    EXPECT_EQ(exact(add), "zelk_stack_add_f16");
    EXPECT_EQ(add.availability, KernelAvailability::Required);
    // Two inputs take registers 3 and 4, so the three scalars run from 5 to 7.
    EXPECT_EQ(add.scalar_arguments,
              (std::vector<ScalarArgument>{{5, "element_count"},
                                           {6, "left_broadcast_stride"},
                                           {7, "right_broadcast_stride"}}));
    // F8 has no add symbol of its own and falls back to a shared placeholder. The single input is
    // no error either, as pointer arity is left to the validation of a run.
    EXPECT_EQ(exact(abi_of(TileKernelSpec::Add{}, unary(f8, f8))),
              "zelk_stack_unsupported_f8_kernel");

    // The scales 1 and -2 differ, yet the cast is the identity, because only the precision kinds
    // are compared.
    const KernelAbi cast = abi_of(TileKernelSpec::Cast{Precision::f8f143(1), Precision::f8f143(-2)},
                                  conversion_requirements(requirement(f8), requirement(f8)));
    EXPECT_EQ(exact(cast), "zelk_stack_cast_identity");
    EXPECT_EQ(cast.availability, KernelAvailability::Required);
    EXPECT_EQ(cast_symbol(f32, f16), "zelk_stack_cast_f32_f16");
    EXPECT_EQ(cast_symbol(f16, f8), "zelk_stack_cast_f16_f8");
}

TEST(TileKernelAbi, FlashAttentionNeedsF16InputsAndAnF32Output) {
    const TileKernelSpec kernel = TileKernelSpec::FlashAttention{{}, AccumulationPrecision::F32};
    // The three inputs share one precision, so each case varies only the input side or the output
    // side.
    const auto with = [](Precision input, Precision output) {
        return operator_requirements({requirement(input), requirement(input), requirement(input)},
                                     requirement(output));
    };
    const KernelAbi implemented = abi_of(kernel, with(f16, f32));
    EXPECT_EQ(implemented.availability, KernelAvailability::Implemented);
    // The alternative carries no name. The symbol is looked up later in the build plan by
    // attention shape, so the default shape in this kernel does not matter here.
    EXPECT_EQ(implemented.symbols, KernelSymbols(KernelSymbols::AttentionSpecialized{}));
    EXPECT_EQ(implemented.input_registers, (std::vector<std::uint8_t>{3, 4, 5}));
    // The two remaining cases each break one side, the output and then the inputs. Both stay valid
    // conventions marked Required.
    EXPECT_EQ(abi_of(kernel, with(f16, f16)).availability, KernelAvailability::Required);
    EXPECT_EQ(abi_of(kernel, with(f32, f32)).availability, KernelAvailability::Required);
}

TEST(TileKernelAbi, RearrangeFormsFollowTheOrdersAndAnF16Output) {
    const auto rearrange = [](ElementOrder from, ElementOrder to) {
        return TileKernelSpec::Rearrange{one_tile(std::move(from)), one_tile(std::move(to))};
    };
    // Input and output get the same precision, so these cases change the element order and never
    // the precision.
    const auto convert = [](Precision output) {
        return conversion_requirements(requirement(output), requirement(output));
    };
    const KernelAbi unpack = abi_of(
        rearrange(ElementOrder::amp(AmpOrder::TransposedLeft), ElementOrder::row_major()),
        convert(f16));
    EXPECT_EQ(unpack.symbols, KernelSymbols(KernelSymbols::UnpackSpecialized{}));
    // The one input takes register 3, and the five shape scalars fill 4 to 8 in the order the
    // device code receives them.
    EXPECT_EQ(unpack.scalar_arguments,
              (std::vector<ScalarArgument>{{4, "matrices"},
                                           {5, "logical_rows"},
                                           {6, "physical_rows"},
                                           {7, "logical_columns"},
                                           {8, "physical_columns"}}));
    const KernelAbi blocked = abi_of(
        rearrange(ElementOrder::row_major(), ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))),
        convert(f16));
    EXPECT_EQ(blocked.symbols, KernelSymbols(KernelSymbols::RearrangeSpecialized{}));
    // Index 2 gives register 1 + 3 + 2 = 6. For this blocked target the value passed there would
    // be 2, the position of BlockMajor among the kinds.
    EXPECT_EQ(blocked.scalar_arguments[2], (ScalarArgument{6, "target_order"}));

    // Near misses that fall back to the generic symbol: a transposed-left target, two otherwise
    // supported pairs with an F32 output, and a block-major target with transposed blocks.
    const std::pair<TileKernelSpec, Precision> generic[] = {
        {rearrange(ElementOrder::row_major(), ElementOrder::amp(AmpOrder::TransposedLeft)), f16},
        {rearrange(ElementOrder::row_major(), ElementOrder::amp(AmpOrder::Left)), f32},
        {rearrange(ElementOrder::amp(AmpOrder::Output), ElementOrder::row_major()), f32},
        {rearrange(ElementOrder::row_major(),
                   ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16))),
         f16},
    };
    for (const auto& [kernel, output] : generic) {
        const KernelAbi abi = abi_of(kernel, convert(output));
        EXPECT_EQ(exact(abi), "zelk_stack_rearrange");
        EXPECT_EQ(abi.availability, KernelAvailability::Required);
        // The fallback passes no scalars, unlike the two specialised forms above.
        EXPECT_TRUE(abi.scalar_arguments.empty());
    }
}

TEST(OrderKeys, UnpackSourcesAndRearrangeTargetsComeFromTheirOrders) {
    EXPECT_EQ(unpack_source_from_order(ElementOrder::amp(AmpOrder::Output)), UnpackSource::AmpOutput);
    EXPECT_EQ(unpack_source_from_order(ElementOrder::amp(AmpOrder::TransposedLeft)),
              UnpackSource::AmpTransposedLeft);
    // Left is an order the matrix unit reads, but not one of the two unpack sources, so the result
    // is empty instead of an error.
    EXPECT_EQ(unpack_source_from_order(ElementOrder::amp(AmpOrder::Left)), std::nullopt);
    EXPECT_EQ(unpack_source_from_order(ElementOrder::row_major()), std::nullopt);

    EXPECT_EQ(RearrangeTarget::from_order(ElementOrder::amp(AmpOrder::TransposedRight)),
              RearrangeTarget::amp_transposed_right());
    EXPECT_EQ(RearrangeTarget::from_order(ElementOrder::block_major(BlockMajorOrder::matrix(32, 8))),
              RearrangeTarget::block_major(32, 8));
    // Output is valid as an unpack source but not as a rearrangement target; the two key sets are
    // separate.
    EXPECT_EQ(RearrangeTarget::from_order(ElementOrder::amp(AmpOrder::Output)), std::nullopt);
    EXPECT_EQ(RearrangeTarget::block_major(1, 1).codelet_index(), 2u);
    // The kind is compared first, so even zero block sizes sort after the other kinds.
    EXPECT_LT(RearrangeTarget::amp_transposed_right(), RearrangeTarget::block_major(0, 0));
    // Within one kind the row block decides, 32 before 64, although the column blocks 16 and 8
    // point the other way.
    EXPECT_LT(RearrangeTarget::block_major(32, 16), RearrangeTarget::block_major(64, 8));
}

TEST(KernelAbiError, DisplaysItsFieldsInTheStatedOrder) {
    // The fields are expected, then actual, while the message prints the actual count first.
    // Swapping the two in the formatter would still read well, so the values differ on purpose.
    EXPECT_EQ(fmt::format("{}", KernelAbiError(KernelAbiError::PointerArity{2, 3})),
              "kernel run has 3 pointer operands, ABI requires 2");
    EXPECT_EQ(fmt::format("{:?}", KernelAbiError(KernelAbiError::PointerArity{2, 3})),
              "PointerArity { expected: 2, actual: 3 }");
    // The fields are symbol, count and divisor: 7 is the count that 2 does not divide.
    EXPECT_EQ(fmt::format("{}", KernelAbiError(KernelAbiError::UnsupportedElementCount{
                                    "zelk_stack_gelu_tanh_approx_f16", 7, 2})),
              "kernel zelk_stack_gelu_tanh_approx_f16 requires an element count divisible by 2, "
              "got 7");
    EXPECT_EQ(fmt::format("{}", KernelAbiError(KernelAbiError::Unavailable{TileKernelSpec::Add{}})),
              "kernel Add has no device implementation");
    EXPECT_EQ(fmt::format("{}", KernelAbiError(KernelAbiError::UnplannedGemmRows{24})),
              "GEMM row count 24 is not present in the compilation plan");
}

}  // namespace
}  // namespace zelk::codegen::kernel
