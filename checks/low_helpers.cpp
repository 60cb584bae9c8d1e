#include "checks/low_helpers.hpp"

namespace zelk::checks::low {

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
            if (contains_phase(program, repeat->run.body, phase)) return true;
        }
    }
    return false;
}

}  // namespace zelk::checks::low
