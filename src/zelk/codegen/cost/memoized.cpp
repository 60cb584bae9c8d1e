/*
 * Wraps another cost model and caches the price of each rearrangement, while operator, cast and
 * deferred-input queries go straight through. A pricing request looks up or inserts a cell under
 * the mutex, releases the mutex, then runs the inner model inside the cell's once flag and stores
 * the result already scaled to the spatial capacity. Pricing from mappings and pricing from
 * traffic share these cells, so whichever completes first for a key answers both. Lookups that
 * must not price read the cell through its atomic flag instead of the once flag.
 */
#include "zelk/codegen/cost/memoized.hpp"

#include <algorithm>
#include <functional>

#include "zelk/support/checked.hpp"

namespace zelk::codegen::cost {

// Counts the keys that have a cell. A cell is inserted before its pricing runs, so a conversion
// still being priced is counted as well.
std::size_t MemoizedCostModel::cached_rearrangements() const {
    const std::lock_guard lock(mutex_);
    return rearrangements_.size();
}

// The result is not scaled: the spatial capacity affects rearrangement prices alone.
std::uint64_t MemoizedCostModel::operator_cycles(const MidOperator& op,
                                                 const OperatorDispatch& dispatch,
                                                 const OperatorRequirements& requirements,
                                                 std::span<const TensorType> inputs,
                                                 const TensorType& output) const {
    return inner_.operator_cycles(op, dispatch, requirements, inputs, output);
}

std::uint64_t MemoizedCostModel::cast_cycles(const TensorType& input, Precision to) const {
    return inner_.cast_cycles(input, to);
}

std::uint64_t MemoizedCostModel::operator_exchange_cycles(const MidOperator& op,
                                                          const OperatorDispatch& dispatch,
                                                          const OperatorRequirements& requirements,
                                                          std::span<const TensorType> inputs,
                                                          const TensorType& output) const {
    return inner_.operator_exchange_cycles(op, dispatch, requirements, inputs, output);
}

ExchangeFootprint MemoizedCostModel::operator_exchange_footprint(
    const MidOperator& op, const OperatorDispatch& dispatch,
    const OperatorRequirements& requirements, std::span<const TensorType> inputs,
    const TensorType& output) const {
    return inner_.operator_exchange_footprint(op, dispatch, requirements, inputs, output);
}

std::uint64_t MemoizedCostModel::deferred_input_cycles(const DeferredTransform& transform,
                                                       const TensorType& source,
                                                       const TensorType& logical_output,
                                                       const TensorType& consumer_input,
                                                       const OperatorDispatch& consumer_dispatch,
                                                       std::uint64_t producer_cycles) const {
    return inner_.deferred_input_cycles(transform, source, logical_output, consumer_input,
                                        consumer_dispatch, producer_cycles);
}

std::uint64_t MemoizedCostModel::deferred_input_exchange_cycles(
    const DeferredTransform& transform, const TensorType& source, const TensorType& logical_output,
    const TensorType& consumer_input, const OperatorDispatch& consumer_dispatch,
    std::uint64_t producer_cycles) const {
    return inner_.deferred_input_exchange_cycles(transform, source, logical_output, consumer_input,
                                                 consumer_dispatch, producer_cycles);
}

CostEstimate MemoizedCostModel::rearrangement_cost(
    const TensorShape& shape, Precision precision, ConversionStrategy strategy, const Layout& from,
    const Layout& to, std::span<const ConversionMapping> mappings) const {
    // The mutex is already released when this returns, so the slow pricing below blocks nobody who
    // wants a different key.
    const std::shared_ptr<Cell> entry = cell(RearrangementKeyView{
        .shape = shape, .precision = precision, .strategy = strategy, .from = from, .to = to});
    // The first request prices; the others for this key wait here, those for
    // other keys go on. A throwing pricing leaves the cell for the next request.
    std::call_once(entry->once, [&] {
        entry->value = scaled(
            inner_.rearrangement_cost(shape, precision, strategy, from, to, mappings), from, to);
        // Stored after `value` is written, with release order, so that a reader seeing true
        // through the acquire load in `known_rearrangement_cost` also sees the finished price.
        entry->filled.store(true, std::memory_order_release);
    });
    // Returning from `call_once` makes the winning thread's write visible here, so this read needs
    // no check of `filled`.
    return entry->value;
}

bool MemoizedCostModel::prices_rearrangement_traffic() const {
    return inner_.prices_rearrangement_traffic();
}

// Uses the same key as `rearrangement_cost`, and the traffic is not part of it. If the conversion
// was priced before, from mappings or from other traffic, that price is returned and `traffic` is
// ignored.
CostEstimate MemoizedCostModel::rearrangement_traffic_cost(
    const TensorShape& shape, Precision precision, ConversionStrategy strategy, const Layout& from,
    const Layout& to, const estimate::ConversionTraffic& traffic) const {
    const std::shared_ptr<Cell> entry = cell(RearrangementKeyView{
        .shape = shape, .precision = precision, .strategy = strategy, .from = from, .to = to});
    std::call_once(entry->once, [&] {
        entry->value =
            scaled(inner_.rearrangement_traffic_cost(shape, precision, strategy, from, to, traffic),
                   from, to);
        entry->filled.store(true, std::memory_order_release);
    });
    return entry->value;
}

std::expected<ExchangeFootprint, ConversionGeometryError>
MemoizedCostModel::rearrangement_footprint_bound(const TensorShape& shape, Precision precision,
                                                 ConversionStrategy strategy, const Layout& from,
                                                 const Layout& to) const {
    return inner_.rearrangement_footprint_bound(shape, precision, strategy, from, to);
}

// Neither prices, inserts a cell nor waits for a pricing under way. A key without a cell and a
// cell not yet filled both give nullopt.
std::optional<CostEstimate> MemoizedCostModel::known_rearrangement_cost(const TensorShape& shape,
                                                                        Precision precision,
                                                                        ConversionStrategy strategy,
                                                                        const Layout& from,
                                                                        const Layout& to) const {
    std::shared_ptr<Cell> entry;
    {
        const std::lock_guard lock(mutex_);
        const auto position = rearrangements_.find(RearrangementKeyView{
            .shape = shape, .precision = precision, .strategy = strategy, .from = from, .to = to});
        // Copying the pointer lets the cell be read after the lock is dropped.
        if (position != rearrangements_.end()) entry = position->second;
    }
    if (entry != nullptr && entry->filled.load(std::memory_order_acquire)) return entry->value;
    return std::nullopt;
}

// Finds the key's cell or inserts an empty one. The caller shares ownership, so it can use the
// cell without holding the mutex.
std::shared_ptr<MemoizedCostModel::Cell> MemoizedCostModel::cell(
    const RearrangementKeyView& key) const {
    const std::lock_guard lock(mutex_);
    auto position = rearrangements_.find(key);
    if (position == rearrangements_.end()) {
        // The lookup works on a view; the owning key is built only on a miss.
        position = rearrangements_.emplace(RearrangementKey(key), std::make_shared<Cell>()).first;
    }
    return position->second;
}

// Changes `cycles` alone; exchange cycles and footprint come back as the inner model gave them.
CostEstimate MemoizedCostModel::scaled(CostEstimate cost, const Layout& from,
                                       const Layout& to) const {
    // A layout over no tiles spans as much as one; never divide by zero.
    const std::uint64_t tiles =
        std::max<std::uint64_t>({from.tiling.tile_count, to.tiling.tile_count, std::uint64_t{1}});
    // Multiplies before dividing, so the rounding happens once: 5 cycles with capacity 4 over 3
    // tiles give ceil(20 / 3) = 7. A product too large for 64 bits stops at the maximum instead of
    // wrapping round to a small price.
    cost.cycles = support::div_ceil(support::saturating_mul(cost.cycles, spatial_capacity_), tiles);
    return cost;
}

}  // namespace zelk::codegen::cost
