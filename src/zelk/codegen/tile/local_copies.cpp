/*
 * Picks the copy kernel for a local copy, resolves the copy's two end points and joins them into a
 * compute step. local_copy_step settles source, destination and kernel in that order, and the
 * first to fail decides the error: an end point reports the source shard's tile, an unfitting
 * kernel the caller's tile. placed_local_copy does the same lookups without overrides and so
 * yields plain 32-bit addresses. No state is kept between calls.
 */
#include "zelk/codegen/tile/local_copies.hpp"

#include <string>

#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::tile {

namespace {

TileLoweringError invalid_copy(std::uint16_t tile, const low::LocalCopy& copy) {
    return TileLoweringError::InvalidLocalCopy{
        tile,      copy.source, copy.source_offset, copy.destination, copy.destination_offset,
        copy.bytes};
}

// The tile that names an end-point failure; tile lowering builds the ids, so
// one outside the program is a broken invariant.
std::uint16_t source_tile(const low::LowProgram& program, const low::LocalCopy& copy) {
    if (copy.source.index() >= program.shards.size())
        support::fail_invariant("local copy source shard " + std::to_string(copy.source.index()) +
                                " is not in the program");
    return program.shards[copy.source.index()].tile;
}

std::optional<std::uint32_t> placed_address(const place::Placement& placement,
                                            low::LowShardId shard, std::uint32_t offset) {
    const auto found = placement.shard_addresses.find(shard);
    if (found == placement.shard_addresses.end()) return std::nullopt;
    // checked_add gives no value past 32 bits, so callers see an overflowing address and an
    // unplaced shard as the same absent result.
    return support::checked_add(found->second, offset);
}

std::optional<target::TileAddress> end_point(
    const place::Placement& placement,
    const std::map<low::LowShardId, target::TileAddress>& overrides, low::LowShardId shard,
    std::uint32_t offset) {
    // Overrides come before the placement, so a shard that moves with a repeat pointer never falls
    // back to its fixed address.
    if (const auto overridden = overrides.find(shard); overridden != overrides.end())
        return overridden->second.offset_by(offset);
    const auto address = placed_address(placement, shard, offset);
    if (!address) return std::nullopt;
    return target::TileAddress::Absolute{*address};
}

}  // namespace

std::optional<LocalCopyCall> local_copy_call(const low::LocalCopy& copy) {
    using Strided = low::LocalCopyPattern::Strided;
    // Has to come first: the strided and 2-byte branches divide without looking at the remainder,
    // so a 49-byte copy would otherwise become 24 two-byte words and lose a byte.
    if (!low::local_copy_runs(copy)) return std::nullopt;
    if (const Strided* strided = copy.pattern.get_if<Strided>())
        return LocalCopyCall{COPY_STRIDED_U64,
                             {strided->row_bytes / 8, strided->rows, strided->source_stride,
                              strided->destination_stride}};
    // 48 bytes give each of the six workers at least one 8-byte word.
    if (copy.bytes >= 48 && copy.bytes % 8 == 0) {
        // The six workers share the words evenly and the second argument carries the rest: 16384
        // bytes are 2048 words, so 341 for each worker and 2 left over.
        const std::uint32_t words = copy.bytes / 8;
        return LocalCopyCall{COPY_U64, {words / 6, words % 6}};
    }
    // Also takes multiples of 8 below 48 bytes, such as 40 bytes as 10 words.
    if (copy.bytes % 4 == 0) return LocalCopyCall{STATIC_COPY_U32, {copy.bytes / 4}};
    return LocalCopyCall{STATIC_COPY_U16, {copy.bytes / 2}};
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, TileLoweringError> placed_local_copy(
    const low::LowProgram& program, const place::Placement& placement, const low::LocalCopy& copy) {
    const std::uint16_t tile = source_tile(program, copy);
    const auto source = placed_address(placement, copy.source, copy.source_offset);
    if (!source) return std::unexpected(invalid_copy(tile, copy));
    const auto destination = placed_address(placement, copy.destination, copy.destination_offset);
    if (!destination) return std::unexpected(invalid_copy(tile, copy));
    return std::pair{*source, *destination};
}

std::expected<target::ComputeStep, TileLoweringError> local_copy_step(
    const low::LowProgram& program, const place::Placement& placement, std::uint16_t tile,
    const low::LocalCopy& copy, const std::map<low::LowShardId, target::TileAddress>& overrides) {
    // Read before anything can fail, so a source shard outside the program stops here as a broken
    // invariant, even when an override exists for it.
    const std::uint16_t shard_tile = source_tile(program, copy);
    auto source = end_point(placement, overrides, copy.source, copy.source_offset);
    if (!source) return std::unexpected(invalid_copy(shard_tile, copy));
    auto destination = end_point(placement, overrides, copy.destination, copy.destination_offset);
    if (!destination) return std::unexpected(invalid_copy(shard_tile, copy));
    auto call = local_copy_call(copy);
    if (!call) return std::unexpected(invalid_copy(tile, copy));
    target::ComputeStep step;
    step.symbol = std::string(call->symbol);
    step.output_address = *destination;
    step.input_addresses = {*source};
    step.arguments = std::move(call->arguments);
    return step;
}

}  // namespace zelk::codegen::tile
