/*
 * Checks how logical exchanges become physical transfers and how the resulting lists are then
 * adjusted, by comparing results with hand-worked addresses and word counts. Each test that needs
 * shards first places them in a fixture, since shard ids, sizes and base addresses come from
 * there, and then hands the fixture's program and placement to the function under test. Expected
 * failures are compared as error values. The tests of merging and of incoming bases build pending
 * transfers directly, without a program or placement, because those steps read only the list they
 * are given.
 */
#include "zelk/codegen/exchange/transfers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "zelk/codegen/exchange/test_fixtures.hpp"
#include "zelk/codegen/storage/view_spans.hpp"

namespace zelk::codegen::exchange {
namespace {

using E = ExchangeLoweringError;
using low::ExchangeOrder;
using low::LowShardId;
using target::MemoryElement;
using target::exchange::TransferEndpoint;
using testing::ExchangeFixture;

// The part of a pending transfer that most expectations compare. The source shard, source offset
// and touched memory elements are left out, so a test that cares about those has to look at the
// transfer itself.
struct Piece {
    std::uint32_t words;
    std::uint32_t source_address;
    std::vector<TransferEndpoint> destinations;
    friend bool operator==(const Piece&, const Piece&) = default;
};

// Keeps the order of the list, so comparing two results also checks the order in which the
// transfers were cut.
std::vector<Piece> pieces(const std::vector<PendingTransfer>& transfers) {
    std::vector<Piece> result;
    for (const PendingTransfer& transfer : transfers)
        result.push_back({transfer.physical.words, transfer.physical.source_address(),
                          transfer.physical.destinations});
    return result;
}

// The expectation is not fatal: on failure it prints the error, and the empty list returned then
// fails the caller's comparison too, without the missing value being read.
std::vector<Piece> prepared(const ExchangeFixture& fixture, const low::LogicalExchange& exchange) {
    auto transfers = prepare_transfer(fixture.program, fixture.placement, exchange);
    EXPECT_TRUE(transfers.has_value()) << support::debug_form(transfers.error());
    return transfers ? pieces(*transfers) : std::vector<Piece>{};
}

// 8 x 2 F32 matrices on tiles 0, 1 and 2: two row-major, and a blocked one
// that stores column 1 behind column 0.
struct F32Matrices {
    LowShardId source;
    LowShardId plain;
    LowShardId block;
};

// Each matrix holds 16 elements of 4 bytes, 64 bytes in all. Element (1, 1) lies at byte 4 * (1 *
// 2 + 1) = 12 in the row-major shards, but at 4 * (1 * 8 + 1) = 36 in the blocked one.
F32Matrices f32_matrices(ExchangeFixture& fixture) {
    const auto f32 = [&](std::uint16_t tile, std::uint32_t address, ElementOrder order) {
        return fixture.shard(tile, 8, 2, address, order, low::ShardDefinition::Staging{},
                             Precision::f32());
    };
    return {f32(0, 0x60000, ElementOrder::row_major()), f32(1, 0x61000, ElementOrder::row_major()),
            f32(2, 0x62000, ElementOrder::block_major(BlockMajorOrder::matrix(8, 2)))};
}

TEST(PrepareTransfer, SemanticExchangesGoLogicalOnlyWhenSomeDestinationOrderDiffers) {
    ExchangeFixture fixture(3);
    const auto [source, plain, block] = f32_matrices(fixture);
    const auto whole = [&](LowShardId id) { return fixture.whole(id); };

    // Both sides store their elements in the same order, so pairing by coordinates equals pairing
    // stored bytes, and the 64 bytes go as one transfer of 16 words.
    EXPECT_EQ(prepared(fixture, {whole(source), {whole(plain)}, ExchangeOrder::Semantic{}}),
              (std::vector<Piece>{{16, 0x60000, {{1, 0x61000}}}}));
    // Physical order pairs the stored bytes as they lie, even though the two element orders
    // differ, so this also stays a single transfer.
    EXPECT_EQ(prepared(fixture, {whole(source), {whole(block)}, ExchangeOrder::Physical{}}),
              (std::vector<Piece>{{16, 0x60000, {{2, 0x62000}}}}));
    // In logical order every element of the blocked destination is a span of
    // its own, and every destination moves element by element alike.
    std::vector<Piece> elementwise;
    // Walks the coordinates in row-major order. For i = 3, row 1 and column 1, the word comes from
    // byte 12 and lands at byte 12 of the plain shard and byte 36 of the blocked one.
    for (std::uint32_t i = 0; i < 16; ++i) {
        const std::uint32_t row = i / 2;
        const std::uint32_t column = i % 2;
        elementwise.push_back(
            {1, 0x60000 + 4 * i, {{1, 0x61000 + 4 * i}, {2, 0x62000 + 4 * (column * 8 + row)}}});
    }
    // The plain destination alone would take one transfer, but a transfer has one length for its
    // source and all its destinations, so the blocked destination forces one word at a time on
    // both.
    EXPECT_EQ(
        prepared(fixture, {whole(source), {whole(plain), whole(block)}, ExchangeOrder::Semantic{}}),
        elementwise);
}

// One blocked order on both sides, but the source's columns 1..3 straddle two
// column blocks where the destination's start at a block's edge: their stored
// orders differ, so the phase pairs them by coordinates too.
TEST(PrepareTransfer, SemanticExchangesOfOneOrderAtAnotherBlockPhaseGoLogical) {
    ExchangeFixture fixture(2);
    const ElementOrder blocks = ElementOrder::block_major(BlockMajorOrder::matrix(16, 2));
    // Four columns make two blocks of two columns each, so a two-column view can start either at a
    // block's edge or in the middle of a block.
    const LowShardId wide = fixture.shard(0, 16, 4, 0x60000, blocks,
                                          low::ShardDefinition::Staging{}, Precision::f32());
    const LowShardId narrow = fixture.shard(1, 16, 2, 0x61000, blocks,
                                            low::ShardDefinition::Staging{}, Precision::f32());
    // The expected offsets come from the storage layer's own function, so the test checks which
    // elements are paired and not the layout formula. Calling value() makes a failed lookup stop
    // the test instead of giving a wrong offset.
    const auto offset = [&](LowShardId id, std::uint32_t row, std::uint32_t column) {
        return storage::physical_byte_offset(blocks, Precision::f32(),
                                             fixture.whole(id).extents,
                                             std::vector<std::uint32_t>{row, column})
            .value();
    };
    // The view starts at the source's column 1, so destination column c is fed from source column
    // c + 1. Each of the 32 elements is expected as its own one-word transfer, in row-major order.
    std::vector<Piece> by_coordinates;
    for (std::uint32_t row = 0; row < 16; ++row)
        for (std::uint32_t column = 0; column < 2; ++column)
            by_coordinates.push_back({1, 0x60000 + offset(wide, row, column + 1),
                                      {{1, 0x61000 + offset(narrow, row, column)}}});
    // The box ends are exclusive: 1 to 3 takes columns 1 and 2, the last of the first block and
    // the first of the second.
    EXPECT_EQ(prepared(fixture, {ExchangeFixture::box(wide, 0, 16, 1, 3), {fixture.whole(narrow)},
                                 ExchangeOrder::Semantic{}}),
              by_coordinates);
    // At the same phase the stored bytes pair in step: two runs of 64 bytes.
    EXPECT_EQ(prepared(fixture, {ExchangeFixture::box(wide, 0, 16, 2, 4), {fixture.whole(narrow)},
                                 ExchangeOrder::Semantic{}}),
              (std::vector<Piece>{{32, 0x60000 + offset(wide, 0, 2), {{1, 0x61000}}}}));
}

TEST(PrepareTransfer, ChunksEndAtTheWordLimitAndAtEverySpanEnd) {
    ExchangeFixture fixture(2);
    const LowShardId big_source = fixture.bytes(0, 20000, 0x60000);
    const LowShardId big_destination = fixture.bytes(1, 20000, 0x70000);
    // 20000 bytes are 5000 words. The first transfer takes the limit of 4148 words, or 16592
    // bytes, and the second the remaining 852, starting 16592 bytes further on both sides.
    EXPECT_EQ(prepared(fixture, {fixture.whole(big_source),
                                 {fixture.whole(big_destination)},
                                 ExchangeOrder::Physical{}}),
              (std::vector<Piece>{{4148, 0x60000, {{1, 0x70000}}},
                                  {852, 0x60000 + 16592, {{1, 0x70000 + 16592}}}}));

    // Source rows of 40 bytes 64 apart, destination rows of 60 bytes 64 apart.
    const LowShardId rows40 = fixture.shard(0, 3, 64, 0x40000);
    const LowShardId rows60 = fixture.shard(1, 2, 64, 0x50000);
    // Both views hold 120 bytes. Source rows end after 40, 80 and 120 bytes of payload and
    // destination rows after 60 and 120, so the cuts fall at 40, 60, 80 and 120 and give 10, 5, 5
    // and 10 words.
    const auto transfers = prepare_transfer(fixture.program, fixture.placement,
                                            {ExchangeFixture::box(rows40, 0, 3, 0, 40),
                                             {ExchangeFixture::box(rows60, 0, 2, 0, 60)},
                                             ExchangeOrder::Physical{}});
    ASSERT_TRUE(transfers.has_value()) << support::debug_form(transfers.error());
    // The third piece resumes 20 bytes into the second source row, at 64 + 20 = 0x54, because the
    // first destination row filled up there and the next one starts at 0x40.
    EXPECT_EQ(pieces(*transfers), (std::vector<Piece>{{10, 0x40000, {{1, 0x50000}}},
                                                      {5, 0x40040, {{1, 0x50028}}},
                                                      {5, 0x40054, {{1, 0x50040}}},
                                                      {10, 0x40080, {{1, 0x50054}}}}));
    std::vector<std::uint32_t> offsets;
    for (const PendingTransfer& transfer : *transfers) {
        offsets.push_back(transfer.source_offset);
        EXPECT_EQ(transfer.source_shard, rows40);
        // The last send ends at 0x40080 + 40, well within the 0x4000 bytes of the element that
        // starts at 0x40000, so each transfer touches only element 16.
        EXPECT_EQ(transfer.source_elements,
                  (std::vector<MemoryElement>{{false, 0x40000 / 0x4000}}));
    }
    EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 0x40, 0x54, 0x80}));
}

TEST(PrepareTransfer, RejectsMisalignedMismatchedAndUnwritableExchanges) {
    ExchangeFixture fixture(3);
    const LowShardId source = fixture.bytes(0, 64, 0x60000);
    const LowShardId destination = fixture.bytes(1, 64, 0x61000);
    const LowShardId unplaced = fixture.bytes(1, 64, std::nullopt);
    // Both aliases name the same underlying shard and differ only in the kind of definition, which
    // is what decides whether an exchange may write to them.
    const LowShardId alias =
        fixture.bytes(1, 64, 0x61000, low::ShardDefinition::Alias{destination});
    const LowShardId writable =
        fixture.bytes(2, 64, 0x62000, low::ShardDefinition::WritableAlias{destination});
    const auto range = ExchangeFixture::range;
    // One row of 64 bytes, so the planned cases below depend on their destinations and not on the
    // ranges in their views.
    const CopyGeometry one_row{0, 0, {0, 1}, std::nullopt, 1, 64, 0, 0};

    struct Case {
        low::LogicalExchange exchange;
        // No value means that the exchange has to be accepted.
        std::optional<E> error;
    };
    // A payload must be a multiple of 4 bytes and also start on one: bytes 2 to 10 are 8 long and
    // still refused. An exchange without destinations is a size mismatch when it follows its
    // views, but an unaligned payload when it is planned. A plain alias cannot be written in
    // either form, while a writable alias can. A shard id that the program does not know is
    // reported like one without an address.
    const Case cases[] = {
        {{range(source, 0, 6), {range(destination, 0, 6)}, ExchangeOrder::Physical{}},
         E::UnalignedPayload{}},
        {{range(source, 2, 10), {range(destination, 0, 8)}, ExchangeOrder::Physical{}},
         E::UnalignedPayload{}},
        {{range(source, 0, 8), {range(destination, 0, 12)}, ExchangeOrder::Semantic{}},
         E::SizeMismatch{}},
        {{range(source, 0, 8), {}, ExchangeOrder::Physical{}}, E::SizeMismatch{}},
        {{range(source, 0, 8), {}, ExchangeOrder::Planned{one_row}}, E::UnalignedPayload{}},
        {{range(source, 0, 8), {range(alias, 0, 8)}, ExchangeOrder::Physical{}},
         E::InvalidDestination{}},
        {{range(source, 0, 8), {range(alias, 0, 8)}, ExchangeOrder::Planned{one_row}},
         E::InvalidDestination{}},
        {{range(source, 0, 8), {range(writable, 0, 8)}, ExchangeOrder::Physical{}}, std::nullopt},
        {{range(source, 0, 8), {range(unplaced, 0, 8)}, ExchangeOrder::Physical{}},
         E::UnplacedShard{}},
        {{range(unplaced, 0, 8), {range(destination, 0, 8)}, ExchangeOrder::Physical{}},
         E::UnplacedShard{}},
        {{range(LowShardId(99), 0, 8), {range(destination, 0, 8)}, ExchangeOrder::Physical{}},
         E::UnplacedShard{}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto result = prepare_transfer(fixture.program, fixture.placement, cases[i].exchange);
        if (cases[i].error)
            EXPECT_EQ(result, std::unexpected(*cases[i].error)) << "case " << i;
        else
            EXPECT_TRUE(result.has_value()) << "case " << i;
    }
}

TEST(PrepareTransfer, PlannedRowsFollowTheGeometryInsideTheShards) {
    ExchangeFixture fixture(2);
    const LowShardId source = fixture.bytes(0, 640, 0x60000);
    const LowShardId destination = fixture.bytes(1, 384, 0x70000);
    // The views are not read: these say nothing about the rows.
    const low::LogicalExchange exchange{ExchangeFixture::range(source, 0, 4),
                                        {ExchangeFixture::range(destination, 0, 4)},
                                        ExchangeOrder::Physical{}};
    // Three rows of 64 bytes, 256 apart in the source and 128 apart in the destination. With both
    // offsets zero, the third row starts at 512 in the source and at 256 in the destination.
    const auto planned = [&](std::uint32_t source_offset, std::uint32_t destination_offset) {
        return prepare_planned_transfer(
            fixture.program, fixture.placement, exchange,
            CopyGeometry{source_offset, destination_offset, {0, 1}, 0, 3, 64, 256, 128});
    };
    const auto rows = planned(0, 0);
    ASSERT_TRUE(rows.has_value()) << support::debug_form(rows.error());
    EXPECT_EQ(pieces(*rows), (std::vector<Piece>{{16, 0x60000, {{1, 0x70000}}},
                                                 {16, 0x60100, {{1, 0x70080}}},
                                                 {16, 0x60200, {{1, 0x70100}}}}));
    EXPECT_EQ((*rows)[2].source_offset, 512u);
    // The last source row ends at 64 + 512 + 64 = 640, exactly the storage size.
    EXPECT_TRUE(planned(64, 0).has_value());
    // Four bytes more and the last source row would end at 68 + 512 + 64 = 644, past the 640 bytes
    // stored. Leaving the storage gives the same error as a misaligned offset.
    EXPECT_EQ(planned(68, 0), std::unexpected(E(E::UnalignedPayload{})));
    // The destination is bounded on its own: 132 + 256 + 64 = 452 is beyond its 384 bytes,
    // although the source rows fit.
    EXPECT_EQ(planned(0, 132), std::unexpected(E(E::UnalignedPayload{})));
    // These rows would fit, ending at byte 578, so it is the offset of 2, not a multiple of 4,
    // that is refused.
    EXPECT_EQ(planned(2, 0), std::unexpected(E(E::UnalignedPayload{})));
}

// Unplaced, an exchange is cut where `prepare_transfer` cuts it, and keeps
// each view's stored spans, in logical pairings too, where the cuts do not
// follow them; a planned copy has only its rows' chunks.
TEST(CutExchange, CutsAsPreparedAndKeepsEachViewsStoredSpans) {
    ExchangeFixture fixture(3);
    const auto [source, plain, block] = f32_matrices(fixture);
    const LowShardId rows40 = fixture.shard(0, 3, 64, 0x40000);
    const LowShardId rows60 = fixture.shard(1, 2, 64, 0x50000);
    const std::vector<low::LogicalExchange> exchanges{
        {ExchangeFixture::box(rows40, 0, 3, 0, 40),
         {ExchangeFixture::box(rows60, 0, 2, 0, 60)},
         ExchangeOrder::Physical{}},
        {fixture.whole(source), {fixture.whole(plain), fixture.whole(block)},
         ExchangeOrder::Semantic{}},
    };
    for (std::size_t index = 0; index < exchanges.size(); ++index) {
        const low::LogicalExchange& exchange = exchanges[index];
        const auto cut = cut_exchange(fixture.program, exchange);
        ASSERT_TRUE(cut.has_value()) << index;
        const auto transfers = prepare_transfer(fixture.program, fixture.placement, exchange);
        ASSERT_TRUE(transfers.has_value()) << index;
        std::vector<std::uint32_t> chunks;
        // Transfers count words and cuts count bytes, hence the factor of 4.
        for (const PendingTransfer& transfer : *transfers) chunks.push_back(4 * transfer.physical.words);
        EXPECT_EQ(cut->chunk_bytes, chunks) << index;
        std::vector<storage::ByteSpan> spans;
        std::vector<std::uint32_t> ends;
        // The source has to come first and the destinations in their own order, since the ends
        // below are matched to views by position alone.
        std::vector<low::ShardView> views{exchange.source};
        views.insert(views.end(), exchange.destinations.begin(), exchange.destinations.end());
        for (const low::ShardView& view : views) {
            const auto stored =
                storage::view_byte_spans(fixture.program.shards[view.shard.index()], view);
            ASSERT_TRUE(stored.has_value()) << index;
            spans.insert(spans.end(), stored->begin(), stored->end());
            // An end is the running number of spans, not a byte position. The first exchange has
            // three source rows and two destination rows, so its ends are 3 and 5.
            ends.push_back(static_cast<std::uint32_t>(spans.size()));
        }
        EXPECT_EQ(cut->view_spans, spans) << index;
        EXPECT_EQ(cut->view_ends, ends) << index;
    }
    // The rows are far longer than the shards, 20000 bytes against 192 and 128, and the cut still
    // succeeds. Each row is split by itself into 16592 and 3408 bytes, and the rest of one row is
    // not joined to the next.
    const auto planned = cut_exchange(
        fixture.program,
        {fixture.whole(rows40), {fixture.whole(rows60)},
         ExchangeOrder::Planned{CopyGeometry{0, 0, {0, 1}, 0, 2, 20000, 64, 64}}});
    ASSERT_TRUE(planned.has_value());
    EXPECT_EQ(planned->chunk_bytes, (std::vector<std::uint32_t>{16592, 3408, 16592, 3408}));
    EXPECT_TRUE(planned->view_spans.empty());
    EXPECT_TRUE(planned->view_ends.empty());
}

TEST(CoalescePendingTransfers, MergesContinuationsOfTheLastMergedTransferUpToTheWordLimit) {
    using testing::transfer;
    // The first two merge into 300 words. Adding 4000 would give 4300, above the limit of 4148, so
    // a new transfer starts, and 4000 + 200 = 4200 is too many again. The last one would fit in
    // size, but its destination does not follow on.
    const auto merged = coalesce_pending_transfers({
        transfer(0, 0x7fe00, {{1, 0x60000}}, 100, 3, 0),
        transfer(0, 0x7fe00 + 400, {{1, 0x60000 + 400}}, 200, 3, 400),
        transfer(0, 0x7fe00 + 1200, {{1, 0x60000 + 1200}}, 4000, 3, 1200),
        transfer(0, 0x7fe00 + 17200, {{1, 0x60000 + 17200}}, 200, 3, 17200),
        // Continues the previous one in the source only.
        transfer(0, 0x7fe00 + 18000, {{1, 0x50000}}, 10, 3, 18000),
    });
    ASSERT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged[0].physical.words, 300u);
    // The 200 words reach into the first interleaved element.
    EXPECT_EQ(merged[0].source_elements, (std::vector<MemoryElement>{{false, 31}, {true, 0}}));
    EXPECT_EQ(merged[1].physical.words, 4000u);
    EXPECT_EQ(merged[2].physical.words, 200u);

    // An offset sum beyond 32 bits never matches.
    const auto wrapping = coalesce_pending_transfers({
        transfer(0, 0x100, {{1, 0x100}}, 4, 3, 0xfffffff0),
        transfer(0, 0x110, {{1, 0x110}}, 4, 3, 0),
    });
    // The addresses continue, 0x100 + 16 = 0x110, but 0xfffffff0 + 16 would only equal the second
    // offset, 0, after wrapping around. Source offsets must therefore be compared without wrapping
    // for the two to stay apart.
    EXPECT_EQ(wrapping.size(), 2u);
}

TEST(AttachRepeatSourceAddresses, SendsEveryIterationFromItsOwnInput) {
    ExchangeFixture fixture(2);
    const LowShardId a = fixture.bytes(0, 256, 0x60000);
    const LowShardId b = fixture.bytes(0, 256, 0x64000);
    const LowShardId c = fixture.bytes(0, 256, 0x68000);
    // The argument shares its address with the first input, as the address already in a transfer
    // has to be that of the first iteration.
    const LowShardId argument = fixture.bytes(0, 256, 0x60000);
    const RepeatInputs repeat_inputs{{argument, {a, b, c}}};

    // The second transfer reads the first input directly. Its address lies in the same storage as
    // the argument's, so this shows that the source shard, not the address, selects which
    // transfers get more addresses.
    std::vector<PendingTransfer> transfers{
        testing::transfer(0, 0x60040, {{1, 0x70000}}, 16, argument.index(), 64),
        testing::transfer(0, 0x60000, {{1, 0x70100}}, 16, a.index(), 0)};
    ASSERT_TRUE(attach_repeat_source_addresses(transfers, repeat_inputs, fixture.placement));
    // Each address is an input's base plus the transfer's source offset of 64, in iteration order.
    EXPECT_EQ(transfers[0].physical.source_addresses,
              (std::vector<std::uint32_t>{0x60040, 0x64040, 0x68040}));
    // The elements are refreshed along with the addresses: the three inputs lie 0x4000 apart, so
    // each iteration reads from an element of its own.
    EXPECT_EQ(transfers[0].source_elements,
              (std::vector<MemoryElement>{{false, 24}, {false, 25}, {false, 26}}));
    EXPECT_EQ(transfers[1].physical.source_addresses, std::vector<std::uint32_t>{0x60000});

    // Offset 64 from the argument's base is 0x60040, not 0x60080, so the transfer's own address
    // disagrees with its first iteration and is refused.
    std::vector<PendingTransfer> elsewhere{
        testing::transfer(0, 0x60080, {{1, 0x70000}}, 16, argument.index(), 64)};
    EXPECT_EQ(attach_repeat_source_addresses(elsewhere, repeat_inputs, fixture.placement),
              std::unexpected(E(E::IncompatibleRepeatRows{})));
    EXPECT_EQ(attach_repeat_source_addresses(elsewhere, {{argument, {}}}, fixture.placement),
              std::unexpected(E(E::IncompatibleRepeatRows{})));
}

TEST(IncomingBases, OnlyATileWrittenByOneSingleDestinationTransferHasABase) {
    using testing::transfer;
    const std::vector<PendingTransfer> transfers{
        transfer(0, 0, {{1, 0x100}}, 4),  // tile 1: its only writer
        transfer(0, 0, {{2, 0x200}}, 4),  // tile 2: two writers
        transfer(1, 0, {{2, 0x300}}, 4),
        transfer(1, 0, {{3, 0x400}, {4, 0x500}}, 4),  // tiles 3 and 4: a multicast
    };
    // The result is indexed by tile. Tile 0 receives nothing, and tiles 3 and 4 have one writer
    // each but share it, so neither has a base.
    EXPECT_EQ(incoming_bases(transfers, 5),
              (std::vector<std::optional<std::uint32_t>>{std::nullopt, 0x100, std::nullopt,
                                                         std::nullopt, std::nullopt}));
    // With four tiles the valid numbers are 0 to 3, so the destination on tile 4 is an error
    // rather than being skipped.
    EXPECT_EQ(incoming_bases(transfers, 4), std::unexpected(E(E::InvalidDestination{})));
}

}  // namespace
}  // namespace zelk::codegen::exchange
