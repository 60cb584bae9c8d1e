#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/support/debug.hpp"

namespace zelk::codegen {

// One axis of a box: data in [start, logical_end), stored padding in
// [logical_end, physical_end). Regions made by resolution keep
// start <= logical_end <= physical_end; the record does not enforce it.
struct ShardExtent {
    std::uint16_t axis = 0;
    std::uint32_t start = 0;
    std::uint32_t logical_end = 0;
    std::uint32_t physical_end = 0;

    [[nodiscard]] std::uint64_t hash() const;

    friend constexpr auto operator<=>(const ShardExtent&, const ShardExtent&) = default;
    friend constexpr bool operator==(const ShardExtent&, const ShardExtent&) = default;
};

// A shard or a view: one extent per tensor axis, in axis order by convention.
// Reads and writes as its list of extents.
struct TensorRegion {
    std::vector<ShardExtent> extents;

    TensorRegion() = default;
    TensorRegion(std::vector<ShardExtent> extents) : extents(std::move(extents)) {}
    TensorRegion(std::initializer_list<ShardExtent> extents) : extents(extents) {}

    // Extent i is axis i with [start, end, end); absent beyond 65,536 axes.
    [[nodiscard]] static std::optional<TensorRegion> logical_bounds(
        std::span<const std::pair<std::uint32_t, std::uint32_t>> bounds);
    [[nodiscard]] static std::optional<TensorRegion> logical_bounds(
        std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> bounds) {
        return logical_bounds(std::span(bounds.begin(), bounds.size()));
    }

    [[nodiscard]] std::size_t size() const { return extents.size(); }
    [[nodiscard]] bool empty() const { return extents.empty(); }
    [[nodiscard]] const ShardExtent& operator[](std::size_t index) const { return extents[index]; }
    [[nodiscard]] ShardExtent& operator[](std::size_t index) { return extents[index]; }
    [[nodiscard]] auto begin() const { return extents.begin(); }
    [[nodiscard]] auto end() const { return extents.end(); }
    [[nodiscard]] auto begin() { return extents.begin(); }
    [[nodiscard]] auto end() { return extents.end(); }

    // The data box without padding.
    [[nodiscard]] TensorRegion logical() const;
    // The whole stored box, padding counted as data.
    [[nodiscard]] TensorRegion physical() const;

    // The common data box, without padding; absent when the extent counts or
    // axes differ or the data ranges of some axis do not overlap (touching
    // ranges do not). Padding never takes part.
    [[nodiscard]] std::optional<TensorRegion> intersection(const TensorRegion& other) const;

    // Product of the data widths, 1 for no extents, saturating at 2^64 - 1.
    [[nodiscard]] std::uint64_t logical_elements() const;

    [[nodiscard]] std::uint64_t hash() const;

    friend auto operator<=>(const TensorRegion&, const TensorRegion&) = default;
    friend bool operator==(const TensorRegion&, const TensorRegion&) = default;
};

}  // namespace zelk::codegen

template <>
struct fmt::formatter<zelk::codegen::ShardExtent> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::ShardExtent& extent,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::codegen::TensorRegion> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::TensorRegion& region,
                                         fmt::format_context& ctx) const;
};

template <>
struct std::hash<zelk::codegen::ShardExtent> {
    std::size_t operator()(const zelk::codegen::ShardExtent& extent) const noexcept {
        return static_cast<std::size_t>(extent.hash());
    }
};

template <>
struct std::hash<zelk::codegen::TensorRegion> {
    std::size_t operator()(const zelk::codegen::TensorRegion& region) const noexcept {
        return static_cast<std::size_t>(region.hash());
    }
};
