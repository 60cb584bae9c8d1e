#include "zelk/codegen/mid/pointwise_plans.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/codegen/layout/broadcast.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::codegen::mid {
namespace {

constexpr std::uint64_t GRAIN_BYTES = 8;
constexpr std::uint32_t POINTWISE_ALIGNMENT = 8;

// "A multiple of 0" is 0 itself, so an empty row length divides nothing else.
bool is_multiple(std::uint64_t value, std::uint64_t of) {
    return of == 0 ? value == 0 : value % of == 0;
}

// Tiles a = 1 .. t - 1 of the linear split of `grains` grains whose first
// element does not start a row.
std::uint64_t mid_row_starts(std::uint64_t grains, std::uint64_t grain, std::uint64_t row_length,
                             std::uint16_t tiles) {
    const std::uint64_t base = grains / tiles;
    const std::uint64_t extra = grains % tiles;
    std::uint64_t count = 0;
    for (std::uint64_t tile = 1; tile < tiles; ++tile) {
        const std::uint64_t first_grain = tile * base + std::min(tile, extra);
        if (!is_multiple(first_grain * grain, row_length)) ++count;
    }
    return count;
}

// Tile counts that no other count dominates (at least as many tiles and at
// most as many mid-row starts, one of them strictly), in increasing order.
std::vector<std::uint16_t> undominated_tile_counts(
    const std::map<std::uint16_t, std::uint64_t>& starts) {
    std::vector<std::uint16_t> kept;
    for (const auto& [tiles, count] : starts) {
        const bool dominated = std::any_of(starts.begin(), starts.end(), [&](const auto& other) {
            return other.first >= tiles && other.second <= count &&
                   (other.first > tiles || other.second < count);
        });
        if (!dominated) kept.push_back(tiles);
    }
    return kept;
}

std::optional<std::vector<TensorRegion>> shard_regions(const TensorShape& shape,
                                                       const Layout& layout) {
    const auto resolved = layout.resolve(shape);
    if (!resolved) return std::nullopt;
    std::vector<TensorRegion> regions;
    for (ResolvedShard& shard : resolved->shard_extents())
        regions.push_back(std::move(shard.extents));
    return regions;
}

// Whether the result alone, in `format`, leaves the operator no room on a
// tile: its largest shard and the standard reservation exceed the budget or
// the tile. `plan_fits_operator_memory` counts the result's largest shard in
// every pointwise plan's peak and refuses any such plan, so it is not made:
// asking where a broadcast operand is read would list the shards of a result
// that may reach billions of elements.
bool result_exceeds_tile(const TensorShape& output, const TensorFormat& format,
                         const config::PipelineConfig& config) {
    const std::uint64_t result = estimate::maximum_shard_bytes(TensorType(output, format));
    const std::uint64_t tile =
        std::min(config.tile_memory_budget_bytes, config.target.memory_constraints().total_bytes);
    return support::saturating_add(result, config.standard_memory_reservation_bytes) > tile;
}

// Row pieces a tile of a linear layout may hold. Linear ownership cuts a
// tile's grains at every row, and each piece is a shard of its own with its own
// kernel run: over narrow rows (x [N, 2] on the board) that is one shard per
// row, millions of them, which the tiles cannot hold and plan search cannot
// list. A few hundred cover every tile of a flat layout over rows of a
// practical width; a tensor of narrower rows is left to a row-split format.
constexpr std::uint64_t MAXIMUM_TILE_ROW_PIECES = 256;

// Whether `format` cuts some tile of `output` into more row pieces than a
// tile may hold, counted without listing them.
bool exceeds_tile_row_pieces(const TensorShape& output, const TensorFormat& format) {
    const auto resolved = format.layout.resolve(output);
    if (!resolved ||
        !std::holds_alternative<ResolvedOwnership::Linear>(resolved->ownership().value))
        return false;
    for (std::uint16_t tile = 0; tile < resolved->tile_count(); ++tile) {
        const std::optional<LinearRowPieces> pieces = resolved->linear_row_pieces(tile);
        if (!pieces) continue;
        const std::uint64_t count =
            support::saturating_add(pieces->whole_rows, pieces->last != 0 ? 2 : 1);
        if (count > MAXIMUM_TILE_ROW_PIECES) return true;
    }
    return false;
}

// The format a broadcast operand is read in: the result's, when its shards
// there hold the piece every result shard reads, else the whole operand on
// each of the result's tiles (a pointwise plan keeps one tile group).
TensorFormat broadcast_operand_format(const TensorShape& operand, const TensorShape& output,
                                      const TensorFormat& format) {
    const auto sources = shard_regions(operand, format.layout);
    const auto results = shard_regions(output, format.layout);
    if (!sources || !results || broadcast_sources_cover(operand, *sources, *results)) return format;
    return {format.precision,
            Layout::row_major(TensorTiling::replicated(format.layout.tiling.tile_count))};
}

OperatorPlan pointwise_plan(const MidOperator& op, bool gelu, std::span<const TensorType> inputs,
                            const TensorShape& output, const std::vector<std::uint16_t>& aliasable,
                            const TensorFormat& format) {
    const OperatorDispatch dispatch =
        gelu ? OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal}
             : OperatorDispatch::Pointwise{TileKernelSpec::Add{},
                                           PointwiseInputMapping::BroadcastToOutput};
    const OperandRequirement requirement(format, POINTWISE_ALIGNMENT);
    std::vector<OperandRequirement> operands(inputs.size(), requirement);
    for (std::size_t index = 0; index < inputs.size() && !gelu; ++index) {
        if (inputs[index].shape == output) continue;
        operands[index] = OperandRequirement(
            broadcast_operand_format(inputs[index].shape, output, format), POINTWISE_ALIGNMENT);
    }
    OperatorRequirements requirements{
        .inputs = std::move(operands),
        .output = requirement,
        .output_aliasing = OutputAliasing::MayAliasInputs{aliasable},
        .memory_space = {},
    };
    return OperatorPlan::candidate(op, dispatch, std::move(requirements), std::nullopt);
}

}  // namespace

std::vector<TensorFormat> pointwise_flat_formats(const TensorType& input, const TensorShape& output,
                                                 const config::PipelineConfig& config) {
    const Precision precision = input.format.precision;
    const std::uint64_t grain = support::div_ceil(GRAIN_BYTES, precision.bytes());
    if (output.rank() == 0) return {};
    const std::uint64_t elements = output.elements();
    if (elements % grain != 0) return {};
    const std::uint64_t row_length = output[output.rank() - 1];
    const std::uint64_t grains = elements / grain;

    std::map<std::uint16_t, std::uint64_t> starts;
    for (const std::uint16_t tiles : config.resolved_active_tile_counts) {
        if (tiles == 0 || starts.contains(tiles)) continue;
        starts.emplace(tiles, mid_row_starts(grains, grain, row_length, tiles));
    }

    const std::optional<std::uint32_t> retained =
        input.format.layout.order.retained_linear_column_grain(precision);
    const bool keeps_order = retained && *retained != 0 && *retained % grain == 0 &&
                             elements % *retained == 0 && row_length % *retained == 0;

    std::vector<TensorFormat> formats;
    for (const std::uint16_t tiles : undominated_tile_counts(starts)) {
        formats.push_back(
            {precision, Layout::logical_linear(tiles, static_cast<std::uint32_t>(grain))});
        if (keeps_order) {
            formats.push_back({precision, Layout::with_retained_order_linear_ownership(
                                              input.format.layout, tiles, *retained)});
        }
    }
    return formats;
}

std::vector<OperatorPlan> pointwise_plans(const MidOperator& op,
                                          config::OperatorClass operator_class,
                                          std::span<const TensorType> inputs,
                                          const TensorShape& output,
                                          const config::PipelineConfig& config) {
    const bool gelu = op.get_if<MidOperator::Gelu>() != nullptr;
    if (!gelu && op.get_if<MidOperator::Add>() == nullptr) return {};

    std::vector<std::uint16_t> aliasable;
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        const auto narrow = support::checked_narrow<std::uint16_t>(index);
        if (narrow && inputs[index].shape == output) aliasable.push_back(*narrow);
    }

    std::vector<OperatorPlan> plans;
    const auto append = [&](const TensorFormat& format) {
        if (result_exceeds_tile(output, format, config) ||
            exceeds_tile_row_pieces(output, format))
            return;
        OperatorPlan plan = pointwise_plan(op, gelu, inputs, output, aliasable, format);
        if (std::find(plans.begin(), plans.end(), plan) == plans.end())
            plans.push_back(std::move(plan));
    };
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        const TensorType& input = inputs[index];
        if (input.shape != output) continue;
        if (!config.search_domain.permits_precision(operator_class, input.format.precision))
            continue;
        if (gelu && index != 0) continue;
        if (config.conversion_streaming != config::ConversionStreamingPolicy::Always) {
            for (const TensorFormat& format : pointwise_flat_formats(input, output, config))
                append(format);
        }
        append(input.format);
    }
    return plans;
}

}  // namespace zelk::codegen::mid
