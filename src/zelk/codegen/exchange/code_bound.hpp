#pragma once

// An upper bound of each tile's exchange code, from the program alone: what
// exchange lowering encodes per message sent and received, and what the row
// layout adds where a tile's phases share a program. Plan search asks it of
// every finalist before placement, and lowers the exchanges only where the
// bound leaves a tile's data no room.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "zelk/codegen/exchange/error.hpp"
#include "zelk/codegen/exchange/transfers.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/place/place.hpp"

namespace zelk::codegen::exchange {

// How one logical exchange is cut: its messages all leave its source's tile
// for its destinations' tiles.
struct MessageCuts {
    std::uint64_t messages = 0;
    std::uint64_t send_chunks = 0;
    // Each message's payload words and a transfer overhead, summed.
    std::uint64_t cycles = 0;

    friend bool operator==(const MessageCuts&, const MessageCuts&) = default;
};

// How long phases are bounded from their placed transfers.
enum class PlacedPhaseLength {
    // From each tile's load, where the phase's views lie apart in memory:
    // nothing is prepared; the greedy schedule's bound where they do not.
    Loads,
    // The closer of that and the greedy schedule's bound on every long phase.
    Greedy,
};

// Every exchange of a program cut into messages, once, for the bounds of its
// tiles' exchange code with and without a placement. Holds the program, which
// must outlive it.
class ExchangeMessageCounts {
  public:
    // Fails where exchange lowering could not cut a transfer's views into
    // messages either.
    [[nodiscard]] static std::expected<ExchangeMessageCounts, ExchangeLoweringError> count(
        const low::LowProgram& program);

    // Per scheduled tile, at least the bytes `tile::layout_exchange_rows` lays
    // for it from an 8-aligned base.
    [[nodiscard]] std::vector<std::uint64_t> bounds() const;

    // As `bounds`, with each long phase's length bounded from its placed
    // transfers where that is shorter.
    [[nodiscard]] std::vector<std::uint64_t> placed_bounds(const place::Placement& placement,
                                                           PlacedPhaseLength length) const;

    // At least the cycles the greedy schedule of the phase lasts, from each
    // tile's load of uncoalesced messages, where no transfer can wait on
    // another's memory: no byte one writes is touched by another and no tile
    // receives into a memory element it sends out of. None otherwise, or
    // where a send reads a repeat argument or a copy is planned.
    [[nodiscard]] std::optional<std::uint64_t> load_phase_cycles(const place::Placement& placement,
                                                                 std::size_t phase) const;

  private:
    ExchangeMessageCounts() = default;
    void tally_phases();
    [[nodiscard]] std::vector<std::uint64_t> code_bounds(const place::Placement* placement,
                                                         PlacedPhaseLength length) const;
    [[nodiscard]] std::optional<std::uint64_t> load_cycles(const place::Placement& placement,
                                                           std::size_t begin,
                                                           std::size_t end) const;

    // A kind's messages, and its views' stored spans counted from each
    // shard's first byte (see `ExchangeCut`): none where the cut kept none.
    struct KindCut {
        MessageCuts messages;
        std::uint32_t first_view = 0;
        std::uint32_t views = 0;
    };
    // Consecutive kinds' cuts, their spans in one array: view v's spans end
    // at `view_ends[v]` and start where view v - 1's end.
    struct CutBlock {
        std::vector<KindCut> kinds;
        std::vector<std::size_t> view_ends;
        std::vector<storage::ByteSpan> spans;
    };
    // A phase longer than one delay word covers: its length from the
    // program, and the tiles that send or receive in it.
    struct LongPhase {
        std::size_t phase = 0;
        std::uint64_t cycles = 0;
        std::vector<std::uint16_t> busy_tiles;
    };
    [[nodiscard]] const KindCut& kind_cut(std::size_t exchange) const;
    // Appends the spans of `cut`, the cut of exchange `exchange`, each moved
    // view's counted from its first element: any view of the kind adds its own.
    void keep_spans(CutBlock& block, const ExchangeCut& cut, std::size_t exchange) const;
    // Where a view of an exchange (0 its source, then its destinations) lies
    // in its shard, if it moves; 0 otherwise.
    [[nodiscard]] std::uint32_t view_moved(std::size_t exchange, std::size_t view) const;

    const low::LowProgram* program_ = nullptr;
    RepeatInputs repeat_inputs_;
    std::uint64_t iterations_ = 0;
    // Every exchange in phase order, phase p's from `phase_starts_[p]`.
    std::vector<const low::LogicalExchange*> exchanges_;
    std::vector<std::size_t> phase_starts_;
    std::vector<std::size_t> kinds_;
    // Per exchange where its views start in `moved_`: each view's place in its
    // shard where its spans are its box's at the shard's origin moved there.
    std::vector<std::size_t> view_begin_;
    std::vector<std::uint32_t> moved_;
    std::vector<CutBlock> cut_blocks_;
    // Per tile, the words of every phase but the long phases' delay words,
    // which alone depend on a placement.
    std::vector<std::uint64_t> phase_words_;
    std::vector<LongPhase> long_phases_;
};

// `ExchangeMessageCounts::bounds` of the program.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, ExchangeLoweringError> exchange_code_bounds(
    const low::LowProgram& program);

// `ExchangeMessageCounts::placed_bounds` of the program, every long phase's
// greedy schedule bounded.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, ExchangeLoweringError>
placed_exchange_code_bounds(const low::LowProgram& program, const place::Placement& placement);

// At least the cycles the greedy schedule of the phase's placed transfers
// lasts, from each tile's own load: none where the schedule may make a
// transfer wait on tiles it does not touch (a paired send's partner, a send
// out of a memory element its tile receives into), or its transfers cannot
// be prepared.
[[nodiscard]] std::optional<std::uint64_t> greedy_phase_cycles(const low::LowProgram& program,
                                                               const place::Placement& placement,
                                                               std::size_t phase);

}  // namespace zelk::codegen::exchange
