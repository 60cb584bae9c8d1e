// Force-included into every translation unit (through the precompiled headers).
//
// {fmt} 9 defines its formatting engine, detail::vformat_to<char>, in the header
// and lets every translation unit that formats a custom type compile its own
// copy, together with all it calls (integer and float writers, dragon4): most
// of the code an average source emits, instrumented twice in the sanitized
// build. The shared library already exports this instantiation, so declaring
// it extern leaves one copy, the library's. Later {fmt} versions declare it
// themselves. clang (the fuzz preset) names this instantiation differently from
// the library, built by g++, so under clang every translation unit keeps its copy.
#pragma once

#include <fmt/format.h>

#if !defined(FMT_HEADER_ONLY) && !defined(__clang__) && FMT_VERSION >= 90000 && FMT_VERSION < 100000
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                             basic_format_args<buffer_context<char>>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
