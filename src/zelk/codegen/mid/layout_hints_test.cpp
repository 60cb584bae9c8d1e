/*
 * Exercises the look-ahead hints on small hand-built operation lists in which one value is
 * produced first and read by later operations. The attention tests vary the value's shape, the
 * position it is read at and the tile count, and compare the resulting layouts in order. The
 * grouping tests vary the reader and the use counts, which are passed separately from the list and
 * so can be set independently of it. The final test is a table over operation kinds and input
 * positions.
 */
#include "zelk/codegen/mid/layout_hints.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace zelk::codegen::mid {
namespace {

// Builds an operation with exactly one result, which is what the grouping query looks at.
Operation operation(std::uint32_t id, std::vector<ValueId> inputs, ValueId result,
                    OperationKind kind) {
    return Operation{OperationId(id), std::move(inputs), {result}, std::move(kind)};
}

// The result id is offset by 100 to keep it apart from the small ids that the tests use as inputs.
Operation attention(std::uint32_t id, ValueId query, ValueId key, ValueId value) {
    return operation(id, {query, key, value}, ValueId(100 + id), OperationKind::FlashAttention{});
}

const ValueId produced(1);
const ValueId other(2);

// Covers both kinds of repetition: two attentions reading the value in the same position give one
// layout, and one attention reading it as key and value gives two.
TEST(DirectConsumerLayouts, AttentionReadersGiveTheirLayoutsOnceInOrder) {
    const config::PipelineConfig config(16);
    const TensorShape output{2, 100, 64};  // h 2, R 100: qp = min(100, 8), kp = min(2, 8)
    const std::vector<Operation> queries = {
        operation(0, {other}, produced, OperationKind::Gelu{}),
        attention(1, produced, other, other),
        attention(2, produced, other, other),
    };
    EXPECT_EQ(direct_consumer_layouts(queries, 0, produced, output, config),
              std::vector<Layout>{Layout::attention_query(2, 8)});

    // Here the key and value positions matter: 100 rows are 2 blocks of 64, so 2 partitions
    // although each head has 8 tiles.
    const std::vector<Operation> key_value = {
        operation(0, {other}, produced, OperationKind::Gelu{}),
        attention(1, other, produced, produced),
    };
    EXPECT_EQ(direct_consumer_layouts(key_value, 0, produced, output, config),
              (std::vector<Layout>{Layout::attention_key(2, 2),
                                   Layout::attention_block_major_key_value(2, 2)}));
    // Operations before the producer are not consumers.
    EXPECT_TRUE(direct_consumer_layouts(key_value, 1, produced, output, config).empty());
}

TEST(DirectConsumerLayouts, NothingWithoutF16AttentionOrPartitions) {
    const std::vector<Operation> source = {
        operation(0, {other}, produced, OperationKind::Gelu{}),
        attention(1, produced, produced, produced),
    };
    const config::PipelineConfig config(16);
    // Attention remains permitted, but only in F32, which is enough to suppress the hints.
    const config::PipelineConfig no_f16 =
        config.with_search_domain(config.search_domain.with_operator_precisions(
            config::OperatorClass::Attention, {Precision::f32()}));
    EXPECT_TRUE(direct_consumer_layouts(source, 0, produced, {2, 100, 64}, no_f16).empty());
    // Zero rows leave zero query and key partitions.
    EXPECT_TRUE(direct_consumer_layouts(source, 0, produced, {2, 0, 64}, config).empty());
    // 32 heads on 16 tiles leave 16 / 32 = 0 tiles per head.
    EXPECT_TRUE(direct_consumer_layouts(source, 0, produced, {32, 100, 64}, config).empty());
    // Zero heads must return before the tile count is divided by them.
    EXPECT_TRUE(direct_consumer_layouts(source, 0, produced, {0, 100, 64}, config).empty());
    // 70000 heads do not fit in 16 bits. Unlike rows, heads are rejected and not saturated.
    EXPECT_TRUE(direct_consumer_layouts(source, 0, produced, {70000, 100, 64}, config).empty());
    // A value of rank 1 has heads but no row extent to read.
    EXPECT_TRUE(direct_consumer_layouts(source, 0, produced, {2}, config).empty());
}

TEST(DirectConsumerLayouts, RowsBeyondSixteenBitsSaturate) {
    const std::vector<Operation> source = {
        operation(0, {other}, produced, OperationKind::Gelu{}),
        attention(1, produced, produced, other),
    };
    // A single head owns all 65535 tiles, so the row count and not the tile count limits the keys:
    // 70000 / 64 rounds up to 1094. The query count is where 70000 saturates to 65535.
    const config::PipelineConfig config(65535);
    EXPECT_EQ(
        direct_consumer_layouts(source, 0, produced, {1, 70000, 64}, config),
        (std::vector<Layout>{Layout::attention_query(1, 65535), Layout::attention_key(1, 1094)}));
}

TEST(GroupedOutputLayout, OnlyASingleUseSplitDividingTheColumns) {
    const Operation gemm = operation(0, {other, other}, produced, OperationKind::Gemm{});
    // Reads the value under test and leaves the head count open, since that is what the cases
    // below vary.
    const auto split = [](std::uint32_t heads) {
        return operation(1, {produced}, ValueId(3), OperationKind::SplitHeads{{heads}});
    };
    const std::map<ValueId, std::size_t> once = {{produced, 1}};
    const TensorShape output{8, 96};

    const std::vector<Operation> four = {gemm, split(4)};
    EXPECT_EQ(grouped_output_layout(four, 0, gemm, output, once),
              (GroupedOutputLayout{.groups = 4, .physical_lane_multiple = 16}));
    // 96 columns do not divide into 5 heads.
    const std::vector<Operation> five = {gemm, split(5)};
    EXPECT_EQ(grouped_output_layout(five, 0, gemm, output, once), std::nullopt);
    const std::vector<Operation> zero = {gemm, split(0)};
    EXPECT_EQ(grouped_output_layout(zero, 0, gemm, output, once), std::nullopt);

    const std::vector<Operation> twice = {
        gemm, split(4), operation(2, {produced, other}, ValueId(4), OperationKind::Add{})};
    // The use count of 2 alone rejects this, even though the first reader is a suitable split.
    EXPECT_EQ(grouped_output_layout(twice, 0, gemm, output, {{produced, 2}}), std::nullopt);
    // A value absent from the use map gives no grouping.
    EXPECT_EQ(grouped_output_layout(four, 0, gemm, output, {}), std::nullopt);

    // The map still claims a single use here, so the count passes and the first reader in the list
    // decides. That is the Gelu, and the later split is not considered.
    const std::vector<Operation> gelu_first = {
        gemm, operation(1, {produced}, ValueId(3), OperationKind::Gelu{}), split(4)};
    EXPECT_EQ(grouped_output_layout(gelu_first, 0, gemm, output, once), std::nullopt);
}

TEST(OperatorAcceptsInputLayout, FollowsTheKindAndThePermittedPrecisions) {
    const config::PipelineConfig config(4);
    // An empty precision list for Gelu only; the other operator classes keep their defaults.
    const config::PipelineConfig no_gelu = config.with_search_domain(
        config.search_domain.with_operator_precisions(config::OperatorClass::Gelu, {}));
    struct Case {
        OperationKind kind;
        std::size_t input;
        bool expected;
    };
    // Each accepting kind is paired with the first input index it refuses, which fixes the upper
    // bound: 1 for Gelu and SplitHeads, 2 for Add. The remaining kinds refuse even input 0.
    const std::vector<Case> cases = {
        {OperationKind::Gelu{}, 0, true},       {OperationKind::Gelu{}, 1, false},
        {OperationKind::Add{}, 1, true},        {OperationKind::Add{}, 2, false},
        {OperationKind::SplitHeads{}, 0, true}, {OperationKind::SplitHeads{}, 1, false},
        {OperationKind::Gemm{}, 0, false},      {OperationKind::FlashAttention{}, 0, false},
        {OperationKind::Repeat{}, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(operator_accepts_input_layout(c.kind, c.input, config), c.expected)
            << fmt::format("{} input {}", c.kind.value.index(), c.input);
    // The same kind and input are accepted in the table above, so the empty precision list is what
    // changes the answer.
    EXPECT_FALSE(operator_accepts_input_layout(OperationKind::Gelu{}, 0, no_gelu));
}

}  // namespace
}  // namespace zelk::codegen::mid
