#pragma once

// The exchange side of the processor's cost model: how long the exchange
// phases of a plan take and how large its exchange programs grow.
//
// Everything is built from per-endpoint traffic: a traffic record becomes
// cycles through `exchange_endpoint_cycles` and a footprint through
// `exchange_endpoint_footprint`. Outgoing and incoming loads overlap in time,
// so the busier direction decides, never their sum.

#include <cstdint>
#include <optional>
#include <span>

#include "zelk/codegen/estimate/traffic.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/metrics.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen::cost {

// The traffic of an exchange and the number of phases it runs in.
struct PhasedTraffic {
    estimate::ExchangeEndpointTraffic traffic;
    std::uint64_t phases = 0;

    friend bool operator==(const PhasedTraffic&, const PhasedTraffic&) = default;
};

// 0 for traffic without payload or for no phase; otherwise the busiest
// endpoint's payload at the exchange rate plus a fixed cost per phase.
[[nodiscard]] std::uint64_t exchange_endpoint_cycles(
    const estimate::ExchangeEndpointTraffic& traffic, std::uint64_t phases);

// The zero footprint for traffic without payload or for no phase; otherwise
// `phases` phases and, per tile, at least one chunk per phase, per fragment
// and per largest transfer's worth of the busiest endpoint's payload.
[[nodiscard]] ExchangeFootprint exchange_endpoint_footprint(
    const estimate::ExchangeEndpointTraffic& traffic, std::uint64_t phases);

// The same two prices from a traffic's maxima alone.
[[nodiscard]] std::uint64_t exchange_endpoint_cycles(
    const estimate::ExchangeEndpointMaxima& traffic, std::uint64_t phases);
[[nodiscard]] ExchangeFootprint exchange_endpoint_footprint(
    const estimate::ExchangeEndpointMaxima& traffic, std::uint64_t phases);

// Moving a tensor from `source`'s layout to `destination`'s: the busiest bus
// sends the largest shard of each of its two tiles (one when the source lies
// on one tile), the busiest tile receives its largest destination shard.
[[nodiscard]] estimate::ExchangeEndpointTraffic tensor_transition_endpoint_traffic(
    const TensorType& source, const TensorType& destination);

// The key and value panels an attention plan moves, and its phases: empty in
// no phase for a dispatch other than attention; absent when the key (input 1)
// or the output is missing or below rank 2.
[[nodiscard]] std::optional<PhasedTraffic> attention_endpoint_traffic(
    std::span<const TensorType> inputs, const TensorType& output, const OperatorDispatch& dispatch);

// Exchange cycles of one operator plan: 0 for pointwise, the layout
// transition for head splitting, the panel traffic for attention (2^61 - 1
// when its shapes cannot be read), the operand traffic per inner block for a
// blocked GEMM, plus the reduction rounds of a parallel-reduction grid.
[[nodiscard]] std::uint64_t estimated_operator_exchange_cycles(const OperatorDispatch& dispatch,
                                                               std::span<const TensorType> inputs,
                                                               const TensorType& output);

}  // namespace zelk::codegen::cost
