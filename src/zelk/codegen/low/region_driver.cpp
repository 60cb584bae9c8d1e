/*
 * Lowers the operations of one region into per-tile work lists. Each operation is offered to the
 * two deferral checks first and is lowered by its kind only when neither takes it. Operators are
 * then routed further by the dispatch in their plan, and kinds other than operators and repeats go
 * to the conversion path. One `LoweringState` is passed through all of these calls and carries the
 * shards and exchange phases from one operation to the next. Checkpoints are appended straight
 * after the work they follow, so the order of the calls is the order in the lists.
 */
#include "zelk/codegen/low/region_driver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/low/attention_flash.hpp"
#include "zelk/codegen/low/attention_materialized.hpp"
#include "zelk/codegen/low/conversions.hpp"
#include "zelk/codegen/low/deferred_outputs.hpp"
#include "zelk/codegen/low/dispatch_views.hpp"
#include "zelk/codegen/low/gemm_blocked.hpp"
#include "zelk/codegen/low/pointwise.hpp"
#include "zelk/codegen/low/repeat.hpp"
#include "zelk/codegen/low/split_heads.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {

namespace {

namespace log = support::log;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "zelk_codegen::low";

// The steady clock does not run backwards, so the difference is not negative and fits the unsigned
// result. Parts of a millisecond are cut off: 900 microseconds count as 0.
std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Empty for an operation without a source; such an operation is still lowered, but it gets no
// checkpoint.
std::optional<std::uint32_t> source_index(const MidOperation& operation) {
    if (!operation.source) return std::nullopt;
    return operation.source->index();
}

// Conversion is the fallback for every kind that is neither an operator nor a repeat, so a new
// kind ends up there unless it gets a branch here.
std::expected<void, LowLoweringError> lower_by_kind(LoweringState& state,
                                                    const MidOperation& operation,
                                                    std::span<TileWorkList> tiles) {
    if (operation.kind.get_if<MidOperationKind::Operator>() != nullptr)
        return lower_operator(state, operation, tiles);
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>())
        return lower_repeat(state, operation, *repeat, tiles);
    return lower_conversion(state, operation, operation.kind, tiles);
}

}  // namespace

// On an error the lists built so far are dropped, but nothing is rolled back in `state`, which
// keeps what earlier operations added.
std::expected<std::vector<TileWorkList>, LowLoweringError> lower_region(
    LoweringState& state, std::span<const MidOperation> operations,
    std::span<const MidValueId> retained_values, bool checkpoints) {
    std::vector<TileWorkList> tiles;
    tiles.reserve(state.tile_count);
    // Every tile gets a list, even if it stays empty, so that position and tile number agree.
    for (std::uint16_t tile = 0; tile < state.tile_count; ++tile) tiles.push_back({tile, {}});
    // Local to the call, so the first checkpoint of every region has breakpoint 0.
    std::uint8_t breakpoint = 0;

    for (std::size_t position = 0; position < operations.size(); ++position) {
        const MidOperation& operation = operations[position];
        const Clock::time_point start = Clock::now();
        // An error from either deferral check returns at once and without the error event that a
        // failed lowering logs.
        if (ZELK_TRY(defer_fused_output(state, operation, operations, retained_values, tiles))) {
            log::event(log::Level::Info, log_target, "deferred fused-operator materialization",
                       log::field("operation", position),
                       log::field("source", source_index(operation)),
                       log::field("elapsed_ms", elapsed_ms(start)));
            // Skipping the rest also skips the checkpoint and leaves `breakpoint` as it was. If
            // the second of three sourced operators is deferred, the first gets 0 and the third
            // gets 1.
            continue;
        }
        // Null at the last operation, where there is no successor to look at.
        const MidOperation* next =
            position + 1 < operations.size() ? &operations[position + 1] : nullptr;
        if (ZELK_TRY(defer_conversion(state, operation, next, operations, retained_values))) {
            log::event(log::Level::Info, log_target, "deferred low-level conversion",
                       log::field("operation", position),
                       log::field("source", source_index(operation)),
                       log::field("elapsed_ms", elapsed_ms(start)));
            continue;
        }

        // The result is tested by hand so that the failure can be logged with its operation before
        // the same error is returned.
        const auto lowered = lower_by_kind(state, operation, tiles);
        if (!lowered) {
            log::event(log::Level::Error, log_target, "failed to lower mid operation to tile work",
                       log::field("operation", position),
                       log::field("source", source_index(operation)),
                       log::field("kind", operation.kind), log::field("inputs", operation.inputs),
                       log::field("results", operation.results),
                       log::field("error", lowered.error()));
            return std::unexpected(lowered.error());
        }

        // Conversions get no checkpoint, even when they carry a source.
        const bool checkpointed = operation.kind.get_if<MidOperationKind::Operator>() != nullptr ||
                                  operation.kind.get_if<MidOperationKind::Repeat>() != nullptr;
        if (checkpoints && checkpointed && operation.source) {
            append_checkpoint(tiles, *operation.source, breakpoint);
            // Flips only after a checkpoint was appended, so consecutive checkpoints in a region
            // alternate 0, 1, 0 whatever lies between them.
            breakpoint = breakpoint == 0 ? 1 : 0;
        }
        // The shard and phase counts are running totals of `state`, not what this operation added.
        log::event(log::Level::Info, log_target, "lowered mid operation to tile work",
                   log::field("operation", position), log::field("source", source_index(operation)),
                   log::field("elapsed_ms", elapsed_ms(start)),
                   log::field("shards", state.shards.size()),
                   log::field("exchange_phases", state.phases.size()));
    }
    return tiles;
}

std::expected<void, LowLoweringError> lower_operator(LoweringState& state,
                                                     const MidOperation& operation,
                                                     std::span<TileWorkList> tiles) {
    // Null for an operation of another kind, such as a cast, which is reported as a missing plan.
    const OperatorPlan* plan = operation.operator_plan();
    if (plan == nullptr) return std::unexpected(LowLoweringError::MissingOperatorPlan{});
    if (const auto* pointwise = plan->dispatch.get_if<OperatorDispatch::Pointwise>())
        return lower_pointwise(state, operation, pointwise->kernel, pointwise->input_mapping,
                               plan->requirements, tiles);
    if (const auto* gemm = plan->dispatch.get_if<OperatorDispatch::BlockedGemm>())
        return lower_blocked_gemm(state, operation, gemm->plan, plan->requirements, tiles);
    if (const auto* attention = plan->dispatch.get_if<OperatorDispatch::Attention>()) {
        // Only flash blocking takes the blocked path; any other blocking is lowered as
        // materialized attention.
        if (attention->plan.blocking.get_if<AttentionBlocking::Flash>() != nullptr)
            return lower_blocked_attention(state, operation, attention->plan, plan->requirements,
                                           tiles);
        return lower_materialized_attention(state, operation, attention->plan, plan->requirements,
                                            tiles);
    }
    // Head splitting is handed the operator itself instead of the plan's requirements.
    if (plan->dispatch.get_if<OperatorDispatch::SplitHeads>() != nullptr)
        return lower_split_heads(state, operation, plan->op, tiles);
    // Reached when the plan's dispatch is none of the four handled above.
    return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
}

void append_checkpoint(std::span<TileWorkList> tiles, OperationId operation,
                       std::uint8_t breakpoint) {
    // Tiles that got no work from the operation receive the checkpoint too, so all lists show the
    // same sequence of checkpoints.
    for (TileWorkList& list : tiles) list.work.push_back(TileWork::checkpoint(operation, breakpoint));
}

}  // namespace zelk::codegen::low
