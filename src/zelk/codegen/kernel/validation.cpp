/*
 * Checks a kernel run against its calling convention and works out the numbers passed to the
 * device kernel. validate_kernel_run returns the convention, and scalar_values then takes it
 * together with the run and produces one value per scalar argument. Both rest on the same
 * measures, which multiply extents with overflow checks and report failure as a KernelAbiError. An
 * extent whose bounds are out of order is treated as a broken invariant instead of a returned
 * error.
 */
#include "zelk/codegen/kernel/validation.hpp"

#include <string>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::kernel {

namespace {

// The first two divisors apply to element counts, the third to a byte count.
constexpr std::uint32_t GELU_DIVISOR = 2;
constexpr std::uint32_t REDUCTION_DIVISOR = 8;
constexpr std::uint32_t FILL_WORD_BYTES = 8;
// The fill kernel splits its words over this many workers.
constexpr std::uint32_t FILL_WORKERS = 6;

// The order check also keeps the unsigned subtraction from wrapping. Padding counts, so {0, 48,
// 64} gives 64.
std::uint32_t physical_size(const ShardExtent& extent) {
    if (extent.start > extent.logical_end || extent.logical_end > extent.physical_end)
        support::fail_invariant("kernel view extent is not ordered");
    return extent.physical_end - extent.start;
}

// Leaves padding out, so {0, 48, 64} gives 48, yet it still demands an ordered physical end.
std::uint32_t logical_size(const ShardExtent& extent) {
    if (extent.start > extent.logical_end || extent.logical_end > extent.physical_end)
        support::fail_invariant("kernel view extent is not ordered");
    return extent.logical_end - extent.start;
}

// Returns null when there is no operand or the first one has no view. The pointer refers into the
// run and lasts no longer than it does.
const low::ShardView* first_input_view(const low::KernelRun& run) {
    if (run.inputs.empty() || run.inputs.front().views.empty()) return nullptr;
    return &run.inputs.front().views.front();
}

std::expected<std::uint32_t, KernelAbiError> view_matrix_extent(const low::ShardView& view,
                                                                bool logical, bool columns) {
    // This is the distance of the wanted axis from the end: columns are last and rows one before.
    // A view with a single axis therefore has columns but no rows, and the check below keeps the
    // index from wrapping.
    const std::size_t needed = columns ? 1 : 2;
    if (view.extents.size() < needed)
        return std::unexpected(KernelAbiError::RequirementMismatch{});
    const ShardExtent& extent = view.extents[view.extents.size() - needed];
    return logical ? logical_size(extent) : physical_size(extent);
}

// Any other order, row-major included, counts as not transposed.
bool output_is_transposed(const OperatorRequirements& requirements) {
    const auto amp = requirements.output.format.layout.order.amp_order();
    return amp == AmpOrder::TransposedLeft || amp == AmpOrder::TransposedOutput;
}

// The count is in the unit of the divisor, which is bytes for the zero fill and elements
// otherwise.
KernelAbiError unsupported(std::string symbol, std::uint32_t count, std::uint32_t divisor) {
    return KernelAbiError::UnsupportedElementCount{std::move(symbol), count, divisor};
}

// Looks a value up by the argument name in the convention. Names tied to one kind of kernel fail
// with RequirementMismatch on another kind, and so does a name with no branch here. The element
// count is passed in because scalar_values has already computed it.
std::expected<std::uint32_t, KernelAbiError> scalar_value(const low::KernelRun& run,
                                                          const std::string& name,
                                                          std::uint32_t elements) {
    const TileKernelSpec& kernel = run.kernel();
    const auto mismatch = std::unexpected(KernelAbiError::RequirementMismatch{});
    if (name == "element_count") return elements;
    if (name == "num_partials") {
        const auto* reduction = kernel.get_if<TileKernelSpec::ReductionSum>();
        if (reduction == nullptr) return mismatch;
        // Validation keeps partials at 2 or more; a direct call may not.
        if (reduction->partials == 0) return mismatch;
        // Three partials give 2. Without the zero check above, 0 - 1 would become 0xffffffff in
        // the cast.
        return static_cast<std::uint32_t>(reduction->partials - 1);
    }
    if (name == "scale_exponent") {
        const auto* gemm = kernel.get_if<TileKernelSpec::Gemm>();
        if (gemm == nullptr || gemm->multiply.kind() != Precision::Kind::F8F143) return mismatch;
        // A negative exponent travels as its 32-bit two's complement, so -3 becomes 0xfffffffd.
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(gemm->multiply.scale_exponent()));
    }
    if (name == "initial_block" || name == "final_block") {
        const auto* merge = kernel.get_if<TileKernelSpec::AttentionMerge>();
        if (merge == nullptr) return mismatch;
        return (name == "initial_block" ? merge->initial : merge->final_block) ? 1u : 0u;
    }
    if (name == "words_per_worker" || name == "remainder_workers") {
        // The division is exact for a run that passed validate_kernel_run, which requires a
        // multiple of 8 bytes. For example 28 elements of f16 are 56 bytes or 7 words: 1 word per
        // worker and 1 worker with a remainder.
        const std::uint32_t words = ZELK_TRY(output_byte_count(run)) / FILL_WORD_BYTES;
        return name == "words_per_worker" ? words / FILL_WORKERS : words % FILL_WORKERS;
    }
    if (name == "logical_rows") return matrix_extent(run, true, false);
    if (name == "physical_rows") return matrix_extent(run, false, false);
    if (name == "logical_columns") return matrix_extent(run, true, true);
    if (name == "physical_columns") return matrix_extent(run, false, true);
    // Unlike the row and column sizes above, which measure the output, this counts the matrices of
    // the first input.
    if (name == "matrices") return matrix_count(run);
    if (name == "target_order") {
        const auto* rearrange = kernel.get_if<TileKernelSpec::Rearrange>();
        if (rearrange == nullptr) return mismatch;
        // Gives no target for an order that is not a rearrangement target, and the run is then
        // reported as a mismatch.
        const auto target = RearrangeTarget::from_order(rearrange->to.order);
        if (!target) return mismatch;
        return target->codelet_index();
    }
    return mismatch;
}

}  // namespace

// The checks go from the convention to the operand count, then to the views, and last to the
// sizes. When several are broken, the caller sees the first in that order.
std::expected<KernelAbi, KernelAbiError> validate_kernel_run(const low::KernelRun& run) {
    KernelAbi abi = ZELK_TRY(tile_kernel_abi(run.kernel(), run.requirements()));
    if (run.inputs.size() != abi.input_registers.size()) {
        return std::unexpected(KernelAbiError::PointerArity{
            .expected = abi.input_registers.size(), .actual = run.inputs.size()});
    }
    for (std::size_t i = 0; i < run.inputs.size(); ++i) {
        // An operand is passed as one pointer, so it needs exactly one view. An operand with no
        // view fails here as well.
        if (run.inputs[i].views.size() != 1)
            return std::unexpected(KernelAbiError::FragmentedOperand{i});
    }
    const TileKernelSpec& kernel = run.kernel();
    if (kernel.get_if<TileKernelSpec::Gelu>() != nullptr) {
        // The symbol is needed to name the kernel in the error, so a convention without one exact
        // symbol is a mismatch.
        const auto* exact = abi.symbols.get_if<KernelSymbols::Exact>();
        if (exact == nullptr) return std::unexpected(KernelAbiError::RequirementMismatch{});
        const std::uint32_t count = ZELK_TRY(element_count(run));
        if (count % GELU_DIVISOR != 0)
            return std::unexpected(unsupported(exact->symbol, count, GELU_DIVISOR));
    } else if (const auto* reduction = kernel.get_if<TileKernelSpec::ReductionSum>()) {
        const std::uint32_t count = ZELK_TRY(element_count(run));
        // Too few partials give the same error as a bad count, so one partial with 16 elements is
        // reported as 16 against divisor 8.
        if (reduction->partials < 2 || count % REDUCTION_DIVISOR != 0)
            return std::unexpected(
                unsupported("zelk_stack_reduce_sum_f16", count, REDUCTION_DIVISOR));
    } else if (kernel.get_if<TileKernelSpec::FillZero>() != nullptr) {
        // The limit is on bytes, so the precision matters: 6 elements of f16 make 12 bytes and
        // fail, while 4 make 8 and pass.
        const std::uint32_t bytes = ZELK_TRY(output_byte_count(run));
        if (bytes % FILL_WORD_BYTES != 0)
            return std::unexpected(unsupported("zelk_stack_fill_zero_u64", bytes, FILL_WORD_BYTES));
    }
    return abi;
}

std::expected<std::uint32_t, KernelAbiError> element_count(const low::KernelRun& run) {
    // Starting at 1 makes an output without axes count as one element, while an axis of size zero
    // brings the count to 0. Overflow is reported at the step where it happens, even if a later
    // axis is zero.
    std::uint32_t count = 1;
    for (const ShardExtent& extent : run.output.extents) {
        const auto product = support::checked_mul(count, physical_size(extent));
        if (!product) return std::unexpected(KernelAbiError::ElementCountOverflow{});
        count = *product;
    }
    return count;
}

std::expected<std::uint32_t, KernelAbiError> output_byte_count(const low::KernelRun& run) {
    const std::uint32_t elements = ZELK_TRY(element_count(run));
    const auto bytes = static_cast<std::uint32_t>(
        output_requirement(run.requirements()).format.precision.bytes());
    const auto product = support::checked_mul(elements, bytes);
    if (!product) return std::unexpected(KernelAbiError::ElementCountOverflow{});
    return *product;
}

std::expected<std::uint32_t, KernelAbiError> matrix_count(const low::KernelRun& run) {
    const low::ShardView* view = first_input_view(run);
    if (view == nullptr) return std::unexpected(KernelAbiError::RequirementMismatch{});
    std::uint32_t count = 1;
    const std::size_t rank = view->extents.size();
    // Written as axis + 2 < rank because rank - 2 would wrap for a rank below 2. Such a view, like
    // a plain matrix, counts as 1, and {2, 5, 16, 16} counts as 10.
    for (std::size_t axis = 0; axis + 2 < rank; ++axis) {
        const auto product = support::checked_mul(count, physical_size(view->extents[axis]));
        if (!product) return std::unexpected(KernelAbiError::ElementCountOverflow{});
        count = *product;
    }
    return count;
}

std::expected<std::uint32_t, KernelAbiError> matrix_extent(const low::KernelRun& run, bool logical,
                                                         bool columns) {
    return view_matrix_extent(run.output, logical, columns);
}

std::expected<std::uint32_t, KernelAbiError> input_matrix_extent(const low::KernelRun& run,
                                                               bool logical, bool columns) {
    const low::ShardView* view = first_input_view(run);
    if (view == nullptr) return std::unexpected(KernelAbiError::RequirementMismatch{});
    return view_matrix_extent(*view, logical, columns);
}

// Folds the other axes into the rows. An output of {2, 3, 8} has 2 * 3 = 6 rows in row-major
// order, but 2 * 8 = 16 when transposed, where the axis of size 3 holds the columns.
std::expected<std::uint32_t, KernelAbiError> gemm_rows(const low::KernelRun& run) {
    const auto* op = run.requirements().get_if<low::KernelRequirements::Operator>();
    if (op == nullptr) return std::unexpected(KernelAbiError::RequirementMismatch{});
    const std::size_t rank = run.output.extents.size();
    const std::size_t from_end = output_is_transposed(op->requirements) ? 2 : 1;
    // Must come before the subtraction below, which would wrap for a rank smaller than from_end.
    if (rank < from_end) return std::unexpected(KernelAbiError::MissingGemmRows{});
    const std::size_t column_axis = rank - from_end;
    std::uint32_t rows = 1;
    for (std::size_t axis = 0; axis < rank; ++axis) {
        if (axis == column_axis) continue;
        const auto product = support::checked_mul(rows, physical_size(run.output.extents[axis]));
        // Overflow is reported as missing rows here, not as ElementCountOverflow as in the other
        // measures.
        if (!product) return std::unexpected(KernelAbiError::MissingGemmRows{});
        rows = *product;
    }
    // An empty axis makes the product 0, which is not accepted as a row count.
    if (rows == 0) return std::unexpected(KernelAbiError::MissingGemmRows{});
    return rows;
}

std::expected<std::vector<std::uint32_t>, KernelAbiError> scalar_values(const low::KernelRun& run,
                                                                        const KernelAbi& abi) {
    // Computed before the arguments are walked, so an output that is too large fails even when the
    // convention has no scalar arguments.
    const std::uint32_t elements = ZELK_TRY(element_count(run));
    std::vector<std::uint32_t> values;
    values.reserve(abi.scalar_arguments.size());
    for (const ScalarArgument& argument : abi.scalar_arguments)
        values.push_back(ZELK_TRY(scalar_value(run, argument.name, elements)));
    return values;
}

}  // namespace zelk::codegen::kernel
