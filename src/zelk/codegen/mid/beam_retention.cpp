/*
 * Ranks the children of a beam search step and keeps a limited number of them. Each child is
 * reduced to a FutureBeamState, and children compete on cycles and memory only within the front of
 * their state, where none may dominate another. ParetoBeam::add files children one at a time:
 * rank() only reads, while file() alone changes the fronts and counters. Then retain() uses the
 * beam up: it sorts the survivors of all fronts by cycles and picks among them for distinct
 * formats first, low memory second and plain speed last. retain_pareto_beam runs the same steps
 * over a list of finished branches.
 */
#include "zelk/codegen/mid/beam_retention.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>

#include "zelk/codegen/mid/deferred_accounting.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/hash.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::mid {

namespace {

// Storage groups renumbered in order of first lookup.
class StorageClasses {
  public:
    // Keeps which values share storage but drops the group ids, which may differ between branches
    // that are otherwise alike. Groups 17, 4, 17 become 0, 1, 0, and so do groups 9, 30, 9 of
    // another branch. This works only if branches are read in the same order.
    std::uint32_t of(MidValueId group) {
        const auto [entry, added] = classes_.try_emplace(group, next_);
        if (added) {
            // Going on would wrap the counter to 0 and make two unrelated groups look like one.
            if (next_ == std::numeric_limits<std::uint32_t>::max()) {
                support::fail_invariant("future beam state outgrew 32-bit storage classes");
            }
            ++next_;
        }
        return entry->second;
    }

  private:
    std::map<MidValueId, std::uint32_t> classes_;
    std::uint32_t next_ = 0;
};

// The pointer leads into the producing operation's plan, so an offer is usable only while the
// branch's operations stay in place.
struct Offer {
    MidValueId source;
    const DeferredOutputPlan* plan = nullptr;
};

// The offer of `producer` (the last operation whose first result is the
// value, if any) over one of its inputs, if any.
std::optional<Offer> offer_of(const MidOperation* producer) {
    if (producer == nullptr) return std::nullopt;
    const OperatorPlan* plan = producer->operator_plan();
    if (plan == nullptr || !plan->deferred_output.has_value()) return std::nullopt;
    const DeferredOutputPlan& offer = *plan->deferred_output;
    // A source index beyond the inputs counts as no offer, which also keeps the access below
    // within bounds.
    if (offer.source_input >= producer->inputs.size()) return std::nullopt;
    return Offer{producer->inputs[offer.source_input], &offer};
}

// A future origin the branch holds, with its value's last producer.
struct HeldOrigin {
    ValueId origin;
    MidValueId id;
    // Stays null when no operation has the value as its first result. It points into the branch's
    // operation list, so the list must not change while it is in use.
    const MidOperation* producer = nullptr;
};

// The future origins `branch` holds, ascending. Ranking asks this of every
// child: the producers are found in one pass over the operations from the
// back, where one pass per origin read the long operation list again each time.
std::vector<HeldOrigin> held_origins(const BeamBranch& branch,
                                     const std::set<ValueId>& future_origins) {
    std::vector<HeldOrigin> held;
    // The set is ordered, so the entries come out in the same order for each branch. Storage class
    // numbers and the comparison of states both rest on that.
    for (const ValueId origin : future_origins) {
        const auto mapped = branch.values.find(origin);
        if (mapped != branch.values.end()) held.push_back({origin, mapped->second, nullptr});
    }
    // Counts the entries still without a producer, so the scan can stop early. A value that has
    // none makes it run through the whole list.
    std::size_t unfound = held.size();
    for (auto it = branch.operations.rbegin(); it != branch.operations.rend() && unfound > 0;
         ++it) {
        if (it->results.empty()) continue;
        const MidValueId result = it->results.front();
        // No early exit here: two origins may map to the same value, and both need the producer.
        for (HeldOrigin& entry : held) {
            // Walking from the back meets the last producer first, and the null test keeps an
            // earlier one from replacing it.
            if (entry.producer == nullptr && entry.id == result) {
                entry.producer = &*it;
                --unfound;
            }
        }
    }
    return held;
}

// Takes the order compatibility and the axis structure in place of the full layout, so formats
// that differ only in what those two leave out give equal entries and count as one kind in
// choose().
FutureFormatEntry entry(ValueId origin, FutureFormatRole role, const TensorFormat& format) {
    return FutureFormatEntry{.origin = origin,
                             .role = role,
                             .precision = format.precision,
                             .order = element_order_compatibility(format.layout.order),
                             .memory_class = format.layout.memory_class,
                             .axes = axis_structure(format.layout.tiling)};
}

using Measure = std::uint64_t MemoryPeaks::*;
// The order is a priority: choose() goes through these from the top and stops once the width is
// reached, so a narrow beam may serve only the first few.
constexpr std::array<Measure, 6> MEMORY_MEASURES = {
    &MemoryPeaks::standard,
    &MemoryPeaks::interleaved,
    &MemoryPeaks::total,
    &MemoryPeaks::maximum_standard_allocation,
    &MemoryPeaks::standard_contiguous_overflow,
    &MemoryPeaks::exchange_rows,
};

// Indexes into `survivors` (sorted by cycles) of the at most `width` chosen
// ones, in ascending order; counts the representatives chosen for diversity.
std::set<std::size_t> choose(const std::vector<RankedChild*>& survivors, std::size_t width,
                             std::uint64_t& representatives) {
    std::set<std::size_t> chosen;
    // When everything fits there is nothing to weigh up, and no child is counted as a
    // representative.
    if (survivors.size() <= width) {
        for (std::size_t i = 0; i < survivors.size(); ++i) chosen.insert(i);
        return chosen;
    }
    // The survivors are sorted by cycles, so the first child seen with a list of formats is the
    // fastest with it. With lists A, A, B, C and a width of 3 this picks 0, 2 and 3 and passes
    // over 1, although 1 is no slower than 2.
    std::set<std::vector<FutureFormatEntry>> seen;
    for (std::size_t i = 0; i < survivors.size() && chosen.size() < width; ++i) {
        if (seen.insert(survivors[i]->compatibility).second) {
            chosen.insert(i);
            ++representatives;
        }
    }
    // With a width of 1 or more the fastest child is in already, since its list is the first one
    // seen.
    chosen.insert(0);
    for (const Measure measure : MEMORY_MEASURES) {
        if (chosen.size() >= width) break;
        std::size_t best = 0;
        for (std::size_t i = 1; i < survivors.size(); ++i) {
            // Equal memory is decided by fewer cycles; if those are equal too, the strict
            // comparison below keeps the lower index.
            const auto key = [&](std::size_t index) {
                const PlanMetrics<MemoryPeaks>& objective = survivors[index]->objective;
                return std::pair(objective.memory.*measure, objective.cost.cycles);
            };
            if (key(i) < key(best)) best = i;
        }
        // The best child for a measure may have been chosen before. It then takes no further place
        // and is not counted again.
        if (chosen.insert(best).second) ++representatives;
    }
    // Places still free go to the fastest children left; inserting an index that is already chosen
    // changes nothing.
    for (std::size_t i = 0; i < survivors.size() && chosen.size() < width; ++i) chosen.insert(i);
    return chosen;
}

}  // namespace

namespace {

// Children with equal states are treated as interchangeable from here on, and one may be dropped
// for the other on cycles and memory alone. Whatever a later step can react to therefore has to be
// in the state: a missing property would let a child lose to one that behaves differently later.
FutureBeamState future_state_of(const BeamBranch& branch, std::span<const HeldOrigin> held,
                                const RegionPlanningConstraints& constraints) {
    const LoweringState& state = branch.state;
    StorageClasses classes;
    FutureBeamState future;
    struct Remembered {
        ValueId origin;
        MidValueId offered;
        Offer offer;
    };
    // Offers wait until all held values are in, so the held values get their storage classes first
    // and the claims are worked out only when there is an offer.
    std::vector<Remembered> offers;
    for (const auto& [origin, id, producer] : held) {
        const MidValue& value = state.get(id);
        // An origin without an entry counts as one copy.
        const auto copies = constraints.allocation_copies.find(origin);
        future.values.push_back(FutureValueState{
            .origin = origin,
            .tensor_type = value.tensor_type,
            .automatic_input = state.automatic_inputs.contains(id),
            .parameter = state.parameter_values.contains(id),
            .allocation_copies = copies == constraints.allocation_copies.end() ? 1 : copies->second,
            .storage_class = classes.of(value.storage_group),
        });
        if (const auto offer = offer_of(producer)) {
            offers.push_back({origin, id, *offer});
        }
    }
    // Claims matter only to offers, which few branches hold.
    const std::set<MidValueId> claims =
        offers.empty() ? std::set<MidValueId>{} : deferred_claims(branch.operations);
    for (const Remembered& remembered : offers) {
        const MidValueId source_id = remembered.offer.source;
        // The source need not be a held value itself. Using the same `classes` as the loop above
        // still shows when it shares storage with one.
        const MidValue& source = state.get(source_id);
        future.deferred.push_back(FutureDeferredState{
            .origin = remembered.origin,
            .source_type = source.tensor_type,
            .source_automatic_input = state.automatic_inputs.contains(source_id),
            .source_parameter = state.parameter_values.contains(source_id),
            .source_storage_class = classes.of(source.storage_group),
            .transform = remembered.offer.plan->transform,
            .unfused_cost = remembered.offer.plan->unfused_cost,
            .claimed = claims.contains(remembered.offered),
        });
    }
    // A pair counts as unsatisfied both when the formats differ and when either value is not held.
    // Pairs stay in the order of the constraints, so equal branches give equal lists.
    for (const auto& [first, second] : constraints.required_equal_formats) {
        const auto a = branch.values.find(first);
        const auto b = branch.values.find(second);
        const bool satisfied =
            a != branch.values.end() && b != branch.values.end() &&
            state.get(a->second).tensor_type.format == state.get(b->second).tensor_type.format;
        future.equal_formats_satisfied.emplace_back(first, second, satisfied);
    }
    return future;
}

// One entry for each held origin, followed by a second one for the source where its producer makes
// an offer. This list only spreads the choice over different formats; which child dominates which
// is decided under the finer FutureBeamState.
std::vector<FutureFormatEntry> compatibility_of(const BeamBranch& branch,
                                                std::span<const HeldOrigin> held) {
    std::vector<FutureFormatEntry> entries;
    for (const auto& [origin, id, producer] : held) {
        entries.push_back(
            entry(origin, FutureFormatRole::Value, branch.state.get(id).tensor_type.format));
        if (const auto offer = offer_of(producer)) {
            entries.push_back(entry(origin, FutureFormatRole::DeferredSource,
                                    branch.state.get(offer->source).tensor_type.format));
        }
    }
    return entries;
}

}  // namespace

FutureBeamState future_beam_state(const BeamBranch& branch, const std::set<ValueId>& future_origins,
                                  const RegionPlanningConstraints& constraints) {
    return future_state_of(branch, held_origins(branch, future_origins), constraints);
}

// Equal states hash alike because the fields are read in a fixed order. Different states may still
// collide, so the hash can speed up a lookup but cannot replace comparing the states.
std::uint64_t future_beam_state_hash(const FutureBeamState& state) {
    using support::hash_combine;
    const auto type_hash = [](std::uint64_t hash, const TensorType& type) {
        hash = hash_combine(hash, type.shape.hash());
        hash = hash_combine(hash, type.format.precision.hash());
        return hash_combine(hash, type.format.layout.hash());
    };
    // Each list's length goes in ahead of its elements, so the end of one list cannot be mistaken
    // for the start of the next.
    std::uint64_t hash = hash_combine(support::hash_seed, state.values.size());
    for (const FutureValueState& value : state.values) {
        hash = hash_combine(hash, value.origin.index());
        hash = type_hash(hash, value.tensor_type);
        // Packs four fields into one word: the storage class in bits 0 to 31, the parameter flag
        // in bit 32, the automatic flag in bit 33 and the copies from bit 34 up. A parameter with
        // one copy and class 5 gives 2^34 + 2^32 + 5.
        hash = hash_combine(hash, std::uint64_t{value.allocation_copies} << 34 |
                                      std::uint64_t{value.automatic_input} << 33 |
                                      std::uint64_t{value.parameter} << 32 | value.storage_class);
    }
    hash = hash_combine(hash, state.deferred.size());
    for (const FutureDeferredState& deferred : state.deferred) {
        // The transform and the unfused cost are not mixed in, so states that differ only in those
        // share a hash.
        hash = hash_combine(hash, deferred.origin.index());
        hash = type_hash(hash, deferred.source_type);
        // The same packing as for values, with the claimed flag in bit 34 where the copies were.
        hash = hash_combine(hash, std::uint64_t{deferred.claimed} << 34 |
                                      std::uint64_t{deferred.source_automatic_input} << 33 |
                                      std::uint64_t{deferred.source_parameter} << 32 |
                                      deferred.source_storage_class);
    }
    hash = hash_combine(hash, state.equal_formats_satisfied.size());
    for (const auto& [first, second, satisfied] : state.equal_formats_satisfied) {
        // The first index goes in the high half, so the pairs (1, 2) and (2, 1) give different
        // words.
        hash = hash_combine(hash, std::uint64_t{first.index()} << 32 | second.index());
        hash = hash_combine(hash, satisfied ? 1 : 0);
    }
    return hash;
}

std::vector<FutureFormatEntry> future_format_compatibility(
    const BeamBranch& branch, const std::set<ValueId>& future_origins) {
    return compatibility_of(branch, held_origins(branch, future_origins));
}

// Estimates the cycles needed to bring the first value of each pair to the format of the second.
// rank() adds this to a child's score, so a branch that has not yet met a required equality does
// not look cheaper than it is.
std::uint64_t format_equality_cost(const BeamBranch& branch,
                                   std::span<const std::pair<ValueId, ValueId>> pairs,
                                   const cost::CostModel& costs) {
    std::uint64_t cycles = 0;
    for (const auto& [first, second] : pairs) {
        const auto a = branch.values.find(first);
        const auto b = branch.values.find(second);
        // A pair with a value the branch does not hold costs nothing here, although the future
        // state lists it as unsatisfied.
        if (a == branch.values.end() || b == branch.values.end()) continue;
        const TensorType& x = branch.state.get(a->second).tensor_type;
        const TensorType& y = branch.state.get(b->second).tensor_type;
        if (x.format.precision != y.format.precision) {
            // A saturating sum stays at the largest value, where a wrapped one would turn a huge
            // cost into a tiny one.
            cycles = support::saturating_add(cycles, costs.cast_cycles(x, y.format.precision));
        }
        // Charged on top of a cast when both differ. The conversion is priced at the second
        // value's precision, the one the first value has after the cast.
        if (x.format.layout != y.format.layout) {
            cycles = support::saturating_add(
                cycles, costs
                            .layout_conversion_cost(x.shape, y.format.precision, x.format.layout,
                                                    y.format.layout)
                            .cycles);
        }
    }
    return cycles;
}

// Only each branch's index and peak memory go into the beam as its source. The branches wait in
// the vector, and those kept are moved out at the end.
RetainedBeam retain_pareto_beam(std::vector<BeamBranch> branches,
                                const std::set<ValueId>& future_origins,
                                const RegionPlanningConstraints& constraints,
                                const cost::CostModel& costs, std::size_t width) {
    ParetoBeam beam(future_origins, constraints, costs);
    for (std::size_t i = 0; i < branches.size(); ++i) {
        beam.add(branches[i], ChildSource{.parent = i,
                                          .plan = nullptr,
                                          .branch = std::nullopt,
                                          .peak_memory = branches[i].peak_memory});
    }
    RetainedChildren kept = std::move(beam).retain(width);
    RetainedBeam retained{.branches = {},
                          .pareto_dominated = kept.pareto_dominated,
                          .equivalent = kept.equivalent,
                          .diversity_representatives = kept.diversity_representatives};
    retained.branches.reserve(kept.children.size());
    for (const ChildSource& child : kept.children) {
        // Each index was filed once and is chosen at most once, so no branch is moved from twice.
        retained.branches.push_back(std::move(branches[child.parent]));
    }
    return retained;
}

void ParetoBeam::add(const BeamBranch& child, ChildSource&& source) {
    ChildRank ranked = rank(child);
    file(std::move(ranked), std::move(source));
}

// Does the costly part of add() without touching the fronts. The producers are looked up once and
// shared by the state and the format list, where calling the two public functions would scan the
// operations twice.
ChildRank ParetoBeam::rank(const BeamBranch& child) const {
    const std::vector<HeldOrigin> held = held_origins(child, future_origins_);
    FutureBeamState key = future_state_of(child, held, constraints_);
    // Has to come before the return statement, whose first initialiser moves the key away.
    const std::uint64_t key_hash = future_beam_state_hash(key);
    return ChildRank{
        .key = std::move(key),
        .key_hash = key_hash,
        .cycles = support::saturating_add(
            deferred_aware_branch_score(child, future_origins_),
            format_equality_cost(child, constraints_.required_equal_formats, costs_)),
        .compatibility = compatibility_of(child, held),
    };
}

// The objective joins the cycles from the rank with the peak memory from the source, so both must
// describe the same child.
void ParetoBeam::file(ChildRank rank, ChildSource source) {
    const PlanMetrics<MemoryPeaks> objective{.cost = {.cycles = rank.cycles},
                                             .memory = source.peak_memory};
    // Counts dropped children too, so the number is a child's place in the order of filing and
    // later settles ties in cycles.
    const std::size_t order = added_++;
    std::vector<RankedChild>& kept =
        fronts_[FrontKey{.state = std::move(rank.key), .hash = rank.key_hash}];
    // The first of several equal children stays. Testing for this ahead of dominance counts the
    // later ones as equivalent.
    if (std::ranges::any_of(kept, [&](const RankedChild& k) { return k.objective == objective; })) {
        ++equivalent_;
        return;
    }
    if (std::ranges::any_of(
            kept, [&](const RankedChild& k) { return k.objective.dominates(objective); })) {
        ++pareto_dominated_;
        return;
    }
    // Reached only when the newcomer is sure to stay. It may push out several children at once,
    // and each adds to the count. Afterwards no child in the front equals or dominates another,
    // which is what the two tests above rely on for the next one.
    pareto_dominated_ +=
        std::erase_if(kept, [&](const RankedChild& k) { return objective.dominates(k.objective); });
    kept.push_back(RankedChild{.source = std::move(source),
                               .objective = objective,
                               .compatibility = std::move(rank.compatibility),
                               .order = order});
}

// Callable only on an rvalue because it moves the chosen sources out of the fronts, which leaves
// the beam spent.
RetainedChildren ParetoBeam::retain(std::size_t width) && {
    RetainedChildren retained{.children = {},
                              .pareto_dominated = pareto_dominated_,
                              .equivalent = equivalent_,
                              .diversity_representatives = 0};
    // Ranked in place: a child holds a plan or a whole branch, too much to move
    // for a sort. Orders are distinct, so the order is fully determined.
    std::vector<RankedChild*> survivors;
    for (auto& [key, kept] : fronts_) {
        // These pointers lead into the vectors of the fronts and stay valid because nothing is
        // filed from here on.
        for (RankedChild& k : kept) survivors.push_back(&k);
    }
    // Equal cycles are settled by filing order, so the result does not depend on the order in
    // which the fronts are visited.
    std::ranges::sort(survivors, {}, [](const RankedChild* ranked) {
        return std::pair(ranked->objective.cost.cycles, ranked->order);
    });

    const std::set<std::size_t> chosen =
        choose(survivors, width, retained.diversity_representatives);
    retained.children.reserve(chosen.size());
    // The indexes ascend, so the children come out fastest first, whatever reason each was chosen
    // for.
    for (const std::size_t i : chosen) retained.children.push_back(std::move(survivors[i]->source));
    return retained;
}

}  // namespace zelk::codegen::mid

namespace mid = zelk::codegen::mid;

fmt::format_context::iterator fmt::formatter<mid::FutureValueState>::format(
    const mid::FutureValueState& value, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "FutureValueState {{ origin: {}, tensor_type: {}, automatic_input: {}, "
                          "parameter: {}, allocation_copies: {}, storage_class: {} }}",
                          value.origin, value.tensor_type, value.automatic_input, value.parameter,
                          value.allocation_copies, value.storage_class);
}

fmt::format_context::iterator fmt::formatter<mid::FutureDeferredState>::format(
    const mid::FutureDeferredState& value, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(),
        "FutureDeferredState {{ origin: {}, source_type: {}, source_automatic_input: {}, "
        "source_parameter: {}, source_storage_class: {}, transform: {}, unfused_cost: {}, "
        "claimed: {} }}",
        value.origin, value.source_type, value.source_automatic_input, value.source_parameter,
        value.source_storage_class, value.transform, value.unfused_cost, value.claimed);
}

// fmt::join prints the elements through the two formatters above. The equality triples are written
// out by hand in the loop.
fmt::format_context::iterator fmt::formatter<mid::FutureBeamState>::format(
    const mid::FutureBeamState& value, fmt::format_context& ctx) const {
    auto out = fmt::format_to(ctx.out(), "FutureBeamState {{ values: [{}], deferred: [{}], ",
                              fmt::join(value.values, ", "), fmt::join(value.deferred, ", "));
    out = fmt::format_to(out, "equal_formats_satisfied: [");
    bool first = true;
    for (const auto& [a, b, satisfied] : value.equal_formats_satisfied) {
        // The separator goes before each triple except the first, so an empty list prints as []
        // and no comma trails.
        out = fmt::format_to(out, "{}({}, {}, {})", first ? "" : ", ", a, b, satisfied);
        first = false;
    }
    return fmt::format_to(out, "] }}");
}
