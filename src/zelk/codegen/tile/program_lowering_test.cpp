/*
 * Checks the last lowering stage on small programs whose row addresses can be worked out by hand.
 * A fixture holds the program, its placement and ready-made exchange phases; its helpers append a
 * shard, run or copy and return the id or work item that names it. Tests put those items in tile
 * 0's work list, build a context from the whole, and compare the steps it lowers, or the error,
 * with literal values. Order matters: everything a test needs goes into the program before the
 * context is created, since the kernel plan is built from the program at that moment. The last
 * test takes its phases from real exchange lowering instead.
 */
#include "zelk/codegen/tile/program_lowering.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zelk/codegen/exchange/test_fixtures.hpp"
#include "zelk/codegen/kernel/test_runs.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/tile/local_copies.hpp"
#include "zelk/support/parallel.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::codegen::tile {
namespace {

using E = TileLoweringError;
using exchange::PhysicalExchangePhase;
using low::LowShardId;
using low::TileWork;
using target::RETURN_INSTRUCTION;
using target::TileAddress;
using Words = std::vector<std::uint32_t>;

// Three words, so a row of 12 bytes; the region arithmetic in the tests rests on that size. The
// address differs per phase and tile to keep the rows distinct, since equal rows may share one
// place in the code region.
Words program_words(std::uint32_t address) {
    return {target::delay(5), target::delay_pic(1, 0, address), RETURN_INSTRUCTION};
}

// Two scheduled tiles. Tile 0 runs a copy, a kernel and an exchange; the
// repeat inputs of tile 0 lie 0x40 apart from 0x61000.
class LoweringFixture {
  public:
    // 32 F16 elements take 0x40 bytes, so the three blocks lie back to back. `argument` aliases
    // the first block and `argument_view` aliases `argument`, which gives the repeat test a chain
    // of two aliases to follow.
    LoweringFixture() {
        input = f16_shard(0, 32, 0x60000);
        output = f16_shard(0, 32, 0x60100);
        blocks = {f16_shard(0, 32, 0x61000), f16_shard(0, 32, 0x61040), f16_shard(0, 32, 0x61080)};
        argument = f16_shard(0, 32, 0x61000, low::ShardDefinition::Alias{blocks[0]});
        argument_view = f16_shard(0, 32, 0x61000, low::ShardDefinition::Alias{argument});
        // The ids must match those of the physical phases below, because a work item finds its
        // phase by id.
        for (std::uint32_t id = 0; id < 2; ++id)
            built.program.exchange_phases.push_back(
                {low::ExchangePhaseId(id),
                 {std::nullopt, std::nullopt, low::WorkReason::OperatorInputs{}},
                 {}});
        // Tile 0 gets two 12-byte rows and three patch values, one for each iteration of a default
        // repeat. Tile 1 gets a lone return of 4 bytes, then a 12-byte row, so the two tiles' code
        // ends at different addresses.
        phases = {
            phase(0, {program_words(0x100), {RETURN_INSTRUCTION}}, {}),
            phase(1, {program_words(0x200), program_words(0x300)}, {{1, {0x10, 0x11, 0x12}}})};
    }

    LowShardId f16_shard(std::uint16_t tile, std::uint32_t elements,
                         std::optional<std::uint32_t> address,
                         low::ShardDefinition definition = low::ShardDefinition::Staging{}) {
        // Taken before the push, so the id equals the shard's index in the program.
        const auto id = LowShardId(static_cast<std::uint32_t>(built.program.shards.size()));
        built.program.shards.push_back(
            {id, tile,
             TensorType(TensorShape({elements}), f16,
                        kernel::testing::one_tile(ElementOrder::row_major())),
             TensorRegion{{0, 0, elements, elements}}, std::move(definition)});
        // Without an address the shard exists in the program but has no placement entry, which is
        // how a test gets an unplaced shard.
        if (address) built.placement.shard_addresses[id] = *address;
        return id;
    }

    // The per-tile lists are written for two tiles, so `programs` must hold exactly two entries,
    // tile 0's first. Patches go to tile 0 alone.
    static PhysicalExchangePhase phase(std::uint32_t id, std::vector<Words> programs,
                                       std::vector<exchange::ExchangeRowPatch> tile0_patches) {
        PhysicalExchangePhase lowered{
            low::ExchangePhaseId(id),      {}, std::move(programs), {0x60000, 0}, 50, {{}, {}},
            {std::move(tile0_patches), {}}};
        // Reads the moved-to list, as `programs` is empty by now. A program of a single return
        // word counts as inactive: tile 1 in phase 0.
        for (const Words& words : lowered.programs) lowered.active.push_back(words.size() > 1);
        return lowered;
    }

    // Gelu reading elements [first, first + 16) of `from` into `to`.
    TileWork gelu(LowShardId from, std::uint32_t first, LowShardId to) {
        // `first` counts elements, so the input starts 2 * `first` bytes into the shard.
        built.program.kernel_runs.push_back(kernel::testing::run(
            TileKernelSpec::Gelu{},
            kernel::testing::operator_requirements({kernel::testing::requirement(f16)},
                                                   kernel::testing::requirement(f16)),
            {kernel::testing::view(from.index(), {{first, first + 16, first + 16}})},
            kernel::testing::view(to.index(), {{0, 16, 16}})));
        return TileWork::kernel(
            low::KernelRunId(static_cast<std::uint32_t>(built.program.kernel_runs.size() - 1)));
    }

    // `offset` is in bytes, unlike the element index `gelu` takes, and the destination offset is
    // always 0.
    TileWork copy(LowShardId from, std::uint32_t offset, LowShardId to, std::uint32_t bytes) {
        built.program.local_copies.push_back({from, offset, to, 0, bytes});
        return TileWork::local_copy(
            low::LocalCopyId(static_cast<std::uint32_t>(built.program.local_copies.size() - 1)));
    }

    // The body's items are built before this call runs, so a nested repeat gets the lower run id.
    // A `count` above 3 outruns the patch values of phase 1.
    TileWork repeat(std::vector<low::RepeatIterated> iterated, std::vector<TileWork> body,
                    std::uint32_t count = 3) {
        built.program.repeat_runs.push_back({kernel::testing::provenance(),
                                             count,
                                             {},
                                             {},
                                             std::move(iterated),
                                             {0, std::move(body)}});
        return TileWork::repeat(
            low::RepeatRunId(static_cast<std::uint32_t>(built.program.repeat_runs.size() - 1)));
    }

    // The default stride is the spacing of `blocks`; a test that passes another one has to replace
    // the inputs to match.
    low::RepeatIterated iterated(std::uint32_t stride = 0x40) const {
        return {blocks, argument, stride, 8};
    }

    // With three execution tiles by default, tile 2 is an extra one beyond the two scheduled
    // tiles.
    std::expected<TileProgramLowering, E> create(std::uint16_t execution_tiles = 3,
                                                 std::uint32_t base = 0x4d000) {
        // The context borrows the plan, so it lives in the fixture and not in a local. A second
        // call overwrites the plan that an earlier context still points to.
        plan = kernel::KernelBuildPlan::from_program(built.program).value();
        return TileProgramLowering::create(built.program, built.placement, phases, plan, base,
                                           execution_tiles, true);
    }

    // Replaces tile 0's whole list, so one fixture can serve several calls. An error may come from
    // creating the context or from lowering the tile; the caller sees both alike.
    std::expected<target::TileProgram, E> tile0(std::vector<TileWork> work) {
        built.program.tiles[0].work = std::move(work);
        const auto lowering = create();
        if (!lowering) return std::unexpected(lowering.error());
        return lowering->lower_tile(0);
    }

    exchange::testing::ExchangeFixture built{2};
    std::vector<PhysicalExchangePhase> phases;
    kernel::KernelBuildPlan plan;
    LowShardId input, output, argument, argument_view;
    std::vector<LowShardId> blocks;
};

// Null for a step of another kind. The result points into `step`, so it must not be kept longer
// than the step itself.
const target::ExchangeStep* exchange_step(const target::TileStep& step) {
    return std::get_if<target::ExchangeStep>(&step.value);
}

TEST(TileProgramLowering, ChecksTileCountsAndTheExchangeCodeRegion) {
    LoweringFixture fixture;
    EXPECT_TRUE(fixture.create(2).has_value());
    EXPECT_EQ(fixture.create(1), std::unexpected(E(E::MissingExecutionTiles{2, 1})));

    // Tile 0 lays a 12-byte row, an 8-aligned 12-byte row and its 12-byte
    // patch values: 0x28 bytes from 0.
    const auto lowering = fixture.create(2, 0x7ffd8);
    ASSERT_TRUE(lowering.has_value()) << support::debug_form(lowering.error());
    EXPECT_EQ(lowering->exchange_code_end(), 0x80000u);
    EXPECT_EQ(fixture.create(2, 0x7ffe0),
              std::unexpected(E(E::ExchangeCodeMemory{0x7ffe0, 0x80008, 0x80000})));
    // An unaligned base starts the rows at the next multiple of 8.
    EXPECT_EQ(fixture.create(2, 0x7ffd9),
              std::unexpected(E(E::ExchangeCodeMemory{0x7ffd9, 0x80008, 0x80000})));
    // 0x4d001 rounds up to 0x4d008, and tile 0's 0x28 bytes end at 0x4d030.
    EXPECT_EQ(fixture.create(2, 0x4d001)->exchange_code_end(), 0x4d030u);

    // Placed data in a tile's own rows: the first overlapping shard by id.
    // Tile 1 lays a 4-byte row and an 8-aligned 12-byte row: 0x14 bytes.
    // Touching is fine, and tile 0's longer rows do not reach tile 1's data.
    fixture.built.placement.shard_addresses[LowShardId(99)] = 0x4d000;
    // Eight F16 elements take 16 bytes, 0x4d010 to 0x4d020, and tile 1's rows end at 0x4d014, so
    // the last 4 bytes of code overlap. Id 99 names no shard of the program and must not be
    // reported.
    const LowShardId inside = fixture.f16_shard(1, 8, 0x4d010);
    // Starts exactly where tile 0's code ends.
    fixture.f16_shard(0, 8, 0x4d028);
    EXPECT_EQ(
        fixture.create(),
        std::unexpected(E(E::ExchangeCodeOverlap{1, inside, 0x4d000, 0x4d014, 0x4d010, 0x4d020})));
    // Now at tile 1's own end but still below tile 0's end of 0x4d028, which passes because each
    // tile is held against its own rows. The reported end is the largest of all tiles.
    fixture.built.placement.shard_addresses[inside] = 0x4d014;
    const auto placed = fixture.create();
    ASSERT_TRUE(placed.has_value()) << support::debug_form(placed.error());
    EXPECT_EQ(placed->exchange_code_end(), 0x4d028u);
}

TEST(TileProgramLowering, RejectsTilesBeyondTheExecutionTilesAndStaysUsable) {
    LoweringFixture fixture;
    // Phase 7 does not exist, yet creation succeeds: work items are resolved when their tile is
    // lowered.
    fixture.built.program.tiles[0].work = {TileWork::exchange(low::ExchangePhaseId(7))};
    const auto lowering = fixture.create(3);
    ASSERT_TRUE(lowering.has_value());
    EXPECT_EQ(lowering->lower_tile(3), std::unexpected(E(E::MissingExecutionTiles{4, 3})));
    // The needed count would be 65536, which 16 bits cannot hold, so the error reports 65535
    // instead of wrapping to 0.
    EXPECT_EQ(lowering->lower_tile(65535), std::unexpected(E(E::MissingExecutionTiles{65535, 3})));
    EXPECT_EQ(lowering->lower_tile(0), std::unexpected(E(E::UnknownExchange{})));
    EXPECT_TRUE(lowering->lower_tile(1).has_value());
}

TEST(TileProgramLowering, LowersEachWorkItemIntoItsStep) {
    LoweringFixture fixture;
    const TileWork kernel = fixture.gelu(fixture.input, 8, fixture.output);
    const TileWork copy = fixture.copy(fixture.input, 0, fixture.output, 64);
    const auto program = fixture.tile0({TileWork::exchange(low::ExchangePhaseId(1)), copy, kernel,
                                        TileWork::checkpoint(OperationId(4), 2)});
    ASSERT_TRUE(program.has_value()) << support::debug_form(program.error());
    ASSERT_EQ(program->steps.size(), 4u);
    // Phase 1's row follows phase 0's 12 bytes at the next multiple of 8: 0x4d00c rounds up to
    // 0x4d010.
    target::ExchangeStep exchange;
    exchange.active = true;
    exchange.incoming_base = 0x60000;
    exchange.program = {0x4d010, program_words(0x200)};
    // Outside a repeat the row's patches stay behind.
    EXPECT_EQ(program->steps[0], target::TileStep(exchange));
    // A local copy becomes a compute step too, with the destination as its output and the source
    // as its only input.
    EXPECT_EQ(program->steps[1],
              target::TileStep(target::ComputeStep{"zelk_stack_copy_u64",
                                                   TileAddress::Absolute{0x60100},
                                                   {TileAddress::Absolute{0x60000}},
                                                   {1, 2},
                                                   {}}));
    // Element 8 of an F16 shard lies 16 bytes in: 0x60000 + 0x10.
    const auto& gelu = std::get<target::ComputeStep>(program->steps[2].value);
    EXPECT_EQ(gelu.input_addresses, std::vector<TileAddress>{TileAddress::Absolute{0x60010}});
    EXPECT_EQ(program->steps[3], target::TileStep(target::CheckpointStep{4, 2, {}}));

    EXPECT_EQ(fixture.tile0({fixture.copy(fixture.input, 0, fixture.output, 7)}),
              std::unexpected(E(E::InvalidLocalCopy{0, fixture.input, 0, fixture.output, 0, 7})));
    // The plan is built without looking at the placement, so the missing address shows up when the
    // kernel is lowered, and its error is passed on inside the stage's own.
    const LowShardId unplaced = fixture.f16_shard(0, 32, std::nullopt);
    EXPECT_EQ(
        fixture.tile0({fixture.gelu(unplaced, 0, fixture.output)}),
        std::unexpected(E(kernel::KernelMaterializationError::UnplacedShard{unplaced.index()})));
}

TEST(TileProgramLowering, RepeatBodiesAddressIteratedArgumentsThroughTheirPointers) {
    LoweringFixture fixture;
    const TileWork body_kernel = fixture.gelu(fixture.argument, 8, fixture.output);
    const TileWork body_copy = fixture.copy(fixture.argument_view, 8, fixture.output, 64);
    const TileWork block_copy = fixture.copy(fixture.blocks[0], 0, fixture.output, 64);
    const auto program = fixture.tile0(
        {fixture.repeat({fixture.iterated()}, {TileWork::exchange(low::ExchangePhaseId(1)),
                                               body_kernel, body_copy, block_copy})});
    ASSERT_TRUE(program.has_value()) << support::debug_form(program.error());
    const auto& repeat = std::get<target::RepeatStep>(program->steps.at(0).value);
    EXPECT_EQ(repeat.count, 3u);
    EXPECT_EQ(repeat.iterated_pointers, (std::vector<target::RepeatPointer>{{0x61000, 0x40}}));
    ASSERT_EQ(repeat.body.size(), 4u);
    // The patch values sit right behind the second row: 0x4d010 + 12 = 0x4d01c.
    EXPECT_EQ(exchange_step(repeat.body[0])->repeat_patches,
              (std::vector<target::ExchangePatch>{{1, {0x4d01c, {0x10, 0x11, 0x12}}}}));
    const auto input_of = [&](std::size_t step) {
        return std::get<target::ComputeStep>(repeat.body[step].value).input_addresses.at(0);
    };
    // Pointer 0 is the only iterated input. The kernel's offset is 8 elements, or 16 bytes; the
    // copy's is 8 bytes and reaches the same pointer through `argument_view`'s alias chain.
    EXPECT_EQ(input_of(1), TileAddress(TileAddress::RepeatPointer{0, 16}));
    EXPECT_EQ(input_of(2), TileAddress(TileAddress::RepeatPointer{0, 8}));
    // The first block itself is iteration 0's data, not the iterated one.
    EXPECT_EQ(input_of(3), TileAddress(TileAddress::Absolute{0x61000}));
}

TEST(TileProgramLowering, RejectsIrregularRepeats) {
    struct Case {
        const char* name;
        std::function<std::vector<TileWork>(LoweringFixture&)> work;
        std::optional<E> error;
    };
    // Captures by value, since the builder runs after `iterate` has returned. The argument stays
    // at 0x61000 while the inputs move to 0x62000. In the "stride 6" case the offsets do follow
    // the stride, so the stride itself is refused; in "misplaced" the third shard sits at 20 where
    // 16 is due.
    const auto iterate = [](std::uint32_t stride, std::vector<std::uint32_t> offsets) {
        return [=](LoweringFixture& f) {
            low::RepeatIterated iterated = f.iterated(stride);
            iterated.inputs.clear();
            for (const std::uint32_t offset : offsets)
                iterated.inputs.push_back(f.f16_shard(0, 2, 0x62000 + offset));
            return std::vector<TileWork>{f.repeat({iterated}, {})};
        };
    };
    const Case cases[] = {
        {"nested",
         [](LoweringFixture& f) { return std::vector<TileWork>{f.repeat({}, {f.repeat({}, {})})}; },
         E::NestedRepeat{}},
        {"no shards", iterate(8, {}), E::InvalidRepeat{}},
        {"stride 0 at one address", iterate(0, {0, 0, 0}), std::nullopt},
        {"stride 6", iterate(6, {0, 6, 12}), E::InvalidRepeat{}},
        {"misplaced", iterate(8, {0, 8, 20}), E::InvalidRepeat{}},
        {"short patch",
         [](LoweringFixture& f) {
             // Four iterations against three patch values leave the last one without a value.
             return std::vector<TileWork>{
                 f.repeat({}, {TileWork::exchange(low::ExchangePhaseId(1))}, 4)};
         },
         E::InvalidRepeat{}},
    };
    for (const Case& c : cases) {
        // The builders append shards and runs to the program, so each case needs a fixture of its
        // own.
        LoweringFixture fixture;
        const auto program = fixture.tile0(c.work(fixture));
        if (c.error)
            EXPECT_EQ(program, std::unexpected(*c.error)) << c.name;
        else
            EXPECT_TRUE(program.has_value()) << c.name;
    }
}

TEST(TileProgramLowering, ExtraTilesFollowTileZerosExchangesRepeatsAndCheckpoints) {
    LoweringFixture fixture;
    const TileWork copy = fixture.copy(fixture.input, 0, fixture.output, 64);
    fixture.built.program.tiles[0].work = {
        TileWork::exchange(low::ExchangePhaseId(0)), copy,
        fixture.repeat({fixture.iterated()}, {TileWork::exchange(low::ExchangePhaseId(1)), copy}),
        TileWork::checkpoint(OperationId(1), 0)};
    const auto lowering = fixture.create(4);
    ASSERT_TRUE(lowering.has_value());
    const auto extra = lowering->lower_tile(3);
    ASSERT_TRUE(extra.has_value()) << support::debug_form(extra.error());
    // Inactive, with no incoming base. The same step stands for both phases, as their identical
    // one-word rows share the address 0x4d000.
    target::ExchangeStep idle;
    idle.program = {0x4d000, {RETURN_INSTRUCTION}};
    target::RepeatStep repeat;
    // The count is kept, so the extra tile meets the exchange as often as tile 0 does. The copy is
    // gone from the body, and with it any need for iterated pointers.
    repeat.count = 3;
    repeat.body = {idle};
    EXPECT_EQ(extra->steps,
              (std::vector<target::TileStep>{idle, repeat, target::CheckpointStep{1, 0, {}}}));

    // Tiles lowered through a parallel map are the tiles lowered one by one.
    std::vector<target::TileProgram> one_by_one;
    for (std::uint16_t tile = 0; tile < 4; ++tile)
        one_by_one.push_back(lowering->lower_tile(tile).value());
    const auto parallel = support::parallel_map_range(4, [&](std::size_t tile) {
        return lowering->lower_tile(static_cast<std::uint16_t>(tile)).value();
    });
    EXPECT_EQ(parallel, one_by_one);

    // An extra tile of a program without tiles has nothing to follow.
    LoweringFixture empty;
    // Extra tiles take their structure from tile 0's list, so with no list at all the result must
    // be an empty program.
    empty.built.program.tile_count = 0;
    empty.built.program.tiles.clear();
    empty.phases.clear();
    const auto bare = empty.create(2);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->lower_tile(1), (target::TileProgram{1, {}}));
}

TEST(TileProgramLowering, CarriesLoweredExchangePhasesIntoEveryTilesSteps) {
    exchange::testing::ExchangeFixture built(3);
    // `a` and `b` share an address without conflict because they are on different tiles.
    const LowShardId a = built.bytes(0, 256, 0x60000);
    const LowShardId b = built.bytes(1, 256, 0x60000);
    const LowShardId c = built.bytes(2, 256, 0x60400);
    const LowShardId d = built.bytes(2, 256, 0x60800);
    built.phase({built.send(a, {b})});
    // Tile 0 both sends `a` and receives into it here, and tile 2 receives from two tiles.
    built.phase({built.send(b, {c, a}), built.send(a, {d})});
    const auto phases =
        exchange::lower_exchanges(built.program, built.placement, target::Topology::kesh());
    ASSERT_TRUE(phases.has_value()) << support::debug_form(phases.error());
    // No kernel runs, so an empty plan will do. It is a named variable because the context borrows
    // it and temporaries are rejected.
    const kernel::KernelBuildPlan plan;
    const auto lowering = TileProgramLowering::create(built.program, built.placement, *phases, plan,
                                                      0x4d000, 5, true);
    ASSERT_TRUE(lowering.has_value()) << support::debug_form(lowering.error());
    EXPECT_GE(lowering->exchange_code_end(), 0x4d000u);
    for (std::uint16_t tile = 0; tile < 5; ++tile) {
        const auto program = lowering->lower_tile(tile);
        ASSERT_TRUE(program.has_value()) << support::debug_form(program.error());
        ASSERT_EQ(program->steps.size(), 2u) << tile;
        for (std::size_t index = 0; index < 2; ++index) {
            const target::ExchangeStep* step = exchange_step(program->steps[index]);
            ASSERT_NE(step, nullptr);
            EXPECT_EQ(step->program.words.back(), RETURN_INSTRUCTION);
            EXPECT_GE(step->program.address, 0x4d000u);
            // A word is 4 bytes, so this compares the end of the row with the end of the region.
            EXPECT_LE(step->program.address + 4 * step->program.words.size(),
                      lowering->exchange_code_end());
            const bool scheduled = tile < 3;
            // The phase's per-tile lists are read for scheduled tiles alone; tiles 3 and 4 must be
            // inactive with an incoming base of 0.
            EXPECT_EQ(step->active, scheduled && (*phases)[index].active[tile]) << tile;
            EXPECT_EQ(step->incoming_base, scheduled ? (*phases)[index].incoming_bases[tile] : 0u);
            // Programs used once keep their words; shared ones get them back by setup patch.
            if (scheduled && !step->setup_patch) {
                EXPECT_EQ(step->program.words, (*phases)[index].programs[tile]);
            }
        }
    }
    // Tile 1 receives only from tile 0 in the first phase: straight at its base.
    EXPECT_EQ(exchange_step(lowering->lower_tile(1)->steps[0])->incoming_base, 0x60000u);
}

}  // namespace
}  // namespace zelk::codegen::tile
