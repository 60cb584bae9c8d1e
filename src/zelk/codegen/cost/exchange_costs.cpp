/*
 * Estimates what data exchange costs on the Tavr target, in cycles and as a footprint of phases
 * and chunks per tile, for operator plans and for layout conversions. Each path first reduces a
 * plan to the heaviest load at a sending and at a receiving endpoint, then turns that load and a
 * phase count into a price through the same pair of endpoint functions. Split heads through micro
 * panels also get an estimate of their exchange program's size per tile, and a split whose program
 * does not fit receives an impossible footprint. Arithmetic on loads saturates, so huge plans stay
 * expensive instead of wrapping. The traffic-based conversion price and its lower bound have to
 * change together, since a search discards candidates on the bound alone.
 */
#include "zelk/codegen/cost/exchange_costs.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "zelk/codegen/cost/split_heads.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/estimate/conversion_traffic.hpp"
#include "zelk/codegen/estimate/gemm_traffic.hpp"
#include "zelk/codegen/estimate/operator_memory.hpp"
#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/kept_answers.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::cost {
namespace {

using estimate::ExchangeEndpointMaxima;
using estimate::ExchangeEndpointTraffic;
using support::div_ceil;
using support::saturating_add;
using support::saturating_mul;

const target::HardwareCosts& costs() {
    return target::HardwareTarget::Tavr.costs();
}

// The most bytes one transfer carries: the target's limit is in words of 4 bytes. Payloads are
// divided by this to count chunks.
std::uint64_t chunk_bytes() {
    return saturating_mul(target::HardwareTarget::Tavr.exchange().maximum_transfer_words, 4);
}

// The maxima of `ExchangeEndpointTraffic::unestimated()`.
ExchangeEndpointMaxima unestimated_maxima() {
    // Used when GEMM operand traffic cannot be estimated, so that the plan is charged the marker
    // load and not mistaken for one without exchange.
    return {.outgoing_bytes = estimate::UNESTIMATED_TRAFFIC,
            .incoming_bytes = estimate::UNESTIMATED_TRAFFIC,
            .outgoing_fragments = estimate::UNESTIMATED_TRAFFIC,
            .incoming_fragments = estimate::UNESTIMATED_TRAFFIC};
}

// Key and value data are counted in panels of this many columns, and a partly filled panel counts
// as a whole one.
constexpr std::uint64_t panel_columns = 16;
constexpr std::uint64_t materialized_key_block_rows = 64;
constexpr std::uint64_t materialized_attention_phases = 3;
// A flash plan exchanges every key block in a phase of its own, plus two.
constexpr std::uint64_t flash_extra_phases = 2;

// The exchange of an attention plan whose shapes cannot be read.
constexpr std::uint64_t unreadable_attention_cycles = (std::uint64_t{1} << 61) - 1;

// The extent at index rank - 2, the index floored at 0; absent for rank 0.
std::optional<std::uint32_t> row_extent(const TensorShape& shape) {
    // A rank-1 shape has no second-to-last axis, so its only extent is taken: {7} gives 7, while
    // {2, 5, 7} gives 5.
    if (shape.rank() == 0) return std::nullopt;
    return shape[shape.rank() < 2 ? 0 : shape.rank() - 2];
}

// The reduction of a parallel-reduction grid: partial results of `gi` inner
// partitions summed in rounds of `partials_per_round`.
struct ReductionRounds {
    std::uint16_t remote_partials = 0;  // gi - 1
    std::uint16_t partials_per_round = 0;
    std::uint16_t rounds = 0;
};

// With 5 inner partitions there are 4 remote partials. Streamed staging takes them one at a time
// in 4 rounds; any other staging takes all 4 in 1 round. With a single partition both numbers are
// 0, and the floor of 1 on the divisor then yields 0 rounds without dividing by zero.
ReductionRounds reduction_rounds(const ParallelReductionPlan& plan) {
    const std::uint16_t remote =
        plan.compute.inner > 0 ? static_cast<std::uint16_t>(plan.compute.inner - 1) : 0;
    const std::uint16_t per_round = plan.staging == ReductionStaging::Streamed ? 1 : remote;
    const auto rounds = div_ceil<std::uint32_t>(remote, std::max<std::uint32_t>(per_round, 1));
    return {remote, per_round, static_cast<std::uint16_t>(rounds)};
}

// Null for any dispatch that is not a blocked GEMM with parallel reduction, so callers use it as
// the test as well. The pointer refers into the dispatch and is valid only as long as that is.
const ParallelReductionPlan* parallel_reduction(const OperatorDispatch& dispatch) {
    const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (gemm == nullptr) return nullptr;
    const auto* reduction =
        gemm->plan.geometry.distribution.get_if<GemmDistribution::ParallelReduction>();
    return reduction != nullptr ? &reduction->plan : nullptr;
}

// Panels of the micro-panel exchange: 16 x 16 F16 elements, rows of 32 bytes.
constexpr std::uint64_t panel_extent = 16;

// Program words of one message (target/exchange/encoder.hpp, timing.hpp).
// Its sender lays a SEND of at most 64 payload words, a SENDOFF for the rest
// of a whole panel's 128, a DELAY before it and a parity word where receive
// controls pair; its receiver three timed controls (pointer, source,
// neutral) and a DELAY where a gap outruns a timed word. The encoder laid 2
// and 3 words per message on the splits measured.
constexpr std::uint64_t row_send_words = 3;
constexpr std::uint64_t panel_send_words = 4;
constexpr std::uint64_t receive_words = 4;

// The boundaries k in (a, b) with k - origin a multiple of the panel extent; origin <= a.
std::uint64_t panel_boundaries(std::uint64_t a, std::uint64_t b, std::uint64_t origin) {
    // With no whole number strictly between a and b there is nothing to count, and leaving early
    // also keeps b - 1 - origin from going below zero.
    if (b <= a + 1) return 0;
    // Subtracts the panel index of the first element from that of the last. For [10, 40) with
    // origin 0 this is 39 / 16 - 10 / 16 = 2, the boundaries 16 and 32. A boundary exactly at a or
    // b is not counted, because it does not cut the piece.
    return (b - 1 - origin) / panel_extent - (a - origin) / panel_extent;
}

// The messages of one piece: rows [a, b) and source columns [c, d), whose
// panels start at rows source_row and result_row and at columns source_column
// and result_column (source coordinates) of their shards. A cut piece as wide
// as its panels is one message (its rows are consecutive in both); a
// narrower one sends each of its rows, and where the tensor ends inside a
// panel, its rows grow over the padding up to the panel's end.
struct PieceMessages {
    // Messages that carry a full-width panel piece, kept apart from single-row messages because
    // sending one takes a different number of program words.
    std::uint64_t panels = 0;
    std::uint64_t rows = 0;
};

PieceMessages piece_messages(std::uint64_t a, std::uint64_t b, std::uint64_t source_row,
                             std::uint64_t result_row, std::uint64_t c, std::uint64_t d,
                             std::uint64_t source_column, std::uint64_t result_column,
                             std::uint64_t tensor_rows) {
    std::uint64_t row_cuts = panel_boundaries(a, b, source_row);
    // Both shards cut the rows at their own panel grid. If the two starts agree modulo 16 the
    // grids coincide, and adding the second set would count each cut twice.
    if (source_row % panel_extent != result_row % panel_extent)
        row_cuts += panel_boundaries(a, b, result_row);
    const std::uint64_t row_pieces = row_cuts + 1;
    std::uint64_t rows = b - a;
    // A tensor of 40 rows ends 8 rows into its third panel, so a piece reaching row 40 grows by 8
    // rows. The outer modulo makes the growth 0, not 16, when the rows already fill their panels.
    if (b == tensor_rows) rows += (panel_extent - tensor_rows % panel_extent) % panel_extent;

    PieceMessages messages;
    // The first boundary strictly after the position, so that a column already on the grid moves
    // on by 16. This is what makes each turn of the loop below advance.
    const auto next_boundary = [](std::uint64_t at, std::uint64_t origin) {
        return origin + ((at - origin) / panel_extent + 1) * panel_extent;
    };
    for (std::uint64_t column = c; column < d;) {
        const std::uint64_t end = std::min(
            {next_boundary(column, source_column), next_boundary(column, result_column), d});
        // The width reaches 16 only if the column lies on both panel grids. With source panels
        // from 0 and result panels from 8, columns [8, 40) fall into four pieces 8 wide, and each
        // is sent row by row.
        const bool whole = end - column == panel_extent;
        if (whole) {
            messages.panels = saturating_add(messages.panels, row_pieces);
        } else {
            messages.rows = saturating_add(messages.rows, rows);
        }
        column = end;
    }
    return messages;
}

// An input data box (replicas share one) and its holder tiles.
struct PanelSource {
    TensorRegion box;
    std::vector<std::uint16_t> tiles;
};

// The input's data boxes in bands of one first row, each by first column:
// a board's grid of shards is searched by both, not shard by shard.
class PanelSources {
  public:
    // Absent when a shard is not of rank 3.
    static std::optional<PanelSources> of(const ResolvedLayout& layout) {
        // The outer key orders boxes by first row, then first column; the inner key is the whole
        // region, so replicas meet in one entry while boxes of different matrices at the same
        // place stay apart.
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::map<TensorRegion, PanelSource>>
            grouped;
        for (ResolvedShard& shard : layout.shard_extents()) {
            if (shard.extents.size() != 3) return std::nullopt;
            const std::pair key{shard.extents[1].start, shard.extents[2].start};
            PanelSource& source = grouped[key][shard.extents];
            // An empty box marks an entry just created. The region is moved out only after it has
            // served as the map key.
            if (source.box.empty()) source.box = std::move(shard.extents);
            source.tiles.push_back(shard.tile);
        }
        PanelSources sources;
        for (auto& [key, boxes] : grouped) {
            // The map yields equal first rows one after another, so comparing with the last band
            // is enough. It also leaves the bands sorted by row and their boxes by column, which
            // the binary searches in `near` depend on.
            if (sources.bands_.empty() || sources.bands_.back().row_start != key.first)
                sources.bands_.push_back(Band{key.first, {}});
            for (auto& [box, source] : boxes) {
                // The greatest extents over all boxes tell `near` how far before a range a box may
                // start and still reach into it.
                sources.tallest_ =
                    std::max<std::uint64_t>(sources.tallest_, box[1].logical_end - box[1].start);
                sources.widest_ =
                    std::max<std::uint64_t>(sources.widest_, box[2].logical_end - box[2].start);
                sources.bands_.back().boxes.push_back(std::move(source));
            }
        }
        return sources;
    }

    // Calls `visit` with every box whose first row and column leave it room
    // to meet rows [row_start, row_end) and columns [column_start, column_end).
    template <class Visit>
    void near(std::uint64_t row_start, std::uint64_t row_end, std::uint64_t column_start,
              std::uint64_t column_end, const Visit& visit) const {
        // A box reaches past row_start only if its first row plus the greatest height exceeds it.
        // For row_start 40 and height 16 the lowest useful start is 25, since a box starting at 24
        // ends at 40. The comparison first avoids an unsigned underflow near row 0.
        const std::uint64_t lowest_row = row_start + 1 > tallest_ ? row_start + 1 - tallest_ : 0;
        const std::uint64_t lowest_column =
            column_start + 1 > widest_ ? column_start + 1 - widest_ : 0;
        auto band = std::ranges::partition_point(
            bands_, [&](const Band& b) { return b.row_start < lowest_row; });
        for (; band != bands_.end() && band->row_start < row_end; ++band) {
            auto source = std::ranges::partition_point(
                band->boxes, [&](const PanelSource& s) { return s.box[2].start < lowest_column; });
            for (; source != band->boxes.end() && source->box[2].start < column_end; ++source)
                visit(*source);
        }
    }

  private:
    // The boxes that share a first row, in ascending order of first column.
    struct Band {
        std::uint64_t row_start = 0;
        std::vector<PanelSource> boxes;
    };
    std::vector<Band> bands_;
    std::uint64_t tallest_ = 0;
    std::uint64_t widest_ = 0;
};

// Marks the tiles holding a standard shard of `tensor`: placement lays their
// first standard data at the data base.
void mark_standard_tiles(const TensorType& tensor, std::vector<bool>& tiles) {
    // Shards in another memory class, and layouts that do not resolve, leave the marks as they
    // are, so calls for several tensors accumulate in one vector.
    if (tensor.format.layout.memory_class != MemoryClass::Standard) return;
    const auto resolved = tensor.format.layout.resolve(tensor.shape);
    if (!resolved) return;
    for (const ResolvedShard& shard : resolved->shard_extents())
        if (shard.tile < tiles.size()) tiles[shard.tile] = true;
}

bool panel_code_fits(const TensorType& input, const TensorType& output) {
    const auto bytes = split_heads_panel_code_bytes(input, output);
    // No byte counts means that the split does not use the micro-panel exchange or that its
    // layouts cannot be read. There is then no program size to object to, and the split passes.
    if (!bytes) return true;
    // Both tensors are marked because a standard shard of either one lowers the ceiling for code
    // on its tile.
    std::vector<bool> standard(bytes->size(), false);
    mark_standard_tiles(input, standard);
    mark_standard_tiles(output, standard);
    for (std::size_t tile = 0; tile < bytes->size(); ++tile) {
        // Code grows upwards from EXCHANGE_CODE_START. On a tile with standard data it must end by
        // the data base; on the others it may run up to the interleaved memory. One tile over its
        // limit rejects the split.
        const std::uint64_t limit =
            standard[tile] ? target::TAVR_DATA_BASE - EXCHANGE_CODE_START
                           : target::TAVR_INTERLEAVED_MEMORY_BASE - EXCHANGE_CODE_START;
        if ((*bytes)[tile] > limit) return false;
    }
    return true;
}

std::uint64_t gemm_exchange_cycles(const OperatorDispatch::BlockedGemm& gemm,
                                   const OperatorDispatch& dispatch,
                                   std::span<const TensorType> inputs, const TensorType& output) {
    const TensorType partial = estimate::gemm_partial_tensor(dispatch, output);
    const ExchangeEndpointMaxima operand_traffic =
        estimate::gemm_exchange_endpoint_maxima(dispatch, inputs, partial)
            .value_or(unestimated_maxima());
    const auto* reduction = parallel_reduction(dispatch);
    // Without a parallel reduction the operand traffic is the whole exchange, and its phase count
    // comes from the estimate.
    if (reduction == nullptr) {
        return exchange_endpoint_cycles(
            operand_traffic, estimate::gemm_exchange_phase_count(dispatch, inputs, partial));
    }

    const GemmGrid& grid = reduction->compute;
    const GemmResultGrid& result = gemm.plan.geometry.result;
    const ReductionRounds rounds = reduction_rounds(*reduction);
    // If the result grid differs from the compute grid, the pieces being summed are sized by the
    // output's shards, otherwise by those of the partial tensor.
    const bool regridded = result.rows != grid.rows || result.columns != grid.columns;
    const std::uint64_t partial_bytes =
        regridded ? estimate::maximum_shard_bytes(output) : estimate::maximum_shard_bytes(partial);
    // The incoming load covers all rounds together. Four remote partials of 1,000 bytes are 4,000
    // bytes whether streamed or not; staging changes only how many phase charges are added.
    const ExchangeEndpointMaxima reduction_traffic{
        .outgoing_bytes = saturating_mul(2, partial_bytes),
        .incoming_bytes = saturating_mul(rounds.remote_partials, partial_bytes),
        .outgoing_fragments = 2,
        .incoming_fragments = rounds.remote_partials};
    // The operands move in one phase and the reduction in its rounds after that. With one inner
    // partition there are 0 rounds, and the second term vanishes.
    return saturating_add(exchange_endpoint_cycles(operand_traffic, 1),
                          exchange_endpoint_cycles(reduction_traffic, rounds.rounds));
}

}  // namespace

std::uint64_t exchange_endpoint_cycles(const ExchangeEndpointTraffic& traffic,
                                       std::uint64_t phases) {
    return exchange_endpoint_cycles(traffic.maxima(), phases);
}

ExchangeFootprint exchange_endpoint_footprint(const ExchangeEndpointTraffic& traffic,
                                              std::uint64_t phases) {
    return exchange_endpoint_footprint(traffic.maxima(), phases);
}

// The payload is charged once for all phases, and each phase adds its fixed cost. If the target
// moved 8 bytes a cycle and a phase cost 50, then 100 bytes in 2 phases would cost 13 + 100 = 113
// cycles. No traffic or no phases costs nothing, not even the fixed part.
std::uint64_t exchange_endpoint_cycles(const ExchangeEndpointMaxima& traffic,
                                       std::uint64_t phases) {
    if (traffic.is_empty() || phases == 0) return 0;
    const target::HardwareCosts& c = costs();
    return saturating_add(div_ceil(traffic.payload_bytes(), c.exchange_bytes_per_cycle),
                          saturating_mul(phases, c.exchange_phase_cycles));
}

// Takes the largest of three lower limits on the chunks at one tile: the payload cut into full
// chunks, the fragments, and one per phase. Payload of 3 chunks in 5 fragments over 2 phases gives
// 5, since small fragments each need a transfer of their own.
ExchangeFootprint exchange_endpoint_footprint(const ExchangeEndpointMaxima& traffic,
                                              std::uint64_t phases) {
    if (traffic.is_empty() || phases == 0) return {};
    const std::uint64_t payload_chunks = div_ceil(traffic.payload_bytes(), chunk_bytes());
    return {.phases = phases,
            .maximum_transfer_chunks_per_tile =
                std::max({payload_chunks, traffic.fragments(), phases})};
}

ExchangeEndpointTraffic tensor_transition_endpoint_traffic(const TensorType& source,
                                                           const TensorType& destination) {
    // Two source tiles share a bus, so its load is taken as two of the largest shards; a source on
    // a single tile has no partner to add.
    const std::uint64_t tiles_per_bus =
        std::min<std::uint64_t>(source.format.layout.tiling.tile_count, 2);
    const std::uint64_t sent = saturating_mul(estimate::maximum_shard_bytes(source), tiles_per_bus);
    const std::uint64_t received = estimate::maximum_shard_bytes(destination);
    return ExchangeEndpointTraffic::from_maxima(sent, received, div_ceil(sent, chunk_bytes()),
                                                div_ceil(received, chunk_bytes()));
}

// An absent result and an empty one mean different things. Another kind of dispatch has no
// attention traffic and yields empty traffic, while an attention plan whose shapes cannot be read
// yields nothing, which the cycle estimate turns into a prohibitive price.
std::optional<PhasedTraffic> attention_endpoint_traffic(std::span<const TensorType> inputs,
                                                        const TensorType& output,
                                                        const OperatorDispatch& dispatch) {
    const auto* attention = dispatch.get_if<OperatorDispatch::Attention>();
    if (attention == nullptr) return PhasedTraffic{};
    const AttentionPlan& plan = attention->plan;

    // The key block size starts at the materialized value, and a flash plan replaces it with its
    // own. The query block size is read from whichever blocking the plan holds.
    std::uint64_t query_block_rows = 0;
    std::uint64_t key_block_rows = materialized_key_block_rows;
    const auto* flash = plan.blocking.get_if<AttentionBlocking::Flash>();
    if (flash != nullptr) {
        query_block_rows = flash->query_rows;
        key_block_rows = flash->key_rows;
    } else {
        query_block_rows = plan.blocking.get_if<AttentionBlocking::Materialized>()->query_rows;
    }

    if (inputs.size() < 2 || inputs[1].shape.rank() < 2) return std::nullopt;
    const TensorType& key = inputs[1];
    const std::uint64_t key_rows = key.shape[key.shape.rank() - 2];
    const std::uint64_t block_rows = std::max<std::uint64_t>(key_block_rows, 1);
    // For 200 key rows in blocks of 64 there are 4 blocks. Query and value dimensions of 64 give 4
    // + 4 panels a block, 32 in all; at 2 bytes an element a panel is 64 * 16 * 2 = 2,048 bytes,
    // so 65,536 bytes come in.
    const std::uint64_t blocks = div_ceil(key_rows, block_rows);
    const std::uint64_t panels_per_block =
        saturating_add(div_ceil<std::uint64_t>(plan.padding.query_dimension, panel_columns),
                       div_ceil<std::uint64_t>(plan.padding.value_dimension, panel_columns));
    const std::uint64_t panel_bytes =
        saturating_mul(saturating_mul(block_rows, panel_columns), key.format.precision.bytes());
    const std::uint64_t panels = saturating_mul(blocks, panels_per_block);
    const std::uint64_t incoming = saturating_mul(panels, panel_bytes);

    if (output.shape.rank() < 2) return std::nullopt;
    const std::uint64_t query_rows = output.shape[output.shape.rank() - 2];
    // The panels are spread over as many owners as there are query blocks. With 128 query rows in
    // blocks of 32, 4 owners hold 8 of the 32 panels each, and a bus of two owners sends 8 * 2,048
    // * 2 = 32,768 bytes. The floors of 1 protect both divisions from zero block sizes and empty
    // outputs.
    const std::uint64_t owners = std::max<std::uint64_t>(
        div_ceil(query_rows, std::max<std::uint64_t>(query_block_rows, 1)), 1);
    const std::uint64_t owner_panels = div_ceil(panels, owners);
    const std::uint64_t outgoing_bus = saturating_mul(saturating_mul(owner_panels, panel_bytes), 2);

    return PhasedTraffic{
        .traffic = ExchangeEndpointTraffic::from_maxima(outgoing_bus, incoming,
                                                        saturating_mul(owner_panels, 2), panels),
        .phases = flash != nullptr ? saturating_add(blocks, flash_extra_phases)
                                   : materialized_attention_phases,
    };
}

// Walks the result shards, finds the source boxes each must read from, and adds program words to
// the receiving tile and to the possible senders. The answer is indexed by tile number. It is
// absent if the split does not use the micro-panel exchange, does not resolve, or has shards that
// are not of rank 3.
std::optional<std::vector<std::uint64_t>> split_heads_panel_code_bytes(const TensorType& input,
                                                                       const TensorType& output) {
    if (!split_heads_uses_micro_panel_exchange(input, output)) return std::nullopt;
    const auto split = estimate::resolve_split_heads(input, output);
    if (!split) return std::nullopt;
    const std::uint64_t heads = split->heads;
    const std::uint64_t width = split->width;
    const ResolvedLayout& sources = split->sources;
    const ResolvedLayout& results = split->results;

    const auto boxes = PanelSources::of(sources);
    if (!boxes) return std::nullopt;

    // The input and output may occupy different numbers of tiles, and the vector must have room
    // for senders and receivers alike.
    const std::uint16_t tile_count = std::max(sources.tile_count(), results.tile_count());
    std::vector<std::uint64_t> words(tile_count, 0);
    for (const ResolvedShard& shard : results.shard_extents()) {
        const TensorRegion& box = shard.extents;
        if (box.size() != 3 || shard.tile >= tile_count) return std::nullopt;
        const std::uint64_t row_start = box[1].start;
        const std::uint64_t row_end = box[1].logical_end;
        // Each index of axis 0 is one head of one input matrix.
        for (std::uint64_t index = box[0].start; index < box[0].logical_end; ++index) {
            // With 12 heads of width 64, index 14 is head 2 of matrix 1, whose columns start at 2
            // * 64 = 128 in the source. Result columns are shifted by that base so that both sides
            // can be compared in source coordinates.
            const std::uint64_t matrix = index / heads;
            const std::uint64_t base = index % heads * width;
            const std::uint64_t column_start = base + box[2].start;
            const std::uint64_t column_end = base + box[2].logical_end;
            boxes->near(
                row_start, row_end, column_start, column_end, [&](const PanelSource& source) {
                    const TensorRegion& held = source.box;
                    // The search goes by rows and columns only, so boxes holding other matrices
                    // also turn up and are dropped here.
                    if (matrix < held[0].start || matrix >= held[0].logical_end) return;
                    // The overlap of the two boxes. Taking the later start also guarantees that
                    // each panel origin lies at or before the piece, as piece_messages needs for
                    // its unsigned subtractions.
                    const std::uint64_t a = std::max<std::uint64_t>(row_start, held[1].start);
                    const std::uint64_t b = std::min<std::uint64_t>(row_end, held[1].logical_end);
                    const std::uint64_t c = std::max<std::uint64_t>(column_start, held[2].start);
                    const std::uint64_t d =
                        std::min<std::uint64_t>(column_end, held[2].logical_end);
                    if (a >= b || c >= d) return;
                    // A replica on the result's tile is read there.
                    if (std::ranges::find(source.tiles, shard.tile) != source.tiles.end()) return;
                    const PieceMessages messages = piece_messages(
                        a, b, held[1].start, row_start, c, d, held[2].start, column_start, input.shape[1]);
                    const std::uint64_t count = saturating_add(messages.panels, messages.rows);
                    words[shard.tile] =
                        saturating_add(words[shard.tile], saturating_mul(count, receive_words));
                    // Which replica sends is lowering's choice: each may.
                    const std::uint64_t sent =
                        saturating_add(saturating_mul(messages.panels, panel_send_words),
                                       saturating_mul(messages.rows, row_send_words));
                    // Each replica is charged the full send, so the total over tiles can exceed
                    // the real program, but no tile that ends up sending is undercounted.
                    for (const std::uint16_t tile : source.tiles)
                        if (tile < tile_count) words[tile] = saturating_add(words[tile], sent);
                });
        }
    }
    // A RETURN ends the phase's program, laid at an 8-byte boundary.
    std::vector<std::uint64_t> bytes;
    bytes.reserve(words.size());
    for (const std::uint64_t count : words) {
        // A tile that neither sends nor receives has no program, so it is not charged for a RETURN
        // either.
        if (count == 0) {
            bytes.push_back(0);
            continue;
        }
        // Adds the RETURN, then rounds up to pairs of 4-byte words: 8 words become 9, then 5
        // pairs, which is 40 bytes.
        bytes.push_back(saturating_mul(div_ceil<std::uint64_t>(saturating_add(count, 1), 2), 8));
    }
    return bytes;
}

bool split_heads_code_fits(const TensorType& input, const TensorType& output) {
    // A search asks for the few layouts of a split's candidates over and over.
    thread_local support::KeptAnswers<bool, 64, TensorType, TensorType> kept;
    // The kept answer is looked up by the two types alone, so panel_code_fits must not come to
    // depend on anything else. Being thread-local, the store needs no lock.
    return kept.get([&] { return panel_code_fits(input, output); }, input, output);
}

// Chooses the estimate by the kind of dispatch. Pointwise work exchanges nothing, and a split is
// one phase that moves the input into the output's layout. Whatever remains after the attention
// test is treated as a blocked GEMM.
std::uint64_t estimated_operator_exchange_cycles(const OperatorDispatch& dispatch,
                                                 std::span<const TensorType> inputs,
                                                 const TensorType& output) {
    if (dispatch.get_if<OperatorDispatch::Pointwise>() != nullptr) return 0;
    if (dispatch.get_if<OperatorDispatch::SplitHeads>() != nullptr) {
        if (inputs.empty()) return 0;
        return exchange_endpoint_cycles(tensor_transition_endpoint_traffic(inputs[0], output), 1);
    }
    if (dispatch.get_if<OperatorDispatch::Attention>() != nullptr) {
        const auto phased = attention_endpoint_traffic(inputs, output, dispatch);
        // Shapes that cannot be read must not look free, or the search would favour the plan it
        // knows least about.
        if (!phased) return unreadable_attention_cycles;
        return exchange_endpoint_cycles(phased->traffic, phased->phases);
    }
    return gemm_exchange_cycles(*dispatch.get_if<OperatorDispatch::BlockedGemm>(), dispatch, inputs,
                                output);
}

std::uint64_t TavrCostModel::operator_exchange_cycles(const MidOperator& op,
                                                      const OperatorDispatch& dispatch,
                                                      const OperatorRequirements& /*requirements*/,
                                                      std::span<const TensorType> inputs,
                                                      const TensorType& output) const {
    const std::uint64_t cycles = estimated_operator_exchange_cycles(dispatch, inputs, output);
    // The panel surcharge goes by the operator, not the dispatch, and applies only if this pair of
    // types takes the micro-panel exchange. Where no surcharge can be computed, the base estimate
    // stands alone.
    if (op.get_if<MidOperator::SplitHeads>() == nullptr || inputs.empty() ||
        !split_heads_uses_micro_panel_exchange(inputs[0], output))
        return cycles;
    return saturating_add(cycles,
                          split_head_panel_exchange_cycles(inputs[0], output, output).value_or(0));
}

ExchangeFootprint TavrCostModel::operator_exchange_footprint(
    const MidOperator& /*op*/, const OperatorDispatch& dispatch,
    const OperatorRequirements& /*requirements*/, std::span<const TensorType> inputs,
    const TensorType& output) const {
    const auto* attention = dispatch.get_if<OperatorDispatch::Attention>();
    const bool split_heads = dispatch.get_if<OperatorDispatch::SplitHeads>() != nullptr;

    // The phase count is settled first for each kind of plan, since a plan without phases has an
    // empty footprint whatever its traffic.
    std::uint64_t phases = 0;
    if (attention != nullptr) {
        if (const auto* flash = attention->plan.blocking.get_if<AttentionBlocking::Flash>()) {
            // A missing or rank-0 key counts as 0 rows, which leaves just the two extra phases of
            // a flash plan. For 200 rows in blocks of 64 the count is 4 + 2 = 6.
            const std::uint64_t key_rows =
                inputs.size() > 1 ? row_extent(inputs[1].shape).value_or(0) : 0;
            phases = saturating_add(div_ceil(key_rows, std::max<std::uint64_t>(flash->key_rows, 1)),
                                    flash_extra_phases);
        } else {
            phases = materialized_attention_phases;
        }
    } else if (split_heads) {
        phases = 1;
    } else if (const auto* reduction = parallel_reduction(dispatch)) {
        // The extra phase is the one that brings in the operands, matching the split into operand
        // and reduction cycles in gemm_exchange_cycles.
        phases = std::uint64_t{reduction_rounds(*reduction).rounds} + 1;
    } else {
        phases = estimate::gemm_exchange_phase_count(dispatch, inputs, output);
    }
    if (phases == 0) return {};

    if (split_heads) {
        if (inputs.empty()) return {};
        // A split whose code cannot stay below its shards has no room on the
        // tile: the memory test drops it.
        if (!split_heads_code_fits(inputs[0], output))
            return {.phases = phases, .maximum_transfer_chunks_per_tile = IMPOSSIBLE_COST};
        return exchange_endpoint_footprint(tensor_transition_endpoint_traffic(inputs[0], output),
                                           phases);
    }
    if (attention != nullptr) {
        const auto phased = attention_endpoint_traffic(inputs, output, dispatch);
        if (!phased) return {};
        return exchange_endpoint_footprint(phased->traffic, phases);
    }
    const auto traffic = estimate::gemm_exchange_endpoint_maxima(dispatch, inputs, output);
    if (!traffic) return {};
    return exchange_endpoint_footprint(*traffic, phases);
}

CostEstimate TavrCostModel::rearrangement_cost(const TensorShape& shape, Precision precision,
                                               ConversionStrategy strategy, const Layout& from,
                                               const Layout& to,
                                               std::span<const ConversionMapping> mappings) const {
    // Goes through the traffic form so that both ways of pricing a conversion agree by
    // construction.
    return rearrangement_traffic_cost(shape, precision, strategy, from, to,
                                      estimate::conversion_mapping_traffic(mappings));
}

bool TavrCostModel::prices_rearrangement_traffic() const {
    // Lets price_rearrangement skip keeping the mappings. It holds only while rearrangement_cost
    // reads them through conversion_mapping_traffic and nothing else.
    return true;
}

CostEstimate TavrCostModel::rearrangement_traffic_cost(
    const TensorShape& /*shape*/, Precision /*precision*/, ConversionStrategy strategy,
    const Layout& from, const Layout& to, const estimate::ConversionTraffic& traffic) const {
    const target::HardwareCosts& c = costs();
    // The source buses and destination tiles, as `from_conversion` lists them.
    const ExchangeEndpointMaxima endpoints =
        estimate::endpoint_maxima(traffic.source_bus_loads, traffic.remote_destination_loads);
    // A conversion is priced as one phase. If nothing leaves a tile, the endpoints are empty and
    // the phase's fixed cost is not charged.
    const std::uint64_t exchange_cycles = exchange_endpoint_cycles(endpoints, 1);

    // Retiles copy only what stays on the tile; a kernel or a staged transform
    // reads and writes the whole destination.
    std::uint64_t local_bytes = 0;
    std::uint64_t local_calls = 0;
    switch (strategy) {
        case ConversionStrategy::DirectRetile:
        case ConversionStrategy::DirectLogical:
            local_bytes = traffic.maximum_local_bytes;
            local_calls = traffic.maximum_local_intersections;
            break;
        case ConversionStrategy::LocalKernel:
        case ConversionStrategy::StageLogicalThenTransform:
            // Counts the destination twice, once for reading and once for writing: 1,024 bytes are
            // charged as 2,048. A retile is charged only for the bytes that remain local.
            local_bytes = saturating_mul(2, traffic.maximum_destination_bytes);
            local_calls = traffic.maximum_intersections;
            break;
    }
    const std::uint64_t local_cycles =
        saturating_add(div_ceil(local_bytes, c.local_copy_bytes_per_cycle),
                       saturating_mul(local_calls, c.local_copy_call_cycles));

    ExchangeFootprint footprint{};
    // Equal tilings keep the footprint at zero, and rearrangement_footprint_bound takes the same
    // shortcut.
    if (from.tiling != to.tiling) {
        // Phase count 0 yields an empty footprint, so a conversion with no remote fragments
        // reserves no exchange phase.
        const ExchangeFootprint remote =
            exchange_endpoint_footprint(endpoints, traffic.remote_fragments != 0 ? 1 : 0);
        footprint = {
            .phases = remote.phases,
            .maximum_transfer_chunks_per_tile = std::max(remote.maximum_transfer_chunks_per_tile,
                                                         traffic.maximum_routed_fragments)};
    }
    // The cycles already include the exchange. The separate exchange number is a share of that
    // total, so adding the two would count it twice.
    return {.cycles = saturating_add(local_cycles, exchange_cycles),
            .exchange_cycles = exchange_cycles,
            .exchange_footprint = footprint};
}

// Judges the conversion by a sample of its received load instead of its full plan. The result must
// stay at or below the footprint that rearrangement_traffic_cost reports, because a higher value
// would make the search discard candidates that fit in memory.
std::expected<ExchangeFootprint, ConversionGeometryError>
TavrCostModel::rearrangement_footprint_bound(const TensorShape& shape, Precision precision,
                                             ConversionStrategy strategy, const Layout& from,
                                             const Layout& to) const {
    // A local kernel plans no pieces, so its traffic is empty.
    if (from.tiling == to.tiling || strategy == ConversionStrategy::LocalKernel)
        return ExchangeFootprint{};
    // The sampled tile's pieces are among the whole planning's, so their
    // failure is the planning's too. A remote piece makes the one phase, and
    // a tile's incoming load, a source bus's outgoing load and a piece's
    // chunks are each at most the conversion's.
    const auto received = estimate::least_received_load(shape, precision, from, to, strategy);
    if (!received.has_value()) return std::unexpected(received.error());
    // The sample found nothing remote, which proves nothing about the other tiles, so the bound
    // falls back to the empty footprint.
    if (!received->remote) return ExchangeFootprint{};
    const std::uint64_t payload_bytes = std::max(received->bytes, received->bus_bytes);
    // Mirrors exchange_endpoint_footprint term by term: payload in chunks, then fragments, with
    // the final 1 standing for the single phase. With 3 payload chunks and fragment counts of 2, 4
    // and 1, the bound is 4.
    return ExchangeFootprint{.phases = 1,
                             .maximum_transfer_chunks_per_tile = std::max<std::uint64_t>(
                                 {div_ceil(payload_bytes, chunk_bytes()), received->fragments,
                                  received->bus_fragments, received->piece_fragments, 1})};
}

}  // namespace zelk::codegen::cost
