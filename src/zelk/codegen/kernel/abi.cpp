/*
 * Maps a tile kernel and its operand requirements to a calling convention: symbol names,
 * availability, and the registers for output, inputs, scalars and return value. tile_kernel_abi
 * picks the kernel family, the helpers choose symbols and check precisions and layouts, and
 * make_abi assigns registers, inputs first and scalars directly behind them. An unsuitable
 * combination either yields a KernelAbiError or an ABI whose availability is Required, depending
 * on the family. The rest of the code renders these types as text, with errors having both a
 * message and a debug form.
 */
#include "zelk/codegen/kernel/abi.hpp"

#include <fmt/ranges.h>

#include <array>

#include "zelk/support/invariant.hpp"

namespace zelk::codegen::kernel {

namespace {

// Joins several lambdas into one visitor. The using declaration brings all their call operators
// into a single overload set, from which std::visit picks by the type of the held alternative.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using namespace std::string_view_literals;

// Stands in as the symbol when gelu_symbol finds no match, so that an ABI can still be built,
// marked Required.
constexpr std::string_view UNSUPPORTED_GELU = "zelk_stack_unsupported_gelu";

// Numbers the inputs consecutively from FIRST_INPUT_REGISTER. Three inputs therefore take that
// register and the two after it, and zero inputs give an empty list.
std::vector<std::uint8_t> input_registers(std::size_t count) {
    std::vector<std::uint8_t> registers;
    registers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Checked before the cast, since narrowing to eight bits would wrap silently. Indices 0 to
        // 252 pass, so the list holds at most 253 inputs.
        if (i > 252) support::fail_invariant("kernel input register overflow");
        registers.push_back(static_cast<std::uint8_t>(FIRST_INPUT_REGISTER + i));
    }
    return registers;
}

// The input count is used twice, for the input registers and as the offset of the first scalar.
// Passing a wrong count would therefore shift every scalar register as well.
KernelAbi make_abi(KernelSymbols symbols, KernelAvailability availability, std::uint8_t inputs,
                   std::span<const std::string_view> scalars) {
    return KernelAbi{.symbols = std::move(symbols),
                     .availability = availability,
                     .output_register = OUTPUT_REGISTER,
                     .input_registers = input_registers(inputs),
                     .scalar_arguments = scalar_arguments(inputs, scalars),
                     .return_register = RETURN_REGISTER};
}

// Lets callers write the scalar names as a braced list or leave them out. The span refers to the
// list's backing array, which lasts for the duration of the call; the names are copied into
// strings before it returns. Passing a span selects the overload above, so this does not call
// itself.
KernelAbi make_abi(KernelSymbols symbols, KernelAvailability availability, std::uint8_t inputs,
                   std::initializer_list<std::string_view> scalars = {}) {
    return make_abi(std::move(symbols), availability, inputs,
                    std::span(scalars.begin(), scalars.size()));
}

// Matches an AMP output or transposed-left order being turned back into row-major order. Only the
// output precision is examined here.
bool is_unpack_form(const TileKernelSpec::Rearrange& kernel, Precision output) {
    return output == Precision::f16() && unpack_source_from_order(kernel.from.order) &&
           kernel.to.order.is_row_major();
}

// The opposite direction: row-major data going to one of the orders that RearrangeTarget can
// express. An order it cannot express gives an empty optional, which counts as false.
bool is_rearrangement_form(const TileKernelSpec::Rearrange& kernel, Precision output) {
    return output == Precision::f16() && kernel.from.order.is_row_major() &&
           RearrangeTarget::from_order(kernel.to.order);
}

}  // namespace

// These constructors convert implicitly, which is why tile_kernel_abi can pass an Exact or a tag
// such as UnpackSpecialized straight to make_abi.
KernelSymbols::KernelSymbols(Exact alternative) : value(std::move(alternative)) {}
KernelSymbols::KernelSymbols(RowSpecialized alternative) : value(std::move(alternative)) {}
KernelSymbols::KernelSymbols(AttentionSpecialized alternative) : value(alternative) {}
KernelSymbols::KernelSymbols(AttentionStageSpecialized alternative) : value(alternative) {}
KernelSymbols::KernelSymbols(RearrangeSpecialized alternative) : value(alternative) {}
KernelSymbols::KernelSymbols(UnpackSpecialized alternative) : value(alternative) {}

// Implicit as well, so std::unexpected can be given a bare alternative and the result still
// converts to KernelAbiError.
KernelAbiError::KernelAbiError(RequirementMismatch v) : value(v) {}
KernelAbiError::KernelAbiError(PointerArity v) : value(v) {}
KernelAbiError::KernelAbiError(FragmentedOperand v) : value(v) {}
KernelAbiError::KernelAbiError(Unavailable v) : value(std::move(v)) {}
KernelAbiError::KernelAbiError(MissingGemmRows v) : value(v) {}
KernelAbiError::KernelAbiError(ElementCountOverflow v) : value(v) {}
KernelAbiError::KernelAbiError(UnplannedGemmRows v) : value(v) {}
KernelAbiError::KernelAbiError(UnsupportedElementCount v) : value(std::move(v)) {}
KernelAbiError::KernelAbiError(CyclicRepeat v) : value(v) {}
KernelAbiError::KernelAbiError(TileCountAboveTarget v) : value(v) {}

// An order that is not an AMP order gives an empty optional, which equals neither enumerator, so
// it ends in nullopt just like the AMP orders that cannot be unpacked.
std::optional<UnpackSource> unpack_source_from_order(const ElementOrder& order) {
    const auto amp = order.amp_order();
    if (amp == AmpOrder::Output) return UnpackSource::AmpOutput;
    if (amp == AmpOrder::TransposedLeft) return UnpackSource::AmpTransposedLeft;
    return std::nullopt;
}

// The index is the enumerator's numeric value, so reordering UnpackSource changes the indices
// handed out.
std::uint32_t codelet_index(UnpackSource source) { return static_cast<std::uint32_t>(source); }

// Tries the AMP orders first and then matrix block-major, whose row and column block sizes are
// carried over into the target.
std::optional<RearrangeTarget> RearrangeTarget::from_order(const ElementOrder& order) {
    if (const auto amp = order.amp_order()) {
        if (*amp == AmpOrder::Left) return amp_left();
        if (*amp == AmpOrder::TransposedRight) return amp_transposed_right();
        // An AMP order other than the two above is rejected here without being tried as a
        // block-major order.
        return std::nullopt;
    }
    // Block-major orders of any kind but Matrix fall through to nullopt.
    if (const auto blocked = order.block_major_order();
        blocked && blocked->kind == BlockMajorOrder::Kind::Matrix)
        return block_major(blocked->row_block, blocked->column_block);
    return std::nullopt;
}

// Returns a reference into the given requirements, which must outlive it. Requirements that hold
// neither an operator nor a conversion would make std::get throw std::bad_variant_access.
const OperandRequirement& output_requirement(const low::KernelRequirements& requirements) {
    if (const auto* op = requirements.get_if<low::KernelRequirements::Operator>())
        return op->requirements.output;
    return std::get<low::KernelRequirements::Conversion>(requirements.value).output;
}

// Scalars follow the inputs without a gap. With two inputs, the first scalar lands in
// FIRST_INPUT_REGISTER + 2, and the order of the names alone decides which register each scalar
// gets.
std::vector<ScalarArgument> scalar_arguments(std::uint8_t input_count,
                                             std::span<const std::string_view> names) {
    std::vector<ScalarArgument> arguments;
    arguments.reserve(names.size());
    for (std::size_t j = 0; j < names.size(); ++j) {
        // Computed as size_t so that a sum above 255 is still visible to the check; in eight bits
        // it would wrap onto a register already in use.
        const std::size_t reg = std::size_t{FIRST_INPUT_REGISTER} + input_count + j;
        if (reg > 255) support::fail_invariant("kernel scalar register overflow");
        arguments.push_back({static_cast<std::uint8_t>(reg), std::string(names[j])});
    }
    return arguments;
}

// F8 kernels have a single symbol that depends only on the mode; the weight loading and column
// count do not enter it. F16 and F32 produce a pair for small and large row counts, leaving the
// choice between them open. An interleaved F16 accumulate with 16 output columns gives
// zelk_stack_gemm_f16_accumulate_small_rows_interleaved_c16 and the matching large_rows name.
std::pair<KernelSymbols, KernelAvailability> gemm_symbols(Precision precision,
                                                          GemmKernelMode mode,
                                                          GemmWeightLoad weights,
                                                          std::uint32_t output_columns) {
    const bool initialize = mode == GemmKernelMode::Initialize;
    if (precision.kind() == Precision::Kind::F8F143) {
        return {KernelSymbols::Exact{initialize ? "zelk_stack_gemm_f8_init"
                                                : "zelk_stack_gemm_f8_accumulate"},
                KernelAvailability::Required};
    }
    const std::string_view suffix = weights == GemmWeightLoad::Interleaved ? "_interleaved" : "";
    // F8 has already returned above, so anything that is not F16 here is F32.
    const std::string_view precision_name = precision.kind() == Precision::Kind::F16 ? "f16" : "f32";
    const std::string_view operation = initialize ? "init" : "accumulate";
    return {KernelSymbols::RowSpecialized{
                fmt::format("zelk_stack_gemm_{}_{}_small_rows{}_c{}", precision_name, operation,
                            suffix, output_columns),
                fmt::format("zelk_stack_gemm_{}_{}_large_rows{}_c{}", precision_name, operation,
                            suffix, output_columns)},
            KernelAvailability::Implemented};
}

// Succeeds only for operator requirements with exactly one input, f16 on both sides and identical
// layouts. The size test has to come before front(), which is undefined on an empty vector. The
// returned view refers to a string literal and so never dangles.
std::optional<std::string_view> gelu_symbol(const low::KernelRequirements& requirements) {
    const auto* op = requirements.get_if<low::KernelRequirements::Operator>();
    if (op == nullptr || op->requirements.inputs.size() != 1) return std::nullopt;
    const TensorFormat& input = op->requirements.inputs.front().format;
    const TensorFormat& output = op->requirements.output.format;
    if (input.precision != Precision::f16() || output.precision != Precision::f16() ||
        input.layout != output.layout)
        return std::nullopt;
    return "zelk_stack_gelu_tanh_approx_f16";
}

// The source precision selects the row and the target the column. F32 to F16 reads row 2, column 1
// and gives zelk_stack_cast_f32_f16; equal precisions lie on the diagonal and give the identity
// kernel.
std::string_view cast_symbol(Precision from, Precision to) {
    using Kind = Precision::Kind;
    static constexpr std::array<std::array<std::string_view, 3>, 3> table{{
        {"zelk_stack_cast_identity", "zelk_stack_cast_f8_f16", "zelk_stack_cast_f8_f32"},
        {"zelk_stack_cast_f16_f8", "zelk_stack_cast_identity", "zelk_stack_cast_f16_f32"},
        {"zelk_stack_cast_f32_f8", "zelk_stack_cast_f32_f16", "zelk_stack_cast_identity"},
    }};
    // The table is indexed by enumerator values, so this stops the build if F8F143 or F32 moves
    // away from its row.
    static_assert(static_cast<int>(Kind::F8F143) == 0 && static_cast<int>(Kind::F32) == 2);
    return table[static_cast<std::size_t>(from.kind())][static_cast<std::size_t>(to.kind())];
}

// F8 leaves the switch and gets a placeholder symbol instead of an error, so the caller has to
// express through the availability that such a kernel may be absent.
KernelSymbols exact_symbol(Precision precision, std::string_view f16_symbol,
                           std::string_view f32_symbol) {
    switch (precision.kind()) {
        case Precision::Kind::F16:
            return KernelSymbols::Exact{std::string(f16_symbol)};
        case Precision::Kind::F32:
            return KernelSymbols::Exact{std::string(f32_symbol)};
        case Precision::Kind::F8F143:
            break;
    }
    return KernelSymbols::Exact{"zelk_stack_unsupported_f8_kernel"};
}

// Visits the kernel variant with one lambda per family, each giving the symbols, the availability,
// the input count and the scalar names in register order. Gemm and ReductionSum report
// RequirementMismatch for combinations they do not accept; the other families always return an ABI
// and use Required where the form is not one they mark as implemented.
std::expected<KernelAbi, KernelAbiError> tile_kernel_abi(
    const TileKernelSpec& kernel, const low::KernelRequirements& requirements) {
    using Result = std::expected<KernelAbi, KernelAbiError>;
    // Read before the family is known, so every kernel, even one that ignores the output
    // precision, needs requirements that contain an output.
    const Precision output = output_requirement(requirements).format.precision;
    // Null when the requirements describe a conversion; the lambdas below must test it before use.
    const auto* op = requirements.get_if<low::KernelRequirements::Operator>();
    return std::visit(
        Overloaded{
            [&](const TileKernelSpec::FillZero&) -> Result {
                // With no inputs the scalars begin at FIRST_INPUT_REGISTER itself, where
                // words_per_worker goes.
                return make_abi(KernelSymbols::Exact{"zelk_stack_fill_zero_u64"},
                                KernelAvailability::Implemented, 0,
                                {"words_per_worker", "remainder_workers"});
            },
            [&](const TileKernelSpec::Gemm& gemm) -> Result {
                if (op == nullptr) return std::unexpected(KernelAbiError::RequirementMismatch{});
                // Interleaved weight loading is accepted for F16 only. Without this check
                // gemm_symbols would build an interleaved name for F32 and drop the option for F8.
                if (gemm.weights == GemmWeightLoad::Interleaved &&
                    gemm.multiply.kind() != Precision::Kind::F16)
                    return std::unexpected(KernelAbiError::RequirementMismatch{});
                auto [symbols, availability] =
                    gemm_symbols(gemm.multiply, gemm.mode, gemm.weights, gemm.output_columns);
                // Only the F8 kernels take a scalar, placed right behind the two inputs.
                if (gemm.multiply.kind() == Precision::Kind::F8F143)
                    return make_abi(std::move(symbols), availability, 2, {"scale_exponent"});
                return make_abi(std::move(symbols), availability, 2);
            },
            [&](const TileKernelSpec::Gelu&) -> Result {
                const auto symbol = gelu_symbol(requirements);
                // The same optional supplies both the symbol and the availability, so the fallback
                // name never appears together with Implemented.
                return make_abi(KernelSymbols::Exact{std::string(symbol.value_or(UNSUPPORTED_GELU))},
                                symbol ? KernelAvailability::Implemented
                                       : KernelAvailability::Required,
                                1, {"element_count"});
            },
            [&](const TileKernelSpec::ReductionSum&) -> Result {
                // There is a single f16 symbol and no fallback name, so another output precision
                // is an error rather than a Required ABI.
                if (output != Precision::f16())
                    return std::unexpected(KernelAbiError::RequirementMismatch{});
                return make_abi(KernelSymbols::Exact{"zelk_stack_reduce_sum_f16"},
                                KernelAvailability::Implemented, 2,
                                {"num_partials", "element_count"});
            },
            [&](const TileKernelSpec::Add&) -> Result {
                // The symbol follows the output precision alone; the precisions of the two inputs
                // are not compared with it.
                return make_abi(exact_symbol(output, "zelk_stack_add_f16", "zelk_stack_add_f32"),
                                KernelAvailability::Required, 2,
                                {"element_count", "left_broadcast_stride",
                                 "right_broadcast_stride"});
            },
            [&](const TileKernelSpec::FlashAttention&) -> Result {
                // Implemented requires operator requirements, an f32 output and f16 for every
                // input. One input of another precision is enough to turn the result into
                // Required, but the registers stay the same.
                bool implemented = op != nullptr && output == Precision::f32();
                if (op != nullptr) {
                    for (const OperandRequirement& input : op->requirements.inputs)
                        implemented = implemented && input.format.precision == Precision::f16();
                }
                return make_abi(KernelSymbols::AttentionSpecialized{},
                                implemented ? KernelAvailability::Implemented
                                            : KernelAvailability::Required,
                                3);
            },
            [&](const TileKernelSpec::AttentionSoftmax&) -> Result {
                return make_abi(KernelSymbols::AttentionStageSpecialized{},
                                KernelAvailability::Implemented, 1);
            },
            [&](const TileKernelSpec::AttentionMerge&) -> Result {
                return make_abi(KernelSymbols::AttentionStageSpecialized{},
                                KernelAvailability::Implemented, 2,
                                {"initial_block", "final_block"});
            },
            [&](const TileKernelSpec::Cast& cast) -> Result {
                // The precisions come from the kernel itself and are not compared with those in
                // the requirements.
                return make_abi(KernelSymbols::Exact{std::string(cast_symbol(cast.from, cast.to))},
                                KernelAvailability::Required, 1, {"element_count"});
            },
            [&](const TileKernelSpec::Rearrange& rearrange) -> Result {
                // The more specific forms are tried before the generic symbol. Their scalar lists
                // are not interchangeable: logical_rows is the second scalar here but the first in
                // the form below, while the two column counts hold the same positions in both.
                if (is_unpack_form(rearrange, output)) {
                    return make_abi(KernelSymbols::UnpackSpecialized{},
                                    KernelAvailability::Implemented, 1,
                                    {"matrices", "logical_rows", "physical_rows",
                                     "logical_columns", "physical_columns"});
                }
                if (is_rearrangement_form(rearrange, output)) {
                    return make_abi(KernelSymbols::RearrangeSpecialized{},
                                    KernelAvailability::Implemented, 1,
                                    {"logical_rows", "physical_rows", "target_order",
                                     "logical_columns", "physical_columns"});
                }
                // The fallback passes no scalars, so its ABI consists of the output, one input and
                // the return register.
                return make_abi(KernelSymbols::Exact{"zelk_stack_rearrange"},
                                KernelAvailability::Required, 1);
            },
        },
        kernel.value);
}

std::string_view name(KernelAvailability availability) {
    return availability == KernelAvailability::Implemented ? "Implemented" : "Required";
}

std::string_view name(UnpackSource source) {
    return source == UnpackSource::AmpOutput ? "AmpOutput" : "AmpTransposedLeft";
}

}  // namespace zelk::codegen::kernel

namespace kernel = zelk::codegen::kernel;

namespace {

// Declared again because the one above lives inside zelk::codegen::kernel, and a namespace alias
// does not bring its names into unqualified lookup here.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Produces the sentence shown to users. There is no catch-all lambda, so adding an error
// alternative without a case here and in write_debug fails to compile.
auto write_message(const kernel::KernelAbiError& error, fmt::format_context& ctx) {
    using E = kernel::KernelAbiError;
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const E::RequirementMismatch&) {
                return fmt::format_to(out, "kernel requirements do not match the tile-kernel family");
            },
            [&](const E::PointerArity& e) {
                // The message puts the actual count first, whereas the debug form lists expected
                // first; keep the arguments in step with the text when editing either.
                return fmt::format_to(out, "kernel run has {} pointer operands, ABI requires {}",
                                      e.actual, e.expected);
            },
            [&](const E::FragmentedOperand& e) {
                return fmt::format_to(out, "kernel operand {} is fragmented into multiple views",
                                      e.operand);
            },
            [&](const E::Unavailable& e) {
                return fmt::format_to(out, "kernel {} has no device implementation", e.kernel);
            },
            [&](const E::MissingGemmRows&) {
                return fmt::format_to(out, "GEMM output view does not have a matrix row axis");
            },
            [&](const E::ElementCountOverflow&) {
                return fmt::format_to(out, "kernel element count overflowed");
            },
            [&](const E::UnplannedGemmRows& e) {
                return fmt::format_to(
                    out, "GEMM row count {} is not present in the compilation plan", e.rows);
            },
            [&](const E::UnsupportedElementCount& e) {
                // The divisor comes before the count: 10 elements with a divisor of 4 read
                // "divisible by 4, got 10".
                return fmt::format_to(
                    out, "kernel {} requires an element count divisible by {}, got {}", e.symbol,
                    e.divisor, e.count);
            },
            [&](const E::CyclicRepeat& e) {
                return fmt::format_to(out, "repeat {} is reached again from its own body",
                                      e.repeat);
            },
            [&](const E::TileCountAboveTarget& e) {
                return fmt::format_to(out, "configured tile count {} exceeds the target's {} tiles",
                                      e.tile_count, e.target_tiles);
            },
        },
        error.value);
}

// Mirrors the error's structure instead of describing it: the alternative's name followed by its
// fields, with {:?} quoting and escaping the symbol.
auto write_debug(const kernel::KernelAbiError& error, fmt::format_context& ctx) {
    using E = kernel::KernelAbiError;
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const E::RequirementMismatch&) { return fmt::format_to(out, "RequirementMismatch"); },
            [&](const E::PointerArity& e) {
                return fmt::format_to(out, "PointerArity {{ expected: {}, actual: {} }}",
                                      e.expected, e.actual);
            },
            [&](const E::FragmentedOperand& e) {
                return fmt::format_to(out, "FragmentedOperand({})", e.operand);
            },
            [&](const E::Unavailable& e) {
                return fmt::format_to(out, "Unavailable({})", e.kernel);
            },
            [&](const E::MissingGemmRows&) { return fmt::format_to(out, "MissingGemmRows"); },
            [&](const E::ElementCountOverflow&) {
                return fmt::format_to(out, "ElementCountOverflow");
            },
            [&](const E::UnplannedGemmRows& e) {
                return fmt::format_to(out, "UnplannedGemmRows({})", e.rows);
            },
            [&](const E::UnsupportedElementCount& e) {
                return fmt::format_to(
                    out, "UnsupportedElementCount {{ symbol: {:?}, count: {}, divisor: {} }}",
                    e.symbol, e.count, e.divisor);
            },
            [&](const E::CyclicRepeat& e) {
                return fmt::format_to(out, "CyclicRepeat {{ repeat: {} }}", e.repeat);
            },
            [&](const E::TileCountAboveTarget& e) {
                return fmt::format_to(out, "TileCountAboveTarget {{ tile_count: {}, target_tiles: {} }}",
                                      e.tile_count, e.target_tiles);
            },
        },
        error.value);
}

}  // namespace

// Both writers return the context's iterator type, which the conditional operator needs to combine
// them.
fmt::format_context::iterator fmt::formatter<kernel::KernelAbiError>::format(
    const kernel::KernelAbiError& error, fmt::format_context& ctx) const {
    return debug ? write_debug(error, ctx) : write_message(error, ctx);
}

// The field is called reg because register is a reserved word in C++, but the text spells it out.
// fmt prints the eight-bit value as a number, not as a character.
fmt::format_context::iterator fmt::formatter<kernel::ScalarArgument>::format(
    const kernel::ScalarArgument& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "ScalarArgument {{ register: {}, name: {:?} }}", value.reg,
                          value.name);
}

// Exact and RowSpecialized show their symbol names in quotes. The remaining alternatives have no
// name to show and print just their tag.
fmt::format_context::iterator fmt::formatter<kernel::KernelSymbols>::format(
    const kernel::KernelSymbols& value, fmt::format_context& ctx) const {
    using S = kernel::KernelSymbols;
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const S::Exact& s) { return fmt::format_to(out, "Exact({:?})", s.symbol); },
            [&](const S::RowSpecialized& s) {
                return fmt::format_to(out, "RowSpecialized {{ small: {:?}, large: {:?} }}", s.small,
                                      s.large);
            },
            [&](const S::AttentionSpecialized&) {
                return fmt::format_to(out, "AttentionSpecialized");
            },
            [&](const S::AttentionStageSpecialized&) {
                return fmt::format_to(out, "AttentionStageSpecialized");
            },
            [&](const S::RearrangeSpecialized&) {
                return fmt::format_to(out, "RearrangeSpecialized");
            },
            [&](const S::UnpackSpecialized&) { return fmt::format_to(out, "UnpackSpecialized"); },
        },
        value.value);
}

fmt::format_context::iterator fmt::formatter<kernel::KernelAvailability>::format(
    const kernel::KernelAvailability& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", kernel::name(value));
}

fmt::format_context::iterator fmt::formatter<kernel::UnpackSource>::format(
    const kernel::UnpackSource& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", kernel::name(value));
}

// The block sizes are printed only for BlockMajor, the one case that leaves the switch; the AMP
// targets return by name.
fmt::format_context::iterator fmt::formatter<kernel::RearrangeTarget>::format(
    const kernel::RearrangeTarget& value, fmt::format_context& ctx) const {
    using Kind = kernel::RearrangeTarget::Kind;
    switch (value.kind) {
        case Kind::AmpLeft:
            return fmt::format_to(ctx.out(), "AmpLeft");
        case Kind::AmpTransposedRight:
            return fmt::format_to(ctx.out(), "AmpTransposedRight");
        case Kind::BlockMajor:
            break;
    }
    return fmt::format_to(ctx.out(), "BlockMajor {{ row_block: {}, column_block: {} }}",
                          value.row_block, value.column_block);
}

// The lists are joined by hand inside literal brackets, so an empty one prints as []. Each scalar
// argument goes through its own formatter above.
fmt::format_context::iterator fmt::formatter<kernel::KernelAbi>::format(
    const kernel::KernelAbi& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "KernelAbi {{ symbols: {}, availability: {}, output_register: {}, "
                          "input_registers: [{}], scalar_arguments: [{}], return_register: {} }}",
                          value.symbols, value.availability, value.output_register,
                          fmt::join(value.input_registers, ", "),
                          fmt::join(value.scalar_arguments, ", "), value.return_register);
}
