#pragma once

// Small hand-made planned graphs for the tile-lowering tests and benchmarks:
// values registered in order, inputs, and operations appended as written.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::low {

// GoogleTest prints tile-lowering records and errors in their debug forms.
template <class T>
requires fmt::is_formattable<T>::value void PrintTo(const T& value, std::ostream* out) {
    *out << support::debug_form(value);
}

}  // namespace zelk::codegen::low

namespace zelk::codegen::low::testing {

// An F16 tensor type.
inline TensorType f16(TensorShape shape, Layout layout) {
    return TensorType(std::move(shape), Precision::f16(), std::move(layout));
}

// A row-major layout held whole by one tile.
inline Layout one_tile() { return Layout::row_major(TensorTiling::replicated(1)); }

// One empty work list per tile, tile t at position t.
inline std::vector<TileWorkList> work_lists(std::uint16_t tiles) {
    std::vector<TileWorkList> lists;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) lists.push_back({tile, {}});
    return lists;
}

class TestGraph {
  public:
    // A value of its own origin and storage group.
    MidValueId value(TensorType type) {
        const MidValueId id = next_id();
        graph.values.push_back({id, std::move(type), ValueId(id.index()), id});
        return id;
    }

    MidValueId input(std::string name, GraphInputKind kind, TensorType type) {
        const MidValueId id = value(std::move(type));
        graph.inputs.push_back({std::move(name), kind, id});
        return id;
    }
    MidValueId parameter(std::string name, TensorType type) {
        return input(std::move(name), GraphInputKind::Parameter, std::move(type));
    }
    MidValueId host_input(std::string name, TensorType type) {
        return input(std::move(name), GraphInputKind::Host, std::move(type));
    }

    // A planner copy of `source` (a cast or rearrangement): same origin and storage.
    MidValueId derived(MidValueId source, TensorType type) {
        const MidValue& from = graph.values.at(source.index());
        const MidValueId id = next_id();
        graph.values.push_back({id, std::move(type), from.origin, from.storage_group});
        return id;
    }

    // A value of its own origin in `source`'s storage group.
    MidValueId sharing(MidValueId source, TensorType type) {
        const MidValueId group = graph.values.at(source.index()).storage_group;
        const MidValueId id = value(std::move(type));
        graph.values.back().storage_group = group;
        return id;
    }

    MidOperation& operation(MidOperationKind kind, std::vector<MidValueId> inputs,
                            std::vector<MidValueId> results,
                            std::optional<OperationId> source = std::nullopt) {
        graph.operations.push_back(
            MidOperation{source, std::move(inputs), std::move(results), std::move(kind), {}, {}});
        return graph.operations.back();
    }

    // A pointwise operator: GELU of one input, or the sum of two.
    MidOperation& pointwise(std::vector<MidValueId> inputs, MidValueId result,
                            OperatorRequirements requirements,
                            PointwiseInputMapping mapping = PointwiseInputMapping::BroadcastToOutput,
                            std::optional<OperationId> source = std::nullopt) {
        const bool gelu = inputs.size() == 1;
        const MidOperator op = gelu ? MidOperator(MidOperator::Gelu{}) : MidOperator(MidOperator::Add{});
        const TileKernelSpec kernel = gelu ? TileKernelSpec(TileKernelSpec::Gelu{})
                                           : TileKernelSpec(TileKernelSpec::Add{});
        return operation(OperatorPlan::candidate(op, OperatorDispatch::Pointwise{kernel, mapping},
                                                 std::move(requirements), std::nullopt),
                         std::move(inputs), {result}, source);
    }

    // Attention of query, key and value into `result` under `plan`.
    MidOperation& attention(MidValueId query, MidValueId key, MidValueId value, MidValueId result,
                            AttentionPlan plan, AttentionOptions options = {},
                            std::optional<OperationId> source = std::nullopt) {
        const MidOperator op = MidOperator::FlashAttention{options, AccumulationPrecision::F32};
        return operation(OperatorPlan::candidate(op, OperatorDispatch::Attention{std::move(plan)},
                                                 requirements({query, key, value}, result),
                                                 std::nullopt),
                         {query, key, value}, {result}, source);
    }

    // The requirements of an operator reading its inputs in the formats they
    // have and writing `result` in its own, all aligned to 8 bytes.
    OperatorRequirements requirements(const std::vector<MidValueId>& inputs,
                                      MidValueId result) const {
        OperatorRequirements plan{{}, requirement(result), OutputAliasing::Fresh{}, {}};
        for (const MidValueId input : inputs) plan.inputs.push_back(requirement(input));
        return plan;
    }
    OperandRequirement requirement(MidValueId value) const {
        return OperandRequirement(graph.values.at(value.index()).tensor_type.format, 8);
    }

    MidGraph graph;

  private:
    MidValueId next_id() const {
        return MidValueId::from_index(static_cast<std::uint32_t>(graph.values.size()));
    }
};

// An attention operator of `heads` heads, query rows over `query_partitions`
// tiles per head and key rows in 64-row blocks over `key_partitions`, in the
// layouts its plans read.
struct AttentionCase {
    std::uint16_t heads = 2;
    std::uint32_t query_rows = 128;
    std::uint16_t query_partitions = 2;
    std::uint32_t key_rows = 150;
    std::uint16_t key_partitions = 3;
    std::uint32_t query_width = 40;
    std::uint32_t value_width = 64;
};

struct AttentionGraph {
    TestGraph g;
    MidValueId query;
    MidValueId key;
    MidValueId value;
    MidValueId result;
    std::uint16_t tiles = 0;
};

inline AttentionPlan attention_plan(AttentionBlocking blocking, std::uint32_t padded_query,
                                    std::uint32_t padded_value) {
    return AttentionPlan{
        GemmKernelFamily{Precision::f16(), AccumulationPrecision::F32, GemmWeightLoad::Standard},
        std::move(blocking), AttentionPadding{padded_query, padded_value}};
}

inline AttentionGraph attention_graph(const AttentionCase& c, AttentionPlan plan,
                                      AttentionOptions options = {}) {
    AttentionGraph a;
    const std::uint32_t heads = c.heads;
    a.query = a.g.host_input(
        "q", f16({heads, c.query_rows, c.query_width},
                 Layout::attention_query(c.heads, c.query_partitions)));
    a.key = a.g.host_input("k", f16({heads, c.key_rows, c.query_width},
                                    Layout::attention_key(c.heads, c.key_partitions)));
    a.value = a.g.host_input(
        "v", f16({heads, c.key_rows, c.value_width},
                 Layout::attention_block_major_key_value(c.heads, c.key_partitions)));
    a.result = a.g.value(f16({heads, c.query_rows, c.value_width},
                             Layout::attention_output(c.heads, c.query_partitions)));
    a.g.attention(a.query, a.key, a.value, a.result, std::move(plan), options, OperationId(7));
    a.g.graph.outputs = {a.result};
    a.tiles = static_cast<std::uint16_t>(
        heads * std::max(c.query_partitions, c.key_partitions));
    return a;
}

}  // namespace zelk::codegen::low::testing
