/*
 * Holds the table from check_table() against a list of full names and a count per module, both
 * written out by hand, so adding or dropping a check means changing the two together. The name
 * comparison goes from membership to position to length, and each step leans on the one before it.
 * Other tests look at the entries alone: that they can run, that GoogleTest would not skip them,
 * and that they ascend strictly. The last test builds an entry of its own to pin the text of
 * full_name(). The checks themselves are not run here; their entries are only read.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "checks/table.hpp"

namespace zelk::checks {
namespace {

// The executable's list of checks, as the users of `zelk-checks` know it: a
// renamed, dropped or added check must show here first.
constexpr std::array<std::string_view, 68> expected_checks = {
    "cost::tests::randomized_exchange_endpoint_costs_overlap_opposite_directions",
    "cost::tests::randomized_group_padding_never_adds_split_panel_boundaries",
    "cost::tests::randomized_pointwise_costs_track_spatial_work_per_tile",
    "estimate::tests::randomized_average_shard_storage_covers_spatial_work",
    "estimate::tests::randomized_conversion_traffic_counts_fragmented_multicasts",
    "estimate::tests::randomized_gemm_endpoint_traffic_tracks_both_exchange_directions",
    "estimate::tests::randomized_parallel_gemm_traffic_tracks_replica_shortfalls",
    "exchange::tests::randomized_gemm_exchanges_produce_one_executable_row_per_tile",
    "exchange::tests::randomized_transfer_schedules_preserve_hazards_without_same_role_overlap",
    "graph::tests::randomized_attention_preserves_query_and_value_axes",
    "graph::tests::randomized_attention_rejects_nonpositive_or_nonfinite_scales",
    "graph::tests::randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch",
    "graph::tests::randomized_split_heads_preserves_every_projection_element",
    "kernel::tests::randomized_gelu_abis_select_supported_layout_paths",
    "kernel::tests::randomized_gemm_abis_resolve_to_retained_symbols",
    "kernel::tests::randomized_gemm_plans_compile_and_select_scheduled_row_specializations",
    "kernel::tests::randomized_gemm_row_specializations_follow_physical_output_orientation",
    "layout::tests::randomized_axis_layout_resolution_matches_materialized_ownership",
    "layout::tests::randomized_linear_resolution_covers_each_logical_element_once",
    "low::tests::randomized_blocked_gemms_expand_to_tile_kernel_phases",
    "low::tests::randomized_broadcast_adds_schedule_remote_singleton_views",
    "low::tests::randomized_dispatch_streaming_defers_one_use_rearrangements",
    "low::tests::randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads",
    "low::tests::randomized_linear_shards_cover_flat_storage_once_in_balanced_grains",
    "low::tests::randomized_micro_panel_mappings_carry_word_aligned_row_padding",
    "low::tests::randomized_multiaxis_pointwise_layouts_need_no_exchange_staging",
    "low::tests::randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks",
    "low::tests::randomized_odd_capacities_use_nonempty_active_tile_subsets",
    "low::tests::randomized_padded_intersections_do_not_claim_adjacent_groups",
    "low::tests::randomized_parallel_reduction_gemms_lower_to_packed_reductions",
    "low::tests::randomized_parameter_owner_groups_pack_independently_of_compute_tiles",
    "low::tests::randomized_partially_sharded_weight_grids_preserve_storage",
    "low::tests::randomized_partition_padding_preserves_logical_groups",
    "low::tests::randomized_pointwise_dispatch_skips_empty_output_shards",
    "low::tests::randomized_repeats_alias_fresh_results_after_the_last_carried_use",
    "low::tests::randomized_repeats_remain_structured_per_tile",
    "low::tests::randomized_resident_blocked_weights_lower_without_panel_copies",
    "low::tests::randomized_schedules_make_kernel_operands_resident",
    "low::tests::randomized_split_head_mappings_are_bijective_rectangles",
    "low::tests::randomized_tile_local_gelu_reorders_without_exchange",
    "memory::tests::randomized_memory_requests_are_aligned_bounded_and_disjoint",
    "mid::tests::randomized_active_tile_candidates_bound_idle_capacity",
    "mid::tests::randomized_axis_tiling_applies_or_rejects_padding",
    "mid::tests::randomized_beam_finalists_have_consistent_costs_and_memory",
    "mid::tests::randomized_cycle_model_rewards_direct_interleaved_weight_loads",
    "mid::tests::randomized_future_state_is_id_independent_but_preserves_aliasing",
    "mid::tests::randomized_gemm_lowering_makes_every_format_boundary_explicit",
    "mid::tests::randomized_gemm_lowering_rejects_per_batch_weights",
    "mid::tests::randomized_gemms_choose_precision_independently_within_one_graph",
    "mid::tests::randomized_memory_peaks_reserve_disjoint_class_arenas",
    "mid::tests::randomized_non_gemm_lowering_honors_operator_plans",
    "mid::tests::randomized_parallel_reduction_plans_cover_uneven_three_axis_grids",
    "mid::tests::randomized_parameter_storage_balances_one_copy_independently_of_compute_grids",
    "mid::tests::randomized_repeat_lowering_retains_sequences_without_unrolling",
    "mid::tests::randomized_search_domains_filter_operator_plan_generation",
    "mid::tests::randomized_shape_aware_tile_candidates_follow_graph_extents",
    "mid::tests::randomized_single_use_views_are_claimed_by_slice_consumers",
    "mid::tests::randomized_unclaimed_deferred_offers_restore_materialization_cost",
    "place::tests::randomized_compact_arenas_keep_sequential_phases_below_their_peak_span",
    "place::tests::randomized_gemm_placement_respects_classes_and_kernel_views",
    "place::tests::randomized_sequential_pointwise_values_reuse_dead_input_storage",
    "storage::tests::randomized_amp_mappings_are_bijections_and_views_preserve_element_count",
    "storage::tests::randomized_attention_micro_panels_are_directly_transferable",
    "storage::tests::randomized_block_major_panels_are_single_contiguous_spans",
    "storage::tests::randomized_compatible_f16_micro_panel_orders_preserve_coordinates",
    "storage::tests::randomized_word_aligned_logical_transfers_populate_packed_storage",
    "tile::tests::randomized_gemms_finalize_to_address_resolved_tile_programs",
    "tile::tests::randomized_local_copy_calls_never_launch_zero_work_workers",
};

// Reports differences in three stages, so that one dropped check shows as one missing name and not
// as a mismatch at each position after it.
TEST(CheckTable, HoldsExactlyTheDeliveredChecksInOrder) {
    std::vector<std::string> actual;
    for (const CheckEntry& entry : check_table()) actual.push_back(full_name(entry));
    const std::vector<std::string> expected(expected_checks.begin(), expected_checks.end());

    // set_difference needs sorted ranges, and the table's order is still unproven at this point.
    // The sets sort both sides, but they also collapse duplicates, which is why the size is
    // compared at the end.
    const std::set<std::string> expected_names(expected.begin(), expected.end());
    const std::set<std::string> actual_names(actual.begin(), actual.end());
    std::vector<std::string> missing;
    std::vector<std::string> unexpected;
    std::ranges::set_difference(expected_names, actual_names, std::back_inserter(missing));
    std::ranges::set_difference(actual_names, expected_names, std::back_inserter(unexpected));
    // A fatal assertion, because the loop below indexes actual by positions of expected. Once no
    // name is missing, actual has at least as many entries as expected, whose names are all
    // distinct, so those reads stay in range.
    ASSERT_TRUE(missing.empty() && unexpected.empty())
        << "missing checks:\n  " << fmt::format("{}", fmt::join(missing, "\n  "))
        << "\nunexpected checks:\n  " << fmt::format("{}", fmt::join(unexpected, "\n  "));
    // With the same names on both sides, a mismatch here means a different order or a repeated
    // entry. The position printed counts from 1.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(actual[i], expected[i]) << "position " << i + 1;
    // Catches a repeat that the steps above let through. If the last check stood in the table
    // twice, the sets would be equal and all 68 positions would match, but the sizes would be 69
    // and 68.
    EXPECT_EQ(actual.size(), expected.size());
}

// A second, coarser tally of the same table. A module missing from either map makes them unequal,
// as does a wrong count.
TEST(CheckTable, CountsPerModuleMatchTheDeliveredChecks) {
    // These counts must add up to the length of expected_checks, 68; a new check in "low" raises
    // 21 to 22 here and needs its name in the list above.
    const std::map<std::string, std::size_t> expected = {
        {"cost", 3}, {"estimate", 4}, {"exchange", 2}, {"graph", 4}, {"kernel", 4}, {"layout", 2},
        {"low", 21}, {"memory", 1},   {"mid", 17},     {"place", 3}, {"storage", 5}, {"tile", 2}};
    std::map<std::string, std::size_t> actual;
    // The first entry of a module creates its count at zero and then raises it to 1, so modules
    // without entries never appear in the map.
    for (const CheckEntry& entry : check_table()) ++actual[entry.module];
    EXPECT_EQ(actual, expected);
}

// The entry's module and name become the GoogleTest suite and test names, and GoogleTest skips a
// test when either begins with DISABLED_. Both are therefore looked at, next to the function
// pointer.
TEST(CheckTable, EveryCheckRunsAndNoneIsDisabled) {
    for (const CheckEntry& entry : check_table()) {
        EXPECT_NE(entry.run, nullptr) << full_name(entry);
        EXPECT_FALSE(std::string_view(entry.name).starts_with("DISABLED_")) << full_name(entry);
        EXPECT_FALSE(std::string_view(entry.module).starts_with("DISABLED_")) << full_name(entry);
    }
}

// Comparing neighbours is enough: strict less-than carries over from pair to pair, so it proves
// the order of the whole table and rules out equal names. A table of no entries or one passes, as
// the loop starts at 1.
TEST(CheckTable, IsInAscendingNameOrderWithoutDuplicates) {
    const auto table = check_table();
    for (std::size_t i = 1; i < table.size(); ++i)
        EXPECT_LT(full_name(table[i - 1]), full_name(table[i])) << "entry " << i;
}

TEST(CheckTable, NamesMapToGoogleTestNames) {
    // Built by hand with a null function and a zero position, since only the module and name
    // matter to the text compared below.
    const CheckEntry entry{"memory", "randomized_memory_requests_are_aligned_bounded_and_disjoint",
                           "checks/memory.cpp", nullptr, {}};
    // The "tests" part is stored in no field; full_name() puts it between module and name.
    EXPECT_EQ(full_name(entry),
              "memory::tests::randomized_memory_requests_are_aligned_bounded_and_disjoint");
}

}  // namespace
}  // namespace zelk::checks
