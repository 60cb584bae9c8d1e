// The whole road driven by a byte string: a small graph from the public
// builder (inputs of drawn shapes, every operator, value sequences, repeats
// with their bodies) and a configuration (tile capacity, input formats, search
// domain, budgets), then every stage in turn. Plan search may refuse; once it
// has accepted a graph, every later stage must take it, except kernel binding,
// which by design refuses kernels without a device implementation and element
// counts a kernel cannot take. Any other refusal after plan search, or a
// broken invariant anywhere, is a finding: the input's graph, configuration,
// stage and error are printed and the run ends.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <oneapi/tbb/task_arena.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz/input.hpp"
#include "zelk/codegen/config.hpp"
#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/estimate/gemm_traffic.hpp"
#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/tile/program_lowering.hpp"
#include "zelk/support/debug.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/target/hardware.hpp"

namespace {

using namespace zelk::codegen;
using zelk::fuzz::Input;

// Larger values make each input slow without reaching new code: no value of
// the graph, nor of a repeat body, holds more elements.
constexpr std::uint64_t largest_value = 1u << 20;
// A layout that owns whole rows makes a shard of each row of the last axis, and
// every stage spends its time, and memory, per shard: values of many short rows
// (an addition over [768, 624, 1, 1] lowers to a million one-element shards)
// take tens of seconds and gigabytes under the sanitizers and reach no new code
// either, so the values of the graph and its bodies hold no more rows together.
constexpr std::uint64_t most_rows = 1u << 16;
constexpr std::uint32_t graph_steps = 12;
constexpr std::uint32_t body_steps = 4;

// The graph and configuration of the input, printed with a finding.
std::string context;
// Replaying a saved input with ZELK_FUZZ_SHOW set prints what it builds and
// how far down the road it went.
const bool show = std::getenv("ZELK_FUZZ_SHOW") != nullptr;

// Extents the operators' plans treat differently: ones, primes, powers of two,
// their neighbours and the common model widths.
constexpr std::array<std::uint32_t, 24> extents_drawn = {
    1, 2, 3, 4, 5, 7, 8, 12, 14, 16, 24, 32, 48, 63, 64, 65, 96, 128, 192, 256, 320, 384, 512, 768};

std::uint32_t extent(Input& in) {
    if (in.below(8) == 7) return 1 + in.below(1024);
    return extents_drawn[in.below(static_cast<std::uint32_t>(extents_drawn.size()))];
}

TensorShape shape(Input& in) {
    std::vector<std::uint32_t> extents(in.below(6));
    for (std::uint32_t& e : extents) e = extent(in);
    return TensorShape(std::move(extents));
}

ValueId pick(Input& in, const std::vector<ValueId>& known) {
    return known[in.below(static_cast<std::uint32_t>(known.size()))];
}

std::vector<ValueId> picks(Input& in, const std::vector<ValueId>& known, std::uint32_t most) {
    std::vector<ValueId> list(known.empty() ? 0 : in.below(most + 1));
    for (ValueId& entry : list) entry = pick(in, known);
    return list;
}

GemmOptions gemm_options(Input& in) {
    const std::uint8_t bits = in.below(8) == 7 ? in.byte() : 0;
    return GemmOptions{(bits & 1) != 0, (bits & 2) != 0};
}

// A shape with the last axis of `left` as its first matrix axis: the right
// operand of a GEMM with `left` (transposed when `transpose_right`).
TensorShape weight_for(Input& in, const TensorShape& left, const GemmOptions& options) {
    const std::size_t rank = left.rank();
    const std::uint32_t inner = rank == 0                             ? 1
                                : options.transpose_left && rank >= 2 ? left[rank - 2]
                                                                      : left[rank - 1];
    const std::uint32_t columns = extent(in);
    std::vector<std::uint32_t> extents;
    // Now and then the left operand's batch axes too.
    if (rank > 2 && in.flag()) extents.assign(left.extents().begin(), left.extents().end() - 2);
    if (options.transpose_right) {
        extents.push_back(columns);
        extents.push_back(inner);
    } else {
        extents.push_back(inner);
        extents.push_back(columns);
    }
    return TensorShape(std::move(extents));
}

// The trailing axes of `shape`, some set to 1: an operand that broadcasts to it.
TensorShape broadcast_of(Input& in, const TensorShape& shape) {
    const std::size_t dropped = in.below(static_cast<std::uint32_t>(shape.rank()) + 1) / 2;
    std::vector<std::uint32_t> extents(shape.extents().begin() + dropped, shape.extents().end());
    for (std::uint32_t& e : extents)
        if (in.below(4) == 3) e = 1;
    return TensorShape(std::move(extents));
}

std::uint32_t heads(Input& in) {
    constexpr std::array<std::uint32_t, 8> drawn = {1, 2, 3, 4, 6, 8, 12, 16};
    return in.below(8) == 7 ? in.count()
                            : drawn[in.below(static_cast<std::uint32_t>(drawn.size()))];
}

// The body of a repeat: GEMMs and additions over its arguments and its own
// results, then one yield per carried value, mostly the latest values made.
RepeatBody body(Input& in) {
    return
        [&in](RegionBuilder& builder,
              const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
            std::vector<ValueId> known = arguments.carried;
            known.insert(known.end(), arguments.invariants.begin(), arguments.invariants.end());
            known.insert(known.end(), arguments.iterated.begin(), arguments.iterated.end());
            const std::uint32_t steps = in.below(body_steps + 1);
            for (std::uint32_t step = 0; step < steps && !known.empty(); ++step) {
                const ValueId left = pick(in, known);
                const ValueId right = pick(in, known);
                const auto result = in.flag()
                                        ? builder.gemm_with_options(left, right, gemm_options(in))
                                        : builder.add(left, right);
                if (result) known.push_back(*result);
            }
            std::vector<ValueId> yields;
            for (std::size_t carried = 0; carried < arguments.carried.size(); ++carried) {
                // Mostly the last value made from this carried one's position; else any.
                const std::size_t last = known.size() - arguments.carried.size() + carried;
                yields.push_back(in.below(4) == 3 ? pick(in, known) : known[last]);
            }
            return yields;
        };
}

// A graph from the builder and every top-level value it handed out.
struct Graph {
    ComputeGraph graph;
    std::vector<ValueId> known;
};

void build(Input& in, Graph& built) {
    ComputeGraph& graph = built.graph;
    std::vector<ValueId>& known = built.known;
    std::vector<ValueSequenceId> sequences;
    const auto take = [&](const std::expected<ValueId, GraphError>& result) {
        if (result) known.push_back(*result);
    };
    const auto parameter = [&](TensorShape extents) {
        const auto made = graph.parameter("p", std::move(extents));
        take(made);
        return made;
    };
    const std::uint32_t steps = 1 + in.below(graph_steps);
    for (std::uint32_t step = 0; step < steps && !in.empty(); ++step) {
        const std::uint32_t kind = known.empty() ? in.below(2) : in.below(13);
        switch (kind) {
            case 0:
                take(graph.host_input("x", shape(in)));
                break;
            case 1:
                take(graph.parameter("w", shape(in)));
                break;
            case 2: {
                const ValueId left = pick(in, known);
                const ValueId right = pick(in, known);
                take(graph.gemm_with_options(left, right, gemm_options(in)));
                break;
            }
            case 3: {
                // A GEMM with a fresh weight that fits the left operand.
                const ValueId left = pick(in, known);
                const GemmOptions options = gemm_options(in);
                const auto weight = parameter(weight_for(in, *graph.value_shape(left), options));
                if (weight) take(graph.gemm_with_options(left, *weight, options));
                break;
            }
            case 4:
                take(graph.gelu(pick(in, known)));
                break;
            case 5: {
                const ValueId left = pick(in, known);
                const ValueId right = pick(in, known);
                take(graph.add(left, right));
                break;
            }
            case 6: {
                // An addition of a fresh value of the same or a broadcast shape.
                const ValueId left = pick(in, known);
                const auto right = parameter(broadcast_of(in, *graph.value_shape(left)));
                if (right) take(in.flag() ? graph.add(left, *right) : graph.add(*right, left));
                break;
            }
            case 7: {
                const ValueId input = pick(in, known);
                take(graph.split_heads(input, heads(in)));
                break;
            }
            case 8:
            case 9: {
                const ValueId query = pick(in, known);
                ValueId key = pick(in, known);
                ValueId value = pick(in, known);
                const TensorShape& q = *graph.value_shape(query);
                if (kind == 9 && q.rank() >= 2) {
                    // Key and value made to fit the query: a drawn key length and value width.
                    std::vector<std::uint32_t> extents(q.extents().begin(), q.extents().end());
                    extents[q.rank() - 2] = extent(in);
                    const auto k = parameter(TensorShape(extents));
                    extents.back() = extent(in);
                    const auto v = parameter(TensorShape(extents));
                    if (!k || !v) break;
                    key = *k;
                    value = *v;
                }
                AttentionOptions options;
                options.causal = in.flag();
                if (in.below(4) == 3)
                    options.scale = AttentionScale{AttentionScale::ValueBits{in.u32()}};
                take(graph.flash_attention_with_options(query, key, value, options));
                break;
            }
            case 10: {
                // A sequence of fresh weights of one shape, or of values already made.
                std::vector<ValueId> values;
                if (in.flag()) {
                    const TensorShape extents = shape(in);
                    const std::uint32_t count = 1 + in.below(3);
                    for (std::uint32_t index = 0; index < count; ++index)
                        if (const auto made = graph.parameter("s", extents))
                            values.push_back(*made);
                } else {
                    values = picks(in, known, 3);
                }
                if (const auto made = graph.value_sequence("q", std::move(values)))
                    sequences.push_back(*made);
                break;
            }
            case 11: {
                const std::uint32_t count = in.below(8) == 7 ? in.count() : in.below(4);
                std::vector<ValueId> carried = picks(in, known, 2);
                std::vector<ValueId> invariants = picks(in, known, 2);
                std::vector<ValueSequenceId> iterated(sequences.empty() ? 0 : in.below(3));
                for (ValueSequenceId& sequence : iterated)
                    sequence = sequences[in.below(static_cast<std::uint32_t>(sequences.size()))];
                const auto results = graph.repeat(count, std::move(carried), std::move(invariants),
                                                  std::move(iterated), body(in));
                if (results) known.insert(known.end(), results->begin(), results->end());
                break;
            }
            default:
                (void)graph.set_outputs(picks(in, known, 3));
                break;
        }
    }
    // Mostly the last value made is an output, beside any already set.
    if (!known.empty() && (graph.outputs().empty() || in.flag())) {
        std::vector<ValueId> outputs = graph.outputs();
        outputs.push_back(known.back());
        if (!graph.set_outputs(outputs)) (void)graph.set_outputs({known.back()});
    }
}

// Adds the rows of `shapes` to `rows`.
bool small(const std::map<ValueId, TensorShape>& shapes, std::uint64_t& rows) {
    for (const auto& [value, extents] : shapes) {
        if (extents.elements() > largest_value) return false;
        const std::uint64_t last = extents.rank() == 0 ? 1 : extents[extents.rank() - 1];
        rows += last == 0 ? 0 : extents.elements() / last;
    }
    return rows <= most_rows;
}

bool small(const std::vector<Operation>& operations, std::uint64_t& rows) {
    for (const Operation& operation : operations) {
        const Repeat* repeat = operation.kind.get_if<Repeat>();
        if (repeat == nullptr) continue;
        if (!small(repeat->body.value_shapes, rows) || !small(repeat->body.operations, rows))
            return false;
    }
    return true;
}

// Reads past the end of the input give 0: the usual choices are drawn as 0.
Precision precision(Input& in) {
    switch (in.below(8)) {
        case 6:
            return Precision::f32();
        case 7: {
            // Mostly exponents a model would use; sometimes the extremes.
            const auto exponent =
                static_cast<std::int8_t>(in.below(4) == 3 ? in.byte() : in.below(9) - 4);
            return Precision::f8f143(exponent);
        }
        default:
            return Precision::f16();
    }
}

// A preset argument: the capacity, small counts the presets tile with, or now
// and then any 16-bit number.
std::uint16_t argument(Input& in, std::uint16_t tiles) {
    constexpr std::array<std::uint16_t, 10> drawn = {1, 2, 3, 4, 8, 12, 16, 32, 64, 0};
    const std::uint32_t choice = in.below(16);
    if (choice == 15) return in.u16();
    if (choice < 3) return tiles;
    return drawn[choice % 10];
}

Layout preset(Input& in, std::uint16_t tiles) {
    const zelk::fuzz::PresetArguments arguments{
        .a = argument(in, tiles),
        .b = argument(in, tiles),
        .c = argument(in, tiles),
        .d = argument(in, tiles),
        .e = argument(in, tiles),
        .wide = in.flag() ? extent(in) : 64,
        .grid = in.flag() ? GridOrder::RowsFast : GridOrder::ColumnsFast,
        .memory = in.flag() ? MemoryClass::Interleaved : MemoryClass::Standard};
    return zelk::fuzz::preset_layout(in.below(zelk::fuzz::preset_count), arguments,
                                     [&in, tiles] { return preset(in, tiles); });
}

std::uint64_t bytes(Input& in, std::uint64_t usual) {
    switch (in.below(8)) {
        case 4:
            return 0;
        case 5:
            return in.u32();
        case 6:
            return UINT64_MAX - in.byte();
        case 7:
            return std::uint64_t{in.below(64)} << 12;
        default:
            return usual;
    }
}

config::PipelineConfig configuration(Input& in, const ComputeGraph& graph) {
    // Four tiles when drawn as 0; none at all when drawn as 65.
    const std::uint32_t drawn = in.below(66);
    const auto tiles = static_cast<std::uint16_t>(drawn == 0 ? 4 : drawn == 65 ? 0 : drawn);
    config::PipelineConfig config(tiles);
    std::string& log = context;
    log += fmt::format("tiles {}\n", tiles);
    for (const GraphInput& input : graph.inputs()) {
        const std::uint32_t choice = in.below(8);
        if (choice < 5) {
            const Precision chosen = precision(in);
            config = std::move(config).with_automatic_input(input.value, chosen);
            log += fmt::format("input {} automatic {}\n", input.value, chosen);
        } else if (choice < 7) {
            const TensorFormat format{precision(in), preset(in, tiles)};
            log += fmt::format("input {} fixed {}\n", input.value, format);
            config = std::move(config).with_input(input.value, format);
        } else {
            log += fmt::format("input {} not configured\n", input.value);
        }
    }
    if (in.below(16) == 15) {
        // A value that is no input, given a format.
        const ValueId stray(in.below(32));
        config = std::move(config).with_automatic_input(stray, Precision::f16());
        log += fmt::format("value {} automatic F16\n", stray);
    }

    config::PlannerSearchDomain domain;
    if (in.below(4) == 3) {
        std::vector<std::uint16_t> counts(in.below(4));
        for (std::uint16_t& count : counts)
            count = static_cast<std::uint16_t>(in.below(8) == 7 ? in.u16() : in.below(65));
        log += fmt::format("active tile counts {}\n", counts);
        domain = std::move(domain).with_active_tile_counts(std::move(counts));
    }
    if (in.below(4) == 3) {
        const auto operator_class = static_cast<config::OperatorClass>(in.below(4));
        std::vector<Precision> precisions;
        for (std::uint32_t count = in.below(3); count > 0; --count)
            precisions.push_back(precision(in));
        log += fmt::format("{} precisions {}\n", operator_class, precisions);
        domain = std::move(domain).with_operator_precisions(operator_class, std::move(precisions));
    }
    if (in.below(8) == 7) {
        std::vector<MemoryClass> classes;
        if (in.flag()) classes.push_back(MemoryClass::Standard);
        if (in.flag()) classes.push_back(MemoryClass::Interleaved);
        log += fmt::format("weight memory classes {}\n", classes);
        domain = std::move(domain).with_weight_memory_classes(std::move(classes));
    }
    domain.attention_strategy = static_cast<config::AttentionStrategy>(in.below(3));
    if (in.below(16) == 15) {
        // A blocked parallel-reduction plan of a drawn grid, pinned on a drawn operation.
        const auto count = [&in] { return static_cast<std::uint16_t>(1 + in.below(8)); };
        const std::uint32_t operation = in.below(16);
        const GemmGrid grid{count(), count(), count()};
        GemmGeometry geometry{GemmBlockShape{64, 64}, GemmOrientation::Normal,
                              GemmResultGrid{grid.rows, grid.columns}, GridOrder::ColumnsFast,
                              GemmDistribution::ParallelReduction{ParallelReductionPlan{grid}}};
        const GemmPlanConstraint constraint{operation, std::move(geometry), MemoryClass::Standard,
                                            LocalOperandStaging::Direct};
        domain = std::move(domain).with_gemm_plan_constraint(constraint);
        log += fmt::format("{}\n", constraint);
    }
    config = std::move(config).with_search_domain(std::move(domain));

    // Narrow beams keep plan search quick; the default beam only now and then.
    constexpr std::array<std::uint64_t, 8> beams = {1, 2, 3, 4, 8, 0, 1, 64};
    config = std::move(config).with_planning_beam_width(
        beams[in.below(static_cast<std::uint32_t>(beams.size()))]);
    config.standard_memory_reservation_bytes = bytes(in, config.standard_memory_reservation_bytes);
    config.tile_memory_budget_bytes = bytes(in, config.tile_memory_budget_bytes);
    constexpr std::array<config::ConversionStreamingPolicy, 3> streaming = {
        config::ConversionStreamingPolicy::WhenRequired, config::ConversionStreamingPolicy::Never,
        config::ConversionStreamingPolicy::Always};
    config.conversion_streaming = streaming[in.below(3)];
    config.diagnostic_checkpoints = in.below(4) == 3;
    config.profiling = static_cast<config::ProfilingConfig>(in.below(3));
    config.exchange_schedule_finalists = in.below(3);
    log += fmt::format(
        "attention {}, beam {}, reservation {}, budget {}, streaming {}, checkpoints {}\n",
        config.search_domain.attention_strategy, config.planning_beam_width,
        config.standard_memory_reservation_bytes, config.tile_memory_budget_bytes,
        config.conversion_streaming, config.diagnostic_checkpoints);
    return config;
}

template <class Error>
[[noreturn]] void finding(std::string_view stage, const Error& error) {
    fmt::print(stderr, "road fuzz: plan search accepted, {} refused: {}\n{}", stage,
               zelk::support::debug_form(error), context);
    std::abort();
}

// A stage's value; any error is a finding.
template <class T, class E>
T accepted(std::string_view stage, std::expected<T, E> result) {
    if (!result) finding(stage, result.error());
    return std::move(*result);
}

bool by_design(const kernel::KernelAbiError& error) {
    return error.get_if<kernel::KernelAbiError::Unavailable>() != nullptr ||
           error.get_if<kernel::KernelAbiError::UnsupportedElementCount>() != nullptr;
}

void road(const ComputeGraph& graph, const config::PipelineConfig& config) {
    auto planned = mid::lower_with_program(graph, config, cost::TavrCostModel{});
    if (!planned) {
        if (show)
            fmt::print(stderr, "plan search refused: {}\n",
                       zelk::support::debug_form(planned.error()));
        return;
    }
    const low::LowProgram program = accepted("tile lowering", std::move(planned->program));
    // The program plan search hands on is the one tile lowering makes of its plan.
    if (low::lower_to_tiles(planned->planned, config) != program) {
        fmt::print(stderr, "road fuzz: the handed-on tile program differs from tile lowering's\n{}",
                   context);
        std::abort();
    }
    const place::Placement placement = accepted("placement", place::place(program));
    const auto kernels = kernel::KernelBuildPlan::from_program(program);
    if (!kernels) {
        if (!by_design(kernels.error())) finding("kernel binding", kernels.error());
        if (show)
            fmt::print(stderr, "kernel binding refused: {}\n",
                       zelk::support::debug_form(kernels.error()));
        return;
    }
    const auto phases =
        accepted("exchange lowering",
                 exchange::lower_exchanges(program, placement,
                                           zelk::target::HardwareTarget::Tavr.topology()));
    const tile::TileProgramLowering lowering =
        accepted("tile programs",
                 tile::TileProgramLowering::create(program, placement, phases, *kernels,
                                                   tile::EXCHANGE_CODE_BASE, program.tile_count,
                                                   /*validate_exchange_placement=*/true));
    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile)
        (void)accepted("tile programs", lowering.lower_tile(tile));
    if (show) fmt::print(stderr, "every stage took it: {} tiles\n", program.tile_count);
}

void run(Input& in) {
    Graph built;
    build(in, built);
    const ComputeGraph& graph = built.graph;
    std::uint64_t rows = 0;
    if (graph.outputs().empty() || !small(graph.value_shapes(), rows) ||
        !small(graph.operations(), rows))
        return;
    context.clear();
    for (const GraphInput& input : graph.inputs()) context += fmt::format("{}\n", input);
    for (const ValueSequence& sequence : graph.sequences())
        context += fmt::format("{}\n", sequence);
    for (const Operation& operation : graph.operations()) context += fmt::format("{}\n", operation);
    context += fmt::format("outputs {}\n", graph.outputs());
    const config::PipelineConfig config = configuration(in, graph);
    if (show) fmt::print(stderr, "{}", context);
    try {
        road(graph, config);
    } catch (const zelk::support::InvariantViolation& violation) {
        fmt::print(stderr, "road fuzz: broken invariant: {}\n{}", violation.what(), context);
        std::abort();
    }
}

// One worker: the stages then run the same way on every replay of an input.
tbb::task_arena& arena() {
    static tbb::task_arena one(1);
    return one;
}

}  // namespace

// libFuzzer runs an input a second time, looking for leaks, whenever it
// allocated more than it freed; so an input leaves nothing allocated behind.
// What lives for the process is made here, once: the scheduler, the caches the
// stages share across threads (emptied after each input), and the stacks of
// two threads, which the C library keeps for later threads: one for libFuzzer's
// memory watch, started after this, and one for each input's thread in turn.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    arena().initialize();
    {
        std::thread first([] { arena().execute([] {}); });
        std::thread second([] { arena().execute([] {}); });
        first.join();
        second.join();
    }
    release_shared_resolutions();
    estimate::release_shared_gemm_maxima();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // On a thread of its own, whose caches go with it.
    std::thread([&in] { arena().execute([&in] { run(in); }); }).join();
    release_shared_resolutions();
    estimate::release_shared_gemm_maxima();
    std::string().swap(context);
    return 0;
}
