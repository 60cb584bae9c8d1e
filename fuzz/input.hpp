#pragma once

// Reads a fuzzer's byte string as a stream of small decisions. Past the end
// every read gives 0, so any prefix of an input is an input too. Also the
// layout presets the targets that draw layouts choose from.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::fuzz {

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

    [[nodiscard]] bool empty() const { return position_ >= bytes_.size(); }

    [[nodiscard]] std::uint8_t byte() { return empty() ? 0 : bytes_[position_++]; }
    [[nodiscard]] std::uint16_t u16() {
        const std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | (std::uint16_t{byte()} << 8));
    }
    [[nodiscard]] std::uint32_t u32() {
        const std::uint32_t low = u16();
        return low | (std::uint32_t{u16()} << 16);
    }
    [[nodiscard]] bool flag() { return (byte() & 1) != 0; }
    // A value in [0, bound); 0 when bound is 0.
    [[nodiscard]] std::uint32_t below(std::uint32_t bound) {
        if (bound == 0) return 0;
        return (bound <= 256 ? byte() : bound <= 65536 ? u16() : u32()) % bound;
    }
    // Mostly small values, sometimes the edges of the 32-bit range.
    [[nodiscard]] std::uint32_t count() {
        const std::uint8_t kind = byte();
        switch (kind % 8) {
            case 0:
                return 0;
            case 1:
                return u32();
            case 2:
                return 0xffffffffu - (kind >> 3);
            case 3:
                return u16();
            default:
                return kind >> 3;
        }
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Runs `body`; a broken invariant of the library is the stop its conventions
// allow for an impossible internal state, so it ends the run quietly. Every
// other exception escapes and the fuzzer reports it.
template <class Body>
void allowing_invariant_stops(Body&& body) {
    try {
        body();
    } catch (const support::InvariantViolation&) {
    }
}

// The arguments of a layout preset, drawn by each target in its own way.
struct PresetArguments {
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    std::uint16_t c = 0;
    std::uint16_t d = 0;
    std::uint16_t e = 0;
    std::uint32_t wide = 0;
    codegen::GridOrder grid = codegen::GridOrder::ColumnsFast;
    codegen::MemoryClass memory = codegen::MemoryClass::Standard;
};

inline constexpr std::uint32_t preset_count = 22;

// The preset numbered `choice` (below `preset_count`); the last puts the
// layout `inner()` draws under linear ownership, keeping its order.
template <class Inner>
codegen::Layout preset_layout(std::uint32_t choice, const PresetArguments& p, Inner&& inner) {
    using codegen::Layout;
    switch (choice) {
        case 0:
            return Layout::logical_linear(p.a, p.wide);
        case 1:
            return Layout::row_sharded(p.a);
        case 2:
            return Layout::attention_query(p.a, p.b);
        case 3:
            return Layout::attention_key(p.a, p.b);
        case 4:
            return Layout::attention_block_major_key_value(p.a, p.b);
        case 5:
            return Layout::attention_output(p.a, p.b);
        case 6:
            return Layout::amp_left(p.a, p.b);
        case 7:
            return Layout::block_major_matrix(p.a, p.b);
        case 8:
            return Layout::amp_output(p.a);
        case 9:
            return Layout::amp_left_result(p.a);
        case 10:
            return Layout::amp_left_grid(p.a, p.b, p.c, p.d, p.grid);
        case 11:
            return Layout::amp_left_parallel_grid(p.a, p.b, p.c, p.d, p.e);
        case 12:
            return Layout::amp_transposed_left_parallel_grid(p.a, p.b, p.c, p.d, p.e);
        case 13:
            return Layout::block_major_matrix_grid(p.a, p.wide, p.b, p.c, p.d, p.grid);
        case 14:
            return Layout::block_major_matrix_storage(p.a, p.wide, p.b, p.c, p.d, p.memory);
        case 15:
            return Layout::transposed_block_major_matrix_storage(p.a, p.wide, p.b, p.c, p.d,
                                                                 p.memory);
        case 16:
            return Layout::amp_output_grid(p.wide, p.a, p.b, p.c, p.grid);
        case 17:
            return Layout::amp_left_result_grid(p.wide, p.a, p.b, p.c, p.grid);
        case 18:
            return Layout::amp_transposed_output_grid(p.wide, p.a, p.b, p.c, p.grid);
        case 19:
            return Layout::amp_transposed_left_result_grid(p.wide, p.a, p.b, p.c, p.grid);
        case 20:
            return Layout::amp_output_replicated_grid(p.a, p.b, p.c);
        default:
            return Layout::with_retained_order_linear_ownership(inner(), p.a, p.wide);
    }
}

}  // namespace zelk::fuzz
