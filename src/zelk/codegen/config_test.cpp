/*
 * Pins down the tile-count calculations, the search-domain setters and queries, and the defaults
 * and input handling of the pipeline configuration. Tables with hand-worked results fix exact
 * lists and their order, while sweeps over many capacities check the rules that hold between those
 * points. The setter tests chain calls on temporaries and then compare the stored fields, so they
 * cover both the cleaning of lists and which call wins. Two small helpers build formats and
 * constraints that differ only in their arguments.
 */
#include "zelk/codegen/config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <ranges>
#include <vector>

namespace zelk::codegen::config {
namespace {

using Counts = std::vector<std::uint16_t>;

// With the same tile count, two formats built here differ only in precision, which the replacement
// check in the input setter test relies on.
TensorFormat row_major_format(Precision precision, std::uint16_t tiles) {
    return TensorFormat{precision, Layout::row_major(TensorTiling::replicated(tiles))};
}

TEST(CandidateActiveTileCounts, ListTheCapacityThenThePowersOfTwoBelowIt) {
    struct Case {
        std::uint16_t capacity;
        Counts expected;
    };
    // For 1472 the powers start at 1024, because 1024 is already above 1472 / 2 = 736. The
    // capacities 64 and 32768 are powers themselves and must appear only once, and 65535 would
    // overflow 16 bits if the doubling went one step past 32768.
    const std::vector<Case> cases = {
        {1472, {1472, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
        {64, {64, 32, 16, 8, 4, 2, 1}},
        {3, {3, 2, 1}},
        {2, {2, 1}},
        {1, {1}},
        {0, {0}},
        {65535,
         {65535, 32768, 16384, 8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
        {32768, {32768, 16384, 8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(candidate_active_tile_counts(c.capacity), c.expected) << c.capacity;
}

TEST(CandidateActiveTileCounts, AreStrictlyDecreasingPowersOfTwoAfterTheCapacity) {
    // The counter is 32 bits wide because a 16-bit one would wrap after 65476 and never pass the
    // limit. The odd step makes the samples alternate between odd and even capacities.
    for (std::uint32_t capacity = 1; capacity <= 65535; capacity += 97) {
        const Counts counts = candidate_active_tile_counts(static_cast<std::uint16_t>(capacity));
        ASSERT_EQ(counts.front(), capacity);
        EXPECT_EQ(counts.back(), 1);
        // Starts at the second element, since the capacity in front need not be a power of two.
        for (std::size_t i = 1; i < counts.size(); ++i) {
            EXPECT_LT(counts[i], counts[i - 1]) << capacity;
            EXPECT_TRUE(std::has_single_bit(counts[i])) << capacity;
        }
    }
}

TEST(ShapeAwareActiveTileCounts, KeepLargestFittingMultiplesInTheUpperHalf) {
    struct Case {
        std::uint16_t capacity;
        std::vector<TensorShape> shapes;
        Counts expected;
    };
    // Each extent is traced as capacity / extent * extent: for capacity 100, 30 gives 90 and 7
    // gives 98, while 45 and 90 both land on 90 again. With capacity 7, extent 4 gives 4, the
    // lowest value the range allows, since half of 7 rounds up to 4. Capacities 0 and 1 leave no
    // extent that is both above 1 and small enough.
    const std::vector<Case> cases = {
        // 64 fills 1472 exactly (not below it); 3072 does not fit.
        {1472, {{64, 768, 3072}}, {768}},
        {100, {{30, 7}}, {98, 90}},
        // Repeats across shapes collapse; the order is descending.
        {100, {{45}, {30, 7}, {90}}, {98, 90}},
        {0, {{0, 1, 2, 3}}, {}},
        {1, {{0, 1, 2}}, {}},
        // Extents 0 and 1 propose nothing, nor do extents above 16 bits.
        {100, {{0, 1, 70000, 65536}}, {}},
        // 51 gives 51 >= ceil(101 / 2); 34 gives 68 and 26 gives 78.
        {101, {{51, 34, 26}}, {78, 68, 51}},
        {101, {{50}}, {100}},
        {7, {{4}}, {4}},
        {7, {{3}}, {6}},
        {7, {{5}}, {5}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shape_aware_active_tile_counts(c.capacity, c.shapes), c.expected) << c.capacity;
    }
}

TEST(ShapeAwareActiveTileCounts, StayInTheUpperHalfAndDivideSomeExtent) {
    // The extents 0 and 1 are included to show that they propose nothing; the divisibility check
    // below therefore names only the other five.
    const std::vector<TensorShape> shapes = {{3, 17, 400}, {7, 1, 0, 129}};
    // Starting at 0 covers capacities at which no extent fits, and ending at 1500 lets the largest
    // extent, 400, fit up to three times.
    for (std::uint32_t capacity = 0; capacity <= 1500; ++capacity) {
        const auto counts =
            shape_aware_active_tile_counts(static_cast<std::uint16_t>(capacity), shapes);
        for (const std::uint16_t count : counts) {
            EXPECT_LT(count, capacity);
            // This is half the capacity rounded up, written differently from the code under test:
            // 7 gives 8 / 2 = 4, the same as 7 - 3.
            EXPECT_GE(count, (capacity + 1) / 2);
            // The extent has to divide the count, not the other way round, so the remainders are
            // taken of the count.
            EXPECT_TRUE(count % 3 == 0 || count % 17 == 0 || count % 400 == 0 || count % 7 == 0 ||
                        count % 129 == 0)
                << count;
        }
    }
}

TEST(PlannerSearchDomain, DefaultsPermitF16AndF32ButAttentionOnlyInF16) {
    const PlannerSearchDomain domain;
    EXPECT_FALSE(domain.active_tiles.has_value());
    for (const OperatorClass c : {OperatorClass::Gemm, OperatorClass::Gelu, OperatorClass::Add}) {
        // The query returns a span, which has no equality operator, so its elements are copied
        // into a vector for the comparison.
        EXPECT_EQ(std::vector<Precision>(domain.precisions(c).begin(), domain.precisions(c).end()),
                  (std::vector{Precision::f16(), Precision::f32()}));
    }
    EXPECT_TRUE(domain.permits_precision(OperatorClass::Attention, Precision::f16()));
    EXPECT_FALSE(domain.permits_precision(OperatorClass::Attention, Precision::f32()));
    for (const OperatorClass c :
         {OperatorClass::Gemm, OperatorClass::Gelu, OperatorClass::Add, OperatorClass::Attention}) {
        // This precision is in none of the default lists, so every class must refuse it.
        EXPECT_FALSE(domain.permits_precision(c, Precision::f8f143(0)));
    }
    EXPECT_EQ(domain.weight_memory_classes,
              (std::vector{MemoryClass::Standard, MemoryClass::Interleaved}));
    EXPECT_TRUE(domain.permits_weight_memory(MemoryClass::Interleaved));
    EXPECT_EQ(domain.attention_strategy, AttentionStrategy::Automatic);
}

TEST(PlannerSearchDomain, ActiveTileCountSetterDropsZerosAndRepeats) {
    // Dropping the zero leaves 4, 2, 4, and the second 4 then goes as a repeat.
    const PlannerSearchDomain domain = PlannerSearchDomain().with_active_tile_counts({4, 0, 2, 4});
    // An optional equals a plain vector only when it holds a value, so this also checks that the
    // list is present.
    EXPECT_EQ(domain.active_tiles, Counts({4, 2}));

    // A list of zeros is a present, empty list: no count is permitted.
    const PlannerSearchDomain none = PlannerSearchDomain().with_active_tile_counts({0});
    // Must stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(none.active_tiles.has_value());
    EXPECT_TRUE(none.active_tiles->empty());
    // At 1472 this shape would yield derived counts, so the empty results show that a present list
    // turns derivation off.
    const std::array shapes = {TensorShape{64, 768}};
    // Capacity 0 is telling here: derivation would answer [0], but the explicit empty list answers
    // with nothing.
    for (const std::uint16_t capacity : {0, 1, 1472, 65535})
        EXPECT_TRUE(none.active_tile_counts(capacity, shapes).empty());
}

TEST(PlannerSearchDomain, ExplicitCountsAreFilteredByCapacityInStoredOrder) {
    // Stored as 5, 6, 3, 9, 1: the zero and the later fives go, and the rest keep their places
    // unsorted.
    const PlannerSearchDomain domain =
        PlannerSearchDomain().with_active_tile_counts({5, 5, 5, 0, 6, 3, 9, 1});
    const std::array shapes = {TensorShape{3}};
    // The limit is inclusive, so 5 stays while 6 and 9 are held back. Derived counts would have
    // included 4 and 2.
    EXPECT_EQ(domain.active_tile_counts(5, shapes), Counts({5, 3, 1}));
    // A count above the capacity stays stored.
    EXPECT_EQ(domain.active_tiles, Counts({5, 6, 3, 9, 1}));
    // Filtering happens per query, so a larger capacity brings 6 and 9 back from the same domain.
    EXPECT_EQ(domain.active_tile_counts(9, shapes), Counts({5, 6, 3, 9, 1}));
}

TEST(PlannerSearchDomain, DerivedCountsAppendNewShapeAwareCounts) {
    const PlannerSearchDomain domain;
    // Fifteen times 96 and thirty times 48 meet at 1440, which must be appended once. The extent
    // 3072 exceeds the capacity and adds nothing.
    const std::vector<TensorShape> shapes = {{64, 768, 3072}, {2, 96, 48}};
    // 96 and 48 both give 1440; 768 gives 768; 64 and 2 give 1472 itself.
    EXPECT_EQ(domain.active_tile_counts(1472, shapes),
              Counts({1472, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1, 1440, 768}));
    // 32 is already a candidate count.
    const std::array powers = {TensorShape{32}};
    EXPECT_EQ(domain.active_tile_counts(60, powers), Counts({60, 32, 16, 8, 4, 2, 1}));
    // Without shapes the result is the candidate list alone, which for capacity 0 is the single
    // entry 0 and not an empty list.
    const std::vector<TensorShape> none;
    EXPECT_EQ(domain.active_tile_counts(0, none), Counts({0}));
    // Plan search passes the graph's value shapes straight from their map.
    const std::map<ValueId, TensorShape> value_shapes = {{ValueId(0), {3, 5}}, {ValueId(4), {7}}};
    // Extent 3 gives 9 and 7 gives 7, while 5 gives 10, the capacity itself, and is not added
    // again. The appended counts follow the 1, so the whole list is not sorted.
    EXPECT_EQ(domain.active_tile_counts(10, std::views::values(value_shapes)),
              Counts({10, 8, 4, 2, 1, 9, 7}));
}

TEST(PlannerSearchDomain, PrecisionAndClassSettersReplaceWithoutRepeats) {
    const PlannerSearchDomain domain =
        PlannerSearchDomain()
            .with_operator_precisions(OperatorClass::Gemm, {Precision::f32(), Precision::f8f143(-1),
                                                            Precision::f32(), Precision::f8f143(2)})
            .with_operator_precisions(OperatorClass::Add, {})
            .with_weight_memory_classes({MemoryClass::Interleaved, MemoryClass::Interleaved});
    // The argument of f8f143 takes part in equality: -1 and 2 stay as separate entries, while the
    // second f32 is dropped.
    EXPECT_EQ(domain.operator_precisions.at(OperatorClass::Gemm),
              (std::vector{Precision::f32(), Precision::f8f143(-1), Precision::f8f143(2)}));
    EXPECT_TRUE(domain.permits_precision(OperatorClass::Gemm, Precision::f8f143(-1)));
    // Permitting the precision with -1 does not permit it with 0.
    EXPECT_FALSE(domain.permits_precision(OperatorClass::Gemm, Precision::f8f143(0)));
    // An empty list stays as an empty entry.
    ASSERT_TRUE(domain.operator_precisions.contains(OperatorClass::Add));
    EXPECT_TRUE(domain.precisions(OperatorClass::Add).empty());
    // Setting the Gemm and Add entries leaves the default pair of Gelu alone.
    EXPECT_EQ(domain.precisions(OperatorClass::Gelu).size(), 2u);
    EXPECT_EQ(domain.weight_memory_classes, std::vector{MemoryClass::Interleaved});
    EXPECT_FALSE(domain.permits_weight_memory(MemoryClass::Standard));

    // The entry is erased directly, since the setter can only write entries. A missing entry must
    // then answer like an empty one.
    PlannerSearchDomain missing;
    missing.operator_precisions.erase(OperatorClass::Gelu);
    EXPECT_TRUE(missing.precisions(OperatorClass::Gelu).empty());
    EXPECT_FALSE(missing.permits_precision(OperatorClass::Gelu, Precision::f16()));
}

// Everything but the operation and the weight memory class is constant, so a failed comparison
// points to one of those two or to the order.
GemmPlanConstraint constraint(std::uint32_t source_operation, MemoryClass weights) {
    return GemmPlanConstraint{
        .source_operation = source_operation,
        .geometry = GemmGeometry{.block = {.inner = 64, .output_columns = 64},
                                 .orientation = GemmOrientation::Normal,
                                 .result = {.rows = 2, .columns = 2},
                                 .order = GridOrder::ColumnsFast,
                                 .distribution = GemmDistribution::OutputStationary{}},
        .weight_memory_class = weights,
        .local_weight_staging = LocalOperandStaging::Direct};
}

TEST(PlannerSearchDomain, GemmPlanConstraintReplacesTheSameOperationAtTheEnd) {
    EXPECT_TRUE(PlannerSearchDomain().gemm_plan_constraints.empty());
    // Operation 4 is pinned twice with 7 in between: the second call removes the first entry and
    // appends its own, which leaves 7 in front.
    const PlannerSearchDomain domain =
        PlannerSearchDomain()
            .with_gemm_plan_constraint(constraint(4, MemoryClass::Standard))
            .with_gemm_plan_constraint(constraint(7, MemoryClass::Standard))
            .with_gemm_plan_constraint(constraint(4, MemoryClass::Interleaved));
    EXPECT_EQ(domain.gemm_plan_constraints, (std::vector{constraint(7, MemoryClass::Standard),
                                                         constraint(4, MemoryClass::Interleaved)}));
}

TEST(PipelineConfig, Defaults) {
    const PipelineConfig config(1472);
    EXPECT_EQ(config.target, target::HardwareTarget::Tavr);
    EXPECT_EQ(config.tile_count, 1472);
    EXPECT_TRUE(config.inputs.empty());
    EXPECT_TRUE(config.automatic_inputs.empty());
    EXPECT_FALSE(config.search_domain.active_tiles.has_value());
    EXPECT_EQ(config.planning_beam_width, 64u);
    EXPECT_EQ(config.exchange_schedule_finalists, 1u);
    // This value and the budget below come from the memory constraints of the Tavr target, so
    // changing those constraints makes this test fail.
    EXPECT_EQ(config.standard_memory_reservation_bytes, 49152u);
    EXPECT_EQ(config.tile_memory_budget_bytes, 586960u);
    EXPECT_EQ(config.profiling, ProfilingConfig::Disabled);
    EXPECT_FALSE(config.diagnostic_checkpoints);
    EXPECT_EQ(config.conversion_streaming, ConversionStreamingPolicy::WhenRequired);
    EXPECT_TRUE(config.resolved_active_tile_counts.empty());
    // Formatting goes through the fmt specialisations to name(), so the text must match the
    // enumerator's spelling.
    EXPECT_EQ(fmt::format("{}", config.profiling), "Disabled");
    EXPECT_EQ(fmt::format("{}", ProfilingConfig::Overall), "Overall");
}

TEST(PipelineConfig, InputSettersKeepTheMapsDisjointWithTheLastCallWinning) {
    const ValueId value(3);
    const ValueId other(5);
    const TensorFormat format = row_major_format(Precision::f16(), 4);

    // The value moves from automatic to fixed, while the other one stays automatic to show that
    // only the named value is taken out.
    const PipelineConfig fixed = PipelineConfig(4)
                                     .with_automatic_input(value, Precision::f32())
                                     .with_automatic_input(other, Precision::f16())
                                     .with_input(value, format);
    EXPECT_EQ(fixed.inputs, (std::map<ValueId, TensorFormat>{{value, format}}));
    EXPECT_EQ(fixed.automatic_inputs, (std::map<ValueId, Precision>{{other, Precision::f16()}}));

    // The source is a const named object, so this takes the copying overload; the size check below
    // relies on that.
    const PipelineConfig automatic = fixed.with_automatic_input(value, Precision::f32());
    EXPECT_TRUE(automatic.inputs.empty());
    EXPECT_EQ(automatic.automatic_inputs,
              (std::map<ValueId, Precision>{{value, Precision::f32()}, {other, Precision::f16()}}));
    // The source configuration is untouched.
    EXPECT_EQ(fixed.inputs.size(), 1u);

    // Same value, different precision: the second format must overwrite the stored one, not be
    // ignored because the key exists.
    const TensorFormat replaced = row_major_format(Precision::f32(), 4);
    EXPECT_EQ(fixed.with_input(value, replaced).inputs.at(value), replaced);
}

TEST(PipelineConfig, BeamWidthAndSearchDomainSetters) {
    // Zero is raised to 1, and the next line shows that a width already above the minimum passes
    // unchanged.
    EXPECT_EQ(PipelineConfig(1).with_planning_beam_width(0).planning_beam_width, 1u);
    EXPECT_EQ(PipelineConfig(1).with_planning_beam_width(7).planning_beam_width, 7u);
    // The given domain takes the place of the default one, so its explicit list must arrive
    // intact.
    const PipelineConfig config =
        PipelineConfig(8).with_search_domain(PlannerSearchDomain().with_active_tile_counts({8}));
    EXPECT_EQ(config.search_domain.active_tiles, Counts({8}));
}

}  // namespace
}  // namespace zelk::codegen::config
