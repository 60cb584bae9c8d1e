#pragma once

// The memoizing wrapper plan search prices through: it caches
// `rearrangement_cost` per conversion and rescales its cycles to the tiles the
// plan may use, and passes every other operation to the inner model. It is the
// one piece of mutable state that threads share, and is safe to call from
// several threads at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/cost/rearrangement_key.hpp"

namespace zelk::codegen::cost {

class MemoizedCostModel final : public CostModel {
  public:
    // `inner` must outlive the wrapper; `spatial_capacity` is the number of
    // tiles the plan may use.
    MemoizedCostModel(const CostModel& inner, std::uint16_t spatial_capacity)
        : inner_(inner), spatial_capacity_(spatial_capacity) {}

    MemoizedCostModel(const MemoizedCostModel&) = delete;
    MemoizedCostModel& operator=(const MemoizedCostModel&) = delete;

    [[nodiscard]] std::uint16_t spatial_capacity() const { return spatial_capacity_; }
    // Distinct conversions priced so far.
    [[nodiscard]] std::size_t cached_rearrangements() const;

    // Passed to the inner model unchanged.
    [[nodiscard]] std::uint64_t operator_cycles(const MidOperator& op,
                                                const OperatorDispatch& dispatch,
                                                const OperatorRequirements& requirements,
                                                std::span<const TensorType> inputs,
                                                const TensorType& output) const override;
    [[nodiscard]] std::uint64_t cast_cycles(const TensorType& input, Precision to) const override;
    [[nodiscard]] std::uint64_t operator_exchange_cycles(const MidOperator& op,
                                                         const OperatorDispatch& dispatch,
                                                         const OperatorRequirements& requirements,
                                                         std::span<const TensorType> inputs,
                                                         const TensorType& output) const override;
    [[nodiscard]] ExchangeFootprint operator_exchange_footprint(
        const MidOperator& op, const OperatorDispatch& dispatch,
        const OperatorRequirements& requirements, std::span<const TensorType> inputs,
        const TensorType& output) const override;
    [[nodiscard]] std::uint64_t deferred_input_cycles(const DeferredTransform& transform,
                                                      const TensorType& source,
                                                      const TensorType& logical_output,
                                                      const TensorType& consumer_input,
                                                      const OperatorDispatch& consumer_dispatch,
                                                      std::uint64_t producer_cycles) const override;
    [[nodiscard]] std::uint64_t deferred_input_exchange_cycles(
        const DeferredTransform& transform, const TensorType& source,
        const TensorType& logical_output, const TensorType& consumer_input,
        const OperatorDispatch& consumer_dispatch, std::uint64_t producer_cycles) const override;

    // Priced once per (shape, precision, strategy, from, to): the mappings are
    // not part of the key, so the first request fixes the value. The cycles
    // become ceil(cycles x spatial capacity / the larger tile count of the
    // two layouts).
    //
    // The transitions keep their defaults, which reach this cache; forwarding
    // them to the inner model would bypass it.
    [[nodiscard]] CostEstimate rearrangement_cost(
        const TensorShape& shape, Precision precision, ConversionStrategy strategy,
        const Layout& from, const Layout& to,
        std::span<const ConversionMapping> mappings) const override;

    // The inner model's answer.
    [[nodiscard]] bool prices_rearrangement_traffic() const override;

    // The same cache and scaling as `rearrangement_cost`.
    [[nodiscard]] CostEstimate rearrangement_traffic_cost(
        const TensorShape& shape, Precision precision, ConversionStrategy strategy,
        const Layout& from, const Layout& to,
        const estimate::ConversionTraffic& traffic) const override;

    // The inner model's bound: scaling leaves footprints alone.
    [[nodiscard]] std::expected<ExchangeFootprint, ConversionGeometryError>
    rearrangement_footprint_bound(const TensorShape& shape, Precision precision,
                                  ConversionStrategy strategy, const Layout& from,
                                  const Layout& to) const override;

    // The cached price once the conversion has been priced (a priced
    // conversion can be planned, and its first price stands), so neither
    // `price_rearrangement` nor `layout_conversion_cost` plans it again.
    [[nodiscard]] std::optional<CostEstimate> known_rearrangement_cost(
        const TensorShape& shape, Precision precision, ConversionStrategy strategy,
        const Layout& from, const Layout& to) const override;

  private:
    // Filled once; requests for the same key wait on it meanwhile.
    struct Cell {
        std::once_flag once;
        CostEstimate value;
        // Set once `value` holds the price, for readers that skip `once`.
        std::atomic<bool> filled{false};
    };

    [[nodiscard]] std::shared_ptr<Cell> cell(const RearrangementKeyView& key) const;
    [[nodiscard]] CostEstimate scaled(CostEstimate cost, const Layout& from,
                                      const Layout& to) const;

    const CostModel& inner_;
    std::uint16_t spatial_capacity_;
    // Guards only the find-or-insert of a key's cell; pricing runs outside it.
    mutable std::mutex mutex_;
    mutable std::unordered_map<RearrangementKey, std::shared_ptr<Cell>, RearrangementKeyHash,
                               RearrangementKeyEqual>
        rearrangements_;
};

}  // namespace zelk::codegen::cost
