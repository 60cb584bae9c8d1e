/*
 * Looks forward from a producing operation through the operation list to find what its readers
 * want. One query turns each later attention read of a value into a layout sized from the tile
 * count and the value's shape; another recognizes a sole SplitHeads reader and reports its
 * grouping. A third answers from the operation kind and the permitted precisions alone. All of
 * them work on their arguments without keeping state, and report "no hint" as an empty or false
 * result, not as an error.
 */
#include "zelk/codegen/mid/layout_hints.hpp"

#include <algorithm>
#include <limits>

#include "zelk/support/checked.hpp"

namespace zelk::codegen::mid {
namespace {

constexpr std::uint32_t LANE_MULTIPLE = 16;
constexpr std::uint32_t KEY_BLOCK = 64;

// Clamps instead of wrapping: 70000 becomes 65535, where a bare cast would give 4464.
std::uint16_t saturate_u16(std::uint32_t value) {
    return static_cast<std::uint16_t>(
        std::min<std::uint32_t>(value, std::numeric_limits<std::uint16_t>::max()));
}

// Keeps the order of first insertion. The linear search stays cheap, since one call can produce at
// most three distinct layouts: query, key and value.
void push_unique(std::vector<Layout>& layouts, Layout layout) {
    if (std::find(layouts.begin(), layouts.end(), layout) == layouts.end())
        layouts.push_back(std::move(layout));
}

}  // namespace

std::vector<Layout> direct_consumer_layouts(std::span<const Operation> source,
                                            std::size_t operation_index, ValueId result,
                                            const TensorShape& output,
                                            const config::PipelineConfig& config) {
    if (!config.search_domain.permits_precision(config::OperatorClass::Attention, Precision::f16()))
        return {};
    const std::uint32_t heads_extent = output.rank() > 0 ? output[0] : 0;
    // Head counts beyond 16 bits give no hint, and zero has to be rejected before the division
    // below.
    const auto heads = support::checked_narrow<std::uint16_t>(heads_extent);
    if (!heads || *heads == 0) return {};
    if (output.rank() < 2) return {};
    const std::uint32_t rows = output[1];

    // Rounds down, so more heads than tiles gives 0, which makes both partition counts 0 and
    // suppresses all layouts.
    const std::uint16_t per_head = static_cast<std::uint16_t>(config.tile_count / *heads);
    const std::uint16_t query_partitions = std::min(saturate_u16(rows), per_head);
    // Keys are divided in whole blocks of 64 rows: 100 rows make 2 blocks, so at most 2 partitions
    // however many tiles a head has.
    const std::uint16_t key_partitions =
        std::min(saturate_u16(support::div_ceil(rows, KEY_BLOCK)), per_head);

    std::vector<Layout> layouts;
    for (std::size_t index = operation_index + 1; index < source.size(); ++index) {
        const Operation& consumer = source[index];
        if (consumer.kind.get_if<OperationKind::FlashAttention>() == nullptr) continue;
        // Goes through all positions without stopping at a match, as one attention may read the
        // same value as key and as value.
        for (std::size_t position = 0; position < consumer.inputs.size(); ++position) {
            if (consumer.inputs[position] != result) continue;
            if (position == 0 && query_partitions > 0)
                push_unique(layouts, Layout::attention_query(*heads, query_partitions));
            else if (position == 1 && key_partitions > 0)
                push_unique(layouts, Layout::attention_key(*heads, key_partitions));
            else if (position == 2 && key_partitions > 0)
                push_unique(layouts,
                            Layout::attention_block_major_key_value(*heads, key_partitions));
        }
    }
    return layouts;
}

std::optional<GroupedOutputLayout> grouped_output_layout(
    std::span<const Operation> source, std::size_t operation_index, const Operation& operation,
    const TensorShape& output, const std::map<ValueId, std::size_t>& value_uses) {
    if (operation.results.empty()) return std::nullopt;
    const ValueId value = operation.results.front();
    const auto uses = value_uses.find(value);
    // The count comes from the caller's map. A value missing from it is treated like one with
    // several uses.
    if (uses == value_uses.end() || uses->second != 1) return std::nullopt;

    const Operation* consumer = nullptr;
    for (std::size_t index = operation_index + 1; index < source.size() && consumer == nullptr;
         ++index) {
        const auto& inputs = source[index].inputs;
        if (std::find(inputs.begin(), inputs.end(), value) != inputs.end())
            consumer = &source[index];
    }
    // Reached when the counted use is not an input of a later operation in `source`.
    if (consumer == nullptr) return std::nullopt;
    const auto* split = consumer->kind.get_if<OperationKind::SplitHeads>();
    if (split == nullptr) return std::nullopt;
    const auto heads = support::checked_narrow<std::uint16_t>(split->options.heads);
    // Rank 0 must be excluded here, or the index of the last extent would wrap around.
    if (!heads || output.rank() == 0) return std::nullopt;
    const std::uint32_t columns = output[output.rank() - 1];
    // Zero is tested first to keep the remainder defined. With 96 columns, 4 heads pass and 5
    // fail, leaving a remainder of 1.
    if (*heads == 0 || columns % *heads != 0) return std::nullopt;
    return GroupedOutputLayout{.groups = *heads, .physical_lane_multiple = LANE_MULTIPLE};
}

bool operator_accepts_input_layout(const OperationKind& operation, std::size_t input_index,
                                   const config::PipelineConfig& config) {
    const config::PlannerSearchDomain& domain = config.search_domain;
    if (operation.get_if<OperationKind::Gelu>() != nullptr)
        return input_index == 0 && !domain.precisions(config::OperatorClass::Gelu).empty();
    if (operation.get_if<OperationKind::Add>() != nullptr)
        return input_index <= 1 && !domain.precisions(config::OperatorClass::Add).empty();
    // SplitHeads depends on no permitted precision, unlike Gelu and Add above.
    if (operation.get_if<OperationKind::SplitHeads>() != nullptr) return input_index == 0;
    return false;
}

}  // namespace zelk::codegen::mid

fmt::format_context::iterator fmt::formatter<zelk::codegen::mid::GroupedOutputLayout>::format(
    const zelk::codegen::mid::GroupedOutputLayout& value, fmt::format_context& ctx) const {
    // Doubled braces print as single ones, as in "GroupedOutputLayout { groups: 4,
    // physical_lane_multiple: 16 }".
    return fmt::format_to(ctx.out(),
                          "GroupedOutputLayout {{ groups: {}, physical_lane_multiple: {} }}",
                          value.groups, value.physical_lane_multiple);
}
