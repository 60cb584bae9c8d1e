/*
 * Simulates a program's work to find the first read of bytes that nothing has written. A cursor
 * per tile walks the nested work and stops at each exchange phase; once the tiles have caught up,
 * the phase runs across them together. Copies, kernel runs and transfers become byte spans that
 * ReadTracker checks against, or adds to, the coverage of the storage behind a shard. The tracker
 * keeps the first fault, and the walk ends as soon as one is set.
 */
#include "zelk/codegen/low/validate_reads.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::low {
namespace {

// Written bytes of one storage as disjoint, non-touching [start, end) runs.
class ByteCoverage {
  public:
    // Merges the new range with the runs it overlaps or touches. With [0, 8) and [16, 24) stored,
    // adding [8, 16) first absorbs the run before it, giving [0, 16), then the one after it,
    // leaving the single run [0, 24). An empty range is dropped.
    void add(std::uint64_t start, std::uint64_t end) {
        if (start >= end) return;
        auto next = runs_.upper_bound(start);
        if (next != runs_.begin()) {
            const auto previous = std::prev(next);
            // Equality counts, so that touching runs join. first_gap looks at a single run and
            // would report a false gap where two runs merely met.
            if (previous->second >= start) {
                start = previous->first;
                end = std::max(end, previous->second);
                // The range now starts where the erased run did, and erase hands back the run
                // after it, from which the loop below continues.
                next = runs_.erase(previous);
            }
        }
        while (next != runs_.end() && next->first <= end) {
            end = std::max(end, next->second);
            next = runs_.erase(next);
        }
        runs_.emplace(start, end);
    }

    // The first byte of [start, end) outside every run.
    [[nodiscard]] std::optional<std::uint64_t> first_gap(std::uint64_t start,
                                                         std::uint64_t end) const {
        if (start >= end) return std::nullopt;
        // Finds the last run that begins at or before start. As runs never touch, that run alone
        // decides: if it does not reach end, the byte after it is unwritten.
        auto run = runs_.upper_bound(start);
        if (run == runs_.begin()) return start;
        --run;
        if (run->second >= end) return std::nullopt;
        // With a run [0, 8), a query for [0, 16) gives 8, while one for [10, 12) gives 10 because
        // the run ends before the query starts.
        return std::max(start, run->second);
    }

  private:
    // Maps the start of each run to its end.
    std::map<std::uint64_t, std::uint64_t> runs_;
};

struct Span {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// Tracks coverage per storage rather than per shard: reads and writes go through root(), so work
// on an alias counts for the shard it refers to. It holds a reference to the program, which must
// outlive it and keep its shard list unchanged.
class ReadTracker {
  public:
    explicit ReadTracker(const LowProgram& program)
        : program_(program), written_(program.shards.size()) {
        for (const LowInput& input : program.inputs)
            for (const LowShardId shard : input.shards) write_whole(shard);
    }

    [[nodiscard]] const std::optional<UnwrittenRead>& fault() const { return fault_; }

    // Checks the spans in the order given and records the first gap. The fault names the shard as
    // it was passed in, or the bound input reached through an argument, not the root whose
    // coverage was searched.
    void read(std::uint16_t tile, TileWork work, LowShardId shard, std::span<const Span> spans) {
        if (fault_) return;
        if (definition(shard).get_if<ShardDefinition::Unmaterialized>() != nullptr) {
            fault_ = UnwrittenRead{tile, work, shard, true, 0};
            return;
        }
        // An invariant or iterated argument holds, in some iteration, each
        // input it is bound to: a read of it reads every one of them.
        if (const auto bound = bindings_.find(root(shard)); bound != bindings_.end()) {
            // Only a malformed program binds arguments in a ring; stop there.
            if (following_ > program_.shards.size()) return;
            // Counts how deep the nested reads are. Without a ring, a chain of bindings cannot be
            // longer than the shard list, so a greater depth proves one, as when a is bound to b
            // and b to a.
            ++following_;
            for (const LowShardId input : bound->second) read(tile, work, input, spans);
            --following_;
            return;
        }
        const ByteCoverage& coverage = written_[root(shard).index()];
        for (const Span& span : spans) {
            if (const auto gap = coverage.first_gap(span.start, span.end)) {
                // The gap is a byte offset within the storage, not within the view.
                fault_ = UnwrittenRead{tile, work, shard, false, static_cast<std::uint32_t>(*gap)};
                return;
            }
        }
    }

    // Marks the root's storage alone; unlike read, it does not follow loop bindings.
    void write(LowShardId shard, std::span<const Span> spans) {
        ByteCoverage& coverage = written_[root(shard).index()];
        for (const Span& span : spans) coverage.add(span.start, span.end);
    }

    // Binds a loop argument to the inputs it reads through; an input that is
    // itself a bound argument (or the argument itself) keeps its own reading.
    void bind(LowShardId argument, std::vector<LowShardId> inputs) {
        const LowShardId key = root(argument);
        // An input with the same root as the argument would send read straight back to the same
        // binding, so it is removed before the list is stored. A later bind for the same root
        // replaces the earlier one.
        std::erase_if(inputs, [&](LowShardId input) { return root(input) == key; });
        bindings_.insert_or_assign(key, std::move(inputs));
    }

    void write_whole(LowShardId shard) {
        // When no byte size can be worked out the span is empty, add drops it, and the shard
        // counts as unwritten.
        const auto bytes = storage::shard_storage_bytes(lookup(shard));
        const Span whole{0, bytes ? *bytes : 0};
        write(shard, std::span(&whole, 1));
    }

    // The bytes of a view; a view its shard cannot hold is a broken invariant.
    [[nodiscard]] std::vector<Span> view_spans(const ShardView& view) const {
        const auto spans = storage::view_byte_spans(lookup(view.shard), view);
        if (!spans)
            support::fail_invariant(fmt::format("view {} does not lie in its shard: {}", view,
                                                support::debug_form(spans.error())));
        std::vector<Span> result;
        result.reserve(spans->size());
        for (const storage::ByteSpan& span : *spans)
            result.push_back({span.offset, std::uint64_t{span.offset} + span.bytes});
        return result;
    }

  private:
    [[nodiscard]] const LowShard& lookup(LowShardId id) const {
        if (id.index() >= program_.shards.size())
            support::fail_invariant(fmt::format("shard {} is outside the program", id));
        return program_.shards[id.index()];
    }

    [[nodiscard]] const ShardDefinition& definition(LowShardId id) const {
        return lookup(id).definition;
    }

    // The shard owning the storage `id` uses; a chain longer than the shard
    // list ends where it has got to.
    [[nodiscard]] LowShardId root(LowShardId id) const {
        // Follows aliases one hop at a time, so a chain 3 to 2 to 0 ends at 0. The bound on steps
        // matters only for aliases that form a ring, which would otherwise loop forever.
        for (std::size_t step = 0; step <= program_.shards.size(); ++step) {
            const ShardDefinition& shard = definition(id);
            if (const auto* alias = shard.get_if<ShardDefinition::Alias>())
                id = alias->target;
            else if (const auto* writable = shard.get_if<ShardDefinition::WritableAlias>())
                id = writable->target;
            else
                break;
        }
        return id;
    }

    const LowProgram& program_;
    // One entry per shard, indexed by what root() returns.
    std::vector<ByteCoverage> written_;
    std::map<LowShardId, std::vector<LowShardId>> bindings_;
    std::size_t following_ = 0;
    std::optional<UnwrittenRead> fault_;
};

// Gives one span for a contiguous copy and one per row for a strided one. At offset 4 with a
// stride of 16 and two rows of 8 bytes, the spans are [4, 12) and [20, 28); the bytes between rows
// are neither read nor written. The flag picks the source or the destination stride.
std::vector<Span> copy_spans(std::uint32_t offset, const LocalCopy& copy, bool source) {
    const auto* strided = copy.pattern.get_if<LocalCopyPattern::Strided>();
    if (strided == nullptr) return {{offset, std::uint64_t{offset} + copy.bytes}};
    const std::uint64_t stride = source ? strided->source_stride : strided->destination_stride;
    std::vector<Span> spans;
    spans.reserve(strided->rows);
    // The row counter is 64 bits wide so that row times stride is not cut to 32 bits.
    for (std::uint64_t row = 0; row < strided->rows; ++row) {
        const std::uint64_t start = offset + row * stride;
        spans.push_back({start, start + strided->row_bytes});
    }
    return spans;
}

// Works out an index from the record's address, so the record must be an element of that very
// vector; a copy of it would give a meaningless number.
template <class Record>
std::uint32_t position_of(const Record& record, const std::vector<Record>& records) {
    return static_cast<std::uint32_t>(&record - records.data());
}

// One tile's work, walked up to each exchange phase in turn.
struct TileCursor {
    std::uint16_t tile = 0;
    NestedWorkWalk walk;
    // The phase the tile waits at, once met.
    std::optional<ExchangePhaseId> waiting;
    bool done = false;
};

// Reads are checked before the item's own write is recorded, so an item cannot supply the bytes it
// reads. Exchanges do not come here, as advance holds them back for run_phase.
void run_item(const LowProgram& program, ReadTracker& tracker, std::uint16_t tile,
              const TileWorkRef& item, bool leaving) {
    if (const auto* copy = item.get_if<TileWorkRef::LocalCopy>()) {
        const LocalCopy& record = copy->copy;
        const TileWork work =
            TileWork::local_copy(LocalCopyId(position_of(record, program.local_copies)));
        tracker.read(tile, work, record.source, copy_spans(record.source_offset, record, true));
        tracker.write(record.destination, copy_spans(record.destination_offset, record, false));
    } else if (const auto* kernel = item.get_if<TileWorkRef::Kernel>()) {
        const KernelRun& run = kernel->run;
        const TileWork work = TileWork::kernel(KernelRunId(position_of(run, program.kernel_runs)));
        for (const KernelOperand& operand : run.inputs)
            for (const ShardView& view : operand.views)
                tracker.read(tile, work, view.shard, tracker.view_spans(view));
        tracker.write(run.output.shard, tracker.view_spans(run.output));
    } else if (const auto* repeat = item.get_if<TileWorkRef::Repeat>()) {
        // Every iteration reads its arguments from the inputs the repeat binds;
        // a carried argument shares its initial value's storage already.
        if (leaving) return;
        for (const RepeatInvariant& invariant : repeat->run.invariants)
            tracker.bind(invariant.argument, {invariant.input});
        for (const RepeatIterated& iterated : repeat->run.iterated)
            tracker.bind(iterated.argument, iterated.inputs);
    }
}

// Checks the sources of the whole phase before marking a destination, so one transfer cannot feed
// another in the same phase.
void run_phase(const ExchangePhase& phase, ReadTracker& tracker, const LowProgram& program) {
    const TileWork work = TileWork::exchange(phase.id);
    for (const LogicalExchange& transfer : phase.transfers) {
        const std::uint16_t tile = program.shards.at(transfer.source.shard.index()).tile;
        tracker.read(tile, work, transfer.source.shard, tracker.view_spans(transfer.source));
    }
    for (const LogicalExchange& transfer : phase.transfers)
        for (const ShardView& destination : transfer.destinations)
            tracker.write(destination.shard, tracker.view_spans(destination));
}

// Runs the tile's work until it meets `phase` (absent: to the end).
void advance(const LowProgram& program, ReadTracker& tracker, TileCursor& cursor,
             std::optional<ExchangePhaseId> phase) {
    while (!cursor.done && !tracker.fault()) {
        // A cursor waiting at this phase or a later one stays put: one at phase 2 does not move
        // while phase 1 is handled. One waiting at an earlier phase, or with no phase given, drops
        // the wait and walks on.
        if (cursor.waiting) {
            if (phase && *cursor.waiting > *phase) return;
            if (phase && *cursor.waiting == *phase) return;
            cursor.waiting.reset();
        }
        const auto step = cursor.walk.next();
        if (!step) {
            cursor.done = true;
            return;
        }
        if (const auto* exchange = step->item.get_if<TileWorkRef::Exchange>()) {
            // The phase is only noted here; the next turn of the loop decides whether to stop at
            // it.
            cursor.waiting = exchange->phase;
            continue;
        }
        run_item(program, tracker, cursor.tile, step->item, step->leaving);
    }
}

}  // namespace

std::optional<UnwrittenRead> find_unwritten_read(const LowProgram& program) {
    // Here an empty result says nothing about the reads, since none were looked at.
    if (cyclic_repeat(program)) return std::nullopt;
    ReadTracker tracker(program);
    std::vector<TileCursor> cursors;
    cursors.reserve(program.tiles.size());
    for (const TileWorkList& list : program.tiles)
        cursors.push_back({list.tile, NestedWorkWalk(program, list), std::nullopt, false});

    // Every tile meets the phases in program order, so running each tile up
    // to a phase and then the phase keeps every write before the reads after it.
    for (const ExchangePhase& phase : program.exchange_phases) {
        // Tiles advance one after another in list order, so when several would fault before the
        // same phase, the earliest in the list is reported.
        for (TileCursor& cursor : cursors) advance(program, tracker, cursor, phase.id);
        if (tracker.fault()) return tracker.fault();
        run_phase(phase, tracker, program);
        if (tracker.fault()) return tracker.fault();
        // The phase has run, so the tiles that stood at it are free to walk past it.
        for (TileCursor& cursor : cursors)
            if (cursor.waiting == phase.id) cursor.waiting.reset();
    }
    // Covers the work after the last phase, or all of it when the program has no phases.
    for (TileCursor& cursor : cursors) advance(program, tracker, cursor, std::nullopt);
    return tracker.fault();
}

}  // namespace zelk::codegen::low

fmt::format_context::iterator fmt::formatter<zelk::codegen::low::UnwrittenRead>::format(
    const zelk::codegen::low::UnwrittenRead& read, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "UnwrittenRead {{ tile: {}, work: {}, shard: {}, unmaterialized: {}, "
                          "byte: {} }}",
                          read.tile, read.work, read.shard, read.unmaterialized, read.byte);
}
