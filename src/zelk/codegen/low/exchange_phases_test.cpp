/*
 * Checks how transfers are grouped into exchange phases: when a later batch joins the last phase,
 * when it has to open a new one, and in what order a phase holds its transfers. The tests append
 * transfers and tile-local work through a fixture of staging shards on two tiles, then compare the
 * state's phase list with the per-tile work lists. The two change together: the state owns the
 * phases and numbers them, while a work list refers to a phase by id. Passing other work lists
 * with the same state therefore stands for another region.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/test_graph.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {
namespace {

namespace log = support::log;
using testing::f16;
using testing::one_tile;

// Same operation, different value and input index, so a merge of the two shows up in the phase's
// provenance.
const WorkProvenance input0{OperationId(2), MidValueId(5), WorkReason::OperatorInput{0}};
const WorkProvenance input1{OperationId(2), MidValueId(6), WorkReason::OperatorInput{1}};

// Eight shards alternating between tiles 0 and 1.
struct Phases {
    // Even indices land on tile 0 and odd ones on tile 1, so move(0, 1) crosses tiles while
    // copy(0, 4, 6) stays within one.
    Phases() {
        for (std::uint16_t i = 0; i < 8; ++i)
            shards.push_back(*state.push_shard(LowShard{{}, static_cast<std::uint16_t>(i % 2),
                                                        f16({4}, one_tile()),
                                                        TensorRegion{{0, 0, 4, 4}},
                                                        ShardDefinition::Staging{}}));
    }

    ShardView view(std::size_t shard) const { return state.full_view(shards[shard]); }
    TransferMap move(std::size_t from, std::size_t to) const { return {{view(from), {view(to)}}}; }

    // A failed ASSERT in these helpers returns from the helper alone; the calling test runs on.
    void append(TransferMap transfers, WorkProvenance provenance) {
        ASSERT_TRUE(state.append_phase(std::move(transfers), std::move(provenance), tiles).has_value());
    }
    // Eight bytes are the four f16 elements of one shard, so the copy covers it whole. Both
    // indices should have the parity of `tile`.
    void copy(std::uint16_t tile, std::size_t from, std::size_t to) {
        ASSERT_TRUE(state.append_local_copy(tiles, tile,
                                            LocalCopy{shards[from], 0, shards[to], 0, 8,
                                                      LocalCopyPattern::Contiguous{}})
                        .has_value());
    }

    LoweringState state;
    std::vector<LowShardId> shards;
    std::vector<TileWorkList> tiles = testing::work_lists(2);
};

TEST(LowExchangePhases, EmptyTransfersAddNothing) {
    Phases p;
    // An empty map is a success, not an error, and must leave neither a phase nor a work entry
    // behind.
    p.append({}, input0);
    ASSERT_TRUE(p.state.append_mixed_phase({}, {}, input0, p.tiles).has_value());
    EXPECT_TRUE(p.state.phases.empty());
    EXPECT_TRUE(p.tiles[0].work.empty());
}

TEST(LowExchangePhases, IndependentTransfersOfOneOperationShareAPhase) {
    Phases p;
    log::CaptureReceiver capture;
    // Installed ahead of the first append, as the test expects the event for creating the phase as
    // well as the one for the merge.
    const log::ScopedReceiver installed(capture);
    p.append(p.move(0, 1), input0);
    // Shards 4 and 6 take no part in either transfer. The copy follows the first exchange on tile
    // 0, yet the second transfer may still move ahead of it into phase 0.
    p.copy(0, 4, 6);  // unrelated storage
    p.append(p.move(2, 3), input1);

    ASSERT_EQ(p.state.phases.size(), 1u);
    const ExchangePhase& phase = p.state.phases[0];
    // The merged phase keeps the shared operation, drops the value because 5 and 6 differ, and
    // widens the reason to all inputs.
    EXPECT_EQ(phase.provenance,
              (WorkProvenance{OperationId(2), std::nullopt, WorkReason::OperatorInputs{}}));
    ASSERT_EQ(phase.transfers.size(), 2u);
    EXPECT_EQ(phase.transfers[0].source, p.view(0));
    EXPECT_EQ(phase.transfers[1].source, p.view(2));
    EXPECT_EQ(p.tiles[1].work, (std::vector{TileWork::exchange(ExchangePhaseId(0))}));
    // The exchange and the copy; the merge added no second exchange entry.
    EXPECT_EQ(p.tiles[0].work.size(), 2u);

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "scheduled exchange phase");
    // The fields show the provenance the phase was created with, before the merge widened it.
    EXPECT_EQ(events[0].field("operation"), "Some(2)");
    EXPECT_EQ(events[0].field("value"), "Some(5)");
    EXPECT_EQ(events[0].field("reason"), "OperatorInput { input: 0 }");
    EXPECT_EQ(events[1].message, "consolidated independent exchange transfers");
    EXPECT_EQ(events[1].field("phase"), "0");

    // Merging in the same provenance leaves it alone.
    Phases same;
    same.append(same.move(0, 1), input1);
    same.append(same.move(2, 3), input1);
    ASSERT_EQ(same.state.phases.size(), 1u);
    EXPECT_EQ(same.state.phases[0].provenance, input1);
}

TEST(LowExchangePhases, DependentOrSeparatedTransfersStartANewPhase) {
    const WorkProvenance no_operation{std::nullopt, MidValueId(5), WorkReason::OperatorInputs{}};
    const WorkProvenance other_operation{OperationId(3), MidValueId(5), WorkReason::OperatorKernel{}};
    struct Case {
        std::string name;
        std::function<void(Phases&)> between;
        // A plain function pointer, so the lambdas given here cannot capture.
        TransferMap (*second)(const Phases&);
        WorkProvenance first_provenance;
        WorkProvenance second_provenance;
    };
    // Shards 2 and 3 are disjoint from the first transfer's 0 and 1, so in the cases using this,
    // what happens in between or the provenance is what prevents the merge.
    const auto unrelated = [](const Phases& p) { return p.move(2, 3); };
    const std::vector<Case> cases{
        {"kernel run",
         [](Phases& p) {
             // Shard 7 is unrelated to both transfers: a kernel run separates them whatever
             // storage it touches, unlike a local copy.
             ASSERT_TRUE(p.state.append_fill_zero(p.tiles, p.shards[7], input0).has_value());
         },
         unrelated, input0, input1},
        {"copy reads new storage", [](Phases& p) { p.copy(0, 2, 4); }, unrelated, input0, input1},
        {"copy writes new storage", [](Phases& p) { p.copy(1, 6, 3); }, unrelated, input0, input1},
        {"destination aliases a used shard",
         [](Phases& p) { p.state.alias_shard(p.shards[3], p.shards[1]); }, unrelated, input0,
         input1},
        {"shared source", [](Phases&) {}, [](const Phases& p) { return p.move(0, 3); }, input0,
         input1},
        {"no operation", [](Phases&) {}, unrelated, no_operation, no_operation},
        {"another operation", [](Phases&) {}, unrelated, input0, other_operation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, since the expected ids count from 0.
        Phases p;
        p.append(p.move(0, 1), c.first_provenance);
        c.between(p);
        p.append(c.second(p), c.second_provenance);
        ASSERT_EQ(p.state.phases.size(), 2u);
        EXPECT_EQ(p.state.phases[1].id, ExchangePhaseId(1));
        EXPECT_EQ(p.state.phases[1].provenance, c.second_provenance);
        EXPECT_EQ(p.tiles[1].work.back(), TileWork::exchange(ExchangePhaseId(1)));
    }

    // A region whose work lists lack the last phase never joins it.
    Phases p;
    p.append(p.move(0, 1), input0);
    // Fresh lists with the same state: the new phase gets id 1 because numbering belongs to the
    // state, though it is the first entry in `body`.
    auto body = testing::work_lists(2);
    ASSERT_TRUE(p.state.append_phase(p.move(2, 3), input1, body).has_value());
    EXPECT_EQ(p.state.phases.size(), 2u);
    EXPECT_EQ(body[0].work, (std::vector{TileWork::exchange(ExchangePhaseId(1))}));
}

TEST(LowExchangePhases, TransfersComeInKeyOrderWithSortedUniqueDestinations) {
    Phases p;
    // Shard 3 is listed twice and ahead of shard 1, to be sorted and reduced to {1, 3}. The source
    // without destinations is kept as a transfer with an empty list.
    TransferMap semantic{{p.view(4), {p.view(3), p.view(1), p.view(3)}}, {p.view(0), {}}};
    TransferMap physical{{p.view(2), {p.view(5)}}};
    ASSERT_TRUE(p.state.append_mixed_phase(semantic, physical, input0, p.tiles).has_value());
    ASSERT_EQ(p.state.phases.size(), 1u);
    const auto& transfers = p.state.phases[0].transfers;
    ASSERT_EQ(transfers.size(), 3u);
    EXPECT_EQ(transfers[0], (LogicalExchange{p.view(0), {}, ExchangeOrder::Semantic{}}));
    EXPECT_EQ(transfers[1],
              (LogicalExchange{p.view(4), {p.view(1), p.view(3)}, ExchangeOrder::Semantic{}}));
    // Source 2 would sort between 0 and 4, but physical transfers come after all semantic ones.
    EXPECT_EQ(transfers[2], (LogicalExchange{p.view(2), {p.view(5)}, ExchangeOrder::Physical{}}));

    Phases planned;
    CopyGeometry narrow;
    narrow.rows = 2;
    narrow.row_bytes = 4;
    CopyGeometry wide;
    wide.rows = 1;
    wide.row_bytes = 8;
    // Both keys have the same source view, so the geometry alone decides their order. The wide one
    // is written first to show that insertion order does not count.
    PlannedTransferMap map{{{planned.view(0), wide}, {planned.view(1)}},
                           {{planned.view(0), narrow}, {planned.view(3)}}};
    ASSERT_TRUE(planned.state.append_planned_phase(map, input0, planned.tiles).has_value());
    const auto& geometries = planned.state.phases[0].transfers;
    ASSERT_EQ(geometries.size(), 2u);
    // Taking min and max leaves open which geometry sorts first; the test requires only that the
    // phase follows that order.
    EXPECT_EQ(geometries[0].order, ExchangeOrder(ExchangeOrder::Planned{std::min(narrow, wide)}));
    EXPECT_EQ(geometries[1].order, ExchangeOrder(ExchangeOrder::Planned{std::max(narrow, wide)}));
}

}  // namespace
}  // namespace zelk::codegen::low
