#pragma once

// One expansion of a partial plan by one candidate plan of the next operation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/graph/operation.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/metrics.hpp"
#include "zelk/codegen/mid/hashed_entries.hpp"
#include "zelk/codegen/mid/lowering_state.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen::mid {

// What an operator plan costs on its own between inputs and an output of given
// types, before any deferred view is accounted: transition cycles and exchange
// cycles, exchange footprint, memory.
struct OperatorPrice {
    std::uint64_t cycles = 0;
    std::uint64_t exchange_cycles = 0;
    ExchangeFootprint footprint{};
    MemoryEstimate memory{};

    friend bool operator==(const OperatorPrice&, const OperatorPrice&) = default;
};

// `source_inputs` are the inputs as held before a conversion read slice by
// slice, `inputs` as the operator reads them.
[[nodiscard]] OperatorPrice operator_price(const OperatorPlan& plan,
                                           std::span<const TensorType> source_inputs,
                                           std::span<const TensorType> inputs,
                                           const TensorType& output, const cost::CostModel& costs);

// `operator_price`'s footprint and memory, with no cycles: what an unpriced
// application holds.
[[nodiscard]] OperatorPrice unpriced_operator_price(const OperatorPlan& plan,
                                                    std::span<const TensorType> inputs,
                                                    const TensorType& output,
                                                    const cost::CostModel& costs);

// `operator_price` of every plan one search applies, each computed once by the
// model the cache was built with. A search applies each candidate plan of an
// operation to every branch of its beam, and branches mostly hold the
// operation's inputs alike, so it asks for one price dozens of times. Safe to
// call from several threads.
class OperatorPriceCache {
  public:
    // `costs` must outlive the cache.
    explicit OperatorPriceCache(const cost::CostModel& costs) : costs_(costs) {}

    OperatorPriceCache(const OperatorPriceCache&) = delete;
    OperatorPriceCache& operator=(const OperatorPriceCache&) = delete;

    [[nodiscard]] OperatorPrice price(const OperatorPlan& plan,
                                      std::span<const TensorType> source_inputs,
                                      std::span<const TensorType> inputs,
                                      const TensorType& output) const;
    // The footprint and memory of `price` alone, with no cycles: what an
    // unpriced application needs, found without the source inputs.
    [[nodiscard]] OperatorPrice unpriced(const OperatorPlan& plan,
                                         std::span<const TensorType> inputs,
                                         const TensorType& output) const;

  private:
    // A lookup borrows the request; only a new entry copies it. The hash is
    // found once, outside the lock, and compared before the fields.
    struct KeyView {
        const OperatorPlan& plan;
        std::span<const TensorType> source_inputs;
        std::span<const TensorType> inputs;
        const TensorType& output;
        std::size_t hash = 0;
    };
    struct Key {
        std::size_t hash = 0;
        MidOperator op;
        OperatorDispatch dispatch;
        OperatorRequirements requirements;
        std::vector<TensorType> source_inputs;
        std::vector<TensorType> inputs;
        TensorType output;

        explicit Key(const KeyView& view);
    };
    // Hashes first, then every field.
    [[nodiscard]] static bool same_key(const KeyView& view, const Key& key);
    // One price, computed by the first task that asks for it.
    struct Entry {
        explicit Entry(const KeyView& view) : key(view) {}

        Key key;
        std::once_flag once;
        std::optional<OperatorPrice> price;
    };
    // A key lives in the shard its hash picks, so tasks asking for different
    // keys seldom wait on one lock.
    struct alignas(64) Shard {
        std::shared_mutex mutex;
        HashedEntries<Entry> priced;
        // Keyed without source inputs.
        HashedEntries<Entry> unpriced;
    };
    static constexpr std::size_t shard_bits = 4;

    // The entry of `key`, among the unpriced ones or not, made on the first request.
    Entry& entry(bool unpriced, const KeyView& key) const;

    const cost::CostModel& costs_;
    mutable std::array<Shard, std::size_t{1} << shard_bits> shards_;
};

// The price caches of a search, lent to the searches nested in it (repeat
// bodies): a price is a function of its key, so sharing changes no price. Both
// are built over the search's cost model and outlive the nested searches. A
// search given none builds its own.
struct SearchPrices {
    const RearrangementPriceCache* rearrangements = nullptr;
    const OperatorPriceCache* operators = nullptr;
};

// Appends the conversions of the operation's inputs (in input order) and then
// the operator itself, planned by `plan` and priced by `costs`, and maps the
// operation's first result to its new value. An input read slice by slice
// (`single_use_inputs` true, one flag per input) may claim its producer's
// deferred output; a plan that offers one records no cycles of its own and
// parks its full cost in the offer. A conversion without copy geometry fails;
// the branch is then half changed and must be dropped. With `prices`,
// rearrangements are priced by the cache and carry no mappings yet. Without
// `log_costs`, the trace of the plan's costs is left out (a search rebuilding
// a child it has already costed). With `operator_prices` (built over `costs`),
// the operator's own price comes from that cache.
[[nodiscard]] std::expected<void, ConversionGeometryError> apply_selected_plan(
    const Operation& operation, const TensorShape& output_shape, OperatorPlan plan,
    const std::vector<bool>& single_use_inputs, const cost::CostModel& costs,
    std::map<ValueId, MidValueId>& values, LoweringState& state,
    std::vector<MidOperation>& operations, const RearrangementPriceCache* prices = nullptr,
    bool log_costs = true, const OperatorPriceCache* operator_prices = nullptr);

// What `apply_selected_plan` appends and maps, by the same steps, with its
// rearrangements and the operator left unpriced: they cost zero, the operator
// holds its own exchange rows and each rearrangement those of the footprint
// `prices` bounds (none without `prices`), so the branch's memory peaks bound
// from below those of the plan applied. Which route a narrow rearrangement takes depends on copy
// geometry, which only pricing plans: the one of input i runs at F32 between
// two casts when bit i of `wide_inputs` is set, or when `prices` finds the
// narrow one unplannable. Returns the inputs where that route is open (absent
// when one lies beyond bit 31): the applied plan's peaks are bounded by those
// of one of their subsets. `operator_prices`, when given, keeps the operator's
// footprint and memory.
[[nodiscard]] std::optional<std::uint32_t> apply_unpriced_plan(
    const Operation& operation, const TensorShape& output_shape, OperatorPlan plan,
    const std::vector<bool>& single_use_inputs, const cost::CostModel& costs,
    std::map<ValueId, MidValueId>& values, LoweringState& state,
    std::vector<MidOperation>& operations, std::uint32_t wide_inputs,
    const RearrangementPriceCache* prices = nullptr,
    const OperatorPriceCache* operator_prices = nullptr);

// Takes back what `apply_selected_plan` does to a branch, whether it applied
// or failed: recorded before the call, `restore` leaves the map, the registry
// and the operations as they were. A search expands every candidate on one
// working copy of its parent instead of copying the parent for each.
class AppliedPlanUndo {
  public:
    AppliedPlanUndo(const Operation& operation, const std::map<ValueId, MidValueId>& values,
                    const LoweringState& state, const std::vector<MidOperation>& operations);

    void restore(std::map<ValueId, MidValueId>& values, LoweringState& state,
                 std::vector<MidOperation>& operations) const;

  private:
    std::size_t operations_ = 0;
    std::size_t values_ = 0;
    std::optional<ValueId> result_;
    std::optional<MidValueId> previous_;
    // Inputs still automatic, which a conversion may fix, with their layouts.
    std::vector<std::pair<MidValueId, Layout>> automatic_;
};

}  // namespace zelk::codegen::mid
