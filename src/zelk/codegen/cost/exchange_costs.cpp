#include "zelk/codegen/cost/exchange_costs.hpp"

#include <algorithm>

#include "zelk/codegen/cost/split_heads.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/estimate/conversion_traffic.hpp"
#include "zelk/codegen/estimate/gemm_traffic.hpp"
#include "zelk/codegen/estimate/operator_memory.hpp"
#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/support/checked.hpp"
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

std::uint64_t chunk_bytes() {
    return saturating_mul(target::HardwareTarget::Tavr.exchange().maximum_transfer_words, 4);
}

// The maxima of `ExchangeEndpointTraffic::unestimated()`.
ExchangeEndpointMaxima unestimated_maxima() {
    return {.outgoing_bytes = estimate::UNESTIMATED_TRAFFIC,
            .incoming_bytes = estimate::UNESTIMATED_TRAFFIC,
            .outgoing_fragments = estimate::UNESTIMATED_TRAFFIC,
            .incoming_fragments = estimate::UNESTIMATED_TRAFFIC};
}

constexpr std::uint64_t panel_columns = 16;
constexpr std::uint64_t materialized_key_block_rows = 64;
constexpr std::uint64_t materialized_attention_phases = 3;
// A flash plan exchanges every key block in a phase of its own, plus two.
constexpr std::uint64_t flash_extra_phases = 2;

// The exchange of an attention plan whose shapes cannot be read.
constexpr std::uint64_t unreadable_attention_cycles = (std::uint64_t{1} << 61) - 1;

// The extent at index rank - 2, the index floored at 0; absent for rank 0.
std::optional<std::uint32_t> row_extent(const TensorShape& shape) {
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

ReductionRounds reduction_rounds(const ParallelReductionPlan& plan) {
    const std::uint16_t remote =
        plan.compute.inner > 0 ? static_cast<std::uint16_t>(plan.compute.inner - 1) : 0;
    const std::uint16_t per_round = plan.staging == ReductionStaging::Streamed ? 1 : remote;
    const auto rounds = div_ceil<std::uint32_t>(remote, std::max<std::uint32_t>(per_round, 1));
    return {remote, per_round, static_cast<std::uint16_t>(rounds)};
}

const ParallelReductionPlan* parallel_reduction(const OperatorDispatch& dispatch) {
    const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (gemm == nullptr) return nullptr;
    const auto* reduction =
        gemm->plan.geometry.distribution.get_if<GemmDistribution::ParallelReduction>();
    return reduction != nullptr ? &reduction->plan : nullptr;
}

std::uint64_t gemm_exchange_cycles(const OperatorDispatch::BlockedGemm& gemm,
                                   const OperatorDispatch& dispatch,
                                   std::span<const TensorType> inputs, const TensorType& output) {
    const TensorType partial = estimate::gemm_partial_tensor(dispatch, output);
    const ExchangeEndpointMaxima operand_traffic =
        estimate::gemm_exchange_endpoint_maxima(dispatch, inputs, partial)
            .value_or(unestimated_maxima());
    const auto* reduction = parallel_reduction(dispatch);
    if (reduction == nullptr) {
        return exchange_endpoint_cycles(
            operand_traffic, estimate::gemm_exchange_phase_count(dispatch, inputs, partial));
    }

    const GemmGrid& grid = reduction->compute;
    const GemmResultGrid& result = gemm.plan.geometry.result;
    const ReductionRounds rounds = reduction_rounds(*reduction);
    const bool regridded = result.rows != grid.rows || result.columns != grid.columns;
    const std::uint64_t partial_bytes =
        regridded ? estimate::maximum_shard_bytes(output) : estimate::maximum_shard_bytes(partial);
    const ExchangeEndpointMaxima reduction_traffic{
        .outgoing_bytes = saturating_mul(2, partial_bytes),
        .incoming_bytes = saturating_mul(rounds.remote_partials, partial_bytes),
        .outgoing_fragments = 2,
        .incoming_fragments = rounds.remote_partials};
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

std::uint64_t exchange_endpoint_cycles(const ExchangeEndpointMaxima& traffic,
                                       std::uint64_t phases) {
    if (traffic.is_empty() || phases == 0) return 0;
    const target::HardwareCosts& c = costs();
    return saturating_add(div_ceil(traffic.payload_bytes(), c.exchange_bytes_per_cycle),
                          saturating_mul(phases, c.exchange_phase_cycles));
}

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
    const std::uint64_t tiles_per_bus =
        std::min<std::uint64_t>(source.format.layout.tiling.tile_count, 2);
    const std::uint64_t sent = saturating_mul(estimate::maximum_shard_bytes(source), tiles_per_bus);
    const std::uint64_t received = estimate::maximum_shard_bytes(destination);
    return ExchangeEndpointTraffic::from_maxima(sent, received, div_ceil(sent, chunk_bytes()),
                                                div_ceil(received, chunk_bytes()));
}

std::optional<PhasedTraffic> attention_endpoint_traffic(std::span<const TensorType> inputs,
                                                        const TensorType& output,
                                                        const OperatorDispatch& dispatch) {
    const auto* attention = dispatch.get_if<OperatorDispatch::Attention>();
    if (attention == nullptr) return PhasedTraffic{};
    const AttentionPlan& plan = attention->plan;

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

    std::uint64_t phases = 0;
    if (attention != nullptr) {
        if (const auto* flash = attention->plan.blocking.get_if<AttentionBlocking::Flash>()) {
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
        phases = std::uint64_t{reduction_rounds(*reduction).rounds} + 1;
    } else {
        phases = estimate::gemm_exchange_phase_count(dispatch, inputs, output);
    }
    if (phases == 0) return {};

    if (split_heads) {
        if (inputs.empty()) return {};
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
    return rearrangement_traffic_cost(shape, precision, strategy, from, to,
                                      estimate::conversion_mapping_traffic(mappings));
}

bool TavrCostModel::prices_rearrangement_traffic() const {
    return true;
}

CostEstimate TavrCostModel::rearrangement_traffic_cost(
    const TensorShape& /*shape*/, Precision /*precision*/, ConversionStrategy strategy,
    const Layout& from, const Layout& to, const estimate::ConversionTraffic& traffic) const {
    const target::HardwareCosts& c = costs();
    // The source buses and destination tiles, as `from_conversion` lists them.
    const ExchangeEndpointMaxima endpoints =
        estimate::endpoint_maxima(traffic.source_bus_loads, traffic.remote_destination_loads);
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
            local_bytes = saturating_mul(2, traffic.maximum_destination_bytes);
            local_calls = traffic.maximum_intersections;
            break;
    }
    const std::uint64_t local_cycles =
        saturating_add(div_ceil(local_bytes, c.local_copy_bytes_per_cycle),
                       saturating_mul(local_calls, c.local_copy_call_cycles));

    ExchangeFootprint footprint{};
    if (from.tiling != to.tiling) {
        const ExchangeFootprint remote =
            exchange_endpoint_footprint(endpoints, traffic.remote_fragments != 0 ? 1 : 0);
        footprint = {
            .phases = remote.phases,
            .maximum_transfer_chunks_per_tile = std::max(remote.maximum_transfer_chunks_per_tile,
                                                         traffic.maximum_routed_fragments)};
    }
    return {.cycles = saturating_add(local_cycles, exchange_cycles),
            .exchange_cycles = exchange_cycles,
            .exchange_footprint = footprint};
}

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
    if (!received->remote) return ExchangeFootprint{};
    const std::uint64_t payload_bytes = std::max(received->bytes, received->bus_bytes);
    return ExchangeFootprint{.phases = 1,
                             .maximum_transfer_chunks_per_tile = std::max<std::uint64_t>(
                                 {div_ceil(payload_bytes, chunk_bytes()), received->fragments,
                                  received->bus_fragments, received->piece_fragments, 1})};
}

}  // namespace zelk::codegen::cost
