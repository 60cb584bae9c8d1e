/*
 * Supports checks of the codegen pipeline with overflow-checked size arithmetic, a graph-to-tile
 * lowering chain, a sharded tensor format and a search through lowered work.
 */
#include "checks/low_helpers.hpp"

#include "checks/check.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::checks::low {

std::uint32_t product(std::uint32_t a, std::uint32_t b) {
    const auto result = support::checked_mul(a, b);
    // The dereference below relies on fail not returning, since an overflowed result holds no
    // value.
    if (!result) fail("drawn sizes overflowed");
    return *result;
}

std::uint16_t product16(std::uint32_t a, std::uint32_t b) {
    // Two limits apply in turn: 256 * 256 = 65536 passes the 32-bit multiply but fails here, one
    // above the 16-bit maximum.
    const auto result = support::checked_narrow<std::uint16_t>(product(a, b));
    if (!result) fail("drawn tile count overflowed");
    return *result;
}

codegen::low::LowProgram plan_and_lower(const codegen::ComputeGraph& graph,
                                        const codegen::config::PipelineConfig& config) {
    // Both stages take the same config, so the plan and its tiles agree on settings.
    const codegen::MidGraph planned =
        ok(codegen::mid::lower(graph, config, codegen::cost::TavrCostModel{}));
    return ok(codegen::low::lower_to_tiles(planned, config));
}

codegen::TensorFormat row_sharded_format(std::uint16_t tiles) {
    return {codegen::Precision::f16(), codegen::Layout::row_sharded(tiles)};
}

bool contains_phase(const codegen::low::LowProgram& program, const codegen::low::TileWorkList& list,
                    codegen::low::ExchangePhaseId phase) {
    using codegen::low::TileWorkRef;
    for (const TileWorkRef work : program.work(list)) {
        if (const auto* exchange = work.get_if<TileWorkRef::Exchange>()) {
            if (exchange->phase == phase) return true;
        } else if (const auto* repeat = work.get_if<TileWorkRef::Repeat>()) {
            // Repeat bodies can nest, so recursion searches them against the same program; the
            // repeat count is not consulted.
            if (contains_phase(program, repeat->run.body, phase)) return true;
        }
    }
    return false;
}

}  // namespace zelk::checks::low
