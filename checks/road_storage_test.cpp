/*
 * Builds small compute graphs, lowers them to tile programs and checks how those programs use
 * shard storage. One test compares the placed address ranges of output shards, one checks which
 * shards a repeat carries, and one replays the program on byte states. The replay walks the tiles'
 * work lists phase by phase, marks what each write leaves behind, and records a message when a
 * kernel input covers padding that isn't known to be zero. Its byte states are shared by all
 * aliases of a shard, so a write through one alias shows up in reads through another.
 */
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "checks/check.hpp"
#include "checks/pipeline_helpers.hpp"
#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/codegen/storage/view_spans.hpp"

namespace zelk::checks {
namespace {

using namespace codegen;

// The tests get their programs here, so check_sound_reads has run on each one before a test
// inspects it. Both lowering stages take the same config; the tile lowering works on the planned
// graph, not on the graph passed in.
low::LowProgram lower(const ComputeGraph& graph, const config::PipelineConfig& config) {
    const MidGraph planned = ok(mid::lower(graph, config, cost::TavrCostModel{}));
    low::LowProgram program = ok(low::lower_to_tiles(planned, config));
    pipeline::check_sound_reads(program);
    return program;
}

TensorFormat linear_f16(std::uint16_t tiles, std::uint32_t grain) {
    return {Precision::f16(), Layout::row_major(TensorTiling::linear(tiles, grain))};
}

// Looks only at the items listed directly for the tile, so a repeat nested in another repeat's
// body is not returned. A tile without a work list gives an empty result.
std::vector<const low::RepeatRun*> top_level_repeats(const low::LowProgram& program,
                                                     std::uint16_t tile) {
    std::vector<const low::RepeatRun*> runs;
    for (const low::TileWorkList& list : program.tiles) {
        if (list.tile != tile) continue;
        for (const low::TileWorkRef item : program.work(list))
            if (const auto* repeat = item.get_if<low::TileWorkRef::Repeat>())
                runs.push_back(&repeat->run);
    }
    return runs;
}

// What a storage byte holds, as far as padding goes.
enum class Byte : std::uint8_t { Stale, Zero, Data };

// Replays a program without repeats on per-storage byte states and reports
// every kernel operand byte that is padding yet not known to hold zero.
// Inputs arrive with zero padding; a kernel writes its whole output box
// (zeros in the box's padding), a fill writes zeros, copies and exchanges
// move byte states.
class PaddingReplay {
  public:
    // Only a reference to the program is kept, so it must outlive the replay. A temporary works
    // when run() is called in the same full expression, as the last test does.
    explicit PaddingReplay(const low::LowProgram& program) : program_(program) {
        for (const low::LowShard& shard : program.shards) {
            std::vector<Byte>& bytes = storage_[root(shard.id)];
            // Aliases land on the same root entry, which grows to the largest of them. Growing
            // fills only the new bytes, and nothing has been written yet, so every byte starts out
            // Stale.
            bytes.resize(std::max<std::size_t>(bytes.size(), ok(storage::shard_storage_bytes(shard))),
                         Byte::Stale);
        }
        // This has to follow the sizing loop, because write_box looks up storage that must already
        // exist.
        for (const low::LowInput& input : program.inputs)
            for (const low::LowShardId id : input.shards) write_box(full_view(id), false);
    }

    // Byte states and faults stay in the object, so a second call would start from the final bytes
    // of the first and append to its messages. Use a fresh replay for each run.
    std::vector<std::string> run() {
        // Cursors and items are indexed by a list's position in program_.tiles, not by its tile
        // number.
        std::vector<std::size_t> cursor(program_.tiles.size(), 0);
        std::vector<std::vector<low::TileWorkRef>> items;
        for (const low::TileWorkList& list : program_.tiles)
            items.emplace_back(program_.work(list).begin(), program_.work(list).end());
        // Runs a tile's local work up to its next exchange of the given phase or a later one, and
        // leaves the cursor on that exchange. Exchanges of earlier phases are skipped. Without a
        // phase, no exchange stops it and the rest of the list runs.
        const auto advance_to = [&](std::size_t tile, std::optional<std::uint32_t> phase) {
            for (; cursor[tile] < items[tile].size(); ++cursor[tile]) {
                const low::TileWorkRef& item = items[tile][cursor[tile]];
                if (const auto* exchange = item.get_if<low::TileWorkRef::Exchange>()) {
                    if (phase && exchange->phase.index() >= *phase) return;
                    continue;
                }
                step(item);
            }
        };
        // All tiles reach the phase before its transfers run, so a transfer sees the source bytes
        // as the sender's earlier work left them. For phase 1, a tile whose next exchange belongs
        // to phase 3 has already run everything before that one and simply waits.
        for (std::uint32_t phase = 0; phase < program_.exchange_phases.size(); ++phase) {
            for (std::size_t tile = 0; tile < items.size(); ++tile) advance_to(tile, phase);
            exchange(program_.exchange_phases[phase]);
            for (std::size_t tile = 0; tile < items.size(); ++tile) {
                // A tile that has finished its list has no item to look at, and indexing at the
                // cursor would run past the end.
                if (cursor[tile] >= items[tile].size()) continue;
                const auto* at = items[tile][cursor[tile]].get_if<low::TileWorkRef::Exchange>();
                // Only tiles standing on this phase move on; one waiting for a later phase keeps
                // its place.
                if (at != nullptr && at->phase.index() == phase) ++cursor[tile];
            }
        }
        // Work after a tile's last exchange is still pending here. In a program without exchange
        // phases, this line runs everything.
        for (std::size_t tile = 0; tile < items.size(); ++tile) advance_to(tile, std::nullopt);
        return faults_;
    }

  private:
    // Follows both kinds of alias to the shard that owns the bytes. The step limit, one more than
    // the number of shards, ends the walk even if the aliases form a cycle.
    low::LowShardId root(low::LowShardId id) const {
        for (std::size_t step = 0; step <= program_.shards.size(); ++step) {
            const low::ShardDefinition& definition = program_.shards.at(id.index()).definition;
            if (const auto* alias = definition.get_if<low::ShardDefinition::Alias>())
                id = alias->target;
            else if (const auto* writable = definition.get_if<low::ShardDefinition::WritableAlias>())
                id = writable->target;
            else
                break;
        }
        return id;
    }

    const low::LowShard& shard(low::LowShardId id) const { return program_.shards.at(id.index()); }
    low::ShardView full_view(low::LowShardId id) const { return {id, shard(id).extents}; }
    // Offsets computed from an alias are used unchanged in the root's bytes. The lookup throws if
    // the root has no entry.
    std::vector<Byte>& bytes_of(low::LowShardId id) { return storage_.at(root(id)); }

    // The bytes of the view's box, and which of them hold data rather than padding.
    struct ViewBytes {
        // The box includes padding. The data flags are indexed by storage offset, not by position
        // in the view, so they can be compared directly with the byte states.
        std::vector<storage::ByteSpan> box;
        std::vector<bool> data;
    };

    ViewBytes view_bytes(const low::ShardView& view) const {
        const low::LowShard& owner = shard(view.shard);
        ViewBytes result{ok(storage::view_byte_spans(owner, view), "spans of {}",
                            support::debug_form(view)),
                         std::vector<bool>(storage_.at(root(view.shard)).size(), false)};
        // Cutting every extent back to its logical end leaves just the real elements. With start
        // 0, logical end 48 and physical end 64, positions 0 to 47 count as data and 48 to 63
        // remain padding.
        low::ShardView logical = view;
        for (ShardExtent& extent : logical.extents) {
            // If one dimension has no logical elements, the whole box is padding, so the flags
            // stay false and no logical spans are requested.
            if (extent.logical_end <= extent.start) return result;
            extent.physical_end = extent.logical_end;
        }
        for (const storage::ByteSpan& span :
             ok(storage::logical_view_byte_spans(owner, logical), "logical spans of {}",
                support::debug_form(logical)))
            for (std::uint32_t b = 0; b < span.bytes; ++b) result.data.at(span.offset + b) = true;
        return result;
    }

    // Bytes outside the view's box keep their state. Inside it, padding becomes Zero in either
    // mode, while data bytes become Data unless all_zero is set.
    void write_box(const low::ShardView& view, bool all_zero) {
        // A box that is empty in some dimension covers no bytes, so it is dropped before any spans
        // are computed.
        for (const ShardExtent& extent : view.extents)
            if (extent.start >= extent.physical_end) return;
        const ViewBytes written = view_bytes(view);
        std::vector<Byte>& bytes = bytes_of(view.shard);
        for (const storage::ByteSpan& span : written.box)
            for (std::uint32_t at = span.offset; at < span.offset + span.bytes; ++at)
                bytes.at(at) = all_zero || !written.data[at] ? Byte::Zero : Byte::Data;
    }

    void step(const low::TileWorkRef& item) {
        if (const auto* copy = item.get_if<low::TileWorkRef::LocalCopy>()) {
            const low::LocalCopy& c = copy->copy;
            // A plain copy is treated as one row of c.bytes with zero strides, so the loop below
            // serves both patterns. With 2 rows of 4 bytes, source offset 8 and source stride 16,
            // it reads bytes 8 to 11 and 24 to 27.
            std::uint32_t rows = 1, row_bytes = c.bytes, source_stride = 0, destination_stride = 0;
            if (const auto* strided = c.pattern.get_if<low::LocalCopyPattern::Strided>()) {
                rows = strided->rows;
                row_bytes = strided->row_bytes;
                source_stride = strided->source_stride;
                destination_stride = strided->destination_stride;
            }
            // Taken by value because source and destination may share a root; with a reference, an
            // overlapping copy could read bytes it had just written.
            const std::vector<Byte> from = bytes_of(c.source);
            std::vector<Byte>& to = bytes_of(c.destination);
            for (std::uint32_t r = 0; r < rows; ++r)
                for (std::uint32_t b = 0; b < row_bytes; ++b)
                    to.at(c.destination_offset + r * destination_stride + b) =
                        from.at(c.source_offset + r * source_stride + b);
        } else if (const auto* kernel = item.get_if<low::TileWorkRef::Kernel>()) {
            const low::KernelRun& run = kernel->run;
            const bool fill = run.kernel().get_if<TileKernelSpec::FillZero>() != nullptr;
            // Inputs are checked before the output is marked. If the output shares storage with an
            // input, marking first would turn its padding to Zero and hide a stale read.
            for (const low::KernelOperand& operand : run.inputs)
                for (const low::ShardView& view : operand.views) check_padding(view);
            write_box(run.output, fill);
        } else if (item.get_if<low::TileWorkRef::Repeat>() != nullptr) {
            // The body of a repeat is not replayed, so the byte states after it would mean
            // nothing. Recording a fault makes the test fail instead of passing on an incomplete
            // replay.
            faults_.push_back("the replay takes no repeats");
        }
    }

    void check_padding(const low::ShardView& view) {
        for (const ShardExtent& extent : view.extents)
            if (extent.start >= extent.physical_end) return;
        const ViewBytes read = view_bytes(view);
        const std::vector<Byte>& bytes = bytes_of(view.shard);
        // Padding that holds Data counts as well as Stale padding, since either may be nonzero.
        // Each view with such bytes yields one message carrying their count.
        std::size_t unzeroed = 0;
        for (const storage::ByteSpan& span : read.box)
            for (std::uint32_t at = span.offset; at < span.offset + span.bytes; ++at)
                unzeroed += !read.data[at] && bytes.at(at) != Byte::Zero ? 1 : 0;
        if (unzeroed != 0)
            faults_.push_back(fmt::format("a kernel reads {} padding bytes of {} that hold no zeros",
                                          unzeroed, support::debug_form(view.shard)));
    }

    // Every transfer reads before any writes.
    void exchange(const low::ExchangePhase& phase) {
        struct Landing {
            low::LowShardId shard;
            std::uint32_t offset = 0;
            Byte byte = Byte::Stale;
        };
        // Landings are collected across the whole phase and applied at the end, so a shard that
        // both sends and receives still sends its old bytes.
        std::vector<Landing> landed;
        for (const low::LogicalExchange& transfer : phase.transfers) {
            // A reference is enough here, unlike in a local copy, because no storage changes until
            // the final loop.
            const std::vector<Byte>& from = bytes_of(transfer.source.shard);
            // A planned order gives byte offsets directly, and the same geometry applies to every
            // destination. Padding inside the copied rows travels with its state, stale or not.
            if (const auto* planned = transfer.order.get_if<low::ExchangeOrder::Planned>()) {
                const CopyGeometry& g = planned->geometry;
                for (const low::ShardView& destination : transfer.destinations)
                    for (std::uint32_t r = 0; r < g.rows; ++r)
                        for (std::uint32_t b = 0; b < g.row_bytes; ++b)
                            landed.push_back({destination.shard,
                                              g.destination_offset + r * g.destination_stride + b,
                                              from.at(g.source_offset + r * g.source_stride + b)});
                continue;
            }
            const ElementOrder& source_order = shard(transfer.source.shard).tensor_type.format.layout.order;
            // For a semantic order, one destination whose element order differs from the source
            // switches the whole transfer, source included, to logical spans. Both ends must list
            // bytes in the same sequence, or the stream would pair the wrong ones.
            bool logical = false;
            if (transfer.order.get_if<low::ExchangeOrder::Semantic>() != nullptr)
                for (const low::ShardView& destination : transfer.destinations)
                    logical = logical ||
                              shard(destination.shard).tensor_type.format.layout.order != source_order;
            const auto spans = [&](const low::ShardView& view) {
                return logical ? ok(storage::logical_view_byte_spans(shard(view.shard), view),
                                    "logical spans of {}", support::debug_form(view))
                               : ok(storage::view_byte_spans(shard(view.shard), view), "spans of {}",
                                    support::debug_form(view));
            };
            std::vector<Byte> stream;
            for (const storage::ByteSpan& span : spans(transfer.source))
                for (std::uint32_t b = 0; b < span.bytes; ++b) stream.push_back(from.at(span.offset + b));
            for (const low::ShardView& destination : transfer.destinations) {
                // Each destination reads the stream from its beginning, so all of them receive the
                // same bytes. A destination with more bytes than the source makes at() throw.
                std::size_t next = 0;
                for (const storage::ByteSpan& span : spans(destination))
                    for (std::uint32_t b = 0; b < span.bytes; ++b)
                        landed.push_back({destination.shard, span.offset + b, stream.at(next++)});
            }
        }
        // If two landings hit the same byte, the later one in transfer order stays.
        for (const Landing& landing : landed) bytes_of(landing.shard).at(landing.offset) = landing.byte;
    }

    const low::LowProgram& program_;
    // Keyed by root shard only; going through bytes_of or root keeps an alias id from being looked
    // up directly.
    std::map<low::LowShardId, std::vector<Byte>> storage_;
    std::vector<std::string> faults_;
};

// A linear layout gives a tile several output shards; each must keep its
// bytes to the end of the program, apart from the others.
TEST(RoadStorage, LiveOutputShardsOfOneTileNeverShareBytes) {
    ComputeGraph graph;
    const ValueId x = ok(graph.host_input("x", TensorShape{8, 16}));
    const ValueId y = ok(graph.gelu(x));
    ok(graph.set_outputs({y}));
    const config::PipelineConfig config =
        config::PipelineConfig(2).with_input(x, linear_f16(2, 4));

    const low::LowProgram program = lower(graph, config);
    const place::Placement placement = ok(place::place(program));

    // Half-open byte ranges [begin, end) of the output shards, grouped by tile, since addresses
    // are only compared within one tile.
    std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> ranges;
    std::size_t output_shards = 0;
    for (const low::LowValue& output : program.outputs) {
        for (const low::LowShardId id : output.shards) {
            const low::LowShard& shard = program.shards.at(id.index());
            const std::uint32_t address = placement.shard_addresses.at(id);
            const std::uint32_t bytes = ok(storage::shard_storage_bytes(shard));
            ranges[shard.tile].emplace_back(address, address + bytes);
            ++output_shards;
        }
    }
    // With two tiles, more than two shards means that some tile holds at least two. Without that,
    // the overlap loop could pass with nothing to compare.
    ASSERT_GT(output_shards, std::size_t{2}) << "the layout should give a tile several shards";
    for (auto& [tile, list] : ranges) {
        // Once sorted by start, comparing neighbours is enough to rule out overlap between any
        // pair. Ranges may touch: [0, 64) and [64, 128) pass, while [0, 64) and [60, 124) fail.
        std::sort(list.begin(), list.end());
        for (std::size_t i = 1; i < list.size(); ++i)
            EXPECT_LE(list[i - 1].second, list[i].first)
                << "tile " << tile << ": output bytes [" << list[i - 1].first << ", "
                << list[i - 1].second << ") and [" << list[i].first << ", " << list[i].second
                << ") overlap";
    }
}

// A loop value with several shards on a tile: every one of them is carried,
// so the body's writes reach each result shard.
TEST(RoadStorage, RepeatLinksEveryShardOfTheLoopValueOnATile) {
    ComputeGraph graph;
    const ValueId h = ok(graph.host_input("h", TensorShape{8, 64}));
    const ValueId w = ok(graph.parameter("w", TensorShape{64, 64}));
    const std::vector<ValueId> results = ok(graph.repeat(
        2, {h}, {w}, {},
        [](RegionBuilder& body, const RepeatArguments& arguments)
            -> std::expected<std::vector<ValueId>, GraphError> {
            // An 8 by 64 value times a 64 by 64 weight is again 8 by 64, so the product can be
            // carried into the next iteration.
            const auto product = body.gemm(arguments.carried.at(0), arguments.invariants.at(0));
            if (!product.has_value()) return std::unexpected(product.error());
            return std::vector<ValueId>{*product};
        }));
    ok(graph.set_outputs({results.at(0)}));
    const config::PipelineConfig config = config::PipelineConfig(2)
                                              .with_input(h, linear_f16(2, 4))
                                              .with_automatic_input(w, Precision::f16());

    const low::LowProgram program = lower(graph, config);
    ASSERT_EQ(program.outputs.size(), std::size_t{1});
    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
        SCOPED_TRACE(fmt::format("tile {}", tile));
        const std::vector<const low::RepeatRun*> repeats = top_level_repeats(program, tile);
        // Asserted rather than expected, because repeats[0] is read below.
        ASSERT_EQ(repeats.size(), std::size_t{1});
        std::set<low::LowShardId> arguments;
        // Hides the outer list of graph values with the same name; from here on, results means
        // shard ids.
        std::set<low::LowShardId> results;
        for (const low::RepeatCarried& carried : repeats[0]->carried) {
            arguments.insert(carried.argument);
            results.insert(carried.result);
            // Argument and result of a carried pair must cover the same part of the tensor, or an
            // iteration would hand its values on to the wrong positions.
            EXPECT_EQ(program.shards.at(carried.argument.index()).extents,
                      program.shards.at(carried.result.index()).extents);
        }
        std::set<low::LowShardId> outputs;
        for (const low::LowShardId id : program.outputs[0].shards)
            if (program.shards.at(id.index()).tile == tile) outputs.insert(id);
        EXPECT_GT(outputs.size(), std::size_t{1}) << "the layout should give a tile several shards";
        // Set equality works both ways: an output shard that isn't carried fails, and so does a
        // carried result that isn't an output of this tile.
        EXPECT_EQ(results, outputs);
        // The set drops duplicates, so equal sizes mean that no argument shard is carried twice.
        EXPECT_EQ(arguments.size(), repeats[0]->carried.size());
    }
}

struct GemmChain {
    const char* name;
    TensorShape left;
    TensorShape right;
    // A second GEMM on the GELU of the first, by [right columns, this] weights.
    std::optional<std::uint32_t> second_columns;
};

// A retile or a staging that leaves padding stale lets the GEMM kernels,
// which multiply whole padded inner blocks, add stale products.
TEST(RoadStorage, KernelsReadZerosInEveryPaddingTheyRead) {
    // The inner dimensions 48 and 160 are not multiples of the 64 given to the layouts: 160 is two
    // times 64 plus 32. The second chain ends as 240 by 160, its w2 weight being 32 by 160.
    const std::vector<GemmChain> chains = {
        {"one GEMM", TensorShape{64, 48}, TensorShape{48, 144}, std::nullopt},
        {"GEMM, GELU, GEMM", TensorShape{240, 160}, TensorShape{160, 32}, 160},
    };
    for (const GemmChain& chain : chains) {
        SCOPED_TRACE(chain.name);
        constexpr std::uint16_t tiles = 4;
        ComputeGraph graph;
        const ValueId left = ok(graph.host_input("left", chain.left));
        const ValueId right = ok(graph.parameter("right", chain.right));
        ValueId product = ok(graph.gemm(left, right));
        config::PipelineConfig config =
            config::PipelineConfig(tiles)
                .with_input(left, TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)})
                .with_input(right,
                            TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
        if (chain.second_columns) {
            const ValueId w2 =
                ok(graph.parameter("w2", TensorShape{chain.right[1], *chain.second_columns}));
            product = ok(graph.gemm(ok(graph.gelu(product)), w2));
            // The extended config is assigned back, so the format of w2 is in place before the
            // graph is lowered.
            config = std::move(config).with_input(
                w2, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
        }
        ok(graph.set_outputs({product}));

        // The lowered program is a temporary that lives until the end of this statement; run()
        // returns its messages by value, so they outlast it.
        const std::vector<std::string> faults = PaddingReplay(lower(graph, config)).run();
        EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n"));
    }
}

}  // namespace
}  // namespace zelk::checks
