#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "zelk/support/debug.hpp"

namespace zelk::codegen {

// Class of tile memory holding a tensor's shards: standard memory elements, or
// interleaved memory from address 0x80000.
enum class MemoryClass : std::uint8_t { Standard, Interleaved };

[[nodiscard]] constexpr std::string_view name(MemoryClass memory_class) {
    return memory_class == MemoryClass::Standard ? "Standard" : "Interleaved";
}

}  // namespace zelk::codegen

template <>
struct fmt::formatter<zelk::codegen::MemoryClass> : zelk::support::PlainFormatter {
    auto format(zelk::codegen::MemoryClass memory_class, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::codegen::name(memory_class));
    }
};
