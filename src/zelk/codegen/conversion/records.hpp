#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/layout/layout_error.hpp"
#include "zelk/codegen/layout/region.hpp"
#include "zelk/codegen/storage/error.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen {

// One strided byte copy between two shard storages: row i moves `row_bytes`
// bytes from `source_offset` + i * `source_stride` to `destination_offset` +
// i * `destination_stride`. Only the offsets, `rows`, `row_bytes` and the
// strides are needed to carry it out; the axes describe where it came from.
struct CopyGeometry {
    std::uint32_t source_offset = 0;
    std::uint32_t destination_offset = 0;
    // (first axis along which row 0 extends beyond one element, rank of the region).
    std::pair<std::uint16_t, std::uint16_t> contiguous_axes{0, 0};
    // Present exactly when the copy has two or more rows.
    std::optional<std::uint16_t> repeated_axis;
    std::uint32_t rows = 0;
    std::uint32_t row_bytes = 0;
    std::uint32_t source_stride = 0;
    std::uint32_t destination_stride = 0;

    // rows * row_bytes; cannot overflow 64 bits.
    [[nodiscard]] constexpr std::uint64_t bytes() const {
        return std::uint64_t{rows} * std::uint64_t{row_bytes};
    }

    [[nodiscard]] std::uint64_t hash() const;

    friend constexpr auto operator<=>(const CopyGeometry&, const CopyGeometry&) = default;
    friend constexpr bool operator==(const CopyGeometry&, const CopyGeometry&) = default;
};

// One piece of a layout conversion: the part of the tensor that travels from
// one source shard to one destination shard, with the copies that move it.
// Shards are named by their position in their resolved layout's shard list.
struct ConversionMapping {
    std::uint32_t source_shard = 0;
    std::uint16_t source_tile = 0;
    // The box whose storage the copies' source offsets address.
    TensorRegion source_storage;
    std::uint32_t destination_shard = 0;
    std::uint16_t destination_tile = 0;
    // The box whose storage the destination offsets address: the destination
    // shard, or its logical part when the conversion stages through a buffer.
    TensorRegion destination_storage;
    // The common data box of the two shards, without padding.
    TensorRegion region;
    std::vector<CopyGeometry> copies;

    friend bool operator==(const ConversionMapping&, const ConversionMapping&) = default;
};

// Why a layout conversion could not be planned as strided copies.
struct ConversionGeometryError {
    struct Unsupported {
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };
    struct Overflow {
        friend bool operator==(const Overflow&, const Overflow&) = default;
    };

    using Variant = std::variant<LayoutError, storage::StorageError, Unsupported, Overflow>;

    Variant value;

    // Implicit, so `ZELK_TRY` passes layout and storage errors on unchanged.
    ConversionGeometryError(LayoutError v) : value(std::move(v)) {}  // NOLINT: implicit by design
    ConversionGeometryError(storage::StorageError v) : value(v) {}   // NOLINT: implicit by design
    ConversionGeometryError(Unsupported v) : value(v) {}             // NOLINT: implicit by design
    ConversionGeometryError(Overflow v) : value(v) {}                // NOLINT: implicit by design

    friend bool operator==(const ConversionGeometryError&,
                           const ConversionGeometryError&) = default;
};

}  // namespace zelk::codegen

template <>
struct fmt::formatter<zelk::codegen::CopyGeometry> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::CopyGeometry& geometry,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zelk::codegen::ConversionMapping> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::ConversionMapping& mapping,
                                         fmt::format_context& ctx) const;
};

// "{}" is the message (a wrapped error's own text, nothing added), "{:?}" the debug form.
template <>
struct fmt::formatter<zelk::codegen::ConversionGeometryError> : zelk::support::DebugAwareFormatter {
    fmt::format_context::iterator format(const zelk::codegen::ConversionGeometryError& error,
                                         fmt::format_context& ctx) const;
};

template <>
struct std::hash<zelk::codegen::CopyGeometry> {
    std::size_t operator()(const zelk::codegen::CopyGeometry& geometry) const noexcept {
        return static_cast<std::size_t>(geometry.hash());
    }
};
