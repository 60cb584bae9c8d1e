#pragma once

// What the whole-word tests of `word_exchange.hpp` worked out during one
// lowering. A view's bytes depend only on its shard's type and stored widths
// and on where its box lies in the shard, and the remote pieces tiles gather
// recur alike across tiles and across the shards of a value (a layer's GEMMs
// gathered 600k pieces; a transformer layer spanned 128k views of 1.4k kinds),
// so each kind of view is spanned once and each kind of transfer tested once
// (but for short span lists, walked again for less than a table look costs).
// Only answers are kept, never errors: a failing test fails again, its events
// logged again. Answers about pairs of views sit in fixed tables, the last
// pair of a slot kept: pairs recur alike where views do, but where the views
// of a lowering grow with the data (a batch split into heads) their pairs
// grow as its square, and a table holding every pair would outgrow the work.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/region.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/storage/view_spans.hpp"

namespace zelk::codegen::low {

class WordMemo {
  public:
    // A view's bytes in one order, and whether they are all whole words.
    struct Spans {
        std::vector<storage::ByteSpan> spans{};
        bool whole_words = false;
    };

    // What one kind of view has worked out so far.
    struct View {
        std::size_t id = 0;
        std::optional<Spans> stored{};
        std::optional<Spans> logical{};
        std::optional<bool> whole_words{};
    };

    // The entry of the view `box` of `shard`, made empty on first sight; none
    // for a box of another rank or starting before the shard on some axis
    // (such a view is invalid, and its error is not kept).
    [[nodiscard]] View* view(const LowShard& shard, const TensorRegion& box);

    // Whether one transfer moves the view `source` into the view
    // `destination` in whole words, paired in logical order or not; empty
    // until set. This and the pair answers below stay valid until their
    // table's next lookup, which may hand the slot to another pair.
    [[nodiscard]] std::optional<bool>& transfer(std::size_t source, std::size_t destination,
                                                bool logical);

    // Whether the views `source` and `destination` list their elements in
    // one stored order (`storage::stored_in_one_order`); empty until set.
    [[nodiscard]] std::optional<bool>& one_order(std::size_t source, std::size_t destination);

    // The local copies a lowering makes of one view into another on a tile:
    // the first one's offsets and bytes, and how many there are.
    struct Copies {
        std::uint32_t source_offset = 0;
        std::uint32_t destination_offset = 0;
        std::uint32_t bytes = 0;
        std::uint32_t count = 0;
    };
    // The copies of the view `source` into the view `destination`, paired in
    // logical order or not; empty until set.
    [[nodiscard]] std::optional<Copies>& copies(std::size_t source, std::size_t destination,
                                                bool logical);

  private:
    // Shards of one type and of equal extents counted from their starts are
    // one kind.
    struct Kind {
        TensorType type;
        TensorRegion extents{};

        friend bool operator==(const Kind&, const Kind&) = default;
    };
    struct KindHash {
        [[nodiscard]] std::size_t operator()(const Kind& kind) const;
    };
    struct Pair {
        std::size_t source = 0;
        std::size_t destination = 0;
        bool logical = false;

        friend bool operator==(const Pair&, const Pair&) = default;
    };
    struct PairHash {
        [[nodiscard]] std::size_t operator()(const Pair& pair) const;
    };
    // The answer of the last pair that took a slot of its table.
    template <class Answer>
    struct Slot {
        Pair pair{};
        bool taken = false;
        std::optional<Answer> answer{};
    };
    // Pairs per table: the transformer layer's few thousand fit with room.
    static constexpr std::size_t pair_slots = std::size_t{1} << 14;
    // The slot of `pair` in `table`, sized at first use, emptied when it held
    // another pair.
    template <class Answer>
    [[nodiscard]] static std::optional<Answer>& slot(std::vector<Slot<Answer>>& table,
                                                     const Pair& pair);

    [[nodiscard]] std::size_t kind(const LowShard& shard);

    // Nodes stay put, so entries and kinds outlive later insertions.
    std::unordered_map<Kind, std::size_t, KindHash> kinds_;
    // By kind number, its entry in `kinds_`.
    std::vector<const Kind*> kind_list_;
    // By shard position, its kind number plus one (0: not seen). A shard is
    // checked against its kind on every use, so a changed shard is seen anew.
    std::vector<std::size_t> shard_kinds_;
    // Views are found by open addressing: a split of a large batch asks a
    // million times, and a table of nodes costs it a cache miss per node.
    // A slot holds a view's hash and kind and where its entry and box are.
    struct ViewSlot {
        std::uint64_t hash = 0;
        std::size_t kind = 0;
        std::uint32_t entry = 0;
        bool taken = false;
    };
    // The slot of the view of kind `kind` whose box counted from its shard's
    // starts is `box` counted from `origin`: its own, or the empty one it
    // would take.
    [[nodiscard]] ViewSlot& view_slot(std::uint64_t hash, std::size_t kind,
                                      const TensorRegion& box, const TensorRegion& origin);
    // Whether entry `entry`'s box is `box` counted from `origin`.
    [[nodiscard]] bool entry_box_is(std::uint32_t entry, const TensorRegion& box,
                                    const TensorRegion& origin) const;

    // A power of two of slots, at most half of them taken.
    std::vector<ViewSlot> view_slots_;
    // Entries stay put, so their addresses outlive later insertions.
    std::deque<View> views_;
    // By entry, its box counted from its shard's starts: `view_box_ends_[e]`
    // extents ending there in `view_boxes_`.
    std::vector<ShardExtent> view_boxes_;
    std::vector<std::size_t> view_box_ends_;
    // The latest two entries found: a piece's test and its transfer's ask
    // for the same two in turn.
    struct Recent {
        std::size_t kind = 0;
        std::uint32_t entry = 0;
        bool taken = false;
    };
    std::array<Recent, 2> recent_{};
    std::size_t next_recent_ = 0;
    std::vector<Slot<bool>> transfers_;
    std::vector<Slot<bool>> one_orders_;
    std::vector<Slot<Copies>> copies_;
};

}  // namespace zelk::codegen::low
