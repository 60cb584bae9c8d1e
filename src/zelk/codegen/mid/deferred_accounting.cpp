/*
 * Settles which operation carries the cycles of a deferred output. Both the branch score and the
 * final cost restore first gather the set of claimed values, then check each offer against it, an
 * offer being known by its operation's first result. Scoring leaves the branch as it is, while
 * restoring rewrites costs in place.
 */
#include "zelk/codegen/mid/deferred_accounting.hpp"

#include "zelk/support/checked.hpp"

namespace zelk::codegen::mid {

namespace {

// The offer of an operator operation with a result, or null.
const DeferredOutputPlan* offer_of(const MidOperation& operation) {
    const OperatorPlan* plan = operation.operator_plan();
    if (plan == nullptr || !plan->deferred_output.has_value() || operation.results.empty()) {
        return nullptr;
    }
    return &*plan->deferred_output;
}

}  // namespace

std::set<MidValueId> deferred_claims(std::span<const MidOperation> operations) {
    std::set<MidValueId> claims;
    for (const MidOperation& operation : operations) {
        const OperatorPlan* plan = operation.operator_plan();
        if (plan == nullptr) continue;
        for (const auto& claim : plan->deferred_inputs) {
            if (claim.has_value()) claims.insert(claim->producer);
        }
    }
    return claims;
}

std::uint64_t deferred_aware_branch_score(const BeamBranch& branch,
                                          const std::set<ValueId>& future_consumers) {
    const std::set<MidValueId> claims = deferred_claims(branch.operations);
    std::uint64_t score = 0;
    for (const MidOperation& operation : branch.operations) {
        // Sums stick at the maximum instead of wrapping, since a wrapped score would make a very
        // costly branch look cheap.
        score = support::saturating_add(score, operation.metrics.cost.cycles);
        const DeferredOutputPlan* offer = offer_of(operation);
        if (offer == nullptr) continue;
        const MidValueId offered = operation.results.front();
        // Claims hold mid-level ids but `future_consumers` holds graph ids, so the second test
        // goes through the value's origin.
        if (claims.contains(offered) ||
            future_consumers.contains(branch.state.get(offered).origin)) {
            continue;
        }
        score = support::saturating_add(score, offer->unfused_cost.cycles);
    }
    return score;
}

void restore_unclaimed_deferred_costs(std::vector<MidOperation>& operations) {
    const std::set<MidValueId> claims = deferred_claims(operations);
    for (MidOperation& operation : operations) {
        const DeferredOutputPlan* offer = offer_of(operation);
        if (offer == nullptr || claims.contains(operation.results.front())) continue;
        // Replaces the whole cost, not just the cycles, and leaves the memory metrics alone. It
        // assigns rather than adds, so a second run changes nothing.
        operation.metrics.cost = offer->unfused_cost;
    }
}

}  // namespace zelk::codegen::mid
