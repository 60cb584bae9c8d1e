#pragma once

// Measures of a tensor's shards under its layout. Each resolves the layout
// itself and never fails: a layout that does not resolve against the shape
// gives a sentinel (absent, 2^64 - 1, or the unresolved element count).

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/region.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::estimate {

// A shard's tile and the logical part of its box (no padding).
struct TileRegion {
    std::uint16_t tile = 0;
    TensorRegion region;

    friend bool operator==(const TileRegion&, const TileRegion&) = default;
};

// One entry per shard, in shard order; absent when the layout does not resolve.
[[nodiscard]] std::optional<std::vector<TileRegion>> layout_extents(const TensorShape& shape,
                                                                    const Layout& layout);

// Stored elements over all tiles, padding and replicas included; unresolved:
// the shape's elements times the tiling's replicas.
[[nodiscard]] std::uint64_t physical_elements(const TensorShape& shape, const Layout& layout);

// Bytes of the largest per-tile shard.
[[nodiscard]] std::uint64_t maximum_shard_bytes(const TensorType& tensor);

// Stored bytes over all tiles divided by the tile count, rounded up.
[[nodiscard]] std::uint64_t average_shard_bytes(const TensorType& tensor);

// The widest stored shard extent along `axis`; 2^64 - 1 also beyond the rank.
[[nodiscard]] std::uint64_t maximum_axis_shard_extent(const TensorType& tensor, std::uint64_t axis);

// What a tile of a head split from `input` to `output` holds beyond the
// largest shards of both (`maximum_shard_bytes`; of the input alone where the
// output is in another memory class) while it receives whole copies of the
// input shards it reads pieces of from other tiles: its own shards of both
// plus the copies, each data box once, on the tile that needs the most; 0
// where none needs more. A piece counts where the two orders differ, the
// elements are part words, or it starts at another phase of the order's
// blocks in its source shard than in its result shard; of a row-major input,
// a piece whose runs are not whole words lands widened along its rows by less
// than a word at either end where that makes them whole words, else whole.
// 2^64 - 1 when a layout does not resolve or the shapes are not those of a
// split.
[[nodiscard]] std::uint64_t split_landing_bytes(const TensorType& input, const TensorType& output);

// Whether tile lowering moves a head split from `input` to `output` as F16
// micro panels (`low::f16_micro_panel_mappings`): both orders store the
// panels alike, and every piece it cuts at the panels' boundaries is whole
// words in both shards. The orders keep two elements of a word along one
// axis, and every other stride is even, so a piece is whole words where it
// starts and ends on that axis at even offsets of both shards, the padding
// it carries counted. Otherwise lowering falls back to the split that lands
// whole source shards (`split_landing_bytes`). False where a layout does not
// resolve or the shapes are not those of a split.
[[nodiscard]] bool split_moves_micro_panels(const TensorType& input, const TensorType& output);

// Whether tile lowering unpacks a head split's input in the matrix unit's
// Output or TransposedLeft order into row-major standard copies of its shards
// (`low::unpack_amp_to_row_major`), padding included, and splits those.
[[nodiscard]] bool split_unpacks(const TensorType& input);

// The shards tile lowering splits heads out of: `input`, or its unpacked copies.
[[nodiscard]] TensorType split_source(const TensorType& input);

// A head split's shards on both sides: `heads` parts of `width` columns of
// each input matrix. Absent where the shapes are not those of a split or a
// layout does not resolve.
struct ResolvedSplit {
    std::uint64_t heads = 0;
    std::uint64_t width = 0;
    ResolvedLayout sources;
    ResolvedLayout results;
};
[[nodiscard]] std::optional<ResolvedSplit> resolve_split_heads(const TensorType& input,
                                                               const TensorType& output);

// The tensor a blocked GEMM writes before its partials are reduced: for a
// parallel-reduction plan the output laid out over the compute grid's rows and
// columns, otherwise the output itself.
[[nodiscard]] TensorType gemm_partial_tensor(const OperatorDispatch& dispatch,
                                             const TensorType& output);

}  // namespace zelk::codegen::estimate

template <>
struct fmt::formatter<zelk::codegen::estimate::TileRegion> : zelk::support::PlainFormatter {
    auto format(const zelk::codegen::estimate::TileRegion& value, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "TileRegion {{ tile: {}, region: {} }}", value.tile,
                              value.region);
    }
};
