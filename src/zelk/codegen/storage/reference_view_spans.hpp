#pragma once

// Test support: the element-by-element view spans that the faster paths of
// view_spans.cpp must reproduce exactly.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::storage::reference {

using support::checked_add;
using support::checked_mul;
using support::checked_narrow;

inline std::unexpected<StorageError> overflow() {
    return std::unexpected<StorageError>(StorageError::Overflow{});
}

// Appends one element's bytes at `offset`, growing the last span when it ends
// exactly there. An end beyond 32 bits never matches.
inline std::expected<void, StorageError> append_element(std::vector<ByteSpan>& spans,
                                                        std::uint32_t offset, std::uint32_t size) {
    if (!spans.empty()) {
        ByteSpan& last = spans.back();
        const auto end = checked_add(last.offset, last.bytes);
        if (end && *end == offset) {
            const auto bytes = checked_add(last.bytes, size);
            if (!bytes) return overflow();
            last.bytes = *bytes;
            return {};
        }
    }
    spans.push_back({offset, size});
    return {};
}

inline std::uint32_t element_size(const low::LowShard& shard) {
    return static_cast<std::uint32_t>(shard.tensor_type.format.precision.bytes());
}

// Byte offsets of the elements of the view box in the view's row-major order.
inline std::expected<std::vector<std::uint32_t>, StorageError> element_offsets(
    const low::LowShard& shard, const low::ShardView& view) {
    const std::vector<std::uint32_t> shard_widths = ZELK_TRY(box_widths(shard.extents));
    const std::vector<std::uint32_t> view_widths = ZELK_TRY(box_widths(view.extents));
    std::uint64_t count = 1;
    for (const std::uint32_t width : view_widths) {
        const auto product = checked_mul(count, std::uint64_t{width});
        if (!product) return overflow();
        count = *product;
    }
    const std::uint32_t size = element_size(shard);

    std::vector<std::uint32_t> offsets;
    if (count == 0) return offsets;
    offsets.reserve(count);
    // Shard coordinates of the current element, stepped like an odometer over
    // the view box (the same order as decoding each element number).
    const std::size_t rank = view_widths.size();
    std::vector<std::uint32_t> first(rank);
    for (std::size_t axis = 0; axis < rank; ++axis)
        first[axis] = view.extents[axis].start - shard.extents[axis].start;
    std::vector<std::uint32_t> coordinates = first;
    for (std::uint64_t element = 0; element < count; ++element) {
        const std::uint64_t index = ZELK_TRY(physical_index(shard, shard_widths, coordinates));
        const auto narrowed = checked_narrow<std::uint32_t>(index);
        if (!narrowed) return overflow();
        const auto offset = checked_mul(*narrowed, size);
        if (!offset) return overflow();
        offsets.push_back(*offset);
        for (std::size_t axis = rank; axis-- > 0;) {
            if (++coordinates[axis] < first[axis] + view_widths[axis]) break;
            coordinates[axis] = first[axis];
        }
    }
    return offsets;
}

inline std::expected<std::vector<ByteSpan>, StorageError> merge_offsets(
    const std::vector<std::uint32_t>& offsets, std::uint32_t size) {
    std::vector<ByteSpan> spans;
    for (const std::uint32_t offset : offsets) ZELK_TRY(append_element(spans, offset, size));
    return spans;
}

// Sorts the distinct element offsets of a view ascending. A view that covers a
// good part of its shard is sorted by marking its elements in a bitmap of the
// shard and reading the marks back, which is linear.
inline void sort_offsets(std::vector<std::uint32_t>& offsets, const low::LowShard& shard) {
    // Row-major views and whole rows of most orders come out sorted already.
    if (std::is_sorted(offsets.begin(), offsets.end())) return;
    const auto storage_bytes = shard_storage_bytes(shard);
    const std::uint32_t size = element_size(shard);
    if (!storage_bytes ||
        std::uint64_t{*storage_bytes / size} > 8 * std::uint64_t{offsets.size()}) {
        std::sort(offsets.begin(), offsets.end());
        return;
    }
    std::vector<std::uint64_t> marks(*storage_bytes / size / 64 + 1, 0);
    for (const std::uint32_t offset : offsets) {
        const std::uint32_t element = offset / size;
        marks[element / 64] |= std::uint64_t{1} << (element % 64);
    }
    std::size_t next = 0;
    for (std::size_t word = 0; word < marks.size(); ++word) {
        for (std::uint64_t bits = marks[word]; bits != 0; bits &= bits - 1) {
            const auto element = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            offsets[next++] = static_cast<std::uint32_t>(element * size);
        }
    }
}

inline std::expected<std::vector<ByteSpan>, StorageError> reference_view_byte_spans(
    const low::LowShard& shard, const low::ShardView& view) {
    ZELK_TRY(validate_view(shard, view));
    if (view.extents == shard.extents)
        return std::vector<ByteSpan>{{0, ZELK_TRY(shard_storage_bytes(shard))}};
    if (auto panels = ZELK_TRY(block_major_panel_spans(shard, view))) return std::move(*panels);

    std::vector<std::uint32_t> offsets = ZELK_TRY(element_offsets(shard, view));
    sort_offsets(offsets, shard);
    return merge_offsets(offsets, element_size(shard));
}

inline std::expected<std::vector<ByteSpan>, StorageError> reference_logical_view_byte_spans(
    const low::LowShard& shard, const low::ShardView& view) {
    ZELK_TRY(validate_view(shard, view));
    return merge_offsets(ZELK_TRY(element_offsets(shard, view)), element_size(shard));
}

}  // namespace zelk::codegen::storage::reference
