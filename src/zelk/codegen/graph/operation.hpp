#pragma once

// The records of a tensor graph: inputs, value sequences, operations with their
// options, and the body region of a repeat.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen {

enum class GraphInputKind : std::uint8_t { Host, Parameter };

struct GraphInput {
    std::string name;
    GraphInputKind kind = GraphInputKind::Host;
    ValueId value;
    TensorShape shape;

    friend bool operator==(const GraphInput&, const GraphInput&) = default;
};

// A named list of same-shaped graph values that a repeat can iterate over.
struct ValueSequence {
    ValueSequenceId id;
    std::string name;
    std::vector<ValueId> values;

    friend bool operator==(const ValueSequence&, const ValueSequence&) = default;
};

struct GemmOptions {
    // Swap the last two axes of the operand before multiplying.
    bool transpose_left = false;
    bool transpose_right = false;

    friend bool operator==(const GemmOptions&, const GemmOptions&) = default;
};

// Trailing-axis broadcasting, the only mode.
enum class BroadcastMode : std::uint8_t { Numpy };

struct AddOptions {
    BroadcastMode broadcasting = BroadcastMode::Numpy;

    friend bool operator==(const AddOptions&, const AddOptions&) = default;
};

struct SplitHeadsOptions {
    std::uint32_t heads = 0;

    friend bool operator==(const SplitHeadsOptions&, const SplitHeadsOptions&) = default;
};

// The attention scale: the reciprocal square root of the query width (computed
// by the consumer), or an explicit float kept as its bit pattern so that 0.0 and
// -0.0 differ and a NaN equals itself.
struct AttentionScale {
    struct InverseSqrtQueryWidth {
        friend bool operator==(const InverseSqrtQueryWidth&,
                               const InverseSqrtQueryWidth&) = default;
    };
    struct ValueBits {
        std::uint32_t bits = 0;
        friend bool operator==(const ValueBits&, const ValueBits&) = default;
    };

    std::variant<InverseSqrtQueryWidth, ValueBits> kind;

    // Accepts every float; shape inference refuses the ones that are not finite and positive.
    [[nodiscard]] static AttentionScale value(float scale);
    // The explicit scale, absent for InverseSqrtQueryWidth.
    [[nodiscard]] std::optional<float> as_value() const;

    friend bool operator==(const AttentionScale&, const AttentionScale&) = default;
};

struct AttentionOptions {
    bool causal = false;
    AttentionScale scale;

    friend bool operator==(const AttentionOptions&, const AttentionOptions&) = default;
};

struct Operation;

// The body of a repeat. Its values (arguments and results of its operations)
// exist only inside it.
struct Region {
    // Carried, then invariant, then iterated arguments.
    std::vector<ValueId> arguments;
    std::vector<Operation> operations;
    // One per carried value: what the next iteration receives.
    std::vector<ValueId> yields;
    std::map<ValueId, TensorShape> value_shapes;

    friend bool operator==(const Region&, const Region&);
};

struct Repeat {
    std::uint32_t count = 0;
    std::uint64_t carried_inputs = 0;
    std::uint64_t invariant_inputs = 0;
    std::vector<ValueSequenceId> iterated_inputs;
    Region body;

    friend bool operator==(const Repeat&, const Repeat&) = default;
};

struct OperationKind {
    struct Gemm {
        GemmOptions options;
        friend bool operator==(const Gemm&, const Gemm&) = default;
    };
    struct Gelu {
        friend bool operator==(const Gelu&, const Gelu&) = default;
    };
    struct Add {
        AddOptions options;
        friend bool operator==(const Add&, const Add&) = default;
    };
    struct SplitHeads {
        SplitHeadsOptions options;
        friend bool operator==(const SplitHeads&, const SplitHeads&) = default;
    };
    struct FlashAttention {
        AttentionOptions options;
        friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
    };
    using Repeat = ::zelk::codegen::Repeat;

    std::variant<Gemm, Gelu, Add, SplitHeads, FlashAttention, Repeat> value;

    // Implicit by design. Defined below Operation: building the variant needs Repeat's
    // destructor, which needs Operation complete.
    OperationKind(Gemm kind);            // NOLINT: implicit by design
    OperationKind(Gelu kind);            // NOLINT: implicit by design
    OperationKind(Add kind);             // NOLINT: implicit by design
    OperationKind(SplitHeads kind);      // NOLINT: implicit by design
    OperationKind(FlashAttention kind);  // NOLINT: implicit by design
    OperationKind(Repeat repeat);        // NOLINT: implicit by design

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const OperationKind&, const OperationKind&) = default;
};

struct Operation {
    OperationId id;
    std::vector<ValueId> inputs;
    // One result for every kind but Repeat, which has one per carried value.
    std::vector<ValueId> results;
    OperationKind kind;

    friend bool operator==(const Operation&, const Operation&) = default;
};


inline OperationKind::OperationKind(Gemm kind) : value(kind) {}
inline OperationKind::OperationKind(Gelu kind) : value(kind) {}
inline OperationKind::OperationKind(Add kind) : value(kind) {}
inline OperationKind::OperationKind(SplitHeads kind) : value(kind) {}
inline OperationKind::OperationKind(FlashAttention kind) : value(kind) {}
inline OperationKind::OperationKind(Repeat repeat) : value(std::move(repeat)) {}

[[nodiscard]] std::string_view name(GraphInputKind kind);

}  // namespace zelk::codegen

#define ZELK_GRAPH_RECORD_FORMATTER(Record)                                        \
    template <>                                                                    \
    struct fmt::formatter<zelk::codegen::Record> : zelk::support::PlainFormatter { \
        fmt::format_context::iterator format(const zelk::codegen::Record& record,  \
                                             fmt::format_context& ctx) const;      \
    }

ZELK_GRAPH_RECORD_FORMATTER(GraphInputKind);
ZELK_GRAPH_RECORD_FORMATTER(GraphInput);
ZELK_GRAPH_RECORD_FORMATTER(ValueSequence);
ZELK_GRAPH_RECORD_FORMATTER(GemmOptions);
ZELK_GRAPH_RECORD_FORMATTER(BroadcastMode);
ZELK_GRAPH_RECORD_FORMATTER(AddOptions);
ZELK_GRAPH_RECORD_FORMATTER(SplitHeadsOptions);
ZELK_GRAPH_RECORD_FORMATTER(AttentionScale);
ZELK_GRAPH_RECORD_FORMATTER(AttentionOptions);
ZELK_GRAPH_RECORD_FORMATTER(Region);
ZELK_GRAPH_RECORD_FORMATTER(Repeat);
ZELK_GRAPH_RECORD_FORMATTER(OperationKind);
ZELK_GRAPH_RECORD_FORMATTER(Operation);

#undef ZELK_GRAPH_RECORD_FORMATTER
