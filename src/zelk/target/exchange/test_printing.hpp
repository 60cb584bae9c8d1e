#pragma once

// GoogleTest prints exchange records and errors in their debug forms.

#include <fmt/format.h>

#include <ostream>

#include "zelk/support/debug.hpp"

namespace zelk::target::exchange {

template <class T>
requires fmt::is_formattable<T>::value void PrintTo(const T& value, std::ostream* out) {
    *out << support::debug_form(value);
}

}  // namespace zelk::target::exchange
