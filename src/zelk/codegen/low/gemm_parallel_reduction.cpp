// The packed reduction of a parallel-reduction GEMM. Elements move in stored
// order throughout, so the packed slots, the accumulators and the final copy
// agree element by element whatever the partial layout's order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/codegen/low/gemm_parallel.hpp"
#include "zelk/codegen/low/shards.hpp"
#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {

namespace {

namespace log = support::log;

// Plans how partial products become final sums, then appends that plan to the tiles' work lists.
// For each region of partials and each output shard overlapping it, the planning pass allocates
// three buffers on the output's tile: two that take turns as accumulator and one that receives
// partials from the exchange. Transfers, copies and kernel runs collect per stage in a
// ReductionWork, and the work lists stay untouched until every region has passed its checks. The
// second pass then emits the stages in order, because each stage's kernel reads what the previous
// one wrote.
constexpr std::string_view log_target = "zelk_codegen::low";

// Multiplies the stored widths, padding included, in the caller's type T, so an oversized product
// fails as IdOverflow instead of wrapping. An extent whose physical end lies before its start is
// rejected as an invalid plan.
template <class T>
std::expected<T, LowLoweringError> stored_elements(const TensorRegion& region) {
    T elements = 1;
    for (const ShardExtent& extent : region) {
        const auto width = support::checked_sub(extent.physical_end, extent.start);
        if (!width) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        const auto product = support::checked_mul(elements, static_cast<T>(*width));
        if (!product) return std::unexpected(LowLoweringError::IdOverflow{});
        elements = *product;
    }
    return elements;
}

// Logical and physical end are both `end`, so a slot has no padding and neighbouring slots meet
// exactly.
ShardView slot_view(LowShardId remote, std::uint32_t start, std::uint32_t end) {
    return {remote, TensorRegion{{0, start, end, end}}};
}

// The work of one reduction, gathered per stage before anything is appended.
struct ReductionWork {
    // Indexed by stage; each map goes from a source view to the views that receive it.
    std::vector<TransferMap> transfers;
    // The outer index is the stage, and each run is paired with the tile that executes it.
    std::vector<std::vector<std::pair<std::uint16_t, KernelRun>>> runs;
    // Local copies that fill the first accumulator; they are emitted only in stage 0.
    TileCopies seed_copies;
    TileCopies result_copies;
    // Counts region and output shard overlaps, for the debug log only.
    std::uint64_t roots = 0;
};

}  // namespace

std::expected<LowShardId, LowLoweringError> push_packed_buffer(LoweringState& state,
                                                               std::uint16_t tile,
                                                               std::uint32_t elements,
                                                               Precision precision,
                                                               ShardDefinition definition) {
    return state.push_shard(LowShard{
        .id = {},
        .tile = tile,
        .tensor_type = TensorType(TensorShape{elements}, precision,
                                  Layout::row_major(TensorTiling::replicated(1))),
        .extents = TensorRegion{{0, 0, elements, elements}},
        .definition = definition,
    });
}

std::expected<void, LowLoweringError> lower_packed_reduction(
    LoweringState& state, const PackedReduction& reduction, const PartialGroups& partials,
    std::span<const LowShardId> output_shards, const OperatorRequirements& requirements,
    std::span<TileWorkList> tiles) {
    // At least two partitions guarantee a nonzero divisor below, at least one stage, and a
    // nonempty contributor list once its size has been matched.
    if (reduction.inner_partitions < 2)
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    // Streamed staging receives one partial per stage, the other staging all of them at once. With
    // 4 inner partitions that gives 3 stages of 1 partial, or 1 stage of 3.
    const std::uint32_t remote_per_stage =
        reduction.staging == ReductionStaging::Streamed ? 1u : reduction.inner_partitions - 1u;
    const std::uint32_t stages =
        support::div_ceil<std::uint32_t>(reduction.inner_partitions - 1u, remote_per_stage);

    ReductionWork work;
    work.transfers.resize(stages);
    work.runs.resize(stages);
    const WorkProvenance kernel_provenance{reduction.source, reduction.result,
                                           WorkReason::OperatorKernel{}};
    const KernelRequirements kernel_requirements = KernelRequirements::Operator{requirements};

    for (const auto& [region, contributors] : partials) {
        // The stage count and the final buffer follow the inner partitions:
        // any other number of partials would sum into the wrong buffer.
        if (contributors.size() != reduction.inner_partitions)
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        // All partials of a group share the region's stored box, so the first one's extents stand
        // for the whole group.
        const ShardView& complete = contributors.front().second;
        const auto expected = ZELK_TRY(stored_elements<std::uint64_t>(complete.extents));
        std::uint64_t covered = 0;

        for (const LowShardId output_id : output_shards) {
            const std::uint16_t tile = state.shard(output_id).tile;
            const auto overlap =
                intersect_extents_with_shared_padding(state.shard(output_id).extents, complete.extents);
            if (!overlap) continue;
            const auto n = ZELK_TRY(stored_elements<std::uint32_t>(*overlap));
            // An overlap must hold a nonzero multiple of 8 f16 elements, that is, whole 16-byte
            // units.
            if (n == 0 || n % 8 != 0) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
            const auto sum = support::checked_add<std::uint64_t>(covered, n);
            if (!sum) return std::unexpected(LowLoweringError::IdOverflow{});
            covered = *sum;

            // Checking this product also covers `slot * n` below, since slot stays under
            // remote_per_stage.
            const auto remote_elements = support::checked_mul(n, remote_per_stage);
            if (!remote_elements) return std::unexpected(LowLoweringError::IdOverflow{});
            const auto initial = ZELK_TRY(push_packed_buffer(
                state, tile, n, Precision::f16(), ShardDefinition::Staging{}));
            const auto remote = ZELK_TRY(push_packed_buffer(
                state, tile, *remote_elements, Precision::f16(), ShardDefinition::ExchangeStaging{}));
            const auto result = ZELK_TRY(push_packed_buffer(
                state, tile, n, Precision::f16(), ShardDefinition::Staging{}));

            // The seed is the partial that starts the accumulator. One already on this tile is
            // preferred, as it needs no exchange; otherwise index 0 is used and travels with the
            // stage 0 transfers.
            std::size_t seed = 0;
            for (std::size_t index = 0; index < contributors.size(); ++index) {
                if (contributors[index].first == tile) {
                    seed = index;
                    break;
                }
            }
            const ShardView seed_source{contributors[seed].second.shard, *overlap};
            if (contributors[seed].first == tile) {
                ZELK_TRY(append_span_copies(state, seed_source, state.full_view(initial), tile,
                                            work.seed_copies));
            } else {
                work.transfers[0][seed_source].push_back(state.full_view(initial));
            }

            // Deals the non-seed partials into stages and slots. With 4 contributors, seed 1 and n
            // = 8, partials 0, 2 and 3 land at [0, 8), [8, 16) and [16, 24) of stage 0, or, when
            // streamed, each at [0, 8) of stages 0, 1 and 2.
            std::size_t chunk = 0;
            std::uint32_t slot = 0;
            for (std::size_t index = 0; index < contributors.size(); ++index) {
                if (index == seed) continue;
                const std::uint32_t start = slot * n;
                work.transfers[chunk][ShardView{contributors[index].second.shard, *overlap}]
                    .push_back(slot_view(remote, start, start + n));
                if (++slot == remote_per_stage) {
                    slot = 0;
                    ++chunk;
                }
            }

            const std::size_t remote_count = contributors.size() - 1;
            for (std::size_t k = 0; k < stages; ++k) {
                const std::size_t first = k * remote_per_stage;
                const std::size_t length =
                    std::min<std::size_t>(remote_per_stage, remote_count - first);
                // The two buffers swap roles each stage, so a kernel never writes the accumulator
                // it is reading: stage 0 sums initial into result, stage 1 result into initial.
                const LowShardId accumulator = k % 2 == 0 ? initial : result;
                const LowShardId stage_result = k % 2 == 0 ? result : initial;
                work.runs[k].emplace_back(
                    tile,
                    KernelRun(kernel_provenance,
                              TileKernelSpec::ReductionSum{static_cast<std::uint16_t>(length + 1)},
                              {KernelOperand{{state.full_view(accumulator)}},
                               KernelOperand{{state.full_view(remote)}}},
                              state.full_view(stage_result), kernel_requirements));
            }

            // Must match the parity used above: the last stage is stages - 1, so 1 or 3 stages end
            // in result and 2 end in initial.
            const LowShardId final_buffer = stages % 2 == 0 ? initial : result;
            ZELK_TRY(append_span_copies(state, state.full_view(final_buffer),
                                        ShardView{output_id, *overlap}, tile, work.result_copies));
            ++work.roots;
        }
        // The overlaps must add up to the region's stored element count, so a region with no
        // overlapping output, or one counted twice through replicated outputs, is rejected.
        if (covered != expected) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    }

    const WorkProvenance phase_provenance{reduction.source, reduction.result,
                                          WorkReason::OperatorInputs{}};
    // The remote buffer is reused by every stage, so kernel k has to be appended before transfer k
    // + 1 overwrites its input. Seed copies come ahead of the first kernel, which reads them.
    for (std::size_t k = 0; k < stages; ++k) {
        ZELK_TRY(state.append_physical_phase(std::move(work.transfers[k]), phase_provenance, tiles));
        if (k == 0) {
            for (auto& [tile, copy] : work.seed_copies)
                ZELK_TRY(state.append_local_copy(tiles, tile, std::move(copy)));
        }
        for (auto& [tile, run] : work.runs[k])
            ZELK_TRY(state.append_kernel(tiles, tile, std::move(run)));
    }
    // Comes after all stages, because only then does the final buffer hold the full sum.
    for (auto& [tile, copy] : work.result_copies)
        ZELK_TRY(state.append_local_copy(tiles, tile, std::move(copy)));

    log::event(log::Level::Debug, log_target, "materialized packed parallel reduction",
               log::field("reduction_roots", work.roots));
    return {};
}

}  // namespace zelk::codegen::low
