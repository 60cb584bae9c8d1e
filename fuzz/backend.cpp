// The back-end stage entries on hand-built programs: a few small graphs are
// planned and lowered once, and every input is a list of edits to one of
// their tile programs (shard tiles and definitions, ids in work lists, repeat
// bodies naming repeats, views, copies, transfers). Placement, kernel binding,
// exchange lowering and tile-program lowering must each return a value or an
// error; a broken cross reference may stop with the library's invariant
// failure, never with undefined behaviour.

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "fuzz/input.hpp"
#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/tile/program_lowering.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/target/hardware.hpp"

namespace {

using namespace zelk::codegen;
using zelk::fuzz::Input;

// The tile count that every base program is planned for; the fixed layouts of the first base are
// built from it too, so they change together.
constexpr std::uint16_t tiles = 4;
constexpr std::uint32_t exchange_code_base = 0x4d000;

// A program that went down the whole road, with what each stage made of it.
struct Base {
    low::LowProgram program;
    // Also stands in during run() when placement refuses the edited program, so it must be kept
    // with the base and not dropped after lowering.
    place::Placement placement;
    kernel::KernelBuildPlan kernels;
    std::vector<exchange::PhysicalExchangePhase> phases;
};

// Built on the first call and kept, so the stages share one topology across all inputs and the
// returned reference stays valid.
const zelk::target::Topology& topology() {
    static const zelk::target::Topology instance = zelk::target::HardwareTarget::Tavr.topology();
    return instance;
}

// Takes a graph through the stages in order and gives nullopt at the first refusal, so a Base
// exists only with all four parts filled in.
std::optional<Base> road(const ComputeGraph& graph, const config::PipelineConfig& config) {
    const auto planned = mid::lower(graph, config, cost::TavrCostModel{});
    if (!planned) return std::nullopt;
    auto program = low::lower_to_tiles(*planned, config);
    if (!program) return std::nullopt;
    // Placement and kernel binding both need the program alone, so neither waits for the other and
    // one test covers both. Exchange lowering needs the placement and comes after.
    auto placement = place::place(*program);
    auto kernels = kernel::KernelBuildPlan::from_program(*program);
    if (!placement || !kernels) return std::nullopt;
    auto phases = exchange::lower_exchanges(*program, *placement, topology());
    if (!phases) return std::nullopt;
    // The moves must come last: the stages above read the program and the placement through
    // references.
    return Base{std::move(*program), std::move(*placement), std::move(*kernels), std::move(*phases)};
}

// Gives each graph input F16 and leaves its layout to the planner. The setter is called on a moved
// configuration, so its result has to be assigned back for the next round.
config::PipelineConfig automatic(const ComputeGraph& graph) {
    config::PipelineConfig config(tiles);
    for (const GraphInput& input : graph.inputs())
        config = std::move(config).with_automatic_input(input.value, Precision::f16());
    return config;
}

// Builds four small graphs and keeps those that every stage accepts. Their order and number matter
// to stored inputs: run() picks a base by a draw bounded by this size, so adding, removing or
// reordering one changes which program an input edits.
std::vector<Base> bases() {
    std::vector<Base> made;
    const TensorShape square{64, 64};
    {  // A GEMM in the matrix unit's formats.
        ComputeGraph graph;
        const ValueId left = *graph.host_input("left", square);
        const ValueId right = *graph.parameter("right", square);
        (void)graph.set_outputs({*graph.gemm(left, right)});
        // Both input formats are fixed here, while the other bases leave the layouts to
        // automatic().
        const auto config =
            config::PipelineConfig(tiles)
                .with_input(left, TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)})
                .with_input(right, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
        if (auto base = road(graph, config)) made.push_back(std::move(*base));
    }
    {  // Pointwise operators.
        ComputeGraph graph;
        const ValueId x = *graph.host_input("x", square);
        const ValueId p = *graph.parameter("p", square);
        (void)graph.set_outputs({*graph.gelu(*graph.add(x, p))});
        if (auto base = road(graph, automatic(graph))) made.push_back(std::move(*base));
    }
    {  // A repeat carrying a value and reading an invariant weight.
        ComputeGraph graph;
        const ValueId h = *graph.host_input("h", square);
        const ValueId w = *graph.parameter("w", square);
        // Each of the three passes computes carried * w + carried. Every matrix is 64 by 64, so
        // the result has the shape of the carried value and can feed the next pass.
        const auto results = graph.repeat(
            3, {h}, {w}, {},
            [](RegionBuilder& body, const RepeatArguments& arguments)
                -> std::expected<std::vector<ValueId>, GraphError> {
                // ZELK_TRY hands an error out of the body as its return value; the repeat then
                // fails and this base is left out.
                const ValueId product = ZELK_TRY(body.gemm(arguments.carried[0], arguments.invariants[0]));
                return std::vector<ValueId>{ZELK_TRY(body.add(product, arguments.carried[0]))};
            });
        if (results) {
            (void)graph.set_outputs(*results);
            if (auto base = road(graph, automatic(graph))) made.push_back(std::move(*base));
        }
    }
    {  // A repeat iterating over a sequence of weights.
        ComputeGraph graph;
        const ValueId h = *graph.host_input("h", square);
        const ValueId w0 = *graph.parameter("w0", square);
        const ValueId w1 = *graph.parameter("w1", square);
        const auto weights = graph.value_sequence("weights", {w0, w1});
        if (weights) {
            // The count of 2 matches the two weights in the sequence, and the body multiplies by
            // its iterated argument where the base above uses an invariant one.
            const auto results = graph.repeat(
                2, {h}, {}, {*weights},
                [](RegionBuilder& body, const RepeatArguments& arguments)
                    -> std::expected<std::vector<ValueId>, GraphError> {
                    return std::vector<ValueId>{
                        ZELK_TRY(body.gemm(arguments.carried[0], arguments.iterated[0]))};
                });
            if (results) {
                (void)graph.set_outputs(*results);
                if (auto base = road(graph, automatic(graph))) made.push_back(std::move(*base));
            }
        }
    }
    // Without a base, run() would index an empty vector, so the process stops with a message on
    // the first input instead.
    if (made.empty()) {
        fmt::print(stderr, "backend fuzz: no base program went down the road\n");
        std::abort();
    }
    return made;
}

// Planning is done once, on the first call, and the result is shared by all later inputs. Callers
// get it as const and must copy a program before editing it.
const std::vector<Base>& all_bases() {
    static const std::vector<Base> made = [] {
        std::vector<Base> result;
        // The arena limits planning to one thread. The vector is declared outside it because the
        // lambda fills it by reference.
        tbb::task_arena(1).execute([&] { result = bases(); });
        return result;
    }();
    return made;
}

// An index into a list of `size`, or now and then just past it.
std::uint32_t index(Input& in, std::size_t size) {
    const auto bound = static_cast<std::uint32_t>(size);
    // For a list of 10 this gives 10, 11 or 12, none of which exists. A caller that uses the
    // result to reach an element itself, and not just as an id, must reduce it first.
    if (in.below(16) == 0) return bound + in.below(3);
    // An empty list gives 0, which is past its end too; the test also keeps below() from being
    // asked for a number under zero.
    return bound == 0 ? 0 : in.below(bound);
}

// The id may name no shard, and it may name the very shard being edited, so aliases and copies can
// refer to themselves.
low::LowShardId shard_id(Input& in, const low::LowProgram& program) {
    return low::LowShardId(index(in, program.shards.size()));
}

// Changes one extent, or the number of extents, without keeping the fields consistent: an end may
// lie before the start, or the logical end beyond the physical one.
void edit_extents(Input& in, TensorRegion& region) {
    // An empty region always comes here, since the code below needs an element to change. It can
    // then only grow, as the removal asks for a non-empty list.
    if (region.extents.empty() || in.below(8) == 0) {
        if (in.flag() && !region.extents.empty()) region.extents.pop_back();
        else region.extents.push_back(ShardExtent{static_cast<std::uint16_t>(in.below(4)), 0, in.below(65), in.below(129)});
        return;
    }
    ShardExtent& extent = region.extents[in.below(static_cast<std::uint32_t>(region.extents.size()))];
    // Drawn before the field is chosen. Each draw consumes input, so swapping the two statements
    // would give stored inputs another meaning.
    const std::uint32_t value = in.flag() ? in.count() : in.below(129);
    switch (in.below(4)) {
        // The axis keeps only the low 16 bits, so 65537 would become axis 1.
        case 0: extent.axis = static_cast<std::uint16_t>(value); break;
        case 1: extent.start = value; break;
        case 2: extent.logical_end = value; break;
        default: extent.physical_end = value; break;
    }
}

low::ShardDefinition definition(Input& in, const low::LowProgram& program) {
    switch (in.below(7)) {
        // The value id is any of 0 to 15, drawn without looking at the program, so it need not
        // belong to a value there.
        case 0: return low::ShardDefinition::Value{MidValueId(in.below(16))};
        case 1: return low::ShardDefinition::ExchangeStaging{};
        case 2: return low::ShardDefinition::LocalCopy{shard_id(in, program)};
        case 3: return low::ShardDefinition::Staging{};
        case 4: return low::ShardDefinition::Alias{shard_id(in, program)};
        case 5: return low::ShardDefinition::WritableAlias{shard_id(in, program)};
        default: return low::ShardDefinition::Unmaterialized{};
    }
}

// Makes one work item of any kind. The ids come from index(), so an item can point just past the
// list it refers to.
low::TileWork work_item(Input& in, const low::LowProgram& program) {
    switch (in.below(5)) {
        case 0: return low::TileWork::exchange(low::ExchangePhaseId(index(in, program.exchange_phases.size())));
        case 1: return low::TileWork::local_copy(low::LocalCopyId(index(in, program.local_copies.size())));
        case 2: return low::TileWork::kernel(low::KernelRunId(index(in, program.kernel_runs.size())));
        case 3: return low::TileWork::repeat(low::RepeatRunId(index(in, program.repeat_runs.size())));
        default: {
            // Drawn in a statement of its own: C++ leaves the order of function arguments open,
            // and two draws inside one call could be swapped between compilers.
            const OperationId operation(in.below(8));
            return low::TileWork::checkpoint(operation, in.byte());
        }
    }
}

void edit_work(Input& in, low::TileWorkList& list, const low::LowProgram& program) {
    // The list may now claim a tile that another list already has, or one at or beyond the tile
    // count.
    if (in.below(8) == 0) list.tile = static_cast<std::uint16_t>(index(in, program.tile_count));
    // A position from 0 to the size inclusive, so that inserting at the end is possible. With 3
    // items, index() can return 4, 5 or 6, and the remainder by 4 brings these back to 0, 1 or 2.
    const auto at = static_cast<std::ptrdiff_t>(index(in, list.work.size() + 1) % (list.work.size() + 1));
    switch (in.below(3)) {
        case 0:
            list.work.insert(list.work.begin() + at, work_item(in, program));
            break;
        case 1:
            // Removing and replacing need an existing item, so the end position, the only one an
            // empty list has, leaves the list as it is.
            if (at < static_cast<std::ptrdiff_t>(list.work.size())) list.work.erase(list.work.begin() + at);
            break;
        default:
            if (at < static_cast<std::ptrdiff_t>(list.work.size())) list.work[at] = work_item(in, program);
            break;
    }
}

// Here run is an element of program.repeat_runs, so nothing in this function may add to that list:
// growth could move the elements and leave the reference dangling.
void edit_repeat(Input& in, low::RepeatRun& run, low::LowProgram& program) {
    switch (in.below(6)) {
        case 0:
            // Zero passes is among the small counts, which go from 0 to 4.
            run.count = in.flag() ? in.count() : in.below(5);
            break;
        case 1:
            edit_work(in, run.body, program);
            break;
        case 2:
            if (!run.carried.empty()) {
                low::RepeatCarried& carried = run.carried[in.below(static_cast<std::uint32_t>(run.carried.size()))];
                // One draw picks which of the four ids to replace. The right side of an assignment
                // is evaluated first, so the new shard id is read from the input before the field
                // number.
                low::LowShardId* field[] = {&carried.initial, &carried.argument, &carried.yielded, &carried.result};
                *field[in.below(4)] = shard_id(in, program);
            } else {
                // A repeat without carried values gets one. Braces evaluate their elements from
                // left to right, so the four draws have a fixed order.
                run.carried.push_back(low::RepeatCarried{shard_id(in, program), shard_id(in, program),
                                                         shard_id(in, program), shard_id(in, program)});
            }
            break;
        case 3:
            if (!run.invariants.empty()) {
                low::RepeatInvariant& invariant = run.invariants[in.below(static_cast<std::uint32_t>(run.invariants.size()))];
                (in.flag() ? invariant.input : invariant.argument) = shard_id(in, program);
            } else {
                run.invariants.push_back(low::RepeatInvariant{shard_id(in, program), shard_id(in, program)});
            }
            break;
        case 4:
            if (!run.iterated.empty()) {
                low::RepeatIterated& iterated = run.iterated[in.below(static_cast<std::uint32_t>(run.iterated.size()))];
                switch (in.below(4)) {
                    case 0: iterated.stride_bytes = in.count(); break;
                    case 1: iterated.alignment = in.count(); break;
                    case 2: iterated.argument = shard_id(in, program); break;
                    default:
                        // An entry without inputs always gains one, so pop_back() is reached only
                        // when there is something to remove.
                        if (in.flag() || iterated.inputs.empty()) iterated.inputs.push_back(shard_id(in, program));
                        else iterated.inputs.pop_back();
                        break;
                }
            } else {
                run.iterated.push_back(low::RepeatIterated{{shard_id(in, program)}, shard_id(in, program),
                                                           in.count(), in.count()});
            }
            break;
        default:
            // A repeat whose body runs a repeat: itself, another, or one past the list.
            run.body.work.push_back(low::TileWork::repeat(low::RepeatRunId(index(in, program.repeat_runs.size()))));
            break;
    }
}

// Applies one edit. When the chosen kind finds its list empty, it mostly does nothing, yet the
// draw is spent and still counts as one of the edits. No kind adds or removes shards, so shard ids
// keep their range throughout.
void edit(Input& in, low::LowProgram& program) {
    switch (in.below(9)) {
        case 0:
            if (!program.shards.empty()) {
                // The remainder turns a position past the end into a real one: 12 in a list of 10
                // becomes 2. The list must be known to be non-empty first, or this would divide by
                // zero.
                low::LowShard& shard = program.shards[index(in, program.shards.size()) % program.shards.size()];
                switch (in.below(4)) {
                    case 0: shard.tile = static_cast<std::uint16_t>(index(in, program.tile_count)); break;
                    case 1: shard.definition = definition(in, program); break;
                    case 2: edit_extents(in, shard.extents); break;
                    default:
                        shard.tensor_type.format.layout.memory_class =
                            in.flag() ? MemoryClass::Interleaved : MemoryClass::Standard;
                        break;
                }
            }
            break;
        case 1:
            if (!program.tiles.empty())
                edit_work(in, program.tiles[in.below(static_cast<std::uint32_t>(program.tiles.size()))], program);
            break;
        case 2:
            if (!program.repeat_runs.empty())
                edit_repeat(in, program.repeat_runs[in.below(static_cast<std::uint32_t>(program.repeat_runs.size()))], program);
            break;
        case 3:
            if (!program.repeat_runs.empty()) {
                // A new repeat, a copy of one, that a body may name.
                low::RepeatRun copy = program.repeat_runs[in.below(static_cast<std::uint32_t>(program.repeat_runs.size()))];
                // Appending leaves the ids of the existing repeats as they were; the copy takes
                // the old list size as its id.
                program.repeat_runs.push_back(std::move(copy));
            }
            break;
        case 4:
            if (!program.kernel_runs.empty()) {
                low::KernelRun& run = program.kernel_runs[in.below(static_cast<std::uint32_t>(program.kernel_runs.size()))];
                // A run without inputs has only its output to edit, so it always takes this
                // branch.
                if (in.flag() || run.inputs.empty()) {
                    if (in.flag()) run.output.shard = shard_id(in, program);
                    else edit_extents(in, run.output.extents);
                } else {
                    low::KernelOperand& operand = run.inputs[in.below(static_cast<std::uint32_t>(run.inputs.size()))];
                    // Adds or removes a view. A new one starts without extents, and an operand
                    // that has no views may stay that way if the draw asks for a removal.
                    if (operand.views.empty() || in.below(8) == 0) {
                        if (in.flag()) operand.views.push_back(low::ShardView{shard_id(in, program), {}});
                        else if (!operand.views.empty()) operand.views.pop_back();
                    } else {
                        low::ShardView& view = operand.views[in.below(static_cast<std::uint32_t>(operand.views.size()))];
                        if (in.flag()) view.shard = shard_id(in, program);
                        else edit_extents(in, view.extents);
                    }
                }
            }
            break;
        case 5:
            if (!program.local_copies.empty()) {
                low::LocalCopy& copy = program.local_copies[in.below(static_cast<std::uint32_t>(program.local_copies.size()))];
                switch (in.below(5)) {
                    case 0: copy.source = shard_id(in, program); break;
                    case 1: copy.destination = shard_id(in, program); break;
                    case 2: copy.source_offset = in.count(); break;
                    case 3: copy.destination_offset = in.count(); break;
                    default: copy.bytes = in.count(); break;
                }
            } else if (program.shards.size() > 1 && !program.tiles.empty()) {
                const low::LowShardId source = shard_id(in, program);
                const low::LowShardId destination = shard_id(in, program);
                // Gives a program without copies its first one. No work list names it yet; a later
                // edit has to insert a work item with its id.
                program.local_copies.push_back(
                    {source, 0, destination, 0, in.count(), low::LocalCopyPattern::Contiguous{}});
            }
            break;
        case 6:
            if (!program.exchange_phases.empty()) {
                low::ExchangePhase& phase = program.exchange_phases[in.below(static_cast<std::uint32_t>(program.exchange_phases.size()))];
                // Leaves the switch, so a phase without transfers is not edited.
                if (phase.transfers.empty()) break;
                low::LogicalExchange& transfer = phase.transfers[in.below(static_cast<std::uint32_t>(phase.transfers.size()))];
                switch (in.below(4)) {
                    case 0: transfer.source.shard = shard_id(in, program); break;
                    case 1: edit_extents(in, transfer.source.extents); break;
                    case 2:
                        if (!transfer.destinations.empty() && in.flag()) transfer.destinations.pop_back();
                        else transfer.destinations.push_back(low::ShardView{shard_id(in, program), transfer.source.extents});
                        break;
                    default:
                        if (!transfer.destinations.empty())
                            transfer.destinations[in.below(static_cast<std::uint32_t>(transfer.destinations.size()))].shard = shard_id(in, program);
                        break;
                }
            }
            break;
        case 7:
            // Only the count changes, not the list of tiles, so the two can disagree; 0 is
            // possible as well.
            program.tile_count = static_cast<std::uint16_t>(in.flag() ? in.u16() : in.below(8));
            break;
        default:
            if (!program.tiles.empty() && in.flag()) program.tiles.pop_back();
            else program.tiles.push_back({static_cast<std::uint16_t>(program.tiles.size()), {}});
            break;
    }
}

// The order of draws is the input format: base, number of edits, the edits, then the validation
// flag.
void run(Input& in) {
    const std::vector<Base>& made = all_bases();
    const Base& base = made[in.below(static_cast<std::uint32_t>(made.size()))];
    // A copy, because the base is shared with later inputs and must stay as it was lowered.
    low::LowProgram program = base.program;
    const std::uint32_t edits = 1 + in.below(8);
    for (std::uint32_t step = 0; step < edits; ++step) edit(in, program);

    // Only the stages run inside this wrapper. An invariant failure in the editing code above is
    // not covered by it.
    zelk::fuzz::allowing_invariant_stops([&] {
        const auto placement = place::place(program);
        const auto kernels = kernel::KernelBuildPlan::from_program(program);
        // When placement refuses, the base's placement takes over so that the later stages are
        // still reached. It describes the unedited program, so it may not fit the edited one;
        // phases and kernels fall back in the same way below.
        const place::Placement& placed = placement ? *placement : base.placement;
        const auto phases = exchange::lower_exchanges(program, placed, topology());
        const bool validate_exchange_placement = in.flag();
        const auto lowering = tile::TileProgramLowering::create(
            program, placed, phases ? *phases : base.phases, kernels ? *kernels : base.kernels,
            exchange_code_base, program.tile_count, validate_exchange_placement);
        // A refusal is an accepted outcome, and there is then no lowering to ask for tiles.
        if (!lowering) return;
        // An edited tile count can be as large as 16 bits allow, so at most eight tiles are
        // lowered per input: 300 becomes 8, while 3 stays 3.
        const std::uint16_t lowered = program.tile_count < 8 ? program.tile_count : 8;
        for (std::uint16_t tile = 0; tile < lowered; ++tile) (void)lowering->lower_tile(tile);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // One worker: the stages then run the same way on every replay of an input.
    static tbb::task_arena arena(1);
    // The first call also builds the bases inside this arena, through all_bases().
    arena.execute([&] { run(in); });
    // Refusals return 0 like successes; a finding shows only as a crash or a sanitizer report.
    return 0;
}
