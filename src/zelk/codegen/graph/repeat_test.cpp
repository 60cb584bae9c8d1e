/*
 * Tests how ComputeGraph builds repeats and the value sequences they iterate. A test usually
 * starts from WeightLoop, calls repeat with a body that records or uses the arguments it is given,
 * and then checks the returned value ids, the appended operation and its stored body region. Ids
 * come from counters that the top level and the bodies share, so the expected numbers depend on
 * the exact order of the calls before them. Refusal tests compare the whole error value, and
 * several then add one more input to see which ids were used up.
 */
#include "zelk/codegen/graph/repeat.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/graph/test_printing.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen {
namespace {

template <class T>
T value_of(std::expected<T, GraphError> result) {
    EXPECT_TRUE(result.has_value()) << fmt::format("{:?}", result.error());
    return *std::move(result);
}

using Yields = std::expected<std::vector<ValueId>, GraphError>;

// A body that multiplies the carried value by the iterated one and yields the product.
Yields multiply_carried_by_iterated(RegionBuilder& body, const RepeatArguments& arguments) {
    // [4, 8] times [8, 8] gives [4, 8] again, so the product has the shape the carried value needs
    // for the next iteration.
    return std::vector<ValueId>{ZELK_TRY(body.gemm(arguments.carried[0], arguments.iterated[0]))};
}

// Serves as the body where repeat must refuse its arguments first. Running it records a test
// failure, and the empty yields merely let the lambda return.
RepeatBody never_called() {
    return [](RegionBuilder&, const RepeatArguments&) -> Yields {
        ADD_FAILURE() << "the body must not run";
        return std::vector<ValueId>{};
    };
}

// A graph with the ids most tests count from: x is value 0, w0 is 1, w1 is 2, and the sequence
// takes no value id. Members are initialised in declaration order, so `graph` has to stay first,
// and reordering the ValueId members would renumber them.
struct WeightLoop {
    ComputeGraph graph;
    ValueId x, w0, w1;
    ValueSequenceId weights;

    WeightLoop()
        : x(value_of(graph.host_input("x", {4, 8}))),
          w0(value_of(graph.parameter("w0", {8, 8}))),
          w1(value_of(graph.parameter("w1", {8, 8}))),
          weights(value_of(graph.value_sequence("weights", {w0, w1}))) {}
};

// Values 0 to 2 already exist, so the carried argument gets 3, the iterated one 4, the body's
// product 5 and the repeat's result 6. Operation ids follow the same pattern: the body's GEMM
// takes 0 before the repeat itself takes 1.
TEST(Repeat, TakesArgumentsThenBodyThenRepeatIdentifiers) {
    WeightLoop loop;
    RepeatArguments seen;
    const std::vector<ValueId> results = value_of(loop.graph.repeat(
        2, {loop.x}, {}, {loop.weights}, [&](RegionBuilder& body, const RepeatArguments& args) {
            seen = args;
            return multiply_carried_by_iterated(body, args);
        }));

    EXPECT_EQ(seen, (RepeatArguments{{ValueId(3)}, {}, {ValueId(4)}}));
    EXPECT_EQ(results, std::vector<ValueId>{ValueId(6)});
    EXPECT_EQ(*loop.graph.value_shape(ValueId(6)), (TensorShape{4, 8}));
    ASSERT_EQ(loop.graph.operations().size(), 1u);
    const Operation& operation = loop.graph.operations()[0];
    EXPECT_EQ(operation.id, OperationId(1));
    // The weights are absent from the inputs, because iterated values are reached through the
    // sequence ids kept in Repeat.
    EXPECT_EQ(operation.inputs, std::vector<ValueId>{loop.x});
    EXPECT_EQ(operation.results, std::vector<ValueId>{ValueId(6)});

    const Region body{{ValueId(3), ValueId(4)},
                      {Operation{OperationId(0),
                                 {ValueId(3), ValueId(4)},
                                 {ValueId(5)},
                                 OperationKind{OperationKind::Gemm{}}}},
                      {ValueId(5)},
                      {{ValueId(3), {4, 8}}, {ValueId(4), {8, 8}}, {ValueId(5), {4, 8}}}};
    EXPECT_EQ(operation.kind, OperationKind{(Repeat{2, 1, 0, {loop.weights}, body})});
    // Body values stay inside the body.
    EXPECT_EQ(loop.graph.value_shape(ValueId(5)), nullptr);
    EXPECT_EQ(loop.graph.gelu(ValueId(5)).error(),
              GraphError{GraphError::UnknownValue{ValueId(5)}});
}

// With bias as value 3, the arguments are numbered 4 for the carried value, 5 for the invariant
// and 6 for the iterated one, whatever order the body uses them in.
TEST(Repeat, GroupsArgumentsAsCarriedInvariantIterated) {
    WeightLoop loop;
    const ValueId bias = value_of(loop.graph.parameter("bias", {4, 8}));
    RepeatArguments seen;
    const auto results = value_of(loop.graph.repeat(
        1, {loop.x}, {bias}, {loop.weights},
        [&](RegionBuilder& body, const RepeatArguments& args) -> Yields {
            seen = args;
            // The weight is square, so transposing it leaves the product at [4, 8]. A lost option
            // would not show in the shapes, only in the comparison of the stored GemmOptions
            // further down.
            const ValueId product = ZELK_TRY(body.gemm_with_options(
                args.carried[0], args.iterated[0], GemmOptions{.transpose_right = true}));
            return std::vector<ValueId>{ZELK_TRY(body.add(product, args.invariants[0]))};
        }));

    EXPECT_EQ(seen, (RepeatArguments{{ValueId(4)}, {ValueId(5)}, {ValueId(6)}}));
    // Body operations 0 and 1 with results 7 and 8, then the repeat: operation 2, result 9.
    EXPECT_EQ(results, std::vector<ValueId>{ValueId(9)});
    const Operation& operation = loop.graph.operations().back();
    EXPECT_EQ(operation.id, OperationId(2));
    // Carried inputs come before invariant ones in this flat list; the two counts in Repeat tell
    // where to split it.
    EXPECT_EQ(operation.inputs, (std::vector<ValueId>{loop.x, bias}));
    const Repeat* repeat = operation.kind.get_if<Repeat>();
    ASSERT_NE(repeat, nullptr);
    EXPECT_EQ(repeat->carried_inputs, 1u);
    EXPECT_EQ(repeat->invariant_inputs, 1u);
    EXPECT_EQ(repeat->iterated_inputs, std::vector<ValueSequenceId>{loop.weights});
    EXPECT_EQ(repeat->body.yields, std::vector<ValueId>{ValueId(8)});
    EXPECT_EQ(repeat->body.operations[0].kind,
              OperationKind{OperationKind::Gemm{GemmOptions{.transpose_right = true}}});
    EXPECT_EQ(repeat->body.operations[1].kind, OperationKind{OperationKind::Add{}});
}

// All but the last call break more than one rule, so the error returned shows which check runs
// first.
TEST(Repeat, ChecksCountThenValuesThenEachSequence) {
    WeightLoop loop;
    const ValueSequenceId empty = value_of(loop.graph.value_sequence("empty", {}));
    const ValueSequenceId missing(9);
    const ValueId unknown(40);
    const auto error = [&](std::uint32_t count, std::vector<ValueId> carried,
                           std::vector<ValueId> invariants, std::vector<ValueSequenceId> iterated) {
        return loop.graph
            .repeat(count, std::move(carried), std::move(invariants), std::move(iterated),
                    never_called())
            .error();
    };

    EXPECT_EQ(error(0, {unknown}, {unknown}, {missing}), GraphError{GraphError::EmptyRepeat{}});
    EXPECT_EQ(error(1, {unknown}, {}, {missing}), GraphError{GraphError::UnknownValue{unknown}});
    EXPECT_EQ(error(1, {loop.x}, {unknown}, {missing}),
              GraphError{GraphError::UnknownValue{unknown}});
    // Existence and length are checked for one sequence before the next is looked at: here the
    // missing one comes first, and in the call below the empty one does.
    EXPECT_EQ(error(1, {loop.x}, {}, {missing, empty}),
              GraphError{GraphError::UnknownSequence{missing}});
    EXPECT_EQ(error(1, {loop.x}, {}, {empty, missing}),
              (GraphError{GraphError::ShortSequence{empty, 0, 1}}));
    // ShortSequence carries the sequence, its length and the count asked for: two weights cannot
    // feed three iterations.
    EXPECT_EQ(error(3, {loop.x}, {}, {loop.weights}),
              (GraphError{GraphError::ShortSequence{loop.weights, 2, 3}}));

    // None of these took an identifier.
    EXPECT_EQ(value_of(loop.graph.host_input("next", {1})), ValueId(3));
    EXPECT_TRUE(loop.graph.operations().empty());
}

TEST(Repeat, RefusesAnOutsideValueBoundToTwoArguments) {
    WeightLoop loop;
    const ValueSequenceId holds_x = value_of(loop.graph.value_sequence("holds_x", {loop.x}));
    const ValueSequenceId w1_then_w0 =
        value_of(loop.graph.value_sequence("w1_then_w0", {loop.w1, loop.w0}));
    struct Case {
        std::uint32_t count;
        std::vector<ValueId> carried;
        std::vector<ValueId> invariants;
        std::vector<ValueSequenceId> iterated;
        // Position of the second binding, counting across carried, invariant and then iterated
        // arguments, with a sequence as one argument. For {x}, {w0, x} the repeated x is third, so
        // the index is 2.
        std::uint64_t index;
    };
    const std::vector<Case> refused{
        {1, {loop.x, loop.x}, {}, {}, 1},
        {1, {loop.x}, {loop.w0, loop.x}, {}, 2},
        {1, {}, {loop.w0, loop.w0}, {}, 1},
        {1, {loop.x}, {}, {holds_x}, 1},
        {1, {}, {}, {loop.weights, loop.weights}, 1},
        // Sequences sharing a member either loop reads.
        {2, {}, {}, {loop.weights, w1_then_w0}, 1},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(loop.graph.repeat(c.count, c.carried, c.invariants, c.iterated, never_called())
                      .error(),
                  GraphError{GraphError::SharedRepeatArgument{c.index}});
    }
    // None of these took an identifier.
    EXPECT_EQ(value_of(loop.graph.host_input("next", {1})), ValueId(3));

    // Members past the count are never read, so they may recur.
    const auto accepted = [](WeightLoop& in, std::uint32_t count,
                             std::vector<ValueSequenceId> iterated) {
        return in.graph.repeat(count, {}, {}, std::move(iterated),
                               [](RegionBuilder&, const RepeatArguments&) -> Yields {
                                   return std::vector<ValueId>{};
                               });
    };
    // One iteration reads w0 from the first sequence and w1 from the second, so the two do not
    // overlap. With count 2, as in the table above, both would read both weights.
    EXPECT_TRUE(accepted(loop, 1, {loop.weights, w1_then_w0}).has_value());
    // w1 has now been iterated in `loop`, and a member cannot be iterated again, so this case
    // needs a graph of its own.
    WeightLoop other;
    const ValueSequenceId twice =
        value_of(other.graph.value_sequence("w1_twice", {other.w1, other.w1}));
    EXPECT_TRUE(accepted(other, 1, {twice}).has_value());
}

// A member may be read by iteration only once per graph. The limit spans repetitions inside one
// sequence as well as earlier repeats.
TEST(Repeat, RefusesAMemberIteratedTwice) {
    const auto empty_body = [](RegionBuilder&, const RepeatArguments&) -> Yields {
        return std::vector<ValueId>{};
    };
    // Members index {w0, w1, p}; each sequence of `earlier` is iterated whole
    // by a repeat of its own before the refused one.
    struct Case {
        std::string name;
        std::vector<std::vector<int>> earlier;
        std::vector<int> members;
        std::uint32_t count;
        // Position in `members` of the first one already read. After {2, 0}, the sequence {1, 0}
        // starts with the unused w1 and fails on w0, at position 1.
        std::uint64_t position;
    };
    const std::vector<Case> cases = {
        {"p twice at the end", {}, {0, 2, 2}, 3, 2},
        {"p twice at the start", {}, {2, 2, 0}, 3, 1},
        {"a sequence a repeat already iterates", {{0, 1}}, {0, 1}, 2, 0},
        {"a member an earlier sequence reads", {{2, 0}}, {1, 0}, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new graph per case keeps members iterated in one case from counting against the next.
        WeightLoop loop;
        const ValueId p = value_of(loop.graph.parameter("p", {8, 8}));
        const std::vector<ValueId> values{loop.w0, loop.w1, p};
        // Makes a new sequence on each call, even for equal members, so the refusals follow from
        // the values read and not from the sequence id. Reusing the name "s" is allowed.
        const auto sequence_of = [&](const std::vector<int>& members) {
            std::vector<ValueId> chosen;
            for (const int member : members) chosen.push_back(values.at(member));
            return value_of(loop.graph.value_sequence("s", chosen));
        };
        for (const std::vector<int>& members : c.earlier) {
            const auto count = static_cast<std::uint32_t>(members.size());
            ASSERT_TRUE(
                loop.graph.repeat(count, {}, {}, {sequence_of(members)}, empty_body).has_value());
        }
        const ValueSequenceId refused = sequence_of(c.members);
        EXPECT_EQ(loop.graph.repeat(c.count, {}, {}, {refused}, never_called()).error(),
                  (GraphError{GraphError::IteratedTwice{refused, c.position}}));
    }
}

// A body must yield one value per carried input, each with that input's shape. A refused body
// leaves no operation behind.
TEST(Repeat, RefusesYieldsOfTheWrongNumberOrShape) {
    // Taking `auto` lets a lambda return either a plain vector or Yields, both of which convert to
    // the body's return type. Each call builds its own graph, where `other` is value 3.
    const auto refused = [](auto yields_of) {
        WeightLoop loop;
        const ValueId other = value_of(loop.graph.host_input("other", {4, 8}));
        const auto result =
            loop.graph.repeat(1, {loop.x}, {}, {loop.weights},
                              [&](RegionBuilder& body, const RepeatArguments& args) -> Yields {
                                  return yields_of(body, args, other);
                              });
        EXPECT_TRUE(loop.graph.operations().empty());
        return result.error();
    };

    EXPECT_EQ(refused([](RegionBuilder&, const RepeatArguments&, ValueId) {
                  return std::vector<ValueId>{};
              }),
              (GraphError{GraphError::YieldArity{1, 0}}));
    EXPECT_EQ(refused([](RegionBuilder&, const RepeatArguments& args, ValueId) {
                  return std::vector<ValueId>{args.carried[0], args.carried[0]};
              }),
              (GraphError{GraphError::YieldArity{1, 2}}));
    // An [8, 8] weight where the carried value is [4, 8].
    EXPECT_EQ(refused([](RegionBuilder&, const RepeatArguments& args, ValueId) {
                  return std::vector<ValueId>{args.iterated[0]};
              }),
              GraphError{GraphError::YieldShape{0}});
    // A top-level value of the right shape is still not a body value.
    EXPECT_EQ(refused([](RegionBuilder&, const RepeatArguments&, ValueId other) {
                  return std::vector<ValueId>{other};
              }),
              GraphError{GraphError::YieldShape{0}});
    // A body operation on a top-level value fails, and the body's error comes back unchanged.
    EXPECT_EQ(
        refused([](RegionBuilder& body, const RepeatArguments& args, ValueId other) -> Yields {
            return std::vector<ValueId>{ZELK_TRY(body.add(args.carried[0], other))};
        }),
        GraphError{GraphError::UnknownValue{ValueId(3)}});
    EXPECT_EQ(
        refused([](RegionBuilder& body, const RepeatArguments& args, ValueId) -> Yields {
            // With the operands swapped, [8, 8] times [4, 8] sets an inner extent of 8 against 4.
            return std::vector<ValueId>{ZELK_TRY(body.gemm(args.iterated[0], args.carried[0]))};
        }),
        GraphError::invalid_shape("GEMM inner dimensions do not match"));
}

// The body builds a GEMM and then breaks the yield arity. Its operation and values are dropped,
// but the ids handed out are not reused, so later ids skip over them.
TEST(Repeat, AFailedBodyKeepsItsIdentifiersTaken) {
    WeightLoop loop;
    const auto result =
        loop.graph.repeat(2, {loop.x}, {}, {loop.weights},
                          [](RegionBuilder& body, const RepeatArguments& args) -> Yields {
                              ZELK_TRY(body.gemm(args.carried[0], args.iterated[0]));
                              return std::vector<ValueId>{};
                          });
    EXPECT_EQ(result.error(), (GraphError{GraphError::YieldArity{1, 0}}));
    EXPECT_TRUE(loop.graph.operations().empty());
    EXPECT_EQ(loop.graph.value_shapes().size(), 3u);
    // Arguments 3 and 4, body operation 0 with result 5.
    EXPECT_EQ(value_of(loop.graph.host_input("next", {4, 8})), ValueId(6));
    const ValueId product = value_of(loop.graph.gemm(loop.x, loop.w0));
    EXPECT_EQ(product, ValueId(7));
    EXPECT_EQ(loop.graph.operations().back().id, OperationId(1));
}

// A repeat has one result per carried input, so with none it has no results, but the operation is
// still recorded.
TEST(Repeat, WithoutCarriedValuesAppendsAResultlessRepeat) {
    WeightLoop loop;
    EXPECT_EQ(value_of(loop.graph.repeat(1, {}, {}, {},
                                         [](RegionBuilder&, const RepeatArguments&) -> Yields {
                                             return std::vector<ValueId>{};
                                         })),
              std::vector<ValueId>{});
    ASSERT_EQ(loop.graph.operations().size(), 1u);
    EXPECT_TRUE(loop.graph.operations()[0].results.empty());
    EXPECT_NE(loop.graph.operations()[0].kind.get_if<Repeat>(), nullptr);
}

// The body adds no operation and passes its argument straight through, so the result has the [8,
// 8] shape of w0.
TEST(Repeat, YieldingTheCarriedArgumentKeepsItsShape) {
    WeightLoop loop;
    const auto results = value_of(loop.graph.repeat(
        2, {loop.w0}, {}, {},
        [](RegionBuilder&, const RepeatArguments& args) -> Yields { return args.carried; }));
    EXPECT_EQ(*loop.graph.value_shape(results[0]), (TensorShape{8, 8}));
}

// With w2 and w3 as values 3 and 4, the first repeat uses values 5 to 8 and operations 0 and 1,
// the second values 9 to 12 and operations 2 and 3. Comparing with `>` checks the order without
// fixing those numbers.
TEST(Repeat, TwoRepeatsNeverShareAnIdentifier) {
    WeightLoop loop;
    const RepeatBody body = multiply_carried_by_iterated;
    // The second repeat needs weights of its own, since w0 and w1 may not be iterated again.
    const ValueId w2 = value_of(loop.graph.parameter("w2", {8, 8}));
    const ValueId w3 = value_of(loop.graph.parameter("w3", {8, 8}));
    const ValueSequenceId later = value_of(loop.graph.value_sequence("later", {w2, w3}));
    const ValueId first = value_of(loop.graph.repeat(2, {loop.x}, {}, {loop.weights}, body))[0];
    const ValueId second = value_of(loop.graph.repeat(2, {first}, {}, {later}, body))[0];
    ASSERT_EQ(loop.graph.operations().size(), 2u);
    const Operation& a = loop.graph.operations()[0];
    const Operation& b = loop.graph.operations()[1];
    const Region& second_body = b.kind.get_if<Repeat>()->body;
    EXPECT_GT(second_body.operations[0].id, a.id);
    EXPECT_GT(second_body.arguments[0], first);
    EXPECT_GT(second, second_body.operations[0].results[0]);
    EXPECT_EQ(b.inputs, std::vector<ValueId>{first});
}

TEST(ValueSequence, ChecksNameThenValuesThenShapes) {
    ComputeGraph graph;
    const ValueId a = value_of(graph.host_input("a", {2, 3}));
    const ValueId b = value_of(graph.host_input("b", {2, 3}));
    const ValueId c = value_of(graph.host_input("c", {3, 2}));
    const ValueId unknown(30);

    EXPECT_EQ(graph.value_sequence("", {unknown}).error(), GraphError{GraphError::EmptyName{}});
    EXPECT_EQ(graph.value_sequence("s", {a, unknown, c}).error(),
              GraphError{GraphError::UnknownValue{unknown}});
    // The index is that of the member whose shape differs: c is [3, 2] where a and b are [2, 3].
    EXPECT_EQ(graph.value_sequence("s", {a, b, c}).error(),
              GraphError{GraphError::SequenceShape{2}});
    EXPECT_TRUE(graph.sequences().empty());

    // The refusals above took no sequence id, so numbering starts at 0. An empty sequence is
    // accepted here; it is refused as too short once a repeat tries to iterate it.
    EXPECT_EQ(value_of(graph.value_sequence("s", {})), ValueSequenceId(0));
    EXPECT_EQ(value_of(graph.value_sequence("s", {a, b, a})), ValueSequenceId(1));
    const ValueSequenceId third = value_of(graph.value_sequence("t", {c}));
    EXPECT_EQ(third.index(), 2u);
    EXPECT_EQ(graph.sequences()[2], (ValueSequence{third, "t", {c}}));
}

}  // namespace
}  // namespace zelk::codegen
