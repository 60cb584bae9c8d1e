// Checks of the graph builder's shape rules on random operand shapes.

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "checks/check.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::checks::graph {
namespace {

using codegen::AttentionOptions;
using codegen::AttentionScale;
using codegen::ComputeGraph;
using codegen::GemmOptions;
using codegen::TensorShape;
using codegen::ValueId;
using Extents = std::vector<std::uint32_t>;

// Never returns 0, but may return 1, so even an axis meant to be equal on both sides can be a
// broadcast axis of extent 1.
std::uint32_t dimension(Random& random) {
    return random.u32(1, 128);
}

// Batch axes of two operands that broadcast to `expected`.
struct BroadcastBatch {
    // The three lists grow together, one entry for each batch axis, and so have equal length.
    Extents left;
    Extents right;
    Extents expected;
};

// Draws for each axis whether both sides carry the extent or one side has 1 instead. Extents 5, 7
// and 3 with choices 0, 1 and 2 give left [5, 1, 3], right [5, 7, 1] and expected [5, 7, 3].
BroadcastBatch broadcast_batch(Random& random) {
    BroadcastBatch batch;
    // Rank 0 leaves all three lists empty, which covers plain matrices without batch axes.
    const std::size_t rank = random.size(0, 4);
    for (std::size_t axis = 0; axis < rank; ++axis) {
        const std::uint32_t extent = dimension(random);
        switch (random.u8_below(3)) {
            case 0:
                batch.left.push_back(extent);
                batch.right.push_back(extent);
                break;
            case 1:
                batch.left.push_back(1);
                batch.right.push_back(extent);
                break;
            default:
                batch.left.push_back(extent);
                batch.right.push_back(1);
                break;
        }
        // The drawn extent is the broadcast result in all three cases, as it is at least 1.
        batch.expected.push_back(extent);
    }
    return batch;
}

// Takes the batch by value and extends that copy, because callers use the same batch axes for
// several operands.
TensorShape followed_by(Extents batch, std::uint32_t rows, std::uint32_t columns) {
    batch.push_back(rows);
    batch.push_back(columns);
    return TensorShape(std::move(batch));
}

// Ends the check on overflow, so that an expected shape is never built from a wrapped product.
std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
    const auto product = support::checked_mul(a, b);
    if (!product) fail("attempt to multiply with overflow");
    return *product;
}

// A float as plain decimal digits, never in exponent notation.
std::string decimal(float value) {
    // NaN and the infinities have no digits to rearrange and return early. Infinity keeps its
    // sign, NaN does not.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest digits that read back as `value`, then the point moved.
    const std::string shortest = fmt::format("{}", value);
    const auto exponent_at = shortest.find('e');
    if (exponent_at == std::string::npos) return shortest;

    // The text after the 'e' may have a sign and leading zeros, which stoi accepts: "-07" becomes
    // -7.
    const int exponent = std::stoi(shortest.substr(exponent_at + 1));
    std::string mantissa = shortest.substr(0, exponent_at);
    const bool negative = mantissa.front() == '-';
    // The sign comes off here and goes back on at the end, so that padding zeros land between it
    // and the digits.
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    // `digits` reads d.ddd; the point sits after the first digit.
    const int point = 1 + exponent;
    std::string text;
    if (point <= 0) {
        // For 1.5e-07 the digits are "15" and the point is -6, so six zeros follow "0." and the
        // text is 0.00000015.
        text = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // For 1e+20 the single digit has its point at 21, so 20 zeros are appended.
        text = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        // The point falls inside the digits: "125" with the point at 2 becomes 12.5.
        text = digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    return negative ? "-" + text : text;
}

}  // namespace

// Query and key share the head width, key and value share the rows and the right-hand batch. The
// result must take its rows from the query, its last axis from the value and its batch from
// broadcasting both sides.
void randomized_attention_preserves_query_and_value_axes() {
    Random random(seed_word("attn"));
    for (std::uint32_t case_index = 0; case_index < 256; ++case_index) {
        const BroadcastBatch batch = broadcast_batch(random);
        const std::uint32_t query_rows = dimension(random);
        const std::uint32_t key_rows = dimension(random);
        const std::uint32_t head_width = dimension(random);
        const std::uint32_t value_width = dimension(random);
        const bool causal = random.boolean();
        // Covers the default scale as well as explicit ones. The added 0.01 keeps an explicit
        // scale above zero even when the draw is 0.
        const AttentionScale scale =
            random.boolean() ? AttentionScale{} : AttentionScale::value(random.f32() + 0.01f);

        ComputeGraph graph;
        const ValueId q =
            ok(graph.host_input("q", followed_by(batch.left, query_rows, head_width)));
        const ValueId k = ok(graph.host_input("k", followed_by(batch.right, key_rows, head_width)));
        const ValueId v =
            ok(graph.host_input("v", followed_by(batch.right, key_rows, value_width)));
        const ValueId attention =
            ok(graph.flash_attention_with_options(q, k, v, AttentionOptions{causal, scale}));

        const TensorShape* shape = graph.value_shape(attention);
        // The null test comes first, so a missing shape fails the check without being
        // dereferenced.
        ZELK_CHECK_MSG(
            shape != nullptr && *shape == followed_by(batch.expected, query_rows, value_width),
            "random case {}", case_index);
    }
}

void randomized_attention_rejects_nonpositive_or_nonfinite_scales() {
    Random random(seed_word("scal"));
    for (std::uint32_t case_index = 0; case_index < 256; ++case_index) {
        float scale = 0.0f;
        switch (random.u8_below(4)) {
            case 0:
                scale = 0.0f;
                break;
            case 1:
                // Sets the sign bit and leaves the rest: 0.5 becomes -0.5. A draw of 0 becomes
                // negative zero, which must be rejected too.
                scale =
                    std::bit_cast<float>(std::bit_cast<std::uint32_t>(random.f32()) | 0x80000000u);
                break;
            case 2:
                scale = std::numeric_limits<float>::infinity();
                break;
            default:
                // The bit pattern of a quiet NaN, for which every ordered comparison is false, so
                // a bare "scale <= 0" test would let it through.
                scale = std::bit_cast<float>(0x7fc00000u);
                break;
        }

        ComputeGraph graph;
        // All three shapes fit together, which leaves the scale as the reason for a rejection.
        // With mismatched shapes the check could pass for the wrong cause.
        const ValueId q = ok(graph.host_input("q", {4, 8}));
        const ValueId k = ok(graph.host_input("k", {4, 8}));
        const ValueId v = ok(graph.host_input("v", {4, 8}));
        const bool causal = random.boolean();
        // The result stays wrapped, because here the error is the expected outcome.
        const auto attention = graph.flash_attention_with_options(
            q, k, v, AttentionOptions{causal, AttentionScale::value(scale)});

        ZELK_CHECK_MSG(!attention.has_value(), "random case {}, scale {}", case_index,
                       decimal(scale));
    }
}

// Whatever the transpose flags, the product must be m x n. With m = 3, k = 5 and n = 7, a
// transposed left operand is stored as 5 x 3 and a transposed right one as 7 x 5, and the result
// is still 3 x 7.
void randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch() {
    Random random(seed_word("jemm"));
    for (std::uint32_t case_index = 0; case_index < 256; ++case_index) {
        const BroadcastBatch batch = broadcast_batch(random);
        const std::uint32_t m = dimension(random);
        const std::uint32_t k = dimension(random);
        const std::uint32_t n = dimension(random);
        const bool transpose_left = random.boolean();
        const bool transpose_right = random.boolean();

        ComputeGraph graph;
        // The stored axes are swapped exactly when the flag is set, so the inner extent k always
        // matches after transposing.
        const ValueId left =
            ok(graph.host_input("left", transpose_left ? followed_by(batch.left, k, m)
                                                       : followed_by(batch.left, m, k)));
        const ValueId right =
            ok(graph.parameter("right", transpose_right ? followed_by(batch.right, n, k)
                                                        : followed_by(batch.right, k, n)));
        const ValueId product =
            ok(graph.gemm_with_options(left, right, GemmOptions{transpose_left, transpose_right}));

        const TensorShape* shape = graph.value_shape(product);
        ZELK_CHECK_MSG(shape != nullptr && *shape == followed_by(batch.expected, m, n),
                       "random case {}", case_index);
    }
}

// Heads move from the last axis into the batch. Batch 2, 10 rows, 4 heads and width 16 turn [2,
// 10, 64] into [8, 10, 16], both with 1280 elements.
void randomized_split_heads_preserves_every_projection_element() {
    Random random(seed_word("split_hd"));
    for (std::uint32_t case_index = 0; case_index < 256; ++case_index) {
        const std::uint32_t batch = random.u32(1, 8);
        const std::uint32_t rows = random.u32(1, 256);
        const std::uint32_t heads = random.u32(1, 32);
        const std::uint32_t width = random.u32(1, 128);

        ComputeGraph graph;
        // The last axis is built as heads times width, so it always divides evenly by the number
        // of heads.
        const TensorShape projection_shape{batch, rows, multiply(heads, width)};
        const ValueId projection = ok(graph.host_input("projection", projection_shape));
        const ValueId split = ok(graph.split_heads(projection, heads));

        const TensorShape* shape = graph.value_shape(split);
        // A failing check leaves the function, so the lines below may dereference the pointer.
        ZELK_CHECK(shape != nullptr);
        ZELK_CHECK_EQ(*shape, (TensorShape{multiply(batch, heads), rows, width}));
        ZELK_CHECK_EQ(shape->elements(), projection_shape.elements());
    }
}

}  // namespace zelk::checks::graph
