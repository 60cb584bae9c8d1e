/*
 * Collects destination views under each source view and finally hands them out as exchanges.
 * Entries live in one run per source shard, found by shard index and kept sorted by source view,
 * so lookups can use binary search and the exchanges come out in a fixed order. size_ must follow
 * every insertion and removal.
 */
#include "zelk/codegen/low/source_transfers.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace zelk::codegen::low {

SourceTransfers::Run* SourceTransfers::run_of(const ShardView& source) {
    const std::size_t shard = source.shard.index();
    return shard < runs_.size() ? &runs_[shard] : nullptr;
}

SourceTransfers::Run::iterator SourceTransfers::position(Run& run, const ShardView& source) {
    // Pieces mostly come in order: the last entry or past it.
    if (run.empty() || run.back().first < source) return run.end();
    if (run.back().first == source) return std::prev(run.end());
    return std::ranges::lower_bound(run, source, {}, &Entry::first);
}

// The pointer leads into the run's own storage, so inserting or erasing in that run may invalidate
// it.
std::vector<ShardView>* SourceTransfers::find(const ShardView& source) {
    Run* run = run_of(source);
    if (run == nullptr) return nullptr;
    const auto at = position(*run, source);
    return at != run->end() && at->first == source ? &at->second : nullptr;
}

std::pair<std::vector<ShardView>*, bool> SourceTransfers::try_emplace(const ShardView& source) {
    const std::size_t shard = source.shard.index();
    if (shard >= runs_.size()) runs_.resize(shard + 1);
    Run& run = runs_[shard];
    auto at = position(run, source);
    if (at != run.end() && at->first == source) return {&at->second, false};
    // Inserting at the position found keeps the run sorted, as the next search requires.
    at = run.emplace(at, source, std::vector<ShardView>{});
    ++size_;
    return {&at->second, true};
}

void SourceTransfers::prefetch(const ShardView& source) const {
    const std::size_t shard = source.shard.index();
    // Fetches the last entry because position reads that one first.
    if (shard < runs_.size() && !runs_[shard].empty()) __builtin_prefetch(&runs_[shard].back());
}

void SourceTransfers::erase_if_empty(const ShardView& source) {
    Run* run = run_of(source);
    if (run == nullptr) return;
    const auto at = position(*run, source);
    // An entry that still has destinations stays.
    if (at == run->end() || at->first != source || !at->second.empty()) return;
    run->erase(at);
    --size_;
}

std::vector<LogicalExchange> SourceTransfers::take_exchanges(const ExchangeOrder& order) {
    std::vector<LogicalExchange> exchanges;
    exchanges.reserve(size_);
    for (Run& run : runs_) {
        for (auto& [source, destinations] : run) {
            // unique drops only neighbouring equals, so sorting must come first.
            std::ranges::sort(destinations);
            destinations.erase(std::ranges::unique(destinations).begin(), destinations.end());
            exchanges.push_back({std::move(source), std::move(destinations), order});
        }
    }
    // The entries were moved from; clearing them lets collection start afresh.
    runs_.clear();
    size_ = 0;
    return exchanges;
}

}  // namespace zelk::codegen::low
