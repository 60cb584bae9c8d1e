/*
 * Lowers one operation under a chosen operator plan. Inputs are first brought to their required
 * formats, then the operator is priced, slice views are claimed from producers that offer them,
 * and the finished operation is appended and its result mapped. Both entry points run this same
 * path and differ in the pricing object they hand it: one counts cycles, the other skips the
 * operator's cycles and reports which inputs had a wide route. Prices may come from a sharded
 * cache that threads can share. The undo object must be built before a plan is applied, because it
 * records the sizes and entries it later restores.
 */
#include "zelk/codegen/mid/apply_plan.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "zelk/codegen/estimate/operator_memory.hpp"
#include "zelk/codegen/operator/deferred.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/hash.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::mid {

namespace {

namespace log = support::log;

// An operation without a conversion plan, such as the operators apply_plan appends, gives false
// before the plan is read. apply_plan moves the cost of an operation that passes this test to its
// consumer, so both places must agree on what a slice read is.
bool reads_slices(const MidOperation& operation) {
    return operation.conversion_plan.has_value() &&
           operation.conversion_plan->output.materialization ==
               OperandMaterialization::DispatchSlices;
}

// Whether `after` is `before` itself or its slice-read rearrangement; a cast
// anywhere in between breaks the view.
bool reaches_as_view(MidValueId before, MidValueId after,
                     const std::vector<MidOperation>& operations) {
    if (before == after) return true;
    // Only a single step is accepted. With `before` as value 3 and `after` as value 5, one
    // slice-read operation must take 3 and give 5; a chain from 3 to 4 to 5 fails, because no one
    // operation holds both ends.
    return std::ranges::any_of(operations, [&](const MidOperation& operation) {
        return operation.inputs.size() == 1 && operation.inputs[0] == before &&
               operation.results.size() == 1 && operation.results[0] == after &&
               reads_slices(operation);
    });
}

// The pointer refers into `operations`, so it must not be used after an operation is appended.
// Null means that no single-result operation makes the value, as for a value that enters the graph
// from outside.
const MidOperation* producer_of(MidValueId value, const std::vector<MidOperation>& operations) {
    const auto found = std::ranges::find_if(operations, [&](const MidOperation& operation) {
        return operation.results.size() == 1 && operation.results[0] == value;
    });
    return found == operations.end() ? nullptr : &*found;
}

// The graph values of the operation's inputs, in order.
std::vector<MidValueId> planned_inputs(const Operation& operation,
                                       const std::map<ValueId, MidValueId>& values) {
    // Checked here, before anything is appended, because apply_plan later reads results[0] without
    // a test of its own.
    if (operation.results.empty()) {
        support::fail_invariant(fmt::format("operation {} has no result to plan", operation.id));
    }
    std::vector<MidValueId> current;
    current.reserve(operation.inputs.size());
    for (const ValueId input : operation.inputs) {
        const auto found = values.find(input);
        if (found == values.end()) {
            support::fail_invariant(
                fmt::format("input {} of operation {} has no planned value", input, operation.id));
        }
        current.push_back(found->second);
    }
    return current;
}

// The deferred view input `i` (held as `before`, read as `converted`) claims
// from its producer's offer, if it may.
struct Claim {
    // The plan is held by value and can move into the consumer, while `offer` points into the
    // producer's operation and holds only until `operations` grows.
    DeferredInputPlan plan;
    const DeferredOutputPlan* offer = nullptr;
};

std::optional<Claim> claim_of(std::size_t i, MidValueId before, MidValueId converted,
                              const std::vector<bool>& single_use_inputs,
                              const OperandRequirement& requirement,
                              const std::vector<MidOperation>& operations) {
    // An input beyond the end of the vector counts as shared. A shared value cannot be claimed.
    const bool single_use = i < single_use_inputs.size() && single_use_inputs[i];
    if (!single_use || requirement.materialization != OperandMaterialization::DispatchSlices ||
        !reaches_as_view(before, converted, operations)) {
        return std::nullopt;
    }
    // The producer is looked up for `before`, the value ahead of any slice-read rearrangement,
    // since that is the value the offering operator made.
    const MidOperation* producer = producer_of(before, operations);
    if (producer == nullptr) return std::nullopt;
    const OperatorPlan* offering = producer->operator_plan();
    if (offering == nullptr || !offering->deferred_output.has_value()) return std::nullopt;
    const DeferredOutputPlan& offer = *offering->deferred_output;
    // The offer names one of the producer's own inputs by position. The claim will read that input
    // directly, so a position out of range gives no claim.
    if (offer.source_input >= producer->inputs.size()) return std::nullopt;
    return Claim{.plan = DeferredInputPlan{.producer = before,
                                           .source = producer->inputs[offer.source_input],
                                           .transform = offer.transform},
                 .offer = &offer};
}

// The price key's fields are folded one multiply per word and mixed once:
// the tables are only looked up, and their equality compares every field.
// The shift carries a difference in a word's high bits down to the next.
constexpr std::uint64_t fold(std::uint64_t hash, std::uint64_t word) {
    // The multiplier is odd, so the multiplication can be undone modulo 2^64, and so can the shift
    // step. From the same starting hash, two different words therefore never fold to the same
    // result; collisions need a difference in at least two words.
    hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
    return hash ^ (hash >> 32);
}

constexpr std::uint64_t precision_word(Precision precision) {
    // The kind fills bits 8 to 15 and the exponent bits 0 to 7, so kind 2 with exponent 5 gives
    // 0x0205. Narrowing to eight bits first keeps a negative exponent from spreading its sign over
    // the kind: -3 becomes 253.
    return std::uint64_t{static_cast<std::uint8_t>(precision.kind())} << 8 |
           static_cast<std::uint8_t>(precision.scale_exponent());
}

std::uint64_t fold_type(std::uint64_t hash, const TensorType& type) {
    // The rank goes in ahead of the extents, so the hash already reflects how many extent words
    // follow. It sits above the 16 bits that precision_word fills.
    hash = fold(hash, std::uint64_t{type.shape.rank()} << 16 | precision_word(type.format.precision));
    for (const std::uint32_t extent : type.shape.extents()) hash = fold(hash, extent);
    return fold_layout(hash, type.format.layout);
}

std::uint64_t fold_requirement(std::uint64_t hash, const OperandRequirement& requirement) {
    const AllocationRequirements& allocation = requirement.allocation;
    // The one-byte fields take separate bytes above the 16-bit precision word, so no two of them
    // share bits. A new field needs a byte of its own here.
    hash = fold(hash, std::uint64_t{static_cast<std::uint8_t>(requirement.materialization)} << 32 |
                          std::uint64_t{static_cast<std::uint8_t>(requirement.local_staging)} << 24 |
                          std::uint64_t{static_cast<std::uint8_t>(allocation.memory_element)} << 16 |
                          precision_word(requirement.format.precision));
    hash = fold(hash, std::uint64_t{allocation.alignment} << 32 | allocation.access_tail_bytes);
    return fold_layout(hash, requirement.format.layout);
}

// Plans of one operation often share their operand formats and differ in
// their GEMM kernel, geometry or reduction, or their attention blocking,
// alone, so those enter the hash too.
std::uint64_t fold_dispatch(std::uint64_t hash, const OperatorDispatch& dispatch) {
    // The index of the held alternative goes in first, so different dispatch kinds part ways even
    // when nothing more is folded for them.
    hash = fold(hash, dispatch.value.index());
    if (const auto* attention = std::get_if<OperatorDispatch::Attention>(&dispatch.value)) {
        // Only the kind of blocking is folded. Two attention plans with the same kind but other
        // sizes hash alike and are told apart by same_key.
        return fold(hash, attention->plan.blocking.value.index());
    }
    const auto* gemm = std::get_if<OperatorDispatch::BlockedGemm>(&dispatch.value);
    if (gemm == nullptr) return hash;
    const GemmKernelFamily& kernel = gemm->plan.kernel;
    const GemmGeometry& geometry = gemm->plan.geometry;
    hash = fold(hash, std::uint64_t{geometry.block.inner} << 32 | geometry.block.output_columns);
    // The multiply precision takes the top 16 bits, the four enums one byte each below it, and the
    // distribution's index the lowest 16 bits.
    hash = fold(hash, std::uint64_t{precision_word(kernel.multiply)} << 48 |
                          std::uint64_t{static_cast<std::uint8_t>(kernel.accumulate)} << 40 |
                          std::uint64_t{static_cast<std::uint8_t>(kernel.weights)} << 32 |
                          std::uint64_t{static_cast<std::uint8_t>(geometry.orientation)} << 24 |
                          std::uint64_t{static_cast<std::uint8_t>(geometry.order)} << 16 |
                          geometry.distribution.value.index());
    hash = fold(hash, std::uint64_t{geometry.result.rows} << 16 | geometry.result.columns);
    const auto* reduction =
        std::get_if<GemmDistribution::ParallelReduction>(&geometry.distribution.value);
    // Other distributions add nothing beyond the index folded above, so they stop here.
    if (reduction == nullptr) return hash;
    const ParallelReductionPlan& plan = reduction->plan;
    return fold(hash, std::uint64_t{static_cast<std::uint8_t>(plan.staging)} << 48 |
                          std::uint64_t{plan.compute.rows} << 32 |
                          std::uint64_t{plan.compute.columns} << 16 | plan.compute.inner);
}

std::size_t hash_price_key(const MidOperator& op, const OperatorDispatch& dispatch,
                           const OperatorRequirements& requirements,
                           std::span<const TensorType> source_inputs,
                           std::span<const TensorType> inputs, const TensorType& output) {
    // Only the operator's alternative is hashed, not its contents; same_key compares the whole
    // operator.
    std::uint64_t hash = fold(support::hash_seed, op.value.index());
    hash = fold_dispatch(hash, dispatch);
    // The counts fix where one list ends and the next begins. Sources {A, B} with inputs {C} fold
    // the same type sequence as sources {A} with inputs {B, C}, and only the counts tell them
    // apart.
    hash = fold(hash, std::uint64_t{requirements.inputs.size()} << 32 |
                          std::uint64_t{source_inputs.size()} << 16 | inputs.size());
    for (const OperandRequirement& requirement : requirements.inputs) {
        hash = fold_requirement(hash, requirement);
    }
    hash = fold_requirement(hash, requirements.output);
    for (const TensorType& type : source_inputs) hash = fold_type(hash, type);
    for (const TensorType& type : inputs) hash = fold_type(hash, type);
    hash = fold_type(hash, output);
    // The result has to vary in its top bits as well, because OperatorPriceCache::entry picks the
    // shard from them.
    return static_cast<std::size_t>(support::hash_combine(support::hash_seed, hash));
}

// `unpriced`, an unpriced price of the plan, with the cycles of its transition.
OperatorPrice with_transition_cycles(OperatorPrice unpriced, const OperatorPlan& plan,
                                     std::span<const TensorType> source_inputs,
                                     std::span<const TensorType> inputs, const TensorType& output,
                                     const cost::CostModel& costs) {
    // Only the two cycle fields are overwritten, so the footprint and memory the caller passed in
    // come through unchanged. The source types are passed along because the transition covers the
    // slice-read rearrangements that apply_plan sets to zero.
    unpriced.cycles = costs.operator_transition_cycles(plan.op, plan.dispatch, plan.requirements,
                                                       source_inputs, inputs, output);
    unpriced.exchange_cycles = costs.operator_transition_exchange_cycles(
        plan.op, plan.dispatch, plan.requirements, source_inputs, inputs, output);
    return unpriced;
}

}  // namespace

// Takes no source inputs, because neither the footprint nor the memory depends on them. That lets
// plans that differ only in where their inputs come from share one unpriced cache entry. The zero
// cycles mean "not counted", not "free".
OperatorPrice unpriced_operator_price(const OperatorPlan& plan, std::span<const TensorType> inputs,
                                      const TensorType& output, const cost::CostModel& costs) {
    return OperatorPrice{.cycles = 0,
                         .exchange_cycles = 0,
                         .footprint = costs.operator_exchange_footprint(
                             plan.op, plan.dispatch, plan.requirements, inputs, output),
                         .memory = estimate::operator_memory_estimate(
                             plan.dispatch, plan.requirements, inputs, output)};
}

// Gives the same price as OperatorPriceCache::price, built the same way in two parts but without
// storing either. It serves callers that have no cache.
OperatorPrice operator_price(const OperatorPlan& plan, std::span<const TensorType> source_inputs,
                             std::span<const TensorType> inputs, const TensorType& output,
                             const cost::CostModel& costs) {
    return with_transition_cycles(unpriced_operator_price(plan, inputs, output, costs), plan,
                                  source_inputs, inputs, output, costs);
}

// Built only when a request misses. The stored key outlives the request, whereas the view refers
// to the caller's plan and spans. Of the plan, just the operator, dispatch and requirements enter
// the key, so plans that differ only in their deferred output or inputs share a price.
OperatorPriceCache::Key::Key(const KeyView& view)
    : hash(view.hash),
      op(view.plan.op),
      dispatch(view.plan.dispatch),
      requirements(view.plan.requirements),
      source_inputs(view.source_inputs.begin(), view.source_inputs.end()),
      inputs(view.inputs.begin(), view.inputs.end()),
      output(view.output) {}

bool OperatorPriceCache::same_key(const KeyView& view, const Key& key) {
    // The hash comparison comes first as a cheap way to reject, but it proves nothing alone; the
    // field comparisons decide. Anything new that a price depends on must be added here and to
    // Key, or two plans would share one price.
    return view.hash == key.hash && view.plan.op == key.op && view.plan.dispatch == key.dispatch &&
           view.plan.requirements == key.requirements &&
           std::ranges::equal(view.source_inputs, key.source_inputs) &&
           std::ranges::equal(view.inputs, key.inputs) && view.output == key.output;
}

// The key does not name a cost model: prices come from the cache's own costs_, so one cache must
// serve one model.
OperatorPrice OperatorPriceCache::price(const OperatorPlan& plan,
                                        std::span<const TensorType> source_inputs,
                                        std::span<const TensorType> inputs,
                                        const TensorType& output) const {
    const KeyView key{.plan = plan,
                      .source_inputs = source_inputs,
                      .inputs = inputs,
                      .output = output,
                      .hash = hash_price_key(plan.op, plan.dispatch, plan.requirements,
                                             source_inputs, inputs, output)};
    // The entry is found or made first and priced afterwards, with the shard lock already
    // released, so slow costing does not hold up requests for other keys. Threads that want this
    // same key wait in call_once until the first has filled in the price.
    Entry& found = entry(false, key);
    std::call_once(found.once, [&] {
        // The footprint and memory do not depend on the source inputs, and a
        // GEMM's footprint costs more than its cycles: they come from the
        // unpriced entry, which bounding a candidate's memory has often made.
        found.price = with_transition_cycles(unpriced(plan, inputs, output), plan, source_inputs,
                                             inputs, output, costs_);
    });
    return *found.price;
}

OperatorPrice OperatorPriceCache::unpriced(const OperatorPlan& plan,
                                           std::span<const TensorType> inputs,
                                           const TensorType& output) const {
    // The source list is left empty, so every choice of sources for the same plan, inputs and
    // output leads to this one entry.
    const KeyView key{
        .plan = plan,
        .source_inputs = {},
        .inputs = inputs,
        .output = output,
        .hash = hash_price_key(plan.op, plan.dispatch, plan.requirements, {}, inputs, output)};
    // Called from inside price's call_once, this does not wait on itself: the entry lies in the
    // other table and has its own once flag.
    Entry& found = entry(true, key);
    std::call_once(found.once,
                   [&] { found.price = unpriced_operator_price(plan, inputs, output, costs_); });
    return *found.price;
}

OperatorPriceCache::Entry& OperatorPriceCache::entry(bool unpriced, const KeyView& key) const {
    // Uses the top shard_bits of the hash. With 4 shard bits and a 64-bit size, the shift is 60
    // and the index runs from 0 to 15.
    Shard& shard = shards_[key.hash >> (std::numeric_limits<std::size_t>::digits - shard_bits)];
    // The tables must stay apart. An operator without inputs gives price and unpriced identical
    // keys, and in one shared table a priced request could then get back zero cycles.
    HashedEntries<Entry>& entries = unpriced ? shard.unpriced : shard.priced;
    const auto same = [&](const Entry& entry) { return same_key(key, entry.key); };
    {
        // Almost every request finds its entry: readers share the lock.
        const std::shared_lock lock(shard.mutex);
        if (Entry* found = entries.find(key.hash, same)) return *found;
    }
    const std::lock_guard lock(shard.mutex);
    // Another thread may have inserted the key between the release of the shared lock and this
    // one. Without a second look the key could get two entries and be priced twice.
    if (Entry* found = entries.find(key.hash, same)) return *found;
    // The entry starts with its key alone; the price is filled in by the caller's call_once. Each
    // entry is allocated on its own, so the reference handed out does not depend on the table
    // keeping its slots in place.
    return entries.insert(key.hash, std::make_unique<Entry>(key));
}

namespace {

// How one application prices what it appends; the priced and the unpriced
// application differ in this alone.
class PlanPricing {
  public:
    virtual ~PlanPricing() = default;

    // Routes and prices the rearrangements of input `input`.
    virtual RearrangementPricing& rearrangements(std::size_t input) = 0;
    // The operator's own price, `operator_price` or its memory alone.
    [[nodiscard]] virtual OperatorPrice price(const OperatorPlan& plan,
                                              std::span<const TensorType> source_inputs,
                                              std::span<const TensorType> inputs,
                                              const TensorType& output) const = 0;
    // Cycles and exchange cycles of reading an input through a claimed view
    // (`deferred_input_cycles` and `deferred_input_exchange_cycles`).
    [[nodiscard]] virtual std::pair<std::uint64_t, std::uint64_t> claimed_view(
        const DeferredOutputPlan& offer, const TensorType& source, const TensorType& logical,
        const TensorType& input, const OperatorDispatch& dispatch) const = 0;
    // Whether the application traces its costs.
    [[nodiscard]] virtual bool traces() const = 0;
};

class PricedPlan final : public PlanPricing {
  public:
    // Either cache may be null. Without an operator cache, each price is worked out directly from
    // `costs`.
    PricedPlan(const cost::CostModel& costs, const RearrangementPriceCache* prices,
               const OperatorPriceCache* operator_prices, bool log_costs)
        : costs_(costs),
          rearrangements_(costs, prices),
          operator_prices_(operator_prices),
          log_costs_(log_costs) {}

    // One pricing object serves all inputs, since nothing has to be remembered per input.
    RearrangementPricing& rearrangements(std::size_t) override { return rearrangements_; }
    OperatorPrice price(const OperatorPlan& plan, std::span<const TensorType> source_inputs,
                        std::span<const TensorType> inputs,
                        const TensorType& output) const override {
        if (operator_prices_ != nullptr) {
            return operator_prices_->price(plan, source_inputs, inputs, output);
        }
        return operator_price(plan, source_inputs, inputs, output, costs_);
    }
    std::pair<std::uint64_t, std::uint64_t> claimed_view(
        const DeferredOutputPlan& offer, const TensorType& source, const TensorType& logical,
        const TensorType& input, const OperatorDispatch& dispatch) const override {
        // apply_plan stored these cycles in the offer when it set the producer's own cycles to
        // zero, so the claiming consumer is where they are taken into account.
        const std::uint64_t producer = offer.unfused_cost.cycles;
        return {costs_.deferred_input_cycles(offer.transform, source, logical, input, dispatch,
                                             producer),
                costs_.deferred_input_exchange_cycles(offer.transform, source, logical, input,
                                                      dispatch, producer)};
    }
    bool traces() const override { return log_costs_; }

  private:
    const cost::CostModel& costs_;
    PricedRearrangements rearrangements_;
    const OperatorPriceCache* operator_prices_ = nullptr;
    bool log_costs_ = true;
};

// Prices an application by its memory and footprint while choosing routes from a bit mask: bit i
// set sends input i along the wide route, so a mask of 5 does so for inputs 0 and 2. The routes
// are kept until the application ends, when open() asks each one whether a wide route was
// possible.
class UnpricedPlan final : public PlanPricing {
  public:
    UnpricedPlan(const cost::CostModel& costs, std::uint32_t wide_inputs,
                 const RearrangementPriceCache* prices, const OperatorPriceCache* operator_prices)
        : costs_(costs),
          wide_inputs_(wide_inputs),
          prices_(prices),
          operator_prices_(operator_prices) {}

    RearrangementPricing& rearrangements(std::size_t input) override {
        // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
        // Inputs from 32 on therefore do not take the wide route.
        const bool wide = input < 32 && (wide_inputs_ >> input & 1u) != 0;
        // A deque: the pricing handed out for an earlier input stays in place.
        return routes_.emplace_back(input, UnpricedRearrangements(wide, prices_)).second;
    }
    OperatorPrice price(const OperatorPlan& plan, std::span<const TensorType>,
                        std::span<const TensorType> inputs,
                        const TensorType& output) const override {
        if (operator_prices_ != nullptr) return operator_prices_->unpriced(plan, inputs, output);
        return unpriced_operator_price(plan, inputs, output, costs_);
    }
    std::pair<std::uint64_t, std::uint64_t> claimed_view(const DeferredOutputPlan&,
                                                         const TensorType&, const TensorType&,
                                                         const TensorType&,
                                                         const OperatorDispatch&) const override {
        return {0, 0};
    }
    // The cycles are zero here, so a trace would report a cost that was not counted.
    bool traces() const override { return false; }

    // The inputs whose rearrangement could have taken the wide route; absent
    // when one lies beyond bit 31.
    [[nodiscard]] std::optional<std::uint32_t> open() const {
        // Bits are numbered as in the incoming mask: wide routes possible for inputs 0 and 3 give
        // 9. Zero means that no input had a choice, which differs from an absent result.
        std::uint32_t open = 0;
        for (const auto& [input, route] : routes_) {
            if (!route.wide_possible()) continue;
            if (input >= 32) return std::nullopt;
            open |= 1u << input;
        }
        return open;
    }

  private:
    const cost::CostModel& costs_;
    std::uint32_t wide_inputs_ = 0;
    const RearrangementPriceCache* prices_ = nullptr;
    const OperatorPriceCache* operator_prices_ = nullptr;
    std::deque<std::pair<std::size_t, UnpricedRearrangements>> routes_;
};

void trace_costs(const Operation& operation, const OperatorPlan& plan,
                 std::span<const TensorType> input_types, const TensorType& result_type,
                 std::uint64_t cycles) {
    // Tested first so that the layouts are not copied and formatted when nobody reads the trace.
    if (!log::enabled(log::Level::Trace, "zelk_codegen::mid")) return;
    std::vector<Layout> input_layouts;
    input_layouts.reserve(input_types.size());
    for (const TensorType& type : input_types) input_layouts.push_back(type.format.layout);
    const std::uint32_t source = operation.id.index();
    const std::string dispatch = fmt::format("{}", plan.dispatch);
    const std::string layouts = fmt::format("{}", input_layouts);
    const std::string output_layout = fmt::format("{}", result_type.format.layout);
    log::event(log::Level::Trace, "zelk_codegen::mid", "costed operator plan",
               log::field("source", source), log::field("cycles", cycles),
               log::field("dispatch", dispatch), log::field("input_layouts", layouts),
               log::field("output_layout", output_layout));
}

std::expected<void, ConversionGeometryError> apply_plan(
    const Operation& operation, const TensorShape& output_shape, OperatorPlan plan,
    const std::vector<bool>& single_use_inputs, const cost::CostModel& costs,
    std::map<ValueId, MidValueId>& values, LoweringState& state,
    std::vector<MidOperation>& operations, PlanPricing& pricing) {
    // Ids are looked up before anything is appended, and the value map is written only at the very
    // end. If a conversion fails midway, the map is unchanged, but operations appended for earlier
    // inputs remain; AppliedPlanUndo can remove them.
    const std::vector<MidValueId> current = planned_inputs(operation, values);
    const std::vector<OperandRequirement>& requirements = plan.requirements.inputs;
    // Bounds every per-input list below, so that inputs, requirements and claims can share one
    // index.
    const std::size_t paired = std::min(current.size(), requirements.size());
    std::vector<MidValueId> inputs;
    std::vector<TensorType> source_types;
    std::vector<TensorType> input_types;
    inputs.reserve(paired);
    source_types.reserve(paired);
    input_types.reserve(paired);
    for (std::size_t i = 0; i < paired; ++i) {
        // Tells whether this input appended anything. Without it, operations.back() could belong
        // to an earlier input or operation, or not exist at all.
        const std::size_t appended_from = operations.size();
        const MidValueId converted =
            ZELK_TRY(ensure_format(current[i], requirements[i].format,
                                   requirements[i].materialization, operation.id, costs, state,
                                   operations, pricing.rearrangements(i)));
        MidValueId source = converted;
        // A rearrangement read slice by slice is priced with the consumer's transition.
        if (operations.size() > appended_from && reads_slices(operations.back())) {
            // The consumer's price covers this step, since it receives the type from before the
            // rearrangement as the source. If a rearrangement from value 7 to 8 cost 40 cycles, it
            // now shows 0, the source type is that of 7 and the input type that of 8. Only this
            // last operation is cleared; a cast ahead of it keeps its cost.
            operations.back().metrics.cost.cycles = 0;
            operations.back().metrics.cost.exchange_cycles = 0;
            source = operations.back().inputs[0];
        }
        source_types.push_back(state.get(source).tensor_type);
        input_types.push_back(state.get(converted).tensor_type);
        inputs.push_back(converted);
    }

    const MidValueId result = state.value(
        operation.results[0], TensorType(output_shape, plan.requirements.output.format));
    const TensorType& result_type = state.get(result).tensor_type;

    const OperatorPrice price = pricing.price(plan, source_types, input_types, result_type);
    std::uint64_t cycles = price.cycles;
    std::uint64_t exchange_cycles = price.exchange_cycles;

    std::vector<std::optional<Claim>> found(paired);
    for (std::size_t i = 0; i < paired; ++i)
        found[i] =
            claim_of(i, current[i], inputs[i], single_use_inputs, requirements[i], operations);
    // A key view without a value view, or the reverse, is not lowered: both
    // producers then write their outputs.
    if (plan.dispatch.get_if<OperatorDispatch::Attention>() != nullptr && paired == 3 &&
        !attention_views_pair(found[1].has_value(), found[2].has_value())) {
        found[1].reset();
        found[2].reset();
    }
    // Keeps one slot per input, empty where nothing is claimed, so that positions match the
    // operation's inputs.
    std::vector<std::optional<DeferredInputPlan>> claims(paired);
    for (std::size_t i = 0; i < paired; ++i) {
        const auto& claim = found[i];
        if (!claim.has_value()) continue;
        // The claim's offer still points into `operations`, so this loop must run before the new
        // operation is appended.
        const auto [view_cycles, view_exchange_cycles] = pricing.claimed_view(
            *claim->offer, state.get(claim->plan.source).tensor_type,
            state.get(claim->plan.producer).tensor_type, input_types[i], plan.dispatch);
        // Saturating keeps a huge total at the maximum; wrapping around would make a very costly
        // plan look cheap.
        cycles = support::saturating_add(cycles, view_cycles);
        exchange_cycles = support::saturating_add(exchange_cycles, view_exchange_cycles);
        claims[i] = claim->plan;
    }

    // Traced before a deferred output sets the cycles to zero, so the trace shows the full cost,
    // claimed views included.
    if (pricing.traces()) trace_costs(operation, plan, input_types, result_type, cycles);

    const ExchangeFootprint& footprint = price.footprint;
    const MemoryEstimate& memory = price.memory;

    if (plan.deferred_output.has_value()) {
        // The cycles move into the offer, where a claiming consumer reads them. An operator of 900
        // cycles with a claimed view of 50 offers 950 and shows 0 itself, so the work is not
        // counted in both places. Footprint and memory stay on the operation.
        plan.deferred_output->unfused_cost = CostEstimate{
            .cycles = cycles, .exchange_cycles = exchange_cycles, .exchange_footprint = footprint};
        cycles = 0;
        exchange_cycles = 0;
    }
    // Replaces whatever deferred inputs the plan came with, and has to happen before the plan is
    // moved into the operation.
    plan.deferred_inputs = std::move(claims);

    operations.push_back(MidOperation{
        .source = operation.id,
        .inputs = std::move(inputs),
        .results = {result},
        .kind = std::move(plan),
        .conversion_plan = std::nullopt,
        .metrics = {.cost = {.cycles = cycles,
                             .exchange_cycles = exchange_cycles,
                             .exchange_footprint = footprint},
                    .memory = memory},
    });
    // Done last, so later operations that read this result find the new value. An earlier mapping
    // is overwritten, which is why AppliedPlanUndo saves it.
    values[operation.results[0]] = result;
    return {};
}

}  // namespace

std::expected<void, ConversionGeometryError> apply_selected_plan(
    const Operation& operation, const TensorShape& output_shape, OperatorPlan plan,
    const std::vector<bool>& single_use_inputs, const cost::CostModel& costs,
    std::map<ValueId, MidValueId>& values, LoweringState& state,
    std::vector<MidOperation>& operations, const RearrangementPriceCache* prices, bool log_costs,
    const OperatorPriceCache* operator_prices) {
    // The pricing lives for this one call only, while the caches it points to are the caller's and
    // can carry prices between applications.
    PricedPlan pricing(costs, prices, operator_prices, log_costs);
    return apply_plan(operation, output_shape, std::move(plan), single_use_inputs, costs, values,
                      state, operations, pricing);
}

std::optional<std::uint32_t> apply_unpriced_plan(
    const Operation& operation, const TensorShape& output_shape, OperatorPlan plan,
    const std::vector<bool>& single_use_inputs, const cost::CostModel& costs,
    std::map<ValueId, MidValueId>& values, LoweringState& state,
    std::vector<MidOperation>& operations, std::uint32_t wide_inputs,
    const RearrangementPriceCache* prices, const OperatorPriceCache* operator_prices) {
    UnpricedPlan pricing(costs, wide_inputs, prices, operator_prices);
    const auto applied = apply_plan(operation, output_shape, std::move(plan), single_use_inputs,
                                    costs, values, state, operations, pricing);
    // A missing route is treated as a broken invariant here, whereas apply_selected_plan returns
    // it to the caller. An absent result thus has one meaning: an input beyond bit 31 could have
    // taken the wide route.
    if (!applied.has_value()) {
        support::fail_invariant(
            fmt::format("unpriced plan of operation {} found no route", operation.id));
    }
    return pricing.open();
}

AppliedPlanUndo::AppliedPlanUndo(const Operation& operation,
                                 const std::map<ValueId, MidValueId>& values,
                                 const LoweringState& state,
                                 const std::vector<MidOperation>& operations)
    : operations_(operations.size()), values_(state.values.size()) {
    // Only the first result is recorded, matching the single mapping that apply_plan writes. An
    // operation without results leaves the value map out of the undo.
    if (!operation.results.empty()) {
        result_ = operation.results[0];
        if (const auto found = values.find(*result_); found != values.end()) {
            // Left empty when the result had no mapping, which tells restore to erase the entry
            // instead of resetting it.
            previous_ = found->second;
        }
    }
    for (const ValueId input : operation.inputs) {
        const auto found = values.find(input);
        // An input without a planned value is skipped rather than treated as an error. Layouts are
        // saved just for automatic inputs, because cutting the lists back to size cannot undo a
        // change made to a value that already existed.
        if (found == values.end() || !state.automatic_inputs.contains(found->second)) continue;
        automatic_.emplace_back(found->second, state.get(found->second).tensor_type.format.layout);
    }
}

void AppliedPlanUndo::restore(std::map<ValueId, MidValueId>& values, LoweringState& state,
                              std::vector<MidOperation>& operations) const {
    // Cuts back to the recorded length: with 10 operations before and 13 after, the last three go.
    // This relies on the application having only appended, with the earlier entries still in their
    // places.
    if (operations.size() > operations_) {
        operations.erase(operations.begin() + static_cast<std::ptrdiff_t>(operations_),
                         operations.end());
    }
    if (state.values.size() > values_) {
        state.values.erase(state.values.begin() + static_cast<std::ptrdiff_t>(values_),
                           state.values.end());
        // Ids are positions: every value registered since has an id from `values_` on.
        const auto first = MidValueId::from_index(static_cast<std::uint32_t>(values_));
        state.parameter_values.erase(state.parameter_values.lower_bound(first),
                                     state.parameter_values.end());
        state.automatic_inputs.erase(state.automatic_inputs.lower_bound(first),
                                     state.automatic_inputs.end());
    }
    for (const auto& [id, layout] : automatic_) {
        // These ids existed before the application, so they lie below the cut and can still be
        // indexed. Inserting an id that is still in the set changes nothing, and an input used
        // twice just gets the same layout written twice.
        state.automatic_inputs.insert(id);
        state.values[id.index()].tensor_type.format.layout = layout;
    }
    if (!result_.has_value()) return;
    if (previous_.has_value()) {
        values[*result_] = *previous_;
    } else {
        values.erase(*result_);
    }
}

}  // namespace zelk::codegen::mid
