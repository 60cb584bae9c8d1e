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
#include <vector>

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

// Where the tile-program stage lays every tile's exchange code: the bytes
// from here to the data base hold code alone, and code that runs on meets
// whatever placement put at the bottom of the tile's standard memory.
inline constexpr std::uint32_t EXCHANGE_CODE_START = 0x4d000;

// Per tile, at least the bytes of exchange code a head split from `input` to
// `output` lays where tile lowering moves it as F16 micro panels
// (`split_heads_uses_micro_panel_exchange`): every piece is cut at the 16 x 16
// panels of both shards, and a cut piece is one message unless it is narrower
// than its panels, when each of its rows is one. Absent for a split that does
// not move panels, or whose layouts or shapes cannot be read.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> split_heads_panel_code_bytes(
    const TensorType& input, const TensorType& output);

// Whether each tile's code of such a split fits below the split's shards:
// within the bytes below the data base on a tile that holds a standard shard
// of the input or the output, below the interleaved base on any other. True
// where the bound is absent.
[[nodiscard]] bool split_heads_code_fits(const TensorType& input, const TensorType& output);

// Exchange cycles of one operator plan: 0 for pointwise, the layout
// transition for head splitting, the panel traffic for attention (2^61 - 1
// when its shapes cannot be read), the operand traffic per inner block for a
// blocked GEMM, plus the reduction rounds of a parallel-reduction grid.
[[nodiscard]] std::uint64_t estimated_operator_exchange_cycles(const OperatorDispatch& dispatch,
                                                               std::span<const TensorType> inputs,
                                                               const TensorType& output);

}  // namespace zelk::codegen::cost
