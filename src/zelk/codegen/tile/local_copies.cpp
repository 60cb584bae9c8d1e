#include "zelk/codegen/tile/local_copies.hpp"

#include "zelk/support/checked.hpp"

namespace zelk::codegen::tile {

std::optional<LocalCopyCall> local_copy_call(const low::LocalCopy& copy) {
    using Strided = low::LocalCopyPattern::Strided;
    if (const Strided* strided = copy.pattern.get_if<Strided>()) {
        // A product beyond 32 bits never equals the byte count.
        const bool whole_rows = strided->rows >= 2 && strided->row_bytes != 0 &&
                                strided->row_bytes % 8 == 0 &&
                                support::checked_mul(strided->rows, strided->row_bytes) == copy.bytes;
        if (!whole_rows) return std::nullopt;
        return LocalCopyCall{COPY_STRIDED_U64,
                             {strided->row_bytes / 8, strided->rows, strided->source_stride,
                              strided->destination_stride}};
    }
    // 48 bytes give each of the six workers at least one 8-byte word.
    if (copy.bytes >= 48 && copy.bytes % 8 == 0) {
        const std::uint32_t words = copy.bytes / 8;
        return LocalCopyCall{COPY_U64, {words / 6, words % 6}};
    }
    if (copy.bytes != 0 && copy.bytes % 4 == 0) return LocalCopyCall{STATIC_COPY_U32, {copy.bytes / 4}};
    if (copy.bytes != 0 && copy.bytes % 2 == 0) return LocalCopyCall{STATIC_COPY_U16, {copy.bytes / 2}};
    return std::nullopt;
}

}  // namespace zelk::codegen::tile
