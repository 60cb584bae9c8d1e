#include "zelk/codegen/low/word_memo.hpp"

#include <utility>

#include "zelk/support/hash.hpp"

namespace zelk::codegen::low {
namespace {

// One multiply per word, as layouts fold theirs: the hash only picks a slot.
std::uint64_t fold_word(std::uint64_t hash, std::uint64_t word) {
    hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
    return hash ^ (hash >> 32);
}

// `extent` counted from `start`.
ShardExtent counted_from(const ShardExtent& extent, std::uint32_t start) {
    return {extent.axis, extent.start - start, extent.logical_end - start,
            extent.physical_end - start};
}

// `box` counted from the starts of `origin` (of the same rank).
std::uint64_t fold_box(std::uint64_t hash, const TensorRegion& box, const TensorRegion* origin) {
    hash = fold_word(hash, box.size());
    for (std::size_t axis = 0; axis < box.size(); ++axis) {
        const ShardExtent extent =
            origin == nullptr ? box[axis] : counted_from(box[axis], (*origin)[axis].start);
        hash = fold_word(hash, std::uint64_t{extent.axis} << 32 | extent.start);
        hash = fold_word(hash, std::uint64_t{extent.logical_end} << 32 | extent.physical_end);
    }
    return hash;
}

std::size_t finish(std::uint64_t hash) {
    return static_cast<std::size_t>(support::hash_combine(support::hash_seed, hash));
}

// Whether `counted`, a box counted from some starts, is `box` counted from
// the starts of `origin`.
bool same_box(const TensorRegion& counted, const TensorRegion& box, const TensorRegion& origin) {
    if (counted.size() != box.size()) return false;
    for (std::size_t axis = 0; axis < box.size(); ++axis)
        if (counted[axis] != counted_from(box[axis], origin[axis].start)) return false;
    return true;
}

// `box` of `shard` where it can be counted from the shard's starts: of the
// shard's rank and starting nowhere before it, so that nothing wraps.
bool countable(const TensorRegion& shard, const TensorRegion& box) {
    if (box.size() != shard.size()) return false;
    for (std::size_t axis = 0; axis < box.size(); ++axis) {
        const std::uint32_t start = shard[axis].start;
        if (box[axis].start < start || box[axis].logical_end < start ||
            box[axis].physical_end < start)
            return false;
    }
    return true;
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

std::optional<bool>& WordMemo::transfer(std::size_t source, std::size_t destination,
                                        bool logical) {
    return transfers_[Pair{source, destination, logical}];
}

std::optional<bool>& WordMemo::one_order(std::size_t source, std::size_t destination) {
    return one_orders_[Pair{source, destination, false}];
}

std::optional<WordMemo::Copies>& WordMemo::copies(std::size_t source, std::size_t destination,
                                                  bool logical) {
    return copies_[Pair{source, destination, logical}];
}

}  // namespace zelk::codegen::low
