#include "zelk/codegen/low/word_exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/test_graph.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {
namespace {

namespace log = support::log;
using storage::ByteSpan;

// Hand-made shards of one tile, each a whole tensor.
struct Shards {
    LoweringState state;

    LowShardId add(TensorShape shape, ElementOrder order = ElementOrder::row_major(),
                   std::uint32_t padding = 0) {
        TensorRegion region;
        for (std::size_t axis = 0; axis < shape.rank(); ++axis)
            region.extents.push_back(
                {static_cast<std::uint16_t>(axis), 0, shape[axis], shape[axis]});
        region.extents.back().physical_end += padding;
        return *state.push_shard(LowShard{
            .id = LowShardId(0),
            .tile = 0,
            .tensor_type =
                TensorType(std::move(shape), Precision::f16(),
                           Layout{order, TensorTiling::replicated(1), MemoryClass::Standard}),
            .extents = std::move(region),
            .definition = ShardDefinition::Staging{}});
    }

    // The whole shard, or the range [start, end) of its only axis.
    ShardView view(LowShardId id,
                   std::optional<std::pair<std::uint32_t, std::uint32_t>> range = {}) {
        ShardView view = state.full_view(id);
        if (range) view.extents[0] = {0, range->first, range->second, range->second};
        return view;
    }

    ViewMapping whole(LowShardId source, LowShardId destination) {
        return {view(source), view(destination)};
    }

    std::optional<std::uint64_t> fragments(const std::vector<ViewMapping>& mappings) {
        const auto counted = mapping_word_exchange_fragments(state, mappings);
        if (!counted) {
            ADD_FAILURE() << support::debug_form(counted.error());
            return std::nullopt;
        }
        return *counted;
    }
};

TEST(WordExchangeFragments, CountsRunsContiguousInBothShardsCutAtTheLargestTransfer) {
    Shards s;
    const LowShardId big_a = s.add({20000});
    const LowShardId big_b = s.add({20000});
    const LowShardId small = s.add({8});
    EXPECT_EQ(s.fragments({}), std::optional<std::uint64_t>(0));
    // 40000 bytes: 16592 + 16592 + 6816.
    EXPECT_EQ(s.fragments({s.whole(big_a, big_b)}), std::optional<std::uint64_t>(3));
    // Views holding no element add nothing.
    EXPECT_EQ(
        s.fragments({s.whole(big_a, big_b), {s.view(small, {{4, 4}}), s.view(small, {{2, 2}})}}),
        std::optional<std::uint64_t>(3));

    // Eight 64-byte rows: one span in a row-major [8, 32], eight in a [8, 64].
    const LowShardId narrow = s.add({8, 32});
    const LowShardId wide = s.add({8, 64});
    ShardView rows = s.view(wide);
    rows.extents[1] = {1, 0, 32, 32};
    EXPECT_EQ(s.fragments({{s.view(narrow), rows}}), std::optional<std::uint64_t>(8));
}

TEST(WordExchangeFragments, PiecesThatAreNotWholeWordsOrUnequalCannotBeExchanged) {
    Shards s;
    const LowShardId three = s.add({1, 3});
    const LowShardId eight = s.add({8});
    const LowShardId two = s.add({2});
    const LowShardId thirty_two = s.add({32});
    const LowShardId thirty = s.add({30});
    struct Case {
        const char* name;
        ViewMapping mapping;
        const char* aligned;
        const char* source_bytes;
        const char* destination_bytes;
    };
    const std::vector<Case> cases = {
        {"six bytes", s.whole(three, three), "false", "6", "6"},
        {"offset two", {s.view(eight, {{1, 3}}), s.view(two)}, "false", "4", "4"},
        {"64 against 60 bytes", s.whole(thirty_two, thirty), "true", "64", "60"},
    };
    for (const Case& test : cases) {
        log::CaptureReceiver capture;
        const log::ScopedReceiver installed(capture);
        EXPECT_EQ(s.fragments({s.whole(eight, eight), test.mapping}), std::nullopt) << test.name;
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 1u) << test.name;
        EXPECT_EQ(events[0].level, log::Level::Trace);
        EXPECT_EQ(events[0].message, "deferred logical fragment cannot be exchanged directly");
        EXPECT_EQ(events[0].field("aligned"), test.aligned) << test.name;
        EXPECT_EQ(events[0].field("source_bytes"), test.source_bytes) << test.name;
        EXPECT_EQ(events[0].field("destination_bytes"), test.destination_bytes) << test.name;
    }
}

TEST(WordExchangeFragments, EmptyChunksAndUnfinishedListsAreNoFragments) {
    const std::vector<ByteSpan> sixteen{{0, 16}};
    EXPECT_EQ(word_fragments(std::vector<ByteSpan>{{0, 8}, {32, 8}}, sixteen, 16592),
              std::optional<std::uint64_t>(2));
    EXPECT_EQ(word_fragments(std::vector<ByteSpan>{{0, 0}, {0, 16}}, sixteen, 16592), std::nullopt);
    EXPECT_EQ(word_fragments(std::vector<ByteSpan>{{0, 16}, {32, 4}}, sixteen, 16592),
              std::nullopt);
}

TEST(WordExchangeChoice, DirectWordsMustCostStrictlyLessThanPacking) {
    Shards s;
    const LowShardId word = s.add({8});
    const std::vector<ViewMapping> two_fragments{s.whole(word, word), s.whole(word, word)};
    const ElementOrder panels = ElementOrder::amp(AmpOrder::TransposedRight);
    struct Case {
        const char* name;
        LowShardId destination;
        std::vector<ViewMapping> mappings;
        bool direct;
        const char* fragment_cycles;
        const char* packed_cycles;
    };
    const std::vector<Case> cases = {
        // Row-major needs no packing.
        {"row major", s.add({1, 103}), two_fragments, false, "320", "0"},
        // 3 cycles per element + 11: 320 ties with two fragments, 323 does not.
        {"tie", s.add({1, 103}, panels), two_fragments, false, "320", "320"},
        {"one more element", s.add({1, 104}, panels), two_fragments, true, "320", "323"},
        // 4800 padded bytes cost a zero fill of 11 + 100 cycles.
        {"padded, no mappings",
         s.add({40, 50}, ElementOrder::amp(AmpOrder::Left), 10),
         {},
         true,
         "111",
         "9611"},
    };
    for (const Case& test : cases) {
        log::CaptureReceiver capture;
        const log::ScopedReceiver installed(capture);
        const auto direct =
            mappings_benefit_from_word_exchange(s.state, test.mappings, test.destination);
        ASSERT_TRUE(direct.has_value()) << test.name;
        EXPECT_EQ(*direct, test.direct) << test.name;
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 1u) << test.name;
        EXPECT_EQ(events[0].message, "selected logical conversion materialization");
        EXPECT_EQ(events[0].field("fragment_cycles"), test.fragment_cycles) << test.name;
        EXPECT_EQ(events[0].field("packed_cycles"), test.packed_cycles) << test.name;
    }

    // Mappings that cannot go as words answer false without pricing.
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    const LowShardId three = s.add({1, 3});
    const auto direct = mappings_benefit_from_word_exchange(
        s.state, std::vector{s.whole(three, three)}, s.add({1, 104}, panels));
    ASSERT_TRUE(direct.has_value());
    EXPECT_FALSE(*direct);
    EXPECT_EQ(capture.events().size(), 1u);
}

// A piece whose logical runs are single elements of a block-major source is
// received whole in the source's order where the messages it saves pay for
// the bytes the whole shard adds; row-major sources, pairings of views stored
// in one order and pieces of a few elements travel as they are.
TEST(PieceScattersInExchange, WholeCopiesReplaceElementMessagesWhereTheyCostLess) {
    LoweringState state;
    state.tile_count = 2;
    const auto shard = [&](std::uint16_t tile, std::uint32_t rows, ElementOrder order,
                           std::uint32_t columns = 16) {
        return *state.push_shard(LowShard{
            .id = LowShardId(0),
            .tile = tile,
            .tensor_type = TensorType(TensorShape{rows, columns}, Precision::f32(),
                                      Layout{order, TensorTiling::replicated(1),
                                             MemoryClass::Standard}),
            .extents = TensorRegion{{{0, 0, rows, rows}, {1, 0, columns, columns}}},
            .definition = ShardDefinition::Staging{}});
    };
    const auto rows = [&](LowShardId id, std::uint32_t start, std::uint32_t end) {
        ShardView view = state.full_view(id);
        view.extents.extents.front() = {0, start, end, end};
        return view;
    };
    const ElementOrder row_major = ElementOrder::row_major();
    const ElementOrder blocks = ElementOrder::block_major(BlockMajorOrder::matrix(256, 16));
    const LowShardId block_source = shard(1, 256, blocks);
    const LowShardId row_source = shard(1, 256, row_major);
    const LowShardId staging = shard(0, 64, row_major);
    const LowShardId two_rows = shard(0, 2, row_major);
    const LowShardId same_order = shard(0, 256, blocks);
    const ElementOrder blocks_of_64 = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
    const LowShardId wide_source = shard(1, 256, blocks_of_64, 32);
    const LowShardId head = shard(0, 64, blocks_of_64);
    struct Case {
        const char* name;
        ShardView source;
        ShardView destination;
        ExchangeOrder order;
        bool scatters;
    };
    const ShardView into_staging = state.full_view(staging);
    const std::vector<Case> cases = {
        // 1,024 messages of 4 bytes against one of 16 KiB.
        {"a quarter of block-major panels", rows(block_source, 64, 128), into_staging,
         ExchangeOrder::Semantic{}, true},
        // 32 messages cost 5,152 cycles, the whole shard 4,256; 16 cost 2,576.
        {"two rows of them", rows(block_source, 0, 2), state.full_view(two_rows),
         ExchangeOrder::Semantic{}, true},
        {"one row of them", rows(block_source, 0, 1), rows(two_rows, 0, 1),
         ExchangeOrder::Semantic{}, false},
        {"row-major rows", rows(row_source, 64, 128), into_staging, ExchangeOrder::Semantic{},
         false},
        {"paired in storage", rows(block_source, 64, 128), into_staging,
         ExchangeOrder::Physical{}, false},
        {"both stored in the same order", rows(block_source, 64, 128), rows(same_order, 0, 64),
         ExchangeOrder::Semantic{}, false},
        // Columns 8..24 straddle two column blocks: one order, another phase.
        {"one order at another column phase",
         ShardView{wide_source, TensorRegion{{{0, 64, 128, 128}, {1, 8, 24, 24}}}},
         state.full_view(head), ExchangeOrder::Semantic{}, true},
    };
    for (const Case& test : cases) {
        const auto scatters =
            piece_scatters_in_exchange(state, test.source, test.destination, test.order);
        ASSERT_TRUE(scatters.has_value()) << test.name;
        EXPECT_EQ(*scatters, test.scatters) << test.name;
    }
}

// Shards on one tile whose views differ in one thing their bytes depend on:
// the same shards in every state, so their ids agree.
struct ViewKinds {
    LoweringState state;
    LowShardId six;         // F16 [2, 8], row-major, columns [0, 6)
    LowShardId five;        // the same, columns [0, 5)
    LowShardId shifted;     // the same, columns [1, 7)
    LowShardId five_f32;    // F32 otherwise alike
    LowShardId rows;        // F16 [32, 32], row-major
    LowShardId panels;      // the same in the matrix unit's transposed left order
    LowShardId two_by_two;  // F16 [2, 2], row-major
    LowShardId two_by_three;

    ViewKinds() {
        const ElementOrder row_major = ElementOrder::row_major();
        six = add({2, 8}, 6, Precision::f16(), row_major);
        five = add({2, 8}, 5, Precision::f16(), row_major);
        shifted = add({2, 8}, 6, Precision::f16(), row_major, 1);
        five_f32 = add({2, 8}, 5, Precision::f32(), row_major);
        rows = add({32, 32}, 32, Precision::f16(), row_major);
        panels = add({32, 32}, 32, Precision::f16(), ElementOrder::amp(AmpOrder::TransposedLeft));
        two_by_two = add({2, 2}, 2, Precision::f16(), row_major);
        two_by_three = add({2, 3}, 3, Precision::f16(), row_major);
    }

    LowShardId add(TensorShape shape, std::uint32_t columns, Precision precision,
                   ElementOrder order, std::uint32_t first_column = 0) {
        const std::uint32_t end = first_column + columns;
        const TensorRegion region{ShardExtent{0, 0, shape[0], shape[0]},
                                  ShardExtent{1, first_column, end, end}};
        return *state.push_shard(LowShard{
            .id = LowShardId(0),
            .tile = 0,
            .tensor_type =
                TensorType(std::move(shape), precision,
                           Layout{order, TensorTiling::replicated(1), MemoryClass::Standard}),
            .extents = region,
            .definition = ShardDefinition::Staging{}});
    }

    // Rows [0, row_end) and columns [start, end) of `id`.
    [[nodiscard]] ShardView view(LowShardId id, std::uint32_t start, std::uint32_t end,
                                 std::uint32_t row_end = 2) const {
        ShardView view = state.full_view(id);
        view.extents.extents[0] = {0, 0, row_end, row_end};
        view.extents.extents.back() = {1, start, end, end};
        return view;
    }
};

// Whether a view, or a transfer when `destination` is set, is whole words:
// "true", "false" or the error's debug form.
struct WordQuery {
    ShardView source;
    std::optional<ShardView> destination;
    bool semantic = true;

    [[nodiscard]] std::string ask(const LoweringState& state) const {
        const auto answer =
            destination
                ? transfer_in_whole_words(state, source, *destination,
                                          semantic ? ExchangeOrder{ExchangeOrder::Semantic{}}
                                                   : ExchangeOrder{ExchangeOrder::Physical{}})
                : view_in_whole_words(state, source);
        if (!answer) return support::debug_form(answer.error());
        return *answer ? "true" : "false";
    }
};

// Each kind of view keeps one entry, numbered as first met, where it was
// made however many views come after it; views of other shards of one kind
// at the same place in them share it.
TEST(WordMemo, ViewsKeepTheirEntriesAsTheMemoGrows) {
    ViewKinds k;
    WordMemo& memo = k.state.word_memo;
    const LowShard& six = k.state.shard(k.six);
    const LowShard& shifted = k.state.shard(k.shifted);
    std::vector<WordMemo::View*> entries;
    // Every box of rows [0, 2) and columns [a, b) of the six columns, then of
    // the 32 x 32 shard's rows: 21 + 528 kinds.
    const auto boxes = [](const LowShard& shard, std::uint32_t width) {
        std::vector<TensorRegion> result;
        for (std::uint32_t a = 0; a < width; ++a)
            for (std::uint32_t b = a + 1; b <= width; ++b) {
                TensorRegion box = shard.extents;
                box[1].start += a;
                box[1].logical_end = box[1].physical_end = shard.extents[1].start + b;
                result.push_back(box);
            }
        return result;
    };
    const std::vector<TensorRegion> six_boxes = boxes(six, 6);
    const std::vector<TensorRegion> row_boxes = boxes(k.state.shard(k.rows), 32);
    for (const TensorRegion& box : six_boxes) entries.push_back(memo.view(six, box));
    for (const TensorRegion& box : row_boxes)
        entries.push_back(memo.view(k.state.shard(k.rows), box));
    for (std::size_t at = 0; at < entries.size(); ++at) {
        ASSERT_NE(entries[at], nullptr);
        EXPECT_EQ(entries[at]->id, at);
    }
    for (std::size_t at = 0; at < six_boxes.size(); ++at)
        EXPECT_EQ(memo.view(six, six_boxes[at]), entries[at]);
    for (std::size_t at = 0; at < row_boxes.size(); ++at)
        EXPECT_EQ(memo.view(k.state.shard(k.rows), row_boxes[at]), entries[six_boxes.size() + at]);
    // The shifted shard is six's kind one column on: its views are six's.
    for (std::size_t at = 0; at < six_boxes.size(); ++at) {
        TensorRegion box = six_boxes[at];
        ++box[1].start;
        ++box[1].logical_end;
        ++box[1].physical_end;
        EXPECT_EQ(memo.view(shifted, box), entries[at]);
    }
    // A box before its shard's start has no entry.
    TensorRegion before = shifted.extents;
    before[1].start = 0;
    EXPECT_EQ(memo.view(shifted, before), nullptr);
}

// The state keeps the whole-word answers per kind of view and transfer: asked
// after a view that differs in one part of its kind, each answers as on a
// fresh state.
TEST(WordMemo, ViewsDifferingInOnePartOfTheirKindAnswerApart) {
    const ViewKinds k;
    struct Case {
        const char* name;
        WordQuery first;
        WordQuery second;
    };
    const std::vector<Case> cases = {
        {"shard box", {k.view(k.six, 0, 2), {}, true}, {k.view(k.five, 0, 2), {}, true}},
        {"view box", {k.view(k.six, 0, 2), {}, true}, {k.view(k.six, 1, 3), {}, true}},
        {"where the box lies in its shard",
         {k.view(k.shifted, 1, 3), {}, true},
         {k.view(k.six, 1, 3), {}, true}},
        {"precision", {k.view(k.five_f32, 0, 1), {}, true}, {k.view(k.five, 0, 1), {}, true}},
        {"order", {k.view(k.rows, 0, 2, 1), {}, true}, {k.view(k.panels, 0, 2, 1), {}, true}},
        {"transfer destination",
         {k.view(k.six, 0, 2), k.state.full_view(k.two_by_two), true},
         {k.view(k.six, 0, 2), k.view(k.two_by_three, 0, 2), true}},
        {"transfer order",
         {k.state.full_view(k.panels), k.state.full_view(k.rows), false},
         {k.state.full_view(k.panels), k.state.full_view(k.rows), true}},
    };
    ViewKinds warm;
    for (const Case& test : cases) {
        const std::string first = test.first.ask(ViewKinds().state);
        const std::string second = test.second.ask(ViewKinds().state);
        ASSERT_NE(first, second) << test.name;
        EXPECT_EQ(test.first.ask(warm.state), first) << test.name;
        EXPECT_EQ(test.second.ask(warm.state), second) << test.name;
        EXPECT_EQ(test.first.ask(warm.state), first) << test.name;
    }

    // A shard changed in place is a new kind.
    const WordQuery columns{k.view(k.six, 0, 2), {}, true};
    ASSERT_EQ(columns.ask(warm.state), "true");
    warm.state.shards[k.six.index()].extents = warm.state.shard(k.five).extents;
    EXPECT_EQ(columns.ask(warm.state), "false");

    // A view outside its shard fails, and is logged, every time it is asked.
    const WordQuery outside{k.view(k.six, 0, 7), {}, true};
    for (int asked = 0; asked < 2; ++asked) {
        log::CaptureReceiver capture;
        const log::ScopedReceiver installed(capture);
        EXPECT_EQ(outside.ask(warm.state),
                  support::debug_form(LowLoweringError(storage::StorageError::InvalidView{})));
        EXPECT_EQ(capture.events().size(), 1u);
    }
}

// A remote piece goes as it is when the phase pairs it in whole words, else
// it is cut out of a copy received once per tile: of its box widened to whole
// words, or of the whole shard where the widened box would be the shard.
TEST(ReceiveWholeSource, PiecesInsideWordsAreCutFromOneCopyPerTile) {
    LoweringState state;
    state.tile_count = 3;
    const auto shard = [&](std::uint16_t tile, TensorShape shape, ElementOrder order) {
        TensorRegion region;
        for (std::size_t axis = 0; axis < shape.rank(); ++axis)
            region.extents.push_back(
                {static_cast<std::uint16_t>(axis), 0, shape[axis], shape[axis]});
        return *state.push_shard(LowShard{
            .id = LowShardId(0),
            .tile = tile,
            .tensor_type =
                TensorType(std::move(shape), Precision::f16(),
                           Layout{order, TensorTiling::replicated(1), MemoryClass::Standard}),
            .extents = std::move(region),
            .definition = ShardDefinition::Staging{}});
    };
    const auto columns = [&](LowShardId id, std::uint32_t start, std::uint32_t end) {
        ShardView view = state.full_view(id);
        view.extents.extents.back() = {1, start, end, end};
        return view;
    };
    const ElementOrder row_major = ElementOrder::row_major();
    const LowShardId six = shard(1, {2, 6}, row_major);
    const LowShardId three = shard(1, {1, 3}, row_major);
    const LowShardId on_0 = shard(0, {2, 3}, row_major);
    const LowShardId also_on_0 = shard(0, {2, 3}, row_major);
    const LowShardId on_2 = shard(2, {2, 3}, row_major);
    const LowShardId word_on_0 = shard(0, {2, 2}, row_major);
    const LowShardId three_on_0 = shard(0, {1, 3}, row_major);
    const LowShardId five_on_0 = shard(0, {2, 5}, row_major);

    struct Case {
        const char* name;
        ShardView source;
        LowShardId destination;
        bool piece_travels;
        // The columns of `six` received, or none when the piece goes as it is.
        std::optional<std::pair<std::uint32_t, std::uint32_t>> received;
        // The copies after the call.
        std::size_t receipts;
    };
    const std::vector<Case> cases = {
        {"whole words", columns(six, 0, 2), word_on_0, true, std::nullopt, 0},
        {"inside words", columns(six, 3, 6), on_0, false, std::pair{2u, 6u}, 1},
        {"same shard, same tile, another box", columns(six, 0, 3), also_on_0, false,
         std::pair{0u, 4u}, 2},
        {"same shard, another tile", columns(six, 3, 6), on_2, false, std::pair{2u, 6u}, 3},
        {"whole words told to travel but paired inside words", columns(six, 0, 3), on_0, true,
         std::pair{0u, 4u}, 3},
        {"a shard that is not whole words either", state.full_view(three), three_on_0, false,
         std::nullopt, 3},
        {"a box widened to the whole shard", columns(six, 1, 6), five_on_0, false,
         std::pair{0u, 6u}, 4},
        {"a whole copy serves every piece", columns(six, 3, 6), on_0, false, std::pair{0u, 6u},
         4},
    };
    TransferMap transfers;
    WholeReceipts receipts;
    for (const Case& test : cases) {
        const auto cut =
            receive_whole_source(state, test.source, state.full_view(test.destination),
                                 test.piece_travels, ExchangeOrder::Semantic{}, transfers,
                                 receipts);
        ASSERT_TRUE(cut.has_value()) << test.name;
        EXPECT_EQ(receipts.size(), test.receipts) << test.name;
        if (!test.received) {
            EXPECT_FALSE(cut->has_value()) << test.name;
            continue;
        }
        ASSERT_TRUE(cut->has_value()) << test.name;
        const LowShard& copy = state.shard((*cut)->shard);
        EXPECT_EQ(copy.tile, state.shard(test.destination).tile) << test.name;
        const ShardView box = columns(six, test.received->first, test.received->second);
        EXPECT_EQ(copy.extents, box.extents) << test.name;
        EXPECT_EQ((*cut)->extents, test.source.extents) << test.name;
        const auto sent = transfers.find(box);
        ASSERT_NE(sent, transfers.end()) << test.name;
        EXPECT_EQ(std::ranges::count(sent->second, state.full_view(copy.id)), 1) << test.name;
    }
    // One transfer per box, to each tile that receives it.
    ASSERT_EQ(transfers.size(), 3u);
    EXPECT_EQ(transfers[columns(six, 2, 6)].size(), 2u);
    EXPECT_EQ(transfers[columns(six, 0, 4)].size(), 1u);
    EXPECT_EQ(transfers[state.full_view(six)].size(), 1u);
}

}  // namespace
}  // namespace zelk::codegen::low
