/*
 * Builds a table of small graphs that each read a tensor with a zero dimension, and takes each one
 * through run_road and replay. rows() fills the table: a builder lambda adds values to a
 * Workload's graph while host, parameter and f32_host enter them in its config, so graph and
 * config have to be built together. Value ids follow the order of creation, and the expected
 * refusals quote those ids, so reordering the inputs of a builder changes what its row must
 * expect. The test then takes one of two paths per row, chosen by whether the row's refusal text
 * is empty.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zelk/codegen/tile/test_replay.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::tile::replay {
namespace {

using Build = std::function<void(Workload&)>;

// The graph starts empty, and build fills it in place along with the config, which already holds
// the tile count.
Workload workload(std::string name, std::uint16_t tiles, const Build& build) {
    Workload w{std::move(name), {}, config::PipelineConfig(tiles)};
    build(w);
    return w;
}

// Inputs are automatic F16 unless named.
ValueId host(Workload& w, const char* name, TensorShape shape) {
    const ValueId value = w.graph.host_input(name, std::move(shape)).value();
    // The config refers to an input by its ValueId, so the value must exist in the graph first.
    // The with_ call consumes the moved config, and its result has to be assigned back.
    w.config = std::move(w.config).with_automatic_input(value, Precision::f16());
    return value;
}

ValueId parameter(Workload& w, const char* name, TensorShape shape) {
    const ValueId value = w.graph.parameter(name, std::move(shape)).value();
    w.config = std::move(w.config).with_automatic_input(value, Precision::f16());
    return value;
}

ValueId f32_host(Workload& w, const char* name, TensorShape shape) {
    const ValueId value = w.graph.host_input(name, std::move(shape)).value();
    w.config = std::move(w.config).with_automatic_input(value, Precision::f32());
    return value;
}

using Body = std::function<std::expected<std::vector<ValueId>, GraphError>(RegionBuilder&,
                                                                            const RepeatArguments&)>;

// A row of the table: the graph, and the refusal plan search gives it (its
// debug form), or none where the road must replay clean.
struct Row {
    Workload workload;
    // Matched as a prefix of the plan error, so "NoCandidate" accepts whatever detail follows it.
    // Empty means the graph must not be refused.
    std::string refusal;
};

Row row(std::string name, const Build& build, std::string refusal = {}) {
    return {workload(std::move(name), 4, build), std::move(refusal)};
}

// Doubled braces print as single ones: (0, 1, 1) gives "EmptyOperand { operation: OperationId(0),
// operand: 1, value: ValueId(1) }". The closing parenthesis keeps ValueId(1) from matching
// ValueId(10) in the prefix test.
std::string empty_operand(std::uint32_t operation, std::uint32_t operand, std::uint32_t value) {
    return fmt::format("EmptyOperand {{ operation: OperationId({}), operand: {}, value: ValueId({}) }}",
                       operation, operand, value);
}

std::vector<Row> rows() {
    std::vector<Row> rows;
    // Both inputs are empty but the result is [64, 64]: 4096 elements, each a sum of no terms, so
    // zeros must really be written.
    rows.push_back(row("gemm(x [64, 0], w [0, 64]): an empty sum", [](Workload& w) {
        const ValueId x = host(w, "x", {64, 0});
        w.graph.set_outputs({w.graph.gemm(x, parameter(w, "w", {0, 64})).value()}).value();
    }));
    rows.push_back(row("gemm(x [2, 64, 0], w [0, 64]): batched empty sums", [](Workload& w) {
        const ValueId x = host(w, "x", {2, 64, 0});
        w.graph.set_outputs({w.graph.gemm(x, parameter(w, "w", {0, 64})).value()}).value();
    }));
    // Here the empty dimension is the batch, broadcast to 1, so the result has elements with no
    // source data, unlike the empty sums above.
    rows.push_back(row("gemm(x [0, 64, 64], w [64, 64]) of shape [1, 64, 64]", [](Workload& w) {
        const ValueId x = host(w, "x", {0, 64, 64});
        w.graph.set_outputs({w.graph.gemm(x, parameter(w, "w", {64, 64})).value()}).value();
    }, empty_operand(0, 0, 0)));
    // The result [0, 64] is empty as well, and the expected refusal is NoCandidate, not
    // EmptyOperand.
    rows.push_back(row("gemm(x [0, 64], w [64, 64]): no rows", [](Workload& w) {
        const ValueId x = host(w, "x", {0, 64});
        w.graph.set_outputs({w.graph.gemm(x, parameter(w, "w", {64, 64})).value()}).value();
    }, "NoCandidate"));
    rows.push_back(row("add(x [0, 64], p [1, 64]) of shape [1, 64]", [](Workload& w) {
        const ValueId x = host(w, "x", {0, 64});
        w.graph.set_outputs({w.graph.add(x, parameter(w, "p", {1, 64})).value()}).value();
    }, empty_operand(0, 0, 0)));
    // The previous row with its operands swapped. p is created first and takes id 0, so x is both
    // operand 1 and value 1.
    rows.push_back(row("add(p [1, 64], x [0, 64]) of shape [1, 64]", [](Workload& w) {
        const ValueId p = parameter(w, "p", {1, 64});
        w.graph.set_outputs({w.graph.add(p, host(w, "x", {0, 64})).value()}).value();
    }, empty_operand(0, 1, 1)));
    // An empty result alone is no ground for refusal: this row must pass, while the empty GEMM
    // result above is refused.
    rows.push_back(row("gelu(x [0, 64])", [](Workload& w) {
        w.graph.set_outputs({w.graph.gelu(host(w, "x", {0, 64})).value()}).value();
    }));
    rows.push_back(row("F32 x [64, 0] cast for gemm(x, w [0, 64] F16)", [](Workload& w) {
        const ValueId x = f32_host(w, "x", {64, 0});
        w.graph.set_outputs({w.graph.gemm(x, parameter(w, "w", {0, 64})).value()}).value();
    }));
    rows.push_back(row("add(F32 x [0, 64], y [0, 64])", [](Workload& w) {
        const ValueId x = f32_host(w, "x", {0, 64});
        w.graph.set_outputs({w.graph.add(x, host(w, "y", {0, 64})).value()}).value();
    }));
    rows.push_back(row("split_heads(x [1, 0, 64], 4)", [](Workload& w) {
        w.graph.set_outputs({w.graph.split_heads(host(w, "x", {1, 0, 64}), 4).value()}).value();
    }, "NoCandidate"));
    // k and v are both empty, and the refusal names k, operand 1, the first of them.
    rows.push_back(row("attention of q [4, 64, 64] over no keys", [](Workload& w) {
        const ValueId q = host(w, "q", {4, 64, 64});
        const ValueId k = host(w, "k", {4, 0, 64});
        const ValueId v = host(w, "v", {4, 0, 64});
        w.graph.set_outputs({w.graph.flash_attention(q, k, v).value()}).value();
    }, empty_operand(0, 1, 1)));
    rows.push_back(row("attention of no queries", [](Workload& w) {
        const ValueId q = host(w, "q", {4, 0, 64});
        const ValueId k = host(w, "k", {4, 64, 64});
        const ValueId v = host(w, "v", {4, 64, 64});
        w.graph.set_outputs({w.graph.flash_attention(q, k, v).value()}).value();
    }, "NoCandidate"));
    rows.push_back(row("attention of a q [0, 64, 64] batch broadcast to 1", [](Workload& w) {
        const ValueId q = host(w, "q", {0, 64, 64});
        const ValueId k = host(w, "k", {1, 64, 64});
        const ValueId v = host(w, "v", {1, 64, 64});
        w.graph.set_outputs({w.graph.flash_attention(q, k, v).value()}).value();
    }, empty_operand(0, 0, 0)));
    const auto loop = [](const TensorShape& carried, const TensorShape& iterated,
                         const Body& body) {
        // Captures by copy, because the returned builder runs after loop has returned and its
        // parameters are gone.
        return [=](Workload& w) {
            const ValueId h = host(w, "h", carried);
            const ValueId a = parameter(w, "a", iterated);
            const ValueId b = parameter(w, "b", iterated);
            const ValueSequenceId blocks = w.graph.value_sequence("q", {a, b}).value();
            w.graph.set_outputs(w.graph.repeat(2, {h}, {}, {blocks}, body).value()).value();
        };
    };
    rows.push_back(row("a loop carrying h [0, 64] = h + a_i [0, 64]", loop({0, 64}, {0, 64},
        [](RegionBuilder& region, const RepeatArguments& arguments)
            -> std::expected<std::vector<ValueId>, GraphError> {
            return std::vector{ZELK_TRY(region.add(arguments.carried[0], arguments.iterated[0]))};
        })));
    // h, a and b take ids 0 to 2, so value 4 is none of them: the refusal names the body's own
    // argument for a_i, which is operand 0 of the add.
    rows.push_back(row("a loop h [1, 64] = a_i [0, 64] + h", loop({1, 64}, {0, 64},
        [](RegionBuilder& region, const RepeatArguments& arguments)
            -> std::expected<std::vector<ValueId>, GraphError> {
            return std::vector{ZELK_TRY(region.add(arguments.iterated[0], arguments.carried[0]))};
        }), empty_operand(0, 0, 4)));
    // The body never reads the carried h. Each iteration replaces it with an empty sum of the same
    // shape [64, 64], so the output is zeros whatever h held.
    rows.push_back(row("a loop h [64, 64] = gemm(a_i [64, 0], p [0, 64])", [](Workload& w) {
        const ValueId h = host(w, "h", {64, 64});
        const ValueId p = parameter(w, "p", {0, 64});
        const ValueId a = parameter(w, "a", {64, 0});
        const ValueId b = parameter(w, "b", {64, 0});
        const ValueSequenceId blocks = w.graph.value_sequence("q", {a, b}).value();
        const auto body = [](RegionBuilder& region, const RepeatArguments& arguments)
            -> std::expected<std::vector<ValueId>, GraphError> {
            return std::vector{
                ZELK_TRY(region.gemm(arguments.iterated[0], arguments.invariants[0]))};
        };
        w.graph.set_outputs(w.graph.repeat(2, {h}, {p}, {blocks}, body).value()).value();
    }));
    return rows;
}

// Every operation kind with an operand of no elements, through the whole
// road: it replays clean, every output byte written and right (an empty sum
// is zeros), or plan search refuses it.
TEST(ReplayEmptyOperands, ReplayCleanOrAreRefusedByPlanSearch) {
    for (const Row& r : rows()) {
        const Workload& w = r.workload;
        const auto road = run_road(w.graph, w.config);
        if (!r.refusal.empty()) {
            // ASSERT leaves the whole test, so later rows do not run; it has to, since the next
            // lines read road.error().
            ASSERT_FALSE(road.has_value()) << w.name << " reaches its tile programs";
            EXPECT_EQ(road.error().stage, "plan") << w.name;
            EXPECT_TRUE(road.error().error.starts_with(r.refusal))
                << w.name << " is refused with " << road.error().error;
            continue;
        }
        // Kernel binding has no cast kernel: a refusal by design, as elsewhere.
        if (!road && road.error().by_design()) continue;
        // By-design stops were skipped above, and only for rows that expect no refusal. Anything
        // left is a failure, recorded without ending the loop so the other rows still run.
        if (!road) {
            ADD_FAILURE() << w.name << " stops at " << road.error().stage << ": "
                          << road.error().error;
            continue;
        }
        const Report report = replay(*road);
        EXPECT_TRUE(report.clean()) << w.name << ": " << faults_of(report);
    }
}

}  // namespace
}  // namespace zelk::codegen::tile::replay
