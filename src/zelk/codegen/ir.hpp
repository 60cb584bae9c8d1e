#pragma once

// The planned graph. Where the tensor graph says what is computed, it says how:
// every value has a concrete tensor type, every operator carries its chosen
// plan, every change of precision or layout is an explicit operation with its
// conversion plan, and a repeat stays a loop whose body is planned once. Plan
// search writes it; tile lowering and the memory estimates read it.
//
// The records are plain values with deep copies. Every MidValueId stored in a
// graph is a position in its `values`.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/graph/operation.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/metrics.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen {

struct MidValue {
    // Its own position in the graph's values.
    MidValueId id;
    TensorType tensor_type;
    // The graph value it realizes; a converted copy keeps its source's origin.
    ValueId origin;
    // The value whose storage lineage it belongs to: itself when registered
    // on its own; its source's group after a cast or rearrangement; for repeat
    // arguments and results, the group of the outer value they stand for.
    MidValueId storage_group;

    friend bool operator==(const MidValue&, const MidValue&) = default;
};

struct MidInput {
    std::string name;
    GraphInputKind kind = GraphInputKind::Host;
    MidValueId value;

    friend bool operator==(const MidInput&, const MidInput&) = default;
};

struct MidOperation;

// The body of a repeat.
struct MidRegion {
    // The carried, then the invariant arguments, then one per iterated sequence.
    std::vector<MidValueId> arguments;
    std::vector<MidOperation> operations;  // in execution order
    // One per carried input: what the next iteration receives.
    std::vector<MidValueId> yields;
    PlanMetrics<MemoryPeaks> metrics;

    friend bool operator==(const MidRegion&, const MidRegion&) = default;
};

struct MidRepeat {
    std::uint32_t count = 0;
    // The operation's inputs are `carried_inputs` carried values followed by
    // `invariant_inputs` values that stay the same in every iteration.
    std::uint64_t carried_inputs = 0;
    std::uint64_t invariant_inputs = 0;
    // One list per iterated sequence, in the repeat's order, each holding the
    // values of its `count` iterations in order.
    std::vector<std::vector<MidValueId>> iterated_inputs;
    MidRegion body;

    friend bool operator==(const MidRepeat&, const MidRepeat&) = default;
};

struct MidOperationKind {
    using Operator = OperatorPlan;
    struct CastPrecision {
        Precision from;
        Precision to;
        friend bool operator==(const CastPrecision&, const CastPrecision&) = default;
    };
    struct Rearrange {
        Layout from;
        Layout to;
        friend bool operator==(const Rearrange&, const Rearrange&) = default;
    };
    using Repeat = MidRepeat;

    std::variant<Operator, CastPrecision, Rearrange, Repeat> value;

    // Implicit from each alternative, so an alternative reads as the whole.
    MidOperationKind(Operator plan);
    MidOperationKind(CastPrecision cast);
    MidOperationKind(Rearrange rearrange);
    MidOperationKind(Repeat repeat);

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const MidOperationKind&, const MidOperationKind&) = default;
};

struct MidOperation {
    // The graph operation it implements or, for a conversion, the one whose
    // operand it prepares.
    std::optional<OperationId> source;
    std::vector<MidValueId> inputs;  // in operand order
    std::vector<MidValueId> results;
    MidOperationKind kind;
    // Present for casts and rearrangements.
    std::optional<ConversionPlan> conversion_plan;
    PlanMetrics<MemoryEstimate> metrics;

    // The plan of an Operator operation; null for the other kinds.
    [[nodiscard]] const OperatorPlan* operator_plan() const;
    // A copy of that plan's operator, or nothing.
    [[nodiscard]] std::optional<MidOperator> op() const;

    friend bool operator==(const MidOperation&, const MidOperation&) = default;
};

struct MidGraph {
    std::vector<MidInput> inputs;  // one per graph input, in graph order
    // Every value, repeat bodies included, in order of registration.
    std::vector<MidValue> values;
    std::vector<MidOperation> operations;  // the top level, in execution order
    std::vector<MidValueId> outputs;       // in graph order
    // The cost of the operation sequence and the memory peaks of the whole plan.
    PlanMetrics<MemoryPeaks> metrics;

    friend bool operator==(const MidGraph&, const MidGraph&) = default;
};

}  // namespace zelk::codegen

#define ZELK_IR_FORMATTER(Type)                                                  \
    template <>                                                                  \
    struct fmt::formatter<zelk::codegen::Type> : zelk::support::PlainFormatter { \
        fmt::format_context::iterator format(const zelk::codegen::Type& value,   \
                                             fmt::format_context& ctx) const;    \
    };

ZELK_IR_FORMATTER(MidValue)
ZELK_IR_FORMATTER(MidInput)
ZELK_IR_FORMATTER(MidRegion)
ZELK_IR_FORMATTER(MidRepeat)
ZELK_IR_FORMATTER(MidOperationKind)
ZELK_IR_FORMATTER(MidOperation)
ZELK_IR_FORMATTER(MidGraph)

#undef ZELK_IR_FORMATTER
