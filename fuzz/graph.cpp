// The graph builder driven by a byte string: each step is one builder call
// (inputs of drawn shapes, operators, value sequences, repeats with their
// bodies), then the outputs are set. Every call must either extend the graph
// or fail and leave it as it was.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fuzz/input.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"

namespace {

using namespace zelk::codegen;
using zelk::fuzz::Input;

// What the builder promises to keep on failure.
struct Snapshot {
    // The fields own their contents, so a snapshot does not follow later changes to the graph. A
    // new piece of builder state is covered only once it has both a field here and an initializer
    // in the constructor.
    std::vector<GraphInput> inputs;
    std::vector<ValueSequence> sequences;
    std::vector<Operation> operations;
    std::vector<ValueId> outputs;
    std::map<ValueId, TensorShape> shapes;

    explicit Snapshot(const ComputeGraph& graph)
        : inputs(graph.inputs()),
          sequences(graph.sequences()),
          operations(graph.operations()),
          outputs(graph.outputs()),
          shapes(graph.value_shapes()) {}

    // The defaulted comparison goes member by member, so a field added above is compared without
    // further edits.
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Aborting turns a broken promise into a crash the fuzzer can record; a builder call that merely
// fails is not reported here.
void require(bool condition, const char* what) {
    if (condition) return;
    fmt::print(stderr, "graph fuzz: {}\n", what);
    std::abort();
}

// Draws a rank from 0 to 4, so an empty shape is possible. Each extent is either a free count or a
// power of two from 1 to 128 (a draw of 3 gives 8), which lets separately drawn shapes agree often
// enough for operators to accept them.
TensorShape shape(Input& in) {
    std::vector<std::uint32_t> extents(in.below(5));
    for (std::uint32_t& extent : extents) extent = in.flag() ? in.count() : 1u << in.below(8);
    return TensorShape(std::move(extents));
}

// A value the graph handed out, or now and then one it never did.
ValueId value(Input& in, const std::vector<ValueId>& known) {
    // The empty test also protects the indexed draw below, which needs at least one element.
    // Nothing stops a made-up identifier from matching a real one, so callers must not assume that
    // the call will fail.
    if (known.empty() || in.below(16) == 0) return ValueId(in.count());
    return known[in.below(static_cast<std::uint32_t>(known.size()))];
}

// Up to three entries, drawn independently: the list may be empty, repeat a value or hold a
// made-up identifier.
std::vector<ValueId> values(Input& in, const std::vector<ValueId>& known) {
    std::vector<ValueId> list(in.below(4));
    for (ValueId& entry : list) entry = value(in, known);
    return list;
}

// Names are either empty or the same "v", so repeated names are the normal case for the builder.
std::string name(Input& in) { return in.below(8) == 0 ? std::string() : "v"; }

// One byte supplies both options: bit 0 the first, bit 1 the second, the rest ignored. 0x03 sets
// both and 0x04 sets neither.
GemmOptions gemm_options(Input& in) {
    const std::uint8_t bits = in.byte();
    return GemmOptions{(bits & 1) != 0, (bits & 2) != 0};
}

// The body of a repeat: GEMMs and additions over its arguments and its own
// results, then the yields.
RepeatBody body(Input& in) {
    // Creating the callback draws nothing; the bytes are read when the builder invokes it. It
    // holds the input by reference, so the Input must outlive the repeat call.
    return [&in](RegionBuilder& builder,
                 const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
        // This list is local to the body, so results made inside the region do not join the outer
        // list in run().
        std::vector<ValueId> known = arguments.carried;
        known.insert(known.end(), arguments.invariants.begin(), arguments.invariants.end());
        known.insert(known.end(), arguments.iterated.begin(), arguments.iterated.end());
        const std::uint32_t steps = in.below(4);
        for (std::uint32_t step = 0; step < steps; ++step) {
            // Operands get their own statements because C++ leaves the evaluation order of
            // function arguments unspecified, and the draws must come in a fixed order.
            const ValueId left = value(in, known);
            const ValueId right = value(in, known);
            const bool gemm = in.flag();
            const auto result = gemm ? builder.gemm_with_options(left, right, gemm_options(in))
                                     : builder.add(left, right);
            // After a failed operation the body either hands the error back or carries on as if
            // the step had not happened, so a region can also be completed after an error inside
            // it.
            if (result) {
                known.push_back(*result);
            } else if (in.flag()) {
                return std::unexpected(result.error());
            }
        }
        // Mostly one yield per carried value; sometimes one more or one fewer.
        std::size_t count = arguments.carried.size();
        // With two carried values, a skew of 0 yields three, 1 yields one and anything else yields
        // two. The count is unsigned, so the guard keeps zero from wrapping to a huge loop bound.
        const std::uint32_t skew = in.below(8);
        if (skew == 0) ++count;
        if (skew == 1 && count > 0) --count;
        std::vector<ValueId> yields;
        for (std::size_t yield = 0; yield < count; ++yield) yields.push_back(value(in, known));
        return yields;
    };
}

void run(Input& in) {
    ComputeGraph graph;
    std::vector<ValueId> known;
    std::vector<ValueSequenceId> sequences;
    while (!in.empty()) {
        // Taken before the step draws or calls anything, so it is the state a failed call has to
        // leave behind.
        const Snapshot before(graph);
        bool failed = false;
        // Shared ending for the calls that return a single value: success makes the value
        // available to later steps, and failure formats the error and requests the snapshot
        // comparison below.
        const auto take = [&](const std::expected<ValueId, GraphError>& result) {
            if (result) {
                require(graph.value_shape(*result) != nullptr, "a new value has a shape");
                known.push_back(*result);
            } else {
                (void)fmt::format("{} {:?}", result.error(), result.error());
                failed = true;
            }
        };
        // Draws 0 to 8 have their own cases, and 9 falls to the default, which sets the outputs.
        const std::uint32_t step = in.below(10);
        switch (step) {
            case 0:
            case 1: {
                // Reads stay in statement order: an input replays the same on every compiler.
                std::string label = name(in);
                TensorShape extents = shape(in);
                take(step == 0 ? graph.host_input(std::move(label), std::move(extents))
                               : graph.parameter(std::move(label), std::move(extents)));
                break;
            }
            case 2: {
                const ValueId left = value(in, known);
                const ValueId right = value(in, known);
                // The options are the only draw inside this call, so the order of reads stays
                // fixed.
                take(graph.gemm_with_options(left, right, gemm_options(in)));
                break;
            }
            case 3:
                take(graph.gelu(value(in, known)));
                break;
            case 4: {
                const ValueId left = value(in, known);
                const ValueId right = value(in, known);
                take(graph.add(left, right));
                break;
            }
            case 5: {
                const ValueId input = value(in, known);
                take(graph.split_heads(input, in.count()));
                break;
            }
            case 6: {
                const ValueId query = value(in, known);
                const ValueId key = value(in, known);
                const ValueId val = value(in, known);
                AttentionOptions options;
                options.causal = in.flag();
                // The scale is built from raw bits, so any 32-bit pattern can reach the builder.
                // Without the flag it keeps its default.
                if (in.flag()) options.scale = AttentionScale{AttentionScale::ValueBits{in.u32()}};
                take(graph.flash_attention_with_options(query, key, val, options));
                break;
            }
            case 7: {
                std::string label = name(in);
                // A sequence has its own identifier type, so it bypasses take() and goes into the
                // list that repeats draw from.
                const auto result = graph.value_sequence(std::move(label), values(in, known));
                if (result) {
                    sequences.push_back(*result);
                } else {
                    failed = true;
                }
                break;
            }
            case 8: {
                // Zero repetitions can be drawn, and the builder must either accept that or fail
                // without a trace.
                const std::uint32_t count = in.flag() ? in.count() : in.below(4);
                std::vector<ValueId> carried = values(in, known);
                std::vector<ValueId> invariants = values(in, known);
                std::vector<ValueSequenceId> iterated(in.below(3));
                for (ValueSequenceId& sequence : iterated)
                    sequence = sequences.empty() || in.below(8) == 0
                                   ? ValueSequenceId(in.count())
                                   : sequences[in.below(static_cast<std::uint32_t>(sequences.size()))];
                // The other arguments are already drawn, and body(in) only builds the callback, so
                // the body's reads come after them whatever the argument order. The callback uses
                // the same input, so a repeat consumes a varying number of bytes.
                const auto result = graph.repeat(count, std::move(carried), std::move(invariants),
                                                 std::move(iterated), body(in));
                if (result) {
                    // A repeat can return several values, and all of them become operands for
                    // later steps.
                    known.insert(known.end(), result->begin(), result->end());
                } else {
                    // The identifiers a failed repeat took stay taken; nothing else changes.
                    failed = true;
                }
                break;
            }
            default: {
                // Outputs can be set in the middle of a run, and building goes on afterwards, so
                // later steps also meet a graph that already has outputs.
                const auto result = graph.set_outputs(values(in, known));
                if (!result) failed = true;
                break;
            }
        }
        // Only failures are compared. The check sits after the switch so that one comparison
        // serves all the cases, and a new case has to set the flag to be covered.
        if (failed) require(Snapshot(graph) == before, "a failed call leaves the graph as it was");
    }
    (void)graph.set_outputs(values(in, known));
    // Formatting each recorded operation exercises the printer on whatever graph resulted, whether
    // or not the last outputs were accepted.
    for (const Operation& operation : graph.operations()) (void)fmt::format("{}", operation);
}

}  // namespace

// The graph is local to run(), so inputs executed in one process share no builder state through
// this file and each replays on its own.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    run(in);
    return 0;
}
