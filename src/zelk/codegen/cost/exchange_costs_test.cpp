#include "zelk/codegen/cost/exchange_costs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/conversion/random_layouts.hpp"
#include "zelk/codegen/cost/memoized.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/tile/program_lowering.hpp"

namespace zelk::codegen::cost {
namespace {

using estimate::ExchangeEndpointTraffic;

constexpr std::uint64_t unreadable = (std::uint64_t{1} << 61) - 1;

TensorType row_major(TensorShape shape, std::uint16_t tiles = 1) {
    return TensorType(std::move(shape), Precision::f16(),
                      Layout::row_major(TensorTiling::sharded(TensorAxis::from_start(0), tiles)));
}

OperatorRequirements requirements_for(std::span<const TensorType> inputs,
                                      const TensorType& output) {
    OperatorRequirements requirements{.inputs = {},
                                      .output = OperandRequirement(output.format, 8),
                                      .output_aliasing = OutputAliasing::Fresh{},
                                      .memory_space = {}};
    for (const TensorType& input : inputs) requirements.inputs.emplace_back(input.format, 8);
    return requirements;
}

OperatorDispatch attention(AttentionBlocking blocking) {
    return OperatorDispatch::Attention{AttentionPlan{
        .kernel = {Precision::f16(), AccumulationPrecision::F32, GemmWeightLoad::Standard},
        .blocking = blocking,
        .padding = {64, 64}}};
}

const MidOperator flash_operator =
    MidOperator::FlashAttention{AttentionOptions{}, AccumulationPrecision::F32};

TEST(ExchangeEndpoints, TheBusierDirectionDecides) {
    const ExchangeEndpointTraffic traffic = ExchangeEndpointTraffic::from_maxima(1000, 400, 1, 1);
    EXPECT_EQ(exchange_endpoint_cycles(traffic, 2), 250u + 1200u);
    EXPECT_EQ(exchange_endpoint_cycles(ExchangeEndpointTraffic::from_maxima(400, 1000, 1, 1), 2),
              1450u);
    EXPECT_EQ(exchange_endpoint_cycles(traffic, 0), 0u);
    EXPECT_EQ(exchange_endpoint_cycles(ExchangeEndpointTraffic{}, 3), 0u);
    // Fragments without payload move nothing.
    EXPECT_EQ(exchange_endpoint_cycles(ExchangeEndpointTraffic::from_maxima(0, 0, 5, 5), 3), 0u);
    EXPECT_EQ(exchange_endpoint_cycles(traffic, std::uint64_t{1} << 62),
              std::numeric_limits<std::uint64_t>::max());
}

TEST(ExchangeEndpoints, FootprintCountsChunksPhasesAndFragments) {
    // 40000 bytes make 3 chunks of 16592.
    EXPECT_EQ(exchange_endpoint_footprint(ExchangeEndpointTraffic::from_maxima(40000, 10, 2, 1), 1),
              (ExchangeFootprint{1, 3}));
    EXPECT_EQ(exchange_endpoint_footprint(ExchangeEndpointTraffic::from_maxima(10, 10, 7, 1), 2),
              (ExchangeFootprint{2, 7}));
    EXPECT_EQ(exchange_endpoint_footprint(ExchangeEndpointTraffic::from_maxima(10, 10, 1, 1), 5),
              (ExchangeFootprint{5, 5}));
    EXPECT_EQ(exchange_endpoint_footprint(ExchangeEndpointTraffic::from_maxima(40000, 10, 2, 1), 0),
              ExchangeFootprint{});
    EXPECT_EQ(exchange_endpoint_footprint(ExchangeEndpointTraffic::from_maxima(0, 0, 9, 9), 1),
              ExchangeFootprint{});
}

TEST(ExchangeEndpoints, TransitionSendsEachTilesLargestShardOverItsBus) {
    // 100 F16 elements on one tile, then over two tiles of 50.
    const TensorType one = row_major({100});
    const TensorType two = row_major({100}, 2);
    EXPECT_EQ(tensor_transition_endpoint_traffic(one, two),
              ExchangeEndpointTraffic::from_maxima(200, 100, 1, 1));
    EXPECT_EQ(tensor_transition_endpoint_traffic(two, one),
              ExchangeEndpointTraffic::from_maxima(200, 200, 1, 1));
    EXPECT_EQ(tensor_transition_endpoint_traffic(row_major({100}, 4), two),
              ExchangeEndpointTraffic::from_maxima(100, 100, 1, 1));
}

TEST(OperatorExchange, PointwiseAndSplitHeadsPlans) {
    const TavrCostModel model;
    const std::vector<TensorType> inputs = {row_major({2, 64})};
    const TensorType output = row_major({2, 64}, 2);
    const OperatorDispatch pointwise =
        OperatorDispatch::Pointwise{TileKernelSpec::Add{}, PointwiseInputMapping::TileLocal};
    const OperatorRequirements requirements = requirements_for(inputs, output);
    EXPECT_EQ(model.operator_exchange_cycles(MidOperator::Gelu{}, pointwise, requirements, inputs,
                                             output),
              0u);
    EXPECT_EQ(model.operator_exchange_footprint(MidOperator::Gelu{}, pointwise, requirements,
                                                inputs, output),
              ExchangeFootprint{});

    // One phase moving the 256-byte source into shards of 128 bytes.
    const MidOperator split = MidOperator::SplitHeads{SplitHeadsOptions{2}};
    const OperatorDispatch dispatch = OperatorDispatch::SplitHeads{};
    EXPECT_EQ(model.operator_exchange_cycles(split, dispatch, requirements, inputs, output),
              64u + 600u);
    EXPECT_EQ(model.operator_exchange_footprint(split, dispatch, requirements, inputs, output),
              (ExchangeFootprint{1, 1}));
    EXPECT_EQ(model.operator_exchange_cycles(split, dispatch, requirements, {}, output), 0u);
    EXPECT_EQ(model.operator_exchange_footprint(split, dispatch, requirements, {}, output),
              ExchangeFootprint{});
}

TEST(OperatorExchange, SplitHeadsAddsThePanelExchangeOfMatchingPanelOrders) {
    const TavrCostModel model;
    const Layout one_tile{ElementOrder::amp(AmpOrder::Left), TensorTiling::replicated(1),
                          MemoryClass::Standard};
    const std::vector<TensorType> inputs = {
        TensorType(TensorShape{1, 8, 48}, Precision::f16(), one_tile)};
    const TensorType output(TensorShape{2, 8, 24}, Precision::f16(), Layout::attention_query(2, 1));
    const OperatorRequirements requirements = requirements_for(inputs, output);
    // Transition: 768 bytes sent, 512 received, in one phase; panels: 3228.
    EXPECT_EQ(model.operator_exchange_cycles(MidOperator::SplitHeads{SplitHeadsOptions{2}},
                                             OperatorDispatch::SplitHeads{}, requirements, inputs,
                                             output),
              192u + 600u + 3228u);
}

Layout in_class(Layout layout, MemoryClass memory_class) {
    layout.memory_class = memory_class;
    return layout;
}

// x [1, 560, 240] on tile 0 split into 2 heads of 120 columns over 4 tiles,
// tile = head + 2 x half of the rows. Head 1 starts 8 columns into a source
// panel: its 15 pieces per row each send every row (2 x 280 x 15 = 8,400
// messages to tiles 1 and 3). Head 0 of rows 280-559 is cut every 8 rows,
// where panels of source and result alternate: 7 whole panels x 35 pieces,
// and the last 8 columns row by row (245 + 280 on tile 2). Tile 0 keeps its
// own piece. Words per message: 4 received, 3 sent row by row, 4 sent per panel.
TEST(SplitHeadsCode, CountsEveryPanelPieceAndFitsBelowTheSplitsShards) {
    const TensorType input(TensorShape{1, 560, 240}, Precision::f16(), Layout::amp_left_result(1));
    const TensorType query(TensorShape{2, 560, 120}, Precision::f16(),
                           Layout::attention_query(2, 2));
    ASSERT_EQ(input.format.layout.memory_class, MemoryClass::Interleaved);
    ASSERT_EQ(query.format.layout.memory_class, MemoryClass::Standard);
    const auto bytes = split_heads_panel_code_bytes(input, query);
    ASSERT_TRUE(bytes.has_value());
    // 8 bytes per two words, the RETURN included.
    const auto laid = [](std::uint64_t words) { return (words + 2) / 2 * 8; };
    EXPECT_EQ(*bytes, (std::vector<std::uint64_t>{laid(8400 * 3 + 245 * 4 + 280 * 3),
                                                  laid(4200 * 4), laid(525 * 4), laid(4200 * 4)}));
    // Tiles 1 and 3 hold result shards at the data base, 46,816 bytes above the code.
    EXPECT_EQ(target::TAVR_DATA_BASE - EXCHANGE_CODE_START, 46816u);
    EXPECT_FALSE(split_heads_code_fits(input, query));

    // With no standard shard of the split, a tile's code may run on to the
    // interleaved base.
    const TensorType interleaved(query.shape, Precision::f16(),
                                 in_class(query.format.layout, MemoryClass::Interleaved));
    EXPECT_TRUE(split_heads_code_fits(input, interleaved));
    // Not on the sending tile once it holds the input in standard memory:
    // its 108,088 bytes do not fit below it.
    const TensorType standard_input(input.shape, Precision::f16(),
                                    in_class(input.format.layout, MemoryClass::Standard));
    EXPECT_FALSE(split_heads_code_fits(standard_input, interleaved));

    // Fewer rows: tiles 1 and 3 receive 2 x 60 x 15 messages, 14,408 bytes.
    const TensorType fewer_rows(TensorShape{1, 120, 240}, Precision::f16(),
                                Layout::amp_left_result(1));
    const TensorType fewer_query(TensorShape{2, 120, 120}, Precision::f16(),
                                 Layout::attention_query(2, 2));
    EXPECT_EQ(split_heads_panel_code_bytes(fewer_rows, fewer_query)->at(1), laid(900 * 4));
    EXPECT_TRUE(split_heads_code_fits(fewer_rows, fewer_query));

    // Block-major results take another route: no panel count, the plan's
    // footprint is its transfer's.
    const TensorType block_major(query.shape, Precision::f16(),
                                 Layout::attention_block_major_key_value(2, 2));
    EXPECT_FALSE(split_heads_panel_code_bytes(input, block_major).has_value());
    EXPECT_TRUE(split_heads_code_fits(input, block_major));

    const TavrCostModel model;
    const MidOperator split = MidOperator::SplitHeads{SplitHeadsOptions{2}};
    const OperatorDispatch dispatch = OperatorDispatch::SplitHeads{};
    const std::vector<TensorType> inputs{input};
    EXPECT_EQ(model.operator_exchange_footprint(split, dispatch, requirements_for(inputs, query),
                                                inputs, query),
              (ExchangeFootprint{1, IMPOSSIBLE_COST}));
    EXPECT_EQ(
        model.operator_exchange_footprint(split, dispatch, requirements_for(inputs, block_major),
                                          inputs, block_major),
        exchange_endpoint_footprint(tensor_transition_endpoint_traffic(input, block_major), 1));
}

TEST(SplitHeadsCode, StartsWhereTheTileProgramStageLaysIt) {
    EXPECT_EQ(EXCHANGE_CODE_START, tile::EXCHANGE_CODE_BASE);
}

TEST(OperatorExchange, AttentionMovesKeyAndValuePanels) {
    const TavrCostModel model;
    // 1000 keys of 64 + 64 padded columns (8 panels per block); 100 query rows.
    const std::vector<TensorType> inputs = {row_major({1, 100, 64}), row_major({1, 1000, 64}),
                                            row_major({1, 1000, 64})};
    const TensorType output = row_major({1, 100, 64});
    const OperatorRequirements requirements = requirements_for(inputs, output);

    // Flash blocks of 128 keys: 8 blocks, 64 panels of 4096 bytes, halved over
    // two owners of 50 query rows and sent twice.
    const OperatorDispatch flash = attention(AttentionBlocking::Flash{50, 128});
    EXPECT_EQ(
        model.operator_exchange_footprint(flash_operator, flash, requirements, inputs, output),
        (ExchangeFootprint{10, 64}));
    EXPECT_EQ(model.operator_exchange_cycles(flash_operator, flash, requirements, inputs, output),
              262144u / 4 + 10 * 600);

    // Materialized: blocks of 64 keys in three phases.
    const OperatorDispatch materialized = attention(AttentionBlocking::Materialized{50, 1024});
    EXPECT_EQ(model.operator_exchange_footprint(flash_operator, materialized, requirements, inputs,
                                                output),
              (ExchangeFootprint{3, 128}));
    EXPECT_EQ(
        model.operator_exchange_cycles(flash_operator, materialized, requirements, inputs, output),
        262144u / 4 + 3 * 600);
}

TEST(OperatorExchange, AttentionWithoutReadableKeyOrOutput) {
    const TavrCostModel model;
    const OperatorDispatch flash = attention(AttentionBlocking::Flash{50, 128});
    const TensorType output = row_major({1, 100, 64});
    const std::vector<std::vector<TensorType>> cases = {
        {row_major({1, 100, 64})},
        {row_major({1, 100, 64}), row_major({1000})},
    };
    for (const std::vector<TensorType>& inputs : cases) {
        const OperatorRequirements requirements = requirements_for(inputs, output);
        EXPECT_EQ(
            model.operator_exchange_cycles(flash_operator, flash, requirements, inputs, output),
            unreadable);
        EXPECT_EQ(
            model.operator_exchange_footprint(flash_operator, flash, requirements, inputs, output),
            ExchangeFootprint{});
    }
    const std::vector<TensorType> inputs = {row_major({1, 100, 64}), row_major({1, 1000, 64})};
    EXPECT_EQ(model.operator_exchange_cycles(
                  flash_operator, flash, requirements_for(inputs, output), inputs, row_major({64})),
              unreadable);
}

ConversionMapping mapping(std::uint16_t source_tile, std::uint16_t destination_tile,
                          std::vector<std::uint32_t> row_bytes) {
    ConversionMapping result{.source_shard = source_tile,
                             .source_tile = source_tile,
                             .source_storage = {},
                             .destination_shard = destination_tile,
                             .destination_tile = destination_tile,
                             .destination_storage = {},
                             .region = {},
                             .copies = {}};
    std::uint32_t offset = 0;
    for (const std::uint32_t bytes : row_bytes) {
        result.copies.push_back(CopyGeometry{.source_offset = offset,
                                             .destination_offset = offset,
                                             .contiguous_axes = {0, 1},
                                             .repeated_axis = std::nullopt,
                                             .rows = 1,
                                             .row_bytes = bytes,
                                             .source_stride = 0,
                                             .destination_stride = 0});
        offset += bytes;
    }
    return result;
}

TEST(Rearrangement, LocalWorkFollowsTheStrategy) {
    const TavrCostModel model;
    const TensorShape shape{1000};
    const Layout from = Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(1), 2));
    const Layout to = Layout::row_major(TensorTiling::replicated(2));
    // One local piece of three copies on each tile.
    const std::vector<ConversionMapping> local = {mapping(0, 0, {100, 100, 100}),
                                                  mapping(1, 1, {100, 100, 100})};
    // Retiles copy the local bytes in three calls; staged transforms read and
    // write the whole destination, one call per piece.
    EXPECT_EQ(model.rearrangement_cost(shape, Precision::f16(), ConversionStrategy::DirectRetile,
                                       from, to, local),
              (CostEstimate{38 + 3 * 288, 0, {}}));
    EXPECT_EQ(
        model.rearrangement_cost(shape, Precision::f16(),
                                 ConversionStrategy::StageLogicalThenTransform, from, to, local),
        (CostEstimate{75 + 288, 0, {}}));

    // One remote piece of 40000 bytes: 3 chunks, one phase.
    const std::vector<ConversionMapping> remote = {mapping(0, 1, {40000})};
    EXPECT_EQ(model.rearrangement_cost(shape, Precision::f16(), ConversionStrategy::DirectLogical,
                                       from, to, remote),
              (CostEstimate{10600, 10600, {1, 3}}));
    EXPECT_EQ(model.rearrangement_cost(shape, Precision::f16(), ConversionStrategy::LocalKernel,
                                       from, to, remote),
              (CostEstimate{10000 + 288 + 10600, 10600, {1, 3}}));
    // Equal tilings leave no footprint, whatever moves.
    EXPECT_EQ(model.rearrangement_cost(shape, Precision::f16(), ConversionStrategy::DirectLogical,
                                       from, from, remote),
              (CostEstimate{10600, 10600, {}}));
    EXPECT_EQ(model.rearrangement_cost(shape, Precision::f16(), ConversionStrategy::DirectLogical,
                                       from, to, {}),
              CostEstimate{});
}

// Pricing from the traffic summed while planning gives the price of the
// planned mappings, through the memoizing wrapper too, and the same errors.
TEST(Rearrangement, TrafficPricingEqualsPricingTheMappings) {
    using namespace random_layouts;
    const TavrCostModel model;
    Random random(23);
    const std::vector<Precision> precisions = {Precision::f16(), Precision::f32()};
    for (int round = 0; round < 600; ++round) {
        const auto [shape, precision, from, to] = random_conversion(random, precisions);
        const ConversionStrategy strategy = layout_conversion_strategy(precision, from, to);
        const auto price = price_rearrangement(model, shape, precision, from, to, strategy);
        const auto mappings = plan_conversion_mappings(shape, precision, from, to, strategy);
        ASSERT_EQ(price.has_value(), mappings.has_value());
        if (!mappings) {
            EXPECT_EQ(price.error(), mappings.error());
            continue;
        }
        EXPECT_EQ(*price,
                  model.rearrangement_cost(shape, precision, strategy, from, to, *mappings));
        const MemoizedCostModel memoized(model, 12);
        const MemoizedCostModel planned(model, 12);
        EXPECT_EQ(price_rearrangement(memoized, shape, precision, from, to, strategy),
                  planned.rearrangement_cost(shape, precision, strategy, from, to, *mappings));
    }
}

}  // namespace
}  // namespace zelk::codegen::cost

namespace zelk::codegen::cost {
namespace {

// A search sets a candidate aside on this bound before pricing its
// conversions, and takes the wide route where it refuses the narrow one, so it
// must never exceed the priced footprint nor refuse a conversion that prices:
// compared over random conversions, with linear ownership, replicas and
// padding among them.
TEST(RearrangementFootprintBound, NeverExceedsThePricedFootprint) {
    random_layouts::Random random(51);
    const TavrCostModel model;
    std::size_t priced = 0;
    std::size_t bounded = 0;
    std::size_t exact = 0;
    std::size_t refused = 0;
    for (int round = 0; round < 3000; ++round) {
        const auto conversion =
            random_layouts::random_conversion(random, {Precision::f16(), Precision::f32()});
        const ConversionStrategy strategy =
            layout_conversion_strategy(conversion.precision, conversion.from, conversion.to);
        const auto price = price_rearrangement(model, conversion.shape, conversion.precision,
                                               conversion.from, conversion.to, strategy);
        const auto bounded_price = model.rearrangement_footprint_bound(
            conversion.shape, conversion.precision, strategy, conversion.from, conversion.to);
        SCOPED_TRACE(fmt::format("round {}: {} {} from {} to {}", round, conversion.shape,
                                 conversion.precision, conversion.from, conversion.to));
        if (!bounded_price.has_value()) {
            EXPECT_FALSE(price.has_value());
            ++refused;
            continue;
        }
        if (!price.has_value()) continue;
        const ExchangeFootprint& bound = *bounded_price;
        const ExchangeFootprint& footprint = price->exchange_footprint;
        EXPECT_LE(bound.phases, footprint.phases);
        EXPECT_LE(bound.maximum_transfer_chunks_per_tile,
                  footprint.maximum_transfer_chunks_per_tile);
        ++priced;
        if (bound.phases != 0) ++bounded;
        if (bound == footprint && bound.phases != 0) ++exact;
    }
    // The draws reach conversions that move data, and the bound, sampling one
    // tile and one source bus, often meets the price.
    EXPECT_GT(priced, 500u);
    EXPECT_GT(bounded, 200u);
    EXPECT_GT(exact, 120u);
    EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace zelk::codegen::cost
