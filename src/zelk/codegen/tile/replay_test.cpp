#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zelk/codegen/mid/candidates.hpp"
#include "zelk/codegen/tile/test_replay.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::tile::replay {
namespace {

// Rows over `rows` tiles and columns over `columns` tiles, zero-padded.
Layout grid(std::uint16_t rows, std::uint16_t columns) {
    TensorTiling tiling;
    tiling.tile_count = static_cast<std::uint16_t>(rows * columns);
    tiling.replicas = 1;
    tiling.axes = {AxisTiling(TensorAxis::from_start(0), rows, 1, Padding::Zero),
                   AxisTiling(TensorAxis::from_start(1), columns, 1, Padding::Zero)};
    return Layout::row_major(tiling);
}

// Output rows of a linear GELU share bytes with other live outputs unless
// every output shard lives to the end on its own tile.
Workload linear_gelu() {
    Workload w{"linear GELU", {}, config::PipelineConfig(2)};
    const ValueId x = w.graph.host_input("x", TensorShape{8, 16}).value();
    w.graph.set_outputs({w.graph.gelu(x).value()}).value();
    w.config = config::PipelineConfig(2).with_input(x, f16_format(linear(2, 4)));
    return w;
}

// A loop value with several shards per tile: each must be carried. Which
// unlinked shard placement happens to leave in the right place varies, so two
// forms.
Workload linear_repeat(std::uint32_t rows, std::uint32_t grain, std::uint32_t count,
                       std::uint64_t beam) {
    Workload w{fmt::format("linear repeat of {} rows", rows), {}, config::PipelineConfig(2)};
    const ValueId h = w.graph.host_input("h", TensorShape{rows, 64}).value();
    const ValueId weights = w.graph.parameter("w", TensorShape{64, 64}).value();
    const auto body =
        [](RegionBuilder& region,
           const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
        return std::vector{ZELK_TRY(region.gemm(arguments.carried[0], arguments.invariants[0]))};
    };
    const auto results = w.graph.repeat(count, {h}, {weights}, {}, body).value();
    w.graph.set_outputs(results).value();
    w.config = config::PipelineConfig(2)
                   .with_input(h, f16_format(linear(2, grain)))
                   .with_automatic_input(weights, Precision::f16())
                   .with_planning_beam_width(beam);
    return w;
}

// GEMMs whose operands come from retiles that leave inner padding unwritten.
Workload padded_gemm_chain() {
    Workload w{"padded GEMM chain", {}, config::PipelineConfig(4)};
    const ValueId left = w.graph.host_input("left", TensorShape{240, 160}).value();
    const ValueId right = w.graph.parameter("right", TensorShape{160, 32}).value();
    const ValueId w2 = w.graph.parameter("w2", TensorShape{32, 160}).value();
    const ValueId hidden = w.graph.gelu(w.graph.gemm(left, right).value()).value();
    w.graph.set_outputs({w.graph.gemm(hidden, w2).value()}).value();
    w.config = config::PipelineConfig(4)
                   .with_input(left, f16_format(Layout::amp_left(64, 4)))
                   .with_input(right, f16_format(Layout::block_major_matrix(64, 4)))
                   .with_input(w2, f16_format(Layout::block_major_matrix(64, 4)));
    return w;
}

Workload padded_gemm() {
    Workload w{"padded GEMM", {}, config::PipelineConfig(4)};
    const ValueId left = w.graph.host_input("left", TensorShape{64, 48}).value();
    const ValueId right = w.graph.parameter("right", TensorShape{48, 144}).value();
    w.graph.set_outputs({w.graph.gemm(left, right).value()}).value();
    w.config = config::PipelineConfig(4)
                   .with_input(left, f16_format(Layout::amp_left(64, 4)))
                   .with_input(right, f16_format(Layout::block_major_matrix(64, 4)));
    return w;
}

// A row-sharded weight that the GEMM reads in an order the rearranging kernel
// cannot write: the staged rows are copied into it element by element.
Workload row_sharded_weight() {
    Workload w{"row-sharded weight", {}, config::PipelineConfig(12)};
    const ValueId x = w.graph.host_input("x", TensorShape{1, 320}).value();
    const ValueId weight = w.graph.parameter("w", TensorShape{320, 320}).value();
    w.graph.set_outputs({w.graph.gemm(x, weight).value()}).value();
    w.config = config::PipelineConfig(12)
                   .with_automatic_input(x, Precision::f16())
                   .with_input(weight, f16_format(Layout::row_sharded(12)));
    return w;
}

// A left operand that balancing parameter storage moved off the result's
// tiles: b's one shard lands on tile 1, where a's does not.
Workload moved_single_left() {
    Workload w{"GEMM of a moved [1, 1] parameter", {}, config::PipelineConfig(4)};
    const ValueId a = w.graph.parameter("a", TensorShape{1, 3}).value();
    const ValueId b = w.graph.parameter("b", TensorShape{1, 1}).value();
    w.graph.set_outputs({w.graph.gemm(b, a).value()}).value();
    w.config = config::PipelineConfig(4)
                   .with_automatic_input(b, Precision::f16())
                   .with_automatic_input(a, Precision::f16());
    return w;
}

// A left parameter of uneven row shards over 4 tiles, rotated by 1 since the
// weights load tile 0: every tile holds a shard of it, of other rows than its
// result block.
Workload moved_sharded_left(std::uint32_t rows) {
    Workload w{fmt::format("GEMM of a moved [{}, 64] parameter", rows), {},
               config::PipelineConfig(4)};
    const ValueId weights = w.graph.parameter("w", TensorShape{64, 16}).value();
    const ValueId left = w.graph.parameter("p", TensorShape{rows, 64}).value();
    w.graph.set_outputs({w.graph.gemm(left, weights).value()}).value();
    w.config = config::PipelineConfig(4)
                   .with_input(weights, f16_format(Layout::block_major_matrix(64, 1)))
                   .with_input(left, f16_format(Layout::amp_left(64, 4)));
    return w;
}

// Parameters a and b [1, 3]; `consume` reads b into a result on tile 0,
// where a's one shard lies. Balancing would move b's 6-byte shard to tile 1.
Workload part_word_parameter_read(bool gelu) {
    Workload w{fmt::format("{} of a [1, 3] parameter", gelu ? "GELU" : "self-addition"), {},
               config::PipelineConfig(4)};
    const ValueId a = w.graph.parameter("a", TensorShape{1, 3}).value();
    const ValueId b = w.graph.parameter("b", TensorShape{1, 3}).value();
    const ValueId result = gelu ? w.graph.gelu(b).value() : w.graph.add(b, b).value();
    w.graph.set_outputs({result, a}).value();
    w.config = config::PipelineConfig(4)
                   .with_automatic_input(a, Precision::f16())
                   .with_automatic_input(b, Precision::f16());
    return w;
}

// A parameter of three row shards, rotated by 1 behind a [1, 3] one: each
// result tile receives the moved shard it adds to itself.
Workload moved_self_addition() {
    Workload w{"self-addition of a moved [3, 64] parameter", {}, config::PipelineConfig(4)};
    const ValueId a = w.graph.parameter("a", TensorShape{1, 3}).value();
    const ValueId x = w.graph.parameter("x", TensorShape{3, 64}).value();
    w.graph.set_outputs({w.graph.add(x, x).value(), a}).value();
    w.config = config::PipelineConfig(4)
                   .with_automatic_input(a, Precision::f16())
                   .with_automatic_input(x, Precision::f16());
    return w;
}

// A repeat carrying a parameter that balancing would rotate as the last one
// above: the loop writes its storage in place.
Workload repeat_carrying_parameter() {
    Workload w{"repeat carrying a [3, 64] parameter", {}, config::PipelineConfig(4)};
    const ValueId a = w.graph.parameter("a", TensorShape{1, 3}).value();
    const ValueId weights = w.graph.parameter("w", TensorShape{64, 64}).value();
    const ValueId x = w.graph.parameter("x", TensorShape{3, 64}).value();
    const auto body =
        [](RegionBuilder& region,
           const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
        return std::vector{ZELK_TRY(region.gemm(arguments.carried[0], arguments.invariants[0]))};
    };
    std::vector<ValueId> outputs = w.graph.repeat(2, {x}, {weights}, {}, body).value();
    outputs.push_back(a);
    w.graph.set_outputs(outputs).value();
    w.config = config::PipelineConfig(4)
                   .with_automatic_input(a, Precision::f16())
                   .with_automatic_input(weights, Precision::f16())
                   .with_automatic_input(x, Precision::f16());
    return w;
}

// A block a repeat iterates over that a GEMM outside the body reads too: the
// stride between blocks must take the GEMM's access tail and memory element,
// not only the body's rules.
Workload iterated_block_read_outside() {
    Workload w{"iterated block read by an outer GEMM", {}, config::PipelineConfig(4)};
    const ValueId block = w.graph.host_input("x", TensorShape{256, 16}).value();
    const ValueId p = w.graph.parameter("p", TensorShape{16, 16}).value();
    const ValueSequenceId blocks = w.graph.value_sequence("q", {block}).value();
    const ValueId outer = w.graph.gemm(block, p).value();
    const auto body =
        [](RegionBuilder& region,
           const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
        ZELK_TRY(region.add(arguments.iterated[0], arguments.invariants[0]));
        return std::vector<ValueId>{};
    };
    w.graph.repeat(1, {}, {outer}, {blocks}, body).value();
    w.graph.set_outputs({outer}).value();
    w.config = config::PipelineConfig(4)
                   .with_automatic_input(block, Precision::f16())
                   .with_automatic_input(p, Precision::f16());
    return w;
}

// Attention whose key is a head split of its value: the key may be read as a
// view only where the value is too.
Workload attention_key_view_of_value() {
    Workload w{"attention reading a split key beside its source", {}, config::PipelineConfig(4)};
    const ValueId x = w.graph.host_input("x", TensorShape{1, 64, 64}).value();
    const ValueId key = w.graph.split_heads(x, 1).value();
    w.graph.set_outputs({w.graph.flash_attention(x, key, x).value()}).value();
    w.config = config::PipelineConfig(4).with_automatic_input(x, Precision::f16());
    return w;
}

// Attention whose query is x [1, 96, 2 * width] split into two heads, with
// a key and value of 64 rows: the query's rows of an odd width start inside
// words of x's row shards, on other tiles than their attention tasks.
Workload attention_query_of_odd_width(std::uint32_t width, std::uint16_t tiles) {
    Workload w{fmt::format("attention query split into rows of {} on {} tiles", width, tiles), {},
               config::PipelineConfig(tiles)};
    const ValueId x = w.graph.host_input("x", TensorShape{1, 96, 2 * width}).value();
    const ValueId key = w.graph.parameter("k", TensorShape{2, 64, width}).value();
    const ValueId value = w.graph.parameter("v", TensorShape{2, 64, 48}).value();
    const ValueId query = w.graph.split_heads(x, 2).value();
    w.graph.set_outputs({w.graph.flash_attention(query, key, value).value()}).value();
    w.config = config::PipelineConfig(tiles)
                   .with_automatic_input(x, Precision::f16())
                   .with_automatic_input(key, Precision::f16())
                   .with_automatic_input(value, Precision::f16())
                   .with_planning_beam_width(1);
    return w;
}

// ---- repeats and the values they still need ------------------------------------

// How x is read once r = repeat(2, carried {x}, invariant {w}, body: x w) has run.
enum class ReadAfterLoop { Output, Gemm, Addition };

Workload carried_read_after_loop(ReadAfterLoop read, std::uint16_t tiles) {
    constexpr const char* reads[] = {"an output", "a GEMM", "an addition"};
    Workload w{fmt::format("carried x read by {} after its loop on {} tiles",
                           reads[static_cast<int>(read)], tiles),
               {},
               config::PipelineConfig(tiles)};
    const ValueId x = w.graph.host_input("x", TensorShape{16, 16}).value();
    const ValueId weights = w.graph.parameter("w", TensorShape{16, 16}).value();
    const auto body =
        [](RegionBuilder& region,
           const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
        return std::vector{ZELK_TRY(region.gemm(arguments.carried[0], arguments.invariants[0]))};
    };
    const ValueId r = w.graph.repeat(2, {x}, {weights}, {}, body).value().front();
    switch (read) {
        case ReadAfterLoop::Output: w.graph.set_outputs({r, x}).value(); break;
        case ReadAfterLoop::Gemm: w.graph.set_outputs({r, w.graph.gemm(x, weights).value()}).value(); break;
        case ReadAfterLoop::Addition: w.graph.set_outputs({w.graph.add(r, x).value()}).value(); break;
    }
    w.config = config::PipelineConfig(tiles)
                   .with_automatic_input(x, Precision::f16())
                   .with_automatic_input(weights, Precision::f16());
    return w;
}

// Carried (a, b): d = b + b is made first and may take b's storage, then
// s = a + b still reads b; the loop yields (s, d).
Workload argument_read_after_another_yield(std::uint16_t tiles) {
    Workload w{fmt::format("carried b read after its yield is made on {} tiles", tiles), {},
               config::PipelineConfig(tiles)};
    const ValueId a = w.graph.host_input("a", TensorShape{16, 16}).value();
    const ValueId b = w.graph.host_input("b", TensorShape{16, 16}).value();
    const auto body =
        [](RegionBuilder& region,
           const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
        const ValueId d = ZELK_TRY(region.add(arguments.carried[1], arguments.carried[1]));
        const ValueId s = ZELK_TRY(region.add(arguments.carried[0], arguments.carried[1]));
        return std::vector{s, d};
    };
    w.graph.set_outputs(w.graph.repeat(2, {a, b}, {}, {}, body).value()).value();
    w.config = config::PipelineConfig(tiles)
                   .with_automatic_input(a, Precision::f16())
                   .with_automatic_input(b, Precision::f16());
    return w;
}

TEST(Replay, FaultReproducersReplayCleanly) {
    const std::vector<std::function<Workload()>> reproducers = {
        linear_gelu,
        [] { return linear_repeat(8, 4, 2, 64); },
        [] { return linear_repeat(16, 8, 1, 4); },
        padded_gemm_chain,
        padded_gemm,
        row_sharded_weight,
        moved_single_left,
        [] { return moved_sharded_left(6); },
        [] { return moved_sharded_left(5); },
        moved_self_addition,
        repeat_carrying_parameter,
        iterated_block_read_outside,
        attention_key_view_of_value,
        [] { return attention_query_of_odd_width(7, 7); },
        [] { return attention_query_of_odd_width(3, 16); },
    };
    for (const auto& make : reproducers) {
        const Workload workload = make();
        const Road road = road_of(workload);
        if (road.tile_programs.empty()) continue;
        const Report report = replay(road);
        EXPECT_TRUE(report.clean()) << workload.name << ": " << faults_of(report);
        EXPECT_GT(report.checked_output_elements, 0u) << workload.name;
        EXPECT_GT(report.kernel_runs, 0u) << workload.name;
    }
}

// A repeat writes its carried values in place: neither a value still needed
// once the loop has run nor an argument the body reads after its yield is
// made may be overwritten.
TEST(Replay, RepeatsKeepWhatIsStillNeeded) {
    for (const std::uint16_t tiles : {1, 2, 4, 8}) {
        const std::vector<Workload> workloads = {
            carried_read_after_loop(ReadAfterLoop::Output, tiles),
            carried_read_after_loop(ReadAfterLoop::Gemm, tiles),
            carried_read_after_loop(ReadAfterLoop::Addition, tiles),
            argument_read_after_another_yield(tiles),
        };
        for (const Workload& workload : workloads) {
            const Road road = road_of(workload);
            if (road.tile_programs.empty()) continue;
            const Report report = replay(road);
            EXPECT_TRUE(report.clean()) << workload.name << ": " << faults_of(report);
            EXPECT_GT(report.checked_output_elements, 0u) << workload.name;
        }
    }
}

// Kernel binding refuses the element count of these by design, so they
// cannot be replayed; the exchange must still take what tile lowering asks.
TEST(Replay, PartWordParameterReadsReachTheExchange) {
    for (const bool gelu : {false, true}) {
        const Workload workload = part_word_parameter_read(gelu);
        const auto planned = mid::lower(workload.graph, workload.config, cost::TavrCostModel{});
        ASSERT_TRUE(planned) << workload.name;
        const auto program = low::lower_to_tiles(*planned, workload.config);
        ASSERT_TRUE(program) << workload.name;
        const auto placement = place::place(*program);
        ASSERT_TRUE(placement) << workload.name;
        const auto phases = exchange::lower_exchanges(*program, *placement,
                                                      target::HardwareTarget::Tavr.topology());
        EXPECT_TRUE(phases) << workload.name << ": " << support::debug_form(phases.error());
    }
}

// Plants one wrong address in a copy, a kernel operand or an exchange send of
// a clean road; the replay must see it.
struct Plant {
    std::string name;
    std::function<bool(target::TileStep&)> apply;
};

bool plant_in(std::vector<target::TileStep>& steps, const Plant& plant) {
    for (target::TileStep& step : steps) {
        if (auto* repeat = std::get_if<target::RepeatStep>(&step.value)) {
            if (plant_in(repeat->body, plant)) return true;
        } else if (plant.apply(step)) {
            return true;
        }
    }
    return false;
}

bool shift_input(target::TileStep& step, bool copy) {
    auto* compute = std::get_if<target::ComputeStep>(&step.value);
    if (compute == nullptr || compute->input_addresses.empty()) return false;
    if ((compute->symbol.find("copy") != std::string::npos) != copy) return false;
    auto* absolute =
        std::get_if<target::TileAddress::Absolute>(&compute->input_addresses.front().value);
    if (absolute == nullptr) return false;
    absolute->address += 1;
    return true;
}

bool shift_send(target::TileStep& step) {
    auto* exchange = std::get_if<target::ExchangeStep>(&step.value);
    if (exchange == nullptr || !exchange->active || exchange->setup_patch) return false;
    for (std::uint32_t& word : exchange->program.words) {
        if ((word & 0xf8000000u) != 0x78000000u || (word & 7u) == 0) continue;
        word += 1u << 3;  // one word further on
        return true;
    }
    return false;
}

TEST(Replay, PlantedAddressErrorsAreCaught) {
    const Workload workload = padded_gemm_chain();
    const Road clean = road_of(workload);
    ASSERT_FALSE(clean.tile_programs.empty());
    ASSERT_TRUE(replay(clean).clean());
    const std::vector<Plant> plants = {
        {"copy source one byte on", [](target::TileStep& s) { return shift_input(s, true); }},
        {"kernel input one byte on", [](target::TileStep& s) { return shift_input(s, false); }},
        {"send address one word on", shift_send},
    };
    for (const Plant& plant : plants) {
        Road road = clean;
        bool planted = false;
        for (target::TileProgram& program : road.tile_programs)
            if (!planted) planted = plant_in(program.steps, plant);
        ASSERT_TRUE(planted) << plant.name;
        EXPECT_FALSE(replay(road).clean()) << plant.name;
    }
}

// A small random graph: an input of random shape and layout, then a chain of
// GEMMs, GELUs and additions, or a repeat carrying it through a body of GEMMs
// (and a residual addition) whose weights are invariant or a sequence, at
// times beside a second carried value, at times with its input read after.
Workload random_workload(std::uint64_t seed) {
    std::mt19937_64 draw(seed);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint32_t>(draw() % n); };
    constexpr std::uint16_t tile_choices[] = {2, 3, 4, 6, 8, 16, 32, 64};
    constexpr std::uint32_t widths[] = {16, 32, 48, 64, 96};
    constexpr std::uint32_t heights[] = {8, 16, 24, 32, 48};
    const std::uint16_t tiles = tile_choices[pick(std::size(tile_choices))];
    const std::uint32_t rows = heights[pick(std::size(heights))];
    const std::uint32_t columns = widths[pick(std::size(widths))];

    Workload w{fmt::format("seed {}", seed), {}, config::PipelineConfig(tiles)};
    const ValueId x = w.graph.host_input("x", TensorShape{rows, columns}).value();
    // A narrow search keeps the sweep quick; any plan it finds must be right.
    config::PipelineConfig config = config::PipelineConfig(tiles).with_planning_beam_width(4);
    switch (pick(3)) {
        case 0: {
            constexpr std::uint32_t grains[] = {1, 2, 4, 8, 16};
            config = std::move(config).with_input(x, f16_format(linear(tiles, grains[pick(5)])));
            break;
        }
        case 1: {
            const std::uint16_t row_parts = static_cast<std::uint16_t>(1u << pick(3));
            const std::uint16_t column_parts =
                static_cast<std::uint16_t>(std::max(1, tiles / row_parts));
            config = std::move(config).with_input(
                x, f16_format(grid(std::min<std::uint16_t>(row_parts, tiles), column_parts)));
            break;
        }
        default:
            config = std::move(config).with_automatic_input(x, Precision::f16());
    }
    std::vector<ValueId> parameters;
    const auto parameter = [&](std::uint32_t from, std::uint32_t to) {
        parameters.push_back(
            w.graph.parameter(fmt::format("w{}", parameters.size()), TensorShape{from, to})
                .value());
        return parameters.back();
    };

    const std::uint32_t form = pick(4);
    std::vector<ValueId> outputs;
    if (form < 2) {
        ValueId current = x;
        std::uint32_t width = columns;
        const std::uint32_t steps = 1 + pick(3);
        for (std::uint32_t step = 0; step < steps; ++step) {
            const std::uint32_t op = pick(4);
            if (op <= 1) {
                const std::uint32_t next = widths[pick(std::size(widths))];
                current = w.graph.gemm(current, parameter(width, next)).value();
                width = next;
            } else if (op == 2) {
                current = w.graph.gelu(current).value();
            } else {
                current = w.graph.add(current, current).value();
            }
        }
        outputs.push_back(current);
    } else {
        const std::uint32_t count = 1 + pick(3);
        const bool sequence = form == 3;
        const bool second_gemm = pick(3) == 0;
        const bool residual = pick(3) == 0;
        // Drawn from a stream of their own, so the graphs of seeds that take
        // neither stay as they were: the loop's input read once it has run
        // (as an output, or by a GEMM), and a second carried value y whose
        // yield y + y is made before the body's last read of y.
        std::mt19937_64 extra(seed ^ 0x5a5a5a5a5a5a5a5aull);
        const std::uint32_t read_after = static_cast<std::uint32_t>(extra() % 4);
        const bool second_carried = extra() % 3 == 0;
        std::vector<ValueId> carried{x};
        if (second_carried) {
            carried.push_back(w.graph.host_input("y", TensorShape{rows, columns}).value());
            config = std::move(config).with_automatic_input(carried.back(), Precision::f16());
        }
        std::vector<ValueId> invariants;
        std::vector<ValueSequenceId> sequences;
        if (sequence) {
            std::vector<ValueId> members;
            for (std::uint32_t i = 0; i < count; ++i)
                members.push_back(parameter(columns, columns));
            sequences.push_back(w.graph.value_sequence("ws", members).value());
        } else {
            invariants.push_back(parameter(columns, columns));
        }
        const auto body = [&](RegionBuilder& region, const RepeatArguments& arguments)
            -> std::expected<std::vector<ValueId>, GraphError> {
            const ValueId weights = sequence ? arguments.iterated[0] : arguments.invariants[0];
            ValueId h = ZELK_TRY(region.gemm(arguments.carried[0], weights));
            if (second_gemm) h = ZELK_TRY(region.gemm(h, weights));
            if (residual) h = ZELK_TRY(region.add(h, arguments.carried[0]));
            if (!second_carried) return std::vector{h};
            const ValueId doubled = ZELK_TRY(region.add(arguments.carried[1], arguments.carried[1]));
            h = ZELK_TRY(region.add(h, arguments.carried[1]));
            return std::vector{h, doubled};
        };
        outputs = w.graph.repeat(count, carried, invariants, sequences, body).value();
        if (read_after == 1) outputs.push_back(x);
        if (read_after == 2) outputs.push_back(w.graph.gemm(x, parameter(columns, columns)).value());
    }
    w.graph.set_outputs(outputs).value();
    for (const ValueId p : parameters)
        config = std::move(config).with_automatic_input(p, Precision::f16());
    w.config = std::move(config);
    return w;
}

// Three hundred random roads in ten groups of thirty seeds, so the groups can
// run side by side.
class RandomRoads : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RandomRoads, ReplayCleanly) { sweep(random_workload, GetParam() * 30, 30, 15); }

INSTANTIATE_TEST_SUITE_P(Replay, RandomRoads, ::testing::Range<std::uint64_t>(0, 10));

// The stages and the replay map over tiles in parallel; neither may let the
// worker count show.
TEST(Replay, ReplayIsIndependentOfTheWorkerCount) {
    for (const std::uint64_t seed : {3u, 11u, 17u, 29u}) {
        const Workload workload = random_workload(seed);
        std::string serial;
        std::string parallel;
        tbb::task_arena(1).execute([&] { serial = outcome(workload); });
        tbb::task_arena(8).execute([&] { parallel = outcome(workload); });
        EXPECT_EQ(serial, parallel) << workload.name;
    }
}

// ---- split heads and attention ---------------------------------------------------

config::PipelineConfig with_attention_strategy(config::PipelineConfig config,
                                               config::AttentionStrategy strategy) {
    config::PlannerSearchDomain domain = config.search_domain;
    domain.attention_strategy = strategy;
    return std::move(config).with_search_domain(std::move(domain));
}

// A GEMM reads split heads through a deferred rearrangement of the split.
Workload split_into_gemm() {
    Workload w{"GEMM after split heads on 2 tiles", {}, config::PipelineConfig(2)};
    const ValueId x = w.graph.host_input("x", TensorShape{1, 16, 16}).value();
    const ValueId w1 = w.graph.parameter("w", TensorShape{16, 64}).value();
    const ValueId w2 = w.graph.parameter("w2", TensorShape{64, 16}).value();
    const ValueId split = w.graph.split_heads(w.graph.gemm(x, w1).value(), 1).value();
    w.graph.set_outputs({w.graph.gemm(split, w2).value()}).value();
    w.config = config::PipelineConfig(2)
                   .with_automatic_input(x, Precision::f16())
                   .with_automatic_input(w1, Precision::f16())
                   .with_automatic_input(w2, Precision::f16());
    return w;
}

// The same on 100 tiles after a GELU, which the GEMMs must not skip.
Workload gelu_split_into_gemm() {
    Workload w{"GEMM after GELU and split heads on 100 tiles", {}, config::PipelineConfig(100)};
    const ValueId x = w.graph.host_input("x", TensorShape{1, 80, 16}).value();
    const ValueId weights = w.graph.parameter("w", TensorShape{16, 32}).value();
    const ValueId split = w.graph.split_heads(w.graph.gelu(x).value(), 1).value();
    w.graph.set_outputs({w.graph.gemm(split, weights).value()}).value();
    w.config =
        config::PipelineConfig(100)
            .with_automatic_input(x, Precision::f16())
            .with_input(weights, f16_format(Layout::row_major(TensorTiling::replicated(100))));
    return w;
}

// Rows of 5 F16 elements split over 32 tiles: the pieces other tiles need
// start inside a word.
Workload split_odd_rows() {
    Workload w{"split heads of rows of 5 on 32 tiles", {}, config::PipelineConfig(32)};
    const ValueId x = w.graph.host_input("x", TensorShape{2, 1, 5}).value();
    w.graph.set_outputs({w.graph.split_heads(x, 1).value()}).value();
    w.config = config::PipelineConfig(32).with_automatic_input(x, Precision::f16());
    return w;
}

// Attention whose key or value is rearranged for it (linear in grains of 4)
// while the other two are row-sharded.
Workload attention_with_linear(std::uint32_t linear_input, std::uint32_t sequence) {
    Workload w{fmt::format("attention with input {} linear over {} rows", linear_input, sequence),
               {},
               config::PipelineConfig(4)};
    std::vector<ValueId> inputs;
    for (const char* name : {"q", "k", "v"})
        inputs.push_back(w.graph.host_input(name, TensorShape{1, sequence, 16}).value());
    w.graph.set_outputs({w.graph.flash_attention(inputs[0], inputs[1], inputs[2]).value()}).value();
    config::PipelineConfig config(4);
    for (std::uint32_t i = 0; i < 3; ++i)
        config = std::move(config).with_input(
            inputs[i], f16_format(i == linear_input ? linear(4, 4) : Layout::row_sharded(4)));
    w.config = std::move(config);
    return w;
}

// Three projections of x, each split into `heads`, into attention.
Workload projected_attention(std::uint16_t tiles, std::uint32_t sequence, std::uint32_t width,
                             std::uint32_t heads, config::AttentionStrategy strategy) {
    Workload w{fmt::format("attention of {} heads of {} projected rows of {} on {} tiles, {}",
                           heads, sequence, width, tiles, strategy),
               {},
               config::PipelineConfig(tiles)};
    const ValueId x = w.graph.host_input("x", TensorShape{1, sequence, width}).value();
    config::PipelineConfig config =
        config::PipelineConfig(tiles).with_automatic_input(x, Precision::f16());
    std::vector<ValueId> projected;
    for (const char* name : {"wq", "wk", "wv"}) {
        const ValueId weights = w.graph.parameter(name, TensorShape{width, width}).value();
        config = std::move(config).with_automatic_input(weights, Precision::f16());
        projected.push_back(w.graph.split_heads(w.graph.gemm(x, weights).value(), heads).value());
    }
    w.graph.set_outputs({w.graph.flash_attention(projected[0], projected[1], projected[2]).value()})
        .value();
    w.config = with_attention_strategy(std::move(config).with_planning_beam_width(4), strategy);
    return w;
}

// Replays the road on one and on eight workers; both must be clean and alike.
void expect_clean_on_any_worker_count(const Workload& workload) {
    std::string serial;
    std::string parallel;
    tbb::task_arena(1).execute([&] { serial = outcome(workload); });
    tbb::task_arena(8).execute([&] { parallel = outcome(workload); });
    EXPECT_TRUE(serial.starts_with("clean")) << workload.name << ": " << serial;
    EXPECT_EQ(serial, parallel) << workload.name;
}

// ---- interleaved packing ----------------------------------------------------------

// GELU of a GEMM by a parameter weight on one tile: the weight's interleaved
// block dies before the GELU output is made.
Workload gelu_of_weighted_gemm() {
    Workload w{"GELU of a [768, 96] GEMM on 1 tile", {}, config::PipelineConfig(1)};
    const ValueId x = w.graph.host_input("x", TensorShape{768, 96}).value();
    const ValueId weights = w.graph.parameter("w", TensorShape{96, 64}).value();
    w.graph.set_outputs({w.graph.gelu(w.graph.gemm(x, weights).value()).value()}).value();
    w.config = config::PipelineConfig(1)
                   .with_automatic_input(x, Precision::f16())
                   .with_automatic_input(weights, Precision::f16());
    return w;
}

// Kernel binding refuses the F8 cast by design; placement must take it.
Workload f8_parameter_gemm() {
    Workload w{"F8 GEMM of two [320, 320] parameters on 3 tiles", {}, config::PipelineConfig(3)};
    const ValueId a = w.graph.parameter("a", TensorShape{320, 320}).value();
    const ValueId b = w.graph.parameter("b", TensorShape{320, 320}).value();
    w.graph.set_outputs({w.graph.gemm(a, b).value()}).value();
    w.config = config::PipelineConfig(3)
                   .with_automatic_input(a, Precision::f8f143(4))
                   .with_automatic_input(b, Precision::f8f143(4));
    return w;
}

// Plan search counts the interleaved bytes live at once; placement's packing
// must not raise the interleaved boundary past them.
TEST(Replay, InterleavedPackingKeepsTheEstimatedBoundary) {
    expect_clean_on_any_worker_count(gelu_of_weighted_gemm());

    const Workload workload = f8_parameter_gemm();
    const auto planned = mid::lower(workload.graph, workload.config, cost::TavrCostModel{});
    ASSERT_TRUE(planned) << workload.name;
    const auto program = low::lower_to_tiles(*planned, workload.config);
    ASSERT_TRUE(program) << workload.name;
    const auto placement = place::place(*program);
    EXPECT_TRUE(placement) << workload.name << ": " << support::debug_form(placement.error());
}

TEST(Replay, SplitHeadsIntoGemmsReadWhatTheSplitHolds) {
    expect_clean_on_any_worker_count(split_into_gemm());
    expect_clean_on_any_worker_count(gelu_split_into_gemm());
}

TEST(Replay, SplitHeadsOfPiecesInsideWordsCrossTiles) {
    expect_clean_on_any_worker_count(split_odd_rows());
}

TEST(Replay, AttentionReadsRearrangedKeysAndValues) {
    expect_clean_on_any_worker_count(attention_with_linear(2, 64));
    expect_clean_on_any_worker_count(attention_with_linear(1, 192));
}

TEST(Replay, AttentionStagingPaddingIsZero) {
    expect_clean_on_any_worker_count(
        projected_attention(4, 85, 64, 1, config::AttentionStrategy::Automatic));
    expect_clean_on_any_worker_count(
        projected_attention(4, 85, 64, 1, config::AttentionStrategy::Flash));
}

// x [1, rows, heads * width], a GELU or a projection or both before the
// split, then a GEMM or an addition of the split heads.
Workload random_split_heads(std::uint64_t seed) {
    std::mt19937_64 draw(seed);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint32_t>(draw() % n); };
    constexpr std::uint16_t tile_choices[] = {2, 3, 4, 8, 16, 32, 64, 100, 128};
    constexpr std::uint32_t head_choices[] = {1, 2, 4};
    constexpr std::uint32_t rows_choices[] = {16, 32, 48, 64, 80};
    const std::uint16_t tiles = tile_choices[pick(std::size(tile_choices))];
    // Fewer tiles than heads leave the split no plan.
    const std::uint32_t heads = std::min<std::uint32_t>(head_choices[pick(3)], tiles);
    const std::uint32_t width = 16 * (1 + pick(2));
    const std::uint32_t rows = rows_choices[pick(std::size(rows_choices))];
    const bool gelu = pick(2) == 0;
    const bool projection = pick(2) == 0;
    // Half the roads end in a GEMM, the rest in an addition of the split to
    // itself or to another split.
    const std::uint32_t consumer = pick(4) / 2 == 0 ? 0 : pick(2) + 1;

    Workload w{
        fmt::format("seed {}: {} heads of {} x {} on {} tiles{}{}, then {}", seed, heads, rows,
                    width, tiles, gelu ? ", GELU" : "", projection ? ", projection" : "",
                    consumer == 0   ? "GEMM"
                    : consumer == 1 ? "self-addition"
                                    : "addition"),
        {},
        config::PipelineConfig(tiles)};
    const TensorShape shape{1, rows, heads * width};
    const ValueId x = w.graph.host_input("x", shape).value();
    config::PipelineConfig config = with_random_layout(
        config::PipelineConfig(tiles).with_planning_beam_width(4), x, shape, tiles, draw);
    const auto parameter = [&](std::string name, TensorShape parameter_shape) {
        const ValueId p = w.graph.parameter(std::move(name), parameter_shape).value();
        config = pick(3) == 0
                     ? std::move(config).with_input(
                           p, f16_format(Layout::row_major(TensorTiling::replicated(tiles))))
                     : std::move(config).with_automatic_input(p, Precision::f16());
        return p;
    };
    ValueId current = x;
    if (gelu) current = w.graph.gelu(current).value();
    if (projection)
        current = w.graph.gemm(current, parameter("w0", {heads * width, heads * width})).value();
    const ValueId split = w.graph.split_heads(current, heads).value();
    ValueId result;
    if (consumer == 0) {
        result = w.graph.gemm(split, parameter("w1", {width, 16 * (1 + pick(2))})).value();
    } else if (consumer == 1) {
        result = w.graph.add(split, split).value();
    } else {
        const ValueId y = w.graph.host_input("y", shape).value();
        config = with_random_layout(std::move(config), y, shape, tiles, draw);
        result = w.graph.add(split, w.graph.split_heads(y, heads).value()).value();
    }
    w.graph.set_outputs({result}).value();
    w.config = std::move(config);
    return w;
}

// q, k and v [heads, rows, width] as inputs in random layouts, or projected
// from one x and split into heads; attention in the flash or materialized
// form.
Workload random_attention(std::uint64_t seed) {
    std::mt19937_64 draw(seed);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint32_t>(draw() % n); };
    constexpr std::uint16_t tile_choices[] = {2, 4, 8, 16};
    constexpr std::uint32_t head_choices[] = {1, 2, 4};
    constexpr std::uint32_t rows_choices[] = {32, 64, 85, 128, 192};
    const std::uint16_t tiles = tile_choices[pick(std::size(tile_choices))];
    // Each task computes one head on one tile.
    const std::uint32_t heads = std::min<std::uint32_t>(head_choices[pick(3)], tiles);
    const std::uint32_t width = 16 * (1 + pick(4));
    const std::uint32_t rows = rows_choices[pick(std::size(rows_choices))];
    const auto strategy =
        pick(2) == 0 ? config::AttentionStrategy::Flash : config::AttentionStrategy::Materialized;
    if (pick(2) == 0) {
        Workload w = projected_attention(tiles, rows, heads * width, heads, strategy);
        w.name = fmt::format("seed {}: {}", seed, w.name);
        return w;
    }
    Workload w{fmt::format("seed {}: attention of {} heads of {} x {} on {} tiles, {}", seed, heads,
                           rows, width, tiles, strategy),
               {},
               config::PipelineConfig(tiles)};
    const TensorShape shape{heads, rows, width};
    config::PipelineConfig config = config::PipelineConfig(tiles).with_planning_beam_width(4);
    std::vector<ValueId> inputs;
    for (const char* name : {"q", "k", "v"}) {
        inputs.push_back(w.graph.host_input(name, shape).value());
        config = with_random_layout(std::move(config), inputs.back(), shape, tiles, draw);
    }
    w.graph.set_outputs({w.graph.flash_attention(inputs[0], inputs[1], inputs[2]).value()}).value();
    w.config = with_attention_strategy(std::move(config), strategy);
    return w;
}

// split_heads(gemm(x, w [inner, heads * width]), heads): the GEMM's result
// columns in the matrix unit's order hold rows that end inside words, read
// on other tiles.
Workload split_gemm_result(TensorShape x_shape, std::uint32_t heads, std::uint32_t width,
                           std::uint16_t tiles) {
    Workload w{fmt::format("{} heads of width {} split from a GEMM of {} on {} tiles", heads,
                           width, x_shape, tiles),
               {},
               config::PipelineConfig(tiles)};
    const std::uint32_t inner = x_shape[x_shape.rank() - 1];
    const ValueId x = w.graph.host_input("x", x_shape).value();
    const ValueId weights = w.graph.parameter("w", TensorShape{inner, heads * width}).value();
    w.graph.set_outputs({w.graph.split_heads(w.graph.gemm(x, weights).value(), heads).value()})
        .value();
    w.config = config::PipelineConfig(tiles)
                   .with_automatic_input(x, Precision::f16())
                   .with_automatic_input(weights, Precision::f16());
    return w;
}

// Attention whose query and key are both four heads split from one GELU of
// x [1, rows, 4 * width]; the value too, or an input of its own.
Workload query_and_key_of_one_value(std::uint32_t width, std::uint32_t rows, bool value_split,
                                    std::optional<std::uint64_t> beam_width) {
    Workload w{fmt::format("query{} and key split from one GELU of {} rows of 4 x {}{}",
                           value_split ? ", value" : "", rows, width,
                           beam_width ? fmt::format(", beam width {}", *beam_width) : ""),
               {},
               config::PipelineConfig(5)};
    const ValueId x = w.graph.host_input("x", TensorShape{1, rows, 4 * width}).value();
    config::PipelineConfig config =
        config::PipelineConfig(5).with_automatic_input(x, Precision::f16());
    const ValueId g = w.graph.gelu(x).value();
    const ValueId query = w.graph.split_heads(g, 4).value();
    const ValueId key = w.graph.split_heads(g, 4).value();
    ValueId value;
    if (value_split) {
        value = w.graph.split_heads(g, 4).value();
    } else {
        value = w.graph.host_input("v", TensorShape{4, rows, width}).value();
        config = std::move(config).with_automatic_input(value, Precision::f16());
    }
    w.graph.set_outputs({w.graph.flash_attention(query, key, value).value()}).value();
    if (beam_width) config = std::move(config).with_planning_beam_width(*beam_width);
    w.config = std::move(config);
    return w;
}

// Parallel-reduction GEMMs plan search offers that tile lowering must carry
// out as offered: a result with more axes than the left operand, and weights
// whose stored column blocks split the columns otherwise than the result.
Workload gemm_of_wider_right(std::uint16_t tiles) {
    Workload w{fmt::format("GEMM of [1, 32] by [1, 32, 32] on {} tiles", tiles), {},
               config::PipelineConfig(tiles)};
    const ValueId left = w.graph.parameter("l", TensorShape{1, 32}).value();
    const ValueId right = w.graph.host_input("r", TensorShape{1, 32, 32}).value();
    w.graph.set_outputs({w.graph.gemm(left, right).value()}).value();
    w.config = config::PipelineConfig(tiles)
                   .with_automatic_input(left, Precision::f16())
                   .with_automatic_input(right, Precision::f16());
    return w;
}

Workload gemm_of_narrow_fixed_weight(std::uint16_t tiles) {
    Workload w{fmt::format("GEMM of a weight fixed over 3 of {} tiles", tiles), {},
               config::PipelineConfig(tiles)};
    const ValueId x = w.graph.host_input("x", TensorShape{1, 24}).value();
    const ValueId weights = w.graph.parameter("w", TensorShape{24, 256}).value();
    w.graph.set_outputs({w.graph.gemm(x, weights).value()}).value();
    w.config = config::PipelineConfig(tiles)
                   .with_automatic_input(x, Precision::f16())
                   .with_input(weights, f16_format(Layout::amp_left_result(3)));
    return w;
}

Workload gemm_chain_on_row_shards() {
    Workload w{"GEMM chain on fixed row shards", {}, config::PipelineConfig(12)};
    const ValueId x = w.graph.host_input("x", TensorShape{140, 142}).value();
    const ValueId w1 = w.graph.parameter("w1", TensorShape{142, 104}).value();
    const ValueId w2 = w.graph.parameter("w2", TensorShape{104, 145}).value();
    w.graph.set_outputs({w.graph.gemm(w.graph.gemm(x, w1).value(), w2).value()}).value();
    config::PipelineConfig config = config::PipelineConfig(12)
                                        .with_input(x, f16_format(Layout::row_sharded(12)))
                                        .with_automatic_input(w1, Precision::f16())
                                        .with_input(w2, f16_format(Layout::row_sharded(12)));
    config = std::move(config).with_search_domain(
        config.search_domain.with_active_tile_counts({12}));
    w.config = std::move(config);
    return w;
}

// Weights [32, 256] fixed on one tile, moved for the GEMM over 3: in blocks
// of 64 columns, dealt 2, 1, 1, the last two shards each hold half of a
// 128-column kernel call, which no plan may ask them to feed.
Workload gemm_of_weight_fixed_on_one_tile() {
    Workload w{"GEMM of [1970, 32] by a weight fixed on one of 3 tiles", {},
               config::PipelineConfig(3)};
    const ValueId x = w.graph.parameter("x", TensorShape{1970, 32}).value();
    const ValueId weights = w.graph.parameter("w", TensorShape{32, 256}).value();
    w.graph.set_outputs({w.graph.gemm(x, weights).value()}).value();
    w.config = config::PipelineConfig(3)
                   .with_automatic_input(x, Precision::f16())
                   .with_input(weights, f16_format(Layout::row_sharded(1)));
    return w;
}

// A [2, 1] input fixed block-major over 4 tiles, whose shards are parts of
// one block, added to a parameter: tile lowering reads the input as it is.
// No kernel adds these layouts, and the stand-in's view of part of a block
// stops tile programs; the road must get that far.
TEST(Replay, AdditionOfPartsOfABlockGoesDownTheRoad) {
    ComputeGraph graph;
    const ValueId x = graph.host_input("x", TensorShape{2, 1}).value();
    const ValueId p = graph.parameter("p", TensorShape{2, 1}).value();
    const ValueId y = graph.host_input("y", TensorShape{4, 64}).value();
    graph.add(p, x).value();
    graph.set_outputs({y}).value();
    const config::PipelineConfig config =
        config::PipelineConfig(42)
            .with_input(x, f16_format(Layout::block_major_matrix(8, 4)))
            .with_automatic_input(p, Precision::f16())
            .with_automatic_input(y, Precision::f16())
            .with_planning_beam_width(1);
    const auto road = run_road(graph, config);
    if (!road) {
        EXPECT_TRUE(road.error().stage == "bind" || road.error().stage == "tiles")
            << road.error().stage << ": " << road.error().error;
        return;
    }
    const Report report = replay(*road);
    EXPECT_TRUE(report.clean()) << faults_of(report);
}

TEST(Replay, SplitHeadsOfRowsEndingInsideWordsGoDownTheRoad) {
    const std::vector<std::function<Workload()>> workloads = {
        [] { return split_gemm_result(TensorShape{2, 2, 16}, 1, 33, 2); },
        [] { return split_gemm_result(TensorShape{1, 4, 16}, 8, 5, 8); },
        [] { return query_and_key_of_one_value(7, 48, false, 4); },
        [] { return query_and_key_of_one_value(11, 32, false, std::nullopt); },
        [] { return query_and_key_of_one_value(3, 8, true, std::nullopt); },
    };
    for (const auto& make : workloads) expect_clean_on_any_worker_count(make());
}

// The fixed weights reach the block-major order through an F32 staging that
// kernel binding refuses by design: every stage before it must accept them.
void expect_stop_only_at_cast_binding(const Workload& workload) {
    const auto road = run_road(workload.graph, workload.config);
    if (road) {
        const Report report = replay(*road);
        EXPECT_TRUE(report.clean()) << workload.name << ": " << faults_of(report);
        return;
    }
    EXPECT_EQ(road.error().stage, "bind") << workload.name << ": " << road.error().error;
    EXPECT_TRUE(road.error().error.starts_with("Unavailable(Cast"))
        << workload.name << ": " << road.error().error;
    const auto planned = mid::lower(workload.graph, workload.config, cost::TavrCostModel{});
    ASSERT_TRUE(planned) << workload.name;
    const auto program = low::lower_to_tiles(*planned, workload.config);
    ASSERT_TRUE(program) << workload.name;
    const auto unwritten = low::find_unwritten_read(*program);
    EXPECT_FALSE(unwritten) << workload.name << ": " << support::debug_form(*unwritten);
}

TEST(Replay, GemmPlansLowerAsOffered) {
    expect_clean_on_any_worker_count(gemm_of_wider_right(4));
    expect_clean_on_any_worker_count(gemm_of_weight_fixed_on_one_tile());
    for (const std::uint16_t tiles : {6, 7})
        expect_stop_only_at_cast_binding(gemm_of_narrow_fixed_weight(tiles));
    expect_stop_only_at_cast_binding(gemm_chain_on_row_shards());
}

class SplitHeadRoads : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SplitHeadRoads, ReplayCleanly) {
    sweep(random_split_heads, 1000 + GetParam() * 12, 12, 4);
}

INSTANTIATE_TEST_SUITE_P(Replay, SplitHeadRoads, ::testing::Range<std::uint64_t>(0, 4));

// Attention whose query is six heads of width 31 split from x [1, rows, 186]
// on 7 tiles, at beam width 1: each head's pieces start or end inside words,
// and one tile gathers a head from every other tile's shard of x.
Workload attention_of_split_query_of_width_31(std::uint32_t rows) {
    Workload w{fmt::format("attention of a query split from {} rows of 6 heads of 31", rows),
               {},
               config::PipelineConfig(7)};
    const ValueId x = w.graph.host_input("x", TensorShape{1, rows, 186}).value();
    const ValueId key = w.graph.host_input("k", TensorShape{6, 16, 31}).value();
    const ValueId value = w.graph.host_input("v", TensorShape{6, 16, 7}).value();
    const ValueId query = w.graph.split_heads(x, 6).value();
    w.graph.set_outputs({w.graph.flash_attention(query, key, value).value()}).value();
    w.config = config::PipelineConfig(7)
                   .with_automatic_input(x, Precision::f16())
                   .with_automatic_input(key, Precision::f16())
                   .with_automatic_input(value, Precision::f16())
                   .with_planning_beam_width(1);
    return w;
}

// Each is placed and replays clean, or plan search refuses it for memory.
TEST(Replay, SplitQueryGathersFitWhatWasPlanned) {
    for (const std::uint32_t rows : {928u, 1216u}) {
        const Workload workload = attention_of_split_query_of_width_31(rows);
        const auto road = run_road(workload.graph, workload.config);
        if (!road) {
            EXPECT_EQ(road.error().stage, "plan") << workload.name << ": " << road.error().error;
            EXPECT_TRUE(road.error().error.starts_with("InsufficientMemory"))
                << workload.name << ": " << road.error().error;
            continue;
        }
        const Report report = replay(*road);
        EXPECT_TRUE(report.clean()) << workload.name << ": " << faults_of(report);
    }
}
// x [1, rows, heads * width] of any width, odd or even, on 2 to 64 tiles; a
// GELU or a projection or both before the split, then a GEMM, an addition or
// attention reading the split heads.
Workload random_split_heads_of_any_width(std::uint64_t seed) {
    std::mt19937_64 draw(seed);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint32_t>(draw() % n); };
    constexpr std::uint32_t rows_choices[] = {1, 2, 3, 5, 8, 16, 17, 31, 32, 48, 64};
    const auto tiles = static_cast<std::uint16_t>(2 + pick(63));
    // Fewer tiles than heads leave the split no plan.
    const std::uint32_t heads = std::min<std::uint32_t>(1 + pick(16), tiles);
    const std::uint32_t width = 1 + pick(40);
    const std::uint32_t rows = rows_choices[pick(std::size(rows_choices))];
    const bool gelu = pick(2) == 0;
    const bool projection = pick(2) == 0;
    const std::uint32_t consumer = pick(4);
    constexpr const char* consumers[] = {"GEMM", "self-addition", "addition", "attention"};

    Workload w{fmt::format("seed {}: {} heads of {} x {} on {} tiles{}{}, then {}", seed, heads,
                           rows, width, tiles, gelu ? ", GELU" : "",
                           projection ? ", projection" : "", consumers[consumer]),
               {},
               config::PipelineConfig(tiles)};
    const TensorShape shape{1, rows, heads * width};
    const ValueId x = w.graph.host_input("x", shape).value();
    config::PipelineConfig config = with_random_layout(
        config::PipelineConfig(tiles).with_planning_beam_width(1 + pick(4)), x, shape, tiles, draw);
    const auto input = [&](std::string name, TensorShape input_shape) {
        const ValueId value = w.graph.host_input(std::move(name), input_shape).value();
        config = with_random_layout(std::move(config), value, input_shape, tiles, draw);
        return value;
    };
    ValueId current = x;
    if (gelu) current = w.graph.gelu(current).value();
    if (projection) {
        const ValueId weights =
            w.graph.parameter("w0", TensorShape{heads * width, heads * width}).value();
        config = std::move(config).with_automatic_input(weights, Precision::f16());
        current = w.graph.gemm(current, weights).value();
    }
    const ValueId split = w.graph.split_heads(current, heads).value();
    ValueId result;
    if (consumer == 0) {
        const ValueId weights = w.graph.parameter("w1", TensorShape{width, 1 + pick(40)}).value();
        config = std::move(config).with_automatic_input(weights, Precision::f16());
        result = w.graph.gemm(split, weights).value();
    } else if (consumer == 1) {
        result = w.graph.add(split, split).value();
    } else if (consumer == 2) {
        result = w.graph.add(split, w.graph.split_heads(input("y", shape), heads).value()).value();
    } else {
        // Keys and values split from the same value, or inputs of their own.
        const std::uint32_t key_rows = rows_choices[pick(std::size(rows_choices))];
        const bool shared = pick(2) == 0;
        const ValueId key = shared ? split : input("k", TensorShape{heads, key_rows, width});
        const ValueId value =
            shared ? split : input("v", TensorShape{heads, key_rows, 1 + pick(40)});
        result = w.graph.flash_attention(split, key, value).value();
        config = with_attention_strategy(
            std::move(config),
            pick(2) == 0 ? config::AttentionStrategy::Flash : config::AttentionStrategy::Automatic);
    }
    w.graph.set_outputs({result}).value();
    w.config = std::move(config);
    return w;
}

// Every road plan search accepts reaches its tile programs and replays
// clean; only kernel binding may stop one, for an element count or a cast it
// has no kernel for.
void strict_sweep(const std::function<Workload(std::uint64_t)>& make, std::uint64_t first,
                  std::uint64_t group) {
    std::size_t clean = 0;
    std::size_t refused = 0;
    for (std::uint64_t seed = first; seed < first + group; ++seed) {
        const Workload workload = make(seed);
        const auto road = run_road(workload.graph, workload.config);
        if (!road) {
            const RoadStop& stop = road.error();
            if (stop.stage == "plan" || stop.by_design()) {
                ++refused;
                continue;
            }
            ADD_FAILURE() << workload.name << " stops at " << stop.stage << ": " << stop.error;
            continue;
        }
        const Report report = replay(*road);
        if (report.clean()) {
            ++clean;
        } else {
            ADD_FAILURE() << workload.name << ": " << faults_of(report);
        }
    }
    fmt::print("{} of {} roads replayed, {} refused by plan search or kernel binding\n", clean,
               group, refused);
}

// Forty roads in four groups of ten seeds, so the groups can run side
// by side.
class AnyWidthSplitHeadRoads : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(AnyWidthSplitHeadRoads, GoDownTheRoad) {
    strict_sweep(random_split_heads_of_any_width, 3000 + GetParam() * 10, 10);
}

INSTANTIATE_TEST_SUITE_P(Replay, AnyWidthSplitHeadRoads, ::testing::Range<std::uint64_t>(0, 4));


class AttentionRoads : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(AttentionRoads, ReplayCleanly) {
    sweep(random_attention, 2000 + GetParam() * 8, 8, 3);
}

INSTANTIATE_TEST_SUITE_P(Replay, AttentionRoads, ::testing::Range<std::uint64_t>(0, 4));

// ---- attention padding ------------------------------------------------------------

// q, k and v of `heads` heads of `rows` x `width` (odd or even) split from
// three projections of one x [1, rows, heads * width], or from three inputs
// of that shape; F16 throughout, attention in any form.
Workload random_padded_attention(std::uint64_t seed) {
    std::mt19937_64 draw(seed);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint32_t>(draw() % n); };
    const auto tiles = static_cast<std::uint16_t>(1 + pick(8));
    // Each task computes one head on one tile.
    const std::uint32_t heads = std::min<std::uint32_t>(1 + pick(8), tiles);
    const std::uint32_t rows = 1 + pick(40);
    const std::uint32_t width = 1 + pick(40);
    const bool projection = pick(2) == 0;
    constexpr config::AttentionStrategy strategies[] = {config::AttentionStrategy::Automatic,
                                                        config::AttentionStrategy::Flash,
                                                        config::AttentionStrategy::Materialized};
    const config::AttentionStrategy strategy = strategies[pick(3)];
    if (projection) {
        Workload w = projected_attention(tiles, rows, heads * width, heads, strategy);
        w.name = fmt::format("seed {}: {}", seed, w.name);
        return w;
    }
    Workload w{fmt::format("seed {}: attention of {} heads of {} split rows of {} on {} tiles, {}",
                           seed, heads, rows, width, tiles, strategy),
               {},
               config::PipelineConfig(tiles)};
    config::PipelineConfig config = config::PipelineConfig(tiles).with_planning_beam_width(4);
    std::vector<ValueId> split;
    for (const char* name : {"q", "k", "v"}) {
        const ValueId x = w.graph.host_input(name, TensorShape{1, rows, heads * width}).value();
        config = std::move(config).with_automatic_input(x, Precision::f16());
        split.push_back(w.graph.split_heads(x, heads).value());
    }
    w.graph.set_outputs({w.graph.flash_attention(split[0], split[1], split[2]).value()}).value();
    w.config = with_attention_strategy(std::move(config), strategy);
    return w;
}

// A query split from a projection reaches its buffer as micro panels of its
// columns only: heads of width 6 leave ten columns of padding to zero.
TEST(Replay, AttentionQueryPaddingIsZero) {
    expect_clean_on_any_worker_count(
        projected_attention(2, 24, 12, 2, config::AttentionStrategy::Automatic));
}

// Twelve roads in two groups of six, so the groups can run side by side.
class PaddedAttentionRoads : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(PaddedAttentionRoads, ReplayCleanly) {
    sweep(random_padded_attention, GetParam() * 6, 6, 3);
}

INSTANTIATE_TEST_SUITE_P(Replay, PaddedAttentionRoads, ::testing::Range<std::uint64_t>(0, 2));

// ---- planned memory against what the tiles allocate -------------------------------

// A GELU's result rearranged for the GEMM that reads it on 7 tiles: tile
// lowering writes the rearranged operand whole.
Workload gemm_of_rearranged_gelu() {
    Workload w{"GEMM of a rearranged GELU on 7 tiles", {}, config::PipelineConfig(7)};
    const ValueId x = w.graph.host_input("x", TensorShape{1, 64, 31, 127}).value();
    const ValueId weights = w.graph.parameter("w", TensorShape{1, 1, 127, 127}).value();
    w.graph.set_outputs({w.graph.gemm(w.graph.gelu(x).value(), weights).value()}).value();
    w.config = config::PipelineConfig(7)
                   .with_automatic_input(x, Precision::f16())
                   .with_automatic_input(weights, Precision::f16());
    return w;
}

// Attention of three projections of x on 24 tiles, the first through an F32
// weight held whole on every tile.
Workload attention_of_replicated_f32_projection() {
    Workload w{
        "attention of projections, one weight F32 on every tile", {}, config::PipelineConfig(24)};
    const ValueId x = w.graph.host_input("x", TensorShape{1, 128, 256}).value();
    config::PipelineConfig config =
        config::PipelineConfig(24).with_input(x, f16_format(Layout::row_sharded(24)));
    std::vector<ValueId> projected;
    for (const char* name : {"w0", "w1", "w2"}) {
        const ValueId weights = w.graph.parameter(name, TensorShape{256, 256}).value();
        config =
            projected.empty()
                ? std::move(config).with_input(
                      weights, {Precision::f32(), Layout::row_major(TensorTiling::replicated(24))})
                : std::move(config).with_automatic_input(weights, Precision::f16());
        projected.push_back(w.graph.split_heads(w.graph.gemm(x, weights).value(), 4).value());
    }
    w.graph.set_outputs({w.graph.flash_attention(projected[0], projected[1], projected[2]).value()})
        .value();
    w.config = std::move(config);
    return w;
}

// y = x [32, 128] times w [128, 64] beside an F32 output z [150, 200] on
// every tile of 4, under a budget the inputs alone exceed, the GEMM pinned
// to a parallel-reduction plan.
Workload pinned_gemm_past_the_budget() {
    Workload w{"pinned GEMM beside inputs past the budget", {}, config::PipelineConfig(4)};
    const ValueId x = w.graph.host_input("x", TensorShape{32, 128}).value();
    const ValueId weights = w.graph.parameter("w", TensorShape{128, 64}).value();
    const ValueId z = w.graph.host_input("z", TensorShape{150, 200}).value();
    w.graph.set_outputs({w.graph.gemm(x, weights).value(), z}).value();
    config::PipelineConfig config =
        config::PipelineConfig(4)
            .with_automatic_input(x, Precision::f16())
            .with_automatic_input(weights, Precision::f16())
            .with_input(z, {Precision::f32(), Layout::row_major(TensorTiling::replicated(4))});
    // Only a parallel-reduction plan can be pinned.
    const std::vector<TensorType> types = {
        TensorType(TensorShape{32, 128}, Precision::f16(), Layout::row_sharded(4)),
        TensorType(TensorShape{128, 64}, Precision::f16(), Layout::row_sharded(4))};
    // The plans of the tile counts plan search tries.
    config::PipelineConfig resolved = config;
    resolved.resolved_active_tile_counts = resolved.search_domain.active_tile_counts(
        4, std::vector<TensorShape>{{32, 128}, {128, 64}, {32, 64}, {150, 200}});
    const std::vector<OperatorPlan> plans = mid::plans_for_operation(
        w.graph.operations().front(), types, {false, true}, TensorShape{32, 64}, resolved,
        cost::TavrCostModel{}, true, std::nullopt, {});
    for (const OperatorPlan& plan : plans) {
        const auto* gemm = plan.dispatch.get_if<OperatorDispatch::BlockedGemm>();
        if (gemm == nullptr ||
            gemm->plan.geometry.distribution.get_if<GemmDistribution::ParallelReduction>() ==
                nullptr)
            continue;
        const OperandRequirement& stored =
            plan.requirements
                .inputs[gemm->plan.geometry.orientation == GemmOrientation::Normal ? 1 : 0];
        config.search_domain = config.search_domain.with_gemm_plan_constraint(
            GemmPlanConstraint{.source_operation = w.graph.operations().front().id.index(),
                               .geometry = gemm->plan.geometry,
                               .weight_memory_class = stored.format.layout.memory_class,
                               .local_weight_staging = stored.local_staging});
        break;
    }
    config.tile_memory_budget_bytes = 100000;
    config.standard_memory_reservation_bytes = 0;
    w.config = std::move(config);
    return w;
}

// x [384, 384] kept as an output, x + x and x times x on 8 tiles, every
// conversion staged: the block-major weight replicated on every tile is
// written through a whole row-major staging copy, and both take memory
// elements of their own.
Workload staged_conversion_of_a_replicated_weight() {
    Workload w{"staged conversion into a replicated weight on 8 tiles", {},
               config::PipelineConfig(8)};
    const ValueId x = w.graph.host_input("x", TensorShape{384, 384}).value();
    w.graph.set_outputs({x, w.graph.add(x, x).value(), w.graph.gemm(x, x).value()}).value();
    w.config = config::PipelineConfig(8).with_automatic_input(x, Precision::f16());
    w.config.conversion_streaming = config::ConversionStreamingPolicy::Always;
    return w;
}

// `name`: x of `shape` times a one-column parameter on 4 tiles.
Workload gemm_into_one_column(std::string name, TensorShape shape) {
    Workload w{std::move(name), {}, config::PipelineConfig(4)};
    const std::uint32_t inner = shape[shape.rank() - 1];
    const ValueId x = w.graph.host_input("x", std::move(shape)).value();
    const ValueId p = w.graph.parameter("p", TensorShape{inner, 1}).value();
    w.graph.set_outputs({w.graph.gemm(x, p).value()}).value();
    w.config = config::PipelineConfig(4)
                   .with_automatic_input(x, Precision::f16())
                   .with_automatic_input(p, Precision::f16());
    return w;
}

// A parallel reduction whose partials and working buffers are each rounded up.
Workload parallel_reduction_of_a_narrow_weight() {
    return gemm_into_one_column("parallel reduction into one column on 4 tiles",
                                TensorShape{8, 65, 16, 64});
}

// Each tile's shard of the operand is exactly the box its partial product reads.
Workload gemm_reading_its_own_shard() {
    return gemm_into_one_column("GEMM reading the operand shard its tile holds",
                                TensorShape{14, 1, 63, 768});
}

// A pinned GEMM keeps its plan past the budget: placement holds the tile to
// its memory, not to the budget, and the tile has room.
TEST(Replay, APinnedGemmGoesPastTheBudget) {
    const Workload workload = pinned_gemm_past_the_budget();
    ASSERT_EQ(workload.config.search_domain.gemm_plan_constraints.size(), 1u);
    const auto road = run_road(workload.graph, workload.config);
    ASSERT_TRUE(road.has_value()) << road.error().stage << ": " << road.error().error;
    const Report report = replay(*road);
    EXPECT_TRUE(report.clean()) << faults_of(report);
}

// Each is placed and replays clean, or plan search refuses it for memory;
// kernel binding may refuse an element count or a cast by design.
TEST(Replay, PlannedMemoryIsWhatTheTilesAllocate) {
    const std::vector<std::function<Workload()>> cases = {
        gemm_of_rearranged_gelu,
        attention_of_replicated_f32_projection,
        staged_conversion_of_a_replicated_weight,
        parallel_reduction_of_a_narrow_weight,
        gemm_reading_its_own_shard,
    };
    for (const auto& make : cases) {
        const Workload workload = make();
        const auto road = run_road(workload.graph, workload.config);
        if (!road) {
            const RoadStop& stop = road.error();
            const bool refused =
                stop.stage == "plan" && stop.error.starts_with("InsufficientMemory");
            EXPECT_TRUE(stop.by_design() || refused)
                << workload.name << " stops at " << stop.stage << ": " << stop.error;
            continue;
        }
        const Report report = replay(*road);
        EXPECT_TRUE(report.clean()) << workload.name << ": " << faults_of(report);
    }
}

}  // namespace
}  // namespace zelk::codegen::tile::replay
