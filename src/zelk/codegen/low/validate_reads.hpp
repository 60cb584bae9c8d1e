#pragma once

// The program invariant that every read finds bytes written before it: no
// copy, transfer or kernel run reads a shard left unmaterialized, or stored
// bytes that neither the program's inputs nor earlier work wrote.

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "zelk/codegen/low/program.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::low {

// The first read that breaks the invariant.
struct UnwrittenRead {
    // The tile whose work reads; for a transfer, the source's tile.
    std::uint16_t tile = 0;
    // The reading item: a local copy, a kernel run or an exchange phase.
    TileWork work = TileWork::exchange(ExchangePhaseId{});
    LowShardId shard;
    // Whether the shard is unmaterialized; else `byte` is the first byte of
    // its storage that nothing wrote.
    bool unmaterialized = false;
    std::uint32_t byte = 0;

    friend bool operator==(const UnwrittenRead&, const UnwrittenRead&) = default;
};

// Runs the tiles' work in program order (every exchange phase across all
// tiles at once) tracking the written bytes of every storage: the input
// shards are written whole, and a copy, a transfer or a kernel output writes
// the bytes its view covers. A kernel reads every byte of its operand views,
// padding included; its accumulation into its own output is not checked. A
// repeat body runs once: a carried argument shares its initial value's bytes,
// and a read of an invariant or iterated argument reads those bytes of every
// input it is bound to. None when every read is sound, or for a program with
// a cyclic repeat (the stages refuse those); an id outside its list is a
// broken invariant.
[[nodiscard]] std::optional<UnwrittenRead> find_unwritten_read(const LowProgram& program);

}  // namespace zelk::codegen::low

template <>
struct fmt::formatter<zelk::codegen::low::UnwrittenRead> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::low::UnwrittenRead& read,
                                         fmt::format_context& ctx) const;
};
