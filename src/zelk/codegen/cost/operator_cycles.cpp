// The price of one operator plan in cycles, exchange included, measured on
// the most loaded tile.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>

#include "zelk/codegen/cost/exchange_costs.hpp"
#include "zelk/codegen/cost/split_heads.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/estimate/operator_memory.hpp"
#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::cost {
namespace {

using support::div_ceil;
using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;

const target::HardwareCosts& costs() {
    return target::HardwareTarget::Tavr.costs();
}

// A plan whose own quantities make it impossible to price (a zero block,
// grid or key-block extent, which only a hand-built plan has) costs
// everything rather than dividing by zero.
constexpr std::uint64_t impossible_plan_cycles = std::numeric_limits<std::uint64_t>::max();

// Added to a GEMM whose memory does not fit a tile.
constexpr std::uint64_t capacity_penalty_cycles = (std::uint64_t{1} << 61) - 1;

// A tile holding 1000 output elements pays 1000 x 10 cycles plus one launch of 11, which makes
// 10011.
constexpr std::uint64_t gelu_cycles_per_element = 10;
constexpr std::uint64_t add_elements_per_cycle = 16;
constexpr std::uint64_t attention_flops_per_cycle = 128;
// With a launch of 11 cycles, each key block costs 4 x 11 = 44 cycles in launches.
constexpr std::uint64_t attention_kernels_per_block = 4;
// Attention without a blocked plan costs 4 / 6 of a cycle per unit of work.
constexpr std::uint64_t unblocked_attention_factor = 4;
constexpr std::uint64_t unblocked_attention_divisor = 6;

// Saturates instead of wrapping, so one term at the maximum keeps the total there and an
// unpriceable plan can never come out cheap.
std::uint64_t sum(std::initializer_list<std::uint64_t> terms) {
    std::uint64_t total = 0;
    for (const std::uint64_t term : terms) total = saturating_add(total, term);
    return total;
}

// The extent `from_end` positions from the end of the shape, the index floored
// at 0; absent for a shape without axes.
std::optional<std::uint64_t> extent_from_end(const TensorShape& shape, std::size_t from_end) {
    if (shape.rank() == 0) return std::nullopt;
    // Positions count from 1 for the last axis, and 0 would index past the end. For rank 3,
    // `from_end` 2 reads axis 1; for rank 1 the same request falls back to axis 0.
    return shape[shape.rank() > from_end ? shape.rank() - from_end : 0];
}

// Uses the same floor as `extent_from_end` but has no absent case: a rank of 0 also gives 0.
std::uint64_t index_from_end(std::size_t rank, std::size_t from_end) {
    return rank > from_end ? rank - from_end : 0;
}

// The pointer refers into the caller's span and is null when the operator has fewer inputs, so
// callers can choose their own fallback for a missing operand.
const TensorType* input_at(std::span<const TensorType> inputs, std::size_t index) {
    return index < inputs.size() ? &inputs[index] : nullptr;
}

// Prices one of two routes. When the panel exchange applies, the cost is the transition plus the
// panels; otherwise the source is unpacked, the output is materialized and the transition is
// added.
std::uint64_t split_heads_cycles(const OperatorDispatch& dispatch,
                                 std::span<const TensorType> inputs, const TensorType& output) {
    const std::uint64_t exchange = estimated_operator_exchange_cycles(dispatch, inputs, output);
    // The empty check has to come first because the test reads `inputs[0]`. This route returns
    // early, so no unpack or pack cost is counted on it.
    if (!inputs.empty() && split_heads_uses_micro_panel_exchange(inputs[0], output)) {
        return saturating_add(
            exchange, split_head_panel_exchange_cycles(inputs[0], output, output).value_or(0));
    }
    const std::uint64_t source_unpack = inputs.empty() ? 0 : amp_unpack_cycles(inputs[0]);
    const std::uint64_t destination_pack =
        row_major_pack_cycles(output, maximum_shard_elements(output));
    const auto words = split_heads_word_fragment_cycles(output);
    // Takes the cheaper way to build the output when word fragments can be priced at all. For
    // example, 16 words of 160 cycles cost 2560, so a row-major pack of 1035 wins.
    const std::uint64_t materialization =
        words ? std::min(*words, destination_pack) : destination_pack;
    return sum({source_unpack, materialization, exchange});
}

// Derives the work from the operand shapes, then prices it either as plain arithmetic with one
// launch or, under an attention plan, as arithmetic, launches per key block and exchange.
std::uint64_t attention_cycles(const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
                               const TensorType& output, std::uint64_t elements) {
    const target::HardwareCosts& c = costs();
    const TensorType* query = input_at(inputs, 0);
    const TensorType* key = input_at(inputs, 1);
    const TensorType* value = input_at(inputs, 2);
    // A missing operand or a shape without axes counts as extent 1, which keeps the products below
    // from collapsing to zero.
    const std::uint64_t key_rows = key ? extent_from_end(key->shape, 2).value_or(1) : 1;
    const std::uint64_t query_dimension = query ? extent_from_end(query->shape, 1).value_or(1) : 1;
    const std::uint64_t value_dimension = value ? extent_from_end(value->shape, 1).value_or(1) : 1;

    // Dividing the output elements by the value width folds the batch axes into the row count: a
    // [2, 100, 32] output gives 6400 / 32 = 200 rows. That is why `key_rows` is not multiplied by
    // the batch again. The floor of 1 guards the division when the width is zero.
    const std::uint64_t query_rows =
        div_ceil(elements, std::max<std::uint64_t>(value_dimension, 1));
    const std::uint64_t flops = saturating_mul(saturating_mul(query_rows, key_rows),
                                               saturating_add(query_dimension, value_dimension));

    const auto* attention = dispatch.get_if<OperatorDispatch::Attention>();
    // Multiplies before dividing so that rounding happens once. 200 rows x 200 keys x (64 + 32) is
    // 3840000 units, which at 4 / 6 costs 2560000 cycles plus one launch. No exchange is added on
    // this path.
    if (attention == nullptr) {
        return saturating_add(div_ceil(saturating_mul(flops, unblocked_attention_factor),
                                       unblocked_attention_divisor),
                              c.kernel_launch_cycles);
    }
    const std::uint64_t exchange = estimated_operator_exchange_cycles(dispatch, inputs, output);
    const std::uint64_t arithmetic = div_ceil(saturating_mul(flops, 2), attention_flops_per_cycle);
    const std::uint64_t launches_per_block =
        saturating_mul(attention_kernels_per_block, c.kernel_launch_cycles);
    // A plan without flash blocking runs as a single block. With it, a partial last block still
    // pays for a full set of launches: 1000 keys in blocks of 128 make 8 blocks.
    std::uint64_t blocks = 1;
    if (const auto* flash = attention->plan.blocking.get_if<AttentionBlocking::Flash>()) {
        if (flash->key_rows == 0) return impossible_plan_cycles;
        blocks = div_ceil<std::uint64_t>(key_rows, flash->key_rows);
    }
    return sum({arithmetic, saturating_mul(blocks, launches_per_block), exchange});
}

// Where the operands of a GEMM sit in its input list and which axes the
// kernel sums over and writes columns along, counted from the end.
struct GemmRoles {
    std::size_t left = 0;
    std::size_t right = 1;
    std::size_t left_inner_from_end = 1;
    std::size_t output_column_from_end = 1;
};

GemmRoles gemm_roles(const OperatorDispatch::BlockedGemm* gemm) {
    // Swapping exchanges the input positions and also moves the inner and column axes from last to
    // second from last. The four values belong together and must change together.
    if (gemm != nullptr && gemm->plan.geometry.orientation == GemmOrientation::Swapped)
        return {.left = 1, .right = 0, .left_inner_from_end = 2, .output_column_from_end = 2};
    return {};
}

// Partitions of the right operand's tiling along its stored inner axis; the
// weights a tile streams are spread over that many owners.
std::uint64_t weight_owner_partitions(const TensorType& right) {
    // A transposed block-major order stores the inner axis last; any other order, or none, has it
    // second from the end.
    const auto block = right.format.layout.order.block_major_order();
    const bool transposed = block && block->kind == BlockMajorOrder::Kind::TransposedMatrix;
    const TensorAxis inner_axis = TensorAxis::from_end(transposed ? 1 : 2);
    for (const AxisTiling& tiling : right.format.layout.tiling.axes) {
        if (tiling.axis == inner_axis) return tiling.partitions;
    }
    // An untiled inner axis has a single owner, so the caller counts all the weights as local.
    return 1;
}

// Sizes the kernel's work on the partial output, picks the matrix-unit price or an arithmetic
// fallback, then adds staging, exchange, reduction and copy costs. Without a `BlockedGemm`
// dispatch the geometry is null, the roles are the normal ones, and there is no reduction or
// per-call launch cost.
std::uint64_t gemm_cycles(Precision multiply, const OperatorDispatch& dispatch,
                          const OperatorRequirements& requirements,
                          std::span<const TensorType> inputs, const TensorType& output) {
    const target::HardwareCosts& c = costs();
    const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>();
    const GemmGeometry* geometry = gemm ? &gemm->plan.geometry : nullptr;
    const auto* reduction =
        geometry ? geometry->distribution.get_if<GemmDistribution::ParallelReduction>() : nullptr;
    // Both extents are divisors in the call count below, so this must run before any pricing.
    if (geometry && (geometry->block.inner == 0 || geometry->block.output_columns == 0))
        return impossible_plan_cycles;
    // A zero here would be a divisor for `k` and would also make `grid.inner - 1` wrap in the
    // reduction step.
    if (reduction && reduction->plan.compute.inner == 0) return impossible_plan_cycles;

    const GemmRoles roles = gemm_roles(gemm);
    // Under a parallel reduction the kernel writes partials, whose shards can differ from the
    // result's. In one such plan the partials are a single 8 KiB shard while the result has four
    // of 2 KiB. Kernel quantities must use this tensor, not `output`.
    const TensorType compute_output = estimate::gemm_partial_tensor(dispatch, output);
    const std::uint64_t output_elements_per_tile =
        SpatialOccupancy::for_output(compute_output).latency_work();

    const TensorType* left = input_at(inputs, roles.left);
    if (left == nullptr) support::fail_invariant("a GEMM plan is priced without its left input");
    const auto resolved_left = left->format.layout.resolve(left->shape);
    const TensorShape& left_shape =
        resolved_left.has_value() ? resolved_left->padded_shape() : left->shape;
    const std::uint64_t k = extent_from_end(left_shape, roles.left_inner_from_end).value_or(1);
    // Each partition of a reduction sums only its part of the inner axis, rounded up: 256 over 4
    // partitions leaves 64.
    const std::uint64_t compute_k =
        reduction ? div_ceil<std::uint64_t>(k, reduction->plan.compute.inner) : k;

    // This is a divisor in `arithmetic`, so a new precision kind needs its own case here or the
    // rate stays zero.
    std::uint64_t flops_per_cycle = 0;
    switch (multiply.kind()) {
        case Precision::Kind::F8F143:
            flops_per_cycle = 256;
            break;
        case Precision::Kind::F16:
            flops_per_cycle = 128;
            break;
        case Precision::Kind::F32:
            flops_per_cycle = 32;
            break;
    }

    const std::size_t output_rank = compute_output.shape.rank();
    const std::uint64_t output_columns_per_tile = estimate::maximum_axis_shard_extent(
        compute_output, index_from_end(output_rank, roles.output_column_from_end));
    std::uint64_t matrices_per_tile = 1;
    const auto output_amp = compute_output.format.layout.order.amp_order();
    // Other orders run one kernel per matrix, so the leading axes' shard extents multiply into a
    // count. Writing the bound as `axis + 2 < output_rank` avoids unsigned underflow for ranks
    // below 2.
    if (output_amp != AmpOrder::Left && output_amp != AmpOrder::Output) {
        for (std::size_t axis = 0; axis + 2 < output_rank; ++axis) {
            matrices_per_tile = saturating_mul(
                matrices_per_tile, estimate::maximum_axis_shard_extent(compute_output, axis));
        }
        // The count divides the output elements next, so an empty leading axis must not leave it
        // at zero.
        matrices_per_tile = std::max<std::uint64_t>(matrices_per_tile, 1);
    }
    const std::uint64_t kernel_output_elements =
        div_ceil(output_elements_per_tile, matrices_per_tile);
    const std::uint64_t kernel_output_columns = output_columns_per_tile;
    // Two operations per output element and inner step: 4096 x 2 x 256 at 256 per cycle is 8192
    // cycles.
    const std::uint64_t arithmetic = div_ceil(
        saturating_mul(saturating_mul(kernel_output_elements, 2), compute_k), flops_per_cycle);

    const TensorType* right = input_at(inputs, roles.right);
    const std::uint64_t right_bytes_consumed =
        right ? saturating_mul(saturating_mul(kernel_output_columns, compute_k),
                               right->format.precision.bytes())
              : std::numeric_limits<std::uint64_t>::max();
    const bool right_f16 = right && right->format.precision == Precision::f16();
    const bool resident_interleaved_weights =
        right && right->format.layout.memory_class == MemoryClass::Interleaved;
    // `right_f16` implies that `right` is not null, which is what allows the dereferences here and
    // in the conditions built on `staged_weights`.
    const bool staged_weights =
        right_f16 && estimate::gemm_uses_panel_buffer(dispatch, *right, compute_output);
    const bool staged_local_weights =
        staged_weights && roles.right < requirements.inputs.size() &&
        requirements.inputs[roles.right].local_staging == LocalOperandStaging::MatchRemote;
    const bool streamed_blocked_standard =
        staged_weights && right->format.layout.memory_class == MemoryClass::Standard &&
        right->format.layout.order.block_major_order().has_value();

    std::uint64_t weight_feed = 0;
    std::uint64_t standard_source_owner_penalty = 0;
    if (streamed_blocked_standard) {
        // The tile's own share of the weights comes from standard memory, the
        // rest arrives staged in interleaved memory.
        const std::uint64_t owners = weight_owner_partitions(*right);
        if (owners == 0) return impossible_plan_cycles;
        const std::uint64_t local = div_ceil(right_bytes_consumed, owners);
        const std::uint64_t remote = saturating_sub(right_bytes_consumed, local);
        const std::uint64_t local_standard = div_ceil(local, c.standard_load_bytes_per_cycle);
        weight_feed =
            saturating_add(local_standard, div_ceil(remote, c.interleaved_load_bytes_per_cycle));
        // Charges only the extra cycles of loading the local share from standard rather than
        // interleaved memory, once per exchange phase. It is a separate term of the total, so it
        // counts even when the matrix-unit price replaces `weight_feed`.
        standard_source_owner_penalty = saturating_mul(
            saturating_sub(local_standard, div_ceil(local, c.interleaved_load_bytes_per_cycle)),
            estimate::gemm_exchange_phase_count(dispatch, inputs, compute_output));
    } else {
        const std::uint64_t rate = resident_interleaved_weights || staged_weights
                                       ? c.interleaved_load_bytes_per_cycle
                                       : c.standard_load_bytes_per_cycle;
        weight_feed = div_ceil(right_bytes_consumed, rate);
    }

    // The consumed bytes are counted twice: 32768 bytes at 8 per cycle cost 8192 cycles.
    const std::uint64_t packing =
        right_f16 && estimate::gemm_requires_panel_repacking(dispatch, *right, compute_output)
            ? div_ceil(saturating_mul(right_bytes_consumed, 2), c.local_copy_bytes_per_cycle)
            : 0;
    const std::uint64_t local_staging =
        staged_local_weights ? standard_to_interleaved_copy_cycles(right_bytes_consumed) : 0;
    const std::uint64_t exchange = estimated_operator_exchange_cycles(dispatch, inputs, output);

    std::uint64_t reduction_work = 0;
    if (reduction) {
        const GemmGrid& grid = reduction->plan.compute;
        const std::uint16_t remote_partials = static_cast<std::uint16_t>(grid.inner - 1);
        // With 4 inner partitions there are 3 remote partials: streamed staging takes them one at
        // a time in 3 epochs, complete staging takes all 3 in one.
        const std::uint16_t partials_per_stage =
            reduction->plan.staging == ReductionStaging::Streamed ? 1 : remote_partials;
        // A single inner partition has no remote partials, so the floor of 1 avoids dividing by
        // zero and the epochs come out as 0.
        const std::uint16_t epochs = static_cast<std::uint16_t>(div_ceil<std::uint32_t>(
            remote_partials, std::max<std::uint32_t>(partials_per_stage, 1)));
        const bool regridded =
            geometry->result.rows != grid.rows || geometry->result.columns != grid.columns;
        const std::uint64_t reduction_partial_bytes =
            regridded ? estimate::maximum_shard_bytes(output)
                      : estimate::maximum_shard_bytes(compute_output);
        // Each epoch adds one more partial-sized pass. Three partials in one epoch make 4 passes,
        // so 2 KiB shards mean 8192 bytes to sum, plus one launch.
        const std::uint64_t summed_partials =
            std::min<std::uint64_t>(std::uint64_t{remote_partials} + epochs, 65535);
        reduction_work =
            saturating_add(div_ceil(saturating_mul(summed_partials, reduction_partial_bytes),
                                    c.reduction_output_bytes_per_cycle),
                           saturating_mul(epochs, c.kernel_launch_cycles));
    }

    std::uint64_t calls = 0;
    if (geometry) {
        // For `k` 256 and 64 x 64 blocks there are 4 inner blocks, and 4 x 64 columns over 64
        // gives 4 calls.
        const std::uint64_t inner_blocks =
            div_ceil<std::uint64_t>(compute_k, geometry->block.inner);
        calls = saturating_mul(
            saturating_mul(
                div_ceil<std::uint64_t>(saturating_mul(inner_blocks, kernel_output_columns),
                                        geometry->block.output_columns),
                matrices_per_tile),
            c.kernel_launch_cycles);
    }

    const auto kernel = amp_kernel_cycles(multiply, dispatch, right, staged_local_weights,
                                          kernel_output_elements, kernel_output_columns, compute_k);
    // The matrix-unit price is per matrix and replaces `arithmetic`, `weight_feed` and `calls`
    // entirely. In the fallback, loading overlaps computing, so only the slower of the two counts.
    const std::uint64_t compute = kernel ? saturating_mul(*kernel, matrices_per_tile)
                                         : saturating_add(std::max(arithmetic, weight_feed), calls);

    const MemoryEstimate memory =
        estimate::operator_memory_estimate(dispatch, requirements, inputs, output);
    // The penalty is added rather than returned, so oversized plans still rank by their remaining
    // cycles.
    const std::uint64_t capacity_penalty =
        memory.peak.fits(target::HardwareTarget::Tavr.memory_constraints())
            ? 0
            : capacity_penalty_cycles;
    const std::uint64_t result_copy =
        compute_output.format.layout != output.format.layout
            ? standard_to_interleaved_copy_cycles(estimate::maximum_shard_bytes(output))
            : 0;

    return sum({compute, standard_source_owner_penalty, packing, local_staging, exchange,
                reduction_work, result_copy, capacity_penalty});
}

}  // namespace

std::uint64_t TavrCostModel::operator_cycles(const MidOperator& op,
                                             const OperatorDispatch& dispatch,
                                             const OperatorRequirements& requirements,
                                             std::span<const TensorType> inputs,
                                             const TensorType& output) const {
    const target::HardwareCosts& c = costs();
    if (op.get_if<MidOperator::Gelu>() != nullptr) {
        const std::uint64_t work = SpatialOccupancy::for_output(output).latency_work();
        return saturating_add(saturating_mul(work, gelu_cycles_per_element),
                              c.kernel_launch_cycles);
    }
    if (op.get_if<MidOperator::Add>() != nullptr) {
        const std::uint64_t work = SpatialOccupancy::for_output(output).latency_work();
        return saturating_add(div_ceil(work, add_elements_per_cycle), c.kernel_launch_cycles);
    }
    if (op.get_if<MidOperator::SplitHeads>() != nullptr)
        return split_heads_cycles(dispatch, inputs, output);
    // This must precede the last return, which treats every operator not matched above it as a
    // GEMM; a new operator kind needs its own branch before that point.
    if (op.get_if<MidOperator::FlashAttention>() != nullptr) {
        return attention_cycles(dispatch, inputs, output,
                                estimate::physical_elements(output.shape, output.format.layout));
    }
    return gemm_cycles(op.get_if<MidOperator::Gemm>()->multiply, dispatch, requirements, inputs,
                       output);
}

}  // namespace zelk::codegen::cost
