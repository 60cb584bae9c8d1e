/*
 * Declares each check function by hand and gathers them all into one constant array, which
 * `check_table` returns as a span. The runner takes such a span, and `CheckExecutor` refers to a
 * check by its position in it, so the order of the entries fixes the numbering for a whole run. A
 * check takes part only when it has a definition in its module's source file, a declaration in the
 * matching namespace here and an entry in the array. Modules and the checks inside them are both
 * kept in alphabetical order, in the declarations as well as in the entries.
 */
#include "checks/table.hpp"

// The one list of checks. Each module has its own block below (declarations,
// then entries), so additions to different modules never touch the same lines.

namespace zelk::checks {

// cost
namespace cost {
// These declarations stand in for a header, so nothing compares them with the definitions at
// compile time. A name or namespace that differs from the definition still compiles here and then
// fails at link time, once the entry refers to the function. These three take positions 0 to 2 of
// the table.
void randomized_exchange_endpoint_costs_overlap_opposite_directions();
void randomized_group_padding_never_adds_split_panel_boundaries();
void randomized_pointwise_costs_track_spatial_work_per_tile();
}  // namespace cost

// estimate
namespace estimate {
// Positions 3 to 6. An entry added to the block above moves these and all later ones up by one, so
// a position has meaning only within one build. Anything kept between runs, such as a filter,
// should use the check's name.
void randomized_average_shard_storage_covers_spatial_work();
void randomized_conversion_traffic_counts_fragmented_multicasts();
void randomized_gemm_endpoint_traffic_tracks_both_exchange_directions();
void randomized_parallel_gemm_traffic_tracks_replica_shortfalls();
}  // namespace estimate

// exchange
namespace exchange {
// Thread names come from the end of a check's name, since Linux keeps just 15 characters. Checks
// that differ only at the front are therefore hard to tell apart in a debugger or a thread
// listing, and a distinct ending helps.
void randomized_gemm_exchanges_produce_one_executable_row_per_tile();
void randomized_transfer_schedules_preserve_hazards_without_same_role_overlap();
}  // namespace exchange

// graph
namespace graph {
// A check takes no arguments and returns nothing, so returning normally is its only sign of
// success. A failure has to leave the function as an exception, which `run_check` turns into an
// outcome with a message.
void randomized_attention_preserves_query_and_value_axes();
void randomized_attention_rejects_nonpositive_or_nonfinite_scales();
void randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch();
void randomized_split_heads_preserves_every_projection_element();
}  // namespace graph

// kernel
namespace kernel {
// The runner may execute several entries at once, each on its own thread and in no fixed order of
// completion. A check must therefore not depend on another having run, nor change shared state
// without a lock. The storage checks follow this by creating their random generators as local
// variables.
void randomized_gelu_abis_select_supported_layout_paths();
void randomized_gemm_abis_resolve_to_retained_symbols();
void randomized_gemm_plans_compile_and_select_scheduled_row_specializations();
void randomized_gemm_row_specializations_follow_physical_output_orientation();
}  // namespace kernel

// layout
namespace layout {
// The namespace keeps modules apart, so two modules may use the same function name. Within one
// module a name has to be unique, because two definitions with the same signature would clash at
// link time.
void randomized_axis_layout_resolution_matches_materialized_ownership();
void randomized_linear_resolution_covers_each_logical_element_once();
}  // namespace layout

// low
namespace low {
// The largest module: 21 checks, at positions 19 to 39. They are sorted by name and not by source
// file, and their entries name three files: 11 in checks/low.cpp, 8 in checks/low_gemm.cpp and 2
// in checks/low_panels.cpp. Neighbours here often live in different files, so copy the path from
// the entry's own source and not from the line above.
void randomized_blocked_gemms_expand_to_tile_kernel_phases();
void randomized_broadcast_adds_schedule_remote_singleton_views();
void randomized_dispatch_streaming_defers_one_use_rearrangements();
void randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads();
void randomized_linear_shards_cover_flat_storage_once_in_balanced_grains();
void randomized_micro_panel_mappings_carry_word_aligned_row_padding();
void randomized_multiaxis_pointwise_layouts_need_no_exchange_staging();
void randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks();
void randomized_odd_capacities_use_nonempty_active_tile_subsets();
void randomized_padded_intersections_do_not_claim_adjacent_groups();
void randomized_parallel_reduction_gemms_lower_to_packed_reductions();
void randomized_parameter_owner_groups_pack_independently_of_compute_tiles();
void randomized_partially_sharded_weight_grids_preserve_storage();
void randomized_partition_padding_preserves_logical_groups();
void randomized_pointwise_dispatch_skips_empty_output_shards();
void randomized_repeats_alias_fresh_results_after_the_last_carried_use();
void randomized_repeats_remain_structured_per_tile();
void randomized_resident_blocked_weights_lower_without_panel_copies();
void randomized_schedules_make_kernel_operands_resident();
void randomized_split_head_mappings_are_bijective_rectangles();
void randomized_tile_local_gelu_reorders_without_exchange();
}  // namespace low

// memory
namespace memory {
// A module with a single check still gets its own namespace and block, so a second one can be
// added without touching its neighbours. It sits at position 40.
void randomized_memory_requests_are_aligned_bounded_and_disjoint();
}  // namespace memory

// mid
namespace mid {
// Seventeen checks at positions 41 to 57, all from one source file. The sort is plain character
// order, in which an underscore comes before a letter, so the `gemm_lowering` names precede
// `gemms_choose`.
void randomized_active_tile_candidates_bound_idle_capacity();
void randomized_axis_tiling_applies_or_rejects_padding();
void randomized_beam_finalists_have_consistent_costs_and_memory();
void randomized_cycle_model_rewards_direct_interleaved_weight_loads();
void randomized_future_state_is_id_independent_but_preserves_aliasing();
void randomized_gemm_lowering_makes_every_format_boundary_explicit();
void randomized_gemm_lowering_rejects_per_batch_weights();
void randomized_gemms_choose_precision_independently_within_one_graph();
void randomized_memory_peaks_reserve_disjoint_class_arenas();
void randomized_non_gemm_lowering_honors_operator_plans();
void randomized_parallel_reduction_plans_cover_uneven_three_axis_grids();
void randomized_parameter_storage_balances_one_copy_independently_of_compute_grids();
void randomized_repeat_lowering_retains_sequences_without_unrolling();
void randomized_search_domains_filter_operator_plan_generation();
void randomized_shape_aware_tile_candidates_follow_graph_extents();
void randomized_single_use_views_are_claimed_by_slice_consumers();
void randomized_unclaimed_deferred_offers_restore_materialization_cost();
}  // namespace mid

// place
namespace place {
// To remove a check, take out its definition, declaration and entry together. Dropping only the
// definition breaks the link. Dropping only the entry still builds, but the check silently stops
// running.
void randomized_compact_arenas_keep_sequential_phases_below_their_peak_span();
void randomized_gemm_placement_respects_classes_and_kernel_views();
void randomized_sequential_pointwise_values_reuse_dead_input_storage();
}  // namespace place

// storage
namespace storage {
// The definitions in checks/storage.cpp come in another order, with the block-major check second
// and not third. That has no effect on linking; the entries alone decide positions, here 61 to 65.
// The helpers of that file are not declared here because they are not checks.
void randomized_amp_mappings_are_bijections_and_views_preserve_element_count();
void randomized_attention_micro_panels_are_directly_transferable();
void randomized_block_major_panels_are_single_contiguous_spans();
void randomized_compatible_f16_micro_panel_orders_preserve_coordinates();
void randomized_word_aligned_logical_transfers_populate_packed_storage();
}  // namespace storage

// tile
namespace tile {
// The last two positions, 66 and 67, which brings the table to 68 checks. A new module that sorts
// after this one would extend the table without moving any existing position.
void randomized_gemms_finalize_to_address_resolved_tile_programs();
void randomized_local_copy_calls_never_launch_zero_work_workers();
}  // namespace tile

// The span does not own the entries, and `CheckExecutor` stores it and reads it from several
// threads. The array behind it must therefore outlive every run, which its static storage
// provides. Repeated calls return the same array, so positions taken from one call are valid with
// the span from another.
std::span<const CheckEntry> check_table() {
    // Being `constexpr`, the array is built at compile time: no start-up code runs, no
    // initialization order matters, and concurrent readers need no lock. It also means that each
    // entry must be a constant expression. The size is deduced, so adding an entry needs no count
    // to be updated. Each entry gives the module, the function and the source path; the path is a
    // hand-written string that the compiler does not compare with the real location, so update it
    // when a check moves.
    static constexpr CheckEntry entries[] = {
        // cost
        ZELK_CHECK_ENTRY(cost, randomized_exchange_endpoint_costs_overlap_opposite_directions,
                         "checks/cost.cpp"),
        ZELK_CHECK_ENTRY(cost, randomized_group_padding_never_adds_split_panel_boundaries,
                         "checks/cost.cpp"),
        ZELK_CHECK_ENTRY(cost, randomized_pointwise_costs_track_spatial_work_per_tile,
                         "checks/cost.cpp"),
        // estimate
        ZELK_CHECK_ENTRY(estimate, randomized_average_shard_storage_covers_spatial_work,
                         "checks/estimate.cpp"),
        ZELK_CHECK_ENTRY(estimate, randomized_conversion_traffic_counts_fragmented_multicasts,
                         "checks/estimate.cpp"),
        ZELK_CHECK_ENTRY(estimate, randomized_gemm_endpoint_traffic_tracks_both_exchange_directions,
                         "checks/estimate.cpp"),
        ZELK_CHECK_ENTRY(estimate, randomized_parallel_gemm_traffic_tracks_replica_shortfalls,
                         "checks/estimate.cpp"),
        // exchange
        ZELK_CHECK_ENTRY(exchange, randomized_gemm_exchanges_produce_one_executable_row_per_tile,
                         "checks/exchange.cpp"),
        ZELK_CHECK_ENTRY(exchange, randomized_transfer_schedules_preserve_hazards_without_same_role_overlap,
                         "checks/exchange.cpp"),
        // graph
        ZELK_CHECK_ENTRY(graph, randomized_attention_preserves_query_and_value_axes,
                         "checks/graph.cpp"),
        ZELK_CHECK_ENTRY(graph, randomized_attention_rejects_nonpositive_or_nonfinite_scales,
                         "checks/graph.cpp"),
        ZELK_CHECK_ENTRY(graph, randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch,
                         "checks/graph.cpp"),
        ZELK_CHECK_ENTRY(graph, randomized_split_heads_preserves_every_projection_element,
                         "checks/graph.cpp"),
        // kernel
        ZELK_CHECK_ENTRY(kernel, randomized_gelu_abis_select_supported_layout_paths,
                         "checks/kernel.cpp"),
        ZELK_CHECK_ENTRY(kernel, randomized_gemm_abis_resolve_to_retained_symbols,
                         "checks/kernel.cpp"),
        ZELK_CHECK_ENTRY(kernel, randomized_gemm_plans_compile_and_select_scheduled_row_specializations,
                         "checks/kernel.cpp"),
        ZELK_CHECK_ENTRY(kernel, randomized_gemm_row_specializations_follow_physical_output_orientation,
                         "checks/kernel.cpp"),
        // layout
        ZELK_CHECK_ENTRY(layout, randomized_axis_layout_resolution_matches_materialized_ownership,
                         "checks/layout.cpp"),
        ZELK_CHECK_ENTRY(layout, randomized_linear_resolution_covers_each_logical_element_once,
                         "checks/layout.cpp"),
        // low
        ZELK_CHECK_ENTRY(low, randomized_blocked_gemms_expand_to_tile_kernel_phases,
                         "checks/low_gemm.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_broadcast_adds_schedule_remote_singleton_views,
                         "checks/low.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_dispatch_streaming_defers_one_use_rearrangements,
                         "checks/low_gemm.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads,
                         "checks/low.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_linear_shards_cover_flat_storage_once_in_balanced_grains,
                         "checks/low.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_micro_panel_mappings_carry_word_aligned_row_padding,
                         "checks/low_panels.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_multiaxis_pointwise_layouts_need_no_exchange_staging,
                         "checks/low.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks,
                         "checks/low.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_odd_capacities_use_nonempty_active_tile_subsets,
                         "checks/low_gemm.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_padded_intersections_do_not_claim_adjacent_groups,
                         "checks/low.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_parallel_reduction_gemms_lower_to_packed_reductions,
                         "checks/low_gemm.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_parameter_owner_groups_pack_independently_of_compute_tiles,
                         "checks/low_gemm.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_partially_sharded_weight_grids_preserve_storage,
                         "checks/low_gemm.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_partition_padding_preserves_logical_groups,
                         "checks/low.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_pointwise_dispatch_skips_empty_output_shards,
                         "checks/low.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_repeats_alias_fresh_results_after_the_last_carried_use,
                         "checks/low_gemm.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_repeats_remain_structured_per_tile, "checks/low.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_resident_blocked_weights_lower_without_panel_copies,
                         "checks/low_gemm.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_schedules_make_kernel_operands_resident, "checks/low.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_split_head_mappings_are_bijective_rectangles,
                         "checks/low_panels.cpp"),
        ZELK_CHECK_ENTRY(low, randomized_tile_local_gelu_reorders_without_exchange,
                         "checks/low.cpp"),
        // memory
        ZELK_CHECK_ENTRY(memory, randomized_memory_requests_are_aligned_bounded_and_disjoint,
                         "checks/memory.cpp"),
        // mid
        ZELK_CHECK_ENTRY(mid, randomized_active_tile_candidates_bound_idle_capacity,
                         "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_axis_tiling_applies_or_rejects_padding, "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_beam_finalists_have_consistent_costs_and_memory,
                         "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_cycle_model_rewards_direct_interleaved_weight_loads,
                         "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_future_state_is_id_independent_but_preserves_aliasing,
                         "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_gemm_lowering_makes_every_format_boundary_explicit,
                         "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_gemm_lowering_rejects_per_batch_weights, "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_gemms_choose_precision_independently_within_one_graph,
                         "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_memory_peaks_reserve_disjoint_class_arenas,
                         "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_non_gemm_lowering_honors_operator_plans, "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_parallel_reduction_plans_cover_uneven_three_axis_grids,
                         "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_parameter_storage_balances_one_copy_independently_of_compute_grids,
                         "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_repeat_lowering_retains_sequences_without_unrolling,
                         "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_search_domains_filter_operator_plan_generation,
                         "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_shape_aware_tile_candidates_follow_graph_extents,
                         "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_single_use_views_are_claimed_by_slice_consumers,
                         "checks/mid.cpp"),
        ZELK_CHECK_ENTRY(mid, randomized_unclaimed_deferred_offers_restore_materialization_cost,
                         "checks/mid.cpp"),
        // place
        ZELK_CHECK_ENTRY(place, randomized_compact_arenas_keep_sequential_phases_below_their_peak_span,
                         "checks/place.cpp"),
        ZELK_CHECK_ENTRY(place, randomized_gemm_placement_respects_classes_and_kernel_views,
                         "checks/place.cpp"),
        ZELK_CHECK_ENTRY(place, randomized_sequential_pointwise_values_reuse_dead_input_storage,
                         "checks/place.cpp"),
        // storage
        ZELK_CHECK_ENTRY(storage, randomized_amp_mappings_are_bijections_and_views_preserve_element_count,
                         "checks/storage.cpp"),
        ZELK_CHECK_ENTRY(storage, randomized_attention_micro_panels_are_directly_transferable,
                         "checks/storage.cpp"),
        ZELK_CHECK_ENTRY(storage, randomized_block_major_panels_are_single_contiguous_spans,
                         "checks/storage.cpp"),
        ZELK_CHECK_ENTRY(storage, randomized_compatible_f16_micro_panel_orders_preserve_coordinates,
                         "checks/storage.cpp"),
        ZELK_CHECK_ENTRY(storage, randomized_word_aligned_logical_transfers_populate_packed_storage,
                         "checks/storage.cpp"),
        // tile
        ZELK_CHECK_ENTRY(tile, randomized_gemms_finalize_to_address_resolved_tile_programs,
                         "checks/tile.cpp"),
        ZELK_CHECK_ENTRY(tile, randomized_local_copy_calls_never_launch_zero_work_workers,
                         "checks/tile.cpp"),
    };
    // The array converts to a span that takes its length from the array type, without copying an
    // entry. Without `static` above, this would return a view of a destroyed local.
    return entries;
}

}  // namespace zelk::checks
