/*
 * Gives the records of a lowered program their checks, walks and text form. A tile's work list
 * holds small tagged indices; dereferencing an item iterator resolves them against the program's
 * lists, and the nested walk builds on that to step through repeat bodies as well. Repeat cycles
 * are met in two ways: cyclic_repeat reports a run on the cycle, while the walk fails an invariant
 * once it is too deep. The formatters at the end print nested records through each other, and
 * failure messages use them too.
 */
#include "zelk/codegen/low/program.hpp"

#include <fmt/ranges.h>

#include <string_view>

#include "zelk/support/invariant.hpp"

namespace zelk::codegen::low {
namespace {

std::string_view name(TileWork::Kind kind) {
    switch (kind) {
        case TileWork::Kind::Exchange:
            return "Exchange";
        case TileWork::Kind::LocalCopy:
            return "LocalCopy";
        case TileWork::Kind::Kernel:
            return "Kernel";
        case TileWork::Kind::Repeat:
            return "Repeat";
        case TileWork::Kind::Checkpoint:
            return "Checkpoint";
    }
    return "Checkpoint";
}

}  // namespace

// One index field serves all five kinds, so each accessor checks the tag before it wraps the
// index: read as the wrong kind, kernel run 3 would pass for exchange phase 3. The message prints
// the item through the accessor of its own kind, so the check passes there.
void TileWork::expect(Kind kind) const {
    if (kind_ != kind)
        support::fail_invariant(fmt::format("tile work {} was read as {}", *this, name(kind)));
}

ExchangePhaseId TileWork::exchange_phase() const {
    expect(Kind::Exchange);
    return ExchangePhaseId(index_);
}

LocalCopyId TileWork::local_copy_id() const {
    expect(Kind::LocalCopy);
    return LocalCopyId(index_);
}

KernelRunId TileWork::kernel_run() const {
    expect(Kind::Kernel);
    return KernelRunId(index_);
}

RepeatRunId TileWork::repeat_run() const {
    expect(Kind::Repeat);
    return RepeatRunId(index_);
}

// For a checkpoint the index is the operation's id, not a position in one of the program's lists,
// so nothing is looked up when the item is dereferenced.
OperationId TileWork::checkpoint_operation() const {
    expect(Kind::Checkpoint);
    return OperationId(index_);
}

std::uint8_t TileWork::checkpoint_breakpoint() const {
    expect(Kind::Checkpoint);
    return breakpoint_;
}

// Puts the parts that do not depend on the operands into one shared, immutable block, so copying a
// run copies a pointer and not the kernel spec.
KernelRun::KernelRun(WorkProvenance provenance, TileKernelSpec kernel,
                     std::vector<KernelOperand> inputs, ShardView output,
                     KernelRequirements requirements)
    : metadata(std::make_shared<const KernelRunMetadata>(
          KernelRunMetadata{std::move(provenance), std::move(kernel), std::move(requirements)})),
      inputs(std::move(inputs)),
      output(std::move(output)) {}

// Takes an existing block, so runs that differ only in their operands can share it. It must not be
// null: printing a run dereferences it.
KernelRun::KernelRun(std::shared_ptr<const KernelRunMetadata> metadata,
                     std::vector<KernelOperand> inputs, ShardView output)
    : metadata(std::move(metadata)), inputs(std::move(inputs)), output(std::move(output)) {}

namespace {

// Returns a reference into the vector, good until that vector grows. An index equal to the size
// already fails, so an empty list refuses even 0; the read that follows relies on fail_invariant
// not returning.
template <class Record>
const Record& lookup(const std::vector<Record>& records, std::uint32_t index,
                     std::string_view what) {
    if (index >= records.size())
        support::fail_invariant(fmt::format("tile work refers to {} {}, but the program has {}",
                                            what, index, records.size()));
    return records[index];
}

}  // namespace

// Resolves the item at each dereference, not when the iterator is made, so a bad index fails only
// once it is reached. Exchange items keep their phase id and are not looked up, so its range is
// not checked here.
TileWorkRef TileWorkItems::iterator::operator*() const {
    const TileWork& work = *position_;
    switch (work.kind()) {
        case TileWork::Kind::Exchange:
            return {TileWorkRef::Exchange{work.exchange_phase()}};
        case TileWork::Kind::LocalCopy:
            return {TileWorkRef::LocalCopy{
                lookup(program_->local_copies, work.local_copy_id().index(), "local copy")}};
        case TileWork::Kind::Kernel:
            return {TileWorkRef::Kernel{
                lookup(program_->kernel_runs, work.kernel_run().index(), "kernel run")}};
        case TileWork::Kind::Repeat:
            return {TileWorkRef::Repeat{
                lookup(program_->repeat_runs, work.repeat_run().index(), "repeat run")}};
        case TileWork::Kind::Checkpoint:
            break;
    }
    return {TileWorkRef::Checkpoint{work.checkpoint_operation(), work.checkpoint_breakpoint()}};
}

// Depth-first search with its own stack, so deep nesting does not use up the call stack. Open
// marks runs on the current path, Done those whose bodies are fully searched; only an Open run met
// again closes a cycle. If run 0 repeats 1, 1 repeats 2 and 2 repeats 1, then run 2 meets the open
// run 1 and 1 is returned. A body shared by two repeats is Done at the second meeting and is no
// cycle.
std::optional<RepeatRunId> cyclic_repeat(const LowProgram& program) {
    enum class Mark : std::uint8_t { Unseen, Open, Done };
    struct Frame {
        std::uint32_t run = 0;
        std::size_t next = 0;
    };
    const std::vector<RepeatRun>& runs = program.repeat_runs;
    std::vector<Mark> marks(runs.size(), Mark::Unseen);
    std::vector<Frame> frames;
    // Each run serves as a root unless already seen, so a cycle that run 0 cannot reach is still
    // found.
    for (std::size_t root = 0; root < runs.size(); ++root) {
        if (marks[root] != Mark::Unseen) continue;
        marks[root] = Mark::Open;
        frames.push_back({static_cast<std::uint32_t>(root), 0});
        while (!frames.empty()) {
            Frame& frame = frames.back();
            const std::vector<TileWork>& body = runs[frame.run].body.work;
            if (frame.next == body.size()) {
                marks[frame.run] = Mark::Done;
                frames.pop_back();
                continue;
            }
            // The item is copied and the position advanced before the push_back below, which can
            // move the frames and leave this reference dangling.
            const TileWork work = body[frame.next++];
            if (work.kind() != TileWork::Kind::Repeat) continue;
            const RepeatRunId nested = work.repeat_run();
            // An index outside the list leads nowhere and cannot be part of a cycle; it fails when
            // a walk dereferences the item.
            if (nested.index() >= runs.size()) continue;
            if (marks[nested.index()] == Mark::Open) return nested;
            if (marks[nested.index()] == Mark::Unseen) {
                marks[nested.index()] = Mark::Open;
                frames.push_back({nested.index(), 0});
            }
        }
    }
    return std::nullopt;
}

NestedWorkWalk::NestedWorkWalk(const LowProgram& program, const TileWorkList& list)
    : program_(&program) {
    // The null run marks the outermost list, which gets no closing step. Frames keep the address
    // of the list, and the walk that of the program, so both must outlive it.
    enter(list, nullptr);
}

void NestedWorkWalk::enter(const TileWorkList& list, const RepeatRun* run) {
    // Without a cycle the stack holds at most the outermost list and one frame per repeat run.
    // With 2 runs, the third frame is pushed at size 2 and passes; a fourth would find size 3 and
    // fail. A cycle thus shows only after the walk has handed out steps down to that depth.
    if (frames_.size() > program_->repeat_runs.size())
        support::fail_invariant("repeat bodies nest deeper than the repeat list: a cyclic repeat");
    const TileWorkItems items = program_->work(list);
    frames_.push_back({&list, run, items.begin(), items.end()});
}

// Hands out items in list order and each repeat twice: once before its body and, with the last
// field true, once after it. A list of kernel 0 and repeat 0, whose body is kernel 1, gives kernel
// 0, repeat 0, kernel 1, repeat 0 closing, then nullopt. The body is walked once whatever the
// repeat count is.
std::optional<NestedWorkWalk::Step> NestedWorkWalk::next() {
    while (!frames_.empty()) {
        Frame& frame = frames_.back();
        if (frame.position == frame.end) {
            const RepeatRun* run = frame.run;
            frames_.pop_back();
            if (run == nullptr) continue;
            // A frame with a run was entered from another, so after the pop the back is the list
            // that holds the repeat. An empty body comes straight here on the call after its
            // opening step.
            return Step{*frames_.back().list, TileWorkRef{TileWorkRef::Repeat{*run}}, true};
        }
        const TileWorkRef item = *frame.position;
        // The position is advanced and the holder taken before enter, whose push_back may move the
        // frames and leave this reference dangling. The holder refers to the list itself and stays
        // good, and the walk later resumes after the repeat.
        ++frame.position;
        const TileWorkList& holder = *frame.list;
        if (const auto* repeat = item.get_if<TileWorkRef::Repeat>())
            enter(repeat->run.body, &repeat->run);
        return Step{holder, item, false};
    }
    return std::nullopt;
}

// Follows both kinds of alias until it meets a shard with some other definition; a shard that is
// no alias is its own root. Ids must equal positions in the span, as they index it.
LowShardId storage_root(std::span<const LowShard> shards, LowShardId id) {
    // The budget ends a cyclic chain wherever the walk has got to.
    for (std::size_t step = 0; step <= shards.size(); ++step) {
        // Checked at each hop, so a bad alias target fails like a bad first id. The loop bound is
        // inclusive, which makes this check run once even for an empty span, where no id is valid.
        if (id.index() >= shards.size())
            support::fail_invariant(fmt::format("{} names no shard of the tile lowering", id));
        const ShardDefinition& definition = shards[id.index()].definition;
        if (const auto* alias = definition.get_if<ShardDefinition::Alias>()) {
            id = alias->target;
        } else if (const auto* writable = definition.get_if<ShardDefinition::WritableAlias>()) {
            id = writable->target;
        } else {
            break;
        }
    }
    return id;
}

}  // namespace zelk::codegen::low

namespace {

namespace low = zelk::codegen::low;
using Context = fmt::format_context;

// Joins the lambdas into one overload set, so std::visit picks by alternative. No generic lambda
// is passed here, so an alternative without its own lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Optional fields print as Some(value) or None.
template <class T>
std::string optional_form(const std::optional<T>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

// Aliases print the id of their direct target and are not followed, so a cyclic chain prints too.
Context::iterator fmt::formatter<low::ShardDefinition>::format(
    const low::ShardDefinition& definition, Context& ctx) const {
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const low::ShardDefinition::Value& v) {
                return fmt::format_to(out, "Value({})", v.value);
            },
            [&](const low::ShardDefinition::ExchangeStaging&) {
                return fmt::format_to(out, "ExchangeStaging");
            },
            [&](const low::ShardDefinition::LocalCopy& v) {
                return fmt::format_to(out, "LocalCopy({})", v.source);
            },
            [&](const low::ShardDefinition::Staging&) { return fmt::format_to(out, "Staging"); },
            [&](const low::ShardDefinition::Alias& v) {
                return fmt::format_to(out, "Alias({})", v.target);
            },
            [&](const low::ShardDefinition::WritableAlias& v) {
                return fmt::format_to(out, "WritableAlias({})", v.target);
            },
            [&](const low::ShardDefinition::Unmaterialized&) {
                return fmt::format_to(out, "Unmaterialized");
            },
        },
        definition.value);
}

Context::iterator fmt::formatter<low::LowShard>::format(const low::LowShard& shard,
                                                        Context& ctx) const {
    return fmt::format_to(
        ctx.out(), "LowShard {{ id: {}, tile: {}, tensor_type: {}, extents: {}, definition: {} }}",
        shard.id, shard.tile, shard.tensor_type, shard.extents, shard.definition);
}

Context::iterator fmt::formatter<low::ShardView>::format(const low::ShardView& view,
                                                         Context& ctx) const {
    return fmt::format_to(ctx.out(), "ShardView {{ shard: {}, extents: {} }}", view.shard,
                          view.extents);
}

Context::iterator fmt::formatter<low::ExchangeOrder>::format(const low::ExchangeOrder& order,
                                                             Context& ctx) const {
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const low::ExchangeOrder::Semantic&) { return fmt::format_to(out, "Semantic"); },
            [&](const low::ExchangeOrder::Physical&) { return fmt::format_to(out, "Physical"); },
            [&](const low::ExchangeOrder::Planned& v) {
                return fmt::format_to(out, "Planned({})", v.geometry);
            },
        },
        order.value);
}

Context::iterator fmt::formatter<low::LogicalExchange>::format(const low::LogicalExchange& exchange,
                                                               Context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "LogicalExchange {{ source: {}, destinations: [{}], order: {} }}",
                          exchange.source, fmt::join(exchange.destinations, ", "), exchange.order);
}

Context::iterator fmt::formatter<low::WorkReason>::format(const low::WorkReason& reason,
                                                          Context& ctx) const {
    auto out = ctx.out();
    return std::visit(
        Overloaded{
            [&](const low::WorkReason::OperatorKernel&) {
                return fmt::format_to(out, "OperatorKernel");
            },
            [&](const low::WorkReason::OperatorInput& v) {
                return fmt::format_to(out, "OperatorInput {{ input: {} }}", v.input);
            },
            [&](const low::WorkReason::OperatorInputs&) {
                return fmt::format_to(out, "OperatorInputs");
            },
            [&](const low::WorkReason::PrecisionCast&) {
                return fmt::format_to(out, "PrecisionCast");
            },
            [&](const low::WorkReason::LayoutRearrangement&) {
                return fmt::format_to(out, "LayoutRearrangement");
            },
            [&](const low::WorkReason::Repeat&) { return fmt::format_to(out, "Repeat"); },
        },
        reason.value);
}

Context::iterator fmt::formatter<low::WorkProvenance>::format(const low::WorkProvenance& provenance,
                                                              Context& ctx) const {
    return fmt::format_to(ctx.out(), "WorkProvenance {{ operation: {}, value: {}, reason: {} }}",
                          optional_form(provenance.operation), optional_form(provenance.value),
                          provenance.reason);
}

Context::iterator fmt::formatter<low::ExchangePhase>::format(const low::ExchangePhase& phase,
                                                             Context& ctx) const {
    return fmt::format_to(ctx.out(), "ExchangePhase {{ id: {}, provenance: {}, transfers: [{}] }}",
                          phase.id, phase.provenance, fmt::join(phase.transfers, ", "));
}

Context::iterator fmt::formatter<low::LocalCopyPattern>::format(
    const low::LocalCopyPattern& pattern, Context& ctx) const {
    // Whatever is not strided prints as Contiguous, so a further alternative would need its own
    // branch ahead of the last return.
    if (const auto* strided = pattern.get_if<low::LocalCopyPattern::Strided>())
        return fmt::format_to(ctx.out(),
                              "Strided {{ rows: {}, row_bytes: {}, source_stride: {}, "
                              "destination_stride: {} }}",
                              strided->rows, strided->row_bytes, strided->source_stride,
                              strided->destination_stride);
    return fmt::format_to(ctx.out(), "Contiguous");
}

Context::iterator fmt::formatter<low::LocalCopy>::format(const low::LocalCopy& copy,
                                                         Context& ctx) const {
    // The closing brace is held back so that the optional field can follow; each call continues
    // from the iterator the last one returned.
    auto out = fmt::format_to(ctx.out(),
                              "LocalCopy {{ source: {}, source_offset: {}, destination: {}, "
                              "destination_offset: {}, bytes: {}, pattern: {}",
                              copy.source, copy.source_offset, copy.destination,
                              copy.destination_offset, copy.bytes, copy.pattern);
    if (copy.stands_for != 1) out = fmt::format_to(out, ", stands_for: {}", copy.stands_for);
    return fmt::format_to(out, " }}");
}

// Prints ids alone, with no program at hand, so even an item whose index is out of range can be
// shown. Each case calls the accessor of its own kind, as the others would fail.
Context::iterator fmt::formatter<low::TileWork>::format(const low::TileWork& work,
                                                        Context& ctx) const {
    switch (work.kind()) {
        case low::TileWork::Kind::Exchange:
            return fmt::format_to(ctx.out(), "Exchange({})", work.exchange_phase());
        case low::TileWork::Kind::LocalCopy:
            return fmt::format_to(ctx.out(), "LocalCopy({})", work.local_copy_id());
        case low::TileWork::Kind::Kernel:
            return fmt::format_to(ctx.out(), "Kernel({})", work.kernel_run());
        case low::TileWork::Kind::Repeat:
            return fmt::format_to(ctx.out(), "Repeat({})", work.repeat_run());
        case low::TileWork::Kind::Checkpoint:
            break;
    }
    return fmt::format_to(ctx.out(), "Checkpoint({}, {})", work.checkpoint_operation(),
                          work.checkpoint_breakpoint());
}

Context::iterator fmt::formatter<low::TileWorkList>::format(const low::TileWorkList& list,
                                                            Context& ctx) const {
    return fmt::format_to(ctx.out(), "TileWorkList {{ tile: {}, work: [{}] }}", list.tile,
                          fmt::join(list.work, ", "));
}

Context::iterator fmt::formatter<low::RepeatCarried>::format(const low::RepeatCarried& carried,
                                                             Context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "RepeatCarried {{ initial: {}, argument: {}, yielded: {}, result: {} }}",
                          carried.initial, carried.argument, carried.yielded, carried.result);
}

Context::iterator fmt::formatter<low::RepeatInvariant>::format(
    const low::RepeatInvariant& invariant, Context& ctx) const {
    return fmt::format_to(ctx.out(), "RepeatInvariant {{ input: {}, argument: {} }}",
                          invariant.input, invariant.argument);
}

Context::iterator fmt::formatter<low::RepeatIterated>::format(const low::RepeatIterated& iterated,
                                                              Context& ctx) const {
    return fmt::format_to(
        ctx.out(),
        "RepeatIterated {{ inputs: [{}], argument: {}, stride_bytes: {}, alignment: {} }}",
        fmt::join(iterated.inputs, ", "), iterated.argument, iterated.stride_bytes,
        iterated.alignment);
}

// The body prints as a list of work ids, so a nested repeat appears as its number and a cyclic one
// cannot make the text endless.
Context::iterator fmt::formatter<low::RepeatRun>::format(const low::RepeatRun& run,
                                                         Context& ctx) const {
    return fmt::format_to(
        ctx.out(),
        "RepeatRun {{ provenance: {}, count: {}, carried: [{}], invariants: [{}], "
        "iterated: [{}], body: {} }}",
        run.provenance, run.count, fmt::join(run.carried, ", "), fmt::join(run.invariants, ", "),
        fmt::join(run.iterated, ", "), run.body);
}

Context::iterator fmt::formatter<low::KernelRequirements>::format(
    const low::KernelRequirements& requirements, Context& ctx) const {
    if (const auto* conversion = requirements.get_if<low::KernelRequirements::Conversion>())
        return fmt::format_to(ctx.out(), "Conversion {{ input: {}, output: {}, memory_space: {} }}",
                              conversion->input, conversion->output, conversion->memory_space);
    // Not a conversion means an operator here. get_if gives null for an alternative that is not
    // held, so a third one would need a branch before this dereference.
    return fmt::format_to(ctx.out(), "Operator({})",
                          requirements.get_if<low::KernelRequirements::Operator>()->requirements);
}

Context::iterator fmt::formatter<low::KernelOperand>::format(const low::KernelOperand& operand,
                                                             Context& ctx) const {
    return fmt::format_to(ctx.out(), "KernelOperand {{ views: [{}] }}",
                          fmt::join(operand.views, ", "));
}

Context::iterator fmt::formatter<low::KernelRunMetadata>::format(
    const low::KernelRunMetadata& metadata, Context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "KernelRunMetadata {{ provenance: {}, kernel: {}, requirements: {} }}",
                          metadata.provenance, metadata.kernel, metadata.requirements);
}

Context::iterator fmt::formatter<low::KernelRun>::format(const low::KernelRun& run,
                                                         Context& ctx) const {
    return fmt::format_to(ctx.out(), "KernelRun {{ metadata: {}, inputs: [{}], output: {} }}",
                          *run.metadata, fmt::join(run.inputs, ", "), run.output);
}

// The debug form quotes the name and escapes special characters, so a newline in it cannot split
// the line.
Context::iterator fmt::formatter<low::LowInput>::format(const low::LowInput& input,
                                                        Context& ctx) const {
    return fmt::format_to(ctx.out(), "LowInput {{ name: {:?}, kind: {}, value: {}, shards: [{}] }}",
                          input.name, input.kind, input.value, fmt::join(input.shards, ", "));
}

Context::iterator fmt::formatter<low::LowValue>::format(const low::LowValue& value,
                                                        Context& ctx) const {
    return fmt::format_to(ctx.out(), "LowValue {{ value: {}, shards: [{}] }}", value.value,
                          fmt::join(value.shards, ", "));
}

// Prints resolved records in full, unlike TileWork, which prints ids under the same labels. An
// exchange still shows just its phase id, and a repeat prints its run with the body as ids.
Context::iterator fmt::formatter<low::TileWorkRef>::format(const low::TileWorkRef& work,
                                                           Context& ctx) const {
    auto out = ctx.out();
    return std::visit(Overloaded{
                          [&](const low::TileWorkRef::Exchange& v) {
                              return fmt::format_to(out, "Exchange({})", v.phase);
                          },
                          [&](const low::TileWorkRef::LocalCopy& v) {
                              return fmt::format_to(out, "LocalCopy({})", v.copy);
                          },
                          [&](const low::TileWorkRef::Kernel& v) {
                              return fmt::format_to(out, "Kernel({})", v.run);
                          },
                          [&](const low::TileWorkRef::Repeat& v) {
                              return fmt::format_to(out, "Repeat({})", v.run);
                          },
                          [&](const low::TileWorkRef::Checkpoint& v) {
                              return fmt::format_to(out, "Checkpoint({}, {})", v.operation,
                                                    v.breakpoint);
                          },
                      },
                      work.value);
}
