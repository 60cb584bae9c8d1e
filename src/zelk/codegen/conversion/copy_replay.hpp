#pragma once

// Test support: carries out planned copies on simulated storages and checks
// that they move exactly the elements of the piece to their places.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/layout/region.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::copy_replay {

// One side of a copy: a storage box in an element order.
struct ReplayStorage {
    ElementOrder order;
    TensorRegion box;
};

inline std::uint64_t box_elements(const TensorRegion& box) {
    std::uint64_t count = 1;
    for (const ShardExtent& extent : box) count *= extent.physical_end - extent.start;
    return count;
}

// Byte offset of the element at absolute `coordinates` in `storage`.
inline std::uint64_t replay_offset(const ReplayStorage& storage, Precision precision,
                                   std::span<const std::uint32_t> coordinates) {
    std::vector<std::uint32_t> widths;
    std::vector<std::uint32_t> local;
    for (std::size_t axis = 0; axis < storage.box.size(); ++axis) {
        widths.push_back(storage.box[axis].physical_end - storage.box[axis].start);
        local.push_back(coordinates[axis] - storage.box[axis].start);
    }
    const auto index = storage::physical_index_for(storage.order, precision, widths, local);
    EXPECT_TRUE(index.has_value()) << support::debug_form(storage.order);
    return index.value_or(0) * precision.bytes();
}

// Carries out `copies` with every source byte tagged by its position, then
// checks that each byte of every element of `region` arrived at its
// destination position and that no other destination byte was written.
inline void expect_copies_move_region(Precision precision, const ReplayStorage& source,
                                      const ReplayStorage& destination, const TensorRegion& region,
                                      std::span<const CopyGeometry> copies) {
    const std::uint64_t element_bytes = precision.bytes();
    const std::uint64_t source_bytes = box_elements(source.box) * element_bytes;
    const std::uint64_t destination_bytes = box_elements(destination.box) * element_bytes;
    // Destination byte -> 1 + the source byte it received; 0 when never written.
    std::vector<std::uint64_t> received(destination_bytes, 0);
    std::uint64_t written = 0;
    for (const CopyGeometry& copy : copies) {
        for (std::uint64_t row = 0; row < copy.rows; ++row) {
            const std::uint64_t from = copy.source_offset + row * copy.source_stride;
            const std::uint64_t to = copy.destination_offset + row * copy.destination_stride;
            ASSERT_LE(from + copy.row_bytes, source_bytes) << support::debug_form(copy);
            ASSERT_LE(to + copy.row_bytes, destination_bytes) << support::debug_form(copy);
            for (std::uint64_t byte = 0; byte < copy.row_bytes; ++byte) {
                ASSERT_EQ(received[to + byte], 0u)
                    << "byte written twice by " << support::debug_form(copy);
                received[to + byte] = from + byte + 1;
                ++written;
            }
        }
    }

    std::uint64_t elements = 1;
    std::vector<std::uint32_t> coordinates;
    for (const ShardExtent& extent : region) {
        elements *= extent.logical_end - extent.start;
        coordinates.push_back(extent.start);
    }
    ASSERT_EQ(written, elements * element_bytes);
    for (std::uint64_t element = 0; element < elements; ++element) {
        const std::uint64_t from = replay_offset(source, precision, coordinates);
        const std::uint64_t to = replay_offset(destination, precision, coordinates);
        for (std::uint64_t byte = 0; byte < element_bytes; ++byte)
            ASSERT_EQ(received[to + byte], from + byte + 1)
                << "element " << fmt::format("{}", fmt::join(coordinates, ", ")) << " misplaced";
        for (std::size_t axis = coordinates.size(); axis > 0; --axis) {
            if (++coordinates[axis - 1] < region[axis - 1].logical_end) break;
            coordinates[axis - 1] = region[axis - 1].start;
        }
    }
}

// The invariants every planned copy keeps: word-aligned offsets and rows, one
// row without an axis and with its own length as strides, or several rows
// along an axis with non-zero strides.
inline void expect_geometry_invariants(const CopyGeometry& copy) {
    EXPECT_EQ(copy.source_offset % 4, 0u) << support::debug_form(copy);
    EXPECT_EQ(copy.destination_offset % 4, 0u) << support::debug_form(copy);
    EXPECT_GT(copy.row_bytes, 0u) << support::debug_form(copy);
    EXPECT_EQ(copy.row_bytes % 4, 0u) << support::debug_form(copy);
    EXPECT_GE(copy.rows, 1u) << support::debug_form(copy);
    if (copy.rows == 1) {
        EXPECT_FALSE(copy.repeated_axis.has_value()) << support::debug_form(copy);
        EXPECT_EQ(copy.source_stride, copy.row_bytes) << support::debug_form(copy);
        EXPECT_EQ(copy.destination_stride, copy.row_bytes) << support::debug_form(copy);
    } else {
        EXPECT_TRUE(copy.repeated_axis.has_value()) << support::debug_form(copy);
        EXPECT_NE(copy.source_stride, 0u) << support::debug_form(copy);
        EXPECT_NE(copy.destination_stride, 0u) << support::debug_form(copy);
    }
}

}  // namespace zelk::codegen::copy_replay
