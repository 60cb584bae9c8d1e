// The road's results on the board, stage by stage, serialised completely and
// deterministically so that two builds can be compared exactly
// (scripts/compare-road). Each stage prints one line: the workload, the stage,
// and either the FNV-1a digest and byte count of its serialised product with a
// few counters, or the first refusal on its way (as the pipeline benchmark
// reports it). With --full each serialisation is also written to
// DIR/<workload>.<stage>.txt, one record a line, so a difference can be found;
// the digest is that file's.
//
//   zelk-road-digest [--workers=N] [--workload=NAME|all] [--full[=DIR]]
//
// The workloads and their configurations are the pipeline benchmark's. The
// serialisation uses the records' own text forms, walks only ordered
// containers and prints no host address. Stage times go to standard error.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <oneapi/tbb/task_arena.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/workloads.hpp"
#include "checks/pipeline_helpers.hpp"
#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/kernel/collection.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/tile/program_lowering.hpp"
#include "zelk/support/debug.hpp"
#include "zelk/support/parallel.hpp"
#include "zelk/target/hardware.hpp"
#include "zelk/target/program.hpp"

namespace {

using namespace zelk;
using namespace zelk::codegen;

constexpr std::uint16_t board_tiles = 1472;
// Passed to the tile-program stage alone, so the digests of the earlier stages do not depend on
// it.
constexpr std::uint32_t exchange_code_base = 0x4d000;

struct Workload {
    ComputeGraph graph;
    config::PipelineConfig config;
};

// A stage's failure: the stage and the error's debug form.
using StageError = std::string;

template <class T>
using Product = std::expected<T, StageError>;

template <class T, class E>
Product<T> stage(const char* name, std::expected<T, E> result) {
    if (result.has_value()) return std::move(*result);
    // The stage name goes in front once. Later stages hand the finished text on, so their lines
    // still name the stage that failed, as in "placement: ...".
    return std::unexpected(fmt::format("{}: {}", name, support::debug_form(result.error())));
}

// The first refused product among a stage's inputs, in road order.
template <class... Inputs>
std::optional<StageError> first_refusal(const Inputs&... inputs) {
    // The fold stops at the first input without a value: the comma expression stores its error and
    // yields false, which ends the && chain. With the program present and the placement refused,
    // the placement's error is kept and the inputs after it are not looked at.
    std::optional<StageError> refusal;
    (void)((inputs.has_value() || (refusal = inputs.error(), false)) && ...);
    return refusal;
}

using Phases = std::vector<exchange::PhysicalExchangePhase>;
using TilePrograms = std::vector<target::TileProgram>;

// The stages as the pipeline benchmark runs them.
struct Road {
    // A default-built expected would hold a value and pass for a finished stage. Starting from an
    // error means that a stage called before its inputs exist returns a refusal instead of reading
    // them.
    Product<MidGraph> planned = std::unexpected(StageError{});
    Product<low::LowProgram> program = std::unexpected(StageError{});
    Product<place::Placement> placement = std::unexpected(StageError{});
    Product<kernel::KernelBuildPlan> kernels = std::unexpected(StageError{});
    Product<Phases> phases = std::unexpected(StageError{});
    Product<TilePrograms> tile_programs = std::unexpected(StageError{});
};

// Like the stages below, hands back an earlier refusal before touching the missing product. The
// config comes from the workload, because the road holds products alone.
Product<low::LowProgram> lower_tiles(const Workload& workload, const Road& road) {
    if (auto refusal = first_refusal(road.planned)) return std::unexpected(std::move(*refusal));
    return stage("tile lowering", low::lower_to_tiles(*road.planned, workload.config));
}

Product<place::Placement> place_shards(const Road& road) {
    if (auto refusal = first_refusal(road.program)) return std::unexpected(std::move(*refusal));
    return stage("placement", place::place(*road.program));
}

// Needs just the program, so a refused placement does not stop kernel binding.
Product<kernel::KernelBuildPlan> bind_kernels(const Road& road) {
    if (auto refusal = first_refusal(road.program)) return std::unexpected(std::move(*refusal));
    return stage("kernel binding", kernel::KernelBuildPlan::from_program(*road.program));
}

// Needs the placement besides the program, so it must follow that stage; the kernels play no part.
Product<Phases> lower_phases(const Road& road) {
    if (auto refusal = first_refusal(road.program, road.placement))
        return std::unexpected(std::move(*refusal));
    return stage("exchange lowering",
                 exchange::lower_exchanges(*road.program, *road.placement,
                                           target::HardwareTarget::Tavr.topology()));
}

Product<TilePrograms> lower_tile_programs(const Road& road) {
    // The argument order decides which refusal is reported when several inputs failed on their
    // own, as placement and kernel binding can: here the placement's.
    if (auto refusal = first_refusal(road.program, road.placement, road.kernels, road.phases))
        return std::unexpected(std::move(*refusal));
    const std::uint16_t tiles = road.program->tile_count;
    auto lowering = stage("tile programs",
                          tile::TileProgramLowering::create(*road.program, *road.placement, *road.phases,
                                                            *road.kernels, exchange_code_base, tiles, false));
    // The text already carries the stage name, so it is passed on without a second call to stage.
    if (!lowering.has_value()) return std::unexpected(lowering.error());
    // The calls share one lowering object, so lower_tile has to tolerate running on several
    // threads at once.
    return stage("tile programs", support::parallel_try_map_range(tiles, [&](std::size_t tile) {
                     return lowering->lower_tile(static_cast<std::uint16_t>(tile));
                 }));
}

// Lines of text folded into a 64-bit FNV-1a digest, and written to a file when one is given.
class Serialisation {
  public:
    // The file is borrowed and may be null; report opens it and closes it once the last line is
    // written.
    explicit Serialisation(std::FILE* file) : file_(file) {}

    template <class... Args>
    void line(fmt::format_string<Args...> format, Args&&... args) {
        buffer_.clear();
        fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
        // The newline is hashed and counted like the rest, which keeps the digest and byte count
        // equal to those of the written text.
        buffer_.push_back('\n');
        // FNV-1a takes the exclusive or before the multiplication, and the product wraps modulo
        // 2^64. Without the cast, a byte of 0x80 or more would be sign-extended where char is
        // signed and would alter the upper bits.
        for (const char c : buffer_) digest_ = (digest_ ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
        bytes_ += buffer_.size();
        if (file_ != nullptr) std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    }

    [[nodiscard]] std::uint64_t digest() const { return digest_; }
    [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

  private:
    std::FILE* file_;
    fmt::memory_buffer buffer_;
    // The start value of 64-bit FNV-1a. A product that writes no lines shows it unchanged, with
    // bytes=0.
    std::uint64_t digest_ = 0xcbf29ce484222325u;
    std::uint64_t bytes_ = 0;
};

// Each serialiser writes its product and returns the counters its line shows.

std::string serialise(Serialisation& out, const MidGraph& graph) {
    // Prefixes, list order and spacing enter the digest, so changing them makes the digests of two
    // builds differ even when the products agree.
    for (const MidInput& input : graph.inputs) out.line("input {}", input);
    for (const MidValue& value : graph.values) out.line("value {}", value);
    for (const MidOperation& operation : graph.operations) out.line("operation {}", operation);
    out.line("outputs [{}]", fmt::join(graph.outputs, ", "));
    out.line("metrics {}", graph.metrics);
    // The counters go to the printed line and not into the digest.
    return fmt::format("values={} operations={} cycles={} peak={}", graph.values.size(),
                       graph.operations.size(), graph.metrics.cost.cycles, graph.metrics.memory.total);
}

std::string serialise(Serialisation& out, const low::LowProgram& program) {
    out.line("tile_count {}", program.tile_count);
    for (const low::LowShard& shard : program.shards) out.line("shard {}", shard);
    for (const low::ExchangePhase& phase : program.exchange_phases) out.line("phase {}", phase);
    for (const low::LowInput& input : program.inputs) out.line("input {}", input);
    // Tile work refers to kernel runs by id, so the runs themselves are written below; a change
    // inside one would not show here.
    for (const low::TileWorkList& tile : program.tiles) out.line("tile {}", tile);
    for (const low::KernelRun& run : program.kernel_runs) out.line("kernel_run {}", run);
    for (const low::LocalCopy& copy : program.local_copies) out.line("local_copy {}", copy);
    for (const low::RepeatRun& run : program.repeat_runs) out.line("repeat_run {}", run);
    for (const low::LowValue& value : program.values) out.line("value {}", value);
    for (const low::LowValue& output : program.outputs) out.line("output {}", output);
    return fmt::format("shards={} kernel_runs={} phases={}", program.shards.size(),
                       program.kernel_runs.size(), program.exchange_phases.size());
}

std::string serialise(Serialisation& out, const place::Placement& placement) {
    for (const auto& [shard, address] : placement.shard_addresses)
        out.line("address {} {:#x}", shard, address);
    // The tile number is the position in the list, and a tile without ranges still gets a line,
    // such as "auxiliary 3 []".
    for (std::size_t tile = 0; tile < placement.tile_auxiliary_ranges.size(); ++tile)
        out.line("auxiliary {} [{}]", tile, fmt::join(placement.tile_auxiliary_ranges[tile], ", "));
    return fmt::format("addresses={}", placement.shard_addresses.size());
}

std::string serialise(Serialisation& out, const kernel::KernelBuildPlan& plan) {
    const auto gemm_configuration = [](const kernel::GemmConfigurationKey& key) {
        return fmt::format("{} {} k{} c{}", key.multiply, key.weights, key.inner_block,
                           key.output_columns);
    };
    for (const kernel::KernelCompilation& compilation : plan.compilations)
        out.line("compilation {}", compilation);
    for (const auto& [key, rows] : plan.gemm_rows)
        out.line("gemm_rows {} [{}]", gemm_configuration(key), fmt::join(rows, ", "));
    for (const auto& [key, symbol] : plan.gemm_symbols)
        out.line("gemm_symbol {} {} k{} c{} {} r{} {}", key.multiply, key.weights, key.inner_block,
                 key.output_columns, key.mode, key.rows, symbol);
    for (const auto& [shape, symbol] : plan.attention_symbols)
        out.line("attention_symbol {} {}", shape, symbol);
    for (const kernel::AttentionStageSymbol& stage : plan.attention_stage_symbols)
        out.line("attention_stage_symbol {} r{} {}", stage.kernel, stage.rows, stage.symbol);
    for (const auto& [key, symbol] : plan.rearrange_symbols)
        out.line("rearrange_symbol {} {}/{} {}/{} {}", key.target, key.logical_rows, key.physical_rows,
                 key.logical_columns, key.physical_columns, symbol);
    for (const auto& [key, symbol] : plan.unpack_symbols)
        out.line("unpack_symbol {} {}/{} {}/{} {}", key.source, key.logical_rows, key.physical_rows,
                 key.logical_columns, key.physical_columns, symbol);
    return fmt::format("compilations={}", plan.compilations.size());
}

// A phase's header, then one line per tile: its lists are the program's tile count long.
std::string serialise(Serialisation& out, const Phases& phases) {
    std::uint64_t event_cycles = 0;
    for (const exchange::PhysicalExchangePhase& phase : phases) {
        event_cycles += phase.event_cycles;
        // The five list lengths stand in the header because the tile lines fill gaps with
        // defaults: without them a short list would read like one padded with false or 0.
        out.line("phase {} event_cycles {} tiles {} {} {} {} {}", phase.id, phase.event_cycles,
                 phase.active.size(), phase.programs.size(), phase.incoming_bases.size(),
                 phase.activities.size(), phase.repeat_patches.size());
        // The programs set the number of tile lines; the other lists may be shorter and are
        // indexed only after a length check.
        for (std::size_t tile = 0; tile < phase.programs.size(); ++tile) {
            const bool active = tile < phase.active.size() && phase.active[tile];
            const std::uint32_t base = tile < phase.incoming_bases.size() ? phase.incoming_bases[tile] : 0;
            out.line("phase {} tile {} active {} incoming_base {:#x} program [{:#x}]", phase.id, tile,
                     active, base, fmt::join(phase.programs[tile], ", "));
            // An empty list and a missing one both give no line here; the header's lengths tell a
            // short list from a full one.
            if (tile < phase.activities.size() && !phase.activities[tile].empty())
                out.line("phase {} tile {} activities [{}]", phase.id, tile,
                         fmt::join(phase.activities[tile], ", "));
            if (tile < phase.repeat_patches.size() && !phase.repeat_patches[tile].empty())
                out.line("phase {} tile {} repeat_patches [{}]", phase.id, tile,
                         fmt::join(phase.repeat_patches[tile], ", "));
        }
    }
    return fmt::format("phases={} event_cycles={}", phases.size(), event_cycles);
}

std::string serialise(Serialisation& out, const TilePrograms& programs) {
    std::uint64_t steps = 0;
    for (const target::TileProgram& program : programs) {
        steps += program.steps.size();
        out.line("{}", program);
    }
    return fmt::format("programs={} steps={}", programs.size(), steps);
}

// The defaults hold when an argument is absent. parse overwrites them from left to right, so a
// repeated argument counts with its last value.
struct Options {
    int workers = 2;
    std::string workload = "all";
    // Where --full writes the serialisations; none without it.
    std::optional<std::filesystem::path> full;
};

// "EncoderStack/shared/layers:6" -> "EncoderStack_shared_layers-6".
std::string file_name(std::string_view workload, std::string_view stage_name) {
    std::string name(workload);
    for (char& c : name) {
        // main creates the output directory and nothing below it, so a slash left in the name
        // would point into a subdirectory that need not exist, and opening the file would fail.
        if (c == '/') c = '_';
        if (c == ':') c = '-';
    }
    return fmt::format("{}.{}.txt", name, stage_name);
}

// Prints the stage's line, serialising its product when it has one.
template <class T>
void report(const Options& options, std::string_view workload, std::string_view stage_name,
            const Product<T>& product) {
    // A refusal takes one line with the error in place of the digest, and no file is opened for
    // it.
    if (!product.has_value()) {
        fmt::print("{} {} error: {}\n", workload, stage_name, product.error());
        // Flushed at once, so finished stages stay on record if a later one aborts the process.
        std::fflush(stdout);
        return;
    }
    std::FILE* file = nullptr;
    if (options.full.has_value()) {
        const std::filesystem::path path = *options.full / file_name(workload, stage_name);
        file = std::fopen(path.c_str(), "w");
        if (file == nullptr) {
            fmt::print(stderr, "cannot write {}\n", path.string());
            // A file that cannot be opened ends the whole run, with the status also used for bad
            // arguments.
            std::exit(2);
        }
    }
    Serialisation out(file);
    const std::string counters = serialise(out, *product);
    if (file != nullptr) std::fclose(file);
    fmt::print("{} {} digest={:016x} bytes={} {}\n", workload, stage_name, out.digest(), out.bytes(),
               counters);
    std::fflush(stdout);
}

template <class Run>
auto timed(std::string_view workload, std::string_view stage_name, const Run& run) {
    const auto start = std::chrono::steady_clock::now();
    auto result = run();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Times differ from run to run, so they stay off standard output, where the lines of two
    // builds are compared.
    fmt::print(stderr, "{} {}: {:.2f} s\n", workload, stage_name, elapsed.count());
    return result;
}

// Runs the stages in order, each filling one field of the road and reporting it before the next
// starts. A refusal does not cut the road short: after a refused placement the kernels can still
// get a digest, while exchanges and tile_programs repeat the placement's error. A workload that
// cannot be built prints a single line, and the caller goes on with the next.
void digest_road(const Options& options, std::string_view name, const Product<Workload>& workload) {
    if (!workload.has_value()) {
        fmt::print("{} workload error: {}\n", name, workload.error());
        return;
    }
    Road road;
    // The time covers the stage alone; the serialising happens afterwards in report.
    road.planned = timed(name, "plan", [&] {
        return stage("plan search", mid::lower(workload->graph, workload->config, cost::TavrCostModel{}));
    });
    report(options, name, "plan", road.planned);
    road.program = timed(name, "lower_to_tiles", [&] { return lower_tiles(*workload, road); });
    report(options, name, "lower_to_tiles", road.program);
    road.placement = timed(name, "place", [&] { return place_shards(road); });
    report(options, name, "place", road.placement);
    road.kernels = timed(name, "kernels", [&] { return bind_kernels(road); });
    report(options, name, "kernels", road.kernels);
    road.phases = timed(name, "exchanges", [&] { return lower_phases(road); });
    report(options, name, "exchanges", road.phases);
    road.tile_programs = timed(name, "tile_programs", [&] { return lower_tile_programs(road); });
    report(options, name, "tile_programs", road.tile_programs);
}

// The workload of the tile-program check scaled to the board: eight rows per
// tile times a [64, 128] parameter.
Product<Workload> board_gemm() {
    // 8 x 1472 gives 11776 rows of 64, so with the parameter the product is [11776, 128].
    checks::pipeline::GemmWorkload gemm =
        checks::pipeline::gemm_workload(TensorShape{8u * board_tiles, 64}, 128, board_tiles, true);
    return Workload{std::move(gemm.graph), std::move(gemm.config)};
}

// Plans nothing yet: it pairs the graph with an automatic F16 config for the board, and the search
// runs later in digest_road.
Product<Workload> planned_on_board(std::expected<ComputeGraph, GraphError> graph) {
    if (!graph.has_value()) return std::unexpected(fmt::format("graph: {}", graph.error()));
    // Must be made before the graph is moved out on the next line.
    config::PipelineConfig config = bench::automatic_f16(*graph, board_tiles);
    return Workload{std::move(*graph), std::move(config)};
}

using WorkloadBuilder = std::function<Product<Workload>()>;

// Holds builders and not graphs, so that listing the names or picking one workload does not build
// the others. The names are what --workload is matched against, character for character.
std::vector<std::pair<std::string, WorkloadBuilder>> workloads() {
    std::vector<std::pair<std::string, WorkloadBuilder>> list;
    list.emplace_back("GemmRoad", board_gemm);
    list.emplace_back("TransformerLayer", [] { return planned_on_board(bench::transformer_layer()); });
    // The builder runs after the loop variable is gone, so layers is captured by copy.
    for (const std::uint32_t layers : {1u, 6u, 24u})
        list.emplace_back(fmt::format("EncoderStack/shared/layers:{}", layers),
                          [=] { return planned_on_board(bench::encoder_stack(layers, false)); });
    for (const std::uint32_t layers : {1u, 6u})
        list.emplace_back(fmt::format("EncoderStack/distinct/layers:{}", layers),
                          [=] { return planned_on_board(bench::encoder_stack(layers, true)); });
    list.emplace_back("SplitHeads/batch:8", [] { return planned_on_board(bench::split_heads_batch(8)); });
    return list;
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("--workers=")) {
            const std::optional<std::size_t> count = support::parse_worker_count(argument.substr(10));
            // Counts above 1024 are turned away like unreadable ones, which also keeps the cast to
            // int in range.
            if (!count.has_value() || *count > 1024) return std::nullopt;
            options.workers = static_cast<int>(*count);
        } else if (argument.starts_with("--workload=")) {
            // The name is not checked here; main refuses an unknown or empty one.
            options.workload = argument.substr(11);
        } else if (argument == "--full") {
            options.full = "road-digest";
        } else if (argument.starts_with("--full=") && argument.size() > 7) {
            // "--full=" is itself 7 characters long, so with no directory after it the length test
            // fails and the usage text appears.
            options.full = argument.substr(7);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parse(argc, argv);
    // Built before the options are judged, because the usage text lists the names.
    const auto list = workloads();
    if (!options.has_value()) {
        fmt::print(stderr, "usage: zelk-road-digest [--workers=N] [--workload=NAME|all] [--full[=DIR]]\n"
                           "workloads:");
        for (const auto& [name, build] : list) fmt::print(stderr, " {}", name);
        fmt::print(stderr, "\n");
        return 2;
    }
    bool found = false;
    for (const auto& [name, build] : list) found = found || options->workload == name;
    if (!found && options->workload != "all") {
        fmt::print(stderr, "no workload named {:?}\n", options->workload);
        return 2;
    }
    // Must come before the first report, which opens files in this directory. An existing
    // directory is accepted, and files of the same name are overwritten.
    if (options->full.has_value()) std::filesystem::create_directories(*options->full);
    tbb::task_arena arena(options->workers);
    // Workloads run one after another; the arena bounds the parallel work inside their stages.
    // Each build result lives until digest_road returns, so one workload is released before the
    // next is built.
    arena.execute([&] {
        fmt::print(stderr, "workers: {}\n", tbb::this_task_arena::max_concurrency());
        for (const auto& [name, build] : list)
            if (options->workload == "all" || options->workload == name) digest_road(*options, name, build());
    });
    // Refused stages and workloads are part of the output, so they do not change the exit status.
    return 0;
}
