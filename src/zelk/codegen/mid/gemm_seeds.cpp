/*
 * Generates the starting GEMM plans for a given tile count. The tile count is factored into every
 * rows x columns result grid; each grid is combined with the permitted precisions and weight
 * placements, and each of those with the precision's output-column blocks. One-column plans with a
 * single stored copy of the weights follow at the end. Both plan builders share the same operator,
 * dispatch and requirement helpers, and the small per-precision support functions decide which
 * combinations are skipped. Plans are appended in generation order and a repeat is dropped, so the
 * loop order determines the order of the result.
 */
#include "zelk/codegen/mid/gemm_seeds.hpp"

#include <algorithm>
#include <array>

#include "zelk/support/checked.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::mid {
namespace {

constexpr std::uint32_t GEMM_ALIGNMENT = 32;
// Used as the inner block and default output-column block of the grids, and as the threshold below
// which a column block counts as small.
constexpr std::uint32_t SEED_BLOCK = 64;
// Has to equal what `gemm_left_access_tail` returns for F16, because the split placement uses it
// directly instead of asking that function.
constexpr std::uint32_t F16_SPLIT_TAIL = 16;

// These arrays have static storage because `amp_output_column_blocks` returns spans over them.
// Their element order is the order in which seeds are generated.
constexpr std::array<std::uint32_t, 1> SINGLE_BLOCK = {64};
constexpr std::array<std::uint32_t, 3> F16_BLOCKS = {64, 128, 32};

MidOperator::Gemm gemm_operator(const GemmOptions& options, Precision precision) {
    return {options, precision, gemm_accumulation_precision(precision)};
}

// The access tail and the slice materialization apply to the left operand alone. The
// distinct-elements requirement pairs the output with input 0; the weights are not part of it.
OperatorRequirements gemm_requirements(const TensorFormat& left, std::uint32_t left_tail,
                                       const TensorFormat& weights, const TensorFormat& output) {
    return {
        .inputs = {OperandRequirement(left, GEMM_ALIGNMENT)
                       .with_access_tail(left_tail)
                       .with_materialization(OperandMaterialization::DispatchSlices),
                   OperandRequirement(weights, GEMM_ALIGNMENT)},
        .output = OperandRequirement(output, GEMM_ALIGNMENT),
        .output_aliasing = OutputAliasing::Fresh{},
        .memory_space = MemorySpaceRequirements{}.with_distinct_elements(
            {MemoryOperand::Output{}, MemoryOperand::Input{0}}),
    };
}

// A linear search by full plan equality: the first occurrence keeps its position and a later equal
// plan is discarded.
void push_unique(std::vector<OperatorPlan>& plans, OperatorPlan plan) {
    if (std::find(plans.begin(), plans.end(), plan) == plans.end())
        plans.push_back(std::move(plan));
}

// One combination still to be expanded into column blocks, with the left access tail already
// looked up for its precision.
struct SeedPlacement {
    Precision precision;
    std::uint32_t tail = 0;
    AmpWeightPlacement weights;
};

}  // namespace

std::optional<std::uint32_t> gemm_left_access_tail(Precision precision) {
    switch (precision.kind()) {
        case Precision::Kind::F8F143:
            return std::nullopt;
        case Precision::Kind::F16:
            return 16;
        case Precision::Kind::F32:
            return 32;
    }
    // Reached when the kind matches no case; it then counts as unsupported, like F8F143.
    return std::nullopt;
}

bool gemm_supports_weight_memory(Precision precision, MemoryClass memory_class) {
    switch (precision.kind()) {
        case Precision::Kind::F8F143:
            return false;
        case Precision::Kind::F16:
            return true;
        case Precision::Kind::F32:
            return memory_class == MemoryClass::Standard;
    }
    return false;
}

// F8F143 also gets the single block here; seeding excludes it earlier through its missing access
// tail.
std::span<const std::uint32_t> amp_output_column_blocks(Precision precision) {
    if (precision.kind() == Precision::Kind::F16) return F16_BLOCKS;
    return SINGLE_BLOCK;
}

AccumulationPrecision gemm_accumulation_precision(Precision precision) {
    return precision.kind() == Precision::Kind::F32 ? AccumulationPrecision::F32
                                                    : AccumulationPrecision::F16;
}

OperatorDispatch blocked_gemm_dispatch(const MidOperator& op, const GemmGeometry& geometry) {
    const auto* gemm = op.get_if<MidOperator::Gemm>();
    // This call must not return, since `gemm` is dereferenced right after it.
    if (gemm == nullptr) support::fail_invariant("blocked GEMM dispatch requires a GEMM operator");
    return OperatorDispatch::BlockedGemm{BlockedGemmPlan{
        .kernel = {gemm->multiply, gemm->accumulate, GemmWeightLoad::Standard},
        .geometry = geometry,
    }};
}

OperatorPlan amp_grid_gemm_plan(const GemmOptions& options, Precision precision,
                                std::uint32_t left_tail, const GemmGeometry& geometry,
                                AmpWeightPlacement weights) {
    const MidOperator op = gemm_operator(options, precision);
    const std::uint16_t rows = geometry.result.rows;
    const std::uint16_t columns = geometry.result.columns;
    const std::uint16_t tiles = geometry.result.tile_count();
    // An inner block that does not fit 16 bits becomes 0 instead of wrapping to some other
    // plausible size.
    const std::uint16_t inner =
        support::checked_narrow<std::uint16_t>(geometry.block.inner).value_or(0);
    const std::uint32_t block = geometry.block.output_columns;
    const GridOrder order = geometry.order;

    const Layout left = Layout::amp_left_grid(inner, tiles, rows, columns, order);
    // No copies for no inner partitions: the storage layout then has no tiles
    // and the plan supports nothing.
    const std::uint16_t copies = weights.inner_partitions == 0
                                     ? 0
                                     : static_cast<std::uint16_t>(rows / weights.inner_partitions);
    // The comparison is by value, so `sharded(1, Standard)` takes the replicated branch too. Other
    // placements are stored with `copies` = rows / inner partitions: on 4 rows, 1 partition gives
    // 4 copies, 2 give 2 and 4 give 1. The division truncates, so the partition count should
    // divide the rows, as the counts chosen by the seed loop do.
    const Layout weight_layout =
        weights == AmpWeightPlacement::resident(MemoryClass::Standard)
            ? Layout::block_major_matrix_grid(inner, block, tiles, rows, columns, order)
            : Layout::block_major_matrix_storage(inner, block, columns, weights.inner_partitions,
                                                 copies, weights.memory_class);
    const Layout output = precision.kind() == Precision::Kind::F16
                              ? Layout::amp_left_result_grid(block, tiles, rows, columns, order)
                              : Layout::amp_output_grid(block, tiles, rows, columns, order);
    return OperatorPlan::candidate(
        op, blocked_gemm_dispatch(op, geometry),
        gemm_requirements({precision, left}, left_tail, {precision, weight_layout},
                          {precision, output}),
        std::nullopt);
}

OperatorPlan amp_gemm_plan(const GemmOptions& options, Precision precision, std::uint16_t inner,
                           std::uint32_t left_tail, std::uint32_t output_columns,
                           std::uint16_t tile_count) {
    const MidOperator op = gemm_operator(options, precision);
    const GemmGeometry geometry{
        .block = {inner, output_columns},
        .orientation = GemmOrientation::Normal,
        .result = {tile_count, 1},
        .order = GridOrder::ColumnsFast,
        .distribution = GemmDistribution::OutputStationary{},
    };
    const Layout output = precision.kind() == Precision::Kind::F16
                              ? Layout::amp_left_result(tile_count)
                              : Layout::amp_output(tile_count);
    // The weights are split into `tile_count` column partitions with one inner partition and one
    // copy, whereas a one-column grid plan replicates resident standard weights over its rows.
    // With `output_columns` 128 the dispatch geometry says 128 while the weight blocks stay at 64.
    return OperatorPlan::candidate(
        op, blocked_gemm_dispatch(op, geometry),
        gemm_requirements(
            {precision, Layout::amp_left(inner, tile_count)}, left_tail,
            {precision, Layout::block_major_matrix_storage(inner, SEED_BLOCK, tile_count, 1, 1,
                                                           MemoryClass::Standard)},
            {precision, output}),
        std::nullopt);
}

std::vector<OperatorPlan> gemm_seed_plans_for_tile_count(
    const GemmOptions& options, std::uint16_t tile_count,
    const config::PlannerSearchDomain& domain) {
    const std::span<const Precision> precisions = domain.precisions(config::OperatorClass::Gemm);
    const std::vector<MemoryClass>& classes = domain.weight_memory_classes;
    // The split placement is added outside the loops over the domain's precisions and memory
    // classes, so both permissions have to be checked here.
    const bool split_in_two =
        domain.permits_precision(config::OperatorClass::Gemm, Precision::f16()) &&
        domain.permits_weight_memory(MemoryClass::Interleaved);

    std::vector<OperatorPlan> plans;
    std::vector<SeedPlacement> placements;
    // Widest grids come first: 6 tiles give 1 x 6, 2 x 3, 3 x 2 and 6 x 1 (rows x columns).
    // Non-divisors are skipped, which keeps rows * columns equal to the tile count. A tile count
    // of 0 produces no grid.
    for (std::uint32_t columns = tile_count; columns >= 1; --columns) {
        if (tile_count % columns != 0) continue;
        const auto rows = static_cast<std::uint16_t>(tile_count / columns);
        const GemmGeometry grid{
            .block = {SEED_BLOCK, SEED_BLOCK},
            .orientation = GemmOrientation::Normal,
            .result = {rows, static_cast<std::uint16_t>(columns)},
            .order = GridOrder::ColumnsFast,
            .distribution = GemmDistribution::OutputStationary{},
        };

        // The vector is reused across grids, and `add_placements` appends to it, so without
        // clearing it placements of the previous grid would be expanded again.
        placements.clear();
        const auto add_placements = [&](std::uint16_t inner_partitions) {
            for (const Precision precision : precisions) {
                const std::optional<std::uint32_t> tail = gemm_left_access_tail(precision);
                if (!tail) continue;
                for (const MemoryClass memory_class : classes) {
                    if (!gemm_supports_weight_memory(precision, memory_class)) continue;
                    placements.push_back(
                        {precision, *tail,
                         AmpWeightPlacement::sharded(inner_partitions, memory_class)});
                }
            }
        };
        add_placements(1);
        // With one row this would repeat the call above, since `rows` is then 1.
        if (rows >= 2) add_placements(rows);
        // Two rows are excluded because splitting by `rows` already gives two partitions. The
        // first case is therefore 4 rows, and 6 rows yield partition counts 1, 6 and 2, the last
        // with 3 copies.
        if (rows >= 3 && rows % 2 == 0 && split_in_two) {
            placements.push_back({Precision::f16(), F16_SPLIT_TAIL,
                                  AmpWeightPlacement::sharded(2, MemoryClass::Interleaved)});
        }

        for (const SeedPlacement& placement : placements) {
            for (const std::uint32_t block : amp_output_column_blocks(placement.precision)) {
                // Of the F16 blocks 64, 128 and 32, this drops 32 unless the weights are
                // interleaved with one inner partition. Such a placement yields three plans, other
                // F16 placements two before staging variants.
                if (block < SEED_BLOCK &&
                    placement.weights != AmpWeightPlacement::resident(MemoryClass::Interleaved))
                    continue;
                GemmGeometry geometry = grid;
                geometry.block.output_columns = block;
                OperatorPlan plan = amp_grid_gemm_plan(options, placement.precision, placement.tail,
                                                       geometry, placement.weights);
                // F16 with standard weights gets a second plan that differs in the weights' local
                // staging. The copy must be taken before `plan` is moved into the list, and it is
                // pushed afterwards so that the unmodified plan comes first.
                std::optional<OperatorPlan> staged;
                if (placement.precision.kind() == Precision::Kind::F16 &&
                    placement.weights.memory_class == MemoryClass::Standard) {
                    staged = plan;
                    staged->requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
                }
                push_unique(plans, std::move(plan));
                if (staged) push_unique(plans, std::move(*staged));
            }
        }
    }

    // `amp_gemm_plan` stores its weights in standard memory, so the whole group depends on that
    // class being permitted. F16 adds blocks 64 and 128, F32 adds 64, and the small block 32 is
    // skipped.
    if (domain.permits_weight_memory(MemoryClass::Standard)) {
        for (const Precision precision : precisions) {
            const std::optional<std::uint32_t> tail = gemm_left_access_tail(precision);
            if (!tail) continue;
            for (const std::uint32_t block : amp_output_column_blocks(precision)) {
                if (block < SEED_BLOCK) continue;
                push_unique(
                    plans, amp_gemm_plan(options, precision, SEED_BLOCK, *tail, block, tile_count));
            }
        }
    }
    return plans;
}

}  // namespace zelk::codegen::mid

fmt::format_context::iterator fmt::formatter<zelk::codegen::mid::AmpWeightPlacement>::format(
    const zelk::codegen::mid::AmpWeightPlacement& value, fmt::format_context& ctx) const {
    // Doubled braces print as single literal ones, giving output such as `AmpWeightPlacement {
    // inner_partitions: 2, ... }`.
    return fmt::format_to(ctx.out(),
                          "AmpWeightPlacement {{ inner_partitions: {}, memory_class: {} }}",
                          value.inner_partitions, value.memory_class);
}
