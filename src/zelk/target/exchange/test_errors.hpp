#pragma once

// The schedule error most exchange tests expect, declared once: a test source
// that declared its own could not share a translation unit with the others
// (cmake/zelk_unity.cmake).

#include <string_view>

#include "zelk/target/exchange/error.hpp"

namespace zelk::target::exchange {

inline ExchangeError schedule(std::string_view phrase) {
    return ExchangeError::Schedule{phrase};
}

}  // namespace zelk::target::exchange
