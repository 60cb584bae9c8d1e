#include "zelk/codegen/storage/view_spans.hpp"

#include <algorithm>
#include <bit>
#include <initializer_list>

#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::storage {
namespace {

namespace log = support::log;
using support::checked_add;
using support::checked_mul;
using support::checked_narrow;

constexpr std::string_view log_target = "zelk_codegen::storage";

std::unexpected<StorageError> overflow() {
    return std::unexpected<StorageError>(StorageError::Overflow{});
}

bool lies_inside(const ShardExtent& shard, const ShardExtent& view) {
    return view.axis == shard.axis && shard.start <= view.start && view.start <= view.logical_end &&
           view.logical_end <= view.physical_end && view.physical_end <= shard.physical_end;
}

bool extents_lie_inside(const TensorRegion& shard, const TensorRegion& view) {
    if (shard.size() != view.size()) return false;
    for (std::size_t axis = 0; axis < shard.size(); ++axis) {
        if (!lies_inside(shard[axis], view[axis])) return false;
    }
    return true;
}

// "a is a multiple of b", where only 0 is a multiple of 0.
bool is_multiple(std::uint32_t a, std::uint32_t b) {
    return b == 0 ? a == 0 : a % b == 0;
}

// Appends one element's bytes at `offset`, growing the last span when it ends
// exactly there. An end beyond 32 bits never matches.
std::expected<void, StorageError> append_element(std::vector<ByteSpan>& spans, std::uint32_t offset,
                                                 std::uint32_t size) {
    if (!spans.empty()) {
        ByteSpan& last = spans.back();
        const auto end = checked_add(last.offset, last.bytes);
        if (end && *end == offset) {
            const auto bytes = checked_add(last.bytes, size);
            if (!bytes) return overflow();
            last.bytes = *bytes;
            return {};
        }
    }
    spans.push_back({offset, size});
    return {};
}

std::uint32_t element_size(const low::LowShard& shard) {
    return static_cast<std::uint32_t>(shard.tensor_type.format.precision.bytes());
}

// Byte offsets of the elements of the view box in the view's row-major order.
std::expected<std::vector<std::uint32_t>, StorageError> element_offsets(
    const low::LowShard& shard, const low::ShardView& view) {
    const std::vector<std::uint32_t> shard_widths = ZELK_TRY(box_widths(shard.extents));
    const std::vector<std::uint32_t> view_widths = ZELK_TRY(box_widths(view.extents));
    std::uint64_t count = 1;
    for (const std::uint32_t width : view_widths) {
        const auto product = checked_mul(count, std::uint64_t{width});
        if (!product) return overflow();
        count = *product;
    }
    const std::uint32_t size = element_size(shard);

    std::vector<std::uint32_t> offsets;
    if (count == 0) return offsets;
    offsets.reserve(count);
    // Shard coordinates of the current element, stepped like an odometer over
    // the view box (the same order as decoding each element number).
    const std::size_t rank = view_widths.size();
    std::vector<std::uint32_t> first(rank);
    for (std::size_t axis = 0; axis < rank; ++axis)
        first[axis] = view.extents[axis].start - shard.extents[axis].start;
    std::vector<std::uint32_t> coordinates = first;
    for (std::uint64_t element = 0; element < count; ++element) {
        const std::uint64_t index = ZELK_TRY(physical_index(shard, shard_widths, coordinates));
        const auto narrowed = checked_narrow<std::uint32_t>(index);
        if (!narrowed) return overflow();
        const auto offset = checked_mul(*narrowed, size);
        if (!offset) return overflow();
        offsets.push_back(*offset);
        for (std::size_t axis = rank; axis-- > 0;) {
            if (++coordinates[axis] < first[axis] + view_widths[axis]) break;
            coordinates[axis] = first[axis];
        }
    }
    return offsets;
}

std::expected<std::vector<ByteSpan>, StorageError> merge_offsets(
    const std::vector<std::uint32_t>& offsets, std::uint32_t size) {
    std::vector<ByteSpan> spans;
    for (const std::uint32_t offset : offsets) ZELK_TRY(append_element(spans, offset, size));
    return spans;
}

// Sorts the distinct element offsets of a view ascending. A view that covers a
// good part of its shard is sorted by marking its elements in a bitmap of the
// shard and reading the marks back, which is linear.
void sort_offsets(std::vector<std::uint32_t>& offsets, const low::LowShard& shard) {
    // Row-major views and whole rows of most orders come out sorted already.
    if (std::is_sorted(offsets.begin(), offsets.end())) return;
    const auto storage_bytes = shard_storage_bytes(shard);
    const std::uint32_t size = element_size(shard);
    if (!storage_bytes ||
        std::uint64_t{*storage_bytes / size} > 8 * std::uint64_t{offsets.size()}) {
        std::sort(offsets.begin(), offsets.end());
        return;
    }
    std::vector<std::uint64_t> marks(*storage_bytes / size / 64 + 1, 0);
    for (const std::uint32_t offset : offsets) {
        const std::uint32_t element = offset / size;
        marks[element / 64] |= std::uint64_t{1} << (element % 64);
    }
    std::size_t next = 0;
    for (std::size_t word = 0; word < marks.size(); ++word) {
        for (std::uint64_t bits = marks[word]; bits != 0; bits &= bits - 1) {
            const auto element = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            offsets[next++] = static_cast<std::uint32_t>(element * size);
        }
    }
}

// The elements of a view as runs of consecutive storage elements, without
// indexing every element.
//
// Every element order stores element x at index(first) + sum over the axes a
// of term_a(x_a): an order only splits each coordinate into digits and weighs
// every digit with a stride of its own. The terms come from indexing one line
// of elements per axis; a row of the view along its last axis then falls into
// the runs of consecutive terms of that axis.
class ViewRuns {
  public:
    // Absent when the view asks for the element-by-element path: a shard of
    // 2^32 bytes or more (whose elements may overflow one by one), no axes, or
    // no elements. An error is the error of the view's first element.
    static std::expected<std::optional<ViewRuns>, StorageError> create(const low::LowShard& shard,
                                                                       const low::ShardView& view) {
        const auto storage_bytes = shard_storage_bytes(shard);
        const std::size_t rank = view.extents.size();
        if (!storage_bytes || rank == 0 || shard.extents.size() != rank) return std::nullopt;
        const auto shard_widths = box_widths(shard.extents);
        const auto view_widths = box_widths(view.extents);
        if (!shard_widths || !view_widths) return std::nullopt;
        for (const std::uint32_t width : *view_widths) {
            if (width == 0) return std::nullopt;
        }

        ViewRuns runs;
        runs.element_bytes_ = element_size(shard);
        runs.storage_elements_ = *storage_bytes / runs.element_bytes_;
        runs.widths_ = *view_widths;
        std::vector<std::uint32_t> coordinates(rank);
        for (std::size_t axis = 0; axis < rank; ++axis)
            coordinates[axis] = view.extents[axis].start - shard.extents[axis].start;
        const std::uint64_t first = ZELK_TRY(physical_index(shard, *shard_widths, coordinates));
        runs.first_ = first;
        runs.terms_.resize(rank);
        // The order's own index terms, when they give the first element's index.
        const auto index_terms =
            IndexTerms::create(shard.tensor_type.format.layout.order,
                               shard.tensor_type.format.precision, *shard_widths);
        std::uint64_t sum = 0;
        for (std::size_t axis = 0; index_terms && axis < rank; ++axis)
            sum += index_terms->term(axis, coordinates[axis]);
        const bool by_terms = index_terms && sum == first;
        for (std::size_t axis = 0; by_terms && axis < rank; ++axis) {
            std::vector<std::uint64_t>& terms = runs.terms_[axis];
            const std::uint64_t base = index_terms->term(axis, coordinates[axis]);
            terms.reserve(runs.widths_[axis]);
            for (std::uint32_t step = 0; step < runs.widths_[axis]; ++step)
                terms.push_back(index_terms->term(axis, coordinates[axis] + step) - base);
        }
        // Otherwise one line of elements per axis through the full index.
        for (std::size_t axis = 0; !by_terms && axis < rank; ++axis) {
            std::vector<std::uint64_t>& terms = runs.terms_[axis];
            terms.reserve(runs.widths_[axis]);
            terms.push_back(0);
            const std::uint32_t start = coordinates[axis];
            for (std::uint32_t step = 1; step < runs.widths_[axis]; ++step) {
                coordinates[axis] = start + step;
                const std::uint64_t index =
                    ZELK_TRY(physical_index(shard, *shard_widths, coordinates));
                terms.push_back(index - first);
            }
            coordinates[axis] = start;
        }
        // Runs of consecutive storage elements along the last axis.
        const std::vector<std::uint64_t>& last = runs.terms_.back();
        for (std::size_t step = 0; step < last.size(); ++step) {
            if (!runs.row_runs_.empty() &&
                runs.row_runs_.back().term + runs.row_runs_.back().length == last[step]) {
                ++runs.row_runs_.back().length;
                continue;
            }
            runs.row_runs_.push_back({last[step], 1});
        }
        return runs;
    }

    [[nodiscard]] std::uint32_t element_bytes() const { return element_bytes_; }
    [[nodiscard]] std::uint64_t storage_elements() const { return storage_elements_; }
    [[nodiscard]] std::size_t runs_per_row() const { return row_runs_.size(); }
    [[nodiscard]] std::uint64_t rows() const {
        std::uint64_t rows = 1;
        for (std::size_t axis = 0; axis + 1 < widths_.size(); ++axis) rows *= widths_[axis];
        return rows;
    }

    // Calls `emit(first element, elements)` for every run, rows in row-major
    // order of the view, runs in order along each row.
    template <class Emit>
    void for_each_run(Emit&& emit) const {
        const std::size_t leading = widths_.size() - 1;
        std::vector<std::uint32_t> steps(leading, 0);
        while (true) {
            std::uint64_t row = first_;
            for (std::size_t axis = 0; axis < leading; ++axis) row += terms_[axis][steps[axis]];
            for (const Run& run : row_runs_) emit(row + run.term, run.length);
            std::size_t axis = leading;
            while (axis > 0) {
                --axis;
                if (++steps[axis] < widths_[axis]) break;
                steps[axis] = 0;
                if (axis == 0) return;
            }
            if (leading == 0) return;
        }
    }

  private:
    struct Run {
        std::uint64_t term = 0;
        std::uint64_t length = 0;
    };

    std::uint32_t element_bytes_ = 0;
    std::uint64_t storage_elements_ = 0;
    std::uint64_t first_ = 0;
    std::vector<std::uint32_t> widths_;
    // Per axis, the term of every step from the view's first coordinate.
    std::vector<std::vector<std::uint64_t>> terms_;
    std::vector<Run> row_runs_;
};

// The view's bytes in its row-major order, consecutive runs merged. Offsets
// stay below the shard's 2^32 storage bytes, so nothing here overflows.
std::vector<ByteSpan> logical_spans(const ViewRuns& runs) {
    const std::uint32_t size = runs.element_bytes();
    std::vector<ByteSpan> spans;
    runs.for_each_run([&](std::uint64_t element, std::uint64_t length) {
        const auto offset = static_cast<std::uint32_t>(element * size);
        const auto bytes = static_cast<std::uint32_t>(length * size);
        if (!spans.empty() && spans.back().offset + spans.back().bytes == offset) {
            spans.back().bytes += bytes;
            return;
        }
        spans.push_back({offset, bytes});
    });
    return spans;
}

// The view's bytes as ascending maximal spans. A view covering a good part of
// its shard marks its runs in a bitmap of the shard's elements, others sort
// their runs; the runs of distinct elements never overlap.
std::vector<ByteSpan> ascending_spans(const ViewRuns& runs) {
    const std::uint32_t size = runs.element_bytes();
    std::vector<ByteSpan> spans;
    const auto append = [&](std::uint64_t element, std::uint64_t length) {
        const auto offset = static_cast<std::uint32_t>(element * size);
        const auto bytes = static_cast<std::uint32_t>(length * size);
        if (!spans.empty() && spans.back().offset + spans.back().bytes == offset) {
            spans.back().bytes += bytes;
            return;
        }
        spans.push_back({offset, bytes});
    };
    const std::uint64_t run_count = runs.rows() * runs.runs_per_row();
    if (runs.storage_elements() / 64 > 4 * run_count) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted;
        sorted.reserve(run_count);
        runs.for_each_run([&](std::uint64_t element, std::uint64_t length) {
            sorted.emplace_back(element, length);
        });
        std::sort(sorted.begin(), sorted.end());
        for (const auto& [element, length] : sorted) append(element, length);
        return spans;
    }

    std::vector<std::uint64_t> marks(runs.storage_elements() / 64 + 1, 0);
    runs.for_each_run([&](std::uint64_t element, std::uint64_t length) {
        const std::uint64_t end = element + length;
        while (element < end) {
            const std::uint64_t bit = element % 64;
            const std::uint64_t count = std::min<std::uint64_t>(64 - bit, end - element);
            const std::uint64_t ones =
                count == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << count) - 1);
            marks[element / 64] |= ones << bit;
            element += count;
        }
    });
    for (std::size_t word = 0; word < marks.size(); ++word) {
        std::uint64_t bits = marks[word];
        std::uint64_t position = 0;
        while (bits != 0) {
            const auto zeros = static_cast<std::uint64_t>(std::countr_zero(bits));
            bits >>= zeros;
            position += zeros;
            const auto ones = static_cast<std::uint64_t>(std::countr_one(bits));
            append(word * 64 + position, ones);
            bits = ones == 64 ? 0 : bits >> ones;
            position += ones;
        }
    }
    return spans;
}

// Whether the two views lie alike in shards of equal stored widths: their
// element offsets are then equal.
bool same_place_in_same_box(const low::LowShard& a, const low::ShardView& a_view,
                            const low::LowShard& b, const low::ShardView& b_view) {
    const std::size_t rank = a.extents.size();
    if (b.extents.size() != rank || a_view.extents.size() != rank ||
        b_view.extents.size() != rank)
        return false;
    for (std::size_t axis = 0; axis < rank; ++axis) {
        const ShardExtent& sa = a.extents[axis];
        const ShardExtent& sb = b.extents[axis];
        const ShardExtent& va = a_view.extents[axis];
        const ShardExtent& vb = b_view.extents[axis];
        if (sa.physical_end - sa.start != sb.physical_end - sb.start ||
            va.start - sa.start != vb.start - sb.start ||
            va.physical_end - va.start != vb.physical_end - vb.start)
            return false;
    }
    return true;
}

// Whether the views start at the same phase of the blocks of a block-major
// order on both matrix axes. The order then sorts both views' elements by the
// same digits (block row, block column, panel, column, row inside the panel),
// the block numbers shifted by a constant.
bool same_block_phase(const BlockMajorOrder& order, const low::LowShard& a,
                      const low::ShardView& a_view, const low::LowShard& b,
                      const low::ShardView& b_view) {
    const std::size_t rank = a.extents.size();
    if (rank < 2 || b.extents.size() != rank || a_view.extents.size() != rank ||
        b_view.extents.size() != rank || order.row_block == 0 || order.column_block == 0)
        return false;
    const bool transposed = order.kind == BlockMajorOrder::Kind::TransposedMatrix;
    const std::uint32_t row_period = transposed ? order.column_block : order.row_block;
    const std::uint32_t column_period = transposed ? order.row_block : order.column_block;
    const auto phase = [](const low::LowShard& shard, const low::ShardView& view, std::size_t axis,
                          std::uint32_t period) {
        return (view.extents[axis].start - shard.extents[axis].start) % period;
    };
    return phase(a, a_view, rank - 2, row_period) == phase(b, b_view, rank - 2, row_period) &&
           phase(a, a_view, rank - 1, column_period) == phase(b, b_view, rank - 1, column_period);
}

// Whether the element-for-element pairing of the views, taken in order of
// `a`'s bytes, meets `b`'s bytes in ascending order too: pairing stored bytes
// in step then pairs each element with its own.
std::expected<bool, StorageError> logical_pairing_ascends(const low::LowShard& a,
                                                          const low::ShardView& a_view,
                                                          const low::LowShard& b,
                                                          const low::ShardView& b_view) {
    const std::vector<ByteSpan> from = ZELK_TRY(logical_view_byte_spans(a, a_view));
    const std::vector<ByteSpan> to = ZELK_TRY(logical_view_byte_spans(b, b_view));
    struct Paired {
        std::uint32_t from = 0;
        std::uint32_t to = 0;
        std::uint32_t bytes = 0;
    };
    std::vector<Paired> pairs;
    pairs.reserve(std::max(from.size(), to.size()));
    std::size_t f = 0;
    std::size_t t = 0;
    std::uint32_t from_used = 0;
    std::uint32_t to_used = 0;
    while (f < from.size() && t < to.size()) {
        const std::uint32_t bytes = std::min(from[f].bytes - from_used, to[t].bytes - to_used);
        pairs.push_back({from[f].offset + from_used, to[t].offset + to_used, bytes});
        from_used += bytes;
        to_used += bytes;
        if (from_used == from[f].bytes) {
            ++f;
            from_used = 0;
        }
        if (to_used == to[t].bytes) {
            ++t;
            to_used = 0;
        }
    }
    if (f != from.size() || t != to.size()) return false;
    std::ranges::sort(pairs, {}, &Paired::from);
    for (std::size_t i = 1; i < pairs.size(); ++i)
        if (pairs[i].to < pairs[i - 1].to + pairs[i - 1].bytes) return false;
    return true;
}

// A view of a row-major shard as ascending spans, from the shard's strides
// alone: each row of the view runs on through the trailing axes it spans
// whole, and rows lie apart, since a row then spans less than its axis holds.
// Absent where the general path decides: no axes, no elements, or a storage
// of 2^32 bytes or more.
std::optional<std::vector<ByteSpan>> row_major_spans(const low::LowShard& shard,
                                                     const low::ShardView& view) {
    const std::size_t rank = view.extents.size();
    if (!shard.tensor_type.format.layout.order.is_row_major() || rank == 0 ||
        shard.extents.size() != rank || !shard_storage_bytes(shard))
        return std::nullopt;
    const auto width = [](const ShardExtent& extent) {
        return std::uint64_t{extent.physical_end - extent.start};
    };
    for (const ShardExtent& extent : view.extents)
        if (width(extent) == 0) return std::nullopt;
    // Strides in elements, innermost axis last.
    std::vector<std::uint64_t> strides(rank, 1);
    for (std::size_t axis = rank - 1; axis > 0; --axis)
        strides[axis - 1] = strides[axis] * width(shard.extents[axis]);
    const auto offset = [&](std::size_t axis) {
        return std::uint64_t{view.extents[axis].start - shard.extents[axis].start};
    };
    std::size_t run_axis = rank - 1;
    while (run_axis > 0 && width(view.extents[run_axis]) == width(shard.extents[run_axis]))
        --run_axis;
    const std::uint64_t size = element_size(shard);
    const auto run_bytes =
        static_cast<std::uint32_t>(width(view.extents[run_axis]) * strides[run_axis] * size);
    std::uint64_t rows = 1;
    for (std::size_t axis = 0; axis < run_axis; ++axis) rows *= width(view.extents[axis]);
    std::vector<ByteSpan> spans;
    spans.reserve(rows);
    // Steps of the leading axes, as an odometer over the view's rows.
    std::vector<std::uint64_t> steps(run_axis, 0);
    std::uint64_t first = 0;
    for (std::size_t axis = 0; axis <= run_axis; ++axis) first += offset(axis) * strides[axis];
    for (std::uint64_t row = 0; row < rows; ++row) {
        std::uint64_t element = first;
        for (std::size_t axis = 0; axis < run_axis; ++axis) element += steps[axis] * strides[axis];
        spans.push_back({static_cast<std::uint32_t>(element * size), run_bytes});
        for (std::size_t axis = run_axis; axis-- > 0;) {
            if (++steps[axis] < width(view.extents[axis])) break;
            steps[axis] = 0;
        }
    }
    return spans;
}

}  // namespace

std::expected<void, StorageError> validate_view(const low::LowShard& shard,
                                                const low::ShardView& view) {
    if (view.shard != shard.id) return std::unexpected(StorageError::WrongShard{});
    if (extents_lie_inside(shard.extents, view.extents)) return {};
    log::event(log::Level::Error, log_target, "tensor view falls outside its storage shard",
               log::field("shard", shard.id), log::field("tile", shard.tile),
               log::field("shape", shard.tensor_type.shape),
               log::field("layout", shard.tensor_type.format.layout),
               log::field("shard_extents", shard.extents),
               log::field("view_extents", view.extents));
    return std::unexpected(StorageError::InvalidView{});
}

std::expected<std::vector<ByteSpan>, StorageError> view_byte_spans(const low::LowShard& shard,
                                                                   const low::ShardView& view) {
    ZELK_TRY(validate_view(shard, view));
    if (view.extents == shard.extents)
        return std::vector<ByteSpan>{{0, ZELK_TRY(shard_storage_bytes(shard))}};
    if (auto rows = row_major_spans(shard, view)) return std::move(*rows);
    if (auto panels = ZELK_TRY(block_major_panel_spans(shard, view))) return std::move(*panels);
    if (const auto runs = ZELK_TRY(ViewRuns::create(shard, view))) return ascending_spans(*runs);

    std::vector<std::uint32_t> offsets = ZELK_TRY(element_offsets(shard, view));
    sort_offsets(offsets, shard);
    return merge_offsets(offsets, element_size(shard));
}

std::expected<std::optional<std::vector<ByteSpan>>, StorageError> block_major_panel_spans(
    const low::LowShard& shard, const low::ShardView& view) {
    const Layout& layout = shard.tensor_type.format.layout;
    const std::size_t rank = shard.extents.size();
    const auto order = layout.order.block_major_order();
    if (rank < 2 || !order || view.extents.size() != rank) return std::nullopt;

    const bool transposed = order->kind == BlockMajorOrder::Kind::TransposedMatrix;
    const std::size_t row_axis = transposed ? rank - 1 : rank - 2;
    const std::size_t column_axis = transposed ? rank - 2 : rank - 1;
    const TensorAxis column_selector = TensorAxis::from_end(transposed ? 2 : 1);
    for (std::size_t axis = 0; axis + 2 < rank; ++axis) {
        if (view.extents[axis] != shard.extents[axis]) return std::nullopt;
    }

    const auto width = [](const ShardExtent& extent) { return extent.physical_end - extent.start; };
    const std::uint32_t shard_rows = width(shard.extents[row_axis]);
    const std::uint32_t shard_columns = width(shard.extents[column_axis]);
    const std::uint32_t row_start = view.extents[row_axis].start - shard.extents[row_axis].start;
    const std::uint32_t column_start =
        view.extents[column_axis].start - shard.extents[column_axis].start;
    const std::uint32_t view_rows = width(view.extents[row_axis]);
    const std::uint32_t view_columns = width(view.extents[column_axis]);

    const auto tiling =
        std::find_if(layout.tiling.axes.begin(), layout.tiling.axes.end(),
                     [&](const AxisTiling& axis) { return axis.axis == column_selector; });
    if (tiling == layout.tiling.axes.end()) return std::nullopt;
    const std::uint32_t panel_width = tiling->block_size;
    if (panel_width == 0 || panel_width % 16 != 0) return std::nullopt;

    const std::uint32_t rb = order->row_block;
    const std::uint32_t cb = order->column_block;
    if (!is_multiple(shard_rows, rb) || !is_multiple(shard_columns, panel_width) ||
        view_rows != rb || !is_multiple(view_columns, panel_width) || !is_multiple(row_start, rb) ||
        !is_multiple(column_start, panel_width))
        return std::nullopt;
    // A panel is a run of whole blocks only when the order's blocks tile it and
    // the shard; otherwise its elements interleave with its neighbours'.
    const std::uint32_t micro = amp_micro_dimension(shard.tensor_type.format.precision);
    if (cb == 0 || panel_width % cb != 0 || rb % micro != 0 || shard_columns % cb != 0)
        return std::nullopt;
    if (rb == 0) return overflow();

    const std::uint32_t size = element_size(shard);
    const auto product = [](std::initializer_list<std::uint32_t> factors) {
        std::optional<std::uint32_t> result = 1;
        for (const std::uint32_t factor : factors) {
            if (result) result = checked_mul(*result, factor);
        }
        return result;
    };
    const auto row_panels = checked_mul(row_start / rb, shard_columns / panel_width);
    if (!row_panels) return overflow();
    const auto index = checked_add(*row_panels, column_start / panel_width);
    const auto panel_bytes = product({rb, panel_width, size});
    const auto run_bytes = product({rb, view_columns, size});
    const auto matrix_bytes = product({shard_rows, shard_columns, size});
    if (!index || !panel_bytes || !run_bytes || !matrix_bytes) return overflow();
    const auto panel_offset = checked_mul(*index, *panel_bytes);
    if (!panel_offset) return overflow();
    std::uint32_t matrices = 1;
    for (std::size_t axis = 0; axis + 2 < rank; ++axis) {
        const auto count = checked_mul(matrices, width(shard.extents[axis]));
        if (!count) return overflow();
        matrices = *count;
    }

    std::vector<ByteSpan> spans;
    for (std::uint32_t matrix = 0; matrix < matrices; ++matrix) {
        const auto base = checked_mul(matrix, *matrix_bytes);
        if (!base) return overflow();
        const auto offset = checked_add(*base, *panel_offset);
        if (!offset) return overflow();
        if (!spans.empty() && checked_add(spans.back().offset, spans.back().bytes) == offset) {
            const auto bytes = checked_add(spans.back().bytes, *run_bytes);
            if (!bytes) return overflow();
            spans.back().bytes = *bytes;
        } else {
            spans.push_back({*offset, *run_bytes});
        }
    }
    return spans;
}

std::expected<std::vector<ByteSpan>, StorageError> logical_view_byte_spans(
    const low::LowShard& shard, const low::ShardView& view) {
    ZELK_TRY(validate_view(shard, view));
    if (const auto runs = ZELK_TRY(ViewRuns::create(shard, view))) return logical_spans(*runs);
    return merge_offsets(ZELK_TRY(element_offsets(shard, view)), element_size(shard));
}

std::expected<bool, StorageError> stored_in_one_order(const low::LowShard& a,
                                                     const low::ShardView& a_view,
                                                     const low::LowShard& b,
                                                     const low::ShardView& b_view) {
    const TensorFormat& from = a.tensor_type.format;
    const TensorFormat& to = b.tensor_type.format;
    if (from.layout.order != to.layout.order) return false;
    // A box of a row-major shard is stored in its own row-major order.
    if (from.layout.order.is_row_major() || from.precision.bytes() != to.precision.bytes())
        return true;
    if (same_place_in_same_box(a, a_view, b, b_view)) return true;
    if (const auto block = from.layout.order.block_major_order();
        block && same_block_phase(*block, a, a_view, b, b_view))
        return true;
    return logical_pairing_ascends(a, a_view, b, b_view);
}

std::expected<std::uint32_t, StorageError> physical_byte_offset(
    const ElementOrder& order, Precision precision, const TensorRegion& owner,
    std::span<const std::uint32_t> coordinates) {
    if (coordinates.size() != owner.size()) return std::unexpected(StorageError::InvalidView{});
    std::vector<std::uint32_t> widths(owner.size());
    std::vector<std::uint32_t> local(owner.size());
    for (std::size_t axis = 0; axis < owner.size(); ++axis) {
        const ShardExtent& extent = owner[axis];
        if (coordinates[axis] < extent.start || coordinates[axis] >= extent.physical_end)
            return std::unexpected(StorageError::InvalidView{});
        widths[axis] = extent.physical_end - extent.start;
        local[axis] = coordinates[axis] - extent.start;
    }
    const std::uint64_t index = ZELK_TRY(physical_index_for(order, precision, widths, local));
    const auto narrowed = checked_narrow<std::uint32_t>(index);
    if (!narrowed) return overflow();
    const auto offset = checked_mul(*narrowed, static_cast<std::uint32_t>(precision.bytes()));
    if (!offset) return overflow();
    return *offset;
}

}  // namespace zelk::codegen::storage
