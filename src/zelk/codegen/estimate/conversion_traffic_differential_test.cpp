// The traffic of planned mappings against the hashed reference it must
// reproduce, on planned conversions and on their mappings altered.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <random>
#include <thread>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/conversion/random_layouts.hpp"
#include "zelk/codegen/conversion/reference_planning.hpp"
#include "zelk/codegen/estimate/conversion_traffic.hpp"
#include "zelk/codegen/estimate/reference_conversion_traffic.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::estimate {
namespace {

// Checks two ways of summing conversion traffic against the hashed reference: from a finished
// mapping list, and while the planner walks the pieces. Results are compared whole through
// ConversionTraffic's defaulted equality, so a difference in a single maximum or per-tile load
// fails. The tests of the planned sum take their expected mappings from the reference planner,
// which puts planning and summation under the same comparison. Two tests also count the
// conversions that planned, so they cannot pass on errors alone. The last one prices the same
// conversions on four threads and expects the single-threaded results.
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
            // Each round starts again from the planned mappings, so alterations do not pile up
            // from one round to the next.
            std::vector<ConversionMapping> altered = mappings;
            for (ConversionMapping& mapping : altered) {
                // Values 4 and 5 fall to the default, which leaves about a third of the mappings
                // as planned beside the altered ones.
                switch (random() % 6) {
                    case 0:
                        // A changed stride makes the copy list differ, so a mapping that was one
                        // multicast piece with others becomes a piece of its own while its byte
                        // count stays the same.
                        if (!mapping.copies.empty()) mapping.copies.back().source_stride += 4;
                        break;
                    case 1:
                        // Destination shard numbers become sparse, so per-shard sums cannot rely
                        // on them being small or contiguous.
                        mapping.destination_shard += 1'000'000;
                        break;
                    case 2:
                        // Tiles 0 to 8 overlap the destination tiles, so a remote mapping can turn
                        // local or a local one remote, and mappings of one source shard can name
                        // different source tiles.
                        mapping.source_tile = static_cast<std::uint16_t>(random() % 9);
                        break;
                    case 3:
                        // This is 16 bytes short of 2^32, so adding even one more row of 16 bytes
                        // takes a sum past 32 bits.
                        if (!mapping.copies.empty()) mapping.copies.front().row_bytes = 0xfffffff0;
                        break;
                    default:
                        break;
                }
            }
            // The repeat is taken after the alterations, so it equals an existing mapping in full:
            // the same piece reaches the same destination twice. The modulo needs a non-empty
            // list.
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
    // Strategies are drawn independently of the layouts, so a draw may pair a conversion with a
    // strategy that cannot plan it; those draws exercise the error comparison below.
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
        // This has to be an assertion that stops the test, because the code below dereferences
        // both results or reads both errors on the strength of it.
        ASSERT_EQ(traffic.has_value(), mappings.has_value())
            << support::debug_form(from) << " -> " << support::debug_form(to);
        if (!mappings) {
            // Failing alike is not enough: both planners must report the same error.
            EXPECT_EQ(traffic.error(), mappings.error());
            continue;
        }
        ++planned;
        EXPECT_EQ(*traffic, reference::reference_conversion_mapping_traffic(*mappings))
            << support::debug_form(from) << " -> " << support::debug_form(to);
    }
    // More than 200 of the 2000 draws must plan, or the comparison of sums would have had too
    // little to work on.
    EXPECT_GT(planned, 200u);
}

// Replicated destinations, some of whose replicas lie on tiles that hold
// source pieces and some not, in every order: a replica that receives what the
// one before it received is summed as one step.
TEST(ConversionTrafficDifferential, ReplicatedDestinationsSumAsTheReferenceMappings) {
    const TensorShape shape{96, 256};
    const ElementOrder left = ElementOrder::amp(AmpOrder::Left);
    // Eight partitions, four of columns by two of rows, are each held by `replicas` tiles. The
    // stride sets where those holders lie: with 4 replicas, stride 1 puts the holders of one
    // partition 8 tiles apart, while stride 4 puts them on 4 consecutive tiles.
    const auto replicated_left = [&](std::uint16_t replicas, std::uint32_t inner_block,
                                     std::uint16_t stride) {
        return Layout{left,
                      TensorTiling{static_cast<std::uint16_t>(replicas * 8),
                                   replicas,
                                   {AxisTiling(TensorAxis::from_end(1), 4, inner_block,
                                               Padding::Zero)
                                        .with_tile_stride(stride),
                                    AxisTiling(TensorAxis::from_end(2), 2, 2, Padding::Zero)
                                        .with_tile_stride(static_cast<std::uint16_t>(4 * stride))}},
                      MemoryClass::Standard};
    };
    const auto rows = [](std::uint16_t tiles) {
        return Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(2), tiles));
    };
    // The pairs mix both replica placements on either side. Inner blocks of 80 and 48 do not
    // divide the 256 columns, so those layouts also bring padding in.
    const std::vector<std::pair<Layout, Layout>> pairs = {
        {Layout::row_major(TensorTiling::replicated(3)), replicated_left(4, 64, 1)},
        {Layout::row_major(TensorTiling::linear(64, 4)), replicated_left(3, 80, 1)},
        {replicated_left(2, 64, 1), replicated_left(4, 48, 1)},
        {replicated_left(4, 64, 4), replicated_left(4, 64, 1)},
        {rows(8), replicated_left(4, 64, 4)},
        {rows(5), replicated_left(6, 64, 6)},
        {replicated_left(6, 64, 6), Layout::row_major(TensorTiling::replicated(16))},
    };
    std::size_t planned = 0;
    for (const auto& [from, to] : pairs) {
        for (const ConversionStrategy strategy :
             {ConversionStrategy::DirectRetile, ConversionStrategy::DirectLogical}) {
            for (const Precision precision : {Precision::f16(), Precision::f32()}) {
                const auto traffic = planned_conversion_traffic(shape, precision, from, to, strategy);
                const auto mappings = codegen::reference::reference_plan_conversion_mappings(
                    shape, precision, from, to, strategy);
                ASSERT_EQ(traffic.has_value(), mappings.has_value())
                    << support::debug_form(from) << " -> " << support::debug_form(to);
                if (!mappings) continue;
                ++planned;
                EXPECT_EQ(*traffic, reference::reference_conversion_mapping_traffic(*mappings))
                    << support::debug_form(from) << " -> " << support::debug_form(to);
            }
        }
    }
    // Seven pairs under two strategies and two precisions give 28 attempts, of which at least 14
    // must plan.
    EXPECT_GE(planned, 2 * pairs.size());
}

// Threads pricing the same conversions at once, each in its own order, share
// resolved layouts and get what one thread alone gets.
TEST(ConversionTrafficDifferential, ConcurrentPricingSumsAsAlone) {
    using namespace random_layouts;
    Random random(23);
    std::vector<RandomConversion> conversions;
    for (int draw = 0; draw < 200; ++draw)
        conversions.push_back(random_conversion(random, {Precision::f16(), Precision::f32()}));
    const auto price = [&](const RandomConversion& c) {
        return planned_conversion_traffic(c.shape, c.precision, c.from, c.to,
                                          layout_conversion_strategy(c.precision, c.from, c.to));
    };
    // The single-threaded results are complete before a thread starts, so they serve as a fixed
    // expectation.
    std::vector<std::expected<ConversionTraffic, ConversionGeometryError>> alone;
    for (const RandomConversion& c : conversions) alone.push_back(price(c));
    // One result vector per thread. The outer vector keeps its size while the threads run, so each
    // thread writes only to its own element and no lock is needed.
    std::vector<std::vector<std::expected<ConversionTraffic, ConversionGeometryError>>> together(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < together.size(); ++t) {
        // `t` is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            together[t].resize(conversions.size());
            // Steps prime to the count visit every conversion once.
            constexpr std::size_t steps[] = {1, 3, 7, 9};
            for (std::size_t k = 0; k < conversions.size(); ++k) {
                // With 200 conversions, thread 1 visits 1, 4, 7 and so on up to 199, then wraps to
                // 2. A count divisible by 3 or 7 would make a thread revisit some entries and
                // leave others default-constructed, so the draw count and the steps must change
                // together.
                const std::size_t index = (k * steps[t] + t) % conversions.size();
                together[t][index] = price(conversions[index]);
            }
        });
    }
    // Joining comes before the comparison, since the results may be read only once their writers
    // have finished.
    for (std::thread& thread : threads) thread.join();
    for (const auto& results : together) EXPECT_EQ(results, alone);
}

}  // namespace
}  // namespace zelk::codegen::estimate
