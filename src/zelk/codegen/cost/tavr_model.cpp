/*
 * Prices the work a tile does locally: packing, unpacking, casting, copying and running
 * matrix-unit kernels. The common pattern is an element or byte count at a rate, plus a fixed
 * start, with partial units rounded up and totals saturating. Casting and unpacking measure the
 * tensor's largest shard, because the busiest tile decides when a step ends. Packing and the
 * matrix kernel take their counts from the caller, which lets the split pricing charge for a
 * single panel.
 */
#include "zelk/codegen/cost/tavr_model.hpp"

#include <algorithm>

#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::cost {
namespace {

using support::div_ceil;
using support::saturating_add;
using support::saturating_mul;

const target::HardwareCosts& costs() {
    return target::HardwareTarget::Tavr.costs();
}

std::uint64_t element_bytes(const TensorType& tensor) {
    return tensor.format.precision.bytes();
}

// n elements at `per_element` cycles each after a fixed start.
std::uint64_t per_element(std::uint64_t elements, std::uint64_t per_element_cycles,
                          std::uint64_t fixed_cycles) {
    // The fixed part is paid even for 0 elements. 256 elements at 4 cycles with a start of 11 cost
    // 1035.
    return saturating_add(saturating_mul(elements, per_element_cycles), fixed_cycles);
}

// The block-major order the packing kernel has a streaming variant for.
constexpr BlockMajorOrder streamed_block_order = BlockMajorOrder::matrix(64, 16);

// The matrix unit consumes inner blocks in steps of this many elements.
constexpr std::uint64_t amp_inner_step = 16;

}  // namespace

SpatialOccupancy SpatialOccupancy::for_output(const TensorType& tensor) {
    // Both measures are divided by the same element size and rounded up, so an average no larger
    // than the maximum stays so in elements.
    const std::uint64_t bytes = element_bytes(tensor);
    return {.average_work = div_ceil(estimate::average_shard_bytes(tensor), bytes),
            .critical_work = div_ceil(estimate::maximum_shard_bytes(tensor), bytes)};
}

std::uint64_t SpatialOccupancy::latency_work() const {
    // The average serves here only as a consistency check; the result is the critical work, since
    // the busiest tile finishes last.
    if (average_work > critical_work)
        support::fail_invariant("average work per tile exceeds the work of the busiest tile");
    return critical_work;
}

std::uint64_t maximum_shard_elements(const TensorType& tensor) {
    // The floor of 1 avoids dividing by zero for a precision that reports 0 bytes; the count then
    // equals the byte size.
    return div_ceil(estimate::maximum_shard_bytes(tensor),
                    std::max<std::uint64_t>(element_bytes(tensor), 1));
}

std::uint64_t standard_to_interleaved_copy_cycles(std::uint64_t bytes) {
    constexpr std::uint64_t copy_bytes_per_cycle = 6;
    return saturating_add(div_ceil(bytes, copy_bytes_per_cycle), costs().kernel_launch_cycles);
}

std::uint64_t row_major_pack_cycles(const TensorType& tensor, std::uint64_t elements) {
    const target::HardwareCosts& c = costs();
    const ElementOrder& order = tensor.format.layout.order;
    // Row-major data is already in the order being packed from, so not even a kernel launch is
    // charged.
    if (order.is_row_major()) return 0;
    if (const auto block = order.block_major_order()) {
        // Just the 64 x 16 block order gets the streaming rate and its own startup; other block
        // orders pay the indexed rate.
        if (*block == streamed_block_order)
            return per_element(elements, c.block_major_pack_cycles_per_element,
                               c.block_major_pack_startup_cycles);
        return per_element(elements, c.indexed_f16_transform_cycles_per_element,
                           c.kernel_launch_cycles);
    }
    // Dereferenced without a test, which relies on an order that is neither row-major nor
    // block-major having a matrix-unit order.
    switch (*order.amp_order()) {
        case AmpOrder::Left:
            return per_element(elements, c.amp_left_pack_cycles_per_element,
                               c.kernel_launch_cycles);
        case AmpOrder::TransposedRight:
            return per_element(elements, c.contiguous_panel_pack_cycles_per_element,
                               c.kernel_launch_cycles);
        case AmpOrder::TransposedLeft:
        case AmpOrder::Output:
        case AmpOrder::TransposedOutput:
            // These orders leave the switch for the indexed rate below.
            break;
    }
    return per_element(elements, c.indexed_f16_transform_cycles_per_element,
                       c.kernel_launch_cycles);
}

std::uint64_t amp_unpack_cycles(const TensorType& tensor) {
    const auto amp = tensor.format.layout.order.amp_order();
    // An empty order differs from both values, so row-major and block-major tensors also return 0.
    if (amp != AmpOrder::TransposedLeft && amp != AmpOrder::Output) return 0;
    const target::HardwareCosts& c = costs();
    return per_element(maximum_shard_elements(tensor), c.indexed_f16_transform_cycles_per_element,
                       c.kernel_launch_cycles);
}

std::optional<std::uint64_t> amp_kernel_cycles(Precision multiply, const OperatorDispatch& dispatch,
                                               const TensorType* right, bool staged_local_weights,
                                               std::uint64_t output_elements_per_tile,
                                               std::uint64_t output_columns_per_tile,
                                               std::uint64_t k) {
    const target::HardwareCosts& c = costs();
    const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (gemm == nullptr) return std::nullopt;
    const std::uint64_t bi = gemm->plan.geometry.block.inner;
    const std::uint64_t bc = gemm->plan.geometry.block.output_columns;
    const std::uint64_t columns = output_columns_per_tile;
    // Zero sizes must be caught here: they would pass the modulo tests below and then be used as
    // divisors.
    if (bi == 0 || bc == 0 || columns == 0) return std::nullopt;
    // Blocks that are not whole inner steps or whole column groups get no price, which keeps the
    // later division of bi by the step exact.
    if (bi % amp_inner_step != 0 || bc % c.amp_column_group_width != 0) return std::nullopt;

    const std::uint64_t rows = div_ceil(output_elements_per_tile, columns);
    const std::uint64_t column_groups = div_ceil(bc, c.amp_column_group_width);
    std::uint64_t row_term = 0;
    std::uint64_t group_cycles = 0;
    switch (multiply.kind()) {
        case Precision::Kind::F8F143:
            return std::nullopt;
        case Precision::Kind::F16: {
            // Without a right operand the weights count as standard, unless the caller says they
            // are staged locally.
            const bool interleaved_weights =
                right != nullptr && right->format.layout.memory_class == MemoryClass::Interleaved;
            row_term = rows;
            group_cycles = staged_local_weights || interleaved_weights
                               ? c.amp_interleaved_column_group_cycles
                               : c.amp_standard_column_group_cycles;
            break;
        }
        case Precision::Kind::F32:
            // F32 weighs rows four times and column groups twice as heavily as F16 with standard
            // weights.
            row_term = saturating_mul(4, rows);
            group_cycles = saturating_mul(2, c.amp_standard_column_group_cycles);
            break;
    }
    // Rows and column groups are rounded up separately. With bc at 16 and 10 rows, the first term
    // is 40 for F16 and 160 for F32.
    const std::uint64_t per_step =
        saturating_add(div_ceil(saturating_mul(bc, row_term), std::uint64_t{4}),
                       div_ceil(saturating_mul(column_groups, group_cycles), std::uint64_t{4}));
    const std::uint64_t per_call =
        saturating_add(c.amp_call_cycles, saturating_mul(bi / amp_inner_step, per_step));
    // Partial blocks cost a full call: k of 100 with bi of 32, and 40 columns with bc of 16, make
    // 4 x 3 = 12 calls. A k of 0 makes none.
    const std::uint64_t calls = saturating_mul(div_ceil(k, bi), div_ceil(columns, bc));
    return saturating_mul(calls, per_call);
}

std::uint64_t TavrCostModel::cast_cycles(const TensorType& input, Precision to) const {
    const target::HardwareCosts& c = costs();
    const std::uint64_t bytes = estimate::maximum_shard_bytes(input);
    const std::uint64_t elements = div_ceil(bytes, element_bytes(input));
    // Counts bytes read plus bytes written. Casting 1000 elements from F32 to F16 moves 4000 +
    // 2000 = 6000 bytes.
    const std::uint64_t moved = saturating_add(bytes, saturating_mul(elements, to.bytes()));
    return saturating_add(div_ceil(moved, c.local_copy_bytes_per_cycle), c.kernel_launch_cycles);
}

}  // namespace zelk::codegen::cost
