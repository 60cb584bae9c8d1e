#pragma once

// The tile-level program: for every tile, what it does and in which order,
// over shards (pieces of tensors resident on one tile) and views into them,
// still without addresses. Every cross reference is a 32-bit index into one of
// the program's lists; a record's id is its position in its list.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/graph/operation.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/region.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/codegen/operator/requirements.hpp"
#include "zelk/support/debug.hpp"
#include "zelk/support/strong_id.hpp"

namespace zelk::codegen::low {

struct LowShardIdTag {
    static constexpr std::string_view name = "LowShardId";
};
struct ExchangePhaseIdTag {
    static constexpr std::string_view name = "ExchangePhaseId";
};
struct KernelRunIdTag {
    static constexpr std::string_view name = "KernelRunId";
};
struct LocalCopyIdTag {
    static constexpr std::string_view name = "LocalCopyId";
};
struct RepeatRunIdTag {
    static constexpr std::string_view name = "RepeatRunId";
};

using LowShardId = support::StrongId<LowShardIdTag>;
using ExchangePhaseId = support::StrongId<ExchangePhaseIdTag>;
using KernelRunId = support::StrongId<KernelRunIdTag>;
using LocalCopyId = support::StrongId<LocalCopyIdTag>;
using RepeatRunId = support::StrongId<RepeatRunIdTag>;

// Where a shard's contents come from.
struct ShardDefinition {
    // Part of the storage of a planned value.
    struct Value {
        MidValueId value;
        friend bool operator==(const Value&, const Value&) = default;
    };
    // A buffer that exchange phases write into.
    struct ExchangeStaging {
        friend bool operator==(const ExchangeStaging&, const ExchangeStaging&) = default;
    };
    // A tile-local copy of `source`.
    struct LocalCopy {
        LowShardId source;
        friend bool operator==(const LocalCopy&, const LocalCopy&) = default;
    };
    // Tile-local scratch written by local copies or kernels.
    struct Staging {
        friend bool operator==(const Staging&, const Staging&) = default;
    };
    // Shares the storage of `target`: placement gives both one address.
    struct Alias {
        LowShardId target;
        friend bool operator==(const Alias&, const Alias&) = default;
    };
    // Like Alias, and written in place: a repeat's yielded value overwriting
    // the loop argument it aliases.
    struct WritableAlias {
        LowShardId target;
        friend bool operator==(const WritableAlias&, const WritableAlias&) = default;
    };
    // No storage of its own: later work reads it through its source.
    struct Unmaterialized {
        friend bool operator==(const Unmaterialized&, const Unmaterialized&) = default;
    };

    std::variant<Value, ExchangeStaging, LocalCopy, Staging, Alias, WritableAlias, Unmaterialized>
        value;

    // Implicit from each alternative, so an alternative reads as the whole.
    ShardDefinition(Value alternative) : value(alternative) {}
    ShardDefinition(ExchangeStaging alternative) : value(alternative) {}
    ShardDefinition(LocalCopy alternative) : value(alternative) {}
    ShardDefinition(Staging alternative) : value(alternative) {}
    ShardDefinition(Alias alternative) : value(alternative) {}
    ShardDefinition(WritableAlias alternative) : value(alternative) {}
    ShardDefinition(Unmaterialized alternative) : value(alternative) {}

    // The Alias definition as a plain function, for mapping optional ids.
    [[nodiscard]] static ShardDefinition alias(LowShardId target) { return Alias{target}; }

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const ShardDefinition&, const ShardDefinition&) = default;
};

// One piece of a tensor resident on one tile.
struct LowShard {
    LowShardId id;
    std::uint16_t tile = 0;
    // Shape and format of the whole tensor the shard belongs to.
    TensorType tensor_type;
    // The region of that tensor the shard holds, stored padding included.
    TensorRegion extents;
    ShardDefinition definition;

    friend bool operator==(const LowShard&, const LowShard&) = default;
};

// The shard that owns the storage `shard` uses, following its aliases. An id
// outside `shards` is a broken invariant.
[[nodiscard]] LowShardId storage_root(std::span<const LowShard> shards, LowShardId shard);

// A shard and a sub-region of it, in the coordinates of the whole tensor.
struct ShardView {
    LowShardId shard;
    TensorRegion extents;

    friend auto operator<=>(const ShardView&, const ShardView&) = default;
    friend bool operator==(const ShardView&, const ShardView&) = default;
};

// How a transfer places the elements it moves.
struct ExchangeOrder {
    // Elements keep their tensor coordinates.
    struct Semantic {
        friend bool operator==(const Semantic&, const Semantic&) = default;
    };
    // Storage bytes move in storage order, span by span.
    struct Physical {
        friend bool operator==(const Physical&, const Physical&) = default;
    };
    // Follows one strided copy.
    struct Planned {
        CopyGeometry geometry;
        friend bool operator==(const Planned&, const Planned&) = default;
    };

    std::variant<Semantic, Physical, Planned> value;

    ExchangeOrder(Semantic alternative) : value(alternative) {}
    ExchangeOrder(Physical alternative) : value(alternative) {}
    ExchangeOrder(Planned alternative) : value(alternative) {}

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const ExchangeOrder&, const ExchangeOrder&) = default;
};

// One transfer of an exchange phase; several destinations make a multicast.
struct LogicalExchange {
    ShardView source;
    std::vector<ShardView> destinations;
    ExchangeOrder order;

    friend bool operator==(const LogicalExchange&, const LogicalExchange&) = default;
};

struct WorkReason {
    struct OperatorKernel {
        friend bool operator==(const OperatorKernel&, const OperatorKernel&) = default;
    };
    // Prepares operator input `input`.
    struct OperatorInput {
        std::uint16_t input = 0;
        friend bool operator==(const OperatorInput&, const OperatorInput&) = default;
    };
    // Prepares several inputs of an operator.
    struct OperatorInputs {
        friend bool operator==(const OperatorInputs&, const OperatorInputs&) = default;
    };
    struct PrecisionCast {
        friend bool operator==(const PrecisionCast&, const PrecisionCast&) = default;
    };
    struct LayoutRearrangement {
        friend bool operator==(const LayoutRearrangement&, const LayoutRearrangement&) = default;
    };
    struct Repeat {
        friend bool operator==(const Repeat&, const Repeat&) = default;
    };

    std::variant<OperatorKernel, OperatorInput, OperatorInputs, PrecisionCast, LayoutRearrangement,
                 Repeat>
        value;

    WorkReason(OperatorKernel alternative) : value(alternative) {}
    WorkReason(OperatorInput alternative) : value(alternative) {}
    WorkReason(OperatorInputs alternative) : value(alternative) {}
    WorkReason(PrecisionCast alternative) : value(alternative) {}
    WorkReason(LayoutRearrangement alternative) : value(alternative) {}
    WorkReason(Repeat alternative) : value(alternative) {}

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const WorkReason&, const WorkReason&) = default;
};

// Why a piece of work exists.
struct WorkProvenance {
    std::optional<OperationId> operation;
    // The value the work produces or prepares.
    std::optional<MidValueId> value;
    WorkReason reason;

    friend bool operator==(const WorkProvenance&, const WorkProvenance&) = default;
};

// One global exchange step. Every tile of the region meets every phase at the
// same point of its work, whether it takes part or not.
struct ExchangePhase {
    ExchangePhaseId id;
    WorkProvenance provenance;
    std::vector<LogicalExchange> transfers;

    friend bool operator==(const ExchangePhase&, const ExchangePhase&) = default;
};

struct LocalCopyPattern {
    // One run of the copy's `bytes` bytes.
    struct Contiguous {
        friend bool operator==(const Contiguous&, const Contiguous&) = default;
    };
    // Row r moves `row_bytes` from source_offset + r * source_stride to
    // destination_offset + r * destination_stride; rows * row_bytes = bytes.
    struct Strided {
        std::uint32_t rows = 0;
        std::uint32_t row_bytes = 0;
        std::uint32_t source_stride = 0;
        std::uint32_t destination_stride = 0;
        friend bool operator==(const Strided&, const Strided&) = default;
    };

    std::variant<Contiguous, Strided> value;

    LocalCopyPattern(Contiguous alternative) : value(alternative) {}
    LocalCopyPattern(Strided alternative) : value(alternative) {}

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const LocalCopyPattern&, const LocalCopyPattern&) = default;
};

// A byte copy between two shards of one tile; offsets count from the start of
// each shard's storage.
struct LocalCopy {
    LowShardId source;
    std::uint32_t source_offset = 0;
    LowShardId destination;
    std::uint32_t destination_offset = 0;
    // Total bytes copied.
    std::uint32_t bytes = 0;
    LocalCopyPattern pattern = LocalCopyPattern::Contiguous{};
    // The consecutive copies between these two shards that this one stands
    // for, each a work item of its own on the road: more than one only in a
    // lowering for placement, whose lifetimes count them all.
    std::uint32_t stands_for = 1;

    friend bool operator==(const LocalCopy&, const LocalCopy&) = default;
};

// What a kernel run needs of its operands: an operator's requirements, or a
// conversion kernel's (cast or rearrangement).
struct KernelRequirements {
    struct Operator {
        OperatorRequirements requirements;
        friend bool operator==(const Operator&, const Operator&) = default;
    };
    struct Conversion {
        OperandRequirement input;
        OperandRequirement output;
        MemorySpaceRequirements memory_space;
        friend bool operator==(const Conversion&, const Conversion&) = default;
    };

    std::variant<Operator, Conversion> value;

    KernelRequirements(Operator alternative) : value(std::move(alternative)) {}
    KernelRequirements(Conversion alternative) : value(std::move(alternative)) {}

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const KernelRequirements&, const KernelRequirements&) = default;
};

// One input of a kernel run; kernel binding accepts exactly one view.
struct KernelOperand {
    std::vector<ShardView> views;

    friend bool operator==(const KernelOperand&, const KernelOperand&) = default;
};

// What equal kernel runs share.
struct KernelRunMetadata {
    WorkProvenance provenance;
    TileKernelSpec kernel;
    KernelRequirements requirements;

    friend bool operator==(const KernelRunMetadata&, const KernelRunMetadata&) = default;
};

// One kernel invocation on one tile. Runs with equal metadata can share one
// immutable metadata object (tile lowering interns them); a copy of a run
// shares its metadata and copies its operands.
struct KernelRun {
    std::shared_ptr<const KernelRunMetadata> metadata;
    // In the kernel's input order.
    std::vector<KernelOperand> inputs;
    ShardView output;

    // The run with its metadata in a fresh shared record.
    KernelRun(WorkProvenance provenance, TileKernelSpec kernel, std::vector<KernelOperand> inputs,
              ShardView output, KernelRequirements requirements);
    // The run sharing `metadata`, which is never null.
    KernelRun(std::shared_ptr<const KernelRunMetadata> metadata, std::vector<KernelOperand> inputs,
              ShardView output);

    [[nodiscard]] const WorkProvenance& provenance() const { return metadata->provenance; }
    [[nodiscard]] const TileKernelSpec& kernel() const { return metadata->kernel; }
    [[nodiscard]] const KernelRequirements& requirements() const { return metadata->requirements; }

    // Compares values: shared and merely equal metadata compare alike.
    friend bool operator==(const KernelRun& a, const KernelRun& b) {
        return (a.metadata == b.metadata || *a.metadata == *b.metadata) && a.inputs == b.inputs &&
               a.output == b.output;
    }
};

// One step of a tile's work. A tagged 8-byte record rather than a variant:
// work lists are long, and a variant of the checkpoint's two fields would
// take 12 bytes.
class TileWork {
  public:
    enum class Kind : std::uint8_t { Exchange, LocalCopy, Kernel, Repeat, Checkpoint };

    [[nodiscard]] static constexpr TileWork exchange(ExchangePhaseId phase) {
        return TileWork(Kind::Exchange, phase.index(), 0);
    }
    [[nodiscard]] static constexpr TileWork local_copy(LocalCopyId copy) {
        return TileWork(Kind::LocalCopy, copy.index(), 0);
    }
    [[nodiscard]] static constexpr TileWork kernel(KernelRunId run) {
        return TileWork(Kind::Kernel, run.index(), 0);
    }
    [[nodiscard]] static constexpr TileWork repeat(RepeatRunId run) {
        return TileWork(Kind::Repeat, run.index(), 0);
    }
    // Marks, for diagnostics, that graph operation `operation` has completed.
    [[nodiscard]] static constexpr TileWork checkpoint(OperationId operation,
                                                       std::uint8_t breakpoint) {
        return TileWork(Kind::Checkpoint, operation.index(), breakpoint);
    }

    [[nodiscard]] constexpr Kind kind() const { return kind_; }

    // The id the item carries; asking for another kind's id is a broken invariant.
    [[nodiscard]] ExchangePhaseId exchange_phase() const;
    [[nodiscard]] LocalCopyId local_copy_id() const;
    [[nodiscard]] KernelRunId kernel_run() const;
    [[nodiscard]] RepeatRunId repeat_run() const;
    [[nodiscard]] OperationId checkpoint_operation() const;
    [[nodiscard]] std::uint8_t checkpoint_breakpoint() const;

    friend constexpr bool operator==(const TileWork&, const TileWork&) = default;

  private:
    constexpr TileWork(Kind kind, std::uint32_t index, std::uint8_t breakpoint)
        : kind_(kind), breakpoint_(breakpoint), index_(index) {}

    void expect(Kind kind) const;

    Kind kind_;
    // 0 unless the kind is Checkpoint, so equality can compare field by field.
    std::uint8_t breakpoint_;
    std::uint32_t index_;
};

static_assert(sizeof(TileWork) <= 8);

// The ordered work of one tile (its top level, or one iteration of a repeat).
struct TileWorkList {
    std::uint16_t tile = 0;
    std::vector<TileWork> work;

    friend bool operator==(const TileWorkList&, const TileWorkList&) = default;
};

// A loop-carried value: `argument` and `result` alias `initial`, and a
// `yielded` shard other than `argument` writes `argument`'s storage in place.
struct RepeatCarried {
    LowShardId initial;
    LowShardId argument;
    LowShardId yielded;
    LowShardId result;

    friend bool operator==(const RepeatCarried&, const RepeatCarried&) = default;
};

// An input every iteration reads unchanged.
struct RepeatInvariant {
    LowShardId input;
    LowShardId argument;

    friend bool operator==(const RepeatInvariant&, const RepeatInvariant&) = default;
};

// An input that takes the next block in every iteration: the blocks lie
// `stride_bytes` apart, and the body reads the current one as `argument`.
struct RepeatIterated {
    // The block of each iteration, in iteration order.
    std::vector<LowShardId> inputs;
    LowShardId argument;
    std::uint32_t stride_bytes = 0;
    std::uint32_t alignment = 0;

    friend bool operator==(const RepeatIterated&, const RepeatIterated&) = default;
};

// A counted loop on one tile; the body is lowered once and never unrolled.
struct RepeatRun {
    WorkProvenance provenance;
    std::uint32_t count = 0;
    std::vector<RepeatCarried> carried;
    std::vector<RepeatInvariant> invariants;
    std::vector<RepeatIterated> iterated;
    TileWorkList body;

    friend bool operator==(const RepeatRun&, const RepeatRun&) = default;
};

// A graph input after tile lowering.
struct LowInput {
    std::string name;
    GraphInputKind kind = GraphInputKind::Host;
    MidValueId value;
    std::vector<LowShardId> shards;

    friend bool operator==(const LowInput&, const LowInput&) = default;
};

// A planned value with the shards that hold it.
struct LowValue {
    MidValueId value;
    std::vector<LowShardId> shards;

    friend bool operator==(const LowValue&, const LowValue&) = default;
};

// A work item with its record looked up in the program.
struct TileWorkRef {
    struct Exchange {
        ExchangePhaseId phase;
    };
    struct LocalCopy {
        const low::LocalCopy& copy;
    };
    struct Kernel {
        const KernelRun& run;
    };
    struct Repeat {
        const RepeatRun& run;
    };
    struct Checkpoint {
        OperationId operation;
        std::uint8_t breakpoint = 0;
    };

    std::variant<Exchange, LocalCopy, Kernel, Repeat, Checkpoint> value;

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }
};

struct LowProgram;

// The items of one work list, looked up lazily and in order.
class TileWorkItems {
  public:
    class iterator {
      public:
        using iterator_concept = std::forward_iterator_tag;
        using iterator_category = std::input_iterator_tag;
        using value_type = TileWorkRef;
        using reference = TileWorkRef;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        iterator(const LowProgram* program, const TileWork* position)
            : program_(program), position_(position) {}

        // A stored index outside its list is a broken invariant of the program.
        [[nodiscard]] TileWorkRef operator*() const;
        iterator& operator++() {
            ++position_;
            return *this;
        }
        iterator operator++(int) {
            iterator previous = *this;
            ++position_;
            return previous;
        }
        friend bool operator==(const iterator& a, const iterator& b) {
            return a.position_ == b.position_;
        }

      private:
        const LowProgram* program_ = nullptr;
        const TileWork* position_ = nullptr;
    };

    TileWorkItems(const LowProgram& program, std::span<const TileWork> work)
        : program_(&program), work_(work) {}

    [[nodiscard]] iterator begin() const { return {program_, work_.data()}; }
    [[nodiscard]] iterator end() const { return {program_, work_.data() + work_.size()}; }

  private:
    const LowProgram* program_;
    std::span<const TileWork> work_;
};

// The tile-level program of one compilation; ids index its lists.
struct LowProgram {
    std::uint16_t tile_count = 0;
    std::vector<LowShard> shards;
    // In the order the phases run.
    std::vector<ExchangePhase> exchange_phases;
    // In the planned graph's input order.
    std::vector<LowInput> inputs;
    // Entry t is the top-level work of tile t.
    std::vector<TileWorkList> tiles;
    std::vector<KernelRun> kernel_runs;
    std::vector<LocalCopy> local_copies;
    std::vector<RepeatRun> repeat_runs;
    // Every planned value that has shards, in value order.
    std::vector<LowValue> values;
    // In the planned graph's output order.
    std::vector<LowValue> outputs;

    // The items of a work list (a tile's top level or a repeat body) with
    // their records looked up; repeat bodies are not entered.
    [[nodiscard]] TileWorkItems work(const TileWorkList& list) const {
        return TileWorkItems(*this, list.work);
    }

    friend bool operator==(const LowProgram&, const LowProgram&) = default;
};

// The first repeat run, by ascending id, whose body reaches that same run again
// through nested repeats (directly or through others); none when every nesting
// ends. Walks without recursion; a repeat id outside the list is not followed.
// The stages that walk nested bodies ask this first.
[[nodiscard]] std::optional<RepeatRunId> cyclic_repeat(const LowProgram& program);

// Walks a work list depth first in work order, entering each repeat's body right
// after the repeat, without recursion: deep nesting costs heap, not stack.
// `next` gives every item with the list that holds it, and after a repeat's
// body that repeat once more with `leaving` set. A nesting deeper than the
// repeat list is a cycle, which callers refuse first (`cyclic_repeat`); meeting
// one here is a broken invariant.
class NestedWorkWalk {
  public:
    struct Step {
        const TileWorkList& list;
        TileWorkRef item;
        bool leaving = false;
    };

    NestedWorkWalk(const LowProgram& program, const TileWorkList& list);

    // None once the walk is over.
    [[nodiscard]] std::optional<Step> next();

  private:
    struct Frame {
        const TileWorkList* list = nullptr;
        // The repeat whose body this is; null for the list the walk began with.
        const RepeatRun* run = nullptr;
        TileWorkItems::iterator position{};
        TileWorkItems::iterator end{};
    };

    void enter(const TileWorkList& list, const RepeatRun* run);

    const LowProgram* program_;
    std::vector<Frame> frames_;
};

}  // namespace zelk::codegen::low

#define ZELK_LOW_RECORD_FORMATTER(Record)                                               \
    template <>                                                                         \
    struct fmt::formatter<zelk::codegen::low::Record> : zelk::support::PlainFormatter { \
        fmt::format_context::iterator format(const zelk::codegen::low::Record& record,  \
                                             fmt::format_context& ctx) const;           \
    }

ZELK_LOW_RECORD_FORMATTER(ShardDefinition);
ZELK_LOW_RECORD_FORMATTER(LowShard);
ZELK_LOW_RECORD_FORMATTER(ShardView);
ZELK_LOW_RECORD_FORMATTER(ExchangeOrder);
ZELK_LOW_RECORD_FORMATTER(LogicalExchange);
ZELK_LOW_RECORD_FORMATTER(WorkReason);
ZELK_LOW_RECORD_FORMATTER(WorkProvenance);
ZELK_LOW_RECORD_FORMATTER(ExchangePhase);
ZELK_LOW_RECORD_FORMATTER(LocalCopyPattern);
ZELK_LOW_RECORD_FORMATTER(LocalCopy);
ZELK_LOW_RECORD_FORMATTER(TileWork);
ZELK_LOW_RECORD_FORMATTER(TileWorkList);
ZELK_LOW_RECORD_FORMATTER(RepeatCarried);
ZELK_LOW_RECORD_FORMATTER(RepeatInvariant);
ZELK_LOW_RECORD_FORMATTER(RepeatIterated);
ZELK_LOW_RECORD_FORMATTER(RepeatRun);
ZELK_LOW_RECORD_FORMATTER(KernelRequirements);
ZELK_LOW_RECORD_FORMATTER(KernelOperand);
ZELK_LOW_RECORD_FORMATTER(KernelRunMetadata);
ZELK_LOW_RECORD_FORMATTER(KernelRun);
ZELK_LOW_RECORD_FORMATTER(LowInput);
ZELK_LOW_RECORD_FORMATTER(LowValue);
ZELK_LOW_RECORD_FORMATTER(TileWorkRef);

#undef ZELK_LOW_RECORD_FORMATTER
