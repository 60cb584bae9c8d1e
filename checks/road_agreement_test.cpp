/*
 * Builds small tensor graphs and takes each through the code generator's stages until one refuses
 * or the last tile program is lowered. A table of cases pairs a function that builds a graph and
 * its configuration with the stage where the run must end and the start of the expected error
 * text. Errors from the graph builder come back as values and count as an ending of their own,
 * ahead of planning. The single test at the end builds, runs and compares one case after another,
 * and the cases share no graph or configuration.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks/check.hpp"
#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/graph/repeat.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/tile/program_lowering.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::checks {
namespace {

using namespace codegen;

// Where a graph's run down the road ended.
enum class Ending {
    // The order has to match the text table in name(), which is indexed by the enumerator's value.
    Building,
    Planning,
    Completed,
    TileLowering,
    Placement,
    Kernels,
    Exchange,
    TilePrograms
};

// A new enumerator needs its text at the same position: Completed has value 2 and so finds
// "completed". An ending without an entry would read past the array.
std::string_view name(Ending ending) {
    constexpr std::string_view names[] = {"building",  "planning", "completed", "tile lowering",
                                          "placement", "kernels",  "exchange",  "tile programs"};
    return names[static_cast<std::size_t>(ending)];
}

// A default-constructed Outcome means success, and run_road relies on that wherever it returns
// empty braces.
struct Outcome {
    Ending ending = Ending::Completed;
    // The debug form of the refusal; empty when the road completed.
    std::string error;
};

// A kernel without a device implementation, or an element count a kernel
// cannot take, is refused at kernel binding by design: the road counts as run.
bool refused_by_design(const kernel::KernelAbiError& error) {
    // Only these two alternatives are let through. Another kind of kernel error stays a real
    // refusal and ends the run at Ending::Kernels.
    return std::holds_alternative<kernel::KernelAbiError::Unavailable>(error.value) ||
           std::holds_alternative<kernel::KernelAbiError::UnsupportedElementCount>(error.value);
}

// Runs the stages in order and stops at the first one that refuses, turning its error into text.
// Each stage reads the results of earlier ones, so they cannot be reordered freely, and a graph
// that two stages would refuse is reported under the earlier one.
Outcome run_road(const ComputeGraph& graph, const config::PipelineConfig& config) {
    const auto planned = mid::lower(graph, config, cost::TavrCostModel{});
    if (!planned) return {Ending::Planning, fmt::format("{:?}", planned.error())};
    const auto program = low::lower_to_tiles(*planned, config);
    if (!program) return {Ending::TileLowering, fmt::format("{:?}", program.error())};
    const auto placement = place::place(*program);
    if (!placement) return {Ending::Placement, fmt::format("{:?}", placement.error())};
    // Binding needs the program but not the placement. Because it comes after placement, a graph
    // refused by both is reported as a placement failure.
    const auto kernels = kernel::KernelBuildPlan::from_program(*program);
    if (!kernels) {
        // This returns before exchange and tile program lowering. For such a graph Completed
        // therefore means that it got as far as kernel binding, not that the later stages accepted
        // it.
        if (refused_by_design(kernels.error())) return {};
        return {Ending::Kernels, fmt::format("{:?}", kernels.error())};
    }
    // The topology is that of the Tavr target, matching the Tavr cost model the plan was made
    // with. The phases depend on where placement put the data, so they come after it.
    const auto phases =
        exchange::lower_exchanges(*program, *placement, target::HardwareTarget::Tavr.topology());
    if (!phases) return {Ending::Exchange, fmt::format("{:?}", phases.error())};
    const auto lowering = tile::TileProgramLowering::create(*program, *placement, *phases, *kernels,
                                                            0x4d000, config.tile_count, false);
    if (!lowering) return {Ending::TilePrograms, fmt::format("{:?}", lowering.error())};
    // Creating the lowering does not yet produce the tile programs, and a single tile can still
    // refuse. All configured tiles are tried in ascending order, and the first failure ends the
    // run.
    for (std::uint16_t tile = 0; tile < config.tile_count; ++tile) {
        const auto lowered = lowering->lower_tile(tile);
        if (!lowered) return {Ending::TilePrograms, fmt::format("{:?}", lowered.error())};
    }
    return {};
}

// The configuration refers to graph inputs by ValueId, and those ids mean something only in the
// graph that issued them, so the two travel together. The four-tile default is replaced in each
// builder below by an explicit tile count.
struct Workload {
    ComputeGraph graph;
    config::PipelineConfig config{4};
};

// A host input set as the graph's only output, nothing computed.
Workload lone_input(TensorShape shape, std::uint16_t tiles) {
    Workload w{.graph = {}, .config = config::PipelineConfig(tiles)};
    const ValueId x = ok(w.graph.host_input("x", std::move(shape)));
    ok(w.graph.set_outputs({x}));
    // The with_ functions are called on the moved configuration and hand back the updated one. The
    // result must be assigned to w.config again, or the setting is lost.
    w.config = std::move(w.config).with_automatic_input(x, Precision::f16());
    return w;
}

// A repeat of two iterations over `carried` values a and b [64, 64] (one when
// `carried` is 1) with an invariant of the same shape; the body multiplies
// each carried value by the invariant and yields what `yields` picks of the
// arguments and the products.
std::expected<Workload, GraphError> repeat_workload(
    Precision precision, std::size_t carried,
    std::function<std::vector<ValueId>(const RepeatArguments&, const std::vector<ValueId>&)>
        yields) {
    // Steps wrapped in ok are ones the cases take for granted, while the repeat goes through
    // ZELK_TRY. A refused yield therefore comes back as this function's error and can be matched
    // by a case, rather than being treated as a broken setup.
    Workload w{.graph = {}, .config = config::PipelineConfig(4)};
    std::vector<ValueId> state;
    for (std::size_t i = 0; i < carried; ++i)
        state.push_back(ok(w.graph.host_input(fmt::format("c{}", i), TensorShape{64, 64})));
    const ValueId weight = ok(w.graph.parameter("w", TensorShape{64, 64}));
    const std::vector<ValueId> results = ZELK_TRY(w.graph.repeat(
        2, state, {weight}, {},
        [&](RegionBuilder& body,
            const RepeatArguments& a) -> std::expected<std::vector<ValueId>, GraphError> {
            // products[i] belongs to carried[i], which lets a case pick p[0] or p[1] by position.
            // The products are built even when `yields` ignores them, and they are then dead
            // operations in the body.
            std::vector<ValueId> products;
            for (const ValueId value : a.carried)
                products.push_back(ZELK_TRY(body.gemm(value, a.invariants[0])));
            return yields(a, products);
        }));
    ok(w.graph.set_outputs(results));
    // Precision enters only here, after the repeat has been built. The builder's verdict on the
    // yields thus cannot depend on it, while planning can.
    for (const ValueId value : state)
        w.config = std::move(w.config).with_automatic_input(value, precision);
    w.config = std::move(w.config).with_automatic_input(weight, precision);
    return w;
}

// A repeat of `count` iterations over graph inputs `x` [64, 64] (host) and
// `w` [64, 64] (parameter), whose `arguments` pick the carried values,
// invariants and iterated sequences (a sequence holding `w` alone) from them;
// the body adds each of its arguments to itself, in argument order, and
// yields what `yields` picks of the sums. The repeat's last result is the
// graph's output, else `w`.
struct RepeatOperands {
    // The letter 'x' picks the host input and any other letter picks the parameter. Repeating a
    // letter, within one list or across both, passes the same value more than once, which is what
    // the shared-argument cases need.
    std::vector<char> carried;
    std::vector<char> invariants;
    // How many times the one sequence is passed, not how many sequences there are: 2 means the
    // same sequence twice.
    std::size_t iterated = 0;
};

std::expected<Workload, GraphError> operand_repeat(
    TensorShape shape, RepeatOperands operands,
    std::function<std::vector<ValueId>(const std::vector<ValueId>&)> yields) {
    Workload w{.graph = {}, .config = config::PipelineConfig(4)};
    const ValueId x = ok(w.graph.host_input("x", shape));
    const ValueId weight = ok(w.graph.parameter("w", shape));
    const auto pick = [&](const std::vector<char>& names) {
        std::vector<ValueId> values;
        for (const char name : names) values.push_back(name == 'x' ? x : weight);
        return values;
    };
    std::vector<ValueSequenceId> iterated;
    // With a count of zero no sequence is created, so the graph has no unused one.
    if (operands.iterated > 0) {
        const ValueSequenceId sequence = ok(w.graph.value_sequence("s", {weight}));
        iterated.assign(operands.iterated, sequence);
    }
    // One iteration fits the sequence, which has a single member.
    const std::vector<ValueId> results = ZELK_TRY(w.graph.repeat(
        1, pick(operands.carried), pick(operands.invariants), iterated,
        [&](RegionBuilder& body,
            const RepeatArguments& a) -> std::expected<std::vector<ValueId>, GraphError> {
            std::vector<ValueId> sums;
            // The sums come out in the order carried, invariants, iterated. With one carried value
            // and one invariant, s[0] is the carried value's sum and s[1] the invariant's.
            for (const auto* role : {&a.carried, &a.invariants, &a.iterated})
                for (const ValueId value : *role) sums.push_back(ZELK_TRY(body.add(value, value)));
            return yields(sums);
        }));
    // A repeat that carries nothing has no results, and back() on an empty vector would be
    // undefined. The parameter then stands in as the output, which leaves the loop dead.
    ok(w.graph.set_outputs({results.empty() ? weight : results.back()}));
    w.config = std::move(w.config)
                   .with_automatic_input(x, Precision::f16())
                   .with_automatic_input(weight, Precision::f16());
    return w;
}

// One F16 graph input of `shape` in the fixed `layout`, split into `heads`
// heads as the graph's output, on `tiles` tiles.
Workload fixed_split_heads(TensorShape shape, Layout layout, std::uint32_t heads,
                           std::uint16_t tiles) {
    Workload w{.graph = {}, .config = config::PipelineConfig(tiles)};
    const ValueId x = ok(w.graph.host_input("x", std::move(shape)));
    ok(w.graph.set_outputs({ok(w.graph.split_heads(x, heads))}));
    // The input gets one exact format here instead of an automatic layout, so the planner has to
    // work with `layout` as given.
    w.config = std::move(w.config).with_input(x, TensorFormat{Precision::f16(), std::move(layout)});
    return w;
}

// split_heads(x, 1) of x [1, 12, 1] as the graph's output, beside an F16
// host input of `unread` shape that no operation reads, on `tiles` tiles.
Workload beside_unread_input(TensorShape unread, std::uint16_t tiles) {
    Workload w{.graph = {}, .config = config::PipelineConfig(tiles)};
    const ValueId x = ok(w.graph.host_input("x", TensorShape{1, 12, 1}));
    const ValueId idle = ok(w.graph.host_input("idle", std::move(unread)));
    ok(w.graph.set_outputs({ok(w.graph.split_heads(x, 1))}));
    // The idle input is configured like the one that is read. Its size can then count against tile
    // memory although no operation touches it.
    w.config = std::move(w.config)
                   .with_automatic_input(x, Precision::f16())
                   .with_automatic_input(idle, Precision::f16());
    return w;
}

// One row of the table: a graph to build, the stage where it must end and the text its error must
// begin with.
struct Case {
    std::string name;
    // The graph is built when the test calls this, not when the table is filled. A GraphError
    // returned here is the result to check in the cases that end at Building.
    std::function<std::expected<Workload, GraphError>()> build;
    // Completed, or the refusal's debug form starts with this.
    Ending ending = Ending::Completed;
    // Matching only the start lets a case choose how much to fix: "NoCandidate" accepts a refusal
    // of some operation, while "NoCandidate(OperationId(0))" also says which one.
    std::string error;
};

// A repeat body multiplying its carried value by the member of the iteration.
std::expected<std::vector<ValueId>, GraphError> carried_times_member(RegionBuilder& body,
                                                                     const RepeatArguments& a) {
    // Yields one value, so it fits repeats with a single carried value, and it reads a single
    // sequence. The member must be a square matrix for the product to keep the carried shape,
    // which the next iteration takes as its input.
    return std::vector{ZELK_TRY(body.gemm(a.carried[0], a.iterated[0]))};
}

// Graphs plan search once accepted and a later stage then refused with an
// internal error. Each must now either be refused by the builder or at
// planning, naming the user's mistake, or go down the whole road.
std::vector<Case> cases() {
    // The builders run after this function has returned, so what they capture, such as a tile
    // count or a row count, has to be captured by value. A reference to a loop variable would
    // dangle by then.
    std::vector<Case> table;
    // An empty shape has no dimensions, so an automatic layout has none to divide over the tiles.
    // The graph builder accepts the input, and planning is the stage that must refuse it.
    table.push_back({"RankZeroOutput", [] { return lone_input(TensorShape{}, 4); },
                     Ending::Planning, "AutomaticInputLayout"});
    // One dimension is still too few when no operation reads the value. BiasAdd further down shows
    // a rank-one input that does go through, next to a matrix it is added to.
    table.push_back({"RankOneOutput", [] { return lone_input(TensorShape{16}, 4); },
                     Ending::Planning, "AutomaticInputLayout"});
    // The input has 32 * 48 * 192 * 3 = 884,736 elements, or 1,769,472 bytes in F16. Even a
    // perfect split over four tiles would put 442,368 bytes on each.
    table.push_back({"InputsAloneExceedTileMemory",
                     [] {
                         return lone_input(TensorShape{32, 48, 192, 3}, 4);
                     },
                     Ending::Planning, "InsufficientInputMemory"});
    table.push_back({"NoTileMemoryBudget",
                     [] {
                         Workload w = lone_input(TensorShape{64, 64}, 4);
                         // The matrix takes only 8,192 bytes, or 2,048 a tile, so it is the zero
                         // budget and not the size that causes the refusal. An input needs room
                         // even when nothing is computed from it.
                         w.config.tile_memory_budget_bytes = 0;
                         return w;
                     },
                     Ending::Planning, "InsufficientInputMemory"});
    // The idle input holds 1,024 * 768 = 786,432 elements, or 1,572,864 bytes in F16. The refusal
    // must come from planning even though the only operation reads the small input.
    table.push_back({"UnreadInputExceedsTileMemory",
                     [] { return beside_unread_input(TensorShape{1, 1024, 1, 768}, 17); },
                     Ending::Planning, "InsufficientInputMemory"});
    table.push_back({"UnreadInputsBesideAnUnreadGemm",
                     [] {
                         // The four inputs add up to 1,861,744 bytes in F16, which is 465,436 a
                         // tile if spread evenly over four. The largest, [320, 384, 5], takes
                         // 1,228,800 bytes and is read by nothing.
                         Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                         const ValueId idle = ok(w.graph.parameter("w", TensorShape{320, 384, 5}));
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{5, 4, 768}));
                         const ValueId p = ok(w.graph.parameter("p", TensorShape{768, 384}));
                         const ValueId out =
                             ok(w.graph.host_input("o", TensorShape{8, 775, 1, 1, 1}));
                         (void)ok(w.graph.gemm(x, p));
                         // The output is itself a host input, so the product built just before has
                         // no reader. Its operands remain graph inputs and still need memory.
                         ok(w.graph.set_outputs({out}));
                         for (const ValueId value : {idle, x, p, out})
                             w.config = std::move(w.config).with_automatic_input(
                                 value, Precision::f16());
                         return w;
                     },
                     Ending::Planning, "InsufficientInputMemory"});
    table.push_back({"ParametersInLinearGrainsOfPartWordShards",
                     [] {
                         // Each parameter has 65 * 7 * 128 * 3 = 174,720 elements, or 349,440
                         // bytes in F16. The 65 leading rows do not divide by four tiles.
                         Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                         const TensorShape shape{65, 7, 128, 3, 1};
                         const ValueId a = ok(w.graph.parameter("a", shape));
                         const ValueId b = ok(w.graph.parameter("b", shape));
                         // The operands are given in the opposite order to their creation, so the
                         // left one has the higher ValueId.
                         ok(w.graph.set_outputs({ok(w.graph.add(b, a))}));
                         w.config = std::move(w.config)
                                        .with_automatic_input(a, Precision::f16())
                                        .with_automatic_input(b, Precision::f16());
                         return w;
                     },
                     Ending::Completed, ""});
    table.push_back({"DeadGemmAndAddBesideTheOutput",
                     [] {
                         // Only the last sum is an output. Parameters `a` and `b` are read by the
                         // two dropped operations alone, `d` by the live sum alone, and `c` by
                         // both a dropped sum and the live one.
                         Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                         const ValueId a = ok(w.graph.parameter("a", TensorShape{1, 1, 3}));
                         const ValueId b = ok(w.graph.parameter("b", TensorShape{1, 1}));
                         const ValueId c = ok(w.graph.parameter("c", TensorShape{1, 1, 3}));
                         const ValueId d = ok(w.graph.parameter("d", TensorShape{1, 1, 3}));
                         (void)ok(w.graph.gemm(b, a));
                         (void)ok(w.graph.add(c, a));
                         ok(w.graph.set_outputs({ok(w.graph.add(d, c))}));
                         for (const ValueId value : {a, b, c, d})
                             w.config = std::move(w.config).with_automatic_input(
                                 value, Precision::f16());
                         return w;
                     },
                     Ending::Completed, ""});
    // The counterpart of UnreadInputExceedsTileMemory: an idle input of 8,192 bytes has room, so
    // being unread is not in itself a reason to refuse.
    table.push_back({"UnreadInputThatFits",
                     [] { return beside_unread_input(TensorShape{64, 64}, 4); },
                     Ending::Completed, ""});
    table.push_back({"TwoShardsOnlyTheUpperRangeHolds",
                     [] {
                         // The parameter takes 384 * 384 * 3 * 2 = 884,736 bytes, or 221,184 a
                         // tile when split evenly over four. The GELU's result has the same size,
                         // so holding both comes to 442,368 bytes a tile.
                         Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                         const ValueId x = ok(w.graph.parameter("w", TensorShape{384, 384, 3}));
                         ok(w.graph.set_outputs({ok(w.graph.gelu(x))}));
                         // The expected error is InsufficientMemory, not InsufficientInputMemory:
                         // the input alone is accepted, and it is the planned work that does not
                         // fit. Neither text is a prefix of the other, so the test tells them
                         // apart.
                         w.config = std::move(w.config)
                                        .with_automatic_input(x, Precision::f16())
                                        .with_planning_beam_width(1);
                         return w;
                     },
                     Ending::Planning, "InsufficientMemory"});
    // A parameter that storage balancing would move off its tiles, behind a
    // [1, 3] one that loads tile 0: read pointwise, carried by a repeat.
    for (const int form : {0, 1, 2, 3}) {
        // Indexed by `form`, so the names must follow the branches below: 0 adds x to itself and 1
        // applies GELU, both on [1, 3]; 2 adds x to itself and 3 carries it through a repeat, both
        // on [3, 64].
        constexpr const char* names[] = {"MovedPartWordAddedToItself", "MovedPartWordGelu",
                                         "MovedParameterAddedToItself",
                                         "RepeatCarryingAMovedParameter"};
        table.push_back(
            {names[form],
             [form]() -> std::expected<Workload, GraphError> {
                 Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                 const ValueId a = ok(w.graph.parameter("a", TensorShape{1, 3}));
                 std::vector<ValueId> inputs{a};
                 // Added before x, so that in form 3 the list holds `a` and then `w`, and
                 // inputs[1] is the repeat's invariant. The other forms have no such parameter and
                 // do not read inputs[1].
                 if (form == 3) inputs.push_back(ok(w.graph.parameter("w", TensorShape{64, 64})));
                 // Three F16 elements take 6 bytes, which is one and a half 4-byte words. The
                 // larger shape has rows of 128 bytes, which are whole words.
                 const TensorShape shape = form < 2 ? TensorShape{1, 3} : TensorShape{3, 64};
                 const ValueId x = ok(w.graph.parameter("x", shape));
                 ValueId out = x;
                 if (form == 1) {
                     out = ok(w.graph.gelu(x));
                 } else if (form < 3) {
                     out = ok(w.graph.add(x, x));
                 } else {
                     // Multiplying [3, 64] by [64, 64] gives [3, 64] again, so the product can be
                     // carried into the second iteration. The repeat returns one result for its
                     // one carried value, taken here with [0].
                     out = ZELK_TRY(w.graph.repeat(
                         2, {x}, {inputs[1]}, {},
                         [](RegionBuilder& body, const RepeatArguments& r)
                             -> std::expected<std::vector<ValueId>, GraphError> {
                             return std::vector<ValueId>{
                                 ZELK_TRY(body.gemm(r.carried[0], r.invariants[0]))};
                         }))[0];
                 }
                 // Nothing computes with `a`, but as an output it has to be kept to the end, along
                 // with the space it takes on its tile.
                 ok(w.graph.set_outputs({out, a}));
                 inputs.push_back(x);
                 // By now the list holds all the inputs the chosen form created, `w` included for
                 // form 3, so each of them gets a configuration.
                 for (const ValueId value : inputs)
                     w.config = std::move(w.config).with_automatic_input(value, Precision::f16());
                 return w;
             },
             Ending::Completed, ""});
    }
    table.push_back({"IteratedBlockReadByAnOuterGemm",
                     []() -> std::expected<Workload, GraphError> {
                         Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                         // The product of [256, 2] and [2, 2] has the block's own shape, which
                         // lets the loop body add the two. The block has two readers: the GEMM
                         // outside the loop, and the loop through its sequence.
                         const ValueId block = ok(w.graph.parameter("w", TensorShape{256, 2}));
                         const ValueId p = ok(w.graph.parameter("p", TensorShape{2, 2}));
                         const ValueSequenceId blocks = ok(w.graph.value_sequence("q", {block}));
                         const ValueId outer = ok(w.graph.gemm(block, p));
                         // With nothing carried, the repeat has no results and the sum in its body
                         // is dead. The call is still wrapped in ZELK_TRY, so a refusal by the
                         // builder would be returned as this case's error.
                         ZELK_TRY(w.graph.repeat(
                             1, {}, {outer}, {blocks},
                             [](RegionBuilder& body, const RepeatArguments& r)
                                 -> std::expected<std::vector<ValueId>, GraphError> {
                                 ZELK_TRY(body.add(r.iterated[0], r.invariants[0]));
                                 return std::vector<ValueId>{};
                             }));
                         // The output was computed before the loop, so the result of the graph
                         // does not depend on the loop at all.
                         ok(w.graph.set_outputs({outer}));
                         for (const ValueId value : {block, p})
                             w.config = std::move(w.config).with_automatic_input(
                                 value, Precision::f16());
                         return w;
                     },
                     Ending::Completed, ""});
    table.push_back({"F32AmpOutputSplitIntoAttentionKey",
                     [] {
                         // The 320 F32 elements do not divide by 56 tiles, as 56 * 5 = 280 leaves
                         // 40 over. One value serves as query, as value and, through the split, as
                         // key, all from that fixed layout.
                         Workload w{.graph = {}, .config = config::PipelineConfig(56)};
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{1, 1, 320}));
                         const ValueId key = ok(w.graph.split_heads(x, 1));
                         ok(w.graph.set_outputs({ok(w.graph.flash_attention(x, key, x))}));
                         // A beam width of 1 leaves the planner the narrowest search. The expected
                         // text names no operation, so a refusal of either the split or the
                         // attention satisfies the case.
                         w.config = std::move(w.config)
                                        .with_input(x, {Precision::f32(), Layout::amp_output(56)})
                                        .with_planning_beam_width(1);
                         return w;
                     },
                     Ending::Planning, "NoCandidate"});
    table.push_back({"SplitKeyBesideItsSourceAsValue",
                     [] {
                         // The same graph form as the case before, but in F16 with an automatic
                         // layout and more rows. Here the attention must be able to read one
                         // source in all three roles.
                         Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{1, 64, 64}));
                         const ValueId key = ok(w.graph.split_heads(x, 1));
                         ok(w.graph.set_outputs({ok(w.graph.flash_attention(x, key, x))}));
                         w.config = std::move(w.config).with_automatic_input(x, Precision::f16());
                         return w;
                     },
                     Ending::Completed, ""});
    table.push_back({"GeluChainIntoMaterializedAttention",
                     [] {
                         // Seven rows over twelve tiles means that a split by rows alone cannot
                         // give each tile one.
                         Workload w{.graph = {}, .config = config::PipelineConfig(12)};
                         const ValueId q = ok(w.graph.host_input("q", TensorShape{1, 7, 48}));
                         const ValueId k = ok(w.graph.host_input("k", TensorShape{1, 7, 48}));
                         const ValueId v = ok(w.graph.host_input("v", TensorShape{1, 7, 48}));
                         // The query goes through two operations before the attention reads it,
                         // while key and value come straight from host inputs.
                         const ValueId query = ok(w.graph.gelu(ok(w.graph.gelu(q))));
                         ok(w.graph.set_outputs({ok(w.graph.flash_attention(query, k, v))}));
                         w.config = std::move(w.config)
                                        .with_automatic_input(q, Precision::f16())
                                        .with_automatic_input(k, Precision::f16())
                                        .with_automatic_input(v, Precision::f16());
                         // Restricts the search to the materialized strategy, so the case cannot
                         // pass by the planner choosing another one.
                         w.config.search_domain.attention_strategy =
                             config::AttentionStrategy::Materialized;
                         return w;
                     },
                     Ending::Completed, ""});
    table.push_back({"RepeatYieldsSwapped",
                     [] {
                         // Both positions yield the wrong carried value. Position 0 is given
                         // carried[1], and the expected error names that first offence and not the
                         // one at position 1.
                         return repeat_workload(
                             Precision::f16(), 2,
                             [](const RepeatArguments& a, const std::vector<ValueId>&) {
                                 return std::vector<ValueId>{a.carried[1], a.carried[0]};
                             });
                     },
                     Ending::Building, "YieldNotInPlace { index: 0 }"});
    table.push_back({"RepeatYieldsOneCarriedTwice",
                     [] {
                         // Position 0 yields its own carried value and is in place. Position 1
                         // yields that same value again instead of its own, so the error must name
                         // index 1.
                         return repeat_workload(
                             Precision::f16(), 2,
                             [](const RepeatArguments& a, const std::vector<ValueId>&) {
                                 return std::vector<ValueId>{a.carried[0], a.carried[0]};
                             });
                     },
                     Ending::Building, "YieldNotInPlace { index: 1 }"});
    table.push_back({"RepeatYieldsOneProductTwice",
                     [] {
                         // The product p[0] comes from carried[0] and is accepted at position 0.
                         // Its second use at position 1, where p[1] would belong, is what gets
                         // refused.
                         return repeat_workload(
                             Precision::f16(), 2,
                             [](const RepeatArguments&, const std::vector<ValueId>& p) {
                                 return std::vector<ValueId>{p[0], p[0]};
                             });
                     },
                     Ending::Building, "YieldNotInPlace { index: 1 }"});
    table.push_back({"RepeatYieldsAnInvariant",
                     [] {
                         // An invariant has to stay unchanged across iterations, so it cannot take
                         // the place of a carried value. Position 1 yields its own product, which
                         // leaves index 0 as the only offence.
                         return repeat_workload(
                             Precision::f16(), 2,
                             [](const RepeatArguments& a, const std::vector<ValueId>& p) {
                                 return std::vector<ValueId>{a.invariants[0], p[1]};
                             });
                     },
                     Ending::Building, "YieldNotInPlace { index: 0 }"});
    table.push_back({"RepeatYieldsCarriedUnchangedBodyDead",
                     [] {
                         // Yielding the carried value untouched is in place and so allowed. The
                         // product in the body has no reader, and the road has to cope with a loop
                         // whose work is all dead.
                         return repeat_workload(
                             Precision::f16(), 1,
                             [](const RepeatArguments& a, const std::vector<ValueId>&) {
                                 return std::vector<ValueId>{a.carried[0]};
                             });
                     },
                     Ending::Completed, ""});
    table.push_back({"F8RepeatYieldsAnInvariant",
                     [] {
                         // The same mistake as RepeatYieldsAnInvariant, with one carried value and
                         // F8 inputs. The builder must refuse it in the same way.
                         return repeat_workload(
                             Precision::f8f143(0), 1,
                             [](const RepeatArguments& a, const std::vector<ValueId>&) {
                                 return std::vector<ValueId>{a.invariants[0]};
                             });
                     },
                     Ending::Building, "YieldNotInPlace { index: 0 }"});
    table.push_back({"F8RepeatYieldsItsProduct",
                     [] {
                         // The accepted partner of the case before: the one product is yielded at
                         // its own position, so the builder takes it and the F8 graph has to get
                         // through the later stages too.
                         return repeat_workload(
                             Precision::f8f143(0), 1,
                             [](const RepeatArguments&, const std::vector<ValueId>& p) {
                                 return std::vector<ValueId>{p[0]};
                             });
                     },
                     Ending::Completed, ""});
    table.push_back({"NoActiveTileCountPermitted",
                     [] {
                         Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{64, 64}));
                         ok(w.graph.set_outputs({ok(w.graph.gelu(x))}));
                         // An empty list of active tile counts leaves no number of tiles the GELU
                         // may run on. It is the only operation in the graph, and since inputs are
                         // not numbered as operations, the refusal names OperationId(0).
                         w.config =
                             std::move(w.config)
                                 .with_automatic_input(x, Precision::f16())
                                 .with_search_domain(
                                     config::PlannerSearchDomain{}.with_active_tile_counts({}));
                         return w;
                     },
                     Ending::Planning, "NoCandidate(OperationId(0))"});
    table.push_back({"BiasAdd",
                     [] {
                         // The rank-one bias of 64 elements is added to the last dimension of a
                         // [64, 64] input. Unlike in RankOneOutput, an operation reads it beside a
                         // matrix, and the automatic layout must work out.
                         Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{64, 64}));
                         const ValueId bias = ok(w.graph.parameter("b", TensorShape{64}));
                         ok(w.graph.set_outputs({ok(w.graph.add(x, bias))}));
                         w.config = std::move(w.config)
                                        .with_automatic_input(x, Precision::f16())
                                        .with_automatic_input(bias, Precision::f16());
                         return w;
                     },
                     Ending::Completed, ""});
    table.push_back(
        {"SplitHeadsAddWithoutConversionStreaming",
         [] {
             // One head keeps the split at [1, 65, 96], which the sum stretches over the leading 2
             // of the rank-four parameter. The 65 rows leave one over when divided among four
             // tiles.
             Workload w{.graph = {}, .config = config::PipelineConfig(4)};
             const ValueId x = ok(w.graph.host_input("x", TensorShape{1, 65, 96}));
             const ValueId p = ok(w.graph.parameter("p", TensorShape{2, 1, 65, 96}));
             ok(w.graph.set_outputs({ok(w.graph.add(ok(w.graph.split_heads(x, 1)), p))}));
             w.config = std::move(w.config)
                            .with_automatic_input(x, Precision::f16())
                            .with_automatic_input(p, Precision::f16());
             // Set directly on the finished configuration. With streaming ruled out, the plan has
             // to manage its layout conversions without it.
             w.config.conversion_streaming = config::ConversionStreamingPolicy::Never;
             return w;
         },
         Ending::Completed, ""});
    table.push_back({"GemmWeightFixedRowSharded",
                     [] {
                         // The weight's 320 rows do not divide evenly over 12 tiles: 12 * 26 = 312
                         // leaves 8. Its format is fixed while the planner chooses the layout of
                         // x, which has a single row.
                         Workload w{.graph = {}, .config = config::PipelineConfig(12)};
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{1, 320}));
                         const ValueId weight =
                             ok(w.graph.parameter("w", TensorShape{320, 320}));
                         ok(w.graph.set_outputs({ok(w.graph.gemm(x, weight))}));
                         w.config = std::move(w.config)
                                        .with_automatic_input(x, Precision::f16())
                                        .with_input(weight, TensorFormat{Precision::f16(),
                                                                         Layout::row_sharded(12)});
                         return w;
                     },
                     Ending::Completed, ""});
    // The layout stays the same in both cases while the tile count of the configuration changes,
    // and neither may give the split a candidate. Four heads cut the 16 columns into pieces of 4.
    for (const std::uint16_t tiles : {8, 12}) {
        table.push_back({fmt::format("SplitHeadsOfFixedBlockMajorOn{}Tiles", tiles),
                         [tiles] {
                             return fixed_split_heads(TensorShape{1, 12, 16},
                                                      Layout::block_major_matrix(12, 8), 4, tiles);
                         },
                         Ending::Planning, "NoCandidate(OperationId(0))"});
    }
    // One row of 8 elements becomes four heads of 2. Again the layout is constant and only the
    // configured tile count varies, so the refusal must not hinge on how many tiles there are.
    for (const std::uint16_t tiles : {2, 4, 8}) {
        table.push_back({fmt::format("SplitHeadsOfFixedAmpLeftOn{}Tiles", tiles),
                         [tiles] {
                             return fixed_split_heads(TensorShape{1, 1, 8},
                                                      Layout::amp_left(8, 2), 4, tiles);
                         },
                         Ending::Planning, "NoCandidate(OperationId(0))"});
    }
    table.push_back({"GemmWeightFixedLinearOver50Tiles",
                     [] {
                         // The weight has 64 * 64 = 4,096 elements, which do not divide evenly by
                         // 50 tiles. Its layout is fixed all the same, so the GEMM has to be
                         // planned from uneven shares.
                         Workload w{.graph = {}, .config = config::PipelineConfig(50)};
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{64, 64}));
                         const ValueId p = ok(w.graph.parameter("p", TensorShape{64, 64}));
                         ok(w.graph.set_outputs({ok(w.graph.gemm(x, p))}));
                         w.config = std::move(w.config)
                                        .with_automatic_input(x, Precision::f16())
                                        .with_input(p, TensorFormat{Precision::f16(),
                                                                    Layout::logical_linear(50, 64)});
                         return w;
                     },
                     Ending::Completed, ""});
    table.push_back({"SplitHeadsIntoAttentionWithAnotherScale",
                     [] {
                         Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{1, 64, 96}));
                         // The split is operation 0 and the attention operation 1, so the expected
                         // error points at the attention.
                         const ValueId query = ok(w.graph.split_heads(x, 1));
                         // The scale is given explicitly and the attention is not causal.
                         // SplitKeyBesideItsSourceAsValue also puts a one-head split into an
                         // attention, but without options, and it completes.
                         const AttentionOptions options{.causal = false,
                                                        .scale = AttentionScale::value(0.125f)};
                         ok(w.graph.set_outputs(
                             {ok(w.graph.flash_attention_with_options(query, x, x, options))}));
                         w.config = std::move(w.config).with_automatic_input(x, Precision::f16());
                         return w;
                     },
                     Ending::Planning, "NoCandidate(OperationId(1))"});
    table.push_back({"F8SplitHeadsIntoAttention",
                     [] {
                         Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{1, 64, 96}));
                         const ValueId key = ok(w.graph.parameter("k", TensorShape{2, 96, 48}));
                         const ValueId value = ok(w.graph.parameter("v", TensorShape{2, 96, 257}));
                         // Two heads cut the 96 columns into 48 each, giving a query of [2, 64,
                         // 48] that fits the key's width of 48.
                         const ValueId query = ok(w.graph.split_heads(x, 2));
                         ok(w.graph.set_outputs({ok(w.graph.flash_attention(query, key, value))}));
                         // Only the split's input is F8; key and value are F16. The expected
                         // refusal names operation 0, the split, and not the attention that mixes
                         // the precisions.
                         w.config = std::move(w.config)
                                        .with_automatic_input(x, Precision::f8f143(-4))
                                        .with_automatic_input(key, Precision::f16())
                                        .with_automatic_input(value, Precision::f16());
                         return w;
                     },
                     Ending::Planning, "NoCandidate(OperationId(0))"});
    table.push_back({"RankOneCarried",
                     []() -> std::expected<Workload, GraphError> {
                         // Both the carried value and the invariant have one dimension. The sum in
                         // the body reads them, which sets this graph apart from the rank-one
                         // cases where no operation does.
                         Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{256}));
                         const ValueId bias = ok(w.graph.parameter("b", TensorShape{256}));
                         const std::vector<ValueId> results = ZELK_TRY(w.graph.repeat(
                             2, {x}, {bias}, {},
                             [](RegionBuilder& body, const RepeatArguments& a)
                                 -> std::expected<std::vector<ValueId>, GraphError> {
                                 return std::vector<ValueId>{
                                     ZELK_TRY(body.add(a.carried[0], a.invariants[0]))};
                             }));
                         ok(w.graph.set_outputs(results));
                         w.config = std::move(w.config)
                                        .with_automatic_input(x, Precision::f16())
                                        .with_automatic_input(bias, Precision::f16());
                         return w;
                     },
                     Ending::Completed, ""});
    // The same unread bias is passed in two roles, first as an invariant and then as a member of a
    // sequence. Both variants expect the same error.
    for (const bool iterated : {false, true}) {
        table.push_back(
            {iterated ? "RepeatIteratingAnUnreadRankOneSequence"
                      : "RepeatWithAnUnreadRankOneInvariant",
             [iterated]() -> std::expected<Workload, GraphError> {
                 Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                 const ValueId x = ok(w.graph.host_input("x", TensorShape{64, 64}));
                 // Created right after x in both variants, which makes it ValueId(1), the id in
                 // the expected error. Creating another value before it would change that text.
                 const ValueId bias = ok(w.graph.parameter("b", TensorShape{64}));
                 std::vector<ValueId> invariants;
                 std::vector<ValueSequenceId> sequences;
                 if (iterated) {
                     // Two iterations need two members, so the sequence gets a second parameter.
                     // Its layout is set here because the id is local to this branch, and it is
                     // created after the bias so that the bias keeps its id.
                     const ValueId next = ok(w.graph.parameter("c", TensorShape{64}));
                     w.config = std::move(w.config).with_automatic_input(next, Precision::f16());
                     sequences.push_back(ok(w.graph.value_sequence("s", {bias, next})));
                 } else {
                     invariants.push_back(bias);
                 }
                 const std::vector<ValueId> results = ZELK_TRY(w.graph.repeat(
                     2, {x}, invariants, sequences,
                     [](RegionBuilder& body, const RepeatArguments& a)
                         -> std::expected<std::vector<ValueId>, GraphError> {
                         // The body adds the carried value to itself and leaves the bias unread,
                         // so nothing in the loop suggests a layout for it.
                         return std::vector<ValueId>{
                             ZELK_TRY(body.add(a.carried[0], a.carried[0]))};
                     }));
                 ok(w.graph.set_outputs(results));
                 w.config = std::move(w.config)
                                .with_automatic_input(x, Precision::f16())
                                .with_automatic_input(bias, Precision::f16());
                 return w;
             },
             Ending::Planning, "AutomaticInputLayout { value: ValueId(1)"});
    }
    table.push_back({"RankOneCarriedAndInvariantFromOneValue",
                     [] {
                         // Arguments are counted across the roles, carried ones first. The carried
                         // x has index 0, and the invariant, which is the same x, has index 1 and
                         // is the one refused.
                         return operand_repeat(TensorShape{256}, {{'x'}, {'x'}, 0},
                                               [](const std::vector<ValueId>& s) {
                                                   return std::vector<ValueId>{s[0]};
                                               });
                     },
                     Ending::Building, "SharedRepeatArgument { index: 1 }"});
    table.push_back({"CarriedFromOneValue",
                     [] {
                         // Both carried arguments start from one value. The loop updates each of
                         // them in its own place, so one value cannot serve as both, and the
                         // second is refused.
                         return operand_repeat(TensorShape{7, 5}, {{'x', 'x'}, {}, 0},
                                               [](const std::vector<ValueId>& s) {
                                                   return std::vector<ValueId>{s[0], s[1]};
                                               });
                     },
                     Ending::Building, "SharedRepeatArgument { index: 1 }"});
    table.push_back({"CarriedAndInvariantFromOneValue",
                     [] {
                         // The body yields the invariant's sum s[1] and not the carried value's
                         // s[0]. The expected error is nevertheless about the shared argument, not
                         // about the yield.
                         return operand_repeat(TensorShape{64, 64}, {{'x'}, {'x'}, 0},
                                               [](const std::vector<ValueId>& s) {
                                                   return std::vector<ValueId>{s[1]};
                                               });
                     },
                     Ending::Building, "SharedRepeatArgument { index: 1 }"});
    table.push_back({"DeadRepeatInvariantsFromOneValue",
                     [] {
                         // Nothing is carried and the loop is dead, yet two equal invariants are
                         // refused at index 1. The rule holds for arguments that are only read and
                         // does not wait for a use of the result.
                         return operand_repeat(TensorShape{64, 64}, {{}, {'x', 'x'}, 0},
                                               [](const std::vector<ValueId>&) {
                                                   return std::vector<ValueId>{};
                                               });
                     },
                     Ending::Building, "SharedRepeatArgument { index: 1 }"});
    table.push_back({"DeadRepeatIteratesOneSequenceTwice",
                     [] {
                         // The invariant x is argument 0 and the sequence takes places 1 and 2.
                         // The repeat of the sequence is therefore reported as index 2.
                         return operand_repeat(TensorShape{64, 64}, {{}, {'x'}, 2},
                                               [](const std::vector<ValueId>&) {
                                                   return std::vector<ValueId>{};
                                               });
                     },
                     Ending::Building, "SharedRepeatArgument { index: 2 }"});
    table.push_back({"UnreadInputsOnlyTheUpperRangeHolds",
                     [] {
                         // The four inputs hold 719,744 elements, or 1,439,488 bytes in F16. The
                         // GEMM reads only x and p; the unread [320, 384, 5] input alone accounts
                         // for 1,228,800 bytes.
                         Workload w{.graph = {}, .config = config::PipelineConfig(7)};
                         // Three host inputs share one name here. They are told apart by ValueId,
                         // so the names need not be unique.
                         const ValueId a = ok(w.graph.host_input("x", TensorShape{1, 125, 384}));
                         const ValueId b = ok(w.graph.host_input("x", TensorShape{320, 384, 5}));
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{8, 128, 32}));
                         const ValueId p = ok(w.graph.parameter("p", TensorShape{32, 768}));
                         ok(w.graph.set_outputs({ok(w.graph.gemm(x, p))}));
                         for (const ValueId value : {a, b, x, p})
                             w.config = std::move(w.config).with_automatic_input(
                                 value, Precision::f16());
                         w.config = std::move(w.config).with_planning_beam_width(1);
                         return w;
                     },
                     Ending::Planning, "InsufficientInputMemory"});
    table.push_back({"DeadSplitOfShardsCutInsideWords",
                     [] {
                         Workload w{.graph = {}, .config = config::PipelineConfig(14)};
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{1, 64, 96}));
                         const ValueId p = ok(w.graph.parameter("w", TensorShape{32, 1, 48}));
                         // The split's result is dropped and the graph's output is an unrelated
                         // parameter. Planning still has to find a candidate for the split, so the
                         // case expects a refusal that names it. Each of the six heads would have
                         // 96 / 6 = 16 columns.
                         ok(w.graph.split_heads(x, 6));
                         ok(w.graph.set_outputs({p}));
                         w.config = std::move(w.config)
                                        .with_input(x, {Precision::f16(),
                                                        Layout::row_major(TensorTiling::linear(14, 1))})
                                        .with_automatic_input(p, Precision::f16())
                                        .with_planning_beam_width(1);
                         return w;
                     },
                     Ending::Planning, "NoCandidate(OperationId(0))"});
    table.push_back({"AttentionKeyAndValueHeldWholeOnOneTile",
                     [] {
                         Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                         // x takes 64 * 1,018 * 2 = 130,304 bytes in F16, or 32,576 a tile if
                         // spread over four. The inputs alone fit with ease, and the expected
                         // error is the one for planned work rather than for inputs.
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{1, 64, 1018}));
                         // This chain has no reader. The query below comes from a separate GELU of
                         // the unsplit x.
                         ok(w.graph.gelu(ok(w.graph.split_heads(x, 1))));
                         const ValueId query = ok(w.graph.gelu(x));
                         ok(w.graph.set_outputs({ok(w.graph.flash_attention(query, x, x))}));
                         w.config = std::move(w.config)
                                        .with_automatic_input(x, Precision::f16())
                                        .with_planning_beam_width(1);
                         return w;
                     },
                     Ending::Planning, "InsufficientMemory"});
    // A dead attention beside the output's, their value widths given.
    for (const auto& [name, live_value, ending, error] :
         {std::tuple{"DeadAttentionValueNarrowerThanLive", 12u, Ending::Planning, "AttentionWidths"},
          std::tuple{"AttentionsOfOneWidth", 512u, Ending::Completed, ""}}) {
        // The width goes to the value of the dropped attention. The attention that is the output
        // reads x in all three roles, so its value is 512 wide in both variants: 12 against 512 is
        // refused, and 512 against 512 completes.
        table.push_back({name,
                         [value_width = live_value] {
                             Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                             const ValueId x = ok(w.graph.host_input("x", TensorShape{1, 16, 512}));
                             const ValueId k = ok(w.graph.parameter("k", TensorShape{1, 1, 512}));
                             const ValueId v =
                                 ok(w.graph.parameter("v", TensorShape{1, 1, value_width}));
                             // The dropped attention is built first, so its split and itself take
                             // the lowest operation ids, ahead of the output's attention.
                             ok(w.graph.flash_attention(ok(w.graph.split_heads(x, 1)), k, v));
                             ok(w.graph.set_outputs({ok(w.graph.flash_attention(x, x, x))}));
                             for (const ValueId value : {x, k, v})
                                 w.config = std::move(w.config).with_automatic_input(
                                     value, Precision::f16());
                             return w;
                         },
                         ending, error});
    }
    table.push_back({"F8SplitInGrainsCopiedByteByByte",
                     [] {
                         Workload w{.graph = {}, .config = config::PipelineConfig(44)};
                         // Two heads give 48 columns each, which at one byte per F8 element makes
                         // pieces of 48 bytes. The split is the only operation, hence
                         // OperationId(0).
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{1, 64, 96}));
                         ok(w.graph.set_outputs({ok(w.graph.split_heads(x, 2))}));
                         const Layout grains = Layout::row_major(TensorTiling::linear(44, 64));
                         w.config = std::move(w.config)
                                        .with_input(x, {Precision::f8f143(-4), grains})
                                        .with_planning_beam_width(1);
                         return w;
                     },
                     Ending::Planning, "NoCandidate(OperationId(0))"});
    // Two attentions whose stage kernels would run at three query row counts
    // per tile (16 rows and 10 rows over 4 tiles), or at three key widths.
    for (const auto& [name, query_rows, key_rows] :
         {std::tuple{"AttentionQueriesOfSixteenAndTenRows", 10u, 8u},
          std::tuple{"AttentionKeysOfSeventyAndTenRows", 8u, 10u}}) {
        table.push_back({name,
                         [query_rows, key_rows] {
                             Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                             // Eight rows mark the side that is not being varied. The first case
                             // gives queries of 16 and 10 rows with keys of 8 rows, the second
                             // gives keys of 70 and 10 rows with queries of 8 rows.
                             const bool queries = query_rows != 8;
                             const TensorShape q0{1, queries ? 16u : 8u, 32};
                             const TensorShape kv0{1, queries ? 8u : 70u, 32};
                             // The order matters, since the attentions below take entries 0 to 2
                             // and 3 to 5 as query, key and value.
                             const ValueId inputs[] = {
                                 ok(w.graph.host_input("q0", q0)),
                                 ok(w.graph.parameter("k0", kv0)),
                                 ok(w.graph.parameter("v0", kv0)),
                                 ok(w.graph.host_input("q1", TensorShape{1, query_rows, 32})),
                                 ok(w.graph.parameter("k1", TensorShape{1, key_rows, 32})),
                                 ok(w.graph.parameter("v1", TensorShape{1, key_rows, 32}))};
                             // Both attentions are outputs, so neither is dead and their sizes
                             // count together. Ten rows over four tiles cannot be shared equally,
                             // which is how a second attention adds more than one further size.
                             ok(w.graph.set_outputs(
                                 {ok(w.graph.flash_attention(inputs[0], inputs[1], inputs[2])),
                                  ok(w.graph.flash_attention(inputs[3], inputs[4], inputs[5]))}));
                             for (const ValueId value : inputs)
                                 w.config = std::move(w.config).with_automatic_input(
                                     value, Precision::f16());
                             return w;
                         },
                         Ending::Planning, "AttentionStageSizes"});
    }
    // The split's heads are 14-byte pieces of x's rows that attention gathers
    // into its query panels: cut out of whole received shards.
    table.push_back({"AttentionQuerySplitIntoRowsOfSeven",
                     [] {
                         Workload w{.graph = {}, .config = config::PipelineConfig(59)};
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{1, 96, 14}));
                         // The key's width of 7 matches the split, as 14 columns over two heads
                         // leave 7 each. The value is 48 wide, so the result is wider than the
                         // query.
                         const ValueId k = ok(w.graph.parameter("p", TensorShape{2, 64, 7}));
                         const ValueId v = ok(w.graph.parameter("p", TensorShape{2, 64, 48}));
                         ok(w.graph.set_outputs(
                             {ok(w.graph.flash_attention(ok(w.graph.split_heads(x, 2)), k, v))}));
                         // The layout is made for 32 tiles while the configuration has 59, so a
                         // fixed layout need not spread over all the tiles there are.
                         const Layout grains = Layout::row_major(TensorTiling::linear(32, 64));
                         w.config = std::move(w.config)
                                        .with_automatic_input(x, Precision::f16())
                                        .with_automatic_input(k, Precision::f16())
                                        .with_input(v, {Precision::f16(), grains})
                                        .with_planning_beam_width(1);
                         return w;
                     },
                     Ending::Completed, ""});
    // The GEMM's interleaved peak (405,504 bytes) is inside the range but its
    // whole 32 KB elements are not.
    table.push_back({"InterleavedPeakPastWholeElements",
                     [] {
                         // In whole elements of 32,768 bytes, the peak of 405,504 comes to 12.375,
                         // so it takes 13 of them, or 425,984 bytes. The check has to use the
                         // rounded figure, because the memory is taken in whole elements.
                         Workload w{.graph = {}, .config = config::PipelineConfig(4)};
                         const ValueId x = ok(w.graph.host_input("x", TensorShape{1, 48, 769}));
                         const ValueId p = ok(w.graph.parameter("p", TensorShape{1, 769, 769}));
                         ok(w.graph.set_outputs({ok(w.graph.gemm(x, p))}));
                         w.config = std::move(w.config)
                                        .with_automatic_input(x, Precision::f16())
                                        .with_automatic_input(p, Precision::f16())
                                        .with_planning_beam_width(1);
                         return w;
                     },
                     Ending::Planning, "InsufficientMemory"});
    // Loops over x [8, 8] on 8 tiles multiplying the carried value by a
    // member of `members` ('w' and 'p' parameters, 'g' gelu(x)) in each of
    // three iterations: a member met twice would need two places in the
    // sequence's block.
    const std::pair<std::string, int> repeating[] = {{"wpp", 2}, {"ppw", 1}, {"wgg", 2}};
    // The second number is the position of the repeated member, counted from zero: the second p of
    // "wpp" is at 2, that of "ppw" at 1. Doubled braces in the format string print as single ones,
    // so the text reads "IteratedTwice { sequence: ValueSequenceId(0), position: 2 }".
    for (const auto& [members, position] : repeating) {
        table.push_back(
            {fmt::format("SequenceRepeating{}", members),
             [members = members]() -> std::expected<Workload, GraphError> {
                 Workload w{.graph = {}, .config = config::PipelineConfig(8)};
                 const ValueId x = ok(w.graph.host_input("x", TensorShape{8, 8}));
                 const ValueId wv = ok(w.graph.parameter("w", TensorShape{8, 8}));
                 const ValueId p = ok(w.graph.parameter("p", TensorShape{8, 8}));
                 // A computed value may be a member as well as a parameter, and repeating it is
                 // refused in the same way. It is built even for the strings that do not use it.
                 const ValueId g = ok(w.graph.gelu(x));
                 std::vector<ValueId> values;
                 // Equal letters put the same ValueId into the sequence twice. Creating the
                 // sequence is expected to succeed, and the refusal comes from the repeat that
                 // iterates it.
                 for (const char member : members)
                     values.push_back(member == 'w' ? wv : member == 'p' ? p : g);
                 const ValueSequenceId sequence = ok(w.graph.value_sequence("s", values));
                 ok(w.graph.set_outputs(
                     ZELK_TRY(w.graph.repeat(3, {x}, {}, {sequence}, carried_times_member))));
                 for (const ValueId value : {x, wv, p})
                     w.config = std::move(w.config).with_automatic_input(value, Precision::f16());
                 return w;
             },
             Ending::Building,
             fmt::format("IteratedTwice {{ sequence: ValueSequenceId(0), position: {} }}",
                         position)});
    }
    table.push_back(
        {"SequenceIteratedByTwoRepeats",
         []() -> std::expected<Workload, GraphError> {
             Workload w{.graph = {}, .config = config::PipelineConfig(1)};
             const ValueId h = ok(w.graph.host_input("h", TensorShape{8, 8}));
             const ValueId w0 = ok(w.graph.parameter("w0", TensorShape{8, 8}));
             const ValueId w1 = ok(w.graph.parameter("w1", TensorShape{8, 8}));
             const ValueSequenceId sequence = ok(w.graph.value_sequence("s", {w0, w1}));
             // The first loop is valid by itself, with two members for two iterations. The second
             // takes its result as the carried value and reuses the sequence, so the error must
             // come from that call and names the first member, at position 0.
             const std::vector<ValueId> first =
                 ZELK_TRY(w.graph.repeat(2, {h}, {}, {sequence}, carried_times_member));
             ok(w.graph.set_outputs(
                 ZELK_TRY(w.graph.repeat(2, first, {}, {sequence}, carried_times_member))));
             for (const ValueId value : {h, w0, w1})
                 w.config = std::move(w.config).with_automatic_input(value, Precision::f16());
             return w;
         },
         Ending::Building, "IteratedTwice { sequence: ValueSequenceId(0), position: 0 }"});
    // Four [384, 384] weights iterated on 3 tiles lie in one 393,216-byte
    // block per tile, too large for the fixed standard range.
    table.push_back(
        {"IteratedBlockPastTheFixedRange",
         []() -> std::expected<Workload, GraphError> {
             Workload w{.graph = {}, .config = config::PipelineConfig(3)};
             const ValueId h = ok(w.graph.host_input("h", TensorShape{96, 384}));
             std::vector<ValueId> weights;
             // Each weight takes 384 * 384 * 2 = 294,912 bytes in F16, so the four make 1,179,648,
             // and a third of that is the 393,216 bytes per tile. Four members also match the four
             // iterations below.
             for (int i = 0; i < 4; ++i)
                 weights.push_back(ok(w.graph.parameter(fmt::format("w{}", i), TensorShape{384, 384})));
             const ValueSequenceId sequence = ok(w.graph.value_sequence("s", weights));
             ok(w.graph.set_outputs(
                 ZELK_TRY(w.graph.repeat(4, {h}, {}, {sequence}, carried_times_member))));
             w.config = std::move(w.config).with_automatic_input(h, Precision::f16());
             for (const ValueId value : weights)
                 w.config = std::move(w.config).with_automatic_input(value, Precision::f16());
             return w;
         },
         Ending::Planning, "InsufficientMemory"});
    return table;
}

// Checks each case in turn with expectations that do not stop the test, so one run reports all the
// cases that disagree.
TEST(RoadAgreement, PlannedGraphsGoDownTheWholeRoadOrAreRefusedAtPlanning) {
    for (const Case& c : cases()) {
        // The cases share one test body, so a failure can be told apart only by the name attached
        // here.
        SCOPED_TRACE(c.name);
        const auto w = c.build();
        // A graph the builder refused has nothing to run, so its error is turned into an Outcome
        // directly. That way Building is compared like the endings run_road reports.
        const Outcome outcome = w ? run_road(w->graph, w->config)
                                  : Outcome{Ending::Building, fmt::format("{:?}", w.error())};
        // Comparing the names rather than the enumerators makes a mismatch print the two stages as
        // words, followed by the error that was met.
        EXPECT_EQ(name(outcome.ending), name(c.ending)) << outcome.error;
        EXPECT_TRUE(outcome.error.starts_with(c.error)) << outcome.error;
    }
}

}  // namespace
}  // namespace zelk::checks
