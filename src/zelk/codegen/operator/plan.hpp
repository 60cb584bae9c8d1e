#pragma once

// The operator plan vocabulary: which operator runs at which precisions, how
// its work is spread over the tiles, which kernel runs on each tile, what its
// operands need and whether its output stays a view of an input.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/codegen/graph/operation.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/operator/deferred.hpp"
#include "zelk/codegen/operator/requirements.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen {

// Whether a GEMM kernel call overwrites its output block or adds into it.
enum class GemmKernelMode : std::uint8_t { Initialize, Accumulate };

// Memory class the kernel reads its stored weight operand from; selects the kernel variant.
enum class GemmWeightLoad : std::uint8_t { Standard, Interleaved };

// Normal: the left input is streamed and the right one stored. Swapped: the
// right input is streamed, the left one stored, and the kernel's result rows
// and columns are the output's columns and rows.
enum class GemmOrientation : std::uint8_t { Normal, Swapped };

// How a parallel-reduction GEMM sums its partials: all remote partials of an
// output shard in one round, or one remote partial per round.
enum class ReductionStaging : std::uint8_t { Complete, Streamed };

// How a pointwise kernel reads its inputs for one output shard: through a view
// broadcast from the innermost axis, or over the output shard's own extents.
enum class PointwiseInputMapping : std::uint8_t { BroadcastToOutput, TileLocal };

// What an output shard without logical elements means: no kernel runs for it,
// or the plan is invalid.
enum class EmptyOutputShardPolicy : std::uint8_t { Skip, Reject };

// The operator of a plan with its chosen precisions.
struct MidOperator {
    struct Gemm {
        GemmOptions options;
        // Precision of both operands.
        Precision multiply;
        AccumulationPrecision accumulate;
        friend bool operator==(const Gemm&, const Gemm&) = default;
    };
    struct Gelu {
        friend bool operator==(const Gelu&, const Gelu&) = default;
    };
    struct Add {
        AddOptions options;
        friend bool operator==(const Add&, const Add&) = default;
    };
    struct SplitHeads {
        SplitHeadsOptions options;
        friend bool operator==(const SplitHeads&, const SplitHeads&) = default;
    };
    struct FlashAttention {
        AttentionOptions options;
        AccumulationPrecision accumulate;
        friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
    };

    std::variant<Gemm, Gelu, Add, SplitHeads, FlashAttention> value;

    // Implicit from each alternative, so an alternative reads as the whole.
    MidOperator(Gemm alternative) : value(std::move(alternative)) {}
    MidOperator(Gelu alternative) : value(std::move(alternative)) {}
    MidOperator(Add alternative) : value(std::move(alternative)) {}
    MidOperator(SplitHeads alternative) : value(std::move(alternative)) {}
    MidOperator(FlashAttention alternative) : value(std::move(alternative)) {}

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const MidOperator&, const MidOperator&) = default;
};

// The kernel that runs on one tile, with its parameters.
struct TileKernelSpec {
    struct FillZero {
        friend bool operator==(const FillZero&, const FillZero&) = default;
    };
    struct Gemm {
        Precision multiply;
        AccumulationPrecision accumulate;
        GemmKernelMode mode;
        GemmWeightLoad weights;
        // Inner extent and output columns of one call.
        std::uint32_t inner_block;
        std::uint32_t output_columns;
        friend bool operator==(const Gemm&, const Gemm&) = default;
    };
    struct Gelu {
        friend bool operator==(const Gelu&, const Gelu&) = default;
    };
    struct ReductionSum {
        // Number of partial results added into the output.
        std::uint16_t partials = 0;
        friend bool operator==(const ReductionSum&, const ReductionSum&) = default;
    };
    struct Add {
        friend bool operator==(const Add&, const Add&) = default;
    };
    // Attention by one fused kernel per output shard, on that shard's tile.
    struct FlashAttention {
        AttentionOptions options;
        AccumulationPrecision accumulate;
        friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
    };
    // Softmax of one block of scores in blocked attention.
    struct AttentionSoftmax {
        std::uint32_t head_dimension = 0;
        std::uint32_t key_columns = 0;  // the key columns that hold data
        std::uint32_t padded_key_columns = 0;
        friend bool operator==(const AttentionSoftmax&, const AttentionSoftmax&) = default;
    };
    // Folds one key block's probability-times-value product into the running result.
    struct AttentionMerge {
        std::uint32_t value_dimension = 0;
        std::uint32_t padded_value_dimension = 0;
        std::uint32_t key_block_columns = 0;
        bool initial = false;      // the first key block
        bool final_block = false;  // the last key block
        friend bool operator==(const AttentionMerge&, const AttentionMerge&) = default;
    };
    struct Cast {
        Precision from;
        Precision to;
        friend bool operator==(const Cast&, const Cast&) = default;
    };
    // A change of element order of shards that stay on their tile.
    struct Rearrange {
        Layout from;
        Layout to;
        friend bool operator==(const Rearrange&, const Rearrange&) = default;
    };

    std::variant<FillZero, Gemm, Gelu, ReductionSum, Add, FlashAttention, AttentionSoftmax,
                 AttentionMerge, Cast, Rearrange>
        value;

    // Implicit from each alternative, so an alternative reads as the whole.
    // Out of line: inlined, g++ 12 follows the alternative into the variant's
    // move and warns that the other alternatives may be uninitialized.
    TileKernelSpec(FillZero alternative);
    TileKernelSpec(Gemm alternative);
    TileKernelSpec(Gelu alternative);
    TileKernelSpec(ReductionSum alternative);
    TileKernelSpec(Add alternative);
    TileKernelSpec(FlashAttention alternative);
    TileKernelSpec(AttentionSoftmax alternative);
    TileKernelSpec(AttentionMerge alternative);
    TileKernelSpec(Cast alternative);
    TileKernelSpec(Rearrange alternative);

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const TileKernelSpec&, const TileKernelSpec&) = default;
};

// The block of one GEMM kernel call.
struct GemmBlockShape {
    std::uint32_t inner = 0;
    std::uint32_t output_columns = 0;

    friend bool operator==(const GemmBlockShape&, const GemmBlockShape&) = default;
};

// The kernel family of a GEMM, or of the two matrix products of attention.
struct GemmKernelFamily {
    Precision multiply;
    AccumulationPrecision accumulate;
    GemmWeightLoad weights;

    // The family's kernel for one call of `block` in `mode`.
    [[nodiscard]] TileKernelSpec kernel(GemmKernelMode mode, GemmBlockShape block) const;

    friend bool operator==(const GemmKernelFamily&, const GemmKernelFamily&) = default;
};

// The tiles over which the GEMM result is spread.
struct GemmResultGrid {
    std::uint16_t rows = 0;
    std::uint16_t columns = 0;

    // rows x columns, saturating at 65535.
    [[nodiscard]] std::uint16_t tile_count() const;

    friend bool operator==(const GemmResultGrid&, const GemmResultGrid&) = default;
};

// The compute grid of a parallel-reduction GEMM; `inner` partitions the summed dimension.
struct GemmGrid {
    std::uint16_t rows = 0;
    std::uint16_t columns = 0;
    std::uint16_t inner = 0;

    friend auto operator<=>(const GemmGrid&, const GemmGrid&) = default;
    friend bool operator==(const GemmGrid&, const GemmGrid&) = default;
};

struct ParallelReductionPlan {
    GemmGrid compute;
    ReductionStaging staging = ReductionStaging::Complete;

    friend bool operator==(const ParallelReductionPlan&, const ParallelReductionPlan&) = default;
};

struct GemmDistribution {
    // Every output element is computed whole on the tile that holds it.
    struct OutputStationary {
        friend bool operator==(const OutputStationary&, const OutputStationary&) = default;
    };
    // The inner dimension is split over tiles and the partial products summed afterwards.
    struct ParallelReduction {
        ParallelReductionPlan plan;
        friend bool operator==(const ParallelReduction&, const ParallelReduction&) = default;
    };

    std::variant<OutputStationary, ParallelReduction> value;

    // Implicit from each alternative, so an alternative reads as the whole.
    GemmDistribution(OutputStationary alternative) : value(std::move(alternative)) {}
    GemmDistribution(ParallelReduction alternative) : value(std::move(alternative)) {}

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const GemmDistribution&, const GemmDistribution&) = default;
};

struct GemmGeometry {
    GemmBlockShape block;
    GemmOrientation orientation = GemmOrientation::Normal;
    GemmResultGrid result;
    GridOrder order = GridOrder::ColumnsFast;
    GemmDistribution distribution;

    friend bool operator==(const GemmGeometry&, const GemmGeometry&) = default;
};

struct BlockedGemmPlan {
    GemmKernelFamily kernel;
    GemmGeometry geometry;

    friend bool operator==(const BlockedGemmPlan&, const BlockedGemmPlan&) = default;
};

// A pin of one GEMM's plan. Only a blocked parallel-reduction plan whose
// geometry equals `geometry` and whose stored weight operand (input 1, input 0
// when Swapped) has this memory class and local staging meets it.
struct GemmPlanConstraint {
    // The OperationId number of the pinned GEMM.
    std::uint32_t source_operation = 0;
    GemmGeometry geometry;
    MemoryClass weight_memory_class = MemoryClass::Standard;
    LocalOperandStaging local_weight_staging = LocalOperandStaging::Direct;

    friend bool operator==(const GemmPlanConstraint&, const GemmPlanConstraint&) = default;
};

// Padded head widths of the query and key operands, and of the value operand.
struct AttentionPadding {
    std::uint32_t query_dimension = 0;
    std::uint32_t value_dimension = 0;

    friend bool operator==(const AttentionPadding&, const AttentionPadding&) = default;
};

struct AttentionBlocking {
    // Query rows per task; the key range in blocks of `key_rows`, each through
    // the query-key product, softmax, probability-value product and merge.
    struct Flash {
        std::uint32_t query_rows = 0;
        std::uint32_t key_rows = 0;
        friend bool operator==(const Flash&, const Flash&) = default;
    };
    // Query rows per task; the whole key range, padded to a multiple of 64,
    // staged once per task.
    struct Materialized {
        std::uint32_t query_rows = 0;
        std::uint32_t padded_key_rows = 0;
        friend bool operator==(const Materialized&, const Materialized&) = default;
    };

    std::variant<Flash, Materialized> value;

    // Implicit from each alternative, so an alternative reads as the whole.
    AttentionBlocking(Flash alternative) : value(std::move(alternative)) {}
    AttentionBlocking(Materialized alternative) : value(std::move(alternative)) {}

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const AttentionBlocking&, const AttentionBlocking&) = default;
};

struct AttentionPlan {
    GemmKernelFamily kernel;
    AttentionBlocking blocking;
    AttentionPadding padding;

    // The query-key product: inner = query width, columns = key rows.
    [[nodiscard]] TileKernelSpec query_key_kernel() const;
    // The probability-value product: inner = key rows, columns = value width.
    [[nodiscard]] TileKernelSpec probability_value_kernel() const;

    friend bool operator==(const AttentionPlan&, const AttentionPlan&) = default;
};

// Attention gathers each key block with its value block in one pass: both are
// read through deferred views of their producers' inputs, or both from storage.
[[nodiscard]] constexpr bool attention_views_pair(bool key_view, bool value_view) {
    return key_view == value_view;
}

// How an operator is spread over the tiles.
struct OperatorDispatch {
    // One kernel per output shard, on that shard's tile.
    struct Pointwise {
        TileKernelSpec kernel;
        PointwiseInputMapping input_mapping = PointwiseInputMapping::BroadcastToOutput;
        friend bool operator==(const Pointwise&, const Pointwise&) = default;
    };
    struct BlockedGemm {
        BlockedGemmPlan plan;
        friend bool operator==(const BlockedGemm&, const BlockedGemm&) = default;
    };
    struct Attention {
        AttentionPlan plan;
        friend bool operator==(const Attention&, const Attention&) = default;
    };
    // The input with its last axis split into heads; every such plan offers a
    // deferred output, so the split can stay a view of the input.
    struct SplitHeads {
        friend bool operator==(const SplitHeads&, const SplitHeads&) = default;
    };

    std::variant<Pointwise, BlockedGemm, Attention, SplitHeads> value;

    // Implicit from each alternative, so an alternative reads as the whole.
    // Out of line: inlined, g++ 12 follows the alternative into the variant's
    // move and warns that the other alternatives may be uninitialized.
    OperatorDispatch(Pointwise alternative);
    OperatorDispatch(BlockedGemm alternative);
    OperatorDispatch(Attention alternative);
    OperatorDispatch(SplitHeads alternative);

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    // Pointwise dispatches skip empty output shards; the others reject them.
    [[nodiscard]] EmptyOutputShardPolicy empty_output_shard_policy() const;

    friend bool operator==(const OperatorDispatch&, const OperatorDispatch&) = default;
};

// Why `OperatorPlan::validate` rejects a plan. Carries no data and has no text.
enum class OperatorPlanError : std::uint8_t {
    // The operand count does not match the input requirements or the operator.
    OperandArity,
    // The dispatch, its kernel or the kernel's precisions do not belong to the operator.
    DispatchMismatch,
    // Shapes, blocking, tile grid, padding or shard geometry do not fit the dispatch.
    InvalidBlocking,
    // Operands that must share a tile group span different tile counts.
    IncompatibleTileGroups,
    // The output has a shard without data (or does not resolve) where the dispatch forbids it.
    EmptyOutputShard,
    // Transposed GEMM operands, or element orders the matrix unit does not take.
    UnsupportedGemmLayout,
};

// How one operation of the planned graph runs on the tiles.
struct OperatorPlan {
    MidOperator op;
    OperatorDispatch dispatch;
    // One requirement per input, in input order, plus the output's.
    OperatorRequirements requirements;
    // Present when the output can stay a view of one of the inputs.
    std::optional<DeferredOutputPlan> deferred_output;
    // One entry per entry of `requirements.inputs`; present when plan search
    // lets that input be read through a producer's deferred view.
    std::vector<std::optional<DeferredInputPlan>> deferred_inputs;

    // A plan with no input read through a deferred view. Checks nothing.
    [[nodiscard]] static OperatorPlan candidate(MidOperator op, OperatorDispatch dispatch,
                                                OperatorRequirements requirements,
                                                std::optional<DeferredOutputPlan> deferred_output);

    // Nothing when the plan is valid for these operand types, else the first
    // rule it breaks. Defined in validate.cpp.
    [[nodiscard]] std::expected<void, OperatorPlanError> validate(
        std::span<const TensorType> inputs, const TensorType& output) const;
    // Whether the plan applies to inputs in their current formats and an output
    // of this shape: its requirements are sound for them, and it validates once
    // every operand takes the format its requirement asks for.
    [[nodiscard]] bool supports(std::span<const TensorType> inputs,
                                const TensorShape& output) const;

    friend bool operator==(const OperatorPlan&, const OperatorPlan&) = default;
};

[[nodiscard]] std::string_view name(GemmKernelMode mode);
[[nodiscard]] std::string_view name(GemmWeightLoad weights);
[[nodiscard]] std::string_view name(GemmOrientation orientation);
[[nodiscard]] std::string_view name(ReductionStaging staging);
[[nodiscard]] std::string_view name(PointwiseInputMapping mapping);
[[nodiscard]] std::string_view name(EmptyOutputShardPolicy policy);
[[nodiscard]] std::string_view name(OperatorPlanError error);

}  // namespace zelk::codegen

#define ZELK_PLAN_FORMATTER(Type)                                                \
    template <>                                                                  \
    struct fmt::formatter<zelk::codegen::Type> : zelk::support::PlainFormatter { \
        fmt::format_context::iterator format(const zelk::codegen::Type& value,   \
                                             fmt::format_context& ctx) const;    \
    };

ZELK_PLAN_FORMATTER(GemmKernelMode)
ZELK_PLAN_FORMATTER(GemmWeightLoad)
ZELK_PLAN_FORMATTER(GemmOrientation)
ZELK_PLAN_FORMATTER(ReductionStaging)
ZELK_PLAN_FORMATTER(PointwiseInputMapping)
ZELK_PLAN_FORMATTER(EmptyOutputShardPolicy)
ZELK_PLAN_FORMATTER(MidOperator)
ZELK_PLAN_FORMATTER(TileKernelSpec)
ZELK_PLAN_FORMATTER(GemmBlockShape)
ZELK_PLAN_FORMATTER(GemmKernelFamily)
ZELK_PLAN_FORMATTER(GemmResultGrid)
ZELK_PLAN_FORMATTER(GemmGrid)
ZELK_PLAN_FORMATTER(ParallelReductionPlan)
ZELK_PLAN_FORMATTER(GemmDistribution)
ZELK_PLAN_FORMATTER(GemmGeometry)
ZELK_PLAN_FORMATTER(BlockedGemmPlan)
ZELK_PLAN_FORMATTER(GemmPlanConstraint)
ZELK_PLAN_FORMATTER(AttentionPadding)
ZELK_PLAN_FORMATTER(AttentionBlocking)
ZELK_PLAN_FORMATTER(AttentionPlan)
ZELK_PLAN_FORMATTER(OperatorDispatch)
ZELK_PLAN_FORMATTER(OperatorPlan)

#undef ZELK_PLAN_FORMATTER

// No text: "{}" and "{:?}" both print the variant name.
template <>
struct fmt::formatter<zelk::codegen::OperatorPlanError> : zelk::support::DebugAwareFormatter {
    auto format(zelk::codegen::OperatorPlanError error, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::codegen::name(error));
    }
};
