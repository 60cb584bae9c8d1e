#pragma once

// Hand-made programs for the exchange tests: F8 shards (one byte per element)
// of one or two axes, placed at chosen addresses, and transfers between them.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "zelk/codegen/exchange/transfers.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::exchange {

// GoogleTest prints exchange records and errors in their debug forms.
template <class T>
requires fmt::is_formattable<T>::value void PrintTo(const T& value, std::ostream* out) {
    *out << support::debug_form(value);
}

}  // namespace zelk::codegen::exchange

namespace zelk::codegen::exchange::testing {

class ExchangeFixture {
  public:
    explicit ExchangeFixture(std::uint16_t tile_count) {
        program.tile_count = tile_count;
        for (std::uint16_t tile = 0; tile < tile_count; ++tile) program.tiles.push_back({tile, {}});
    }

    // A shard of `rows` x `columns` elements (one axis when rows is 0), of one
    // byte unless `precision` says otherwise, placed at `address` when given.
    low::LowShardId shard(std::uint16_t tile, std::uint32_t rows, std::uint32_t columns,
                          std::optional<std::uint32_t> address,
                          ElementOrder order = ElementOrder::row_major(),
                          low::ShardDefinition definition = low::ShardDefinition::Staging{},
                          Precision precision = Precision::f8f143(0)) {
        Layout layout = Layout::row_major(TensorTiling::replicated(1));
        layout.order = order;
        const auto id =
            low::LowShardId::from_index(static_cast<std::uint32_t>(program.shards.size()));
        TensorShape shape = rows == 0 ? TensorShape({columns}) : TensorShape({rows, columns});
        TensorRegion extents = rows == 0
                                   ? TensorRegion{{0, 0, columns, columns}}
                                   : TensorRegion{{0, 0, rows, rows}, {1, 0, columns, columns}};
        program.shards.push_back({id, tile, TensorType(std::move(shape), precision, layout),
                                  std::move(extents), std::move(definition)});
        if (address) placement.shard_addresses[id] = *address;
        return id;
    }

    // A one-axis shard of `bytes` bytes.
    low::LowShardId bytes(std::uint16_t tile, std::uint32_t bytes,
                          std::optional<std::uint32_t> address,
                          low::ShardDefinition definition = low::ShardDefinition::Staging{}) {
        return shard(tile, 0, bytes, address, ElementOrder::row_major(), std::move(definition));
    }

    [[nodiscard]] low::ShardView whole(low::LowShardId id) const {
        return {id, program.shards.at(id.index()).extents};
    }

    // Bytes [start, end) of a one-axis shard.
    [[nodiscard]] static low::ShardView range(low::LowShardId id, std::uint32_t start,
                                              std::uint32_t end) {
        return {id, TensorRegion{{0, start, end, end}}};
    }

    // Rows [row_start, row_end) and columns [column_start, column_end) of a two-axis shard.
    [[nodiscard]] static low::ShardView box(low::LowShardId id, std::uint32_t row_start,
                                            std::uint32_t row_end, std::uint32_t column_start,
                                            std::uint32_t column_end) {
        return {id, TensorRegion{{0, row_start, row_end, row_end},
                                 {1, column_start, column_end, column_end}}};
    }

    // A phase of the given transfers, appended to every tile's work.
    low::ExchangePhaseId phase(std::vector<low::LogicalExchange> transfers) {
        const low::ExchangePhaseId id(static_cast<std::uint32_t>(program.exchange_phases.size()));
        program.exchange_phases.push_back(
            {id,
             {std::nullopt, std::nullopt, low::WorkReason::OperatorInputs{}},
             std::move(transfers)});
        for (low::TileWorkList& list : program.tiles)
            list.work.push_back(low::TileWork::exchange(id));
        return id;
    }

    // The whole of `source` to the whole of each destination, byte for byte.
    [[nodiscard]] low::LogicalExchange send(low::LowShardId source,
                                            std::vector<low::LowShardId> destinations) const {
        low::LogicalExchange exchange{whole(source), {}, low::ExchangeOrder::Physical{}};
        for (const low::LowShardId destination : destinations)
            exchange.destinations.push_back(whole(destination));
        return exchange;
    }

    low::LowProgram program;
    place::Placement placement;
};

// A one-destination Word32 transfer, its source elements filled in.
inline PendingTransfer transfer(std::uint16_t source, std::uint32_t source_address,
                                std::vector<target::exchange::TransferEndpoint> destinations,
                                std::uint32_t words, std::uint32_t source_shard = 0,
                                std::uint32_t source_offset = 0) {
    PendingTransfer pending{{source,
                             {source_address},
                             std::move(destinations),
                             words,
                             target::exchange::TransferWidth::Word32},
                            low::LowShardId(source_shard),
                            source_offset,
                            {}};
    pending.refresh_source_elements();
    return pending;
}

}  // namespace zelk::codegen::exchange::testing
