/*
 * Builds small programs by hand and checks which read, if any, find_unwritten_read reports.
 * Fixture sets up five shards on two tiles, and its helpers append copies, kernel runs, phases and
 * repeats to the tile lists in call order. That order is the program order under test, so swapping
 * two calls in a case can turn a clean result into a fault. A table of cases pairs each build step
 * with the exact fault expected.
 */
#include "zelk/codegen/low/validate_reads.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelk/codegen/low/test_graph.hpp"

namespace zelk::codegen::low {
namespace {

// Tile 0 holds input shard 0, staging 1, an unmaterialized shard 2 and a
// 16-byte staging 4 (8 elements, 4 of them padding); tile 1 holds staging 3.
// Every shard but 4 is 8 F16 elements.
struct Fixture {
    // Each shard sits at the index equal to its id, which lookups by id depend on. Eight F16
    // elements take 16 bytes, the size the copies and expected byte offsets are based on.
    Fixture() {
        const TensorType type = testing::f16({8}, testing::one_tile());
        const TensorRegion whole{{0, 0, 8, 8}};
        program.tile_count = 2;
        program.shards = {
            {LowShardId(0), 0, type, whole, ShardDefinition::Value{MidValueId(0)}},
            {LowShardId(1), 0, type, whole, ShardDefinition::Staging{}},
            {LowShardId(2), 0, type, whole, ShardDefinition::Unmaterialized{}},
            {LowShardId(3), 1, type, whole, ShardDefinition::ExchangeStaging{}},
            {LowShardId(4), 0, type, TensorRegion{{0, 0, 4, 8}}, ShardDefinition::Staging{}},
        };
        // Shard 0 is the only input, so it alone counts as written when the run starts; the others
        // need a copy, a kernel or a transfer first.
        program.inputs = {{"x", GraphInputKind::Host, MidValueId(0), {LowShardId(0)}}};
        program.tiles = testing::work_lists(2);
    }

    // Both offsets are zero, so the copy covers the first bytes of each shard. With 8 bytes it
    // fills half of a 16-byte destination.
    void copy(std::uint16_t tile, std::uint32_t source, std::uint32_t destination,
              std::uint32_t bytes) {
        const auto id = LocalCopyId(static_cast<std::uint32_t>(program.local_copies.size()));
        program.local_copies.push_back(
            {LowShardId(source), 0, LowShardId(destination), 0, bytes, LocalCopyPattern::Contiguous{}});
        program.tiles[tile].work.push_back(TileWork::local_copy(id));
    }

    // A GELU on tile 0 reading the whole stored box of `source` into shard 1.
    void gelu(std::uint32_t source) {
        const auto id = KernelRunId(static_cast<std::uint32_t>(program.kernel_runs.size()));
        // The view takes the shard's extents, physical end included, so for shard 4 the read spans
        // 16 bytes although only 4 of its 8 elements are logical.
        const LowShard& shard = program.shards.at(source);
        const OperandRequirement requirement(shard.tensor_type.format, 8);
        program.kernel_runs.emplace_back(
            WorkProvenance{std::nullopt, std::nullopt, WorkReason::OperatorKernel{}},
            TileKernelSpec::Gelu{}, std::vector{KernelOperand{{ShardView{shard.id, shard.extents}}}},
            ShardView{LowShardId(1), TensorRegion{{0, 0, 8, 8}}},
            KernelRequirements::Operator{OperatorRequirements{
                .inputs = {requirement},
                .output = requirement,
                .output_aliasing = OutputAliasing::Fresh{},
                .memory_space = {},
            }});
        program.tiles[0].work.push_back(TileWork::kernel(id));
    }

    // A phase moving shard `source` (on tile 0) to shard 3 on tile 1.
    void transfer(std::uint32_t source) {
        const auto id = ExchangePhaseId(static_cast<std::uint32_t>(program.exchange_phases.size()));
        const TensorRegion whole{{0, 0, 8, 8}};
        program.exchange_phases.push_back(
            {id,
             WorkProvenance{std::nullopt, std::nullopt, WorkReason::OperatorInputs{}},
             {LogicalExchange{ShardView{LowShardId(source), whole},
                              {ShardView{LowShardId(3), whole}},
                              ExchangeOrder::Semantic{}}}});
        // The phase goes into both tile lists, so each tile meets it in order with its other work.
        // Work added by a later call falls after the phase.
        for (TileWorkList& list : program.tiles) list.work.push_back(TileWork::exchange(id));
    }

    // A two-iteration repeat on tile 0 whose body runs a GELU on its argument,
    // a new shard bound as an invariant to `inputs[0]`, or as an iterated
    // argument to every one of `inputs`.
    void loop(bool iterated, std::vector<std::uint32_t> inputs) {
        const LowShard& like = program.shards.at(0);
        // The argument gets the next free id, 5 for the first loop. Nothing writes this shard
        // itself, so a read of it passes only through its bindings.
        const LowShardId argument(static_cast<std::uint32_t>(program.shards.size()));
        // The new shard is built from like before push_back can move the list, and like is not
        // used after that.
        program.shards.push_back(
            {argument, 0, like.tensor_type, like.extents, ShardDefinition::Value{MidValueId(1)}});
        RepeatRun run{WorkProvenance{std::nullopt, std::nullopt, WorkReason::Repeat{}}, 2, {}, {},
                      {}, TileWorkList{0, {}}};
        if (iterated) {
            RepeatIterated entry{{}, argument, 16, 2};
            for (const std::uint32_t input : inputs) entry.inputs.push_back(LowShardId(input));
            run.iterated.push_back(std::move(entry));
        } else {
            run.invariants.push_back({LowShardId(inputs.at(0)), argument});
        }
        // gelu appends its run to the tile's top-level list, so the entry is then copied into the
        // body and its old slot is overwritten with the repeat. The kernel run keeps its id, and
        // faults inside the loop therefore name that run, not the repeat.
        gelu(argument.index());
        run.body.work.push_back(program.tiles[0].work.back());
        program.tiles[0].work.back() =
            TileWork::repeat(RepeatRunId(static_cast<std::uint32_t>(program.repeat_runs.size())));
        program.repeat_runs.push_back(std::move(run));
    }

    LowProgram program;
};

TEST(FindUnwrittenRead, NamesTheFirstReadOfUnwrittenBytes) {
    struct Case {
        std::string name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*build)(Fixture&);
        std::optional<UnwrittenRead> fault;
    };
    // Expected bytes follow from the copies: 8 of 16 bytes written leaves the first gap at byte 8,
    // and no write at all leaves it at 0. In the last case shard 1 is fully written and passes, so
    // the check goes on to shard 4 and faults there at byte 8. Loop faults name the bound input
    // rather than the argument.
    const std::vector<Case> cases = {
        {"copy then read", [](Fixture& f) { f.copy(0, 0, 1, 16); f.gelu(1); }, std::nullopt},
        {"half a copy", [](Fixture& f) { f.copy(0, 0, 1, 8); f.gelu(1); },
         UnwrittenRead{0, TileWork::kernel(KernelRunId(0)), LowShardId(1), false, 8}},
        {"an unmaterialized source", [](Fixture& f) { f.copy(0, 2, 1, 16); },
         UnwrittenRead{0, TileWork::local_copy(LocalCopyId(0)), LowShardId(2), true, 0}},
        {"written after the phase", [](Fixture& f) { f.transfer(1); f.copy(0, 0, 1, 16); },
         UnwrittenRead{0, TileWork::exchange(ExchangePhaseId(0)), LowShardId(1), false, 0}},
        {"written before the phase", [](Fixture& f) { f.copy(0, 0, 1, 16); f.transfer(1); },
         std::nullopt},
        // A kernel reads the padding of its operand as well.
        {"padding left stale", [](Fixture& f) { f.copy(0, 0, 4, 8); f.gelu(4); },
         UnwrittenRead{0, TileWork::kernel(KernelRunId(0)), LowShardId(4), false, 8}},
        // A loop body reads what its invariant and iterated arguments are bound to.
        {"an unwritten invariant", [](Fixture& f) { f.loop(false, {1}); },
         UnwrittenRead{0, TileWork::kernel(KernelRunId(0)), LowShardId(1), false, 0}},
        {"an unmaterialized invariant", [](Fixture& f) { f.loop(false, {2}); },
         UnwrittenRead{0, TileWork::kernel(KernelRunId(0)), LowShardId(2), true, 0}},
        {"a later member half written",
         [](Fixture& f) { f.copy(0, 0, 1, 16); f.copy(0, 0, 4, 8); f.loop(true, {1, 4}); },
         UnwrittenRead{0, TileWork::kernel(KernelRunId(0)), LowShardId(4), false, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, since the build step changes the program and ids are
        // counted from the list sizes.
        Fixture fixture;
        c.build(fixture);
        EXPECT_EQ(find_unwritten_read(fixture.program), c.fault);
    }
}

}  // namespace
}  // namespace zelk::codegen::low
