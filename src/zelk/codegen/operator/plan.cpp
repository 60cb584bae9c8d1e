/*
 * Builds tile kernel specifications from operator plans and prints every plan type as text. A GEMM
 * family supplies the fields its kernels share, and an attention plan asks it for two kernels
 * whose sizes come from the plan's padding and blocking. Candidate plans start with one empty
 * deferred slot per input. Printing goes from a type's formatter to the formatters of its fields,
 * and variant types pass through one overload set that prints the alternative they hold.
 */
#include "zelk/codegen/operator/plan.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace zelk::codegen {

namespace {

// Both GEMM kernels of an attention plan take their key size from here: it is the output width of
// the first and the inner size of the second. Reading it in one place keeps the two products
// compatible.
std::uint32_t blocking_key_rows(const AttentionBlocking& blocking) {
    if (const auto* flash = blocking.get_if<AttentionBlocking::Flash>()) return flash->key_rows;
    // Whatever is not Flash must be Materialized: std::get throws std::bad_variant_access for any
    // other alternative, so a third kind of blocking needs its own branch above.
    return std::get<AttentionBlocking::Materialized>(blocking.value).padded_key_rows;
}

}  // namespace

// These constructors only move the alternative into the variant. They let code name the
// alternative and have it become a whole specification, as the braced return in
// GemmKernelFamily::kernel does.
TileKernelSpec::TileKernelSpec(FillZero alternative) : value(std::move(alternative)) {}
TileKernelSpec::TileKernelSpec(Gemm alternative) : value(std::move(alternative)) {}
TileKernelSpec::TileKernelSpec(Gelu alternative) : value(std::move(alternative)) {}
TileKernelSpec::TileKernelSpec(ReductionSum alternative) : value(std::move(alternative)) {}
TileKernelSpec::TileKernelSpec(Add alternative) : value(std::move(alternative)) {}
TileKernelSpec::TileKernelSpec(FlashAttention alternative) : value(std::move(alternative)) {}
TileKernelSpec::TileKernelSpec(AttentionSoftmax alternative) : value(std::move(alternative)) {}
TileKernelSpec::TileKernelSpec(AttentionMerge alternative) : value(std::move(alternative)) {}
TileKernelSpec::TileKernelSpec(Cast alternative) : value(std::move(alternative)) {}
TileKernelSpec::TileKernelSpec(Rearrange alternative) : value(std::move(alternative)) {}

// The same pattern for dispatches. An alternative added to this variant also needs a `write`
// overload below, or printing a dispatch no longer compiles.
OperatorDispatch::OperatorDispatch(Pointwise alternative) : value(std::move(alternative)) {}
OperatorDispatch::OperatorDispatch(BlockedGemm alternative) : value(std::move(alternative)) {}
OperatorDispatch::OperatorDispatch(Attention alternative) : value(std::move(alternative)) {}
OperatorDispatch::OperatorDispatch(SplitHeads alternative) : value(std::move(alternative)) {}

// Precisions and weight loading come from the family, mode and block sizes from the caller.
// Kernels taken from one family can therefore differ only in mode and block.
TileKernelSpec GemmKernelFamily::kernel(GemmKernelMode mode, GemmBlockShape block) const {
    return {TileKernelSpec::Gemm{
        .multiply = multiply,
        .accumulate = accumulate,
        .mode = mode,
        .weights = weights,
        .inner_block = block.inner,
        .output_columns = block.output_columns,
    }};
}

std::uint16_t GemmResultGrid::tile_count() const {
    // Both factors are converted first, so the product is formed in 32 bits.
    const std::uint32_t count = std::uint32_t{rows} * std::uint32_t{columns};
    // Counts above the 16-bit range stay at 65535 instead of wrapping: a 300 x 300 grid has 90000
    // cells and reports 65535, where a bare cast would give 24464. A result of 65535 can thus mean
    // "at least that many".
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(count, 65535));
}

// Multiplies queries by transposed keys. The padded query dimension is summed over, and each key
// row becomes one output column, so the result has one score per query row and key row.
TileKernelSpec AttentionPlan::query_key_kernel() const {
    return kernel.kernel(
        GemmKernelMode::Initialize,
        {.inner = padding.query_dimension, .output_columns = blocking_key_rows(blocking)});
}

// Multiplies the probabilities by the values. The key rows, which were the output columns of
// query_key_kernel, are now the inner size, and the padded value dimension gives the columns.
TileKernelSpec AttentionPlan::probability_value_kernel() const {
    // Initialize, as in query_key_kernel: neither attention product asks the family for its
    // Accumulate mode.
    return kernel.kernel(GemmKernelMode::Initialize, {.inner = blocking_key_rows(blocking),
                                                      .output_columns = padding.value_dimension});
}

EmptyOutputShardPolicy OperatorDispatch::empty_output_shard_policy() const {
    // Reject is the default, so a dispatch kind added later rejects empty output shards until it
    // is named here.
    return get_if<Pointwise>() ? EmptyOutputShardPolicy::Skip : EmptyOutputShardPolicy::Reject;
}

OperatorPlan OperatorPlan::candidate(MidOperator op, OperatorDispatch dispatch,
                                     OperatorRequirements requirements,
                                     std::optional<DeferredOutputPlan> deferred_output) {
    // Must stay ahead of the return: `requirements` is moved from there, and its input count could
    // no longer be relied on. The slots start empty and line up with requirements.inputs by index.
    std::vector<std::optional<DeferredInputPlan>> deferred_inputs(requirements.inputs.size());
    return {
        .op = std::move(op),
        .dispatch = std::move(dispatch),
        .requirements = std::move(requirements),
        .deferred_output = std::move(deferred_output),
        .deferred_inputs = std::move(deferred_inputs),
    };
}

// The name functions here test for one enumerator and give the other name to everything else. An
// enumerator added to one of these types would print under the wrong name until its function gets
// another branch.
std::string_view name(GemmKernelMode mode) {
    return mode == GemmKernelMode::Initialize ? "Initialize" : "Accumulate";
}

std::string_view name(GemmWeightLoad weights) {
    return weights == GemmWeightLoad::Standard ? "Standard" : "Interleaved";
}

std::string_view name(GemmOrientation orientation) {
    return orientation == GemmOrientation::Normal ? "Normal" : "Swapped";
}

std::string_view name(ReductionStaging staging) {
    return staging == ReductionStaging::Complete ? "Complete" : "Streamed";
}

std::string_view name(PointwiseInputMapping mapping) {
    return mapping == PointwiseInputMapping::BroadcastToOutput ? "BroadcastToOutput" : "TileLocal";
}

std::string_view name(EmptyOutputShardPolicy policy) {
    return policy == EmptyOutputShardPolicy::Skip ? "Skip" : "Reject";
}

}  // namespace zelk::codegen

namespace c = zelk::codegen;

namespace {

using Out = fmt::format_context::iterator;

// Spells out an optional as None or Some(...), and returns the advanced iterator so that the
// caller can go on writing after it. The plan formatter at the end uses it for both deferred
// fields.
template <class T>
Out write_optional(Out out, const std::optional<T>& value) {
    if (!value) return fmt::format_to(out, "None");
    return fmt::format_to(out, "Some({})", *value);
}

// In these format strings a doubled brace prints one literal brace, and a single pair takes the
// next argument. The arguments must therefore follow the order of the labels, as nothing ties a
// label to its value.
Out write(Out out, const c::MidOperator::Gemm& op) {
    return fmt::format_to(out, "Gemm {{ options: {}, multiply: {}, accumulate: {} }}", op.options,
                          op.multiply, op.accumulate);
}
// Alternatives printed without fields leave the parameter unnamed; its type alone selects the
// overload.
Out write(Out out, const c::MidOperator::Gelu&) {
    return fmt::format_to(out, "Gelu");
}
Out write(Out out, const c::MidOperator::Add& op) {
    return fmt::format_to(out, "Add({})", op.options);
}
Out write(Out out, const c::MidOperator::SplitHeads& op) {
    return fmt::format_to(out, "SplitHeads({})", op.options);
}
Out write(Out out, const c::MidOperator::FlashAttention& op) {
    return fmt::format_to(out, "FlashAttention {{ options: {}, accumulate: {} }}", op.options,
                          op.accumulate);
}

// Several kernel alternatives share a name with an operator alternative and are told apart only by
// type. Their text can coincide: Gelu prints the same as an operator and as a kernel.
Out write(Out out, const c::TileKernelSpec::FillZero&) {
    return fmt::format_to(out, "FillZero");
}
Out write(Out out, const c::TileKernelSpec::Gemm& kernel) {
    return fmt::format_to(out,
                          "Gemm {{ multiply: {}, accumulate: {}, mode: {}, weights: {}, "
                          "inner_block: {}, output_columns: {} }}",
                          kernel.multiply, kernel.accumulate, kernel.mode, kernel.weights,
                          kernel.inner_block, kernel.output_columns);
}
Out write(Out out, const c::TileKernelSpec::Gelu&) {
    return fmt::format_to(out, "Gelu");
}
Out write(Out out, const c::TileKernelSpec::ReductionSum& kernel) {
    return fmt::format_to(out, "ReductionSum {{ partials: {} }}", kernel.partials);
}
Out write(Out out, const c::TileKernelSpec::Add&) {
    return fmt::format_to(out, "Add");
}
Out write(Out out, const c::TileKernelSpec::FlashAttention& kernel) {
    return fmt::format_to(out, "FlashAttention {{ options: {}, accumulate: {} }}", kernel.options,
                          kernel.accumulate);
}
Out write(Out out, const c::TileKernelSpec::AttentionSoftmax& kernel) {
    return fmt::format_to(
        out, "AttentionSoftmax {{ head_dimension: {}, key_columns: {}, padded_key_columns: {} }}",
        kernel.head_dimension, kernel.key_columns, kernel.padded_key_columns);
}
Out write(Out out, const c::TileKernelSpec::AttentionMerge& kernel) {
    return fmt::format_to(out,
                          "AttentionMerge {{ value_dimension: {}, padded_value_dimension: {}, "
                          "key_block_columns: {}, initial: {}, final_block: {} }}",
                          kernel.value_dimension, kernel.padded_value_dimension,
                          kernel.key_block_columns, kernel.initial, kernel.final_block);
}
Out write(Out out, const c::TileKernelSpec::Cast& kernel) {
    return fmt::format_to(out, "Cast {{ from: {}, to: {} }}", kernel.from, kernel.to);
}
Out write(Out out, const c::TileKernelSpec::Rearrange& kernel) {
    return fmt::format_to(out, "Rearrange {{ from: {}, to: {} }}", kernel.from, kernel.to);
}

Out write(Out out, const c::GemmDistribution::OutputStationary&) {
    return fmt::format_to(out, "OutputStationary");
}
// The plan is printed by its own formatter, whose body comes further down. That works because the
// specialisation is already declared in the included header.
Out write(Out out, const c::GemmDistribution::ParallelReduction& distribution) {
    return fmt::format_to(out, "ParallelReduction({})", distribution.plan);
}

Out write(Out out, const c::AttentionBlocking::Flash& blocking) {
    return fmt::format_to(out, "Flash {{ query_rows: {}, key_rows: {} }}", blocking.query_rows,
                          blocking.key_rows);
}
// Labels its key count padded_key_rows where Flash has key_rows. These are the two fields
// blocking_key_rows chooses between.
Out write(Out out, const c::AttentionBlocking::Materialized& blocking) {
    return fmt::format_to(out, "Materialized {{ query_rows: {}, padded_key_rows: {} }}",
                          blocking.query_rows, blocking.padded_key_rows);
}

Out write(Out out, const c::OperatorDispatch::Pointwise& dispatch) {
    return fmt::format_to(out, "Pointwise {{ kernel: {}, input_mapping: {} }}", dispatch.kernel,
                          dispatch.input_mapping);
}
Out write(Out out, const c::OperatorDispatch::BlockedGemm& dispatch) {
    return fmt::format_to(out, "BlockedGemm({})", dispatch.plan);
}
Out write(Out out, const c::OperatorDispatch::Attention& dispatch) {
    return fmt::format_to(out, "Attention({})", dispatch.plan);
}
// Prints the bare name, while the operator of the same name also shows its options. In a printed
// plan those appear in the `op` field.
Out write(Out out, const c::OperatorDispatch::SplitHeads&) {
    return fmt::format_to(out, "SplitHeads");
}

// Must come after every `write` overload. The overloads live in an unnamed namespace at global
// scope, while their arguments belong to other namespaces, so argument-dependent lookup cannot
// find one declared later.
template <class Variant>
Out write_variant(Out out, const Variant& alternatives) {
    // std::visit needs one return type for all alternatives, which holds because every overload
    // returns Out. The iterator is captured by copy, and the advanced one comes back as the
    // result.
    return std::visit([out](const auto& alternative) { return write(out, alternative); },
                      alternatives);
}

}  // namespace

// Defines the format member for an enumeration by way of its c::name overload. It has to be
// expanded at global scope, since it defines a member of a template in namespace fmt.
#define ZELK_ENUM_FORMAT(Type)                                     \
    fmt::format_context::iterator fmt::formatter<c::Type>::format( \
        const c::Type& value, fmt::format_context& ctx) const {    \
        return fmt::format_to(ctx.out(), "{}", c::name(value));    \
    }

// One line for each name function above. A type listed here needs both that function and a
// formatter declared in the header.
ZELK_ENUM_FORMAT(GemmKernelMode)
ZELK_ENUM_FORMAT(GemmWeightLoad)
ZELK_ENUM_FORMAT(GemmOrientation)
ZELK_ENUM_FORMAT(ReductionStaging)
ZELK_ENUM_FORMAT(PointwiseInputMapping)
ZELK_ENUM_FORMAT(EmptyOutputShardPolicy)

#undef ZELK_ENUM_FORMAT

fmt::format_context::iterator fmt::formatter<c::MidOperator>::format(
    const c::MidOperator& value, fmt::format_context& ctx) const {
    // The variant types print their alternative directly, so the output reads "Gelu" with no
    // MidOperator around it.
    return write_variant(ctx.out(), value.value);
}

fmt::format_context::iterator fmt::formatter<c::TileKernelSpec>::format(
    const c::TileKernelSpec& value, fmt::format_context& ctx) const {
    return write_variant(ctx.out(), value.value);
}

fmt::format_context::iterator fmt::formatter<c::GemmBlockShape>::format(
    const c::GemmBlockShape& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "GemmBlockShape {{ inner: {}, output_columns: {} }}",
                          value.inner, value.output_columns);
}

fmt::format_context::iterator fmt::formatter<c::GemmKernelFamily>::format(
    const c::GemmKernelFamily& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "GemmKernelFamily {{ multiply: {}, accumulate: {}, weights: {} }}",
                          value.multiply, value.accumulate, value.weights);
}

fmt::format_context::iterator fmt::formatter<c::GemmResultGrid>::format(
    const c::GemmResultGrid& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "GemmResultGrid {{ rows: {}, columns: {} }}", value.rows,
                          value.columns);
}

fmt::format_context::iterator fmt::formatter<c::GemmGrid>::format(const c::GemmGrid& value,
                                                                  fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "GemmGrid {{ rows: {}, columns: {}, inner: {} }}", value.rows,
                          value.columns, value.inner);
}

fmt::format_context::iterator fmt::formatter<c::ParallelReductionPlan>::format(
    const c::ParallelReductionPlan& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "ParallelReductionPlan {{ compute: {}, staging: {} }}",
                          value.compute, value.staging);
}

fmt::format_context::iterator fmt::formatter<c::GemmDistribution>::format(
    const c::GemmDistribution& value, fmt::format_context& ctx) const {
    return write_variant(ctx.out(), value.value);
}

fmt::format_context::iterator fmt::formatter<c::GemmGeometry>::format(
    const c::GemmGeometry& value, fmt::format_context& ctx) const {
    // The fields print through their own formatters, so the distribution comes out as
    // OutputStationary or as ParallelReduction(...) with the whole reduction plan inside.
    return fmt::format_to(ctx.out(),
                          "GemmGeometry {{ block: {}, orientation: {}, result: {}, order: {}, "
                          "distribution: {} }}",
                          value.block, value.orientation, value.result, value.order,
                          value.distribution);
}

fmt::format_context::iterator fmt::formatter<c::BlockedGemmPlan>::format(
    const c::BlockedGemmPlan& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "BlockedGemmPlan {{ kernel: {}, geometry: {} }}", value.kernel,
                          value.geometry);
}

fmt::format_context::iterator fmt::formatter<c::GemmPlanConstraint>::format(
    const c::GemmPlanConstraint& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "GemmPlanConstraint {{ source_operation: {}, geometry: {}, "
                          "weight_memory_class: {}, local_weight_staging: {} }}",
                          value.source_operation, value.geometry, value.weight_memory_class,
                          value.local_weight_staging);
}

fmt::format_context::iterator fmt::formatter<c::AttentionPadding>::format(
    const c::AttentionPadding& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "AttentionPadding {{ query_dimension: {}, value_dimension: {} }}",
                          value.query_dimension, value.value_dimension);
}

fmt::format_context::iterator fmt::formatter<c::AttentionBlocking>::format(
    const c::AttentionBlocking& value, fmt::format_context& ctx) const {
    return write_variant(ctx.out(), value.value);
}

fmt::format_context::iterator fmt::formatter<c::AttentionPlan>::format(
    const c::AttentionPlan& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "AttentionPlan {{ kernel: {}, blocking: {}, padding: {} }}",
                          value.kernel, value.blocking, value.padding);
}

fmt::format_context::iterator fmt::formatter<c::OperatorDispatch>::format(
    const c::OperatorDispatch& value, fmt::format_context& ctx) const {
    return write_variant(ctx.out(), value.value);
}

fmt::format_context::iterator fmt::formatter<c::OperatorPlan>::format(
    const c::OperatorPlan& value, fmt::format_context& ctx) const {
    // Written in pieces because the optional fields go through write_optional, not a placeholder.
    // The brace opened here is closed by the last call.
    auto out = fmt::format_to(ctx.out(),
                              "OperatorPlan {{ op: {}, dispatch: {}, requirements: {}, "
                              "deferred_output: ",
                              value.op, value.dispatch, value.requirements);
    // Each call returns the position after its text. Dropping one of these assignments would leave
    // later writes with an iterator that should no longer be used.
    out = write_optional(out, value.deferred_output);
    out = fmt::format_to(out, ", deferred_inputs: [");
    for (std::size_t index = 0; index < value.deferred_inputs.size(); ++index) {
        // The separator goes before every entry but the first, so no inputs give "[]". Three
        // inputs with only the second deferred give "[None, Some(...), None]", which keeps the
        // positions readable as input indices.
        if (index > 0) out = fmt::format_to(out, ", ");
        out = write_optional(out, value.deferred_inputs[index]);
    }
    return fmt::format_to(out, "] }}");
}
