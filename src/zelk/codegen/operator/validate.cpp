/*
 * Decides whether an operator plan can run on given operands, and names the error when it cannot.
 * `validate` checks operands with the formats the caller gives; `supports` first checks the plan's
 * own requirements, then gives the operands the required formats. Both end in validate_operands,
 * which checks the operand count and empty output shards before handing over to the validator for
 * the operator. The order of checks matters: later ones index inputs, subtract from ranks and
 * divide by block sizes that earlier ones have vetted, and the first failure decides the error
 * reported.
 */
#include "zelk/codegen/operator/validate.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen {
namespace {

using Validation = std::expected<void, OperatorPlanError>;

// Wraps the code so that it converts to the failed state of a Validation in a return statement.
std::unexpected<OperatorPlanError> reject(OperatorPlanError error) {
    return std::unexpected(error);
}

// An operand as validation reads it. Shape and format are borrowed, so that
// `supports` can re-type operands without copying layouts; `resolved` is the
// layout already resolved for the shape, when the caller has done that.
struct Operand {
    // These are references, so the shape and format passed in must outlive the Operand. They also
    // make an Operand copyable but not assignable; only `resolved` can be changed afterwards.
    const TensorShape& shape;
    const TensorFormat& format;
    // When set, it must come from this very layout and shape, since `resolve` hands it back
    // without comparing. The pointer does not own its target.
    const ResolvedLayout* resolved = nullptr;

    Operand(const TensorShape& shape, const TensorFormat& format,
            const ResolvedLayout* resolved = nullptr)
        : shape(shape), format(format), resolved(resolved) {}

    [[nodiscard]] const Layout& layout() const { return format.layout; }
    [[nodiscard]] const ElementOrder& order() const { return format.layout.order; }
    [[nodiscard]] std::uint16_t tile_count() const { return format.layout.tiling.tile_count; }
    [[nodiscard]] std::uint16_t replicas() const { return format.layout.tiling.replicas; }
    [[nodiscard]] std::size_t rank() const { return shape.rank(); }
};

// The operand's layout resolved for its shape: the caller's resolution if it
// made one, else a fresh one kept in `holder`. Null when it does not resolve.
const ResolvedLayout* resolve(const Operand& operand, std::optional<ResolvedLayout>& holder) {
    if (operand.resolved != nullptr) return operand.resolved;
    auto resolved = operand.layout().resolve(operand.shape);
    if (!resolved) return nullptr;
    // The result points into `holder`, so the holder must live as long as the pointer is used, and
    // each operand needs its own: a second emplace would destroy the first layout.
    return &holder.emplace(std::move(*resolved));
}

std::optional<ResolvedLayout> resolve_requirement(const OperandRequirement& requirement,
                                                  const TensorShape& shape) {
    // Only powers of two pass, so an operand requirement has to state an alignment of at least 1:
    // 1 and 16 are accepted, 0 and 12 are not.
    if (!std::has_single_bit(requirement.allocation.alignment)) return std::nullopt;
    auto resolved = requirement.format.layout.resolve(shape);
    if (!resolved) return std::nullopt;
    return std::move(*resolved);
}

// Partitions of the first entry that names `axis`, 1 when none does. Entries
// match by selector: FromStart(0) is not FromEnd(2), even on a rank-2 tensor.
std::uint32_t partitions_along(const Layout& layout, TensorAxis axis) {
    const std::vector<AxisTiling>& entries = layout.tiling.axes;
    const auto entry = std::ranges::find(entries, axis, &AxisTiling::axis);
    return entry == entries.end() ? 1 : entry->partitions;
}

// Compares the number of tiles only, not which tiles they are or how the axes are split. With no
// inputs it holds trivially.
bool same_tile_counts(std::span<const Operand> inputs, const Operand& output) {
    return std::ranges::all_of(
        inputs, [&](const Operand& input) { return input.tile_count() == output.tile_count(); });
}

// An order that is not block-major yields an empty optional and so false. Only the kind is
// compared.
bool is_block_major(const ElementOrder& order, BlockMajorOrder::Kind kind) {
    const std::optional<BlockMajorOrder> blocks = order.block_major_order();
    return blocks && blocks->kind == kind;
}

// `Kernel` is the tile kernel that belongs to the operator, so an Add operator whose dispatch
// carries a Gelu kernel is a DispatchMismatch. The null test on `pointwise` must come first, as
// the second test dereferences it.
template <class Kernel>
Validation validate_elementwise(const OperatorDispatch& dispatch, std::span<const Operand> inputs,
                                const Operand& output) {
    const auto* pointwise = dispatch.get_if<OperatorDispatch::Pointwise>();
    if (pointwise == nullptr || pointwise->kernel.get_if<Kernel>() == nullptr)
        return reject(OperatorPlanError::DispatchMismatch);
    if (!same_tile_counts(inputs, output)) return reject(OperatorPlanError::IncompatibleTileGroups);
    return {};
}

// The count is checked before inputs[0] is read. Both tensors must have rank 3 and the same
// precision, so no conversion of elements is accepted here; unlike the elementwise check, this one
// lets the tile counts differ.
Validation validate_split_heads(const OperatorDispatch& dispatch, std::span<const Operand> inputs,
                                const Operand& output) {
    if (dispatch.get_if<OperatorDispatch::SplitHeads>() == nullptr)
        return reject(OperatorPlanError::DispatchMismatch);
    if (inputs.size() != 1) return reject(OperatorPlanError::OperandArity);
    if (inputs[0].rank() != 3 || output.rank() != 3)
        return reject(OperatorPlanError::InvalidBlocking);
    if (inputs[0].format.precision != output.format.precision)
        return reject(OperatorPlanError::InvalidBlocking);
    return {};
}

// The blocked attention kernels: non-causal F32 accumulation, key blocks of 64
// rows, 16-bit products reading standard memory, and the operand orders and
// tile groups their stages take.
bool attention_plan_fits(const MidOperator::FlashAttention& op, const AttentionPlan& plan,
                         std::span<const Operand> inputs, const Operand& output) {
    // The caller has already made sure that there are exactly three inputs, in the order query,
    // key, value.
    const Operand& query = inputs[0];
    const Operand& key = inputs[1];
    const Operand& value = inputs[2];
    if (op.options.causal || op.accumulate != AccumulationPrecision::F32) return false;
    if (const auto* flash = plan.blocking.get_if<AttentionBlocking::Flash>()) {
        if (flash->query_rows == 0 || flash->key_rows != 64) return false;
    } else {
        // std::get throws when the variant holds something else, so a third kind of blocking would
        // need its own branch before this one.
        const auto& materialized = std::get<AttentionBlocking::Materialized>(plan.blocking.value);
        if (materialized.query_rows == 0) return false;
        // Zero is tested separately because 0 % 64 is 0 and would pass as a multiple. 128 padded
        // rows are accepted, 100 are not.
        if (materialized.padded_key_rows == 0 || materialized.padded_key_rows % 64 != 0)
            return false;
    }
    if (plan.padding.query_dimension == 0 || plan.padding.value_dimension == 0) return false;
    if (query.order() != ElementOrder::amp(AmpOrder::Left) ||
        key.order() != ElementOrder::amp(AmpOrder::TransposedRight) ||
        !is_block_major(value.order(), BlockMajorOrder::Kind::Matrix) ||
        !output.order().is_row_major()) {
        return false;
    }
    // Tile counts must agree within two pairs, query with output and key with value; the pairs may
    // differ from each other.
    if (query.tile_count() != output.tile_count() || key.tile_count() != value.tile_count())
        return false;
    // The first check already fixed op.accumulate to F32, so this equality forces the kernel to
    // accumulate in F32 too.
    return plan.kernel.multiply == Precision::f16() && plan.kernel.accumulate == op.accumulate &&
           plan.kernel.weights == GemmWeightLoad::Standard;
}

// Attention runs either as a single tile kernel or as a blocked plan. The pointwise path takes any
// options, causal ones included, provided the kernel repeats the operator's options and
// accumulation exactly. The blocked path accepts only what attention_plan_fits allows.
Validation validate_attention(const MidOperator::FlashAttention& op,
                              const OperatorDispatch& dispatch, std::span<const Operand> inputs,
                              const Operand& output) {
    if (const auto* pointwise = dispatch.get_if<OperatorDispatch::Pointwise>()) {
        const auto* kernel = pointwise->kernel.get_if<TileKernelSpec::FlashAttention>();
        if (kernel == nullptr || kernel->options != op.options ||
            kernel->accumulate != op.accumulate)
            return reject(OperatorPlanError::DispatchMismatch);
        if (!same_tile_counts(inputs, output))
            return reject(OperatorPlanError::IncompatibleTileGroups);
        return {};
    }
    const auto* attention = dispatch.get_if<OperatorDispatch::Attention>();
    if (attention == nullptr) return reject(OperatorPlanError::DispatchMismatch);
    // attention_plan_fits reads inputs[0] to inputs[2] without looking at the size, so the count
    // has to be settled here. The pointwise path never indexes the inputs and does without this
    // check.
    if (inputs.size() != 3) return reject(OperatorPlanError::OperandArity);
    if (!attention_plan_fits(op, attention->plan, inputs, output))
        return reject(OperatorPlanError::InvalidBlocking);
    return {};
}

// The element orders the matrix unit takes: the streamed operand in its left
// role, the stored weights block-major, and the output in the left role at F16
// (so it can feed the next product) or the output role otherwise.
bool gemm_orders_supported(const MidOperator::Gemm& op, GemmOrientation orientation,
                           std::span<const Operand> inputs, const Operand& output) {
    if (op.options.transpose_left || op.options.transpose_right) return false;
    // This is the precision of the products, not that of the output tensor, and it alone selects
    // which output order is expected.
    const bool f16 = op.multiply == Precision::f16();
    if (orientation == GemmOrientation::Normal) {
        return inputs[0].order() == ElementOrder::amp(AmpOrder::Left) &&
               is_block_major(inputs[1].order(), BlockMajorOrder::Kind::Matrix) &&
               output.order() == ElementOrder::amp(f16 ? AmpOrder::Left : AmpOrder::Output);
    }
    // Swapped exchanges the roles: input 0 now holds the block-major weights and input 1 is
    // streamed, with the transposed form of each order.
    return is_block_major(inputs[0].order(), BlockMajorOrder::Kind::TransposedMatrix) &&
           inputs[1].order() == ElementOrder::amp(AmpOrder::TransposedLeft) &&
           output.order() ==
               ElementOrder::amp(f16 ? AmpOrder::TransposedLeft : AmpOrder::TransposedOutput);
}

// The output is spread exactly as the result grid says: as many tiles, and as
// many partitions along its row and column axes as the grid has rows and columns.
bool result_grid_matches(const GemmGeometry& geometry, const Operand& output) {
    const bool normal = geometry.orientation == GemmOrientation::Normal;
    // When swapped, the grid's rows run along the output's last axis: a grid of 4 rows and 2
    // columns needs 4 partitions on from_end(1) and 2 on from_end(2). Since partitions_along
    // matches by selector, an output split through a from-start entry counts as unsplit and fits
    // only a grid of size 1 on that axis.
    const TensorAxis rows = TensorAxis::from_end(normal ? 2 : 1);
    const TensorAxis columns = TensorAxis::from_end(normal ? 1 : 2);
    return geometry.result.tile_count() == output.tile_count() &&
           partitions_along(output.layout(), rows) == geometry.result.rows &&
           partitions_along(output.layout(), columns) == geometry.result.columns;
}

// The compute grid divides the result grid, splits the inner dimension at
// least in two, and gives no compute cell more result tiles than it has inner
// partitions.
bool compute_grid_fits(const GemmGrid& compute, const GemmResultGrid& result) {
    // The zero tests must precede the divisions below, which use the compute rows and columns as
    // divisors.
    if (compute.rows == 0 || compute.columns == 0 || compute.inner < 2) return false;
    if (result.rows == 0 || result.columns == 0) return false;
    if (result.rows % compute.rows != 0 || result.columns % compute.columns != 0) return false;
    // Result tiles per compute cell. A 4 by 4 result on a 2 by 2 compute grid gives 2 * 2 = 4
    // tiles per cell, which fits an inner split of 4 but not one of 2.
    const std::uint32_t cell_tiles = static_cast<std::uint32_t>(result.rows / compute.rows) *
                                     static_cast<std::uint32_t>(result.columns / compute.columns);
    return std::min<std::uint32_t>(cell_tiles, 65535) <= compute.inner;
}

// Whether every shard of the layout along `axis` starts on a multiple of
// `block`. Blocks dealt unevenly can start a shard inside one: 4 blocks of 64
// on 3 tiles start shards at 0, 128 and 192.
bool shards_start_on_multiples(const ResolvedLayout& layout, std::size_t axis,
                               std::uint32_t block) {
    const ResolvedAxis* tiled = layout.axis(axis);
    // If the tiling block is a multiple of `block`, all starts are too and the loop is skipped.
    // With shards at 0, 128 and 192 from tiling blocks of 64, a `block` of 64 returns here, while
    // 128 goes on and fails at 192. `block` must not be zero; validate_gemm ensures that.
    if (tiled == nullptr || tiled->tiling().block_size % block == 0) return true;
    for (std::uint32_t partition = 0; partition < tiled->tiling().partitions; ++partition) {
        const std::optional<AxisBounds> bounds = layout.axis_bounds(axis, partition);
        // A partition whose bounds cannot be determined counts as a failure, not as one to skip.
        if (!bounds || bounds->start % block != 0) return false;
    }
    return true;
}

// The shard geometry the kernels need: A's inner axis in whole blocks, the
// output's kernel columns in whole column granules, and B's shards at least
// one kernel call wide. An output-stationary call reads its block of B from
// one shard, so there B's shards also start on whole calls, along the kernel
// columns and the inner axis.
bool gemm_shards_fit(const GemmGeometry& geometry, std::span<const Operand> inputs,
                     const Operand& output) {
    // Everything below is written in terms of kernel roles. Swapped makes input 1 the kernel's A
    // and input 0 its B, and the last two axes trade places, so one set of checks serves both
    // orientations.
    const bool swapped = geometry.orientation == GemmOrientation::Swapped;
    const bool parallel =
        geometry.distribution.get_if<GemmDistribution::ParallelReduction>() != nullptr;
    const Operand& a = inputs[swapped ? 1 : 0];
    const Operand& b = inputs[swapped ? 0 : 1];
    // Kernel columns, and A's inner axis, are the last axis, or the second-last when swapped.
    const std::size_t from_end = swapped ? 2 : 1;

    // One holder per operand, because all three layout pointers stay in use until the final
    // return. A holder stays empty when the operand already carries a resolved layout, as on the
    // path from `supports`.
    std::optional<ResolvedLayout> a_holder;
    std::optional<ResolvedLayout> output_holder;
    std::optional<ResolvedLayout> b_holder;
    const ResolvedLayout* a_layout = resolve(a, a_holder);
    if (a_layout == nullptr) return false;
    const ResolvedLayout* output_layout = resolve(output, output_holder);
    if (output_layout == nullptr) return false;
    // validate_gemm has checked that all ranks are at least 2, so subtracting 1 or 2 cannot wrap
    // around.
    const std::size_t output_column_axis = output.rank() - from_end;
    const std::optional<std::uint32_t> output_columns =
        output_layout->maximum_axis_extent(output_column_axis);
    if (!output_columns) return false;
    const ResolvedLayout* b_layout = resolve(b, b_holder);
    if (b_layout == nullptr) return false;
    const std::optional<std::uint32_t> b_columns =
        b_layout->maximum_axis_extent(b.rank() - from_end);
    if (!b_columns) return false;

    // The second-last axis of input 1 is the inner axis of the product in both orientations: B's
    // when Normal, A's when Swapped. Splitting it, or replicating either input, rules out empty
    // shards in all three layouts. In other cases this function does not ask about them, and the
    // output's were already judged by the dispatch's policy in validate_operands.
    const bool shared_weights = inputs[0].replicas() > 1 || inputs[1].replicas() > 1 ||
                                partitions_along(inputs[1].layout(), TensorAxis::from_end(2)) > 1;
    if (shared_weights && (a_layout->has_empty_shards() || b_layout->has_empty_shards() ||
                           output_layout->has_empty_shards())) {
        return false;
    }

    const GemmBlockShape& block = geometry.block;
    // The padded extent counts here, not the logical one. With an inner block of 16, a padded
    // extent of 48 passes and 40 fails.
    if (a_layout->padded_shape()[a.rank() - from_end] % block.inner != 0) return false;
    // Parallel reduction needs multiples of 16 columns, the other distribution whole kernel calls.
    // Both the padded total and the largest shard must comply: with 64 output columns per call, a
    // total of 192 passes, but a largest shard of 96 fails as 96 % 64 is 32.
    const std::uint32_t granularity = parallel ? 16 : block.output_columns;
    if (output_layout->padded_shape()[output_column_axis] % granularity != 0 ||
        *output_columns % granularity != 0) {
        return false;
    }
    // In the parallel case a shard may be narrower than one call but not wider: with a block of
    // 64, 48 columns pass, while 96 fail here even though 96 is a multiple of 16.
    if (parallel && *output_columns > block.output_columns) return false;
    if (*b_columns < block.output_columns) return false;
    // Parallel reduction skips the start checks. Otherwise B is tested along both axes: its kernel
    // columns at `from_end`, and its inner axis at the other of the last two positions.
    return parallel ||
           (shards_start_on_multiples(*b_layout, b.rank() - from_end, block.output_columns) &&
            shards_start_on_multiples(*b_layout, b.rank() - (swapped ? 1 : 2), block.inner));
}

// Runs from cheap comparisons to the shard checks that may have to resolve layouts. Since the
// first failure is returned, moving a check also changes which error a plan with several problems
// reports.
Validation validate_gemm(const MidOperator::Gemm& op, const OperatorDispatch& dispatch,
                         std::span<const Operand> inputs, const Operand& output) {
    const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (blocked == nullptr) return reject(OperatorPlanError::DispatchMismatch);
    if (inputs.size() != 2) return reject(OperatorPlanError::OperandArity);
    const GemmKernelFamily& family = blocked->plan.kernel;
    const GemmGeometry& geometry = blocked->plan.geometry;
    const auto* parallel = geometry.distribution.get_if<GemmDistribution::ParallelReduction>();
    // Only input 0 is compared with the output, and only without parallel reduction, whose compute
    // grid may use a different number of tiles.
    if (parallel == nullptr && inputs[0].tile_count() != output.tile_count())
        return reject(OperatorPlanError::IncompatibleTileGroups);
    if (!gemm_orders_supported(op, geometry.orientation, inputs, output))
        return reject(OperatorPlanError::UnsupportedGemmLayout);
    if (family.multiply != op.multiply || family.accumulate != op.accumulate)
        return reject(OperatorPlanError::DispatchMismatch);
    // Both sizes serve as divisors in gemm_shards_fit, so zero has to be refused before that call.
    if (geometry.block.inner == 0 || geometry.block.output_columns == 0)
        return reject(OperatorPlanError::InvalidBlocking);
    // Both inputs are indexed from their end below (input 1 is B when Normal, A when Swapped).
    if (inputs[0].rank() < 2 || inputs[1].rank() < 2 || output.rank() < 2)
        return reject(OperatorPlanError::InvalidBlocking);
    if (!result_grid_matches(geometry, output)) return reject(OperatorPlanError::InvalidBlocking);
    // `parallel` is null for the other distribution, which has no compute grid to check; the null
    // test guards the dereference.
    if (parallel != nullptr && !compute_grid_fits(parallel->plan.compute, geometry.result))
        return reject(OperatorPlanError::InvalidBlocking);
    if (!gemm_shards_fit(geometry, inputs, output))
        return reject(OperatorPlanError::InvalidBlocking);
    return {};
}

// `output` is taken by value so that a layout resolved for the empty-shard check can be attached
// to the copy and reused by validate_gemm. The caller's operand stays unchanged.
Validation validate_operands(const OperatorPlan& plan, std::span<const Operand> inputs,
                             Operand output) {
    if (plan.requirements.inputs.size() != inputs.size())
        return reject(OperatorPlanError::OperandArity);
    std::optional<ResolvedLayout> output_holder;
    if (plan.dispatch.empty_output_shard_policy() == EmptyOutputShardPolicy::Reject) {
        const ResolvedLayout* resolved = resolve(output, output_holder);
        // An output layout that does not resolve is reported as EmptyOutputShard too. Under any
        // other policy the output is not resolved at this point.
        if (resolved == nullptr || resolved->has_empty_shards())
            return reject(OperatorPlanError::EmptyOutputShard);
        output.resolved = resolved;
    }

    const MidOperator& op = plan.op;
    if (const auto* gemm = op.get_if<MidOperator::Gemm>())
        return validate_gemm(*gemm, plan.dispatch, inputs, output);
    if (op.get_if<MidOperator::Gelu>() != nullptr)
        return validate_elementwise<TileKernelSpec::Gelu>(plan.dispatch, inputs, output);
    if (op.get_if<MidOperator::Add>() != nullptr)
        return validate_elementwise<TileKernelSpec::Add>(plan.dispatch, inputs, output);
    if (op.get_if<MidOperator::SplitHeads>() != nullptr)
        return validate_split_heads(plan.dispatch, inputs, output);
    // The last operator kind is taken with std::get, which throws for any other, so a new kind of
    // operator needs a branch above this line.
    return validate_attention(std::get<MidOperator::FlashAttention>(op.value), plan.dispatch,
                              inputs, output);
}

bool output_aliasing_is_sound(const OperatorRequirements& requirements,
                              std::span<const TensorType> inputs, const TensorShape& output) {
    const auto compatible = [&](std::size_t index) {
        return alias_compatible(index, requirements.inputs, inputs, requirements.output, output);
    };
    // One compatible input is enough, even if others in the list are not. An empty list has none
    // and is refused, so a plan that shares nothing must say Fresh, which passes without a check.
    if (const auto* may = requirements.output_aliasing.get_if<OutputAliasing::MayAliasInputs>())
        return std::ranges::any_of(may->inputs, compatible);
    if (const auto* must = requirements.output_aliasing.get_if<OutputAliasing::MustAliasInput>())
        return compatible(must->input);
    return true;
}

// Every group names at least two operands, each in range and none twice.
bool distinct_element_groups_are_sound(const MemorySpaceRequirements& memory_space,
                                       std::size_t input_count) {
    for (const std::vector<MemoryOperand>& group : memory_space.distinct_element_groups) {
        if (group.size() < 2) return false;
        for (auto operand = group.begin(); operand != group.end(); ++operand) {
            if (!valid_memory_operand(*operand, input_count)) return false;
            // Searches only the operands before the current one; finding nothing returns `operand`
            // itself. In the group Input(0), Output, Input(0), the third search stops at the first
            // element, so the group is refused.
            if (std::find(group.begin(), operand, *operand) != operand) return false;
        }
    }
    return true;
}

}  // namespace

std::string_view name(OperatorPlanError error) {
    // There is no default label, so compilers can warn about an enumerator missing here. The
    // return after the switch covers values outside the enum.
    switch (error) {
        case OperatorPlanError::OperandArity:
            return "OperandArity";
        case OperatorPlanError::DispatchMismatch:
            return "DispatchMismatch";
        case OperatorPlanError::InvalidBlocking:
            return "InvalidBlocking";
        case OperatorPlanError::IncompatibleTileGroups:
            return "IncompatibleTileGroups";
        case OperatorPlanError::EmptyOutputShard:
            return "EmptyOutputShard";
        case OperatorPlanError::UnsupportedGemmLayout:
            return "UnsupportedGemmLayout";
    }
    return "InvalidBlocking";
}

// A layout that does not resolve for the shape counts as having empty shards, so false means it
// both resolves and fills every shard. layout_shards_are_nonempty gives the exact opposite for the
// same layout and shape.
bool layout_has_empty_shards(const Layout& layout, const TensorShape& shape) {
    const auto resolved = layout.resolve(shape);
    return !resolved || resolved->has_empty_shards();
}

bool layout_shards_are_nonempty(const TensorType& type) {
    const auto resolved = type.format.layout.resolve(type.shape);
    return resolved && !resolved->has_empty_shards();
}

// Covers just two things: the alignment is a power of two, and the layout resolves for the shape.
// Access tail, staging and materialization are not looked at.
bool valid_requirement(const OperandRequirement& requirement, const TensorShape& shape) {
    return resolve_requirement(requirement, shape).has_value();
}

bool valid_memory_operand(const MemoryOperand& operand, std::size_t input_count) {
    // Valid indices run from 0 to input_count - 1, so with no inputs only Output is valid.
    if (const auto* input = operand.get_if<MemoryOperand::Input>())
        return input->index < input_count;
    return true;
}

// Judges the operands in the formats passed in and does not compare them with `requirements`, of
// which only the number of inputs is read. Aliasing and memory groups are not checked either;
// `supports` does that.
std::expected<void, OperatorPlanError> OperatorPlan::validate(std::span<const TensorType> inputs,
                                                              const TensorType& output) const {
    std::vector<Operand> operands;
    operands.reserve(inputs.size());
    for (const TensorType& input : inputs) operands.emplace_back(input.shape, input.format);
    return validate_operands(*this, operands, Operand(output.shape, output.format));
}

bool OperatorPlan::supports(std::span<const TensorType> inputs, const TensorShape& output) const {
    // Must come first, because the loops below index requirements.inputs by the position of each
    // input.
    if (requirements.inputs.size() != inputs.size()) return false;
    // The re-typed operands that validation reads are exactly these resolutions.
    std::optional<ResolvedLayout> output_layout = resolve_requirement(requirements.output, output);
    if (!output_layout) return false;
    std::vector<ResolvedLayout> input_layouts;
    input_layouts.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::optional<ResolvedLayout> resolved =
            resolve_requirement(requirements.inputs[i], inputs[i].shape);
        if (!resolved) return false;
        input_layouts.push_back(std::move(*resolved));
    }
    // Aliasing is judged on the input types as the caller passed them, before the required formats
    // replace them below.
    if (!output_aliasing_is_sound(requirements, inputs, output)) return false;
    if (!distinct_element_groups_are_sound(requirements.memory_space, inputs.size())) return false;

    std::vector<Operand> retyped;
    retyped.reserve(inputs.size());
    // The operands keep pointers into `input_layouts`, which must not grow or move from here on.
    // They also borrow the formats from the plan's requirements.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        retyped.emplace_back(inputs[i].shape, requirements.inputs[i].format, &input_layouts[i]);
    // The specific error is dropped here; a caller that needs the reason has to use `validate`.
    return validate_operands(*this, retyped,
                             Operand(output, requirements.output.format, &*output_layout))
        .has_value();
}

}  // namespace zelk::codegen
