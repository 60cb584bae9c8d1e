/*
 * Registers planner values and appends the casts and rearrangements that bring a value to a
 * requested tensor format. A conversion first asks a pricing object for a route, which may read a
 * sharded cache shared between tasks, and only then registers results and appends operations.
 * Routes that come from the cache or from the unpriced variant carry no copy mappings, so a final
 * pass over the operation list plans them. Values live in one growing registry and are named by
 * their index in it, so a reference to a registered value lasts only until the next registration.
 */
#include "zelk/codegen/mid/lowering_state.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/estimate/operator_memory.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::mid {

namespace {

// Every requirement of a conversion plan asks for this alignment and nothing else.
constexpr std::uint32_t CONVERSION_ALIGNMENT = 8;

}  // namespace

// The id is the value's position in the registry, so the first value gets index 0. Each new value
// starts as the sole member of its own storage group, named by its own id.
MidValueId LoweringState::value(ValueId origin, TensorType tensor_type) {
    // Checked before the narrowing cast below, which would otherwise wrap and hand out an id
    // already in use. A registry of 4294967295 values can still take one more; the call after that
    // fails.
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
    // Registration makes the value its own group; the next line replaces that with the caller's
    // group.
    const MidValueId id = value(origin, std::move(tensor_type));
    values[id.index()].storage_group = storage_group;
    return id;
}

// The result keeps the source's origin and storage group and differs in its tensor type, so a
// chain of conversions stays tied to the value it began from.
MidValueId LoweringState::derived_value(MidValueId source, TensorType tensor_type) {
    const MidValue& from = get(source);
    // Origin and group are copied out because registering the new value can reallocate the
    // registry and leave `from` dangling.
    const ValueId origin = from.origin;
    const MidValueId group = from.storage_group;
    const MidValueId id = value_in_storage_group(origin, std::move(tensor_type), group);
    // Parameter status is inherited, so a converted parameter still counts as one, and so does
    // whatever is derived from it in turn.
    if (parameter_values.contains(source)) parameter_values.insert(id);
    return id;
}

// An id past the end of the registry is an invariant failure, not a recoverable error. The
// returned reference must not be held across a call that registers a value.
const MidValue& LoweringState::get(MidValueId id) const {
    if (id.index() >= values.size()) {
        support::fail_invariant(
            fmt::format("{} was not registered ({} planner values)", id, values.size()));
    }
    return values[id.index()];
}

// Changes the layout of an automatic input in place instead of converting it. This works once per
// input: a second call for the same id returns false and leaves the layout alone. Precision is not
// touched, so the caller must still compare it.
bool LoweringState::retarget_automatic_input(MidValueId id, const Layout& layout) {
    if (!automatic_inputs.contains(id)) return false;
    (void)get(id);
    // Dropping the id fixes the layout for good. A later consumer wanting another layout then goes
    // through an ordinary conversion and cannot change the type under the first consumer.
    automatic_inputs.erase(id);
    values[id.index()].tensor_type.format.layout = layout;
    return true;
}

RearrangementPriceCache::HashedView RearrangementPriceCache::hashed(const TensorShape& shape,
                                                                  Precision precision,
                                                                  const Layout& from,
                                                                  const Layout& to,
                                                                  ConversionStrategy strategy) {
    // The hash is taken over the same five inputs as the view. A field added to one must be added
    // to the other, or equal keys could hash apart and be priced twice.
    return {.view = {.shape = shape,
                     .precision = precision,
                     .strategy = strategy,
                     .from = from,
                     .to = to},
            .hash = cost::RearrangementKeyHash::of(shape, precision, strategy, from, to)};
}

// The top bits of the hash pick the shard. With a 64-bit hash and 4 shard bits the shift is 60,
// giving shards 0 to 15. The bit count must be above zero, since a shift by the full width is
// undefined.
RearrangementPriceCache::Shard& RearrangementPriceCache::shard_of(const HashedView& key) const {
    return shards_[key.hash >> (std::numeric_limits<std::size_t>::digits - shard_bits)];
}

// Finds or creates the entry for a key without pricing it. Callers use the reference after the
// lock is released, so entries must keep their address and must not be removed while the cache is
// in use; each is allocated on its own for that reason.
RearrangementPriceCache::Entry& RearrangementPriceCache::entry(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy) const {
    const HashedView key = hashed(shape, precision, from, to, strategy);
    Shard& shard = shard_of(key);
    const auto same = [&](const Entry& entry) { return key.view.fields() == entry.key.fields(); };
    {
        // Almost every request finds its entry: readers share the lock.
        const std::shared_lock lock(shard.mutex);
        if (Entry* found = shard.entries.find(key.hash, same)) return *found;
    }
    const std::lock_guard lock(shard.mutex);
    // Looked up again because another task may have inserted the same key between the release of
    // the shared lock and this one. Without it a key could get two entries and be priced twice.
    if (Entry* found = shard.entries.find(key.hash, same)) return *found;
    return shard.entries.insert(key.hash, std::make_unique<Entry>(key));
}

// A failed pricing is stored like a successful one, so an impossible conversion is also tried once
// and later requests get the same error back.
RearrangementPriceCache::Price RearrangementPriceCache::price(const TensorShape& shape,
                                                              Precision precision,
                                                              const Layout& from, const Layout& to,
                                                              ConversionStrategy strategy) const {
    Entry* const entry = &this->entry(shape, precision, from, to, strategy);
    // Planned outside the lock, once: a task asking for a conversion another
    // task is pricing waits for that price instead of planning it again.
    std::call_once(entry->once, [&] {
        entry->price = cost::price_rearrangement(costs_, shape, precision, from, to, strategy);
        // Set after the price is written. The release pairs with the acquire loads in
        // `footprint_bound` and `known`, which read the price without passing through the once
        // flag.
        entry->ready.store(true, std::memory_order_release);
    });
    return *entry->price;
}

// The answer for one key can change over time: an estimate until the conversion has been priced,
// the exact footprint or the pricing error afterwards. Callers must not rely on two calls
// agreeing.
std::expected<ExchangeFootprint, ConversionGeometryError> RearrangementPriceCache::footprint_bound(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy) const {
    Entry* const entry = &this->entry(shape, precision, from, to, strategy);
    // A priced conversion bounds its footprint exactly, with no sample planned.
    if (entry->ready.load(std::memory_order_acquire)) {
        const Price& price = *entry->price;
        if (!price.has_value()) return std::unexpected(price.error());
        return price->exchange_footprint;
    }
    // The bound has its own once flag, so asking for it neither starts a pricing nor waits for one
    // in progress.
    std::call_once(entry->bound_once, [&] {
        entry->bound = costs_.rearrangement_footprint_bound(shape, precision, strategy, from, to);
    });
    return entry->bound;
}

// Reports a price only if it is already there; it inserts nothing and plans nothing. An empty
// optional means not priced yet, while a filled one may still hold the error of a conversion that
// cannot be planned.
std::optional<RearrangementPriceCache::Price> RearrangementPriceCache::known(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy) const {
    const HashedView key = hashed(shape, precision, from, to, strategy);
    Shard& shard = shard_of(key);
    const Entry* entry = nullptr;
    {
        const std::shared_lock lock(shard.mutex);
        entry = shard.entries.find(key.hash, [&](const Entry& held) {
            return key.view.fields() == held.key.fields();
        });
        if (entry == nullptr) return std::nullopt;
    }
    // An entry can exist without a price, either because pricing is still running or because only
    // its footprint bound was requested.
    if (!entry->ready.load(std::memory_order_acquire)) return std::nullopt;
    return *entry->price;
}

namespace {

// The rearrangement at `precision`, planned and priced.
std::expected<RearrangementRoute, ConversionGeometryError> priced_route(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
    const cost::CostModel& costs, const RearrangementPriceCache* prices) {
    RearrangementRoute route{.wide = false,
                             .strategy = layout_conversion_strategy(precision, from, to),
                             .mappings = {},
                             .cost = {}};
    // With a cache the mappings stay empty, since the cached price covers only the cost;
    // `plan_rearrangement_mappings` fills them in later.
    if (prices != nullptr) {
        route.cost = ZELK_TRY(prices->price(shape, precision, from, to, route.strategy));
        return route;
    }
    // Without a cache the mappings are planned here, as the cost is computed from them, and they
    // travel with the route into the operation.
    route.mappings = ZELK_TRY(plan_conversion_mappings(shape, precision, from, to, route.strategy));
    route.cost =
        costs.rearrangement_cost(shape, precision, route.strategy, from, to, route.mappings);
    return route;
}

}  // namespace

// Tries the conversion at its own precision, then at f32 if the elements are narrower than 4
// bytes. A 2-byte conversion that cannot be planned is thus retried on 4-byte elements, and the
// route is marked wide so that the caller adds the casts around it.
std::expected<RearrangementRoute, ConversionGeometryError> PricedRearrangements::route(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to) {
    auto narrow = priced_route(shape, precision, from, to, costs_, prices_);
    if (narrow.has_value() || precision.bytes() >= 4) return narrow;
    auto wide = priced_route(shape, Precision::f32(), from, to, costs_, prices_);
    // When both attempts fail, the error for the requested precision is reported, not the one for
    // the f32 retry.
    if (!wide.has_value()) return std::unexpected(narrow.error());
    wide->wide = true;
    return wide;
}

// Picks a strategy without pricing it, so the cost holds at most an exchange footprint. It does
// not return an error, even for a conversion that has no geometry.
std::expected<RearrangementRoute, ConversionGeometryError> UnpricedRearrangements::route(
    const TensorShape& shape, Precision precision, const Layout& from, const Layout& to) {
    const bool narrow = precision.bytes() < 4;
    // Records that some request was narrow enough for the wide setting to matter; for elements of
    // 4 bytes or more `wide_` has no effect.
    if (narrow) wide_possible_ = true;
    const auto moved = [&](bool wide) { return wide ? Precision::f32() : precision; };
    const auto route_at = [&](bool wide) {
        return RearrangementRoute{.wide = wide,
                                  .strategy = layout_conversion_strategy(moved(wide), from, to),
                                  .mappings = {},
                                  .cost = {}};
    };
    RearrangementRoute route = route_at(narrow && wide_);
    if (prices_ == nullptr) return route;
    const auto bound_of = [&](const RearrangementRoute& chosen) {
        return prices_->footprint_bound(shape, moved(chosen.wide), from, to, chosen.strategy);
    };
    auto bound = bound_of(route);
    // A narrow conversion that surely cannot be planned is priced on the wide route.
    if (!bound.has_value() && narrow && !route.wide) {
        route = route_at(true);
        bound = bound_of(route);
    }
    // If no bound could be found, the footprint falls back to a default one and the route is still
    // returned.
    route.cost.exchange_footprint = bound.value_or(ExchangeFootprint{});
    return route;
}

namespace {

// Whether tile lowering can finish a whole conversion by `strategy` into `to`:
// a staged one ends in a kernel that writes only some orders. A conversion
// read as slices may instead be deferred into its consumer's view, which tile
// lowering copies in logical order from the source.
bool finishes(ConversionStrategy strategy, Precision precision, const Layout& to) {
    return strategy != ConversionStrategy::StageLogicalThenTransform ||
           rearranges_staged_rows(precision, to.order);
}

// The two appenders build each record once and move it into place: a search
// appends conversions for every candidate it tries, and every layout copied
// is an allocation. The source's type is read before the result is
// registered, which may move the registry.
MidValueId append_cast(MidValueId value, Precision to, OperationId consumer,
                       const cost::CostModel& costs, LoweringState& state,
                       std::vector<MidOperation>& operations) {
    const TensorType& current = state.get(value).tensor_type;
    const Precision from = current.format.precision;
    TensorType cast_type = current;
    cast_type.format.precision = to;
    const CostEstimate cost{.cycles = costs.cast_cycles(current, to)};
    const MemoryEstimate memory = estimate::conversion_memory_estimate(current, cast_type);
    OperandRequirement input(current.format, CONVERSION_ALIGNMENT);
    OperandRequirement output(cast_type.format, CONVERSION_ALIGNMENT);
    // The cast type is moved into the registry here, so the estimate and both operand requirements
    // have to be built before this line.
    const MidValueId result = state.derived_value(value, std::move(cast_type));
    operations.push_back(MidOperation{
        .source = consumer,
        .inputs = {value},
        .results = {result},
        .kind = MidOperationKind::CastPrecision{from, to},
        .conversion_plan =
            ConversionPlan{
                .kernel = TileKernelSpec::Cast{from, to},
                .input = std::move(input),
                .output = std::move(output),
                .strategy = ConversionStrategy::LocalKernel,
                .mappings = {},
            },
        .metrics = {.cost = cost, .memory = memory},
    });
    return result;
}

MidValueId append_rearrangement(MidValueId value, const Layout& to,
                                OperandMaterialization materialization, RearrangementRoute route,
                                OperationId consumer, LoweringState& state,
                                std::vector<MidOperation>& operations) {
    const TensorType& current = state.get(value).tensor_type;
    const Layout& from = current.format.layout;
    TensorType rearranged = current;
    rearranged.format.layout = to;
    const MemoryEstimate memory =
        estimate::conversion_memory_estimate(current, rearranged, route.strategy);
    OperandRequirement input(current.format, CONVERSION_ALIGNMENT);
    OperandRequirement output(rearranged.format, CONVERSION_ALIGNMENT);
    // The requested materialization applies to the output alone; the input requirement keeps its
    // default.
    output.materialization = materialization;
    // Kind and kernel are built before the result is registered because `from` refers into the
    // registry and could dangle afterwards.
    MidOperationKind kind = MidOperationKind::Rearrange{from, to};
    TileKernelSpec kernel = TileKernelSpec::Rearrange{from, to};
    const MidValueId result = state.derived_value(value, std::move(rearranged));
    operations.push_back(MidOperation{
        .source = consumer,
        .inputs = {value},
        .results = {result},
        .kind = std::move(kind),
        .conversion_plan =
            ConversionPlan{
                .kernel = std::move(kernel),
                .input = std::move(input),
                .output = std::move(output),
                .strategy = route.strategy,
                .mappings = std::move(route.mappings),
            },
        .metrics = {.cost = route.cost, .memory = memory},
    });
    return result;
}

}  // namespace

// Returns a value in the target format, appending up to three operations, or the same id with
// nothing appended if it already matches. `target` must not refer into the registry, since it is
// read again after casts have registered new values.
std::expected<MidValueId, ConversionGeometryError> ensure_format(
    MidValueId value, const TensorFormat& target, OperandMaterialization materialization,
    OperationId consumer, const cost::CostModel& costs, LoweringState& state,
    std::vector<MidOperation>& operations, RearrangementPricing& rearrangements) {
    // The retarget must run first, as it changes the type read afterwards. If only the precision
    // differs, the new layout stays in place and the code below adds just a cast.
    if (state.retarget_automatic_input(value, target.layout) &&
        state.get(value).tensor_type.format.precision == target.precision) {
        return value;
    }

    // A copy, because the casts below can move the registry while this type is still needed.
    const TensorType current = state.get(value).tensor_type;
    std::optional<RearrangementRoute> route;
    if (current.format.layout != target.layout) {
        // Routed before anything is registered, so a refused conversion leaves
        // no value behind.
        route = ZELK_TRY(rearrangements.route(current.shape, target.precision,
                                              current.format.layout, target.layout));
        // A complete result cannot rest on a staged conversion whose last kernel does not write
        // the target order, so the conversion is routed again at f32.
        if (!route->wide && materialization == OperandMaterialization::Complete &&
            !finishes(route->strategy, target.precision, target.layout)) {
            route = ZELK_TRY(rearrangements.route(current.shape, Precision::f32(),
                                                  current.format.layout, target.layout));
            // Set by hand because a route requested at f32 itself comes back unmarked.
            route->wide = true;
        }
        if (route->wide) {
            // A wide route moves f32 elements. For an f32 value going to a 2-byte target this cast
            // is skipped, leaving a rearrangement at f32 and then one cast down.
            if (current.format.precision != Precision::f32()) {
                value = append_cast(value, Precision::f32(), consumer, costs, state, operations);
            }
            value = append_rearrangement(value, target.layout, OperandMaterialization::Complete,
                                         std::move(*route), consumer, state, operations);
            return append_cast(value, target.precision, consumer, costs, state, operations);
        }
    }

    // The cast comes before the rearrangement because the route was chosen for elements of the
    // target precision. A 2-byte value going to f32 in another layout is cast first and then moved
    // as 4-byte elements.
    if (current.format.precision != target.precision) {
        value = append_cast(value, target.precision, consumer, costs, state, operations);
    }
    if (route.has_value()) {
        value = append_rearrangement(value, target.layout, materialization, std::move(*route),
                                     consumer, state, operations);
    }
    return value;
}

// Same conversion with routes priced at once. A null `prices` means each route is planned
// directly, with its mappings included.
std::expected<MidValueId, ConversionGeometryError> ensure_format(
    MidValueId value, const TensorFormat& target, OperandMaterialization materialization,
    OperationId consumer, const cost::CostModel& costs, LoweringState& state,
    std::vector<MidOperation>& operations, const RearrangementPriceCache* prices) {
    PricedRearrangements rearrangements(costs, prices);
    return ensure_format(value, target, materialization, consumer, costs, state, operations,
                         rearrangements);
}

// Appends a rearrangement from a layout to itself, which yields a new value where `ensure_format`
// would return the old one. The result keeps the source's format, origin and storage group.
std::expected<MidValueId, ConversionGeometryError> append_copy(
    MidValueId value, OperationId consumer, const cost::CostModel& costs, LoweringState& state,
    std::vector<MidOperation>& operations, RearrangementPricing& rearrangements) {
    // Copied, since `layout` refers into it and is still read after a cast may have moved the
    // registry.
    const TensorType current = state.get(value).tensor_type;
    const Precision precision = current.format.precision;
    const Layout& layout = current.format.layout;
    RearrangementRoute route = ZELK_TRY(rearrangements.route(current.shape, precision, layout, layout));
    if (!route.wide)
        return append_rearrangement(value, layout, OperandMaterialization::Complete,
                                    std::move(route), consumer, state, operations);
    // A wide copy of a 2-byte value becomes three operations: cast to f32, rearrange, cast back to
    // the original precision.
    if (precision != Precision::f32())
        value = append_cast(value, Precision::f32(), consumer, costs, state, operations);
    value = append_rearrangement(value, layout, OperandMaterialization::Complete, std::move(route),
                                 consumer, state, operations);
    return append_cast(value, precision, consumer, costs, state, operations);
}

// Plans the copy mappings of every rearrangement in the list and replaces any already there.
// `values` must be the registry the operations were built against, as inputs are looked up by
// index.
void plan_rearrangement_mappings(std::vector<MidOperation>& operations,
                                 std::span<const MidValue> values) {
    for (MidOperation& operation : operations) {
        // Repeat bodies hold their own operation lists but index the same values, so the recursion
        // passes the same span.
        if (auto* repeat = std::get_if<MidRepeat>(&operation.kind.value)) {
            plan_rearrangement_mappings(repeat->body.operations, values);
            continue;
        }
        if (operation.kind.get_if<MidOperationKind::Rearrange>() == nullptr ||
            !operation.conversion_plan.has_value()) {
            continue;
        }
        if (operation.inputs.size() != 1 || operation.inputs[0].index() >= values.size()) {
            support::fail_invariant("a rearrangement reads no registered value");
        }
        ConversionPlan& plan = *operation.conversion_plan;
        const TensorShape& shape = values[operation.inputs[0].index()].tensor_type.shape;
        // Precision comes from the plan's input, so a rearrangement on the wide route is planned
        // at f32, the precision it was routed at.
        auto mappings =
            plan_conversion_mappings(shape, plan.input.format.precision, plan.input.format.layout,
                                     plan.output.format.layout, plan.strategy);
        // Pricing has already shown that the geometry exists, so a failure here is a broken
        // invariant. Unpriced routes carry no such proof, so their operations should not reach
        // this pass unless priced.
        if (!mappings.has_value()) {
            support::fail_invariant(fmt::format("a priced rearrangement of {} has no copy geometry",
                                                operation.inputs[0]));
        }
        plan.mappings = std::move(*mappings);
    }
}

}  // namespace zelk::codegen::mid
