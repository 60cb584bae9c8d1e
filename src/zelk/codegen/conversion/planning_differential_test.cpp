// The planner against the plain block-by-block planning it must reproduce:
// every mapping, copy and error equal, on random layouts and on board grids.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/conversion/random_layouts.hpp"
#include "zelk/codegen/conversion/reference_planning.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen {
namespace {

using namespace random_layouts;

// Compares field by field; copies compare as vectors, so their number and order count as well as
// their contents. A field added to ConversionMapping must be added here too, or the planners could
// differ in it unnoticed.
bool same_mapping(const ConversionMapping& a, const ConversionMapping& b) {
    return a.source_shard == b.source_shard && a.source_tile == b.source_tile &&
           a.source_storage == b.source_storage && a.destination_shard == b.destination_shard &&
           a.destination_tile == b.destination_tile &&
           a.destination_storage == b.destination_storage && a.region == b.region &&
           a.copies == b.copies;
}

// Plans one conversion twice, with the planner and with the reference, and checks that the
// outcomes match. The fatal ASSERT macros leave only this helper, not the test that called it, so
// callers check HasFatalFailure() afterwards to stop their loops.
void expect_same_plan(const TensorShape& shape, Precision precision, const Layout& from,
                      const Layout& to, ConversionStrategy strategy) {
    const auto planned = plan_conversion_mappings(shape, precision, from, to, strategy);
    const auto expected =
        reference::reference_plan_conversion_mappings(shape, precision, from, to, strategy);
    // Has to come first: once it passes, either both results hold plans or both hold errors, so
    // the accesses below read the alternative that is present.
    ASSERT_EQ(planned.has_value(), expected.has_value())
        << support::debug_form(from) << " -> " << support::debug_form(to);
    if (!expected) {
        // Equal errors must agree in kind and in content. A mismatch is not fatal, so the caller's
        // loop goes on to its next case.
        EXPECT_EQ(planned.error(), expected.error()) << support::debug_form(expected.error());
        return;
    }
    // The loop below indexes both plans by the expected size, so the sizes must agree first.
    // Mappings are compared position by position, which makes their order part of the contract.
    ASSERT_EQ(planned->size(), expected->size());
    for (std::size_t index = 0; index < expected->size(); ++index)
        ASSERT_TRUE(same_mapping((*planned)[index], (*expected)[index]))
            << "mapping " << index << ": " << support::debug_form((*planned)[index]) << " vs "
            << support::debug_form((*expected)[index]);
}

const std::vector<Precision> precisions = {Precision::f16(), Precision::f32(),
                                           Precision::f8f143(0)};
const std::vector<ConversionStrategy> strategies = {
    ConversionStrategy::DirectRetile, ConversionStrategy::DirectLogical,
    ConversionStrategy::StageLogicalThenTransform, ConversionStrategy::LocalKernel};

TEST(PlanningDifferential, RandomLayoutsPlanAsTheBlockByBlockReference) {
    // The fixed seed repeats the same cases from run to run with one standard library. Another
    // library may map the same engine output to other draws, since it is free to implement
    // uniform_int_distribution its own way.
    Random random(42);
    std::size_t planned = 0;
    for (int round = 0; round < 3000; ++round) {
        // Layouts and strategy draw from one engine, so adding or removing a draw changes every
        // later case.
        const auto [shape, precision, from, to] = random_conversion(random, precisions);
        const ConversionStrategy strategy = pick_of(random, strategies);
        expect_same_plan(shape, precision, from, to, strategy);
        if (HasFatalFailure()) return;
        // Planned once more just to count successes: has_value() adds 1 or 0. Rounds that end in
        // equal errors pass as well, so the count guards against a run made up mostly of failures;
        // more than 300 of 3000 rounds must yield a plan.
        planned += plan_conversion_mappings(shape, precision, from, to, strategy).has_value();
    }
    // Enough of the draws plan copies for the comparison to mean something.
    EXPECT_GT(planned, 300u);
}

TEST(PlanningDifferential, BoardGridsPlanAsTheBlockByBlockReference) {
    // The extents fit the grids below: 2944 = 64 * 46 and 1024 = 32 * 32, while 46 * 32 = 1472 in
    // either order of the factors.
    const TensorShape shape{2944, 1024};
    const std::vector<std::pair<Layout, Layout>> pairs = {
        {Layout::amp_output_grid(64, 1472, 46, 32, GridOrder::ColumnsFast),
         Layout::amp_output_grid(64, 1472, 32, 46, GridOrder::RowsFast)},
        {Layout::row_sharded(1472),
         Layout::amp_left_grid(64, 1472, 46, 32, GridOrder::ColumnsFast)},
        {Layout::amp_left_result_grid(64, 1472, 46, 32, GridOrder::RowsFast),
         Layout::amp_transposed_output_grid(64, 1472, 46, 32, GridOrder::ColumnsFast)},
    };
    for (const auto& [from, to] : pairs) {
        for (const ConversionStrategy strategy : strategies) {
            expect_same_plan(shape, Precision::f16(), from, to, strategy);
            if (HasFatalFailure()) return;
        }
    }
}

// Linear shards into replicated panels, as plan search asks for them at
// board scale: every replica of a destination repeats the pieces of the one
// before it, and most pieces repeat where they lie in their storages.
TEST(PlanningDifferential, ReplicatedDestinationsPlanAsTheBlockByBlockReference) {
    const TensorShape shape{96, 256};
    const ElementOrder left = ElementOrder::amp(AmpOrder::Left);
    // Each replica takes 4 * 2 = 8 tiles, so 4 replicas make 32 tiles and 3 make 24. The product
    // is computed as int, and the braces would refuse to narrow it without the cast.
    const auto replicated_left = [&](std::uint16_t replicas, std::uint32_t inner_block) {
        return Layout{
            left,
            TensorTiling{static_cast<std::uint16_t>(replicas * 8),
                         replicas,
                         {AxisTiling(TensorAxis::from_end(1), 4, inner_block, Padding::Zero),
                          AxisTiling(TensorAxis::from_end(2), 2, 2, Padding::Zero)}},
            MemoryClass::Standard};
    };
    // The last axis of 256 is a multiple of 64 but not of 80 or 48, so both exact and uneven inner
    // blocks are covered. The last two pairs also start from replicated sources.
    const std::vector<std::pair<Layout, Layout>> pairs = {
        {Layout{left, TensorTiling::linear(48, 16), MemoryClass::Interleaved},
         replicated_left(4, 64)},
        {Layout::row_major(TensorTiling::linear(64, 4)), replicated_left(3, 80)},
        {replicated_left(2, 64), replicated_left(4, 48)},
        {Layout::row_major(TensorTiling::replicated(3)), replicated_left(4, 64)},
    };
    for (const auto& [from, to] : pairs) {
        for (const ConversionStrategy strategy : strategies) {
            for (const Precision precision : {Precision::f16(), Precision::f32()}) {
                expect_same_plan(shape, precision, from, to, strategy);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// One thread plans pieces that lie alike in their storages again and again,
// under every precision, pair of element orders and copy mode in turn: a copy
// list kept for one of them must never answer another.
TEST(PlanningDifferential, PlacementsSharedAcrossConversionsPlanAsTheBlockByBlockReference) {
    const TensorShape shape{64, 96};
    const std::vector<ElementOrder> orders = {
        ElementOrder::row_major(), ElementOrder::block_major(BlockMajorOrder::matrix(16, 8)),
        ElementOrder::block_major(BlockMajorOrder::transposed_matrix(16, 8)),
        ElementOrder::amp(AmpOrder::Left), ElementOrder::amp(AmpOrder::Output)};
    // Both tilings divide 64 x 96 evenly: the first into 4 shards of 16 rows, the second into 2 *
    // 32 rows by 2 * 48 columns, held twice, which gives 2 * 2 * 2 = 8 tiles.
    const std::vector<TensorTiling> tilings = {
        TensorTiling::sharded(TensorAxis::from_end(2), 4),
        TensorTiling{8,
                     2,
                     {AxisTiling(TensorAxis::from_end(2), 2, 32, Padding::Zero),
                      AxisTiling(TensorAxis::from_end(1), 2, 48, Padding::Zero)}}};
    // The second round repeats every combination after all of them have been planned once, so
    // anything kept from the first round is put to use. In all, 2 * 3 * 25 * 4 * 2 = 1200
    // comparisons.
    for (int round = 0; round < 2; ++round) {
        for (const Precision precision : precisions) {
            for (const ElementOrder& source : orders) {
                for (const ElementOrder& destination : orders) {
                    for (const ConversionStrategy strategy : strategies) {
                        const Layout from{source, tilings[0], MemoryClass::Standard};
                        const Layout to{destination, tilings[1], MemoryClass::Standard};
                        expect_same_plan(shape, precision, from, to, strategy);
                        // The way back swaps the roles of the two tilings, so the replicated side
                        // becomes the source.
                        expect_same_plan(shape, precision, to, from, strategy);
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// Shards whose coordinates or bytes come near or beyond 2^32 plan and fail
// alike.
TEST(PlanningDifferential, CoordinatesNearTheLimitPlanAsTheBlockByBlockReference) {
    // These are 2^32 - 64, 2^31 + 64, and two rows of 2^31 + 64 elements. At two bytes per
    // element, half of the first shape takes 2^32 - 64 bytes, just under the limit, while half of
    // the last takes 2^32 + 128, just over it.
    const std::vector<TensorShape> shapes = {{4294967232}, {2147483712}, {2, 2147483712}};
    const std::vector<std::pair<Layout, Layout>> pairs = {
        {Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(1), 2)),
         Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(1), 4))},
        {Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(1), 4)),
         Layout::row_major(TensorTiling::replicated(2))},
    };
    for (const TensorShape& shape : shapes) {
        for (const auto& [from, to] : pairs) {
            for (const ConversionStrategy strategy :
                 {ConversionStrategy::DirectRetile, ConversionStrategy::DirectLogical}) {
                expect_same_plan(shape, Precision::f16(), from, to, strategy);
                if (HasFatalFailure()) return;
            }
        }
    }
}

}  // namespace
}  // namespace zelk::codegen
