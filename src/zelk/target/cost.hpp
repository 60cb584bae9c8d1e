#pragma once

#include <cstdint>

namespace zelk::target {

// The cost figures the processor cost model prices with. Throughputs end in
// `_bytes_per_cycle`, fixed costs per call, phase, launch or fragment in
// `_cycles`, per-element costs in `_cycles_per_element`.
struct HardwareCosts {
    std::uint64_t exchange_bytes_per_cycle;
    std::uint64_t standard_load_bytes_per_cycle;
    std::uint64_t interleaved_load_bytes_per_cycle;
    std::uint64_t local_copy_bytes_per_cycle;
    std::uint64_t reduction_output_bytes_per_cycle;
    std::uint64_t local_copy_call_cycles;
    std::uint64_t exchange_phase_cycles;
    std::uint64_t kernel_launch_cycles;
    std::uint64_t logical_fragment_cycles;
    std::uint64_t amp_call_cycles;
    std::uint64_t amp_column_group_width;  // output columns the matrix unit handles per group
    std::uint64_t amp_interleaved_column_group_cycles;
    std::uint64_t amp_standard_column_group_cycles;
    std::uint64_t indexed_f16_transform_cycles_per_element;
    std::uint64_t amp_left_pack_cycles_per_element;
    std::uint64_t contiguous_panel_pack_cycles_per_element;
    std::uint64_t block_major_pack_startup_cycles;
    std::uint64_t block_major_pack_cycles_per_element;

    friend bool operator==(const HardwareCosts&, const HardwareCosts&) = default;
};

}  // namespace zelk::target
