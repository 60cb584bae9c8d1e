#pragma once

// The table behind the search's price caches: entries found by open addressing
// over their hashes. A lookup reads the slots alone until a hash agrees and
// compares only that entry's key, where a node table visits the nodes of a
// bucket, each a separate allocation.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace zelk::codegen::mid {

// Entries are never erased or moved, so a reference to one stays valid while
// the table lives. Only looked up, never walked: the order of entries reaches
// no result. Not synchronized: the caches lock around it.
template <class Entry>
class HashedEntries {
  public:
    // The entry of `hash` that `same` accepts, if any.
    template <class Same>
    [[nodiscard]] Entry* find(std::size_t hash, const Same& same) const {
        if (slots_.empty()) return nullptr;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.entry == nullptr) return nullptr;
            if (slot.hash == hash && same(*slot.entry)) return slot.entry;
        }
    }

    // Takes `entry`, whose key no entry holds, under `hash`.
    Entry& insert(std::size_t hash, std::unique_ptr<Entry> entry) {
        if (2 * (entries_.size() + 1) > slots_.size()) {
            std::vector<Slot> old = std::exchange(
                slots_, std::vector<Slot>(std::max<std::size_t>(64, 2 * slots_.size())));
            for (const Slot& slot : old) {
                if (slot.entry != nullptr) place(slot.hash, *slot.entry);
            }
        }
        Entry& added = *entries_.emplace_back(std::move(entry));
        place(hash, added);
        return added;
    }

    [[nodiscard]] std::size_t size() const { return entries_.size(); }

  private:
    struct Slot {
        std::size_t hash = 0;
        Entry* entry = nullptr;  // none: free
    };

    void place(std::size_t hash, Entry& entry) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i].entry != nullptr) i = (i + 1) & mask;
        slots_[i] = Slot{.hash = hash, .entry = &entry};
    }

    // Empty or a power of two, at most half full.
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace zelk::codegen::mid
