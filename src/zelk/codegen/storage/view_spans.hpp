#pragma once

// Views as byte ranges of their shard's storage.
//
// `view_byte_spans` gives the bytes a view covers as ascending, maximal spans:
// what a kernel operand (exactly one span), a span-by-span copy or an exchange
// payload needs. `logical_view_byte_spans` gives the same bytes in the view's
// own row-major element order, where the order of elements matters. A view's
// box is [start, physical_end) on every axis: its stored padding counts.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/layout/region.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/storage/error.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::storage {

// Contiguous bytes inside one shard's storage, counted from its first byte.
struct ByteSpan {
    std::uint32_t offset = 0;
    std::uint32_t bytes = 0;

    friend constexpr auto operator<=>(const ByteSpan&, const ByteSpan&) = default;
    friend constexpr bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// WrongShard when the view names another shard; InvalidView, with an error
// event, when its extents do not lie inside the shard's stored box.
[[nodiscard]] std::expected<void, StorageError> validate_view(const low::LowShard& shard,
                                                              const low::ShardView& view);

// The bytes of the view's elements, as ascending spans, no two touching.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError> view_byte_spans(
    const low::LowShard& shard, const low::ShardView& view);

// One span per matrix for a validated view that covers one aligned row block of
// whole panels of a block-major shard; absent when the view is not such a view
// (the general path then decides).
[[nodiscard]] std::expected<std::optional<std::vector<ByteSpan>>, StorageError>
block_major_panel_spans(const low::LowShard& shard, const low::ShardView& view);

// The bytes of the view's elements in the view's row-major order, consecutive
// elements merged; spans may go backwards.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError> logical_view_byte_spans(
    const low::LowShard& shard, const low::ShardView& view);

// Whether pairing the stored bytes of `a` and of `b` in step pairs each
// element with the one at the same place of the other view: both list their
// elements in one order. Views of two orders do not, nor, in general, views of
// one blocked order that start at different phases of its blocks (a piece
// starting inside a column block against one starting at a block's edge).
// Elements of two sizes have no common order and pair as stored.
[[nodiscard]] std::expected<bool, StorageError> stored_in_one_order(const low::LowShard& a,
                                                                    const low::ShardView& a_view,
                                                                    const low::LowShard& b,
                                                                    const low::ShardView& b_view);

// Byte offset of the element at tensor `coordinates` inside the storage box
// `owner` (a shard's extents) stored in the given order.
[[nodiscard]] std::expected<std::uint32_t, StorageError> physical_byte_offset(
    const ElementOrder& order, Precision precision, const TensorRegion& owner,
    std::span<const std::uint32_t> coordinates);

}  // namespace zelk::codegen::storage

template <>
struct fmt::formatter<zelk::codegen::storage::ByteSpan> : zelk::support::PlainFormatter {
    auto format(const zelk::codegen::storage::ByteSpan& span, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "ByteSpan {{ offset: {}, bytes: {} }}", span.offset,
                              span.bytes);
    }
};
