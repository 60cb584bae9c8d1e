#pragma once

// Hints that look ahead in a region's operation list: what later operations
// want of a result, so that the plans of its producer can honour it.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/graph/operation.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::mid {

// A GEMM result whose only consumer splits its columns into `groups` heads:
// each group's columns are padded on their own to `physical_lane_multiple`.
struct GroupedOutputLayout {
    std::uint16_t groups = 0;
    std::uint32_t physical_lane_multiple = 0;

    friend bool operator==(const GroupedOutputLayout&, const GroupedOutputLayout&) = default;
};

// The attention layouts that later FlashAttention operations want for
// `result` (shape `output`, heads first), without repeats, in the order their
// consumers read it. Empty when attention may not run in F16.
[[nodiscard]] std::vector<Layout> direct_consumer_layouts(std::span<const Operation> source,
                                                          std::size_t operation_index,
                                                          ValueId result, const TensorShape& output,
                                                          const config::PipelineConfig& config);

// Present when the first result of `operation` is used exactly once, by a
// SplitHeads whose head count divides the result's last extent.
[[nodiscard]] std::optional<GroupedOutputLayout> grouped_output_layout(
    std::span<const Operation> source, std::size_t operation_index, const Operation& operation,
    const TensorShape& output, const std::map<ValueId, std::size_t>& value_uses);

// Whether an operation of this kind takes input `input_index` in whatever
// layout the planner chooses.
[[nodiscard]] bool operator_accepts_input_layout(const OperationKind& operation,
                                                 std::size_t input_index,
                                                 const config::PipelineConfig& config);

}  // namespace zelk::codegen::mid

template <>
struct fmt::formatter<zelk::codegen::mid::GroupedOutputLayout> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::mid::GroupedOutputLayout& value,
                                         fmt::format_context& ctx) const;
};
