#include "checks/mid_helpers.hpp"

namespace zelk::checks::mid {

codegen::Precision precision(Random& random) {
    return random.boolean() ? codegen::Precision::f16() : codegen::Precision::f32();
}

std::uint32_t small_dimension(Random& random) {
    return random.u32(1, 4);
}

std::uint32_t dimension(Random& random) {
    return random.u32(1, 128);
}

}  // namespace zelk::checks::mid
