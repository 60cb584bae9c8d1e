/*
 * Turns the kernel runs of a tile's work list into the set of distinct kernels to build.
 * collect_kernels walks the list and hands each run to collect_run, which validates it, reduces it
 * to a key and stores that key in the KernelCollection. Runs with equal keys share one entry, so
 * the keys decide how many kernels are compiled. The key functions depend on nothing but the run,
 * which lets a later lookup arrive at the same key.
 */
#include "zelk/codegen/kernel/collection.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "zelk/codegen/kernel/validation.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::kernel {

namespace {

// Physical row count at which partly filled blocks are folded into one shared key.
constexpr std::uint32_t SPECIALIZED_BLOCK_ROWS = 64;

// Stored sizes per axis of the operand's single view.
std::optional<std::vector<std::uint32_t>> operand_extents(const low::KernelOperand& operand) {
    // Sizes run to physical_end, so padding counts. An operand with no view or several has no
    // single shape and gives none, which attention_shape reports as a mismatch.
    if (operand.views.size() != 1) return std::nullopt;
    std::vector<std::uint32_t> extents;
    extents.reserve(operand.views.front().extents.size());
    for (const ShardExtent& extent : operand.views.front().extents) {
        // Without this check the subtraction below would wrap to a huge size. Equal ends pass and
        // give an extent of 0.
        if (extent.start > extent.physical_end) return std::nullopt;
        extents.push_back(extent.physical_end - extent.start);
    }
    return extents;
}

// Validation and the availability check come before any key is computed, so a rejected run adds
// nothing. A kernel kind that no branch handles also adds nothing, but succeeds.
std::expected<void, KernelAbiError> collect_run(const low::KernelRun& run,
                                                KernelCollection& collection) {
    const KernelAbi abi = ZELK_TRY(validate_kernel_run(run));
    const TileKernelSpec& kernel = run.kernel();
    if (abi.availability != KernelAvailability::Implemented)
        return std::unexpected(KernelAbiError::Unavailable{kernel});

    if (const auto* gemm = kernel.get_if<TileKernelSpec::Gemm>()) {
        // Runs that differ only in row count fall into the same set, so one configuration gathers
        // all its row counts.
        auto& rows = collection.rows[GemmConfigurationKey{gemm->multiply, gemm->weights,
                                                          gemm->inner_block,
                                                          gemm->output_columns}];
        rows.insert(ZELK_TRY(gemm_rows(run)));
        return {};
    }
    if (kernel.get_if<TileKernelSpec::Gelu>() != nullptr) {
        collection.gelu = true;
        return {};
    }
    if (kernel.get_if<TileKernelSpec::ReductionSum>() != nullptr) {
        collection.reduction_add = true;
        return {};
    }
    if (kernel.get_if<TileKernelSpec::Rearrange>() != nullptr) {
        // No key here is not an error: it means the run does not go from row-major to a supported
        // blocked order, and the opposite direction is tried next. A run that fits neither
        // direction is accepted without an entry.
        if (const auto key = ZELK_TRY(rearrangement_key(run))) {
            collection.rearrangements.insert(*key);
            return {};
        }
        if (const auto key = ZELK_TRY(unpack_key(run))) collection.unpacks.insert(*key);
        return {};
    }
    if (kernel.get_if<TileKernelSpec::FlashAttention>() != nullptr) {
        collection.attention.insert(ZELK_TRY(attention_shape(run)));
        return {};
    }
    if (kernel.get_if<TileKernelSpec::AttentionSoftmax>() != nullptr ||
        kernel.get_if<TileKernelSpec::AttentionMerge>() != nullptr) {
        AttentionStage stage{kernel, ZELK_TRY(gemm_rows(run))};
        // A linear search rather than a set, because first-seen order must survive and
        // AttentionStage defines equality but no ordering.
        if (std::find(collection.attention_stages.begin(), collection.attention_stages.end(),
                      stage) == collection.attention_stages.end())
            collection.attention_stages.push_back(std::move(stage));
    }
    return {};
}

}  // namespace

// For a block-major target, 20 of 64 rows with 30 of 48 columns becomes {target, 0, 64, 0, 48},
// the same key as for 50 of 64 rows. A full 64 of 64 rows keeps its exact counts, as does any
// other physical row count. Zeros stand for counts that are not fixed at build time.
RearrangementKey rearrangement_specialization(RearrangeTarget target, std::uint32_t logical_rows,
                                              std::uint32_t physical_rows,
                                              std::uint32_t logical_columns,
                                              std::uint32_t physical_columns) {
    if (physical_rows == SPECIALIZED_BLOCK_ROWS && logical_rows < physical_rows &&
        target.kind != RearrangeTarget::Kind::AmpLeft)
        return {target, 0, SPECIALIZED_BLOCK_ROWS, 0, physical_columns};
    return {target, logical_rows, physical_rows, logical_columns, physical_columns};
}

std::expected<std::optional<RearrangementKey>, KernelAbiError> rearrangement_key(
    const low::KernelRun& run) {
    const auto* rearrange = run.kernel().get_if<TileKernelSpec::Rearrange>();
    if (rearrange == nullptr || !rearrange->from.order.is_row_major()) return std::nullopt;
    const auto target = RearrangeTarget::from_order(rearrange->to.order);
    if (!target) return std::nullopt;
    // The first flag selects logical over physical size, the second columns over rows.
    const std::uint32_t logical_rows = ZELK_TRY(matrix_extent(run, true, false));
    const std::uint32_t physical_rows = ZELK_TRY(matrix_extent(run, false, false));
    const std::uint32_t logical_columns = ZELK_TRY(matrix_extent(run, true, true));
    const std::uint32_t physical_columns = ZELK_TRY(matrix_extent(run, false, true));
    // Folding happens inside the key function, so a caller cannot end up with an unfolded key that
    // has no entry in the collection.
    return rearrangement_specialization(*target, logical_rows, physical_rows, logical_columns,
                                        physical_columns);
}

// Mirrors rearrangement_key with the blocked side as the source, and therefore measures the input.
// There is no folding of partial blocks: 20 of 64 and 30 of 64 rows are two keys and two kernels.
std::expected<std::optional<UnpackKey>, KernelAbiError> unpack_key(const low::KernelRun& run) {
    const auto* rearrange = run.kernel().get_if<TileKernelSpec::Rearrange>();
    if (rearrange == nullptr || !rearrange->to.order.is_row_major()) return std::nullopt;
    const auto source = unpack_source_from_order(rearrange->from.order);
    if (!source) return std::nullopt;
    const std::uint32_t logical_rows = ZELK_TRY(input_matrix_extent(run, true, false));
    const std::uint32_t physical_rows = ZELK_TRY(input_matrix_extent(run, false, false));
    const std::uint32_t logical_columns = ZELK_TRY(input_matrix_extent(run, true, true));
    const std::uint32_t physical_columns = ZELK_TRY(input_matrix_extent(run, false, true));
    return UnpackKey{*source, logical_rows, physical_rows, logical_columns, physical_columns};
}

// Inputs 0, 1 and 2 are query, key and value. Extents of [2, 3, 128, 64], [2, 3, 256, 64] and [2,
// 3, 256, 32] give 6 matrices, 128 query rows, 256 key rows, query dimension 64 and value
// dimension 32.
std::expected<AttentionKernelShape, KernelAbiError> attention_shape(const low::KernelRun& run) {
    const auto mismatch = std::unexpected(KernelAbiError::RequirementMismatch{});
    const auto* attention = run.kernel().get_if<TileKernelSpec::FlashAttention>();
    if (attention == nullptr) return mismatch;
    if (attention->options.causal || attention->accumulate != AccumulationPrecision::F32)
        return mismatch;
    if (run.inputs.size() != 3) return mismatch;
    const auto query = operand_extents(run.inputs[0]);
    const auto key = operand_extents(run.inputs[1]);
    const auto value = operand_extents(run.inputs[2]);
    if (!query || !key || !value) return mismatch;
    const std::size_t rank = query->size();
    // The rank must be at least 2 before 2 is subtracted below, since the unsigned result would
    // wrap. Equal ranks also keep the comparisons of leading axes within bounds.
    if (rank < 2 || key->size() != rank || value->size() != rank) return mismatch;
    const std::size_t leading = rank - 2;
    // Leading extents must match exactly; an extent of 1 is not broadcast.
    if (!std::equal(query->begin(), query->begin() + static_cast<std::ptrdiff_t>(leading),
                    key->begin()) ||
        !std::equal(query->begin(), query->begin() + static_cast<std::ptrdiff_t>(leading),
                    value->begin()))
        return mismatch;
    // Query and key need the same last extent, and every key row needs its value row.
    if ((*query)[rank - 1] != (*key)[rank - 1] || (*key)[rank - 2] != (*value)[rank - 2])
        return mismatch;

    // Stays 1 for rank 2, where there are no leading axes. The product is checked because leading
    // extents of 65536 and 65536 already exceed 32 bits, and a wrapped count would select a wrong
    // kernel.
    std::uint32_t matrices = 1;
    for (std::size_t axis = 0; axis < leading; ++axis) {
        const auto product = support::checked_mul(matrices, (*query)[axis]);
        if (!product) return std::unexpected(KernelAbiError::ElementCountOverflow{});
        matrices = *product;
    }
    // An explicit scale wins; otherwise it is 1 / sqrt(query dimension), for example 0.125 for 64.
    const float scale = attention->options.scale.as_value().value_or(
        1.0f / std::sqrt(static_cast<float>((*query)[rank - 1])));
    // Keeping the scale as bits gives the shape a total order, which a float member would not, so
    // it can be a set key. Two scales share a kernel only when they are bit-identical.
    return AttentionKernelShape{.matrices = matrices,
                                .query_rows = (*query)[rank - 2],
                                .key_rows = (*key)[rank - 2],
                                .query_dimension = (*query)[rank - 1],
                                .value_dimension = (*value)[rank - 1],
                                .scale_bits = std::bit_cast<std::uint32_t>(scale)};
}

std::expected<void, KernelAbiError> collect_kernels(const low::LowProgram& program,
                                                    const low::TileWorkList& tile,
                                                    KernelCollection& collection) {
    low::NestedWorkWalk walk(program, tile);
    // Work items that are not kernel calls are passed over; the first error from collect_run ends
    // the walk.
    while (const std::optional<low::NestedWorkWalk::Step> step = walk.next()) {
        if (const auto* kernel = step->item.get_if<low::TileWorkRef::Kernel>())
            ZELK_TRY(collect_run(kernel->run, collection));
    }
    return {};
}

}  // namespace zelk::codegen::kernel

// Prints the scale bits in decimal, so 0x3e000000 appears as 1040187392, unlike the hexadecimal
// form in kernel names.
fmt::format_context::iterator fmt::formatter<zelk::codegen::kernel::AttentionKernelShape>::format(
    const zelk::codegen::kernel::AttentionKernelShape& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "AttentionKernelShape {{ matrices: {}, query_rows: {}, key_rows: {}, "
                          "query_dimension: {}, value_dimension: {}, scale_bits: {} }}",
                          value.matrices, value.query_rows, value.key_rows, value.query_dimension,
                          value.value_dimension, value.scale_bits);
}
