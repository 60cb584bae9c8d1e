#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/layout/layout_error.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::mid {

// Why plan search produced no planned graph.
struct LoweringError {
    struct EmptyTileGroup {
        friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
    };
    struct MissingInputType {
        ValueId value;
        friend bool operator==(const MissingInputType&, const MissingInputType&) = default;
    };
    // `value` is the operation's first result.
    struct MissingShape {
        ValueId value;
        friend bool operator==(const MissingShape&, const MissingShape&) = default;
    };
    struct NoCandidate {
        OperationId operation;
        friend bool operator==(const NoCandidate&, const NoCandidate&) = default;
    };
    // The bytes of the smallest rejected peak.
    struct InsufficientMemory {
        OperationId operation;
        std::uint64_t standard = 0;
        std::uint64_t standard_reservation = 0;
        std::uint64_t interleaved = 0;
        std::uint64_t total = 0;
        std::uint64_t standard_contiguous_overflow = 0;
        friend bool operator==(const InsufficientMemory&, const InsufficientMemory&) = default;
    };
    struct UnsupportedGemmBatching {
        OperationId operation;
        friend bool operator==(const UnsupportedGemmBatching&,
                               const UnsupportedGemmBatching&) = default;
    };
    struct UnknownValue {
        ValueId value;
        friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
    };

    // The configured tile count is larger than the target has tiles.
    struct TileCountAboveTarget {
        std::uint16_t tile_count = 0;
        std::uint16_t target_tiles = 0;
        friend bool operator==(const TileCountAboveTarget&, const TileCountAboveTarget&) = default;
    };
    // A fixed input format whose layout spans no tile or more tiles than configured.
    struct InputTileCount {
        ValueId value;
        std::uint16_t layout_tiles = 0;
        std::uint16_t tile_count = 0;
        friend bool operator==(const InputTileCount&, const InputTileCount&) = default;
    };
    // A fixed input format whose layout does not resolve for the input's shape.
    struct InputLayout {
        ValueId value;
        LayoutError error;
        friend bool operator==(const InputLayout&, const InputLayout&) = default;
    };

    // An automatic input no operation gives a layout keeps the rows-sharded
    // one it starts in, which does not resolve for its shape.
    struct AutomaticInputLayout {
        ValueId value;
        LayoutError error;
        friend bool operator==(const AutomaticInputLayout&, const AutomaticInputLayout&) = default;
    };
    // Graph inputs that together, read or not, do not fit tile memory.
    struct InsufficientInputMemory {
        std::uint64_t standard = 0;
        std::uint64_t standard_reservation = 0;
        std::uint64_t interleaved = 0;
        std::uint64_t total = 0;
        friend bool operator==(const InsufficientInputMemory&,
                               const InsufficientInputMemory&) = default;
    };
    // Two attention operations that differ in query or value width: the
    // attention stage kernels of a program are built for one of each.
    struct AttentionWidths {
        OperationId first;
        OperationId operation;
        std::uint32_t first_query_width = 0;
        std::uint32_t query_width = 0;
        std::uint32_t first_value_width = 0;
        std::uint32_t value_width = 0;
        friend bool operator==(const AttentionWidths&, const AttentionWidths&) = default;
    };
    // Attention plans whose stage kernels run at more sizes than the one
    // build of them a program holds takes: the sizes, ascending, of the
    // attention operations from `first` to `operation`, the first at which
    // a limit is passed.
    struct AttentionStageSizes {
        OperationId first;
        OperationId operation;
        std::vector<std::uint32_t> query_rows;
        std::vector<std::uint32_t> key_widths;
        std::vector<std::uint32_t> key_block_widths;
        friend bool operator==(const AttentionStageSizes&, const AttentionStageSizes&) = default;
    };
    // An operation whose result has elements that would be read from an
    // operand with none (a broadcast takes an extent of 0 against 1 to 1):
    // `operand` is the operand's position, `value` the operand.
    struct EmptyOperand {
        OperationId operation;
        std::uint64_t operand = 0;
        ValueId value;
        friend bool operator==(const EmptyOperand&, const EmptyOperand&) = default;
    };

    using Variant =
        std::variant<EmptyTileGroup, MissingInputType, MissingShape, NoCandidate,
                     InsufficientMemory, UnsupportedGemmBatching, UnknownValue,
                     TileCountAboveTarget, InputTileCount, InputLayout, AutomaticInputLayout,
                     InsufficientInputMemory, AttentionWidths, AttentionStageSizes, EmptyOperand>;

    Variant value;

    // Implicit from each variant.
    LoweringError(EmptyTileGroup v) : value(v) {}           // NOLINT: implicit by design
    LoweringError(MissingInputType v) : value(v) {}         // NOLINT: implicit by design
    LoweringError(MissingShape v) : value(v) {}             // NOLINT: implicit by design
    LoweringError(NoCandidate v) : value(v) {}              // NOLINT: implicit by design
    LoweringError(InsufficientMemory v) : value(v) {}       // NOLINT: implicit by design
    LoweringError(UnsupportedGemmBatching v) : value(v) {}  // NOLINT: implicit by design
    LoweringError(UnknownValue v) : value(v) {}             // NOLINT: implicit by design
    LoweringError(TileCountAboveTarget v) : value(v) {}     // NOLINT: implicit by design
    LoweringError(InputTileCount v) : value(v) {}           // NOLINT: implicit by design
    LoweringError(InputLayout v) : value(std::move(v)) {}   // NOLINT: implicit by design
    LoweringError(AutomaticInputLayout v) : value(std::move(v)) {}  // NOLINT: implicit by design
    LoweringError(InsufficientInputMemory v) : value(v) {}          // NOLINT: implicit by design
    LoweringError(AttentionWidths v) : value(v) {}                  // NOLINT: implicit by design
    LoweringError(AttentionStageSizes v) : value(std::move(v)) {}   // NOLINT: implicit by design
    LoweringError(EmptyOperand v) : value(v) {}                     // NOLINT: implicit by design

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const LoweringError&, const LoweringError&) = default;
};

}  // namespace zelk::codegen::mid

// "{}" is the message, "{:?}" the debug form.
template <>
struct fmt::formatter<zelk::codegen::mid::LoweringError> : zelk::support::DebugAwareFormatter {
    fmt::format_context::iterator format(const zelk::codegen::mid::LoweringError& error,
                                         fmt::format_context& ctx) const;
};
