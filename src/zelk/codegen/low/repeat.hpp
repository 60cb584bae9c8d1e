#pragma once

// Repeat lowering: the body is lowered once into its own work lists, and
// every tile gets one counted loop binding the loop's values on that tile.

#include <cstdint>
#include <expected>
#include <span>

#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/lowering_state.hpp"

namespace zelk::codegen::low {

[[nodiscard]] std::expected<void, LowLoweringError> lower_repeat(LoweringState& state,
                                                                 const MidOperation& operation,
                                                                 const MidRepeat& repeat,
                                                                 std::span<TileWorkList> tiles);

// Bytes of one block of an iterated input: the shard's stored elements plus
// the access tail, rounded up to the alignment.
[[nodiscard]] std::expected<std::uint32_t, LowLoweringError> shard_stride(
    const LoweringState& state, LowShardId shard, std::uint32_t alignment,
    std::uint32_t access_tail);

// Whether `value` may live in `target`'s storage, following its producers'
// output aliasing back through `operations`.
[[nodiscard]] bool value_can_alias(MidValueId value, MidValueId target,
                                   std::span<const MidOperation> operations);
// Whether a yield may overwrite its carried argument: no operation after its
// producer reads the argument, and it aliases it or its producer does not
// read the argument either.
[[nodiscard]] bool repeat_yield_can_alias(MidValueId value, MidValueId carried,
                                          std::span<const MidOperation> operations);

struct BodyStorageRequirement {
    std::uint32_t alignment = 8;
    std::uint32_t access_tail = 0;

    friend bool operator==(const BodyStorageRequirement&, const BodyStorageRequirement&) = default;
};

// The strictest alignment and access tail of every use of `value` in `operations`.
[[nodiscard]] BodyStorageRequirement body_storage_requirement(
    MidValueId value, std::span<const MidOperation> operations);

}  // namespace zelk::codegen::low
