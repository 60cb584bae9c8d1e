// The traffic of planned mappings against the hashed reference it must
// reproduce, on planned conversions and on their mappings altered.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/conversion/random_layouts.hpp"
#include "zelk/codegen/conversion/reference_planning.hpp"
#include "zelk/codegen/estimate/conversion_traffic.hpp"
#include "zelk/codegen/estimate/reference_conversion_traffic.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::estimate {
namespace {

TEST(ConversionTrafficDifferential, MappingTrafficSumsAsTheHashedReference) {
    const TensorShape shape{96, 128};
    const std::vector<std::pair<Layout, Layout>> pairs = {
        {Layout::row_sharded(6), Layout::amp_left_grid(64, 6, 3, 2, GridOrder::ColumnsFast)},
        {Layout::amp_output_grid(64, 6, 3, 2, GridOrder::ColumnsFast),
         Layout::amp_output_grid(64, 6, 2, 3, GridOrder::RowsFast)},
        {Layout::row_major(TensorTiling::replicated(4)), Layout::row_sharded(8)},
        {Layout::row_sharded(8), Layout::row_major(TensorTiling::replicated(3))},
    };
    std::mt19937_64 random(5);
    for (const auto& [from, to] : pairs) {
        const ConversionStrategy strategy = layout_conversion_strategy(Precision::f16(), from, to);
        const auto planned = plan_conversion_mappings(shape, Precision::f16(), from, to, strategy);
        ASSERT_TRUE(planned.has_value());
        std::vector<ConversionMapping> mappings = *planned;
        EXPECT_EQ(conversion_mapping_traffic(mappings),
                  reference::reference_conversion_mapping_traffic(mappings));
        // Altered copies, repeated pieces, far shard numbers and huge rows.
        for (int round = 0; round < 50; ++round) {
            std::vector<ConversionMapping> altered = mappings;
            for (ConversionMapping& mapping : altered) {
                switch (random() % 6) {
                    case 0:
                        if (!mapping.copies.empty()) mapping.copies.back().source_stride += 4;
                        break;
                    case 1:
                        mapping.destination_shard += 1'000'000;
                        break;
                    case 2:
                        mapping.source_tile = static_cast<std::uint16_t>(random() % 9);
                        break;
                    case 3:
                        if (!mapping.copies.empty()) mapping.copies.front().row_bytes = 0xfffffff0;
                        break;
                    default:
                        break;
                }
            }
            altered.push_back(altered[random() % altered.size()]);
            EXPECT_EQ(conversion_mapping_traffic(altered),
                      reference::reference_conversion_mapping_traffic(altered));
        }
    }
}

// The traffic summed while planning against the traffic of the reference's
// mappings, errors included.
TEST(ConversionTrafficDifferential, PlannedTrafficSumsAsTheReferenceMappings) {
    using namespace random_layouts;
    Random random(11);
    const std::vector<Precision> precisions = {Precision::f16(), Precision::f32()};
    const std::vector<ConversionStrategy> strategies = {
        ConversionStrategy::DirectRetile, ConversionStrategy::DirectLogical,
        ConversionStrategy::StageLogicalThenTransform, ConversionStrategy::LocalKernel};
    std::size_t planned = 0;
    for (int round = 0; round < 2000; ++round) {
        const auto [shape, precision, from, to] = random_conversion(random, precisions);
        const ConversionStrategy strategy = pick_of(random, strategies);
        const auto traffic = planned_conversion_traffic(shape, precision, from, to, strategy);
        const auto mappings = codegen::reference::reference_plan_conversion_mappings(
            shape, precision, from, to, strategy);
        ASSERT_EQ(traffic.has_value(), mappings.has_value())
            << support::debug_form(from) << " -> " << support::debug_form(to);
        if (!mappings) {
            EXPECT_EQ(traffic.error(), mappings.error());
            continue;
        }
        ++planned;
        EXPECT_EQ(*traffic, reference::reference_conversion_mapping_traffic(*mappings))
            << support::debug_form(from) << " -> " << support::debug_form(to);
    }
    EXPECT_GT(planned, 200u);
}

}  // namespace
}  // namespace zelk::codegen::estimate
