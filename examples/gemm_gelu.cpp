// The library's road from a graph to tile programs: a GEMM followed by a GELU
// on 64 tiles. Prints one line per stage with what it produced, or the error
// of the stage that refused, and exits non-zero then.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelk/codegen/config.hpp"                    // config::PipelineConfig
#include "zelk/codegen/cost/tavr_model.hpp"           // cost::TavrCostModel
#include "zelk/codegen/exchange/lower_exchanges.hpp"  // exchange::lower_exchanges
#include "zelk/codegen/graph/compute_graph.hpp"       // ComputeGraph
#include "zelk/codegen/ir.hpp"                        // MidGraph
#include "zelk/codegen/kernel/build_plan.hpp"         // kernel::KernelBuildPlan
#include "zelk/codegen/layout/precision.hpp"          // Precision
#include "zelk/codegen/low/lower_to_tiles.hpp"        // low::lower_to_tiles
#include "zelk/codegen/mid/lower.hpp"                 // mid::lower
#include "zelk/codegen/place/place.hpp"               // place::place
#include "zelk/codegen/storage/shard_layout.hpp"      // storage::shard_storage_bytes
#include "zelk/codegen/tile/program_lowering.hpp"     // tile::TileProgramLowering
#include "zelk/support/debug.hpp"                     // support::debug_form
#include "zelk/target/hardware.hpp"                   // target::HardwareTarget
#include "zelk/target/program.hpp"                    // target::TileProgram

namespace {

using namespace zelk;
using namespace zelk::codegen;

// A stage's value, or the stage's error printed and the program ended.
template <class T, class E>
T or_exit(std::string_view stage, std::expected<T, E> result) {
    if (!result.has_value()) {
        fmt::print("{}: refused: {}\n", stage, support::debug_form(result.error()));
        std::exit(EXIT_FAILURE);
    }
    if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

// The bytes placement gave out: each address of a tile counted once, however
// many shards alias it, at the size of its largest shard.
std::uint64_t placed_bytes(const low::LowProgram& program, const place::Placement& placement) {
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint32_t> addresses;
    for (const auto& [shard_id, address] : placement.shard_addresses) {
        const low::LowShard& shard = program.shards.at(shard_id.index());
        std::uint32_t& bytes = addresses[{shard.tile, address}];
        bytes = std::max(bytes, storage::shard_storage_bytes(shard).value_or(0));
    }
    std::uint64_t total = 0;
    for (const auto& [key, bytes] : addresses) total += bytes;
    return total;
}

std::string count(std::size_t n, std::string_view noun) {
    return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

}  // namespace

int main() {
    constexpr std::uint16_t tiles = 64;

    // The graph: activations [512, 256] times weights [256, 128], then GELU.
    ComputeGraph graph;
    const ValueId input = or_exit("graph", graph.host_input("input", TensorShape{512, 256}));
    const ValueId weights = or_exit("graph", graph.parameter("weights", TensorShape{256, 128}));
    const ValueId product = or_exit("graph", graph.gemm(input, weights));
    const ValueId activated = or_exit("graph", graph.gelu(product));
    or_exit("graph", graph.set_outputs({activated}));
    fmt::print("graph: {}, output {}\n", count(graph.operations().size(), "operation"),
               support::debug_form(*graph.value_shape(activated)));

    // The configuration: 64 tiles, both inputs in F16 in layouts the planner picks.
    const config::PipelineConfig configuration =
        config::PipelineConfig(tiles)
            .with_automatic_input(input, Precision::f16())
            .with_automatic_input(weights, Precision::f16());

    const MidGraph planned =
        or_exit("plan search", mid::lower(graph, configuration, cost::TavrCostModel{}));
    fmt::print("plan search: {}, {}, {} cycles\n", count(planned.operations.size(), "operation"),
               count(planned.values.size(), "value"), planned.metrics.cost.cycles);

    const low::LowProgram program =
        or_exit("tile lowering", low::lower_to_tiles(planned, configuration));
    fmt::print("tile lowering: {}, {}, {}, {}\n", count(program.tile_count, "tile"),
               count(program.shards.size(), "shard"),
               count(program.kernel_runs.size(), "kernel run"),
               count(program.exchange_phases.size(), "exchange phase"));

    const place::Placement placement = or_exit("placement", place::place(program));
    fmt::print("placement: {} placed, {} bytes\n", count(placement.shard_addresses.size(), "shard"),
               placed_bytes(program, placement));

    const kernel::KernelBuildPlan kernels =
        or_exit("kernel binding", kernel::KernelBuildPlan::from_program(program));
    fmt::print("kernel binding: {}\n", count(kernels.compilations.size(), "kernel compilation"));

    const std::vector<exchange::PhysicalExchangePhase> phases = or_exit(
        "exchange lowering",
        exchange::lower_exchanges(program, placement, target::HardwareTarget::Tavr.topology()));
    fmt::print("exchange lowering: {}\n", count(phases.size(), "phase"));

    // Only the program's own tiles run, and each tile's exchange programs must
    // stay clear of the data its phases move.
    const tile::TileProgramLowering lowering =
        or_exit("tile programs", tile::TileProgramLowering::create(
                                     program, placement, phases, kernels, tile::EXCHANGE_CODE_BASE,
                                     program.tile_count, /*validate_exchange_placement=*/true));
    std::vector<target::TileProgram> programs;
    std::size_t steps = 0;
    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
        programs.push_back(or_exit("tile programs", lowering.lower_tile(tile)));
        steps += programs.back().steps.size();
    }
    fmt::print("tile programs: {}, {}, exchange code [{:#x}, {:#x})\n",
               count(programs.size(), "program"), count(steps, "step"), tile::EXCHANGE_CODE_BASE,
               lowering.exchange_code_end());
    return EXIT_SUCCESS;
}
