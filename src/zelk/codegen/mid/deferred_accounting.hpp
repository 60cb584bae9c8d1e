#pragma once

// Who pays for a deferred output. An offering operation records no cycles; a
// consumer that claims the offer pays a deferred-input price instead, and an
// offer nobody claims is charged to its own operation in the end.

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/mid/records.hpp"

namespace zelk::codegen::mid {

// The offered values that some operator of `operations` reads through a claim.
[[nodiscard]] std::set<MidValueId> deferred_claims(std::span<const MidOperation> operations);

// The branch's recorded cycles plus the unfused cycles of every offer that is
// unclaimed and can no longer be claimed: its origin is not among
// `future_consumers`, the graph values later operations may still read.
[[nodiscard]] std::uint64_t deferred_aware_branch_score(const BeamBranch& branch,
                                                        const std::set<ValueId>& future_consumers);

// Gives every operation whose offer stayed unclaimed its full unfused cost back.
void restore_unclaimed_deferred_costs(std::vector<MidOperation>& operations);

}  // namespace zelk::codegen::mid
