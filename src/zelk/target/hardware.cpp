/*
 * Holds two constant tables, one of costs and one of exchange parameters, and hands them out
 * through HardwareTarget. The accessors read nothing from the object, so every HardwareTarget
 * reports the same values. A formatter for the memory constraints completes the file.
 */
#include "zelk/target/hardware.hpp"

namespace zelk::target {
namespace {

// Designated initializers must follow the declaration order of HardwareCosts, and a field left out
// would take its default without an error.
constexpr HardwareCosts tavr_costs{
    .exchange_bytes_per_cycle = 4,
    .standard_load_bytes_per_cycle = 8,
    .interleaved_load_bytes_per_cycle = 16,
    .local_copy_bytes_per_cycle = 8,
    .reduction_output_bytes_per_cycle = 1,
    .local_copy_call_cycles = 288,
    .exchange_phase_cycles = 600,
    .kernel_launch_cycles = 11,
    .logical_fragment_cycles = 160,
    .amp_call_cycles = 294,
    .amp_column_group_width = 16,
    .amp_interleaved_column_group_cycles = 940,
    .amp_standard_column_group_cycles = 1063,
    .indexed_f16_transform_cycles_per_element = 10,
    .amp_left_pack_cycles_per_element = 4,
    .contiguous_panel_pack_cycles_per_element = 3,
    .block_major_pack_startup_cycles = 4096,
    .block_major_pack_cycles_per_element = 4,
};

// Sizes with a _bytes suffix and counts with a _words suffix sit side by side here, so check the
// unit before changing a value.
constexpr exchange::ExchangeConstants tavr_exchange{
    .plan_words = 9,
    .maximum_transfer_words = 4148,
    .window_base = 0x50000,
    .window_bytes = 0x8000,
    .host_short_maximum_bytes = 60,
    .host_long_maximum_bytes = 1024,
    .tile_to_host_maximum_bytes = 256,
    .host_page_bytes = 4096,
    .host_to_tile_window_bytes = 0x4000,
    .tile_mux_host = 0x600,
    .tile_mux_exchange = 0x640,
    .xreq_bitmap0_bits = 24,
    .incoming_mux = 0xa0,
    .incoming_mux_pair = 0xa1,
    .incoming_format = 0xa3,
    .incoming_base = 0xa4,
    .incoming_dcount = 0xa6,
    .outgoing_base = 0xa7,
    .internal_exchange_dcount = 1,
    .tile_to_host_minimum_payload_events = 18,
    .host_to_tile_stream_end_bits = 0x0c000000,
    .host_command_route_cycles = 73,
};

}  // namespace

// The table has static storage, so the returned reference stays valid after the target object is
// gone.
const HardwareCosts& HardwareTarget::costs() const {
    return tavr_costs;
}

const exchange::ExchangeConstants& HardwareTarget::exchange() const {
    return tavr_exchange;
}

}  // namespace zelk::target

// Placeholders are matched to arguments by position, so a new field must be added at the same
// place in both lists.
fmt::format_context::iterator fmt::formatter<zelk::target::HardwareMemoryConstraints>::format(
    const zelk::target::HardwareMemoryConstraints& c, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(),
        "HardwareMemoryConstraints {{ standard_fixed_bytes: {}, interleaved_bytes: {}, "
        "interleaved_element_bytes: {}, total_bytes: {}, "
        "default_standard_reservation_bytes: {} }}",
        c.standard_fixed_bytes, c.interleaved_bytes, c.interleaved_element_bytes, c.total_bytes,
        c.default_standard_reservation_bytes);
}
