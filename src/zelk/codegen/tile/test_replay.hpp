/*
 * Runs a graph through plan search, tile lowering, placement, kernel binding, exchange lowering
 * and tile program lowering, keeping each stage's result in one object or the name of the stage
 * that refused. The replay class first derives from the plan which value each planned value stands
 * for, then loads the inputs, runs the tiles from exchange to exchange and compares the outputs.
 * Its tags hold instance numbers that mean something only within the same replay object. The rest
 * turns reports into test outcomes: a one-line result per random workload, sweeps over seeds, and
 * tallies over the best plans of each graph.
 */
#pragma once

// A replay of final tile programs for the tests: every byte of tile memory
// holds a symbolic tag (never written, zero, garbage, or byte b of logical
// element e of one instance of a graph value), the input shards start with
// their own elements and zero padding, and each tile's steps run in order with
// every exchange phase run across all tiles at once. Copies and exchanges move
// tags as the program's words and addresses say, and must neither read a byte
// nothing wrote nor name an unmaterialized shard; kernels are readers and
// writers of their operand views: each read must find the elements the view
// names (zero in its padding), and the output then holds what the kernel
// computes. Split heads hold their input's elements; the attention stages
// leave tagged scores, probabilities, softmax state and products of one head
// and key block in their task's buffers. At the end every output shard must
// hold its own elements.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/low/validate_reads.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/codegen/tile/local_copies.hpp"
#include "zelk/codegen/tile/program_lowering.hpp"
#include "zelk/support/debug.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/target/exchange/parse.hpp"
#include "zelk/target/hardware.hpp"
#include "zelk/target/instruction.hpp"
#include "zelk/target/program.hpp"
#include "zelk/target/topology.hpp"

namespace zelk::codegen::tile::replay {

// Every stage's result of one run down the road.
struct Road {
    // The program's value ids index planned.values directly during a replay, so the plan has to be
    // the one the program was lowered from.
    MidGraph planned;
    low::LowProgram program;
    place::Placement placement;
    kernel::KernelBuildPlan kernels;
    std::vector<exchange::PhysicalExchangePhase> phases;
    // Entry t belongs to tile t. The replay walks it step by step against program.tiles[t], so the
    // two must come from the same lowering.
    std::vector<target::TileProgram> tile_programs;
};

// Where the road stopped and why, in the stage's debug form.
struct RoadStop {
    // One of "plan", "lower", "place", "bind", "exchange" or "tiles". by_design compares with
    // "bind" and outcome prints the name, so renaming a stage changes how stops are sorted.
    std::string stage;
    std::string error;

    // Kernel binding's refusals of an element count or a cast it has no kernel for.
    [[nodiscard]] bool by_design() const {
        // The decision rests on words inside the error's debug text. Renaming those error variants
        // would move their stops from the by_design count into the list of stops that a test has
        // to judge.
        return stage == "bind" &&
               (error.contains("Unavailable") || error.contains("UnsupportedElementCount"));
    }
};

inline constexpr std::uint32_t EXCHANGE_CODE_BASE = 0x4d000;

// Kernel binding refuses additions, which have no device kernel. For the
// replay only, each addition is bound as the reduction that adds one partial
// into its first operand: the same two operands, output and element count.
inline low::KernelRun with_stand_in(const low::KernelRun& run) {
    // A run that is no addition comes back unchanged, which makes a second application harmless.
    // kernel_run applies this again to the program's own run so that its lookup in the bound
    // kernels matches.
    if (run.kernel().get_if<TileKernelSpec::Add>() == nullptr) return run;
    // Provenance and requirements carry over unchanged, so the bound run still names the same
    // graph value as the addition it replaces.
    return low::KernelRun(run.provenance(), TileKernelSpec::ReductionSum{2}, run.inputs, run.output,
                          run.requirements());
}

inline low::LowProgram with_stand_ins(const low::LowProgram& program) {
    low::LowProgram bound = program;
    for (low::KernelRun& run : bound.kernel_runs) run = with_stand_in(run);
    return bound;
}

// The stages after tile lowering, from a plan and its tile program.
inline std::expected<Road, RoadStop> run_lowered_road(
    MidGraph planned, std::expected<low::LowProgram, low::LowLoweringError> program) {
    // Each stage stops the road at its first error, so a RoadStop names the earliest stage that
    // refused and nothing after it has run.
    if (!program) return std::unexpected(RoadStop{"lower", support::debug_form(program.error())});
    Road road;
    road.planned = std::move(planned);
    road.program = std::move(*program);
    auto placement = place::place(road.program);
    if (!placement)
        return std::unexpected(RoadStop{"place", support::debug_form(placement.error())});
    road.placement = std::move(*placement);
    const low::LowProgram bound = with_stand_ins(road.program);
    auto kernels = kernel::KernelBuildPlan::from_program(bound);
    if (!kernels) return std::unexpected(RoadStop{"bind", support::debug_form(kernels.error())});
    road.kernels = std::move(*kernels);
    auto phases = exchange::lower_exchanges(road.program, road.placement,
                                            target::HardwareTarget::Tavr.topology());
    if (!phases) return std::unexpected(RoadStop{"exchange", support::debug_form(phases.error())});
    road.phases = std::move(*phases);
    auto lowering = TileProgramLowering::create(bound, road.placement, road.phases, road.kernels,
                                                EXCHANGE_CODE_BASE, road.program.tile_count, false);
    if (!lowering) return std::unexpected(RoadStop{"tiles", support::debug_form(lowering.error())});
    // One failing tile ends the whole road, so a returned Road has a program for each of its
    // tiles.
    for (std::uint16_t tile = 0; tile < road.program.tile_count; ++tile) {
        auto lowered = lowering->lower_tile(tile);
        if (!lowered)
            return std::unexpected(RoadStop{"tiles", support::debug_form(lowered.error())});
        // Programs are appended in tile order; the replay uses the position as the tile number.
        road.tile_programs.push_back(std::move(*lowered));
    }
    return road;
}

// The stages after plan search, from a plan it gave.
inline std::expected<Road, RoadStop> run_planned_road(MidGraph planned,
                                                      const config::PipelineConfig& config) {
    // Lowering has to be a statement of its own before the move. As arguments of a single call the
    // two could run in either order, and lower_to_tiles might then read a plan already moved from.
    auto program = low::lower_to_tiles(planned, config);
    return run_lowered_road(std::move(planned), std::move(program));
}

// The road takes on the tile program plan search lowered for its tests.
inline std::expected<Road, RoadStop> run_road(const ComputeGraph& graph,
                                              const config::PipelineConfig& config) {
    // Here plan search hands over the tile program together with the plan. run_planned_road lowers
    // the plan itself instead, so the two entry points differ in where the tile program comes from
    // and share everything after it.
    auto planned = mid::lower_with_program(graph, config, cost::TavrCostModel{});
    if (!planned) return std::unexpected(RoadStop{"plan", support::debug_form(planned.error())});
    return run_lowered_road(std::move(planned->planned), std::move(planned->program));
}

// What a replay found: the first faults in full, and how many there were.
struct Report {
    std::vector<std::string> faults;
    // May be larger than faults.size(): fault() keeps the text of the first 24 only, and replay()
    // can put one more in front, so at most 25 texts are stored however high this count goes.
    std::size_t fault_count = 0;
    // Counts executions, not entries of the program: one run inside a repeat of 10 iterations adds
    // 10. It is raised on entry, before the step is checked.
    std::size_t kernel_runs = 0;
    std::size_t copies = 0;
    // Counted where words arrive. One sent word that three tiles receive adds 3, and a word nobody
    // listens to adds nothing.
    std::size_t exchanged_words = 0;
    // Logical elements compared at the end, right or wrong; padding is left out. An element
    // present in two output shards counts twice.
    std::size_t checked_output_elements = 0;

    // Looks at the fault count alone. How much the replay covered has to be read from the other
    // counters.
    [[nodiscard]] bool clean() const { return fault_count == 0; }
    friend bool operator==(const Report&, const Report&) = default;
};

namespace detail {

// One instance of a graph value: its origin, the repeat iteration that
// produced it (-1 outside a repeat) and, for a sum still in progress, the
// inner ranges already added.
struct Identity {
    // Index of the graph value that the planned value came from. Planned values with the same
    // origin in the same iteration therefore share one identity.
    std::uint32_t origin = 0;
    std::int32_t iteration = -1;

    // Identities and instances are keys of ordered maps, so the comparison must cover each field
    // that tells two of them apart. A field left out would merge distinct values under one number.
    friend auto operator<=>(const Identity&, const Identity&) = default;
};

// What an attention kernel leaves in its task's buffers before the result:
// elements of one head's query rows by key rows (scores, probabilities), by
// value columns (the product) or by the 16 state columns (softmax state).
enum class Stage : std::uint8_t { Value, Scores, Probabilities, SoftmaxState, Product };

// Equal instances get the same number, so ranges must be in one normal form before lookup. The
// lists [0, 8), [8, 16) and [0, 16) mean the same sum but compare unequal; merged() turns the
// first into the second.
struct Instance {
    Identity identity;
    // Empty for a complete value. For a sum in progress the inner ranges
    // added, for an attention stage or result the key rows taken in.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    // The default lets the short form {identity, {}} stand for a complete value, which is how most
    // checks name what they expect.
    Stage stage = Stage::Value;

    friend auto operator<=>(const Instance&, const Instance&) = default;
};

// A split of [batch, rows, heads * width] into [batch * heads, rows, width]
// from a value of shape `source`.
struct HeadSplit {
    std::uint32_t heads = 0;
    TensorShape source;
};

// Where a value's elements come from: an instance of a value of its own,
// through the head splits on the way, the value's first.
struct Canonical {
    Identity identity;
    std::vector<HeadSplit> splits;
};

using Tag = std::uint64_t;
// These three codes cannot meet a real tag: instance numbers start at 1 and sit above bit 35, so
// the smallest real tag is 1 << 35. Checks use `tag > GARBAGE` to mean "belongs to an instance",
// which needs GARBAGE to stay the largest code.
inline constexpr Tag UNWRITTEN = 0;
inline constexpr Tag ZERO = 1;
inline constexpr Tag GARBAGE = 2;

// Tile memory by 4 KiB pages, created on first write; the page last used is
// kept at hand.
class TileMemory {
  public:
    // Address 0x4d123 is entry 0x123 of page 0x4d. Reading an address on a page that does not
    // exist yields UNWRITTEN and creates no page, so probing memory costs no space.
    [[nodiscard]] Tag get(std::uint32_t address) {
        const std::vector<Tag>* page = page_of(address >> 12, false);
        return page == nullptr ? UNWRITTEN : (*page)[address & 0xfff];
    }
    void set(std::uint32_t address, Tag tag) {
        (*page_of(address >> 12, true))[address & 0xfff] = tag;
    }

  private:
    std::vector<Tag>* page_of(std::uint32_t number, bool create) {
        // The shortcut keeps a pointer to a vector stored in the map. std::unordered_map does not
        // move its elements when it rehashes, and no page is erased here, so the pointer stays
        // good while other pages are added.
        if (last_ != nullptr && last_number_ == number) return last_;
        auto found = pages_.find(number);
        if (found == pages_.end()) {
            // A missing page is not remembered, and last_ still names the page used before. A
            // later write to the same number therefore finds nothing cached and creates the page.
            if (!create) return nullptr;
            found = pages_.emplace(number, std::vector<Tag>(4096, UNWRITTEN)).first;
        }
        last_number_ = number;
        last_ = &found->second;
        return last_;
    }

    std::unordered_map<std::uint32_t, std::vector<Tag>> pages_;
    std::uint32_t last_number_ = 0;
    std::vector<Tag>* last_ = nullptr;
};

// How a planned value relates to the value whose elements it holds.
struct ValueLink {
    // Own ends the walk in canonical_of; the other kinds send it on. Converted and Split keep the
    // iteration, Invariant leaves the repeat, Carried steps back one iteration or out to the
    // repeat's input, Iterated picks the outer value for the iteration, and Result enters the body
    // at the last iteration.
    enum class Kind : std::uint8_t { Own, Converted, Carried, Invariant, Iterated, Result, Split };
    Kind kind = Kind::Own;
    MidValueId source{};                   // Converted, Invariant, Split
    const MidOperation* repeat = nullptr;  // Carried, Iterated, Result
    // Position within the group that the kind names: among the carried values for Carried and
    // Result, and among the iterated inputs for Iterated, where the carried and invariant
    // arguments are already subtracted.
    std::size_t index = 0;
    std::uint32_t heads = 0;  // Split
};

// Good for one replay. run() moves the report out, and tile memory, instance numbers and the block
// each attention task has reached all stay as the run left them. The Road is held by reference and
// must outlive the object.
class Replay {
  public:
    // The order matters: each value starts as its own, link_operations then overwrites the entries
    // of derived values and records the producers, and find_attention_tasks looks those producers
    // up.
    explicit Replay(const Road& road)
        : road_(road), topology_(target::HardwareTarget::Tavr.topology()) {
        for (const MidValue& value : road.planned.values) links_[value.id] = {};
        link_operations(road.planned.operations);
        find_attention_tasks();
        memory_.resize(road.program.tile_count);
        for (std::uint16_t tile = 0; tile < road.program.tile_count; ++tile) {
            // Exchange controls name a sender by its physical number while everything else here
            // counts logical tiles, so both directions of the mapping are kept.
            physical_.push_back(topology_.physical(tile).value_or(0));
            tile_of_.emplace(physical_.back(), tile);
        }
    }

    Report run() {
        load_inputs();
        // run_tiles indexes both lists by tile without checking. Extra work lists are tolerated,
        // missing ones are not; the number of tile programs has to match exactly.
        if (road_.tile_programs.size() != road_.program.tile_count ||
            road_.program.tiles.size() < road_.program.tile_count) {
            fault("the road has {} tile programs and {} work lists for {} tiles",
                  road_.tile_programs.size(), road_.program.tiles.size(), road_.program.tile_count);
            return std::move(report_);
        }
        run_tiles();
        // Runs even when run_tiles gave up early, so one broken step can show up both as its own
        // fault and as wrong output shards.
        check_outputs();
        return std::move(report_);
    }

  private:
    // ---- identities -------------------------------------------------------

    void link_operations(const std::vector<MidOperation>& operations) {
        for (const MidOperation& operation : operations) {
            // A precision change or a new layout leaves each element at the same coordinates. The
            // result therefore carries the tags of its input, and a check on either names the same
            // instance.
            if (operation.kind.get_if<MidOperationKind::CastPrecision>() != nullptr ||
                operation.kind.get_if<MidOperationKind::Rearrange>() != nullptr) {
                for (const MidValueId result : operation.results)
                    if (!operation.inputs.empty())
                        links_[result] = {ValueLink::Kind::Converted, operation.inputs.front()};
            }
            if (const OperatorPlan* plan = operation.operator_plan())
                if (const auto* split = plan->op.get_if<MidOperator::SplitHeads>())
                    for (const MidValueId result : operation.results)
                        if (!operation.inputs.empty())
                            links_[result] = {ValueLink::Kind::Split, operation.inputs.front(),
                                              nullptr, 0, split->options.heads};
            // Pointers into the planned graph, including operations nested in repeat bodies. They
            // hold as long as the graph's operation lists are not changed.
            for (const MidValueId result : operation.results) producers_[result] = &operation;
            const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>();
            if (repeat == nullptr) continue;
            // Body arguments come in three groups in this order: carried, invariant, iterated.
            // With 2 carried, 1 invariant and 5 arguments, 0 and 1 are carried, 2 is invariant,
            // and 3 and 4 are iterated inputs 0 and 1.
            const auto& arguments = repeat->body.arguments;
            const std::size_t carried = repeat->carried_inputs;
            const std::size_t invariant = repeat->invariant_inputs;
            for (std::size_t i = 0; i < arguments.size(); ++i) {
                if (i < carried) {
                    links_[arguments[i]] = {ValueLink::Kind::Carried, {}, &operation, i};
                } else if (i < carried + invariant) {
                    links_[arguments[i]] = {ValueLink::Kind::Invariant, operation.inputs.at(i)};
                } else {
                    links_[arguments[i]] = {
                        ValueLink::Kind::Iterated, {}, &operation, i - carried - invariant};
                }
            }
            // Result i is what carried value i holds after the last iteration. Results past the
            // carried count get no such link and stay values of their own.
            for (std::size_t i = 0; i < operation.results.size() && i < carried; ++i)
                links_[operation.results[i]] = {ValueLink::Kind::Result, {}, &operation, i};
            // The body is linked after its arguments, so the nested operations get links and
            // producers in the same maps.
            link_operations(repeat->body.operations);
        }
    }

    // Drops the head splits, so it tells which value is meant but not which of its elements a
    // coordinate names. Where coordinates must be mapped, use canonical_of together with
    // canonical_element.
    Identity identity(MidValueId value, std::int32_t iteration) const {
        return canonical_of(value, iteration).identity;
    }

    // The instance whose elements `value` holds in iteration `iteration`.
    Canonical canonical_of(MidValueId value, std::int32_t iteration) const {
        Canonical canonical;
        // Each step goes back to an earlier value or iteration.
        for (std::size_t step = 0; step <= 2 * links_.size() + 2 * 4096; ++step) {
            // A walk through a repeat can pass the same links once per iteration, which is why the
            // step bound lies well above the number of links. A value without a link, or a walk
            // that reaches the bound, ends in the invariant failure below the loop.
            const auto found = links_.find(value);
            if (found == links_.end()) break;
            const ValueLink& link = found->second;
            const MidRepeat* repeat =
                link.repeat ? link.repeat->kind.get_if<MidOperationKind::Repeat>() : nullptr;
            switch (link.kind) {
                case ValueLink::Kind::Own:
                    // The iteration stays part of the name: a body value reached in iteration 2 is
                    // a different instance from the same value in iteration 3, so stale data from
                    // an earlier pass is told apart.
                    canonical.identity = {road_.planned.values.at(value.index()).origin.index(),
                                          iteration};
                    return canonical;
                case ValueLink::Kind::Split:
                    // Records the shape before the split, which canonical_element needs to flatten
                    // the mapped coordinates. Splits are stored from the value outward, and that
                    // is the order in which they have to be undone.
                    canonical.splits.push_back(
                        {link.heads,
                         road_.planned.values.at(link.source.index()).tensor_type.shape});
                    value = link.source;
                    continue;
                case ValueLink::Kind::Converted:
                case ValueLink::Kind::Invariant:
                    // A conversion belongs to the same iteration as its input. An invariant comes
                    // from outside the repeat, so its iteration drops to -1 and each pass sees one
                    // and the same instance.
                    value = link.source;
                    if (link.kind == ValueLink::Kind::Invariant) iteration = -1;
                    continue;
                case ValueLink::Kind::Carried:
                    // In iteration 3 a carried argument is what the body yielded in iteration 2.
                    // In iteration 0 it is the repeat's own input, which lies outside and so gets
                    // iteration -1.
                    if (iteration <= 0) {
                        value = link.repeat->inputs.at(link.index);
                        iteration = -1;
                    } else {
                        value = repeat->body.yields.at(link.index);
                        --iteration;
                    }
                    continue;
                case ValueLink::Kind::Iterated:
                    // Each iterated input lists one outer value per iteration. Outside a repeat
                    // the iteration is -1, and the lower bound of 0 then picks the first value.
                    value = repeat->iterated_inputs.at(link.index)
                                .at(static_cast<std::size_t>(std::max(iteration, 0)));
                    iteration = -1;
                    continue;
                case ValueLink::Kind::Result:
                    // A repeat of 4 iterations gives what the body yielded in iteration 3. With a
                    // count of 0 the body never ran, so the results are the initial carried
                    // inputs.
                    if (repeat->count == 0) {
                        value = link.repeat->inputs.at(link.index);
                        iteration = -1;
                    } else {
                        value = repeat->body.yields.at(link.index);
                        iteration = static_cast<std::int32_t>(repeat->count) - 1;
                    }
                    continue;
            }
        }
        support::fail_invariant("the value links of the planned graph reach no value of its own");
    }

    std::uint32_t instance_id(const Instance& instance) {
        // The candidate number is taken before the insertion and kept only if the instance is new.
        // Numbers start at 1 and match the position in instances_ plus one, which leaves 0 free to
        // mean "no instance".
        const auto [found, inserted] =
            instance_ids_.emplace(instance, static_cast<std::uint32_t>(instances_.size() + 1));
        if (inserted) instances_.push_back(instance);
        return found->second;
    }
    // The reference points into a vector that instance_id may grow. Copy what is needed before
    // asking for a new number, as gemm_run does when it copies the earlier ranges into its own
    // list first.
    const Instance& instance(std::uint32_t id) const { return instances_.at(id - 1); }

    // Bits 0 to 2 hold the byte, bits 3 to 34 the element and the rest the instance, so tag(1, 5,
    // 1) is (1 << 35) | 41. The element must stay below 2^32 and the byte below 8; larger values
    // would spill into the next field.
    static Tag tag(std::uint32_t instance, std::uint64_t element, std::uint32_t byte) {
        return (static_cast<Tag>(instance) << 35) | (element << 3) | byte;
    }
    static std::uint32_t tag_instance(Tag tag) { return static_cast<std::uint32_t>(tag >> 35); }
    static std::uint64_t tag_element(Tag tag) { return (tag >> 3) & 0xffffffffu; }
    static std::uint32_t tag_byte(Tag tag) { return static_cast<std::uint32_t>(tag & 7u); }

    using Range = std::pair<std::uint32_t, std::uint32_t>;

    std::string describe(Tag tag) const {
        // The three fixed codes have to be handled first: they carry instance number 0, for which
        // there is no entry to look up.
        if (tag == UNWRITTEN) return "unwritten";
        if (tag == ZERO) return "zero";
        if (tag == GARBAGE) return "garbage";
        const Instance& held = instance(tag_instance(tag));
        std::string ranges;
        if (!held.ranges.empty()) ranges = fmt::format(" partial {}", fmt::join(held.ranges, ","));
        // Indexed by the numeric value of Stage. A new stage needs its text at the same position
        // here, or the lookup throws while a fault is being described.
        constexpr std::array<std::string_view, 5> stages{"", " scores", " probabilities",
                                                         " softmax state", " product"};
        return fmt::format("value {}{} iteration {} element {} byte {}{}", held.identity.origin,
                           stages.at(static_cast<std::size_t>(held.stage)), held.identity.iteration,
                           tag_element(tag), tag_byte(tag), ranges);
    }

    // ---- faults -----------------------------------------------------------

    template <class... Args>
    void fault(fmt::format_string<Args...> format, Args&&... args) {
        // The count is raised before the limit is tested, so clean() and the totals stay right
        // past 24 faults. Texts beyond the limit are not even formatted, which keeps a badly
        // broken road from flooding the report.
        ++report_.fault_count;
        if (report_.faults.size() < 24)
            report_.faults.push_back(fmt::format(format, std::forward<Args>(args)...));
    }

    // ---- geometry ---------------------------------------------------------

    // One element of a view: tensor coordinates, its byte offset in the shard
    // and whether it is logical (inside every logical end) or padding.
    struct Element {
        std::vector<std::uint32_t> coordinates;
        // Relative to the start of the shard's storage, not of the view. operand() subtracts the
        // start of the view's span before it adds the address a step gives.
        std::uint32_t offset = 0;
        bool logical = true;
    };

    // The elements of a view of `shard`, in row-major order of the view; the
    // same view is laid out once.
    const std::vector<Element>* view_elements(const low::LowShard& shard,
                                              const TensorRegion& view) {
        const low::ShardView key{shard.id, view};
        // A view that could not be laid out is cached as well, as an empty optional, and gives
        // null again. Callers keep the returned pointer for a whole kernel run, which works
        // because std::map does not move its entries and a filled entry is not written again.
        if (const auto cached = elements_.find(key); cached != elements_.end())
            return cached->second ? &*cached->second : nullptr;
        auto& entry = elements_[key];
        entry = lay_out(shard, view);
        return entry ? &*entry : nullptr;
    }

    static std::optional<std::vector<Element>> lay_out(const low::LowShard& shard,
                                                       const TensorRegion& view) {
        // Two results must be kept apart: no value means the view does not fit the shard or its
        // layout, while an empty list is a valid view without elements.
        std::vector<Element> elements;
        const std::size_t rank = view.extents.size();
        if (rank == 0 || rank != shard.extents.size()) return std::nullopt;
        const auto widths = storage::box_widths(shard.extents);
        if (!widths) return std::nullopt;
        // A shard with an axis of width zero holds nothing. Returning here also keeps zero widths
        // away from the index terms.
        for (const std::uint32_t width : *widths)
            if (width == 0) return elements;
        const Precision precision = shard.tensor_type.format.precision;
        // The fast path: when the layout allows it, an element's place is a sum of one term per
        // axis. If those terms add up to 6 for a 2-byte format, the offset is 12. Without terms,
        // each element's offset is asked for separately.
        const auto terms =
            storage::IndexTerms::create(shard.tensor_type.format.layout.order, precision, *widths);
        std::vector<std::uint32_t> at(rank);
        for (std::size_t a = 0; a < rank; ++a) {
            if (view.extents[a].start >= view.extents[a].physical_end) return elements;
            // A view may reach into the shard's padding but not past its physical box. Reading
            // further would take offsets from another shard's storage.
            if (view.extents[a].start < shard.extents.extents[a].start ||
                view.extents[a].physical_end > shard.extents.extents[a].physical_end)
                return std::nullopt;
            at[a] = view.extents[a].start;
        }
        // Walks the box with the last axis fastest. For widths [2, 3] the order is (0,0), (0,1),
        // (0,2), (1,0) and so on; move_elements computes positions in this list from coordinates
        // and depends on exactly this order.
        while (true) {
            std::uint64_t offset = 0;
            if (terms) {
                // Terms are counted from the shard's first coordinate, whereas the view's
                // coordinates are those of the whole tensor, so the shard's start is taken off.
                for (std::size_t a = 0; a < rank; ++a)
                    offset += terms->term(a, at[a] - shard.extents.extents[a].start);
                offset *= precision.bytes();
            } else {
                const auto placed = storage::physical_byte_offset(
                    shard.tensor_type.format.layout.order, precision, shard.extents, at);
                if (!placed) return std::nullopt;
                offset = *placed;
            }
            // An element must lie inside both the view's logical end and the tensor's shape. With
            // 60 rows and a view whose physical box is [48, 64), rows 60 to 63 are padding even if
            // the view calls them logical.
            bool logical = true;
            for (std::size_t a = 0; a < rank; ++a)
                logical = logical && at[a] < view.extents[a].logical_end &&
                          at[a] < shard.tensor_type.shape[a];
            elements.push_back({at, static_cast<std::uint32_t>(offset), logical});
            // Advances like an odometer: an axis that reaches its physical end goes back to its
            // start and carries into the axis before it. A carry out of axis 0 means the box is
            // done.
            std::size_t a = rank;
            while (a > 0) {
                --a;
                if (++at[a] < view.extents[a].physical_end) break;
                at[a] = view.extents[a].start;
                if (a == 0) return elements;
            }
        }
    }

    static std::uint64_t flat_index(const TensorShape& shape,
                                    const std::vector<std::uint32_t>& coordinates) {
        // For shape [2, 3, 4] the coordinates (1, 2, 3) give 1, then 1*3+2 = 5, then 5*4+3 = 23.
        // The tensor's shape is used rather than the shard's, so an element has the same number in
        // whichever shard it lies.
        std::uint64_t index = 0;
        for (std::size_t a = 0; a < coordinates.size(); ++a)
            index = index * shape[a] + coordinates[a];
        return index;
    }

    // The element of the canonical value that coordinates `at` of a value of
    // shape `shape` name.
    static std::uint64_t canonical_element(const Canonical& canonical, const TensorShape& shape,
                                           std::vector<std::uint32_t> at) {
        // Undoes the splits one at a time. With source shape [2, 10, 64], 8 heads and a value of
        // [16, 10, 8], coordinates (11, 3, 5) become batch 11/8 = 1, row 3 and column 3*8+5 = 29,
        // which is element (1*10+3)*64+29 = 861 of the source.
        const TensorShape* current = &shape;
        for (const HeadSplit& split : canonical.splits) {
            if (at.size() != 3 || current->rank() != 3 || split.heads == 0) break;
            at = {at[0] / split.heads, at[1], at[0] % split.heads * (*current)[2] + at[2]};
            current = &split.source;
        }
        return flat_index(*current, at);
    }

    // The tags an element holds when it is `instance`'s (zero in padding).
    Tag expected_tag(std::uint32_t instance, const low::LowShard& shard, const Element& element,
                     std::uint32_t byte) const {
        // Padding is answered before the instance is used, so a caller that writes padding may
        // pass instance 0.
        if (!element.logical) return ZERO;
        return tag(instance, flat_index(shard.tensor_type.shape, element.coordinates), byte);
    }

    // The same for a value that `canonical` resolves.
    Tag expected_tag(const Canonical& canonical, const low::LowShard& shard, const Element& element,
                     std::uint32_t byte) {
        // Resolving may give a new instance its number, so unlike the overload above this one
        // cannot be const.
        if (!element.logical) return ZERO;
        return tag(instance_id({canonical.identity, {}}),
                   canonical_element(canonical, shard.tensor_type.shape, element.coordinates),
                   byte);
    }

    std::uint32_t element_bytes(const low::LowShard& shard) const {
        return static_cast<std::uint32_t>(shard.tensor_type.format.precision.bytes());
    }

    // ---- tile state -------------------------------------------------------

    struct Frame {
        // Steps and work run in parallel: step i carries out work item i, and one index walks
        // both. advance() reports a fault as soon as the lengths or the kinds disagree.
        const std::vector<target::TileStep>* steps = nullptr;
        const low::TileWorkList* work = nullptr;
        std::size_t index = 0;
        // Null for the tile's outermost frame. iteration_of and resolve skip such frames when they
        // look for the enclosing repeat.
        const target::RepeatStep* repeat = nullptr;
        std::uint32_t iteration = 0;
    };

    // The frames form a stack, with the innermost repeat body last. While a body runs, the frame
    // below keeps its index on the repeat step itself; that index moves on when the body's frame
    // is popped.
    struct Cursor {
        std::uint16_t tile = 0;
        std::vector<Frame> frames;
        bool failed = false;
    };

    std::int32_t iteration_of(const Cursor& cursor) const {
        // Searches from the innermost frame outward, so in nested repeats the inner iteration
        // counts. Code outside a repeat gets -1, the same value that names instances made outside
        // one.
        for (auto frame = cursor.frames.rbegin(); frame != cursor.frames.rend(); ++frame)
            if (frame->repeat != nullptr) return static_cast<std::int32_t>(frame->iteration);
        return -1;
    }

    std::optional<std::uint32_t> resolve(const Cursor& cursor, const target::TileAddress& address) {
        if (const auto* absolute = std::get_if<target::TileAddress::Absolute>(&address.value))
            return absolute->address;
        const auto& pointer = std::get<target::TileAddress::RepeatPointer>(address.value);
        for (auto frame = cursor.frames.rbegin(); frame != cursor.frames.rend(); ++frame) {
            if (frame->repeat == nullptr) continue;
            // Pointer indices belong to the innermost repeat. When that repeat has no such
            // pointer, the search ends in a fault rather than trying an outer one.
            if (pointer.index >= frame->repeat->iterated_pointers.size()) break;
            const target::RepeatPointer& base = frame->repeat->iterated_pointers[pointer.index];
            // With an initial address of 0x1000, a stride of 64 bytes and an offset of 8,
            // iteration 3 resolves to 0x1000 + 192 + 8 = 0x10c8.
            return base.initial_address + frame->iteration * base.stride_bytes + pointer.offset;
        }
        fault("tile {}: repeat pointer {} outside a repeat that has it", cursor.tile,
              pointer.index);
        return std::nullopt;
    }

    // ---- inputs and outputs -----------------------------------------------

    void write_value_shard(low::LowShardId id, MidValueId value) {
        const low::LowShard& shard = road_.program.shards.at(id.index());
        const auto placed = road_.placement.shard_addresses.find(id);
        if (placed == road_.placement.shard_addresses.end()) {
            fault("input shard {} has no address", id.index());
            return;
        }
        // Covers the shard's full physical box, so padding is written as zero along with the
        // elements. Storage that no input covers stays unwritten, and a later read of it can be
        // told from a read of zeros.
        const auto elements = view_elements(shard, shard.extents);
        if (!elements) {
            fault("input shard {} has no storage layout", id.index());
            return;
        }
        const std::uint32_t instance = instance_id({identity(value, -1), {}});
        const std::uint32_t bytes = element_bytes(shard);
        for (const Element& element : *elements)
            for (std::uint32_t b = 0; b < bytes; ++b)
                memory_.at(shard.tile)
                    .set(placed->second + element.offset + b,
                         expected_tag(instance, shard, element, b));
    }

    void load_inputs() {
        // Each shard gets the tags of the elements its coordinates name. Two shards that hold the
        // same part of a value therefore carry the same tags, and a copy taken from either one
        // passes later checks.
        for (const low::LowInput& input : road_.program.inputs)
            for (const low::LowShardId shard : input.shards) write_value_shard(shard, input.value);
    }

    void check_outputs() {
        for (const low::LowValue& output : road_.program.outputs) {
            const Canonical canonical = canonical_of(output.value, -1);
            // An empty sum has no inner range to tag, so its output holds plain zeros instead of
            // elements of an instance.
            const bool zeros = sums_nothing(canonical.identity);
            for (const low::LowShardId id : output.shards) {
                const low::LowShard& shard = road_.program.shards.at(id.index());
                const auto placed = road_.placement.shard_addresses.find(id);
                const auto elements = view_elements(shard, shard.extents);
                if (placed == road_.placement.shard_addresses.end() || !elements) {
                    fault("output shard {} has no address or layout", id.index());
                    continue;
                }
                std::size_t wrong = 0;
                std::string first;
                for (const Element& element : *elements) {
                    // Output padding is free to hold anything; only elements inside the logical
                    // ends are compared.
                    if (!element.logical) continue;
                    ++report_.checked_output_elements;
                    for (std::uint32_t b = 0; b < element_bytes(shard); ++b) {
                        const Tag held =
                            memory_.at(shard.tile).get(placed->second + element.offset + b);
                        const Tag wanted =
                            zeros ? ZERO : expected_tag(canonical, shard, element, b);
                        if (held == wanted) continue;
                        // One fault is reported per shard, with the total of wrong bytes and the
                        // details of the first. Further bytes raise only the count.
                        if (wrong++ == 0)
                            first = fmt::format("element [{}] byte {} at {:#x} holds {}, wants {}",
                                                fmt::join(element.coordinates, ", "), b,
                                                placed->second + element.offset + b, describe(held),
                                                describe(wanted));
                    }
                }
                if (wrong != 0)
                    fault("output shard {} on tile {}: {} wrong bytes; first: {}", id.index(),
                          shard.tile, wrong, first);
            }
        }
    }

    // Whether the instance is the result of a GEMM over an inner extent of 0:
    // an empty sum, zeros.
    bool sums_nothing(const Identity& identity) const {
        // Works back from an identity to the operation that made it by comparing origins.
        // Producers that are not blocked GEMMs are passed over, since a conversion can share the
        // origin of the GEMM result it converts.
        for (const auto& [value, operation] : producers_) {
            if (road_.planned.values.at(value.index()).origin.index() != identity.origin) continue;
            const OperatorPlan* plan = operation->operator_plan();
            if (plan == nullptr || plan->dispatch.get_if<OperatorDispatch::BlockedGemm>() == nullptr ||
                operation->inputs.empty())
                continue;
            // The left operand is taken in the operation's own order, in which its last axis is
            // the inner one, whether or not the kernel later swaps its operands.
            const TensorShape& left =
                road_.planned.values.at(operation->inputs.front().index()).tensor_type.shape;
            return left.rank() >= 2 && left[left.rank() - 1] == 0;
        }
        return false;
    }

    // ---- the run ------------------------------------------------------------

    // Each tile runs up to its next exchange; the earliest phase any tile
    // waits at then runs with every tile waiting at it.
    void run_tiles() {
        // A tile is in one of three states: running, waiting at an exchange, or finished.
        // waiting[t] keeps the stop where a tile stands, and running[t] turns false for good once
        // its steps are used up.
        const std::size_t tiles = road_.program.tile_count;
        std::vector<Cursor> cursors(tiles);
        for (std::uint16_t tile = 0; tile < tiles; ++tile) {
            cursors[tile].tile = tile;
            cursors[tile].frames.push_back(
                {&road_.tile_programs[tile].steps, &road_.program.tiles[tile], 0, nullptr, 0});
        }
        using Stop = std::pair<const target::ExchangeStep*, low::ExchangePhaseId>;
        std::vector<std::optional<Stop>> waiting(tiles);
        std::vector<bool> running(tiles, true);
        while (true) {
            // A tile that still waits is left alone until its phase has run. Advancing it again
            // would return the same stop, because its index still points at the exchange.
            for (std::size_t t = 0; t < tiles; ++t) {
                if (!running[t] || waiting[t]) continue;
                waiting[t] = advance(cursors[t]);
                // One failing tile ends the run for all of them, since the others could only meet
                // exchanges the failed tile never reaches.
                if (cursors[t].failed) return;
                if (!waiting[t]) running[t] = false;
            }
            std::optional<low::ExchangePhaseId> phase;
            // If tile 0 waits at phase 3 and tile 1 at phase 5, phase 3 runs with tile 0 alone and
            // tile 1 keeps waiting. Phase order is what lets tiles skip phases they take no part
            // in.
            for (const auto& stop : waiting)
                if (stop && (!phase || stop->second < *phase)) phase = stop->second;
            if (!phase) return;
            // A null entry marks a tile that takes no part in this phase; exchange_phase collects
            // neither sends nor receives for it.
            std::vector<const target::ExchangeStep*> steps(tiles, nullptr);
            std::optional<std::int32_t> iteration;
            for (std::size_t t = 0; t < tiles; ++t) {
                if (!waiting[t] || waiting[t]->second != *phase) continue;
                steps[t] = waiting[t]->first;
                // Tiles meet a phase inside a repeat once per iteration. If two of them arrived in
                // different iterations, their patched addresses would belong to different passes,
                // so the run stops.
                if (iteration && *iteration != iteration_of(cursors[t])) {
                    fault("tile {} meets phase {} in iteration {}, others in {}", t, phase->index(),
                          iteration_of(cursors[t]), *iteration);
                    return;
                }
                iteration = iteration_of(cursors[t]);
            }
            exchange_phase(*phase, steps, cursors);
            for (std::size_t t = 0; t < tiles; ++t) {
                if (steps[t] == nullptr) continue;
                // The index moves past the exchange only now. Until the phase is done the cursor
                // has to stay on it, because patching the words reads the iteration from its
                // frames.
                ++cursors[t].frames.back().index;
                waiting[t].reset();
            }
        }
    }

    // Runs the tile's steps up to its next exchange (returned) or its end.
    std::optional<std::pair<const target::ExchangeStep*, low::ExchangePhaseId>> advance(
        Cursor& cursor) {
        // No value is returned both at the end of the program and on failure; cursor.failed tells
        // them apart. A `break` out of this loop means that a step and its work item differ in
        // kind, which is reported below it.
        while (!cursor.frames.empty()) {
            Frame& frame = cursor.frames.back();
            if (frame.index >= frame.steps->size()) {
                // Runs at the end of each pass through a list. It catches leftover work items,
                // while the test further down catches leftover steps.
                if (frame.index != frame.work->work.size()) {
                    fault("tile {}: {} steps for {} work items", cursor.tile, frame.steps->size(),
                          frame.work->work.size());
                    cursor.failed = true;
                    return std::nullopt;
                }
                // For a count of 3 the passes are iterations 0, 1 and 2; the increment to 3 fails
                // the comparison and the frame is popped. The outermost frame has no repeat and is
                // popped after one pass.
                if (frame.repeat != nullptr && ++frame.iteration < frame.repeat->count) {
                    frame.index = 0;
                    continue;
                }
                // After the pop `frame` no longer refers to anything, so the parent is reached
                // through the stack again. Its index still stands on the repeat step and is moved
                // past it here.
                cursor.frames.pop_back();
                if (!cursor.frames.empty()) ++cursor.frames.back().index;
                continue;
            }
            if (frame.index >= frame.work->work.size()) {
                fault("tile {}: more steps than work items", cursor.tile);
                cursor.failed = true;
                return std::nullopt;
            }
            const target::TileStep& step = (*frame.steps)[frame.index];
            const low::TileWork work = frame.work->work[frame.index];
            using Kind = low::TileWork::Kind;
            if (const auto* exchange = std::get_if<target::ExchangeStep>(&step.value)) {
                if (work.kind() != Kind::Exchange) break;
                return std::pair{exchange, work.exchange_phase()};
            }
            if (const auto* compute = std::get_if<target::ComputeStep>(&step.value)) {
                if (work.kind() == Kind::LocalCopy) {
                    local_copy(cursor, *compute,
                               road_.program.local_copies.at(work.local_copy_id().index()));
                } else if (work.kind() == Kind::Kernel) {
                    kernel_run(cursor, *compute,
                               road_.program.kernel_runs.at(work.kernel_run().index()));
                } else {
                    break;
                }
                ++frame.index;
                continue;
            }
            if (const auto* repeat = std::get_if<target::RepeatStep>(&step.value)) {
                if (work.kind() != Kind::Repeat) break;
                const low::RepeatRun& run = road_.program.repeat_runs.at(work.repeat_run().index());
                // Must be caught before a frame is pushed, since the iteration count is tested
                // only at the end of a pass and the body would run once.
                if (repeat->count == 0) {
                    ++frame.index;
                    continue;
                }
                // The push may move the stack's storage and leave `frame` dangling, so the loop
                // starts over and fetches it anew. The parent's index stays on the repeat until
                // the body is finished.
                cursor.frames.push_back({&repeat->body, &run.body, 0, repeat, 0});
                continue;
            }
            // The remaining step kind has to pair with a checkpoint. It moves no data, so the
            // replay just steps over it.
            if (work.kind() != Kind::Checkpoint) break;
            ++frame.index;
        }
        if (!cursor.frames.empty()) {
            fault("tile {}: step {} does not match its work item", cursor.tile,
                  cursor.frames.back().index);
            cursor.failed = true;
        }
        return std::nullopt;
    }

    // ---- local copies ---------------------------------------------------------

    // Bytes a copy or an exchange read that nothing wrote: how many, and the first.
    struct Unwritten {
        // Bytes are only counted here. The caller turns the whole copy or phase into a single
        // fault with the first address, instead of one fault per byte.
        std::size_t count = 0;
        std::uint32_t first = 0;

        void note(Tag tag, std::uint32_t address) {
            if (tag != UNWRITTEN) return;
            if (count++ == 0) first = address;
        }
    };

    void copy_bytes(std::uint16_t tile, std::uint32_t from, std::uint32_t to, std::uint32_t bytes,
                    Unwritten& unwritten) {
        TileMemory& memory = memory_.at(tile);
        // Reads the full range before writing, so overlapping source and target behave as with
        // memmove. Unwritten bytes are moved as unwritten, which lets a kernel that reads the copy
        // notice them too.
        std::vector<Tag> moved(bytes);
        for (std::uint32_t b = 0; b < bytes; ++b) {
            moved[b] = memory.get(from + b);
            unwritten.note(moved[b], from + b);
        }
        for (std::uint32_t b = 0; b < bytes; ++b) memory.set(to + b, moved[b]);
    }

    void local_copy(Cursor& cursor, const target::ComputeStep& step, const low::LocalCopy& copy) {
        ++report_.copies;
        if (unmaterialized(copy.source))
            fault("tile {}: {} copies from unmaterialized shard {}", cursor.tile, step.symbol,
                  copy.source.index());
        Unwritten unwritten;
        const auto to = resolve(cursor, step.output_address);
        // A copy has exactly one source. Another number of inputs leaves `from` empty and ends in
        // the fault below.
        const auto from = step.input_addresses.size() == 1
                              ? resolve(cursor, step.input_addresses.front())
                              : std::nullopt;
        if (!to || !from) {
            fault("tile {}: copy {} without its two addresses", cursor.tile, step.symbol);
            return;
        }
        const std::vector<std::uint32_t>& a = step.arguments;
        // Arguments are 8-byte words per row, rows, and the source and target strides in bytes.
        // {2, 3, 32, 16} moves 16 bytes three times, from offsets 0, 32 and 64 to offsets 0, 16
        // and 32.
        if (step.symbol == COPY_STRIDED_U64 && a.size() == 4) {
            for (std::uint32_t row = 0; row < a[1]; ++row)
                copy_bytes(cursor.tile, *from + row * a[2], *to + row * a[3], a[0] * 8, unwritten);
        } else if (step.symbol == COPY_U64 && a.size() == 2) {
            // The length comes in groups of six 8-byte words plus a remainder: {2, 3} means 2*6+3
            // = 15 words, or 120 bytes.
            copy_bytes(cursor.tile, *from, *to, (a[0] * 6 + a[1]) * 8, unwritten);
        } else if (step.symbol == STATIC_COPY_U32 && a.size() == 1) {
            copy_bytes(cursor.tile, *from, *to, a[0] * 4, unwritten);
        } else if (step.symbol == STATIC_COPY_U16 && a.size() == 1) {
            copy_bytes(cursor.tile, *from, *to, a[0] * 2, unwritten);
        } else {
            fault("tile {}: unknown copy {}", cursor.tile, support::debug_form(step));
        }
        if (unwritten.count != 0)
            fault(
                "tile {} iteration {}: {} from shard {} reads {} bytes nothing wrote; first at "
                "{:#x}",
                cursor.tile, iteration_of(cursor), step.symbol, copy.source.index(),
                unwritten.count, unwritten.first);
    }

    // ---- kernels ----------------------------------------------------------------

    // An operand as the program addresses it: the view's elements and where
    // each lies in tile memory.
    struct Operand {
        // Shard, view and elements are borrowed, from the road and from the layout cache, so an
        // Operand is cheap to move and must not outlive the replay.
        const low::LowShard* shard = nullptr;
        const low::ShardView* view = nullptr;
        const std::vector<Element>* elements = nullptr;
        std::vector<std::uint32_t> addresses;  // of each element's first byte
        std::uint32_t address = 0;             // of the span's first byte
        std::uint32_t span_start = 0;
        std::uint32_t span_bytes = 0;
    };

    std::optional<Operand> operand(const Cursor& cursor, const low::ShardView& view,
                                   std::uint32_t address) {
        Operand result;
        if (view.shard.index() >= road_.program.shards.size()) return std::nullopt;
        result.shard = &road_.program.shards[view.shard.index()];
        result.view = &view;
        // A kernel receives one address per operand, so the view has to be a single unbroken run
        // of bytes. A view in several spans could not be described to it.
        const auto spans = storage::view_byte_spans(*result.shard, view);
        auto elements = view_elements(*result.shard, view.extents);
        if (!spans || spans->size() != 1 || !elements) {
            fault("tile {}: a kernel operand view of shard {} is not one span", cursor.tile,
                  view.shard.index());
            return std::nullopt;
        }
        result.address = address;
        result.span_start = spans->front().offset;
        result.span_bytes = spans->front().bytes;
        result.elements = elements;
        result.addresses.reserve(result.elements->size());
        // The step's address is that of the span's first byte. If the span starts at offset 64 of
        // the shard, an element at offset 70 with address 0x2000 lies at 0x2006.
        for (const Element& element : *result.elements)
            result.addresses.push_back(address + (element.offset - result.span_start));
        return result;
    }

    // What an element should hold: its bytes of an instance's element, a
    // fixed tag, or (ANY) whatever was written.
    static constexpr Tag ANY = ~Tag{0};
    // An instance of 0 makes `fixed` the answer for each byte; otherwise instance and element
    // decide. ANY is meant for checks and is not a tag to store.
    struct Held {
        Tag fixed = ZERO;
        std::uint32_t instance = 0;
        std::uint64_t element = 0;
    };
    // `fixed` is set to UNWRITTEN on purpose. move_elements tests `fixed != ZERO` to find padding
    // that is not zero, and an element of an instance must fail that test.
    static Held held(std::uint32_t instance, std::uint64_t element) {
        return {UNWRITTEN, instance, element};
    }
    static Held fixed(Tag tag) { return {tag, 0, 0}; }
    static Tag byte_of(const Held& held, std::uint32_t byte) {
        return held.instance == 0 ? held.fixed : tag(held.instance, held.element, byte);
    }

    // Whether every byte of the operand holds what `wanted(e)` names for
    // element e; the first mismatch becomes a fault.
    template <class Wanted>
    bool check_elements(const Cursor& cursor, const target::ComputeStep& step, std::size_t input,
                        const Operand& read, Wanted wanted) {
        // The expectation is asked for once per element and compared byte by byte, so a
        // half-written or shifted element is found too, not just a wrong first byte.
        TileMemory& memory = memory_.at(cursor.tile);
        const std::uint32_t bytes = element_bytes(*read.shard);
        std::size_t wrong = 0;
        std::string first;
        for (std::size_t e = 0; e < read.elements->size(); ++e) {
            const Held want = wanted(e);
            for (std::uint32_t b = 0; b < bytes; ++b) {
                const Tag found = memory.get(read.addresses[e] + b);
                const Tag expected = byte_of(want, b);
                // ANY accepts garbage as well as real values; the one thing it refuses is memory
                // that nothing wrote.
                if (found == expected || (expected == ANY && found != UNWRITTEN)) continue;
                if (wrong++ == 0)
                    first = fmt::format("{} [{}] byte {} at {:#x} holds {}, wants {}",
                                        (*read.elements)[e].logical ? "element" : "padding",
                                        fmt::join((*read.elements)[e].coordinates, ", "), b,
                                        read.addresses[e] + b, describe(found),
                                        expected == ANY ? "anything written" : describe(expected));
            }
        }
        if (wrong == 0) return true;
        fault("tile {} iteration {}: {} input {} (shard {}): {} wrong bytes; first: {}",
              cursor.tile, iteration_of(cursor), step.symbol, input, read.view->shard.index(),
              wrong, first);
        return false;
    }

    // Whether every byte of the operand holds what its view names for the
    // value `canonical` resolves, the second-last coordinate moved on by
    // `row_shift`.
    bool check_reads(const Cursor& cursor, const target::ComputeStep& step, std::size_t input,
                     const Operand& read, const Canonical& canonical, std::uint32_t row_shift = 0) {
        const std::uint32_t instance = instance_id({canonical.identity, {}});
        const TensorShape& shape = read.shard->tensor_type.shape;
        return check_elements(cursor, step, input, read, [&](std::size_t e) {
            const Element& element = (*read.elements)[e];
            std::vector<std::uint32_t> at = element.coordinates;
            // A streamed buffer whose view names rows [0, 16) holds rows [32, 48) during the block
            // that starts at 32. With a shift of 32 the expected element is looked up at the later
            // row while the address stays the same.
            if (row_shift != 0 && at.size() >= 2) at[at.size() - 2] += row_shift;
            // The shifted row is tested against the shape again, because the last block may run
            // past the end of the value: with 100 rows, a shift of 96 leaves rows 0 to 3 real and
            // expects zeros from row 4 on.
            if (!element.logical || (at.size() >= 2 && at[at.size() - 2] >= shape[at.size() - 2]))
                return fixed(ZERO);
            return held(instance, canonical_element(canonical, shape, at));
        });
    }

    // A streamed GEMM keeps one weight buffer per tile and column block and
    // brings every inner block into it in turn, so the buffer's view names the
    // first block's rows: how far on the rows it holds for this run lie.
    std::uint32_t streamed_weight_shift(const std::vector<Operand>& inputs, bool swapped) const {
        if (inputs.size() != 2) return 0;
        // The inputs arrive in kernel order. When the kernel takes the operands swapped, the
        // operation's left operand is at position 1.
        const Operand& left = inputs[swapped ? 1 : 0];
        const Operand& right = inputs[swapped ? 0 : 1];
        const auto& definition = right.shard->definition;
        const auto& left_extents = left.view->extents.extents;
        const auto& right_extents = right.view->extents.extents;
        // The shift applies to staging buffers alone. A weight operand in another kind of shard
        // names its own rows, so a difference there is a real mismatch and must not be explained
        // away.
        if ((definition.get_if<low::ShardDefinition::Staging>() == nullptr &&
             definition.get_if<low::ShardDefinition::ExchangeStaging>() == nullptr) ||
            left_extents.empty() || right_extents.size() < 2)
            return 0;
        const std::uint32_t left_start = left_extents.back().start;
        const std::uint32_t right_start = right_extents[right_extents.size() - 2].start;
        // Left inner columns from 32 and a buffer view from row 0 give a shift of 32. If the left
        // starts before the right the shift is 0, and the range check in gemm_run reports the
        // mismatch.
        return left_start > right_start ? left_start - right_start : 0;
    }

    void write_elements(std::uint16_t tile, const Operand& output,
                        const std::function<Held(std::size_t)>& of) {
        // `of` is called for an element right before that element is written. A callback that read
        // tile memory could see results written earlier in the same call, so callers whose output
        // may overlap an input gather their values first.
        const std::uint32_t bytes = element_bytes(*output.shard);
        for (std::size_t e = 0; e < output.elements->size(); ++e) {
            const Held written = of(e);
            for (std::uint32_t b = 0; b < bytes; ++b)
                memory_.at(tile).set(output.addresses[e] + b, byte_of(written, b));
        }
    }

    // Used after a fault, so that a wrong result cannot pass a later check that expects real
    // elements. Marking it garbage rather than unwritten keeps the follow-up faults distinct from
    // reads of memory nothing touched.
    void write_garbage(std::uint16_t tile, const Operand& output) {
        const std::uint32_t bytes = element_bytes(*output.shard);
        for (const std::uint32_t address : output.addresses)
            for (std::uint32_t b = 0; b < bytes; ++b) memory_.at(tile).set(address + b, GARBAGE);
    }

    // Writes the complete tag for an element inside the logical ends and zero for padding, which
    // is why gemm_run may pass instance 0 for a padding element.
    void write_instance(std::uint16_t tile, const Operand& output, std::size_t e,
                        std::uint32_t instance) {
        const std::uint32_t bytes = element_bytes(*output.shard);
        for (std::uint32_t b = 0; b < bytes; ++b)
            memory_.at(tile).set(output.addresses[e] + b,
                                 expected_tag(instance, *output.shard, (*output.elements)[e], b));
    }

    // Gives null for values that no operation returns, such as graph inputs and the arguments of a
    // repeat body.
    const MidOperation* producer(MidValueId value) const {
        const auto found = producers_.find(value);
        return found == producers_.end() ? nullptr : found->second;
    }

    void kernel_run(Cursor& cursor, const target::ComputeStep& step, const low::KernelRun& run) {
        ++report_.kernel_runs;
        // Asks the bound kernels again which call this run should make and compares symbol and
        // arguments. Past this point the model can rely on the run's description, since the step
        // on the tile is known to match it.
        const auto planned = road_.kernels.call(with_stand_in(run));
        if (!planned || planned->symbol != step.symbol || planned->arguments != step.arguments) {
            fault("tile {}: compute step {} is not the call of its kernel run", cursor.tile,
                  support::debug_form(step));
            return;
        }
        // Reported without stopping: the operands are still resolved and checked, so one replay
        // can show both problems.
        for (std::size_t i = 0; i < run.inputs.size(); ++i)
            for (const low::ShardView& view : run.inputs[i].views)
                if (unmaterialized(view.shard))
                    fault("tile {}: {} input {} reads unmaterialized shard {}", cursor.tile,
                          step.symbol, i, view.shard.index());
        const auto out_address = resolve(cursor, step.output_address);
        if (!out_address || step.input_addresses.size() != run.inputs.size()) return;
        std::optional<Operand> output = operand(cursor, run.output, *out_address);
        if (!output) return;
        std::vector<Operand> inputs;
        for (std::size_t i = 0; i < run.inputs.size(); ++i) {
            const auto address = resolve(cursor, step.input_addresses[i]);
            if (!address || run.inputs[i].views.size() != 1) return;
            auto read = operand(cursor, run.inputs[i].views.front(), *address);
            if (!read) return;
            inputs.push_back(std::move(*read));
        }

        const TileKernelSpec& spec = run.kernel();
        const std::int32_t iteration = iteration_of(cursor);
        const auto result = run.provenance().value;
        // Zero fills, reductions, rearrangements and casts come first because their result follows
        // from the tags in memory alone. They need no produced value, no operation and no plan.
        if (spec.get_if<TileKernelSpec::FillZero>() != nullptr) {
            write_elements(cursor.tile, *output, [](std::size_t) { return fixed(ZERO); });
            return;
        }
        if (spec.get_if<TileKernelSpec::ReductionSum>() != nullptr) {
            reduction(cursor, step, inputs, *output);
            return;
        }
        if (spec.get_if<TileKernelSpec::Rearrange>() != nullptr ||
            spec.get_if<TileKernelSpec::Cast>() != nullptr) {
            move_elements(cursor, step, inputs, *output);
            return;
        }
        // Has to come before the general GEMM case. The score and product multiplications of
        // attention are GEMM kernels too, but they work on a task's buffers and not on the
        // operands of a GEMM operation.
        if (const auto task = attention_task(run)) {
            attention_stage(cursor, step, spec, inputs, *output, attention_tasks_[*task]);
            return;
        }
        if (!result) {
            fault("tile {}: kernel {} names no value", cursor.tile, step.symbol);
            return;
        }
        // The result is named for the current iteration, so a value that the body computes anew in
        // each pass gets a new instance each time.
        const Identity produced = identity(*result, iteration);
        const MidOperation* operation = producer(*result);
        const OperatorPlan* plan = operation != nullptr ? operation->operator_plan() : nullptr;
        // A swapped GEMM takes the operation's right operand first.
        bool swapped = false;
        if (plan != nullptr)
            if (const auto* gemm = plan->dispatch.get_if<OperatorDispatch::BlockedGemm>())
                swapped = gemm->plan.geometry.orientation == GemmOrientation::Swapped;
        // Maps a kernel input to the operation's input. Swapped, 0 and 1 trade places and later
        // inputs stay where they are.
        const auto operation_input = [&](std::size_t i) { return swapped && i < 2 ? 1 - i : i; };
        // Each input holds the operation's input.
        const auto input_value = [&](std::size_t i) {
            // An input beyond the operation's own, or a run whose operation has no plan, is
            // expected to hold the produced value itself.
            if (plan != nullptr && operation_input(i) < operation->inputs.size())
                return canonical_of(operation->inputs[operation_input(i)], iteration);
            return Canonical{produced, {}};
        };
        // Other kernels name in their views exactly what they read, so the shift is left at 0 for
        // them. In the loop it goes to the operation's second operand, the weights.
        const std::uint32_t shift =
            spec.get_if<TileKernelSpec::Gemm>() != nullptr && plan != nullptr
                ? streamed_weight_shift(inputs, swapped)
                : 0;
        bool reads_ok = true;
        // The check stands to the left of && so that it runs for each input even after one has
        // failed, and the report names all the bad operands at once.
        for (std::size_t i = 0; i < inputs.size(); ++i)
            reads_ok = check_reads(cursor, step, i, inputs[i], input_value(i),
                                   operation_input(i) == 1 ? shift : 0) &&
                       reads_ok;

        if (const auto* gemm = spec.get_if<TileKernelSpec::Gemm>()) {
            // Swapped only after the reads are checked, since those faults number the inputs as
            // the kernel does. gemm_run expects left before right.
            if (swapped && inputs.size() == 2) std::swap(inputs[0], inputs[1]);
            gemm_run(cursor, step, *gemm, inputs, *output, produced, reads_ok, shift);
            return;
        }
        if (spec.get_if<TileKernelSpec::Gelu>() != nullptr ||
            spec.get_if<TileKernelSpec::Add>() != nullptr) {
            elementwise(cursor, step, inputs, *output, produced, reads_ok,
                        spec.get_if<TileKernelSpec::Gelu>() != nullptr);
            return;
        }
        // A new kernel needs a branch above. Until then its output turns to garbage, so consumers
        // of it fail as well.
        fault("tile {}: the replay has no model of kernel {}", cursor.tile, step.symbol);
        write_garbage(cursor.tile, *output);
    }

    bool unmaterialized(low::LowShardId shard) const {
        return shard.index() < road_.program.shards.size() &&
               road_.program.shards[shard.index()]
                       .definition.get_if<low::ShardDefinition::Unmaterialized>() != nullptr;
    }

    // A rearrangement or a cast moves each element of its input view to the
    // same coordinates of its output view, whatever value it belongs to; the
    // output's padding comes out zero, and the input's must be.
    void move_elements(const Cursor& cursor, const target::ComputeStep& step,
                       const std::vector<Operand>& inputs, const Operand& output) {
        // The logical boxes have to agree, while the padding may differ, because a new layout
        // often rounds its widths differently.
        if (inputs.size() != 1 || view_widths(inputs.front(), true) != view_widths(output, true)) {
            fault("tile {}: {} moves a view that differs from its output view", cursor.tile,
                  step.symbol);
            write_garbage(cursor.tile, output);
            return;
        }
        const Operand& input = inputs.front();
        // Physical widths, because the element list covers padding too. With an input box of [4,
        // 6], view coordinates (1, 2) are entry 1*6+2 = 8 even if just 5 columns are logical.
        const std::vector<std::uint32_t> widths = view_widths(input, false);
        TileMemory& memory = memory_.at(cursor.tile);
        const std::uint32_t from_bytes = element_bytes(*input.shard);
        std::size_t wrong = 0;
        std::string first;
        // The instance and element of an input element, zero, or nothing valid.
        const auto element_of = [&](std::size_t e) -> std::optional<Held> {
            // An element counts as whole only if its bytes run 0, 1, 2 and on from one element of
            // one instance, or are all zero. Working in whole elements lets a cast change the
            // width: two source bytes of an element become four target bytes of that same element.
            const Tag head = memory.get(input.addresses[e]);
            bool zero = head == ZERO;
            bool valid = zero || (head > GARBAGE && tag_byte(head) == 0);
            for (std::uint32_t b = 1; b < from_bytes && valid; ++b) {
                const Tag next = memory.get(input.addresses[e] + b);
                valid = zero ? next == ZERO
                             : next > GARBAGE && tag_instance(next) == tag_instance(head) &&
                                   tag_element(next) == tag_element(head) && tag_byte(next) == b;
            }
            if (!valid) return std::nullopt;
            return zero ? fixed(ZERO) : held(tag_instance(head), tag_element(head));
        };
        const auto note = [&](std::size_t e, std::string_view what) {
            if (wrong++ != 0) return;
            std::vector<std::string> bytes;
            for (std::uint32_t b = 0; b < from_bytes; ++b)
                bytes.push_back(describe(memory.get(input.addresses[e] + b)));
            first = fmt::format("{} [{}] holds {}", what,
                                fmt::join((*input.elements)[e].coordinates, ", "),
                                fmt::join(bytes, " | "));
        };
        // Source padding must be zero although it is not copied. An invalid element is turned into
        // garbage first, so broken and nonzero padding fail the same comparison.
        for (std::size_t e = 0; e < input.elements->size(); ++e)
            if (!(*input.elements)[e].logical &&
                element_of(e).value_or(fixed(GARBAGE)).fixed != ZERO)
                note(e, "padding");
        // Results are collected before the first write, so the model holds when the output lies
        // over the input. Entries start as zero, which is what the output's padding receives.
        std::vector<Held> moved(output.elements->size(), fixed(ZERO));
        for (std::size_t e = 0; e < output.elements->size(); ++e) {
            if (!(*output.elements)[e].logical) continue;
            // View-relative coordinates link the two sides, because input and output views may
            // start at different places in their tensors.
            const std::vector<std::uint32_t> at = relative(output, e);
            std::size_t index = 0;
            for (std::size_t a = 0; a < at.size(); ++a) index = index * widths[a] + at[a];
            if (index >= input.elements->size()) continue;
            const auto source = element_of(index);
            if (!source) note(index, "element");
            // A broken source element ends up as garbage in the target, so that its consumers fail
            // too.
            moved[e] = source.value_or(fixed(GARBAGE));
        }
        write_elements(cursor.tile, output, [&](std::size_t e) { return moved[e]; });
        if (wrong != 0)
            fault("tile {} iteration {}: {} moves {} wrong elements; first: {}", cursor.tile,
                  iteration_of(cursor), step.symbol, wrong, first);
    }

    // ---- attention ----------------------------------------------------------------

    // One attention task as its kernels name it: the merge writes `output`
    // from the product in `scratch` and the probabilities and softmax state in
    // `weights`. Its key rows come in blocks of `block_columns`, the one in
    // progress from `block_start`.
    struct AttentionTask {
        // Found from a merge run, the one kernel that names the output, the scratch buffer and the
        // weights buffer together.
        const low::LowShard* output = nullptr;
        low::LowShardId weights;
        MidValueId result;
        MidValueId query;
        MidValueId key;
        MidValueId value;
        std::uint32_t block_columns = 0;
        // Changes during the replay: each merge moves it to the next block and the last one sets
        // it back to 0. For each block the merge must therefore come after the scores, the softmax
        // and the product, since these are judged against this position.
        std::uint32_t block_start = 0;
    };

    void find_attention_tasks() {
        // One merge runs per key block, so several runs can name the same scratch buffer. The
        // first one that passes the tests defines the task, and the later ones are skipped by the
        // lookup.
        for (const low::KernelRun& run : road_.program.kernel_runs) {
            if (run.kernel().get_if<TileKernelSpec::AttentionMerge>() == nullptr ||
                run.inputs.size() != 2 || run.inputs[0].views.size() != 1 ||
                run.inputs[1].views.size() != 1 || !run.provenance().value ||
                run.output.shard.index() >= road_.program.shards.size())
                continue;
            const MidValueId result = *run.provenance().value;
            const MidOperation* operation = producer(result);
            const OperatorPlan* plan = operation != nullptr ? operation->operator_plan() : nullptr;
            const auto* attention =
                plan != nullptr ? plan->dispatch.get_if<OperatorDispatch::Attention>() : nullptr;
            if (attention == nullptr || operation->inputs.size() != 3) continue;
            const low::LowShardId scratch = run.inputs[0].views.front().shard;
            if (task_of_scratch_.contains(scratch)) continue;
            const AttentionBlocking& blocking = attention->plan.blocking;
            const auto* flash = blocking.get_if<AttentionBlocking::Flash>();
            const auto* materialized = blocking.get_if<AttentionBlocking::Materialized>();
            task_of_scratch_.emplace(scratch, attention_tasks_.size());
            // Under flash blocking the block is the number of key rows per pass. Materialized
            // blocking has one block as wide as the padded key rows, so its single merge is both
            // the first and the last.
            attention_tasks_.push_back(
                {&road_.program.shards[run.output.shard.index()], run.inputs[1].views.front().shard,
                 result, operation->inputs[0], operation->inputs[1], operation->inputs[2],
                 flash != nullptr ? flash->key_rows : materialized->padded_key_rows, 0});
        }
    }

    // The task whose buffers the run computes in.
    std::optional<std::size_t> attention_task(const low::KernelRun& run) const {
        // The scratch buffer identifies the task. The two multiplications write into it, while
        // softmax and merge read it as their first input.
        const TileKernelSpec& spec = run.kernel();
        low::LowShardId scratch = run.output.shard;
        if (spec.get_if<TileKernelSpec::AttentionSoftmax>() != nullptr ||
            spec.get_if<TileKernelSpec::AttentionMerge>() != nullptr) {
            if (run.inputs.empty() || run.inputs[0].views.size() != 1) return std::nullopt;
            scratch = run.inputs[0].views.front().shard;
        } else if (spec.get_if<TileKernelSpec::Gemm>() == nullptr) {
            return std::nullopt;
        }
        const auto found = task_of_scratch_.find(scratch);
        if (found == task_of_scratch_.end()) return std::nullopt;
        return found->second;
    }

    // Where a task sits in its values: head, query rows and widths.
    struct TaskGeometry {
        // All zero when the output or the key is not of rank 3. valid is then 0, and no row counts
        // as a query row.
        std::uint32_t head = 0;
        std::uint32_t query_start = 0;
        std::uint32_t query_rows = 0;
        std::uint32_t key_rows = 0;
        std::uint32_t value_width = 0;
        // Key rows of the block in progress that exist.
        std::uint32_t valid = 0;
        // The real key rows of the block as a half-open range. Its end is start plus valid, not
        // start plus the block's width, so the last block ends exactly at key_rows.
        std::pair<std::uint32_t, std::uint32_t> block;
    };

    TaskGeometry geometry(const AttentionTask& task) const {
        TaskGeometry g;
        const TensorShape& output = task.output->tensor_type.shape;
        const TensorShape& key = road_.planned.values.at(task.key.index()).tensor_type.shape;
        if (task.output->extents.size() != 3 || output.rank() != 3 || key.rank() != 3) return g;
        g.head = task.output->extents[0].start;
        g.query_start = task.output->extents[1].start;
        g.query_rows = output[1];
        g.value_width = output[2];
        g.key_rows = key[1];
        // With 100 key rows in blocks of 64, the first block has 64 valid rows, [0, 64), and the
        // second has 36, [64, 100).
        g.valid = task.block_start < g.key_rows
                      ? std::min(task.block_columns, g.key_rows - task.block_start)
                      : 0;
        g.block = {task.block_start, task.block_start + g.valid};
        return g;
    }

    // An element of a task's buffer by query row (relative to the task's
    // first) and column: whether the row is a query row that exists.
    static bool query_row(const TaskGeometry& g, const std::vector<std::uint32_t>& at) {
        // A buffer may be padded to more rows than the task has. With 60 query rows in all and a
        // task that starts at row 48, buffer row 12 and later ones name no query row.
        return at.size() == 2 && g.query_start + at[0] < g.query_rows;
    }

    std::uint64_t query_element(const TaskGeometry& g, std::uint32_t row, std::uint32_t columns,
                                std::uint32_t column) const {
        // Numbers the rows of all heads one after another. Head 1, 10 query rows, a task from row
        // 4, buffer row 2, 16 columns and column 3 give (10+4+2)*16+3 = 259. Tasks on other tiles
        // thus never share an element number within a stage.
        return (std::uint64_t{g.head} * g.query_rows + g.query_start + row) * columns + column;
    }

    // Whether the operand holds head `head` of `value` from row `row_start`
    // on, element (r, c) of its view being element (head, row_start + r, c),
    // zeros past the value's rows and columns.
    bool check_head_rows(const Cursor& cursor, const target::ComputeStep& step, std::size_t input,
                         const Operand& read, MidValueId value, std::uint32_t head,
                         std::uint32_t row_start) {
        const Canonical canonical = canonical_of(value, iteration_of(cursor));
        const TensorShape& shape = road_.planned.values.at(value.index()).tensor_type.shape;
        const std::uint32_t instance = instance_id({canonical.identity, {}});
        return check_elements(cursor, step, input, read, [&](std::size_t e) {
            // The buffer's own coordinates say little, as it is filled anew for each block. Row
            // and column are taken relative to the view and moved to the block's rows through
            // row_start.
            const std::vector<std::uint32_t> at = relative(read, e);
            if (shape.rank() != 3 || at.size() < 2 || (at.size() == 3 && at[0] != 0))
                return fixed(ZERO);
            const std::uint32_t row = row_start + at[at.size() - 2];
            const std::uint32_t column = at.back();
            // Padded key or value rows must be zero: with 100 rows and a block from row 64, buffer
            // row 36 is already past the end.
            if (row >= shape[1] || column >= shape[2]) return fixed(ZERO);
            return held(instance, canonical_element(canonical, shape, {head, row, column}));
        });
    }

    void attention_stage(const Cursor& cursor, const target::ComputeStep& step,
                         const TileKernelSpec& spec, const std::vector<Operand>& inputs,
                         const Operand& output, AttentionTask& task) {
        // A copy taken before the merge moves the task on, so the checks and the writes below all
        // refer to the same block.
        const TaskGeometry g = geometry(task);
        const Identity result = identity(task.result, iteration_of(cursor));
        // Scores and probabilities number their columns by absolute key row, so blocks differ by
        // element already. Softmax state and product use the same columns in each block, so the
        // block's range has to be part of their instance; otherwise a leftover from the previous
        // block would pass.
        const auto stage = [&](Stage kind, bool block) {
            return instance_id({result, block ? std::vector{g.block} : std::vector<Range>{}, kind});
        };
        const std::uint32_t columns = task.block_columns;
        const auto mismatch = [&](std::string_view what) {
            fault("tile {}: {} {} of attention task for shard {}", cursor.tile, step.symbol, what,
                  task.output->id.index());
            write_garbage(cursor.tile, output);
        };
        // The columns of a view.
        const auto width = [](const Operand& operand) {
            const ShardExtent& extent = operand.view->extents.extents.back();
            return extent.physical_end - extent.start;
        };
        const auto rows = [](const Operand& operand) {
            const auto& extents = operand.view->extents.extents;
            if (extents.size() < 2) return 0u;
            return extents[extents.size() - 2].physical_end - extents[extents.size() - 2].start;
        };
        // Probabilities in the first `columns` columns, softmax state after.
        const auto probabilities = [&](const Operand& operand, std::size_t e, Tag padding) {
            // With 36 valid rows in a block of 64, columns 0 to 35 hold probabilities, 36 to 63
            // zeros, 64 to 79 softmax state and later ones zeros. `padding` stands for rows
            // without a query row: GARBAGE when writing, ANY when checking.
            const std::vector<std::uint32_t> at = relative(operand, e);
            if (!query_row(g, at)) return fixed(padding);
            if (at[1] < g.valid)
                return held(stage(Stage::Probabilities, false),
                            query_element(g, at[0], g.key_rows, g.block.first + at[1]));
            if (at[1] < columns) return fixed(ZERO);
            if (at[1] < columns + 16)
                return held(stage(Stage::SoftmaxState, true),
                            query_element(g, at[0], 16, at[1] - columns));
            return fixed(ZERO);
        };
        // The probability-value product of the block.
        const auto product = [&](const Operand& operand, std::size_t e, Tag padding) {
            // One column per value column, zeros beyond the value's width. Rows without a query
            // row follow the caller's `padding`, as above.
            const std::vector<std::uint32_t> at = relative(operand, e);
            if (!query_row(g, at)) return fixed(padding);
            if (at[1] >= g.value_width) return fixed(ZERO);
            return held(stage(Stage::Product, true), query_element(g, at[0], g.value_width, at[1]));
        };

        if (const auto* softmax = spec.get_if<TileKernelSpec::AttentionSoftmax>()) {
            // The kernel must be told both the valid and the padded width of the present block.
            // Too large a valid width would spread probability over padded key rows.
            if (inputs.size() != 1 || softmax->key_columns != g.valid ||
                softmax->padded_key_columns != columns || width(inputs[0]) != columns)
                return mismatch(fmt::format(
                    "takes {} of {} key columns where the block has {} of {}", softmax->key_columns,
                    softmax->padded_key_columns, g.valid, columns));
            // Scores of padded columns and absent rows only need to have been written: the kernel
            // gets the valid width separately and no result depends on them.
            const bool ok = check_elements(cursor, step, 0, inputs[0], [&](std::size_t e) {
                const std::vector<std::uint32_t> at = relative(inputs[0], e);
                if (!query_row(g, at) || at[1] >= g.valid) return fixed(ANY);
                return held(stage(Stage::Scores, false),
                            query_element(g, at[0], g.key_rows, g.block.first + at[1]));
            });
            if (!ok) return write_garbage(cursor.tile, output);
            write_elements(cursor.tile, output,
                           [&](std::size_t e) { return probabilities(output, e, GARBAGE); });
            return;
        }
        if (const auto* merge = spec.get_if<TileKernelSpec::AttentionMerge>()) {
            // Both flags are derived from the task's position and then compared with what the
            // kernel was told, so a merge out of order is found even if its buffers look right.
            const bool final_block = g.block.second >= g.key_rows;
            const bool initial = task.block_start == 0;
            // Moves on before the checks that may return early. Otherwise one bad merge would make
            // each later block of the task look wrong as well. Going back to 0 after the last
            // block readies the task for the next pass of a repeat.
            task.block_start = final_block ? 0 : task.block_start + columns;
            if (inputs.size() != 2 || merge->initial != initial ||
                merge->final_block != final_block || merge->key_block_columns != columns)
                return mismatch(fmt::format("merges key rows [{}, {}) of {} as {}", g.block.first,
                                            g.block.second, g.key_rows,
                                            support::debug_form(*merge)));
            bool ok = check_elements(cursor, step, 0, inputs[0],
                                     [&](std::size_t e) { return product(inputs[0], e, ANY); });
            // Again the earlier result stands on the right, so both buffers are checked and
            // reported.
            ok = check_elements(cursor, step, 1, inputs[1],
                                [&](std::size_t e) { return probabilities(inputs[1], e, ANY); }) &&
                 ok;
            // The result so far, of the key rows before the block.
            const auto result_element = [&](std::size_t e, std::uint32_t end) {
                // The result after key rows [0, end) is a partial sum. With 100 key rows, end 64
                // gives a partial instance, and end 100 covers everything and becomes the complete
                // value that later readers expect.
                const Element& element = (*output.elements)[e];
                const auto& at = element.coordinates;
                if (at.size() != 3 || at[0] != g.head || at[1] >= g.query_rows)
                    return fixed(GARBAGE);
                if (!element.logical) return fixed(ZERO);
                const std::uint64_t flat = flat_index(output.shard->tensor_type.shape, at);
                return held(sum_instance(result, {{0, end}}, g.key_rows), flat);
            };
            // From the second block on, the kernel adds to its output, so the output must already
            // hold the sum of exactly the earlier rows. The first block overwrites it and makes no
            // demand.
            if (!initial)
                ok = check_elements(cursor, step, 2, output,
                                    [&](std::size_t e) {
                                        // Padding and elements outside the task come back without
                                        // an instance. For those it is enough that something was
                                        // written.
                                        const Held wanted = result_element(e, g.block.first);
                                        return wanted.instance == 0 ? fixed(ANY) : wanted;
                                    }) &&
                     ok;
            if (!ok) return write_garbage(cursor.tile, output);
            write_elements(cursor.tile, output,
                           [&](std::size_t e) { return result_element(e, g.block.second); });
            return;
        }
        const auto* gemm = spec.get_if<TileKernelSpec::Gemm>();
        if (gemm == nullptr || inputs.size() != 2) return mismatch("is no stage the replay models");
        // Tells the two multiplications apart: reading the weights buffer first means
        // probabilities times value, otherwise it is query times key.
        if (inputs[0].view->shard == task.weights) {
            // probabilities x value
            if (width(inputs[0]) != columns || rows(inputs[1]) != columns)
                return mismatch("multiplies other key rows than the block's");
            bool ok = check_elements(cursor, step, 0, inputs[0], [&](std::size_t e) {
                return probabilities(inputs[0], e, ANY);
            });
            // Rows of the value are taken from the same key block as the probabilities, in the
            // head that the task's output belongs to.
            ok = check_head_rows(cursor, step, 1, inputs[1], task.value, g.head, g.block.first) &&
                 ok;
            if (!ok) return write_garbage(cursor.tile, output);
            write_elements(cursor.tile, output,
                           [&](std::size_t e) { return product(output, e, GARBAGE); });
            return;
        }
        // query x key
        if (rows(inputs[1]) != columns || width(output) != columns)
            return mismatch("scores other key rows than the block's");
        // The query is read from the task's first query row, the key from the block's first key
        // row, both in the task's head.
        bool ok = check_head_rows(cursor, step, 0, inputs[0], task.query, g.head, g.query_start);
        ok = check_head_rows(cursor, step, 1, inputs[1], task.key, g.head, g.block.first) && ok;
        if (!ok) return write_garbage(cursor.tile, output);
        const std::uint32_t scores = stage(Stage::Scores, false);
        write_elements(cursor.tile, output, [&](std::size_t e) {
            const std::vector<std::uint32_t> at = relative(output, e);
            // Columns past the valid key rows come out zero because the padded key rows were
            // checked to be zero just before.
            if (!query_row(g, at) || at[1] >= g.valid) return fixed(ZERO);
            return held(scores, query_element(g, at[0], g.key_rows, g.block.first + at[1]));
        });
    }

    // View-relative coordinates of an element.
    static std::vector<std::uint32_t> relative(const Operand& operand, std::size_t e) {
        std::vector<std::uint32_t> at = (*operand.elements)[e].coordinates;
        for (std::size_t a = 0; a < at.size(); ++a) at[a] -= operand.view->extents.extents[a].start;
        return at;
    }

    // The widths of a view's boxes: physical, or logical only.
    static std::vector<std::uint32_t> view_widths(const Operand& operand, bool logical) {
        std::vector<std::uint32_t> widths;
        for (const ShardExtent& extent : operand.view->extents.extents)
            widths.push_back((logical ? extent.logical_end : extent.physical_end) - extent.start);
        return widths;
    }

    // GELU runs flat over its span, element i of the input into element i of
    // the output; an addition maps each element to the same coordinates of
    // its views, zeros into the output's padding.
    void elementwise(const Cursor& cursor, const target::ComputeStep& step,
                     const std::vector<Operand>& inputs, const Operand& output, Identity produced,
                     bool reads_ok, bool flat) {
        // Checked by the caller. A wrong operand makes the result garbage here instead of letting
        // it pass as the proper value.
        if (!reads_ok) {
            write_garbage(cursor.tile, output);
            return;
        }
        const std::uint32_t instance = instance_id({produced, {}});
        // Mapped by coordinates, only the logical boxes must agree; flat, the
        // padding pairs up too.
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // `!flat` selects the logical widths for an addition and the physical ones for GELU.
            if (view_widths(inputs[i], !flat) == view_widths(output, !flat)) continue;
            fault("tile {}: {} input {} view [{}] differs from its output view [{}]", cursor.tile,
                  step.symbol, i, fmt::join(view_widths(inputs[i], !flat), ", "),
                  fmt::join(view_widths(output, !flat), ", "));
            write_garbage(cursor.tile, output);
            return;
        }
        // No further test is needed for an addition: check_reads has already matched the operands
        // by coordinates, and the kernel pairs coordinates, not positions in memory.
        if (!flat) {
            for (std::size_t e = 0; e < output.elements->size(); ++e)
                write_instance(cursor.tile, output, e, instance);
            return;
        }
        // Element i of each span, by its position in the span.
        const auto by_position = [this](const Operand& operand) {
            const std::uint32_t bytes = element_bytes(*operand.shard);
            // Maps a place in memory back to the element stored there. Places that belong to no
            // element keep SIZE_MAX and are skipped below.
            std::vector<std::size_t> order(operand.span_bytes / bytes, SIZE_MAX);
            for (std::size_t e = 0; e < operand.elements->size(); ++e) {
                const std::uint32_t position =
                    ((*operand.elements)[e].offset - operand.span_start) / bytes;
                if (position < order.size()) order[position] = e;
            }
            return order;
        };
        const std::vector<std::size_t> outputs = by_position(output);
        for (const Operand& input : inputs) {
            const std::vector<std::size_t> sources = by_position(input);
            for (std::size_t position = 0; position < outputs.size(); ++position) {
                const std::size_t e = outputs[position];
                if (e == SIZE_MAX) continue;
                // The same place must mean the same coordinates on both sides. If one 2x2 view is
                // stored by rows and the other by columns, place 1 is (0, 1) in one and (1, 0) in
                // the other, and the kernel would put results into the wrong elements.
                if (position < sources.size() && sources[position] != SIZE_MAX &&
                    relative(input, sources[position]) == relative(output, e))
                    continue;
                fault("tile {}: {} computes output element [{}] from another input element",
                      cursor.tile, step.symbol, fmt::join((*output.elements)[e].coordinates, ", "));
                write_garbage(cursor.tile, output);
                return;
            }
        }
        for (std::size_t e = 0; e < output.elements->size(); ++e)
            write_instance(cursor.tile, output, e, instance);
    }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> merged(
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) const {
        // Sorts, drops empty ranges and joins those that touch: [8, 16), [0, 8) and [16, 16)
        // become [0, 16). Overlaps are not joined, so a range added twice can never look like a
        // complete sum; overlapping() is there to find those.
        std::sort(ranges.begin(), ranges.end());
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const auto& range : ranges) {
            if (range.first >= range.second) continue;
            if (!out.empty() && out.back().second == range.first)
                out.back().second = range.second;
            else
                out.push_back(range);
        }
        return out;
    }

    static bool overlapping(std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) {
        // Once sorted, comparing neighbours is enough to find an overlap. Equal ranges count as
        // one, while ranges that merely touch do not.
        std::sort(ranges.begin(), ranges.end());
        for (std::size_t i = 1; i < ranges.size(); ++i)
            if (ranges[i].first < ranges[i - 1].second) return true;
        return false;
    }

    // The instance of a sum over `ranges`: complete once they cover [0, inner).
    std::uint32_t sum_instance(Identity identity,
                               std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges,
                               std::uint32_t inner) {
        // With an inner extent of 100, [0, 64) stays partial. Adding [64, 100) joins to [0, 100),
        // the list is cleared and the instance equals the plain complete value. Without this step
        // readers would never accept a finished sum.
        ranges = merged(std::move(ranges));
        if (ranges.size() == 1 &&
            ranges.front() == std::pair<std::uint32_t, std::uint32_t>{0, inner})
            ranges.clear();
        if (ranges.empty() && inner != 0) return instance_id({identity, {}});
        return instance_id({identity, std::move(ranges)});
    }

    // Output row i of a GEMM run is left row i, matrix by matrix: the first
    // axis, counted back from the rows, where the output's range is not the
    // left's (a left axis of length 1 is broadcast).
    static std::optional<std::size_t> rows_apart(const Operand& left, const Operand& output) {
        // Returns how many axes before the rows the first difference lies, so 0 is the row axis
        // itself. Callers have to count back from the end again, because the left and output views
        // may differ in rank.
        const auto& from = left.view->extents.extents;
        const auto& to = output.view->extents.extents;
        const TensorShape& shape = left.shard->tensor_type.shape;
        for (std::size_t back = 0; back + 2 <= from.size() && back + 2 <= to.size(); ++back) {
            const std::size_t axis = from.size() - 2 - back;
            // Broadcasting is accepted on the batch axes only. A left operand with a single row
            // still has to match the output's row range.
            if (back > 0 && axis < shape.rank() && shape[axis] == 1) continue;
            const ShardExtent& a = from[axis];
            const ShardExtent& b = to[to.size() - 2 - back];
            // The output may end earlier than the left operand but not later: the kernel computes
            // each output row from the left row at the same place.
            if (a.start != b.start || b.logical_end > a.logical_end) return back;
        }
        return std::nullopt;
    }

    // `inputs` in the operation's order: [.., rows, inner] by [inner, columns].
    void gemm_run(const Cursor& cursor, const target::ComputeStep& step,
                  const TileKernelSpec::Gemm& gemm, const std::vector<Operand>& inputs,
                  const Operand& output, Identity produced, bool reads_ok,
                  std::uint32_t right_shift) {
        const Operand& left = inputs.at(0);
        const Operand& right = inputs.at(1);
        const auto& left_extents = left.view->extents.extents;
        const auto& right_extents = right.view->extents.extents;
        if (left_extents.empty() || right_extents.size() < 2) {
            fault("tile {}: {} operands are not matrices", cursor.tile, step.symbol);
            write_garbage(cursor.tile, output);
            return;
        }
        const ShardExtent& left_inner = left_extents.back();
        const ShardExtent& right_inner = right_extents[right_extents.size() - 2];
        const std::uint32_t width = left_inner.physical_end - left_inner.start;
        // The inner ranges must meet once the streamed shift is added: left [32, 48) fits a right
        // buffer [0, 16) with shift 32, in a kernel of block 16. The shift also has to be exact
        // here, not only in the data check.
        if (left_inner.start != right_inner.start + right_shift ||
            width != right_inner.physical_end - right_inner.start || width != gemm.inner_block) {
            fault(
                "tile {}: {} multiplies left inner [{}, {}) by right inner [{}, {}) in blocks of "
                "{}",
                cursor.tile, step.symbol, left_inner.start, left_inner.physical_end,
                right_inner.start, right_inner.physical_end, gemm.inner_block);
            // Both range tests are run before giving up, so one replay can report an inner and a
            // row mismatch together.
            reads_ok = false;
        }
        if (const auto axis = rows_apart(left, output)) {
            const ShardExtent& from = left_extents[left_extents.size() - 2 - *axis];
            const auto& output_extents = output.view->extents.extents;
            const ShardExtent& to = output_extents[output_extents.size() - 2 - *axis];
            fault("tile {}: {} writes [{}, {}) of output axis {} from left [{}, {})", cursor.tile,
                  step.symbol, to.start, to.logical_end, to.axis, from.start, from.logical_end);
            reads_ok = false;
        }
        if (!reads_ok) {
            write_garbage(cursor.tile, output);
            return;
        }
        const std::uint32_t inner =
            left.shard->tensor_type.shape[left.shard->tensor_type.shape.rank() - 1];
        // The padded end is cut at the real extent. With inner 100 a block [96, 112) counts as
        // [96, 100); without the cut the ranges would join to [0, 112) and the sum would never be
        // recognised as complete.
        const std::pair<std::uint32_t, std::uint32_t> block{
            left_inner.start, std::min(left_inner.physical_end, inner)};
        // Remembered for reductions, which see only tags and need the extent to tell a finished
        // sum from a partial one. The map is shared by all tiles, as the partials may be added up
        // on another tile.
        inner_[produced] = inner;
        const bool accumulate = gemm.mode == GemmKernelMode::Accumulate;
        TileMemory& memory = memory_.at(cursor.tile);
        std::size_t wrong = 0;
        std::string first;
        for (std::size_t e = 0; e < output.elements->size(); ++e) {
            const Element& element = (*output.elements)[e];
            // An accumulating kernel also adds into the padding, so zero must already be there for
            // it to stay zero.
            if (!element.logical) {
                if (accumulate && memory.get(output.addresses[e]) != ZERO && wrong++ == 0)
                    first =
                        fmt::format("padding [{}] holds {}", fmt::join(element.coordinates, ", "),
                                    describe(memory.get(output.addresses[e])));
                write_instance(cursor.tile, output, e, 0);
                continue;
            }
            std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges{block};
            if (accumulate) {
                const Tag held = memory.get(output.addresses[e]);
                const std::uint64_t flat =
                    flat_index(output.shard->tensor_type.shape, element.coordinates);
                // The output has to hold a sum still in progress: the same element of the same
                // result with at least one range. A complete value has no ranges and is refused,
                // since nothing may be added to it.
                const bool partial = held > GARBAGE && tag_element(held) == flat &&
                                     instance(tag_instance(held)).identity == produced &&
                                     !instance(tag_instance(held)).ranges.empty();
                if (!partial) {
                    if (wrong++ == 0)
                        first = fmt::format("element [{}] holds {}",
                                            fmt::join(element.coordinates, ", "), describe(held));
                    // Leaves the wrong content where it is. Whatever reads the element next meets
                    // the same bad tag.
                    continue;
                }
                // Copied into `ranges` right away; sum_instance below may add an instance and move
                // the storage that this reference points into.
                const auto& before = instance(tag_instance(held)).ranges;
                ranges.insert(ranges.end(), before.begin(), before.end());
                // Adding an inner block twice is found from the ranges, since the values
                // themselves are symbolic. The sum is still recorded, with a list that can no
                // longer join to a complete one.
                if (overlapping(ranges) && wrong++ == 0)
                    first = fmt::format("element [{}] adds inner [{}, {}) twice",
                                        fmt::join(element.coordinates, ", "), block.first,
                                        block.second);
            }
            // The block alone, or the block joined with what was there. When the last block
            // arrives the element turns into the complete value.
            write_instance(cursor.tile, output, e, sum_instance(produced, ranges, inner));
        }
        if (wrong != 0)
            fault("tile {} iteration {}: {} accumulates into {} wrong output elements; first: {}",
                  cursor.tile, iteration_of(cursor), step.symbol, wrong, first);
    }

    // Adds the partial slots into the accumulator, flat over the output span.
    void reduction(const Cursor& cursor, const target::ComputeStep& step,
                   const std::vector<Operand>& inputs, const Operand& output) {
        if (inputs.size() != 2 || step.arguments.size() != 2) {
            write_garbage(cursor.tile, output);
            return;
        }
        // The call passes the number of partial slots and the elements per slot. Each slot covers
        // the entire output once.
        const std::uint32_t slots = step.arguments[0];
        const std::uint32_t count = step.arguments[1];
        const std::uint32_t bytes = element_bytes(*output.shard);
        TileMemory& memory = memory_.at(cursor.tile);
        const std::uint32_t accumulator = inputs[0].address;
        const std::uint32_t remote = inputs[1].address;
        const std::uint32_t out = output.address;
        // The output must be covered exactly, while the two inputs may be longer than needed.
        // Without this test the loop could read past the views into other data.
        if (count * bytes != output.span_bytes || count * bytes > inputs[0].span_bytes ||
            count * bytes * slots > inputs[1].span_bytes) {
            fault("tile {}: {} of {} elements in {} slots does not fit its views", cursor.tile,
                  step.symbol, count, slots);
            write_garbage(cursor.tile, output);
            return;
        }
        std::size_t wrong = 0;
        std::string first;
        // Sums are gathered before anything is stored, because the output may be the accumulator
        // itself.
        std::vector<Tag> sums(static_cast<std::size_t>(count) * bytes);
        for (std::uint32_t e = 0; e < count; ++e) {
            for (std::uint32_t b = 0; b < bytes; ++b) {
                std::vector<Tag> terms{memory.get(accumulator + e * bytes + b)};
                // Slots lie one behind the other: with 8 elements of 2 bytes, element 3 of slot 1
                // starts at (8+3)*2 = 22 bytes into the remote buffer.
                for (std::uint32_t s = 0; s < slots; ++s)
                    terms.push_back(memory.get(remote + (s * count + e) * bytes + b));
                std::optional<Tag> sum;
                std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
                bool valid = true;
                for (const Tag term : terms) {
                    // Zero adds nothing, so a cleared accumulator or zero padding can stand beside
                    // real partials.
                    if (term == ZERO) continue;
                    if (term <= GARBAGE || tag_byte(term) != b) {
                        valid = false;
                        break;
                    }
                    const Instance& held = instance(tag_instance(term));
                    // Partials may be added only if they belong to the same element of the same
                    // result in the same iteration.
                    if (sum && (instance(tag_instance(*sum)).identity != held.identity ||
                                tag_element(*sum) != tag_element(term))) {
                        valid = false;
                        break;
                    }
                    // A term without ranges is a complete value already; adding anything to it
                    // would count some inner rows twice.
                    if (held.ranges.empty()) {
                        valid = false;
                        break;
                    }
                    sum = term;
                    ranges.insert(ranges.end(), held.ranges.begin(), held.ranges.end());
                }
                Tag& written = sums[e * bytes + b];
                // The slots must cover disjoint inner ranges. Two tiles that sent the same block
                // are found here.
                if (valid && overlapping(ranges)) valid = false;
                if (!valid) {
                    written = GARBAGE;
                    if (wrong++ == 0) {
                        std::vector<std::string> described;
                        for (const Tag term : terms) described.push_back(describe(term));
                        first = fmt::format("element {} byte {} adds {}", e, b,
                                            fmt::join(described, " + "));
                    }
                    continue;
                }
                // Each term was zero, as in padding, so the sum stays plain zero and names no
                // element.
                if (!sum) {
                    written = ZERO;
                    continue;
                }
                const Identity summed = instance(tag_instance(*sum)).identity;
                // An accumulator with [0, 32) and a slot with [32, 64) give the complete value
                // when the inner extent is 64. With another block still to come, the result stays
                // partial and can enter a later reduction.
                written = tag(sum_instance(summed, ranges, inner_[summed]), tag_element(*sum), b);
            }
        }
        for (std::uint32_t i = 0; i < sums.size(); ++i)
            memory_.at(cursor.tile).set(out + i, sums[i]);
        if (wrong != 0)
            fault("tile {} iteration {}: {} sums {} wrong bytes; first: {}", cursor.tile,
                  iteration_of(cursor), step.symbol, wrong, first);
    }

    // ---- exchanges -----------------------------------------------------------------

    struct Outgoing {
        // One word on its way: the cycle it leaves in, its address in the sender's memory, and the
        // direction it is sent in. receive() works out the arrival from the cycle.
        std::uint32_t cycle = 0;
        std::uint32_t address = 0;
        // Compared with the direction from sender to receiver. A value of 3 matches receivers in
        // either direction.
        std::uint32_t direction = 0;
    };
    struct Control {
        // A timed change on the receiving side, either of the address that words go to or of the
        // sender being listened to.
        std::uint32_t cycle = 0;
        bool pointer = false;  // else the multiplexer
        std::uint32_t value = 0;
    };

    // The words a tile runs in this phase: the stored row with this phase's
    // setup patch and this iteration's repeat patches written in.
    std::optional<std::vector<std::uint32_t>> phase_words(const Cursor& cursor,
                                                          const target::ExchangeStep& step) {
        // Patches go into a copy, since the stored program is shared by the iterations of a
        // repeat. Setup values come first, so a repeat patch for the same word wins.
        std::vector<std::uint32_t> words = step.program.words;
        if (step.setup_patch) {
            const auto& offsets = step.setup_patch->offsets.words;
            const auto& values = step.setup_patch->values.words;
            for (std::size_t i = 0; i < offsets.size() && i < values.size(); ++i) {
                // Setup offsets are in bytes, so 12 means word 3, while the repeat patches below
                // already count words. Mixing up the two units would patch the wrong instruction.
                if (offsets[i] / 4 >= words.size()) return std::nullopt;
                words[offsets[i] / 4] = values[i];
            }
        }
        const std::int32_t iteration = iteration_of(cursor);
        for (const target::ExchangePatch& patch : step.repeat_patches) {
            // A repeat patch needs an iteration and a value for it. Outside a repeat, or past the
            // last value, the program cannot be formed and the caller reports the tile.
            if (iteration < 0 || static_cast<std::size_t>(iteration) >= patch.values.words.size() ||
                patch.word_offset >= words.size())
                return std::nullopt;
            words[patch.word_offset] = patch.values.words[static_cast<std::size_t>(iteration)];
        }
        return words;
    }

    void exchange_phase(low::ExchangePhaseId phase,
                        const std::vector<const target::ExchangeStep*>& steps,
                        const std::vector<Cursor>& cursors) {
        const std::size_t tiles = steps.size();
        // Checked on the lowered program's transfers, not on the words, because the words name
        // addresses only and no longer tell which shard was meant.
        if (phase.index() < road_.program.exchange_phases.size())
            for (const low::LogicalExchange& transfer :
                 road_.program.exchange_phases[phase.index()].transfers)
                if (unmaterialized(transfer.source.shard))
                    fault("phase {}: a transfer reads unmaterialized shard {}", phase.index(),
                          transfer.source.shard.index());
        std::vector<std::vector<Outgoing>> outgoing(tiles);
        std::vector<std::vector<Control>> controls(tiles);
        std::vector<std::uint32_t> incoming_base(tiles, 0);
        for (std::size_t t = 0; t < tiles; ++t) {
            if (steps[t] == nullptr) continue;
            const target::ExchangeStep& step = *steps[t];
            incoming_base[t] = step.incoming_base;
            // An inactive tile neither sends nor switches its input in this phase. Its program is
            // not looked at.
            if (!step.active) continue;
            const auto words = phase_words(cursors[t], step);
            if (!words) {
                fault("tile {} phase {}: patches outside the program", t, phase.index());
                continue;
            }
            // The patched words are decoded from scratch, so the replay follows what the tile
            // would run and not what the lowering meant to write.
            const auto decoded = target::exchange::diagnose_plan_program(*words, std::nullopt);
            if (!decoded) {
                fault("tile {} phase {}: program does not decode", t, phase.index());
                continue;
            }
            // The address of the next word to send. It lives on between instructions, since a
            // later send can carry on where the one before ended.
            std::optional<std::uint32_t> stream;
            std::uint32_t direction = 0;
            for (const auto& instruction : decoded->instructions) {
                using Operation = target::exchange::PlanOperation;
                // A separate control instruction acts at its end cycle, while controls attached to
                // a send act one cycle after that send starts.
                if (const auto* timed =
                        std::get_if<Operation::IncomingControl>(&instruction.operation.value)) {
                    add_control(t, phase, controls[t], instruction.end_cycle, timed->control);
                    continue;
                }
                const auto* send = std::get_if<Operation::Send>(&instruction.operation.value);
                if (send == nullptr) {
                    if (std::holds_alternative<Operation::Unknown>(instruction.operation.value))
                        fault("tile {} phase {}: unknown exchange word", t, phase.index());
                    continue;
                }
                for (const auto& control : send->controls)
                    add_control(t, phase, controls[t], instruction.start_cycle + 1, control);
                using Encoding = target::exchange::SendEncoding;
                // Such a send puts no word out; it is there for its timing and its controls, which
                // are already recorded above.
                if (send->send_control == std::optional<std::uint8_t>(0)) continue;
                if (send->send_control && (*send->send_control & 4u) != 0) {
                    fault("tile {} phase {}: the replay has no model of paired sends", t,
                          phase.index());
                    continue;
                }
                // These encodings give an absolute address in words and a new direction. The
                // others continue the stream and keep the direction last set.
                if (send->encoding == Encoding::Explicit || send->encoding == Encoding::PicPair) {
                    stream = send->raw_operand * 4;
                    direction = *send->send_control;
                } else if (send->encoding == Encoding::Offset) {
                    // The offset counts from the end of the previous send: a stream that started
                    // at 0x10000 and sent 4 words stands at 0x10010, and an offset of 2 moves it
                    // to 0x10018.
                    if (stream) *stream += send->raw_operand * 4;
                }
                if (!stream) {
                    fault("tile {} phase {}: a send continues no stream", t, phase.index());
                    continue;
                }
                // One word leaves per cycle, so word w goes out w cycles after the start. The
                // resulting list is in cycle order, as the search in receive() needs.
                for (std::uint32_t w = 0; w < send->words; ++w) {
                    outgoing[t].push_back({instruction.start_cycle + w, *stream, direction});
                    *stream += 4;
                }
            }
        }

        // Every delivery reads the senders' memory as the phase found it.
        struct Delivery {
            std::size_t tile = 0;
            std::uint32_t address = 0;
            std::array<Tag, 4> tags{};
        };
        // Writes are held back until each receiver has been worked out. Storing them at once would
        // let a tile pass on a word it received in this same phase.
        std::vector<Delivery> deliveries;
        // Kept by sender, so a word that several tiles receive is blamed on the tile whose memory
        // was unwritten, in a single fault.
        std::map<std::size_t, Unwritten> unwritten;
        for (std::size_t r = 0; r < tiles; ++r) {
            if (controls[r].empty()) continue;
            receive(phase, r, incoming_base[r], controls[r], outgoing, deliveries, unwritten);
        }
        for (const auto& [sender, read] : unwritten)
            if (read.count != 0)
                fault("tile {} phase {}: sends {} bytes nothing wrote; first at {:#x}", sender,
                      phase.index(), read.count, read.first);
        // Unwritten bytes are delivered as unwritten, so a kernel that reads them on the receiving
        // tile is reported as well.
        for (const Delivery& delivery : deliveries)
            for (std::uint32_t b = 0; b < 4; ++b)
                memory_.at(delivery.tile).set(delivery.address + b, delivery.tags[b]);
        report_.exchanged_words += deliveries.size();
    }

    void add_control(std::size_t tile, low::ExchangePhaseId phase, std::vector<Control>& controls,
                     std::uint32_t cycle, const target::exchange::IncomingControl& control) {
        using Stream = target::exchange::IncomingControlStream;
        // For a pointer write the low 18 bits are the value and bit 18 marks a paired receive,
        // which is refused. For the multiplexer the value is the low 13 bits and the mark is bit
        // 13.
        if (control.stream == Stream::Pic) {
            if ((control.value >> 18) & 1u) {
                fault("tile {} phase {}: the replay has no model of paired receives", tile,
                      phase.index());
                return;
            }
            controls.push_back({cycle, true, control.value & 0x3ffffu});
        } else {
            if ((control.value >> 13) & 1u) {
                fault("tile {} phase {}: the replay has no model of paired receives", tile,
                      phase.index());
                return;
            }
            controls.push_back({cycle, false, control.value & 0x1fffu});
        }
    }

    template <class Delivery>
    void receive(low::ExchangePhaseId phase, std::size_t r, std::uint32_t incoming_base,
                 std::vector<Control> controls, const std::vector<std::vector<Outgoing>>& outgoing,
                 std::vector<Delivery>& deliveries, std::map<std::size_t, Unwritten>& unwritten) {
        // Controls from separate instructions and from sends are collected in program order, not
        // cycle order. The stable sort keeps that order for controls in the same cycle.
        std::stable_sort(controls.begin(), controls.end(),
                         [](const Control& a, const Control& b) { return a.cycle < b.cycle; });
        const std::uint32_t receiver = physical_.at(r);
        // A multiplexer value that selects no sender: it closes the open window without starting a
        // new one.
        constexpr std::uint32_t NEUTRAL = 0x640;
        // Multiplexer windows: from a source switch to the next switch.
        struct Window {
            // The span of cycles in which the receiver listens to one sender, half open. An end of
            // UINT32_MAX means no later switch has closed it yet.
            std::uint32_t start = 0;
            std::uint32_t end = 0;
            std::uint32_t source = 0;
            std::optional<std::uint32_t> pointer;
            std::vector<std::pair<std::uint32_t, std::pair<std::size_t, std::uint32_t>>> words;
        };
        std::vector<Window> windows;
        std::vector<const Control*> pointers;
        for (const Control& control : controls) {
            if (control.pointer) {
                pointers.push_back(&control);
                continue;
            }
            // Each switch ends the window before it. Switching to A at 100, to B at 140 and to
            // neutral at 160 gives [100, 140) for A and [140, 160) for B.
            if (!windows.empty() && windows.back().end == UINT32_MAX)
                windows.back().end = control.cycle;
            if (control.value != NEUTRAL)
                windows.push_back({control.cycle, UINT32_MAX, control.value, {}, {}});
        }
        // A pointer write belongs to the window whose data it addresses: it
        // takes effect 51 or 52 cycles, plus the receiver's row term, after
        // the source switch.
        const std::uint32_t row_term = 2 * (receiver / 64);
        // For physical receiver 130 the row term is 2*(130/64) = 4, so a window that starts at
        // cycle 100 takes the pointer write of cycle 155 or 156. A write outside such a pair of
        // cycles belongs to no window and is a fault.
        for (const Control* pointer : pointers) {
            const auto window = std::find_if(windows.begin(), windows.end(), [&](const Window& w) {
                return pointer->cycle >= w.start + row_term + 51 &&
                       pointer->cycle <= w.start + row_term + 52;
            });
            // A second pointer write for one window is refused as well, since just one address can
            // apply to its words.
            if (window == windows.end() || window->pointer) {
                fault("tile {} phase {}: pointer write at cycle {} addresses no receive", r,
                      phase.index(), pointer->cycle);
                continue;
            }
            // Pointer values count words from the tile's incoming base.
            window->pointer = incoming_base + pointer->value * 4;
        }
        for (Window& window : windows) {
            // Sources are physical numbers. A source that is none of the program's tiles, or the
            // receiver itself, brings in no words.
            const auto sender = tile_of_.find(window.source);
            if (sender == tile_of_.end() || sender->second == r) continue;
            // From the cycle a word leaves to the cycle it passes the receiver's multiplexer. With
            // a latency of 30, a window from cycle 100 takes words sent from cycle 70 on.
            const std::int64_t latency = target::time_to_mux(window.source, receiver) + 1;
            const std::uint32_t direction = target::direction(window.source, receiver);
            // Words leave one per cycle, in cycle order.
            const std::vector<Outgoing>& sent = outgoing.at(sender->second);
            const auto first = std::lower_bound(
                sent.begin(), sent.end(), static_cast<std::int64_t>(window.start) - latency,
                [](const Outgoing& word, std::int64_t cycle) { return word.cycle < cycle; });
            for (auto word = first; word != sent.end(); ++word) {
                const std::int64_t arrival = static_cast<std::int64_t>(word->cycle) + latency;
                // The words are in cycle order, so the first one that arrives at or after the
                // window's end finishes the search.
                if (arrival >= window.end) break;
                // A word sent the other way never passes this receiver, even if the timing fits.
                if (word->direction != 3 && word->direction != direction) continue;
                window.words.push_back(
                    {static_cast<std::uint32_t>(arrival), {sender->second, word->address}});
            }
        }
        // The write address carries on from window to window: one without a pointer write of its
        // own continues right after the last word stored. Windows are therefore gone through in
        // time order.
        std::optional<std::uint32_t> next;
        for (const Window& window : windows) {
            if (window.pointer) next = window.pointer;
            if (window.words.empty()) continue;
            if (!next) {
                fault("tile {} phase {}: words from {} arrive before any pointer write", r,
                      phase.index(), window.source);
                continue;
            }
            for (const auto& [arrival, word] : window.words) {
                Delivery delivery;
                delivery.tile = r;
                delivery.address = *next;
                for (std::uint32_t b = 0; b < 4; ++b) {
                    // Reads the sender's memory as it was before the phase, because no delivery
                    // has been stored yet.
                    delivery.tags[b] = memory_.at(word.first).get(word.second + b);
                    unwritten[word.first].note(delivery.tags[b], word.second + b);
                }
                deliveries.push_back(delivery);
                *next += 4;
            }
        }
    }

    const Road& road_;
    target::Topology topology_;
    std::vector<std::uint32_t> physical_;
    std::map<std::uint32_t, std::size_t> tile_of_;
    std::map<MidValueId, ValueLink> links_;
    std::map<MidValueId, const MidOperation*> producers_;
    std::map<Instance, std::uint32_t> instance_ids_;
    // The reverse of instance_ids_: entry n - 1 is the instance with number n. Entries are only
    // appended, so tags already in memory keep their meaning.
    std::vector<Instance> instances_;
    // The inner extent of the GEMM that produces each instance.
    std::map<Identity, std::uint32_t> inner_;
    // One memory per tile, sized once in the constructor.
    std::vector<TileMemory> memory_;
    // Operands hold pointers to these lists, so the container must keep its elements in place when
    // it grows, as std::map does.
    std::map<low::ShardView, std::optional<std::vector<Element>>> elements_;
    // Changed in place while the replay runs, since each merge moves its task's block on. The list
    // itself does not grow after the constructor.
    std::vector<AttentionTask> attention_tasks_;
    std::map<low::LowShardId, std::size_t> task_of_scratch_;
    Report report_;
};

}  // namespace detail

// Replays the road's tile programs and reports what went wrong, with the
// first unwritten read the lowered program's own check finds.
inline Report replay(const Road& road) {
    Report report = detail::Replay(road).run();
    // A second opinion from the lowered program alone. Its fault goes in front of the replayed
    // ones, so it is the first that a failing test prints, and it counts towards clean() like the
    // others.
    if (const auto fault = low::find_unwritten_read(road.program)) {
        report.faults.insert(report.faults.begin(),
                             fmt::format("program check: {}", support::debug_form(*fault)));
        ++report.fault_count;
    }
    return report;
}

// ---- workloads down the road, for the replay tests -------------------------------

// A graph with the configuration it is compiled under.
struct Workload {
    // Shown in failure messages and sweep output, so it should say enough to find the workload
    // again, for instance by its seed.
    std::string name;
    ComputeGraph graph;
    // Starts with a stand-alone value because the final configuration names inputs by ValueId, and
    // these exist only once the graph has been built. Builders fill in the graph first and assign
    // this afterwards.
    config::PipelineConfig config{1};
};

inline TensorFormat f16_format(Layout layout) {
    return {Precision::f16(), std::move(layout)};
}

inline Layout linear(std::uint16_t tiles, std::uint32_t grain) {
    return Layout::row_major(TensorTiling::linear(tiles, grain));
}

inline std::string faults_of(const Report& report) {
    return fmt::format("{} faults:\n  {}", report.fault_count, fmt::join(report.faults, "\n  "));
}

inline Road road_of(const Workload& workload) {
    auto road = run_road(workload.graph, workload.config);
    // The failure does not stop the test, and an empty Road comes back. Callers that index into
    // the result should first assert on it, for example on the number of tile programs.
    if (!road)
        ADD_FAILURE() << workload.name << " stops at " << road.error().stage << ": "
                      << road.error().error;
    return road ? std::move(*road) : Road{};
}

// The outcome of one random road: where it stopped, or the replay's faults.
inline std::string outcome(const Workload& workload) {
    // sweep() reads this text: it looks for "clean" or "stops" at the start and groups stops by
    // what comes before the first colon. The wording is therefore part of the contract between the
    // two.
    const auto road = run_road(workload.graph, workload.config);
    if (!road) return fmt::format("stops at {}: {}", road.error().stage, road.error().error);
    const Report report = replay(*road);
    if (!report.clean()) return fmt::format("replay: {}", faults_of(report));
    return fmt::format("clean: {} kernels, {} copies, {} words, {} outputs", report.kernel_runs,
                       report.copies, report.exchanged_words, report.checked_output_elements);
}

// How one of plan search's finalists went down the road: where it stopped, or
// what its replay found.
struct FinalistOutcome {
    // When this is set the report is empty and counts as clean by itself, which is why clean() has
    // to test both.
    std::optional<RoadStop> stop;
    Report report;

    [[nodiscard]] bool clean() const { return !stop && report.clean(); }
};

// Sends each of plan search's best `count` plans, best first, down the rest of
// the road and replays it; plan search's refusal of the graph is the error.
inline std::expected<std::vector<FinalistOutcome>, RoadStop> replay_finalists(
    const ComputeGraph& graph, const config::PipelineConfig& config, std::size_t count = 8) {
    auto finalists = mid::lower_finalists(graph, config, cost::TavrCostModel{}, count);
    // Only a refusal by plan search becomes the error. A finalist that stops at a later stage is
    // an outcome of its own, so the others are still replayed.
    if (!finalists)
        return std::unexpected(RoadStop{"plan", support::debug_form(finalists.error())});
    std::vector<FinalistOutcome> outcomes;
    for (MidGraph& planned : *finalists) {
        // Takes the plan out of the list, so each finalist can be sent down the road once.
        const auto road = run_planned_road(std::move(planned), config);
        outcomes.push_back(road ? FinalistOutcome{std::nullopt, replay(*road)}
                                : FinalistOutcome{road.error(), {}});
    }
    return outcomes;
}

// Runs `group` seeds of a sweep: every road that reaches its tile programs
// must replay clean; how many stop, and where, is printed.
inline void sweep(const std::function<Workload(std::uint64_t)>& make, std::uint64_t first,
                  std::uint64_t group, std::size_t at_least) {
    std::map<std::string, std::size_t> stops;
    std::size_t clean = 0;
    for (std::uint64_t seed = first; seed < first + group; ++seed) {
        const Workload workload = make(seed);
        const std::string result = outcome(workload);
        if (result.starts_with("clean")) {
            ++clean;
        } else if (result.starts_with("stops")) {
            // The key is the text before the first colon, such as "stops at place", so stops with
            // different details are counted together by stage.
            ++stops[result.substr(0, result.find(':'))];
            fmt::print("{}: {}\n", workload.name, result);
        } else {
            // Neither clean nor stopped means replay faults. The failure is recorded and the sweep
            // goes on with the next seed.
            ADD_FAILURE() << workload.name << ": " << result;
        }
    }
    fmt::print("{} of {} roads replayed; stopped: {}\n", clean, group, stops);
    // Stopped roads do not fail the sweep one by one. This lower bound keeps it from passing when
    // nearly nothing reaches the replay.
    EXPECT_GE(clean, at_least) << "too few roads reach their tile programs";
}

// A random input layout for `value` of `shape` over `tiles`: automatic,
// linear in a random grain, or rows over the tiles where they divide.
inline config::PipelineConfig with_random_layout(config::PipelineConfig config, ValueId value,
                                                 const TensorShape& shape, std::uint16_t tiles,
                                                 std::mt19937_64& draw) {
    constexpr std::uint32_t grains[] = {1, 2, 4, 8, 16};
    // The grain is drawn only in the second case, so the number of draws depends on the choice.
    // Reordering the cases or adding one changes what each seed produces.
    switch (draw() % 3) {
        case 0:
            return std::move(config).with_automatic_input(value, Precision::f16());
        case 1:
            return std::move(config).with_input(value,
                                                f16_format(linear(tiles, grains[draw() % 5])));
        default:
            // Needs a shape of at least two axes. 48 rows over 16 tiles are sharded by rows, while
            // over 32 tiles the input falls back to the automatic layout.
            if (shape[shape.rank() - 2] % tiles == 0)
                return std::move(config).with_input(value, f16_format(Layout::row_sharded(tiles)));
            return std::move(config).with_automatic_input(value, Precision::f16());
    }
}

// ---- random replays of every finalist --------------------------------------------

// The seeds a random replay runs: its own range, or "first:count" from
// ZELK_REPLAY_SEEDS, to run many more by hand.
struct SeedRange {
    // The first seed and how many follow it, not a first and a last one.
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

inline SeedRange replay_seeds(SeedRange own) {
    const char* text = std::getenv("ZELK_REPLAY_SEEDS");
    // An unset and an empty variable both mean the test's own range; anything else must parse in
    // full.
    if (text == nullptr || *text == '\0') return own;
    const std::string_view spec(text);
    const std::size_t colon = spec.find(':');
    SeedRange range;
    const char* const end = spec.data() + spec.size();
    if (colon != std::string_view::npos) {
        const char* const count_start = spec.data() + colon + 1;
        const auto first = std::from_chars(spec.data(), spec.data() + colon, range.first);
        const auto count = std::from_chars(count_start, end, range.count);
        // Both numbers must fill their side of the colon completely. "500:2000" gives 2000 seeds
        // from 500 on, while "500:", "5x:10" and "5:10 " are refused.
        if (first.ptr == spec.data() + colon && first.ec == std::errc() && count.ptr == end &&
            count.ec == std::errc() && count_start != end)
            return range;
    }
    // A mistyped value fails the test instead of quietly running other seeds than the ones asked
    // for.
    ADD_FAILURE() << "ZELK_REPLAY_SEEDS is \"" << spec << "\", not first:count";
    return own;
}

// The layouts a caller can fix, each over `tiles` tiles with one of its
// arguments (row blocks, grains); `call` prints it from the tiles ({0}) and
// the argument ({1}).
struct LayoutKind {
    // A format string with the tile count as {0} and the argument as {1}. It may use them in
    // another order or leave one out.
    const char* call;
    Layout (*make)(std::uint16_t tiles, std::uint32_t argument);
    // Must not be empty, because draw_fixed_layout picks from it by remainder. Kinds that take no
    // argument list a single 0, which their function ignores.
    std::vector<std::uint32_t> arguments;
};

inline const LayoutKind layout_kinds[] = {
    {"row_sharded({0})",
     [](std::uint16_t tiles, std::uint32_t) { return Layout::row_sharded(tiles); },
     {0}},
    {"block_major_matrix({1}, {0})",
     [](std::uint16_t tiles, std::uint32_t row_block) {
         // The argument is narrowed to 16 bits here, so the row blocks listed for this kind have
         // to stay below 65536.
         return Layout::block_major_matrix(static_cast<std::uint16_t>(row_block), tiles);
     },
     {16, 32, 64, 128, 256}},
    {"amp_output({0})",
     [](std::uint16_t tiles, std::uint32_t) { return Layout::amp_output(tiles); },
     {0}},
    {"amp_left_result({0})",
     [](std::uint16_t tiles, std::uint32_t) { return Layout::amp_left_result(tiles); },
     {0}},
    {"logical_linear({0}, {1})",
     [](std::uint16_t tiles, std::uint32_t grain) { return Layout::logical_linear(tiles, grain); },
     {1, 2, 3, 4, 8, 16, 64}},
};

// A fixed input layout and how to write it.
struct FixedLayout {
    std::string call;
    Layout layout;
};

// A layout of `kinds` over 1 to `tiles` tiles, drawn again until it resolves
// for `shape` (the last draw stands after 64 tries: plan search refuses it).
inline FixedLayout draw_fixed_layout(std::span<const LayoutKind> kinds, const TensorShape& shape,
                                     std::uint16_t tiles, std::mt19937_64& draw) {
    FixedLayout fixed;
    for (std::uint32_t attempt = 0; attempt < 64; ++attempt) {
        const LayoutKind& kind = kinds[draw() % kinds.size()];
        // Between 1 and `tiles`, both included; `tiles` must not be 0. Three draws are made per
        // attempt, for the kind, the tiles and the argument.
        const auto input_tiles = static_cast<std::uint16_t>(1 + draw() % tiles);
        const std::uint32_t argument = kind.arguments[draw() % kind.arguments.size()];
        fixed = {fmt::format(fmt::runtime(kind.call), input_tiles, argument),
                 kind.make(input_tiles, argument)};
        // Many draws do not suit the shape. Trying again here keeps most random graphs from being
        // refused before they test anything.
        if (fixed.layout.resolve(shape)) break;
    }
    return fixed;
}

// A finalist that stopped after plan search for a reason other than design.
struct ListedStop {
    // The graph, the finalist's rank with 0 for the best plan, and the reason: enough to run the
    // same case again.
    std::string graph;
    std::size_t finalist = 0;
    RoadStop stop;
};

// How the finalists of a random replay's graphs went: a replay fault fails
// the test at once; stops other than kernel binding's by design are kept for
// the test to judge.
struct FinalistTally {
    // Each finalist falls into exactly one group, so finalists equals clean + by_design +
    // stops.size() + faulty. A refused graph counts in graphs and refused and adds no finalists.
    std::size_t graphs = 0;
    std::size_t refused = 0;
    std::size_t finalists = 0;
    std::size_t clean = 0;
    std::size_t by_design = 0;
    std::size_t faulty = 0;
    std::vector<ListedStop> stops;

    void add(const std::string& graph,
             const std::expected<std::vector<FinalistOutcome>, RoadStop>& outcomes) {
        ++graphs;
        if (!outcomes) {
            // Plan search may refuse a random graph; that is counted and does not fail the test.
            ++refused;
            return;
        }
        for (std::size_t i = 0; i < outcomes->size(); ++i) {
            const FinalistOutcome& finalist = (*outcomes)[i];
            ++finalists;
            // The order of the tests matters: once clean finalists and both kinds of stop are
            // dealt with, what is left reached the replay and has faults.
            if (finalist.clean()) {
                ++clean;
            } else if (finalist.stop && finalist.stop->by_design()) {
                ++by_design;
            } else if (finalist.stop) {
                // Not failed here. The test looks through this list afterwards and decides which
                // stops it accepts.
                stops.push_back({graph, i, *finalist.stop});
            } else {
                ++faulty;
                ADD_FAILURE() << graph << ", finalist " << i << ": " << finalist.report.fault_count
                              << " faults, first "
                              << (finalist.report.faults.empty() ? std::string()
                                                                 : finalist.report.faults.front());
            }
        }
    }

    // Totals first, then a line for each stop that was not by design. Replay faults are missing
    // from the list because add() has reported them already.
    void print() const {
        fmt::print(
            "{} graphs, {} refused by plan search; {} finalists: {} clean, {} stopped by "
            "design, {} stopped otherwise, {} with replay faults\n",
            graphs, refused, finalists, clean, by_design, stops.size(), faulty);
        for (const ListedStop& listed : stops)
            fmt::print("  {}, finalist {} stops at {}: {}\n", listed.graph, listed.finalist,
                       listed.stop.stage, listed.stop.error);
    }
};

}  // namespace zelk::codegen::tile::replay
