#include "zelk/codegen/low/word_memo.hpp"

#include <utility>

#include "zelk/codegen/low/view_kind.hpp"
#include "zelk/support/hash.hpp"

namespace zelk::codegen::low {
namespace {

std::size_t finish(std::uint64_t hash) {
    return static_cast<std::size_t>(support::hash_combine(support::hash_seed, hash));
}

}  // namespace

std::size_t WordMemo::KindHash::operator()(const Kind& kind) const {
    std::uint64_t hash = fold_layout(support::hash_seed, kind.type.format.layout);
    hash = fold_word(hash, kind.type.format.precision.hash());
    return finish(fold_box(hash, kind.extents, nullptr));
}

std::size_t WordMemo::ViewHash::operator()(const ViewKey& key) const {
    return finish(fold_box(key.kind, key.box, nullptr));
}

std::size_t WordMemo::ViewHash::operator()(const ViewProbe& probe) const {
    return finish(fold_box(probe.kind, probe.box, &probe.origin));
}

bool WordMemo::ViewEqual::operator()(const ViewKey& a, const ViewKey& b) const {
    return a.kind == b.kind && a.box == b.box;
}

bool WordMemo::ViewEqual::operator()(const ViewProbe& a, const ViewKey& b) const {
    return a.kind == b.kind && same_box(b.box, a.box, a.origin);
}

bool WordMemo::ViewEqual::operator()(const ViewKey& a, const ViewProbe& b) const {
    return (*this)(b, a);
}

std::size_t WordMemo::PairHash::operator()(const Pair& pair) const {
    std::uint64_t hash = fold_word(support::hash_seed, pair.source);
    hash = fold_word(hash, pair.destination);
    return finish(fold_word(hash, pair.logical));
}

std::size_t WordMemo::kind(const LowShard& shard) {
    const std::size_t position = shard.id.index();
    if (position < shard_kinds_.size() && shard_kinds_[position] != 0) {
        const std::size_t known = shard_kinds_[position] - 1;
        const Kind& held = *kind_list_[known];
        if (same_box(held.extents, shard.extents, shard.extents) && held.type == shard.tensor_type)
            return known;
    }
    Kind key{shard.tensor_type, shard.extents};
    for (std::size_t axis = 0; axis < shard.extents.size(); ++axis)
        key.extents.extents[axis] = counted_from(shard.extents[axis], shard.extents[axis].start);
    const auto [found, added] = kinds_.try_emplace(std::move(key), kind_list_.size());
    if (added) kind_list_.push_back(&found->first);
    if (position >= shard_kinds_.size()) shard_kinds_.resize(position + 1, 0);
    shard_kinds_[position] = found->second + 1;
    return found->second;
}

WordMemo::View* WordMemo::view(const LowShard& shard, const TensorRegion& box) {
    if (!countable(shard.extents, box)) return nullptr;
    const std::size_t of = kind(shard);
    for (const Recent& recent : recent_)
        if (recent.entry != nullptr && recent.key.kind == of &&
            same_box(recent.key.box, box, shard.extents))
            return recent.entry;
    auto found = views_.find(ViewProbe{of, box, shard.extents});
    if (found == views_.end()) {
        ViewKey key{of, box};
        for (std::size_t axis = 0; axis < box.size(); ++axis)
            key.box.extents[axis] = counted_from(box[axis], shard.extents[axis].start);
        View entry;
        entry.id = views_.size();
        found = views_.emplace(std::move(key), std::move(entry)).first;
    }
    Recent& recent = recent_[next_recent_];
    next_recent_ = (next_recent_ + 1) % recent_.size();
    recent.key.kind = of;
    recent.key.box = found->first.box;
    recent.entry = &found->second;
    return recent.entry;
}

template <class Answer>
std::optional<Answer>& WordMemo::slot(std::vector<Slot<Answer>>& table, const Pair& pair) {
    if (table.empty()) table.resize(pair_slots);
    Slot<Answer>& held = table[PairHash{}(pair) % pair_slots];
    if (!held.taken || held.pair != pair) held = Slot<Answer>{pair, true, std::nullopt};
    return held.answer;
}

std::optional<bool>& WordMemo::transfer(std::size_t source, std::size_t destination,
                                        bool logical) {
    return slot(transfers_, Pair{source, destination, logical});
}

std::optional<bool>& WordMemo::one_order(std::size_t source, std::size_t destination) {
    return slot(one_orders_, Pair{source, destination, false});
}

std::optional<WordMemo::Copies>& WordMemo::copies(std::size_t source, std::size_t destination,
                                                  bool logical) {
    return slot(copies_, Pair{source, destination, logical});
}

}  // namespace zelk::codegen::low
