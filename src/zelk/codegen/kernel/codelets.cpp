/*
 * Turns sets of specialisation keys into the compilations that produce their device code, and
 * records the symbol that each key is called by. Shape values become preprocessor flags, and a
 * suffix built from the key keeps build names and symbols apart. Some rearrangements have a
 * dedicated source that exports the call symbol itself; the other kernels take two builds, a
 * codelet and a wrapper that joins the call symbol to it. KernelBuildPlan::call later reads the
 * symbol tables filled here, so a table entry and its build must carry the same name.
 */
#include "zelk/codegen/kernel/codelets.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <map>

#include "zelk/codegen/kernel/toolchain.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::kernel {

namespace {

// The rearrangement kernels' matrix-unit blocks, and their inner grain.
constexpr std::uint32_t AMP_ROW_BLOCK = 64;
constexpr std::uint32_t AMP_COLUMN_BLOCK = 16;
// Passed to the generic rearrangement codelet; the dedicated builds get no such flag.
constexpr std::uint32_t REARRANGE_INNER_DIMENSION = 16;

// This name links the two builds of a pair: the codelet is compiled with the vertex name, and its
// wrapper refers to the prefixed form. Both have to be made from the same vertex string.
std::string codelet_symbol(std::string_view vertex) {
    return fmt::format("__runCodelet_{}", vertex);
}

// Builds the second half of a codelet and wrapper pair. The prefix selects which macros the
// wrapper source reads, and the call symbol is listed as the one this build retains.
KernelCompilation wrapper_build(std::string_view source, std::string name,
                                std::string_view flag_prefix, const std::string& call,
                                const std::string& vertex) {
    return {std::string(source),
            std::move(name),
            {fmt::format("-D{}_CALL_SYMBOL={}", flag_prefix, call),
             fmt::format("-D{}_CODELET_SYMBOL={}", flag_prefix, codelet_symbol(vertex))},
            {call}};
}

// For 40 logical rows in 64 physical ones and 48 columns without padding, index 1 would give
// o1_r40_p64_c48_p48.
std::string suffix_of(std::uint32_t index, std::uint32_t logical_rows, std::uint32_t physical_rows,
                      std::uint32_t logical_columns, std::uint32_t physical_columns) {
    return fmt::format("o{}_r{}_p{}_c{}_p{}", index, logical_rows, physical_rows, logical_columns,
                       physical_columns);
}

// Picks the first dedicated source whose limits the key meets and otherwise falls back to the
// generic pair. Whichever branch runs, the call symbol is the same, so callers need not know which
// build was chosen.
void emit_rearrangement(const RearrangementKey& key, const std::string& suffix,
                        KernelBuildPlan& plan) {
    using Kind = RearrangeTarget::Kind;
    const std::string call = fmt::format("zelk_stack_rearrange_row_major_to_amp_f16_{}", suffix);
    const std::uint32_t lr = key.logical_rows;
    const std::uint32_t pr = key.physical_rows;
    const std::uint32_t lc = key.logical_columns;
    const std::uint32_t pc = key.physical_columns;
    const Kind kind = key.target.kind;
    const bool block_major = kind == Kind::BlockMajor;
    // Block-major targets bring their own block sizes and the other targets use the fixed ones.
    // The generic codelet needs a value in both cases.
    const std::uint32_t row_block = block_major ? key.target.row_block : AMP_ROW_BLOCK;
    const std::uint32_t column_block = block_major ? key.target.column_block : AMP_COLUMN_BLOCK;
    const std::string call_flag = fmt::format("-DREARRANGE_CALL_SYMBOL={}", call);

    // Needs an even logical column count and physical columns in multiples of 16. A key with 31
    // logical columns in 32 physical ones fails the first test and goes to the generic pair.
    if (kind == Kind::AmpLeft && lc % 2 == 0 && pc % 16 == 0) {
        plan.compilations.push_back(
            {std::string(toolchain::REARRANGE_AMP_LEFT_SOURCE),
             fmt::format("rearrange_amp_left_f16_{}", suffix),
             {call_flag, fmt::format("-DREARRANGE_LOGICAL_ROWS={}", lr),
              fmt::format("-DREARRANGE_PHYSICAL_ROWS={}", pr),
              fmt::format("-DREARRANGE_LOGICAL_COLUMNS={}", lc),
              fmt::format("-DREARRANGE_PHYSICAL_COLUMNS={}", pc)},
             {call}});
    } else if (block_major && row_block == 64 && column_block == 16 && pr == 64 && lc % 4 == 0 &&
               pc % 16 == 0) {
        // The physical column count is the one dimension compiled in here. The suffix still holds
        // all the counts, so keys that differ elsewhere get separate builds and symbols.
        plan.compilations.push_back({std::string(toolchain::REARRANGE_BLOCK_MAJOR_SOURCE),
                                     fmt::format("rearrange_block_major_f16_{}", suffix),
                                     {call_flag, fmt::format("-DREARRANGE_PHYSICAL_COLUMNS={}", pc)},
                                     {call}});
    } else if (kind == Kind::AmpTransposedRight && lr == 64 && pr == 64 && lc == 16 && pc == 16) {
        // The condition fixes all four counts, so no dimension flags are needed.
        plan.compilations.push_back({std::string(toolchain::REARRANGE_TRANSPOSED_RIGHT_SOURCE),
                                     fmt::format("rearrange_transposed_right_f16_{}", suffix),
                                     {call_flag},
                                     {call}});
    } else {
        // The codelet build retains no symbol, hence its empty last list; the wrapper pushed after
        // it exports the call symbol.
        const std::string vertex = fmt::format("RearrangeRowMajorToAmpF16_{}", suffix);
        plan.compilations.push_back(
            {std::string(toolchain::REARRANGE_CODELET_SOURCE),
             fmt::format("rearrange_f16_codelet_{}", suffix),
             {"-O2", fmt::format("-DREARRANGE_TARGET_ORDER={}", key.target.codelet_index()),
              fmt::format("-DREARRANGE_LOGICAL_ROWS={}", lr),
              fmt::format("-DREARRANGE_PHYSICAL_ROWS={}", pr),
              fmt::format("-DREARRANGE_LOGICAL_COLUMNS={}", lc),
              fmt::format("-DREARRANGE_PHYSICAL_COLUMNS={}", pc),
              fmt::format("-DREARRANGE_INNER_DIMENSION={}", REARRANGE_INNER_DIMENSION),
              fmt::format("-DREARRANGE_ROW_BLOCK={}", row_block),
              fmt::format("-DREARRANGE_COLUMN_BLOCK={}", column_block),
              fmt::format("-DREARRANGE_VERTEX_NAME={}", vertex)},
             {}});
        plan.compilations.push_back(wrapper_build(toolchain::REARRANGE_WRAPPER_SOURCE,
                                                  fmt::format("rearrange_f16_wrapper_{}", suffix),
                                                  "REARRANGE", call, vertex));
    }
    // Runs for all four branches. Without this entry the code would be built, but a call for the
    // key would end in a mismatch.
    plan.rearrange_symbols[key] = call;
}

}  // namespace

// Holds the order index and the four counts but no block sizes, so it is not unique by itself for
// block-major targets.
std::string rearrangement_suffix(const RearrangementKey& key) {
    return suffix_of(key.target.codelet_index(), key.logical_rows, key.physical_rows,
                     key.logical_columns, key.physical_columns);
}

std::string unpack_suffix(const UnpackKey& key) {
    return suffix_of(codelet_index(key.source), key.logical_rows, key.physical_rows,
                     key.logical_columns, key.physical_columns);
}

// The scale goes in as the eight hex digits of its bits. That keeps nearly equal scales apart and
// avoids a decimal point in a symbol: 0.125 becomes 3e000000.
std::string attention_suffix(const AttentionKernelShape& shape) {
    return fmt::format("m{}_q{}_k{}_d{}_v{}_{:08x}", shape.matrices, shape.query_rows,
                       shape.key_rows, shape.query_dimension, shape.value_dimension,
                       shape.scale_bits);
}

// Without a precision, std::to_chars writes the shortest text that reads back as the same float,
// so the compiled scale is exact. Fixed format rules out an exponent: bits 0x3e000000 give 0.125.
std::string scale_text(std::uint32_t bits) {
    std::array<char, 128> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                            std::bit_cast<float>(bits), std::chars_format::fixed);
    if (error != std::errc{}) support::fail_invariant("attention scale does not fit its text");
    return std::string(buffer.data(), end);
}

// The set holds each key once and in a fixed order, so no build is emitted twice and the list
// comes out the same for the same keys.
void emit_unpack_compilations(const std::set<UnpackKey>& keys, KernelBuildPlan& plan) {
    for (const UnpackKey& key : keys) {
        const std::string suffix = unpack_suffix(key);
        const std::string vertex = fmt::format("UnpackAmpToRowMajorF16_{}", suffix);
        const std::string call = fmt::format("zelk_stack_unpack_amp_to_row_major_f16_{}", suffix);
        plan.compilations.push_back(
            {std::string(toolchain::UNPACK_CODELET_SOURCE),
             fmt::format("unpack_amp_f16_codelet_{}", suffix),
             {"-O2", fmt::format("-DUNPACK_SOURCE_ORDER={}", codelet_index(key.source)),
              fmt::format("-DUNPACK_LOGICAL_ROWS={}", key.logical_rows),
              fmt::format("-DUNPACK_PHYSICAL_ROWS={}", key.physical_rows),
              fmt::format("-DUNPACK_LOGICAL_COLUMNS={}", key.logical_columns),
              fmt::format("-DUNPACK_PHYSICAL_COLUMNS={}", key.physical_columns),
              fmt::format("-DUNPACK_VERTEX_NAME={}", vertex)},
             {}});
        // Unpacking reuses the rearrangement wrapper source and therefore its REARRANGE macros;
        // the call symbol and the vertex are what make it an unpack wrapper.
        plan.compilations.push_back(wrapper_build(toolchain::REARRANGE_WRAPPER_SOURCE,
                                                  fmt::format("unpack_amp_f16_wrapper_{}", suffix),
                                                  "REARRANGE", call, vertex));
        plan.unpack_symbols[key] = call;
    }
}

void emit_rearrangement_compilations(const std::set<RearrangementKey>& keys,
                                     KernelBuildPlan& plan) {
    // Block-major targets that differ only in their block sizes share a
    // suffix; those keys name their blocks too, so that two builds never
    // export one symbol for different layouts.
    std::map<std::string, std::size_t> uses;
    // A full pass of its own, because the first of two colliding keys must already know about the
    // second when its suffix is chosen.
    for (const RearrangementKey& key : keys) ++uses[rearrangement_suffix(key)];
    for (const RearrangementKey& key : keys) {
        std::string suffix = rearrangement_suffix(key);
        // Keys of 48 rows in 64 and 32 columns with blocks 64x16 and 32x16 collide, and get
        // _b64x16 and _b32x16. A key without a collision keeps the short name, so its symbol can
        // change with the other keys in the set; look it up in the table instead of rebuilding it.
        if (uses[suffix] > 1) {
            suffix += fmt::format("_b{}x{}", key.target.row_block, key.target.column_block);
        }
        emit_rearrangement(key, suffix, plan);
    }
}

// Every shape takes the codelet and wrapper pair. All its dimensions and the scale are compiled
// in, so two runs share a build when their whole shape matches, scale bits included.
void emit_flash_attention_compilations(const std::set<AttentionKernelShape>& shapes,
                                       KernelBuildPlan& plan) {
    for (const AttentionKernelShape& shape : shapes) {
        const std::string suffix = attention_suffix(shape);
        const std::string vertex = fmt::format("FlashAttentionOnlineF16_{}", suffix);
        const std::string call = fmt::format("zelk_stack_flash_attention_online_f16_{}", suffix);
        plan.compilations.push_back(
            {std::string(toolchain::FLASH_ATTENTION_CODELET_SOURCE),
             fmt::format("flash_attention_codelet_{}", suffix),
             {fmt::format("-DATTENTION_MATRICES={}", shape.matrices),
              fmt::format("-DATTENTION_QUERY_ROWS={}", shape.query_rows),
              fmt::format("-DATTENTION_KEY_ROWS={}", shape.key_rows),
              fmt::format("-DATTENTION_QUERY_DIMENSION={}", shape.query_dimension),
              fmt::format("-DATTENTION_VALUE_DIMENSION={}", shape.value_dimension),
              fmt::format("-DATTENTION_SCALE={}", scale_text(shape.scale_bits)),
              fmt::format("-DATTENTION_VERTEX_NAME={}", vertex)},
             {}});
        plan.compilations.push_back(wrapper_build(
            toolchain::FLASH_ATTENTION_WRAPPER_SOURCE,
            fmt::format("flash_attention_wrapper_{}", suffix), "ATTENTION", call, vertex));
        plan.attention_symbols[shape] = call;
    }
}

}  // namespace zelk::codegen::kernel
