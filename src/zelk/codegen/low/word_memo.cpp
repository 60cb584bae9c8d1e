/*
 * Keeps answers about shard views so that equal questions need no new work. A shard is first
 * reduced to a numbered kind, its type and its extents counted from their starts; a view is then a
 * kind plus a box counted from the shard's start, with one lasting entry in an open-addressed
 * table. Answers about a source and destination pair sit in separate fixed-size tables, where a
 * newer pair may push out an older one. The lookups hand back pointers or references, and the
 * caller writes its answer through them.
 */
#include "zelk/codegen/low/word_memo.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "zelk/codegen/low/view_kind.hpp"
#include "zelk/support/hash.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::low {
namespace {

std::size_t finish(std::uint64_t hash) {
    return static_cast<std::size_t>(support::hash_combine(support::hash_seed, hash));
}

}  // namespace

std::size_t WordMemo::KindHash::operator()(const Kind& kind) const {
    std::uint64_t hash = fold_layout(support::hash_seed, kind.type.format.layout);
    hash = fold_word(hash, kind.type.format.precision.hash());
    // No origin is passed because kind() has already counted the key's extents from their starts.
    return finish(fold_box(hash, kind.extents, nullptr));
}

std::size_t WordMemo::PairHash::operator()(const Pair& pair) const {
    std::uint64_t hash = fold_word(support::hash_seed, pair.source);
    hash = fold_word(hash, pair.destination);
    return finish(fold_word(hash, pair.logical));
}

// The number cached per shard id is stored plus one, so 0 means none yet. A cached number is
// compared with the shard's present type and extents before use, since a shard changed in place
// becomes another kind.
std::size_t WordMemo::kind(const LowShard& shard) {
    const std::size_t position = shard.id.index();
    if (position < shard_kinds_.size() && shard_kinds_[position] != 0) {
        const std::size_t known = shard_kinds_[position] - 1;
        const Kind& held = *kind_list_[known];
        if (same_box(held.extents, shard.extents, shard.extents) && held.type == shard.tensor_type)
            return known;
    }
    Kind key{shard.tensor_type, shard.extents};
    // Columns [1, 7) become [0, 6), so a shifted shard shares its kind with one that starts at 0.
    for (std::size_t axis = 0; axis < shard.extents.size(); ++axis)
        key.extents.extents[axis] = counted_from(shard.extents[axis], shard.extents[axis].start);
    const auto [found, added] = kinds_.try_emplace(std::move(key), kind_list_.size());
    // The list points at the map's own keys, so kinds_ must never move a key as it grows.
    if (added) kind_list_.push_back(&found->first);
    if (position >= shard_kinds_.size()) shard_kinds_.resize(position + 1, 0);
    shard_kinds_[position] = found->second + 1;
    return found->second;
}

bool WordMemo::entry_box_is(std::uint32_t entry, const TensorRegion& box,
                            const TensorRegion& origin) const {
    // Boxes of all entries lie end to end: with two boxes of two axes the ends are 2 and 4, and
    // entry 1 covers positions 2 and 3.
    const std::size_t end = view_box_ends_[entry];
    const std::size_t begin = entry == 0 ? 0 : view_box_ends_[entry - 1];
    if (end - begin != box.size()) return false;
    for (std::size_t axis = 0; axis < box.size(); ++axis)
        if (view_boxes_[begin + axis] != counted_from(box[axis], origin[axis].start)) return false;
    return true;
}

WordMemo::ViewSlot& WordMemo::view_slot(std::uint64_t hash, std::size_t kind,
                                        const TensorRegion& box, const TensorRegion& origin) {
    // Masking needs a power-of-two size, and the probe stops only because view() keeps at least
    // half the slots free. A free slot is returned for the caller to fill.
    const std::size_t mask = view_slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        ViewSlot& slot = view_slots_[at];
        if (!slot.taken ||
            (slot.hash == hash && slot.kind == kind && entry_box_is(slot.entry, box, origin)))
            return slot;
    }
}

WordMemo::View* WordMemo::view(const LowShard& shard, const TensorRegion& box) {
    if (!countable(shard.extents, box)) return nullptr;
    const std::size_t of = kind(shard);
    for (const Recent& recent : recent_)
        if (recent.taken && recent.kind == of && entry_box_is(recent.entry, box, shard.extents))
            return &views_[recent.entry];

    // Grown before a lookup, so the slot found stays where it is.
    if (view_slots_.empty() || 2 * (views_.size() + 1) > view_slots_.size()) {
        // The size starts at 64 and doubles: with 32 views held, 2 * 33 exceeds 64 and the table
        // becomes 128.
        std::vector<ViewSlot> old = std::exchange(
            view_slots_, std::vector<ViewSlot>(std::max<std::size_t>(64, 2 * view_slots_.size())));
        const std::size_t mask = view_slots_.size() - 1;
        for (const ViewSlot& slot : old) {
            if (!slot.taken) continue;
            // Held views are all distinct, so the stored hash and the first free slot suffice,
            // with no box compared.
            std::size_t at = slot.hash & mask;
            while (view_slots_[at].taken) at = (at + 1) & mask;
            view_slots_[at] = slot;
        }
    }
    const std::uint64_t hash = finish(fold_box(of, box, &shard.extents));
    ViewSlot& slot = view_slot(hash, of, box, shard.extents);
    if (!slot.taken) {
        if (views_.size() >= std::numeric_limits<std::uint32_t>::max())
            support::fail_invariant("word memo holds 2^32 views");
        slot = ViewSlot{.hash = hash,
                        .kind = of,
                        .entry = static_cast<std::uint32_t>(views_.size()),
                        .taken = true};
        // The box, its end and the view are appended together, so one entry number indexes both
        // view_box_ends_ and views_.
        for (std::size_t axis = 0; axis < box.size(); ++axis)
            view_boxes_.push_back(counted_from(box[axis], shard.extents[axis].start));
        view_box_ends_.push_back(view_boxes_.size());
        views_.push_back(View{.id = views_.size()});
    }
    // The oldest record is overwritten in turn; a hit in the loop above does not renew its place.
    recent_[next_recent_] = Recent{.kind = of, .entry = slot.entry, .taken = true};
    next_recent_ = (next_recent_ + 1) % recent_.size();
    return &views_[slot.entry];
}

template <class Answer>
std::optional<Answer>& WordMemo::slot(std::vector<Slot<Answer>>& table, const Pair& pair) {
    if (table.empty()) table.resize(pair_slots);
    Slot<Answer>& held = table[PairHash{}(pair) % pair_slots];
    // Another pair landing on this slot discards the held answer, so a returned reference must be
    // used before the next lookup in the same table. An empty answer means the caller has yet to
    // work it out.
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
