/*
 * Checks which partition counts the weight storage gets and which candidates yield no plan. A
 * shared seed builds a multiply plan that qualifies with blocks of 64, and most refusal cases
 * change one thing about it or about the call, so that an empty result points to one condition.
 */
#include "zelk/codegen/mid/parameter_storage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/mid/gemm_seeds.hpp"

namespace zelk::codegen::mid {
namespace {

OperatorPlan seed(std::uint32_t block, MemoryClass weights = MemoryClass::Interleaved) {
    const GemmGeometry geometry{.block = {64, block},
                                .orientation = GemmOrientation::Normal,
                                .result = {2, 2},
                                .order = GridOrder::ColumnsFast,
                                .distribution = GemmDistribution::OutputStationary{}};
    return amp_grid_gemm_plan({}, f16, 16, geometry, AmpWeightPlacement::resident(weights));
}

// Input 1 is the weight: in blocks of 64 by 64, its 256 by 512 elements make 4 row blocks and 8
// column blocks. Only the shapes matter here, since the planner does not read these layouts.
const std::vector<TensorType> operands = {TensorType({2, 256}, f16, Layout::row_sharded(1)),
                                          TensorType({256, 512}, f16, Layout::row_sharded(1))};

// On 16 tiles the least load is 2 blocks. Both 4 columns by 4 inner (1 * 2) and 8 columns by 2
// inner (2 * 1) reach it using all 16 tiles, so the smaller column count wins.
TEST(IndependentParameterStorage, BalancesBlocksThenUsesMostTilesThenFewestColumnPartitions) {
    const OperatorPlan candidate = seed(64);
    const std::vector<OperatorPlan> plans =
        independent_parameter_storage(candidate, operands, 1, config::PipelineConfig(16));
    ASSERT_EQ(plans.size(), 1u);
    // Comparing whole plans also shows that nothing but the weight's layout changed.
    OperatorPlan expected = candidate;
    expected.requirements.inputs[1].format.layout =
        Layout::block_major_matrix_storage(64, 64, 4, 4, 1, MemoryClass::Interleaved);
    EXPECT_EQ(plans[0], expected);

    // With one tile, 1 by 1 is the only choice, and the memory class follows the seed's.
    const std::vector<OperatorPlan> one_tile = independent_parameter_storage(
        seed(64, MemoryClass::Standard), operands, 1, config::PipelineConfig(1));
    ASSERT_EQ(one_tile.size(), 1u);
    EXPECT_EQ(one_tile[0].requirements.inputs[1].format.layout,
              Layout::block_major_matrix_storage(64, 64, 1, 1, 1, MemoryClass::Standard));
}

TEST(IndependentParameterStorage, NoAlternativeForUnsuitableCandidates) {
    const config::PipelineConfig config(16);
    EXPECT_TRUE(independent_parameter_storage(seed(32), operands, 1, config).empty());
    // Input 0 is in a matrix-unit order.
    EXPECT_TRUE(independent_parameter_storage(seed(64), operands, 0, config).empty());
    // Index 2 is past both operands.
    EXPECT_TRUE(independent_parameter_storage(seed(64), operands, 2, config).empty());
    // The plan has a requirement for input 1, but the span holds only the type of input 0.
    EXPECT_TRUE(independent_parameter_storage(seed(64), {operands.data(), 1}, 1, config).empty());

    // Replaces only the weight's required layout, so the refusals below come from that layout.
    const auto with_weights = [](Layout layout) {
        OperatorPlan plan = seed(64);
        plan.requirements.inputs[1].format.layout = std::move(layout);
        return plan;
    };
    EXPECT_TRUE(
        independent_parameter_storage(with_weights(Layout::transposed_block_major_matrix_storage(
                                          64, 64, 2, 1, 1, MemoryClass::Standard)),
                                      operands, 1, config)
            .empty());
    EXPECT_TRUE(
        independent_parameter_storage(with_weights(Layout::row_sharded(4)), operands, 1, config)
            .empty());
    // A zero row block has no row-block count.
    EXPECT_TRUE(independent_parameter_storage(with_weights(Layout::block_major_matrix_storage(
                                                  0, 64, 2, 1, 1, MemoryClass::Standard)),
                                              operands, 1, config)
                    .empty());

    // Keeps the seed's block-major requirements, so only the dispatch kind can cause the refusal.
    OperatorPlan pointwise = seed(64);
    pointwise.dispatch =
        OperatorDispatch::Pointwise{TileKernelSpec::Add{}, PointwiseInputMapping::TileLocal};
    EXPECT_TRUE(independent_parameter_storage(pointwise, operands, 1, config).empty());
}

}  // namespace
}  // namespace zelk::codegen::mid
