#pragma once

// The two precisions nearly every test spells, declared once: a test source
// that declared its own could not share a translation unit with another that
// did (cmake/zelk_unity.cmake).

#include "zelk/codegen/layout/precision.hpp"

namespace zelk::codegen {

inline const Precision f16 = Precision::f16();
inline const Precision f32 = Precision::f32();

}  // namespace zelk::codegen
