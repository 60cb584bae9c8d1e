#pragma once

// The value registry of one partial plan, and the step that brings a value to
// the format a consumer requires.

#include <array>
#include <atomic>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/cost/rearrangement_key.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/mid/hashed_entries.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"
#include "zelk/codegen/operator/requirements.hpp"

namespace zelk::codegen::mid {

// Every beam branch owns one; copies are deep and branches never share one.
struct LoweringState {
    // A value's id is its position; values are only ever appended.
    std::vector<MidValue> values;
    // Graph inputs whose layout no configuration and no consumer has fixed yet.
    std::set<MidValueId> automatic_inputs;
    // Parameter inputs and every value converted from one.
    std::set<MidValueId> parameter_values;

    // Registers a value in a storage group of its own.
    MidValueId value(ValueId origin, TensorType tensor_type);
    MidValueId value_in_storage_group(ValueId origin, TensorType tensor_type,
                                      MidValueId storage_group);
    // A converted copy of `source`: its origin and group, a parameter value when
    // the source is one, never automatic.
    MidValueId derived_value(MidValueId source, TensorType tensor_type);

    // A value this registry handed out; any other id is a broken invariant.
    [[nodiscard]] const MidValue& get(MidValueId id) const;

    // Fixes the layout of a still-automatic input and drops its automatic mark;
    // false, and nothing changed, for any other value.
    bool retarget_automatic_input(MidValueId id, const Layout& layout);

    friend bool operator==(const LoweringState&, const LoweringState&) = default;
};

// The prices of the layout rearrangements one search asks for, each planned
// and priced once by the model it was built with. A board-wide list of copy
// mappings is large and a search copies its branches again and again, so the
// cache keeps only the price (or why the conversion has no copy geometry) and
// the branches carry no mappings: `plan_rearrangement_mappings` plans them for
// the plans the search keeps. Safe to call from several threads.
class RearrangementPriceCache {
  public:
    using Price = std::expected<CostEstimate, ConversionGeometryError>;

    // `costs` must outlive the cache.
    explicit RearrangementPriceCache(const cost::CostModel& costs) : costs_(costs) {}

    RearrangementPriceCache(const RearrangementPriceCache&) = delete;
    RearrangementPriceCache& operator=(const RearrangementPriceCache&) = delete;

    // `rearrangement_cost` of the planned mappings, or the planning error;
    // planned on the first request.
    [[nodiscard]] Price price(const TensorShape& shape, Precision precision, const Layout& from,
                              const Layout& to, ConversionStrategy strategy) const;
    // `rearrangement_footprint_bound` of the cache's model, found on the
    // first request, or the priced footprint once the conversion is priced.
    [[nodiscard]] std::expected<ExchangeFootprint, ConversionGeometryError> footprint_bound(
        const TensorShape& shape, Precision precision, const Layout& from, const Layout& to,
        ConversionStrategy strategy) const;
    // The price when it has been computed already; nothing is priced.
    [[nodiscard]] std::optional<Price> known(const TensorShape& shape, Precision precision,
                                             const Layout& from, const Layout& to,
                                             ConversionStrategy strategy) const;

  private:
    // A key with its hash, found once per request outside the lock; the table
    // compares hashes before fields and never hashes a stored key again.
    struct HashedView {
        cost::RearrangementKeyView view;
        std::size_t hash = 0;
    };
    // One conversion's price, computed by the first task that asks for it.
    struct Entry {
        explicit Entry(const HashedView& key) : key(key.view) {}

        cost::RearrangementKey key;
        std::once_flag once;
        std::optional<Price> price;
        // Set once `price` holds the price, for `known`, which skips `once`.
        std::atomic<bool> ready = false;
        std::once_flag bound_once;
        std::expected<ExchangeFootprint, ConversionGeometryError> bound;
    };
    // A key lives in the shard its hash picks, so tasks asking for different
    // keys seldom wait on one lock.
    struct alignas(64) Shard {
        std::shared_mutex mutex;
        HashedEntries<Entry> entries;
    };
    static constexpr std::size_t shard_bits = 4;

    [[nodiscard]] static HashedView hashed(const TensorShape& shape, Precision precision,
                                           const Layout& from, const Layout& to,
                                           ConversionStrategy strategy);
    [[nodiscard]] Shard& shard_of(const HashedView& key) const;
    // The conversion's entry, made on the first request.
    [[nodiscard]] Entry& entry(const TensorShape& shape, Precision precision, const Layout& from,
                               const Layout& to, ConversionStrategy strategy) const;

    const cost::CostModel& costs_;
    mutable std::array<Shard, std::size_t{1} << shard_bits> shards_;
};

// A layout rearrangement as `ensure_format` appends it.
struct RearrangementRoute {
    // At F32 between two casts, read whole: exchanges and copies move whole
    // 4-byte words, so narrower elements whose pieces leave the word grid
    // (rows of an odd number of F16 elements) cannot move at their own precision.
    bool wide = false;
    ConversionStrategy strategy = ConversionStrategy::LocalKernel;
    // None when the price comes from a cache or there is no price.
    std::vector<ConversionMapping> mappings;
    CostEstimate cost{};
};

// How `ensure_format` routes and prices the rearrangements it appends. One
// conversion step serves both the priced expansion of a candidate and the
// unpriced bound on its memory, so the two append the same operations.
class RearrangementPricing {
  public:
    virtual ~RearrangementPricing() = default;

    // The route of rearranging a value of `shape` from `from` to `to` for a
    // consumer that reads it at `precision`, or why it has none.
    [[nodiscard]] virtual std::expected<RearrangementRoute, ConversionGeometryError> route(
        const TensorShape& shape, Precision precision, const Layout& from, const Layout& to) = 0;
};

// Planned and priced by `costs`, or priced by `prices` (built over `costs`)
// with the mappings left for `plan_rearrangement_mappings`. The route at the
// consumer's precision, else the wide one; no route when neither has copy
// geometry (the error is the one at the consumer's precision).
class PricedRearrangements final : public RearrangementPricing {
  public:
    // The arguments must outlive the pricing.
    explicit PricedRearrangements(const cost::CostModel& costs,
                                  const RearrangementPriceCache* prices = nullptr)
        : costs_(costs), prices_(prices) {}

    [[nodiscard]] std::expected<RearrangementRoute, ConversionGeometryError> route(
        const TensorShape& shape, Precision precision, const Layout& from,
        const Layout& to) override;

  private:
    const cost::CostModel& costs_;
    const RearrangementPriceCache* prices_ = nullptr;
};

// Neither planned nor priced: no mappings, cost zero but for the exchange
// footprint `prices` bounds, when given. Which route has copy
// geometry is not known without planning, so where a narrow precision may
// need the wide route, `wide` picks it and `wide_possible` reports the choice.
class UnpricedRearrangements final : public RearrangementPricing {
  public:
    // `prices` must outlive the pricing.
    explicit UnpricedRearrangements(bool wide, const RearrangementPriceCache* prices = nullptr)
        : wide_(wide), prices_(prices) {}

    [[nodiscard]] std::expected<RearrangementRoute, ConversionGeometryError> route(
        const TensorShape& shape, Precision precision, const Layout& from,
        const Layout& to) override;
    // Whether a route so far could have been the wide one.
    [[nodiscard]] bool wide_possible() const { return wide_possible_; }

  private:
    bool wide_ = false;
    bool wide_possible_ = false;
    const RearrangementPriceCache* prices_ = nullptr;
};

// `value` in exactly the `target` format: itself when it already is, or when it
// is an automatic input of the target precision (which takes the target layout
// for free); otherwise through an appended precision cast and/or layout
// rearrangement, in that order, attributed to `consumer`, the casts priced by
// `costs` and the rearrangement routed and priced by `rearrangements`. Only
// the rearrangement's output carries `materialization`; the wide route reads
// whole, whatever `materialization` asks. Fails, appending nothing, when the
// rearrangement has no route.
[[nodiscard]] std::expected<MidValueId, ConversionGeometryError> ensure_format(
    MidValueId value, const TensorFormat& target, OperandMaterialization materialization,
    OperationId consumer, const cost::CostModel& costs, LoweringState& state,
    std::vector<MidOperation>& operations, RearrangementPricing& rearrangements);

// `ensure_format` with `PricedRearrangements` of `costs` and `prices`.
[[nodiscard]] std::expected<MidValueId, ConversionGeometryError> ensure_format(
    MidValueId value, const TensorFormat& target, OperandMaterialization materialization,
    OperationId consumer, const cost::CostModel& costs, LoweringState& state,
    std::vector<MidOperation>& operations, const RearrangementPriceCache* prices = nullptr);

// A copy of `value` in storage of its own, in the same format: a
// rearrangement into its own layout (on the wide route between two casts
// where the narrow one has no copy geometry), attributed to `consumer`.
// Fails, appending nothing, when neither route has copy geometry.
[[nodiscard]] std::expected<MidValueId, ConversionGeometryError> append_copy(
    MidValueId value, OperationId consumer, const cost::CostModel& costs, LoweringState& state,
    std::vector<MidOperation>& operations, RearrangementPricing& rearrangements);

// Plans the copy mappings of every rearrangement in `operations`, repeat bodies
// included; `values` is the registry that holds their inputs. Only conversions
// a search has priced, and so found plannable, may be passed.
void plan_rearrangement_mappings(std::vector<MidOperation>& operations,
                                 std::span<const MidValue> values);

}  // namespace zelk::codegen::mid
