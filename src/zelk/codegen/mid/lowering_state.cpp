#include "zelk/codegen/mid/lowering_state.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/estimate/operator_memory.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::mid {

namespace {

// Every requirement of a conversion plan asks for this alignment and nothing else.
constexpr std::uint32_t CONVERSION_ALIGNMENT = 8;

}  // namespace

MidValueId LoweringState::value(ValueId origin, TensorType tensor_type) {
    if (values.size() > std::numeric_limits<std::uint32_t>::max()) {
        support::fail_invariant("planner value registry outgrew 32-bit ids");
    }
    const MidValueId id = MidValueId::from_index(static_cast<std::uint32_t>(values.size()));
    values.push_back(MidValue{
        .id = id, .tensor_type = std::move(tensor_type), .origin = origin, .storage_group = id});
    return id;
}

MidValueId LoweringState::value_in_storage_group(ValueId origin, TensorType tensor_type,
                                                 MidValueId storage_group) {
    const MidValueId id = value(origin, std::move(tensor_type));
    values[id.index()].storage_group = storage_group;
    return id;
}

MidValueId LoweringState::derived_value(MidValueId source, TensorType tensor_type) {
    const MidValue& from = get(source);
    const ValueId origin = from.origin;
    const MidValueId group = from.storage_group;
    const MidValueId id = value_in_storage_group(origin, std::move(tensor_type), group);
    if (parameter_values.contains(source)) parameter_values.insert(id);
    return id;
}

const MidValue& LoweringState::get(MidValueId id) const {
    if (id.index() >= values.size()) {
        support::fail_invariant(
            fmt::format("{} was not registered ({} planner values)", id, values.size()));
    }
    return values[id.index()];
}

bool LoweringState::retarget_automatic_input(MidValueId id, const Layout& layout) {
    if (!automatic_inputs.contains(id)) return false;
    (void)get(id);
    automatic_inputs.erase(id);
    values[id.index()].tensor_type.format.layout = layout;
    return true;
}

std::shared_ptr<const ConversionMappingCache::Mappings> ConversionMappingCache::mappings(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy) const {
    Key key{.shape = shape, .precision = precision, .strategy = strategy, .from = from, .to = to};
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = entries_.find(key); found != entries_.end()) return found->second;
    }
    // Planned outside the lock; when two tasks race, both plan the same result
    // and the first to store it wins.
    auto planned = std::make_shared<const Mappings>(
        plan_conversion_mappings(shape, precision, from, to, strategy));
    const std::lock_guard lock(mutex_);
    return entries_.try_emplace(std::move(key), std::move(planned)).first->second;
}

std::expected<MidValueId, ConversionGeometryError> ensure_format(
    MidValueId value, const TensorFormat& target, OperandMaterialization materialization,
    OperationId consumer, const cost::CostModel& costs, LoweringState& state,
    std::vector<MidOperation>& operations, const ConversionMappingCache* cache) {
    if (state.retarget_automatic_input(value, target.layout) &&
        state.get(value).tensor_type.format.precision == target.precision) {
        return value;
    }

    if (const TensorType current = state.get(value).tensor_type;
        current.format.precision != target.precision) {
        TensorType cast_type = current;
        cast_type.format.precision = target.precision;
        const Precision from = current.format.precision;
        const MidValueId result = state.derived_value(value, cast_type);
        const CostEstimate cost{.cycles = costs.cast_cycles(current, target.precision)};
        operations.push_back(MidOperation{
            .source = consumer,
            .inputs = {value},
            .results = {result},
            .kind = MidOperationKind::CastPrecision{from, target.precision},
            .conversion_plan =
                ConversionPlan{
                    .kernel = TileKernelSpec::Cast{from, target.precision},
                    .input = OperandRequirement(current.format, CONVERSION_ALIGNMENT),
                    .output = OperandRequirement(cast_type.format, CONVERSION_ALIGNMENT),
                    .strategy = ConversionStrategy::LocalKernel,
                    .mappings = {},
                },
            .metrics = {.cost = cost,
                        .memory = estimate::conversion_memory_estimate(current, cast_type)},
        });
        value = result;
    }

    if (const TensorType current = state.get(value).tensor_type;
        current.format.layout != target.layout) {
        const Precision precision = current.format.precision;
        const Layout& from = current.format.layout;
        const ConversionStrategy strategy =
            layout_conversion_strategy(precision, from, target.layout);
        // Planned before the result is registered, so a refused conversion
        // leaves no value behind.
        auto mappings =
            cache != nullptr
                ? *cache->mappings(current.shape, precision, from, target.layout, strategy)
                : plan_conversion_mappings(current.shape, precision, from, target.layout,
                                           strategy);
        if (!mappings.has_value()) return std::unexpected(std::move(mappings).error());

        TensorType rearranged = current;
        rearranged.format.layout = target.layout;
        const MidValueId result = state.derived_value(value, rearranged);
        const CostEstimate cost = costs.rearrangement_cost(current.shape, precision, strategy, from,
                                                           target.layout, *mappings);
        operations.push_back(MidOperation{
            .source = consumer,
            .inputs = {value},
            .results = {result},
            .kind = MidOperationKind::Rearrange{from, target.layout},
            .conversion_plan =
                ConversionPlan{
                    .kernel = TileKernelSpec::Rearrange{from, target.layout},
                    .input = OperandRequirement(current.format, CONVERSION_ALIGNMENT),
                    .output = OperandRequirement(rearranged.format, CONVERSION_ALIGNMENT)
                                  .with_materialization(materialization),
                    .strategy = strategy,
                    .mappings = std::move(*mappings),
                },
            .metrics = {.cost = cost,
                        .memory = estimate::conversion_memory_estimate(current, rearranged)},
        });
        value = result;
    }
    return value;
}

}  // namespace zelk::codegen::mid
