#pragma once

#include <cstdint>

namespace zelk::target::exchange {

// The target's exchange figures. Most describe the host exchange and the
// exchange registers and are kept for completeness; the code generator reads
// `plan_words` and `maximum_transfer_words`.
struct ExchangeConstants {
    std::uint64_t plan_words;              // words of one sender or receiver row
    std::uint32_t maximum_transfer_words;  // largest transfer: 4148 words, 16592 bytes
    std::uint32_t window_base;
    std::uint32_t window_bytes;
    std::uint32_t host_short_maximum_bytes;
    std::uint32_t host_long_maximum_bytes;
    std::uint32_t tile_to_host_maximum_bytes;
    std::uint32_t host_page_bytes;
    std::uint32_t host_to_tile_window_bytes;
    std::uint32_t tile_mux_host;
    std::uint32_t tile_mux_exchange;  // the neutral incoming-mux value
    std::uint32_t xreq_bitmap0_bits;
    std::uint8_t incoming_mux;  // register numbers from here to outgoing_base
    std::uint8_t incoming_mux_pair;
    std::uint8_t incoming_format;
    std::uint8_t incoming_base;
    std::uint8_t incoming_dcount;
    std::uint8_t outgoing_base;
    std::uint32_t internal_exchange_dcount;
    std::uint32_t tile_to_host_minimum_payload_events;
    std::uint32_t host_to_tile_stream_end_bits;
    std::uint32_t host_command_route_cycles;

    friend bool operator==(const ExchangeConstants&, const ExchangeConstants&) = default;
};

}  // namespace zelk::target::exchange
