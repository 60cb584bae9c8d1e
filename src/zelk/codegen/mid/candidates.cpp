/*
 * Builds the candidate execution plans for one operation and drops those that cannot be used.
 * Control enters at plans_for_operation, which picks a builder by operation kind, filters its
 * plans by operand support and tile memory, and then applies a configured GEMM constraint if one
 * names the operation. Head-split candidates are vetted by rehearsal: the input and output shards
 * are pushed into a throwaway lowering state, and the mappings and copies that lowering derives
 * are inspected there. Attention candidates come from arithmetic on shapes and tile counts
 * instead. An empty result means that no candidate survived.
 */
#include "zelk/codegen/mid/candidates.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "zelk/codegen/estimate/operator_memory.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/mapped_views.hpp"
#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/codegen/low/split_heads.hpp"
#include "zelk/codegen/low/word_exchange.hpp"
#include "zelk/codegen/mid/gemm_retention.hpp"
#include "zelk/codegen/mid/gemm_seeds.hpp"
#include "zelk/codegen/mid/pointwise_plans.hpp"
#include "zelk/codegen/operator/attention_scale.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::mid {
namespace {

namespace log = support::log;

constexpr std::uint32_t OPERAND_ALIGNMENT = 8;
// Key rows are handled in blocks of this many: it sets the number of key partitions, the padded
// key length and the Flash block size, so those three must keep using the same value.
constexpr std::uint32_t KEY_BLOCK = 64;
// Query and value widths are padded up to a multiple of this, so a width of 70 becomes 80.
constexpr std::uint32_t HEAD_LANES = 16;

// Clamps instead of truncating: 65537 becomes 65535, where a bare cast would give 1. Callers cap
// the result with a minimum or compare it with the tile count, and a wrapped small number would
// slip past either.
std::uint16_t saturate_u16(std::uint64_t value) {
    return static_cast<std::uint16_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint16_t>::max()));
}

// `multiple` x ceil(value / multiple), absent when it does not fit 32 bits.
std::optional<std::uint32_t> round_up(std::uint32_t value, std::uint32_t multiple) {
    // For example, 65 rounded to 64 is 2 x 64 = 128, and 0 stays 0. With multiple 16, the value
    // 4294967295 needs 268435456 x 16 = 2^32, which is one too large, so the result is absent.
    return support::checked_mul(support::div_ceil(value, multiple), multiple);
}

// Whether every element of every shard of `type` has a place in its order.
// Head splitting reads its input element by element, through the same index;
// a layout that does not resolve is left to the other checks.
bool stored_in_order(const TensorType& type) {
    const auto resolved = type.format.layout.resolve(type.shape);
    if (!resolved) return true;
    for (const ResolvedShard& shard : resolved->shard_extents()) {
        // Widths that cannot be computed count as a failure, unlike an unresolved layout above.
        // One bad shard rejects the whole type.
        const auto widths = storage::box_widths(shard.extents);
        if (!widths || !storage::order_fits_box(type.format.layout.order, type.format.precision,
                                                *widths))
            return false;
    }
    return true;
}

// Matrix-unit orders head splitting unpacks to row-major before reading.
bool split_unpacks(const TensorFormat& format) {
    const auto amp = format.layout.order.amp_order();
    return amp == AmpOrder::TransposedLeft || amp == AmpOrder::Output;
}

// Whether head splitting reads `input` for an output of `output`: a matrix-unit
// order that is neither exchanged as micro-panels nor unpacked to row-major
// is not.
bool split_reads(const TensorType& input, const TensorFormat& output) {
    // The tests run from cheap to costly. Orders outside the two matrix-unit ones pass at once,
    // and a micro-panel exchange needs no unpacking, so the shard boxes are examined only for
    // inputs that really must be unpacked.
    if (!split_unpacks(input.format)) return true;
    if (input.format.supports_f16_micro_panel_exchange(output)) return true;
    const auto resolved = input.format.layout.resolve(input.shape);
    if (!resolved) return true;
    return std::ranges::all_of(resolved->shard_extents(), [&](const ResolvedShard& shard) {
        return storage::amp_box_unpacks(input.format, shard.extents);
    });
}

// Pushes the shards `type` resolves to, each typed `read`.
std::optional<std::vector<low::LowShardId>> push_resolved_shards(low::LoweringState& state,
                                                                 const TensorType& type,
                                                                 const TensorType& read) {
    // Tile and extents come from `type`, while the element order recorded on each shard comes from
    // `read`, so a shard can be described as its unpacked copy without moving it. The ids follow
    // the order of the resolved shards. On a failed push the earlier shards stay in `state`, which
    // is harmless here because callers pass a scratch state and give up on it.
    const auto resolved = type.format.layout.resolve(type.shape);
    if (!resolved) return std::nullopt;
    std::vector<low::LowShardId> ids;
    for (const ResolvedShard& shard : resolved->shard_extents()) {
        const auto id =
            state.push_shard(low::LowShard{.id = {},
                                           .tile = shard.tile,
                                           .tensor_type = read,
                                           .extents = shard.extents,
                                           .definition = low::ShardDefinition::Staging{}});
        if (!id) return std::nullopt;
        ids.push_back(*id);
    }
    return ids;
}

// What head splitting reads `input`'s shards as: the matrix-unit orders it
// unpacks, as row-major copies of the same boxes.
TensorType split_read_type(const TensorType& input) {
    if (!split_unpacks(input.format)) return input;
    // Only shape and precision are kept. The replicated tiling is a placeholder for the row-major
    // order, since the shard boxes themselves are taken from the input's own layout in
    // push_resolved_shards.
    return TensorType(input.shape, input.format.precision,
                      Layout::row_major(TensorTiling::replicated(1)));
}

bool in_whole_words(const low::LoweringState& state, const low::ShardView& view) {
    // An answer that cannot be determined counts as not whole, so the callers fall through to
    // their stricter checks.
    return low::view_in_whole_words(state, view).value_or(false);
}

// Whether every shard head splitting reads of `input` is whole words: any
// piece of it can then travel inside a whole copy of its shard.
bool split_shards_whole(const TensorType& input) {
    // This looks at the input alone, so split_heads_plans can ask once and reuse the answer for
    // every output layout. Shards that cannot be pushed answer true, which leaves the decision to
    // the other checks.
    low::LoweringState state;
    const auto shards = push_resolved_shards(state, input, split_read_type(input));
    if (!shards) return true;
    return std::ranges::all_of(
        *shards, [&](low::LowShardId id) { return in_whole_words(state, state.full_view(id)); });
}

// The split of `input` into `output` as tile lowering maps it, in a scratch
// state holding the shards both resolve to; none where either does not
// resolve or the mapping fails.
struct ScratchSplit {
    low::LoweringState state;
    std::vector<low::ViewMapping> mappings;
};

std::optional<ScratchSplit> scratch_split(const TensorType& input, const TensorType& output,
                                          std::uint32_t heads, std::uint16_t tile_count) {
    ScratchSplit split;
    // Set before any shard is pushed or mapping made, so the rehearsal works with the same tile
    // count as the configuration.
    split.state.tile_count = tile_count;
    // Sources and targets go into the same state because the mappings refer to shards by id, and
    // those ids have meaning only together with that state. This is why ScratchSplit returns both.
    const auto sources = push_resolved_shards(split.state, input, split_read_type(input));
    const auto targets = push_resolved_shards(split.state, output, output);
    if (!sources || !targets) return std::nullopt;
    // The last argument is the width of one head. Reading index 2 relies on the rank-3 check that
    // split_heads_plans makes before any of these helpers run.
    auto mappings = low::split_head_mappings(split.state, *sources, *targets, heads,
                                             static_cast<std::uint32_t>(output.shape[2]));
    if (!mappings) return std::nullopt;
    split.mappings = std::move(*mappings);
    return split;
}

// Whether tile lowering can move every piece of the split into `output` that
// lies on another tile: exchange moves whole words only, so a piece that starts
// or ends inside a word travels inside a whole copy of its shard, which must
// then be whole words. The pieces are those tile lowering maps.
bool split_pieces_travel(const TensorType& input, const TensorType& output, std::uint32_t heads,
                         std::uint16_t tile_count) {
    const auto split = scratch_split(input, output, heads, tile_count);
    // No rehearsal means no verdict: the layout is kept here, and later checks decide.
    if (!split) return true;
    const low::LoweringState& state = split->state;
    // A piece passes on the first of three grounds: it stays on its tile and needs no exchange, it
    // is whole words itself, or its full source shard is. A piece that ends halfway through a word
    // on another tile therefore passes if its shard ends on a word boundary, and fails if the
    // shard does too end mid-word.
    return std::ranges::all_of(split->mappings, [&](const low::ViewMapping& mapping) {
        const low::LowShard& source = state.shard(mapping.source.shard);
        return source.tile == state.shard(mapping.destination.shard).tile ||
               in_whole_words(state, mapping.source) ||
               in_whole_words(state, state.full_view(source.id));
    });
}

// Whether every local copy tile lowering makes of the split into `output`
// has a copy kernel: pieces of one-byte elements may leave an odd byte
// count, on their own tile or cut out of a received shard. The copies are
// those tile lowering makes, in a scratch state.
bool split_copies_run(const TensorType& input, const TensorType& output, std::uint32_t heads,
                      std::uint16_t tile_count) {
    // Not const, unlike in split_pieces_travel: the mappings are moved out below and lowering
    // records its copies in the state.
    auto split = scratch_split(input, output, heads, tile_count);
    if (!split) return true;
    low::LoweringState& state = split->state;
    std::vector<low::TileWorkList> tiles(tile_count);
    // Each work list must carry its own tile number, with list i standing for tile i.
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) tiles[tile].tile = tile;
    const low::WorkProvenance provenance{.operation = std::nullopt,
                                         .value = std::nullopt,
                                         .reason = low::WorkReason::OperatorInputs{}};
    // Lowering must run before the state's local copies are read, since it is what fills them. If
    // it fails there are no copies to judge, and the layout is kept.
    if (!low::lower_mapped_views(state, std::move(split->mappings), true,
                                 low::ExchangeOrder::Semantic{}, provenance, tiles))
        return true;
    // A single copy without a kernel rejects the layout. With no copies at all this is true.
    return std::ranges::all_of(state.local_copies, low::local_copy_runs);
}

// The input is required in exactly the format it already has, so the plan asks for no conversion
// before the split, and the output keeps the input's precision. Only the output layout varies
// between candidates. The deferred plan describes the same result as a transform of input 0,
// splitting its last axis into a leading axis of `heads`.
OperatorPlan split_heads_plan(const SplitHeadsOptions& options, const TensorFormat& input,
                              Layout layout) {
    OperatorRequirements requirements{
        .inputs = {OperandRequirement(input, OPERAND_ALIGNMENT)},
        .output = OperandRequirement({input.precision, std::move(layout)}, OPERAND_ALIGNMENT),
        .output_aliasing = OutputAliasing::Fresh{},
        .memory_space = {},
    };
    return OperatorPlan::candidate(
        MidOperator::SplitHeads{options}, OperatorDispatch::SplitHeads{}, std::move(requirements),
        DeferredOutputPlan{.source_input = 0,
                           .transform = DeferredTransform::SplitLastAxisIntoLeading{options.heads},
                           .unfused_cost = {}});
}

// Query and output are laid out over the query partitions, key and value over the key partitions,
// so each pair must keep sharing its count. Inputs are F16 while accumulation and output are F32.
// The caller guarantees that heads and both partition counts are nonzero.
OperatorPlan attention_plan(const AttentionOptions& options, AttentionBlocking blocking,
                            AttentionPadding padding, std::uint16_t heads,
                            std::uint16_t query_partitions, std::uint16_t key_partitions) {
    const Precision f16 = Precision::f16();
    // The three inputs differ only in layout. Each is marked to be materialized as dispatch
    // slices, which the output is not.
    const auto slices = [](Layout layout) {
        return OperandRequirement({Precision::f16(), std::move(layout)}, OPERAND_ALIGNMENT)
            .with_materialization(OperandMaterialization::DispatchSlices);
    };
    OperatorRequirements requirements{
        .inputs = {slices(Layout::attention_query(heads, query_partitions)),
                   slices(Layout::attention_key(heads, key_partitions)),
                   slices(Layout::attention_block_major_key_value(heads, key_partitions))},
        .output = OperandRequirement(
            {Precision::f32(), Layout::attention_output(heads, query_partitions)},
            OPERAND_ALIGNMENT),
        .output_aliasing = OutputAliasing::Fresh{},
        .memory_space = {},
    };
    const AttentionPlan plan{
        .kernel = {f16, AccumulationPrecision::F32, GemmWeightLoad::Standard},
        .blocking = std::move(blocking),
        .padding = padding,
    };
    return OperatorPlan::candidate(MidOperator::FlashAttention{options, AccumulationPrecision::F32},
                                   OperatorDispatch::Attention{plan}, std::move(requirements),
                                   std::nullopt);
}

}  // namespace

// Offers one plan for each output layout that the split can read, write, exchange and copy. The
// output shape is read as heads, rows and width per head. Layouts wanted by direct consumers
// replace the attention defaults instead of joining them, and the plans keep the order of the
// layouts.
std::vector<OperatorPlan> split_heads_plans(const SplitHeadsOptions& options,
                                            std::span<const TensorType> inputs,
                                            const TensorShape& output,
                                            const config::PipelineConfig& config,
                                            std::span<const Layout> direct_consumer_layouts) {
    // The size test comes first so that inputs[0] is touched only when it exists. An input that
    // cannot be read element by element rules out every layout, so it is tested once here.
    if (inputs.size() != 1 || output.rank() != 3 || !stored_in_order(inputs[0])) return {};
    const auto heads = support::checked_narrow<std::uint16_t>(output[0]);
    const auto rows = support::checked_narrow<std::uint16_t>(output[1]);
    if (!heads || !rows || *heads == 0) return {};
    // Tiles are shared evenly among heads, rounding down. With 100 tiles, 8 heads and 200 rows,
    // each head gets 12 tiles, giving min(200, 12) = 12 query partitions and min(ceil(200 / 64),
    // 12) = 4 key partitions. With more heads than tiles the share is 0, and no default layout is
    // added below.
    const std::uint16_t per_head = static_cast<std::uint16_t>(config.tile_count / *heads);
    const std::uint16_t query_partitions = std::min(*rows, per_head);
    const std::uint16_t key_partitions =
        std::min(saturate_u16(support::div_ceil<std::uint32_t>(*rows, KEY_BLOCK)), per_head);

    std::vector<Layout> layouts(direct_consumer_layouts.begin(), direct_consumer_layouts.end());
    if (layouts.empty()) {
        if (query_partitions > 0)
            layouts.push_back(Layout::attention_query(*heads, query_partitions));
        if (key_partitions > 0) {
            layouts.push_back(Layout::attention_key(*heads, key_partitions));
            layouts.push_back(Layout::attention_block_major_key_value(*heads, key_partitions));
        }
    }
    const bool shards_whole = split_shards_whole(inputs[0]);
    // Wider elements copy in whole 2-byte units.
    const bool one_byte = inputs[0].format.precision.bytes() == 1;
    std::vector<OperatorPlan> plans;
    // Taken by non-const reference because a layout that passes is moved into its plan. `written`
    // must be built before that move.
    for (Layout& layout : layouts) {
        // Written element by element too: at F8 the query's feature padding
        // holds no whole micro-panel row.
        const TensorType written(output, inputs[0].format.precision, layout);
        if (!stored_in_order(written)) continue;
        if (!split_reads(inputs[0], written.format)) continue;
        // Micro-panels exchanged as they are stay whole words.
        if (!shards_whole && !inputs[0].format.supports_f16_micro_panel_exchange(written.format) &&
            !split_pieces_travel(inputs[0], written, options.heads, config.tile_count))
            continue;
        if (one_byte && !split_copies_run(inputs[0], written, options.heads, config.tile_count))
            continue;
        OperatorPlan plan = split_heads_plan(options, inputs[0].format, std::move(layout));
        // Two consumers may ask for the same layout, which would give equal plans. The first one
        // is kept.
        if (std::find(plans.begin(), plans.end(), plan) == plans.end())
            plans.push_back(std::move(plan));
    }
    return plans;
}

// There are two ways to offer nothing. An empty list means attention cannot be planned for this
// precision or these shapes; an absent result means that there are no key rows or that the key
// blocks need more tiles than exist. On the absent result plans_for_operation returns at once,
// without its constraint step.
std::optional<std::vector<OperatorPlan>> attention_plans(const AttentionOptions& options,
                                                         std::span<const TensorType> inputs,
                                                         const config::PipelineConfig& config) {
    const config::PlannerSearchDomain& domain = config.search_domain;
    if (!domain.permits_precision(config::OperatorClass::Attention, Precision::f16()))
        return std::vector<OperatorPlan>{};
    if (inputs.size() != 3) return std::vector<OperatorPlan>{};
    for (const TensorType& input : inputs)
        if (input.shape.rank() != 3) return std::vector<OperatorPlan>{};
    const TensorShape& query = inputs[0].shape;
    if (!attention_kernels_compute(options, query[2])) return std::vector<OperatorPlan>{};
    const TensorShape& key = inputs[1].shape;
    const TensorShape& value = inputs[2].shape;
    if (key[0] != query[0] || value[0] != query[0]) return std::vector<OperatorPlan>{};
    const auto heads = support::checked_narrow<std::uint16_t>(query[0]);
    if (!heads || *heads == 0) return std::vector<OperatorPlan>{};
    // The query side adapts to the machine: with 100 tiles, 8 heads and 100 rows it uses 12
    // partitions. The count is 0 when there are no query rows or more heads than tiles, and the
    // check below must stay ahead of the division that computes query_rows.
    const std::uint16_t query_partitions =
        std::min(saturate_u16(query[1]), static_cast<std::uint16_t>(config.tile_count / *heads));
    if (query_partitions == 0) return std::vector<OperatorPlan>{};
    // The key side is not capped to the tiles: each block of 64 rows takes a partition in each
    // head. For 1000 key rows that is 16 partitions, and 8 heads then need 128 tiles, so a machine
    // with 100 gets no plan.
    const std::uint16_t key_partitions = saturate_u16(support::div_ceil(key[1], KEY_BLOCK));
    if (key_partitions == 0 ||
        saturate_u16(std::uint64_t{*heads} * key_partitions) > config.tile_count)
        return std::nullopt;

    // Padded widths near 2^32 would wrap to a tiny dimension: no plan then.
    const std::optional<std::uint32_t> query_dimension = round_up(query[2], HEAD_LANES);
    const std::optional<std::uint32_t> value_dimension = round_up(value[2], HEAD_LANES);
    const std::optional<std::uint32_t> padded_key_rows = round_up(key[1], KEY_BLOCK);
    if (!query_dimension || !value_dimension || !padded_key_rows)
        return std::vector<OperatorPlan>{};
    const AttentionPadding padding{.query_dimension = *query_dimension,
                                   .value_dimension = *value_dimension};
    // The largest number of rows one partition must hold: 100 rows over 12 partitions gives 9.
    const std::uint32_t query_rows = support::div_ceil<std::uint32_t>(query[1], query_partitions);

    std::vector<OperatorPlan> plans;
    // Each test excludes the opposite strategy, so a setting that is neither of the two yields
    // both plans, Flash first. Flash works through keys one block at a time, while Materialized
    // takes the whole padded key length as one block.
    if (domain.attention_strategy != config::AttentionStrategy::Materialized) {
        plans.push_back(attention_plan(options, AttentionBlocking::Flash{query_rows, KEY_BLOCK},
                                       padding, *heads, query_partitions, key_partitions));
    }
    if (domain.attention_strategy != config::AttentionStrategy::Flash) {
        plans.push_back(
            attention_plan(options, AttentionBlocking::Materialized{query_rows, *padded_key_rows},
                           padding, *heads, query_partitions, key_partitions));
    }
    return plans;
}

// Estimates the peak with the operands in the formats the plan asks for, not those they arrive in,
// since an operand may be converted before the operator runs.
bool plan_fits_operator_memory(const OperatorPlan& plan, std::span<const TensorType> inputs,
                               const TensorShape& output, const config::PipelineConfig& config) {
    const std::vector<OperandRequirement>& requirements = plan.requirements.inputs;
    std::vector<TensorType> typed;
    // Stops at the shorter list, so inputs and requirements of different lengths are never read
    // past their end.
    const std::size_t count = std::min(inputs.size(), requirements.size());
    typed.reserve(count);
    for (std::size_t index = 0; index < count; ++index)
        typed.emplace_back(inputs[index].shape, requirements[index].format);
    const TensorType typed_output(output, plan.requirements.output.format);

    const MemoryUsage peak =
        estimate::operator_memory_estimate(plan.dispatch, plan.requirements, typed, typed_output)
            .peak;
    const target::HardwareMemoryConstraints constraints = config.target.memory_constraints();
    // Interleaved memory has a limit of its own and also counts towards the total below, so a plan
    // can fail here while its total would still fit.
    if (peak.interleaved > constraints.interleaved_bytes) return false;
    // Saturating sums keep an overflow at the maximum instead of wrapping to a small number that
    // would seem to fit. With 300 standard, 100 interleaved and 50 reserved, 450 must fit both the
    // configured budget and the hardware total.
    const std::uint64_t needed =
        support::saturating_add(support::saturating_add(peak.standard, peak.interleaved),
                                config.standard_memory_reservation_bytes);
    return needed <= std::min(config.tile_memory_budget_bytes, constraints.total_bytes);
}

// The entry point of the file. Kinds without a branch below produce no plans.
std::vector<OperatorPlan> plans_for_operation(
    const Operation& operation, std::span<const TensorType> inputs,
    const std::vector<bool>& parameter_inputs, const TensorShape& output,
    const config::PipelineConfig& config, const cost::CostModel& costs,
    bool distributed_result_is_useful, const std::optional<GroupedOutputLayout>& grouped_output,
    std::span<const Layout> direct_consumer_layouts) {
    const std::vector<GemmPlanConstraint>& constraints = config.search_domain.gemm_plan_constraints;
    // The first entry that names this operation wins, and later ones for the same operation are
    // ignored.
    const auto found =
        std::find_if(constraints.begin(), constraints.end(), [&](const GemmPlanConstraint& entry) {
            return entry.source_operation == operation.id.index();
        });
    const std::optional<GemmPlanConstraint> constraint =
        found == constraints.end() ? std::nullopt : std::optional(*found);

    std::vector<OperatorPlan> plans;
    const OperationKind& kind = operation.kind;
    if (const auto* split = kind.get_if<OperationKind::SplitHeads>())
        plans = split_heads_plans(split->options, inputs, output, config, direct_consumer_layouts);
    if (const auto* attention = kind.get_if<OperationKind::FlashAttention>()) {
        std::optional<std::vector<OperatorPlan>> built =
            attention_plans(attention->options, inputs, config);
        // Leaves before the filters and the constraint log, unlike an empty list, which carries on
        // through both.
        if (!built) return {};
        plans = std::move(*built);
    }
    if (const auto* gemm = kind.get_if<OperationKind::Gemm>()) {
        plans = gemm_plans(gemm->options, inputs, parameter_inputs, output, config, costs,
                           distributed_result_is_useful, constraint, grouped_output);
    } else if (kind.get_if<OperationKind::Gelu>() != nullptr) {
        plans = pointwise_plans(MidOperator::Gelu{}, config::OperatorClass::Gelu, inputs, output,
                                config);
    } else if (const auto* add = kind.get_if<OperationKind::Add>()) {
        plans = pointwise_plans(MidOperator::Add{add->options}, config::OperatorClass::Add, inputs,
                                output, config);
    }

    // GEMM plans arrive supported for these very operands.
    const bool supported = kind.get_if<OperationKind::Gemm>() != nullptr;
    // Support is tested before memory, so the estimate is made only for plans whose operands are
    // accepted. GEMM plans skip the first test but not the second.
    std::erase_if(plans, [&](const OperatorPlan& plan) {
        return (!supported && !plan.supports(inputs, output)) ||
               !plan_fits_operator_memory(plan, inputs, output, config);
    });

    // The constraint is a hard filter with no fallback: if nothing matches, the operation is left
    // without plans.
    if (constraint) {
        std::erase_if(plans, [&](const OperatorPlan& plan) {
            return !gemm_plan_matches(*constraint, plan.dispatch, plan.requirements.inputs);
        });
        // Counted after both filters, so the log shows how many plans remain, and a zero there
        // explains an empty result.
        const std::size_t matching_plans = plans.size();
        log::event(log::Level::Info, "zelk_codegen::mid", "applied GEMM plan constraint",
                   log::field("source_operation", constraint->source_operation),
                   log::field("matching_plans", matching_plans),
                   log::field("constraint", *constraint));
    }
    return plans;
}

}  // namespace zelk::codegen::mid
