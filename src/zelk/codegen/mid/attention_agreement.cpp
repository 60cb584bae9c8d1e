/*
 * Checks that the attention operations of a graph can share one set of stage kernels. The width
 * check reads shapes straight from the compute graph and compares each attention with the first
 * one found. The size check works on planned operations: it pools the sizes of one plan after
 * another in a single AttentionStageSizes and stops at the first plan after which built_together()
 * no longer holds. The branch filter runs that size check on each beam branch and erases those
 * that fail, keeping the first error in case none is left.
 */
#include "zelk/codegen/mid/attention_agreement.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/operator/attention_stage_sizes.hpp"

namespace zelk::codegen::mid {

namespace {

// The id travels with the widths so that an error can name both operations of a mismatch.
struct AttentionOperationWidths {
    OperationId operation;
    std::uint32_t query_width = 0;
    std::uint32_t value_width = 0;
};

std::optional<AttentionOperationWidths> attention_widths(const ComputeGraph& graph,
                                                         const Operation& operation) {
    // Inputs are ordered query, key, value, and only the first and last are read here. An empty
    // result means the operation takes no part in the comparison; it is not an error.
    if (operation.kind.get_if<OperationKind::FlashAttention>() == nullptr ||
        operation.inputs.size() != 3)
        return std::nullopt;
    const TensorShape* query = graph.value_shape(operation.inputs[0]);
    const TensorShape* value = graph.value_shape(operation.inputs[2]);
    if (query == nullptr || value == nullptr || query->rank() != 3 || value->rank() != 3)
        return std::nullopt;
    return AttentionOperationWidths{operation.id, (*query)[2], (*value)[2]};
}

// The query rows of each task: one per shard of the result, padding included.
std::vector<std::uint32_t> task_rows(const TensorType& result) {
    std::vector<std::uint32_t> rows;
    // A layout that does not resolve gives an empty list, which the caller passes on to add_plan
    // as it is.
    const auto resolved = result.format.layout.resolve(result.shape);
    if (!resolved) return rows;
    // Axis 1 holds the rows. Shards of equal size repeat their count, so 10 rows on 4 tiles give
    // 3, 3, 2 and 2.
    for (const ResolvedShard& shard : resolved->shard_extents())
        if (shard.extents.size() == 3)
            rows.push_back(shard.extents[1].physical_end - shard.extents[1].start);
    return rows;
}

// A set iterates in ascending order, so the lists in an error do not depend on the order in which
// sizes were added.
std::vector<std::uint32_t> ascending(const std::set<std::uint32_t>& sizes) {
    return {sizes.begin(), sizes.end()};
}

}  // namespace

std::expected<void, LoweringError> check_attention_widths(const ComputeGraph& graph) {
    // A repeat body holds no attention, so the top level is the whole graph.
    // Dead operations count: tile lowering lowers them too.
    std::optional<AttentionOperationWidths> first;
    for (const Operation& operation : graph.operations()) {
        const std::optional<AttentionOperationWidths> widths = attention_widths(graph, operation);
        if (!widths) continue;
        if (!first) {
            first = widths;
            continue;
        }
        // Comparing with the first alone is enough: if each later operation equals it, they all
        // equal one another.
        if (widths->query_width != first->query_width || widths->value_width != first->value_width)
            return std::unexpected(
                LoweringError::AttentionWidths{.first = first->operation,
                                               .operation = widths->operation,
                                               .first_query_width = first->query_width,
                                               .query_width = widths->query_width,
                                               .first_value_width = first->value_width,
                                               .value_width = widths->value_width});
    }
    return {};
}

bool add_attention_stage_sizes(AttentionStageSizes& sizes, const MidOperation& operation,
                               std::span<const MidValue> values) {
    const OperatorPlan* plan = operation.operator_plan();
    const auto* attention =
        plan == nullptr ? nullptr : plan->dispatch.get_if<OperatorDispatch::Attention>();
    // Each early return comes before the one call that changes `sizes`, so a false result leaves
    // it as it was.
    if (attention == nullptr || operation.inputs.size() != 3 || operation.results.size() != 1)
        return false;
    const std::size_t key_index = operation.inputs[1].index();
    // Indexing a span is unchecked, so both ids are tested against its size first.
    const std::size_t result_index = operation.results[0].index();
    if (key_index >= values.size() || result_index >= values.size()) return false;
    const TensorShape& key = values[key_index].tensor_type.shape;
    if (key.rank() != 3) return false;
    // For a key of shape {1, 70, 32} the second argument is 70, the key's row count.
    sizes.add_plan(attention->plan, key[1], task_rows(values[result_index].tensor_type));
    return true;
}

std::expected<void, LoweringError> check_attention_stage_sizes(
    std::span<const MidOperation> operations, std::span<const MidValue> values) {
    AttentionStageSizes sizes;
    std::optional<OperationId> first;
    for (const MidOperation& operation : operations) {
        // The source is tested first: an operation without one could not be named in the error, so
        // its sizes are not added either.
        if (!operation.source || !add_attention_stage_sizes(sizes, operation, values)) continue;
        if (!first) first = operation.source;
        // Asked after each addition, so the operation named is the one that crossed a limit and
        // the lists include its sizes.
        if (!sizes.built_together())
            return std::unexpected(LoweringError::AttentionStageSizes{
                .first = *first,
                .operation = *operation.source,
                .query_rows = ascending(sizes.query_rows),
                .key_widths = ascending(sizes.key_widths),
                .key_block_widths = ascending(sizes.key_block_widths)});
    }
    return {};
}

std::expected<void, LoweringError> keep_branches_of_buildable_attention(
    std::vector<BeamBranch>& branches) {
    // Captured by reference below, so copies of the predicate made inside std::erase_if still
    // write to this one variable.
    std::optional<LoweringError> refusal;
    const auto refused = [&](const BeamBranch& branch) {
        const auto checked = check_attention_stage_sizes(branch.operations, branch.state.values);
        if (!checked && !refusal) refusal = checked.error();
        return !checked;
    };
    // The branches are asked in order: when none is kept, the error is the first's.
    std::erase_if(branches, refused);
    // An empty input leaves `refusal` unset and so succeeds.
    if (branches.empty() && refusal) return std::unexpected(std::move(*refusal));
    return {};
}

}  // namespace zelk::codegen::mid
