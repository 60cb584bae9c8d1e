/*
 * Covers the checks on a kernel run, the scalar values derived from it and the size measures
 * beneath both. The tests start from runs built by the helpers and then change views or operands
 * in place to reach one failure at a time. Scalar tests validate a run first, because
 * scalar_values needs the convention that validation returns. Errors are compared as whole values,
 * so their counts and operand indices are checked too.
 */
#include "zelk/codegen/kernel/validation.hpp"

#include <gtest/gtest.h>

#include "zelk/codegen/kernel/test_runs.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"

namespace zelk::codegen::kernel {
namespace {

using namespace testing;

// The precision is a parameter because the fill limit counts bytes and not elements.
low::KernelRun fill_run(std::uint32_t elements, Precision precision = f16) {
    return run(TileKernelSpec::FillZero{}, conversion_requirements(requirement(precision),
                                                                   requirement(precision)),
               {}, box(0, {elements}));
}

low::KernelRun gelu_run(std::uint32_t elements) {
    return run(TileKernelSpec::Gelu{}, operator_requirements({requirement(f16)}, requirement(f16)),
               {box(0, {elements})}, box(1, {elements}));
}

// There are two inputs whatever the partial count is, so that count is held by the spec alone.
low::KernelRun reduction_run(std::uint16_t partials, std::uint32_t elements) {
    return run(TileKernelSpec::ReductionSum{partials},
               operator_requirements({requirement(f16), requirement(f16)}, requirement(f16)),
               {box(0, {elements}), box(1, {elements})}, box(2, {elements}));
}

// The first run has an extra operand and a fragmented one at the same time, and the operand count
// has to be the error reported.
TEST(ValidateKernelRun, ChecksArityBeforeViews) {
    low::KernelRun three = gemm_run(gemm(f16), 16);
    three.inputs.push_back({{box(3, {16, 64})}});
    three.inputs[1].views.push_back(box(4, {64, 32}));
    const auto arity = validate_kernel_run(three);
    EXPECT_EQ(arity, std::unexpected(KernelAbiError(KernelAbiError::PointerArity{2, 3})));
    // The text puts the actual count first, while the error value lists the expected count first.
    EXPECT_EQ(fmt::format("{}", arity.error()), "kernel run has 3 pointer operands, ABI requires 2");

    low::KernelRun fragmented = gemm_run(gemm(f16), 16);
    fragmented.inputs[1].views.push_back(box(4, {64, 32}));
    EXPECT_EQ(validate_kernel_run(fragmented),
              std::unexpected(KernelAbiError(KernelAbiError::FragmentedOperand{1})));
    // An operand with no views gives the same error and index as one with two.
    fragmented.inputs[1].views.clear();
    EXPECT_EQ(validate_kernel_run(fragmented),
              std::unexpected(KernelAbiError(KernelAbiError::FragmentedOperand{1})));
}

// Pairs sizes just off a divisor with sizes that fit: 7 and 8 for the divisor 2, 12 and 16 for the
// divisor 8.
TEST(ValidateKernelRun, ElementCountsMustSplitOverTheDeviceKernels) {
    const auto gelu = validate_kernel_run(gelu_run(7));
    EXPECT_EQ(gelu, std::unexpected(KernelAbiError(KernelAbiError::UnsupportedElementCount{
                        "zelk_stack_gelu_tanh_approx_f16", 7, 2})));
    EXPECT_TRUE(validate_kernel_run(gelu_run(8)).has_value());

    // One partial fails with the reduction's divisor although 16 divides by 8.
    EXPECT_EQ(validate_kernel_run(reduction_run(1, 16)),
              std::unexpected(KernelAbiError(KernelAbiError::UnsupportedElementCount{
                  "zelk_stack_reduce_sum_f16", 16, 8})));
    EXPECT_EQ(validate_kernel_run(reduction_run(2, 12)),
              std::unexpected(KernelAbiError(KernelAbiError::UnsupportedElementCount{
                  "zelk_stack_reduce_sum_f16", 12, 8})));
    EXPECT_TRUE(validate_kernel_run(reduction_run(2, 16)).has_value());

    // The reported 12 is in bytes, from 6 elements of 2 bytes each.
    EXPECT_EQ(validate_kernel_run(fill_run(6)),
              std::unexpected(KernelAbiError(KernelAbiError::UnsupportedElementCount{
                  "zelk_stack_fill_zero_u64", 12, 8})));
}

// An add has no device kernel, and collect_kernels reports that. Validation still returns its
// convention, as the operands themselves match.
TEST(ValidateKernelRun, IgnoresAvailability) {
    const low::KernelRun add =
        run(TileKernelSpec::Add{},
            operator_requirements({requirement(f16), requirement(f16)}, requirement(f16)),
            {box(0, {4}), box(1, {4})}, box(2, {4}));
    EXPECT_TRUE(validate_kernel_run(add).has_value());
}

// The pairs are words per worker and the workers left with a remainder. 48 elements are 96 bytes
// or 12 words, so 2 each and none over. 4 elements are a single word, so 0 each and one over.
TEST(ScalarValues, FillSplitsItsWordsOverSixWorkers) {
    const struct {
        std::uint32_t elements;
        std::vector<std::uint32_t> expected;
    } cases[] = {{48, {2, 0}}, {28, {1, 1}}, {4, {0, 1}}};
    for (const auto& c : cases) {
        const low::KernelRun fill = fill_run(c.elements);
        const auto abi = validate_kernel_run(fill);
        ASSERT_TRUE(abi.has_value()) << c.elements;
        EXPECT_EQ(scalar_values(fill, *abi), c.expected) << c.elements;
    }
}

TEST(ScalarValues, NamedValuesAndTheirPreconditions) {
    const low::KernelRun reduction = reduction_run(3, 16);
    // The values follow the order of the convention: 3 - 1 = 2 for the partials, then the 16
    // elements.
    EXPECT_EQ(scalar_values(reduction, *validate_kernel_run(reduction)),
              (std::vector<std::uint32_t>{2, 16}));

    // The scale exponent -3 arrives as an unsigned value with the same bits.
    const low::KernelRun f8 = gemm_run(gemm(Precision::f8f143(-3)), 16);
    EXPECT_EQ(scalar_values(f8, *validate_kernel_run(f8)),
              (std::vector<std::uint32_t>{0xfffffffdu}));

    const low::KernelRun merge =
        run(TileKernelSpec::AttentionMerge{64, 64, 256, true, false},
            operator_requirements({requirement(f16), requirement(f32)}, requirement(f32)),
            {box(0, {16, 64}), box(1, {16, 64})}, box(2, {16, 64}));
    // The initial flag comes before the final one, each as 1 or 0.
    EXPECT_EQ(scalar_values(merge, *validate_kernel_run(merge)),
              (std::vector<std::uint32_t>{1, 0}));

    const low::KernelRun rearrange = run(
        TileKernelSpec::Rearrange{one_tile(ElementOrder::row_major()),
                                  one_tile(ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)))},
        conversion_requirements(requirement(f16), requirement(f16)), {box(0, {2, 64, 32})},
        view(1, {{0, 2, 2}, {0, 48, 64}, {0, 30, 32}}));
    // The sizes 48 of 64 rows and 30 of 32 columns come from the output view, and the 2 between
    // them is the matrix count of the input.
    EXPECT_EQ(scalar_values(rearrange, *validate_kernel_run(rearrange)),
              (std::vector<std::uint32_t>{48, 64, 2, 30, 32}));

    const low::KernelRun unpack = run(
        TileKernelSpec::Rearrange{one_tile(ElementOrder::amp(AmpOrder::Output)),
                                  one_tile(ElementOrder::row_major())},
        conversion_requirements(requirement(f16), requirement(f16)),
        {box(0, {2, 5, 16, 16})}, view(1, {{0, 2, 2}, {0, 5, 5}, {0, 10, 16}, {0, 16, 16}}));
    // The two tens have different sources: one is 2 * 5 matrices from the input's leading axes,
    // the other the 10 logical rows of the output.
    EXPECT_EQ(scalar_values(unpack, *validate_kernel_run(unpack)),
              (std::vector<std::uint32_t>{10, 10, 16, 16, 16}));

    // This hand-made convention asks for a name that scalar_values does not know, which must fail
    // instead of yielding some default.
    const KernelAbi wrong{KernelSymbols::Exact{"x"}, KernelAvailability::Implemented, 2, {},
                          {{3, "left_broadcast_stride"}}, 10};
    EXPECT_EQ(scalar_values(fill_run(4), wrong),
              std::unexpected(KernelAbiError(KernelAbiError::RequirementMismatch{})));
}

// The output holds 0x10000 * 0x10000 = 2^32 elements, one more than the largest 32-bit value. The
// convention comes from the intact run, so the error can only arise in scalar_values.
TEST(ScalarValues, ElementCountOverflowComesFirstEvenWithoutScalars) {
    const low::KernelRun huge = gemm_run(gemm(f16), 16);
    low::KernelRun overflowing = huge;
    overflowing.output = box(2, {0x10000, 0x10000});
    EXPECT_EQ(scalar_values(overflowing, *validate_kernel_run(huge)),
              std::unexpected(KernelAbiError(KernelAbiError::ElementCountOverflow{})));
}

TEST(OperandMeasures, CountPaddingAndLeadingAxes) {
    low::KernelRun padded = fill_run(4);
    // Stored sizes are 16 and 4 - 2 = 2, giving 32 elements and 64 bytes of f16. The second axis
    // starts at 2, which shows that sizes are differences and not end positions: its logical size
    // is 1.
    padded.output = view(0, {{0, 10, 16}, {2, 3, 4}});
    EXPECT_EQ(element_count(padded), 32u);
    EXPECT_EQ(output_byte_count(padded), 64u);
    EXPECT_EQ(matrix_extent(padded, true, false), 10u);
    EXPECT_EQ(matrix_extent(padded, false, false), 16u);
    EXPECT_EQ(matrix_extent(padded, true, true), 1u);
    // Without axes there is still one element, but no column axis to measure.
    padded.output = box(0, {});
    EXPECT_EQ(element_count(padded), 1u);
    EXPECT_EQ(matrix_extent(padded, false, true),
              std::unexpected(KernelAbiError(KernelAbiError::RequirementMismatch{})));

    low::KernelRun batched = gelu_run(4);
    // The leading axes give 2 * 5 = 10 matrices. A view with just the two matrix axes gives 1.
    batched.inputs[0].views[0] = box(0, {2, 5, 16, 16});
    EXPECT_EQ(matrix_count(batched), 10u);
    batched.inputs[0].views[0] = box(0, {16, 16});
    EXPECT_EQ(matrix_count(batched), 1u);
    // With no operands left, both measures of the first input must return a mismatch.
    batched.inputs.clear();
    EXPECT_EQ(matrix_count(batched),
              std::unexpected(KernelAbiError(KernelAbiError::RequirementMismatch{})));
    EXPECT_EQ(input_matrix_extent(batched, false, false),
              std::unexpected(KernelAbiError(KernelAbiError::RequirementMismatch{})));
}

TEST(GemmRows, SkipTheColumnAxisOfTheOutputOrder) {
    const ElementOrder row_major = ElementOrder::row_major();
    const ElementOrder transposed = ElementOrder::amp(AmpOrder::TransposedOutput);
    const KernelAbiError missing = KernelAbiError::MissingGemmRows{};
    // The same {2, 3, 8} gives 6 or 16 depending on which axis holds the columns. A single axis is
    // all columns in row-major order, leaving 1 row, but is too short for a transposed output. No
    // axes, an empty row axis and a row product of 2^32 all count as missing rows.
    const struct {
        ElementOrder order;
        low::ShardView output;
        std::expected<std::uint32_t, KernelAbiError> expected;
    } cases[] = {
        {row_major, box(2, {2, 3, 8}), 6u},
        {transposed, box(2, {2, 3, 8}), 16u},
        {row_major, box(2, {5}), 1u},
        {transposed, box(2, {5}), std::unexpected(missing)},
        {row_major, box(2, {}), std::unexpected(missing)},
        {row_major, view(2, {{4, 4, 4}, {0, 8, 8}}), std::unexpected(missing)},
        {row_major, box(2, {0x10000, 0x10000, 4}), std::unexpected(missing)},
    };
    for (const auto& c : cases) {
        low::KernelRun gemm_output = gemm_run(gemm(f16), 16, c.order);
        // gemm_run builds a two-axis output, so the view is replaced to reach the other ranks. The
        // order stays in the output requirement, where gemm_rows looks for it.
        gemm_output.output = c.output;
        EXPECT_EQ(gemm_rows(gemm_output), c.expected) << fmt::format("{}", c.output);
    }
    // A fill carries conversion requirements, which have no operator output order to read.
    const low::KernelRun conversion = fill_run(4);
    EXPECT_EQ(gemm_rows(conversion),
              std::unexpected(KernelAbiError(KernelAbiError::RequirementMismatch{})));
}

}  // namespace
}  // namespace zelk::codegen::kernel
