// Layout resolution driven by a byte string: a layout (a preset with drawn
// arguments, or a tiling built entry by entry) is resolved against a drawn
// shape. Whatever resolves must answer every query, and its shards must hold
// every logical element exactly once per replica (once in all for linear
// ownership), inside the shape.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/input.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/resolve.hpp"

namespace {

using namespace zelk::codegen;
using zelk::fuzz::Input;

// Larger tensors, and tensors whose elements times their owners are larger,
// are not cross-checked element by element.
constexpr std::uint64_t counted_elements = 1u << 16;
// Shard lists of linear ownership grow with the rows; resolution of larger
// tensors is still run, their shard lists are not built.
constexpr std::uint64_t listed_elements = 1u << 20;

// The layout and shape under test, printed with a failure.
std::string context;

void require(bool condition, const char* what) {
    if (condition) return;
    fmt::print(stderr, "layout fuzz: {}\n{}\n", what, context);
    std::abort();
}

std::uint16_t small16(Input& in) {
    return static_cast<std::uint16_t>(in.flag() ? in.u16() : in.below(9));
}

std::uint32_t small32(Input& in) { return in.flag() ? in.count() : 1u << in.below(8); }

TensorAxis axis(Input& in) {
    switch (in.below(3)) {
        case 0:
            return TensorAxis::from_start(static_cast<std::uint16_t>(in.below(6)));
        case 1:
            return TensorAxis::from_end(static_cast<std::uint16_t>(in.below(6)));
        default:
            return TensorAxis::linear();
    }
}

ElementOrder order(Input& in) {
    switch (in.below(3)) {
        case 0:
            return ElementOrder::row_major();
        case 1: {
            const auto row = static_cast<std::uint16_t>(in.u16());
            const auto column = static_cast<std::uint16_t>(in.u16());
            const bool plain = in.flag();
            return ElementOrder::block_major(plain ? BlockMajorOrder::matrix(row, column)
                                                   : BlockMajorOrder::transposed_matrix(row, column));
        }
        default:
            return ElementOrder::amp(static_cast<AmpOrder>(in.below(8)));
    }
}

Layout built(Input& in) {
    Layout layout;
    layout.order = order(in);
    layout.tiling.tile_count = small16(in);
    layout.tiling.replicas = small16(in);
    const std::uint32_t entries = in.below(4);
    for (std::uint32_t entry = 0; entry < entries; ++entry) {
        const TensorAxis tiled = axis(in);
        const std::uint16_t partitions = small16(in);
        const std::uint32_t block = small32(in);
        AxisTiling tiling(tiled, partitions, block, in.flag() ? Padding::Zero : Padding::Reject);
        if (in.flag()) tiling = tiling.with_padding_groups(small16(in));
        if (in.flag()) tiling.padding_multiple = small32(in);
        if (in.flag()) tiling = tiling.with_shard_padding_multiple(small32(in));
        if (in.flag()) tiling = tiling.with_tile_stride(small16(in));
        layout.tiling.axes.push_back(tiling);
    }
    layout.memory_class = in.flag() ? MemoryClass::Interleaved : MemoryClass::Standard;
    return layout;
}

Layout preset(Input& in) {
    const zelk::fuzz::PresetArguments arguments{
        .a = small16(in),
        .b = small16(in),
        .c = small16(in),
        .d = small16(in),
        .e = small16(in),
        .wide = small32(in),
        .grid = in.flag() ? GridOrder::RowsFast : GridOrder::ColumnsFast,
        .memory = in.flag() ? MemoryClass::Interleaved : MemoryClass::Standard};
    return zelk::fuzz::preset_layout(in.below(zelk::fuzz::preset_count), arguments,
                                     [&in] { return preset(in); });
}

// Every logical element of the shape, counted over the shards that hold it.
// The walk visits each element once per owner, so it runs only when the
// elements times their owners stay within the bound.
void check_ownership(const ResolvedLayout& resolved, const std::vector<ResolvedShard>& shards,
                     std::uint64_t elements) {
    const TensorShape& shape = resolved.shape();
    const bool linear = std::holds_alternative<ResolvedOwnership::Linear>(resolved.ownership().value);
    const std::uint32_t expected = linear ? 1u : resolved.replicas();
    std::uint64_t held = 0;
    for (const ResolvedShard& shard : shards) {
        require(shard.tile < resolved.tile_count(), "a shard lies on a tile of the group");
        require(shard.extents.size() == shape.rank(), "a shard has one extent per axis");
        std::uint64_t box = 1;
        for (std::size_t index = 0; index < shape.rank(); ++index) {
            const ShardExtent& extent = shard.extents[index];
            require(extent.axis == index, "shard extents are in axis order");
            require(extent.start <= extent.logical_end && extent.logical_end <= extent.physical_end,
                    "a shard extent is ordered");
            // An empty partition past the data may start beyond the logical extent.
            require(extent.start == extent.logical_end || extent.logical_end <= shape[index],
                    "logical data lies inside the shape");
            box *= extent.logical_end - extent.start;
        }
        // Each box lies inside the shape, so the sum stays below shards times elements.
        held += box;
    }
    require(held == elements * expected, "every logical element is owned once per replica");
    if (held > counted_elements) return;

    std::vector<std::uint32_t> owners(elements, 0);
    for (const ResolvedShard& shard : shards) {
        const auto empty = [](const ShardExtent& extent) {
            return extent.start == extent.logical_end;
        };
        if (std::any_of(shard.extents.begin(), shard.extents.end(), empty)) continue;
        // Walk the logical box in row-major order.
        std::vector<std::uint32_t> at(shape.rank());
        for (std::size_t index = 0; index < shape.rank(); ++index)
            at[index] = shard.extents[index].start;
        for (bool more = true; more;) {
            std::uint64_t flat = 0;
            for (std::size_t index = 0; index < shape.rank(); ++index)
                flat = flat * shape[index] + at[index];
            ++owners[flat];
            more = false;
            for (std::size_t index = shape.rank(); index-- > 0;) {
                if (++at[index] < shard.extents[index].logical_end) {
                    more = true;
                    break;
                }
                at[index] = shard.extents[index].start;
            }
        }
    }
    for (const std::uint32_t count : owners)
        require(count == expected, "every logical element is owned once per replica");
}

void run(Input& in) {
    const Layout layout = in.flag() ? preset(in) : built(in);
    std::vector<std::uint32_t> extents(in.below(5));
    for (std::uint32_t& extent : extents) {
        if (in.flag()) {
            extent = in.count();
        } else {
            extent = in.below(65);
            if (in.flag()) extent += 64 * in.below(16);
        }
    }
    const TensorShape shape(std::move(extents));

    context = fmt::format("{} on {}", layout, shape);
    // Replaying a saved input with ZELK_FUZZ_SHOW set prints what it builds.
    if (std::getenv("ZELK_FUZZ_SHOW") != nullptr) fmt::print(stderr, "{}\n", context);
    const auto resolved = layout.resolve(shape);
    if (!resolved) {
        (void)fmt::format("{} {:?}", resolved.error(), resolved.error());
        return;
    }
    require(resolved->tile_count() == layout.tiling.tile_count, "the tile count is kept");
    (void)resolved->total_elements();
    (void)resolved->maximum_tile_elements();
    (void)resolved->has_empty_shards();
    for (std::uint64_t index = 0; index <= shape.rank(); ++index) {
        (void)resolved->maximum_axis_extent(index);
        (void)resolved->axis_bounds(index, in.below(4));
    }
    const std::uint16_t probes = resolved->tile_count() < 64 ? resolved->tile_count() : 64;
    for (std::uint16_t tile = 0; tile < probes; ++tile) {
        (void)resolved->tile_elements(tile);
        for (std::uint64_t index = 0; index < shape.rank(); ++index)
            (void)resolved->tile_axis_range(tile, index);
    }
    (void)resolved->tile_elements(resolved->tile_count());

    const std::uint64_t elements = shape.elements();
    if (elements > listed_elements || resolved->tile_count() > 4096) return;
    const std::vector<ResolvedShard> shards = resolved->shard_extents();
    if (elements <= counted_elements) check_ownership(*resolved, shards, elements);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    run(in);
    return 0;
}
