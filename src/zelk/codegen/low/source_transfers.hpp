#pragma once

// The transfers of one phase by source view, in the order a `TransferMap`
// keeps them, held as one sorted run per source shard. A producer that meets
// each shard's pieces in order (a split of a large batch lists close to a
// million) appends at the end of a short run instead of walking a tree whose
// nodes lie all over memory.

#include <cstddef>
#include <utility>
#include <vector>

#include "zelk/codegen/low/program.hpp"

namespace zelk::codegen::low {

class SourceTransfers {
  public:
    // The destinations listed for `source`, or null. Valid until another
    // entry of the source's shard is added.
    [[nodiscard]] std::vector<ShardView>* find(const ShardView& source);

    // The destinations of `source`, listed empty where it had none, and
    // whether the entry was added. Valid as `find`'s.
    std::pair<std::vector<ShardView>*, bool> try_emplace(const ShardView& source);

    // Starts loading the entry next to which `source` goes: a phase's pieces
    // come by destination, so each lookup meets another source shard's run,
    // out of cache in a large phase.
    void prefetch(const ShardView& source) const;

    // Drops the entry of `source` if it lists no destination.
    void erase_if_empty(const ShardView& source);

    [[nodiscard]] std::size_t size() const { return size_; }

    // One transfer per entry in source view order, destinations sorted and
    // unique, each in `order`; empties the list.
    [[nodiscard]] std::vector<LogicalExchange> take_exchanges(const ExchangeOrder& order);

  private:
    using Entry = std::pair<ShardView, std::vector<ShardView>>;
    using Run = std::vector<Entry>;

    // The run of the view's shard, none where it has no entry yet.
    [[nodiscard]] Run* run_of(const ShardView& source);
    // Where `source` is or would go in its run.
    [[nodiscard]] static Run::iterator position(Run& run, const ShardView& source);

    // Indexed by source shard.
    std::vector<Run> runs_;
    std::size_t size_ = 0;
};

}  // namespace zelk::codegen::low
