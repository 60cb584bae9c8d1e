// Kernel runs, local copies and repeats enter the program here: each gets the
// next id of its list and a work item on the tile that executes it.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::low {

namespace {

// Returns a reference into the caller's span, so a push on the result changes the caller's list. A
// tile past the end goes to `fail_invariant` instead of coming back as a `LowLoweringError`.
TileWorkList& work_list(std::span<TileWorkList> tiles, std::uint16_t tile) {
    if (tile >= tiles.size())
        support::fail_invariant(
            fmt::format("tile {} has no work list among {}", tile, tiles.size()));
    return tiles[tile];
}

// A matrix-unit output keeps its batch axes inside one kernel call.
bool is_matrix_unit_output(const LoweringState& state, const ShardView& output) {
    // An output whose shard is not in the state counts as no matrix-unit output, which leaves it
    // open to splitting.
    if (output.shard.index() >= state.shards.size()) return false;
    const auto order = state.shards[output.shard.index()].tensor_type.format.layout.order.amp_order();
    // `TransposedOutput` is not among these orders, so a batched GEMM with such an output is
    // split.
    return order == AmpOrder::Left || order == AmpOrder::Output;
}

}  // namespace

// A GEMM whose output has axes before its last two is cut into one run per index of those axes.
// All pieces are built before the first is appended, so a split that fails leaves the program and
// the tile as they were.
std::expected<void, LowLoweringError> LoweringState::append_kernel(std::span<TileWorkList> tiles,
                                                                   std::uint16_t tile,
                                                                   KernelRun run) {
    if (run.kernel().get_if<TileKernelSpec::Gemm>() != nullptr && run.output.extents.size() > 2 &&
        !is_matrix_unit_output(*this, run.output)) {
        // One coordinate per leading output axis: an output of 2x3x16x16 gets two coordinates and
        // splits into six runs.
        std::vector<std::uint32_t> coordinates(run.output.extents.size() - 2, 0);
        std::vector<KernelRun> runs;
        ZELK_TRY(split_gemm_matrices(run, 0, coordinates, runs));
        // A split into one matrix gains nothing, so the run is then appended as it came, its
        // extents untouched. The same happens when an empty leading axis gives no matrices.
        if (runs.size() >= 2) {
            for (KernelRun& matrix : runs) ZELK_TRY(append_single_kernel(tiles, tile, std::move(matrix)));
            return {};
        }
    }
    return append_single_kernel(tiles, tile, std::move(run));
}

std::expected<void, LowLoweringError> LoweringState::append_single_kernel(
    std::span<TileWorkList> tiles, std::uint16_t tile, KernelRun run) {
    const WorkProvenance& provenance = run.metadata->provenance;
    // Candidates are positions in `kernel_metadata`, grouped by operation and value so that a new
    // run is compared with few entries.
    std::vector<std::size_t>& candidates =
        kernel_metadata_index[std::pair(provenance.operation, provenance.value)];
    bool pooled = false;
    for (const std::size_t position : candidates) {
        const auto& metadata = kernel_metadata[position];
        // The pointers are compared first: pieces split from one run already share their metadata
        // and skip the full comparison.
        if (metadata != run.metadata && *metadata != *run.metadata) continue;
        run.metadata = metadata;
        pooled = true;
        break;
    }
    if (!pooled) {
        // The size must be read before the push, since it is the position the new entry is about
        // to take.
        candidates.push_back(kernel_metadata.size());
        kernel_metadata.push_back(run.metadata);
    }
    // The id is the run's position, so it is taken before the push. If none can be made, neither
    // the run list nor the tile's work changes.
    const auto id = ZELK_TRY(id_at<KernelRunId>(kernel_runs.size()));
    kernel_runs.push_back(std::move(run));
    work_list(tiles, tile).work.push_back(TileWork::kernel(id));
    return {};
}

std::expected<void, LowLoweringError> LoweringState::append_fill_zero(
    std::span<TileWorkList> tiles, LowShardId shard_id, WorkProvenance provenance) {
    // The shard itself names the tile that runs the fill, so the caller passes none.
    const LowShard& target = shard(shard_id);
    const std::uint16_t tile = target.tile;
    OperatorRequirements requirements{{},
                                      OperandRequirement(target.tensor_type.format, 8),
                                      OutputAliasing::Fresh{},
                                      {}};
    KernelRun run(std::move(provenance), TileKernelSpec::FillZero{}, {}, full_view(shard_id),
                  KernelRequirements::Operator{std::move(requirements)});
    return append_kernel(tiles, tile, std::move(run));
}

std::expected<void, LowLoweringError> LoweringState::append_local_copy(
    std::span<TileWorkList> tiles, std::uint16_t tile, LocalCopy copy) {
    // With `placement_only` set, a copy that repeats the tile's latest work item raises that
    // record's count and adds no item. Only the last item is looked at, so equal copies with other
    // work between them stay apart and the order of work is kept.
    if (placement_only) {
        const std::vector<TileWork>& work = work_list(tiles, tile).work;
        if (!work.empty() && work.back().kind() == TileWork::Kind::LocalCopy &&
            fold_repeated_copy(local_copies[work.back().local_copy_id().index()], copy))
            return {};
    }
    const auto id = ZELK_TRY(id_at<LocalCopyId>(local_copies.size()));
    local_copies.push_back(copy);
    work_list(tiles, tile).work.push_back(TileWork::local_copy(id));
    return {};
}

bool LoweringState::fold_repeated_copy(LocalCopy& previous, const LocalCopy& copy) const {
    // Only `source` and `destination` must match; the previous record keeps its own values for the
    // other fields. The count is tested by subtraction because the sum could wrap: with 4294967290
    // held and 10 to add, the limit is 4294967285, so the fold is refused and the caller records a
    // new copy.
    if (!placement_only || previous.source != copy.source ||
        previous.destination != copy.destination ||
        previous.stands_for > std::numeric_limits<std::uint32_t>::max() - copy.stands_for)
        return false;
    previous.stands_for += copy.stands_for;
    return true;
}

std::expected<void, LowLoweringError> LoweringState::append_repeat(std::span<TileWorkList> tiles,
                                                                   std::uint16_t tile,
                                                                   RepeatRun repeat) {
    const auto id = ZELK_TRY(id_at<RepeatRunId>(repeat_runs.size()));
    repeat_runs.push_back(std::move(repeat));
    work_list(tiles, tile).work.push_back(TileWork::repeat(id));
    return {};
}

WorkProvenance operation_provenance(const MidOperation& operation, const MidOperationKind& kind) {
    WorkProvenance provenance{operation.source, std::nullopt, WorkReason::OperatorKernel{}};
    // Only the first result is named; an operation without results keeps an empty value.
    if (!operation.results.empty()) provenance.value = operation.results.front();
    if (kind.get_if<MidOperationKind::CastPrecision>() != nullptr) {
        provenance.reason = WorkReason::PrecisionCast{};
    } else if (kind.get_if<MidOperationKind::Rearrange>() != nullptr) {
        provenance.reason = WorkReason::LayoutRearrangement{};
    } else if (kind.get_if<MidOperationKind::Repeat>() != nullptr) {
        provenance.reason = WorkReason::Repeat{};
    }
    return provenance;
}

// Recurses one leading axis per level, with `coordinates` already sized to their number. The last
// leading axis varies fastest, so axes of 2 and 3 give (0,0), (0,1), (0,2), (1,0) and so on. After
// an error `runs` may hold some of the matrices.
std::expected<void, LowLoweringError> split_gemm_matrices(const KernelRun& run, std::size_t axis,
                                                          std::vector<std::uint32_t>& coordinates,
                                                          std::vector<KernelRun>& runs) {
    if (axis < coordinates.size()) {
        if (axis >= run.output.extents.size())
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        const ShardExtent extent = run.output.extents[axis];
        // A padded batch axis is refused, as its stored indices past `logical_end` would become
        // matrices of their own.
        if (extent.logical_end != extent.physical_end)
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        for (std::uint32_t c = extent.start; c < extent.physical_end; ++c) {
            coordinates[axis] = c;
            ZELK_TRY(split_gemm_matrices(run, axis + 1, coordinates, runs));
        }
        return {};
    }
    // Narrowing works on a copy, because `run` is needed whole for the next coordinates.
    KernelRun matrix = run;
    ZELK_TRY(narrow_gemm_matrix_view(matrix.output, coordinates));
    for (KernelOperand& operand : matrix.inputs)
        for (ShardView& view : operand.views) ZELK_TRY(narrow_gemm_matrix_view(view, coordinates));
    runs.push_back(std::move(matrix));
    return {};
}

// Matches the view's leading axes to the last coordinates, so an input may have fewer batch axes
// than the output. On an error, axes already visited stay narrowed, so callers should drop the
// view.
std::expected<void, LowLoweringError> narrow_gemm_matrix_view(
    ShardView& view, std::span<const std::uint32_t> coordinates) {
    const std::size_t rank = view.extents.size();
    const std::size_t leading = rank > 2 ? rank - 2 : 0;
    // This also keeps the subtraction in the index below from wrapping.
    if (coordinates.size() < leading)
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    for (std::size_t i = 0; i < leading; ++i) {
        ShardExtent& extent = view.extents[i];
        // An axis of length one is broadcast: it serves every coordinate and stays as it is.
        if (extent.physical_end - extent.start == 1) continue;
        // With coordinates {1, 2} and a 3x16x16 view, `leading` is 1 and the index is 2 - 1 + 0 =
        // 1, so the view is narrowed to its matrix 2.
        const std::uint32_t c = coordinates[coordinates.size() - leading + i];
        if (c < extent.start || c >= extent.physical_end)
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        extent.start = c;
        extent.logical_end = c + 1;
        extent.physical_end = c + 1;
    }
    return {};
}

}  // namespace zelk::codegen::low
