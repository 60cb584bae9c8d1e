#pragma once

// The per-tile program: the back end's final product. Every address in it is
// resolved; what loads and runs it lies outside this library. The records are
// plain data, copied deeply.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/support/debug.hpp"

namespace zelk::target {

// Profiling hooks of a step; every step this library builds leaves both absent.
struct StepProfile {
    std::optional<std::uint32_t> before{};
    std::optional<std::uint32_t> after{};

    friend bool operator==(const StepProfile&, const StepProfile&) = default;
};

// Words stored in tile memory from `address` on.
struct PlacedExchangeRow {
    std::uint32_t address = 0;
    std::vector<std::uint32_t> words{};

    friend bool operator==(const PlacedExchangeRow&, const PlacedExchangeRow&) = default;
};

// A program word that changes from one iteration of the enclosing repeat to
// the next: in iteration i the word at `word_offset` is `values.words[i]`.
struct ExchangePatch {
    std::uint32_t word_offset = 0;
    PlacedExchangeRow values{};

    friend bool operator==(const ExchangePatch&, const ExchangePatch&) = default;
};

// What to write into a program shared by several phases (stored with its
// address fields cleared) before this phase runs it: the byte offsets of the
// differing words and, in the same order, this phase's words.
struct ExchangeSetupPatch {
    PlacedExchangeRow offsets{};
    PlacedExchangeRow values{};

    friend bool operator==(const ExchangeSetupPatch&, const ExchangeSetupPatch&) = default;
};

// The tile's part in one exchange phase. The register fields exist for the
// target; this library leaves them neutral and encodes everything in `program`.
struct ExchangeStep {
    bool active = false;              // false: the program is the RETURN word alone
    std::uint32_t incoming_base = 0;  // 0 when the tile receives nothing
    bool preserve_base_registers = false;
    std::optional<std::uint16_t> incoming_mux{};
    std::uint8_t incoming_format = 0;
    std::optional<std::uint16_t> incoming_mux_pair{};
    std::optional<std::uint32_t> incoming_dcount{};
    bool sync_in_program = false;
    PlacedExchangeRow program{};
    std::optional<ExchangeSetupPatch> setup_patch{};
    std::vector<ExchangePatch> repeat_patches{};  // empty outside a repeat
    StepProfile profile{};

    friend bool operator==(const ExchangeStep&, const ExchangeStep&) = default;
};

// An operand address: absolute, or relative to an iterated pointer of the
// innermost enclosing repeat.
struct TileAddress {
    struct Absolute {
        std::uint32_t address = 0;
        friend bool operator==(const Absolute&, const Absolute&) = default;
    };
    // The current value of `iterated_pointers[index]` plus `offset` bytes.
    struct RepeatPointer {
        std::uint16_t index = 0;
        std::uint32_t offset = 0;
        friend bool operator==(const RepeatPointer&, const RepeatPointer&) = default;
    };

    std::variant<Absolute, RepeatPointer> value;

    TileAddress() : value(Absolute{}) {}
    TileAddress(Absolute absolute) : value(absolute) {}     // NOLINT: implicit by design
    TileAddress(RepeatPointer pointer) : value(pointer) {}  // NOLINT: implicit by design

    // The address `bytes` further on; absent when that overflows 32 bits.
    [[nodiscard]] std::optional<TileAddress> offset_by(std::uint32_t bytes) const;

    friend bool operator==(const TileAddress&, const TileAddress&) = default;
};

// One call of a device kernel symbol.
struct ComputeStep {
    std::string symbol{};
    TileAddress output_address{};
    std::vector<TileAddress> input_addresses{};  // in the kernel's input order
    std::vector<std::uint32_t> arguments{};      // in the calling convention's order
    StepProfile profile{};

    friend bool operator==(const ComputeStep&, const ComputeStep&) = default;
};

// A pointer that advances each iteration: in iteration i it holds
// initial_address + i * stride_bytes.
struct RepeatPointer {
    std::uint32_t initial_address = 0;
    std::uint32_t stride_bytes = 0;

    friend bool operator==(const RepeatPointer&, const RepeatPointer&) = default;
};

struct TileStep;

// A counted loop over `body`.
struct RepeatStep {
    std::uint32_t count = 0;
    std::vector<RepeatPointer> iterated_pointers{};
    // No braced initializer: clang would instantiate the vector's destructor here, where
    // TileStep is still incomplete. Default construction leaves it empty all the same.
    std::vector<TileStep> body;
    StepProfile profile{};

    friend bool operator==(const RepeatStep&, const RepeatStep&) = default;
};

// Marks that a graph operation has completed.
struct CheckpointStep {
    std::uint32_t operation = 0;
    std::uint8_t breakpoint = 0;
    StepProfile profile{};

    friend bool operator==(const CheckpointStep&, const CheckpointStep&) = default;
};

// One step of a tile program. A struct, not an alias, because RepeatStep holds
// steps of its own.
struct TileStep {
    std::variant<ExchangeStep, ComputeStep, RepeatStep, CheckpointStep> value{};

    TileStep() = default;
    TileStep(ExchangeStep step) : value(std::move(step)) {}    // NOLINT: implicit by design
    TileStep(ComputeStep step) : value(std::move(step)) {}     // NOLINT: implicit by design
    TileStep(RepeatStep step) : value(std::move(step)) {}      // NOLINT: implicit by design
    TileStep(CheckpointStep step) : value(std::move(step)) {}  // NOLINT: implicit by design

    friend bool operator==(const TileStep&, const TileStep&) = default;
};

// The program of one execution tile, steps in execution order.
struct TileProgram {
    std::uint16_t tile = 0;
    std::vector<TileStep> steps{};

    friend bool operator==(const TileProgram&, const TileProgram&) = default;
};

// Exchanges with the host. Declared for the target; nothing in this library
// builds or reads them.
struct HostPhase {
    std::uint32_t address = 0;
    bool active = false;
    std::optional<std::uint32_t> run_table{};

    friend bool operator==(const HostPhase&, const HostPhase&) = default;
};

struct HostProgram {
    std::vector<HostPhase> initialize{};
    std::vector<HostPhase> inputs{};
    std::vector<HostPhase> outputs{};

    friend bool operator==(const HostProgram&, const HostProgram&) = default;
};

}  // namespace zelk::target

// Debug forms: the record name with its fields; absent values print as None.
#define ZELK_TARGET_PROGRAM_FORMATTER(Type)                                     \
    template <>                                                                 \
    struct fmt::formatter<zelk::target::Type> : zelk::support::PlainFormatter { \
        fmt::format_context::iterator format(const zelk::target::Type& value,   \
                                             fmt::format_context& ctx) const;   \
    };

ZELK_TARGET_PROGRAM_FORMATTER(StepProfile)
ZELK_TARGET_PROGRAM_FORMATTER(PlacedExchangeRow)
ZELK_TARGET_PROGRAM_FORMATTER(ExchangePatch)
ZELK_TARGET_PROGRAM_FORMATTER(ExchangeSetupPatch)
ZELK_TARGET_PROGRAM_FORMATTER(ExchangeStep)
ZELK_TARGET_PROGRAM_FORMATTER(TileAddress)
ZELK_TARGET_PROGRAM_FORMATTER(ComputeStep)
ZELK_TARGET_PROGRAM_FORMATTER(RepeatPointer)
ZELK_TARGET_PROGRAM_FORMATTER(RepeatStep)
ZELK_TARGET_PROGRAM_FORMATTER(CheckpointStep)
ZELK_TARGET_PROGRAM_FORMATTER(TileStep)
ZELK_TARGET_PROGRAM_FORMATTER(TileProgram)
ZELK_TARGET_PROGRAM_FORMATTER(HostPhase)
ZELK_TARGET_PROGRAM_FORMATTER(HostProgram)

#undef ZELK_TARGET_PROGRAM_FORMATTER
