/*
 * Tests plan validation by breaking one working plan at a time and comparing the error that comes
 * back. An `Operands` value bundles a plan with the operand types it is checked against, and
 * builder functions supply GEMM plans that pass. Most tests hand such a base to `expect_cases`,
 * which copies it for each table row, lets the row change the copy and compares the outcome of
 * `validate`. The `supports` tests work the same way but see only a yes or no. Rows that change
 * two things at once pin which rule is checked first, so the order of the checks is under test
 * too.
 */
#include "zelk/codegen/operator/validate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen {
namespace {

using enum OperatorPlanError;
using Outcome = std::expected<void, OperatorPlanError>;

// The GEMM and blocked attention plans below share this family, so a row that edits a plan's own
// copy creates a disagreement with the operator or its operands.
const GemmKernelFamily f16_family{f16, AccumulationPrecision::F32, GemmWeightLoad::Standard};
// A default-constructed `std::expected<void, E>` holds success, so this stands for the outcome
// without an error.
const Outcome valid{};

// A plan with the operand types it is checked against. The plan's
// requirements ask for exactly these formats, so `supports` of the current
// types re-types nothing.
struct Operands {
    // Must stay declared before `inputs` and `output`: members are initialized in declaration
    // order, and the plan's requirements are read from `input_types` and `output_type` before
    // those are moved from.
    OperatorPlan plan;
    std::vector<TensorType> inputs;
    TensorType output;

    // Derives the requirements from the given types, so a fresh value starts with as many
    // requirements as inputs. Changing `inputs` or `output` afterwards leaves the requirements as
    // they were, which several rows rely on.
    Operands(MidOperator op, OperatorDispatch dispatch, std::vector<TensorType> input_types,
             TensorType output_type, std::uint32_t alignment = 8)
        : plan(OperatorPlan::candidate(std::move(op), std::move(dispatch),
                                       requirements(input_types, output_type, alignment),
                                       std::nullopt)),
          inputs(std::move(input_types)),
          output(std::move(output_type)) {}

    // Checks the types as they stand now, including changes a row made after construction.
    [[nodiscard]] Outcome validate() const { return plan.validate(inputs, output); }
    // Passes only the output's shape, so a change to `output.format` cannot reach this check; the
    // output format has to come from the plan's requirements.
    [[nodiscard]] bool supports() const { return plan.supports(inputs, output.shape); }

    // The accessors return references into this object's plan, so a row can edit it in place.
    // `std::get` throws `std::bad_variant_access` when another alternative is held, so they fit
    // only the matching kind of operator.
    MidOperator::Gemm& gemm() { return std::get<MidOperator::Gemm>(plan.op.value); }
    MidOperator::FlashAttention& attention() {
        return std::get<MidOperator::FlashAttention>(plan.op.value);
    }
    // Usable only while the dispatch is still a blocked GEMM; a row that replaces the dispatch
    // must not call this afterwards.
    BlockedGemmPlan& blocked() {
        return std::get<OperatorDispatch::BlockedGemm>(plan.dispatch.value).plan;
    }
    // The dispatch counterpart of `attention()`: that one edits what the operator asks for, this
    // one what the plan does. A row that wants both to agree has to change both.
    AttentionPlan& attention_plan() {
        return std::get<OperatorDispatch::Attention>(plan.dispatch.value).plan;
    }

    // One more input, with a requirement for it.
    void add_input(TensorType type) {
        // Grows requirements, deferred inputs and inputs together, so an arity error after this
        // call comes from the operator's own limit and not from lists of different lengths. `type`
        // is taken by value, so passing an element of `inputs` is fine even if the vector
        // reallocates, and its format is read before the move.
        plan.requirements.inputs.emplace_back(type.format, 8);
        plan.deferred_inputs.emplace_back();
        inputs.push_back(std::move(type));
    }

  private:
    // Static because it runs inside the constructor's initializer list, before the members exist.
    // Every operand gets the same alignment, and the output starts as fresh memory, so aliasing
    // rules come into play only when a row sets them.
    static OperatorRequirements requirements(const std::vector<TensorType>& inputs,
                                             const TensorType& output, std::uint32_t alignment) {
        std::vector<OperandRequirement> input_requirements;
        for (const TensorType& input : inputs)
            input_requirements.emplace_back(input.format, alignment);
        return {std::move(input_requirements),
                OperandRequirement(output.format, alignment),
                OutputAliasing::Fresh{},
                {}};
    }
};

// One table row: `change` edits a private copy of the base, and `expected` is the single outcome
// `validate` must return, even when the change breaks several rules.
struct Case {
    std::string name;
    std::function<void(Operands&)> change;
    Outcome expected;
};

// Turns outcomes into text so that a failed expectation prints the error's name. Success becomes
// "valid", and some tests compare directly with literals such as "InvalidBlocking".
std::string describe(const Outcome& outcome) {
    return outcome ? "valid" : fmt::format("{}", outcome.error());
}

void expect_cases(const Operands& base, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // A fresh copy per row keeps one row's change from reaching the next, so rows can be added
        // or reordered freely.
        Operands operands = base;
        c.change(operands);
        // The row's name is streamed into the failure message, since the line number is the same
        // for every row.
        EXPECT_EQ(describe(operands.validate()), describe(c.expected)) << c.name;
    }
}

// Rows cut into 4 partitions of blocks of 8: 20 rows pad to 24, so the last
// partition holds no data.
Layout empty_last_row_partition(ElementOrder order) {
    // With 20 rows there are 3 blocks of 8 (0-7, 8-15 and 16-23 with 4 padded rows) for 4
    // partitions, so one gets no block at all. The columns form one partition, and 128 of them
    // fill two blocks of 64 exactly.
    return {order,
            {4,
             1,
             {AxisTiling(TensorAxis::from_end(2), 4, 8, Padding::Zero),
              AxisTiling(TensorAxis::from_end(1), 1, 64, Padding::Zero)}},
            MemoryClass::Interleaved};
}

// The order of an F16 GEMM result in normal orientation. The attention rows use it as an order
// that neither the key nor the output accepts.
const ElementOrder amp_left = ElementOrder::amp(AmpOrder::Left);

// Streamed [64, 64] x stored [64, 128] on a 4 x 1 result grid, blocks of 16 x 64.
Operands normal_gemm() {
    // The block is 16 along the inner dimension and 64 output columns. The inner extent of 64
    // therefore takes 4 blocks, and the 64 rows split over the 4 result rows as 16 each.
    const GemmGeometry geometry{{16, 64},
                                GemmOrientation::Normal,
                                {4, 1},
                                GridOrder::ColumnsFast,
                                GemmDistribution::OutputStationary{}};
    return {MidOperator::Gemm{{}, f16, AccumulationPrecision::F32},
            OperatorDispatch::BlockedGemm{{f16_family, geometry}},
            {TensorType({64, 64}, f16, Layout::amp_left(16, 4)),
             TensorType({64, 128}, f16, Layout::block_major_matrix(16, 2))},
            TensorType({64, 128}, f16, Layout::amp_left_result(4)),
            32};
}

// Stored [256, 32] x streamed [32, 64]: the kernel's columns are the output's rows.
Operands swapped_gemm() {
    // Input 0 is now the stored operand and input 1 the streamed one. The 256 output rows over 4
    // partitions give 64 each, which is exactly the block's 64 output columns.
    const GemmGeometry geometry{{16, 64},
                                GemmOrientation::Swapped,
                                {4, 1},
                                GridOrder::ColumnsFast,
                                GemmDistribution::OutputStationary{}};
    return {
        MidOperator::Gemm{{}, f16, AccumulationPrecision::F32},
        OperatorDispatch::BlockedGemm{{f16_family, geometry}},
        {TensorType(
             {256, 32}, f16,
             Layout::transposed_block_major_matrix_storage(16, 64, 4, 1, 1, MemoryClass::Standard)),
         TensorType({32, 64}, f16, Layout::amp_transposed_left_parallel_grid(16, 4, 4, 1, 1))},
        TensorType({256, 64}, f16,
                   Layout::amp_transposed_left_result_grid(64, 4, 4, 1, GridOrder::ColumnsFast)),
        32};
}

// A 4 x 2 result grid over 8 tiles whose inner dimension is split in two. The
// streamed operand spans 4 tiles: only output-stationary plans compare it.
Operands parallel_gemm(GemmGrid compute) {
    // The inner extent of 128 over 2 weight partitions gives 64 each, or 4 inner blocks of 16. The
    // 64 output columns over 2 result columns give 32, one whole call. Only the compute grid is
    // left to the caller, so it decides the outcome.
    const GemmGeometry geometry{
        {16, 32},
        GemmOrientation::Normal,
        {4, 2},
        GridOrder::ColumnsFast,
        GemmDistribution::ParallelReduction{{compute, ReductionStaging::Complete}}};
    return {
        MidOperator::Gemm{{}, f16, AccumulationPrecision::F32},
        OperatorDispatch::BlockedGemm{{f16_family, geometry}},
        {TensorType({64, 128}, f16, Layout::amp_left(16, 4)),
         TensorType({128, 64}, f16,
                    Layout::block_major_matrix_storage(16, 32, 2, 2, 1, MemoryClass::Standard))},
        TensorType({64, 64}, f16,
                   Layout::amp_left_result_grid(32, 8, 4, 2, GridOrder::ColumnsFast)),
        32};
}

// Rows with two faults fix the precedence: arity, then an empty output shard, then tile groups,
// then operand orders, then the kernel family, then blocking. Moving a check in `validate` past
// one of its neighbours can change which error these rows see.
TEST(OperatorPlanValidate, NormalGemmRulesApplyInOrder) {
    const Outcome empty_output = std::unexpected(EmptyOutputShard);
    const Outcome arity = std::unexpected(OperandArity);
    const Outcome mismatch = std::unexpected(DispatchMismatch);
    const Outcome tiles = std::unexpected(IncompatibleTileGroups);
    const Outcome layout = std::unexpected(UnsupportedGemmLayout);
    const Outcome blocking = std::unexpected(InvalidBlocking);
    // A single-tile layout for the rank-1 weights row, where the missing axis is what matters.
    const TensorFormat f16_matrix{f16,
                                  {ElementOrder::block_major(BlockMajorOrder::matrix(16, 16)),
                                   TensorTiling::replicated(1), MemoryClass::Standard}};

    expect_cases(
        normal_gemm(),
        {
            {"valid", [](Operands&) {}, valid},
            {"a requirement without an input, and no blocked dispatch",
             [](Operands& o) {
                 // Only the input is removed and its requirement stays, so the two counts differ
                 // (1 against 2). The dispatch is wrong as well, which shows that arity is decided
                 // first.
                 o.inputs.pop_back();
                 o.plan.dispatch = OperatorDispatch::SplitHeads{};
             },
             arity},
            {"a third input", [](Operands& o) { o.add_input(o.inputs[0]); }, arity},
            {"an empty output shard, and a family of another precision",
             [](Operands& o) {
                 // The new output keeps the accepted element order, so its shards are the only
                 // fault on the output side. The F32 family disagrees with the F16 operator, but
                 // that is found later.
                 o.output = TensorType({20, 128}, f16, empty_last_row_partition(amp_left));
                 o.blocked().kernel.multiply = f32;
             },
             empty_output},
            {"an output layout that does not resolve",
             [](Operands& o) { o.output.format.layout.tiling.tile_count = 3; }, empty_output},
            {"a pointwise dispatch",
             [](Operands& o) {
                 // The operator is still a GEMM, so a dispatch of another kind is a mismatch
                 // whatever kernel it names.
                 o.plan.dispatch = OperatorDispatch::Pointwise{TileKernelSpec::Gelu{},
                                                               PointwiseInputMapping::TileLocal};
             },
             mismatch},
            {"input 0 on other tiles, and a transposed operand",
             [](Operands& o) {
                 // The streamed operand moves to 2 tiles while the result stays on 4. The
                 // transposed option alone would give `UnsupportedGemmLayout`, as the next row
                 // shows, so the tile groups are compared first.
                 o.inputs[0].format.layout = Layout::amp_left(16, 2);
                 o.gemm().options.transpose_left = true;
             },
             tiles},
            {"a transposed left operand",
             [](Operands& o) { o.gemm().options.transpose_left = true; }, layout},
            {"a transposed left operand, and a family of another precision",
             [](Operands& o) {
                 // Wrong operand orders are reported ahead of a family that does not fit the
                 // operator's precision.
                 o.gemm().options.transpose_left = true;
                 o.blocked().kernel.multiply = f32;
             },
             layout},
            {"a transposed right operand",
             [](Operands& o) { o.gemm().options.transpose_right = true; }, layout},
            {"a row-major streamed operand",
             [](Operands& o) { o.inputs[0].format.layout.order = ElementOrder::row_major(); },
             layout},
            {"transposed stored weights",
             [](Operands& o) {
                 // Keeps the tiling and changes only the order inside the blocks, so the weights
                 // sit on the same tiles and fail on their element order alone.
                 o.inputs[1].format.layout.order =
                     ElementOrder::block_major(BlockMajorOrder::transposed_matrix(16, 16));
             },
             layout},
            {"an F16 result in the output role",
             [](Operands& o) {
                 // The result's role follows the product's precision: an F16 product belongs in
                 // the left role, and an F32 product in the output role, as the rows below show.
                 o.output.format.layout.order = ElementOrder::amp(AmpOrder::Output);
             },
             layout},
            {"an F32 product into the left role",
             [](Operands& o) {
                 // Operator and family change together so that they still agree; otherwise the
                 // family mismatch could hide what this row is about, the left role refusing an
                 // F32 product.
                 o.gemm().multiply = f32;
                 o.blocked().kernel.multiply = f32;
             },
             layout},
            {"an F32 product into the output role",
             [](Operands& o) {
                 // The same F32 change as above plus the matching output role, and the plan
                 // passes.
                 o.gemm().multiply = f32;
                 o.blocked().kernel.multiply = f32;
                 o.output.format.layout.order = ElementOrder::amp(AmpOrder::Output);
             },
             valid},
            {"a family of another precision, and no inner block",
             [](Operands& o) {
                 // The missing inner block alone gives `InvalidBlocking`, so the mismatch shows
                 // that the family is compared before any block size is used.
                 o.blocked().kernel.multiply = Precision::f8f143(0);
                 o.blocked().geometry.block.inner = 0;
             },
             mismatch},
            {"a family accumulating at F16",
             [](Operands& o) { o.blocked().kernel.accumulate = AccumulationPrecision::F16; },
             mismatch},
            {"interleaved weight loads",
             [](Operands& o) { o.blocked().kernel.weights = GemmWeightLoad::Interleaved; }, valid},
            {"no inner block", [](Operands& o) { o.blocked().geometry.block.inner = 0; }, blocking},
            {"no output columns",
             [](Operands& o) { o.blocked().geometry.block.output_columns = 0; }, blocking},
            {"a rank-1 input 0", [](Operands& o) { o.inputs[0].shape = {64}; }, blocking},
            {"a rank-1 input 1", [&](Operands& o) { o.inputs[1] = TensorType({128}, f16_matrix); },
             blocking},
            {"a result grid of other rows",
             [](Operands& o) {
                 // Still 4 result tiles in total, but 2 x 2 instead of 4 x 1, so comparing tile
                 // counts alone would let this through.
                 o.blocked().geometry.result = {2, 2};
             },
             blocking},
            {"output rows named from the start",
             [](Operands& o) {
                 // For a rank-2 output, `from_start(0)` and `from_end(2)` name the same axis, yet
                 // only the form counted from the end is accepted.
                 o.output.format.layout.tiling.axes[0].axis = TensorAxis::from_start(0);
             },
             blocking},
            {"a streamed operand that does not resolve",
             [](Operands& o) {
                 // 60 is not a multiple of the layout's inner block of 16 (3 blocks and 12 left
                 // over), and `Padding::Reject` rules out filling up the fourth.
                 o.inputs[0].shape = {64, 60};
                 o.inputs[0].format.layout.tiling.axes[1].padding = Padding::Reject;
             },
             blocking},
            {"an inner extent of partial blocks",
             [](Operands& o) { o.blocked().geometry.block.inner = 48; }, blocking},
            {"output columns of partial granules",
             [](Operands& o) { o.blocked().geometry.block.output_columns = 48; }, blocking},
            {"weight shards narrower than one call",
             [](Operands& o) { o.blocked().geometry.block.output_columns = 128; }, blocking},
            // 4 blocks of 64 columns dealt 2, 1, 1: the second call of 128
            // columns would read two shards.
            {"weight shards that cut a call in two",
             [](Operands& o) {
                 o.inputs[1] = TensorType(
                     {64, 256}, f16,
                     Layout::block_major_matrix_storage(16, 64, 3, 1, 1, MemoryClass::Standard));
                 // The output widens with the weights so that the columns still agree, and the
                 // split of the weight shards is the only fault.
                 o.output.shape = {64, 256};
                 o.blocked().geometry.block.output_columns = 128;
             },
             blocking},
            {"weight shards of whole calls dealt 2, 2",
             [](Operands& o) {
                 // 4 blocks of 64 columns over 2 partitions give 2 each, so a shard holds 128
                 // columns, exactly one call.
                 o.inputs[1] = TensorType(
                     {64, 256}, f16,
                     Layout::block_major_matrix_storage(16, 64, 2, 1, 1, MemoryClass::Standard));
                 o.output.shape = {64, 256};
                 o.blocked().geometry.block.output_columns = 128;
             },
             valid},
            {"weight shards that cut an inner block in two",
             [](Operands& o) {
                 // The inner extent of 64 makes 4 blocks of 16, dealt 2, 1, 1 over 3 partitions,
                 // so shards end at 32 and 48. With calls of 32, the second one needs 32 to 64 and
                 // would cross the boundary at 48.
                 o.inputs[1] = TensorType(
                     {64, 128}, f16,
                     Layout::block_major_matrix_storage(16, 64, 2, 3, 1, MemoryClass::Standard));
                 o.blocked().geometry.block.inner = 32;
                 // The streamed operand is laid out again in blocks of 32 to match the new inner
                 // block, which leaves the weights as the only operand that does not fit.
                 o.inputs[0].format.layout = Layout::amp_left(32, 4);
             },
             blocking},
            {"replicated weights with an empty shard",
             [](Operands& o) {
                 // 64 columns are a single block of 64 for 2 partitions, so one partition of each
                 // replica has nothing to hold.
                 o.inputs[1] = TensorType(
                     {64, 64}, f16,
                     Layout::block_major_matrix_storage(16, 64, 2, 1, 2, MemoryClass::Standard));
             },
             blocking},
            {"replicated weights without an empty shard",
             [](Operands& o) {
                 // 128 columns give each of the 2 partitions one block of 64. Replication by
                 // itself is therefore accepted.
                 o.inputs[1] = TensorType(
                     {64, 128}, f16,
                     Layout::block_major_matrix_storage(16, 64, 2, 1, 2, MemoryClass::Standard));
             },
             valid},
        });
}

TEST(OperatorPlanValidate, SwappedGemmIndexesBothInputsFromTheirEnd) {
    // Already in the order that the swapped streamed operand needs and on one tile, so the row
    // using it passes the order check and fails on its rank.
    const TensorFormat transposed_left{f16,
                                       {ElementOrder::amp(AmpOrder::TransposedLeft),
                                        TensorTiling::replicated(1), MemoryClass::Standard}};
    expect_cases(
        swapped_gemm(),
        {
            {"valid", [](Operands&) {}, valid},
            // The streamed operand's inner axis is its second-last.
            {"a rank-1 streamed input 1",
             [&](Operands& o) { o.inputs[1] = TensorType({64}, transposed_left); },
             std::unexpected(InvalidBlocking)},
            {"normal-orientation operand orders",
             [](Operands& o) { o.blocked().geometry.orientation = GemmOrientation::Normal; },
             std::unexpected(UnsupportedGemmLayout)},
            {"an F16 result in the transposed output role",
             [](Operands& o) {
                 // The swapped orientation follows the same precision rule as the normal one: an
                 // F16 product may not go to an output role.
                 o.output.format.layout.order = ElementOrder::amp(AmpOrder::TransposedOutput);
             },
             std::unexpected(UnsupportedGemmLayout)},
            {"weight shards narrower than one call",
             [](Operands& o) { o.blocked().geometry.block.output_columns = 128; },
             std::unexpected(InvalidBlocking)},
        });
}

TEST(OperatorPlanValidate, ParallelReductionGridFitsTheResultGrid) {
    struct GridCase {
        GemmGrid compute;
        Outcome expected;
    };
    // The compute rows and columns must divide the result grid, and the result tiles per cell may
    // not exceed the inner partitions. {3, 2, 4} needs the divisibility rule: integer division
    // gives 4 / 3 = 1, which would fit easily. {4, 2, 1} has one result tile for one partition and
    // is still refused, so a single inner partition is not enough.
    const std::vector<GridCase> cases = {
        // (4 / 2) x (2 / 2) = 2 result tiles per compute cell, 2 inner partitions.
        {{2, 2, 2}, valid},
        // (4 / 2) x (2 / 1) = 4 exceed 2.
        {{2, 1, 2}, std::unexpected(InvalidBlocking)},
        {{2, 1, 4}, valid},
        {{4, 2, 2}, valid},
        {{0, 2, 2}, std::unexpected(InvalidBlocking)},
        {{2, 0, 2}, std::unexpected(InvalidBlocking)},
        {{4, 2, 1}, std::unexpected(InvalidBlocking)},
        {{3, 2, 4}, std::unexpected(InvalidBlocking)},
    };
    for (const GridCase& c : cases)
        EXPECT_EQ(describe(parallel_gemm(c.compute).validate()), describe(c.expected))
            << fmt::format("{}", c.compute);

    // Output columns 32 per shard: whole granules of 16, but wider than a 16-column call.
    Operands narrow = parallel_gemm({2, 2, 2});
    narrow.blocked().geometry.block.output_columns = 16;
    EXPECT_EQ(describe(narrow.validate()), "InvalidBlocking");
}

TEST(OperatorPlanValidate, EmptyOutputShardsMatterOnlyOutsidePointwiseDispatches) {
    const Layout empty = empty_last_row_partition(amp_left);
    const TensorType output({20, 128}, f16, empty);
    const OperatorDispatch gelu_kernel{
        OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal}};

    // A pointwise dispatch accepts the same empty partition that stops the blocked GEMM below.
    const Operands gelu(MidOperator::Gelu{}, gelu_kernel, {output}, output);
    EXPECT_EQ(describe(gelu.validate()), "valid");

    Operands gemm = normal_gemm();
    gemm.output = output;
    EXPECT_EQ(describe(gemm.validate()), "EmptyOutputShard");
    // The output still has its empty shard, but the error changes to the mismatch: with a
    // pointwise dispatch, the shard check no longer answers first.
    gemm.plan.dispatch = gelu_kernel;
    EXPECT_EQ(describe(gemm.validate()), "DispatchMismatch");
}

TEST(OperatorPlanValidate, ElementwiseOperatorsNeedTheirKernelOnOneTileGroup) {
    const TensorType operand({64, 64}, f16, Layout::row_sharded(4));
    // Same shape and precision as `operand`, on 2 tiles instead of 4, so only the tile groups can
    // differ.
    const TensorType other_tiles({64, 64}, f16, Layout::row_sharded(2));
    const auto pointwise = [](TileKernelSpec kernel) {
        return OperatorDispatch{OperatorDispatch::Pointwise{
            std::move(kernel), PointwiseInputMapping::BroadcastToOutput}};
    };
    const Operands gelu(MidOperator::Gelu{}, pointwise(TileKernelSpec::Gelu{}), {operand}, operand);
    expect_cases(gelu,
                 {
                     {"valid", [](Operands&) {}, valid},
                     {"an Add kernel",
                      [&](Operands& o) { o.plan.dispatch = pointwise(TileKernelSpec::Add{}); },
                      std::unexpected(DispatchMismatch)},
                     {"a blocked GEMM dispatch",
                      [](Operands& o) { o.plan.dispatch = normal_gemm().plan.dispatch; },
                      std::unexpected(DispatchMismatch)},
                     {"an input on other tiles", [&](Operands& o) { o.inputs[0] = other_tiles; },
                      std::unexpected(IncompatibleTileGroups)},
                 });

    const Operands add(MidOperator::Add{}, pointwise(TileKernelSpec::Add{}), {operand, operand},
                       operand);
    // A third input is valid here, unlike for the GEMM: Add is not held to exactly two operands,
    // as long as each has a requirement.
    expect_cases(add,
                 {
                     {"valid", [](Operands&) {}, valid},
                     {"a third input", [&](Operands& o) { o.add_input(operand); }, valid},
                     {"a Gelu kernel",
                      [&](Operands& o) { o.plan.dispatch = pointwise(TileKernelSpec::Gelu{}); },
                      std::unexpected(DispatchMismatch)},
                     {"input 1 on other tiles", [&](Operands& o) { o.inputs[1] = other_tiles; },
                      std::unexpected(IncompatibleTileGroups)},
                 });
}

TEST(OperatorPlanValidate, SplitHeadsKeepsRankThreeAndThePrecision) {
    // With 4 heads the leading extent goes from 2 to 2 * 4 = 8 and the last one from 128 to 128 /
    // 4 = 32, while the middle 64 stays.
    const TensorType input({2, 64, 128}, f16, Layout::row_sharded(4));
    const TensorType output({8, 64, 32}, f16, Layout::row_sharded(4));
    const Operands split(MidOperator::SplitHeads{{4}}, OperatorDispatch::SplitHeads{}, {input},
                         output);
    expect_cases(
        split,
        {
            {"valid", [](Operands&) {}, valid},
            {"two inputs", [&](Operands& o) { o.add_input(input); }, std::unexpected(OperandArity)},
            {"a pointwise dispatch",
             [](Operands& o) {
                 o.plan.dispatch = OperatorDispatch::Pointwise{TileKernelSpec::Gelu{},
                                                               PointwiseInputMapping::TileLocal};
             },
             std::unexpected(DispatchMismatch)},
            {"a rank-2 output",
             [](Operands& o) {
                 // 64 * 256 is 16384 elements, the same as 8 * 64 * 32, so the row fails on rank
                 // and not on a changed element count.
                 o.output.shape = {64, 256};
             },
             std::unexpected(InvalidBlocking)},
            {"a rank-2 input",
             [](Operands& o) {
                 o.inputs[0].shape = {64, 128};
             },
             std::unexpected(InvalidBlocking)},
            {"an F32 input", [](Operands& o) { o.inputs[0].format.precision = f32; },
             std::unexpected(InvalidBlocking)},
        });
}

TEST(OperatorPlanValidate, BlockedAttentionRules) {
    const TensorShape shape{2, 64, 32};
    // Query and output share one layout split (2, 2), keys and values another (2, 1). The rows on
    // tiles below break one of these pairs at a time.
    const Operands flash(MidOperator::FlashAttention{{}, AccumulationPrecision::F32},
                         OperatorDispatch::Attention{{f16_family, AttentionBlocking::Flash{32, 64},
                                                      AttentionPadding{32, 32}}},
                         {TensorType(shape, f16, Layout::attention_query(2, 2)),
                          TensorType(shape, f16, Layout::attention_key(2, 1)),
                          TensorType(shape, f16, Layout::attention_block_major_key_value(2, 1))},
                         TensorType(shape, f16, Layout::attention_output(2, 2)));
    const Outcome blocking = std::unexpected(InvalidBlocking);
    // Changes the element order only and keeps the tiling, so the operand stays on its tiles and
    // the order rule is tested alone.
    const auto order = [](Operands& o, std::size_t input, ElementOrder element_order) {
        o.inputs[input].format.layout.order = element_order;
    };

    expect_cases(
        flash,
        {
            {"valid", [](Operands&) {}, valid},
            {"two inputs",
             [](Operands& o) {
                 // Input and requirement go together, so their counts still match at 2 and the
                 // error shows that the operator itself needs three operands.
                 o.inputs.pop_back();
                 o.plan.requirements.inputs.pop_back();
             },
             std::unexpected(OperandArity)},
            {"a split-heads dispatch",
             [](Operands& o) { o.plan.dispatch = OperatorDispatch::SplitHeads{}; },
             std::unexpected(DispatchMismatch)},
            {"causal", [](Operands& o) { o.attention().options.causal = true; }, blocking},
            {"F16 accumulation",
             [](Operands& o) {
                 // Both sides change so that operator and kernel agree, which shows that F16
                 // accumulation is refused in itself. The row near the end changes only the kernel
                 // and covers the disagreement.
                 o.attention().accumulate = AccumulationPrecision::F16;
                 o.attention_plan().kernel.accumulate = AccumulationPrecision::F16;
             },
             blocking},
            {"no query rows",
             [](Operands& o) {
                 o.attention_plan().blocking = AttentionBlocking::Flash{0, 64};
             },
             blocking},
            {"flash key blocks of 128",
             [](Operands& o) {
                 o.attention_plan().blocking = AttentionBlocking::Flash{32, 128};
             },
             blocking},
            {"materialized keys padded to 128",
             [](Operands& o) {
                 // The same 128 that a flash blocking refuses is accepted here, so the two
                 // blocking alternatives must keep separate rules for the key extent.
                 o.attention_plan().blocking = AttentionBlocking::Materialized{32, 128};
             },
             valid},
            {"materialized keys padded to 96",
             [](Operands& o) {
                 o.attention_plan().blocking = AttentionBlocking::Materialized{32, 96};
             },
             blocking},
            {"materialized keys padded to 0",
             [](Operands& o) {
                 o.attention_plan().blocking = AttentionBlocking::Materialized{32, 0};
             },
             blocking},
            {"no query padding",
             [](Operands& o) { o.attention_plan().padding.query_dimension = 0; }, blocking},
            {"no value padding",
             [](Operands& o) { o.attention_plan().padding.value_dimension = 0; }, blocking},
            {"a transposed query",
             [&](Operands& o) { order(o, 0, ElementOrder::amp(AmpOrder::TransposedRight)); },
             blocking},
            {"a key in the left role", [&](Operands& o) { order(o, 1, amp_left); }, blocking},
            {"transposed block-major values",
             [&](Operands& o) {
                 order(o, 2, ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)));
             },
             blocking},
            {"values of other blocks",
             [&](Operands& o) {
                 // Other block sizes are fine for the values; the row above fails because its
                 // blocks are transposed.
                 order(o, 2, ElementOrder::block_major(BlockMajorOrder::matrix(32, 32)));
             },
             valid},
            {"an AMP output", [](Operands& o) { o.output.format.layout.order = amp_left; },
             blocking},
            {"a query on other tiles",
             [](Operands& o) { o.inputs[0].format.layout = Layout::attention_query(2, 1); },
             blocking},
            {"values on other tiles than the keys",
             [](Operands& o) {
                 // The new split equals the one of the query and output, but the values have to
                 // match the keys.
                 o.inputs[2].format.layout = Layout::attention_block_major_key_value(2, 2);
             },
             blocking},
            {"F32 products", [](Operands& o) { o.attention_plan().kernel.multiply = f32; },
             blocking},
            {"products accumulating at F16",
             [](Operands& o) { o.attention_plan().kernel.accumulate = AccumulationPrecision::F16; },
             blocking},
            {"interleaved weight loads",
             [](Operands& o) { o.attention_plan().kernel.weights = GemmWeightLoad::Interleaved; },
             blocking},
        });
}

TEST(OperatorPlanValidate, PointwiseAttentionNeedsTheOperatorsKernel) {
    const TensorType operand({2, 64, 32}, f16, Layout::attention_output(2, 2));
    const AttentionOptions causal{true, {}};
    const auto kernel = [](AttentionOptions options, AccumulationPrecision accumulate) {
        return OperatorDispatch{OperatorDispatch::Pointwise{
            TileKernelSpec::FlashAttention{options, accumulate}, PointwiseInputMapping::TileLocal}};
    };
    // Causal masking and F16 accumulation are both refused by the blocked dispatch above. They
    // pass here because the pointwise kernel carries the same options and accumulation as the
    // operator.
    const Operands fused(MidOperator::FlashAttention{causal, AccumulationPrecision::F16},
                         kernel(causal, AccumulationPrecision::F16), {operand, operand, operand},
                         operand);
    expect_cases(
        fused,
        {
            {"valid", [](Operands&) {}, valid},
            {"other options",
             [&](Operands& o) { o.plan.dispatch = kernel({}, AccumulationPrecision::F16); },
             std::unexpected(DispatchMismatch)},
            {"another accumulation",
             [&](Operands& o) { o.plan.dispatch = kernel(causal, AccumulationPrecision::F32); },
             std::unexpected(DispatchMismatch)},
            {"a key on other tiles",
             [](Operands& o) { o.inputs[1].format.layout = Layout::attention_output(2, 1); },
             std::unexpected(IncompatibleTileGroups)},
        });
}

TEST(OperatorPlanSupports, ChecksTheRequirementsThenValidatesTheRetypedOperands) {
    const TensorShape shape{64, 64};
    const TensorFormat sharded{f16, Layout::row_sharded(4)};
    // The values sit elsewhere now; the plan's requirements say where they will be.
    const TensorType current(shape, f32, Layout::row_major(TensorTiling::replicated(1)));
    const Operands add_plan(
        MidOperator::Add{},
        OperatorDispatch::Pointwise{TileKernelSpec::Add{}, PointwiseInputMapping::TileLocal},
        {TensorType(shape, sharded), TensorType(shape, sharded)}, TensorType(shape, sharded));
    Operands add = add_plan;
    // Replaced only after construction, so the requirements still ask for the sharded F16 format
    // while the current operands are F32 on one tile. `supports` must judge the formats the plan
    // asks for, not the current ones.
    add.inputs = {current, current};

    const auto alignment = [](std::uint32_t bytes) {
        // Captures by value, because the returned function runs after this helper and its
        // parameter are gone. Only input 1 is changed, so a check that stops at the first input
        // would be noticed.
        return [bytes](Operands& o) { o.plan.requirements.inputs[1].allocation.alignment = bytes; };
    };
    const auto aliasing = [](OutputAliasing rule) {
        return [rule](Operands& o) { o.plan.requirements.output_aliasing = rule; };
    };
    const auto group = [](std::vector<MemoryOperand> operands) {
        return [operands](Operands& o) {
            // The result is assigned back, so the group is added to the plan's own memory space in
            // this row's copy.
            o.plan.requirements.memory_space =
                o.plan.requirements.memory_space.with_distinct_elements(operands);
        };
    };
    const MemoryOperand output = MemoryOperand::Output{};
    const MemoryOperand input_0 = MemoryOperand::Input{0};
    const MemoryOperand input_1 = MemoryOperand::Input{1};
    // Can be built like any other operand but is out of range for a plan with two inputs, so the
    // fault shows only when the plan is checked.
    const MemoryOperand input_2 = MemoryOperand::Input{2};

    struct SupportCase {
        std::string name;
        std::function<void(Operands&)> change;
        bool supported;
    };
    // An optional alias passes when at least one named input exists, so {2, 0} is accepted and {2}
    // or an empty list is not, while a required alias needs its one input to fit. A
    // distinct-elements group needs two or more operands, with none named twice.
    const std::vector<SupportCase> cases = {
        {"as planned", [](Operands&) {}, true},
        {"a missing input", [](Operands& o) { o.inputs.pop_back(); }, false},
        {"output alignment 0",
         [](Operands& o) { o.plan.requirements.output.allocation.alignment = 0; }, false},
        {"input alignment 0", alignment(0), false},
        {"input alignment 12", alignment(12), false},
        {"input alignment 1", alignment(1), true},
        {"input alignment 2^31", alignment(0x80000000), true},
        {"an input format that does not resolve",
         [](Operands& o) { o.plan.requirements.inputs[0].format.layout.tiling.tile_count = 3; },
         false},
        {"an input of another rank than its format", [](Operands& o) { o.inputs[0].shape = {64}; },
         false},
        {"may alias no input", aliasing(OutputAliasing::MayAliasInputs{}), false},
        {"may alias input 1", aliasing(OutputAliasing::MayAliasInputs{{1}}), true},
        {"may alias only an input out of range", aliasing(OutputAliasing::MayAliasInputs{{2}}),
         false},
        {"may alias an input out of range or input 0",
         aliasing(OutputAliasing::MayAliasInputs{{2, 0}}), true},
        {"must alias input 0", aliasing(OutputAliasing::MustAliasInput{0}), true},
        {"must alias input 2", aliasing(OutputAliasing::MustAliasInput{2}), false},
        {"must alias an input required at another precision",
         [](Operands& o) {
             o.plan.requirements.output_aliasing = OutputAliasing::MustAliasInput{0};
             // The output is still required at F16, so sharing storage would pair elements of
             // different sizes.
             o.plan.requirements.inputs[0].format.precision = f32;
         },
         false},
        {"must alias a broadcast input",
         [](Operands& o) {
             o.plan.requirements.output_aliasing = OutputAliasing::MustAliasInput{1};
             // The input holds 64 elements and the output 64 * 64 = 4096, so the output cannot
             // take over its storage.
             o.inputs[1].shape = {1, 64};
         },
         false},
        {"a group of output and input 0", group({output, input_0}), true},
        {"a group of input 0, input 1 and the output", group({input_0, input_1, output}), true},
        {"a group of one operand", group({input_0}), false},
        {"a group naming the output twice", group({output, input_0, output}), false},
        {"a group naming input 2", group({output, input_2}), false},
        {"an input required on other tiles",
         [](Operands& o) { o.plan.requirements.inputs[1].format.layout = Layout::row_sharded(2); },
         false},
    };
    for (const SupportCase& c : cases) {
        Operands operands = add;
        c.change(operands);
        EXPECT_EQ(operands.supports(), c.supported) << c.name;
    }
}

TEST(OperatorPlanSupports, GemmPlansPassOnlyWithValidBlocking) {
    Operands gemm = normal_gemm();
    EXPECT_TRUE(gemm.supports());
    EXPECT_TRUE(swapped_gemm().supports());
    EXPECT_TRUE(parallel_gemm({2, 2, 2}).supports());
    // The same grid gives `InvalidBlocking` from `validate`; here only the refusal is visible.
    EXPECT_FALSE(parallel_gemm({2, 1, 2}).supports());
    // The same plan has just passed, so this change alone turns the answer: an inner extent of 64
    // is not a whole number of blocks of 48.
    gemm.blocked().geometry.block.inner = 48;
    EXPECT_FALSE(gemm.supports());
}

TEST(OperatorPlanPredicates, UnresolvableLayoutsAreNeitherEmptyNorNonempty) {
    struct LayoutCase {
        std::string name;
        TensorType type;
        bool has_empty_shards;
        bool shards_are_nonempty;
    };
    // The last row has rank 1 while its layout splits rows and columns. It is expected to count as
    // having empty shards and not as nonempty, so callers of either predicate turn such a layout
    // away.
    const std::vector<LayoutCase> cases = {
        {"every shard holds data", TensorType({64, 128}, f16, Layout::amp_left_result(4)), false,
         true},
        {"the last row partition is padding",
         TensorType({20, 128}, f16, empty_last_row_partition(amp_left)), true, false},
        {"does not resolve", TensorType({64}, f16, Layout::amp_left_result(4)), true, false},
    };
    for (const LayoutCase& c : cases) {
        EXPECT_EQ(layout_has_empty_shards(c.type.format.layout, c.type.shape), c.has_empty_shards)
            << c.name;
        EXPECT_EQ(layout_shards_are_nonempty(c.type), c.shards_are_nonempty) << c.name;
    }
}

TEST(OperatorPlanPredicates, RequirementsAndMemoryOperands) {
    const TensorShape shape{64, 64};
    const TensorFormat sharded{f16, Layout::row_sharded(4)};
    // The upper end is 2^31, the largest power of two that 32 bits can hold.
    for (const std::uint32_t alignment : {1U, 2U, 8U, 32U, 0x80000000U})
        EXPECT_TRUE(valid_requirement(OperandRequirement(sharded, alignment), shape)) << alignment;
    // 0 needs a check of its own, because the usual bit test `a & (a - 1)` gives 0 for it as well.
    // The last value has all bits set and guards the top of the range.
    for (const std::uint32_t alignment : {0U, 3U, 12U, 0xffffffffU})
        EXPECT_FALSE(valid_requirement(OperandRequirement(sharded, alignment), shape)) << alignment;
    // Alignment 8 passes above with the same format, so the rank-1 shape is what fails.
    EXPECT_FALSE(valid_requirement(OperandRequirement(sharded, 8), {64}));

    // The output needs no inputs to be valid, so a count of 0 must not reject it.
    EXPECT_TRUE(valid_memory_operand(MemoryOperand::Output{}, 0));
    EXPECT_TRUE(valid_memory_operand(MemoryOperand::Input{2}, 3));
    // The index equals the count, one past the last valid input, which the line above covers.
    EXPECT_FALSE(valid_memory_operand(MemoryOperand::Input{3}, 3));
}

}  // namespace
}  // namespace zelk::codegen
