#pragma once

// The copy kernel of the device's stack library that runs one local copy, and
// its scalar arguments, chosen from the copy's size and pattern; the copy's
// end points in tile memory; and the compute step that runs it.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/tile/error.hpp"
#include "zelk/support/debug.hpp"
#include "zelk/target/program.hpp"

namespace zelk::codegen::tile {

// Arguments: row_bytes / 8, rows, source stride, destination stride.
inline constexpr std::string_view COPY_STRIDED_U64 = "zelk_stack_copy_strided_u64";
// Six workers; arguments: 8-byte words per worker, the remaining words.
inline constexpr std::string_view COPY_U64 = "zelk_stack_copy_u64";
// Argument: 4-byte words.
inline constexpr std::string_view STATIC_COPY_U32 = "zelk_stack_static_copy_u32";
// Argument: 2-byte words.
inline constexpr std::string_view STATIC_COPY_U16 = "zelk_stack_static_copy_u16";

struct LocalCopyCall {
    // One of the symbols above.
    std::string_view symbol;
    std::vector<std::uint32_t> arguments;

    friend bool operator==(const LocalCopyCall&, const LocalCopyCall&) = default;
};

// The kernel call that performs `copy`, or absent when no kernel can: an empty
// or odd-sized copy, or a strided copy that is not at least two whole rows of
// 8-byte words adding up to its bytes (never handed to a contiguous kernel).
[[nodiscard]] std::optional<LocalCopyCall> local_copy_call(const low::LocalCopy& copy);

// The (source, destination) byte addresses of the copy: each shard's placed
// address plus its offset. An unplaced shard or an address beyond 32 bits gives
// InvalidLocalCopy on the source shard's tile.
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, TileLoweringError>
placed_local_copy(const low::LowProgram& program, const place::Placement& placement,
                  const low::LocalCopy& copy);

// The compute step of a copy on the tile of work list `tile`. An end point
// whose shard is in `overrides` (inside a repeat body: the shards that move
// with an iterated pointer) is that address plus its offset, so the copy
// follows the iteration; every other end point is absolute. No fitting kernel
// gives InvalidLocalCopy on `tile`.
[[nodiscard]] std::expected<target::ComputeStep, TileLoweringError> local_copy_step(
    const low::LowProgram& program, const place::Placement& placement, std::uint16_t tile,
    const low::LocalCopy& copy, const std::map<low::LowShardId, target::TileAddress>& overrides);

}  // namespace zelk::codegen::tile

template <>
struct fmt::formatter<zelk::codegen::tile::LocalCopyCall> : zelk::support::PlainFormatter {
    auto format(const zelk::codegen::tile::LocalCopyCall& call, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "LocalCopyCall {{ symbol: {:?}, arguments: [{}] }}",
                              call.symbol, fmt::join(call.arguments, ", "));
    }
};
