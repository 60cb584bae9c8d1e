#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "checks/check.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/tile/local_copies.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::checks::tile {

using codegen::low::LocalCopy;
using codegen::low::LocalCopyPattern;
using codegen::low::LowShardId;
using codegen::tile::LocalCopyCall;

void randomized_local_copy_calls_never_launch_zero_work_workers() {
    Random random(seed_word("copy"));
    for (std::size_t case_index = 0; case_index < 1000; ++case_index) {
        const std::uint32_t words = random.u32(1, 4096);
        const std::uint32_t bytes = 4 * words;
        const LocalCopy copy{LowShardId::from_index(0), 0, LowShardId::from_index(1), 0, bytes,
                             LocalCopyPattern::Contiguous{}};
        const std::optional<LocalCopyCall> call = codegen::tile::local_copy_call(copy);
        ZELK_CHECK_MSG(call.has_value(), "case {}: no kernel copies {} bytes", case_index, bytes);
        const std::vector<std::uint32_t>& arguments = call->arguments;
        if (call->symbol == codegen::tile::COPY_U64) {
            ZELK_CHECK_EQ(arguments.size(), std::size_t{2}, "case {}", case_index);
            ZELK_CHECK(arguments[0] != 0);
            const std::optional<std::uint32_t> workers = support::checked_mul(arguments[0], 6u);
            const std::optional<std::uint32_t> words_moved =
                workers ? support::checked_add(*workers, arguments[1]) : std::nullopt;
            const std::optional<std::uint32_t> bytes_moved =
                words_moved ? support::checked_mul(*words_moved, 8u) : std::nullopt;
            ZELK_CHECK_EQ(bytes_moved, std::optional(bytes));
            ZELK_CHECK(arguments[1] < 6);
        } else {
            ZELK_CHECK_EQ(call->symbol, codegen::tile::STATIC_COPY_U32);
            ZELK_CHECK_EQ(arguments, std::vector{words});
        }
    }
}

}  // namespace zelk::checks::tile
