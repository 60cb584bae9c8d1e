// Checks of the traffic and storage estimates: shard storage of output grids,
// conversion traffic against a brute-force reference, and the endpoint traffic
// of blocked GEMMs in both distributions.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "checks/check.hpp"
#include "checks/estimate_helpers.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/estimate/conversion_traffic.hpp"
#include "zelk/codegen/estimate/gemm_traffic.hpp"
#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::checks::estimate {
namespace {

using codegen::GridOrder;
using codegen::Layout;
using codegen::MemoryClass;
using codegen::Precision;
using codegen::TensorShape;
using codegen::TensorType;
using codegen::estimate::ExchangeEndpointTraffic;

// The exponent must stay below 16. The shift is done in 32 bits and then narrowed, so an exponent
// of 16 would yield 0 rather than 65536. The callers here pass at most 4.
std::uint16_t power_of_two(std::uint32_t exponent) {
    return static_cast<std::uint16_t>(std::uint32_t{1} << exponent);
}

// Multiplies in 16 bits and stops the check when the product exceeds 65535. Products of three
// partition counts nest two calls, so the intermediate result is tested as well.
std::uint16_t checked_product(std::uint16_t left, std::uint16_t right) {
    const auto product = support::checked_mul(left, right);
    if (!product) fail("tile count overflowed");
    return *product;
}

// Takes the value out of an estimate that may be absent. An absent estimate counts as a failure of
// the given random case rather than a reason to skip it.
template <class T>
T present(std::optional<T> value, std::size_t case_index) {
    if (!value) fail(fmt::format("case {}: the estimate is absent", case_index));
    return std::move(*value);
}

// Puts the operands in the order the estimator is given them, left before right, and stops the
// check if it returns no estimate.
ExchangeEndpointTraffic gemm_traffic(const codegen::OperatorDispatch& dispatch,
                                     const TensorType& left, const TensorType& right,
                                     const TensorType& output, std::size_t case_index) {
    const std::vector<TensorType> inputs = {left, right};
    return present(codegen::estimate::gemm_exchange_endpoint_traffic(dispatch, inputs, output),
                   case_index);
}

}  // namespace

// Brackets the average shard size: multiplied by the tile count it must cover the whole tensor,
// and it may not exceed the largest shard. An average that rounded down could fall short of the
// first bound.
void randomized_average_shard_storage_covers_spatial_work() {
    Random random(seed_word("spatialw"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::uint16_t row_partitions = power_of_two(random.u32(0, 4));
        const std::uint16_t column_partitions = power_of_two(random.u32(0, 4));
        const std::uint16_t tiles = checked_product(row_partitions, column_partitions);
        // Each grid cell gets whole rows and whole 64-column blocks. With 2 by 2 partitions, 6
        // rows and 128 columns, the tensor has 768 elements, or 1536 bytes before any padding, so
        // the average must be at least 384 bytes on each of the 4 tiles.
        const std::uint32_t rows = row_partitions * random.u32(1, 8);
        const std::uint32_t columns = column_partitions * 64 * random.u32(1, 4);

        const TensorType tensor(TensorShape{rows, columns}, Precision::f16(),
                                Layout::amp_output_grid(64, tiles, row_partitions,
                                                        column_partitions, GridOrder::ColumnsFast));
        // The total counts the elements as the layout stores them, at 2 bytes for each f16
        // element.
        const std::uint64_t total = support::saturating_mul(
            codegen::estimate::physical_elements(tensor.shape, tensor.format.layout), 2);
        const std::uint64_t average = codegen::estimate::average_shard_bytes(tensor);
        ZELK_CHECK_MSG(support::saturating_mul(average, tiles) >= total, "case {}", case_index);
        ZELK_CHECK_MSG(average <= codegen::estimate::maximum_shard_bytes(tensor), "case {}",
                       case_index);
    }
}

// Estimates the conversion of one tensor from two source grids into the same replicated
// destination. Both estimates must match the brute-force reference, and the source cut differently
// from the destination must need at least as many fragments.
void randomized_conversion_traffic_counts_fragmented_multicasts() {
    Random random(seed_word("fragment"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::uint16_t row_partitions = power_of_two(random.u32(1, 4));
        const std::uint16_t column_partitions = power_of_two(random.u32(1, 4));
        const std::uint16_t tiles = checked_product(row_partitions, column_partitions);
        // Both counts are powers of two, so the larger is a multiple of the smaller and the shape
        // divides evenly whichever way round the grid is cut. For partitions 2 and 8 with a factor
        // of 3, the 24 rows split into 12 or 3 a part.
        const std::uint32_t larger = std::max(row_partitions, column_partitions);
        const std::uint32_t rows = larger * random.u32(1, 4);
        const std::uint32_t columns = larger * random.u32(1, 4) * 64;

        const TensorShape shape{rows, columns};
        const Layout fragmented_source = Layout::amp_output_grid(
            64, tiles, row_partitions, column_partitions, GridOrder::ColumnsFast);
        // The partition counts are swapped here to agree with the destination's. When the two
        // counts are equal both sources are the same layout, which is why the comparisons below
        // accept equality.
        const Layout aligned_source = Layout::amp_output_grid(
            64, tiles, column_partitions, row_partitions, GridOrder::ColumnsFast);
        const Layout destination =
            Layout::amp_output_replicated_grid(tiles, column_partitions, row_partitions);

        const auto fragmented =
            present(codegen::estimate::conversion_traffic(shape, Precision::f16(),
                                                          fragmented_source, destination),
                    case_index);
        const auto aligned = present(codegen::estimate::conversion_traffic(
                                         shape, Precision::f16(), aligned_source, destination),
                                     case_index);

        ZELK_CHECK_EQ(
            fragmented,
            conversion_traffic_reference(shape, Precision::f16(), fragmented_source, destination),
            "case {}", case_index);
        ZELK_CHECK_EQ(
            aligned,
            conversion_traffic_reference(shape, Precision::f16(), aligned_source, destination),
            "case {}", case_index);
        // What a destination tile must receive at most may not depend on how the source was cut;
        // only the number of pieces may differ.
        ZELK_CHECK_EQ(fragmented.maximum_destination_bytes, aligned.maximum_destination_bytes,
                      "case {}", case_index);
        ZELK_CHECK_MSG(fragmented.remote_fragments >= aligned.remote_fragments, "case {}: {} {}",
                       case_index, fragmented, aligned);
        ZELK_CHECK_MSG(fragmented.maximum_intersections >= aligned.maximum_intersections,
                       "case {}: {} {}", case_index, fragmented, aligned);
    }
}

// Prices one output-stationary GEMM twice: first with operands in the grid of the output, which
// must give no traffic, then with operands spread over fewer partitions, which must load both
// directions.
void randomized_gemm_endpoint_traffic_tracks_both_exchange_directions() {
    Random random(seed_word("bidirect"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::uint16_t row_partitions = power_of_two(random.u32(1, 3));
        const std::uint16_t column_partitions = power_of_two(random.u32(1, 3));
        const std::uint16_t tiles = checked_product(row_partitions, column_partitions);
        // Rows, inner dimension and columns are whole multiples of their partitions or 64-wide
        // blocks, so uneven shards do not enter into the result.
        const std::uint32_t rows = row_partitions * random.u32(1, 8);
        const std::uint32_t inner = 64 * random.u32(1, 4);
        const std::uint32_t columns = column_partitions * 64 * random.u32(1, 3);

        const TensorType output(TensorShape{1, rows, columns}, Precision::f16(),
                                Layout::amp_output_grid(64, tiles, row_partitions,
                                                        column_partitions, GridOrder::ColumnsFast));
        const TensorType local_left(
            TensorShape{1, rows, inner}, Precision::f16(),
            Layout::amp_left_grid(64, tiles, row_partitions, column_partitions,
                                  GridOrder::ColumnsFast));
        const TensorType local_right(
            TensorShape{1, inner, columns}, Precision::f16(),
            Layout::block_major_matrix_grid(64, 64, tiles, row_partitions, column_partitions,
                                            GridOrder::ColumnsFast));
        const codegen::OperatorDispatch dispatch = output_stationary_dispatch();
        const ExchangeEndpointTraffic local =
            gemm_traffic(dispatch, local_left, local_right, output, case_index);
        // Operands already in the grid the dispatch reads need no exchange.
        ZELK_CHECK_MSG(local.is_empty(), "case {}", case_index);

        // The left operand is now cut only by rows and the right one only by columns. Both counts
        // are at least 2, so the full grid has more tiles than either operand has partitions: a 2
        // by 4 grid has 8 tiles, against 2 for the left and 4 for the right. Data therefore has to
        // travel.
        const TensorType sharded_left(TensorShape{1, rows, inner}, Precision::f16(),
                                      Layout::amp_left(64, row_partitions));
        const TensorType sharded_right(TensorShape{1, inner, columns}, Precision::f16(),
                                       Layout::block_major_matrix_storage(
                                           64, 64, column_partitions, 1, 1, MemoryClass::Standard));
        const ExchangeEndpointTraffic remote =
            gemm_traffic(dispatch, sharded_left, sharded_right, output, case_index);
        ZELK_CHECK_MSG(remote.maximum_outgoing_bytes() != 0, "case {}", case_index);
        ZELK_CHECK_MSG(remote.maximum_incoming_bytes() != 0, "case {}", case_index);
        // The payload is the larger direction and not the sum: 4096 bytes out and 1024 in give
        // 4096.
        ZELK_CHECK_EQ(remote.maximum_payload_bytes(),
                      std::max(remote.maximum_outgoing_bytes(), remote.maximum_incoming_bytes()),
                      "case {}", case_index);
    }
}

// Checks a GEMM whose inner dimension is also partitioned, with the weights stored once for each
// row partition and then only once in all. The first needs no exchange; the second must show
// exactly the traffic that makes up for the missing copies.
void randomized_parallel_gemm_traffic_tracks_replica_shortfalls() {
    Random random(seed_word("replicas"));
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        // Partition counts run from 2 to 5 and need not be powers of two. The largest grid has 5 ×
        // 5 × 5 = 125 tiles.
        const std::uint16_t row_partitions = random.u16(2, 5);
        const std::uint16_t column_partitions = random.u16(2, 5);
        const std::uint16_t inner_partitions = random.u16(2, 5);
        const std::uint16_t tiles =
            checked_product(checked_product(row_partitions, column_partitions), inner_partitions);
        const auto inner_block = static_cast<std::uint16_t>(16 * random.u16(1, 4));
        const std::uint32_t column_block = 16 * random.u32(1, 4);
        const std::uint32_t rows = row_partitions * random.u32(1, 8);
        // Each inner partition holds exactly one block, and each column partition below likewise.
        // Three inner partitions of 32 give an inner dimension of 96. The count is widened first
        // so that the product is formed in 32 bits.
        const std::uint32_t inner = std::uint32_t{inner_partitions} * inner_block;
        const std::uint32_t columns = column_partitions * column_block;

        const TensorType left(TensorShape{1, rows, inner}, Precision::f16(),
                              Layout::amp_left_parallel_grid(inner_block, tiles, row_partitions,
                                                             column_partitions, inner_partitions));
        // The weights are cut by column and inner partition, with one copy for each row partition.
        // This gives as many shards as the grid has tiles.
        const TensorType resident_right(
            TensorShape{1, inner, columns}, Precision::f16(),
            Layout::block_major_matrix_storage(inner_block, column_block, column_partitions,
                                               inner_partitions, row_partitions,
                                               MemoryClass::Standard));
        // The result is laid out over row and column partitions only, because the inner partitions
        // contribute partial sums that are reduced into it.
        const TensorType compute_output(
            TensorShape{1, rows, columns}, Precision::f16(),
            Layout::amp_left_result_grid(
                column_block, checked_product(row_partitions, column_partitions), row_partitions,
                column_partitions, GridOrder::ColumnsFast));
        const codegen::OperatorDispatch dispatch =
            parallel_reduction_dispatch(row_partitions, column_partitions, inner_partitions);
        const ExchangeEndpointTraffic resident =
            gemm_traffic(dispatch, left, resident_right, compute_output, case_index);
        // Weights stored with one copy per row partition need no exchange.
        ZELK_CHECK_MSG(resident.is_empty(), "case {}", case_index);

        // Block sizes and cuts match the resident weights; only the copy count drops from the
        // number of row partitions to 1. Any difference from the empty traffic above is thus due
        // to the missing replicas.
        const TensorType sharded_right(
            TensorShape{1, inner, columns}, Precision::f16(),
            Layout::block_major_matrix_storage(inner_block, column_block, column_partitions,
                                               inner_partitions, 1, MemoryClass::Standard));
        // The busiest receiver is expected to take in one full weight shard, the piece its part of
        // the product reads.
        const std::uint64_t expected_incoming =
            codegen::estimate::maximum_shard_bytes(sharded_right);
        // The busiest sender is expected to put out two shards, or one if the weights sit on a
        // single tile. With blocks of 32 by 48 in f16 a shard is 3072 bytes, so 3072 come in and
        // 6144 go out.
        const std::uint64_t expected_outgoing = support::saturating_mul(
            expected_incoming,
            std::min<std::uint64_t>(sharded_right.format.layout.tiling.tile_count, 2));
        const ExchangeEndpointTraffic streamed =
            gemm_traffic(dispatch, left, sharded_right, compute_output, case_index);
        // Both directions are compared exactly rather than as bounds, so an estimate that counts a
        // shard twice or leaves one out fails here.
        ZELK_CHECK_EQ(streamed.maximum_incoming_bytes(), expected_incoming, "case {}", case_index);
        ZELK_CHECK_EQ(streamed.maximum_outgoing_bytes(), expected_outgoing, "case {}", case_index);
    }
}

}  // namespace zelk::checks::estimate
